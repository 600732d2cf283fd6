// TIEIO::LoadFromStream with the format fixed, then the same format's writer on what was loaded.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rgbfuzz::LoadAndRoundTrip(data, size, ftTGA);
  return 0;
}
