// rgbchan as a user runs it: exit status, messages on stderr, and what each command writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/run_rgbchan.h"
#include "io/ieformatrecord.h"
#include "io/ieio.h"
#include "io/ieioformats.h"
#include "test_util.h"

namespace {

using clitest::Result;
using clitest::RunTool;
using clitest::Slurp;

// Builds a 6×4 picture whose red is x*40, green y*60 and blue 7, so pixel (5, 3) is red 200, green
// 180, which DumpWritesPam checks byte by byte. With alpha, the alpha of each column is also x*40
// (0, 40, … 200), which NativeThirtyTwoBitBmpKeepsItsAlpha reads back. Transparency handling
// follows alpha, and the 96 dpi shows up in the info test's "dpi" field. Returns the full path in
// dir.
std::string MakeBmp(const testutil::TempDir& dir, const std::string& name, bool alpha = false) {
  TIEBitmap b(6, 4, ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      b.Pixels_ie24RGB(x, y) = CreateRGB(x * 40, y * 60, 7);
      if (alpha) b.AlphaChannel()->Pixels_ie8(x, y) = uint8_t(x * 40);
    }
  auto io = TIEIO::CreateFromBitmap(&b);
  io->Params().SetBMP_HandleTransparency(alpha);
  io->Params().SetDpi(96);
  io->SaveToFile(dir.file(name));
  return dir.file(name);
}

// Each test gets a fresh TempDir, and every test is skipped rather than failed when the rgbchan
// binary has not been built.
class Rgbchan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(std::string(RGBCHAN_BINARY_DIR) + "/cli/rgbchan"))
      GTEST_SKIP() << "rgbchan has not been built";
  }
  testutil::TempDir dir;
};

// A missing or unknown command and wrong argument counts exit with status 2, while --help, at top
// level or per command, exits 0 and prints its usage on stdout.
TEST_F(Rgbchan, UsageAndHelp) {
  EXPECT_EQ(RunTool(dir, "").status, 2);
  EXPECT_EQ(RunTool(dir, "frobnicate").status, 2);
  auto top = RunTool(dir, "--help");
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("usage: rgbchan"), std::string::npos);
  for (const char* cmd : {"info", "convert", "dump", "formats", "channels"}) {
    auto r = RunTool(dir, std::string(cmd) + " --help");
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find("usage:"), std::string::npos) << cmd;
  }
  EXPECT_EQ(RunTool(dir, "info").status, 2);
  EXPECT_EQ(RunTool(dir, "convert onlyone.bmp").status, 2);
  EXPECT_EQ(RunTool(dir, "dump a.bmp").status, 2);
  EXPECT_EQ(RunTool(dir, "formats extra").status, 2);
  // An --index given x as its value is a usage error too, before any file is opened.
  EXPECT_EQ(RunTool(dir, "info --index x a.bmp").status, 2);
}

