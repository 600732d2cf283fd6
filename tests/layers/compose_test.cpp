// Drawing all layers into a bitmap and merging them: sizes, uncovered areas, operations, offsets,
// the channel round trip on a real photograph, and the alpha-compositing merge.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "layers/iechannels.h"
#include "layers/ieview.h"
#include "test_picture.h"
#include "test_util.h"

namespace {

std::unique_ptr<TIEBitmap> Pattern(int w, int h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 3), uint8_t(y * 5), uint8_t(x ^ y)};
  return b;
}

// The channel build of the window, rgbchan and the benchmarks.
void ChannelBuild(TIEView& view, TIEBitmap* rgb) { IEBuildChannelLayers(view, *rgb); }

TEST(Compose, ChannelsDrawAndMergeBackToThePicture) {
  auto pic = Pattern(64, 48);
  TIEView view;
  view.SetClientSize(64, 48);
  ChannelBuild(view, pic.get());
  ASSERT_EQ(view.LayersCount(), 3);
  EXPECT_EQ(view.GetLayer(1)->Bitmap()->Pixels_ie24RGB(5, 7), (TRGB{0, 35, 0}));
  TIEBitmap preview;
  view.LayersDrawTo(&preview, true);
  testutil::ExpectSamePixels(preview, *pic);
  view.LayersMergeAll(false);
  EXPECT_EQ(view.LayersCount(), 1);
  testutil::ExpectSamePixels(*view.GetLayer(0)->Bitmap(), *pic);
  EXPECT_EQ(view.GetLayer(0)->Name(), "Blue Channel");
}

TEST(Compose, DrawToSizesAndUncoveredAreas) {
  auto pic = Pattern(64, 48);
  TIEView view;
  view.SetBackground(TRGB2TColor(CreateRGB(1, 2, 4)));
  ChannelBuild(view, pic.get());
  view.GetLayer(2)->SetPosX(40);  // the red layer dragged 40 pixels to the right

  auto preview = Pattern(64, 48);
  view.LayersDrawTo(preview.get(), true);
  ASSERT_EQ(preview->Width(), 104);
  ASSERT_EQ(preview->Height(), 48);
  for (int y = 0; y < 48; y += 5)
    for (int x = 0; x < 104; x += 3) {
      TRGB p = pic->Pixels_ie24RGB(std::min(x, 63), y);
      TRGB want;
      if (x < 40)  // blue and green only
        want = TRGB{p.b, p.g, 0};
      else if (x < 64)  // blue and green, and the red of the moved layer
        want = TRGB{p.b, p.g, pic->Pixels_ie24RGB(x - 40, y).r};
      else  // only the moved layer, ORed onto the background the resize added
        want = TRGB{4, 2, uint8_t(pic->Pixels_ie24RGB(x - 40, y).r | 1)};
      ASSERT_EQ(preview->Pixels_ie24RGB(x, y), want) << x << "," << y;
    }

  // Moved down as well: the corner no layer covers shows the background.
  view.GetLayer(2)->SetPosY(10);
  TIEBitmap b2;
  view.LayersDrawTo(&b2, true);
  EXPECT_EQ(b2.Width(), 104);
  EXPECT_EQ(b2.Height(), 58);
  EXPECT_EQ(b2.Pixels_ie24RGB(5, 55), (TRGB{4, 2, 1}));

  // Without AdjustBitmap the destination keeps its size, and pixels no layer covers keep their colour.
  auto keep = std::make_unique<TIEBitmap>(120, 70, ie24RGB);
  keep->Fill(static_cast<double>(TRGB2TColor(CreateRGB(9, 9, 9))));
  view.LayersDrawTo(keep.get(), false);
  EXPECT_EQ(keep->Width(), 120);
  EXPECT_EQ(keep->Pixels_ie24RGB(110, 65), CreateRGB(9, 9, 9));
  EXPECT_EQ(keep->Pixels_ie24RGB(3, 3), (TRGB{pic->Pixels_ie24RGB(3, 3).b, pic->Pixels_ie24RGB(3, 3).g, 0}));

  // An 8-bit destination is converted first.
  TIEBitmap grey(10, 10, ie8g);
  view.LayersDrawTo(&grey, true);
  EXPECT_EQ(grey.PixelFormat(), ie24RGB);
  EXPECT_EQ(grey.Width(), 104);
}

