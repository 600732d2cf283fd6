// The 6000 x 4000 picture the engine and channel-work benchmarks share: gradients with a little noise
// in every channel, so that it has a photograph's variety. Made once per process.
#pragma once

#include <cstdint>

#include "bitmap/iexBitmaps.h"

constexpr int kBenchPictureWidth = 6000, kBenchPictureHeight = 4000;

inline TIEBitmap& BenchPicture() {
  static TIEBitmap* pic = [] {
    auto* b = new TIEBitmap(kBenchPictureWidth, kBenchPictureHeight, ie24RGB);
    uint32_t seed = 12345;
    for (int y = 0; y < kBenchPictureHeight; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(b->Scanline(y));
      for (int x = 0; x < kBenchPictureWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int n = static_cast<int>(seed >> 28);
        row[x] = TRGB{uint8_t((x / 24 + n) & 0xFF), uint8_t((y / 16 + n) & 0xFF),
                      uint8_t(((x + y) / 40 + n) & 0xFF)};
      }
    }
    return b;
  }();
  return *pic;
}
