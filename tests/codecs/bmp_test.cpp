// BMP codec: hand-made files for each header and depth, the real-world suite against peer
// decoders, our writer in every variant read back by peers, and the RLE coder.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>

#include "codecs/bmp/bmp_codec.h"
#include "io/ieio.h"
#include "io/ieioformats.h"
#include "oracle.h"
#include "test_picture.h"
#include "test_util.h"

namespace {

void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (uint32_t(v[at + 3]) << 24);
}

// A BMP with a 40-byte (or larger, masks at 40) information header.
struct BmpSpec {
  int width = 2, height = 2, bitCount = 24;
  uint32_t compression = 0;
  int headerSize = 40;
  std::vector<uint32_t> palette;  // 0x00RRGGBB
  std::vector<uint32_t> masks;    // r, g, b[, a]: in the header (>= 56) or after a 40-byte one
  std::vector<uint8_t> pixels;    // stored rows as in the file
  int32_t xPelsPerMeter = 2835, yPelsPerMeter = 2835;
};

std::vector<uint8_t> MakeBmp(const BmpSpec& s) {
  std::vector<uint8_t> v(14 + s.headerSize, 0);
  v[0] = 'B';
  v[1] = 'M';
  Put32(v, 14, s.headerSize);
  Put32(v, 18, static_cast<uint32_t>(s.width));
  Put32(v, 22, static_cast<uint32_t>(s.height));
  Put16(v, 26, 1);
  Put16(v, 28, s.bitCount);
  Put32(v, 30, s.compression);
  Put32(v, 34, static_cast<uint32_t>(s.pixels.size()));
  Put32(v, 38, static_cast<uint32_t>(s.xPelsPerMeter));
  Put32(v, 42, static_cast<uint32_t>(s.yPelsPerMeter));
  Put32(v, 46, static_cast<uint32_t>(s.palette.size()));
  if (s.headerSize >= 56)
    for (size_t i = 0; i < s.masks.size(); ++i) Put32(v, 14 + 40 + 4 * i, s.masks[i]);
  else
    for (uint32_t m : s.masks) {
      v.resize(v.size() + 4);
      Put32(v, v.size() - 4, m);
    }
  for (uint32_t c : s.palette) {
    v.push_back(uint8_t(c));
    v.push_back(uint8_t(c >> 8));
    v.push_back(uint8_t(c >> 16));
    v.push_back(0);
  }
  Put32(v, 10, static_cast<uint32_t>(v.size()));
  v.insert(v.end(), s.pixels.begin(), s.pixels.end());
  Put32(v, 2, static_cast<uint32_t>(v.size()));
  return v;
}

struct Loaded {
  bool ok = false;
  std::unique_ptr<TIEBitmap> bmp = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIEIO> io;
};

Loaded LoadBytes(const std::vector<uint8_t>& bytes, bool native = false) {
  Loaded l;
  l.io = TIEIO::CreateFromBitmap(l.bmp.get());
  l.io->Params().SetNativePixelFormat(native);
  TMemoryStream ms(bytes.data(), static_cast<int64_t>(bytes.size()));
  l.ok = l.io->LoadFromStream(ms, ftBMP);
  return l;
}

TRGB Px(TIEBitmap& b, int x, int y) { return b.GetPixelRGB(x, y); }

// ---------------------------------------------------------------------------------------------
// Reading hand-made files

