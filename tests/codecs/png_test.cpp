// PNG codec: PngSuite conformance against ImageMagick, the Part's reading edge cases, the writer's
// colour types read back by Pillow and checked by pngcheck, metadata and error rules.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "codecs/png/image_data.h"
#include "codecs/png/png_codec.h"
#include "jpegpng_test_util.h"

using namespace jpegpng;
namespace fs = std::filesystem;

namespace {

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
          bool same =
              std::abs(c[0] - w[0]) <= tol && std::abs(c[1] - w[1]) <= tol && std::abs(c[2] - w[2]) <= tol;
          if (checkAlpha) same = same && std::abs(a - w[3]) <= tol;
          if (!same) {
            ++bad;
            ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(c[0]) << "," << int(c[1]) << ","
                          << int(c[2]) << "/" << a << ", ImageMagick " << int(w[0]) << "," << int(w[1]) << ","
                          << int(w[2]) << "/" << int(w[3]);
          }
        }
    }
  }
}

// Pixel formats the reader picks, with and without NativePixelFormat.
TEST(PngDecode, PixelFormats) {
  SKIP_WITHOUT_CORPUS("png");
  struct Case {
    const char* file;
    bool native;
    TIEPixelFormat pf;
    bool alpha;
    int bps, spp;
  } cases[] = {
      {"basn0g01.png", false, ie1g, false, 1, 1},    {"basn3p01.png", false, ie24RGB, false, 8, 1},
      {"basn0g16.png", true, ie16g, false, 16, 1},   {"basn0g16.png", false, ie24RGB, false, 16, 1},
      {"basn0g08.png", true, ie8g, false, 8, 1},     {"basn3p08.png", true, ie8p, false, 8, 1},
      {"basn3p04.png", true, ie24RGB, false, 8, 1},  {"basn6a08.png", false, ie24RGB, true, 8, 4},
      {"ibasn6a08.png", false, ie24RGB, true, 8, 4}, {"basn4a08.png", false, ie24RGB, true, 8, 2},
      {"ftbbn3p08.png", true, ie8p, true, 8, 1},     {"ftbbn3p08.png", false, ie24RGB, true, 8, 1},
      {"basn2c16.png", true, ie24RGB, false, 16, 3}, {"ftbbn0g01.png", false, ie1g, true, 1, 1},
  };
  for (auto c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.native ? " native" : ""));
    auto d = Decode(ReadFile(testutil::CorpusDir("png") + "/" + c.file), c.native);
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->bmp.PixelFormat(), c.pf);
    EXPECT_EQ(d->bmp.HasAlphaChannel(), c.alpha);
    EXPECT_EQ(d->params.BitsPerSample(), c.bps);
    EXPECT_EQ(d->params.SamplesPerPixel(), c.spp);
    EXPECT_EQ(d->params.ImageCount(), 1);
    EXPECT_EQ(d->params.PNG_Interlaced(), c.file[0] == 'i');
  }
  // The interlaced RGBA picture equals the plain one, alpha included.
  auto plain = Decode(ReadFile(testutil::CorpusDir("png") + "/basn6a08.png"));
  auto inter = Decode(ReadFile(testutil::CorpusDir("png") + "/ibasn6a08.png"));
  EXPECT_EQ(RGBBytes(plain->bmp), RGBBytes(inter->bmp));
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(std::memcmp(plain->bmp.AlphaChannel()->Scanline(y), inter->bmp.AlphaChannel()->Scanline(y), 32),
              0);
  // A 16-bit grey picture: native samples are the file's, the converted ones their high bytes.
  auto n16 = Decode(ReadFile(testutil::CorpusDir("png") + "/basn0g16.png"), true);
  auto c16 = Decode(ReadFile(testutil::CorpusDir("png") + "/basn0g16.png"));
  for (int x = 0; x < 32; ++x) EXPECT_EQ(n16->bmp.Pixels_ie16g(x, 5) >> 8, c16->bmp.Pixels_ie24RGB(x, 5).g);
}

