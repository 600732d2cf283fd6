// PackBits: decoding never writes past its output, and encoding any row decodes back to it.
#include <algorithm>
#include <vector>

#include "codecs/tiff/packbits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t outLen = (data[0] | (data[1] << 8)) % 8192;
  std::vector<uint8_t> out(outLen);
  size_t got = IEPackBitsDecode(data + 2, size - 2, out.data(), outLen);
  if (got > outLen) __builtin_trap();
  std::vector<uint8_t> coded;
  IEPackBitsEncodeRow(data + 2, size - 2, coded);
  std::vector<uint8_t> back(size - 2);
  if (IEPackBitsDecode(coded.data(), coded.size(), back.data(), back.size()) != size - 2) __builtin_trap();
  if (!std::equal(back.begin(), back.end(), data + 2)) __builtin_trap();
  return 0;
}
