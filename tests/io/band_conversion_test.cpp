// Conversions in bands of rows (TIEIO::ConvertFileInBands): which files and targets go through the
// bands, and that each writes the same file byte for byte as a load of the whole picture and a save.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/ieio.h"
#include "io/ieioformats.h"
#include "io/ieioparams.h"
#include "short_save_stream.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutLE(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A BMP with a 40-byte header and random pixels; alpha(x, y) gives the fourth byte of 32-bit pixels.
Bytes MakeBmp(int w, int h, int bits, bool topDown, const std::function<uint8_t(int, int)>& alpha = nullptr) {
  std::mt19937 rng(uint32_t(w * 31 + h * 7 + bits));
  const int rowLen = ((w * bits + 31) / 32) * 4;
  Bytes pixels;
  for (int y = 0; y < h; ++y) {
    const size_t start = pixels.size();
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < bits / 8; ++c) pixels.push_back(uint8_t(rng()));
      if (bits == 32) pixels.back() = alpha ? alpha(x, y) : 0;
    }
    pixels.resize(start + size_t(rowLen), 0);
  }
  Bytes f = {'B', 'M'};
  PutLE(f, uint32_t(54 + pixels.size()), 4);
  PutLE(f, 0, 4);
  PutLE(f, 54, 4);
  PutLE(f, 40, 4);
  PutLE(f, uint32_t(w), 4);
  PutLE(f, uint32_t(topDown ? -h : h), 4);
  PutLE(f, 1, 2);
  PutLE(f, uint32_t(bits), 2);
  PutLE(f, 0, 4);
  PutLE(f, uint32_t(pixels.size()), 4);
  PutLE(f, 2835, 4);  // 72 dpi across
  PutLE(f, 3780, 4);  // 96 dpi down
  PutLE(f, 0, 4);
  PutLE(f, 0, 4);
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

// A raw PNM (P5, P6) or PAM (P7 with tuple) with random samples up to maxVal.
Bytes MakePnm(int magic, int w, int h, int maxVal, int depth = 0, const std::string& tuple = "") {
  std::string head;
  if (magic == 7)
    head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
           std::to_string(depth) + "\nMAXVAL " + std::to_string(maxVal) + "\nTUPLTYPE " + tuple +
           "\nENDHDR\n";
  else
    head = "P" + std::to_string(magic) + "\n# made by a test\n" + std::to_string(w) + " " +
           std::to_string(h) + "\n" + std::to_string(maxVal) + "\n";
  if (magic != 7) depth = magic == 6 ? 3 : 1;
  Bytes f(head.begin(), head.end());
  std::mt19937 rng(uint32_t(w * 13 + h + maxVal));
  for (int64_t i = 0; i < int64_t(w) * h * depth; ++i) {
    const uint32_t v = rng() % uint32_t(maxVal + 1);
    if (maxVal > 255) f.push_back(uint8_t(v >> 8));
    f.push_back(uint8_t(v));
  }
  return f;
}

void WriteFile(const std::string& name, const Bytes& b) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Case {
  const char* name;
  TIOFileType type;
  Bytes bytes;
  bool grey = false;          // one sample a pixel: a PNG of it is grey or a palette (the quantiser)
  bool alphaUnknown = false;  // the file's alpha, of which the bands know no more
};

