// The format registry: built-in rows, lookups by id and extension, the save-type lists, content
// detection with its boundary sizes, and file detection in its three modes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>

#include "io/ieioformats.h"
#include "io/ieioparams.h"
#include "platform/ieexception.h"
#include "test_util.h"

namespace {

// Zero-pads up to padTo. Longer input is kept whole, so padTo only sets a minimum size.
std::vector<uint8_t> Bytes(std::initializer_list<int> v, size_t padTo = 0) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  if (out.size() < padTo) out.resize(padTo, 0);
  return out;
}
// Same as Bytes for text. No terminating zero is added unless padding supplies one.
std::vector<uint8_t> Text(const std::string& s, size_t padTo = 0) {
  std::vector<uint8_t> out(s.begin(), s.end());
  if (out.size() < padTo) out.resize(padTo, 0);
  return out;
}
// Stores 16 bits little-endian; Set32 below does the same for 32 bits, as the "II" TIFF layout
// needs.
void Set16(std::vector<uint8_t>& v, size_t at, int x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
void Set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// Wraps the bytes in a memory stream at position 0 and runs content detection alone, so no
// extension is involved.
TIOFileType Detect(const std::vector<uint8_t>& bytes) {
  TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  return DetectStreamFormat(s);
}

// A little-endian TIFF with one directory holding the given (tag, type, count, value) entries.
std::vector<uint8_t> Tiff(std::vector<std::array<uint32_t, 4>> entries, bool big = false) {
  std::vector<uint8_t> v;
  // Classic layout: an 8-byte header pointing at the directory at offset 8, a 2-byte count,
  // 12-byte entries from offset 10, a zero next-directory offset, then 64 zero bytes. Two entries
  // give 10 + 24 + 4 + 64 = 102 bytes.
  if (!big) {
    v = Bytes({'I', 'I', 42, 0, 8, 0, 0, 0});
    v.resize(10 + entries.size() * 12 + 4 + 64, 0);
    Set16(v, 8, static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t at = 10 + i * 12;
      Set16(v, at, entries[i][0]);
      Set16(v, at + 2, entries[i][1]);
      Set32(v, at + 4, entries[i][2]);
      Set32(v, at + 8, entries[i][3]);
    }
  } else {
    // BigTIFF layout: version 43, offset size 8 and a directory at offset 16 with an 8-byte count.
    // Its 20-byte entries start at 24 and use only the low four bytes of the count and value
    // fields, followed by an 8-byte zero next offset. Two entries give 16 + 8 + 40 + 8 + 64 = 136
    // bytes.
    v = Bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0});
    v.resize(16 + 8 + entries.size() * 20 + 8 + 64, 0);
    Set16(v, 16, static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t at = 24 + i * 20;
      Set16(v, at, entries[i][0]);
      Set16(v, at + 2, entries[i][1]);
      Set32(v, at + 4, entries[i][2]);
      Set32(v, at + 12, entries[i][3]);
    }
  }
  return v;
}

