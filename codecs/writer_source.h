#pragma once
// What a writer of codecs/ encodes: the caller's picture in one of the pixel formats the writer
// takes, converted in a private copy when it is in another (saving never changes the picture), and
// its alpha channel, or nullptr when the picture has none or it is fully opaque.
#include <memory>

#include "bitmap/iexBitmaps.h"

struct TIEWriterSource {
  TIEBitmap* Pixels = nullptr;
  TIEBitmap* Alpha = nullptr;  // 8-bit, same size as Pixels
  std::unique_ptr<TIEBitmap> Copy;
};

// Pixels in `target` (Pixels stays nullptr when the conversion failed for want of memory).
TIEWriterSource IEWriterSource(TIEBitmap* bitmap, TIEPixelFormat target);
// The same with the transparency given: the whole picture's, for a band of its rows (a band that is
// opaque keeps its alpha when the picture has transparency elsewhere).
TIEWriterSource IEWriterSource(TIEBitmap* bitmap, TIEPixelFormat target, bool transparent);

// Whether the bitmap carries an alpha channel with at least one pixel below 255.
bool IEHasTransparency(TIEBitmap* bitmap);
