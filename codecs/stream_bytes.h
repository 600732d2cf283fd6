#pragma once
// The rest of a stream as one block of memory, for the codecs whose libraries decode from memory
// (WebP, HEIF). The block is as long as the stream says it is, so a hostile header cannot make it
// larger than the file.
#include <cstdint>
#include <vector>

#include "platform/iestreams.h"

// Reads from the current position to the end; false when the stream delivers fewer bytes.
inline bool IEReadRestOfStream(TStream& stream, std::vector<uint8_t>& out) {
  const int64_t n = stream.Size() - stream.Position();
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out.empty() || stream.Read(out.data(), n) == n;
}

// Whether the rows of a memory bitmap lie one after the other, top row first, RowLen apart, so a
// library can read or write them in place.
template <typename Bitmap>
bool IERowsContiguous(Bitmap& b) {
  if (b.Location() == ieFile) return false;  // a temporary-file store maps one row at a time
  if (b.Height() < 2) return true;
  const uint8_t* first = b.Scanline(0);
  return b.Scanline(1) == first + b.RowLen() &&
         b.Scanline(b.Height() - 1) == first + (b.Height() - 1) * b.RowLen();
}

// Whether the rows lie one after the other bottom row first, RowLen apart, as a memory bitmap
// keeps them by default: a library that can write its rows upside down fills them in place.
template <typename Bitmap>
bool IERowsContiguousBottomUp(Bitmap& b) {
  if (b.Location() == ieFile) return false;
  if (b.Height() < 2) return false;
  const uint8_t* last = b.Scanline(b.Height() - 1);
  return b.Scanline(b.Height() - 2) == last + b.RowLen() &&
         b.Scanline(0) == last + (b.Height() - 1) * b.RowLen();
}
