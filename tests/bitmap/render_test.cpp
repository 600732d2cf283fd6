// The rendering routine: clipping, lookup tables, the display adjustments, blend and mix, the
// resampled path, and the storage locations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bitmap/ieblend.h"
#include "bitmap/iexBitmaps.h"

namespace {

// A w x h ie24RGB bitmap whose pixel (x, y) is (b x, g y, r x + y) (mod 256) unless a fill is given.
std::unique_ptr<TIEBitmap> Pattern(int w, int h, TIELocation loc = ieMemory) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(loc);
  // The location is set before Allocate, and a minimum file size of 0 lets even a small picture be
  // stored in a file. The FileStoresGiveTheSamePicture test checks that Location() still reports
  // ieFile afterwards.
  if (loc == ieFile) b->SetMinFileSize(0);
  b->Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x), uint8_t(y), uint8_t(x + y)};
  return b;
}

// Only ie24RGB and ie32RGB pixels are written; any other format keeps whatever Allocate left. The
// 32-bit form gets an opaque 255 in its fourth byte.
std::unique_ptr<TIEBitmap> Solid(int w, int h, TRGB c, TIEPixelFormat pf = ie24RGB) {
  auto b = std::make_unique<TIEBitmap>(w, h, pf);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (pf == ie24RGB) b->Pixels_ie24RGB(x, y) = c;
      if (pf == ie32RGB) b->Pixels_ie32RGB(x, y) = TRGBA{c.b, c.g, c.r, 255};
    }
  return b;
}

// Sets the same offset on red, green and blue with one SetChannelOffset call each.
void SetOffsets(TIEBitmap& b, int v) {
  b.SetChannelOffset(iecRed, v);
  b.SetChannelOffset(iecGreen, v);
  b.SetChannelOffset(iecBlue, v);
}

// Offsets are kept as settings and are applied only when drawing. In the draw, 10 + 20 = 30, 200 +
// 20 = 220, and 250 + 20 = 270 clamps to 255, while the source pixel itself stays unchanged.
TEST(Render, OffsetsShowOnlyWhenRendered) {
  auto src = Solid(3, 2, TRGB{10, 200, 250});
  int changes = 0;
  src->OnChanged = [&](TIEBitmap*) { ++changes; };
  src->SetChannelOffset(iecRed, 50);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(src->GetChannelOffset(iecRed), 50);
  EXPECT_EQ(src->Pixels_ie24RGB(1, 1), (TRGB{10, 200, 250}));
  SetOffsets(*src, 20);
  auto dst = Solid(3, 2, TRGB{0, 0, 0});
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(2, 1), (TRGB{30, 220, 255}));
  EXPECT_EQ(src->Pixels_ie24RGB(2, 1), (TRGB{10, 200, 250}));

  // Back to 0: the flag clears and the stored pixels show exactly.
  SetOffsets(*src, 0);
  // Once every channel's offset is back to zero, EnableChannelOffset reports false.
  EXPECT_FALSE(src->EnableChannelOffset());
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0), (TRGB{10, 200, 250}));
}

// Each column holds a different value from 0 to 255, so every input is checked. Green gets the
// opposite sign from blue and red, so positive and negative offsets are tested in the same draw.
// The offsets ±300 lie beyond ±255 and must still clamp.
TEST(Render, OffsetArithmeticIsExactForEveryValue) {
  auto src = std::make_unique<TIEBitmap>(256, 1, ie24RGB);
  for (int x = 0; x < 256; ++x) src->Pixels_ie24RGB(x, 0) = TRGB{uint8_t(x), uint8_t(255 - x), uint8_t(x)};
  for (int o : {-300, -255, -100, -1, 1, 37, 255, 300}) {
    SetOffsets(*src, o);
    src->SetChannelOffset(iecGreen, -o);
    auto dst = Solid(256, 1, TRGB{0, 0, 0});
    src->DrawToTIEBitmap(dst.get(), 0, 0);
    for (int x = 0; x < 256; ++x) {
      TRGB p = dst->Pixels_ie24RGB(x, 0);
      // For example, o = 37 and x = 240 gives 277, which clamps to 255; o = -100 and x = 40 gives
      // -60, which clamps to 0.
      ASSERT_EQ(p.b, std::clamp(x + o, 0, 255)) << "offset " << o << " value " << x;
      ASSERT_EQ(p.g, std::clamp(255 - x - o, 0, 255)) << "offset " << o << " value " << x;
      ASSERT_EQ(p.r, std::clamp(x + o, 0, 255)) << "offset " << o << " value " << x;
    }
  }
  // -255 renders black and +255 white whatever the picture.
  auto pic = Pattern(20, 20);
  auto dst = Solid(20, 20, TRGB{1, 2, 3});
  SetOffsets(*pic, -255);
  pic->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(13, 7), (TRGB{0, 0, 0}));
  SetOffsets(*pic, 255);
  pic->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(13, 7), (TRGB{255, 255, 255}));
}