// info writes one JSON object per line, in argument order, so the first line belongs to a.bmp (no
// alpha) and the second to b.bmp (alpha, four samples per pixel).
TEST_F(Rgbchan, InfoPrintsOneJsonObjectPerFile) {
  const std::string a = MakeBmp(dir, "a.bmp"), b = MakeBmp(dir, "b.bmp", true);
  auto r = RunTool(dir, "info " + a + " " + b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::istringstream lines(r.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  for (const char* part : {"\"format\":{\"id\":5,\"name\":\"Windows Bitmap\"}", "\"width\":6", "\"height\":4",
                           "\"bits_per_sample\":8", "\"samples_per_pixel\":3", "\"dpi\":{\"x\":96,\"y\":96}",
                           "\"image_count\":1", "\"pixel_format\":\"ie24RGB\"", "\"has_alpha\":false",
                           "\"BMP_Version\":\"ioBMP_BM3\"", "\"BMP_Compression\":\"ioBMP_UNCOMPRESSED\""})
    EXPECT_NE(first.find(part), std::string::npos) << part << " in " << first;
  EXPECT_NE(second.find("\"has_alpha\":true"), std::string::npos) << second;
  EXPECT_NE(second.find("\"samples_per_pixel\":4"), std::string::npos) << second;
  // Only where python3 exists: every output line must parse on its own as JSON, which a substring
  // search cannot show.
  if (testutil::HaveTool("/usr/bin/python3")) {
    std::ofstream(dir.file("info.json")) << r.out;
    EXPECT_EQ(std::system(("/usr/bin/python3 -c \"import json,sys; [json.loads(l) for l in open('" +
                           dir.file("info.json") + "')]\"")
                              .c_str()),
              0);
  }
  // A missing file: its reason on stderr, the others still listed, status 1.
  auto m = RunTool(dir, "info " + a + " " + dir.file("missing.bmp"));
  // A file that cannot be read sets status 1 but does not stop the files around it from being
  // listed on stdout.
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("missing.bmp"), std::string::npos);
  EXPECT_NE(m.out.find("Windows Bitmap"), std::string::npos);
}

TEST_F(Rgbchan, ConvertWithParameters) {
  const std::string src = MakeBmp(dir, "src.bmp");
  auto r = RunTool(dir, "convert " + src + " " + dir.file("os2.bmp") +
                            " --param BMP_Version=ioBMP_BMOS2V1 --param BitsPerSample=4");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty());  // no progress bar when stderr is not a terminal
  const std::string os2 = Slurp(dir.file("os2.bmp"));
  ASSERT_GT(os2.size(), 30u);
  // Byte 14 starts the size of the info header after the 14-byte file header; 12 is the OS/2 core
  // header.
  EXPECT_EQ(os2[14], 12);  // core header
  // In the core header the bit count sits after size (4), width (2), height (2) and planes (2), so
  // at 14 + 10 = 24.
  EXPECT_EQ(os2[24], 4);   // 4 bits

  // The --param=KEY=VALUE spelling is accepted as well as the two-argument form.
  auto p = RunTool(
      dir, "convert " + src + " " + dir.file("out.pcx") + " --param=PCX_Compression=ioPCX_UNCOMPRESSED");
  ASSERT_EQ(p.status, 0) << p.err;
  // The third PCX header byte is the encoding; 0 means no run-length encoding.
  EXPECT_EQ(Slurp(dir.file("out.pcx"))[2], 0);

  auto bad = RunTool(dir, "convert " + src + " " + dir.file("x.bmp") + " --param BMP_Version=ioBMP_V9");
  // An unknown enum value is a usage error, and the message lists the valid names, ioBMP_V5 among
  // them.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("ioBMP_V5"), std::string::npos);
  EXPECT_EQ(RunTool(dir, "convert " + src + " " + dir.file("x.bmp") + " --param NoSuch=1").status, 2);
  EXPECT_EQ(RunTool(dir, "convert " + src + " " + dir.file("x.bmp") + " --param novalue").status, 2);

  auto missing = RunTool(dir, "convert " + dir.file("none.bmp") + " " + dir.file("x.bmp"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(missing.err.empty());

  // Only checked in builds whose library has no PSD writer; there a save must fail with status 1,
  // not a usage error.
  if (!IECanWriteFormat(ftPSD)) {
    auto psd = RunTool(dir, "convert " + src + " " + dir.file("x.psd"));
    EXPECT_EQ(psd.status, 1);
    EXPECT_NE(psd.err.find("no writer"), std::string::npos) << psd.err;
  }
}

TEST_F(Rgbchan, DumpWritesPam) {
  const std::string a = MakeBmp(dir, "a.bmp"), b = MakeBmp(dir, "b.bmp", true);
  ASSERT_EQ(RunTool(dir, "dump " + a + " " + dir.file("a.pam")).status, 0);
  const std::string pam = Slurp(dir.file("a.pam"));
  const std::string header = "P7\nWIDTH 6\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
  ASSERT_EQ(pam.substr(0, header.size()), header);
  // Samples follow the header with no padding: 6 × 4 pixels × 3 bytes = 72 bytes.
  ASSERT_EQ(pam.size(), header.size() + 6 * 4 * 3);
  // Pixel (5, 3): red 200, green 180, blue 7; rows from the top.
  const size_t at = header.size() + (3 * 6 + 5) * 3;
  // The offset is header + (3 × 6 + 5) × 3 = header + 69, the first sample of row 3, column 5,
  // counted from the top row.
  EXPECT_EQ(uint8_t(pam[at]), 200);
  EXPECT_EQ(uint8_t(pam[at + 1]), 180);
  EXPECT_EQ(uint8_t(pam[at + 2]), 7);

  ASSERT_EQ(RunTool(dir, "dump " + b + " " + dir.file("b.pam")).status, 0);
  const std::string alpha = Slurp(dir.file("b.pam"));
  // A picture with alpha gets a fourth sample per pixel and the RGB_ALPHA tuple type.
  EXPECT_NE(alpha.find("TUPLTYPE RGB_ALPHA"), std::string::npos);
  EXPECT_NE(alpha.find("DEPTH 4"), std::string::npos);
  EXPECT_EQ(RunTool(dir, "dump " + dir.file("none.bmp") + " " + dir.file("c.pam")).status, 1);
}

// A small picture saved by our writer of the format given by name's extension.
std::string MakePicture(const testutil::TempDir& dir, const std::string& name, int w = 64, int h = 48) {
  // At the default 64×48, red runs up to 63 × 4 = 252 and green up to 47 × 5 = 235; blue takes the
  // low byte of x*y.
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = CreateRGB(x * 4, y * 5, (x * y) & 255);
  auto io = TIEIO::CreateFromBitmap(&b);
  io->SaveToFile(dir.file(name));
  return dir.file(name);
}

// std::min keeps a keep larger than the file from being passed on, so the copy is then the whole
// file.
std::string Cut(const testutil::TempDir& dir, const std::string& file, size_t keep, const std::string& name) {
  const std::string bytes = Slurp(file);
  std::ofstream(dir.file(name), std::ios::binary) << bytes.substr(0, std::min(keep, bytes.size()));
  return dir.file(name);
}

std::string Patched(const testutil::TempDir& dir, const std::string& file, size_t at, const std::string& with,
                    const std::string& name) {
  // Overwrites with.size() bytes starting at at; near the end the replaced count is clamped, so
  // the file grows rather than failing.
  std::string bytes = Slurp(file);
  bytes.replace(at, with.size(), with);
  std::ofstream(dir.file(name), std::ios::binary) << bytes;
  return dir.file(name);
}

// Reads four bytes as a little-endian integer; the top byte is widened to uint32_t before the
// 24-bit shift so a byte of 0x80 or more does not shift into int's sign bit.
uint32_t Le32(const std::string& s, size_t at) {
  return uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8) | (uint8_t(s[at + 2]) << 16) |
         (uint32_t(uint8_t(s[at + 3])) << 24);
}

// The reason a reader gives reaches the user: each damaged file fails with a sentence naming what
// is wrong, never a guess made by detecting the format again.
TEST_F(Rgbchan, LoadFailuresNameTheirReason) {
  const std::string jpg = MakePicture(dir, "p.jpg"), png = MakePicture(dir, "p.png");
  const std::string tif = MakePicture(dir, "p.tif");
  // The TIFF's strip offsets: the first directory's StripOffsets entry points past the file's end.
  const std::string tiffBytes = Slurp(tif);
  // The walk assumes the writer's TIFF is little-endian: bytes 4–7 give the first directory's
  // offset, whose first two bytes are the entry count.
  const uint32_t ifd = Le32(tiffBytes, 4);
  const int entries = uint8_t(tiffBytes[ifd]) | (uint8_t(tiffBytes[ifd + 1]) << 8);
  std::string outside;
  for (int i = 0; i < entries; ++i) {
    // Entries are 12 bytes: tag (2), type (2), count (4), then the value or the offset of the
    // values (4).
    const size_t e = ifd + 2 + 12 * size_t(i);
    // Tag 273 is StripOffsets; every other tag is skipped.
    if ((uint8_t(tiffBytes[e]) | (uint8_t(tiffBytes[e + 1]) << 8)) != 273) continue;
    const uint32_t count = Le32(tiffBytes, e + 4);
    // With one strip the offset is stored in the entry itself; with more, the first offset in the
    // array it points to is the one overwritten.
    const size_t at = count == 1 ? e + 8 : Le32(tiffBytes, e + 8);
    outside = Patched(dir, tif, at, std::string("\xff\xff\xff\x00", 4), "outside.tif");
  }
  // Fails if no StripOffsets entry was found, since the case list needs the patched file.
  ASSERT_FALSE(outside.empty()) << "no StripOffsets in our TIFF";
  // A GIF89a screen of 2×2 with no colour table, then the trailer ';' at once: no image
  // descriptor. The length 14 is given explicitly because the literal holds zero bytes.
  std::ofstream(dir.file("noimage.gif"), std::ios::binary)
      << std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00;", 14);
  struct Case {
    std::string file;
    const char* reason;
  } cases[] = {
      {Cut(dir, jpg, 100, "cut.jpg"), "the JPEG file is cut short"},
      {Patched(dir, png, 29, "XXXX", "badcrc.png"), "IHDR: CRC error"},
      {dir.file("noimage.gif"), "the GIF holds no image"},
      {outside, "points outside the file"},
      {Cut(dir, png, png.size() ? Slurp(png).size() / 2 : 0, "cut.png"), "the PNG file is cut short"},
  };
  // Each damaged file must fail with status 1 and the reader's own sentence, and never fall back
  // to the generic wording.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = RunTool(dir, "dump " + c.file + " " + dir.file("x.pam"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("damaged or unsupported"), std::string::npos) << r.err;
  }
  // Replacing the leading "BM" leaves no signature any format claims, and .dat gives no hint
  // either.
  auto unknown = RunTool(dir, "info " + Patched(dir, MakeBmp(dir, "u.bmp"), 0, "ZZ", "u.dat"));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("is not recognised"), std::string::npos) << unknown.err;
}

