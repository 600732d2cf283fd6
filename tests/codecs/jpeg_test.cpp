// JPEG codec: corpus conformance against libjpeg-turbo's djpeg, the Part's edge cases (scales,
// density, SOI search, ICC chunks, marker order, CMYK and YCCK, sampling), files we write read back
// by Pillow, and the start-up picture.
#include "codecs/jpegfilt.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "codecs/pngfilt.h"
#include "jpegpng_test_util.h"

using namespace jpegpng;
namespace fs = std::filesystem;

namespace {

struct Decoded {
  TIEBitmap bmp;
  TIOParams params;
  bool aborted = false;
  int rows = 0;
};

struct DecodeOptions {
  bool native = false;
  bool headerOnly = false;
  int maxRows = -1;
};

std::unique_ptr<Decoded> Decode(const std::string& bytes, DecodeOptions o = {},
                                const std::function<void(TIOParams&)>& setup = nullptr) {
  auto d = std::make_unique<Decoded>();
  if (setup) setup(d->params);
  auto s = StreamOf(bytes);
  Progress p;
  std::unique_ptr<TIEGenericJPEG> engine;
  d->rows = DecodeJpegStream(*s, nullptr, &d->bmp, false, engine, o.native, o.maxRows, true, true, false, true, false,
                             o.headerOnly, p.rec, d->params);
  d->aborted = p.aborting;
  EXPECT_EQ(engine, nullptr);
  return d;
}

std::string Encode(TIEBitmap& bmp, TIOParams& params, bool prepare = true) {
  TMemoryStream s;
  Progress p;
  if (prepare) PrepareJpegMarkersForSave(&bmp, params);
  EncodeJpegStream(s, &bmp, params, p.rec);
  EXPECT_FALSE(p.aborting);
  return BytesOf(s);
}

std::string EncodeTestPicture(int w, int h, const std::function<void(TIOParams&)>& setup = nullptr) {
  TIEBitmap bmp;
  FillTestPicture(bmp, w, h);
  TIOParams params;
  if (setup) setup(params);
  return Encode(bmp, params);
}

// The marker segments of a JPEG file up to the first SOS: code and payload.
std::vector<std::pair<int, std::string>> Segments(const std::string& jpg) {
  std::vector<std::pair<int, std::string>> out;
  size_t p = 2;
  while (p + 4 <= jpg.size() && uint8_t(jpg[p]) == 0xFF) {
    const int code = uint8_t(jpg[p + 1]);
    const size_t len = (size_t(uint8_t(jpg[p + 2])) << 8) | uint8_t(jpg[p + 3]);
    out.emplace_back(code, jpg.substr(p + 4, len - 2));
    if (code == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

// Sampling factors (H << 4 | V) of the components, from the frame header.
std::vector<int> SamplingFactors(const std::string& jpg) {
  for (auto& [code, data] : Segments(jpg))
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
      std::vector<int> f;
      const int n = uint8_t(data[5]);
      for (int i = 0; i < n; ++i) f.push_back(uint8_t(data[6 + 3 * i + 1]));
      return f;
    }
  return {};
}

std::string Corpus(const std::string& name) { return testutil::CorpusDir("jpg") + "/" + name; }

}  // namespace

// Every corpus JPEG djpeg decodes loads with djpeg's very pixels (same library, same DCT method);
// the truncated ones load at full size with at least one warning.
TEST(JpegCorpus, PixelsMatchDjpeg) {
  SKIP_WITHOUT_CORPUS("jpg");
  if (!testutil::HaveTool("djpeg")) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
  int compared = 0;
  for (auto& e : fs::directory_iterator(testutil::CorpusDir("jpg"))) {
    const std::string f = e.path().string();
    SCOPED_TRACE(f);
    auto d = Decode(ReadFile(f));
    Pixels want;
    if (!ParsePNM(RunTool("djpeg -pnm '" + f + "' 2>/dev/null"), want)) {
      // djpeg writes no PNM for CMYK; we still must not fail on it.
      EXPECT_FALSE(d->aborted);
      continue;
    }
    ASSERT_FALSE(d->aborted);
    ASSERT_EQ(d->bmp.PixelFormat(), ie24RGB);
    ASSERT_EQ(d->bmp.Width(), want.Width);
    ASSERT_EQ(d->bmp.Height(), want.Height);
    EXPECT_EQ(d->params.OriginalWidth(), want.Width);
    // djpeg rounds its CMYK to RGB conversion where we truncate.
    const int tol = d->params.JPEG_ColorSpace() == ioJPEG_CMYK || d->params.JPEG_ColorSpace() == ioJPEG_YCbCrK ? 1 : 0;
    int bad = 0;
    for (int y = 0; y < want.Height && bad < 3; ++y)
      for (int x = 0; x < want.Width && bad < 3; ++x) {
        uint8_t c[3];
        RGBAt(d->bmp, x, y, c);
        const uint8_t* w = want.At(x, y);
        for (int k = 0; k < 3; ++k)
          if (std::abs(c[k] - w[want.Channels == 1 ? 0 : k]) > tol) {
            ++bad;
            ADD_FAILURE() << "pixel " << x << "," << y;
            break;
          }
      }
    ++compared;
    const std::string warn = RunTool("djpeg -pnm '" + f + "' 2>&1 >/dev/null");
    if (warn.find("Premature end") != std::string::npos) EXPECT_GE(d->params.JPEG_WarningTot(), 1);
  }
  EXPECT_GE(compared, 20);
}