// Grey and palette sources ignore the channel offsets. The grey row 0, 60, 120, 180 lands
// unchanged in all three destination channels. Palette entry 0 was never set and renders black.
TEST(Render, FormatsWithoutAdjustmentsIgnoreOffsets) {
  auto grey = std::make_unique<TIEBitmap>(4, 1, ie8g);
  for (int x = 0; x < 4; ++x) grey->Pixels_ie8(x, 0) = uint8_t(x * 60);
  SetOffsets(*grey, 40);
  auto pal = std::make_unique<TIEBitmap>(2, 1, ie8p);
  pal->SetPalette(3, TRGB{1, 2, 3});
  pal->Pixels_ie8(0, 0) = 3;
  pal->Pixels_ie8(1, 0) = 0;
  SetOffsets(*pal, 40);
  auto dst = Solid(4, 1, TRGB{9, 9, 9});
  grey->DrawToTIEBitmap(dst.get(), 0, 0, 255, ielAdd);  // other formats draw as ielNormal too
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(dst->Pixels_ie24RGB(x, 0), (TRGB{uint8_t(x * 60), uint8_t(x * 60), uint8_t(x * 60)}));
  pal->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0), (TRGB{1, 2, 3}));
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0), (TRGB{0, 0, 0}));
}

// The format check throws this exact message, and it does so before any pixel is written, so the 7
// fill survives.
TEST(Render, DestinationMustBe24Bit) {
  auto src = Pattern(4, 4);
  TIEBitmap dst(4, 4, ie8g);
  dst.Fill(7);
  try {
    src->DrawToTIEBitmap(&dst, 0, 0);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Dest bitmap must be ie24RGB");
  }
  EXPECT_EQ(dst.Pixels_ie8(2, 2), 7);
}

// Holds a destination rectangle (origin and size) and a source rectangle, passed to
// RenderToTIEBitmapEx in that order.
struct ClipCase {
  const char* name;
  int xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc;
};