std::vector<Case> Cases() {
  const auto gradient = [](int x, int y) { return uint8_t(x * 7 + y * 3); };
  return {
      {"24-bit bottom-up, odd width", ftBMP, MakeBmp(37, 23, 24, false), false, false},
      {"24-bit top-down", ftBMP, MakeBmp(37, 23, 24, true), false, false},
      {"24-bit one column", ftBMP, MakeBmp(1, 40, 24, false), false, false},
      {"24-bit one row", ftBMP, MakeBmp(53, 1, 24, false), false, false},
      {"24-bit of many bands", ftBMP, MakeBmp(1001, 700, 24, false), false, false},
      {"24-bit top-down of many bands", ftBMP, MakeBmp(1001, 700, 24, true), false, false},
      {"32-bit, fourth bytes 0 (padding)", ftBMP, MakeBmp(31, 19, 32, false), false, false},
      {"32-bit, opaque", ftBMP, MakeBmp(31, 19, 32, false, [](int, int) { return 255; }), false, false},
      {"32-bit with transparency", ftBMP, MakeBmp(301, 290, 32, false, gradient), false, false},
      {"32-bit top-down with transparency", ftBMP, MakeBmp(301, 290, 32, true, gradient), false, false},
      // Transparent only in the last band read (the top rows of a bottom-up file): the alpha is
      // kept for every band, as the whole-picture reader keeps it after its last row.
      {"32-bit, alpha 0 then 128", ftBMP,
       MakeBmp(1200, 300, 32, false, [](int, int y) { return uint8_t(y < 250 ? 0 : 128); }), false, false},
      {"16-bit 5-5-5", ftBMP, MakeBmp(45, 33, 16, false), false, false},
      {"PPM 8 bits", ftPXM, MakePnm(6, 41, 37, 255), false, false},
      {"PPM 16 bits", ftPXM, MakePnm(6, 41, 37, 65535), false, false},
      {"PPM largest value 1000", ftPXM, MakePnm(6, 17, 600, 1000), false, false},
      {"PGM 8 bits", ftPXM, MakePnm(5, 41, 37, 255), true, false},
      {"PGM 16 bits", ftPXM, MakePnm(5, 43, 29, 65535), true, false},
      {"PAM RGB_ALPHA", ftPXM, MakePnm(7, 33, 21, 255, 4, "RGB_ALPHA"), false, true},
      {"PAM GRAYSCALE 16 bits", ftPXM, MakePnm(7, 33, 21, 65535, 1, "GRAYSCALE"), true, false},
  };
}

class BandConversion : public ::testing::Test {
 protected:
  testutil::TempDir dir;
};

// What the band path writes against what a load of the whole picture and a save write, with the
// same parameters given for the save.
void ExpectSameAsWholePicture(const testutil::TempDir& dir, const Case& c, const std::string& ext,
                              bool inBands, const std::function<void(TIOParams&)>& prepare) {
  const TIOFileType target = FileTypeFromExtension("x" + ext);
  const std::string src = dir.file(std::string("in") + (c.type == ftBMP ? ".bmp" : ".pnm"));
  WriteFile(src, c.bytes);
  const std::string banded = dir.file("bands" + ext), whole = dir.file("whole" + ext);
  std::filesystem::remove(banded);
  TIEIO bands;
  const TIEIO::TBandConversion outcome = bands.ConvertFileInBands(src, c.type, banded, target, prepare);
  ASSERT_EQ(outcome, inBands ? TIEIO::TBandConversion::Saved : TIEIO::TBandConversion::NotInBands)
      << c.name << " to " << ext;
  if (!inBands) {
    EXPECT_FALSE(std::filesystem::exists(banded)) << c.name;
    return;
  }
  TIEIO io;
  ASSERT_TRUE(io.LoadFromFile(src, true)) << c.name;
  if (prepare) prepare(io.Params());
  io.SaveToFile(whole, target);
  ASSERT_FALSE(io.Aborting()) << c.name;
  EXPECT_TRUE(ReadFile(banded) == ReadFile(whole))
      << c.name << " to " << ext << " differs from the whole-picture save";
}

TEST_F(BandConversion, WritesWhatTheWholePictureSaveWrites) {
  for (const Case& c : Cases()) {
    ExpectSameAsWholePicture(dir, c, ".jpg", true, nullptr);
    ExpectSameAsWholePicture(dir, c, ".png", !c.grey && !c.alphaUnknown, nullptr);
    // Portable anymaps of the variant the extension names; .pnm by the picture, which needs to know
    // whether it is transparent, as .pam does to keep the alpha. 1-bit files need the whole picture.
    ExpectSameAsWholePicture(dir, c, ".ppm", true, nullptr);
    ExpectSameAsWholePicture(dir, c, ".pgm", true, nullptr);
    ExpectSameAsWholePicture(dir, c, ".pam", !c.alphaUnknown, nullptr);
    ExpectSameAsWholePicture(dir, c, ".pnm", !c.alphaUnknown, nullptr);
    ExpectSameAsWholePicture(dir, c, ".pbm", false, nullptr);
  }
}

