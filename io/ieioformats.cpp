/*
 * Keeps the process-wide list of file-format records and answers questions about it: which record
 * owns an id or an extension, which id a file name should be saved as, and which format a stream's
 * bytes hold. The list is built on first use from fixed built-in rows whose functions only flag
 * capabilities. Outside formats are appended behind those rows, so every walk meets the built-in
 * rows first. Detection wraps the stream in a bounded reader and runs a fixed chain of signature
 * tests, then each record's content test, then an SVG text check. File detection combines that
 * content answer with the extension lookup according to a mode.
 */
#include "io/ieioformats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "io/iebyteorder.h"
#include "io/ieioparams.h"
#include "io/ietiffdir.h"
#include "platform/ieexception.h"
#include "platform/ietext.h"

namespace {

// Placeholders of the built-in rows: they only mark what the format can do.
void PlaceholderRead(TStream&, TIEBitmap*, TIOParams&, TProgressRec&, bool) {}
void PlaceholderWrite(TStream&, TIEBitmap*, TIOParams&, TProgressRec&) {}
// Always answers No, so a built-in row is only matched in the detection loop when the installed
// lookup supplies a real content test for it.
bool PlaceholderTry(TStream&, TIOFileType) { return false; }

// Shared by the ftRAW registry row and by IECameraRawExtensions, which SaveTypeFromExtension turns
// into a "*.EXT;" list.
const char* const kCameraRawExtensions =
    "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;FFF;"
    "MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW";

// Builds one built-in row; a capability is present exactly when its function pointer is non-null.
// CountFunction stays null for every built-in row.
void AddBuiltIn(std::vector<std::unique_ptr<TIEFileFormatInfo>>& list, TIOFileType id, const char* name,
                const char* exts, bool canRead, bool canWrite) {
  // A format that can neither be read nor written gets no row at all, so no lookup can find it.
  if (!canRead && !canWrite) return;
  auto e = std::make_unique<TIEFileFormatInfo>();
  e->FileType = id;
  e->FullName = name;
  e->Extensions = exts;
  e->InternalFormat = true;
  e->ReadFunction = canRead ? &PlaceholderRead : nullptr;
  e->WriteFunction = canWrite ? &PlaceholderWrite : nullptr;
  e->TryFunction = &PlaceholderTry;
  list.push_back(std::move(e));
}

// The built-in rows, in the order lookups walk them. This build has no operating-system imaging
// component, so WebP is appended as readable and writable and the component's own rows are absent.
std::vector<std::unique_ptr<TIEFileFormatInfo>> BuildRegistry() {
  // Row order matters: FindFormatByExtension returns the first row claiming an extension, and
  // DetectAt's record loop tries rows in this order. ftBMPRAW has an empty list, so no extension
  // lookup ever reaches it.
  std::vector<std::unique_ptr<TIEFileFormatInfo>> r;
  AddBuiltIn(r, ftTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true);
  AddBuiltIn(r, ftGIF, "GIF Image", "GIF", true, true);
  AddBuiltIn(r, ftJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true);
  AddBuiltIn(r, ftPCX, "PaintBrush", "PCX", true, true);
  AddBuiltIn(r, ftBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true);
  AddBuiltIn(r, ftBMPRAW, "Raw Bitmap", "", true, true);
  AddBuiltIn(r, ftICO, "Windows Icon", "ICO", true, true);
  AddBuiltIn(r, ftCUR, "Windows Cursor", "CUR", true, false);
  AddBuiltIn(r, ftPNG, "Portable Network Graphics", "PNG", true, true);
  AddBuiltIn(r, ftDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true);
  AddBuiltIn(r, ftWMF, "Windows Metafile", "WMF", true, false);
  AddBuiltIn(r, ftEMF, "Enhanced Metafile", "EMF", true, false);
  AddBuiltIn(r, ftTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true);
  AddBuiltIn(r, ftPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM;PAM;PNM", true, true);
  AddBuiltIn(r, ftWBMP, "Wireless Bitmap", "WBMP", true, true);
  AddBuiltIn(r, ftJP2, "JPEG2000", "JP2", true, true);
  AddBuiltIn(r, ftJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true);
  AddBuiltIn(r, ftPS, "PostScript", "PS;EPS", false, true);
  AddBuiltIn(r, ftPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true);
  AddBuiltIn(r, ftDCX, "Multipage PCX", "DCX", true, true);
  AddBuiltIn(r, ftRAW, "Camera Raw Image", kCameraRawExtensions, true, false);
  AddBuiltIn(r, ftPSD, "Photoshop PSD", "PSD;PSB", true, true);
  AddBuiltIn(r, ftIEV, "Vector Objects File", "IEV", true, true);
  AddBuiltIn(r, ftALL, "Vector Advanced File", "ALL", true, true);
  AddBuiltIn(r, ftLYR, "Layer Stack", "IEN;LYR", true, true);
  AddBuiltIn(r, ftSVG, "Scalable Vector Graphics", "SVG", true, true);
  AddBuiltIn(r, ftWEBP, "WebP", "WEBP", true, true);
  return r;
}

// The ftOtherWIC entry's extensions follow the global list each time the entry is handed out.
void RefreshOtherWIC(TIEFileFormatInfo* e) {
  // Strips every '*' and '.' and upper-cases the rest but keeps the ';' separators, e.g.
  // "*.heic;*.jxl" becomes "HEIC;JXL".
  if (!e || e->FileType != ftOtherWIC) return;
  std::string out;
  for (char c : IOParamDefaults().WICFileTypes)
    if (c != '*' && c != '.') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  e->Extensions = out;
}

}  // namespace

// find returns npos when there is no ';', and substr then takes the whole string. For example
// "TIFF;TIF" gives "tiff", and an empty list gives "".
std::string TIEFileFormatInfo::SuitableExtension() const {
  return IELower(Extensions.substr(0, Extensions.find(';')));
}

// A function-local static, so the built-in rows are created once, on the first call from any of
// the lookups below.
std::vector<std::unique_ptr<TIEFileFormatInfo>>& IEFileFormats() {
  static std::vector<std::unique_ptr<TIEFileFormatInfo>> registry = BuildRegistry();
  return registry;
}

int IEFileFormatCount() { return static_cast<int>(IEFileFormats().size()); }

TIEFileFormatInfo* IEGetFileFormat(int index) {
  auto& r = IEFileFormats();
  // Out-of-range indexes, negative ones included, give nullptr rather than throwing.
  return (index >= 0 && index < static_cast<int>(r.size())) ? r[index].get() : nullptr;
}

// The returned pointer stays valid while the entry is registered: the vector holds unique_ptrs, so
// growing it moves only the pointers. Because the entry is appended, a built-in row that claims
// the same extension or id is still found first.
TIEFileFormatInfo* IEAddFileFormat(TIOFileType fileType, const std::string& fullName,
                                   const std::string& extensions, TIEReadImageStream readFunction,
                                   TIEWriteImageStream writeFunction, TIETryImageStream tryFunction,
                                   TIECountImageStream countFunction) {
  auto e = std::make_unique<TIEFileFormatInfo>();
  e->FileType = fileType;
  e->FullName = fullName;
  e->Extensions = extensions;
  e->InternalFormat = false;
  e->ReadFunction = readFunction;
  e->WriteFunction = writeFunction;
  e->TryFunction = tryFunction;
  e->CountFunction = countFunction;
  IEFileFormats().push_back(std::move(e));
  return IEFileFormats().back().get();
}

// Forwards to the first overload. The extra arguments are dropped, so the entry is always marked
// as not internal.
TIEFileFormatInfo* IEAddFileFormat(TIOFileType fileType, const std::string& fullName,
                                   const std::string& extensions, TIEReadImageStream readFunction,
                                   TIEWriteImageStream writeFunction, TIETryImageStream tryFunction,
                                   TIECountImageStream countFunction, bool /*internalFormat*/,
                                   int /*dialogPage*/, const std::string& /*suitableExtension*/) {
  return IEAddFileFormat(fileType, fullName, extensions, readFunction, writeFunction, tryFunction,
                         countFunction);
}

bool IERemoveFileFormat(TIOFileType fileType) {
  auto& r = IEFileFormats();
  for (auto it = r.begin(); it != r.end(); ++it) {
    if ((*it)->FileType == fileType) {
      // Erasing destroys the record, so any pointer obtained earlier for it no longer refers to a
      // live object. Only the first entry with the id is removed.
      r.erase(it);
      return true;
    }
  }
  return false;
}

TIEFileFormatInfo* FindFormatById(TIOFileType id) {
  if (id == ftUnknown) return nullptr;
  for (auto& e : IEFileFormats()) {
    if (e->FileType == id) {
      // An ftOtherWIC entry gets its extensions recomputed from the current global list before it
      // is handed out.
      RefreshOtherWIC(e.get());
      return e.get();
    }
  }
  return nullptr;
}

TIEFileFormatInfo* FindFormatByExtension(const std::string& extArg) {
  std::string ext = IELower(extArg);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  // The global imaging-component list is checked before the registry, so an extension listed there
  // always maps to the ftOtherWIC entry, or to nullptr when no such entry is registered. The match
  // needs ".EXT;", for example ".HEIC;".
  const std::string wic = IEUpper(IOParamDefaults().WICFileTypes);
  if (!wic.empty() && wic.find("." + IEUpper(ext) + ";") != std::string::npos)
    return FindFormatById(ftOtherWIC);
  for (auto& e : IEFileFormats()) {
    RefreshOtherWIC(e.get());
    size_t start = 0;
    const std::string& exts = e->Extensions;
    // Splits the list on ';'. The loop runs while start <= size so that the last piece, which has
    // no trailing ';', is also tested.
    while (start <= exts.size()) {
      size_t end = exts.find(';', start);
      if (end == std::string::npos) end = exts.size();
      // Empty pieces are skipped, which keeps an empty list such as ftBMPRAW's from matching.
      if (end > start && IELower(exts.substr(start, end - start)) == ext) return e.get();
      start = end + 1;
    }
  }
  return nullptr;
}

std::string IEExtractFileExt(const std::string& fileName) {
  size_t dot = fileName.find_last_of('.');
  size_t sep = fileName.find_last_of("/\\:");
  // A dot that comes before the last path or drive separator belongs to a folder name. For example
  // "a.b/c" gives "", while "c:\x.png" gives ".png".
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  return fileName.substr(dot);
}

bool ExtensionInList(const std::string& extArg, const std::string& list) {
  std::string ext = IELower(extArg);
  // Normalises to a leading dot so that "png" and ".png" behave alike.
  if (!ext.empty() && ext[0] != '.') ext = "." + ext;
  if (list == "*.*" || list == "*.*;") return true;
  // A lone "." or an empty string never matches a real list.
  if (ext.size() < 2) return false;
  // The appended ';' lets the last entry match, and searching for ".ext;" needs the whole
  // extension. For example ".png;" is found in "*.jpg;*.png;" but ".pn;" is not.
  return (IELower(list) + ";").find(ext + ";") != std::string::npos;
}

TIOFileType FileTypeFromExtension(const std::string& fileName) {
  std::string ext = IEExtractFileExt(fileName);
  if (ext.empty()) return ftUnknown;
  // Registered formats win over the media lists below, which have no registry rows.
  if (TIEFileFormatInfo* e = FindFormatByExtension(ext)) return e->FileType;
  if (ExtensionInList(ext, "*.MPEG;*.MPG;*.MP4;*.MKV")) return ftMPEG;
  if (ExtensionInList(ext, "*.WMV")) return ftWMV;
  return ftUnknown;
}

const std::string& IECameraRawExtensions() {
  static const std::string s = kCameraRawExtensions;
  return s;
}

TIOFileType SaveTypeFromExtension(const std::string& fileName, bool includeAVI) {
  const std::string ext = IELower(IEExtractFileExt(fileName));
  if (ext.empty()) return ftUnknown;
  struct Row {
    const char* list;
    TIOFileType id;
  };
  // The rows are tested in order and the first list containing the extension decides.
  static const Row rows[] = {
      {"*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF", ftJPEG},
      {"*.JP2", ftJP2},
      {"*.J2K;*.JPC;*.J2C", ftJ2K},
      {"*.PCX", ftPCX},
      {"*.DCX", ftDCX},
      {"*.GIF", ftGIF},
      {"*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N", ftTIFF},
      {"*.PNG", ftPNG},
      {"*.BMP;*.DIB;*.RLE", ftBMP},
      {"*.TARGA;*.TGA;*.VDA;*.ICB;*.VST", ftTGA},
      {"*.PXM;*.PBM;*.PGM;*.PPM;*.PAM;*.PNM", ftPXM},
      {"*.ICO", ftICO},
      {"*.WBMP", ftWBMP},
      {"*.PS;*.EPS", ftPS},
      // PDF needs an engine this build does not have: no id.
      {"*.PDF;*.PDFA;*.EPDF", ftUnknown},
      {"*.PSD;*.PSB", ftPSD},
      {"*.HDP;*.WDP;*.JXR", ftHDP},
      {"*.DDS", ftDDS},
      {"*.HEIC;*.HEIF;*.HEICS;*.AVCS;*.HEIFS", ftHEIF},
      {"*.AVIF;*.AVIFS", ftAVIF},
      {"*.7Z;*.TAR;*.ZIP;*.ZIPX;*.BZIP2;*.BZ2;*.GZIP;*.CAB;*.RAR;*.EPUB;*.ISO;*.CHM;*.LZH", ftArchive},
      {"*.WEBP", ftWEBP},
      {"*.DICOM;*.DCM;*.DIC;*.V2", ftDICOM},
      {"*.ALL", ftALL},
      {"*.IEN;*.LYR", ftLYR},
      {"*.CUR", ftCUR},
      {"*.EMF", ftEMF},
      {"*.WMF", ftWMF},
      {"*.IEV", ftIEV},
      {"*.SVG", ftSVG},
  };
  const std::string& wic = IOParamDefaults().WICFileTypes;
  // Extensions in the imaging-component list take precedence over every fixed row.
  if (!wic.empty() && ExtensionInList(ext, wic)) return ftOtherWIC;
  for (const Row& r : rows)
    if (ExtensionInList(ext, r.list)) return r.id;
  std::string rawList;
  // Rebuilds the dot-less camera list as "*.CRW;*.CR2;...". The final piece ends at size, and s
  // becomes size+1, which ends the loop. For example ".cr2" matches none of the rows above, is
  // found here, and gives ftRAW.
  for (size_t s = 0; s <= IECameraRawExtensions().size();) {
    size_t e = IECameraRawExtensions().find(';', s);
    if (e == std::string::npos) e = IECameraRawExtensions().size();
    rawList += "*." + IECameraRawExtensions().substr(s, e - s) + ";";
    s = e + 1;
  }
  if (ExtensionInList(ext, rawList)) return ftRAW;
  // ".avi" has no row anywhere else, so without includeAVI it ends as ftUnknown unless an outside
  // format registered it.
  if (includeAVI && ExtensionInList(ext, "*.AVI")) return ftAVI;
  // The registry is the last resort, which catches extensions of formats registered from outside.
  if (TIEFileFormatInfo* e = FindFormatByExtension(ext)) return e->FileType;
  return ftUnknown;
}

// ---------------------------------------------------------------------------------------------
// Content detection

namespace {

TIEContentTestLookup& ContentTestLookup() {
  // Stays nullptr until IESetContentTestLookup installs a lookup; detection then runs only the
  // signature chain and the records' own try functions.
  static TIEContentTestLookup lookup = nullptr;
  return lookup;
}

// Reads from the noted start of the stream; every test sees the same bytes and leaves the position
// where it found it.
class Probe {
 public:
  // All offsets are relative to start, and size is the byte count from start to the stream's end.
  Probe(TStream& s, int64_t start, int64_t size) : fS(s), fStart(start), fSize(size) {}
  int64_t Size() const { return fSize; }  // bytes from the start to the end
  // Reads n bytes at offset; false when fewer are there.
  bool At(int64_t offset, void* buf, int64_t n) {
    // Reads that reach past the end fail without touching the stream, so the tests never read
    // bytes beyond the probed range.
    if (offset < 0 || n < 0 || offset + n > fSize) return false;
    fS.Seek(fStart + offset, soBeginning);
    // A short read also counts as failure.
    return fS.Read(buf, n) == n;
  }
  std::vector<uint8_t> Head(int64_t n) {
    // Clamps the request into [0, size]. A read that fails or comes back short shrinks the vector
    // to what actually arrived, and a negative count is treated as zero.
    n = std::max<int64_t>(0, std::min(n, fSize));
    std::vector<uint8_t> v(static_cast<size_t>(n));
    if (n) {
      fS.Seek(fStart, soBeginning);
      v.resize(static_cast<size_t>(std::max<int64_t>(0, fS.Read(v.data(), n))));
    }
    return v;
  }
  bool Equals(int64_t offset, const char* text, size_t len) {
    std::vector<char> b(len);
    // False when fewer than len bytes remain at the offset, so a short stream never compares
    // buffer bytes that were not read.
    return At(offset, b.data(), static_cast<int64_t>(len)) && std::memcmp(b.data(), text, len) == 0;
  }
  TStream& Stream() { return fS; }
  int64_t Start() const { return fStart; }

