#pragma once
// CCITT bi-level coding for TIFF: modified Huffman (TIFF compression 2), T.4 one- and
// two-dimensional with EOLs (Group 3, compression 3) and T.6 (Group 4, compression 4).
//
// Rows are packed one bit per pixel, most significant bit first, 1 for black and 0 for white, which
// is what a WhiteIsZero page stores. Bit order inside the coded bytes is always most significant
// first here; FillOrder 2 data is bit-reversed by the caller.
#include <cstddef>
#include <cstdint>
#include <vector>

enum class TIECCITTScheme : uint8_t {
  ModifiedHuffman,  // rows of 1-D codes, each row starting on a byte boundary, no EOLs
  T4,               // Group 3: EOL before each row; 2-D rows tagged when TwoD is set
  T6,               // Group 4: every row 2-D against the previous one, ended by EOFB
};

struct TIECCITTParams {
  TIECCITTScheme Scheme = TIECCITTScheme::T6;
  bool TwoD = false;       // T4 only: rows carry a 1-D/2-D tag bit after their EOL
  bool ByteAlign = false;  // every row starts on a byte boundary (implied for ModifiedHuffman)
};

// Decodes up to maxRows rows of `width` pixels into `out` (rowBytes apart). Returns the number of
// rows written; a row cut short by bad or missing data is still written (the rest of it white) and
// counted, so the caller can keep what was decoded. Never reads outside data[0..len).
int IECCITTDecode(const uint8_t* data, size_t len, const TIECCITTParams& params, int width, int maxRows,
                  uint8_t* out, size_t rowBytes);

// Encodes `rows` rows of `width` pixels from `in` (rowBytes apart) and appends the coded bytes to
// `out`. T4 writes an EOL before every row (with K = 4 when TwoD: one 1-D row, then three 2-D rows);
// T6 ends with an EOFB. The result ends on a byte boundary.
void IECCITTEncode(const uint8_t* in, size_t rowBytes, int width, int rows, const TIECCITTParams& params,
                   std::vector<uint8_t>& out);

// Reverses the bit order of every byte in place (FillOrder 2).
void IEReverseBits(uint8_t* data, size_t len);
extern const uint8_t kIEBitReverseTable[256];
