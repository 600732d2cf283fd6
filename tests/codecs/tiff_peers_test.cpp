// The TIFF codec against its peers: files we write must pass libtiff's tiffinfo and decode to the
// same pixels in libtiff (tiffcp) and Pillow; files libtiff and ImageMagick write, and the real
// files of the shared corpus, must load with the pixels Pillow sees.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "codecs/tiff/tiff_codec.h"
#include "tiff_test_util.h"

using namespace tifftest;

namespace {

// Fills `why` with the first missing tool, libtiff's before Pillow, and returns true exactly when
// a reason was recorded, so callers can skip with that text.
bool Skip(std::string& why) {
  if (!HaveLibtiffTools())
    why = "libtiff's tiffinfo and tiffcp are needed";
  else if (!HavePillow())
    why = "/usr/bin/python3 with PIL and numpy is needed";
  return !why.empty();
}

// Passes tiffinfo's complaints through unchanged; an empty string means tiffinfo found nothing,
// which is what the callers compare against.
std::string Problems(const std::string& file) {
  std::string out = TiffinfoProblems(file);
  // tiffinfo reports unknown private tags as warnings; we write none, so any line is a problem.
  return out;
}

// ---------------------------------------------------------------------------------------------
// Files we write

struct WriteCase {
  // Used both as the file's base name and as the trace label, so each case needs its own.
  const char* Name;
  // Pixel format of the picture MakePicture draws before saving.
  TIEPixelFormat Source;
  // May be nullptr, in which case the page is saved with SaveTiff's defaults.
  std::function<void(TIOParams&)> Setup;
  // A negative value marks quantised pages that skip the comparison with the source and are held
  // exactly to our own decoding; a positive value marks lossy pages, which must also keep a mean
  // under 6 and may differ from the peers by 2.
  int Tolerance;    // 0 for lossless pages
  // Compared with the loaded page's photometric, turned back into its tag value by
  // IETIFFPhotometricToTag; the fax bilevel rows expect 0 where the other bilevel rows expect 1.
  int Photometric;  // expected tag value
  int Compression;  // expected tag value
};

// One-bit, one-sample pages with the given compression; the bilevel rows here and the bilevel
// reference in the tiffcp test both use it.
void Bilevel(TIOParams& p, TIOTIFFCompression c) {
  p.SetSamplesPerPixel(1);
  p.SetBitsPerSample(1);
  p.SetTIFF_Compression(c);
}

// Each row is saved, checked by tiffinfo, read back, checked for its tags, re-read through tiffcp
// and finally decoded by Pillow. Both the ZIP and the Deflate rows expect 32946.
const WriteCase kWriteCases[] = {
    {"rgb_none", ie24RGB, nullptr, 0, 2, 1},
    {"rgb_lzw", ie24RGB, [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_LZW); }, 0, 2, 5},
    {"rgb_packbits", ie24RGB, [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_PACKBITS); }, 0, 2, 32773},
    {"rgb_deflate_fast", ie24RGB,
     [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_DEFLATE), p.SetTIFF_ZIPCompression(0); }, 0, 2, 32946},
    {"rgb_zip_best", ie24RGB,
     [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_ZIP), p.SetTIFF_ZIPCompression(2); }, 0, 2, 32946},
    // Chroma subsampling on the picture's hard colour edges costs more than the other JPEG pages.
    {"rgb_jpeg_ycbcr", ie24RGB, [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_JPEG); }, 80, 6, 7},
    {"rgb_jpeg_rgb", ie24RGB,
     [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_JPEG), p.SetTIFF_JPEGColorSpace(ioJPEG_RGB); }, 40, 2,
     7},
    {"grey_jpeg", ie8g,
     [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_JPEG), p.SetTIFF_JPEGColorSpace(ioJPEG_GRAYLEV); }, 40,
     1, 7},
    {"cmyk_jpeg", ieCMYK,
     [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_JPEG), p.SetTIFF_JPEGColorSpace(ioJPEG_CMYK); }, 40, 5,
     7},
    {"rgb16_lzw", ie48RGB, [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_LZW); }, 0, 2, 5},
    {"rgb16_deflate", ie48RGB, [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_DEFLATE); }, 0, 2, 32946},
    {"cmyk_none", ieCMYK, nullptr, 1, 5, 1},
    {"cmyk_packbits", ieCMYK, [](TIOParams& p) { p.SetTIFF_Compression(ioTIFF_PACKBITS); }, 1, 5, 32773},
    {"palette8_lzw", ie24RGB,
     [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetTIFF_Compression(ioTIFF_LZW); }, -1, 3, 5},
    {"palette4_packbits", ie24RGB,
     [](TIOParams& p) {
       // The comma operator runs the three setters in order within a single expression statement,
       // as in the other lambdas.
       p.SetSamplesPerPixel(1), p.SetBitsPerSample(4), p.SetTIFF_Compression(ioTIFF_PACKBITS);
     },
     -1, 3, 32773},
    {"palette2_none", ie24RGB, [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(2); }, -1, 3,
     1},
    {"grey8_deflate", ie8g,
     [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetTIFF_Compression(ioTIFF_DEFLATE); }, 0, 1, 32946},
    {"grey4_lzw", ie8g,
     [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(4), p.SetTIFF_Compression(ioTIFF_LZW); },
     -1, 1, 5},
    {"grey16_lzw", ie16g,
     [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(16), p.SetTIFF_Compression(ioTIFF_LZW); },
     0, 1, 5},
    {"float_none", ie32f, [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(32); }, 0, 1, 1},
    {"bilevel_none", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_UNCOMPRESSED); }, 0, 1, 1},
    {"bilevel_ccittrle", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_CCITT1D); }, 0, 0, 2},
    {"bilevel_g3_1d", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_G3FAX1D); }, 0, 0, 3},
    {"bilevel_g3_2d", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_G3FAX2D); }, 0, 0, 3},
    {"bilevel_g4", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_G4FAX); }, 0, 0, 4},
    {"bilevel_g4_lsb2msb", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_G4FAX), p.SetTIFF_FillOrder(2); }, 0, 0,
     4},
    {"bilevel_lzw", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_LZW); }, 0, 1, 5},
    {"bilevel_packbits", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_PACKBITS); }, 0, 1, 32773},
    {"bilevel_deflate", ie1g, [](TIOParams& p) { Bilevel(p, ioTIFF_DEFLATE); }, 0, 1, 32946},
};

