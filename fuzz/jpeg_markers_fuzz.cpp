// The JPEG segment walk without pixels: the marker list, the ICC profile assembled from its APP2
// chunks, IPTC, EXIF and XMP; then the list is prepared and ordered for saving as a writer would.
#include <memory>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/jpeg/libjpeg_engine.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rgbfuzz::Init();
  TIEBitmap bitmap;
  TIOParams params(&bitmap);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TMemoryStream in(data, static_cast<int64_t>(size));
  std::unique_ptr<TIEGenericJPEG> engine;
  DecodeJpegStream(in, nullptr, &bitmap, false, engine, false, -1, true, false, false, true, false, true,
                   progress, params);
  FreeJpegEngine(engine);
  if (aborting) return 0;
  SortJpegMarkers(params.JPEG_MarkerList());
  return 0;
}
