#pragma once
// Pixel-format conversion between any two formats. dest is already allocated in the new format with
// source's width and height; rows are converted one by one through GetRow/FreeRow, so either bitmap
// may live in a temporary file. Pairs without a routine of their own go through ie24RGB a row at a
// time. The source's alpha channel, when it has one, is copied into dest's afterwards.
#include <memory>
#include <vector>

#include "bitmap/iexBitmaps.h"

void IEConvertPixelFormat(TIEBitmap& dest, TIEBitmap& source);

// Swaps the first and third byte of each of n 3-byte pixels: R,G,B rows to B,G,R and back, as file
// formats and the bitmap's ie24RGB rows need. dst may equal src.
void IESwapRedBlue(const uint8_t* src, uint8_t* dst, size_t n);

// Reads the rows of any bitmap as TRGB pixels (palette applied, greys expanded, the other formats
// converted as the conversion into ie24RGB does, without the display stretch). The kernel is
// chosen once for the bitmap; each Row call costs one row conversion (none for ie24RGB in memory).
class TIERGBRowReader {
 public:
  explicit TIERGBRowReader(TIEBitmap& bmp);
  ~TIERGBRowReader();
  TIERGBRowReader(const TIERGBRowReader&) = delete;
  TIERGBRowReader& operator=(const TIERGBRowReader&) = delete;
  // The row as Width() pixels; valid until the next call. nullptr when the row cannot be read.
  const TRGB* Row(int y);

 private:
  struct Impl;
  std::unique_ptr<Impl> fImpl;
};

// One CIE L*a*b* pixel to TRGB, as the conversion into ie24RGB computes it.
TRGB IECIELabToRGB(TCIELab lab);
// One TRGB pixel to CIE L*a*b* (sRGB, D65), rounded to the nearest stored value.
TCIELab IERGBToCIELab(TRGB c);
