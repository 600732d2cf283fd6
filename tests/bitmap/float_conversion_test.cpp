// Float samples that are not ordinary numbers (NaN, infinities, denormals, values far outside 0..1)
// must convert to defined integers everywhere: NaN as 0, infinities and out-of-range values clamped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bitmap/ieconvert.h"
#include "bitmap/iefloat.h"
#include "bitmap/iexBitmaps.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDenormal = std::numeric_limits<float>::denorm_min();

TEST(FloatToInteger, ClampToRangeIsDefinedForEveryInput) {
  struct Case {
    double v;
    int64_t lo, hi, want;
  };
  const Case cases[] = {
      {std::nan(""), 0, 255, 0},   {std::nan(""), -128, 127, 0}, {std::nan(""), 10, 20, 10},
      {HUGE_VAL, 0, 65535, 65535}, {-HUGE_VAL, 0, 65535, 0},     {-HUGE_VAL, -128, 127, -128},
      {1e300, 0, 255, 255},        {-1e300, 0, 255, 0},          {4.9e-324, 0, 255, 0},
      {200.7, 0, 255, 200},        {-3.5, -128, 127, -3},        {255.0, 0, 255, 255},
      {65535.49, 0, 65535, 65535}, {2147483648.0, 0, 255, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(IEClampToRange(c.v, c.lo, c.hi), c.want) << c.v;
}

TEST(FloatToInteger, DoubleToFloatSaturatesToInfinity) {
  EXPECT_EQ(IEDoubleToFloat(1e300), kInf);
  EXPECT_EQ(IEDoubleToFloat(-1e300), -kInf);
  EXPECT_TRUE(std::isnan(IEDoubleToFloat(std::nan(""))));
  EXPECT_EQ(IEDoubleToFloat(0.25), 0.25f);
  EXPECT_EQ(IEDoubleToFloat(3.4e38), 3.4e38f);
}

// ie32f pictures into every integer grey and colour format.
TEST(FloatToInteger, FloatPixelsConvertToDefinedValues) {
  const float in[] = {kNaN, kInf, -kInf, kDenormal, -kDenormal, 2.0f, -1.0f, 0.5f, 1e30f, -1e30f};
  const int want8[] = {0, 255, 0, 0, 0, 255, 0, 127, 255, 0};
  const int want16[] = {0, 65535, 0, 0, 0, 65535, 0, 32767, 65535, 0};
  const int n = static_cast<int>(std::size(in));
  for (TIEPixelFormat target : {ie24RGB, ie8g, ie16g, ie48RGB}) {
    TIEBitmap src(n, 1, ie32f);
    for (int x = 0; x < n; ++x) src.Pixels_ie32f(x, 0) = in[x];
    TIEBitmap dst(n, 1, target);
    IEConvertPixelFormat(dst, src);
    for (int x = 0; x < n; ++x) {
      const uint8_t* row = dst.Scanline(0);
      switch (target) {
        case ie24RGB:
          for (int c = 0; c < 3; ++c) EXPECT_EQ(row[x * 3 + c], want8[x]) << "ie24RGB x=" << x;
          break;
        case ie8g:
          EXPECT_EQ(row[x], want8[x]) << "ie8g x=" << x;
          break;
        case ie16g:
          EXPECT_EQ(reinterpret_cast<const uint16_t*>(row)[x], want16[x]) << "ie16g x=" << x;
          break;
        default:
          // 48-bit goes through 8 bits per channel or straight from float; either way the ends hold.
          EXPECT_EQ(reinterpret_cast<const uint16_t*>(row)[x * 3] >> 8, want16[x] >> 8) << "ie48RGB x=" << x;
          break;
      }
    }
  }
}

}  // namespace
