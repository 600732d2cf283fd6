// The processing object: attachment rules, the frame (format check, region, cut-out, progress,
// finish step), the undo store, and the channel operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "proc/ieproc.h"
#include "test_util.h"

namespace {

// Fills the bitmap row by row, x fastest, from the list, and any pixel left over once the list
// runs out is black. Braced TRGB values list blue first and red last: in this file {10, 20, 30}
// has red 30.
std::unique_ptr<TIEBitmap> RGB(int w, int h, std::initializer_list<TRGB> pixels) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  auto it = pixels.begin();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->Pixels_ie24RGB(x, y) = it == pixels.end() ? TRGB{0, 0, 0} : *it++;
  return b;
}

// Every pixel is grey with all three bytes set to x*7 + y*3, cut to a byte. For example, (3, 2)
// gives 27. Columns differ by 7, so a pixel that lands in the wrong column shows up as a wrong
// value.
std::unique_ptr<TIEBitmap> Grey24(int w, int h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t v = static_cast<uint8_t>(x * 7 + y * 3);
      b->Pixels_ie24RGB(x, y) = TRGB{v, v, v};
    }
  return b;
}

// The least a view must offer the processing object.
class FakeView : public TIEProcView {
 public:
  // Returns whatever bitmap the test has set, which may be null; ReplaceBitmap swaps it.
  TIEBitmap* IEBitmap() override { return bitmap; }
  // A null mask stands for "no selection", so the processing object sees a mask only while
  // `selected` is true.
  TIEMask* SelectionMask() override { return selected ? &mask : nullptr; }
  // Fixed at 2 so that UndoEntries can see the view's layer recorded on an undo entry.
  int LayersCurrent() const override { return 2; }
  // Keeps every task the processing object reports, in order, so that a test can check the first
  // and the last.
  void SetCurrentTask(int t) override { tasks.push_back(t); }
  void ImageEdited() override { ++edits; }
  // Sets the field first and then fires the registered bitmap-change handlers, so a registered
  // processing object reads the new bitmap.
  void ReplaceBitmap(TIEBitmap* b) {
    bitmap = b;
    CallBitmapChangeEvents();
  }
  TIEBitmap* bitmap = nullptr;
  TIEMask mask;
  bool selected = false;
  int edits = 0;
  std::vector<int> tasks;
};

// Without an owner the object keeps its own bitmap and saves no undo; passing an owner view is
// what turns AutoUndo on.
TEST(Proc, CreationDefaults) {
  TIEProc plain;
  EXPECT_FALSE(plain.AutoUndo());
  EXPECT_EQ(plain.UndoLimit(), 1);
  EXPECT_EQ(plain.UndoLocation(), ieFile);
  EXPECT_TRUE(plain.AutoConvertFormat());
  EXPECT_EQ(plain.ProgressTask(), 0);
  EXPECT_EQ(plain.MViewIndex(), -1);
  EXPECT_TRUE(plain.IEBitmapCreated());
  FakeView owner;
  TIEProc owned(&owner);
  EXPECT_TRUE(owned.AutoUndo());
}

TEST(Proc, GetRGBChannelExamples) {
  auto src = RGB(2, 1, {{10, 20, 30}, {40, 50, 60}});
  TIEProc proc;
  proc.SetAttachedIEBitmap(src.get());
  // Each case holds a result and the grey value expected at its two pixels.
  struct Case {
    std::unique_ptr<TIEBitmap> got;
    uint8_t a, b;
  } cases[] = {
      {proc.GetRGBChannel(iecRed), 30, 60},
      {proc.GetRGBChannel(iecGreen), 20, 50},
      {proc.GetRGBChannel(iecBlue), 10, 40},
      {proc.GetRGBChannel(2), 30, 60},  // older form: byte index 2 is red
      {proc.GetRGBChannel(0), 10, 40},
  };
  // Every result is a 24-bit bitmap of the source's width with all three bytes equal to the chosen
  // channel, so the result is grey.
  for (auto& c : cases) {
    ASSERT_NE(c.got, nullptr);
    EXPECT_EQ(c.got->PixelFormat(), ie24RGB);
    EXPECT_EQ(c.got->Width(), 2);
    EXPECT_EQ(c.got->Pixels_ie24RGB(0, 0), (TRGB{c.a, c.a, c.a}));
    EXPECT_EQ(c.got->Pixels_ie24RGB(1, 0), (TRGB{c.b, c.b, c.b}));
  }
  // The three at once.
  TIEBitmap r, g, b;
  // Fills the caller's three bitmaps in red, green, blue order, giving the same values as the
  // single-channel calls.
  proc.GetRGBChannelAll(&r, &g, &b);
  EXPECT_EQ(r.Pixels_ie24RGB(1, 0), (TRGB{60, 60, 60}));
  EXPECT_EQ(g.Pixels_ie24RGB(1, 0), (TRGB{50, 50, 50}));
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{40, 40, 40}));
  // The source was only read.
  EXPECT_EQ(src->Pixels_ie24RGB(1, 0), (TRGB{40, 50, 60}));
}

