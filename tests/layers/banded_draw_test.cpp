// The layers are drawn band by band (every layer into one band of destination rows, bands shared by two
// threads): the pixels must be those of drawing each layer over the whole destination in turn, whatever
// the band boundaries, for moved, resized, translucent and adjusted layers of every pixel format.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "layers/iechannelmerge.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"
#include "test_picture.h"

namespace {

// Big enough for several bands and for the second thread; an odd width, so rows end off a word.
constexpr int kWidth = 1201, kHeight = 523;

// Raw bytes that differ from row to row and column to column, whatever the pixel format.
void FillBytes(TIEBitmap& b, int seed) {
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.Scanline(y);
    for (int64_t i = 0; i < b.RowLen(); ++i)
      row[i] = static_cast<uint8_t>((i * 7 + y * 13 + seed * 31) ^ (i >> 5));
  }
}

std::unique_ptr<TIEBitmap> Picture(int w, int h, TIEPixelFormat pf, int seed) {
  auto b = std::make_unique<TIEBitmap>(w, h, pf);
  if (pf == ie8p)
    for (int i = 0; i < 256; ++i) b->Palette()[i] = TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)};
  FillBytes(*b, seed);
  return b;
}

int AddLayer(TIEView& v, std::unique_ptr<TIEBitmap> b, int x, int y) {
  return v.LayersAddEx(ielkImage, x, y, 0, 0, b.release(), false, false, true, true);
}

// The reference: each visible layer drawn through its own PaintTo over the whole destination, one
// after the other, at 100 % with the layers' top-left corner at (0, 0).
void DrawOneAfterAnother(TIEView& v, TIEBitmap& dest) {
  const TRect r = v.LayersRect(false, false);
  for (int i = 0; i < v.LayersCount(); ++i) {
    TIELayer* l = v.GetLayer(i);
    TIEBitmap* b = l->Bitmap();
    if (!l->Visible()) continue;
    auto* image = static_cast<TIEImageLayer*>(l);
    const bool resized = l->Width() != b->Width() || l->Height() != b->Height();
    const TResampleFilter filter = resized && image->UseResampleFilter() ? image->ResampleFilter() : rfNone;
    std::vector<int>* xl = nullptr;
    std::vector<int>* yl = nullptr;
    l->PaintTo(&dest, i, xl, yl, nullptr, l->PosX() - r.Left, l->PosY() - r.Top, l->Width(), l->Height(), 0,
               0, b->Width(), b->Height(), false, v.EnableAlphaChannel(), false, filter, rfNone, false);
    delete xl;
    delete yl;
  }
}

struct Case {
  const char* name;
  void (*setup)(TIEView&);
};

const Case kCases[] = {
    {"channels in register", [](TIEView&) {}},
    {"moved and brightened channels",
     [](TIEView& v) {
       v.GetLayer(2)->SetPosX(40);
       v.GetLayer(1)->SetPosY(-9);
       IESetChannelBrightness(v, 1, 30);
       IESetChannelBrightness(v, 2, -45);
     }},
    {"a layer moved out of the picture on every side",
     [](TIEView& v) {
       v.GetLayer(1)->SetPosX(-kWidth - 5);
       v.GetLayer(2)->SetPosX(3);
       v.GetLayer(2)->SetPosY(kHeight - 2);
     }},
    {"layers of every other pixel format over the channels",
     [](TIEView& v) {
       const TIEPixelFormat formats[] = {ie8g, ie8p, ie1g, ie16g, ie32RGB, ie48RGB};
       int seed = 1;
       for (TIEPixelFormat pf : formats) {
         const int i =
             AddLayer(v, Picture(301 + seed * 17, 97 + seed * 23, pf, seed), seed * 83 - 40, seed * 61);
         v.GetLayer(i)->SetOperation(seed % 2 ? ielXOR : ielNormal);
         v.GetLayer(i)->SetTransparency(seed % 3 ? 255 : 140);
         ++seed;
       }
     }},
    {"a resized layer with a filter, a translucent layer with alpha",
     [](TIEView& v) {
       int i = AddLayer(v, Picture(150, 90, ie24RGB, 7), 100, 200);
       v.GetLayer(i)->SetWidth(433);
       v.GetLayer(i)->SetHeight(251);
       static_cast<TIEImageLayer*>(v.GetLayer(i))->SetResampleFilter(rfTriangle);
       static_cast<TIEImageLayer*>(v.GetLayer(i))->SetUseResampleFilter(true);
       i = AddLayer(v, Picture(500, 300, ie24RGB, 8), 600, 100);
       FillBytes(*v.GetLayer(i)->Bitmap()->AlphaChannel(), 9);
       v.GetLayer(i)->Bitmap()->AlphaChannel()->SetFull(false);
       v.GetLayer(i)->SetOpacity(0.6);
       v.GetLayer(i)->Bitmap()->SetContrast(20);
     }},
};