TEST(Compose, MergeAllWithOffsetsAndPositions) {
  TIEView view;
  view.IEBitmap()->Allocate(4, 4, ie24RGB);
  view.LayersMergeAll(false);  // one layer: nothing
  EXPECT_EQ(view.LayersCount(), 1);

  auto pic = Pattern(20, 10);
  ChannelBuild(view, pic.get());
  for (TIEChannel ch : {iecRed, iecGreen, iecBlue}) view.GetLayer(1)->Bitmap()->SetChannelOffset(ch, 50);
  view.GetLayer(2)->SetPosXD(-10);
  view.GetLayer(2)->SetPosYD(-5);
  view.LayersMergeAll(false);
  ASSERT_EQ(view.LayersCount(), 1);
  TIELayer* l0 = view.GetLayer(0);
  EXPECT_EQ(l0->PosX(), -10);
  EXPECT_EQ(l0->PosY(), -5);
  TIEBitmap* m = l0->Bitmap();
  ASSERT_EQ(m->Width(), 30);
  ASSERT_EQ(m->Height(), 15);
  EXPECT_EQ(m->ChannelOffset(iecGreen), 0);
  EXPECT_FALSE(m->EnableChannelOffset());
  EXPECT_EQ(l0->Operation(), ielNormal);
  // Pixel (x, y) of the merge is picture pixel (x - 10, y - 5) for the blue and green layers; the
  // green layer carries +50 on all three of its components (its red and blue are 0 + 50).
  TRGB p = pic->Pixels_ie24RGB(7, 4);
  TRGB r = pic->Pixels_ie24RGB(17, 9);  // the red layer sits 10 left and 5 up
  TRGB want{uint8_t(p.b | 50), uint8_t(std::min(p.g + 50, 255)), uint8_t(50 | r.r)};
  EXPECT_EQ(m->Pixels_ie24RGB(17, 9), want);
  // Where only the shifted red layer lies, it is ORed onto the background.
  EXPECT_EQ(m->Pixels_ie24RGB(0, 0), (TRGB{255, 255, 255}));
}

// The merge holds what LayersDrawTo shows, whichever way it is computed (straight into layer 0
// when layer 0 covers everything unadjusted, through a new bitmap otherwise).
TEST(Compose, MergeEqualsThePreview) {
  struct Case {
    const char* name;
    void (*setup)(TIEView&);
  } cases[] = {
      {"aligned channels", [](TIEView&) {}},
      {"small layer inside layer 0",
       [](TIEView& v) {
         int i = v.LayersAdd(ielkImage, 5, 3, 10, 8);
         v.GetLayer(i)->Bitmap()->Fill(static_cast<double>(0x405060));
         v.GetLayer(i)->SetOperation(ielXOR);
         v.GetLayer(i)->Bitmap()->SetChannelOffset(iecGreen, 30);
       }},
      {"offsets on layer 0", [](TIEView& v) { v.GetLayer(0)->Bitmap()->SetChannelOffset(iecBlue, -20); }},
      {"translucent layer 0", [](TIEView& v) { v.GetLayer(0)->SetTransparency(100); }},
      {"layer moved out", [](TIEView& v) { v.GetLayer(1)->SetPosX(-7); }},
      {"hidden layer", [](TIEView& v) { v.GetLayer(2)->SetVisible(false); }},
      {"layer 0 moved right and down",
       [](TIEView& v) {
         v.GetLayer(0)->SetPosX(6);
         v.GetLayer(0)->SetPosY(4);
         v.GetLayer(2)->SetPosY(-3);
       }},
      {"cropped layer moved out, another one widening",
       [](TIEView& v) {
         v.GetLayer(1)->SetCropped(true);
         v.GetLayer(1)->SetPosX(-6);
         v.GetLayer(1)->SetPosY(9);
         v.GetLayer(1)->SetTransparency(160);
         v.GetLayer(2)->SetPosX(11);
         v.GetLayer(2)->SetPosY(-7);
         v.GetLayer(2)->SetTransparency(128);
       }},
  };
  for (const Case& c : cases) {
    auto pic = Pattern(40, 30);
    TIEView view;
    view.SetBackground(TRGB2TColor(CreateRGB(3, 5, 7)));
    ChannelBuild(view, pic.get());
    c.setup(view);
    const TRect r = view.LayersRect();
    TIEBitmap preview;
    view.LayersDrawTo(&preview, true);
    // The merge's rows drawn in bands (as the window's Combine draws them) give the same pixels.
    TIEBitmap banded(r.Width(), r.Height(), ie24RGB);
    for (int top = 0; top < r.Height(); top += 7) view.DrawMergedRows(&banded, top, top + 7);
    {
      SCOPED_TRACE(std::string(c.name) + ", in bands");
      testutil::ExpectSamePixels(banded, preview);
    }
    view.LayersMergeAll(false);
    ASSERT_EQ(view.LayersCount(), 1) << c.name;
    TIEBitmap* m = view.GetLayer(0)->Bitmap();
    EXPECT_EQ(view.GetLayer(0)->PosX(), r.Left) << c.name;
    EXPECT_EQ(view.GetLayer(0)->Transparency(), 255) << c.name;
    EXPECT_FALSE(m->EnableChannelOffset()) << c.name;
    SCOPED_TRACE(c.name);
    testutil::ExpectSamePixels(*m, preview);
  }
}

