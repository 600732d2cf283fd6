#pragma once
// The variable-length-code LZW coder of GIF images, also used by the TIFF reader for old-style LZW
// strips (least-significant bit first, no early width change) through the raw mode of DecodeGifLzw.
#include <cstdint>
#include <vector>

#include "platform/iestreams.h"

// Decodes one LZW image into indexBuffer, width × height bytes, row by row (in the four GIF passes
// when interlaced). Normally the stream holds the minimum code size byte and the data sub-blocks up
// to their zero-length terminator; with raw set the minimum code size is 8 and the whole rest of the
// stream is the compressed data, without sub-block framing.
//
// Returns false when the data is refused (code size outside 2..9, a code beyond the table, an empty
// image followed by stray data); the stream is then back where the call found it, which is how
// callers that only watch the position see the refusal. Output beyond the buffer is dropped; bytes
// the data does not reach (a truncated image) keep what the buffer held before.
bool DecodeGifLzw(TStream& stream, int height, int width, bool raw, uint8_t* indexBuffer, bool interlaced);

// Writes the minimum code size byte, the data sub-blocks (254 bytes each) and the terminating
// zero-length block for width × height indices of bitsPerPixel bits. The output is fixed bit for
// bit: greedy matching, a clear code wherever code 4096 would be assigned, the width rule.
// Returns false when the stream refused a write.
bool EncodeGifLzw(TStream& stream, int height, int width, int bitsPerPixel, const uint8_t* indexBuffer,
                  bool interlaced);

// The same for rows given one by one, in the order they are to be stored (already in pass order
// for an interlaced image), each width indices long; lets a writer hand over a bitmap's own rows.
bool EncodeGifLzwRows(TStream& stream, const std::vector<const uint8_t*>& rows, int width, int bitsPerPixel);

// The rows of a GIF interlaced image in storage order: passes start 0 step 8, 4 step 8, 2 step 4,
// 1 step 2. Calls fn(row) for each of the height rows.
template <typename Fn>
inline void ForEachGifInterlacedRow(int height, Fn&& fn) {
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int row = kStart[pass]; row < height; row += kStep[pass]) fn(row);
}