TEST(Proc, ChannelPercentageAndWhatTheResultCarries) {
  auto src = RGB(3, 2, {{0, 9, 255}, {0, 9, 255}, {0, 9, 255}, {0, 9, 255}, {0, 9, 255}, {0, 9, 255}});
  // A channel offset and an alpha value on the source, to check that neither is carried into the
  // result.
  src->SetChannelOffset(iecRed, 40);
  src->AlphaChannel()->Pixels_ie8(0, 0) = 3;
  TIEProc proc;
  proc.SetAttachedIEBitmap(src.get());
  double pct = -1;
  // The second argument receives the channel's mean as a percentage of 255. Red is 255 in every
  // pixel here, which gives 100, and blue is 0 everywhere, which gives 0.
  auto red = proc.GetRGBChannel(iecRed, pct);
  EXPECT_DOUBLE_EQ(pct, 100.0);
  proc.GetRGBChannel(iecBlue, pct);
  EXPECT_DOUBLE_EQ(pct, 0.0);
  EXPECT_FALSE(red->HasAlphaChannel());
  EXPECT_EQ(red->ChannelOffset(iecRed), 0);
  EXPECT_FALSE(red->EnableChannelOffset());
}

TEST(Proc, ChannelOfAGreyPictureConvertsItForGood) {
  TIEBitmap grey(3, 1, ie8g);
  grey.Pixels_ie8(1, 0) = 77;
  TIEProc proc;
  proc.SetAttachedIEBitmap(&grey);
  // With automatic conversion on by default, the grey source is changed to ie24RGB in place before
  // the channel is taken, so its value 77 appears in all three bytes.
  auto got = proc.GetRGBChannel(iecGreen);
  EXPECT_EQ(grey.PixelFormat(), ie24RGB);
  EXPECT_EQ(got->Pixels_ie24RGB(1, 0), (TRGB{77, 77, 77}));

  // Without automatic conversion the check fails: no result and no events.
  TIEBitmap grey2(3, 1, ie8g);
  proc.SetAttachedIEBitmap(&grey2);
  // With conversion off, the format check fails before any work starts, so no progress or finish
  // handler runs.
  proc.SetAutoConvertFormat(false);
  int events = 0;
  proc.OnProgress = [&](TIEProc*, int) { ++events; };
  proc.OnFinishWork = [&](TIEProc*) { ++events; };
  EXPECT_EQ(proc.GetRGBChannel(iecRed), nullptr);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(grey2.PixelFormat(), ie8g);
}

