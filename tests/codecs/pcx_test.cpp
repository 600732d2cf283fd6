// PCX codec: the run-length coder, hand-made files, the corpus against peers, and our writer at
// every depth read back by peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "codecs/pcx/pcx_codec.h"
#include "io/ieio.h"
#include "io/ieioformats.h"
#include "oracle.h"
#include "test_util.h"

namespace {

std::vector<uint8_t> Header(int w, int h, int bpp, int planes, int bpl, bool rle, int hres = 300,
                            int vres = 300) {
  std::vector<uint8_t> v(128, 0);
  v[0] = 10;
  v[1] = 5;
  v[2] = rle ? 1 : 0;
  v[3] = uint8_t(bpp);
  v[8] = uint8_t(w - 1);
  v[9] = uint8_t((w - 1) >> 8);
  v[10] = uint8_t(h - 1);
  v[11] = uint8_t((h - 1) >> 8);
  v[12] = uint8_t(hres);
  v[13] = uint8_t(hres >> 8);
  v[14] = uint8_t(vres);
  v[15] = uint8_t(vres >> 8);
  v[65] = uint8_t(planes);
  v[66] = uint8_t(bpl);
  v[67] = uint8_t(bpl >> 8);
  v[68] = 1;
  return v;
}

struct Loaded {
  bool ok = false;
  std::unique_ptr<TIEBitmap> bmp = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIEIO> io;
};

Loaded LoadBytes(const std::vector<uint8_t>& bytes) {
  Loaded l;
  l.io = TIEIO::CreateFromBitmap(l.bmp.get());
  TMemoryStream ms(bytes.data(), static_cast<int64_t>(bytes.size()));
  l.ok = l.io->LoadFromStream(ms, ftPCX);
  return l;
}

TEST(PcxRle, EncoderOutputs) {
  struct Case {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {{1, 2}, {1, 2}},
      {{200, 5}, {0xC1, 200, 5}},
      {{7, 7, 7, 9}, {0xC3, 7, 9}},
      {{1, 2, 3}, {1, 2, 3, 0}},  // odd count: one 0 byte so the line decodes to an even length
  };
  for (const Case& c : cases) EXPECT_EQ(PCXEncodeLine(c.in.data(), int(c.in.size()), 1, 0), c.out);
  std::vector<uint8_t> hundred(100, 42);
  EXPECT_EQ(PCXEncodeLine(hundred.data(), 100, 1, 0), (std::vector<uint8_t>{0xFF, 42, 0xC0 | 37, 42}));
  // Strided: the green samples of three BGR pixels.
  const uint8_t bgr[] = {1, 50, 3, 4, 50, 6, 7, 51, 9};
  EXPECT_EQ(PCXEncodeLine(bgr, 3, 3, 1), (std::vector<uint8_t>{0xC2, 50, 51, 0}));
}

TEST(PcxRead, RunsCarryOverLineEnds) {
  // 8-bit, width 4, two rows; one run of 6 covers row 0 and half of row 1.
  auto v = Header(4, 2, 8, 1, 4, true);
  for (uint8_t b : {0xC6, 3, 0xC2, 4}) v.push_back(b);
  v.push_back(12);
  for (int i = 0; i < 256; ++i) {
    v.push_back(uint8_t(i));  // R
    v.push_back(uint8_t(i * 2));
    v.push_back(0);
  }
  auto l = LoadBytes(v);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.bmp->GetPixelRGB(3, 0), CreateRGB(3, 6, 0));
  EXPECT_EQ(l.bmp->GetPixelRGB(1, 1), CreateRGB(3, 6, 0));
  EXPECT_EQ(l.bmp->GetPixelRGB(2, 1), CreateRGB(4, 8, 0));
  EXPECT_EQ(l.io->Params().ColorMapCount(), 256);
}

