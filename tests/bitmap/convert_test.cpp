// Pixel-format conversion: every format into ie24RGB with the exact formulas, the other pairs
// through round trips, and the same conversions on bitmaps that live in temporary files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "bitmap/ieconvert.h"
#include "bitmap/iexBitmaps.h"
#include "platform/ieglobalsettings.h"
#include "test_util.h"

namespace {

// Copies one row as 3-byte pixels, so it is only meaningful for ie24RGB bitmaps.
std::vector<TRGB> RowOf(TIEBitmap& b, int y) {
  const TRGB* p = reinterpret_cast<const TRGB*>(b.Scanline(y));
  return std::vector<TRGB>(p, p + b.Width());
}

// Straight evaluation of the L*a*b* formula, one pixel at a time, as the oracle for the tables
// the conversion uses.
TRGB LabReference(TCIELab p) {
  // Stored lightness 0..255 is scaled to 0..100, and a and b are used as signed values.
  double L = p.l * 100.0 / 255.0;
  double fy = (L + 16) / 116, fx = fy + p.a / 500.0, fz = fy - p.b / 200.0;
  auto f = [](double v) {
    double v3 = v * v * v;
    // Inverts the Lab f function: the cube above the threshold and the linear segment below it.
    return v3 > 0.008856 ? v3 : (v - 16.0 / 116.0) / 7.787;
  };
  // X and Z are scaled by the reference white; Y is not scaled.
  double X = f(fx) * 0.95047, Y = f(fy), Z = f(fz) * 1.08883;
  double rgb[3] = {3.2406 * X - 1.5372 * Y - 0.4986 * Z, -0.9689 * X + 1.8758 * Y + 0.0415 * Z,
                   0.0557 * X - 0.2040 * Y + 1.0570 * Z};
  uint8_t out[3];
  for (int i = 0; i < 3; ++i) {
    double c = rgb[i];
    // Applies the sRGB transfer curve, then rounds and clamps each channel to 0..255.
    c = c > 0.0031308 ? 1.055 * std::pow(c, 1 / 2.4) - 0.055 : 12.92 * c;
    double v = std::nearbyint(c * 255);
    out[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  // Reversed into TRGB's b, g, r order.
  return TRGB{out[2], out[1], out[0]};
}

}  // namespace

TEST(ConvertTo24, PaletteIndexTakesItsEntry) {
  TIEBitmap b(4, 1, ie8p);
  b.SetPalette(3, TRGB{1, 2, 3});
  b.SetPalette(7, TRGB{200, 100, 50});
  b.Pixels_ie8(0, 0) = 3;
  b.Pixels_ie8(1, 0) = 7;
  b.Pixels_ie8(2, 0) = 3;
  // Index 0's entry was never set, and the test expects it to read as black.
  b.Pixels_ie8(3, 0) = 0;
  b.SetPixelFormat(ie24RGB);
  ASSERT_EQ(b.PixelFormat(), ie24RGB);
  const uint8_t* row = b.Scanline(0);
  // The expected bytes follow the TRGB field order, so {1,2,3} appears in memory as 1, 2, 3.
  const uint8_t want[] = {1, 2, 3, 200, 100, 50, 1, 2, 3, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(row, want, sizeof want));
}

TEST(ConvertTo24, OneBitPartialLastByteStopsAtTheWidth) {
  // 10 pixels: bits 1011 0010 | 01 (the remaining six bits of the last byte are set on purpose).
  TIEBitmap src(10, 2, ie1g);
  for (int y = 0; y < 2; ++y) {
    // 0xB2 is 1011 0010; 0x7F supplies 01 for pixels 8 and 9 and has its six unused bits set.
    src.Scanline(y)[0] = 0xB2;
    src.Scanline(y)[1] = 0x7F;
  }
  TIEBitmap dest(10, 2, ie24RGB);
  // Filling with 0xAB makes any byte the conversion leaves unwritten show up.
  for (int y = 0; y < 2; ++y) std::memset(dest.Scanline(y), 0xAB, static_cast<size_t>(dest.RowLen()));
  IEConvertPixelFormat(dest, src);
  const int want[10] = {1, 0, 1, 1, 0, 0, 1, 0, 0, 1};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 10; ++x) {
      uint8_t v = want[x] ? 255 : 0;
      EXPECT_EQ(dest.Pixels_ie24RGB(x, y), (TRGB{v, v, v})) << "x=" << x;
    }
    // The row padding after the tenth pixel is cleared, not filled from the unused bits (a
    // spill past the row would also land in the first pixels of row 0, checked above).
    EXPECT_EQ(dest.Scanline(y)[30], 0);
    // Ten pixels fill bytes 0..29; bytes 30 and 31 are row padding.
    EXPECT_EQ(dest.Scanline(y)[31], 0);
  }
}

