// The GIF LZW decoder on its own: the first bytes pick the picture shape and mode, the rest is the
// code-size byte and sub-blocks. Encoding the decoded indices and decoding them again must give them back.
#include <cstring>
#include <vector>

#include "codecs/gif/lzw.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int width = 1 + data[0] % 64, height = 1 + data[1] % 64;
  const bool raw = data[2] & 1, interlaced = data[2] & 2;
  std::vector<uint8_t> indices(size_t(width) * height, 0);
  TMemoryStream in(data + 3, static_cast<int64_t>(size - 3));
  if (!DecodeGifLzw(in, height, width, raw, indices.data(), interlaced) || raw) return 0;
  int bits = 1;
  for (uint8_t v : indices)
    while ((1 << bits) <= v) ++bits;
  if (bits < 2) bits = 2;
  TMemoryStream out;
  if (!EncodeGifLzw(out, height, width, bits, indices.data(), interlaced)) return 0;
  std::vector<uint8_t> back(indices.size(), 0xEE);
  out.Seek(0, soBeginning);
  if (!DecodeGifLzw(out, height, width, false, back.data(), interlaced) || back != indices) __builtin_trap();
  return 0;
}