TEST(BmpRead, TopDownRowsStartAtTheTop) {
  BmpSpec s;
  s.height = -2;
  // Stored first: red, green; then blue, white. Rows padded to 8 bytes.
  s.pixels = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  auto l = LoadBytes(MakeBmp(s));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(Px(*l.bmp, 0, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(Px(*l.bmp, 1, 0), CreateRGB(0, 255, 0));
  EXPECT_EQ(Px(*l.bmp, 0, 1), CreateRGB(0, 0, 255));
  EXPECT_EQ(l.io->Params().Height(), 2);
}

TEST(BmpRead, BottomUpRowsAreFlipped) {
  BmpSpec s;
  s.pixels = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  auto l = LoadBytes(MakeBmp(s));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(Px(*l.bmp, 0, 1), CreateRGB(255, 0, 0));
  EXPECT_EQ(Px(*l.bmp, 0, 0), CreateRGB(0, 0, 255));
}

// A picture kept in a temporary file maps one row at a time; the reader must not read several stored
// rows at once into it as it does into a memory store. Bottom-up and top-down, rows padded and not.
TEST(BmpRead, TemporaryFileStoreGetsEveryRow) {
  for (int width : {12, 13})
    for (int height : {9, -9}) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
      BmpSpec s;
      s.width = width;
      s.height = height;
      const int rowLen = (width * 3 + 3) & ~3;
      s.pixels.resize(size_t(rowLen) * 9);
      for (size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = uint8_t(i * 7 + i / rowLen);
      const std::vector<uint8_t> file = MakeBmp(s);
      auto inMemory = LoadBytes(file);
      ASSERT_TRUE(inMemory.ok);
      TIEBitmap stored;
      stored.SetLocation(ieFile);
      stored.SetMinFileSize(0);
      auto io = TIEIO::CreateFromBitmap(&stored);
      TMemoryStream ms(file.data(), static_cast<int64_t>(file.size()));
      ASSERT_TRUE(io->LoadFromStream(ms, ftBMP));
      ASSERT_EQ(stored.Location(), ieFile);
      testutil::ExpectSamePixels(stored, *inMemory.bmp);
    }
}

TEST(BmpRead, ThirtyTwoBitAlphaIsKeptOnlyWhenItVaries) {
  struct Case {
    uint8_t a0, a1;
    bool alpha;
  } cases[] = {{10, 200, true}, {0, 0, false}, {255, 255, false}, {0, 255, true}};
  for (const Case& c : cases) {
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bitCount = 32;
    s.pixels = {1, 2, 3, c.a0, 4, 5, 6, c.a1};
    auto l = LoadBytes(MakeBmp(s));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bmp->HasAlphaChannel(), c.alpha) << int(c.a0) << "," << int(c.a1);
    EXPECT_EQ(l.io->Params().BMP_HandleTransparency(), c.alpha);
    EXPECT_EQ(Px(*l.bmp, 1, 0), CreateRGB(6, 5, 4));
    if (c.alpha) EXPECT_EQ(l.bmp->AlphaChannel()->Pixels_ie8(0, 0), c.a0);
  }
}

TEST(BmpRead, NativeThirtyTwoBitKeepsAlphaInThePixels) {
  // With the native format the alpha bytes stay in the ie32RGB pixels; alpha bytes that are all 0
  // are padding and read as opaque.
  struct Case {
    uint8_t a0, a1;
    uint8_t want0, want1;
  } cases[] = {{10, 200, 10, 200}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  for (const Case& c : cases) {
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bitCount = 32;
    s.pixels = {1, 2, 3, c.a0, 4, 5, 6, c.a1};
    auto l = LoadBytes(MakeBmp(s), true);
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.bmp->PixelFormat(), ie32RGB);
    EXPECT_EQ(l.bmp->AlphaLocation(), iaRGBA);
    EXPECT_EQ(l.bmp->Pixels_ie32RGB(0, 0).a, c.want0) << int(c.a0);
    EXPECT_EQ(l.bmp->Pixels_ie32RGB(1, 0).a, c.want1) << int(c.a1);
    EXPECT_EQ(l.bmp->Pixels_ie32RGB(1, 0).r, 6);
  }
}

TEST(BmpRead, SixteenBitAlphaMasksKeepTheirAlpha) {
  // A1R5G5B5 and A4R4G4B4 in a V5 header: each field expanded by repeating its bits, alpha too.
  struct Case {
    const char* what;
    std::vector<uint32_t> masks;
    std::vector<uint16_t> px;
    std::vector<std::array<uint8_t, 4>> want;  // r, g, b, a
  } cases[] = {
      {"A1R5G5B5",
       {0x7C00, 0x03E0, 0x001F, 0x8000},
       {0xFFFF, 0x7FFF, 0x801F, 0x03E0},
       {{255, 255, 255, 255}, {255, 255, 255, 0}, {0, 0, 255, 255}, {0, 255, 0, 0}}},
      {"A4R4G4B4",
       {0x0F00, 0x00F0, 0x000F, 0xF000},
       {0xFFFF, 0x0FFF, 0x8F00, 0x1234},
       {{255, 255, 255, 255}, {255, 255, 255, 0}, {255, 0, 0, 0x88}, {0x22, 0x33, 0x44, 0x11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpSpec s;
    s.width = 4;
    s.height = 1;
    s.bitCount = 16;
    s.compression = 3;
    s.headerSize = 124;
    s.masks = c.masks;
    for (uint16_t v : c.px) {
      s.pixels.push_back(uint8_t(v));
      s.pixels.push_back(uint8_t(v >> 8));
    }
    auto l = LoadBytes(MakeBmp(s));
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(l.bmp->HasAlphaChannel());
    for (int x = 0; x < 4; ++x) {
      const TRGB p = Px(*l.bmp, x, 0);
      EXPECT_EQ((std::array<uint8_t, 4>{p.r, p.g, p.b, l.bmp->AlphaChannel()->Pixels_ie8(x, 0)}), c.want[x])
          << x;
    }
  }
}

TEST(BmpRead, SixteenBitMasks) {
  // One pixel of pure green in each layout; 5-5-5 without bit fields, 5-6-5 with.
  BmpSpec s555;
  s555.width = 1;
  s555.height = 1;
  s555.bitCount = 16;
  s555.pixels = {0xE0, 0x03, 0, 0};  // 0x03E0
  // Full-scale fields read as 255 (bit replication), as every other reader reads them.
  auto a = LoadBytes(MakeBmp(s555));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(Px(*a.bmp, 0, 0), CreateRGB(0, 255, 0));

  BmpSpec s565 = s555;
  s565.compression = 3;
  s565.masks = {0xF800, 0x07E0, 0x001F};
  s565.pixels = {0xE0, 0x07, 0, 0};  // 0x07E0
  auto b = LoadBytes(MakeBmp(s565));
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(Px(*b.bmp, 0, 0), CreateRGB(0, 255, 0));
  s565.pixels = {0x1F, 0xF8, 0, 0};  // red and blue full
  auto c = LoadBytes(MakeBmp(s565));
  EXPECT_EQ(Px(*c.bmp, 0, 0), CreateRGB(255, 0, 255));
  s565.pixels = {0x10, 0x84, 0, 0};  // 10000 100000 10000: the top bit repeated downwards
  auto d = LoadBytes(MakeBmp(s565));
  EXPECT_EQ(Px(*d.bmp, 0, 0), CreateRGB(0x84, 0x82, 0x84));
}

TEST(BmpRead, OneBitPalettes) {
  // Row bits 1,0 (padded): set bit first, clear bit second.
  struct Case {
    uint32_t p0, p1;
    TIEPixelFormat pf;
    TRGB first, second;
  } cases[] = {
      {0x000000, 0xFFFFFF, ie1g, CreateRGB(255, 255, 255), CreateRGB(0, 0, 0)},
      {0xFFFFFF, 0x000000, ie1g, CreateRGB(0, 0, 0), CreateRGB(255, 255, 255)},
      {0xFF0000, 0x0000FF, ie24RGB, CreateRGB(0, 0, 255), CreateRGB(255, 0, 0)},
  };
  for (const Case& c : cases) {
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bitCount = 1;
    s.palette = {c.p0, c.p1};
    s.pixels = {0x80, 0, 0, 0};
    auto l = LoadBytes(MakeBmp(s));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.bmp->PixelFormat(), c.pf);
    EXPECT_EQ(Px(*l.bmp, 0, 0), c.first) << std::hex << c.p0;
    EXPECT_EQ(Px(*l.bmp, 1, 0), c.second) << std::hex << c.p0;
  }
}

TEST(BmpRead, Rle8OddAbsoluteRunAndDelta) {
  BmpSpec s;
  s.width = 6;
  s.height = 2;
  s.bitCount = 8;
  s.compression = 1;
  s.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  // Row 0 (bottom): absolute run 1,2,3 + pad, then 2 x index 1, end of line.
  // Row 1: delta (2, 0), then 1 x index 3, end of bitmap.
  s.pixels = {0, 3, 1, 2, 3, 0, 2, 1, 0, 0, 0, 2, 2, 0, 1, 3, 0, 1};
  auto l = LoadBytes(MakeBmp(s), true);
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.bmp->PixelFormat(), ie8p);
  const int bottom[6] = {1, 2, 3, 1, 1, 0};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(l.bmp->Pixels_ie8(x, 1), bottom[x]) << x;
  EXPECT_EQ(l.bmp->Pixels_ie8(2, 0), 3);
  EXPECT_EQ(l.bmp->Pixels_ie8(0, 0), 0);
  EXPECT_EQ(l.io->Params().BMP_Compression(), ioBMP_RLE);
}

TEST(BmpRead, RleDecodersStopAtEveryCutOfTheData) {
  // The same RLE4 and RLE8 data cut at every length: the decoder stays inside the block (the
  // sanitizer build turns a stray read into a failure), draws exactly what the whole data draws
  // up to the cut and black beyond it, and says that the picture is partial. Without any data the
  // file is cut short.
  for (int bits : {4, 8}) {
    SCOPED_TRACE(bits);
    BmpSpec s;
    s.width = 7;
    s.height = 3;
    s.bitCount = bits;
    s.compression = bits == 8 ? 1 : 2;
    s.palette = {0, 0xFFFFFF, 0xFF0000};
    s.pixels = {3, 0x12, 0, 5, 0x12, 0x10, 0x20, 0, 0, 0, 2, 1, 255, 0, 9, 1, 2, 1, 2, 1, 2, 1, 2, 1, 0, 1};
    std::vector<uint8_t> full = MakeBmp(s);
    auto whole = LoadBytes(full, true);
    ASSERT_TRUE(whole.ok);
    EXPECT_TRUE(whole.io->LastFailure().Warning.empty());
    const size_t dataStart = full.size() - s.pixels.size();
    for (size_t cut = dataStart; cut < full.size(); ++cut) {
      SCOPED_TRACE(cut - dataStart);
      std::vector<uint8_t> part(full.begin(), full.begin() + cut);
      auto l = LoadBytes(part, true);
      if (cut == dataStart) {
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.io->LastFailure().Kind, TIEFailureKind::CutShort);
        continue;
      }
      ASSERT_TRUE(l.ok) << IEFailureText(l.io->LastFailure());
      ASSERT_EQ(l.bmp->Width(), 7);
      ASSERT_EQ(l.bmp->Height(), 3);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x) {
          const int got = l.bmp->Pixels_ie8(x, y);
          EXPECT_TRUE(got == whole.bmp->Pixels_ie8(x, y) || got == 0) << x << "," << y;
        }
      if (cut < dataStart + 10)  // before the first end of line: the codes certainly ended early
        EXPECT_NE(l.io->LastFailure().Warning.find("cut short"), std::string::npos);
    }
  }
}