TEST(Registry, BuiltInRowsInOrder) {
  const std::vector<std::pair<TIOFileType, const char*>> expect = {{ftTIFF, "TIFF Image"},
                                                                   {ftGIF, "GIF Image"},
                                                                   {ftJPEG, "JPEG Image"},
                                                                   {ftPCX, "PaintBrush"},
                                                                   {ftBMP, "Windows Bitmap"},
                                                                   {ftBMPRAW, "Raw Bitmap"},
                                                                   {ftICO, "Windows Icon"},
                                                                   {ftCUR, "Windows Cursor"},
                                                                   {ftPNG, "Portable Network Graphics"},
                                                                   {ftDICOM, "DICOM Medical Image"},
                                                                   {ftWMF, "Windows Metafile"},
                                                                   {ftEMF, "Enhanced Metafile"},
                                                                   {ftTGA, "Targa Image"},
                                                                   {ftPXM, "Portable Pixmap"},
                                                                   {ftWBMP, "Wireless Bitmap"},
                                                                   {ftJP2, "JPEG2000"},
                                                                   {ftJ2K, "JPEG2000 Code Stream"},
                                                                   {ftPS, "PostScript"},
                                                                   {ftPDF, "Adobe PDF"},
                                                                   {ftDCX, "Multipage PCX"},
                                                                   {ftRAW, "Camera Raw Image"},
                                                                   {ftPSD, "Photoshop PSD"},
                                                                   {ftIEV, "Vector Objects File"},
                                                                   {ftALL, "Vector Advanced File"},
                                                                   {ftLYR, "Layer Stack"},
                                                                   {ftSVG, "Scalable Vector Graphics"},
                                                                   {ftWEBP, "WebP"}};
  // The built-in rows come first and in this order. Formats added elsewhere may follow, hence only
  // a lower bound on the count.
  ASSERT_GE(IEFileFormatCount(), static_cast<int>(expect.size()));
  for (size_t i = 0; i < expect.size(); ++i) {
    const TIEFileFormatInfo* e = IEGetFileFormat(static_cast<int>(i));
    EXPECT_EQ(e->FileType, expect[i].first) << i;
    EXPECT_EQ(e->FullName, expect[i].second);
    EXPECT_TRUE(e->InternalFormat);
    EXPECT_NE(e->TryFunction, nullptr);
  }
  // Capabilities as the placeholders mark them.
  EXPECT_EQ(FindFormatById(ftCUR)->WriteFunction, nullptr);
  EXPECT_EQ(FindFormatById(ftPS)->ReadFunction, nullptr);
  EXPECT_NE(FindFormatById(ftRAW)->ReadFunction, nullptr);
  EXPECT_EQ(FindFormatById(ftRAW)->WriteFunction, nullptr);
  EXPECT_EQ(FindFormatById(ftBMP)->Extensions, "BMP;DIB;RLE");
  // SuitableExtension gives "jpeg" in lower case for JPEG and an empty string for the raw bitmap
  // row.
  EXPECT_EQ(FindFormatById(ftJPEG)->SuitableExtension(), "jpeg");
  EXPECT_EQ(FindFormatById(ftBMPRAW)->SuitableExtension(), "");
  // Neither id 0 nor AVI has a row, though AVI is recognised by content and as a save type further
  // down.
  EXPECT_EQ(FindFormatById(0), nullptr);
  EXPECT_EQ(FindFormatById(ftAVI), nullptr);
}

TEST(Registry, ExtensionLookups) {
  struct Case {
    const char* name;
    TIOFileType type;
  } cases[] = {
      {"a.bmp", ftBMP},  {"a.RLE", ftBMP},      {"a.rLe", ftBMP},  {"a.dib", ftBMP},   {"a.vda", ftTGA},
      {"noext", 0},      {"dir.d/noext", 0},    {"a.TIF", ftTIFF}, {"a.jfif", ftJPEG}, {"a.nef", ftRAW},
      {"a.mp4", ftMPEG}, {"a.MKV", ftMPEG},     {"a.wmv", ftWMV},  {"a.avi", 0},       {"a.xyz", 0},
      {"a.ien", ftLYR},  {"archive.tar.gz", 0}, {"a.v2", ftDICOM}, {"a.", 0},
  };
  // Lookup ignores letter case and uses only what follows the last dot. A dot in a folder name, a
  // trailing dot or a ".tar.gz" name gives 0.
  for (const Case& c : cases) EXPECT_EQ(FileTypeFromExtension(c.name), c.type) << c.name;
  // The leading dot is optional, and an empty extension finds nothing.
  EXPECT_EQ(FindFormatByExtension(".PCX")->FileType, ftPCX);
  EXPECT_EQ(FindFormatByExtension("pcx")->FileType, ftPCX);
  EXPECT_EQ(FindFormatByExtension(""), nullptr);
}

TEST(Registry, OutsideFormatsRegisterAndUnregister) {
  auto reader = [](TStream&, TIEBitmap*, TIOParams&, TProgressRec&, bool) {};
  // The content test reads four bytes and accepts only "ZZZZ".
  auto tryIt = [](TStream& s, TIOFileType) {
    char c[4] = {};
    return s.Read(c, 4) == 4 && std::string(c, 4) == "ZZZZ";
  };
  const TIOFileType id = 4500;
  IEAddFileFormat(id, "Test Format", "ZZZ;ZZY", reader, nullptr, tryIt, nullptr, true, 0, "zzz");
  EXPECT_FALSE(FindFormatById(id)->InternalFormat);
  EXPECT_EQ(FileTypeFromExtension("x.zzy"), id);
  // The outside test runs after the built-in ones.
  EXPECT_EQ(Detect(Text("ZZZZ", 40)), id);
  // The first removal succeeds and a second reports false. After that the extension maps to 0
  // again.
  EXPECT_TRUE(IERemoveFileFormat(id));
  EXPECT_FALSE(IERemoveFileFormat(id));
  EXPECT_EQ(FileTypeFromExtension("x.zzy"), 0);
}