TEST(PcxRead, SixteenColourPlanesAndOddWidth) {
  // 4 planes of 1 bit: pixel 0 has index 0b1010 = 10, pixel 1 index 0b0101 = 5.
  auto v = Header(2, 1, 1, 4, 2, false);
  v[16 + 3 * 10] = 200;     // entry 10 red
  v[16 + 3 * 5 + 2] = 100;  // entry 5 blue
  for (uint8_t b : {0x40, 0, 0x80, 0, 0x40, 0, 0x80, 0}) v.push_back(b);
  auto l = LoadBytes(v);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.io->Params().BitsPerSample(), 4);
  EXPECT_EQ(l.io->Params().SamplesPerPixel(), 1);
  EXPECT_EQ(l.bmp->GetPixelRGB(0, 0), CreateRGB(200, 0, 0));
  EXPECT_EQ(l.bmp->GetPixelRGB(1, 0), CreateRGB(0, 0, 100));

  // 4-bit packed, width 3: exactly three pixels per row through the header palette.
  auto w = Header(3, 1, 4, 1, 2, false);
  w[16 + 3 * 1] = 10;
  w[16 + 3 * 2 + 1] = 20;
  w[16 + 3 * 3 + 2] = 30;
  for (uint8_t b : {0x12, 0x30}) w.push_back(b);
  auto k = LoadBytes(w);
  ASSERT_TRUE(k.ok);
  EXPECT_EQ(k.bmp->Width(), 3);
  EXPECT_EQ(k.bmp->GetPixelRGB(0, 0), CreateRGB(10, 0, 0));
  EXPECT_EQ(k.bmp->GetPixelRGB(2, 0), CreateRGB(0, 0, 30));
}

TEST(PcxRead, ResolutionEqualToSizeMeansDefault) {
  auto v = Header(4, 1, 1, 1, 2, false, 4, 72);
  v.insert(v.end(), {0xF0, 0});
  auto l = LoadBytes(v);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.io->Params().DpiX(), 300);
  auto w = Header(4, 1, 1, 1, 2, false, 150, 72);
  w.insert(w.end(), {0xA0, 0});
  auto k = LoadBytes(w);
  EXPECT_EQ(k.io->Params().DpiX(), 150);
  EXPECT_EQ(k.io->Params().DpiY(), 72);
  // A set bit is white in a 1-bit file.
  EXPECT_EQ(k.bmp->PixelFormat(), ie1g);
  EXPECT_TRUE(k.bmp->Pixels_ie1g(0, 0));
  EXPECT_FALSE(k.bmp->Pixels_ie1g(1, 0));
  EXPECT_TRUE(k.bmp->Pixels_ie1g(2, 0));
}

TEST(PcxRead, RefusalsAndTruncation) {
  auto good = Header(8, 8, 8, 1, 8, true);
  for (auto [at, value] : std::vector<std::pair<int, int>>{{0, 11}, {3, 9}, {2, 2}}) {
    auto bad = good;
    bad[at] = uint8_t(value);
    bad.resize(200, 0);
    auto l = LoadBytes(bad);
    EXPECT_FALSE(l.ok) << at;
    EXPECT_EQ(l.io->LastFailure().Kind, at == 0 ? TIEFailureKind::Corrupt : TIEFailureKind::Unsupported)
        << at;
  }
  // Data cut anywhere (even inside a run) decodes what is there without reading past the end, and
  // says that the picture is partial; no data at all is a file cut short.
  std::vector<uint8_t> data = {0xC5, 1, 2, 3, 0xFF, 9, 0xC1};
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto v = good;
    v.insert(v.end(), data.begin(), data.begin() + cut);
    auto l = LoadBytes(v);
    if (cut == 0) {
      EXPECT_FALSE(l.ok);
      EXPECT_EQ(l.io->LastFailure().Kind, TIEFailureKind::CutShort);
      continue;
    }
    ASSERT_TRUE(l.ok) << IEFailureText(l.io->LastFailure());
    EXPECT_EQ(l.bmp->Width(), 8);
    EXPECT_EQ(l.bmp->Height(), 8);
    // From 6 bytes on, the run of 63 nines fills every row: the picture is whole.
    if (cut < 6)
      EXPECT_NE(l.io->LastFailure().Warning.find("cut short"), std::string::npos);
    else
      EXPECT_TRUE(l.io->LastFailure().Warning.empty()) << l.io->LastFailure().Warning;
  }
  // A bytes-per-line value shorter than the width cannot make the decoder overrun its line.
  auto lying = Header(40, 2, 8, 1, 2, false);
  lying.insert(lying.end(), {1, 2, 3, 4});
  EXPECT_TRUE(LoadBytes(lying).ok);
}

std::vector<uint8_t> SavePcx(TIEBitmap& b, const std::map<std::string, std::string>& params) {
  auto io = TIEIO::CreateFromBitmap(&b);
  for (const auto& [k, v] : params) EXPECT_TRUE(IOParamsSetByName(io->Params(), k, v)) << k;
  TMemoryStream ms;
  io->SaveToStream(ms, ftPCX);
  return std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size());
}