// A picture loaded only in part (a JPEG cut inside its image data) loads, and says so.
TEST_F(Rgbchan, PartialPicturesLoadWithAWarning) {
  // Cutting a 256×256 JPEG at two thirds keeps its headers but loses image data, so the load
  // succeeds in part.
  const std::string jpg = MakePicture(dir, "p.jpg", 256, 256);
  const std::string cut = Cut(dir, jpg, Slurp(jpg).size() * 2 / 3, "cut.jpg");
  auto info = RunTool(dir, "info " + cut);
  ASSERT_EQ(info.status, 0) << info.err;
  // info reports the partial load inside the JSON object, dump on stderr, and both still exit 0.
  EXPECT_NE(info.out.find("\"warning\":\"the JPEG file is cut short"), std::string::npos) << info.out;
  auto dump = RunTool(dir, "dump " + cut + " " + dir.file("cut.pam"));
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.err.find("warning"), std::string::npos) << dump.err;
  EXPECT_NE(dump.err.find("cut short"), std::string::npos) << dump.err;
  // The whole file says nothing.
  auto whole = RunTool(dir, "info " + jpg);
  EXPECT_EQ(whole.out.find("\"warning\""), std::string::npos) << whole.out;
}

// A plain conversion passes bands of rows from the reader to the writer; the files and messages are
// those of a load of the whole picture and a save (RGBCHAN_WHOLE_PICTURE=1), with the parameters
// given, and a file cut short gives the same warning and picture.
TEST_F(Rgbchan, ConvertInBandsWritesWhatTheWholePictureWrites) {
  // cut.bmp keeps half of a 300×200 BMP, so its pixel data ends early; p.ppm holds the same
  // picture in another input format.
  const std::string bmp = MakePicture(dir, "p.bmp", 300, 200);
  const std::string cut = Cut(dir, bmp, Slurp(bmp).size() / 2, "cut.bmp");
  MakePicture(dir, "p.ppm", 300, 200);
  struct Run {
    std::string in, out, params;
  };
  const Run runs[] = {
      {"p.bmp", "a.jpg", ""},
      {"p.bmp", "b.jpg", " --param JPEG_Quality=35 --param JPEG_Progressive=true"},
      {"p.bmp", "c.png", " --param PNG_Compression=2"},
      {"p.ppm", "d.jpg", ""},
      {"cut.bmp", "e.jpg", ""},
  };
  for (const Run& run : runs) {
    const std::string args = dir.file(run.in) + " " + dir.file(run.out) + run.params;
    const auto bands = RunTool(dir, "convert " + args);
    // Read before the second run, because both runs write the same output path.
    const std::string banded = Slurp(dir.file(run.out));
    ::setenv("RGBCHAN_WHOLE_PICTURE", "1", 1);
    // The variable is set only around this run and removed straight after, so every later
    // conversion uses bands again.
    const auto whole = RunTool(dir, "convert " + args);
    ::unsetenv("RGBCHAN_WHOLE_PICTURE");
    EXPECT_EQ(bands.status, 0) << run.in << " " << bands.err;
    EXPECT_EQ(bands.status, whole.status) << run.in;
    // Warnings and notes must be the same, so a band-wise run cannot say more or less than a whole
    // load.
    EXPECT_EQ(bands.err, whole.err) << run.in;
    EXPECT_FALSE(banded.empty()) << run.out;
    EXPECT_TRUE(banded == Slurp(dir.file(run.out)))
        << run.out << " differs from the whole-picture conversion";
  }
  // The cut BMP has to warn, not just match the whole-picture run.
  auto cutRun = RunTool(dir, "convert " + cut + " " + dir.file("f.jpg"));
  EXPECT_NE(cutRun.err.find("warning"), std::string::npos) << cutRun.err;
}

