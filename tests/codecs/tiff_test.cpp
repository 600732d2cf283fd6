// The TIFF codec through TIEIO: the reader's and writer's rules, files we write checked by libtiff
// and Pillow, and files libtiff writes read by us.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "codecs/tiff/ccitt.h"
#include "codecs/tiff/lzw.h"
#include "codecs/tiff/tiff_codec.h"
#include "io/ietiffdir.h"
#include "tiff_test_util.h"

using namespace tifftest;

namespace {

// The tag values of the first directory of a file we wrote.
struct Dir {
  // The file's bytes, a memory stream over them and a reader of one directory are kept together,
  // so the reader and stream are returned with the data they read; r stays null when the header or
  // the directory index is bad.
  std::unique_ptr<TMemoryStream> ms;
  std::unique_ptr<TIETIFFIFDReader> r;
  std::vector<uint8_t> bytes;
};
// Reads the header, walks the directory chain from the first offset and parses the directory at
// position index; callers assert on d.r before use, since a failed header or an index past the
// chain's end leaves it null.
Dir ReadDir(const std::string& file, int index = 0) {
  Dir d;
  d.bytes = ReadAll(file);
  d.ms = std::make_unique<TMemoryStream>(d.bytes.data(), int64_t(d.bytes.size()));
  TIETIFFHeader h;
  if (!IETIFFReadHeader(*d.ms, 0, h)) return d;
  auto chain = IETIFFDirectoryChain(*d.ms, 0, h, h.FirstIFD);
  // An index equal to or beyond the chain's length, for example 1 on a single-page file, returns
  // before any directory is parsed.
  if (index >= int(chain.size())) return d;
  d.r = std::make_unique<TIETIFFIFDReader>(*d.ms, 0, h);
  d.r->ReadIFD(chain[index]);
  return d;
}

// ---------------------------------------------------------------------------------------------
// Writer rules

TEST(TiffWriter, UncompressedMegapixelIsFiveStripsOf200Rows) {
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 1000, 1000);
  ASSERT_TRUE(SaveTiff(dir.file("a.tif"), b, nullptr));
  Dir d = ReadDir(dir.file("a.tif"));
  ASSERT_TRUE(d.r);
  // 1000 rows at 200 rows per strip give 1000 / 200 = 5 strip offsets, checked below.
  EXPECT_EQ(200, d.r->ReadInteger(TIFFTAG_ROWSPERSTRIP, 0));
  std::vector<uint64_t> offs;
  ASSERT_TRUE(d.r->ReadArrayIntegers(TIFFTAG_STRIPOFFSETS, offs, 100));
  EXPECT_EQ(5u, offs.size());
  // An explicit strip count wins.
  ASSERT_TRUE(SaveTiff(dir.file("b.tif"), b, [](TIOParams& p) { p.SetTIFF_StripCount(8); }));
  Dir d2 = ReadDir(dir.file("b.tif"));
  // Eight strips over 1000 rows give 1000 / 8 = 125 rows per strip.
  EXPECT_EQ(125, d2.r->ReadInteger(TIFFTAG_ROWSPERSTRIP, 0));
}

// Each requested compression is checked against the code stored in the directory: both Deflate and
// ZIP are stored as 32946, LZW as 5 with horizontal predictor 2, PackBits as 32773.
TEST(TiffWriter, DeflateIsWrittenAs32946AndLzwWithPredictor) {
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 300, 200);
  struct Case {
    TIOTIFFCompression c;
    int tag, predictor;
  } cases[] = {
      {ioTIFF_DEFLATE, 32946, 1}, {ioTIFF_ZIP, 32946, 1}, {ioTIFF_LZW, 5, 2}, {ioTIFF_PACKBITS, 32773, 1}};
  for (const Case& c : cases) {
    const std::string f = dir.file("c" + std::to_string(c.tag) + ".tif");
    ASSERT_TRUE(SaveTiff(f, b, [&](TIOParams& p) { p.SetTIFF_Compression(c.c); }));
    Dir d = ReadDir(f);
    ASSERT_TRUE(d.r);
    EXPECT_EQ(c.tag, d.r->ReadInteger(TIFFTAG_COMPRESSION, 0));
    // A missing predictor tag reads as the default 1, so Deflate and PackBits pass whether they
    // store 1 or leave the tag out.
    EXPECT_EQ(c.predictor, d.r->ReadInteger(TIFFTAG_PREDICTOR, 1));
    TIEBitmap back;
    ASSERT_TRUE(LoadTiff(f, back));
    // A lossless coding must round-trip exactly, so the largest pixel difference has to be zero.
    EXPECT_EQ(0, Compare(FromBitmap(b), FromBitmap(back)).max) << c.tag;
  }
}