// Resolution and background: pHYs 2835 per metre is 72 DPI, no pHYs the default 300; bKGD becomes
// PNG_Background, which keeps its value when the file has none.
TEST(PngDecode, ResolutionAndBackground) {
  TIEBitmap bmp;
  FillTestPicture(bmp, 8, 8);
  TIOParams wp;
  wp.SetDpi(72);
  wp.SetPNG_Background(CreateRGB(10, 20, 30));
  const std::string png = Encode(bmp, wp);
  auto d = Decode(png);
  EXPECT_EQ(d->params.DpiX(), 72);
  EXPECT_EQ(d->params.DpiY(), 72);
  EXPECT_EQ(d->params.PNG_Background(), CreateRGB(10, 20, 30));
  SKIP_WITHOUT_CORPUS("png");
  auto none = std::make_unique<Decoded>();
  none->params.SetPNG_Background(CreateRGB(1, 2, 3));
  none->params.SetDpi(50);
  auto s = StreamOf(ReadFile(testutil::CorpusDir("png") + "/basn2c08.png"));
  Progress p;
  DecodePngStream(*s, &none->bmp, none->params, false, p.rec);
  EXPECT_EQ(none->params.DpiX(), 300);
  EXPECT_EQ(none->params.PNG_Background(), CreateRGB(1, 2, 3));
  auto withBk = Decode(ReadFile(testutil::CorpusDir("png") + "/ftbwn3p08.png"));  // white background
  EXPECT_EQ(withBk->params.PNG_Background(), CreateRGB(255, 255, 255));
}

// Damage behind the image data does not fail the load; damage inside it does, keeping the rows
// read; nothing crashes on garbled input.
TEST(PngDecode, DamageRules) {
  TIEBitmap bmp;
  FillTestPicture(bmp, 40, 30);
  TIOParams wp;
  const std::string png = Encode(bmp, wp);
  std::string badChunk = Chunk("tEXt", std::string("Comment\0late", 12));
  badChunk[badChunk.size() - 1] ^= 0x55;  // wrong CRC
  auto late = Decode(InsertChunks(png, badChunk, false));
  EXPECT_FALSE(late->aborted);
  EXPECT_EQ(RGBBytes(late->bmp), RGBBytes(bmp));
  std::string badEnd = png;
  badEnd[badEnd.size() - 1] ^= 0x55;  // IEND's CRC
  EXPECT_FALSE(Decode(badEnd)->aborted);
  EXPECT_FALSE(Decode(png.substr(0, png.size() - 12))->aborted);  // no IEND at all

  auto cut = Decode(png.substr(0, png.size() / 2));
  EXPECT_TRUE(cut->aborted);
  EXPECT_EQ(cut->bmp.Width(), 40);
  EXPECT_TRUE(Decode("")->aborted);
  EXPECT_TRUE(Decode("\x89PNG\r\n\x1a\n")->aborted);
  EXPECT_TRUE(Decode(std::string(300, 'z'))->aborted);
  uint32_t seed = 99;
  for (int i = 0; i < 300; ++i) {
    std::string bad = png;
    for (int k = 0; k < 3; ++k) {
      seed = seed * 1103515245 + 12345;
      bad[8 + (seed >> 8) % (bad.size() - 8)] = char(seed >> 24);
    }
    Decode(bad);
  }
  // A header that declares a picture far larger than the file can hold is refused before allocating.
  std::string huge = png;
  huge[16] = 0x00;
  huge[17] = 0x01;  // width 65536 + 40
  huge[20] = 0x00;
  huge[21] = 0x01;  // height 65536 + 30
  const std::string fixed = huge.substr(0, 29) + Chunk("IHDR", huge.substr(16, 13)).substr(8 + 13, 4);
  auto big = Decode(fixed + huge.substr(33));
  EXPECT_TRUE(big->aborted);
  EXPECT_TRUE(big->bmp.IsEmpty());
}

