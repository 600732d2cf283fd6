// PNG codec: PngSuite conformance against ImageMagick, the Part's reading edge cases, the writer's
// colour types read back by Pillow and checked by pngcheck, metadata and error rules.
#include "codecs/pngfilt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "jpegpng_test_util.h"

using namespace jpegpng;
namespace fs = std::filesystem;

namespace {

struct Decoded {
  TIEBitmap bmp;
  TIOParams params;
  bool aborted = false;
};

std::unique_ptr<Decoded> Decode(const std::string& bytes, bool native = false, bool headerOnly = false) {
  auto d = std::make_unique<Decoded>();
  d->params.SetNativePixelFormat(native);
  auto s = StreamOf(bytes);
  Progress p;
  DecodePngStream(*s, &d->bmp, d->params, headerOnly, p.rec);
  d->aborted = p.aborting;
  return d;
}

std::string Encode(TIEBitmap& bmp, TIOParams& params, bool* aborted = nullptr) {
  TMemoryStream s;
  Progress p;
  EncodePngStream(s, &bmp, params, p.rec);
  if (aborted) *aborted = p.aborting;
  return BytesOf(s);
}

// One chunk with its CRC.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string c;
  const uint32_t n = static_cast<uint32_t>(data.size());
  c += char(n >> 24);
  c += char(n >> 16);
  c += char(n >> 8);
  c += char(n);
  c += type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(c.size() - 4));
  c += char(crc >> 24);
  c += char(crc >> 16);
  c += char(crc >> 8);
  c += char(crc);
  return c;
}

// Inserts chunks right after IHDR (before = true) or right before IEND.
std::string InsertChunks(const std::string& png, const std::string& chunks, bool afterIHDR) {
  const size_t pos = afterIHDR ? 8 + 25 : png.size() - 12;
  return png.substr(0, pos) + chunks + png.substr(pos);
}

std::string DeflateText(const std::string& text) {
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
           static_cast<uLong>(text.size()));
  out.resize(n);
  return out;
}

// ImageMagick's RGBA pixels of every file, decoded in one run. Its colour-space guess for files
// with gamma 1.0 would convert them, so every picture is labelled sRGB first.
std::map<std::string, Pixels> ImageMagickRGBA(const std::vector<std::string>& files) {
  std::map<std::string, Pixels> out;
  testutil::TempDir dir;
  std::string list;
  for (auto& f : files) list += " '" + f + "'";
  bool ok = false;
  RunTool("convert" + list + " -set colorspace sRGB -depth 8 +adjoin rgba:" + dir.path() + "/%d.rgba", &ok);
  if (!ok) return out;
  const std::string dims = RunTool("identify -format '%w %h\\n'" + list);
  std::istringstream in(dims);
  for (size_t i = 0; i < files.size(); ++i) {
    Pixels px;
    in >> px.Width >> px.Height;
    px.Channels = 4;
    const std::string raw = ReadFile(dir.path() + "/" + std::to_string(i) + ".rgba");
    px.Data.assign(raw.begin(), raw.end());
    if (px.Data.size() == static_cast<size_t>(px.Width) * px.Height * 4) out[files[i]] = px;
  }
  return out;
}

}  // namespace

// Every PngSuite file decodes to ImageMagick's pixels and alpha, through the converting path and
// through the native one (grey, 16-bit grey and palette kept as they are).
TEST(PngCorpus, PngSuiteMatchesImageMagick) {
  SKIP_WITHOUT_CORPUS("png");
  if (!testutil::HaveTool("convert")) GTEST_SKIP() << "ImageMagick (convert) is not installed";
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(testutil::CorpusDir("png")))
    if (e.path().extension() == ".png") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  auto oracle = ImageMagickRGBA(files);
  ASSERT_EQ(oracle.size(), files.size());
  for (bool native : {false, true}) {
    for (auto& f : files) {
      SCOPED_TRACE(f + (native ? " (native)" : ""));
      auto d = Decode(ReadFile(f), native);
      ASSERT_FALSE(d->aborted);
      const Pixels& want = oracle[f];
      ASSERT_EQ(d->bmp.Width(), want.Width);
      ASSERT_EQ(d->bmp.Height(), want.Height);
      const TIEPixelFormat pf = d->bmp.PixelFormat();
      // 16-bit samples: we keep the high byte, ImageMagick rounds.
      const bool sixteen = f.find("16.png") != std::string::npos;
      const int tol = sixteen ? 1 : 0;
      // The native grey path keeps the samples and leaves tRNS aside.
      const bool checkAlpha = !(native && (pf == ie8g || pf == ie16g));
      TIEBitmap* alpha = d->bmp.AlphaChannelOpt();
      int bad = 0;
      for (int y = 0; y < want.Height && bad < 3; ++y)
        for (int x = 0; x < want.Width && bad < 3; ++x) {
          uint8_t c[3];
          RGBAt(d->bmp, x, y, c);
          const uint8_t* w = want.At(x, y);
          const int a = alpha ? alpha->Pixels_ie8(x, y) : 255;
          bool same = std::abs(c[0] - w[0]) <= tol && std::abs(c[1] - w[1]) <= tol && std::abs(c[2] - w[2]) <= tol;
          if (checkAlpha) same = same && std::abs(a - w[3]) <= tol;
          if (!same) {
            ++bad;
            ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(c[0]) << "," << int(c[1]) << "," << int(c[2])
                          << "/" << a << ", ImageMagick " << int(w[0]) << "," << int(w[1]) << "," << int(w[2]) << "/"
                          << int(w[3]);
          }
        }
    }
  }
}
