#pragma once
// Pixel-format conversion between any two formats. dest is already allocated in the new format with
// source's width and height; rows are converted one by one through Scanline/GetRow.
#include "bitmap/iexBitmaps.h"

void IEConvertPixelFormat(TIEBitmap& dest, TIEBitmap& source);