// Pillow is started once for all pages: each loop pass queues its file, and the loop after
// PillowDecode does the Pillow checks.
TEST(TiffPeers, FilesWeWriteReadTheSameInLibtiffAndPillow) {
  std::string why;
  if (Skip(why)) GTEST_SKIP() << why;
  testutil::TempDir dir;
  // `reqs`, `expected` and `tolerance` grow together, one entry per case, because the Pillow loop
  // pairs pil[i] with reqs[i] and the entries at the same index.
  std::vector<PillowRequest> reqs;
  std::vector<Rgb> expected, ours;
  std::vector<int> tolerance;
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.Name);
    TIEBitmap b;
    // Odd sizes, so that partial bytes and uneven last strips are exercised.
    MakePicture(b, 301, 203, c.Source);
    const std::string f = dir.file(std::string(c.Name) + ".tif");
    ASSERT_TRUE(SaveTiff(f, b, c.Setup));
    EXPECT_EQ("", Problems(f));
    // stderr is merged in, so if the label is missing, the failure message shows whatever tiffinfo
    // complained about.
    const std::string info = RunOutput("tiffinfo '" + f + "' 2>&1");
    EXPECT_NE(std::string::npos, info.find("Photometric Interpretation")) << info;

    TIEBitmap back;
    // The first load only has to succeed. The second fills `p`, whose photometric and compression
    // are checked against the row; its return value is not checked.
    ASSERT_TRUE(LoadTiff(f, back));
    TIOParams p;
    LoadTiff(f, back, &p);
    EXPECT_EQ(c.Photometric, IETIFFPhotometricToTag(p.TIFF_PhotometInterpret()));
    EXPECT_EQ(c.Compression, IETIFFCompressionToTag(p.TIFF_Compression()));
    Rgb orig = FromBitmap(b), mine = FromBitmap(back);
    // Palette pages quantise; their truth is our own decoding, which the peers must then match.
    if (c.Tolerance >= 0) {
      Diff d = Compare(orig, mine);
      EXPECT_LE(d.max, std::max(c.Tolerance, 0)) << "our reading of our file";
      // The lossy bound on max is loose (up to 80), so the mean keeps the picture close overall.
      if (c.Tolerance > 0) {
        EXPECT_LT(d.mean, 6.0);
      }
    }
    // libtiff decodes the file into an uncompressed one, which we read.
    const std::string plain = dir.file(std::string(c.Name) + "-plain.tif");
    // Because the copy is uncompressed, reading it tests libtiff's decoding of the compressed data
    // and not ours.
    ASSERT_EQ(0, std::system(("tiffcp -c none '" + f + "' '" + plain + "' 2>/dev/null").c_str()));
    TIEBitmap viaLibtiff;
    ASSERT_TRUE(LoadTiff(plain, viaLibtiff));
    Diff dl = Compare(mine, FromBitmap(viaLibtiff));
    // Lossless and palette rows must match libtiff exactly; lossy rows allow 2 for rounding
    // differences between decoders.
    EXPECT_LE(dl.max, c.Tolerance > 0 ? 2 : 0) << "libtiff's reading";
    reqs.push_back({f, 0});
    expected.push_back(mine);
    // Palette rows (-1) become 0 here as well, so Pillow has to reproduce our quantised pixels
    // exactly.
    tolerance.push_back(c.Tolerance > 0 ? 2 : 0);
  }
  auto pil = PillowDecode(reqs, dir.path());
  for (size_t i = 0; i < reqs.size(); ++i) {
    Diff d = Compare(expected[i], pil[i]);
    // Compare gives a negative max when the two pictures cannot be compared, for example when
    // Pillow returned nothing of the right size.
    EXPECT_GE(d.max, 0) << reqs[i].file << ": Pillow could not read it";
    EXPECT_LE(d.max, tolerance[i]) << reqs[i].file;
  }
}

