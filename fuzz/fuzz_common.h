#pragma once
// Shared set-up of the fuzz targets: the format records installed once, and a decode
// budget small enough that a hostile header cannot push a run past libFuzzer's memory limit while
// still letting through every picture a few kilobytes of input can honestly describe.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "platform/ieexception.h"
#include "platform/ieglobalsettings.h"
#include "platform/iestreams.h"

namespace rgbfuzz {

inline void Init() {
  static bool done = [] {
    IERegisterFormats();
    IEGlobalSettings().MaxDecodePixels = int64_t(1) << 24;
    return true;
  }();
  (void)done;
}

// Stops the run when a codec whose libraries are loaded on first use (WebP, HEIF/AVIF) cannot load
// them: every input would fail before reaching the codec, and the run would look clean.
inline void RequireCodecModule(bool available, const std::string& problem) {
  if (available) return;
  std::fprintf(stderr, "%s\n", problem.c_str());
  std::abort();
}

// Loads data as `format` through TIEIO and, when that gave a picture, saves it back in the same
// format (when a writer exists) and reads the result again: the writers meet the odd bitmaps the
// readers produce (palettes of 3 entries, 1-bit pictures 1 pixel wide, alpha on grey and so on).
inline void LoadAndRoundTrip(const uint8_t* data, size_t size, TIOFileType format) {
  Init();
  TIEBitmap bitmap;
  auto io = TIEIO::CreateFromBitmap(&bitmap);
  TMemoryStream in(data, static_cast<int64_t>(size));
  bool ok = false;
  try {
    ok = io->LoadFromStream(in, format);
  } catch (const EIEException&) {
    return;  // the layer-file reader reports a corrupt stream by raising; that is its answer
  }
  if (!ok || io->Aborting() || bitmap.Width() <= 0 || bitmap.Height() <= 0) return;
  // Writers are exercised on modest pictures only, to keep each run quick.
  if (int64_t(bitmap.Width()) * bitmap.Height() > (int64_t(1) << 20)) return;
  TMemoryStream out;
  try {
    io->SaveToStream(out, format);
  } catch (...) {
    return;  // a writer's refusal of a format it cannot hold is a valid answer
  }
  if (io->Aborting() || out.Size() == 0) return;
  TIEBitmap again;
  auto io2 = TIEIO::CreateFromBitmap(&again);
  out.Seek(0, soBeginning);
  io2->LoadFromStream(out, format);
}

}  // namespace rgbfuzz