TEST(Registry, SaveTypeFromExtension) {
  struct Case {
    const char* name;
    TIOFileType type;
  } cases[] = {
      {"x.png", ftPNG},   {"x.BMP", ftBMP},   {"x.jpe", ftJPEG},  {"x.jif", ftJPEG},    {"x.pcx", ftPCX},
      {"x.g3n", ftTIFF},  {"x.targa", ftTGA}, {"x.ppm", ftPXM},   {"x.eps", ftPS},      {"x.pdf", 0},
      {"x.psb", ftPSD},   {"x.jxr", ftHDP},   {"x.avif", ftAVIF}, {"x.zip", ftArchive}, {"x.webp", ftWEBP},
      {"x.dcm", ftDICOM}, {"x.lyr", ftLYR},   {"x.heic", ftHEIF}, {"x.pam", ftPXM},     {"x.cur", ftCUR},
      {"x.emf", ftEMF},   {"x.svg", ftSVG},   {"x.cr2", ftRAW},   {"x.avi", 0},         {"x.unknown", 0},
      {"x", 0},
  };
  // Save types do not mirror load lookups exactly: x.pdf gives 0 here.
  for (const Case& c : cases) EXPECT_EQ(SaveTypeFromExtension(c.name), c.type) << c.name;
  // AVI counts as a save type only when the second argument is true.
  EXPECT_EQ(SaveTypeFromExtension("x.avi", true), ftAVI);
}

TEST(Registry, ExtensionInList) {
  struct Case {
    const char* ext;
    const char* list;
    bool in;
  } cases[] = {
      {".jpg", "*.JPEG;*.JPG", true},
      {"JPG", "*.jpeg;*.jpg", true},
      {".jp", "*.JPEG;*.JPG", false},
      {".x", "*.*", true},
      {".x", "*.*;", true},
      {".", "*.BMP", false},
      {"", "*.*", true},
      {".pe", "*.JPE", false},
      {".bmp", "*.BMP;*.DIB", true},
  };
  // Case is ignored and the leading dot is optional, but the extension must equal a whole entry,
  // so ".jp" and ".pe" miss. "*.*" matches any extension, the empty one included, while a bare "."
  // matches no named entry.
  for (const Case& c : cases) EXPECT_EQ(ExtensionInList(c.ext, c.list), c.in) << c.ext << " in " << c.list;
}

