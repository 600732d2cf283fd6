#pragma once
// The test picture every suite draws on: smooth gradients, hard edges and some noise in any pixel
// format, so that every coder and every operation has work to do. Deterministic for a seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bitmap/iexBitmaps.h"

namespace testutil {

// A picture with smooth gradients, hard edges and some noise: every coder has work to do.
inline void MakePicture(TIEBitmap& b, int w, int h, TIEPixelFormat pf = ie24RGB, unsigned seed = 1) {
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.Allocate(w, h, pf));
  unsigned s = seed;
  auto rnd = [&] { return (s = s * 1103515245u + 12345u) >> 16; };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.Scanline(y);
    for (int x = 0; x < w; ++x) {
      const int r = (x * 255) / std::max(1, w - 1), g = (y * 255) / std::max(1, h - 1);
      const int bl = ((x / 16 + y / 16) & 1) ? 200 : 40;
      const int n = static_cast<int>(rnd() % 9) - 4;
      switch (pf) {
        case ie1g:
          if (((x * 7 + y * 3) % 29 < 13) != ((x / 50) & 1))
            row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          else
            row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
          break;
        case ie8g:
          row[x] = uint8_t(std::clamp(r / 2 + g / 2 + n, 0, 255));
          break;
        case ie16g:
          reinterpret_cast<uint16_t*>(row)[x] = uint16_t(x * 65535 / std::max(1, w - 1) ^ (y * 37));
          break;
        case ie48RGB: {
          auto* p = reinterpret_cast<TRGB48*>(row) + x;
          p->r = uint16_t(r * 257 + n);
          p->g = uint16_t(g * 257 + y);
          p->b = uint16_t(bl * 257 + x);
          break;
        }
        case ieCMYK: {
          auto* p = reinterpret_cast<TCMYK*>(row) + x;
          p->c = uint8_t(r);
          p->m = uint8_t(g);
          p->y = uint8_t(bl);
          p->k = uint8_t(200 + (x % 56));
          break;
        }
        case ie32f:
          reinterpret_cast<float*>(row)[x] = float(x + y) / float(w + h);
          break;
        default: {
          auto* p = reinterpret_cast<TRGB*>(row) + x;
          p->r = uint8_t(std::clamp(r + n, 0, 255));
          p->g = uint8_t(std::clamp(g - n, 0, 255));
          p->b = uint8_t(bl);
          break;
        }
      }
    }
  }
}

// Same size and the same 24-bit rows; a difference names its row.
inline void ExpectSamePixels(TIEBitmap& a, TIEBitmap& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  for (int y = 0; y < a.Height(); ++y)
    ASSERT_EQ(std::memcmp(a.Scanline(y), b.Scanline(y), static_cast<size_t>(a.Width()) * 3), 0)
        << "row " << y;
}

}  // namespace testutil
