// TIEIO::LoadFromStream with the format fixed, then the same format's writer on what was loaded;
// then the band reader (rgbchan convert) against the whole-picture reader.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rgbfuzz::LoadAndRoundTrip(data, size, ftBMP);
  rgbfuzz::ReadInBandsAndCompare(data, size, ftBMP);
  return 0;
}
