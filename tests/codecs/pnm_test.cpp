// Portable anymap codec: every variant written and read back, files of ImageMagick, netpbm and
// Pillow read pixel for pixel as ImageMagick reads them, our files read by those peers, the
// parameters, and damaged, cut and oversized files failing with their reason.
#include <gtest/gtest.h>

#include "codecs/pnm/pnm_codec.h"
#include "format_test_util.h"
#include "platform/ieglobalsettings.h"

using namespace formats;

namespace {

// Runs the PNM stream reader over the bytes through the shared Decode helper. The tests then read
// its aborted flag, failure, bitmap and the parameters the reader filled in.
std::unique_ptr<Decoded> Load(const std::string& bytes) { return Decode(IEReadPnmStream, bytes); }

// Sets only the format and the plain flag, so everything else comes from the codec's defaults.
// Plain is false unless asked, which gives the binary magics P4, P5 and P6.
std::string Save(TIEBitmap& bmp, TIOPXMFormat format, bool plain = false) {
  TIOParams params;
  params.SetPXM_Format(format);
  params.SetPXM_Plain(plain);
  return Encode(IEWritePnmStream, bmp, params);
}

// One row of the test matrix: the source pixel format and alpha, what the writer is asked for, and
// the two magic bytes the file must start with.
struct Variant {
  TIEPixelFormat pf;
  bool alpha;
  TIOPXMFormat format;
  bool plain;
  const char* magic;
};

// There are seventeen rows. Every row with alpha is written as PAM (P7), and the plain flag
// appears only with PBM, PGM and PPM.
const Variant kVariants[] = {
    {ie1g, false, ioPXM_PBM, false, "P4"},    {ie1g, false, ioPXM_PBM, true, "P1"},
    {ie1g, false, ioPXM_PAM, false, "P7"},    {ie1g, true, ioPXM_PAM, false, "P7"},
    {ie8g, false, ioPXM_PGM, false, "P5"},    {ie8g, false, ioPXM_PGM, true, "P2"},
    {ie8g, true, ioPXM_PAM, false, "P7"},     {ie16g, false, ioPXM_PGM, false, "P5"},
    {ie16g, false, ioPXM_PGM, true, "P2"},    {ie16g, true, ioPXM_PAM, false, "P7"},
    {ie24RGB, false, ioPXM_PPM, false, "P6"}, {ie24RGB, false, ioPXM_PPM, true, "P3"},
    {ie24RGB, false, ioPXM_PAM, false, "P7"}, {ie24RGB, true, ioPXM_PAM, false, "P7"},
    {ie48RGB, false, ioPXM_PPM, false, "P6"}, {ie48RGB, false, ioPXM_PPM, true, "P3"},
    {ie48RGB, true, ioPXM_PAM, false, "P7"},
};

void MakeVariantPicture(TIEBitmap& bmp, const Variant& v) {
  // 29 is not a multiple of 8, so each 1-bit row ends part way through a byte.
  MakePicture(bmp, v.pf, 29, 13, v.alpha);
  // Black-and-white alpha has one bit: only fully opaque and fully transparent survive.
  if (v.alpha && v.pf == ie1g)
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 29; ++x) bmp.Alpha(x, y) = ((x + y) % 3) ? 255 : 0;
}

// Each variant is written, its magic checked, read back and compared pixel for pixel. The plain
// flag must also come back in the read parameters.
TEST(PnmCodec, EveryVariantRoundTripsExactly) {
  for (const Variant& v : kVariants) {
    // All variants share one test, so this labels any failure with the magic, the pixel format
    // number and the alpha state.
    SCOPED_TRACE(std::string(v.magic) + " pf " + std::to_string(v.pf) + (v.alpha ? " alpha" : ""));
    TIEBitmap src;
    MakeVariantPicture(src, v);
    const std::string bytes = Save(src, v.format, v.plain);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), v.magic);
    auto d = Load(bytes);
    // ASSERT ends this pass at a failed read, so the pixel comparison never runs on an aborted
    // bitmap.
    ASSERT_FALSE(d->aborted) << d->failure.Message;
    EXPECT_TRUE(SamePixels(src, d->bmp));
    EXPECT_EQ(d->params.PXM_Plain(), v.plain);
  }
}