TEST(BmpRead, RleRowThatNeverEndsStaysInsideThePicture) {
  // Runs that go on far past the width without an end of line: more than 2^31 pixels in 17 MB of
  // data. The column must not run past the range of int into a negative position (which wrote
  // before the row); the extra pixels are dropped and the next line is decoded as usual.
  for (int bits : {4, 8})
    for (bool native : {true, false}) {
      SCOPED_TRACE(std::to_string(bits) + (native ? " native" : " RGB"));
      BmpSpec s;
      s.width = 3;
      s.height = 2;
      s.bitCount = bits;
      s.compression = bits == 8 ? 1 : 2;
      s.palette = {0x000000, 0xFF0000, 0x00FF00};
      const uint8_t one = bits == 8 ? 1 : 0x11, two = bits == 8 ? 2 : 0x22;
      const size_t runs = 8500000;
      s.pixels.assign(2 + runs * 2 + 6, 255);
      s.pixels[0] = 3;
      s.pixels[1] = one;
      for (size_t i = 0; i < runs; ++i) s.pixels[3 + 2 * i] = two;
      std::copy_n(std::array<uint8_t, 6>{0, 0, 1, two, 0, 1}.begin(), 6, s.pixels.end() - 6);
      auto l = LoadBytes(MakeBmp(s), native);
      ASSERT_TRUE(l.ok) << IEFailureText(l.io->LastFailure());
      const TRGB red{0, 0, 255}, green{0, 255, 0}, black{0, 0, 0};
      for (int x = 0; x < 3; ++x) {
        if (native) {
          EXPECT_EQ(l.bmp->Pixels_ie8(x, 1), 1) << x;
          EXPECT_EQ(l.bmp->Pixels_ie8(x, 0), x == 0 ? 2 : 0) << x;
        } else {
          EXPECT_EQ(l.bmp->Pixels_ie24RGB(x, 1), red) << x;
          EXPECT_EQ(l.bmp->Pixels_ie24RGB(x, 0), x == 0 ? green : black) << x;
        }
      }
    }
}