// A channel stack of a kWidth x kHeight picture with the case's edits.
std::unique_ptr<TIEView> Stack(const Case& c) {
  auto view = std::make_unique<TIEView>();
  view->SetBackground(TRGB2TColor(CreateRGB(3, 5, 7)));
  auto pic = Picture(kWidth, kHeight, ie24RGB, 0);
  IEBuildChannelLayers(*view, *pic);
  c.setup(*view);
  return view;
}

TEST(BandedDraw, EqualsTheLayersDrawnOneAfterAnother) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto view = Stack(c);
    const TRect r = view->LayersRect(false, false);
    auto reference = Picture(r.Width(), r.Height(), ie24RGB, 5);
    DrawOneAfterAnother(*view, *reference);
    auto whole = Picture(r.Width(), r.Height(), ie24RGB, 5);
    view->DrawLayers(whole.get(), {double(r.Left), double(r.Top), 1.0});
    testutil::ExpectSamePixels(*whole, *reference);
    // Clips of any height put the band boundaries elsewhere.
    for (int band : {1, 7, 64, 200}) {
      SCOPED_TRACE("clips of " + std::to_string(band) + " rows");
      auto clipped = Picture(r.Width(), r.Height(), ie24RGB, 5);
      for (int top = 0; top < r.Height(); top += band) {
        const TRect rows{0, top, r.Width(), top + band};
        view->DrawLayers(clipped.get(), {double(r.Left), double(r.Top), 1.0}, 0, &rows);
      }
      testutil::ExpectSamePixels(*clipped, *reference);
    }
  }
}

TEST(BandedDraw, MergeEqualsTheBackgroundAndTheLayersDrawnOneAfterAnother) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto view = Stack(c);
    const TRect r = view->LayersRect(false, false);
    TIEBitmap reference(r.Width(), r.Height(), ie24RGB);
    reference.Fill(static_cast<double>(TRGB2TColor(CreateRGB(3, 5, 7))));
    DrawOneAfterAnother(*view, reference);
    // The window's Combine: the merge's rows drawn in bands of its own into a fresh bitmap.
    auto combined = IEMergeChannelLayers(*view);
    if (view->LayersCount() == kIEChannelLayerCount) {
      ASSERT_TRUE(combined);
      testutil::ExpectSamePixels(*combined, reference);
    }
    for (int band : {1, 13, 300}) {
      SCOPED_TRACE("merged rows in bands of " + std::to_string(band));
      auto rows = Picture(r.Width(), r.Height(), ie24RGB, 6);
      for (int top = 0; top < r.Height(); top += band) view->DrawMergedRows(rows.get(), top, top + band);
      testutil::ExpectSamePixels(*rows, reference);
    }
    view->LayersMergeAll(false);
    testutil::ExpectSamePixels(*view->GetLayer(0)->Bitmap(), reference);
  }
}

TEST(BandedDraw, ScaledDrawsDoNotDependOnTheBands) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto view = Stack(c);
    for (double scale : {0.37, 1.6}) {
      SCOPED_TRACE("scale " + std::to_string(scale));
      const int w = static_cast<int>(kWidth * scale) + 9, h = static_cast<int>(kHeight * scale) + 5;
      auto whole = Picture(w, h, ie24RGB, 4);
      view->DrawLayers(whole.get(), {-3.0, 2.0, scale});
      auto clipped = Picture(w, h, ie24RGB, 4);
      for (int top = 0; top < h; top += 11) {
        const TRect rows{0, top, w, top + 11};
        view->DrawLayers(clipped.get(), {-3.0, 2.0, scale}, 0, &rows);
      }
      testutil::ExpectSamePixels(*clipped, *whole);
    }
  }
}

}  // namespace