// Every command that saves refuses an unknown extension before any work and writes nothing (align and
// channels used to write a JPEG under it and report success).
TEST_F(Rgbchan, SavingCommandsRefuseAnExtensionNoFormatClaims) {
  const std::string src = MakeBmp(dir, "src.bmp");
  const std::string out = dir.file("out.xyz");
  // The third command's main output has a valid extension, so finding ok.png afterwards would show
  // work was done before the preview's extension was checked.
  for (const std::string& command : {"align " + src + " " + out, "channels " + src + " " + out,
                                     "channels " + src + " " + dir.file("ok.png") + " --preview " + out}) {
    auto r = RunTool(dir, command);
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_NE(r.err.find("no format has the extension"), std::string::npos) << command << ": " << r.err;
    EXPECT_FALSE(std::ifstream(out).good()) << command << " wrote a file";
    EXPECT_FALSE(std::ifstream(dir.file("ok.png")).good()) << command << " did work before refusing";
  }
}

TEST_F(Rgbchan, ConvertRefusesAnExtensionNoFormatClaims) {
  const std::string src = MakeBmp(dir, "src.bmp");
  auto r = RunTool(dir, "convert " + src + " " + dir.file("out.xyz"));
  EXPECT_EQ(r.status, 2);
  // The refusal names the rejected extension together with the extensions that are known.
  for (const char* ext : {".xyz", ".bmp", ".png", ".jpg", ".tif", ".gif", ".pcx", ".pam", ".webp"})
    EXPECT_NE(r.err.find(ext), std::string::npos) << ext << " in " << r.err;
  EXPECT_FALSE(std::ifstream(dir.file("out.xyz")).good()) << "a file was written";
  // Without an extension the picture keeps the format it was read in.
  ASSERT_EQ(RunTool(dir, "convert " + src + " " + dir.file("noext")).status, 0);
  // Without an extension the source's format is kept, so the output starts with the BMP signature
  // "BM".
  EXPECT_EQ(Slurp(dir.file("noext")).substr(0, 2), "BM");
}