// The metadata pre-scan: texts of every kind, XMP, raw-profile XMP and the ICC profile.
TEST(PngDecode, MetadataChunks) {
  TIEBitmap bmp;
  FillTestPicture(bmp, 8, 8);
  TIOParams wp;
  wp.PNG_TextKeysRef() = {"Title", "Author"};
  wp.PNG_TextValuesRef() = {"A caf\xc3\xa9", "Somebody"};
  const std::string png = Encode(bmp, wp);
  std::vector<uint8_t> icc(400, 7);
  std::memcpy(icc.data() + 36, "acsp", 4);
  const std::string xmpHex = "\nxmp\n       5\n3c783e3c2f\n";
  const std::string chunks =
      Chunk("zTXt", std::string("Software\0\0", 10) + DeflateText("zipped text")) +
      Chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + "<x:xmpmeta/>") +
      Chunk("iTXt", std::string("Note\0\1\0en\0Note\0", 15) + DeflateText("gr\xc3\xbc\xc3\x9f")) +
      Chunk("iCCP", std::string("sRGB\0\0", 6) + DeflateText(std::string(icc.begin(), icc.end())));
  auto d = Decode(InsertChunks(png, chunks, true));
  ASSERT_FALSE(d->aborted);
  EXPECT_EQ(d->params.XMP_Info(), "<x:xmpmeta/>");
  EXPECT_EQ(d->params.InputICCProfile().Raw(), icc);
  const auto& c = d->params.PNG_Chunks();
  EXPECT_NE(std::find(c.begin(), c.end(), "Software=zipped text"), c.end());
  EXPECT_NE(std::find(c.begin(), c.end(), "Note=gr\xc3\xbc\xc3\x9f"), c.end());
  EXPECT_NE(std::find(c.begin(), c.end(), "Title=A caf\xc3\xa9"), c.end());
  // The library's list holds every text, in file order, as UTF-8.
  const auto& k = d->params.PNG_TextKeys();
  const auto& v = d->params.PNG_TextValues();
  ASSERT_EQ(k.size(), v.size());
  std::vector<std::string> pairs;
  for (size_t i = 0; i < k.size(); ++i) pairs.push_back(k[i] + "=" + v[i]);
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"Software=zipped text", "XML:com.adobe.xmp=<x:xmpmeta/>",
                                      "Note=gr\xc3\xbc\xc3\x9f", "Title=A caf\xc3\xa9", "Author=Somebody"}));

  auto raw =
      Decode(InsertChunks(png, Chunk("tEXt", std::string("Raw profile type xmp\0", 21) + xmpHex), true));
  EXPECT_EQ(raw->params.XMP_Info(), "<x></");
}

