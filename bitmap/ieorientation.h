#pragma once
// Turning a picture by the orientation value TIFF pages and EXIF blocks record (tag 274): the one
// routine the TIFF and JPEG readers and the EXIF thumbnail share.
#include "bitmap/iexBitmaps.h"

// Turns a bitmap (any pixel format, with its alpha channel) by an orientation value 2..8; other
// values leave it unchanged.
void IETIFFApplyOrientation(TIEBitmap& bitmap, int orientation);