TEST(PcxWrite, HeaderAndPaletteLayout) {
  TIEBitmap b(5, 2, ie24RGB);
  for (int x = 0; x < 5; ++x) b.Pixels_ie24RGB(x, 0) = b.Pixels_ie24RGB(x, 1) = CreateRGB(x * 50, 7, 9);
  // 24 bits, width 5, RLE: 6 bytes per line, each plane line ending with an extra 0.
  auto v = SavePcx(b, {});
  EXPECT_EQ(v[65], 3);
  EXPECT_EQ(v[66], 6);
  EXPECT_EQ(v[68], 0);
  EXPECT_EQ(v[2], 1);
  // Red plane of row 0: 0, 50, 100, 150, 200 -> 0, 50, 100, 150, 0xC1 200, then the pad byte.
  EXPECT_EQ(std::vector<uint8_t>(v.begin() + 128, v.begin() + 135),
            (std::vector<uint8_t>{0, 50, 100, 150, 0xC1, 200, 0}));

  auto p8 = SavePcx(b, {{"BitsPerSample", "8"}, {"SamplesPerPixel", "1"}});
  ASSERT_GT(p8.size(), 769u);
  EXPECT_EQ(p8[3], 8);
  EXPECT_EQ(p8[65], 1);
  EXPECT_EQ(p8[p8.size() - 769], 12);

  auto raw = SavePcx(
      b, {{"BitsPerSample", "4"}, {"SamplesPerPixel", "1"}, {"PCX_Compression", "ioPCX_UNCOMPRESSED"}});
  EXPECT_EQ(raw[2], 0);
  EXPECT_EQ(raw[66], 4);  // ceil(5 / 2) = 3, made even
  EXPECT_EQ(raw.size(), 128u + 2 * 4);

  // An unsupported depth leaves only the header and aborts.
  auto io = TIEIO::CreateFromBitmap(&b);
  io->Params().SetBitsPerSample(2);
  io->Params().SetSamplesPerPixel(1);
  TMemoryStream ms;
  io->SaveToStream(ms, ftPCX);
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(ms.Size(), 128);
}