TEST(BmpRead, RleRunsAreClippedAtTheRowEnd) {
  // A run crossing the end of a row belongs to no row: its extra pixels are dropped, never drawn
  // over the last column. Row 0 (the bottom): an absolute run of four indices in a 3-wide row.
  BmpSpec s;
  s.width = 3;
  s.height = 1;
  s.bitCount = 8;
  s.compression = 1;
  s.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  s.pixels = {0, 4, 1, 2, 3, 2, 0, 1};
  auto l = LoadBytes(MakeBmp(s), true);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.bmp->Pixels_ie8(0, 0), 1);
  EXPECT_EQ(l.bmp->Pixels_ie8(1, 0), 2);
  EXPECT_EQ(l.bmp->Pixels_ie8(2, 0), 3);

  // ImageMagick puts the padding pixel of each odd-width row into its last run.
  if (!oracle::HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  testutil::TempDir dir;
  const std::string file = dir.file("rle110.bmp");
  ASSERT_EQ(std::system(("convert -size 110x7 plasma:fractal -seed 4 +dither -colors 50 -compress RLE bmp3:" +
                         file + " 2>/dev/null")
                            .c_str()),
            0);
  const std::vector<uint8_t> bytes = oracle::ReadAll(file);
  ASSERT_GT(bytes.size(), 34u);
  ASSERT_EQ(Get32(bytes, 30), 1u) << "ImageMagick wrote no RLE8";
  oracle::Rgba ours;
  ASSERT_TRUE(oracle::OursDecode(file, ours));
  EXPECT_EQ(oracle::MaxDiff(ours, oracle::MagickDecode(file, dir.path()), false), 0) << "ImageMagick";
  if (oracle::HavePillow())
    EXPECT_EQ(oracle::MaxDiff(ours, oracle::PillowDecode({file}, dir.path())[0], false), 0) << "Pillow";
}