TEST(PnmCodec, OurFilesReadTheSameInImageMagickAndPillow) {
  if (!testutil::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  testutil::TempDir dir;
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(std::string(v.magic) + " pf " + std::to_string(v.pf) + (v.alpha ? " alpha" : ""));
    TIEBitmap src;
    MakeVariantPicture(src, v);
    // The same path is overwritten on each pass, so each peer read sees only the current variant.
    const std::string file = dir.file("ours.pnm");
    WriteFile(file, Save(src, v.format, v.plain));
    bool ok = false;
    const auto magick = MagickRGBA(file, &ok);
    ASSERT_TRUE(ok);
    // ImageMagick scales 16-bit samples to 8 bits by rounding; we take the high byte.
    EXPECT_LE(MaxDifference(RGBA8(src), magick), (v.pf == ie16g || v.pf == ie48RGB) ? 1 : 0);
    // Pillow is held to exact equality, so it is only asked about non-PAM files with samples of 8
    // bits or fewer.
    if (jpegpng::HavePillow() && v.format != ioPXM_PAM && v.pf != ie16g && v.pf != ie48RGB)
      EXPECT_EQ(RGBA8(src), PillowRGBA(file));
  }
}

// Peer files: a test picture made by Pillow, turned into each variant by ImageMagick, netpbm and
// Pillow; our decoding must match ImageMagick's decoding of the same file.
TEST(PnmCodec, PeerWrittenFilesMatchImageMagicksDecoding) {
  // Pillow draws the source, ImageMagick and netpbm convert it, and ImageMagick is the reference
  // decoder, so all three are needed.
  if (!testutil::HaveTool("convert") || !testutil::HaveTool("pgmramp") || !jpegpng::HavePillow())
    GTEST_SKIP() << "ImageMagick, netpbm or Pillow is missing";
  testutil::TempDir dir;
  bool ok = false;
  // Writes a 41 by 23 RGBA pattern as src.png. From the same array it also writes Pillow's own
  // PPM, its PGM of the first channel, and its PBM of that channel above 128.
  jpegpng::Python(
      "import numpy as np\nfrom PIL import Image\n"
      "y, x = np.mgrid[0:23, 0:41]\n"
      "a = np.dstack([(x*6)%256, (y*11)%256, (x*y)%256, (x*3+y*7)%256]).astype('uint8')\n"
      "Image.fromarray(a, 'RGBA').save('" +
          dir.file("src.png") + "')\nImage.fromarray(a[:,:,:3], 'RGB').save('" + dir.file("pil.ppm") +
          "')\nImage.fromarray(a[:,:,0], 'L').save('" + dir.file("pil.pgm") +
          "')\nImage.fromarray(a[:,:,0] > 128).save('" + dir.file("pil.pbm") + "')\n",
      &ok);
  ASSERT_TRUE(ok);
  const std::string src = dir.file("src.png");
  // Each command gets the output path appended. After a convert command the path is its output
  // argument, and the netpbm pipelines end in a redirect to it. The odd-maxval files use largest
  // values 1000 and 4000.
  const std::pair<const char*, std::string> makers[] = {
      {"p1.pbm", "convert " + src + " -threshold 50% -compress none "},
      {"p4.pbm", "convert " + src + " -threshold 50% "},
      {"p2.pgm", "convert " + src + " -colorspace gray -compress none "},
      {"p5.pgm", "convert " + src + " -colorspace gray "},
      {"p3.ppm", "convert " + src + " -alpha off -compress none "},
      {"p6.ppm", "convert " + src + " -alpha off "},
      {"p6-16.ppm", "convert " + src + " -alpha off -depth 16 "},
      {"rgba.pam", "convert " + src + " "},
      {"rgb.pam", "convert " + src + " -alpha off "},
      {"gray.pam", "convert " + src + " -alpha off -colorspace gray "},
      {"graya.pam", "convert " + src + " -colorspace gray "},
      {"odd-maxval.pgm", "pgmramp -diagonal 37 19 | pnmdepth 1000 >"},
      {"odd-maxval.ppm", "pgmramp -lr 37 19 | pgmtoppm red-blue | pnmdepth 4000 >"},
      {"netpbm-bw.pam", "pbmmake -gray 17 9 | pamtopam >"},
      {"netpbm-plain.ppm", "pgmramp -lr 17 9 | pgmtoppm green | pnmtoplainpnm >"},
  };
  std::vector<std::string> files = {"pil.ppm", "pil.pgm", "pil.pbm"};
  for (const auto& [name, cmd] : makers) {
    // Stderr is discarded. A non-zero exit stops the test and prints the failing command.
    ASSERT_EQ(std::system((cmd + " " + dir.file(name) + " 2>/dev/null").c_str()), 0) << cmd;
    files.push_back(name);
  }
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    auto d = Load(ReadFile(path));
    ASSERT_FALSE(d->aborted) << d->failure.Message;
    const auto magick = MagickRGBA(path, &ok);
    ASSERT_TRUE(ok);
    // Other largest values than 1, 255 and 65535 are scaled: we round once, ImageMagick twice
    // (to its 16-bit quantum, then to 8 bits), so those may differ by one.
    EXPECT_LE(MaxDifference(RGBA8(d->bmp), magick), name.find("odd") == 0 ? 1 : 0);
  }
}