TEST(Compose, AlphaCompositingMerge) {
  TIEView view;
  view.IEBitmap()->Allocate(4, 4, ie24RGB);
  view.IEBitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(200, 0, 0))));
  int idx = view.LayersAdd(ielkImage, 2, 0, 4, 4);
  TIELayer* top = view.GetLayer(idx);
  top->Bitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(0, 0, 200))));
  top->SetOpacity(0.5);
  view.LayersMergeAll(true);
  ASSERT_EQ(view.LayersCount(), 1);
  TIEBitmap* m = view.GetLayer(0)->Bitmap();
  ASSERT_EQ(m->Width(), 6);
  EXPECT_EQ(m->Pixels_ie24RGB(0, 0), CreateRGB(200, 0, 0));
  EXPECT_EQ(m->Pixels_ie24RGB(3, 0), CreateRGB(100, 0, 100));  // half over the red
  EXPECT_EQ(m->Pixels_ie24RGB(5, 0), CreateRGB(0, 0, 200));    // alone: its colour, half covering
  ASSERT_TRUE(m->HasAlphaChannel());
  EXPECT_EQ(m->AlphaChannel()->Pixels_ie8(0, 0), 255);
  EXPECT_EQ(m->AlphaChannel()->Pixels_ie8(5, 0), 128);

  // The operation acts where something lies below.
  TIEView v2;
  v2.IEBitmap()->Allocate(2, 1, ie24RGB);
  v2.IEBitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(0x0F, 0, 0))));
  int j = v2.LayersAdd(ielkImage, 1, 0, 2, 1);
  v2.GetLayer(j)->Bitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(0xF0, 0, 0))));
  v2.GetLayer(j)->SetOperation(ielOR);
  v2.LayersMergeAll(true);
  TIEBitmap* m2 = v2.GetLayer(0)->Bitmap();
  EXPECT_EQ(m2->Pixels_ie24RGB(1, 0).r, 0xFF);
  EXPECT_EQ(m2->Pixels_ie24RGB(2, 0).r, 0xF0);
  EXPECT_FALSE(m2->HasAlphaChannel());  // every pixel covered
}

// The stereo operations take every other row of the destination, counted from the destination's
// top whatever the layer's position: a layer at y = 1 fills rows 2 and 4 (even) or 1 and 3 (odd).
TEST(Compose, StereoRowsCountFromTheDestinationsTop) {
  for (TIERenderOperation op : {ielStereoEven, ielStereoOdd}) {
    SCOPED_TRACE(op == ielStereoEven ? "even" : "odd");
    TIEView view;
    view.IEBitmap()->Allocate(2, 6, ie24RGB);
    view.IEBitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(200, 0, 0))));
    const int idx = view.LayersAdd(ielkImage, 0, 1, 2, 4);
    view.GetLayer(idx)->Bitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(0, 0, 200))));
    view.GetLayer(idx)->SetOperation(op);
    view.LayersMergeAll(true);
    TIEBitmap* m = view.GetLayer(0)->Bitmap();
    ASSERT_EQ(m->Height(), 6);
    for (int y = 0; y < 6; ++y) {
      const bool layerRow = y >= 1 && y <= 4 && (y % 2 == (op == ielStereoEven ? 0 : 1));
      EXPECT_EQ(m->Pixels_ie24RGB(1, y), layerRow ? CreateRGB(0, 0, 200) : CreateRGB(200, 0, 0))
          << "row " << y;
    }
  }
}

