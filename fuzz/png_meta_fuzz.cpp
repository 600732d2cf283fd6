// The PNG metadata pre-scan (text, resolution, background, ICC, EXIF, XMP chunks) that runs before
// the pixels are decoded.
#include "codecs/png/png_codec.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rgbfuzz::Init();
  TIOParams params;
  TMemoryStream in(data, static_cast<int64_t>(size));
  ScanPngMetadataChunks(in, params);
  return 0;
}
