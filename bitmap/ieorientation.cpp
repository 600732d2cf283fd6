/*
 * Turns a bitmap in place by a TIFF or EXIF orientation value. mapPoint gives each source pixel's
 * destination. turn fills a new store of the turned size, for the pixels and then for the alpha
 * channel. That store then replaces the bitmap's own, and the turned alpha is copied in row by
 * row. One-bit pictures are mapped bit by bit, other formats whole pixels at a time.
 */
#include "bitmap/ieorientation.h"

#include <cstring>
#include <memory>

void IETIFFApplyOrientation(TIEBitmap& bmp, int orientation) {
  if (orientation < 2 || orientation > 8 || bmp.IsEmpty()) return;
  const int W = bmp.Width(), H = bmp.Height();
  // Values 5..8 swap the axes, so width and height trade: W=4, H=2 with orientation 6 gives a 2x4
  // result.
  const bool transpose = orientation >= 5;
  const int nW = transpose ? H : W, nH = transpose ? W : H;
  auto mapPoint = [&](int x, int y, int& nx, int& ny) {
    nx = x;
    ny = y;
    switch (orientation) {
      case 2:
        nx = W - 1 - x;
        break;
      case 3:
        nx = W - 1 - x;
        ny = H - 1 - y;
        break;
      case 4:
        ny = H - 1 - y;
        break;
      case 5:
        nx = y;
        ny = x;
        break;
      case 6:
        // Orientation 6: source (0,0) lands at (H-1, 0), so the top-left corner becomes the
        // top-right.
        nx = H - 1 - y;
        ny = x;
        break;
      case 7:
        nx = H - 1 - y;
        ny = W - 1 - x;
        break;
      case 8:
        nx = y;
        ny = W - 1 - x;
        break;
    }
  };
  auto turn = [&](TIEBitmap& src, TIEBitmap& dst) -> bool {
    dst.SetLocation(src.Location() == ieTBitmap ? ieMemory : src.Location());
    if (!dst.Allocate(nW, nH, src.PixelFormat())) return false;
    const int bits = src.BitCount();
    if (bits == 1) {
      // The destination is zeroed first because only set source bits are ORed in below.
      for (int y = 0; y < nH; ++y) std::memset(dst.Scanline(y), 0, static_cast<size_t>(dst.RowLen()));
      for (int y = 0; y < H; ++y) {
        const uint8_t* s = src.Scanline(y);
        for (int x = 0; x < W; ++x) {
          if (!((s[x >> 3] >> (7 - (x & 7))) & 1)) continue;
          int nx, ny;
          mapPoint(x, y, nx, ny);
          dst.Scanline(ny)[nx >> 3] |= static_cast<uint8_t>(0x80 >> (nx & 7));
        }
      }
      return true;
    }
    const size_t bpp = static_cast<size_t>(bits / 8);
    if (!transpose) {
      for (int y = 0; y < H; ++y) {
        int nx, ny;
        mapPoint(0, y, nx, ny);
        const uint8_t* s = src.Scanline(y);
        uint8_t* d = dst.Scanline(ny);
        // Without transposing, orientation 4 only reorders rows, so each row is copied whole; 2
        // and 3 also reverse the pixels within a row.
        if (orientation == 4) {
          std::memcpy(d, s, bpp * W);
        } else {
          for (int x = 0; x < W; ++x) std::memcpy(d + (W - 1 - x) * bpp, s + x * bpp, bpp);
        }
      }
      return true;
    }
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = src.Scanline(y);
      for (int x = 0; x < W; ++x) {
        int nx, ny;
        mapPoint(x, y, nx, ny);
        std::memcpy(dst.Scanline(ny) + nx * bpp, s + x * bpp, bpp);
      }
    }
    return true;
  };
  TIEBitmap out;
  if (!turn(bmp, out)) return;
  std::unique_ptr<TIEBitmap> alpha;
  if (TIEBitmap* a = bmp.AlphaChannelOpt()) {
    alpha = std::make_unique<TIEBitmap>();
    // An alpha channel that cannot be turned is dropped while the pixels are still turned.
    if (!turn(*a, *alpha)) alpha.reset();
  }
  out.Palette() = bmp.Palette();
  out.MoveStoreTo(bmp);
  if (alpha) {
    TIEBitmap* a = bmp.AlphaChannel();
    for (int y = 0; y < nH; ++y) std::memcpy(a->Scanline(y), alpha->Scanline(y), static_cast<size_t>(nW));
    a->SetFull(false);
  }
  bmp.Changed();
}
