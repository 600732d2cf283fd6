// Targa codec: every variant written and read back, files of ImageMagick and Pillow and
// hand-made 15/16-bit, mapped-with-alpha, mirrored and row-crossing run-length files read as
// ImageMagick reads them, our files read by the peers, the parameters, and damaged, cut and
// oversized files failing with their reason.
#include <gtest/gtest.h>

#include "codecs/tga/tga_codec.h"
#include "format_test_util.h"

using namespace formats;

namespace {

// Runs the Targa stream reader over the bytes through the shared Decode helper.
std::unique_ptr<Decoded> Load(const std::string& bytes) { return Decode(IEReadTgaStream, bytes); }

// As ImageMagick and Pillow widen five bits.
uint8_t Expand5(int v) { return uint8_t(v * 255 / 31); }

// One row of the test matrix: the source pixel format and alpha, whether it is written as 16-bit
// colour, and the header bytes the file must hold.
struct Variant {
  const char* what;
  TIEPixelFormat pf;
  bool alpha;
  bool sixteen;   // 16-bit true colour (BitsPerSample 5)
  // In the table, 1 is colour-mapped, 2 true colour and 3 grey.
  int imageType;  // uncompressed; +8 when run-length coded
  // This is header byte 16. Grey with alpha uses 16, and both 16-bit colour rows use 16 with or
  // without alpha.
  int pixelBits;
};

// There are seven rows. The 32-bit row is an ie24RGB source with alpha.
const Variant kVariants[] = {
    {"mapped", ie8p, false, false, 1, 8},         {"grey", ie8g, false, false, 3, 8},
    {"grey+alpha", ie8g, true, false, 3, 16},     {"24-bit", ie24RGB, false, false, 2, 24},
    {"32-bit", ie24RGB, true, false, 2, 32},      {"16-bit", ie24RGB, false, true, 2, 16},
    {"16-bit+alpha", ie24RGB, true, true, 2, 16},
};

void MakeVariantPicture(TIEBitmap& bmp, const Variant& v) {
  MakePicture(bmp, v.pf, 31, 17, v.alpha);
  // Runs for the run-length coder to find.
  for (int x = 3; x < 20; ++x)
    if (v.pf == ie24RGB)
      bmp.Pixels_ie24RGB(x, 4) = TRGB{1, 2, 3};
    else
      bmp.Pixels_ie8(x, 4) = 9;
  // 16-bit colour keeps five bits a channel and one alpha bit, so the source is first reduced to
  // values that can come back unchanged.
  if (v.sixteen) {
    // Five bits a channel: only the values the reader expands to survive.
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 31; ++x) {
        TRGB& c = bmp.Pixels_ie24RGB(x, y);
        // Keeps the top five bits and widens them as the reader does. For example 200 >> 3 is 25,
        // and 25 * 255 / 31 is 205, so 200 becomes 205 in the source as well.
        c = TRGB{Expand5(c.b >> 3), Expand5(c.g >> 3), Expand5(c.r >> 3)};
        // Only one alpha bit survives, so alpha takes just 0 and 255, in a checkerboard.
        if (v.alpha) bmp.Alpha(x, y) = ((x + y) & 1) ? 255 : 0;
      }
  }
}

// extra lets a caller add fields such as the extension-area text. Compression, orientation and bit
// depth are always set on it, replacing what it held.
std::string Save(TIEBitmap& bmp, const Variant& v, bool rle, bool topLeft, TIOParams* extra = nullptr) {
  TIOParams local;
  TIOParams& params = extra ? *extra : local;
  params.SetTGA_Compressed(rle);
  params.SetTGA_TopLeft(topLeft);
  // 5 bits per sample asks for 16-bit true colour, and 8 gives the other variants.
  params.SetBitsPerSample(v.sixteen ? 5 : 8);
  return Encode(IEWriteTgaStream, bmp, params);
}

// All seven variants are run uncompressed and run-length coded, bottom-up and top-down: 28 files.
TEST(TgaCodec, EveryVariantRoundTripsExactly) {
  for (const Variant& v : kVariants)
    for (bool rle : {false, true})
      for (bool topLeft : {false, true}) {
        SCOPED_TRACE(std::string(v.what) + (rle ? " rle" : "") + (topLeft ? " top-left" : ""));
        TIEBitmap src;
        MakeVariantPicture(src, v);
        const std::string bytes = Save(src, v, rle, topLeft);
        // The header is 18 bytes, so a shorter file would carry no pixels and make the byte checks
        // below meaningless.
        ASSERT_GT(bytes.size(), 18u);
        // Header byte 2 is the image type, 8 higher when run-length coded, so 24-bit with RLE must
        // be 10.
        EXPECT_EQ(uint8_t(bytes[2]), v.imageType + (rle ? 8 : 0));
        EXPECT_EQ(uint8_t(bytes[16]), v.pixelBits);
        // Bit 0x20 of descriptor byte 17 marks rows stored top first.
        EXPECT_EQ((uint8_t(bytes[17]) & 0x20) != 0, topLeft);
        auto d = Load(bytes);
        ASSERT_FALSE(d->aborted) << d->failure.Message;
        EXPECT_TRUE(SamePixels(src, d->bmp));
        // Mapped pixels compare as indexes, so all 256 palette entries must match too.
        if (v.pf == ie8p)
          for (int i = 0; i < 256; ++i) ASSERT_EQ(d->bmp.GetPalette(i), src.GetPalette(i));
        EXPECT_EQ(d->params.TGA_Compressed(), rle);
      }
}