 private:
  TStream& fS;
  int64_t fStart;
  int64_t fSize;
};

using iebyte::BE16;
using iebyte::BE32;
using iebyte::LE16;
using iebyte::LE32;

// The first image directory of a TIFF-structured stream, as detection sees it: the tags there and
// the first value of each (for SHORT and LONG; else the entry's value field).
struct TiffEntry {
  // The value keeps only the first value, or the raw value field for other types; it is all the
  // detection tests need.
  uint16_t tag = 0, type = 0;
  uint64_t count = 0;
  uint64_t value = 0;
};

struct TiffDir {
  bool ok = false;
  std::vector<TiffEntry> entries;
  // Returns the first entry carrying the tag, or nullptr.
  const TiffEntry* Find(uint16_t tag) const {
    for (const auto& e : entries)
      if (e.tag == tag) return &e;
    return nullptr;
  }
};

// Reads the first directory through the shared directory reader, over a 1024-byte read-ahead.
TiffDir ReadFirstTiffDir(Probe& p, bool requireLittleEndian) {
  TiffDir d;
  // Streams of 20 bytes or fewer are rejected before the header reader runs.
  if (p.Size() <= 20) return d;
  TIEBufferedReadStream buf(p.Stream(), 1024);
  TIETIFFHeader header;
  if (!IETIFFReadHeader(buf, p.Start(), header)) return d;
  if (requireLittleEndian && !header.LittleEndian) return d;
  TIETIFFIFDReader reader(buf, p.Start(), header);
  if (!reader.ReadWholeIFD(header.FirstIFD)) return d;
  for (const TIETIFFEntry& e : reader.Entries()) {
    TiffEntry te;
    te.tag = e.Tag;
    te.type = e.Type;
    te.count = e.Count;
    // SHORT and LONG are read as 16- and 32-bit values. Any other type takes the value field
    // whole, which is 64 bits wide in BigTIFF and 32 bits otherwise.
    te.value = e.Type == ttSHORT  ? reader.Get16(e.Inline)
               : e.Type == ttLONG ? reader.Get32(e.Inline)
                                  : (header.BigTIFF ? reader.Get64(e.Inline) : reader.Get32(e.Inline));
    d.entries.push_back(te);
  }
  d.ok = true;
  return d;
}

bool IsRawCameraTiff(const TiffDir& d) {
  // Three independent markers each classify the directory as a camera file. This first one is a
  // tag of type 1 with exactly four values.
  if (const TiffEntry* e = d.Find(50706); e && e->type == 1 && e->count == 4) return true;
  if (const TiffEntry* e = d.Find(262);
      e && e->type == 3 && e->count == 1 && (e->value == 32803 || e->value == 34892))
    return true;
  const TiffEntry* w = d.Find(256);
  const TiffEntry* h = d.Find(257);
  // The third marker needs both tags present and a width and height each below 200 pixels; absent
  // width or height tags reject it.
  return d.Find(330) && d.Find(37398) && w && h && w->value < 200 && h->value < 200;
}

bool IsHDPhoto(Probe& p) {
  // Only little-endian headers are considered, and all five tags must be present in the first
  // directory.
  TiffDir d = ReadFirstTiffDir(p, true);
  if (!d.ok) return false;
  for (uint16_t t : {48256, 48257, 48129, 48320, 48321})
    if (!d.Find(t)) return false;
  return true;
}

bool IsDicom(Probe& p) { return p.Equals(128, "DICM", 4); }

bool IsIconDirectory(Probe& p, uint16_t type) {
  // 23 bytes is the smallest stream that holds the 6-byte header, one 16-byte entry and one data
  // byte.
  if (p.Size() < 23) return false;
  uint8_t h[6];
  if (!p.At(0, h, 6)) return false;
  uint16_t count = LE16(h + 4);
  // Rejects a non-zero first word, a type other than the one asked for, and an empty directory.
  if (LE16(h) != 0 || LE16(h + 2) != type || count == 0) return false;
  for (int i = 0; i < count; ++i) {
    uint8_t e[16];
    const int64_t at = 6 + int64_t(i) * 16;
    if (!p.At(at, e, 16)) return false;
    // Each entry needs a zero fourth byte, a non-zero data size, and a data offset lying past the
    // entry itself. For a single entry at offset 6, the offset must be at least 22.
    if (e[3] != 0 || LE32(e + 8) == 0 || LE32(e + 12) < static_cast<uint32_t>(at + 16)) return false;
  }
  return true;
}

bool IsTarga(Probe& p) {
  uint8_t h[18];
  if (!p.At(0, h, 18)) return false;
  const int imageType = h[2], depth = h[16], mapType = h[1];
  const bool typeOk = imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 ||
                      imageType == 10 || imageType == 11;
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  // Besides an allowed image type and depth, the colour-map type must be 0 or 1 and both
  // dimensions must be non-zero.
  return typeOk && depthOk && mapType <= 1 && LE16(h + 12) != 0 && LE16(h + 14) != 0;
}

bool IsPortableAnymap(Probe& p) {
  std::vector<uint8_t> head = p.Head(2);
  // Streams longer than two bytes must start with P1 to P6. Shorter ones fall through and then
  // fail below, since they cannot yield three tokens.
  if (p.Size() > 2 && (head.size() < 2 || head[0] != 'P' || head[1] < '1' || head[1] > '6')) return false;
  // Header mode: at most 501 lines, comment lines skipped; then the magic and two positive integers.
  TIEBufferedReadStream buf(p.Stream(), 1024);
  buf.Seek(p.Start(), soBeginning);
  std::vector<std::string> tokens;
  // Collects the magic, width and height across up to 501 lines. Lines starting with '#' are
  // skipped, and a '#' inside a line ends that line. For example "P6\n# c\n640 480\n" gives the
  // tokens P6, 640 and 480.
  for (int line = 0; line < 501 && tokens.size() < 3; ++line) {
    std::string text;
    char c;
    bool any = false;
    while (buf.Read(&c, 1) == 1) {
      any = true;
      if (c == '\n') break;
      text += c;
    }
    if (!any) break;
    if (!text.empty() && text[0] == '#') continue;
    size_t i = 0;
    while (i < text.size() && tokens.size() < 3) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i < text.size() && text[i] == '#') break;
      size_t s = i;
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '#') ++i;
      if (i > s) tokens.push_back(text.substr(s, i - s));
    }
  }
  if (tokens.size() < 3) return false;
  if (tokens[0].size() != 2 || tokens[0][0] != 'P' || tokens[0][1] < '1' || tokens[0][1] > '6') return false;
  auto positive = [](const std::string& t) {
    // At most nine digits, so stol cannot overflow. Zero is rejected by the test that follows.
    if (t.empty() || t.size() > 9) return false;
    for (char c : t)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return std::stol(t) > 0;
  };
  return positive(tokens[1]) && positive(tokens[2]);
}

