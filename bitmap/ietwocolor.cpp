/*
 * Turns a picture of any format into an ie1g picture and reports the colours its clear and set
 * bits stand for. It first scans for distinct colours and stops at the third. Up to two colours
 * are kept exactly, with the darker one as colour0. Any other picture is split at mid-grey
 * luminance into black and white.
 */
#include "bitmap/ietwocolor.h"

#include <cstring>

namespace {
// The weights add up to 256, so the shift keeps the range 0..255; white gives (255 * 256) >> 8 =
// 255.
int Luma(TRGB c) { return (c.r * 77 + c.g * 150 + c.b * 29) >> 8; }
}  // namespace

void IEConvertToTwoColors(TIEBitmap& source, TIEBitmap& dest, TRGB& color0, TRGB& color1) {
  const int w = source.Width(), h = source.Height();
  dest.Allocate(w, h, ie1g);
  if (dest.IsEmpty()) return;
  // Find whether the picture has at most two colours; stop looking at the third.
  TRGB found[2] = {};
  int count = 0;
  // The inner break only leaves the current row, so this outer test is what ends the scan once
  // count reaches 3.
  for (int y = 0; y < h && count <= 2; ++y) {
    for (int x = 0; x < w; ++x) {
      const TRGB c = source.GetPixelRGB(x, y);
      if ((count > 0 && c == found[0]) || (count > 1 && c == found[1])) continue;
      if (count == 2) {
        count = 3;
        break;
      }
      found[count++] = c;
    }
  }
  if (count <= 2) {
    // With a single colour both outputs are that colour and every bit stays clear.
    if (count == 1) found[1] = found[0];
    // The darker colour stands for clear bits, as black does in a black-and-white picture.
    if (count == 2 && Luma(found[1]) < Luma(found[0])) std::swap(found[0], found[1]);
    color0 = found[0];
    color1 = found[1];
    for (int y = 0; y < h; ++y) {
      uint8_t* d = dest.Scanline(y);
      // Zeroing the whole row also clears the padding bits after the last pixel.
      std::memset(d, 0, static_cast<size_t>(dest.RowLen()));
      for (int x = 0; x < w; ++x)
        if (count == 2 && source.GetPixelRGB(x, y) == color1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return;
  }
  color0 = TRGB{0, 0, 0};
  color1 = TRGB{255, 255, 255};
  for (int y = 0; y < h; ++y) {
    uint8_t* d = dest.Scanline(y);
    std::memset(d, 0, static_cast<size_t>(dest.RowLen()));
    for (int x = 0; x < w; ++x)
      if (Luma(source.GetPixelRGB(x, y)) >= 128) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
}
