#pragma once
// The two-colour conversion the 1-bit writers (BMP, PCX) share: a picture of any format becomes an
// ie1g picture of the same size plus the two colours its clear and set bits stand for.
#include "bitmap/iexBitmaps.h"

// dest is allocated as ie1g. A picture of at most two distinct colours keeps them exactly (the darker
// as colour0); any other picture is split at mid-grey luminance into black (clear) and white (set).
void IEConvertToTwoColors(TIEBitmap& source, TIEBitmap& dest, TRGB& color0, TRGB& color1);
