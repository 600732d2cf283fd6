/*
 * Defines the descriptors for the picture classes this system hands to the picture framework, each
 * a child of kTIEGraphicBase, and maps each descriptor back to the file type its loads and saves
 * use. A TIEGraphicBase owns one TIEBitmap and a TIEIO attached to it. Its stream load and save
 * pass through that TIEIO with the type its descriptor maps to, and its form data wraps a saved
 * stream behind a 4-byte little-endian length. The registration functions add and remove these
 * descriptors in the framework's format list. The filter functions turn the readable or writable
 * format listings into dialog entries and into the framework's "Name (patterns)|patterns" strings.
 */
#include "io/iegraphics.h"

#include <algorithm>

#include "io/ieformatrecord.h"

// Each descriptor holds its class name and a pointer to its parent: every picture class here
// derives from kTIEGraphicBase, which derives from the framework's kTGraphic.
const TGraphicClassInfo kTIEGraphicBase{"TIEGraphicBase", &kTGraphic};
const TGraphicClassInfo kTIETIFFImage{"TIETIFFImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEGIFImage{"TIEGIFImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEJpegImage{"TIEJpegImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEPCXImage{"TIEPCXImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEBMPImage{"TIEBMPImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEPNGImage{"TIEPNGImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIETGAImage{"TIETGAImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEPXMImage{"TIEPXMImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEJP2Image{"TIEJP2Image", &kTIEGraphicBase};
const TGraphicClassInfo kTIEJ2KImage{"TIEJ2KImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEPSDImage{"TIEPSDImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIENativeImage{"TIENativeImage", &kTIEGraphicBase};
const TGraphicClassInfo kTIEPDFImage{"TIEPDFImage", &kTIEGraphicBase};

// Matches by address, so only these descriptor objects map to a type; kTIEGraphicBase and any
// other descriptor give ftUnknown.
TIOFileType IEGraphicClassFileType(const TGraphicClassInfo* c) {
  if (c == &kTIETIFFImage) return ftTIFF;
  if (c == &kTIEGIFImage) return ftGIF;
  if (c == &kTIEJpegImage) return ftJPEG;
  if (c == &kTIEPCXImage) return ftPCX;
  if (c == &kTIEBMPImage) return ftBMP;
  if (c == &kTIEPNGImage) return ftPNG;
  if (c == &kTIETGAImage) return ftTGA;
  if (c == &kTIEPXMImage) return ftPXM;
  if (c == &kTIEJP2Image) return ftJP2;
  if (c == &kTIEJ2KImage) return ftJ2K;
  if (c == &kTIEPSDImage) return ftPSD;
  if (c == &kTIENativeImage) return ftLYR;
  if (c == &kTIEPDFImage) return ftPDF;
  return ftUnknown;
}

// fIO is attached to fBitmap, so fBitmap must exist first. The header declares fBitmap before fIO,
// so the initialisers run in that order and fIO is destroyed before the bitmap it points at.
TIEGraphicBase::TIEGraphicBase(const TGraphicClassInfo* graphicClass)
    : fClass(graphicClass),
      fBitmap(std::make_unique<TIEBitmap>()),
      fIO(TIEIO::CreateFromBitmap(fBitmap.get())) {}

bool TIEGraphicBase::LoadFromStream(TStream& stream) {
  // A class that maps to ftUnknown makes TIEIO detect the format from the stream's content.
  return fIO->LoadFromStream(stream, IEGraphicClassFileType(fClass));
}

void TIEGraphicBase::SaveToStream(TStream& stream) {
  // The TIEIO's answer and any failure stay in the TIEIO. With ftUnknown, TIEIO saves in the
  // picture's last file type, or else JPEG.
  fIO->SaveToStream(stream, IEGraphicClassFileType(fClass));
}

void TIEGraphicBase::Assign(TIEGraphicBase& source) {
  // Assigning a picture to itself is skipped.
  if (&source == this) return;
  fBitmap->Assign(&source.IEBitmap());
  fBitmap->Changed();
}

void TIEGraphicBase::WriteData(TStream& stream) {
  TMemoryStream ms;
  SaveToStream(ms);
  // The size is written as 4 little-endian bytes, so a 300-byte save gives 2C 01 00 00. An empty
  // save writes only the length.
  const uint32_t len = static_cast<uint32_t>(ms.Size());
  uint8_t b[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
  stream.WriteBuffer(b, 4);
  if (len) stream.WriteBuffer(ms.Memory(), len);
}

void TIEGraphicBase::ReadData(TStream& stream) {
  uint8_t b[4];
  stream.ReadBuffer(b, 4);
  // A top byte of 0x80 or more makes the length negative. Such a length, and 0, are read as no
  // content and leave the picture as it was.
  const int32_t len = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
  if (len <= 0) return;
  TMemoryStream ms;
  ms.SetSize(len);
  stream.ReadBuffer(ms.MutableMemory(), len);
  // The exact byte count is read into the memory stream, which is then rewound so the loader
  // starts at its first byte.
  ms.SetPosition(0);
  LoadFromStream(ms);
}

// Each row's extensions are added one at a time, all with the row's description and class.
void IERegisterPictureFormats() {
  struct Row {
    std::initializer_list<const char*> exts;
    const char* description;
    const TGraphicClassInfo* cls;
  };
  // "BMP" stays with the framework's own bitmap class. The PDF class needs a plug-in this build
  // does not have, so it is not registered.
  const Row rows[] = {
      {{"TIF", "TIFF", "FAX", "G3N", "G3F"}, "TIFF Image", &kTIETIFFImage},
      {{"GIF"}, "GIF Image", &kTIEGIFImage},
      {{"JPG", "JPEG", "JPE"}, "JPEG Image", &kTIEJpegImage},
      {{"PCX"}, "PaintBrush", &kTIEPCXImage},
      {{"DIB", "RLE"}, "Windows Bitmap", &kTIEBMPImage},
      {{"PNG"}, "Portable Network Graphics", &kTIEPNGImage},
      {{"TGA", "TARGA", "VDA", "ICB", "VST", "PIX"}, "Targa Image", &kTIETGAImage},
      {{"PXM", "PPM", "PGM", "PBM"}, "Portable Pixmap, Greymap, Bitmap", &kTIEPXMImage},
      {{"JP2"}, "JPEG2000", &kTIEJP2Image},
      {{"J2K", "JPC", "J2C"}, "JPEG2000 Code Stream", &kTIEJ2KImage},
      {{"PSD"}, "Adobe PSD", &kTIEPSDImage},
      {{"IEN"}, "Layered Image", &kTIENativeImage},
  };
  for (const Row& r : rows)
    for (const char* e : r.exts) IEPictureFileFormats().Add(e, r.description, r.cls);
}

void IEUnregisterPictureFormats() {
  // The list includes the PDF class, which IERegisterPictureFormats does not add. Exceptions from
  // each removal are swallowed, so one failing removal does not stop the rest.
  for (const TGraphicClassInfo* c :
       {&kTIETIFFImage, &kTIEGIFImage, &kTIEJpegImage, &kTIEPCXImage, &kTIETGAImage, &kTIEPXMImage,
        &kTIEBMPImage, &kTIEPNGImage, &kTIEJP2Image, &kTIEJ2KImage, &kTIEPSDImage, &kTIENativeImage,
        &kTIEPDFImage}) {
    try {
      IEPictureFileFormats().Remove(c);
    } catch (...) {
    }
  }
}

std::string IEGraphicFilter() { return IEPictureFileFormats().GraphicFilter(&kTGraphic); }

std::vector<TIEDialogFilterEntry> IEDialogFilterEntries(bool saving) {
  std::vector<TIEDialogFilterEntry> entries;
  std::vector<std::string> all;
  // saving selects the writable listings; otherwise the readable ones are used.
  for (const TIEFormatListing& f : saving ? IEWritableFormats() : IEReadableFormats()) {
    TIEDialogFilterEntry entry{f.Name, {}};
    for (const std::string& ext : f.Extensions) {
      entry.Patterns.push_back("*." + ext);
      // A pattern goes into the combined list once, at its first appearance. For example, PNG
      // {png} followed by JPEG {jpg, jpeg} gives *.png, *.jpg, *.jpeg.
      if (std::find(all.begin(), all.end(), entry.Patterns.back()) == all.end())
        all.push_back(entry.Patterns.back());
    }
    // A format with no extensions gets no entry.
    if (!entry.Patterns.empty()) entries.push_back(std::move(entry));
  }
  // The combined entry is placed first, and only when at least one pattern exists.
  if (!all.empty()) entries.insert(entries.begin(), TIEDialogFilterEntry{"All pictures", std::move(all)});
  return entries;
}

namespace {
// Each entry becomes "Name (p1;p2)|p1;p2", and entries are joined by "|". For example, {"PNG",
// ["*.png"]} gives "PNG (*.png)|*.png".
std::string FrameworkFilter(const std::vector<TIEDialogFilterEntry>& entries) {
  std::string filter;
  for (const TIEDialogFilterEntry& e : entries) {
    std::string patterns;
    for (const std::string& p : e.Patterns) patterns += (patterns.empty() ? "" : ";") + p;
    filter += (filter.empty() ? "" : "|") + e.Name + " (" + patterns + ")|" + patterns;
  }
  return filter;
}
}  // namespace

std::string IEOpenDialogFilter() { return FrameworkFilter(IEDialogFilterEntries(false)); }
std::string IESaveDialogFilter() { return FrameworkFilter(IEDialogFilterEntries(true)); }