// Every case at 1:1: the destination pixel (x, y) shows the source pixel (x - xDst + xSrc, ...) where
// both lie inside their bitmaps and inside the two rectangles, and keeps its colour elsewhere.
TEST(Render, ClippingAtOneToOne) {
  // Every case gives the source and destination rectangles the same size, so the scale is exactly
  // 1:1.
  const ClipCase cases[] = {
      {"inside", 2, 3, 5, 4, 1, 1, 5, 4},
      {"negative x", -10, 0, 16, 8, 0, 0, 16, 8},
      {"negative y and x", -3, -5, 12, 12, 2, 2, 12, 12},
      {"overhangs right and bottom", 6, 5, 10, 10, 0, 0, 10, 10},
      {"source rectangle starts before the source", 0, 0, 8, 8, -3, -2, 8, 8},
      {"source rectangle runs past the source", 1, 1, 12, 12, 10, 10, 12, 12},
      {"entirely right of the destination", 8, 0, 4, 4, 0, 0, 4, 4},
      {"entirely below the destination", 0, 8, 4, 4, 0, 0, 4, 4},
      {"entirely left of the destination", -20, 0, 4, 4, 0, 0, 4, 4},
  };
  for (const ClipCase& c : cases) {
    auto src = Pattern(16, 16);
    auto dst = Solid(8, 8, TRGB{200, 201, 202});
    src->RenderToTIEBitmapEx(dst.get(), c.xDst, c.yDst, c.dxDst, c.dyDst, c.xSrc, c.ySrc, c.dxSrc, c.dySrc,
                             false, 255, rfNone, ielNormal, 1.0);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // The source pixel under destination (x, y). In "negative y and x", destination (0, 0)
        // shows source (5, 7), and the last row, y = 7, still reads source row 14, which lies
        // inside.
        int sx = x - c.xDst + c.xSrc, sy = y - c.yDst + c.ySrc;
        // Because the sizes match, the destination-rectangle test also bounds sx and sy from
        // above. In "source rectangle starts before the source", destination columns 0 to 2 map to
        // sx -3 to -1 and keep the background; column 3 shows sx = 0.
        bool covered = x >= c.xDst && x < c.xDst + c.dxDst && y >= c.yDst && y < c.yDst + c.dyDst &&
                       sx >= 0 && sy >= 0 && sx < 16 && sy < 16 && sx >= c.xSrc && sy >= c.ySrc;
        TRGB want = covered ? TRGB{uint8_t(sx), uint8_t(sy), uint8_t(sx + sy)} : TRGB{200, 201, 202};
        ASSERT_EQ(dst->Pixels_ie24RGB(x, y), want) << c.name << " at " << x << "," << y;
      }
  }
}

// A destination origin of -10 skips the first 10 source columns: column 0 shows source column 10
// and column 19 shows 29. Column 20 would need column 30, past the 30-wide source, so it stays
// black.
TEST(Render, NegativeDestinationStartsLaterInTheSource) {
  auto src = Pattern(30, 2);
  auto dst = Solid(30, 2, TRGB{0, 0, 0});
  src->RenderToTIEBitmapEx(dst.get(), -10, 0, 30, 2, 0, 0, 30, 2, false, 255, rfNone, ielNormal, 1.0);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0).b, 10);
  EXPECT_EQ(dst->Pixels_ie24RGB(19, 1).b, 29);
  EXPECT_EQ(dst->Pixels_ie24RGB(20, 1), (TRGB{0, 0, 0}));
}

// A zero or negative size in either rectangle returns before anything is drawn, so OnChanged never
// fires.
TEST(Render, ZeroSizesTouchNothing) {
  auto src = Pattern(4, 4);
  auto dst = Solid(4, 4, TRGB{5, 5, 5});
  int changes = 0;
  dst->OnChanged = [&](TIEBitmap*) { ++changes; };
  // Each row gives dxDst, dyDst, dxSrc and dySrc.
  const int sizes[][4] = {{0, 4, 4, 4}, {4, 0, 4, 4}, {4, 4, 0, 4}, {4, 4, 4, 0}, {-1, 4, 4, 4}};
  for (auto& s : sizes)
    src->RenderToTIEBitmapEx(dst.get(), 0, 0, s[0], s[1], 0, 0, s[2], s[3], false, 255, rfNone, ielNormal, 1);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 1), (TRGB{5, 5, 5}));
  // Not even a wrong destination format is noticed when there is nothing to draw.
  TIEBitmap grey(4, 4, ie8g);
  // The ie8g destination would throw on a real draw; here the empty size returns first.
  EXPECT_NO_THROW(src->RenderToTIEBitmapEx(&grey, 0, 0, 0, 4, 0, 0, 4, 4, false, 255, rfNone, ielNormal, 1));
}