TEST(ConvertTo24, OneBitEveryByteValue) {
  // 2048 pixels, where byte i holds the value i, so all 256 bit patterns are converted.
  TIEBitmap src(256 * 8, 1, ie1g);
  for (int i = 0; i < 256; ++i) src.Scanline(0)[i] = static_cast<uint8_t>(i);
  src.SetPixelFormat(ie24RGB);
  for (int x = 0; x < 256 * 8; ++x) {
    // Pixel x is bit 7-(x%8) of byte x/8, which makes the most significant bit the leftmost pixel.
    bool white = (x / 8) & (0x80 >> (x % 8));
    ASSERT_EQ(src.Pixels_ie24RGB(x, 0).g, white ? 255 : 0) << x;
  }
}

TEST(ConvertTo24, GreyStretchIsStoredThenCleared) {
  TIEBitmap b(3, 1, ie8g);
  b.Pixels_ie8(0, 0) = 100;
  b.Pixels_ie8(1, 0) = 200;
  b.Pixels_ie8(2, 0) = 150;
  b.SetBlackValue(100);
  // With black at 100 and white at 200, 150 stretches to (150-100)*255/100 = 127.5, which the test
  // expects as 128.
  b.SetWhiteValue(200);
  b.SetPixelFormat(ie24RGB);
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.Pixels_ie24RGB(2, 0), (TRGB{128, 128, 128}));
  // After conversion both stretch values read 0.
  EXPECT_EQ(b.BlackValue(), 0);
  EXPECT_EQ(b.WhiteValue(), 0);
}

TEST(ConvertTo24, SixteenBitGreyShiftsAndStretchesOnSixteenBits) {
  TIEBitmap b(4, 1, ie16g);
  const uint16_t v[4] = {0, 0x80FF, 0xFFFF, 0x0100};
  for (int x = 0; x < 4; ++x) b.Pixels_ie16g(x, 0) = v[x];
  // The copy has no black or white value set, so only the high byte is kept: 0x80FF gives 0x80,
  // not rounded up.
  TIEBitmap plain;
  plain.Assign(&b);
  plain.SetPixelFormat(ie24RGB);
  const uint8_t want[4] = {0, 0x80, 0xFF, 0x01};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(plain.Pixels_ie24RGB(x, 0), (TRGB{want[x], want[x], want[x]}));

  b.Pixels_ie16g(0, 0) = 1000;
  b.Pixels_ie16g(1, 0) = 3000;
  b.Pixels_ie16g(2, 0) = 2000;
  // 999 is below the black value of 1000 and is expected to clamp to 0; 2000 lands at 127.5 and
  // reads 128.
  b.Pixels_ie16g(3, 0) = 999;
  b.SetBlackValue(1000);
  b.SetWhiteValue(3000);
  b.SetPixelFormat(ie24RGB);
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0).r, 0);
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0).r, 255);
  EXPECT_EQ(b.Pixels_ie24RGB(2, 0).r, 128);
  EXPECT_EQ(b.Pixels_ie24RGB(3, 0).r, 0);
  EXPECT_EQ(b.WhiteValue(), 0);
}

TEST(ConvertTo24, FloatGreyIsTruncatedAndClamped) {
  const float in[] = {0.0f, 0.5f, 1.0f, 0.999f, 1.5f, -0.25f, std::numeric_limits<float>::quiet_NaN(), 0.2f};
  // Each value is scaled by 255 and truncated: 0.5 gives 127, 0.999 gives 254, 0.2 gives 51;
  // values outside 0..1 clamp, and NaN gives 0.
  const uint8_t want[] = {0, 127, 255, 254, 255, 0, 0, 51};
  const int n = static_cast<int>(std::size(in));
  TIEBitmap b(n, 1, ie32f);
  for (int x = 0; x < n; ++x) b.Pixels_ie32f(x, 0) = in[x];
  b.SetPixelFormat(ie24RGB);
  for (int x = 0; x < n; ++x) EXPECT_EQ(b.Pixels_ie24RGB(x, 0), (TRGB{want[x], want[x], want[x]})) << in[x];
}