TEST(Proc, ProgressOncePerChangedPercentThenFinish) {
  // Three hundred rows give enough distinct percentages for the sequence checks below.
  auto src = Grey24(5, 300);
  TIEProc proc;
  proc.SetAttachedIEBitmap(src.get());
  std::vector<int> seen;
  std::vector<std::string> order;
  int taskDuringWork = -1;
  proc.OnProgress = [&](TIEProc* p, int per) {
    seen.push_back(per);
    // Samples ProgressTask in the middle of the work, to compare with its value after the call.
    if (per == 50) taskDuringWork = p->ProgressTask();
    order.push_back("progress");
  };
  proc.OnFinishWork = [&](TIEProc*) { order.push_back("finish"); };
  proc.GetRGBChannel(iecRed);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_LT(seen[seen.size() - 2], 100);  // the row loop itself stops below 100
  // A percentage is reported only when it changes from the last one.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
  EXPECT_EQ(order.back(), "finish");
  // The task is ietAnalysis while a channel is taken and returns to 0 once the operation finishes.
  EXPECT_EQ(taskDuringWork, ietAnalysis);
  EXPECT_EQ(proc.ProgressTask(), 0);

  seen.clear();
  // IntensityRGBAll also ends on 100 and never goes above it.
  proc.IntensityRGBAll(1, 1, 1);
  EXPECT_EQ(seen.back(), 100);
  for (int v : seen) EXPECT_LE(v, 100);
  // A two-row picture would report 133 % with the plain row formula.
  auto tiny = Grey24(3, 2);
  proc.SetAttachedIEBitmap(tiny.get());
  seen.clear();
  proc.IntensityRGBAll(1, 1, 1);
  for (int v : seen) EXPECT_LE(v, 100);
}

TEST(Proc, ChannelRowsOfEveryWidth) {
  // Widths across the 16-pixel and 4-pixel steps of the row kernels.
  for (int w = 1; w <= 40; ++w) {
    // Blue is x+1 and green is 100+x, so each column is distinct; red is 200+y, so each row is
    // distinct.
    auto src = std::make_unique<TIEBitmap>(w, 2, ie24RGB);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < w; ++x)
        src->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x + 1), uint8_t(100 + x), uint8_t(200 + y)};
    TIEProc proc;
    proc.SetAttachedIEBitmap(src.get());
    for (TIEChannel ch : {iecRed, iecGreen, iecBlue}) {
      double pct = 0;
      auto got = proc.GetRGBChannel(ch, pct);
      double sum = 0;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < w; ++x) {
          TRGB p = src->Pixels_ie24RGB(x, y);
          uint8_t v = ch == iecRed ? p.r : ch == iecGreen ? p.g : p.b;
          sum += v;
          ASSERT_EQ(got->Pixels_ie24RGB(x, y), (TRGB{v, v, v}))
              << "width " << w << " channel " << int(ch) << " x " << x;
        }
      // The expected percentage is the channel mean over w*2 pixels divided by 2.55. For w = 1 and
      // green: the sum is 200, the mean is 100 and the result is about 39.2.
      EXPECT_NEAR(pct, sum / w / 2 / 2.55, 1e-9) << "width " << w;
    }
  }
}

TEST(Proc, LargePictureChannelIsSplitWithoutChangingTheResult) {
  const int w = 1001, h = 601;  // large enough for the helper thread, odd sizes for the edges
  auto src = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  uint64_t sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Green varies along both axes and wraps at 256, so a row or column misplaced where the work
      // is split shows up as a wrong pixel.
      uint8_t g = static_cast<uint8_t>(x * 13 + y * 7);
      src->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x), g, uint8_t(y)};
      sum += g;
    }
  TIEProc proc;
  proc.SetAttachedIEBitmap(src.get());
  std::vector<int> seen;
  proc.OnProgress = [&](TIEProc*, int per) { seen.push_back(per); };
  double pct = 0;
  auto green = proc.GetRGBChannel(iecGreen, pct);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t g = src->Pixels_ie24RGB(x, y).g;
      ASSERT_EQ(green->Pixels_ie24RGB(x, y), (TRGB{g, g, g})) << x << "," << y;
    }
  EXPECT_NEAR(pct, double(sum) / w / h / 2.55, 1e-9);
  std::vector<int> want;
  for (int v = 0; v <= 100; ++v) want.push_back(v);  // every row value 0..99, then the finish step
  // The whole sequence must match exactly: splitting the work neither reorders, skips nor repeats
  // a progress value.
  EXPECT_EQ(seen, want);
}

TEST(Proc, MissingBitmapRaises) {
  TIEProc proc;
  proc.SetAttachedIEBitmap(nullptr);
  // Operation 0 takes a channel and operation 1 adjusts intensity; each must throw the same
  // message.
  for (auto op : {0, 1}) {
    try {
      if (op == 0)
        proc.GetRGBChannel(iecRed);
      else
        proc.IntensityRGBAll(1, 2, 3);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), "Active layer does not contain bitmap");
    }
  }
  // A failed operation leaves no undo entry behind.
  EXPECT_EQ(proc.UndoCount(), 0);
}