// The alpha falls by 3 per column, from 255 at x=0 to 66 at x=63, so every value fits in a byte
// without wrapping. Colour and alpha must then match Pillow exactly.
TEST(TiffPeers, AlphaPageReadsInPillow) {
  std::string why;
  if (Skip(why)) GTEST_SKIP() << why;
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) b.AlphaChannel()->Pixels_ie8(x, y) = uint8_t(255 - x * 3);
  const std::string f = dir.file("rgba.tif");
  ASSERT_TRUE(SaveTiff(f, b, [](TIOParams& p) { p.SetSamplesPerPixel(2); }));
  EXPECT_EQ("", Problems(f));
  auto pil = PillowDecode({{f, 0}}, dir.path());
  Rgb o = FromBitmap(b);
  EXPECT_EQ(0, Compare(o, pil[0]).max);
  EXPECT_EQ(o.alpha, pil[0].alpha);
}

// ---------------------------------------------------------------------------------------------
// Files libtiff and ImageMagick write

struct PeerCase {
  // Pasted unquoted into the tiffcp command line.
  const char* Options;
  // Chooses which reference file tiffcp recodes.
  TIEPixelFormat Source;
  int Tolerance;
};

// Six reference pages, one per pixel format, are written by our codec; tiffcp recodes them with
// each option set, and our reading of the result is checked against the source or, for lossy
// pages, against libtiff.
TEST(TiffPeers, FilesTiffcpWritesLoadWithTheRightPixels) {
  std::string why;
  if (Skip(why)) GTEST_SKIP() << why;
  testutil::TempDir dir;
  const PeerCase cases[] = {
      {"-c none", ie24RGB, 0},
      {"-c lzw", ie24RGB, 0},
      {"-c lzw:2", ie24RGB, 0},
      {"-c zip", ie24RGB, 0},
      {"-c zip:2", ie24RGB, 0},
      {"-c packbits", ie24RGB, 0},
      {"-r 16 -c jpeg", ie24RGB, 80},
      {"-r 32 -c jpeg:r", ie24RGB, 40},
      {"-B -c lzw:2", ie24RGB, 0},
      {"-r 1", ie24RGB, 0},
      {"-t -w 64 -l 32", ie24RGB, 0},
      {"-t -c zip:2", ie24RGB, 0},
      {"-t -c jpeg", ie24RGB, 80},
      {"-p separate", ie24RGB, 0},
      {"-p separate -c lzw:2", ie24RGB, 0},
      {"-t -p separate -c packbits", ie24RGB, 0},
      {"-8", ie24RGB, 0},
      {"-8 -B -t -c lzw", ie24RGB, 0},
      {"-c lzw:2", ie48RGB, 0},
      {"-B -c zip:2", ie48RGB, 0},
      {"-B -t -c lzw:2", ie48RGB, 0},
      {"-c lzw:2", ie16g, 0},
      {"-B -c zip", ie32f, 0},
      {"-c packbits", ieCMYK, 1},
      {"-c g3", ie1g, 0},
      {"-c g3:2d", ie1g, 0},
      {"-c g3:2d:fill", ie1g, 0},
      {"-c g3:fill", ie1g, 0},
      {"-c g4", ie1g, 0},
      {"-f lsb2msb -c g4", ie1g, 0},
      {"-f lsb2msb -c g3:2d", ie1g, 0},
      {"-c lzw", ie1g, 0},
      {"-c zip", ie1g, 0},
      {"-c packbits -r 7", ie1g, 0},
      {"-t -c g4", ie1g, 0},
  };
  // Keyed by pixel format, so each reference is written once and every case with that source
  // reuses the file and its truth.
  std::map<TIEPixelFormat, std::string> refs;
  std::map<TIEPixelFormat, Rgb> truth;
  for (TIEPixelFormat pf : {ie24RGB, ie48RGB, ie16g, ie32f, ieCMYK, ie1g}) {
    TIEBitmap b;
    MakePicture(b, 259, 181, pf, 9);
    const std::string f = dir.file("ref" + std::to_string(int(pf)) + ".tif");
    std::function<void(TIOParams&)> setup;
    // For ie24RGB, ie48RGB and ieCMYK the setup is left empty, and the default layout is saved.
    if (pf == ie1g) setup = [](TIOParams& p) { Bilevel(p, ioTIFF_UNCOMPRESSED); };
    if (pf == ie16g) setup = [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(16); };
    if (pf == ie32f) setup = [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(32); };
    ASSERT_TRUE(SaveTiff(f, b, setup));
    refs[pf] = f;
    truth[pf] = FromBitmap(b);
  }
  // Gives each case its own output file name.
  int n = 0;
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(std::string(c.Options) + " pf " + std::to_string(int(c.Source)));
    const std::string out = dir.file("peer" + std::to_string(n++) + ".tif");
    ASSERT_EQ(0, std::system(
                     ("tiffcp " + std::string(c.Options) + " " + refs[c.Source] + " " + out + " 2>/dev/null")
                         .c_str()));
    TIEBitmap b;
    ASSERT_TRUE(LoadTiff(out, b));
    Diff d = Compare(truth[c.Source], FromBitmap(b));
    // CMYK has a nonzero tolerance but is still compared with the source, so only the JPEG rows
    // (tolerance 80 or 40) continue to the lossy path.
    if (c.Tolerance == 0 || c.Source == ieCMYK) {
      EXPECT_LE(d.max, c.Tolerance);
      continue;
    }
    // Lossy pages: the truth is libtiff's own decoding, written out uncompressed.
    EXPECT_LT(d.mean, 8.0);
    const std::string plain = out + ".plain.tif";
    ASSERT_EQ(0, std::system(("tiffcp -c none " + out + " " + plain + " 2>/dev/null").c_str()));
    TIEBitmap lib;
    ASSERT_TRUE(LoadTiff(plain, lib));
    EXPECT_LE(Compare(FromBitmap(lib), FromBitmap(b)).max, 2);
  }
}