TEST(ConvertTo24, CMYKUsesKAsBrightness) {
  struct Case {
    TCMYK in;
    TRGB want;
  } cases[] = {
      {{255, 255, 255, 255}, {255, 255, 255}}, {{255, 255, 255, 0}, {0, 0, 0}}, {{0, 0, 0, 0}, {0, 0, 0}},
      {{255, 128, 0, 255}, {0, 128, 255}},   // r = c, g = m, b = y when k is 255
      {{200, 100, 50, 128}, {25, 50, 100}},  // 50*128/255 = 25, 100*128/255 = 50, 200*128/255 = 100
  };
  TIEBitmap b(static_cast<int>(std::size(cases)), 1, ieCMYK);
  for (size_t i = 0; i < std::size(cases); ++i) b.Pixels_ieCMYK(static_cast<int>(i), 0) = cases[i].in;
  b.SetPixelFormat(ie24RGB);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(b.Pixels_ie24RGB(static_cast<int>(i), 0), cases[i].want) << i;
}

TEST(ConvertTo24, FortyEightBitTakesTheHighBytesRedFirst) {
  TIEBitmap b(2, 1, ie48RGB);
  // TRGB48 is listed red first, and only the high byte of each 16-bit channel is kept.
  b.Pixels_ie48RGB(0, 0) = TRGB48{0xFFFF, 0x8000, 0x00FF};
  b.Pixels_ie48RGB(1, 0) = TRGB48{0x1234, 0x5678, 0x9ABC};
  b.SetPixelFormat(ie24RGB);
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{0x00, 0x80, 0xFF}));
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{0x9A, 0x56, 0x12}));
}

TEST(ConvertTo24, ThirtyTwoBitDropsTheFourthByte) {
  TIEBitmap b(9, 1, ie32RGB);  // more than one block of eight, plus a tail
  for (int x = 0; x < 9; ++x)
    b.Pixels_ie32RGB(x, 0) = TRGBA{uint8_t(x), uint8_t(x + 10), uint8_t(x + 20), uint8_t(255 - x)};
  b.SetPixelFormat(ie24RGB);
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(b.Pixels_ie24RGB(x, 0), (TRGB{uint8_t(x), uint8_t(x + 10), uint8_t(x + 20)}));
}