// Doubling 2×2 to 4×4 turns each source pixel into a 2×2 block.
TEST(Render, NearestNeighbourScaling) {
  auto src = std::make_unique<TIEBitmap>(2, 2, ie24RGB);
  src->Pixels_ie24RGB(0, 0) = TRGB{1, 1, 1};
  src->Pixels_ie24RGB(1, 0) = TRGB{2, 2, 2};
  src->Pixels_ie24RGB(0, 1) = TRGB{3, 3, 3};
  src->Pixels_ie24RGB(1, 1) = TRGB{4, 4, 4};
  auto dst = Solid(4, 4, TRGB{0, 0, 0});
  src->RenderToTIEBitmapEx(dst.get(), 0, 0, 4, 4, 0, 0, 2, 2, false, 255, rfNone, ielNormal, 1);
  const int want[4][4] = {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst->Pixels_ie24RGB(x, y).g, want[y][x]) << x << "," << y;

  // Shrinking picks trunc(x * 2).
  auto big = Pattern(8, 8);
  auto small = Solid(4, 4, TRGB{0, 0, 0});
  // Halving 8 to 4: destination (3, 1) picks source (6, 2), whose pattern is (6, 2, 8).
  big->RenderToTIEBitmapEx(small.get(), 0, 0, 4, 4, 0, 0, 8, 8, false, 255, rfNone, ielNormal, 1);
  EXPECT_EQ(small->Pixels_ie24RGB(3, 1), (TRGB{6, 2, 8}));
}

// 3×2 drawn into 6×8 repeats each source row four times. Bitmap a takes the solid-background
// shortcut and b does not, and the two must agree pixel for pixel. The corner (5, 7) shows source
// (2, 1).
TEST(Render, SolidBackgroundCopiesRepeatedRows) {
  auto src = Pattern(3, 2);
  auto a = Solid(6, 8, TRGB{0, 0, 0});
  auto b = Solid(6, 8, TRGB{0, 0, 0});
  std::vector<int>* xl = nullptr;
  std::vector<int>* yl = nullptr;
  src->RenderToTIEBitmap(a.get(), xl, yl, nullptr, 0, 0, 6, 8, 0, 0, 3, 2, false, true, 255, rfNone, true,
                         ielNormal, 1);
  src->RenderToTIEBitmap(b.get(), xl, yl, nullptr, 0, 0, 6, 8, 0, 0, 3, 2, false, false, 255, rfNone, true,
                         ielNormal, 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(a->Pixels_ie24RGB(x, y), b->Pixels_ie24RGB(x, y));
  EXPECT_EQ(a->Pixels_ie24RGB(5, 7), src->Pixels_ie24RGB(2, 1));
}

// With FreeTables false, the call allocates the column and row tables and hands them back through
// xl and yl; the caller then owns them and deletes them below. Widening 4 to 8 maps each source
// column to two destination columns.
TEST(Render, TablesAreHandedBackAndReused) {
  auto src = Pattern(4, 4);
  SetOffsets(*src, 1);  // forces the table path
  auto dst = Solid(8, 8, TRGB{0, 0, 0});
  std::vector<int>* xl = nullptr;
  std::vector<int>* yl = nullptr;
  src->RenderToTIEBitmap(dst.get(), xl, yl, nullptr, 0, 0, 8, 8, 0, 0, 4, 4, false, false, 255, rfNone, false,
                         ielNormal, 1);
  ASSERT_NE(xl, nullptr);
  ASSERT_NE(yl, nullptr);
  EXPECT_EQ(*xl, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  // A caller table decides the mapping: here every column shows source column 3. A table entry
  // outside the source at the end shortens the range.
  *xl = {3, 3, 3, 3, 3, 3, 3, 99};
  auto dst2 = Solid(8, 8, TRGB{50, 50, 50});
  src->RenderToTIEBitmap(dst2.get(), xl, yl, nullptr, 0, 0, 8, 8, 0, 0, 4, 4, false, false, 255, rfNone,
                         false, ielNormal, 1);
  EXPECT_EQ(dst2->Pixels_ie24RGB(0, 0).b, 4);  // 3 + offset 1
  EXPECT_EQ(dst2->Pixels_ie24RGB(6, 7).b, 4);
  EXPECT_EQ(dst2->Pixels_ie24RGB(7, 0), (TRGB{50, 50, 50}));
  delete xl;
  delete yl;
  // With FreeTables the variables stay nil.
  std::vector<int>* none = nullptr;
  std::vector<int>* none2 = nullptr;
  src->RenderToTIEBitmap(dst.get(), none, none2, nullptr, 0, 0, 8, 8, 0, 0, 4, 4, false, false, 255, rfNone,
                         true, ielNormal, 1);
  EXPECT_EQ(none, nullptr);
}

TEST(Render, UpdateRectangleLimitsThePixels) {
  auto src = Solid(10, 10, TRGB{9, 9, 9});
  auto dst = Solid(10, 10, TRGB{0, 0, 0});
  std::vector<int>* xl = nullptr;
  std::vector<int>* yl = nullptr;
  // An inclusive rectangle of x 2 to 4 and y 3 to 5 covers 3 × 3 = 9 pixels, and only those
  // receive the source's 9.
  TRect upd{2, 3, 4, 5};  // inclusive bounds
  src->RenderToTIEBitmap(dst.get(), xl, yl, &upd, 0, 0, 10, 10, 0, 0, 10, 10, false, false, 255, rfNone, true,
                         ielNormal, 1);
  int touched = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      if (dst->Pixels_ie24RGB(x, y).b == 9) {
        ++touched;
        EXPECT_TRUE(x >= 2 && x <= 4 && y >= 3 && y <= 5) << x << "," << y;
      }
  EXPECT_EQ(touched, 9);
}

TEST(Render, ContrastAndStretch) {
  auto src = std::make_unique<TIEBitmap>(3, 1, ie24RGB);
  src->Pixels_ie24RGB(0, 0) = TRGB{100, 100, 100};
  src->Pixels_ie24RGB(1, 0) = TRGB{150, 150, 150};
  src->Pixels_ie24RGB(2, 0) = TRGB{200, 200, 200};
  auto dst = Solid(3, 1, TRGB{0, 0, 0});
  // 128 + 2 × (100 − 128) = 72 and 128 + 2 × (150 − 128) = 172.
  src->SetContrast(10);  // k = 2 x 65536: 128 + 2 (v - 128)
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0).r, 72);
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0).r, 172);
  src->SetContrast(-25);  // k = trunc((1 - 0.5) x 65536): 128 + (v - 128) / 2, truncated toward zero
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  // 128 + (100 − 128) / 2 = 114 and 128 + (200 − 128) / 2 = 164.
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0).r, 114);
  EXPECT_EQ(dst->Pixels_ie24RGB(2, 0).r, 164);
  // Contrast goes back to 0 so only the black and white points act: 100 maps to 0, 200 maps to
  // 255, and the midpoint 150 maps to 128.
  src->SetContrast(0);
  src->SetBlackValue(100);
  src->SetWhiteValue(200);
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0).r, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0).r, 128);
  EXPECT_EQ(dst->Pixels_ie24RGB(2, 0).r, 255);
}

