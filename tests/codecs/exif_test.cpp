// EXIF blocks of JPEG, PNG and TIFF files: the fields parsed by the TIFF directory reader compared
// with what Pillow reads, the thumbnail, the orientation, and blocks rebuilt on save.
#include "codecs/exif/exif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "codecs/tiff/tiff_codec.h"
#include "tiff_test_util.h"

using namespace tifftest;

namespace {

// Pillow's view of each file's EXIF as "key value" lines (one Python run for all files).
std::vector<std::map<std::string, std::string>> PillowExif(const std::vector<std::string>& files,
                                                           const std::string& dir) {
  // The script goes into dir and is run once for all files; for the file at index i it writes
  // dir/exif-i.txt, one "name value" line per field found, with bytes decoded as latin-1, newlines
  // turned into spaces and NUL characters dropped.
  const std::string script = dir + "/exif.py";
  {
    // The inner scope closes the stream, so the script is complete on disk before python3 runs it.
    std::ofstream o(script);
    o << R"PY(import sys, struct
from PIL import Image
for i, f in enumerate(sys.argv[2:]):
    res = {}
    try:
        im = Image.open(f)
        ex = im.getexif()
        def put(k, v):
            if v is not None: res[k] = v
        for tag, name in ((274, 'Orientation'), (271, 'Make'), (272, 'Model'), (305, 'Software'), (306, 'DateTime'),
                          (282, 'XResolution'), (283, 'YResolution'), (296, 'ResolutionUnit'), (270, 'ImageDescription')):
            put(name, ex.get(tag))
        e = ex.get_ifd(0x8769)
        for tag, name in ((33434, 'ExposureTime'), (33437, 'FNumber'), (34855, 'ISOSpeedRatings'), (36867, 'DateTimeOriginal'),
                          (37386, 'FocalLength'), (40961, 'ColorSpace'), (40962, 'ExifImageWidth'), (40963, 'ExifImageHeight')):
            put(name, e.get(tag))
        g = ex.get_ifd(0x8825)
        def deg(v, ref):
            d = float(v[0]) + float(v[1]) / 60 + float(v[2]) / 3600
            return -d if ref in ('S', 'W') else d
        if 2 in g and 1 in g: put('GPSLatitude', deg(g[2], g[1]))
        if 4 in g and 3 in g: put('GPSLongitude', deg(g[4], g[3]))
        if 6 in g: put('GPSAltitude', (-1 if g.get(5, b'\0') in (1, b'\x01') else 1) * float(g[6]))
    except Exception:
        res = {}
    with open('%s/exif-%d.txt' % (sys.argv[1], i), 'w') as o:
        for k, v in res.items():
            if isinstance(v, bytes): v = v.decode('latin-1')
            o.write('%s %s\n' % (k, str(v).strip().replace('\n', ' ').replace('\0', '')))
)PY";
  }
  // dir becomes argv[1] and the files follow from argv[2] in single quotes, so the index enumerate
  // gives each file is its index in files.
  std::string cmd = "/usr/bin/python3 " + script + " " + dir;
  for (const auto& f : files) cmd += " '" + f + "'";
  // The exit status is not checked: a file whose read raises gets an empty dictionary and so an
  // empty text file, and a file with no text file at all leaves its map empty, which callers treat
  // as no EXIF.
  std::system((cmd + " 2>/dev/null").c_str());
  std::vector<std::map<std::string, std::string>> all(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(dir + "/exif-" + std::to_string(i) + ".txt");
    std::string line;
    while (std::getline(in, line)) {
      auto sp = line.find(' ');
      // Splitting at the first space keeps values with spaces whole: "Model Box 2" gives key Model
      // and value "Box 2". A line with no space is dropped.
      if (sp != std::string::npos) all[i][line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  return all;
}
std::map<std::string, std::string> PillowExif(const std::string& file, const std::string& dir) {
  // One file through the batch run; the result holds exactly one map.
  return PillowExif(std::vector<std::string>{file}, dir)[0];
}

bool LoadJpeg(const std::string& file, TIEBitmap& b, TIOParams* out,
              const std::function<void(TIOParams&)>& setup = nullptr) {
  // The setup callback runs on the params before LoadFromFile, so options such as thumbnail or
  // orientation mode apply to this load; the params are copied to out whether or not the load
  // succeeded.
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  if (setup) setup(io.Params());
  bool ok = io.LoadFromFile(file, ftJPEG);
  if (out) out->Assign(io.Params());
  return ok;
}

// Our fields as the same "key value" texts, for the keys Pillow gave.
std::string OurValue(const TIOParams& p, const std::string& key) {
  // Numbers use the stream's default formatting of six significant digits, which is why
  // ExpectSameFields compares them with a tolerance rather than as text.
  auto num = [](double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  };
  if (key == "Orientation") return std::to_string(p.EXIF_Orientation());
  if (key == "Make") return p.EXIF_Make();
  if (key == "Model") return p.EXIF_Model();
  if (key == "Software") return p.EXIF_Software();
  if (key == "DateTime") return p.EXIF_DateTime();
  if (key == "ImageDescription") return p.EXIF_ImageDescription();
  if (key == "XResolution") return num(p.EXIF_XResolution());
  if (key == "YResolution") return num(p.EXIF_YResolution());
  if (key == "ResolutionUnit") return std::to_string(p.EXIF_ResolutionUnit());
  if (key == "ExposureTime") return num(p.EXIF_ExposureTime());
  if (key == "FNumber") return num(p.EXIF_FNumber());
  if (key == "ISOSpeedRatings") return std::to_string(p.EXIF_ISOSpeedRatings());
  if (key == "DateTimeOriginal") return p.EXIF_DateTimeOriginal();
  if (key == "FocalLength") return num(p.EXIF_FocalLength());
  if (key == "ColorSpace") return std::to_string(p.EXIF_ColorSpace());
  if (key == "ExifImageWidth") return std::to_string(p.EXIF_ExifImageWidth());
  if (key == "ExifImageHeight") return std::to_string(p.EXIF_ExifImageHeight());
  if (key == "GPSLatitude") return num(p.EXIF_GPSLatitude());
  if (key == "GPSLongitude") return num(p.EXIF_GPSLongitude());
  if (key == "GPSAltitude") return num(p.EXIF_GPSAltitude());
  // A key with no mapping gives "?", which fails the text comparison against any printable Pillow
  // value, so a key added to the script without a mapping here shows up as a failure.
  return "?";
}

void ExpectSameFields(const std::map<std::string, std::string>& pil, const TIOParams& p,
                      const std::string& what) {
  // Only keys Pillow reported are checked; a field we read but Pillow lacks is not compared.
  for (const auto& [k, v] : pil) {
    const std::string ours = OurValue(p, k);
    char* end = nullptr;
    const double a = std::strtod(v.c_str(), &end);
    // A value counts as a number only when strtod consumes all of it and it is not empty. The
    // tolerance is relative with a floor of 1e-4: 0.004 gets 1e-4 and 400 gets 0.04.
    if (end && *end == 0 && !v.empty()) {
      // Numbers: Pillow prints rationals its own way.
      EXPECT_NEAR(a, std::strtod(ours.c_str(), nullptr), 1e-4 * std::max(1.0, std::fabs(a)))
          << what << " " << k;
    } else if (std::all_of(v.begin(), v.end(), [](char c) { return c >= 32 && c < 127; })) {
      // Printable ASCII text, bytes 32 to 126, must match exactly.
      EXPECT_EQ(v, ours) << what << " " << k;
    }  // else: a value of the wrong type, which Pillow hands over as raw bytes
  }
}

// Pillow runs once for the whole corpus, then each file is loaded by us; files in which Pillow
// found no EXIF are loaded too but checked for nothing.
TEST(Exif, JpegCorpusFieldsMatchPillow) {
  SKIP_WITHOUT_CORPUS("jpg");
  if (!HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL and numpy is needed";
  testutil::TempDir dir;
  int withExif = 0;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir("jpg")))
    files.push_back(e.path());
  auto all = PillowExif(files, dir.path());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    auto& pil = all[i];
    TIEBitmap b;
    TIOParams p;
    LoadJpeg(f, b, &p);
    if (pil.empty()) continue;
    // An empty XResolution would fail here: it is not a number, and an empty string passes the
    // printable test and is compared as text with our number, so it is removed.
    if (pil.count("XResolution") && pil["XResolution"].empty()) pil.erase("XResolution");
    EXPECT_TRUE(p.EXIF_HasEXIFData()) << f;
    ExpectSameFields(pil, p, f);
    ++withExif;
  }
  // At least ten files must carry EXIF, so a missing corpus or a failed Pillow run, which yields
  // only empty maps, does not pass silently.
  EXPECT_GE(withExif, 10);
}

TEST(Exif, ThumbnailFromTheSecondDirectory) {
  SKIP_WITHOUT_CORPUS("jpg");
  if (!HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL and numpy is needed";
  testutil::TempDir dir;
  const std::string f = testutil::CorpusDir("jpg") + "/flower.jpg";
  // Pillow decodes the JPEG that the second directory points at (found here with plain struct reads).
  const std::string script = dir.file("thumb.py");
  {
    std::ofstream o(script);
    // Skips the first six bytes of Pillow's EXIF data, takes the byte order from the next two,
    // follows IFD0's next-directory offset that sits after its n 12-byte entries, reads IFD1's
    // tags and decodes the bytes at the offset in tag 513 with the length in tag 514; the output
    // is width and height as two 32-bit ints, then RGB bytes.
    o << R"PY(import sys, struct, io
from PIL import Image
raw = Image.open(sys.argv[1]).info['exif'][6:]
e = '<' if raw[:2] == b'II' else '>'
ifd0 = struct.unpack(e + 'I', raw[4:8])[0]
n = struct.unpack(e + 'H', raw[ifd0:ifd0 + 2])[0]
ifd1 = struct.unpack(e + 'I', raw[ifd0 + 2 + 12 * n:ifd0 + 6 + 12 * n])[0]
n1 = struct.unpack(e + 'H', raw[ifd1:ifd1 + 2])[0]
v = {}
for i in range(n1):
    tag, typ, cnt, val = struct.unpack(e + 'HHII', raw[ifd1 + 2 + 12 * i:ifd1 + 14 + 12 * i])
    v[tag] = val
t = Image.open(io.BytesIO(raw[v[513]:v[513] + v[514]])).convert('RGB')
open(sys.argv[2], 'wb').write(struct.pack('<ii', t.size[0], t.size[1]) + t.tobytes())
)PY";
  }
  ASSERT_EQ(0, std::system(("/usr/bin/python3 " + script + " " + f + " " + dir.file("t.raw")).c_str()));
  auto d = ReadAll(dir.file("t.raw"));
  // Fewer than eight bytes means there is no size header, so the test stops before reading width
  // and height.
  ASSERT_GE(d.size(), 8u);
  Rgb pil;
  std::memcpy(&pil.w, d.data(), 4);
  std::memcpy(&pil.h, d.data() + 4, 4);
  // Everything after the header is the pixels, three bytes each.
  pil.px.assign(d.begin() + 8, d.end());

  TIEBitmap b;
  TIOParams p;
  ASSERT_TRUE(LoadJpeg(f, b, &p));
  // A normal load decodes the thumbnail too and keeps it in the params as a separate bitmap.
  ASSERT_TRUE(p.EXIF_BitmapOpt());
  // A maximum channel difference of 2 leaves room for the two JPEG decoders rounding differently.
  EXPECT_LE(Compare(pil, FromBitmap(*p.EXIF_BitmapOpt())).max, 2);
  // The thumbnail mode loads it instead of the picture.
  TIEBitmap t;
  // With SetJPEG_GetExifThumbnail the target bitmap receives the thumbnail, so its width must be
  // the thumbnail's width.
  ASSERT_TRUE(LoadJpeg(f, t, nullptr, [](TIOParams& q) { q.SetJPEG_GetExifThumbnail(true); }));
  EXPECT_EQ(pil.w, t.Width());
  EXPECT_LE(Compare(pil, FromBitmap(t)).max, 2);
}

TEST(Exif, OrientationTurnsJpegsLikePillow) {
  SKIP_WITHOUT_CORPUS("jpg");
  if (!HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL and numpy is needed";
  testutil::TempDir dir;
  // The corpus has orientations 2, 3, 4 and 6; Pillow writes the others from the same picture.
  const std::string src = testutil::CorpusDir("jpg") + "/hopper_orientation_2.jpg";
  const std::string script = dir.file("orient.py");
  {
    std::ofstream o(script);
    // Saves the source picture three times, each with a new EXIF block holding only orientation 5,
    // 7 or 8, at quality 95, as gen_5.jpg, gen_7.jpg and gen_8.jpg in the temp directory.
    o << R"PY(import sys
from PIL import Image, ImageOps
src, out = sys.argv[1], sys.argv[2]
im = Image.open(src)
for o in (5, 7, 8):
    ex = Image.Exif()
    ex[274] = o
    im.save('%s/gen_%d.jpg' % (out, o), exif=ex, quality=95)
)PY";
  }
  ASSERT_EQ(0, std::system(("/usr/bin/python3 " + script + " " + src + " " + dir.path()).c_str()));
  std::vector<std::string> files;
  for (int o : {2, 3, 4, 6})
    files.push_back(testutil::CorpusDir("jpg") + "/hopper_orientation_" + std::to_string(o) + ".jpg");
  // The order is 2, 3, 4, 6, 5, 7, 8; dec.py numbers its outputs by argument position, so s3.raw
  // and t3.raw belong to orientation 6.
  for (int o : {5, 7, 8}) files.push_back(dir.file("gen_" + std::to_string(o) + ".jpg"));
  // Pillow's decoding as stored and turned by ImageOps.exif_transpose.
  const std::string dec = dir.file("dec.py");
  {
    std::ofstream o(dec);
    // For each file writes sN.raw with the pixels as stored and tN.raw after exif_transpose, each
    // behind the same 8-byte size header.
    o << R"PY(import sys, struct
from PIL import Image, ImageOps
for i, f in enumerate(sys.argv[2:]):
    im = Image.open(f).convert('RGB')
    for tag, pic in (('s', im), ('t', ImageOps.exif_transpose(Image.open(f)).convert('RGB'))):
        open('%s/%s%d.raw' % (sys.argv[1], tag, i), 'wb').write(struct.pack('<ii', *pic.size) + pic.tobytes())
)PY";
  }
  std::string cmd = "/usr/bin/python3 " + dec + " " + dir.path();
  for (const auto& f : files) cmd += " " + f;
  ASSERT_EQ(0, std::system(cmd.c_str()));
  auto readRaw = [&](const std::string& name) {
    auto d = ReadAll(dir.file(name));
    Rgb r;
    // A missing or short file gives an empty Rgb, so the comparison below fails instead of reading
    // past the data.
    if (d.size() < 8) return r;
    std::memcpy(&r.w, d.data(), 4);
    std::memcpy(&r.h, d.data() + 4, 4);
    r.px.assign(d.begin() + 8, d.end());
    return r;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    TIEBitmap stored, turned;
    TIOParams ps, pt;
    ASSERT_TRUE(LoadJpeg(files[i], stored, &ps));
    ASSERT_TRUE(
        LoadJpeg(files[i], turned, &pt, [](TIOParams& p) { p.SetJPEG_EnableAdjustOrientation(true); }));
    // Loaded as stored, the file keeps its orientation of 2 or more; with adjustment the pixels
    // are already turned, so the orientation reads back as 1.
    EXPECT_GE(ps.EXIF_Orientation(), 2);
    EXPECT_EQ(1, pt.EXIF_Orientation());
    EXPECT_LE(Compare(readRaw("s" + std::to_string(i) + ".raw"), FromBitmap(stored)).max, 2);
    EXPECT_LE(Compare(readRaw("t" + std::to_string(i) + ".raw"), FromBitmap(turned)).max, 2);
  }
}