// A target that cannot hold the loaded depth gets the nearest depth it can, with a note.
TEST_F(Rgbchan, ConvertFitsTheDepthTheTargetCanHold) {
  if (!testutil::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is needed to make 16-bit PNGs";
  // Two rounds: a plain 16-bit grey gradient, then the same with alpha set to 60%, which the PCX
  // cannot keep either.
  for (const char* alpha : {"", " -alpha set -channel A -evaluate set 60% +channel"}) {
    SCOPED_TRACE(alpha);
    const std::string png = dir.file("g16.png"), pcx = dir.file("g16.pcx");
    ASSERT_EQ(
        std::system(("convert -size 40x30 gradient: -depth 16" + std::string(alpha) + " " + png).c_str()), 0);
    auto r = RunTool(dir, "convert " + png + " " + pcx);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("note: PCX cannot hold 16-bit grey"), std::string::npos) << r.err;
    // The PCX shows the same greys as the PNG (16-bit samples by their high byte).
    ASSERT_EQ(RunTool(dir, "dump " + png + " " + dir.file("a.pam")).status, 0);
    ASSERT_EQ(RunTool(dir, "dump " + pcx + " " + dir.file("b.pam")).status, 0);
    // The PNG's dump has its alpha dropped and both pictures are reduced to 8-bit raw grey, so the
    // bytes compare directly.
    ASSERT_EQ(std::system(("convert " + dir.file("a.pam") + " -alpha off -depth 8 gray:" + dir.file("a.raw") +
                           " && convert " + pcx + " -depth 8 gray:" + dir.file("b.raw"))
                              .c_str()),
              0);
    EXPECT_EQ(Slurp(dir.file("a.raw")), Slurp(dir.file("b.raw")));
  }
}