TEST(Proc, IntensityRGBAllTints) {
  // Each case drives two channels to 0 with -255 and gives the expected pixel in terms of the
  // unchanged channel. For example, {-255, -255, 0} keeps only blue.
  struct Case {
    int r, g, b;
    TRGB (*want)(uint8_t v);
  } cases[] = {
      {-255, -255, 0,
       [](uint8_t v) {
         return TRGB{v, 0, 0};
       }},
      {-255, 0, -255,
       [](uint8_t v) {
         return TRGB{0, v, 0};
       }},
      {0, -255, -255,
       [](uint8_t v) {
         return TRGB{0, 0, v};
       }},
  };
  for (const Case& c : cases) {
    auto pic = Grey24(40, 3);
    auto before = Grey24(40, 3);
    TIEProc proc;
    proc.SetAttachedIEBitmap(pic.get());
    proc.IntensityRGBAll(c.r, c.g, c.b);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 40; ++x)
        ASSERT_EQ(pic->Pixels_ie24RGB(x, y), c.want(before->Pixels_ie24RGB(x, y).g)) << x << "," << y;
  }
  // The third byte is red, 250 at (0, 0).
  auto sat = RGB(2, 2, {{0, 0, 250}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
  TIEProc proc;
  proc.SetAttachedIEBitmap(sat.get());
  // 250 + 10 is clamped to 255. The later -10 then gives 245, not 250, because each call clamps on
  // its own. At (1, 0), 0 - 10 is clamped to 0.
  proc.IntensityRGBAll(10, 0, 0);
  EXPECT_EQ(sat->Pixels_ie24RGB(0, 0).r, 255);
  proc.IntensityRGBAll(-10, 0, 0);
  EXPECT_EQ(sat->Pixels_ie24RGB(1, 0).r, 0);
  EXPECT_EQ(sat->Pixels_ie24RGB(0, 0).r, 245);
}

TEST(Proc, IntensityOn32BitKeepsTheFourthByte) {
  TIEBitmap pic(3, 2, ie32RGB);
  for (int x = 0; x < 3; ++x) pic.Pixels_ie32RGB(x, 1) = TRGBA{10, 20, 30, uint8_t(40 + x)};
  TIEProc proc;
  proc.SetAttachedIEBitmap(&pic);
  // Adds 7 to blue, 6 to green and 5 to red; the fourth byte, 42 at x = 2, stays as it was.
  proc.IntensityRGBAll(5, 6, 7);
  EXPECT_EQ(pic.PixelFormat(), ie32RGB);
  EXPECT_EQ(pic.Pixels_ie32RGB(2, 1), (TRGBA{17, 26, 35, 42}));

  // A palette picture becomes ie24RGB and stays so.
  TIEBitmap pal(2, 2, ie8p);
  // The palette colour is expanded into the pixel, and then blue is raised from 1 to 11.
  pal.SetPalette(1, TRGB{1, 2, 3});
  pal.Pixels_ie8(0, 0) = 1;
  proc.SetAttachedIEBitmap(&pal);
  proc.IntensityRGBAll(0, 0, 10);
  EXPECT_EQ(pal.PixelFormat(), ie24RGB);
  EXPECT_EQ(pal.Pixels_ie24RGB(0, 0), (TRGB{11, 2, 3}));
}

TEST(Proc, RectangularSelectionWithoutView) {
  auto pic = Grey24(6, 6);
  auto before = Grey24(6, 6);
  TIEProc proc;
  proc.SetAttachedIEBitmap(pic.get());
  proc.SetSelected(true);
  // The bottom edge of 10 is clipped to the height of 6, so columns 2 and 3 on rows 1 to 5 change.
  // Adding 100 to grey values no higher than 50 never clamps, so every pixel inside the rectangle
  // really changes.
  proc.SetSelectedRect(TRect{2, 1, 4, 10});  // clipped to the bitmap; right and bottom exclusive
  proc.IntensityRGBAll(0, 100, 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      bool in = x >= 2 && x < 4 && y >= 1;
      EXPECT_EQ(pic->Pixels_ie24RGB(x, y).g != before->Pixels_ie24RGB(x, y).g, in) << x << "," << y;
    }
}

TEST(Proc, ViewSelectionIsCutOutAndCopiedBackThroughTheMask) {
  auto pic = Grey24(8, 8);
  auto before = Grey24(8, 8);
  FakeView view;
  view.bitmap = pic.get();
  view.mask.Allocate(8, 8, 1);
  // Only (2,2) to (5,5) are set, so only those four pixels may change.
  for (int i = 2; i < 6; ++i) view.mask.SetPixel(i, i, 1);  // a diagonal
  view.selected = true;
  TIEProc proc;
  proc.SetAttachedIEView(&view);
  proc.IntensityRGBAll(0, 0, 100);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      bool in = x == y && x >= 2 && x < 6;
      EXPECT_EQ(pic->Pixels_ie24RGB(x, y).b != before->Pixels_ie24RGB(x, y).b, in) << x << "," << y;
    }
  // One edit notification for the operation. The task list starts with ietProcessing and ends with
  // 0 once the work is done.
  EXPECT_EQ(view.edits, 1);
  EXPECT_EQ(view.tasks.front(), ietProcessing);
  EXPECT_EQ(view.tasks.back(), 0);
}