TEST(Render, ColourMapAndAdjustmentsMask) {
  auto src = Solid(4, 1, TRGB{100, 100, 100});
  // A 256-entry map indexed by channel value. Only entry 100 is set, and every channel of this
  // source is 100.
  src->ColorMap().assign(256, TRGB{0, 0, 0});
  src->ColorMap()[100] = TRGB{1, 2, 3};
  auto dst = Solid(4, 1, TRGB{0, 0, 0});
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0), (TRGB{1, 2, 3}));
  // Clearing the map turns it off for the rest of the test.
  src->ColorMap().clear();

  // Inside the mask: offset and operation; outside: the stored pixel, copied.
  TIEMask* m = src->AdjustmentsMask();
  m->Allocate(4, 1, 1);
  m->SetPixel(1, 0, 1);
  m->SetPixel(2, 0, 1);
  SetOffsets(*src, 10);
  auto d2 = Solid(4, 1, TRGB{1, 1, 1});
  src->DrawToTIEBitmap(d2.get(), 0, 0, 255, ielAdd);
  EXPECT_EQ(d2->Pixels_ie24RGB(0, 0), (TRGB{100, 100, 100}));
  EXPECT_EQ(d2->Pixels_ie24RGB(1, 0), (TRGB{111, 111, 111}));
  EXPECT_EQ(d2->Pixels_ie24RGB(3, 0), (TRGB{100, 100, 100}));
}