// A single colour over 300 by 200 gives at least 180000 raw pixel bytes, so the coded file must
// stay under about 9000 bytes.
TEST(TgaCodec, RunLengthCodingShrinksFlatPictures) {
  TIEBitmap flat(300, 200, ie24RGB);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) flat.Pixels_ie24RGB(x, y) = TRGB{10, 20, 30};
  // kVariants[3] is the 24-bit row without alpha.
  const Variant v = kVariants[3];
  EXPECT_LT(Save(flat, v, true, false).size() * 20, Save(flat, v, false, false).size());
}

TEST(TgaCodec, OurFilesReadTheSameInImageMagickAndPillow) {
  if (!testutil::HaveTool("convert") || !jpegpng::HavePillow())
    GTEST_SKIP() << "ImageMagick or Pillow is missing";
  testutil::TempDir dir;
  for (const Variant& v : kVariants)
    for (bool rle : {false, true})
      for (bool topLeft : {false, true}) {
        SCOPED_TRACE(std::string(v.what) + (rle ? " rle" : "") + (topLeft ? " top-left" : ""));
        TIEBitmap src;
        MakeVariantPicture(src, v);
        const std::string file = dir.file("ours.tga");
        // The same path is overwritten on each pass.
        WriteFile(file, Save(src, v, rle, topLeft));
        // ImageMagick 6 reads 16-bit grey as one 16-bit sample, not grey and alpha; Pillow reads it
        // right but widens 16-bit colour its own way.
        const bool greyAlpha = v.pf == ie8g && v.alpha;
        // Grey with alpha is left out for ImageMagick, for the reason given above.
        if (!greyAlpha) {
          bool ok = false;
          EXPECT_EQ(MaxDifference(RGBA8(src), MagickRGBA(file, &ok)), 0);
          EXPECT_TRUE(ok);
        }
        // Pillow is asked about every file except 16-bit colour, whose widening differs from ours.
        if (!v.sixteen) EXPECT_EQ(MaxDifference(RGBA8(src), PillowRGBA(file)), 0);
      }
}

// A Targa file put together byte by byte.
std::string Tga(int mapType, int type, int mapLen, int mapBits, int w, int h, int bits, int descriptor,
                const std::string& map, const std::string& pixels) {
  // Every header field stays zero unless set below: no image ID, a map starting at index 0, and
  // origin 0, 0.
  std::string f(18, '\0');
  f[1] = char(mapType);
  f[2] = char(type);
  // Two-byte fields are little endian, so a map length of 200 stores 200 then 0.
  f[5] = char(mapLen & 255);
  f[6] = char(mapLen >> 8);
  f[7] = char(mapBits);
  f[12] = char(w & 255);
  f[13] = char(w >> 8);
  f[14] = char(h & 255);
  f[15] = char(h >> 8);
  f[16] = char(bits);
  f[17] = char(descriptor);
  // The map and the pixels follow the header directly, and no footer is written.
  return f + map + pixels;
}

// Two bytes, low first, as Targa stores its 16-bit values.
std::string LE16(int v) { return std::string{char(v & 255), char(v >> 8)}; }

