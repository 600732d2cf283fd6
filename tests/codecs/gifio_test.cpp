// GIF loading through TIEIO: the frame cache, the "::N" frame suffix, the I/O object's background
// colour, raw frames placed on the view's layer, and saving by extension.
#include <gtest/gtest.h>

#include <filesystem>

#include "gif_test_util.h"
#include "io/ieio.h"

using namespace giftest;

namespace {

// Index 0 is black, 1 red, 2 green and 3 blue.
const std::vector<Rgb> kFour = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Six frames exercising every disposal, including "restore previous" right after frames that
// stay, which a cache must reproduce when it resumes from a cached frame.
std::vector<uint8_t> Animation(uint8_t tint = 1) {
  std::vector<GifFrameDef> frames;
  auto add = [&](int l, int t, int w, int h, uint8_t idx, int disposal, int transparent = -1) {
    GifFrameDef f = Solid(l, t, w, h, idx);
    f.control = true;
    f.disposal = disposal;
    // Frame i gets delay 10 * i, which lets the tests tell which frame's parameters were reported.
    f.delay = int(frames.size()) * 10;
    f.transparent = transparent;
    // The frame's first pixel takes the transparent index, so the transparency is actually used.
    if (transparent >= 0) f.indices[0] = uint8_t(transparent);
    frames.push_back(f);
  };
  // tint colours frame 0, the full-screen frame that is kept, so a rewritten file of the same size
  // can differ in its pixels.
  add(0, 0, 16, 12, tint, 1);
  add(2, 2, 5, 5, 2, 3);
  add(8, 1, 6, 4, 3, 3, 0);
  add(1, 6, 4, 4, 2, 2);
  add(9, 7, 5, 5, 3, 1);
  add(0, 0, 3, 3, 1, 0);
  return BuildGif(16, 12, kFour, 0, frames);
}

struct IOFixture {
  TIEBitmap bitmap;
  TIEIO io;
  // Loads land in the attached bitmap, so Load can convert it after each call.
  IOFixture() { io.SetAttachedIEBitmap(&bitmap); }
  Image Load(const std::string& file, int index) {
    // LoadFromFileGIF reads the frame index from the parameters, so it has to be set before every
    // call.
    io.Params().SetImageIndex(index);
    EXPECT_GT(io.LoadFromFileGIF(file), 0) << "frame " << index;
    return ToImage(bitmap);
  }
};

TEST(GifIO, FrameCacheGivesTheSameFramesInAnyOrder) {
  testutil::TempDir dir;
  std::vector<std::string> files = {dir.file("anim.gif")};
  WriteFile(files[0], Animation());
  // The sample files are added only when that corpus is present; the built animation always runs.
  if (testutil::HaveCorpus("gif"))
    for (const char* name : {"dispose_bgnd_transparency.gif", "multiple_comments.gif", "chi.gif"})
      files.push_back(testutil::CorpusDir("gif") + "/" + name);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    IOFixture plain;
    SetGIFFrameCaching(plain.io, iefcNever);
    // Reference frames are decoded with caching off, and each frame is composed from the start of
    // the file.
    const int count = plain.io.LoadFromFileGIF(file);
    ASSERT_GT(count, 1);
    std::vector<Image> expected;
    std::vector<int> delays;
    for (int i = 0; i < count; ++i) {
      expected.push_back(plain.Load(file, i));
      delays.push_back(plain.io.Params().GIF_DelayTime());
    }
    std::vector<int> order;
    for (int i = 0; i < count; ++i) order.push_back(i);
    // After the plain sequence come repeats of the last frame and jumps back and forward, so the
    // cache is hit, resumed and restarted.
    order.insert(order.end(), {count - 1, count - 1, 1, 2, 0, count - 1});
    for (TIEGIFFrameCaching mode : {iefcAuto, iefcAlways}) {
      IOFixture cached;
      SetGIFFrameCaching(cached.io, mode);
      EXPECT_EQ(GIFFrameCaching(cached.io), mode);
      for (int i : order) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " frame " << i);
        EXPECT_TRUE(SamePicture(cached.Load(file, i), expected[size_t(i)]));
        EXPECT_EQ(cached.io.Params().GIF_DelayTime(), delays[size_t(i)]);
        EXPECT_EQ(cached.io.Params().GIF_ImageCount(), count);
      }
    }
  }
}

TEST(GifIO, SteppingWithTheCacheDecodesOnlyTheNextFrame) {
  testutil::TempDir dir;
  const std::string file = dir.file("anim.gif");
  WriteFile(file, Animation());
  // Each decoded frame advances the progress by its share, so the reports count the frames decoded.
  auto reportsForLastFrame = [&](TIEGIFFrameCaching mode) {
    IOFixture io;
    SetGIFFrameCaching(io.io, mode);
    // Frames 0..4 are loaded first, so the cache holds frame 4 before frame 5 is asked for.
    for (int i = 0; i < 5; ++i) io.Load(file, i);
    int reports = 0;
    // The handler is set only now, so only the last load is counted.
    io.io.OnProgress = [&](void*, int) { ++reports; };
    io.Load(file, 5);
    return reports;
  };
  const int uncached = reportsForLastFrame(iefcNever);
  const int cached = reportsForLastFrame(iefcAuto);
  EXPECT_GE(uncached, 6);
  // With the cache, loading frame 5 costs at least four fewer progress reports than decoding all
  // six frames from the start.
  EXPECT_LE(cached + 4, uncached);
}