// Writing: colour type and depth by SamplesPerPixel, BitsPerSample and the alpha channel, each
// file accepted by pngcheck and read back by Pillow with the expected mode and pixels.
TEST(PngEncode, ColourTypesReadBackInPillow) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  const bool pngcheck = testutil::HaveTool("pngcheck");
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(TIEBitmap&)> make;
    int spp, bps;
    bool interlaced;
    const char* mode;  // Pillow's mode
    int colorType, depth;
  };
  auto colour = [](TIEBitmap& b) { FillTestPicture(b, 50, 20); };
  auto greyish = [](TIEBitmap& b) {
    b.Allocate(50, 20, ie24RGB);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 50; ++x) {
        const uint8_t g = uint8_t(x * 5 + y);
        b.Pixels_ie24RGB(x, y) = TRGB{g, g, g};
      }
  };
  auto withAlpha = [&](TIEBitmap& b) {
    colour(b);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 50; ++x) b.Alpha(x, y) = uint8_t(x * 5);
  };
  auto opaqueAlpha = [&](TIEBitmap& b) {
    colour(b);
    b.AlphaChannel();  // present but fully opaque
  };
  auto grey16 = [](TIEBitmap& b) {
    b.Allocate(50, 20, ie16g);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 50; ++x) b.Pixels_ie16g(x, y) = uint16_t(x * 1300 + y * 7);
  };
  auto bw = [](TIEBitmap& b) {
    b.Allocate(50, 20, ie1g);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 50; ++x) b.SetPixels_ie1g(x, y, (x + y) % 3 == 0);
  };
  auto fewColours = [](TIEBitmap& b) {
    b.Allocate(50, 20, ie24RGB);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 50; ++x)
        b.Pixels_ie24RGB(x, y) = CreateRGB(uint8_t((x / 10) * 50), uint8_t(y * 10), 77);
  };
  std::vector<Case> cases = {
      {"rgb", colour, 3, 8, false, "RGB", 2, 8},
      {"rgb-interlaced", colour, 3, 8, true, "RGB", 2, 8},
      {"rgba", withAlpha, 3, 8, false, "RGBA", 6, 8},
      {"rgba-interlaced", withAlpha, 3, 8, true, "RGBA", 6, 8},
      {"opaque-alpha", opaqueAlpha, 3, 8, false, "RGB", 2, 8},
      {"palette-4bit-asked", fewColours, 1, 4, false, "P", 3, 8},
      {"palette-interlaced", fewColours, 1, 8, true, "P", 3, 8},
      {"grey-from-rgb", greyish, 1, 8, false, "L", 0, 8},
      {"grey16", grey16, 1, 16, false, "I", 0, 16},
      {"bilevel", bw, 1, 1, false, "1", 0, 1},
  };
  // Write every file first, so that one Python run reads them all.
  std::vector<std::string> pngs;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap bmp;
    c.make(bmp);
    TIOParams p;
    p.SetSamplesPerPixel(c.spp);
    p.SetBitsPerSample(c.bps);
    p.SetPNG_Interlaced(c.interlaced);
    pngs.push_back(Encode(bmp, p));
    const std::string& png = pngs.back();
    EXPECT_EQ(int(uint8_t(png[24])), c.depth);
    EXPECT_EQ(int(uint8_t(png[25])), c.colorType);
    EXPECT_EQ(int(uint8_t(png[28])), c.interlaced ? 1 : 0);
    const std::string f = dir.file(std::string(c.name) + ".png");
    WriteFile(f, png);
    if (pngcheck) {
      bool ok = false;
      const std::string out = RunTool("pngcheck '" + f + "' 2>&1", &ok);
      EXPECT_TRUE(ok) << out;
    }
  }
  // Pillow's mode and pixels of each file: R,G,B,A bytes, or the 16-bit samples of mode I.
  std::string names;
  for (auto& c : cases) names += "'" + dir.file(std::string(c.name) + ".png") + "',";
  const std::string all = Python(
      "from PIL import Image\nimport sys\n"
      "for f in [" +
      names +
      "]:\n"
      "    im = Image.open(f)\n"
      "    if im.mode == 'I':\n"
      "        data = b''.join(int(v).to_bytes(2, 'big') for v in im.getdata())\n"
      "    else:\n"
      "        data = im.convert('RGBA').tobytes()\n"
      "    sys.stdout.buffer.write(b'%s %d\\n' % (im.mode.encode(), len(data)) + data)\n");
  size_t pos = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    char mode[8] = {};
    size_t len = 0;
    std::sscanf(all.c_str() + pos, "%7s %zu", mode, &len);
    EXPECT_STREQ(mode, c.mode);
    const std::string px = all.substr(nl + 1, len);
    pos = nl + 1 + len;
    TIEBitmap bmp;
    c.make(bmp);
    auto ours = Decode(pngs[i], true);
    TIEBitmap* alpha = bmp.AlphaChannelOpt();
    size_t bad = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 50; ++x) {
        if (std::string(c.mode) == "I") {
          const uint16_t v = uint16_t(uint8_t(px[(y * 50 + x) * 2]) << 8 | uint8_t(px[(y * 50 + x) * 2 + 1]));
          bad += v != bmp.Pixels_ie16g(x, y);
          continue;
        }
        const uint8_t* q = reinterpret_cast<const uint8_t*>(px.data()) + (y * 50 + x) * 4;
        uint8_t want[3];
        RGBAt(bmp, x, y, want);
        if (std::string(c.mode) == "P") {
          // Quantised colours: what our reader sees of the palette file, and close to the source.
          uint8_t got[3];
          RGBAt(ours->bmp, x, y, got);
          for (int k = 0; k < 3; ++k) bad += got[k] != q[k] || std::abs(got[k] - want[k]) > 8;
          continue;
        }
        for (int k = 0; k < 3; ++k) bad += want[k] != q[k];
        bad += (alpha ? alpha->Pixels_ie8(x, y) : 255) != q[3];
      }
    EXPECT_EQ(bad, 0u);
  }
}