TEST_F(BandConversion, CarriesTheSaveParameters) {
  const Case c{"24-bit", ftBMP, MakeBmp(200, 150, 24, false)};
  ExpectSameAsWholePicture(dir, c, ".jpg", true, [](TIOParams& p) {
    p.SetJPEG_Quality(40);
    p.SetJPEG_Progressive(true);
    p.SetJPEG_CromaSubsampling(ioJPEG_NONE);
    p.SetDpiX(300);
  });
  ExpectSameAsWholePicture(dir, c, ".jpg", true, [](TIOParams& p) { p.SetJPEG_ColorSpace(ioJPEG_CMYK); });
  ExpectSameAsWholePicture(dir, c, ".png", true, [](TIOParams& p) {
    p.SetPNG_Compression(1);
    p.SetPNG_Filter(ioPNG_FILTER_PAETH);
  });
  ExpectSameAsWholePicture(dir, c, ".ppm", true, [](TIOParams& p) {
    p.SetPXM_Plain(true);
    p.PXM_CommentsRef() = {"a comment"};
  });
  // Interlaced PNG needs every row at each pass: the whole picture.
  ExpectSameAsWholePicture(dir, c, ".png", false, [](TIOParams& p) { p.SetPNG_Interlaced(true); });
}

TEST_F(BandConversion, LeavesDamagedAndShortFilesToTheWholePictureReader) {
  Bytes cutBmp = MakeBmp(100, 80, 24, false);
  cutBmp.resize(cutBmp.size() - 500);
  Bytes cutPnm = MakePnm(6, 100, 80, 255);
  cutPnm.resize(cutPnm.size() - 500);
  // Declares 60000 x 60000 pixels in a few bytes: refused before anything the size of the picture.
  Bytes huge = MakeBmp(4, 4, 24, false);
  huge[18] = 0x60, huge[19] = 0xEA, huge[22] = 0x60, huge[23] = 0xEA;
  Bytes rle = MakeBmp(8, 8, 32, false);
  rle[30] = 2;  // a 32-bit BMP with RLE4 compression: no reader decodes it
  const std::string plain = "P3\n2 1\n255\n1 2 3 4 5 6\n";
  const Case cases[] = {
      {"BMP cut short", ftBMP, cutBmp, false, false},
      {"PPM cut short", ftPXM, cutPnm, false, false},
      {"BMP of a huge declared size", ftBMP, huge, false, false},
      {"32-bit BMP with RLE compression", ftBMP, rle, false, false},
      {"plain PPM", ftPXM, Bytes(plain.begin(), plain.end()), false, false},
  };
  for (const Case& c : cases) {
    const std::string src = dir.file("in.dat"), out = dir.file("out.jpg");
    WriteFile(src, c.bytes);
    std::filesystem::remove(out);
    TIEIO io;
    EXPECT_EQ(io.ConvertFileInBands(src, c.type, out, ftJPEG, nullptr), TIEIO::TBandConversion::NotInBands)
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    EXPECT_FALSE(io.LastFailure().Failed()) << c.name;
  }
}

TEST_F(BandConversion, FailedWriteLeavesTheTargetAsItWas) {
  const std::string src = dir.file("in.bmp"), out = dir.file("out.jpg");
  WriteFile(src, MakeBmp(640, 480, 24, false));
  WriteFile(out, Bytes{'o', 'l', 'd'});
  for (const TIOFileType target : {ftJPEG, ftPNG, ftPXM}) {
    testutil::ShortSaveStreamIO io;
    io.room = 4096;  // the disk fills after the headers
    EXPECT_EQ(io.ConvertFileInBands(src, ftBMP, out, target, nullptr), TIEIO::TBandConversion::Failed);
    EXPECT_TRUE(io.LastFailure().Failed());
    EXPECT_EQ(ReadFile(out), "old");
    // No temporary file is left beside the target.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
  }
}

}  // namespace