// JPEG pages whose components are not grey, RGB or CMYK alone: grey with alpha (two components),
// RGB with alpha (four components that are not CMYK), chunky and planar, as tiffcp and Pillow write
// them. Each must read as libtiff reads it (its decoding written out uncompressed by tiffcp), alpha
// included, and stay close to the source picture.
TEST(TiffPeers, JpegPagesWithAlphaReadAsLibtiffReadsThem) {
  std::string why;
  if (Skip(why)) GTEST_SKIP() << why;
  testutil::TempDir dir;
  {
    // The stream is a temporary that is closed at the end of this statement, so make.py is
    // complete before python runs it.
    std::ofstream(dir.file("make.py"))
        << "import numpy as np\nfrom PIL import Image\n"
           "y, x = np.mgrid[0:48, 0:72]\n"
           "a = np.where(x < 12, 0, 90 + 2 * y)\n"
           "rgba = np.dstack([(x*3)%256, (y*5)%256, 128 + (x-y), a]).astype('uint8')\n"
           "la = rgba[:, :, [0, 3]]\n"
           "Image.fromarray(rgba, 'RGBA').save('rgba.tif')\n"
           "Image.fromarray(la, 'LA').save('la.tif')\n"
           "Image.fromarray(rgba, 'RGBA').save('pil-rgba.tif', compression='jpeg')\n"
           "Image.fromarray(la, 'LA').save('pil-la.tif', compression='jpeg')\n";
  }
  // Running from the temporary directory makes the script's relative file names land there.
  ASSERT_EQ(0, std::system(("cd " + dir.path() + " && /usr/bin/python3 make.py").c_str()));
  struct Case {
    const char* source;
    // When `pillowFile` is set, that JPEG file is read as written by Pillow and tiffcp does not
    // run.
    const char* options;  // tiffcp's, or empty for Pillow's own file
    const char* pillowFile;
  } cases[] = {
      {"la.tif", "-r 16 -c jpeg", nullptr},
      {"la.tif", "-r 16 -c jpeg -p separate", nullptr},
      {"la.tif", "-t -w 32 -l 32 -c jpeg", nullptr},
      {"rgba.tif", "-r 16 -c jpeg:r", nullptr},
      {"rgba.tif", "-r 16 -c jpeg:r -p separate", nullptr},
      {"la.tif", "", "pil-la.tif"},
      {"rgba.tif", "", "pil-rgba.tif"},
  };
  // Counts only the tiffcp cases, because only they need a fresh output name.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + (c.pillowFile ? "Pillow" : c.options));
    std::string file =
        c.pillowFile ? dir.file(c.pillowFile) : dir.file("peer" + std::to_string(n++) + ".tif");
    if (!c.pillowFile) {
      ASSERT_EQ(0, std::system(("tiffcp " + std::string(c.options) + " " + dir.file(c.source) + " " + file +
                                " 2>/dev/null")
                                   .c_str()));
    }
    // Even Pillow's own files go through tiffcp, so every case has libtiff's reading to compare
    // with.
    const std::string plain = file + ".plain.tif";
    ASSERT_EQ(0, std::system(("tiffcp -c none " + file + " " + plain + " 2>/dev/null").c_str()));
    TIEBitmap ours, lib, source;
    // TIEIO is used directly, so a refusal shows the codec's failure message.
    TIEIO io;
    io.SetAttachedIEBitmap(&ours);
    ASSERT_TRUE(io.LoadFromFile(file, ftTIFF)) << io.LastFailure().Message;
    ASSERT_TRUE(LoadTiff(plain, lib));
    // The uncompressed la.tif or rgba.tif, used for the closeness check.
    ASSERT_TRUE(LoadTiff(dir.file(c.source), source));
    const Rgb o = FromBitmap(ours), l = FromBitmap(lib), s = FromBitmap(source);
    EXPECT_LE(Compare(l, o).max, 1);
    // The alpha must actually be read, and have as many values as libtiff's, before the per-value
    // loop can index both.
    ASSERT_FALSE(o.alpha.empty());
    ASSERT_EQ(o.alpha.size(), l.alpha.size());
    int alphaDiff = 0;
    for (size_t i = 0; i < o.alpha.size(); ++i)
      alphaDiff = std::max(alphaDiff, std::abs(o.alpha[i] - l.alpha[i]));
    EXPECT_LE(alphaDiff, 1);
    // Besides agreeing with libtiff, the JPEG page must stay near the uncompressed source.
    EXPECT_LT(Compare(s, o).mean, 4.0);
  }
}