TEST(Render, MixWeights) {
  // Alpha channel: E = trunc(Opacity x min(Transparency, a)).
  auto src = Solid(3, 1, TRGB{200, 200, 200});
  src->AlphaChannel()->Pixels_ie8(0, 0) = 128;
  src->AlphaChannel()->Pixels_ie8(1, 0) = 0;
  src->AlphaChannel()->Pixels_ie8(2, 0) = 255;
  auto dst = Solid(3, 1, TRGB{100, 100, 100});
  // The destination moves toward the source by a/256 of the difference: alpha 128 gives 100 + 128
  // × 100 / 256 = 150, alpha 255 gives 100 + 99 = 199, and alpha 0 leaves 100.
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0).g, 150);
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0).g, 100);
  EXPECT_EQ(dst->Pixels_ie24RGB(2, 0).g, 199);
  dst = Solid(3, 1, TRGB{100, 100, 100});
  src->RenderToTIEBitmapEx(dst.get(), 0, 0, 3, 1, 0, 0, 3, 1, true, 100, rfNone, ielNormal, 0.5);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0).g, 100 + (50 * 100) / 256);  // E = trunc(0.5 x min(100, 128))
  // Alpha not enabled: ignored.
  dst = Solid(3, 1, TRGB{100, 100, 100});
  // With alpha disabled, pixel 1 takes the source 200 even though its alpha is 0.
  src->RenderToTIEBitmapEx(dst.get(), 0, 0, 3, 1, 0, 0, 3, 1, false, 255, rfNone, ielNormal, 1);
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0).g, 200);

  // No alpha: the same weight with alpha = Transparency, so Opacity counts once.
  auto plain = Solid(1, 1, TRGB{0, 0, 0});
  auto d2 = Solid(1, 1, TRGB{255, 255, 255});
  // E = trunc(0.5 × min(200, 200)) = 100.
  plain->RenderToTIEBitmapEx(d2.get(), 0, 0, 1, 1, 0, 0, 1, 1, true, 200, rfNone, ielNormal, 0.5);
  EXPECT_EQ(d2->Pixels_ie24RGB(0, 0).g, 255 - 100);  // E = 100: 255 + floor(100 x -255 / 256)

  // The fourth byte of an iaRGBA source is its alpha.
  auto rgba = Solid(1, 1, TRGB{200, 200, 200}, ie32RGB);
  rgba->SetAlphaLocation(iaRGBA);
  rgba->Pixels_ie32RGB(0, 0).a = 128;
  auto d3 = Solid(1, 1, TRGB{100, 100, 100});
  rgba->DrawToTIEBitmap(d3.get(), 0, 0);
  EXPECT_EQ(d3->Pixels_ie24RGB(0, 0).g, 150);

  // The operation runs first, then the mix: OR of 0x0F onto 0xF0 is 0xFF, mixed at half weight.
  auto orSrc = Solid(1, 1, TRGB{0x0F, 0x0F, 0x0F});
  auto d4 = Solid(1, 1, TRGB{0xF0, 0xF0, 0xF0});
  orSrc->RenderToTIEBitmapEx(d4.get(), 0, 0, 1, 1, 0, 0, 1, 1, false, 128, rfNone, ielOR, 1);
  // 0x0F OR 0xF0 = 0xFF, then 0xF0 + 128 × 15 / 256 = 240 + 7 = 247.
  EXPECT_EQ(d4->Pixels_ie24RGB(0, 0).g, 0xF0 + (128 * (0xFF - 0xF0)) / 256);
}

