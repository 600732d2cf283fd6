// TIOParams: defaults, the resolution rule, mirrored fields, bit-depth derivation, copying, and
// access by name.
#include <gtest/gtest.h>

#include <limits>

#include "io/ieio.h"
#include "io/ieioparams.h"

namespace {

// Each expectation pins one default of the parameter set that Params() returns for an I/O object
// built with no bitmap, so changing a default in the parameter class means changing the matching
// line here.
TEST(IOParams, DefaultsOfANewIOObject) {
  TIEIO io;
  TIOParams& p = io.Params();
  EXPECT_EQ(p.FileType(), 0);
  EXPECT_EQ(p.BitsPerSample(), 8);
  EXPECT_EQ(p.SamplesPerPixel(), 3);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_EQ(p.JPEG_Quality(), 80);
  EXPECT_EQ(p.PNG_Compression(), 5);
  EXPECT_EQ(p.BMP_Version(), ioBMP_BM3);
  EXPECT_EQ(p.BMP_Compression(), ioBMP_UNCOMPRESSED);
  EXPECT_EQ(p.PCX_Version(), 5);
  EXPECT_EQ(p.PCX_Compression(), ioPCX_RLE);
  EXPECT_EQ(p.TIFF_Compression(), ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(p.GIF_Version(), "GIF89a");
  EXPECT_TRUE(p.TGA_Compressed());
  EXPECT_DOUBLE_EQ(p.TGA_Gamma(), 2.2);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.8);
  EXPECT_EQ(p.GIF_Action(), ioGIF_DrawBackground);
  EXPECT_EQ(p.TIFF_SubIndex(), -1);
  EXPECT_EQ(p.IEN_Compression(), -1);
  EXPECT_TRUE(p.IEN_StoreBackground());
  EXPECT_TRUE(p.GetMetaData());
  EXPECT_GT(p.TGA_Date(), 40000.0);  // today as days since 1899-12-30
}

// Width and Height are not stored values here: they report the attached bitmap's size (12 x 7),
// even after SetDefaultParams. A parameter set with no bitmap reports a width of 0.
TEST(IOParams, SizeComesFromTheAttachedBitmap) {
  TIEBitmap b(12, 7, ie24RGB);
  auto io = TIEIO::CreateFromBitmap(&b);
  io->Params().SetDefaultParams();
  EXPECT_EQ(io->Params().Width(), 12);
  EXPECT_EQ(io->Params().Height(), 7);
  TIOParams loose;
  EXPECT_EQ(loose.Width(), 0);
}

// SetDefaultParams puts the bit depth back to 8 (from 1 here) but leaves the resolution that was
// set earlier, so DpiX stays 72.
TEST(IOParams, BitmapParametersKeepTheirResolution) {
  TIEBitmap b(2, 2, ie24RGB);
  TIOParams& p = IEBitmapParams(b);
  p.SetDpi(72);
  p.SetBitsPerSample(1);
  p.SetDefaultParams();
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.BitsPerSample(), 8);
  // An I/O object attached to that bitmap works with the bitmap's parameters.
  auto io = TIEIO::CreateFromBitmap(&b);
  // Comparing addresses shows the I/O object uses the very same parameter object, not a copy, so a
  // change made through either one is seen through the other.
  EXPECT_EQ(&io->Params(), &p);
}

TEST(IOParams, UpdateDpi) {
  struct Case {
    double x, y;
    int dx, dy;
  } cases[] = {{72.5, 96.5, 72, 96},
               {73.5, 1.4, 74, 300},
               {2.5, 3.5, 2, 4},
               {1, 0, 300, 300},
               {150.4, 150.6, 150, 151},
               // resolutions no int can hold (a hostile TIFF or PNG can declare them)
               {2147483648.0, 1e300, 300, 300},
               {std::numeric_limits<double>::infinity(), 2147483646.4, 300, 2147483646}};
  // A fresh parameter set for each case means a fallback shows as the default 300 rather than a
  // value left over from the case before.
  for (const Case& c : cases) {
    TIOParams p;
    p.UpdateDpi(c.x, c.y);
    EXPECT_EQ(p.DpiX(), c.dx) << c.x;
    EXPECT_EQ(p.DpiY(), c.dy) << c.y;
    // EXIF_XResolution holds the rounded DpiX, so 150.4 stores 150.0, and a rejected value stores
    // 300.
    EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), c.dx);
  }
  TIOParams p;
  p.UpdateDpi(120, 90);
  p.UpdateDpi(-1, -1);  // check validity: nothing changes
  EXPECT_EQ(p.DpiX(), 120);
  // dpiResetToDefault restores the default, so the 90 set above becomes 300.
  p.UpdateDpi(dpiResetToDefault);
  EXPECT_EQ(p.DpiY(), 300);
  // SetDpiX changes one axis only, and DpiY keeps the 300 from the reset.
  p.SetDpiX(50);
  EXPECT_EQ(p.DpiX(), 50);
  EXPECT_EQ(p.DpiY(), 300);
}