TEST(Detection, SignaturesAndBoundarySizes) {
  // Most samples are zero-padded because detection needs a minimum number of bytes. The paired
  // cases below mark each threshold.
  std::vector<uint8_t> jpeg = Bytes({0xFF, 0xD8, 0xFF, 0xE0}, 64);
  std::vector<uint8_t> png = Bytes({137, 80, 78, 71, 13, 10, 26, 10, 0});
  std::vector<uint8_t> ico =
      Bytes({0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0}, 80);
  std::vector<uint8_t> cur = ico;
  // Changing byte 2 from 1 to 2 turns the icon sample into a cursor sample; every other byte is
  // shared.
  cur[2] = 2;
  std::vector<uint8_t> tga = Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24, 0}, 80);
  std::vector<uint8_t> tga15 = tga;
  // A depth of 15 in byte 16 makes Targa detection fail.
  tga15[16] = 15;
  std::vector<uint8_t> psd = Text("8BPS", 30);
  psd[5] = 1;
  psd[13] = 3;
  psd[23] = 8;
  psd[25] = 3;
  std::vector<uint8_t> wmf = Bytes({1, 0, 9, 0, 0, 3}, 40);
  std::vector<uint8_t> placeable = Bytes({0xD7, 0xCD, 0xC6, 0x9A}, 22);
  // The placeable metafile is a 22-byte prefix starting with its signature, followed by the plain
  // metafile.
  placeable.insert(placeable.end(), wmf.begin(), wmf.end());
  std::vector<uint8_t> emf(120, 0);
  Set32(emf, 0, 1);
  Set32(emf, 40, 0x464D4520);
  std::vector<uint8_t> dcx = Bytes({0xB1, 0x68, 0xDE, 0x3A, 20, 0, 0, 0, 0, 0, 0, 0}, 40);
  std::vector<uint8_t> dcxBad = dcx;
  // A first-page offset of 200 points past the 40-byte sample, so DCX detection fails.
  dcxBad[4] = 200;
  std::vector<uint8_t> lyr = Text("IELAYERSTREAM", 30);
  lyr[13] = 0x20;
  lyr[14] = 0x35;
  std::vector<uint8_t> dicom(200, 0);
  // The DICOM tag sits at offset 128 after a zero preamble.
  std::memcpy(&dicom[128], "DICM", 4);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    TIOFileType type;
  } cases[] = {
      {"JFIF stream header", Text("JFIF", 13), ftJPEG},
      {"JFIF header at 12 bytes", Text("JFIF", 12), 0},
      {"GIF of 14 bytes", Text("GIF89a", 14), ftGIF},
      {"GIF of 13 bytes", Text("GIF89a", 13), 0},
      {"GIF before PCX", Text("GIF", 200), ftGIF},
      {"PCX2 stream header", Text("PCX2", 13), ftPCX},
      {"PCX tag", Text("PCX", 5), ftPCX},
      {"PCX manufacturer, 129 bytes", Bytes({10, 5}, 129), ftPCX},
      {"PCX manufacturer, 128 bytes", Bytes({10, 5}, 128), 0},
      {"PCX version 6", Bytes({10, 6}, 129), 0},
      {"TIFF stream header", Text("TIFF", 13), ftTIFF},
      {"TIFF", Tiff({{{256, 3, 1, 8}}, {{257, 3, 1, 8}}}), ftTIFF},
      {"big-endian TIFF",
       [] {
         auto v = Bytes({'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2, 1, 0, 0, 3, 0, 0, 0,
                         1,   0,   8, 0,  0, 1, 1, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0},
                        80);
         return v;
       }(),
       ftTIFF},
      {"BigTIFF", Tiff({{{256, 3, 1, 8}}, {{257, 3, 1, 8}}}, true), ftTIFF},
      {"TIFF without tag 257", Tiff({{{256, 3, 1, 8}}, {{258, 3, 1, 8}}}), 0},
      {"raw-camera TIFF", Tiff({{{256, 3, 1, 8}}, {{257, 3, 1, 8}}, {{50706, 1, 4, 0}}}), 0},
      {"HD Photo",
       Tiff({{{48129, 4, 1, 0}},
             {{48256, 4, 1, 8}},
             {{48257, 4, 1, 8}},
             {{48320, 4, 1, 0}},
             {{48321, 4, 1, 0}}}),
       ftHDP},
      {"PNG", png, ftPNG},
      {"PNG of 8 bytes", Bytes({137, 80, 78, 71, 13, 10, 26, 10}), 0},
      {"DICOM", dicom, ftDICOM},
      {"icon", ico, ftICO},
      {"cursor", cur, ftCUR},
      {"Targa", tga, ftTGA},
      {"Targa with depth 15", tga15, 0},
      {"portable pixmap", Text("P6\n# c\n3 2\n255\n", 40), ftPXM},
      {"portable pixmap of size 0", Text("P5 0 2 255\n", 40), 0},
      {"JPEG 2000", Bytes({0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, 40), ftJP2},
      {"JPEG 2000 code stream", Bytes({0xFF, 0x4F, 0xFF, 0x51}, 40), ftJ2K},
      {"AVI", Text(std::string("RIFF\0\0\0\0AVI ", 12), 40), ftAVI},
      {"DCX", dcx, ftDCX},
      {"DCX with a page past the end", dcxBad, 0},
      {"metafile", wmf, ftWMF},
      {"placeable metafile", placeable, ftWMF},
      {"enhanced metafile", emf, ftEMF},
      {"Photoshop", psd, ftPSD},
      {"layer file", lyr, ftLYR},
      {"JPEG", jpeg, ftJPEG},
      {"BMP of 15 bytes", Text("BM", 15), ftBMP},
      {"BMP of 14 bytes", Text("BM", 14), 0},
      {"SVG", Text("<?xml version='1.0'?>\n<svg xmlns='http://www.w3.org/2000/svg'/>", 60), ftSVG},
      {"empty", {}, 0},
      {"junk", Text("hello world, nothing to see here", 64), 0},
  };
  // The size pairs mark thresholds: JFIF and PCX2 tags need 13 bytes, GIF 14, a PCX manufacturer
  // header 129, BMP 15 and PNG 9. Where a sample could match several tests, the case records which
  // one wins, such as GIF over PCX.
  for (const Case& c : cases) EXPECT_EQ(Detect(c.bytes), c.type) << c.what;
}