// Loads a picture through Pillow as raw RGB.
bool LoadWithPillow(const std::string& path, TIEBitmap& out) {
  testutil::TempDir dir;
  const std::string raw = dir.file("pic.raw");
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; im=Image.open(sys.argv[1]).convert('RGB');"
      " f=open(sys.argv[2],'wb'); f.write(b'%d %d\\n' % im.size); f.write(im.tobytes())\" '" +
      path + "' '" + raw + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(raw, std::ios::binary);
  int w = 0, h = 0;
  in >> w >> h;
  in.get();
  if (w <= 0 || h <= 0 || !out.Allocate(w, h, ie24RGB)) return false;
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size()));
    TRGB* d = reinterpret_cast<TRGB*>(out.Scanline(y));
    for (int x = 0; x < w; ++x) d[x] = TRGB{row[3 * x + 2], row[3 * x + 1], row[3 * x]};
  }
  return static_cast<bool>(in);
}

TEST(Compose, RoundTripOfARealPhotograph) {
  const std::string photo = testutil::SharedDir() + "/pictures/astronaut.png";
  if (!std::filesystem::exists(photo)) GTEST_SKIP() << photo << " is absent";
  if (!testutil::HaveTool("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is absent";
  TIEBitmap pic;
  if (!LoadWithPillow(photo, pic)) GTEST_SKIP() << "Pillow could not read " << photo;
  TIEView view;
  ChannelBuild(view, &pic);
  view.LayersMergeAll(false);
  ASSERT_EQ(view.LayersCount(), 1);
  testutil::ExpectSamePixels(*view.GetLayer(0)->Bitmap(), pic);
}

}  // namespace

namespace {

// The channel layers as the processing object makes them one by one: GetRGBChannel, then the tint
// with IntensityRGBAll. The shared channel build must give exactly these pixels.
std::unique_ptr<TIEBitmap> TintedByProc(TIEBitmap& picture, TIEChannel ch, int r, int g, int b) {
  TIEProc proc;
  proc.SetAttachedIEBitmap(&picture);
  std::unique_ptr<TIEBitmap> c = proc.GetRGBChannel(ch);
  proc.SetAttachedIEBitmap(c.get());
  proc.IntensityRGBAll(r, g, b);
  return c;
}

// The view holds the channel stack of for24 (a 24-bit picture): names, operations, positions and the
// tinted pixels.
void ExpectChannelStackOf(TIEView& view, TIEBitmap& for24) {
  ASSERT_TRUE(IEIsChannelStack(view));
  const int tints[3][3] = {{-255, -255, 0}, {-255, 0, -255}, {0, -255, -255}};
  for (int i = 0; i < 3; ++i) {
    TIELayer* l = view.GetLayer(i);
    EXPECT_EQ(l->Name(), IEChannelLayers()[i].Name);
    EXPECT_EQ(l->Operation(), i == 0 ? ielNormal : ielOR);
    EXPECT_EQ(l->PosX(), 0);
    auto want = TintedByProc(for24, IEChannelLayers()[i].Channel, tints[i][0], tints[i][1], tints[i][2]);
    testutil::ExpectSamePixels(*l->Bitmap(), *want);
  }
  EXPECT_EQ(view.LayersCurrent(), 2);
}

// Same pixel format and the same stored bytes in every row.
void ExpectSameStoredPixels(TIEBitmap& a, TIEBitmap& b) {
  ASSERT_EQ(a.PixelFormat(), b.PixelFormat());
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  const size_t bytes = (static_cast<size_t>(a.Width()) * a.BitCount() + 7) / 8;
  for (int y = 0; y < a.Height(); ++y)
    ASSERT_EQ(std::memcmp(a.Scanline(y), b.Scanline(y), bytes), 0) << "row " << y;
}

}  // namespace

// Every source the build meets: a picture of its own (kept as it is) or layer 0's own bitmap (split in
// place, as rgbchan does), in 24-bit colour or converted first; widths with and without a partial run
// of eight pixels at the end of the row.
TEST(Compose, ChannelBuildEqualsTheProcessingObjectsChannels) {
  for (const bool ownBitmap : {false, true})
    for (const int width : {1100, 1101, 7})
      for (TIEPixelFormat pf : {ie24RGB, ie8g, ie48RGB, ie32RGB}) {
        SCOPED_TRACE(testing::Message() << "layer 0's own bitmap " << ownBitmap << ", width " << width
                                        << ", pixel format " << pf);
        // Big enough for the two-thread split.
        auto pic = Pattern(width, 520);
        pic->SetPixelFormat(pf);
        TIEBitmap for24, kept;
        for24.Assign(pic.get());
        for24.SetPixelFormat(ie24RGB);
        kept.Assign(pic.get());
        TIEView view;
        TIEBitmap* source = pic.get();
        if (ownBitmap) {
          source = view.GetLayer(0)->Bitmap();
          pic->MoveStoreTo(*source);
        }
        IEBuildChannelLayers(view, *source);
        ExpectChannelStackOf(view, for24);
        if (!ownBitmap) ExpectSameStoredPixels(*pic, kept);
      }
}

TEST(Compose, ChannelBrightnessLiftsOnlyItsOwnChannel) {
  auto pic = Pattern(40, 30);
  TIEView view;
  IEBuildChannelLayers(view, *pic);
  IESetChannelBrightness(view, 1, 50);
  IESetChannelBrightness(view, 2, -30);
  EXPECT_EQ(IEChannelBrightness(view, 1), 50);
  EXPECT_EQ(view.GetLayer(1)->Bitmap()->ChannelOffset(iecRed), 0);
  EXPECT_EQ(view.GetLayer(1)->Bitmap()->ChannelOffset(iecBlue), 0);
  TIEBitmap out;
  view.LayersDrawTo(&out, true);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const TRGB s = pic->Pixels_ie24RGB(x, y);
      const TRGB want{s.b, uint8_t(std::min(255, s.g + 50)), uint8_t(std::max(0, s.r - 30))};
      ASSERT_EQ(out.Pixels_ie24RGB(x, y), want) << x << "," << y;
    }
}