// The source is a 43 by 19 RGBA pattern. Pillow writes five Targa files from it, ImageMagick
// seven, and six more are built by hand. Each must decode exactly as the reference reads it.
TEST(TgaCodec, PeerAndHandMadeFilesMatchImageMagicksDecoding) {
  if (!testutil::HaveTool("convert") || !jpegpng::HavePillow())
    GTEST_SKIP() << "ImageMagick or Pillow is missing";
  testutil::TempDir dir;
  bool ok = false;
  const std::string src = dir.file("src.png");
  jpegpng::Python(
      "import numpy as np\nfrom PIL import Image\n"
      "y, x = np.mgrid[0:19, 0:43]\n"
      "a = np.dstack([(x*6)%256, (y*13)%256, ((x//4)*40)%256, (x*3+y*7)%256]).astype('uint8')\n"
      "im = Image.fromarray(a, 'RGBA')\nim.save('" +
          src +
          "')\n"
          "d = '" +
          dir.path() +
          "/'\n"
          "im.save(d + 'pil-rgba.tga')\n"
          "im.convert('RGB').save(d + 'pil-rgb-rle.tga', compression='tga_rle')\n"
          "im.convert('L').save(d + 'pil-l.tga')\n"
          "im.convert('RGB').quantize(64).save(d + 'pil-p.tga')\n"
          "im.convert('RGB').save(d + 'pil-rgb-top.tga', orientation=1)\n",
      &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> files = {"pil-rgba.tga", "pil-rgb-rle.tga", "pil-l.tga", "pil-p.tga",
                                    "pil-rgb-top.tga"};
  const std::pair<const char*, std::string> makers[] = {
      {"im-rgba.tga", ""},
      {"im-rgb.tga", "-alpha off"},
      {"im-rgba-rle.tga", "-compress RLE"},
      {"im-palette.tga", "-alpha off -type Palette"},
      {"im-palette-rle.tga", "-alpha off -type Palette -compress RLE"},
      {"im-gray.tga", "-alpha off -colorspace gray"},
      {"im-gray-rle.tga", "-alpha off -colorspace gray -compress RLE"},
  };
  for (const auto& [name, options] : makers) {
    // Each option string goes between the source and the output path, and a non-zero exit stops
    // the test.
    ASSERT_EQ(std::system(("convert " + src + " " + options + " " + dir.file(name)).c_str()), 0) << name;
    files.push_back(name);
  }
  // Hand-made: 16-bit with an alpha bit, 15-bit, a map of 32-bit entries with alpha, a mirrored
  // top-left picture, a run that crosses into the next row, grey with alpha.
  std::string p16, p15;
  // Twelve values fill the 4 by 3 pictures.
  for (int i = 0; i < 12; ++i) {
    // & binds tighter than |, so the colour keeps 15 bits and bit 0x8000 is set on odd pixels. The
    // file's descriptor of 1 declares that one alpha bit.
    p16 += LE16((i * 2731) & 0x7FFF | (i & 1 ? 0x8000 : 0));
    // The top bit stays clear, and this file's descriptor of 0 declares no alpha.
    p15 += LE16((i * 1877) & 0x7FFF);
  }
  // Four map entries of four bytes each, matching the 32-bit entries the header declares.
  std::string map32;
  for (int i = 0; i < 4; ++i)
    map32 += std::string{char(i * 60), char(200 - i * 40), char(i * 20), char(i * 80 + 15)};
  // In these headers, map type 1 with type 1 is mapped, type 2 true colour, 3 grey and 11
  // run-length grey. Descriptor 0x30 sets both the right-to-left and the top-first bits, and
  // descriptor 8 declares eight alpha bits.
  const std::pair<const char*, std::string> handMade[] = {
      {"hand-16-alpha.tga", Tga(0, 2, 0, 0, 4, 3, 16, 1, "", p16)},
      {"hand-15.tga", Tga(0, 2, 0, 0, 4, 3, 15, 0, "", p15)},
      {"hand-map32.tga", Tga(1, 1, 4, 32, 3, 2, 8, 8, map32, std::string("\0\1\2\3\2\1", 6))},
      {"hand-mirrored.tga", Tga(0, 3, 0, 0, 3, 2, 8, 0x30, "", "\x10\x20\x30\x40\x50\x60")},
      {"hand-rle-crossing.tga", Tga(0, 11, 0, 0, 3, 3, 8, 0, "", std::string("\x84\x11\x83\x22\x00\x33", 6))},
      {"hand-grey-alpha.tga",
       Tga(0, 3, 0, 0, 2, 2, 16, 8, "", std::string("\x10\x80\x20\xff\x30\x00\x40\x40", 8))},
  };
  for (const auto& [name, bytes] : handMade) {
    WriteFile(dir.file(name), bytes);
    files.push_back(name);
  }
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    auto d = Load(ReadFile(path));
    ASSERT_FALSE(d->aborted) << d->failure.Message;
    // This one file is compared with Pillow instead of ImageMagick.
    const bool greyAlpha = name == "hand-grey-alpha.tga";  // see above: Pillow is the oracle here
    const auto peer = greyAlpha ? PillowRGBA(path, &ok) : MagickRGBA(path, &ok);
    ASSERT_TRUE(ok);
    // Every file must match its reference exactly.
    EXPECT_EQ(MaxDifference(RGBA8(d->bmp), peer), 0);
  }
}