TEST(Detection, JpegMarkerWithinTheFirst150Bytes) {
  for (int junk : {0, 1, 100, 149, 150, 151}) {
    std::vector<uint8_t> v(static_cast<size_t>(junk), 'x');
    for (int b : {0xFF, 0xD8, 0xFF, 0xE0}) v.push_back(uint8_t(b));
    v.resize(v.size() + 40, 0);
    // The marker may start at any offset up to 149; at 150 or beyond it is not found.
    EXPECT_EQ(Detect(v), junk <= 149 ? ftJPEG : 0) << junk << " junk bytes";
  }
}

TEST(Detection, PositionIsRestoredAndNothingRaises) {
  std::vector<uint8_t> v(30, 0);
  auto bmp = Text("BM", 40);
  v.insert(v.end(), bmp.begin(), bmp.end());
  TMemoryStream s(v.data(), static_cast<int64_t>(v.size()));
  s.SetPosition(30);
  EXPECT_EQ(DetectStreamFormat(s), ftBMP);  // detection starts at the current position
  // Detection reads ahead but puts the position back to 30.
  EXPECT_EQ(s.Position(), 30);

  // A stream that fails on every read: 0, no exception, position kept.
  struct Broken : TMemoryStream {
    Broken() { SetSize(500); }
    int64_t Read(void*, int64_t) override { throw EReadError("broken"); }
  } broken;
  broken.SetPosition(7);
  // t starts at -1, so the check proves detection actually returned 0.
  TIOFileType t = -1;
  EXPECT_NO_THROW(t = DetectStreamFormat(broken));
  EXPECT_EQ(t, 0);
  EXPECT_EQ(broken.Position(), 7);
}

TEST(Detection, FileModes) {
  testutil::TempDir dir;
  // Writes the bytes and returns the full path, so each case line both creates its file and names
  // it.
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return dir.file(name);
  };
  const auto bmp = Text("BM", 40);
  const auto tiff = Tiff({{{256, 3, 1, 8}}, {{257, 3, 1, 8}}});
  const auto junk = Text("nothing", 40);
  struct Case {
    std::string file;
    TIEDetectMode mode;
    TIOFileType type;
  } cases[] = {
      {write("a.bmp", bmp), dmContent, ftBMP},
      {write("b.png", bmp), dmContent, ftBMP},
      {write("c.png", bmp), dmContentMatchingExtension, 0},
      {write("d.bmp", bmp), dmContentMatchingExtension, ftBMP},
      {write("e.xyz", bmp), dmContentMatchingExtension, 0},
      {write("f.png", junk), dmContentElseExtension, ftPNG},
      {write("g.png", junk), dmContent, 0},
      {write("h.png", bmp), dmContentElseExtension, ftBMP},
      {write("i.nef", tiff), dmContent, ftRAW},
      {write("j.ico", bmp), dmContentMatchingExtension, 0},
      {dir.file("missing.bmp"), dmContentElseExtension, 0},
      {dir.path(), dmContentElseExtension, 0},
      {"", dmContent, 0},
  };
  // dmContent ignores a mismatched extension, and dmContentMatchingExtension gives 0 unless
  // content and extension agree. dmContentElseExtension falls back to the extension when content
  // says nothing. A TIFF body named .nef counts as RAW, and a missing file, a folder or an empty
  // name gives 0.
  for (const Case& c : cases)
    EXPECT_EQ(DetectFileFormat(c.file, c.mode), c.type) << c.file << " mode " << c.mode;
}

}  // namespace
