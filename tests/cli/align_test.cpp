// rgbchan align, and the channels command's --align, --channels and --strip: the JSON line, the crop,
// and the picture in register, for a colour picture, three plates and a strip.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli/run_rgbchan.h"
#include "io/ieio.h"
#include "io/ieioformats.h"
#include "test_util.h"

namespace {

using clitest::Result;
using clitest::RunTool;
using clitest::Slurp;

struct Move {
  int dx, dy;
};

// The same detailed pattern in every channel; channel c's layer needs moves[c] to lie over green.
uint8_t Pattern(int x, int y) {
  const double s = std::sin(x * 0.05) * std::cos(y * 0.07) + 0.5 * std::sin((x + 2 * y) * 0.013) +
                   0.3 * std::sin(x * 0.19 + std::cos(y * 0.11) * 3);
  return static_cast<uint8_t>(std::clamp(128 + 70 * s, 0.0, 255.0));
}

constexpr int kW = 320, kH = 240;
const std::array<Move, 3> kMoves = {Move{7, -3}, Move{0, 0}, Move{-11, 5}};

uint8_t PlateValue(int c, int x, int y) { return Pattern(x + kMoves[c].dx, y + kMoves[c].dy); }

void Save(TIEBitmap& b, const std::string& file) {
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  io.SaveToFile(file, SaveTypeFromExtension(file));
  ASSERT_FALSE(io.Aborting()) << file;
}

std::string MakePicture(const testutil::TempDir& dir) {
  TIEBitmap b(kW, kH, ie24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      b.Pixels_ie24RGB(x, y) = TRGB{PlateValue(2, x, y), PlateValue(1, x, y), PlateValue(0, x, y)};
  Save(b, dir.file("picture.png"));
  return dir.file("picture.png");
}

std::string MakePlates(const testutil::TempDir& dir) {
  const char* names[3] = {"red", "green", "blue"};
  std::string args;
  for (int c = 0; c < 3; ++c) {
    TIEBitmap b(kW, kH, ie8g);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) b.Scanline(y)[x] = PlateValue(c, x, y);
    Save(b, dir.file(std::string(names[c]) + ".png"));
    args += " " + dir.file(std::string(names[c]) + ".png");
  }
  return args;
}

// Blue on top, then green, then red; one spare row at the bottom that the split leaves out.
std::string MakeStrip(const testutil::TempDir& dir) {
  TIEBitmap b(kW, 3 * kH + 1, ie8g);
  const int order[3] = {2, 1, 0};
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) b.Scanline(k * kH + y)[x] = PlateValue(order[k], x, y);
  for (int x = 0; x < kW; ++x) b.Scanline(3 * kH)[x] = 255;
  Save(b, dir.file("strip.png"));
  return dir.file("strip.png");
}

std::unique_ptr<TIEBitmap> Load(const std::string& file) {
  auto b = std::make_unique<TIEBitmap>();
  TIEIO io;
  io.SetAttachedIEBitmap(b.get());
  EXPECT_TRUE(io.LoadFromFile(file, true)) << file;
  if (b->PixelFormat() != ie24RGB) b->SetPixelFormat(ie24RGB);
  return b;
}

// Moved into register, every pixel of the cropped picture holds the same pattern value in all three
// channels, and the picture is the area all three cover.
void ExpectRegisteredAndCropped(const std::string& file) {
  auto b = Load(file);
  // Red covers x 7..326, blue -11..308, green 0..319: x 7..308; y -3..236, 5..244, 0..239: y 5..236.
  ASSERT_EQ(b->Width(), 308 - 7 + 1);
  ASSERT_EQ(b->Height(), 236 - 5 + 1);
  for (int y = 0; y < b->Height(); y += 7)
    for (int x = 0; x < b->Width(); x += 5) {
      const TRGB p = b->Pixels_ie24RGB(x, y);
      ASSERT_EQ(p.r, p.g) << x << "," << y;
      ASSERT_EQ(p.b, p.g) << x << "," << y;
      ASSERT_EQ(p.g, Pattern(x + 7, y + 5)) << x << "," << y;
    }
}

const char* kExpectedMoves = R"({"reference":"green","red":[7,-3],"green":[0,0],"blue":[-11,5],"subpixel":{)";

void ExpectJson(const std::string& out) {
  ASSERT_EQ(out.find(kExpectedMoves), 0u) << out;
  // One line, the sub-pixel moves beside the whole ones, and a confidence per registered channel.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  std::smatch m;
  const std::regex sub(
      R"("subpixel":\{"red":\[(-?\d+\.\d\d),(-?\d+\.\d\d)\],"blue":\[(-?\d+\.\d\d),(-?\d+\.\d\d)\]\})");
  ASSERT_TRUE(std::regex_search(out, m, sub)) << out;
  EXPECT_NEAR(std::stod(m[1]), 7, 0.5);
  EXPECT_NEAR(std::stod(m[2]), -3, 0.5);
  EXPECT_NEAR(std::stod(m[3]), -11, 0.5);
  EXPECT_NEAR(std::stod(m[4]), 5, 0.5);
  const std::regex conf(R"("confidence":\{"red":(\d\.\d\d),"blue":(\d\.\d\d)\}\}$)");
  const std::string line = out.substr(0, out.size() - 1);
  ASSERT_TRUE(std::regex_search(line, m, conf)) << out;
  EXPECT_GT(std::stod(m[1]), 0.2);
  EXPECT_GT(std::stod(m[2]), 0.2);
}

class Align : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(std::string(RGBCHAN_BINARY_DIR) + "/cli/rgbchan"))
      GTEST_SKIP() << "rgbchan has not been built";
  }
  testutil::TempDir dir;
};