TEST(Proc, UndoEntries) {
  FakeView owner;
  auto pic = Grey24(10, 10);
  TIEProc proc(&owner);                 // an owner's processing object saves undo...
  proc.SetAttachedIEBitmap(pic.get());  // ...also after re-attachment to a plain bitmap
  int saved = 0;
  // The handler fires for every operation, even though the default limit of 1 keeps only the
  // newest entry.
  proc.OnSaveUndo = [&](TIEProc*, TIEUndoSource s) {
    EXPECT_EQ(s, ieuImage);
    ++saved;
  };
  proc.IntensityRGBAll(1, 1, 1);
  auto beforeSecond = std::make_unique<TIEBitmap>();
  beforeSecond->Assign(pic.get());
  proc.IntensityRGBAll(1, 1, 1);
  proc.IntensityRGBAll(1, 1, 1);
  EXPECT_EQ(saved, 3);
  // The single entry holds the picture before the third call. At (3, 3) the grey value 30 is now
  // 33, so the copy holds 32.
  ASSERT_EQ(proc.UndoCount(), 1);
  EXPECT_EQ(proc.UndoCaptions(0), "Adjust RGB");
  EXPECT_EQ(proc.GetUndoInfo(0).Operation, 57);
  // -1 is recorded because the object is attached to a bitmap and not to a view.
  EXPECT_EQ(proc.GetUndoInfo(0).LayerIndex, -1);
  TIEBitmap* copy = proc.UndoList().Image(0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Location(), ieFile);  // undo copies live in temporary files by default
  // A non-empty descriptor shows that the copy's temporary file exists.
  EXPECT_FALSE(testutil::StoreDescriptor(copy->TempFileName()).empty());
  EXPECT_EQ(copy->Pixels_ie24RGB(3, 3).g, pic->Pixels_ie24RGB(3, 3).g - 1);

  // Undo restores the picture before the last operation; redo brings the last one back.
  TRGB now = pic->Pixels_ie24RGB(3, 3);
  // Undo puts the picture back at 32 and moves the entry to the redo list; Redo restores 33.
  proc.Undo();
  EXPECT_EQ(pic->Pixels_ie24RGB(3, 3).g, now.g - 1);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_EQ(proc.RedoCount(), 1);
  proc.Redo();
  EXPECT_EQ(pic->Pixels_ie24RGB(3, 3), now);

  // A larger limit keeps the newest entries; 0 keeps none.
  proc.ClearAllUndo();
  proc.SetUndoLimit(3);
  for (int i = 0; i < 5; ++i) proc.IntensityRGBAll(1, 0, 0);
  EXPECT_EQ(proc.UndoCount(), 3);
  EXPECT_EQ(proc.RedoCount(), 0);  // a new undo entry clears the redo list
  // Lowering the limit to 0 drops the entries that exist and stops any new saving, so OnSaveUndo
  // no longer fires.
  proc.SetUndoLimit(0);
  EXPECT_EQ(proc.UndoCount(), 0);
  saved = 0;
  proc.IntensityRGBAll(1, 0, 0);
  EXPECT_EQ(saved, 0);

  // A view's current layer is recorded on the entry.
  TIEProc viewProc(&owner);
  owner.bitmap = pic.get();
  viewProc.SetAttachedIEView(&owner);
  // An operation that changes nothing still records an entry, carrying the view's LayersCurrent
  // value.
  viewProc.IntensityRGBAll(0, 0, 0);
  EXPECT_EQ(viewProc.GetUndoInfo(0).LayerIndex, 2);
}

