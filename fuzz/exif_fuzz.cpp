// The EXIF parser on a TIFF structure as found after "Exif\0\0", then the block builder on the
// fields it read, and the parser once more on what the builder wrote.
#include <vector>

#include "codecs/exif/exif.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rgbfuzz::Init();
  TIOParams params;
  if (!IEParseExifBlock(data, size, params)) return 0;
  std::vector<uint8_t> block;
  if (!IEBuildExifBlock(params, block)) return 0;
  TIOParams again;
  IEParseExifBlock(block.data(), block.size(), again);
  return 0;
}
