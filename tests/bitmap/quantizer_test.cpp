// TIEQuantizer: the exact, grey, palette, neural and histogram methods, lookups, and the palette
// quality on real photographs against Pillow's median cut as the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bitmap/iexBitmaps.h"
#include "bitmap/neurquant.h"
#include "platform/ieglobalsettings.h"
#include "test_picture.h"
#include "test_util.h"

namespace {

// Restores the process-wide settings a test changes.
struct SettingsGuard {
  // The settings are copied when the guard is made and written back in its destructor, so changes
  // to ColorReductionAlgorithm or TempPath end with the test.
  TIEGlobalSettings saved = IEGlobalSettings();
  ~SettingsGuard() { IEGlobalSettings() = saved; }
};

// The sum of the absolute channel differences, so {10, 0, 0} against {0, 5, 0} gives 15. It is the
// error measure for the lookups and for the photograph comparison.
int Manhattan(TRGB a, TRGB b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// A picture with many colours (smooth gradients plus noise).
void FillGradient(TIEBitmap& b, int w, int h) { testutil::MakePicture(b, w, h, ie24RGB, 5); }

// Reads a binary PPM (P6, maxval 255) into an ie24RGB bitmap.
bool ReadPPM(const std::string& file, TIEBitmap& b) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  // Only binary P6 with a maxval of 255 is accepted, so each pixel is exactly three bytes, in red,
  // green, blue order.
  if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255) return false;
  // Skips the single whitespace byte after maxval, which would otherwise be read as the first red
  // value.
  in.get();
  if (!b.Allocate(w, h, ie24RGB)) return false;
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    // A short read returns false, leaving the bitmap allocated but only partly filled.
    if (!in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size()))) return false;
    for (int x = 0; x < w; ++x)
      b.Pixels_ie24RGB(x, y) = CreateRGB(row[x * 3], row[x * 3 + 1], row[x * 3 + 2]);
  }
  return true;
}

}  // namespace