bool IsJP2(Probe& p) {
  uint8_t h[12];
  return p.At(0, h, 12) && BE32(h) == 12 && BE32(h + 4) == 0x6A502020 && BE32(h + 8) == 0x0D0A870A;
}

bool IsJ2K(Probe& p) {
  uint8_t h[4];
  // The stream must begin with these two 16-bit big-endian markers.
  return p.At(0, h, 4) && BE16(h) == 0xFF4F && BE16(h + 2) == 0xFF51;
}

// Bytes 4 to 7, between the two tags, are not checked.
bool IsAVI(Probe& p) { return p.Equals(0, "RIFF", 4) && p.Equals(8, "AVI ", 4); }

bool IsDCX(Probe& p) {
  uint8_t h[4];
  if (!p.At(0, h, 4) || LE32(h) != 0x3ADE68B1) return false;
  // The page table: up to 1023 offsets ended by a zero.
  for (int i = 0; i < 1023; ++i) {
    // Reads the page offsets until a zero ends the table. Every offset must lie inside the stream.
    // When 1023 valid offsets appear without a zero, the stream is still accepted.
    if (!p.At(4 + int64_t(i) * 4, h, 4)) return false;
    uint32_t off = LE32(h);
    if (off == 0) break;
    if (off >= static_cast<uint64_t>(p.Size())) return false;
  }
  return true;
}