TEST(TiffWriter, LargePicturesReadBackWholeInUsAndLibtiff) {
  // Pictures of several megabytes have their LZW and Deflate strips coded on two cores: every strip
  // must land in its place, the short last one included, whatever the coding and the sample size.
  testutil::TempDir dir;
  const struct {
    const char* name;
    TIEPixelFormat format;
    TIOTIFFCompression compression;
    int strips;  // 0: the writer's own choice
  } cases[] = {{"lzw", ie24RGB, ioTIFF_LZW, 0},
               {"deflate", ie24RGB, ioTIFF_DEFLATE, 0},
               {"packbits", ie24RGB, ioTIFF_PACKBITS, 0},
               {"deflate_97_strips", ie24RGB, ioTIFF_ZIP, 97},
               {"lzw_48bit", ie48RGB, ioTIFF_LZW, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    // 1301 x 1103 matches no round strip size, so the last strip holds fewer rows than the others.
    MakePicture(b, 1301, 1103, c.format, 5);
    const std::string f = dir.file(std::string(c.name) + ".tif");
    ASSERT_TRUE(SaveTiff(f, b, [&](TIOParams& p) {
      p.SetTIFF_Compression(c.compression);
      // A strip count of 0 leaves the rows per strip to the writer.
      p.SetTIFF_StripCount(c.strips);
    }));
    TIEBitmap back;
    ASSERT_TRUE(LoadTiff(f, back));
    EXPECT_EQ(0, Compare(FromBitmap(b), FromBitmap(back)).max) << "our reading";
    // Without libtiff's tools only our own reading is checked.
    if (!HaveLibtiffTools()) continue;
    const std::string plain = dir.file(std::string(c.name) + "-plain.tif");
    // tiffcp rewrites our file uncompressed, so reading the plain copy back checks how libtiff
    // decoded our strips rather than how we do.
    ASSERT_EQ(0, std::system(("tiffcp -c none '" + f + "' '" + plain + "' 2>/dev/null").c_str()));
    TIEBitmap viaLibtiff;
    ASSERT_TRUE(LoadTiff(plain, viaLibtiff));
    EXPECT_EQ(0, Compare(FromBitmap(b), FromBitmap(viaLibtiff)).max) << "libtiff's reading";
  }
}

// A 64 x 32 page whose three channels are always equal; asking for one 8-bit sample must store it
// as grey rather than as a palette.
TEST(TiffWriter, PalettePageOfGreysBecomesBlackIsZeroWithoutColorMap) {
  testutil::TempDir dir;
  TIEBitmap b;
  b.Allocate(64, 32, ie24RGB);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x)
      b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 4), uint8_t(x * 4), uint8_t(x * 4)};
  TIOParams out;
  ASSERT_TRUE(SaveTiff(
      dir.file("g.tif"), b,
      [](TIOParams& p) {
        p.SetSamplesPerPixel(1);
        p.SetBitsPerSample(8);
      },
      &out));
  Dir d = ReadDir(dir.file("g.tif"));
  ASSERT_TRUE(d.r);
  // Photometric 1 is BlackIsZero, and a grey page needs no colour map.
  EXPECT_EQ(1, d.r->ReadInteger(TIFFTAG_PHOTOMETRIC, -1));
  EXPECT_FALSE(d.r->HasTag(TIFFTAG_COLORMAP));
  EXPECT_EQ(ioTIFF_BLACKISZERO, out.TIFF_PhotometInterpret());
  TIEBitmap back;
  ASSERT_TRUE(LoadTiff(dir.file("g.tif"), back));
  EXPECT_EQ(0, Compare(FromBitmap(b), FromBitmap(back)).max);
  // The same page with colours gets a palette, and a compression without palette support falls back.
  b.Pixels_ie24RGB(3, 3) = TRGB{0, 0, 255};
  ASSERT_TRUE(SaveTiff(
      dir.file("p.tif"), b,
      [](TIOParams& p) {
        p.SetSamplesPerPixel(1);
        p.SetBitsPerSample(8);
        p.SetTIFF_Compression(ioTIFF_G4FAX);
      },
      &out));
  Dir d2 = ReadDir(dir.file("p.tif"));
  // Photometric 3 is palette, and compression 1 shows that the requested G4 was replaced by no
  // compression.
  EXPECT_EQ(3, d2.r->ReadInteger(TIFFTAG_PHOTOMETRIC, -1));
  EXPECT_EQ(1, d2.r->ReadInteger(TIFFTAG_COMPRESSION, -1));
  EXPECT_TRUE(d2.r->HasTag(TIFFTAG_COLORMAP));
  ASSERT_TRUE(LoadTiff(dir.file("p.tif"), back));
  EXPECT_EQ(0, Compare(FromBitmap(b), FromBitmap(back)).max);
}

// ---------------------------------------------------------------------------------------------
// Reader rules

TEST(TiffReader, MultiPageIndexAndCount) {
  testutil::TempDir dir;
  // The three pages, 40, 50 and 60 pixels wide, are written separately and joined by tiffcp into
  // one file.
  if (!HaveLibtiffTools()) GTEST_SKIP() << "tiffcp is needed to join pages";
  std::vector<std::string> pages;
  for (int i = 0; i < 3; ++i) {
    TIEBitmap b;
    MakePicture(b, 40 + i * 10, 30, ie24RGB, i + 1);
    pages.push_back(dir.file("p" + std::to_string(i) + ".tif"));
    ASSERT_TRUE(SaveTiff(pages.back(), b, nullptr));
  }
  const std::string multi = dir.file("multi.tif");
  ASSERT_EQ(0, std::system(("tiffcp " + pages[0] + " " + pages[1] + " " + pages[2] + " " + multi).c_str()));
  TIEBitmap b;
  TIOParams p;
  // Index 2 is the third page, 60 pixels wide, and the params report the file's page count.
  ASSERT_TRUE(LoadTiff(multi, b, &p, 2));
  EXPECT_EQ(3, p.ImageCount());
  EXPECT_EQ(60, b.Width());
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  io.Params().SetTIFF_ImageIndex(3);
  // The expected result is -1 for index 3, which is past the last of the three pages, and 3 for a
  // valid index.
  EXPECT_EQ(-1, io.LoadFromFileTIFF(multi));
  io.Params().SetTIFF_ImageIndex(1);
  EXPECT_EQ(3, io.LoadFromFileTIFF(multi));
}