// With a largest value of 65535 each sample takes two bytes, most significant first, so 0x12 then
// 0x34 make the red sample 0x1234.
TEST(PnmCodec, SixteenBitSamplesAreKeptExactly) {
  // Two pixels of 16-bit RGB, big endian, read into ie48RGB without loss.
  const std::string bytes =
      std::string("P6\n2 1\n65535\n") + std::string("\x12\x34\x56\x78\x9a\xbc\x00\x01\xff\xfe\x80\x00", 12);
  auto d = Load(bytes);
  ASSERT_FALSE(d->aborted);
  ASSERT_EQ(d->bmp.PixelFormat(), ie48RGB);
  EXPECT_EQ(d->bmp.Pixels_ie48RGB(0, 0), (TRGB48{0x1234, 0x5678, 0x9abc}));
  EXPECT_EQ(d->bmp.Pixels_ie48RGB(1, 0), (TRGB48{0x0001, 0xfffe, 0x8000}));
  EXPECT_EQ(d->params.BitsPerSample(), 16);
}

TEST(PnmCodec, ParametersChooseTheVariantByName) {
  TIEBitmap src;
  MakePicture(src, ie24RGB, 5, 4, false);
  // A case is a list of parameters set by name, a file name, and the magic the written file must
  // begin with.
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string filename;
    const char* magic;
  } cases[] = {
      {{}, "", "P6"},
      {{{"PXM_Plain", "true"}}, "", "P3"},
      {{{"PXM_Format", "ioPXM_PAM"}}, "", "P7"},
      {{{"PXM_Format", "ioPXM_PGM"}}, "", "P5"},
      {{{"PXM_Format", "ioPXM_PBM"}, {"PXM_Plain", "true"}}, "", "P1"},
      {{}, "/tmp/out.pam", "P7"},
      {{}, "/tmp/out.PGM", "P5"},
  };
  // With nothing set, a 24-bit picture is written as P6. A file name alone chooses the format by
  // its extension in either case, as .PGM giving P5 shows.
  for (const Case& c : cases) {
    TIOParams params;
    // Every name and value must be accepted, or the case would silently test the defaults.
    for (const auto& [name, value] : c.set) ASSERT_TRUE(IOParamsSetByName(params, name, value));
    params.SetFilename(c.filename);
    const std::string bytes = Encode(IEWritePnmStream, src, params);
    EXPECT_EQ(bytes.substr(0, 2), c.magic) << c.filename;
  }
  // Comments travel both ways.
  TIOParams params;
  // A comment set on writing must be the only one found on reading, with its text unchanged.
  params.PXM_CommentsRef() = {"made by a test"};
  auto d = Load(Encode(IEWritePnmStream, src, params));
  ASSERT_EQ(d->params.PXM_Comments().size(), 1u);
  EXPECT_EQ(d->params.PXM_Comments()[0], "made by a test");
}