// The fields a caller sets go out in the EXIF block of a saved JPEG and of a saved TIFF.
TEST(Exif, FieldsWrittenOnSaveReadBackInPillowAndUs) {
  if (!HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL and numpy is needed";
  testutil::TempDir dir;
  TIEBitmap b;
  MakePicture(b, 80, 60);
  // Every field is set on the saving TIEIO's params before SaveToFile; the negative latitude and
  // altitude check that the sign survives the write.
  auto setFields = [](TIOParams& p) {
    p.SetEXIF_HasEXIFData(true);
    p.SetEXIF_Make("Acme");
    p.SetEXIF_Model("Box 2");
    p.SetEXIF_Software("rgbchan");
    p.SetEXIF_DateTimeOriginal("2024:05:06 07:08:09");
    p.SetEXIF_Orientation(3);
    p.SetEXIF_ExposureTime(0.004);
    p.SetEXIF_FNumber(2.8);
    p.SetEXIF_ISOSpeedRatings(400);
    p.SetEXIF_FocalLength(35);
    p.SetEXIF_GPSLatitude(-33.8568);
    p.SetEXIF_GPSLongitude(151.2153);
    p.SetEXIF_GPSAltitude(-12.5);
  };
  struct Target {
    const char* name;
    TIOFileType type;
  } targets[] = {{"e.jpg", ftJPEG}, {"e.tif", ftTIFF}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const std::string f = dir.file(t.name);
    {
      // The saving TIEIO lives in its own scope and is gone before the file is read back.
      TIEIO io;
      io.SetAttachedIEBitmap(&b);
      setFields(io.Params());
      io.SaveToFile(f, t.type);
      // SaveToFile's result is not checked; Aborting is what reports a failed save.
      ASSERT_FALSE(io.Aborting());
    }
    TIEBitmap back;
    TIEIO io;
    io.SetAttachedIEBitmap(&back);
    ASSERT_TRUE(io.LoadFromFile(f, t.type));
    // p refers to the reading TIEIO's params and stays valid while io lives.
    const TIOParams& p = io.Params();
    EXPECT_TRUE(p.EXIF_HasEXIFData());
    EXPECT_EQ("Acme", p.EXIF_Make());
    EXPECT_EQ("Box 2", p.EXIF_Model());
    EXPECT_EQ("2024:05:06 07:08:09", p.EXIF_DateTimeOriginal());
    EXPECT_EQ(400, p.EXIF_ISOSpeedRatings());
    EXPECT_NEAR(0.004, p.EXIF_ExposureTime(), 1e-9);
    EXPECT_NEAR(-33.8568, p.EXIF_GPSLatitude(), 1e-6);
    EXPECT_NEAR(151.2153, p.EXIF_GPSLongitude(), 1e-6);
    EXPECT_NEAR(-12.5, p.EXIF_GPSAltitude(), 1e-9);
    // Pillow reads the same file as an independent check of what was written.
    auto pil = PillowExif(f, dir.path());
    EXPECT_EQ("Acme", pil["Make"]);
    EXPECT_EQ("2024:05:06 07:08:09", pil["DateTimeOriginal"]);
    EXPECT_NEAR(-33.8568, std::strtod(pil["GPSLatitude"].c_str(), nullptr), 1e-6);
    EXPECT_NEAR(151.2153, std::strtod(pil["GPSLongitude"].c_str(), nullptr), 1e-6);
    if (t.type == ftJPEG) {
      EXPECT_EQ("3", pil["Orientation"]);
    }
    // When the libtiff tools are present, TiffinfoProblems must find nothing wrong with the saved
    // TIFF.
    if (t.type == ftTIFF && HaveLibtiffTools()) {
      EXPECT_EQ("", TiffinfoProblems(f));
    }
  }
}

TEST(Exif, PngExifChunkIsParsed) {
  if (!HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL and numpy is needed";
  testutil::TempDir dir;
  const std::string f = dir.file("e.png");
  // Pillow writes an 8 by 4 PNG whose EXIF holds only Make and orientation 6, through python3 -c
  // with the script inline.
  ASSERT_EQ(
      0, std::system(("/usr/bin/python3 -c \"from PIL import Image\nex = Image.Exif()\nex[271] = 'PngCam'\n"
                      "ex[274] = 6\nImage.new('RGB', (8, 4), (1, 2, 3)).save('" +
                      f + "', exif=ex)\"")
                         .c_str()));
  TIEBitmap b;
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  ASSERT_TRUE(io.LoadFromFile(f, ftPNG));
  EXPECT_TRUE(io.Params().EXIF_HasEXIFData());
  EXPECT_EQ("PngCam", io.Params().EXIF_Make());
  EXPECT_EQ(6, io.Params().EXIF_Orientation());
}

TEST(Exif, DamagedBlocksAreRefusedOrReadPartly) {
  TIOParams src;
  src.SetEXIF_Make("Maker");
  src.SetEXIF_Model("M");
  src.SetEXIF_GPSLatitude(10.5);
  src.SetEXIF_GPSLongitude(-20.25);
  std::vector<uint8_t> block;
  // A block built from our own fields must parse back, as the baseline for the damaged copies.
  ASSERT_TRUE(IEBuildExifBlock(src, block));
  TIOParams back;
  ASSERT_TRUE(IEParseExifBlock(block.data(), block.size(), back));
  EXPECT_EQ("Maker", back.EXIF_Make());
  EXPECT_NEAR(-20.25, back.EXIF_GPSLongitude(), 1e-6);
  // Seven bytes is too short for a block, so parsing refuses it.
  EXPECT_FALSE(IEParseExifBlock(block.data(), 7, back));
  unsigned s = 3;
  // 500 damaged copies: copy k has 1 + k % 8 bytes overwritten and is handed over k % 13 bytes
  // short; k = 9 gives 2 bytes changed and 9 bytes cut off the end.
  for (int k = 0; k < 500; ++k) {
    auto bad = block;
    for (int j = 0; j < 1 + k % 8; ++j) {
      // s advances by a fixed multiply and add from the seed 3, so every run damages the same
      // positions with the same values; the bits from 8 up choose the position and the bits from
      // 20 up the new byte.
      s = s * 1103515245u + 12345u;
      bad[(s >> 8) % bad.size()] = uint8_t(s >> 20);
    }
    TIOParams p;
    p.SetWidth(77);
    // The result is ignored: a refusal and a partial read are both acceptable here.
    IEParseExifBlock(bad.data(), bad.size() - (k % 13), p);
    EXPECT_EQ(77, p.Width());  // the caller's own fields are never touched
  }
}

// Degrees a hostile block declares (4294967295/1 degrees plus minutes) or NaN are written back
// clamped, never converted out of range.
TEST(Exif, DegreesOutOfRangeAreClampedWhenWritten) {
  TIOParams src;
  // 4.37e9 degrees lies past the largest 32-bit unsigned value, and NaN has no value at all.
  src.SetEXIF_GPSLatitude(4.37e9);
  src.SetEXIF_GPSLongitude(std::nan(""));
  std::vector<uint8_t> block;
  ASSERT_TRUE(IEBuildExifBlock(src, block));
  TIOParams back;
  ASSERT_TRUE(IEParseExifBlock(block.data(), block.size(), back));
  // The latitude comes back within 1 of 4294967295, the largest 32-bit unsigned value, and the NaN
  // longitude comes back as exactly 0.
  EXPECT_NEAR(4294967295.0, back.EXIF_GPSLatitude(), 1.0);
  EXPECT_EQ(0.0, back.EXIF_GPSLongitude());
}

}  // namespace
