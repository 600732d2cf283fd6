// The picture-framework stand-in: registration order, lookups, removal and the dialog filter.
#include <gtest/gtest.h>

#include "io/iegraphics.h"
#include "platform/iepictureframework.h"

namespace {

// The format registry is global, so it is reset before and after each test to keep one test's
// registrations from leaking into the next.
class PictureFramework : public ::testing::Test {
 protected:
  void SetUp() override { IEPictureFileFormats().Reset(); }
  void TearDown() override { IEPictureFileFormats().Reset(); }
};

// The filter opens with an "All" entry that joins every extension, then has one entry per
// extension, newest registration first. The library's formats therefore come before the framework
// entries (bmp, ico, emf, wmf, tif, tiff) that remain after Reset.
TEST_F(PictureFramework, FilterListsNewestRegistrationFirst) {
  IERegisterPictureFormats();
  const std::string all =
      "*.ien;*.psd;*.j2c;*.jpc;*.j2k;*.jp2;*.pbm;*.pgm;*.ppm;*.pxm;*.pix;*.vst;*.icb;*.vda;*.targa;*.tga;"
      "*.png;*.rle;*.dib;*.pcx;*.jpe;*.jpeg;*.jpg;*.gif;*.g3f;*.g3n;*.fax;*.tiff;*.tif;"
      "*.bmp;*.ico;*.emf;*.wmf;*.tif;*.tiff";
  const std::string expect =
      "All (" + all + ")|" + all + "|" +
      "Layered Image (*.ien)|*.ien|Adobe PSD (*.psd)|*.psd|"
      "JPEG2000 Code Stream (*.j2c)|*.j2c|JPEG2000 Code Stream (*.jpc)|*.jpc|JPEG2000 Code Stream "
      "(*.j2k)|*.j2k|"
      "JPEG2000 (*.jp2)|*.jp2|"
      "Portable Pixmap, Greymap, Bitmap (*.pbm)|*.pbm|Portable Pixmap, Greymap, Bitmap (*.pgm)|*.pgm|"
      "Portable Pixmap, Greymap, Bitmap (*.ppm)|*.ppm|Portable Pixmap, Greymap, Bitmap (*.pxm)|*.pxm|"
      "Targa Image (*.pix)|*.pix|Targa Image (*.vst)|*.vst|Targa Image (*.icb)|*.icb|Targa Image "
      "(*.vda)|*.vda|"
      "Targa Image (*.targa)|*.targa|Targa Image (*.tga)|*.tga|"
      "Portable Network Graphics (*.png)|*.png|Windows Bitmap (*.rle)|*.rle|Windows Bitmap (*.dib)|*.dib|"
      "PaintBrush (*.pcx)|*.pcx|JPEG Image (*.jpe)|*.jpe|JPEG Image (*.jpeg)|*.jpeg|JPEG Image (*.jpg)|*.jpg|"
      "GIF Image (*.gif)|*.gif|TIFF Image (*.g3f)|*.g3f|TIFF Image (*.g3n)|*.g3n|TIFF Image (*.fax)|*.fax|"
      "TIFF Image (*.tiff)|*.tiff|TIFF Image (*.tif)|*.tif|"
      "Bitmaps (*.bmp)|*.bmp|Icons (*.ico)|*.ico|Enhanced Metafiles (*.emf)|*.emf|Metafiles (*.wmf)|*.wmf|"
      "TIFF Images (*.tif)|*.tif|TIFF Images (*.tiff)|*.tiff";
  EXPECT_EQ(IEGraphicFilter(), expect);
}

// Before registering, tif belongs to kTWICImage, and afterwards the library's TIFF class takes it.
// Lookup accepts a leading dot and capitals. Unregistering removes only the library's entries,
// leaving the six framework ones and giving tif back to kTWICImage.
TEST_F(PictureFramework, LaterRegistrationWinsAndUnregisterRemovesOnlyOurs) {
  EXPECT_EQ(IEPictureFileFormats().FindExt("tif"), &kTWICImage);
  IERegisterPictureFormats();
  EXPECT_EQ(IEPictureFileFormats().FindExt(".TIF"), &kTIETIFFImage);
  EXPECT_EQ(IEPictureFileFormats().FindExt("bmp"), &kTBitmap);  // BMP stays with the framework
  EXPECT_EQ(IEPictureFileFormats().FindExt("dib"), &kTIEBMPImage);
  EXPECT_EQ(IEGraphicClassFileType(&kTIENativeImage), ftLYR);
  IEUnregisterPictureFormats();
  EXPECT_EQ(IEPictureFileFormats().Entries().size(), 6u);
  EXPECT_EQ(IEPictureFileFormats().FindExt("tif"), &kTWICImage);
  EXPECT_EQ(IEPictureFileFormats().FindExt("png"), nullptr);
}

// With a single matching entry no "All (...)" prefix is produced.
TEST_F(PictureFramework, OneEntryHasNoAllEntry) {
  TPictureFileFormats f;
  f.Add("PCX", "PaintBrush", &kTIEPCXImage);
  EXPECT_EQ(f.GraphicFilter(&kTIEPCXImage), "PaintBrush (*.pcx)|*.pcx");
}

// WriteData encodes the bitmap with the class's format. After rewinding, ReadData into a second
// object of the same class gives back the size and the pixel (9, 8, 7) at (2, 1).
TEST_F(PictureFramework, GraphicClassLoadsAndSavesWithItsFormat) {
  TIEGraphicBase g(&kTIEBMPImage);
  g.IEBitmap().Allocate(3, 2, ie24RGB);
  g.IEBitmap().Pixels_ie24RGB(2, 1) = CreateRGB(9, 8, 7);
  TMemoryStream data;
  g.WriteData(data);
  data.SetPosition(0);
  TIEGraphicBase back(&kTIEBMPImage);
  back.ReadData(data);
  EXPECT_EQ(back.Width(), 3);
  EXPECT_EQ(back.IEBitmap().GetPixelRGB(2, 1), CreateRGB(9, 8, 7));
  EXPECT_FALSE(back.Empty());
}

}  // namespace