TEST(Quantizer, FewColoursAreKeptInOrderOfFirstAppearance) {
  const TRGB colours[10] = {{9, 9, 1},    {200, 0, 0},     {0, 200, 0},   {0, 0, 200}, {1, 2, 3},
                            {50, 60, 70}, {255, 255, 255}, {128, 0, 128}, {7, 7, 7},   {0, 0, 0}};
  // The scan order is row by row; colour k first appears at pixel 3k (row 0 and 1), later pixels
  // repeat earlier colours.
  TIEBitmap b(15, 4, ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 15; ++x) {
      int n = y * 15 + x;
      // Colour k is placed at pixel 3k. Any other pixel n picks an index below min(10, n / 3), and
      // each such colour already appeared at an earlier multiple of 3. First appearance therefore
      // follows the colours array, and max(1, …) keeps the modulus at 1 for the first pixels.
      b.Pixels_ie24RGB(x, y) =
          n % 3 == 0 && n / 3 < 10 ? colours[n / 3] : colours[(n * 7) % std::max(1, std::min(10, n / 3))];
    }
  TRGB pal[256];
  // With room for 256 entries the 10 colours fit, so the exact method copies them in order and
  // leaves the rest of the palette zero.
  TIEQuantizer q(&b, false, 256, pal);
  EXPECT_EQ(q.Method(), iqmExact);
  ASSERT_EQ(q.FoundColors(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pal[i], colours[i]) << i;
  for (int i = 10; i < 256; ++i) EXPECT_EQ(pal[i], (TRGB{0, 0, 0}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q.GetRGBIndex(colours[i]), i);
  // A colour of no pixel gets the closest entry.
  EXPECT_EQ(q.GetRGBIndex(TRGB{198, 3, 1}), 1);
}

TEST(Quantizer, OneColourTooManyLeavesTheExactPath) {
  TIEBitmap b(17, 1, ie24RGB);
  // x × 15 for x from 0 to 16 gives 17 distinct reds, so the picture has 17 colours.
  for (int x = 0; x < 17; ++x) b.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(x * 15), 0, uint8_t(255 - x * 15)};
  TRGB pal[16];
  TIEQuantizer q(&b, false, 16, pal);
  // 17 colours do not fit in 16 entries, so another method is used; with 17 entries, the exact
  // method is back.
  EXPECT_NE(q.Method(), iqmExact);
  EXPECT_LE(q.FoundColors(), 16);
  TRGB pal17[17];
  TIEQuantizer exact(&b, false, 17, pal17);
  EXPECT_EQ(exact.Method(), iqmExact);
}

TEST(Quantizer, GreyPictureGetsARampUnlessForbidden) {
  TIEBitmap b(256, 2, ie24RGB);
  for (int x = 0; x < 256; ++x) {
    b.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(x), uint8_t(x), uint8_t(x)};
    // Row 1 keeps only the upper four bits, 16 repeated greys, while row 0 holds all 256.
    b.Pixels_ie24RGB(x, 1) = TRGB{uint8_t(x & 0xF0), uint8_t(x & 0xF0), uint8_t(x & 0xF0)};
  }
  TRGB pal[16];
  TIEQuantizer q(&b, false, 16, pal);
  EXPECT_EQ(q.Method(), iqmGrayScale);
  EXPECT_TRUE(q.GrayScale());
  // The ramp spreads 16 entries evenly: 255 / 15 = 17, so entry i is i × 17.
  ASSERT_EQ(q.FoundColors(), 16);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(pal[i], (TRGB{uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17)})) << i;
  EXPECT_EQ(q.GetRGBIndex(TRGB{17, 17, 17}), 1);
  // Lookups go to the nearest step: 25 is 8 from 17 and 9 from 34, so index 1; 26 is 9 from 17 and
  // 8 from 34, so index 2.
  EXPECT_EQ(q.GetRGBIndex(TRGB{25, 25, 25}), 1);
  EXPECT_EQ(q.GetRGBIndex(TRGB{26, 26, 26}), 2);
  EXPECT_EQ(q.GetRGBIndex(TRGB{255, 255, 255}), 15);

  // Grey formats are grey without looking at the pixels.
  TIEBitmap g(8, 1, ie8g);
  TRGB pal4[4];
  TIEQuantizer q4(&g, false, 4, pal4);
  EXPECT_EQ(q4.Method(), iqmGrayScale);
  // With 4 entries the step is 255 / 3 = 85.
  EXPECT_EQ(pal4[1], (TRGB{85, 85, 85}));
  EXPECT_EQ(pal4[3], (TRGB{255, 255, 255}));

  // Forbidden: the grey picture is treated as colours (17 greys > 16, so not exact either).
  TRGB palNo[16];
  TIEQuantizer no(&b, true, 16, palNo);
  EXPECT_NE(no.Method(), iqmGrayScale);
  EXPECT_FALSE(no.GrayScale());
}

TEST(Quantizer, PalettePictureKeepsItsFirstEntries) {
  TIEBitmap b(4, 4, ie8p);
  for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), 40});
  // The pixels use only index 3, yet the palette method takes the first 32 palette entries in
  // order.
  b.Fill(3);
  TRGB pal[32];
  TIEQuantizer q(&b, false, 32, pal);
  EXPECT_EQ(q.Method(), iqmPalette);
  ASSERT_EQ(q.FoundColors(), 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(pal[i], b.GetPalette(i));
  // Entry 7 is {7, 248, 40}, so the lookup finds it exactly.
  EXPECT_EQ(q.GetRGBIndex(TRGB{7, 248, 40}), 7);
  EXPECT_EQ(q.GetRGBIndex(TRGB{200, 55, 40}), 31);  // beyond the first 32: the closest of them
}