TEST(BmpRead, FailuresAndHeaderOnlyCases) {
  BmpSpec s;
  s.pixels.assign(16, 0);
  auto good = MakeBmp(s);

  // Each refusal with its kind.
  auto notBM = good;
  notBM[0] = 'X';
  auto deep = good;
  Put16(deep, 28, 48);
  auto hugeHeader = good;
  Put32(hugeHeader, 14, 1u << 30);
  // Declared far larger than any file could describe: refused before allocating.
  auto huge = good;
  Put32(huge, 18, 60000);
  Put32(huge, 22, 60000);
  auto twoBit = good;
  Put16(twoBit, 28, 2);
  auto embeddedPng = good;
  Put32(embeddedPng, 30, 5);
  std::vector<uint8_t> noPixels(good.begin(), good.begin() + 54);
  std::vector<uint8_t> shortHeader(good.begin(), good.begin() + 30);
  const std::pair<const std::vector<uint8_t>*, TIEFailureKind> refusals[] = {
      {&notBM, TIEFailureKind::Corrupt},      {&deep, TIEFailureKind::Corrupt},
      {&hugeHeader, TIEFailureKind::Corrupt}, {&huge, TIEFailureKind::OverBudget},
      {&twoBit, TIEFailureKind::Unsupported}, {&embeddedPng, TIEFailureKind::Unsupported},
      {&noPixels, TIEFailureKind::CutShort},  {&shortHeader, TIEFailureKind::CutShort},
  };
  for (const auto& [bytes, kind] : refusals) {
    auto l = LoadBytes(*bytes);
    EXPECT_FALSE(l.ok) << IEFailureText(l.io->LastFailure());
    EXPECT_EQ(l.io->LastFailure().Kind, kind) << IEFailureText(l.io->LastFailure());
    EXPECT_FALSE(l.io->LastFailure().Message.empty());
  }
  // Rows cut short: the rows there load, the rest is black, and the load says so.
  std::vector<uint8_t> oneRow(good.begin(), good.end() - 8);
  auto partial = LoadBytes(oneRow);
  ASSERT_TRUE(partial.ok);
  EXPECT_EQ(partial.io->LastFailure().Warning,
            "the BMP file is cut short: it holds 1 of 2 rows; the rest of the picture is black");

  auto zero = good;
  Put32(zero, 18, 0);
  auto l = LoadBytes(zero);
  EXPECT_TRUE(l.ok);
  EXPECT_EQ(l.io->Params().Width(), 0);
  EXPECT_EQ(l.io->Params().BitsPerSample(), 8);
}