// The common ImageIndex and ImageCount setters copy their value into each format's own field: the
// TIFF, GIF and ICO index, and the TIFF, GIF and AVI count.
TEST(IOParams, MirroredIndexAndCount) {
  TIOParams p;
  p.SetImageIndex(3);
  EXPECT_EQ(p.TIFF_ImageIndex(), 3);
  EXPECT_EQ(p.GIF_ImageIndex(), 3);
  EXPECT_EQ(p.ICO_ImageIndex(), 3);
  p.SetImageCount(9);
  EXPECT_EQ(p.TIFF_ImageCount(), 9);
  EXPECT_EQ(p.GIF_ImageCount(), 9);
  EXPECT_EQ(p.AVI_FrameCount(), 9);
  // The format's own field can still differ from the common one.
  p.SetGIF_ImageIndex(1);
  // A write to a format field does not flow back, so the common index keeps 3.
  EXPECT_EQ(p.ImageIndex(), 3);
}

// Bits and samples depend on the target file type as well as the pixel format. ie48RGB keeps 16
// bits for TIFF but gets 8 for GIF, and ieCMYK keeps 4 samples for JPEG but gets 3 for PCX.
TEST(IOParams, UpdateBitDepth) {
  struct Case {
    TIEPixelFormat pf;
    TIOFileType out;
    int bps, spp;
    TIOJPEGColorspace jpeg;
    TIOTIFFPhotometInterpret tiff;
  } cases[] = {
      {ie1g, ftTIFF, 1, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie8p, ftTIFF, 8, 1, ioJPEG_YCbCr, ioTIFF_RGBPALETTE},
      {ie16g, ftTIFF, 16, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO},
      {ieCMYK, ftJPEG, 8, 4, ioJPEG_CMYK, ioTIFF_CMYK},
      {ie48RGB, ftTIFF, 16, 3, ioJPEG_YCbCr, ioTIFF_RGB},
      {ie48RGB, ftGIF, 8, 3, ioJPEG_YCbCr, ioTIFF_RGB},
      {ieCMYK, ftPCX, 8, 3, ioJPEG_CMYK, ioTIFF_CMYK},
      {ieCIELab, ftTIFF, 8, 3, ioJPEG_YCbCr, ioTIFF_CIELAB},
  };
  for (const Case& c : cases) {
    TIOParams p;
    p.UpdateBitDepth(c.pf, c.out);
    EXPECT_EQ(p.BitsPerSample(), c.bps) << int(c.pf);
    EXPECT_EQ(p.SamplesPerPixel(), c.spp) << int(c.pf);
    EXPECT_EQ(p.JPEG_ColorSpace(), c.jpeg);
    EXPECT_EQ(p.TIFF_PhotometInterpret(), c.tiff);
    // The TIFF JPEG colour space equals JPEG_ColorSpace in every case, for example ioJPEG_CMYK for
    // ieCMYK.
    EXPECT_EQ(p.TIFF_JPEGColorSpace(), c.jpeg);
  }
  TIOParams p;
  p.UpdateBitDepth(ie32RGB, ftBMP);
  // A 32-bit RGB format saved as BMP switches on the BMP transparency handling.
  EXPECT_TRUE(p.BMP_HandleTransparency());
}

TEST(IOParams, ResetInfoClearsMetadataOnly) {
  TIOParams p;
  p.SetWidth(10);
  p.SetDpi(72);
  p.InitColorMap(2);
  p.SetGIF_Comments({"a", "b"});
  p.SetXMP_Info("<x/>");
  p.SetEXIF_HasEXIFData(true);
  p.IPTC_Info().AddStringInfo(2, 5, "title");
  const uint8_t icc[] = {1, 2, 3};
  p.JPEG_MarkerList().AddMarker(0xE2, icc, 3);
  p.JPEG_MarkerList().AddMarker(0xE1, icc, 3);
  p.ResetInfo(ieriJPEGMarkers);  // markers without the profile group keep APP2
  ASSERT_EQ(p.JPEG_MarkerList().Count(), 1);
  EXPECT_EQ(p.JPEG_MarkerList().MarkerType(0), 0xE2);
  // With no argument every group is cleared, so the marker kept by the call above goes as well.
  // Size, resolution and colour map survive, as the last three checks show.
  p.ResetInfo();
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
  EXPECT_TRUE(p.GIF_Comments().empty());
  EXPECT_TRUE(p.XMP_Info().empty());
  EXPECT_FALSE(p.EXIF_HasEXIFData());
  EXPECT_EQ(p.IPTC_Info().Count(), 0);
  EXPECT_EQ(p.Width(), 10);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.ColorMapCount(), 2);
}