// Variants other programs write, which the format leaves to the reader: netpbm's 4 colours as 1 bit
// in 2 planes and (packed) 2 bits in 1 plane, its 8 colours as 1 bit in 3 planes, and ImageMagick's
// RGB with an alpha plane. Each must decode pixel for pixel as the peers decode it.
TEST(PcxRead, VariantsPeersWriteDecodeAsThePeersDecode) {
  if (!oracle::HaveMagick() || !testutil::HaveTool("ppmtopcx") || !testutil::HaveTool("pcxtoppm"))
    GTEST_SKIP() << "ImageMagick and netpbm (ppmtopcx, pcxtoppm) are needed";
  testutil::TempDir dir;
  const auto run = [](const std::string& cmd) {
    return std::system(("( " + cmd + " ) 2>/dev/null").c_str()) == 0;
  };
  ASSERT_TRUE(run("convert -size 37x11 plasma:fractal -seed 3 +dither -colors 4 " + dir.file("c4.ppm")));
  ASSERT_TRUE(run("convert -size 29x9 plasma:fractal -seed 5 +dither -colors 8 " + dir.file("c8.ppm")));
  ASSERT_TRUE(run("convert -size 13x5 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel " +
                  dir.file("rgba.png")));
  struct Case {
    const char* what;
    std::string make;
    int bitsPerPixel, planes;
    bool netpbmReads;
  } cases[] = {
      {"1 bit in 2 planes", "ppmtopcx " + dir.file("c4.ppm") + " > " + dir.file("v.pcx"), 1, 2, true},
      {"2 bits in 1 plane", "ppmtopcx -packed " + dir.file("c4.ppm") + " > " + dir.file("v.pcx"), 2, 1, true},
      {"1 bit in 3 planes", "ppmtopcx " + dir.file("c8.ppm") + " > " + dir.file("v.pcx"), 1, 3, true},
      {"8 bits in 4 planes", "convert " + dir.file("rgba.png") + " pcx:" + dir.file("v.pcx"), 8, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file("v.pcx");
    std::remove(file.c_str());
    ASSERT_TRUE(run(c.make));
    const std::vector<uint8_t> bytes = oracle::ReadAll(file);
    ASSERT_GT(bytes.size(), 128u);
    ASSERT_EQ(bytes[3], c.bitsPerPixel);
    ASSERT_EQ(bytes[65], c.planes);
    oracle::Rgba ours;
    ASSERT_TRUE(oracle::OursDecode(file, ours));
    oracle::Rgba im = oracle::MagickDecode(file, dir.path());
    ASSERT_GT(im.width, 0);
    EXPECT_EQ(oracle::MaxDiff(ours, im, c.planes == 4), 0) << "ImageMagick";
    EXPECT_EQ(ours.hasAlpha, c.planes == 4);
    if (c.netpbmReads) {
      ASSERT_TRUE(run("pcxtoppm " + file + " > " + dir.file("np.ppm")));
      oracle::Rgba np = oracle::MagickDecode(dir.file("np.ppm"), dir.path());
      EXPECT_EQ(oracle::MaxDiff(ours, np, false), 0) << "netpbm";
    }
  }
}

TEST(PcxWrite, EveryDepthReadsTheSameInPeers) {
  const bool pil = oracle::HavePillow(), magick = oracle::HaveMagick();
  if (!pil && !magick) GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
  };
  std::vector<Case> cases;
  for (const char* comp : {"ioPCX_RLE", "ioPCX_UNCOMPRESSED"}) {
    std::string c = comp;
    cases.push_back({c + "_1", {{"PCX_Compression", c}, {"BitsPerSample", "1"}}});
    cases.push_back({c + "_4", {{"PCX_Compression", c}, {"BitsPerSample", "4"}, {"SamplesPerPixel", "1"}}});
    cases.push_back({c + "_8", {{"PCX_Compression", c}, {"BitsPerSample", "8"}, {"SamplesPerPixel", "1"}}});
    cases.push_back({c + "_24", {{"PCX_Compression", c}}});
  }
  std::vector<std::string> files;
  for (const Case& c : cases) {
    TIEBitmap b(33, 9, ie24RGB);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 33; ++x) {
        const bool bw = c.params.count("BitsPerSample") && c.params.at("BitsPerSample") == "1";
        const int k = (x / 4 + y) % 3;
        b.Pixels_ie24RGB(x, y) = bw ? (k ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0))
                                    : CreateRGB(k * 120, x * 7, 255 - y * 20);
      }
    auto bytes = SavePcx(b, c.params);
    const std::string f = dir.file(c.name + ".pcx");
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    files.push_back(f);
  }
  auto pils = pil ? oracle::PillowDecode(files, dir.path()) : std::vector<oracle::Rgba>(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    oracle::Rgba ours;
    ASSERT_TRUE(oracle::OursDecode(files[i], ours)) << cases[i].name;
    oracle::Rgba im = magick ? oracle::MagickDecode(files[i], dir.path()) : oracle::Rgba{};
    // ImageMagick ignores the palette of a 1-bit file and shows set bits black, where the format's
    // other readers (and we) show them white; Pillow reads no uncompressed PCX at all. So for 1-bit
    // files ImageMagick's answer is compared inverted.
    if (cases[i].name.back() == '1' && cases[i].name[cases[i].name.size() - 2] == '_')
      for (size_t k = 0; k < im.px.size(); ++k)
        if ((k & 3) != 3) im.px[k] = uint8_t(255 - im.px[k]);
    bool matched = false;
    std::string seen;
    for (const oracle::Rgba* peer : {&pils[i], &im}) {
      if (peer->width == 0) continue;
      const int d = oracle::MaxDiff(ours, *peer, false);
      seen += " " + std::to_string(d);
      matched |= d == 0;
    }
    EXPECT_TRUE(matched) << cases[i].name << " peer differences:" << seen;
  }
}

TEST(PcxCorpus, EveryFileLoadsLikeAPeerOrFailsCleanly) {
  SKIP_WITHOUT_CORPUS("pcx");
  testutil::TempDir dir;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir("pcx")))
    files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  const bool pil = oracle::HavePillow(), magick = oracle::HaveMagick();
  auto pils = pil ? oracle::PillowDecode(files, dir.path()) : std::vector<oracle::Rgba>(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = std::filesystem::path(files[i]).filename().string();
    oracle::Rgba ours;
    bool ok = false;
    EXPECT_NO_THROW(ok = oracle::OursDecode(files[i], ours)) << name;
    oracle::Rgba im = magick ? oracle::MagickDecode(files[i], dir.path()) : oracle::Rgba{};
    // Files that no peer decodes are damaged: there the only rule is a clean load or failure.
    if (pils[i].width == 0 && im.width == 0) continue;
    ASSERT_TRUE(ok) << name;
    bool matched = false;
    std::string seen;
    for (const oracle::Rgba* peer : {&pils[i], &im}) {
      if (peer->width == 0) continue;
      const int d = oracle::MaxDiff(ours, *peer, false);
      seen += " " + std::to_string(d);
      matched |= d == 0;
    }
    EXPECT_TRUE(matched) << name << " peer differences:" << seen;
  }
}

}  // namespace