// The first TRGB48 field lands in the destination's red and the third in its blue, the reverse of
// TRGB's listing order. Each 16-bit value is reduced to its high byte, so 0x8000 becomes 0x80 and
// 0x00FF becomes 0x00.
TEST(Render, SixteenBitSources) {
  auto src = std::make_unique<TIEBitmap>(2, 1, ie48RGB);
  src->Pixels_ie48RGB(0, 0) = TRGB48{0x8000, 0xFFFF, 0x00FF};
  src->Pixels_ie48RGB(1, 0) = TRGB48{0, 0x1234, 0xFF00};
  auto dst = Solid(2, 1, TRGB{0, 0, 0});
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0), (TRGB{0x00, 0xFF, 0x80}));
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0), (TRGB{0xFF, 0x12, 0x00}));
  // Offsets count in 16-bit units: 256 moves the 8-bit value by one.
  SetOffsets(*src, 256);
  src->DrawToTIEBitmap(dst.get(), 0, 0);
  // The values become 0x00FF + 256 = 0x01FF → 0x01 and 0x8000 + 256 = 0x8100 → 0x81, and 0xFFFF
  // stays at the top → 0xFF. For the second pixel, 0xFF00 + 256 reaches the limit → 0xFF and 0 +
  // 256 → 0x01.
  EXPECT_EQ(dst->Pixels_ie24RGB(0, 0), (TRGB{0x01, 0xFF, 0x81}));
  EXPECT_EQ(dst->Pixels_ie24RGB(1, 0), (TRGB{0xFF, 0x13, 0x01}));
}

// Runs all four combinations of memory and file storage for the source and the destination.
TEST(Render, FileStoresGiveTheSamePicture) {
  for (bool fileSrc : {false, true})
    for (bool fileDst : {false, true}) {
      auto src = Pattern(37, 23, fileSrc ? ieFile : ieMemory);
      ASSERT_EQ(src->Location(), fileSrc ? ieFile : ieMemory);
      SetOffsets(*src, -7);
      auto dst = std::make_unique<TIEBitmap>();
      dst->SetLocation(fileDst ? ieFile : ieMemory);
      // For a memory destination, the minimum file size is set at 2^40 bytes, far above this 40×30
      // picture.
      dst->SetMinFileSize(fileDst ? 0 : int64_t(1) << 40);
      dst->Allocate(40, 30, ie24RGB);
      dst->Fill(0);
      std::vector<int>* xl = nullptr;
      std::vector<int>* yl = nullptr;
      // The 37×23 source is drawn at 2× from (2, 1) into a 74×46 rectangle that overhangs the
      // 40×30 destination. OR onto a zero fill leaves exactly the offset source pixels.
      src->RenderToTIEBitmap(dst.get(), xl, yl, nullptr, 2, 1, 74, 46, 0, 0, 37, 23, false, true, 255, rfNone,
                             true, ielOR, 1);
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
          TRGB want{0, 0, 0};
          if (x >= 2 && y >= 1 && (y - 1) / 2 < 23) {
            // Destination (30, 21) reads source (14, 10), whose pattern (14, 10, 24) less 7 is (7,
            // 3, 17); values below 7 clamp to 0.
            int sx = (x - 2) / 2, sy = (y - 1) / 2;
            want = TRGB{uint8_t(std::max(sx - 7, 0)), uint8_t(std::max(sy - 7, 0)),
                        uint8_t(std::max(sx + sy - 7, 0))};
          }
          ASSERT_EQ(dst->Pixels_ie24RGB(x, y), want)
              << "file source " << fileSrc << ", file destination " << fileDst << " at " << x << "," << y;
        }
    }
}