// The compositing routine at a scale: positions and sizes scale, a cropped layer stays inside layer 0.
TEST(Compose, DrawLayersAtAScaleKeepsCroppingAndPositions) {
  TIEView view;
  view.IEBitmap()->Allocate(4, 4, ie24RGB);
  view.IEBitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(10, 20, 30))));
  auto top = std::make_unique<TIEBitmap>(4, 4, ie24RGB);
  top->Fill(static_cast<double>(TRGB2TColor(CreateRGB(200, 100, 50))));
  const int idx = view.LayersAddEx(ielkImage, 2, 2, 0, 0, top.release(), false, false, true, true);
  for (bool cropped : {false, true}) {
    view.GetLayer(idx)->SetCropped(cropped);
    TIEBitmap dest(16, 16, ie24RGB);
    dest.Fill(0);
    view.DrawLayers(&dest, {0, 0, 2.0});
    EXPECT_EQ(dest.Pixels_ie24RGB(1, 1), CreateRGB(10, 20, 30));
    EXPECT_EQ(dest.Pixels_ie24RGB(5, 5), CreateRGB(200, 100, 50));  // both layers, layer space (2, 2)
    EXPECT_EQ(dest.Pixels_ie24RGB(3, 3), CreateRGB(10, 20, 30));    // layer space (1, 1): layer 0 only
    EXPECT_EQ(dest.Pixels_ie24RGB(11, 11), cropped ? CreateRGB(0, 0, 0) : CreateRGB(200, 100, 50));
    // Half the size.
    TIEBitmap half(4, 4, ie24RGB);
    half.Fill(0);
    view.DrawLayers(&half, {0, 0, 0.5});
    EXPECT_EQ(half.Pixels_ie24RGB(0, 0), CreateRGB(10, 20, 30));
    EXPECT_EQ(half.Pixels_ie24RGB(1, 1), CreateRGB(200, 100, 50));
    EXPECT_EQ(half.Pixels_ie24RGB(2, 2), cropped ? CreateRGB(0, 0, 0) : CreateRGB(200, 100, 50));
    // An origin one layer pixel right and down moves everything left and up by the scale.
    TIEBitmap moved(16, 16, ie24RGB);
    moved.Fill(0);
    view.DrawLayers(&moved, {1, 1, 2.0});
    EXPECT_EQ(moved.Pixels_ie24RGB(1, 1), CreateRGB(10, 20, 30));
    EXPECT_EQ(moved.Pixels_ie24RGB(3, 3), CreateRGB(200, 100, 50));
    EXPECT_EQ(moved.Pixels_ie24RGB(7, 7), cropped ? CreateRGB(0, 0, 0) : CreateRGB(200, 100, 50));
  }
}