// A JPEG-compressed YCbCr page in separate planes: no peer reads it (libtiff, ImageMagick and
// Pillow all refuse tiffcp's file), and reading the planes as they come would give wrong colours,
// so it is refused as unsupported, not blamed on damage.
TEST(TiffPeers, JpegYCbCrInSeparatePlanesIsRefusedAsUnsupported) {
  std::string why;
  if (Skip(why)) GTEST_SKIP() << why;
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 64, 48);
  ASSERT_TRUE(SaveTiff(dir.file("rgb.tif"), b, nullptr));
  const std::string file = dir.file("ycbcr-planes.tif");
  ASSERT_EQ(0, std::system(("tiffcp -r 16 -c jpeg -p separate " + dir.file("rgb.tif") + " " + file +
                            " >/dev/null 2>&1")
                               .c_str()));
  // Confirms that tiffcp really wrote planar data, so the refusal below is about that layout.
  ASSERT_NE(RunOutput("tiffinfo " + file).find("separate image planes"), std::string::npos);
  TIEBitmap out;
  TIEIO io;
  io.SetAttachedIEBitmap(&out);
  EXPECT_FALSE(io.LoadFromFile(file, ftTIFF));
  // The kind must be Unsupported, not Corrupt; the message must name the layout.
  EXPECT_EQ(io.LastFailure().Kind, TIEFailureKind::Unsupported);
  EXPECT_NE(io.LastFailure().Message.find("separate planes"), std::string::npos) << io.LastFailure().Message;
}