// A hand-made page: 1 bit, 1 sample, photometric RGB, rows of alternating bytes.
std::vector<uint8_t> OneBitRgbPage(int compression, int rowsPerStrip, std::vector<uint8_t> data) {
  // Builds a little-endian classic header, writes the strip right after it at offset 8, appends
  // the directory and writes the directory's offset into header bytes 4..7.
  TMemoryStream ms;
  // Bytes 4..7, the first-directory offset, start at zero and are filled in once the directory has
  // been written.
  const uint8_t hdr[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  ms.WriteBuffer(hdr, 8);
  const uint32_t dataOff = 8;
  ms.WriteBuffer(data.data(), int64_t(data.size()));
  TIETIFFIFDWriter w;
  // 16 pixels at 1 bit make 2 bytes a row, so 4 rows take the 8 data bytes the test passes in.
  w.AddLong(TIFFTAG_IMAGEWIDTH, 16);
  w.AddLong(TIFFTAG_IMAGELENGTH, 4);
  w.AddShort(TIFFTAG_BITSPERSAMPLE, 1);
  w.AddShort(TIFFTAG_COMPRESSION, uint16_t(compression));
  w.AddShort(TIFFTAG_PHOTOMETRIC, 2);
  w.AddLong(TIFFTAG_STRIPOFFSETS, dataOff);
  w.AddLong(TIFFTAG_STRIPBYTECOUNTS, uint32_t(data.size()));
  // A negative rowsPerStrip leaves the tag out entirely, which is the "no rps" case.
  if (rowsPerStrip >= 0) w.AddLong(TIFFTAG_ROWSPERSTRIP, uint32_t(rowsPerStrip));
  uint32_t off = w.Write(ms, 0);
  ms.SetPosition(4);
  ms.WriteBuffer(&off, 4);
  return ms.Data();
}

TEST(TiffReader, OneBitPageClaimingRgbAndRowsPerStripOddities) {
  // Each row is 0xF0 0x0F: four set bits, eight clear, then four set.
  const std::vector<uint8_t> raw = {0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F};
  std::vector<uint8_t> lzw, g4;
  IETIFFLZWEncode(raw.data(), raw.size(), lzw);
  // Fax coders store 1 for black, so the G4 page holds the inverted rows to show the same bits.
  std::vector<uint8_t> inv(raw);
  for (auto& v : inv) v = uint8_t(~v);
  IECCITTEncode(inv.data(), 2, 16, 4, TIECCITTParams{TIECCITTScheme::T6, false, false}, g4);
  struct Case {
    const char* name;
    int compression, rps;
    std::vector<uint8_t> data;
    bool zeroIsWhite;
  } cases[] = {
      {"none", 1, 4, raw, true},
      {"none rps 0", 1, 0, raw, true},
      {"none rps 1000", 1, 1000, raw, true},
      {"none no rps", 1, -1, raw, true},
      {"lzw", 5, 4, lzw, false},
      {"g4", 4, 4, g4, true},
  };
  for (const Case& c : cases) {
    auto bytes = OneBitRgbPage(c.compression, c.rps, c.data);
    TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
    TIEBitmap b;
    TIEIO io;
    io.SetAttachedIEBitmap(&b);
    ASSERT_TRUE(io.LoadFromStream(ms, ftTIFF)) << c.name;
    // Photometric RGB with one 1-bit sample is still read as a bilevel bitmap.
    ASSERT_EQ(ie1g, b.PixelFormat()) << c.name;
    EXPECT_EQ(c.zeroIsWhite ? ioTIFF_WHITEISZERO : ioTIFF_BLACKISZERO, io.Params().TIFF_PhotometInterpret());
    // The G4 page was coded from the inverted rows, so its expected bits come from inv.
    const std::vector<uint8_t>& bits = c.compression == 4 ? inv : raw;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 16; ++x) {
        // Bits are taken most significant first: at x = 9, y = 1 the byte is bits[3] = 0x0F,
        // shifted by 7 - 1 = 6, giving 0.
        const bool bit = (bits[y * 2 + x / 8] >> (7 - x % 8)) & 1;
        // The expected pixel is the stored bit, inverted where the page is WhiteIsZero.
        ASSERT_EQ(c.zeroIsWhite ? !bit : bit, b.Pixels_ie1g(x, y)) << c.name << " " << x << "," << y;
      }
  }
}

TEST(TiffReader, ByteOrdersAndBigTiffLoadAlike) {
  testutil::TempDir dir;
  if (!HaveLibtiffTools()) GTEST_SKIP() << "tiffcp is needed to write big-endian and BigTIFF files";
  TIEBitmap b;
  MakePicture(b, 70, 50, ie48RGB);
  ASSERT_TRUE(SaveTiff(dir.file("le.tif"), b, nullptr));
  // tiffcp -B writes a big-endian copy; with -8 it writes BigTIFF and -c lzw:2 codes it as LZW
  // with predictor 2.
  ASSERT_EQ(0, std::system(("tiffcp -B " + dir.file("le.tif") + " " + dir.file("be.tif")).c_str()));
  ASSERT_EQ(0,
            std::system(("tiffcp -8 -B -c lzw:2 " + dir.file("le.tif") + " " + dir.file("big.tif")).c_str()));
  struct Case {
    const char* file;
    TIOByteOrder order;
    bool big;
  } cases[] = {
      {"le.tif", ioLittleEndian, false}, {"be.tif", ioBigEndian, false}, {"big.tif", ioBigEndian, true}};
  for (const Case& c : cases) {
    // Each file is loaded once converted to the default 24-bit RGB and once in its native 48-bit
    // format.
    for (bool native : {false, true}) {
      TIEBitmap back;
      TIOParams p;
      ASSERT_TRUE(LoadTiff(dir.file(c.file), back, &p, 0, [&](TIOParams& q) {
        q.SetNativePixelFormat(native);
      })) << c.file;
      EXPECT_EQ(c.order, p.TIFF_ByteOrder()) << c.file;
      EXPECT_EQ(c.big, p.TIFF_BigTIFF()) << c.file;
      ASSERT_EQ(native ? ie48RGB : ie24RGB, back.PixelFormat());
      if (native) {
        for (int y = 0; y < 50; ++y)
          ASSERT_EQ(0, std::memcmp(b.Scanline(y), back.Scanline(y), 70 * 6)) << c.file << " row " << y;
      } else {
        EXPECT_EQ(0, Compare(FromBitmap(b), FromBitmap(back)).max) << c.file;
      }
    }
  }
  // A BigTIFF header whose offset size is not 8 is refused.
  auto bytes = ReadAll(dir.file("big.tif"));
  // BigTIFF stores its offset size, 8, in bytes 4..5; in this big-endian file byte 5 is the low
  // byte, so the field now reads 4.
  bytes[5] = 4;  // big-endian 16-bit offset size at bytes 4..5
  TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
  TIEBitmap x;
  TIEIO io;
  io.SetAttachedIEBitmap(&x);
  EXPECT_FALSE(io.LoadFromStream(ms, ftTIFF));
}