TEST(Render, LargePictureSplitAcrossThreadsMatchesThePixelFormula) {
  const int w = 1100, h = 700;  // large enough for two threads
  auto src = Pattern(w, h);
  src->SetChannelOffset(iecRed, 30);
  src->SetChannelOffset(iecBlue, -30);
  auto dst = Pattern(w, h);
  src->DrawToTIEBitmap(dst.get(), 0, 0, 255, ielXOR);
  for (int y = 0; y < h; y += 3)
    for (int x = 0; x < w; x += 7) {
      // The source pixel after the offsets: blue drops by 30 and clamps at 0, red rises by 30 and
      // clamps at 255. At (10, 0), blue is 0 and red is 40, so XOR with the pattern gives blue 10
      // and red 34.
      TRGB s{uint8_t(std::max(uint8_t(x) - 30, 0)), uint8_t(y), uint8_t(std::min(uint8_t(x + y) + 30, 255))};
      TRGB want{uint8_t(s.b ^ uint8_t(x)), uint8_t(s.g ^ uint8_t(y)), uint8_t(s.r ^ uint8_t(x + y))};
      ASSERT_EQ(dst->Pixels_ie24RGB(x, y), want) << x << "," << y;
    }
}

TEST(Render, DrawingABitmapOntoItself) {
  auto b = Pattern(6, 6);
  // The bitmap is drawn onto itself one column to the right. Column 5 must show the original
  // column 4 (blue 4), which a left-to-right in-place copy would have overwritten with column 0.
  b->RenderToTIEBitmapEx(b.get(), 1, 0, 5, 6, 0, 0, 5, 6, false, 255, rfNone, ielNormal, 1);
  EXPECT_EQ(b->Pixels_ie24RGB(5, 0).b, 4);  // shows the original column 4, not a smeared copy
  EXPECT_EQ(b->Pixels_ie24RGB(1, 2).b, 0);
}

TEST(Render, ResampledPath) {
  // Bilinear: a black-white pair doubled gets in-between values and keeps its ends in order.
  auto pair = std::make_unique<TIEBitmap>(2, 1, ie24RGB);
  pair->Pixels_ie24RGB(0, 0) = TRGB{0, 0, 0};
  pair->Pixels_ie24RGB(1, 0) = TRGB{255, 255, 255};
  auto d = Solid(4, 1, TRGB{9, 9, 9});
  // The two pixels are stretched to four with bilinear filtering: the ends stay 0 and 255, the
  // middle pair fall strictly between them, and the row stays non-decreasing.
  pair->RenderToTIEBitmapEx(d.get(), 0, 0, 4, 1, 0, 0, 2, 1, false, 255, rfBilinear, ielNormal, 1);
  std::vector<int> g;
  for (int x = 0; x < 4; ++x) g.push_back(d->Pixels_ie24RGB(x, 0).g);
  EXPECT_EQ(g.front(), 0);
  EXPECT_EQ(g.back(), 255);
  EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
  EXPECT_TRUE(g[1] > 0 && g[1] < 255 && g[2] > 0 && g[2] < 255);

  // Lanczos keeps a flat picture flat, shrinking or growing, and offsets act after resampling.
  for (auto [dw, dh] : {std::pair{7, 5}, std::pair{31, 29}}) {
    auto flat = Solid(13, 11, TRGB{90, 120, 150});
    SetOffsets(*flat, 10);
    auto out = Solid(dw, dh, TRGB{0, 0, 0});
    // The flat colour survives Lanczos resampling in both sizes, and the offset of 10 then lifts
    // 90, 120, 150 to 100, 130, 160.
    flat->RenderToTIEBitmapEx(out.get(), 0, 0, dw, dh, 0, 0, 13, 11, false, 255, rfLanczos3, ielNormal, 1);
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x)
        ASSERT_EQ(out->Pixels_ie24RGB(x, y), (TRGB{100, 130, 160})) << dw << " " << x << "," << y;
  }
  // An ie8g source is resampled too, without offsets.
  auto grey = std::make_unique<TIEBitmap>(4, 4, ie8g);
  grey->Fill(77);
  SetOffsets(*grey, 50);
  auto out = Solid(9, 9, TRGB{0, 0, 0});
  // The grey 77 comes out unchanged after triangle resampling; the offset of 50 set on this grey
  // source has no effect.
  grey->RenderToTIEBitmapEx(out.get(), 0, 0, 9, 9, 0, 0, 4, 4, false, 255, rfTriangle, ielNormal, 1);
  EXPECT_EQ(out->Pixels_ie24RGB(4, 4), (TRGB{77, 77, 77}));
}

}  // namespace
