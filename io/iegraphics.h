#pragma once
// The picture classes this system adds to the picture framework (platform/iepictureframework.h),
// and their registration, which gives the open and save dialogs their filters.
#include <memory>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "io/ieio.h"
#include "platform/iepictureframework.h"

// The base of every picture class: one bitmap, one I/O object attached to it, a resample filter.
extern const TGraphicClassInfo kTIEGraphicBase;
extern const TGraphicClassInfo kTIETIFFImage;
extern const TGraphicClassInfo kTIEGIFImage;
extern const TGraphicClassInfo kTIEJpegImage;
extern const TGraphicClassInfo kTIEPCXImage;
extern const TGraphicClassInfo kTIEBMPImage;
extern const TGraphicClassInfo kTIEPNGImage;
extern const TGraphicClassInfo kTIETGAImage;
extern const TGraphicClassInfo kTIEPXMImage;
extern const TGraphicClassInfo kTIEJP2Image;
extern const TGraphicClassInfo kTIEJ2KImage;
extern const TGraphicClassInfo kTIEPSDImage;
extern const TGraphicClassInfo kTIENativeImage;
extern const TGraphicClassInfo kTIEPDFImage;

// The format id a picture class loads and saves with (0 for a class that is not ours).
TIOFileType IEGraphicClassFileType(const TGraphicClassInfo* graphicClass);

class TIEGraphicBase {
 public:
  explicit TIEGraphicBase(const TGraphicClassInfo* graphicClass);
  const TGraphicClassInfo* GraphicClass() const { return fClass; }
  TIEBitmap& IEBitmap() { return *fBitmap; }
  TIEIO& IO() { return *fIO; }
  TResampleFilter ResampleFilter() const { return fFilter; }
  void SetResampleFilter(TResampleFilter f) { fFilter = f; }
  bool LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream);
  int Width() const { return fBitmap->Width(); }
  int Height() const { return fBitmap->Height(); }
  bool Empty() const { return false; }
  void Assign(TIEGraphicBase& source);
  // Form data: a 32-bit length, then the saved stream; a length of 0 or less means no content.
  void WriteData(TStream& stream);
  void ReadData(TStream& stream);

 private:
  const TGraphicClassInfo* fClass;
  std::unique_ptr<TIEBitmap> fBitmap;
  std::unique_ptr<TIEIO> fIO;
  TResampleFilter fFilter = rfNone;
};

// Adds the system's picture classes to the framework (main window creation) and removes them again
// (main window destruction; errors are ignored).
void IERegisterPictureFormats();
void IEUnregisterPictureFormats();
// The framework's filter for every graphic class (the classes registered above, readable or not).
std::string IEGraphicFilter();
// One entry of an open or save dialog's filter: the name shown and its file patterns ("*.png").
struct TIEDialogFilterEntry {
  std::string Name;
  std::vector<std::string> Patterns;
};
// The one builder of the dialog filters, from the installed format records: one entry per format
// this build reads (open) or writes (saving), in list order, after an "All pictures" entry with
// every pattern once. The window (app/picture_formats.h) and the two strings below are made from it.
std::vector<TIEDialogFilterEntry> IEDialogFilterEntries(bool saving);
// The same as the picture framework writes filters: "Name (*.ext;*.ext)|*.ext;*.ext|...".
std::string IEOpenDialogFilter();
std::string IESaveDialogFilter();
