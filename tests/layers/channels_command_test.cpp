// rgbchan channels end to end: the program is run on real files, and the results are read back by
// Pillow (when present) and by our own reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/ieio.h"
#include "test_picture.h"
#include "test_util.h"

namespace {

std::string Rgbchan() { return std::string(RGBCHAN_BINARY_DIR) + "/cli/rgbchan"; }

int RunRgbchan(const std::string& args) {
  const int rc = std::system((Rgbchan() + " " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A picture with many different colours and an odd width (row padding in BMP, odd bytes in PCX).
using testutil::MakePicture;

bool Load(const std::string& file, TIEBitmap& b) {
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  return io.LoadFromFile(file, true) && !b.IsEmpty();
}

// The pixels as Pillow reads them, as raw RGB ("" when Pillow is not available).
std::string PillowRGB(const std::string& file) {
  const std::string out = file + ".rgb";
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "open(sys.argv[2],'wb').write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" '" +
      file + "' '" + out + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChannelsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(Rgbchan())) GTEST_SKIP() << Rgbchan() << " is not built";
  }
  testutil::TempDir dir;
};

TEST_F(ChannelsCommand, WithoutMovesTheOutputHoldsTheInput) {
  TIEBitmap pic;
  MakePicture(pic, 67, 45);
  for (const char* ext : {"bmp", "pcx"}) {
    const std::string in = dir.file(std::string("in.") + ext), out = dir.file(std::string("out.") + ext);
    TIEIO io;
    io.SetAttachedIEBitmap(&pic);
    io.SaveToFile(in, 0);
    ASSERT_FALSE(io.Aborting()) << ext;
    ASSERT_EQ(RunRgbchan("channels " + in + " " + out), 0) << ext;
    TIEBitmap a, b;
    ASSERT_TRUE(Load(in, a)) << ext;
    ASSERT_TRUE(Load(out, b)) << ext;
    ASSERT_EQ(b.Width(), a.Width()) << ext;
    ASSERT_EQ(b.Height(), a.Height()) << ext;
    for (int y = 0; y < a.Height(); ++y)
      for (int x = 0; x < a.Width(); ++x)
        ASSERT_EQ(a.GetPixelRGB(x, y), b.GetPixelRGB(x, y)) << ext << " " << x << "," << y;
    const std::string peerIn = PillowRGB(in), peerOut = PillowRGB(out);
    if (!peerIn.empty()) EXPECT_TRUE(peerIn == peerOut) << "Pillow reads different pixels for " << ext;
  }
}

TEST_F(ChannelsCommand, MovedRedLayerWidensThePicture) {
  TIEBitmap pic;
  MakePicture(pic, 50, 20);
  const std::string in = dir.file("in.bmp"), out = dir.file("out.bmp"), preview = dir.file("preview.bmp");
  TIEIO io;
  io.SetAttachedIEBitmap(&pic);
  io.SaveToFile(in, 0);
  ASSERT_EQ(RunRgbchan("channels " + in + " " + out + " --move red=40,0 --brightness green=50 --preview " +
                       preview),
            0);
  TIEBitmap b, p;
  ASSERT_TRUE(Load(out, b));
  ASSERT_TRUE(Load(preview, p));
  EXPECT_EQ(b.Width(), 90);
  EXPECT_EQ(b.Height(), 20);
  for (int y = 0; y < 20; y += 3)
    for (int x = 0; x < 90; x += 7) {
      // Blue normal, green +50 on its own channel only ORed, red ORed 40 pixels to the right.
      const TRGB s = pic.GetPixelRGB(std::min(x, 49), y);
      const uint8_t red = x >= 40 ? pic.GetPixelRGB(x - 40, y).r : 0;
      TRGB want;
      if (x < 50)
        want = TRGB{s.b, uint8_t(std::min(s.g + 50, 255)), red};
      else  // only the red layer, over the background the widening added
        want = TRGB{255, 255, 255};
      ASSERT_EQ(b.GetPixelRGB(x, y), want) << x << "," << y;
      ASSERT_EQ(p.GetPixelRGB(x, y), want) << "preview " << x << "," << y;
    }
}

TEST_F(ChannelsCommand, UsageAndLoadErrors) {
  const std::string out = dir.file("out.bmp");
  EXPECT_EQ(RunRgbchan("channels"), 2);
  EXPECT_EQ(RunRgbchan("channels a.bmp"), 2);
  EXPECT_EQ(RunRgbchan("channels a.bmp b.bmp --move purple=1,1"), 2);
  EXPECT_EQ(RunRgbchan("channels a.bmp b.bmp --move red=1"), 2);
  EXPECT_EQ(RunRgbchan("channels a.bmp b.bmp --brightness red=x"), 2);
  EXPECT_EQ(RunRgbchan("channels a.bmp b.bmp --frobnicate"), 2);
  EXPECT_EQ(RunRgbchan("channels " + dir.file("missing.bmp") + " " + out), 1);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(RunRgbchan("channels --help"), 0);
}

// The channel layers saved before Combine come back as a layer file: info lists them with their moves
// and offsets, and convert merges them into the picture the command wrote wherever the background layer
// lies (beyond it, a bare-bitmap load composites over transparency instead of the view's background).
TEST_F(ChannelsCommand, LayersFileHoldsTheChannelLayersBeforeCombine) {
  TIEBitmap pic;
  MakePicture(pic, 40, 30);
  const std::string in = dir.file("in.bmp"), out = dir.file("out.bmp"), ien = dir.file("stack.ien"),
                    merged = dir.file("merged.bmp"), info = dir.file("info.json");
  {
    TIEIO io;
    io.SetAttachedIEBitmap(&pic);
    io.SaveToFile(in, 0);
    ASSERT_FALSE(io.Aborting());
  }
  ASSERT_EQ(
      RunRgbchan("channels " + in + " " + out + " --move red=7,0 --brightness green=20 --layers " + ien), 0);
  ASSERT_EQ(std::system((Rgbchan() + " info " + ien + " > " + info).c_str()), 0);
  std::ifstream f(info);
  const std::string json((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(json.find("\"name\":\"Red Channel\",\"x\":7,\"y\":0"), std::string::npos) << json;
  EXPECT_NE(json.find("\"operation\":\"ielOR\",\"offsets\":[0,20,0]"), std::string::npos) << json;
  ASSERT_EQ(RunRgbchan("convert " + ien + " " + merged), 0);
  TIEBitmap a, b;
  ASSERT_TRUE(Load(out, a));
  ASSERT_TRUE(Load(merged, b));
  ASSERT_EQ(a.Width(), 47);
  ASSERT_EQ(b.Width(), a.Width());
  ASSERT_EQ(b.Height(), a.Height());
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(a.GetPixelRGB(x, y), b.GetPixelRGB(x, y)) << x << "," << y;
}

}  // namespace