TEST(TiffReader, AlphaChannelAndIgnoringIt) {
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 50, 40);
  TIEBitmap* a = b.AlphaChannel();
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 50; ++x) a->Pixels_ie8(x, y) = uint8_t(x * 5);
  TIOParams out;
  ASSERT_TRUE(SaveTiff(
      dir.file("rgba.tif"), b, [](TIOParams& p) { p.SetSamplesPerPixel(2); }, &out));
  EXPECT_EQ(4, out.SamplesPerPixel());
  Dir d = ReadDir(dir.file("rgba.tif"));
  // ExtraSamples value 2 marks the fourth sample as unassociated alpha.
  EXPECT_EQ(2, d.r->ReadInteger(TIFFTAG_EXTRASAMPLES, 0));
  TIEBitmap back;
  ASSERT_TRUE(LoadTiff(dir.file("rgba.tif"), back));
  ASSERT_TRUE(back.HasAlphaChannel());
  Rgb o = FromBitmap(b), r = FromBitmap(back);
  EXPECT_EQ(0, Compare(o, r).max);
  // Alpha must round-trip exactly as well as the colour.
  EXPECT_EQ(o.alpha, r.alpha);

  TIEBitmap noAlpha;
  TIEIO io;
  io.SetAttachedIEBitmap(&noAlpha);
  bool aborted = false;
  TProgressRec pr;
  // The progress record's abort flag is watched, so reading with alpha left out must not end in an
  // abort.
  pr.Aborting = &aborted;
  TFileStream fs(dir.file("rgba.tif"), fmOpenRead);
  TTIFFReaderContext ctx;
  int numi = 0;
  // The reader context is called directly with its flags set so that the bitmap is loaded without
  // an alpha channel; the colour must still match the source.
  ctx.ReadStream(&noAlpha, fs, nullptr, false, false, true, true, nullptr, false, pr, io.Params(), numi);
  EXPECT_FALSE(aborted);
  EXPECT_FALSE(noAlpha.HasAlphaChannel());
  EXPECT_EQ(0, Compare(o, FromBitmap(noAlpha)).max);
}

TEST(TiffReader, NativePixelFormats) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    TIEPixelFormat src;
    std::function<void(TIOParams&)> setup;
    TIEPixelFormat native;
  } cases[] = {
      {"grey8", ie8g, [](TIOParams& p) { p.SetSamplesPerPixel(1); }, ie8g},
      {"grey16", ie16g, [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(16); }, ie16g},
      {"rgb16", ie48RGB, nullptr, ie48RGB},
      {"cmyk", ieCMYK, nullptr, ieCMYK},
      {"float", ie32f, [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(32); }, ie32f},
      {"bilevel", ie1g, [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(1); }, ie1g},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    MakePicture(b, 33, 21, c.src);
    const std::string f = dir.file(std::string(c.name) + ".tif");
    ASSERT_TRUE(SaveTiff(f, b, c.setup)) << c.name;
    TIEBitmap n, plain;
    ASSERT_TRUE(LoadTiff(f, n, nullptr, 0, [](TIOParams& p) { p.SetNativePixelFormat(true); })) << c.name;
    ASSERT_TRUE(LoadTiff(f, plain)) << c.name;
    // A grey picture saved as a palette page comes back as BlackIsZero, so ie8g.
    EXPECT_EQ(c.native, n.PixelFormat()) << c.name;
    // The default load converts every page to 24-bit RGB except bilevel pages, which stay 1-bit.
    EXPECT_EQ(c.src == ie1g ? ie1g : ie24RGB, plain.PixelFormat()) << c.name;
    // Native loads of non-RGB sources are compared byte for byte; for bilevel, 33 * 1 / 8 = 4
    // bytes, so the first 32 pixels of each row are compared, and for rgb16 33 * 48 / 8 = 198
    // bytes.
    if (c.src != ie24RGB) {
      for (int y = 0; y < 21; ++y)
        ASSERT_EQ(0, std::memcmp(b.Scanline(y), n.Scanline(y), 33 * IEBitsPerPixel(c.src) / 8)) << c.name;
    }
    // A difference of at most 1 is allowed once deeper samples are reduced to 8 bits.
    EXPECT_LE(Compare(FromBitmap(b), FromBitmap(plain)).max, 1) << c.name;
  }
}

