// The channel build and the channel composite as work on bitmaps of their own (the window runs them on a
// worker thread): the same pixels as the build and merge on the view, progress up to 100 per cent, and a
// stop request that ends them with nothing made and the view untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "layers/iechannelmerge.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"

namespace {

std::unique_ptr<TIEBitmap> Pattern(int w, int h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 7 + y), uint8_t(y * 5), uint8_t(x ^ (3 * y))};
  return b;
}

bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Scanline(y), b.Scanline(y), static_cast<size_t>(a.Width()) * 3) != 0) return false;
  return true;
}

// Hooks that record the progress and can ask the work to stop part-way.
struct RecordingHooks {
  std::vector<int> seen;
  std::atomic<bool> stop{false};
  // Asks the stop once the work has looked for one this many times. Counting the work's own checks
  // (from any of its threads) rather than its progress keeps the stop in the middle of the work even
  // when a busy machine lets the helper thread run ahead of the caller, which alone reports progress.
  int stopAfterChecks = -1;
  std::atomic<int> checks{0}, reports{0};
  std::atomic<int> reportsAtStop{-1};
  TIEWorkHooks hooks;
  RecordingHooks() {
    hooks.OnProgress = [this](int p) {
      seen.push_back(p);
      ++reports;
    };
    hooks.StopRequested = [this] {
      if (stopAfterChecks >= 0 && ++checks > stopAfterChecks && !stop.exchange(true))
        reportsAtStop = reports.load();
      return stop.load();
    };
  }
  // Progress reports after the stop was asked: at most the one of a band already under way.
  int ReportsAfterStop() const { return reports - reportsAtStop; }
  bool Rising() const {
    for (size_t i = 1; i < seen.size(); ++i)
      if (seen[i] <= seen[i - 1]) return false;
    return true;
  }
};

// A channel stack with the layers moved and brightened, as the user leaves it before Combine.
void BuildEditedStack(TIEView& view, TIEBitmap& picture) {
  IEBuildChannelLayers(view, picture);
  view.GetLayer(2)->SetPosX(9);
  view.GetLayer(0)->SetPosY(-4);
  IESetChannelBrightness(view, 0, 40);
  IESetChannelBrightness(view, 1, -25);
  IESetChannelBrightness(view, 2, 90);
}

// Large enough for the two-thread split of the channel build, with a height that is not a multiple of
// the composite's bands.
constexpr int kW = 1031, kH = 613;

TEST(ChannelWork, MadeBitmapsGiveTheSameStackAsTheBuildOnTheView) {
  auto pic = Pattern(kW, kH);
  TIEView built;
  IEBuildChannelLayers(built, *pic);
  RecordingHooks rec;
  auto channels = IEMakeChannelBitmaps(*pic, &rec.hooks);
  ASSERT_TRUE(channels[0] && channels[1] && channels[2]);
  EXPECT_TRUE(rec.Rising());
  ASSERT_FALSE(rec.seen.empty());
  EXPECT_EQ(rec.seen.back(), 100);

  TIEView taken;
  taken.GetLayer(0)->Bitmap()->Assign(pic.get());  // as the window shows the picture first
  IESetChannelBrightness(taken, 0, 12);            // an adjustment the stack must not inherit
  IETakeChannelLayers(taken, std::move(channels));
  ASSERT_TRUE(IEIsChannelStack(taken));
  for (int i = 0; i < kIEChannelLayerCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(SamePixels(*taken.GetLayer(i)->Bitmap(), *built.GetLayer(i)->Bitmap()));
    EXPECT_EQ(taken.GetLayer(i)->Operation(), built.GetLayer(i)->Operation());
    EXPECT_EQ(IEChannelBrightness(taken, i), 0);
  }
  EXPECT_EQ(taken.LayersCurrent(), built.LayersCurrent());
}

