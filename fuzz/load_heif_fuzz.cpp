// TIEIO::LoadFromStream as HEIF and as AVIF (one reader serves both), then the AVIF writer on small
// pictures only: AV1 and HEVC encoding is too slow for every input of a fuzzing run.
#include "codecs/heif/heif_module_loader.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rgbfuzz::Init();
  rgbfuzz::RequireCodecModule(IEHeifModule() != nullptr, IEHeifModuleProblem());
  for (TIOFileType format : {ftHEIF, ftAVIF}) {
    TIEBitmap bitmap;
    auto io = TIEIO::CreateFromBitmap(&bitmap);
    TMemoryStream in(data, static_cast<int64_t>(size));
    if (!io->LoadFromStream(in, format) || io->Aborting() || bitmap.Width() <= 0) continue;
    if (format != ftAVIF || int64_t(bitmap.Width()) * bitmap.Height() > 4096) continue;
    TMemoryStream out;
    io->SaveToStream(out, ftAVIF);
    if (io->Aborting() || out.Size() == 0) continue;
    TIEBitmap again;
    auto io2 = TIEIO::CreateFromBitmap(&again);
    out.Seek(0, soBeginning);
    io2->LoadFromStream(out, ftAVIF);
  }
  return 0;
}
