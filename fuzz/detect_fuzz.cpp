// Content detection: every registered format's test runs over the bytes, then the format it names
// (if any) reads them, as LoadFromFileAuto would.
#include "fuzz_common.h"
#include "io/ieioformats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rgbfuzz::Init();
  TMemoryStream in(data, static_cast<int64_t>(size));
  TIOFileType ft = DetectStreamFormat(in);
  if (ft != ftUnknown) {
    TIEBitmap bitmap;
    auto io = TIEIO::CreateFromBitmap(&bitmap);
    TMemoryStream again(data, static_cast<int64_t>(size));
    try {
      io->LoadFromStream(again);
    } catch (const EIEException&) {
      // the layer-file reader answers a corrupt stream by raising, as the window and rgbchan expect
    }
  }
  return 0;
}