// Assign copies enum fields, resolution, the mirrored index, string lists, the palette, the
// markers and the EXIF bitmap.
TEST(IOParams, AssignCopiesEverything) {
  TIOParams a;
  a.SetBMP_Version(ioBMP_V5);
  a.SetDpi(96);
  a.SetImageIndex(4);
  a.SetPNG_TextKeys({"k"});
  const TRGB pal[2] = {CreateRGB(1, 2, 3), CreateRGB(4, 5, 6)};
  a.InitColorMap(2, pal);
  const uint8_t data[] = {9, 9};
  a.JPEG_MarkerList().AddMarker(0xFE, data, 2);
  a.EXIF_Bitmap()->Allocate(3, 3, ie24RGB);
  TIOParams b;
  b.Assign(a);
  EXPECT_EQ(b.BMP_Version(), ioBMP_V5);
  EXPECT_EQ(b.DpiY(), 96);
  // Only SetImageIndex was called on a, so finding 4 in GIF_ImageIndex shows the mirrored fields
  // are copied too.
  EXPECT_EQ(b.GIF_ImageIndex(), 4);
  EXPECT_EQ(b.PNG_TextKeys(), std::vector<std::string>{"k"});
  ASSERT_EQ(b.ColorMapCount(), 2);
  EXPECT_EQ(b.ColorMap()[1], CreateRGB(4, 5, 6));
  EXPECT_EQ(b.JPEG_MarkerList().MarkerLength(0), 2);
  ASSERT_NE(b.EXIF_BitmapOpt(), nullptr);
  // Different pointers with an equal width show the EXIF bitmap is duplicated, not shared.
  EXPECT_NE(b.EXIF_BitmapOpt(), a.EXIF_BitmapOpt());
  EXPECT_EQ(b.EXIF_BitmapOpt()->Width(), 3);
}

TEST(IOParams, MarkerListStreamLayout) {
  TIEMarkerList m;
  const uint8_t d[] = {1, 2, 3};
  m.AddMarker(0xE0, d, 3);
  m.InsertMarker(0, 0xFE, d, 1);
  TMemoryStream s;
  m.SaveToStream(s);
  // After the first five bytes, each marker is written as its type byte, its length as four
  // little-endian bytes, then its data. InsertMarker at 0 puts 0xFE ahead of 0xE0 and takes only 1
  // byte of d.
  const std::vector<uint8_t> expect = {0, 2, 0, 0, 0, 0xFE, 1, 0, 0, 0, 1, 0xE0, 3, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()), expect);
  // Rewinding makes the load start at the first byte written.
  s.SetPosition(0);
  TIEMarkerList back;
  back.LoadFromStream(s);
  EXPECT_EQ(back.Count(), 2);
  // Reloading keeps the saved order: 0xE0 is second.
  EXPECT_EQ(back.IndexOf(0xE0), 1);
}

// Names match without regard to case ("bmp_compression"). Enum values are accepted as names or
// numbers and read back as names ("0" gives ioPCX_UNCOMPRESSED). Colours are written as #rrggbb,
// and string lists are joined with ';'.
TEST(IOParams, SetAndGetByName) {
  TIOParams p;
  struct Case {
    const char* name;
    const char* value;
    const char* back;
  } cases[] = {
      {"BMP_Version", "ioBMP_V5", "ioBMP_V5"},
      {"BitsPerSample", "4", "4"},
      {"bmp_compression", "ioBMP_RLE", "ioBMP_RLE"},
      {"PCX_Compression", "0", "ioPCX_UNCOMPRESSED"},
      {"JPEG_Progressive", "true", "true"},
      {"GIF_Background", "#ff8000", "#ff8000"},
      {"GIF_Comments", "a;b", "a;b"},
      {"Dpi", "96", "96"},
      {"ImageIndex", "2", "2"},
      {"TGA_Gamma", "1.8", "1.8"},
  };
  for (const Case& c : cases) {
    std::string err, value;
    ASSERT_TRUE(IOParamsSetByName(p, c.name, c.value, &err)) << c.name << ": " << err;
    ASSERT_TRUE(IOParamsGetByName(p, c.name, value));
    EXPECT_EQ(value, c.back) << c.name;
  }
  // ImageIndex set by name is mirrored just like SetImageIndex.
  EXPECT_EQ(p.GIF_ImageIndex(), 2);
  EXPECT_EQ(p.GIF_Background(), CreateRGB(255, 128, 0));
  std::string err;
  // Each failure returns false and fills err: an unknown name, an enum name not in the list, and a
  // non-numeric value for an integer field.
  EXPECT_FALSE(IOParamsSetByName(p, "NoSuchField", "1", &err));
  EXPECT_NE(err.find("unknown"), std::string::npos);
  EXPECT_FALSE(IOParamsSetByName(p, "BMP_Version", "ioBMP_V9", &err));
  EXPECT_NE(err.find("ioBMP_V5"), std::string::npos);  // the error lists the names
  EXPECT_FALSE(IOParamsSetByName(p, "BitsPerSample", "eight", &err));
}

}  // namespace