// The composite keeps every layer where it lies: the same pixels and size as the preview draws
// (LayersDrawTo) and as LayersMergeAll makes, band by band as at once. Moved layers widen the picture
// (red moved 9 right, blue 4 up); in register and without brightness it is the picture itself.
TEST(ChannelWork, MergedLayersEqualThePreviewAndTheViewsMerge) {
  auto pic = Pattern(kW, kH);
  struct Case {
    const char* name;
    bool edited;
    int width, height;
  } cases[] = {{"in register", false, kW, kH}, {"moved and brightened", true, kW + 9, kH + 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEView view, reference;
    if (c.edited) {
      BuildEditedStack(view, *pic);
      BuildEditedStack(reference, *pic);
    } else {
      IEBuildChannelLayers(view, *pic);
      IEBuildChannelLayers(reference, *pic);
    }
    TIEBitmap preview;
    reference.LayersDrawTo(&preview, true);
    reference.LayersMergeAll(false);

    RecordingHooks rec;
    auto merged = IEMergeChannelLayers(view, &rec.hooks);
    ASSERT_TRUE(merged);
    EXPECT_TRUE(rec.Rising());
    EXPECT_EQ(rec.seen.back(), 100);
    EXPECT_EQ(merged->Width(), c.width);
    EXPECT_EQ(merged->Height(), c.height);
    EXPECT_TRUE(SamePixels(*merged, preview));
    if (!c.edited) EXPECT_TRUE(SamePixels(*merged, *pic));
    // The view is untouched until the composite is handed over.
    ASSERT_EQ(view.LayersCount(), 3);
    EXPECT_EQ(view.GetLayer(2)->PosX(), c.edited ? 9 : 0);
    IETakeMergedChannels(view, std::move(merged));
    ASSERT_EQ(view.LayersCount(), 1);
    TIEBitmap* b0 = view.GetLayer(0)->Bitmap();
    EXPECT_TRUE(SamePixels(*b0, *reference.GetLayer(0)->Bitmap()));
    // The combined picture lies at (0, 0), its top-left corner the one the layers had together.
    EXPECT_EQ(view.GetLayer(0)->PosX(), 0);
    EXPECT_EQ(view.GetLayer(0)->PosY(), 0);
    EXPECT_FALSE(b0->EnableChannelOffset() && b0->ChannelOffset(iecBlue) != 0);
    // The brightness is in the pixels now: drawing the view gives them once, not twice.
    TIEBitmap drawn;
    view.LayersDrawTo(&drawn, true);
    EXPECT_TRUE(SamePixels(drawn, preview));
  }
}

TEST(ChannelWork, StopEndsTheWorkWithNothingMadeAndTheViewAsItWas) {
  auto pic = Pattern(kW, kH);
  {
    RecordingHooks rec;
    rec.stopAfterChecks = 10;
    auto channels = IEMakeChannelBitmaps(*pic, &rec.hooks);
    EXPECT_FALSE(channels[0] || channels[1] || channels[2]);
    ASSERT_GE(rec.reportsAtStop, 0) << "the stop was never asked for";
    EXPECT_LE(rec.ReportsAfterStop(), 1) << "the build went on after the stop";
    EXPECT_TRUE(rec.seen.empty() || rec.seen.back() < 100);
  }
  {
    TIEView view, untouched;
    BuildEditedStack(view, *pic);
    BuildEditedStack(untouched, *pic);
    RecordingHooks rec;
    rec.stopAfterChecks = 10;
    EXPECT_FALSE(IEMergeChannelLayers(view, &rec.hooks));
    ASSERT_GE(rec.reportsAtStop, 0) << "the stop was never asked for";
    EXPECT_LE(rec.ReportsAfterStop(), 1) << "the composite went on after the stop";
    EXPECT_TRUE(rec.seen.empty() || rec.seen.back() < 100);
    ASSERT_EQ(view.LayersCount(), 3);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(SamePixels(*view.GetLayer(i)->Bitmap(), *untouched.GetLayer(i)->Bitmap()));
      EXPECT_EQ(view.GetLayer(i)->PosX(), untouched.GetLayer(i)->PosX());
      EXPECT_EQ(view.GetLayer(i)->PosY(), untouched.GetLayer(i)->PosY());
      EXPECT_EQ(IEChannelBrightness(view, i), IEChannelBrightness(untouched, i));
    }
  }
}

TEST(ChannelWork, MergeNeedsAChannelStack) {
  auto pic = Pattern(40, 30);
  TIEView view;
  view.GetLayer(0)->Bitmap()->Assign(pic.get());
  EXPECT_FALSE(IEMergeChannelLayers(view));
  EXPECT_ANY_THROW(IETakeMergedChannels(view, nullptr));
}

}  // namespace
