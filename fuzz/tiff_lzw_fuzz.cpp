// TIFF LZW (both the usual and the old-style bit order): decoding never writes past its output, and
// encoding any bytes decodes back to them.
#include <algorithm>
#include <vector>

#include "codecs/tiff/lzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t outLen = (data[0] | (data[1] << 8)) % 65536;
  std::vector<uint8_t> out(outLen);
  IETIFFLZWIsOldStyle(data + 2, size - 2);
  size_t got = IETIFFLZWDecode(data + 2, size - 2, out.data(), outLen);
  if (got > outLen) __builtin_trap();
  std::vector<uint8_t> coded;
  IETIFFLZWEncode(data + 2, size - 2, coded);
  std::vector<uint8_t> back(size - 2);
  if (IETIFFLZWDecode(coded.data(), coded.size(), back.data(), back.size()) != size - 2) __builtin_trap();
  if (!std::equal(back.begin(), back.end(), data + 2)) __builtin_trap();
  return 0;
}
