// TIEIO::LoadFromStream with the format fixed, then the same format's writer on what was loaded.
#include "codecs/webp/webp_library.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rgbfuzz::RequireCodecModule(IEWebPLibraryAvailable(), IEWebPLibraryProblem());
  rgbfuzz::LoadAndRoundTrip(data, size, ftWEBP);
  return 0;
}
