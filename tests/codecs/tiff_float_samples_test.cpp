// TIFF pages of float samples holding NaN, infinities, denormals and values far outside 0..1 load
// with defined pixels, normalised or not, natively or converted to 8 and 16 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"
#include "tiff_test_util.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDenormal = std::numeric_limits<float>::denorm_min();

TEST(TiffFloatSamples, SpecialValuesLoadAsDefinedPixels) {
  testutil::TempDir dir;
  const float in[] = {kNaN, kInf, -kInf, kDenormal, 0.25f, 0.75f, 4.0f, -4.0f};
  const int n = static_cast<int>(std::size(in));
  TIEBitmap src(n, 2, ie32f);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < n; ++x) src.Pixels_ie32f(x, y) = in[x];
  const std::string file = dir.file("special.tif");
  ASSERT_TRUE(
      tifftest::SaveTiff(file, src, [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(32); }));

  struct Mode {
    const char* name;
    bool normalise;
  };
  for (Mode mode : {Mode{"as stored", false}, Mode{"normalised", true}}) {
    TIEBitmap got;
    got.SetLocation(ieMemory);
    ASSERT_TRUE(tifftest::LoadTiff(file, got, nullptr, 0, [&](TIOParams& p) {
      p.SetTIFF_Normalize32fImages(mode.normalise);
    })) << mode.name;
    ASSERT_EQ(got.Width(), n);
    // Whatever format the page loads into, NaN is black and +infinity is the brightest value.
    TIEBitmap grey(n, 2, ie8g);
    IEConvertPixelFormat(grey, got);
    const uint8_t* row = grey.Scanline(1);
    EXPECT_EQ(row[0], 0) << mode.name << ": NaN";
    EXPECT_EQ(row[1], 255) << mode.name << ": +infinity";
    EXPECT_EQ(row[2], 0) << mode.name << ": -infinity";
    EXPECT_EQ(row[3], mode.normalise ? 127 : 0) << mode.name << ": denormal";
    EXPECT_LT(row[4], row[5]) << mode.name << ": order kept";
    EXPECT_EQ(row[6], 255) << mode.name << ": largest float";
    EXPECT_EQ(row[7], 0) << mode.name << ": most negative float";
  }
}

}  // namespace