TEST(Quantizer, SettingsChooseTheMethod) {
  SettingsGuard guard;
  TIEBitmap b;
  FillGradient(b, 200, 150);
  // Algorithm -1 decides by the count: 128 or more entries give neural and fewer give histogram. 0
  // forces neural and 1 forces histogram.
  struct Case {
    int algorithm, n;
    TIEQuantizerMethod want;
  } cases[] = {
      {-1, 256, iqmNeural},   {-1, 128, iqmNeural}, {-1, 127, iqmHistogram},
      {-1, 16, iqmHistogram}, {0, 16, iqmNeural},   {1, 256, iqmHistogram},
  };
  for (const Case& c : cases) {
    IEGlobalSettings().ColorReductionAlgorithm = c.algorithm;
    std::vector<TRGB> pal(static_cast<size_t>(c.n));
    TIEQuantizer q(&b, false, c.n, pal.data());
    EXPECT_EQ(q.Method(), c.want) << "algorithm " << c.algorithm << " n " << c.n;
    EXPECT_GE(q.FoundColors(), 1);
    EXPECT_LE(q.FoundColors(), c.n);
    // Every lookup answers with an entry at the smallest distance from the colour.
    std::mt19937 rng(c.n);
    // The generator is seeded with n, so the 300 random colours are the same on every run.
    for (int k = 0; k < 300; ++k) {
      TRGB col{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
      int idx = q.GetRGBIndex(col);
      ASSERT_GE(idx, 0);
      ASSERT_LT(idx, q.FoundColors());
      // Only the neural palette is checked for the smallest Manhattan distance; for the histogram,
      // the index just has to be in range.
      if (c.want == iqmNeural) {
        int best = INT32_MAX;
        for (int i = 0; i < q.FoundColors(); ++i)
          best = std::min(best, Manhattan(col, pal[static_cast<size_t>(i)]));
        EXPECT_EQ(Manhattan(col, pal[static_cast<size_t>(idx)]), best);
      }
    }
  }
}

TEST(Quantizer, MapRowAgreesWithGetRGBIndex) {
  SettingsGuard guard;
  TIEBitmap b;
  FillGradient(b, 300, 40);
  for (int algorithm : {0, 1}) {
    IEGlobalSettings().ColorReductionAlgorithm = algorithm;
    TRGB pal[256];
    TIEQuantizer q(&b, false, 256, pal);
    std::vector<uint8_t> row(300);
    for (int y = 0; y < 40; ++y) {
      // Casting the row to TRGB relies on ie24RGB rows being contiguous 3-byte pixels. MapRow must
      // give each pixel the same index GetRGBIndex does, for both algorithms.
      q.MapRow(reinterpret_cast<const TRGB*>(b.Scanline(y)), row.data(), 300);
      for (int x = 0; x < 300; ++x)
        ASSERT_EQ(row[static_cast<size_t>(x)], q.GetRGBIndex(b.Pixels_ie24RGB(x, y)));
    }
  }
}

TEST(Quantizer, ExactScanWritesTheIndicesOnlyWhenItKeepsTheColours) {
  // 200 colours in a pattern that repeats them out of order; a grey picture; 300 colours.
  TIEBitmap few(64, 50, ie24RGB), grey(64, 50, ie24RGB), many(64, 50, ie24RGB);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 64; ++x) {
      // k runs from 0 to 199 in a scrambled order, and k × 3 wraps to 8 bits in the blue channel.
      const int k = (x * 7 + y * 13) % 200;
      few.Pixels_ie24RGB(x, y) = TRGB{uint8_t(k), uint8_t(255 - k), uint8_t(k * 3)};
      grey.Pixels_ie24RGB(x, y) = TRGB{uint8_t(k), uint8_t(k), uint8_t(k)};
      // The colours of many are {low byte of m, high byte of m, 9} for m below 300, so each m
      // gives a distinct colour.
      const int m = (y * 64 + x) % 300;
      many.Pixels_ie24RGB(x, y) = TRGB{uint8_t(m), uint8_t(m >> 8), 9};
    }
  TIEBitmap few32;
  few32.Assign(&few);
  // few32 holds the same colours in ie32RGB, so its indices are checked against the pixels of few.
  few32.SetPixelFormat(ie32RGB);
  const struct {
    const char* name;
    TIEBitmap* picture;
    int nCol;
    bool written;
  } cases[] = {{"200 colours", &few, 256, true},
               {"200 colours from ie32RGB", &few32, 256, true},
               {"200 colours, room for 199", &few, 199, false},
               {"grey", &grey, 256, false},
               {"300 colours", &many, 256, false}};
  for (const auto& c : cases) {
    TRGB pal[256];
    // 0xEE marks untouched bytes; the indices are read only when the scan reports that it wrote
    // them.
    std::vector<uint8_t> indices(64 * 50, 0xEE);
    TIEQuantizer q(c.picture, false, c.nCol, pal, indices.data());
    // Only the 200-colour picture with room for 256 entries, in either format, is expected to get
    // indices. With 199 entries, a grey picture or 300 colours, the scan does not write them.
    EXPECT_EQ(q.IndicesWritten(), c.written) << c.name;
    if (!c.written) continue;
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 64; ++x)
        ASSERT_EQ(pal[indices[size_t(y) * 64 + size_t(x)]], few.Pixels_ie24RGB(x, y))
            << c.name << " " << x << "," << y;
    // The rows mapped afterwards agree with the scan's indices, and a colour of no pixel still
    // gets its nearest entry.
    std::vector<uint8_t> row(64);
    q.MapRow(reinterpret_cast<const TRGB*>(few.Scanline(7)), row.data(), 64);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), indices.begin() + 7 * 64)) << c.name;
    const TRGB foreign[2] = {TRGB{1, 254, 4}, TRGB{199, 57, 90}};  // next to entries of k = 1 and k = 199
    q.MapRow(foreign, row.data(), 2);
    // Entry k = 1 is {1, 254, 3}, one away from the first colour. Entry k = 199 is {199, 56, 85},
    // because 597 wraps to 85, and it is six away from the second colour.
    EXPECT_EQ(pal[row[0]], (TRGB{1, 254, 3})) << c.name;
    EXPECT_EQ(pal[row[1]], (TRGB{199, 56, 85})) << c.name;
  }
}