TEST(TiffReader, OrientationIsAppliedOnRequest) {
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 30, 20);
  // All eight orientation values are tried, each on a freshly saved 30 x 20 picture.
  for (int o = 1; o <= 8; ++o) {
    const std::string f = dir.file("o.tif");
    ASSERT_TRUE(SaveTiff(f, b, nullptr));
    // Patch the orientation in: rewrite the file with the tag added through our directory writer.
    auto bytes = ReadAll(f);
    {
      TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
      TIETIFFHeader h;
      ASSERT_TRUE(IETIFFReadHeader(ms, 0, h));
      TIETIFFIFDReader r(ms, 0, h);
      ASSERT_TRUE(r.ReadIFD(h.FirstIFD));
      TIETIFFIFDWriter w;
      // Every entry of the saved directory is copied raw into the new directory before the
      // orientation tag is added.
      for (const auto& e : r.Entries()) {
        std::vector<uint8_t> raw;
        r.ReadRawData(e.Tag, raw);
        w.AddRaw(e.Tag, e.Type, uint32_t(e.Count), raw);
      }
      w.AddShort(TIFFTAG_ORIENTATION, uint16_t(o));
      TMemoryStream out;
      out.WriteBuffer(bytes.data(), int64_t(bytes.size()));
      // The new directory goes after the whole old file, and the header's first-directory offset
      // is repointed to it; the old directory is left in the file unreferenced.
      uint32_t off = w.Write(out, 0);
      out.SetPosition(4);
      out.WriteBuffer(&off, 4);
      out.SaveToFile(f);
    }
    TIEBitmap stored, turned;
    TIOParams ps, pt;
    ASSERT_TRUE(LoadTiff(f, stored, &ps));
    // Without the adjust flag the picture stays as stored and the tag value is only reported.
    EXPECT_EQ(o, ps.TIFF_Orientation());
    ASSERT_TRUE(LoadTiff(f, turned, &pt, 0, [](TIOParams& p) { p.SetTIFF_EnableAdjustOrientation(true); }));
    // Once applied, the orientation is reported as 1, the normal one.
    EXPECT_EQ(1, pt.TIFF_Orientation());
    // Values 5 to 8 swap rows and columns, so the 30 x 20 picture turns into 20 x 30.
    const bool t = o >= 5;
    ASSERT_EQ(t ? 20 : 30, turned.Width()) << o;
    // Where the stored picture's top-left pixel must land, by the EXIF/TIFF meaning of the value.
    const int W = turned.Width() - 1, H = turned.Height() - 1;
    // Entry 0 is unused, so the table is indexed by the value itself: for o = 3 the top-left pixel
    // lands at (W, H) = (29, 19), and for o = 6 at (W, 0) = (19, 0).
    const int corner[9][2] = {{0, 0}, {0, 0}, {W, 0}, {W, H}, {0, H}, {0, 0}, {W, 0}, {W, H}, {0, H}};
    EXPECT_EQ(stored.GetPixelRGB(0, 0), turned.GetPixelRGB(corner[o][0], corner[o][1])) << o;
  }
}

