// The CCITT decoders (modified Huffman, T.4 1-D and 2-D, T.6): the first bytes pick the scheme and
// the row width, the rest is coded data. What decodes is encoded again with the same scheme and must
// decode to the same rows.
#include <vector>

#include "codecs/tiff/ccitt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  TIECCITTParams params;
  params.Scheme = static_cast<TIECCITTScheme>(data[0] % 3);
  params.TwoD = data[0] & 4;
  params.ByteAlign = data[0] & 8;
  const int width = 1 + ((data[1] | (data[2] << 8)) % 2048);
  const int maxRows = 64;
  const size_t rowBytes = (width + 7) / 8;
  std::vector<uint8_t> rows(rowBytes * maxRows, 0);
  int got = IECCITTDecode(data + 3, size - 3, params, width, maxRows, rows.data(), rowBytes);
  if (got < 0 || got > maxRows) __builtin_trap();
  if (got == 0) return 0;
  std::vector<uint8_t> coded;
  IECCITTEncode(rows.data(), rowBytes, width, got, params, coded);
  std::vector<uint8_t> back(rowBytes * got, 0);
  int again = IECCITTDecode(coded.data(), coded.size(), params, width, got, back.data(), rowBytes);
  if (again != got) __builtin_trap();
  // Padding bits past the width are not part of the picture.
  const int tail = width % 8;
  for (int y = 0; y < got; ++y)
    for (size_t i = 0; i < rowBytes; ++i) {
      uint8_t mask = (i + 1 == rowBytes && tail) ? uint8_t(0xFF00 >> tail) : 0xFF;
      if ((rows[y * rowBytes + i] & mask) != (back[y * rowBytes + i] & mask)) __builtin_trap();
    }
  std::vector<uint8_t> copy(data, data + size);
  IEReverseBits(copy.data(), copy.size());
  return 0;
}