TEST(Proc, TinyBitmapsGetNoUndoEntry) {
  FakeView owner;
  TIEProc proc(&owner);
  TIEBitmap one(1, 1, ie24RGB);
  one.Pixels_ie24RGB(0, 0) = TRGB{0, 0, 0};
  proc.SetAttachedIEBitmap(&one);
  int saved = 0;
  proc.OnSaveUndo = [&](TIEProc*, TIEUndoSource) { ++saved; };
  // The change is applied to the single pixel, but neither an entry nor an OnSaveUndo call
  // follows.
  proc.IntensityRGBAll(0, 0, 50);
  EXPECT_EQ(one.Pixels_ie24RGB(0, 0).b, 50);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_EQ(saved, 0);
}

TEST(Proc, UndoCopiesDeleteTheirFilesWithTheStore) {
  auto pic = Grey24(16, 16);
  std::string name;
  {
    FakeView owner;
    TIEProc proc(&owner);
    proc.SetAttachedIEBitmap(pic.get());
    proc.IntensityRGBAll(1, 1, 1);
    // The temporary file behind the undo copy is checked while the store is alive, then again
    // after the processing object goes out of scope.
    name = proc.UndoList().Image(0)->TempFileName();
    ASSERT_FALSE(name.empty());
    EXPECT_FALSE(testutil::StoreDescriptor(name).empty());
  }
  EXPECT_TRUE(testutil::StoreDescriptor(name).empty());
}

TEST(Proc, AttachmentRules) {
  auto a = Grey24(4, 4);
  auto b = Grey24(5, 5);
  auto view = std::make_unique<FakeView>();
  view->bitmap = a.get();
  TIEProc proc;
  proc.SetAttachedIEView(view.get());
  EXPECT_EQ(proc.AttachedIEBitmap(), a.get());
  // When attached to a view, the object uses the view's bitmap and owns none.
  EXPECT_FALSE(proc.IEBitmapCreated());
  view->ReplaceBitmap(b.get());  // registered: follows the view
  EXPECT_EQ(proc.AttachedIEBitmap(), b.get());

  // nil keeps the view (and its bitmap) but drops the bitmap-change registration.
  proc.SetAttachedIEBitmap(nullptr);
  EXPECT_EQ(proc.AttachedIEView(), view.get());
  view->ReplaceBitmap(a.get());
  // Having lost its registration, the object keeps b even though the view now shows a.
  EXPECT_EQ(proc.AttachedIEBitmap(), b.get());

  // A bitmap detaches the view; freeing the view then does not matter.
  TIEBitmap own(2, 2, ie24RGB);
  proc.SetAttachedIEBitmap(&own);
  EXPECT_EQ(proc.AttachedIEView(), nullptr);
  // Destroying the detached view has no effect on the attached bitmap.
  view.reset();
  EXPECT_EQ(proc.AttachedIEBitmap(), &own);

  // A view that goes away while attached leaves the object with an empty bitmap of its own.
  auto view2 = std::make_unique<FakeView>();
  view2->bitmap = a.get();
  proc.SetAttachedIEView(view2.get());
  view2.reset();
  EXPECT_EQ(proc.AttachedIEView(), nullptr);
  EXPECT_TRUE(proc.IEBitmapCreated());
  // The object now uses a bitmap of its own, not the view's former bitmap.
  EXPECT_NE(proc.AttachedIEBitmap(), a.get());

  // Detaching the view makes a fresh own bitmap.
  proc.SetAttachedIEView(nullptr);
  EXPECT_TRUE(proc.IEBitmapCreated());
  // The fresh bitmap has no content.
  EXPECT_TRUE(proc.AttachedIEBitmap()->IsEmpty());
}

}  // namespace
