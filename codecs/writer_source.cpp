/*
 * Prepares a picture for a writer. IEWriterSource returns the caller's bitmap untouched when it
 * already has the target format; otherwise it returns a converted copy owned by the result's Copy.
 * Pixels and Alpha may point into that copy, so they are valid only while the returned struct
 * lives. Whether Alpha is set follows IEHasTransparency, unless the caller passes the answer.
 */
#include "codecs/writer_source.h"

namespace {

// Stops at the first pixel below 255, so an opaque channel is the only case that scans every row.
bool AnyBelowOpaque(TIEBitmap* alpha) {
  for (int y = 0; y < alpha->Height(); ++y) {
    const uint8_t* a = alpha->Scanline(y);
    for (int x = 0; x < alpha->Width(); ++x)
      if (a[x] != 255) return true;
  }
  return false;
}

}  // namespace

bool IEHasTransparency(TIEBitmap* bitmap) {
  if (!bitmap || !bitmap->HasAlphaChannel()) return false;
  if (bitmap->PixelFormat() == ie32RGB && bitmap->AlphaLocation() == iaRGBA)
    return bitmap->HasAlphaChannel(true);
  TIEBitmap* alpha = bitmap->AlphaChannelOpt();
  return alpha && !alpha->IsEmpty() && AnyBelowOpaque(alpha);
}

TIEWriterSource IEWriterSource(TIEBitmap* bitmap, TIEPixelFormat target) {
  return IEWriterSource(bitmap, target, IEHasTransparency(bitmap));
}

TIEWriterSource IEWriterSource(TIEBitmap* bitmap, TIEPixelFormat target, bool transparent) {
  TIEWriterSource out;
  // No copy is made: Pixels is the caller's bitmap, and Copy stays empty.
  if (bitmap->PixelFormat() == target) {
    out.Pixels = bitmap;
    if (transparent) out.Alpha = bitmap->AlphaChannelOpt();
    return out;
  }
  out.Copy = std::make_unique<TIEBitmap>();
  out.Copy->AssignEx(bitmap, false);
  // The alpha is dropped before the conversion, so an opaque picture's copy carries none.
  if (!transparent) out.Copy->RemoveAlphaChannel(false);
  out.Copy->SetPixelFormat(target);
  // When the conversion fails, Pixels stays nullptr; that is the signal callers check.
  if (out.Copy->IsEmpty() || out.Copy->PixelFormat() != target) return out;
  out.Pixels = out.Copy.get();
  if (transparent) out.Alpha = out.Copy->AlphaChannelOpt();
  return out;
}