// The palette with transparency: entry 0 is PNG_Background and fully transparent (a one-byte tRNS),
// pixels under the alpha threshold take index 0, the rest the quantiser's colours from entry 1;
// an ie8p picture keeps its indices, its index 0 moving to the nearest other entry.
TEST(PngEncode, PaletteWithTransparency) {
  TIEBitmap bmp;
  FillTestPicture(bmp, 40, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) bmp.Alpha(x, y) = x < 10 ? 0 : x < 20 ? 224 : x < 30 ? 225 : 255;
  TIOParams p;
  p.SetSamplesPerPixel(1);
  p.SetBitsPerSample(4);
  p.SetPNG_Background(CreateRGB(200, 100, 50));
  const std::string png = Encode(bmp, p);
  EXPECT_EQ(p.BitsPerSample(), 8);  // depths 2 and 4 are raised to 8
  EXPECT_EQ(int(uint8_t(png[25])), 3);
  EXPECT_EQ(int(uint8_t(png[24])), 8);
  auto n = Decode(png, true);
  ASSERT_EQ(n->bmp.PixelFormat(), ie8p);
  EXPECT_EQ(n->params.ColorMapCount(), 256);
  EXPECT_EQ(n->params.ColorMap()[0], CreateRGB(200, 100, 50));
  TIEBitmap* a = n->bmp.AlphaChannelOpt();
  ASSERT_NE(a, nullptr);
  for (int x = 0; x < 40; ++x) {
    const int idx = n->bmp.Pixels_ie8(x, 3);
    EXPECT_EQ(idx == 0, x < 20) << x;
    EXPECT_EQ(a->Pixels_ie8(x, 3), x < 20 ? 0 : 255) << x;
  }
  if (HavePillow()) {
    testutil::TempDir dir;
    WriteFile(dir.file("t.png"), png);
    EXPECT_EQ(Python("from PIL import Image\nim = Image.open('" + dir.file("t.png") +
                     "')\n"
                     "print(im.mode, im.info.get('transparency'), im.getpalette()[:3])\n"),
              "P 0 [200, 100, 50]\n");
  }

  // ie8p source: index 0 moves to the entry nearest its colour, the others stay.
  TIEBitmap pal;
  pal.Allocate(8, 2, ie8p);
  for (int i = 0; i < 256; ++i) pal.SetPalette(i, CreateRGB(uint8_t(i), uint8_t(255 - i), 0));
  pal.SetPalette(0, CreateRGB(7, 248, 1));  // nearest to entry 7 (7, 248, 0)
  for (int x = 0; x < 8; ++x) {
    pal.Pixels_ie8(x, 0) = uint8_t(x);
    pal.Pixels_ie8(x, 1) = uint8_t(x * 30);
    pal.Alpha(x, 0) = 255;
    pal.Alpha(x, 1) = x == 7 ? 0 : 255;
  }
  TIOParams pp;
  pp.SetSamplesPerPixel(1);
  pp.SetBitsPerSample(8);
  auto back = Decode(Encode(pal, pp), true);
  ASSERT_EQ(back->bmp.PixelFormat(), ie8p);
  EXPECT_EQ(back->bmp.Pixels_ie8(0, 0), 7);
  for (int x = 1; x < 8; ++x) EXPECT_EQ(back->bmp.Pixels_ie8(x, 0), x);
  EXPECT_EQ(back->bmp.Pixels_ie8(3, 1), 90);
  EXPECT_EQ(back->bmp.Pixels_ie8(7, 1), 0);
  EXPECT_EQ(back->bmp.GetPalette(90), pal.GetPalette(90));
}

// Resolution, texts, filters and compression levels: pHYs is written in pixels per metre, tEXt
// pairs as given, and every filter and level gives a valid file with the same pixels.
// The data of every chunk of that type, joined (the IDAT chunks form one zlib stream).
std::string ChunkData(const std::string& png, const char* type) {
  std::string out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
                         uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
    if (png.compare(at + 4, 4, type) == 0) out += png.substr(at + 8, len);
    at += 12 + size_t(len);
  }
  return out;
}