TEST(Quantizer, SourceInATemporaryFileGivesTheSamePalette) {
  testutil::TempDir dir;
  SettingsGuard guard;
  // The temporary folder is where the copy below lands, since its limit of 0 sends it to a file.
  IEGlobalSettings().TempPath = dir.path();
  TIEBitmap mem;
  FillGradient(mem, 320, 200);
  TIEBitmap file;
  file.SetMinFileSize(0);
  file.Assign(&mem);
  ASSERT_EQ(file.Location(), ieFile);
  for (int n : {256, 16}) {
    std::vector<TRGB> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    TIEQuantizer qa(&mem, false, n, a.data());
    TIEQuantizer qb(&file, false, n, b.data());
    // The palettes must match entry for entry, at both 256 and 16 colours.
    EXPECT_EQ(a, b) << n;
  }
}

TEST(Quantizer, OtherSourceFormatsAreReadAsColours) {
  TIEBitmap b(10, 1, ie24RGB);
  for (int x = 0; x < 10; ++x) b.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(x * 20), 100, uint8_t(255 - x)};
  for (TIEPixelFormat f : {ie32RGB, ie48RGB}) {
    TIEBitmap c;
    c.Assign(&b);
    // The ie32RGB and ie48RGB versions of the same ten colours must give the same exact palette;
    // the ie48RGB round trip keeps the 8-bit values.
    c.SetPixelFormat(f);
    TRGB pal[256];
    TIEQuantizer q(&c, false, 256, pal);
    ASSERT_EQ(q.Method(), iqmExact);
    ASSERT_EQ(q.FoundColors(), 10);
    for (int x = 0; x < 10; ++x) EXPECT_EQ(pal[x], b.Pixels_ie24RGB(x, 0));
  }
}