TEST(GifIO, RewrittenFileIsNotServedFromTheCache) {
  testutil::TempDir dir;
  const std::string file = dir.file("anim.gif");
  WriteFile(file, Animation(1));
  IOFixture io;
  SetGIFFrameCaching(io.io, iefcAlways);
  io.Load(file, 0);
  io.Load(file, 1);
  // Same name and size, other pixels, and a later modification time.
  const auto before = std::filesystem::last_write_time(file);
  WriteFile(file, Animation(3));
  std::filesystem::last_write_time(file, before + std::chrono::seconds(2));
  Image got = io.Load(file, 2);
  // (15, 11) is covered by neither frame 1 nor frame 2, so it shows frame 0, which the rewritten
  // file made blue (index 3).
  EXPECT_EQ(got.At(15, 11)[2], 255) << "frame 0 of the new file is blue";
}

TEST(GifIO, FrameSuffixSelectsTheFrameAndBackgroundFollowsTransparency) {
  testutil::TempDir dir;
  const std::string file = dir.file("anim.gif");
  WriteFile(file, Animation());
  IOFixture io;
  // The "::2" suffix selects frame 2, whose delay is 2 * 10 = 20.
  ASSERT_TRUE(io.io.LoadFromFile(file + "::2", false));
  EXPECT_EQ(io.io.Params().GIF_DelayTime(), 20);
  EXPECT_TRUE(io.io.Params().GIF_FlagTranspColor());
  // Frame 2 has a transparent index, so the I/O object's background becomes the transparent
  // colour.
  EXPECT_EQ(io.io.Background(), TRGB2TColor(io.io.Params().GIF_TranspColor()));
  EXPECT_EQ(io.io.Params().FileType(), ftGIF);
  ASSERT_TRUE(io.io.LoadFromFile(file + "::1", false));
  EXPECT_FALSE(io.io.Params().GIF_FlagTranspColor());
  // Frame 1 declares no transparency, so the background comes from the GIF background colour
  // instead.
  EXPECT_EQ(io.io.Background(), TRGB2TColor(io.io.Params().GIF_Background()));
}

// The least a view must answer for TIEIO; records where the raw frame's layer was put.
class RecordingView : public TIEIOViewTarget {
 public:
  TIEBitmap bitmap;
  int movedX = -1, movedY = -1;
  TIEBitmap* IOCurrentBitmap() override { return &bitmap; }
  void IOSelectLayer0() override {}
  TColor IOBackground() override { return 0; }
  void IOUpdate() override {}
  void IOWorkNotify(TIEIOWorkType) override {}
  void IOClearModified(bool) override {}
  void IOSubscribe(TIEIO*) override {}
  void IOUnsubscribe(TIEIO*) override {}
  void IOMoveCurrentLayer(int x, int y) override {
    movedX = x;
    movedY = y;
  }
  // Reports two layers; the test records only where the current layer is moved.
  int IOLayerCount() override { return 2; }
};

TEST(GifIO, RawFrameMovesTheViewsCurrentLayer) {
  testutil::TempDir dir;
  const std::string file = dir.file("anim.gif");
  WriteFile(file, Animation());
  RecordingView view;
  TIEIO io;
  io.SetAttachedIEView(&view);
  // Frame 4 is the 5 x 5 square at (9, 7).
  io.Params().SetImageIndex(4);
  io.Params().SetGIF_RAWLoad(true);
  ASSERT_GT(io.LoadFromFileGIF(file), 0);
  EXPECT_EQ(view.bitmap.Width(), 5);
  EXPECT_EQ(view.movedX, 9);
  EXPECT_EQ(view.movedY, 7);
  // The view is detached before the objects go out of scope.
  io.SetAttachedIEView(nullptr);
}

TEST(GifIO, SaveToFileByExtensionWritesAGif) {
  testutil::TempDir dir;
  IOFixture io;
  io.bitmap.Allocate(30, 20, ie24RGB);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x)
      io.bitmap.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x % 8 * 30), uint8_t(y % 4 * 60), 77};
  const std::string file = dir.file("saved.gif");
  // The ".gif" extension alone chooses the format.
  io.io.SaveToFile(file);
  ASSERT_FALSE(io.io.Aborting());
  auto bytes = ReadFile(file);
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
  IOFixture back;
  EXPECT_TRUE(SamePicture(back.Load(file, 0), ToImage(io.bitmap)));
}

}  // namespace