// FillOrder 2 reverses the bits of every stored byte whatever the sample width, as libtiff reads
// it: a 16-bit grey page written that way by tiffcp reads as libtiff's own rewrite in FillOrder 1.
TEST(TiffPeers, FillOrderTwoWithSixteenBitSamplesReadsAsLibtiffReadsIt) {
  // Only libtiff's tools and ImageMagick are needed, not Pillow, so Skip is not used.
  if (!HaveLibtiffTools() || !testutil::HaveTool("convert"))
    GTEST_SKIP() << "libtiff tools and ImageMagick are needed";
  testutil::TempDir dir;
  const std::string plain = dir.file("g16.tif"), reversed = dir.file("fo2.tif"), back = dir.file("back.tif");
  // The `&&` chain makes any failing step give a nonzero status: the gradient is written,
  // rewritten with lsb2msb fill order, and then rewritten back.
  ASSERT_EQ(std::system(("convert -size 37x5 gradient: -depth 16 -compress none " + plain +
                         " && tiffcp -f lsb2msb " + plain + " " + reversed + " && tiffcp -f msb2lsb " +
                         reversed + " " + back)
                            .c_str()),
            0);
  // Confirms the rewritten file really declares the reversed fill order.
  ASSERT_NE(RunOutput("tiffinfo " + reversed).find("lsb-to-msb"), std::string::npos);
  TIEBitmap a, b;
  // Keeps the samples at 16 bits instead of converting them, which the assertions just below
  // require.
  const auto native = [](TIOParams& p) { p.SetNativePixelFormat(true); };
  ASSERT_TRUE(LoadTiff(reversed, a, nullptr, 0, native));
  ASSERT_TRUE(LoadTiff(back, b, nullptr, 0, native));
  ASSERT_EQ(a.PixelFormat(), ie16g);
  ASSERT_EQ(b.PixelFormat(), ie16g);
  bool same = a.Width() == b.Width() && a.Height() == b.Height();
  for (int y = 0; same && y < a.Height(); ++y)
    same = std::memcmp(a.Scanline(y), b.Scanline(y), size_t(a.Width()) * 2) == 0;
  EXPECT_TRUE(same);
  // And the values are the gradient's, not bit-reversed bytes: the top row is white.
  EXPECT_EQ(a.Pixels_ie16g(0, 0), 65535);
}