// Text, gamma, aspect ratio, position and date set on writing must all come back unchanged.
TEST(TgaCodec, TextDateAndRatiosTravelInTheExtensionArea) {
  TIEBitmap src;
  MakePicture(src, ie24RGB, 4, 3, false);
  TIOParams params;
  ASSERT_TRUE(IOParamsSetByName(params, "TGA_Author", "A. Painter"));
  ASSERT_TRUE(IOParamsSetByName(params, "TGA_ImageName", "still life"));
  ASSERT_TRUE(IOParamsSetByName(params, "TGA_Descriptor", "first line"));
  ASSERT_TRUE(IOParamsSetByName(params, "TGA_Gamma", "1.8"));
  ASSERT_TRUE(IOParamsSetByName(params, "TGA_AspectRatio", "0.5"));
  ASSERT_TRUE(IOParamsSetByName(params, "TGA_XPos", "12"));
  // The date is a day count whose .5 fraction is midday, and it must return as the same double.
  params.SetTGA_Date(45000.5);  // 2023-03-15 12:00
  const Variant v = kVariants[3];
  // Save sets its fields on params itself, so the extension fields and the 24-bit settings go into
  // one file.
  auto d = Load(Save(src, v, false, false, &params));
  ASSERT_FALSE(d->aborted);
  EXPECT_EQ(d->params.TGA_Author(), "A. Painter");
  EXPECT_EQ(d->params.TGA_ImageName(), "still life");
  EXPECT_EQ(d->params.TGA_Descriptor(), "first line");
  EXPECT_DOUBLE_EQ(d->params.TGA_Gamma(), 1.8);
  EXPECT_DOUBLE_EQ(d->params.TGA_AspectRatio(), 0.5);
  EXPECT_EQ(d->params.TGA_XPos(), 12);
  EXPECT_DOUBLE_EQ(d->params.TGA_Date(), 45000.5);
}

TEST(TgaCodec, DamagedFilesFailWithTheirReason) {
  // Three bytes are one 24-bit pixel, far short of 65535 by 65535.
  const std::string rgb(3, '\x40');
  struct Case {
    const char* what;
    std::string bytes;
    TIEFailureKind kind;
  } cases[] = {
      {"header cut", std::string(10, '\0'), TIEFailureKind::CutShort},
      {"Huffman-coded type", Tga(0, 32, 0, 0, 2, 2, 8, 0, "", "abcd"), TIEFailureKind::Corrupt},
      {"8-bit true colour", Tga(0, 2, 0, 0, 2, 2, 8, 0, "", "abcd"), TIEFailureKind::Unsupported},
      {"mapped without a map", Tga(0, 1, 0, 0, 2, 2, 8, 0, "", "abcd"), TIEFailureKind::Unsupported},
      {"16-bit indexes", Tga(1, 1, 2, 24, 1, 1, 16, 0, "abcdef", "ab"), TIEFailureKind::Unsupported},
      {"colour map cut", Tga(1, 1, 200, 24, 2, 2, 8, 0, "abc", ""), TIEFailureKind::CutShort},
      {"no pixels", Tga(0, 2, 0, 0, 2, 2, 24, 0, "", ""), TIEFailureKind::CutShort},
      {"run-length data missing", Tga(0, 10, 0, 0, 2, 2, 24, 0, "", ""), TIEFailureKind::CutShort},
      {"declared far beyond its bytes", Tga(0, 2, 0, 0, 65535, 65535, 24, 0, "", rgb),
       TIEFailureKind::OverBudget},
      {"run-length, far beyond its bytes", Tga(0, 10, 0, 0, 65535, 65535, 24, 0, "", "\xff" + rgb),
       TIEFailureKind::OverBudget},
  };
  // Each input must abort with its kind and a message. CutShort is for a header, map or data that
  // end early. Unsupported is for 8-bit true colour, a mapped type with no map, and 16-bit
  // indexes. Corrupt is for type 32, and OverBudget for declared sizes far beyond the data, raw or
  // run-length.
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

TEST(TgaCodec, CutFileLoadsItsRowsAndWarns) {
  // Bottom-left grey 3 x 3 with only its first (bottom) row of data.
  auto d = Load(Tga(0, 3, 0, 0, 3, 3, 8, 0, "", "\x11\x22\x33\x44"));
  ASSERT_FALSE(d->aborted) << d->failure.Message;
  // The warning reports the complete rows, as "1 of 3".
  EXPECT_NE(d->failure.Warning.find("1 of 3"), std::string::npos) << d->failure.Warning;
  // Rows are stored bottom first, so the first row of data lands at y = 2 and its third byte,
  // 0x33, at x = 2.
  EXPECT_EQ(d->bmp.Pixels_ie8(2, 2), 0x33);
  // The fourth byte cannot complete another row, so the top row stays 0.
  EXPECT_EQ(d->bmp.Pixels_ie8(0, 0), 0);
}

}  // namespace