bool IsWMF(Probe& p) {
  uint8_t h[4];
  int64_t base = 0;
  // When this leading value is present, the metafile header is looked for 22 bytes further on;
  // otherwise it is looked for at offset 0.
  if (p.At(0, h, 4) && LE32(h) == 0x9AC6CDD7) base = 22;
  uint8_t m[18];
  if (!p.At(base, m, 18)) return false;
  return LE16(m) == 1 && LE16(m + 2) == 9 && LE16(m + 16) == 0;
}

bool IsEMF(Probe& p) {
  uint8_t h[44];
  if (!p.At(0, h, 44)) return false;
  return LE32(h) == 1 && LE32(h + 40) == 0x464D4520;
}

bool IsPSD(Probe& p) {
  uint8_t h[26];
  if (!p.At(0, h, 26) || std::memcmp(h, "8BPS", 4) != 0) return false;
  // Fields are big-endian: version, channel count, bit depth and colour mode at their fixed
  // offsets.
  const int version = BE16(h + 4), channels = BE16(h + 12), depth = BE16(h + 22), mode = BE16(h + 24);
  return (version == 1 || version == 2) && channels >= 1 && channels <= 24 &&
         ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

bool IsLayerFile(Probe& p) {
  uint8_t h[17];
  if (!p.At(0, h, 17) || std::memcmp(h, "IELAYERSTREAM", 13) != 0) return false;
  // The four bytes after the 13-byte tag, read as a signed number, must be positive.
  return static_cast<int32_t>(LE32(h + 13)) > 0;
}

bool HasJpegMarkerNearStart(Probe& p) {
  // FF D8 FF starting at one of the offsets 0..149.
  std::vector<uint8_t> h = p.Head(152);
  // i < 150 limits the start offsets, and the 152-byte head leaves room for the two bytes that
  // follow offset 149.
  for (size_t i = 0; i + 2 < h.size() && i < 150; ++i)
    if (h[i] == 0xFF && h[i + 1] == 0xD8 && h[i + 2] == 0xFF) return true;
  return false;
}

bool HasSvgTag(Probe& p) {
  std::vector<uint8_t> h = p.Head(500);
  std::string s(h.begin(), h.end());
  // The match is case-sensitive and covers only the first 500 bytes. Because this test runs last
  // in DetectAt, any earlier match wins.
  return s.find("<svg") != std::string::npos;
}

// Content tests of formats this build has no reader for and whose test is left open (cursor files
// are tested like icons; camera raw, vector files and the imaging component answer No).
bool CameraRawAccepts(Probe&) { return false; }

TIOFileType DetectAt(TStream& stream, int64_t start, int64_t size, TIOFileType& found) {
  Probe p(stream, start, size);
  // Every test reads through the same Probe, so all of them see bytes from start, however far
  // earlier tests moved the stream.
  auto first = [&](size_t n) { return p.Head(static_cast<int64_t>(n)); };
  std::vector<uint8_t> h = first(128);
  auto starts = [&](const char* s, size_t n) { return h.size() >= n && std::memcmp(h.data(), s, n) == 0; };

  // The order of the chain decides ties. Each return stores the id in found as well as returning
  // it. The text tests compare against the first 128 bytes only.
  if (size > 12 && starts("JFIF\0", 5)) return found = ftJPEG;
  if (size > 13 && starts("GIF", 3)) return found = ftGIF;
  if (size > 12 && starts("PCX2\0", 5)) return found = ftPCX;
  if (size > 4 && starts("PCX\0", 4)) return found = ftPCX;
  // This PCX test needs more than 128 bytes, a first byte of 10 and a second byte of at most 5.
  if (size > 128 && h.size() >= 2 && h[0] == 10 && h[1] <= 5) return found = ftPCX;
  if (size > 12 && starts("TIFF\0", 5)) return found = ftTIFF;
  // HD Photo streams are TIFF-structured, so they must be recognised before the generic TIFF test
  // below.
  if (IsHDPhoto(p)) return found = ftHDP;
  {
    TiffDir d = ReadFirstTiffDir(p, false);
    // A first directory holding both width and height tags counts as TIFF, unless it is a camera
    // file or carries the DICOM tag. Since CameraRawAccepts always answers No, this branch yields
    // ftTIFF.
    if (d.ok && d.Find(256) && d.Find(257) && !IsRawCameraTiff(d) && !IsDicom(p))
      return found = CameraRawAccepts(p) ? ftRAW : ftTIFF;
  }
  if (size > 8 && h.size() >= 4 && h[0] == 137 && h[1] == 80 && h[2] == 78 && h[3] == 71)
    return found = ftPNG;
  if (IsDicom(p)) return found = ftDICOM;
  if (IsIconDirectory(p, 1)) return found = ftICO;
  if (IsIconDirectory(p, 2)) return found = ftCUR;
  if (IsTarga(p)) return found = ftTGA;
  if (IsPortableAnymap(p)) return found = ftPXM;
  if (IsJP2(p)) return found = ftJP2;
  if (IsJ2K(p)) return found = ftJ2K;
  if (IsAVI(p)) return found = ftAVI;
  if (IsDCX(p)) return found = ftDCX;
  if (IsWMF(p)) return found = ftWMF;
  if (IsEMF(p)) return found = ftEMF;
  if (IsPSD(p)) return found = ftPSD;
  if (IsLayerFile(p)) return found = ftLYR;
  // This loose marker scan runs only after the exact-header tests, so a stream that any of them
  // accepts is never scanned.
  if (!CameraRawAccepts(p) && HasJpegMarkerNearStart(p)) return found = ftJPEG;
  if (size > 14 && starts("BM", 2)) return found = ftBMP;
  for (size_t i = 0; i < IEFileFormats().size(); ++i) {
    TIEFileFormatInfo* e = IEFileFormats()[i].get();
    if (!e->TryFunction) continue;
    // Each record test gets the stream rewound to the picture's start, whatever the previous test
    // consumed.
    stream.Seek(start, soBeginning);
    // A format with a codec but no built-in signature brings its content test in its record.
    const TIEContentTestLookup lookup = ContentTestLookup();
    // The installed lookup is consulted only for built-in rows. Outside formats and rows without a
    // looked-up test fall back to their own try function, which always answers No for built-in
    // rows.
    const TIEFormatContentTest recordTest = e->InternalFormat && lookup ? lookup(e->FileType) : nullptr;
    bool yes = recordTest ? recordTest(stream) : e->TryFunction(stream, e->FileType);
    if (yes) return found = e->FileType;
  }
  if (HasSvgTag(p)) return found = ftSVG;
  // Nothing matched, so found keeps the caller's value, which is ftUnknown.
  return found;
}

}  // namespace