TEST(Quantizer, EmptySourceGivesOneBlackEntry) {
  TIEBitmap empty;
  TRGB pal[8];
  TIEQuantizer q(&empty, false, 8, pal);
  // An empty source gives one black entry, and every lookup returns 0.
  EXPECT_EQ(q.FoundColors(), 1);
  EXPECT_EQ(q.GetRGBIndex(TRGB{10, 20, 30}), 0);
}

// The palettes must serve real photographs at least about as well as Pillow's median cut.
TEST(Quantizer, PhotographsAgainstPillowMedianCut) {
  // Python with PIL and numpy serves as the reference; without them, the test is skipped rather
  // than failed.
  if (!testutil::HaveTool("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import PIL, numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with PIL and numpy is needed as the oracle";
  SettingsGuard guard;
  testutil::TempDir dir;
  for (const char* name : {"astronaut.png", "coffee.png"}) {
    std::string png = testutil::SharedDir() + "/pictures/" + name;
    // GTEST_SKIP returns from the whole test, so the remaining pictures are not measured either.
    if (!std::ifstream(png)) GTEST_SKIP() << png << " is absent";
    std::string ppm = dir.file("photo.ppm"), errs = dir.file("pillow.txt");
    // The script converts the PNG to RGB and saves it as the PPM this test reads. It then writes
    // the mean per-pixel Manhattan error of Pillow's median cut (method 0, no dithering) at 16 and
    // at 256 colours, one value per line.
    std::string cmd =
        "/usr/bin/python3 -c \"\nimport sys\nfrom PIL import Image\nimport numpy as np\n"
        "im = Image.open(sys.argv[1]).convert('RGB'); im.save(sys.argv[2])\n"
        "a = np.asarray(im).astype(int)\nout = open(sys.argv[3], 'w')\n"
        "for n in (16, 256):\n"
        "  q = im.quantize(n, method=0, dither=Image.Dither.NONE).convert('RGB')\n"
        "  out.write('%f\\n' % np.abs(np.asarray(q).astype(int) - a).sum(axis=2).mean())\n\" '" +
        png + "' '" + ppm + "' '" + errs + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    double pillow16 = 0, pillow256 = 0;
    std::ifstream(errs) >> pillow16 >> pillow256;
    TIEBitmap photo;
    ASSERT_TRUE(ReadPPM(ppm, photo));
    for (int n : {16, 256}) {
      std::vector<TRGB> pal(static_cast<size_t>(n));
      TIEQuantizer q(&photo, false, n, pal.data());
      // The test expects the histogram method at 16 colours and the neural one at 256.
      EXPECT_EQ(q.Method(), n == 16 ? iqmHistogram : iqmNeural);
      double sum = 0;
      std::vector<uint8_t> idx(static_cast<size_t>(photo.Width()));
      for (int y = 0; y < photo.Height(); ++y) {
        const TRGB* row = reinterpret_cast<const TRGB*>(photo.Scanline(y));
        // Each row is mapped with MapRow, and its error is summed with the same Manhattan measure
        // the script uses.
        q.MapRow(row, idx.data(), photo.Width());
        for (int x = 0; x < photo.Width(); ++x) sum += Manhattan(row[x], pal[idx[static_cast<size_t>(x)]]);
      }
      double ours = sum / (double(photo.Width()) * photo.Height());
      double pillow = n == 16 ? pillow16 : pillow256;
      // Up to 10% above Pillow's mean error is tolerated.
      EXPECT_LE(ours, pillow * 1.1) << name << " at " << n << " colours: ours " << ours << ", Pillow "
                                    << pillow;
    }
  }
}