// Each ImageMagick variant of one reference page must load within 1 of it. A three-page file then
// checks that pages are chosen by index.
TEST(TiffPeers, FilesImageMagickWritesLoad) {
  std::string why;
  if (Skip(why)) GTEST_SKIP() << why;
  if (!testutil::HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is needed";
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 150, 100);
  const std::string ref = dir.file("ref.tif");
  ASSERT_TRUE(SaveTiff(ref, b, nullptr));
  const Rgb truth = FromBitmap(b);
  // Each entry has exactly one %s, which the output path replaces.
  const char* cases[] = {
      "TIFF64:%s",                            // BigTIFF
      "-compress LZW -endian MSB TIFF64:%s",  // BigTIFF, big-endian
      "-compress Zip -define tiff:tile-geometry=64x64 %s",
      "-compress RLE %s",
      "-depth 16 -compress LZW %s",
  };
  for (const char* c : cases) {
    char opts[256];
    // All cases write the same name, so each conversion overwrites the previous one.
    const std::string out = dir.file("im.tif");
    std::snprintf(opts, sizeof opts, c, out.c_str());
    ASSERT_EQ(0, std::system(("convert " + ref + " " + opts + " 2>/dev/null").c_str())) << c;
    TIEBitmap x;
    TIOParams p;
    ASSERT_TRUE(LoadTiff(out, x, &p)) << c;
    EXPECT_LE(Compare(truth, FromBitmap(x)).max, 1) << c;
  }
  // Several pages in one file, each read by its index.
  const std::string multi = dir.file("multi.tif");
  // Page 0 is the reference, page 1 its negative and page 2 a monochrome version; the parentheses
  // are escaped for the shell.
  ASSERT_EQ(0, std::system(("convert " + ref + " \\( " + ref + " -negate \\) \\( " + ref +
                            " -monochrome \\) -compress LZW " + multi + " 2>/dev/null")
                               .c_str()));
  TIEBitmap p1, p2;
  TIOParams q;
  // The last page is loaded first, and the image count is read from the params filled by that
  // load.
  ASSERT_TRUE(LoadTiff(multi, p2, &q, 2));
  EXPECT_EQ(3, q.ImageCount());
  for (int x = 0; x < 150; x += 7) {
    const TRGB c = p2.GetPixelRGB(x, 50);
    // Monochrome pixels must be pure black or pure white and grey.
    EXPECT_TRUE((c.r == 0 || c.r == 255) && c.r == c.g && c.g == c.b);
  }
  ASSERT_TRUE(LoadTiff(multi, p1, nullptr, 1));
  // Page 1 is the negative, so each channel is 255 minus the source's; a red of 200 at (10,10)
  // must read 55.
  EXPECT_EQ(255 - truth.at(10, 10)[0], p1.GetPixelRGB(10, 10).r);
  EXPECT_EQ(255 - truth.at(140, 90)[2], p1.GetPixelRGB(140, 90).b);
}

// ---------------------------------------------------------------------------------------------
// The shared corpus