// An old-style JPEG page whose strip holds only entropy-coded data, the tables in the directory:
// made here from a JPEG our writer produced, and read back to the same pixels as that JPEG.
TEST(TiffReader, OldStyleJpegWithTablesInTheDirectory) {
  TIEBitmap b;
  MakePicture(b, 96, 64);
  TMemoryStream jpg;
  {
    TIEIO io;
    io.SetAttachedIEBitmap(&b);
    // A baseline JPEG is produced from the same picture, and its tables and scan are cut out of it
    // below.
    io.SaveToStream(jpg, ftJPEG);
    ASSERT_FALSE(io.Aborting());
  }
  const uint8_t* d = jpg.Memory();
  const size_t n = size_t(jpg.Size());
  std::map<int, std::vector<uint8_t>> q, huff;  // id -> table; huffman key = class * 16 + id
  size_t scan = 0, scanEnd = 0;
  // Walks the JPEG's marker segments after the two-byte SOI; each length counts its own two bytes,
  // so the payload is len - 2 bytes and the next marker is 2 + len bytes further on.
  for (size_t i = 2; i + 4 <= n;) {
    ASSERT_EQ(0xFF, d[i]);
    const int m = d[i + 1];
    const size_t len = size_t(d[i + 2] << 8 | d[i + 3]);
    const uint8_t* p = d + i + 4;
    if (m == 0xDB)
      for (size_t k = 0; k + 65 <= len - 2; k += 65) q[p[k] & 15].assign(p + k + 1, p + k + 65);
    if (m == 0xC4)
      for (size_t k = 0; k < len - 2;) {
        size_t cnt = 0;
        for (int j = 0; j < 16; ++j) cnt += p[k + 1 + j];
        // A DHT table keeps its 16 code-length counts followed by cnt symbol values, the layout
        // the TIFF table tags point at; the key is class * 16 + id, so DC table 1 is key 1 and AC
        // table 1 is key 17.
        huff[(p[k] >> 4) * 16 + (p[k] & 15)].assign(p + k + 1, p + k + 17 + cnt);
        k += 17 + cnt;
      }
    if (m == 0xDA) {
      // The entropy-coded data begins right after the SOS header, whose length len already covers.
      scan = i + 2 + len;
      scanEnd = n - 2;  // up to the EOI
      break;
    }
    i += 2 + len;
  }
  ASSERT_GT(scan, 0u);
  // Tables 0 and 1 of each kind are needed, one set for luminance and one shared by both chroma
  // components.
  ASSERT_TRUE(q.count(0) && q.count(1) && huff.count(0) && huff.count(1) && huff.count(16) && huff.count(17));

  TMemoryStream tif;
  const uint8_t hdr[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  tif.WriteBuffer(hdr, 8);
  // Writes a table at the stream's end and returns where it begins, the offset the directory then
  // stores.
  auto place = [&](const std::vector<uint8_t>& v) {
    uint32_t off = uint32_t(tif.Position());
    tif.WriteBuffer(v.data(), int64_t(v.size()));
    return off;
  };
  const uint32_t q0 = place(q[0]), q1 = place(q[1]);
  const uint32_t dc0 = place(huff[0]), dc1 = place(huff[1]), ac0 = place(huff[16]), ac1 = place(huff[17]);
  const uint32_t data = uint32_t(tif.Position());
  tif.WriteBuffer(d + scan, int64_t(scanEnd - scan));
  TIETIFFIFDWriter w;
  w.AddLong(TIFFTAG_IMAGEWIDTH, 96);
  w.AddLong(TIFFTAG_IMAGELENGTH, 64);
  const uint16_t bps[3] = {8, 8, 8};
  w.AddShorts(TIFFTAG_BITSPERSAMPLE, bps, 3);
  // Compression 6 is old-style JPEG, photometric 6 is YCbCr and JPEGProc 1 is baseline coding.
  w.AddShort(TIFFTAG_COMPRESSION, 6);
  w.AddShort(TIFFTAG_PHOTOMETRIC, 6);
  w.AddShort(TIFFTAG_SAMPLESPERPIXEL, 3);
  w.AddLong(TIFFTAG_ROWSPERSTRIP, 64);
  w.AddLong(TIFFTAG_STRIPOFFSETS, data);
  w.AddLong(TIFFTAG_STRIPBYTECOUNTS, uint32_t(scanEnd - scan));
  w.AddShort(TIFFTAG_JPEGPROC, 1);
  const uint16_t sub[2] = {2, 2};
  // The 2 x 2 subsampling stated here has to agree with how the scan was coded, or the decoded
  // pixels would not line up with the JPEG's.
  w.AddShorts(TIFFTAG_YCBCRSUBSAMPLING, sub, 2);
  // One offset per component: luminance uses tables 0 and both chroma components share tables 1.
  const uint32_t qt[3] = {q0, q1, q1}, dct[3] = {dc0, dc1, dc1}, act[3] = {ac0, ac1, ac1};
  w.AddLongs(TIFFTAG_JPEGQTABLES, qt, 3);
  w.AddLongs(TIFFTAG_JPEGDCTABLES, dct, 3);
  w.AddLongs(TIFFTAG_JPEGACTABLES, act, 3);
  uint32_t off = w.Write(tif, 0);
  tif.SetPosition(4);
  tif.WriteBuffer(&off, 4);
  tif.SetPosition(0);

  TIEBitmap fromTiff, fromJpeg;
  TIEIO io;
  io.SetAttachedIEBitmap(&fromTiff);
  ASSERT_TRUE(io.LoadFromStream(tif, ftTIFF));
  EXPECT_EQ(ioTIFF_OLDJPEG, io.Params().TIFF_Compression());
  jpg.SetPosition(0);
  TIEIO jo;
  jo.SetAttachedIEBitmap(&fromJpeg);
  ASSERT_TRUE(jo.LoadFromStream(jpg, ftJPEG));
  // Both loads decode the same scan with the same tables, so they must agree exactly.
  EXPECT_EQ(0, Compare(FromBitmap(fromJpeg), FromBitmap(fromTiff)).max);
}

// ---------------------------------------------------------------------------------------------
// Hostile input

TEST(TiffReader, ForgedSizesAreRefusedBeforeAllocating) {
  // 60000 x 60000 RGB declared by a 200-byte file.
  TMemoryStream ms;
  const uint8_t hdr[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  // Ten bytes of filler at offset 8 act as the strip each case points at.
  ms.WriteBuffer(hdr, 8);
  ms.WriteBuffer("0123456789", 10);
  TIETIFFIFDWriter w;
  w.AddLong(TIFFTAG_IMAGEWIDTH, 60000);
  w.AddLong(TIFFTAG_IMAGELENGTH, 60000);
  uint16_t bps[3] = {8, 8, 8};
  w.AddShorts(TIFFTAG_BITSPERSAMPLE, bps, 3);
  w.AddShort(TIFFTAG_SAMPLESPERPIXEL, 3);
  w.AddShort(TIFFTAG_PHOTOMETRIC, 2);
  // The same oversized page is tried with no compression, LZW, Deflate, G4, JPEG and an unknown
  // code 99.
  for (int comp : {1, 5, 8, 4, 7, 99}) {
    w.AddShort(TIFFTAG_COMPRESSION, uint16_t(comp));
    w.AddLong(TIFFTAG_STRIPOFFSETS, 8);
    w.AddLong(TIFFTAG_STRIPBYTECOUNTS, 10);
    // Cutting the stream back to 18 bytes drops the previous case's directory before the next is
    // written.
    ms.SetSize(18);
    ms.SetPosition(18);
    uint32_t off = w.Write(ms, 0);
    ms.SetPosition(4);
    ms.WriteBuffer(&off, 4);
    ms.SetPosition(0);
    TIEBitmap b;
    TIEIO io;
    io.SetAttachedIEBitmap(&b);
    EXPECT_FALSE(io.LoadFromStream(ms, ftTIFF)) << comp;
    // 60000 x 60000 pixels at 3 bytes each would be 10.8 GB, far beyond what 10 bytes of strip
    // could hold.
    EXPECT_TRUE(b.IsEmpty()) << comp;  // nothing of 10 GB was allocated
  }
}

TEST(TiffReader, ForgedTileSizeIsRefused) {
  // A 1 x 1 picture stored in one 20000 x 20000 tile: the tile's buffer must not be allocated.
  TMemoryStream ms;
  const uint8_t hdr[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  ms.WriteBuffer(hdr, 8);
  ms.WriteBuffer("0123456789", 10);
  TIETIFFIFDWriter w;
  w.AddLong(TIFFTAG_IMAGEWIDTH, 1);
  w.AddLong(TIFFTAG_IMAGELENGTH, 1);
  w.AddShort(TIFFTAG_BITSPERSAMPLE, 8);
  w.AddShort(TIFFTAG_PHOTOMETRIC, 1);
  w.AddShort(TIFFTAG_COMPRESSION, 8);
  w.AddLong(TIFFTAG_TILEWIDTH, 20000);
  // One 20000 x 20000 tile of 8-bit samples would need a 400 MB buffer for a single pixel.
  w.AddLong(TIFFTAG_TILELENGTH, 20000);
  w.AddLong(TIFFTAG_TILEOFFSETS, 8);
  w.AddLong(TIFFTAG_TILEBYTECOUNTS, 10);
  uint32_t off = w.Write(ms, 0);
  ms.SetPosition(4);
  ms.WriteBuffer(&off, 4);
  ms.SetPosition(0);
  TIEBitmap b;
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  EXPECT_FALSE(io.LoadFromStream(ms, ftTIFF));
}

// One tile of a tiled page on request, and a page's sub-directory by its index.
TEST(TiffReader, SingleTileAndSubDirectory) {
  testutil::TempDir dir;
  if (!HaveLibtiffTools()) GTEST_SKIP() << "tiffcp is needed to write a tiled file";
  TIEBitmap b;
  MakePicture(b, 100, 70);
  ASSERT_TRUE(SaveTiff(dir.file("s.tif"), b, nullptr));
  // tiffcp cuts the 100 x 70 picture into 32 x 32 LZW tiles: 4 across and 3 down, tiles 0 to 11.
  ASSERT_EQ(0, std::system(
                   ("tiffcp -t -w 32 -l 32 -c lzw " + dir.file("s.tif") + " " + dir.file("t.tif")).c_str()));
  for (int tile : {0, 3, 5, 11}) {
    TIEBitmap t;
    ASSERT_TRUE(LoadTiff(dir.file("t.tif"), t, nullptr, 0, [&](TIOParams& p) { p.SetTIFF_GetTile(tile); }))
        << tile;
    ASSERT_EQ(32, t.Width());
    // Tiles are numbered row by row, 4 to a row: tile 5 starts at (32, 32) and tile 11 at (96,
    // 64).
    const int x0 = (tile % 4) * 32, y0 = (tile / 4) * 32;
    // Edge tiles reach past the picture; tile 11 holds only 4 x 6 real pixels, so the padding is
    // not compared.
    for (int y = 0; y < 32 && y0 + y < 70; ++y)
      for (int x = 0; x < 32 && x0 + x < 100; ++x)
        ASSERT_EQ(b.GetPixelRGB(x0 + x, y0 + y), t.GetPixelRGB(x, y)) << tile << " " << x << "," << y;
  }
  TIEBitmap none;
  // Index 12 is one past the last of the twelve tiles.
  EXPECT_FALSE(LoadTiff(dir.file("t.tif"), none, nullptr, 0, [](TIOParams& p) { p.SetTIFF_GetTile(12); }));

  // A main page whose SubIFDs tag points at a second, smaller page.
  auto bytes = ReadAll(dir.file("s.tif"));
  TIEBitmap small;
  MakePicture(small, 20, 10, ie24RGB, 3);
  ASSERT_TRUE(SaveTiff(dir.file("small.tif"), small, nullptr));
  {
    // Append the small page's data and directory, then point the main directory at it.
    auto sb = ReadAll(dir.file("small.tif"));
    TMemoryStream sm(sb.data(), int64_t(sb.size()));
    TIETIFFHeader h;
    ASSERT_TRUE(IETIFFReadHeader(sm, 0, h));
    TIETIFFIFDReader sr(sm, 0, h);
    ASSERT_TRUE(sr.ReadIFD(h.FirstIFD));
    TMemoryStream out;
    out.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    // The small file's bytes begin shift bytes into the new file, so its strip offsets, read into
    // so, are handed over together with shift.
    const uint32_t shift = uint32_t(out.Position());
    out.WriteBuffer(sb.data(), int64_t(sb.size()));
    std::vector<uint64_t> so;
    sr.ReadArrayIntegers(TIFFTAG_STRIPOFFSETS, so, 100);
    const uint32_t subOff = CopyDirectory(sr, &so, shift).Write(out, 0);
    // The main directory is read from the unchanged original bytes, whose offsets are still
    // correct because those bytes stay at the start of the new file.
    TMemoryStream mm(bytes.data(), int64_t(bytes.size()));
    ASSERT_TRUE(IETIFFReadHeader(mm, 0, h));
    TIETIFFIFDReader mr(mm, 0, h);
    ASSERT_TRUE(mr.ReadIFD(h.FirstIFD));
    TIETIFFIFDWriter mw = CopyDirectory(mr);
    // The SubIFDs tag points at the small page's directory, which the main chain itself never
    // reaches.
    mw.AddLong(TIFFTAG_SUBIFD, subOff);
    const uint32_t mainOff = mw.Write(out, 0);
    out.SetPosition(4);
    out.WriteBuffer(&mainOff, 4);
    out.SaveToFile(dir.file("sub.tif"));
  }
  TIEBitmap m, sub;
  // A plain load reads the main page; only SubIndex selects the sub-directory.
  ASSERT_TRUE(LoadTiff(dir.file("sub.tif"), m));
  EXPECT_EQ(100, m.Width());
  ASSERT_TRUE(LoadTiff(dir.file("sub.tif"), sub, nullptr, 0, [](TIOParams& p) { p.SetTIFF_SubIndex(0); }));
  EXPECT_EQ(0, Compare(FromBitmap(small), FromBitmap(sub)).max);
  // Index 1 is past the only sub-directory.
  EXPECT_FALSE(LoadTiff(dir.file("sub.tif"), sub, nullptr, 0, [](TIOParams& p) { p.SetTIFF_SubIndex(1); }));
}

TEST(TiffReader, DamagedFilesFailCleanly) {
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 120, 90);
  std::vector<std::string> files;
  for (auto c : {ioTIFF_UNCOMPRESSED, ioTIFF_LZW, ioTIFF_PACKBITS, ioTIFF_DEFLATE, ioTIFF_JPEG}) {
    files.push_back(dir.file("d" + std::to_string(int(c)) + ".tif"));
    ASSERT_TRUE(SaveTiff(files.back(), b, [&](TIOParams& p) { p.SetTIFF_Compression(c); }));
  }
  TIEBitmap bl;
  MakePicture(bl, 300, 80, ie1g);
  // The fax codings are tried on a 300 x 80 bilevel page, since they code one-bit samples only.
  for (auto c : {ioTIFF_G3FAX2D, ioTIFF_G4FAX}) {
    files.push_back(dir.file("f" + std::to_string(int(c)) + ".tif"));
    ASSERT_TRUE(SaveTiff(files.back(), bl, [&](TIOParams& p) {
      p.SetTIFF_Compression(c);
      p.SetSamplesPerPixel(1);
      p.SetBitsPerSample(1);
    }));
  }
  unsigned seed = 5;
  // A linear congruential generator with a fixed seed, so every run damages the same bytes; the
  // shift drops its weaker low bits.
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (const auto& f : files) {
    const auto good = ReadAll(f);
    // Truncated: the page loads partly and reports the damage.
    for (size_t cut : {good.size() / 3, good.size() - 20}) {
      std::vector<uint8_t> t(good.begin(), good.begin() + cut);
      TMemoryStream ms(t.data(), int64_t(t.size()));
      TIEBitmap x;
      TIEIO io;
      io.SetAttachedIEBitmap(&x);
      io.LoadFromStream(ms, ftTIFF);
    }
    // Random damage anywhere, directory included: no crash, no overrun (checked by the sanitizer build).
    for (int k = 0; k < 40; ++k) {
      auto bad = good;
      // Variant k changes 1 + k % 6 bytes, from 1 up to 6, at random positions.
      for (int j = 0; j < 1 + k % 6; ++j) bad[rnd() % bad.size()] = uint8_t(rnd());
      TMemoryStream ms(bad.data(), int64_t(bad.size()));
      TIEBitmap x;
      TIEIO io;
      io.SetAttachedIEBitmap(&x);
      io.LoadFromStream(ms, ftTIFF);
    }
  }
  // A strip cut short is a failed load that keeps the rows it has.
  {
    const auto good = ReadAll(files[0]);
    std::vector<uint8_t> t = good;
    Dir d = ReadDir(files[0]);
    std::vector<uint64_t> offs;
    d.r->ReadArrayIntegers(TIFFTAG_STRIPOFFSETS, offs, 10);
    // Move the directory's view of the data end: lower the strip's byte count.
    TMemoryStream ms(t.data(), int64_t(t.size()));
    TIETIFFIFDWriter w;
    for (const auto& e : d.r->Entries()) {
      std::vector<uint8_t> raw;
      d.r->ReadRawData(e.Tag, raw);
      w.AddRaw(e.Tag, e.Type, uint32_t(e.Count), raw);
    }
    // 120 pixels at 3 bytes a row for 45 rows make 16200 bytes, so row 10 lies inside the part
    // that is kept.
    uint32_t half = 120 * 3 * 45;
    w.AddLong(TIFFTAG_STRIPBYTECOUNTS, half);
    TMemoryStream out;
    out.WriteBuffer(t.data(), int64_t(t.size()));
    uint32_t off = w.Write(out, 0);
    out.SetPosition(4);
    out.WriteBuffer(&off, 4);
    out.SetPosition(0);
    TIEBitmap x;
    TIEIO io;
    io.SetAttachedIEBitmap(&x);
    EXPECT_FALSE(io.LoadFromStream(out, ftTIFF));
    // The failed load still leaves a bitmap of the full width, with the rows read before the cut.
    ASSERT_EQ(120, x.Width());
    EXPECT_EQ(b.GetPixelRGB(7, 10), x.GetPixelRGB(7, 10));
  }
}

// The corpus's real files, damaged at random: every load ends cleanly (the sanitizer build checks
// that nothing is read or written out of bounds).
TEST(TiffReader, DamagedCorpusFilesFailCleanly) {
  SKIP_WITHOUT_CORPUS("tif");
  unsigned seed = 17;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  int files = 0, loaded = 0, refused = 0;
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir("tif"))) {
    // Files larger than 400000 bytes are skipped.
    if (std::filesystem::file_size(e.path()) > 400000) continue;  // the big ones add time, not cases
    const auto good = ReadAll(e.path());
    ++files;
    for (int k = 0; k < 12; ++k) {
      auto bad = good;
      // Damage near the start hits headers and directories; anywhere else, data.
      for (int j = 0; j < 1 + k % 4; ++j) {
        // Even variants damage only the first 512 bytes, or the whole file if it is shorter; odd
        // variants may hit any byte.
        const size_t span = k % 2 ? bad.size() : std::min<size_t>(bad.size(), 512);
        bad[rnd() % span] = uint8_t(rnd());
      }
      // The last variant also loses its second half.
      if (k == 11) bad.resize(bad.size() / 2);
      TMemoryStream ms(bad.data(), int64_t(bad.size()));
      TIEBitmap x;
      TIEIO io;
      io.SetAttachedIEBitmap(&x);
      // Variants 2, 5, 8 and 11 ask for the second page, so that chains broken past the first
      // directory are reached too.
      io.Params().SetTIFF_ImageIndex(k % 3 == 2 ? 1 : 0);
      const bool ok = io.LoadFromStream(ms, ftTIFF);
      SCOPED_TRACE(e.path().filename().string() + " variant " + std::to_string(k));
      // Success and the abort flag must always agree: a load that fails has to leave the aborting
      // state set.
      EXPECT_EQ(ok, !io.Aborting());
      if (ok) {
        ++loaded;
        EXPECT_FALSE(x.IsEmpty());
        // A successful load must report in the params the width the bitmap really has.
        EXPECT_EQ(x.Width(), io.Params().Width());
      } else {
        ++refused;
        // Each refusal must leave a failure reason behind.
        EXPECT_TRUE(io.LastFailure().Failed()) << "refused without a reason";
      }
    }
  }
  EXPECT_GT(files, 30);
  // Damage of this kind refuses some files and leaves others readable; all of one or the other
  // would mean the damage never reached the reader.
  EXPECT_GT(refused, files);
  EXPECT_GT(loaded, files);
}

}  // namespace