TEST(BmpRead, ResolutionAndVersionFromTheHeader) {
  struct Case {
    int headerSize;
    TIOBMPVersion version;
  } cases[] = {{40, ioBMP_BM3}, {56, ioBMP_V3},  {64, ioBMP_BMOS2V2},
               {108, ioBMP_V4}, {124, ioBMP_V5}, {52, ioBMP_BM}};
  for (const Case& c : cases) {
    BmpSpec s;
    s.headerSize = c.headerSize;
    s.xPelsPerMeter = 2835;
    s.yPelsPerMeter = 3780;
    s.pixels.assign(16, 0);
    auto l = LoadBytes(MakeBmp(s));
    ASSERT_TRUE(l.ok) << c.headerSize;
    EXPECT_EQ(l.io->Params().BMP_Version(), c.version) << c.headerSize;
    EXPECT_EQ(l.io->Params().DpiX(), 72);
    EXPECT_EQ(l.io->Params().DpiY(), 96);
  }
}

// ---------------------------------------------------------------------------------------------
// The RLE encoder

TEST(BmpRle, EncoderOutputs) {
  struct Case {
    std::vector<uint8_t> idx;
    int bits;
    std::vector<uint8_t> out;
  } cases[] = {
      {{5}, 8, {1, 5, 0, 0}},
      {{5, 6}, 8, {1, 5, 1, 6, 0, 0}},
      {{1, 2, 3}, 8, {0, 3, 1, 2, 3, 0, 0, 0}},
      {{7, 7, 7, 7}, 8, {4, 7, 0, 0}},
      {{1, 2, 3, 3}, 8, {1, 1, 1, 2, 2, 3, 0, 0}},
      {{1, 2, 3, 4, 9, 9}, 8, {0, 4, 1, 2, 3, 4, 2, 9, 0, 0}},
      {{5}, 4, {1, 0x50, 0, 0}},
      {{5, 6}, 4, {2, 0x56, 0, 0}},
      {{1, 2, 3}, 4, {0, 3, 0x12, 0x30, 0, 0}},
      {{1, 2, 3, 4, 5}, 4, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
      {{4, 4, 4}, 4, {3, 0x44, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    BMPEncodeRLERow(c.idx.data(), static_cast<int>(c.idx.size()), c.bits, out);
    EXPECT_EQ(out, c.out) << "bits " << c.bits << " n " << c.idx.size();
  }
  // A run longer than 255 splits; a literal longer than 255 is flushed in pieces.
  std::vector<uint8_t> same(300, 3), out;
  BMPEncodeRLERow(same.data(), 300, 8, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{255, 3, 45, 3, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Writing

std::unique_ptr<TIEBitmap> Gradient(int w, int h, bool alpha = false) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->Pixels_ie24RGB(x, y) =
          CreateRGB(uint8_t(x * 255 / std::max(1, w - 1)), uint8_t(y * 255 / std::max(1, h - 1)), 90);
  if (alpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b->AlphaChannel()->Pixels_ie8(x, y) = uint8_t((x + y) * 7);
  return b;
}

std::vector<uint8_t> SaveBmp(TIEBitmap& b, const std::map<std::string, std::string>& params) {
  auto io = TIEIO::CreateFromBitmap(&b);
  for (const auto& [k, v] : params) EXPECT_TRUE(IOParamsSetByName(io->Params(), k, v)) << k;
  TMemoryStream ms;
  io->SaveToStream(ms, ftBMP);
  EXPECT_FALSE(io->Aborting());
  return std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size());
}

TEST(BmpWrite, HeaderByVersionAndResolution) {
  auto b = Gradient(5, 3);
  struct Case {
    const char* version;
    uint32_t infoSize;
  } cases[] = {{"ioBMP_BM", 40}, {"ioBMP_BM3", 40},     {"ioBMP_V3", 40},     {"ioBMP_V4", 40},
               {"ioBMP_V5", 40}, {"ioBMP_BMOS2V2", 64}, {"ioBMP_BMOS2V1", 12}};
  for (const Case& c : cases) {
    auto bytes = SaveBmp(*b, {{"BMP_Version", c.version}, {"Dpi", "72"}});
    ASSERT_GT(bytes.size(), 30u);
    EXPECT_EQ(Get32(bytes, 14), c.infoSize) << c.version;
    EXPECT_EQ(Get32(bytes, 2), bytes.size());
    if (c.infoSize >= 40) EXPECT_EQ(Get32(bytes, 38), 2835u) << c.version;
  }
  // The core header carries three-byte palette entries.
  auto pal = SaveBmp(*b, {{"BMP_Version", "ioBMP_BMOS2V1"}, {"BitsPerSample", "4"}});
  EXPECT_EQ(Get32(pal, 10), 14u + 12u + 16u * 3u);
}

TEST(BmpWrite, AlphaBlendedOntoWhiteUnlessHonoured) {
  TIEBitmap b(1, 1, ie24RGB);
  b.Pixels_ie24RGB(0, 0) = CreateRGB(0, 0, 0);
  b.AlphaChannel()->Pixels_ie8(0, 0) = 0;
  auto plain = SaveBmp(b, {});
  EXPECT_EQ(plain[28], 24);
  EXPECT_EQ(plain[Get32(plain, 10)], 255);  // transparent black on white is white
  EXPECT_TRUE(b.HasAlphaChannel());         // the caller's picture keeps its alpha
  auto kept = SaveBmp(b, {{"BMP_HandleTransparency", "true"}});
  EXPECT_EQ(kept[28], 32);
  EXPECT_EQ(kept[Get32(kept, 10) + 3], 0);
}

TEST(BmpWrite, ShortWriteAborts) {
  // A stream that accepts only the first 20 bytes.
  struct Refusing : TMemoryStream {
    int64_t Write(const void* p, int64_t n) override {
      int64_t room = std::max<int64_t>(0, 20 - Position());
      return TMemoryStream::Write(p, std::min(n, room));
    }
  } rs;
  auto b = Gradient(8, 8);
  auto io = TIEIO::CreateFromBitmap(b.get());
  io->SaveToStream(rs, ftBMP);
  EXPECT_TRUE(io->Aborting());
}

struct WriteCase {
  std::string name;
  std::map<std::string, std::string> params;
  bool alpha;
  int expectBits;
};

std::vector<WriteCase> WriteCases() {
  std::vector<WriteCase> v;
  for (const char* ver : {"ioBMP_BM3", "ioBMP_BMOS2V1", "ioBMP_BMOS2V2", "ioBMP_V5"}) {
    std::string n = ver;
    v.push_back({n + "_1", {{"BMP_Version", ver}, {"BitsPerSample", "1"}}, false, 1});
    v.push_back({n + "_4", {{"BMP_Version", ver}, {"BitsPerSample", "4"}}, false, 4});
    v.push_back({n + "_8", {{"BMP_Version", ver}, {"SamplesPerPixel", "1"}}, false, 8});
    v.push_back({n + "_24", {{"BMP_Version", ver}}, false, 24});
    v.push_back({n + "_32a", {{"BMP_Version", ver}, {"BMP_HandleTransparency", "true"}}, true, 32});
    v.push_back({n + "_24a", {{"BMP_Version", ver}}, true, 24});
    if (std::string(ver) != "ioBMP_BMOS2V1") {
      v.push_back({n + "_rle4",
                   {{"BMP_Version", ver}, {"BitsPerSample", "4"}, {"BMP_Compression", "ioBMP_RLE"}},
                   false,
                   4});
      v.push_back({n + "_rle8",
                   {{"BMP_Version", ver}, {"SamplesPerPixel", "1"}, {"BMP_Compression", "ioBMP_RLE"}},
                   false,
                   8});
    }
  }
  return v;
}

// Every variant we write reads back in our reader, and a peer decodes the same pixels from it.
TEST(BmpWrite, EveryVariantReadsTheSameInPeers) {
  const bool pil = oracle::HavePillow(), magick = oracle::HaveMagick();
  if (!pil && !magick) GTEST_SKIP() << "neither Pillow (/usr/bin/python3 PIL) nor ImageMagick is installed";
  testutil::TempDir dir;
  std::vector<WriteCase> cases = WriteCases();
  std::vector<std::string> files;
  for (const WriteCase& c : cases) {
    // Few colours with long runs so that the RLE paths see runs, literals and row ends.
    auto b = std::make_unique<TIEBitmap>(37, 11, ie24RGB);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 37; ++x) {
        const int k = (x / 5 + y) % 4;
        b->Pixels_ie24RGB(x, y) = k == 0   ? CreateRGB(0, 0, 0)
                                  : k == 1 ? CreateRGB(255, 255, 255)
                                  : k == 2 ? CreateRGB(200, 30, 10)
                                           : CreateRGB(10, 90, 250);
        if ((x * 3 + y) % 7 == 0 && c.expectBits >= 24)
          b->Pixels_ie24RGB(x, y) = CreateRGB(x * 6, y * 20, 77);
      }
    if (c.alpha)
      for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x) b->AlphaChannel()->Pixels_ie8(x, y) = uint8_t(x * 7);
    auto bytes = SaveBmp(*b, c.params);
    ASSERT_GT(bytes.size(), 40u) << c.name;
    const int bitsAt = Get32(bytes, 14) == 12 ? 24 : 28;
    EXPECT_EQ(bytes[bitsAt], c.expectBits) << c.name;
    const std::string f = dir.file(c.name + ".bmp");
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    files.push_back(f);
  }
  std::vector<oracle::Rgba> pils =
      pil ? oracle::PillowDecode(files, dir.path()) : std::vector<oracle::Rgba>(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    oracle::Rgba ours;
    ASSERT_TRUE(oracle::OursDecode(files[i], ours)) << cases[i].name;
    oracle::Rgba im = magick ? oracle::MagickDecode(files[i], dir.path()) : oracle::Rgba{};
    // Colours must agree with a peer that read the file; alpha where the peer reports it.
    bool matched = false;
    std::string seen;
    for (const oracle::Rgba* peer : {&pils[i], &im}) {
      if (peer->width == 0) continue;
      const int d = oracle::MaxDiff(ours, *peer, cases[i].alpha && peer->hasAlpha);
      seen += " " + std::to_string(d);
      matched |= d == 0;
    }
    EXPECT_TRUE(matched) << cases[i].name << " peer differences:" << seen;
  }
}

// ---------------------------------------------------------------------------------------------
// The BMP suite

std::vector<std::string> CorpusFiles(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir("bmp"))) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BmpCorpus, GoodFilesDecodeLikeAPeer) {
  SKIP_WITHOUT_CORPUS("bmp");
  const bool pil = oracle::HavePillow(), magick = oracle::HaveMagick();
  if (!pil && !magick) GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
  testutil::TempDir dir;
  std::vector<std::string> files = CorpusFiles("bmp_g_");
  ASSERT_FALSE(files.empty());
  std::vector<oracle::Rgba> pils =
      pil ? oracle::PillowDecode(files, dir.path()) : std::vector<oracle::Rgba>(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = std::filesystem::path(files[i]).filename().string();
    oracle::Rgba ours;
    TIOParams params;
    ASSERT_TRUE(oracle::OursDecode(files[i], ours, &params)) << name;
    oracle::Rgba im = magick ? oracle::MagickDecode(files[i], dir.path()) : oracle::Rgba{};
    const int tolerance = 0;
    bool matched = false;
    std::string seen;
    for (const oracle::Rgba* peer : {&pils[i], &im}) {
      if (peer->width == 0) continue;
      const int d = oracle::MaxDiff(ours, *peer, ours.hasAlpha && peer->hasAlpha);
      seen += " " + std::to_string(d);
      matched |= d >= 0 && d <= tolerance;
    }
    EXPECT_TRUE(matched) << name << " peer differences:" << seen;
  }
}

TEST(BmpCorpus, QuestionableAndBadFilesLoadOrFailCleanly) {
  SKIP_WITHOUT_CORPUS("bmp");
  std::vector<std::string> files = CorpusFiles("bmp_q_");
  for (const auto& f : CorpusFiles("bmp_b_")) files.push_back(f);
  for (const char* extra : {"mmap_error.bmp", "l2rgb_read.bmp", "hopper_rle8_row_overflow.bmp"})
    if (std::filesystem::exists(testutil::CorpusDir("bmp") + "/" + extra))
      files.push_back(testutil::CorpusDir("bmp") + "/" + extra);
  for (const auto& f : files) {
    TIEBitmap bmp;
    auto io = TIEIO::CreateFromBitmap(&bmp);
    bool ok = false;
    EXPECT_NO_THROW(ok = io->LoadFromFile(f, true)) << f;
    EXPECT_EQ(ok, !io->Aborting()) << f;
    // Whatever was loaded is a consistent picture.
    if (ok && !bmp.IsEmpty()) {
      EXPECT_EQ(bmp.Width(), io->Params().Width()) << f;
      EXPECT_NE(bmp.Scanline(bmp.Height() - 1), nullptr);
    }
  }
}

}  // namespace