TEST_F(Rgbchan, NativeThirtyTwoBitBmpKeepsItsAlpha) {
  if (!testutil::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is needed to read the PNG back";
  const std::string bmp = MakeBmp(dir, "a32.bmp", true);
  // --native asks for the BMP's own 32-bit layout, whose alpha must reach the PNG.
  auto r = RunTool(dir, "convert --native " + bmp + " " + dir.file("a32.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(
      std::system(
          ("convert " + dir.file("a32.png") + " -alpha extract -depth 8 gray:" + dir.file("a.raw")).c_str()),
      0);
  const std::string a = Slurp(dir.file("a.raw"));
  // 6 × 4 pixels, one alpha byte each.
  ASSERT_EQ(a.size(), 24u);
  // Only the first row is checked, whose alphas are 0, 40, … 200 from MakeBmp.
  for (int x = 0; x < 6; ++x) EXPECT_EQ(uint8_t(a[size_t(x)]), x * 40) << x;
}

TEST_F(Rgbchan, FormatsTable) {
  auto r = RunTool(dir, "formats");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Windows Bitmap"), std::string::npos);
  EXPECT_NE(r.out.find("PaintBrush"), std::string::npos);
  EXPECT_NE(r.out.find("CRW;CR2"), std::string::npos);
  // Every row comes from the one list: a format with a codec names what it does, one without says so.
  auto rowOf = [&](const std::string& name) {
    const size_t at = r.out.find(name);
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  };
  const std::string layers = rowOf("Layer Stack");
  EXPECT_NE(layers.find("yes   yes"), std::string::npos) << layers;
  EXPECT_NE(layers.find("IEN;LYR"), std::string::npos) << layers;
  // BMP reads and writes, with the depths 1, 4, 8, 24 and 32 listed in its row.
  EXPECT_NE(rowOf("Windows Bitmap").find("yes   yes   1,4,8,24,32"), std::string::npos);
  // A format that has no codec still gets a row, marked no and no.
  EXPECT_NE(rowOf("Windows Icon").find("no    no    no codec"), std::string::npos) << rowOf("Windows Icon");
}

TEST_F(Rgbchan, CutShortLayerFileIsNotReportedAsUnreadable) {
  const std::string bmp = MakeBmp(dir, "a.bmp");
  ASSERT_EQ(RunTool(dir, "convert " + bmp + " " + dir.file("stack.ien")).status, 0);
  std::string whole = Slurp(dir.file("stack.ien"));
  ASSERT_GT(whole.size(), 60u);
  // Half of a layer file written by the program itself, so its signature is still there.
  std::ofstream(dir.file("cut.ien"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  auto r = RunTool(dir, "info " + dir.file("cut.ien"));
  EXPECT_EQ(r.status, 1);
  // The format is still detected, so the failure must come from the reader and not claim that no
  // reader exists.
  EXPECT_EQ(r.err.find("no reader"), std::string::npos) << r.err;
  EXPECT_FALSE(r.err.empty());
}

}  // namespace