TEST(PngEncode, OptionsAndChunks) {
  TIEBitmap bmp;
  FillTestPicture(bmp, 33, 17);
  TIOParams p;
  p.SetDpi(72);
  p.PNG_TextKeysRef() = {"Title", "Comment", "Unpaired"};
  p.PNG_TextValuesRef() = {"Picture", "Na\xc3\xafve"};
  const std::string png = Encode(bmp, p);
  const size_t phys = png.find("pHYs");
  ASSERT_NE(phys, std::string::npos);
  const std::string body = png.substr(phys + 4, 9);
  EXPECT_EQ(body, std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9));  // 2835 x 2835 per metre
  EXPECT_EQ(png.find("Unpaired"), std::string::npos);
  EXPECT_NE(png.find(std::string("Comment\0Na\xefve", 13)), std::string::npos);  // Latin-1 in tEXt
  if (HavePillow()) {
    testutil::TempDir dir;
    WriteFile(dir.file("o.png"), png);
    EXPECT_EQ(Python("from PIL import Image\nim = Image.open('" + dir.file("o.png") +
                     "')\n"
                     "print(sorted(im.text.items()), [round(v) for v in im.info['dpi']])\n"),
              "[('Comment', 'Na\xc3\xafve'), ('Title', 'Picture')] [72, 72]\n");
  }
  const bool pngcheck = testutil::HaveTool("pngcheck");
  testutil::TempDir dir;
  // The filter type each row must carry (from the second row on) for each PNG_Filter value; -1:
  // adaptive, any type.
  const int rowFilter[] = {0, 1, 4, 2, 3, -1};
  for (int filter = 0; filter <= 5; ++filter)
    for (int level : {0, 5, 9}) {
      SCOPED_TRACE(std::to_string(filter) + "/" + std::to_string(level));
      TIOParams q;
      q.SetPNG_Filter(static_cast<TIOPNGFilter>(filter));
      q.SetPNG_Compression(level);
      const std::string f = Encode(bmp, q);
      EXPECT_EQ(RGBBytes(Decode(f)->bmp), RGBBytes(bmp));
      // The zlib stream says how hard it was compressed (FLEVEL: 0 fastest, 1 fast, 3 best) ...
      const std::string idat = ChunkData(f, "IDAT");
      ASSERT_GE(idat.size(), 2u);
      EXPECT_EQ(uint8_t(idat[1]) >> 6, level == 0 ? 0 : level == 5 ? 1 : 3);
      // ... and every row starts with the filter asked for.
      std::string rows(size_t(17) * (1 + 33 * 3), '\0');
      uLongf len = uLongf(rows.size());
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &len,
                           reinterpret_cast<const Bytef*>(idat.data()), uLong(idat.size())),
                Z_OK);
      ASSERT_EQ(len, rows.size());
      std::set<int> types;
      for (int y = 1; y < 17; ++y) types.insert(uint8_t(rows[size_t(y) * (1 + 33 * 3)]));
      if (rowFilter[filter] >= 0)
        EXPECT_EQ(types, std::set<int>{rowFilter[filter]});
      else
        EXPECT_NE(types, std::set<int>{0}) << "adaptive filtering left every row unfiltered";
      if (pngcheck && level == 5) {
        WriteFile(dir.file("f.png"), f);
        bool ok = false;
        RunTool("pngcheck -q '" + dir.file("f.png") + "'", &ok);
        EXPECT_TRUE(ok);
      }
    }
}

// Writer failures: an empty bitmap raises "Invalid bitmap"; a stream that takes fewer bytes than
// given sets the abort flag; the caller's bitmap is never changed.
TEST(PngEncode, FailuresAndSourceUntouched) {
  TIEBitmap empty;
  TIOParams p;
  TMemoryStream s;
  Progress pr;
  try {
    EncodePngStream(s, &empty, p, pr.rec);
    ADD_FAILURE() << "no exception";
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Invalid bitmap");
  }
  // A keyword libpng refuses is a library error while writing.
  TIEBitmap small;
  FillTestPicture(small, 4, 4);
  TIOParams badKey;
  badKey.PNG_TextKeysRef() = {""};
  badKey.PNG_TextValuesRef() = {"text"};
  TMemoryStream sink;
  Progress prk;
  try {
    EncodePngStream(sink, &small, badKey, prk.rec);
    ADD_FAILURE() << "no exception";
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Error on creating PNG");
  }
  struct ShortStream : TMemoryStream {
    int64_t Write(const void* b, int64_t n) override { return TMemoryStream::Write(b, n > 10 ? n - 1 : n); }
  } shortStream;
  TIEBitmap bmp;
  FillTestPicture(bmp, 20, 20);
  Progress pr2;
  EncodePngStream(shortStream, &bmp, p, pr2.rec);
  EXPECT_TRUE(pr2.aborting);

  // Formats the file cannot hold as they are go through a converted copy.
  TIEBitmap cmyk;
  cmyk.Allocate(6, 4, ieCMYK);
  cmyk.Fill(0);
  const std::vector<uint8_t> before = RGBBytes(cmyk);
  TIOParams q;
  auto d = Decode(Encode(cmyk, q));
  EXPECT_EQ(cmyk.PixelFormat(), ieCMYK);
  EXPECT_EQ(RGBBytes(d->bmp), before);
  TIEBitmap grey;
  grey.Allocate(6, 4, ie8g);
  grey.Fill(77);
  TIOParams g3;  // three samples asked: an RGB file of the grey levels
  auto rgb = Decode(Encode(grey, g3));
  EXPECT_EQ(rgb->bmp.Pixels_ie24RGB(2, 2), CreateRGB(77, 77, 77));
  TIOParams bw;
  bw.SetSamplesPerPixel(1);
  bw.SetBitsPerSample(1);
  TIEBitmap colour;
  FillTestPicture(colour, 16, 4);
  const std::string one = Encode(colour, bw);
  EXPECT_EQ(int(uint8_t(one[24])), 1);
  EXPECT_EQ(Decode(one)->bmp.PixelFormat(), ie1g);
  EXPECT_EQ(colour.PixelFormat(), ie24RGB);
}