TEST(ConvertTo24, CIELabMatchesTheFormulaForEveryLightnessAndManyAB) {
  EXPECT_EQ(IECIELabToRGB(TCIELab{255, 0, 0}), (TRGB{255, 255, 255}));
  EXPECT_EQ(IECIELabToRGB(TCIELab{0, 0, 0}), (TRGB{0, 0, 0}));
  // 86 steps of 3 run from -128 to 127, covering the whole signed range of a and of b.
  const int w = 86 * 86;
  TIEBitmap b(w, 256, ieCIELab);
  for (int l = 0; l < 256; ++l)
    for (int i = 0; i < w; ++i)
      b.Pixels_ieCIELab(i, l) = TCIELab{uint8_t(l), int8_t(-128 + (i % 86) * 3), int8_t(-128 + (i / 86) * 3)};
  b.SetPixelFormat(ie24RGB);
  int mismatches = 0;
  for (int l = 0; l < 256; ++l)
    for (int i = 0; i < w; ++i) {
      TCIELab in{uint8_t(l), int8_t(-128 + (i % 86) * 3), int8_t(-128 + (i / 86) * 3)};
      // Every mismatch is counted, but only the first four are reported.
      if (!(b.Pixels_ie24RGB(i, l) == LabReference(in)) && ++mismatches < 5)
        ADD_FAILURE() << "l=" << l << " a=" << int(in.a) << " b=" << int(in.b);
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(ConvertTo24, AlphaChannelSurvivesEveryConversion) {
  // Every format from ie1g to ie32RGB in enum order, except the target itself.
  for (int f = ie1g; f <= ie32RGB; ++f) {
    if (f == ie24RGB) continue;
    TIEBitmap b(5, 3, static_cast<TIEPixelFormat>(f));
    b.Fill(0);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) b.Alpha(x, y) = static_cast<uint8_t>(x * 50 + y);
    b.SetPixelFormat(ie24RGB);
    ASSERT_TRUE(b.HasAlphaChannel()) << kIEPixelFormatInfo[f].Name;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(b.Alpha(x, y), x * 50 + y) << kIEPixelFormatInfo[f].Name;
  }
}

// ---------------------------------------------------------------------------------------------
// Conversions out of ie24RGB and between other pairs

TEST(ConvertFrom24, GreyUsesTheWeightsAndWidensBy257) {
  TIEBitmap b(3, 1, ie24RGB);
  b.Pixels_ie24RGB(0, 0) = CreateRGB(255, 0, 0);
  b.Pixels_ie24RGB(1, 0) = CreateRGB(0, 255, 0);
  b.Pixels_ie24RGB(2, 0) = CreateRGB(10, 20, 30);
  TIEBitmap g8, g16, f32;
  g8.Assign(&b);
  g8.SetPixelFormat(ie8g);
  g16.Assign(&b);
  g16.SetPixelFormat(ie16g);
  f32.Assign(&b);
  f32.SetPixelFormat(ie32f);
  // These weights match Grey in the blend test: 53 for red, 181 for green and 18 for the mixed
  // pixel.
  const int want[3] = {255 * 21 / 100, 255 * 71 / 100, (10 * 21 + 20 * 71 + 30 * 8) / 100};
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(g8.Pixels_ie8(x, 0), want[x]);
    // Multiplying by 257 widens 8 bits to 16, so 255 becomes 65535.
    EXPECT_EQ(g16.Pixels_ie16g(x, 0), want[x] * 257);
    EXPECT_FLOAT_EQ(f32.Pixels_ie32f(x, 0), static_cast<float>(want[x] / 255.0));
  }
}

TEST(ConvertFrom24, LosslessRoundTrips) {
  // Every colour channel value in every position, plus some mixed colours.
  TIEBitmap src(256, 4, ie24RGB);
  // A fixed seed makes the random pixels the same on every run.
  std::mt19937 rng(7);
  for (int x = 0; x < 256; ++x) {
    src.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(x), uint8_t(255 - x), uint8_t(x * 7)};
    src.Pixels_ie24RGB(x, 1) = TRGB{uint8_t(x), uint8_t(x), uint8_t(x)};
    src.Pixels_ie24RGB(x, 2) = TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    src.Pixels_ie24RGB(x, 3) = TRGB{0, uint8_t(x), 0};
  }
  // Each intermediate format must return all four rows unchanged.
  for (TIEPixelFormat via : {ie48RGB, ie32RGB, ieCMYK}) {
    TIEBitmap b;
    b.Assign(&src);
    b.SetPixelFormat(via);
    ASSERT_EQ(b.PixelFormat(), via);
    b.SetPixelFormat(ie24RGB);
    for (int y = 0; y < 4; ++y)
      EXPECT_EQ(RowOf(b, y), RowOf(src, y)) << kIEPixelFormatInfo[via].Name << " row " << y;
  }
  TIEBitmap rgba;
  rgba.Assign(&src);
  rgba.SetPixelFormat(ie32RGB);
  // Alpha is expected to be 255 after conversion from 24-bit colour.
  EXPECT_EQ(rgba.Pixels_ie32RGB(5, 2).a, 255);
}