TEST(TiffPeers, CorpusFilesLoadAsPillowSeesThem) {
  // Every corpus file's first and last page is decoded by us and by Pillow, then compared in a
  // single pass.
  SKIP_WITHOUT_CORPUS("tif");
  if (!HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL and numpy is needed";
  testutil::TempDir dir;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir("tif")))
    files.push_back(e.path());
  // Sorted so that items, and therefore failure messages, come in the same order on every run.
  std::sort(files.begin(), files.end());
  struct Item {
    std::string file;
    int page;
    Rgb ours;
    bool loaded;
    // Taken from the page's own params; `turned` is filled only when this is not 1.
    int orientation;
    TIOTIFFCompression compression;
    Rgb turned;  // the same page with the orientation applied
  };
  std::vector<Item> items;
  for (const auto& f : files) {
    const std::string name = std::filesystem::path(f).filename();
    TIEBitmap b;
    TIOParams p;
    const bool ok = LoadTiff(f, b, &p);
    // A failed load may report no pages, so page 0 is still tried and recorded.
    const int pages = std::max(1, p.ImageCount());
    // The first page and the last one: a page found by walking the whole chain.
    for (int page : pages > 1 ? std::vector<int>{0, pages - 1} : std::vector<int>{0}) {
      // Page 0 reuses the results of the load above; other pages are loaded again below with their
      // index.
      Item it{f, page, {}, ok, p.TIFF_Orientation(), p.TIFF_Compression(), {}};
      if (page > 0) {
        TIEBitmap bp;
        TIOParams pp;
        it.loaded = LoadTiff(f, bp, &pp, page);
        it.ours = FromBitmap(bp);
        it.orientation = pp.TIFF_Orientation();
        it.compression = pp.TIFF_Compression();
      } else {
        it.ours = FromBitmap(b);
      }
      // A second load with the orientation applied, used when the page as stored does not match
      // the size of Pillow's decoding.
      if (it.loaded && it.orientation != 1) {
        TIEBitmap t;
        LoadTiff(f, t, nullptr, page, [](TIOParams& q) { q.SetTIFF_EnableAdjustOrientation(true); });
        it.turned = FromBitmap(t);
      }
      items.push_back(std::move(it));
    }
  }
  std::vector<PillowRequest> reqs;
  for (const auto& it : items) reqs.push_back({it.file, it.page});
  auto pil = PillowDecode(reqs, dir.path());
  int compared = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    const std::string name =
        std::filesystem::path(it.file).filename().string() + "#" + std::to_string(it.page);
    // For files with these name prefixes, only the loading itself is tested.
    const bool crashFile =
        name.rfind("crash-", 0) == 0 || name.rfind("oom-", 0) == 0 || name.rfind("libtiff_", 0) == 0;
    const int comp = IETIFFCompressionToTag(it.compression);
    // Checked before the skip below, so these pages must fail to load even when Pillow reads them.
    if (it.compression == ioTIFF_UNKNOWN) {
      // LZMA and WebP strips are not ours to decode: the load must say so.
      EXPECT_FALSE(it.loaded) << name;
      continue;
    }
    // A width of 0 means Pillow produced nothing to compare with.
    if (pil[i].w == 0 || crashFile) continue;  // nothing to compare with; loading it was the test
    ASSERT_TRUE(it.loaded) << name;
    const bool jpeg = comp == COMPRESSION_JPEG || comp == COMPRESSION_OJPEG;
    Diff d = Compare(it.ours, pil[i]);
    // Falls back to the turned page only when the stored one could not be compared at all.
    if (d.max < 0 && !it.turned.px.empty()) d = Compare(it.turned, pil[i]);
    ASSERT_GE(d.max, 0) << name << ": size differs from Pillow's " << pil[i].w << "x" << pil[i].h;
    if (jpeg) {
      // Libtiff upsamples old-style JPEG chroma itself; the JPEG library's smoother upsampling
      // differs on edges by design.
      EXPECT_LT(d.mean, 0.5) << name;
    } else {
      EXPECT_LE(d.max, 2) << name;
    }
    if (!pil[i].alpha.empty() && !it.ours.alpha.empty()) {
      int amax = 0;
      for (size_t k = 0; k < pil[i].alpha.size(); ++k)
        amax = std::max(amax, std::abs(pil[i].alpha[k] - it.ours.alpha[k]));
      EXPECT_LE(amax, 1) << name << " alpha";
    }
    ++compared;
  }
  // At least 40 items must really be compared, so a corpus that is mostly skipped cannot pass.
  EXPECT_GE(compared, 40);
}

}  // namespace