TEST_F(Align, EveryInputFormGivesTheJsonAndTheCroppedPictureInRegister) {
  const std::string picture = MakePicture(dir), plates = MakePlates(dir), strip = MakeStrip(dir);
  const struct {
    std::string args;
  } forms[] = {{picture + " " + dir.file("a.png")},
               {"--channels" + plates + " " + dir.file("a.png")},
               {"--strip " + strip + " " + dir.file("a.png")}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.args);
    std::remove(dir.file("a.png").c_str());
    const Result r = RunTool(dir, "align " + f.args);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectJson(r.out);
    ExpectRegisteredAndCropped(dir.file("a.png"));
  }
}

TEST_F(Align, NoCropKeepsEveryPixelAndOtherReferenceMovesTheOthers) {
  const std::string picture = MakePicture(dir);
  Result r = RunTool(dir, "align " + picture + " " + dir.file("wide.bmp") + " --no-crop");
  ASSERT_EQ(r.status, 0) << r.err;
  auto b = Load(dir.file("wide.bmp"));
  EXPECT_EQ(b->Width(), 326 - (-11) + 1);
  EXPECT_EQ(b->Height(), 244 - (-3) + 1);
  // The top-left corner (x -11, y -3) lies outside red and green, and outside blue too (y -3 < 5).
  EXPECT_EQ(b->Pixels_ie24RGB(0, 0), (TRGB{0, 0, 0}));
  // At x 7..308, y 5..236 all three are present and equal.
  const TRGB p = b->Pixels_ie24RGB(20 + 11, 30 + 3);
  EXPECT_EQ(p.r, p.g);
  EXPECT_EQ(p.b, p.g);

  r = RunTool(dir, "align " + picture + " " + dir.file("r.png") + " --reference red --max-shift 40");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out.find(R"({"reference":"red","red":[0,0],"green":[-7,3],"blue":[-18,8],"subpixel":{"green":)"), 0u)
      << r.out;
}

TEST_F(Align, FailuresAndUsageErrors) {
  const std::string picture = MakePicture(dir);
  TIEBitmap flat(kW, kH, ie8g);
  flat.Fill(90.0);
  Save(flat, dir.file("flat.png"));
  TIEBitmap small(kW / 2, kH, ie8g);
  Save(small, dir.file("small.png"));
  const std::string plates = MakePlates(dir);
  const struct {
    std::string args;
    int status;
    const char* message;
  } cases[] = {
      {"--channels " + dir.file("red.png") + " " + dir.file("green.png") + " " + dir.file("flat.png") + " " +
           dir.file("o.png"),
       1, "the blue channel is flat"},
      {"--channels " + dir.file("red.png") + " " + dir.file("small.png") + " " + dir.file("blue.png") + " " +
           dir.file("o.png"),
       1, "differ in size"},
      {dir.file("missing.png") + " " + dir.file("o.png"), 1, "no such file"},
      {picture + " " + dir.file("o.png") + " --max-shift 3", 1, "beyond the search range"},
      {picture, 2, "need exactly IN and OUT"},
      {picture + " " + dir.file("o.png") + " --reference purple", 2, "--reference needs"},
      {picture + " " + dir.file("o.png") + " --max-shift -4", 2, "--max-shift needs"},
      {"--strip --channels a b c " + dir.file("o.png"), 2, "cannot be combined"},
      {picture + " " + dir.file("o.png") + " --frobnicate", 2, "unknown option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = RunTool(dir, "align " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(std::ifstream(dir.file("o.png")).good()) << "a failed align wrote its output";
  }
  const Result help = RunTool(dir, "align --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: rgbchan align"), std::string::npos);
}

// channels --align registers first; the layers then widen the picture as moved layers always do, and a
// --move fine-tunes from the registered place.
TEST_F(Align, ChannelsCommandAlignsPlatesAndStrips) {
  const std::string plates = MakePlates(dir), strip = MakeStrip(dir);
  for (const std::string& input : {"--channels" + plates, "--strip " + strip}) {
    SCOPED_TRACE(input);
    Result r = RunTool(dir, "channels " + input + " " + dir.file("c.png") + " --align");
    ASSERT_EQ(r.status, 0) << r.err;
    auto b = Load(dir.file("c.png"));
    EXPECT_EQ(b->Width(), 326 - (-11) + 1);
    EXPECT_EQ(b->Height(), 244 - (-3) + 1);
    const TRGB p = b->Pixels_ie24RGB(100, 100);
    EXPECT_EQ(p.r, p.g);
    EXPECT_EQ(p.b, p.g);

    // Without --align the plates are simply put together: each channel is its plate.
    r = RunTool(dir, "channels " + input + " " + dir.file("raw.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto raw = Load(dir.file("raw.png"));
    ASSERT_EQ(raw->Width(), kW);
    ASSERT_EQ(raw->Height(), kH);
    const TRGB q = raw->Pixels_ie24RGB(40, 50);
    EXPECT_EQ(q.r, PlateValue(0, 40, 50));
    EXPECT_EQ(q.g, PlateValue(1, 40, 50));
    EXPECT_EQ(q.b, PlateValue(2, 40, 50));
  }
  // A further move of the red layer by one pixel leaves red one pixel off the others.
  Result r =
      RunTool(dir, "channels --channels" + plates + " " + dir.file("f.png") + " --align --move red=1,0");
  ASSERT_EQ(r.status, 0) << r.err;
  auto b = Load(dir.file("f.png"));
  const TRGB p = b->Pixels_ie24RGB(100, 100), left = b->Pixels_ie24RGB(99, 100);
  EXPECT_EQ(p.b, p.g);
  EXPECT_EQ(p.r, left.g);
}

}  // namespace