TEST(PnmCodec, DamagedFilesFailWithTheirReason) {
  struct Case {
    const char* what;
    std::string bytes;
    TIEFailureKind kind;
  } cases[] = {
      {"not a magic", "PX\n1 1\n255\n\0", TIEFailureKind::Corrupt},
      {"largest value 0", std::string("P5\n2 2\n0\n\0\0\0\0", 13), TIEFailureKind::Corrupt},
      {"largest value too big", "P5\n1 1\n70000\n\0\0", TIEFailureKind::Corrupt},
      {"no size", "P6\n# only a comment\n", TIEFailureKind::Corrupt},
      {"PAM without ENDHDR", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", TIEFailureKind::CutShort},
      {"PAM depth against tuple", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\1\2",
       TIEFailureKind::Corrupt},
      {"PAM unknown depth", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 7\nMAXVAL 255\nENDHDR\n1234567",
       TIEFailureKind::Corrupt},
      {"plain sample over the largest value", "P3\n1 1\n255\n300 0 0\n", TIEFailureKind::Corrupt},
      {"plain sample not a number", "P2\n2 1\n255\n1 x\n", TIEFailureKind::Corrupt},
      {"no samples at all", "P5\n4 4\n255\n", TIEFailureKind::CutShort},
      {"zero width", "P5\n0 4\n255\n", TIEFailureKind::Corrupt},
      {"declared far beyond its bytes", "P6\n100000 100000\n255\n\1\2\3", TIEFailureKind::OverBudget},
      {"plain, declared far beyond its bytes", "P1\n30000 30000\n0101", TIEFailureKind::OverBudget},
  };
  // Each input must abort with its kind and a non-empty message. The kinds are CutShort where the
  // header or data end early, Corrupt for an invalid value, and OverBudget where the declared size
  // is far beyond what the bytes could fill.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Load(c.bytes);
    EXPECT_TRUE(d->aborted);
    EXPECT_EQ(d->failure.Kind, c.kind) << d->failure.Message;
    EXPECT_FALSE(d->failure.Message.empty());
    // An over-budget refusal must leave the bitmap empty.
    if (c.kind == TIEFailureKind::OverBudget) EXPECT_TRUE(d->bmp.IsEmpty());
  }
}

TEST(PnmCodec, CutFileLoadsItsRowsAndWarns) {
  std::string bytes = "P5\n4 4\n255\n";
  // These are nine bytes of a 4 by 4 grey picture: rows 0 and 1 complete and one byte of row 2.
  bytes += std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90", 9);  // two rows and a byte
  auto d = Load(bytes);
  ASSERT_FALSE(d->aborted);
  EXPECT_NE(d->failure.Warning.find("2 of 4"), std::string::npos) << d->failure.Warning;
  // Pixel (3, 1) is the eighth data byte, the last of the second full row.
  EXPECT_EQ(d->bmp.Pixels_ie8(3, 1), 0x80);
  // The lone ninth byte does not make row 2 count, so it reads back as 0 like the rows with no
  // data.
  EXPECT_EQ(d->bmp.Pixels_ie8(0, 2), 0);
}

TEST(PnmCodec, PictureBudgetRefusesBeforeAllocating) {
  // The budget is global, so it is saved and restored around the load that lowers it.
  const int64_t saved = IEGlobalSettings().MaxDecodePixels;
  // 20 by 20 is 400 pixels, four times the limit, although all 400 data bytes are present.
  IEGlobalSettings().MaxDecodePixels = 100;
  auto d = Load("P5\n20 20\n255\n" + std::string(400, '\x7f'));
  // It is restored before any check, so a failing expectation cannot leave later tests with the
  // lowered limit.
  IEGlobalSettings().MaxDecodePixels = saved;
  EXPECT_EQ(d->failure.Kind, TIEFailureKind::OverBudget);
  EXPECT_TRUE(d->bmp.IsEmpty());
  // The same bytes load under the restored limit, which shows that only the budget caused the
  // refusal.
  auto ok = Load("P5\n20 20\n255\n" + std::string(400, '\x7f'));
  EXPECT_FALSE(ok->aborted);
}

}  // namespace