TEST(ConvertFrom24, CIELabRoundTripIsClose) {
  TIEBitmap src(4096, 1, ie24RGB);
  std::mt19937 rng(3);
  for (int x = 0; x < 4096; ++x)
    src.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
  EXPECT_EQ(IERGBToCIELab(TRGB{255, 255, 255}), (TCIELab{255, 0, 0}));
  EXPECT_EQ(IERGBToCIELab(TRGB{0, 0, 0}), (TCIELab{0, 0, 0}));
  TIEBitmap b;
  b.Assign(&src);
  b.SetPixelFormat(ieCIELab);
  b.SetPixelFormat(ie24RGB);
  // Whole steps of a* and b* are coarse for saturated colours with one component near zero, so
  // single pixels may move by a dozen levels; on average the trip is within a level or two.
  int worst = 0, counted = 0;
  double sum = 0;
  for (int x = 0; x < 4096; ++x) {
    TRGB a = src.Pixels_ie24RGB(x, 0), c = b.Pixels_ie24RGB(x, 0);
    // a* and b* are clamped to -128..127, so saturated colours outside that range move.
    TCIELab lab = IERGBToCIELab(a);
    // Pixels whose a or b lands on -128 or 127 were clamped, so they are left out of the error
    // measurement.
    if (lab.a == -128 || lab.a == 127 || lab.b == -128 || lab.b == 127) continue;
    int d = std::max({std::abs(a.r - c.r), std::abs(a.g - c.g), std::abs(a.b - c.b)});
    worst = std::max(worst, d);
    sum += d;
    ++counted;
  }
  // The single worst pixel may be off by up to 24 levels, but the mean must stay under 2.
  EXPECT_LE(worst, 24);
  EXPECT_LT(sum / counted, 2.0);
}

TEST(ConvertFrom24, SixteenBitPairsKeepTheirPrecision) {
  TIEBitmap g(3, 1, ie16g);
  g.Pixels_ie16g(0, 0) = 0x1234;
  g.Pixels_ie16g(1, 0) = 0xFFFF;
  g.Pixels_ie16g(2, 0) = 1;
  g.SetPixelFormat(ie48RGB);
  // Grey widens into three equal 16-bit channels.
  EXPECT_EQ(g.Pixels_ie48RGB(0, 0), (TRGB48{0x1234, 0x1234, 0x1234}));
  g.SetPixelFormat(ie16g);
  EXPECT_EQ(g.Pixels_ie16g(0, 0), 0x1234);
  EXPECT_EQ(g.Pixels_ie16g(1, 0), 0xFFFF);
  EXPECT_EQ(g.Pixels_ie16g(2, 0), 1);
  g.SetPixelFormat(ie32f);
  EXPECT_FLOAT_EQ(g.Pixels_ie32f(1, 0), 1.0f);
  g.SetPixelFormat(ie16g);
  EXPECT_EQ(g.Pixels_ie16g(0, 0), 0x1234);
  g.SetPixelFormat(ie8g);
  // Narrowing to 8 bits keeps the high byte: 0x1234 gives 0x12.
  EXPECT_EQ(g.Pixels_ie8(0, 0), 0x12);
}

TEST(ConvertFrom24, OneBitThresholdAndDithers) {
  // A horizontal grey ramp: threshold splits it at 128; dithers keep the mean brightness.
  const int w = 256, h = 64;
  TIEBitmap src(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x), uint8_t(x), uint8_t(x)};
  for (TIEDitherMethod m : {ieThreshold, ieOrdered, ieFloydSteinberg}) {
    TIEBitmap b;
    b.Assign(&src);
    b.SetDefaultDitherMethod(m);
    b.SetPixelFormat(ie1g);
    ASSERT_EQ(b.PixelFormat(), ie1g);
    if (m == ieThreshold) {
      // Threshold must turn a column white exactly when its value is 128 or more; this is checked
      // on one row.
      for (int x = 0; x < w; ++x) EXPECT_EQ(b.Pixels_ie1g(x, 5), x >= 128) << x;
    }
    // Mean brightness of each band of 32 columns stays near the source's.
    for (int band = 0; band < 8; ++band) {
      int white = 0;
      for (int y = 0; y < h; ++y)
        for (int x = band * 32; x < band * 32 + 32; ++x) white += b.Pixels_ie1g(x, y);
      // A band covers values band*32 to band*32+31, whose average is band*32+15.5; the white count
      // is scaled to 0..255 to compare.
      double mean = 255.0 * white / (32 * h), want = band * 32 + 15.5;
      if (m != ieThreshold) {
        // The 12-level tolerance applies only to the dithers; the threshold's band means are not
        // checked.
        EXPECT_NEAR(mean, want, 12) << "method " << int(m) << " band " << band;
      }
    }
  }
}