// Engine choice as for JPEG: only the compiled-in engines exist in this build.
TEST(PngEngine, Choice) {
  TIEBitmap bmp;
  FillTestPicture(bmp, 8, 8);
  TIOParams wp;
  const std::string png = Encode(bmp, wp);
  for (auto [requested, works] :
       {std::pair{ieenNative, true}, {ieenLegacy, true}, {ieenDLL, false}, {ieenNone, false}}) {
    SCOPED_TRACE(requested);
    IEGlobalSettings().PNGEngine = requested;
    EXPECT_EQ(Decode(png)->aborted, !works);
    TMemoryStream s;
    Progress pr;
    EncodePngStream(s, &bmp, wp, pr.rec);
    EXPECT_EQ(pr.aborting, !works);
  }
  IEGlobalSettings().PNGEngine = ieenAuto;
  EXPECT_EQ(ActivePNGEngine(), ieenNative);
}

// Through TIEIO: a PNG whose name says JPEG fails the JPEG reader cleanly and then loads by its
// content; saving by extension writes a PNG.
TEST(PngThroughIO, WrongExtensionAndSave) {
  testutil::TempDir dir;
  TIEBitmap src;
  FillTestPicture(src, 30, 20);
  TIOParams wp;
  WriteFile(dir.file("really-a-png.jpg"), Encode(src, wp));
  TIEBitmap bmp;
  auto io = TIEIO::CreateFromBitmap(&bmp);
  EXPECT_FALSE(io->LoadFromFile(dir.file("really-a-png.jpg"), false));
  EXPECT_TRUE(io->LoadFromFile(dir.file("really-a-png.jpg"), true));
  EXPECT_EQ(io->Params().FileType(), ftPNG);
  EXPECT_EQ(RGBBytes(bmp), RGBBytes(src));
  io->SaveToFile(dir.file("again.png"));
  EXPECT_FALSE(io->Aborting());
  const std::string again = ReadFile(dir.file("again.png"));
  ASSERT_GT(again.size(), 8u);
  EXPECT_EQ(again.substr(1, 3), "PNG");
  EXPECT_EQ(RGBBytes(Decode(again)->bmp), RGBBytes(src));
}

// The row filters against the standard's reconstruction, for every filter type, pixel size and a
// spread of row lengths (short rows, and rows that end partway through the vector loops).
TEST(PngEncode, RowFiltersInvertAsTheStandardReconstructs) {
  auto paeth = [](int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  uint32_t seed = 7;
  auto next = [&] { return static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (int type = 0; type <= 4; ++type)
    for (int bpp : {1, 2, 3, 4, 6, 8})
      for (size_t len : {size_t(1), size_t(5), size_t(31), size_t(64), size_t(1000)}) {
        SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(bpp) + "/" + std::to_string(len));
        std::vector<uint8_t> prev(len), row(len), filtered(len), back(len);
        for (size_t i = 0; i < len; ++i) prev[i] = next(), row[i] = next();
        IEPngFilterRow(type, row.data(), prev.data(), len, bpp, filtered.data());
        for (size_t i = 0; i < len; ++i) {
          const int a = i >= size_t(bpp) ? back[i - bpp] : 0, b = prev[i],
                    c = i >= size_t(bpp) ? prev[i - bpp] : 0;
          const int pred = type == 1   ? a
                           : type == 2 ? b
                           : type == 3 ? (a + b) / 2
                           : type == 4 ? paeth(a, b, c)
                                       : 0;
          back[i] = static_cast<uint8_t>(filtered[i] + pred);
        }
        EXPECT_EQ(back, row);
      }
}