// Replaces any earlier lookup. Passing nullptr turns record tests off again.
void IESetContentTestLookup(TIEContentTestLookup lookup) { ContentTestLookup() = lookup; }

TIOFileType DetectStreamFormat(TStream& stream) {
  TIOFileType found = ftUnknown;
  int64_t start = 0;
  bool havePos = false;
  try {
    // If Position itself throws, havePos stays false and the stream is not repositioned
    // afterwards.
    start = stream.Position();
    havePos = true;
    int64_t size = stream.Size() - start;
    // A position beyond the end gives a zero-length probe, so every test fails and the result is
    // ftUnknown.
    if (size < 0) size = 0;
    DetectAt(stream, start, size, found);
  } catch (...) {
    // Detection never raises: a failing stream or test leaves what was found before it.
  }
  if (havePos) {
    try {
      // The position is restored even after a failing test. A failure of this seek is also
      // swallowed.
      stream.Seek(start, soBeginning);
    } catch (...) {
    }
  }
  return found;
}

TIOFileType DetectFileFormat(const std::string& fileName, TIEDetectMode mode) {
  if (fileName.empty()) return ftUnknown;
  std::error_code ec;
  // With an error code, a filesystem failure reads as "missing" and gives ftUnknown instead of
  // throwing.
  if (!std::filesystem::exists(fileName, ec) || std::filesystem::is_directory(fileName, ec)) return ftUnknown;
  TIOFileType content = ftUnknown;
  try {
    TFileStream f(fileName, fmOpenRead);
    content = DetectStreamFormat(f);
  } catch (...) {
    // A file that cannot be opened is treated like content that matched nothing, so the extension
    // rules below still apply.
    content = ftUnknown;
  }
  const std::string ext = IEExtractFileExt(fileName);
  TIEFileFormatInfo* entry = ext.empty() ? nullptr : FindFormatByExtension(ext);
  if (entry && entry->FileType == ftRAW) {
    // A camera extension on TIFF-structured content is reported as camera raw in every mode.
    // Content from the imaging component counts as raw only outside dmContent.
    if (content == ftTIFF) return ftRAW;
    if (content == ftOtherWIC && mode != dmContent) return ftRAW;
  }
  // An outside-registered format is trusted by its extension alone, in every mode.
  if (entry && !entry->InternalFormat) return entry->FileType;
  switch (mode) {
    case dmContent:
      return content;
    case dmContentMatchingExtension:
      if (content == ftUnknown) return ftUnknown;
      if (entry) {
        // Icon and cursor content are interchangeable here. For example "a.cur" holding an icon
        // directory of type 1 detects as ftICO and returns ftCUR.
        if (content == ftICO || content == ftCUR) return entry->FileType;
        return content == entry->FileType ? content : ftUnknown;
      }
      // Only AVI has no registry row, so only AVI content with a ".avi" name passes without one.
      return (content == ftAVI && IELower(ext) == ".avi") ? content : ftUnknown;
    case dmContentElseExtension:
      // Content wins; the extension is used only when no content test matched.
      return content != ftUnknown ? content : (entry ? entry->FileType : ftUnknown);
  }
  return content;
}