TEST(ConvertFrom24, FewColoursToPaletteAndBackIsExact) {
  TIEBitmap src(40, 30, ie24RGB);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      src.Pixels_ie24RGB(x, y) = TRGB{uint8_t((x / 10) * 60), uint8_t((y / 10) * 90), 33};
  TIEBitmap b;
  b.Assign(&src);
  b.SetPixelFormat(ie8p);
  ASSERT_EQ(b.PixelFormat(), ie8p);
  // The palette is expected to hold exactly the 12 colours present.
  EXPECT_EQ(b.GetPaletteUsed(), 12);
  b.SetPixelFormat(ie24RGB);
  for (int y = 0; y < 30; ++y) EXPECT_EQ(RowOf(b, y), RowOf(src, y));
}

// Every pair of formats: a grey ramp converted A -> B -> ie24RGB stays a grey ramp (exact where
// both formats hold 8 bits of grey, close otherwise), in memory and in temporary files.
class ConvertAllPairs : public ::testing::TestWithParam<bool> {};

TEST_P(ConvertAllPairs, GreyRampSurvivesEveryPair) {
  const bool inFiles = GetParam();
  testutil::TempDir dir;
  // Settings are copied first and restored after the loops, so the temporary path does not outlast
  // the test.
  TIEGlobalSettings saved = IEGlobalSettings();
  IEGlobalSettings().TempPath = dir.path();
  const int w = 256, h = 3;
  for (int a = ie1g; a <= ie32RGB; ++a)
    for (int b = ie1g; b <= ie32RGB; ++b) {
      TIEBitmap bmp;
      // A minimum file size of 0 places the bitmap in a temporary file, which the next assertion
      // confirms.
      if (inFiles) bmp.SetMinFileSize(0);
      ASSERT_TRUE(bmp.Allocate(w, h, ie24RGB));
      ASSERT_EQ(bmp.Location(), inFiles ? ieFile : ieMemory);
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<TRGB*>(bmp.Scanline(y));
        for (int x = 0; x < w; ++x) row[x] = TRGB{uint8_t(x), uint8_t(x), uint8_t(x)};
      }
      bmp.SetPixelFormat(static_cast<TIEPixelFormat>(a));
      bmp.SetPixelFormat(static_cast<TIEPixelFormat>(b));
      ASSERT_EQ(bmp.PixelFormat(), b);
      bmp.SetPixelFormat(ie24RGB);
      ASSERT_EQ(bmp.Width(), w);
      ASSERT_EQ(bmp.Location(), inFiles ? ieFile : ieMemory);
      // Any pass through one bit reduces the ramp to a threshold at 128.
      const bool oneBit = a == ie1g || b == ie1g;
      const bool lab = a == ieCIELab || b == ieCIELab;
      int worst = 0;
      for (int y = 0; y < h; ++y) {
        const TRGB* row = reinterpret_cast<const TRGB*>(bmp.Scanline(y));
        for (int x = 0; x < w; ++x) {
          int want = oneBit ? (x >= 128 ? 255 : 0) : x;
          worst = std::max(
              {worst, std::abs(row[x].r - want), std::abs(row[x].g - want), std::abs(row[x].b - want)});
        }
      }
      // Pairs that include CIELab may drift by up to 2 levels; all other pairs must be exact.
      EXPECT_LE(worst, lab ? 2 : 0) << kIEPixelFormatInfo[a].Name << " -> " << kIEPixelFormatInfo[b].Name;
    }
  IEGlobalSettings() = saved;
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, ConvertAllPairs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InTempFiles" : "InMemory"; });

TEST(RGBRowReader, ReadsEveryFormatLikeTheConversion) {
  for (int f = ie1g; f <= ie32RGB; ++f) {
    TIEBitmap b(37, 5, ie24RGB);
    std::mt19937 rng(f);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 37; ++x)
        b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    // The random colours are converted into format f first, so the reader and the full conversion
    // start from the same data.
    b.SetPixelFormat(static_cast<TIEPixelFormat>(f));
    TIEBitmap expected;
    expected.Assign(&b);
    expected.SetPixelFormat(ie24RGB);
    TIERGBRowReader reader(b);
    for (int y = 0; y < 5; ++y) {
      // The reader gives one ie24RGB row at a time, and it must equal the same row of a complete
      // conversion.
      const TRGB* row = reader.Row(y);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(std::vector<TRGB>(row, row + 37), RowOf(expected, y)) << kIEPixelFormatInfo[f].Name;
    }
  }
}
