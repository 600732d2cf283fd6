// The layer list of the view model: creation, adding and placing layers, clearing, the current layer,
// notifications, positions, and the mouse rules in bitmap coordinates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layers/ieview.h"
#include "test_util.h"

namespace {

void Fill(TIEBitmap* b, TRGB c) {
  for (int y = 0; y < b->Height(); ++y)
    for (int x = 0; x < b->Width(); ++x) b->Pixels_ie24RGB(x, y) = c;
}

struct Recorder {
  std::vector<std::pair<int, TIELayerEvent>> notify, notifyEx;
  int selectionChanges = 0, imageChanges = 0, repaints = 0;
  void Attach(TIEView& v) {
    v.OnLayerNotify = [this](TIEView*, int l, TIELayerEvent e) { notify.emplace_back(l, e); };
    v.OnLayerNotifyEx = [this](TIEView*, int l, TIELayerEvent e) { notifyEx.emplace_back(l, e); };
    v.OnLayerSelectionChange = [this](TIEView*) { ++selectionChanges; };
    v.OnImageChange = [this](TIEView*) { ++imageChanges; };
    v.OnRepaint = [this](TIEView*) { ++repaints; };
  }
  void Reset() { *this = Recorder{}; }
};

TEST(View, NewViewHasOneLockedBackgroundLayer) {
  TIEView v;
  EXPECT_EQ(v.LayersCount(), 1);
  EXPECT_EQ(v.LayersCurrent(), 0);
  TIELayer* l0 = v.GetLayer(0);
  EXPECT_TRUE(l0->Locked());
  EXPECT_FALSE(l0->VisibleBox());
  EXPECT_EQ(l0->Kind(), ielkImage);
  ASSERT_NE(l0->Bitmap(), nullptr);
  EXPECT_EQ(l0->Bitmap()->Width(), 1);
  EXPECT_EQ(l0->Bitmap()->Height(), 1);
  EXPECT_EQ(l0->Bitmap()->PixelFormat(), ie24RGB);
  EXPECT_EQ(v.IEBitmap(), l0->Bitmap());
  EXPECT_EQ(v.CurrentLayer(), l0);
}

TEST(View, LayersAddTakesTheCurrentBitmapsSize) {
  TIEView v;
  v.SetBackground(TRGB2TColor(CreateRGB(10, 20, 30)));
  v.SetClientSize(640, 480);
  v.IEBitmap()->Allocate(640, 480, ie24RGB);
  Recorder rec;
  rec.Attach(v);
  int newLayerIndex = -1;
  v.OnNewLayer = [&](TIEView*, int idx, TIELayerKind kind) {
    newLayerIndex = idx;
    EXPECT_EQ(kind, ielkImage);
  };
  int idx = v.LayersAdd(ielkImage, -1, -1, 0, 0);
  EXPECT_EQ(idx, v.LayersCount() - 1);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(newLayerIndex, 1);
  TIELayer* l = v.GetLayer(1);
  EXPECT_EQ(l->Bitmap()->Width(), 640);
  EXPECT_EQ(l->Bitmap()->Height(), 480);
  EXPECT_EQ(l->Bitmap()->Pixels_ie24RGB(5, 5), CreateRGB(10, 20, 30));
  EXPECT_FALSE(l->Bitmap()->HasAlphaChannel());
  EXPECT_EQ(v.LayersCurrent(), 1);
  EXPECT_EQ(v.IEBitmap(), l->Bitmap());
  EXPECT_EQ(l->PosX(), 0);  // the picture fills the view
  EXPECT_EQ(l->PosY(), 0);
  EXPECT_TRUE(l->Selected());
  EXPECT_EQ(rec.selectionChanges, 1);
  EXPECT_TRUE(rec.notify.empty());  // adding raises no layer notification
}

TEST(View, AutomaticPlacementCascades) {
  TIEView v;
  v.SetClientSize(400, 400);
  v.IEBitmap()->Allocate(100, 100, ie24RGB);
  std::vector<std::pair<int, int>> got;
  for (int i = 0; i < 7; ++i) {
    int idx = v.LayersAdd(ielkImage, -1, -1, 0, 0);
    got.emplace_back(v.GetLayer(idx)->PosX(), v.GetLayer(idx)->PosY());
  }
  const std::vector<std::pair<int, int>> want = {{40, 40},   {80, 80},   {120, 120}, {160, 160},
                                                 {200, 200}, {240, 240}, {40, 40}};
  EXPECT_EQ(got, want);

  // At 50 % zoom the same client area shows twice as many bitmap pixels.
  TIEView zoomed;
  zoomed.SetClientSize(200, 200);
  zoomed.SetZoom(50);
  zoomed.IEBitmap()->Allocate(100, 100, ie24RGB);
  EXPECT_EQ(zoomed.GetLayer(zoomed.LayersAdd())->PosX(), 40);

  // Explicit positions and sizes.
  int idx = v.LayersAdd(ielkImage, 5, 7, 30, 20);
  EXPECT_EQ(v.GetLayer(idx)->PosX(), 5);
  EXPECT_EQ(v.GetLayer(idx)->PosY(), 7);
  EXPECT_EQ(v.GetLayer(idx)->Width(), 30);
  EXPECT_EQ(v.GetLayer(idx)->Bitmap()->Height(), 20);
}

TEST(View, LayersClearKeepsLayerZerosNameAndSize) {
  TIEView v;
  v.IEBitmap()->Allocate(50, 40, ie24RGB);
  Fill(v.IEBitmap(), TRGB{1, 2, 3});
  TIELayer* l0 = v.GetLayer(0);
  l0->SetName("Blue Channel");
  l0->SetOperation(ielOR);
  l0->SetOpacity(0.3);
  l0->SetTransparency(12);
  l0->SetPosX(9);
  v.LayersAdd();
  v.LayersAdd();
  ASSERT_EQ(v.LayersCount(), 3);
  v.LayersClear(true);
  EXPECT_EQ(v.LayersCount(), 1);
  EXPECT_EQ(v.LayersCurrent(), 0);
  EXPECT_EQ(l0->Name(), "Blue Channel");
  EXPECT_EQ(l0->Operation(), ielNormal);
  EXPECT_EQ(l0->Opacity(), 1.0);
  EXPECT_EQ(l0->Transparency(), 255);
  EXPECT_EQ(l0->PosX(), 0);
  EXPECT_EQ(l0->PosY(), 0);
  EXPECT_TRUE(l0->Locked());
  EXPECT_FALSE(l0->VisibleBox());
  EXPECT_EQ(v.IEBitmap(), l0->Bitmap());
  EXPECT_EQ(l0->Bitmap()->Width(), 50);
  EXPECT_EQ(l0->Bitmap()->Pixels_ie24RGB(3, 3), TColor2TRGB(v.Background()));

  // Without ClearLayer0 layer 0 keeps its properties and pixels.
  v.LayersAdd();
  l0->SetOperation(ielAdd);
  Fill(l0->Bitmap(), TRGB{4, 5, 6});
  v.LayersClear(false);
  EXPECT_EQ(l0->Operation(), ielAdd);
  EXPECT_EQ(l0->Bitmap()->Pixels_ie24RGB(0, 0), (TRGB{4, 5, 6}));
}

TEST(View, IndexChecksAndTheCurrentLayer) {
  TIEView v;
  v.IEBitmap()->Allocate(10, 10, ie24RGB);
  v.LayersAdd();
  v.LayersAdd();
  for (int bad : {3, -1}) {
    try {
      v.GetLayer(bad);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const EIEException& e) {
      EXPECT_EQ(std::string(e.what()), "Index out of bounds (" + std::to_string(bad) + ")");
    }
  }
  Recorder rec;
  rec.Attach(v);
  v.SetLayersCurrent(2);  // already current and selected
  EXPECT_EQ(rec.selectionChanges, 0);
  v.SetLayersCurrent(7);  // invalid: nothing
  EXPECT_EQ(v.LayersCurrent(), 2);
  EXPECT_EQ(rec.selectionChanges, 0);
  v.SetLayersCurrent(1);
  EXPECT_EQ(v.LayersCurrent(), 1);
  EXPECT_EQ(v.IEBitmap(), v.GetLayer(1)->Bitmap());
  EXPECT_EQ(rec.selectionChanges, 1);
  EXPECT_TRUE(rec.notify.empty());

  // The view's processing object follows the current bitmap.
  TIEProc* proc = v.Proc();
  EXPECT_TRUE(proc->AutoUndo());
  EXPECT_EQ(proc->AttachedIEBitmap(), v.GetLayer(1)->Bitmap());
  v.SetLayersCurrent(0);
  EXPECT_EQ(proc->AttachedIEBitmap(), v.GetLayer(0)->Bitmap());
  // An unselectable layer passes the choice down to the first selectable one below it.
  v.GetLayer(2)->SetSelectable(false);
  v.SetLayersCurrent(2);
  EXPECT_EQ(v.LayersCurrent(), 1);
}

TEST(View, PositionsAndSizes) {
  TIEView v;
  v.IEBitmap()->Allocate(100, 60, ie24RGB);
  v.GetLayer(0)->SetPosX(10);
  int idx = v.LayersAdd(ielkImage, 0, 0, 31, 20);
  TIELayer* l = v.GetLayer(idx);
  l->SetPosXD(12.7);
  EXPECT_EQ(l->PosX(), 12);
  l->SetPosXD(-3.5);
  EXPECT_EQ(l->PosX(), -3);  // truncated toward zero
  struct {
    int value, want;
  } align[] = {{IELayerPosAlignLeft, 10}, {IELayerPosAlignCenter, 10 + 34}, {IELayerPosAlignRight, 10 + 69}};
  for (auto a : align) {
    l->SetPosX(a.value);
    EXPECT_EQ(l->PosX(), a.want) << a.value;
  }
  l->SetPosX(2147483640);  // other reserved values are ignored
  EXPECT_EQ(l->PosX(), 79);
  // A layer wider than layer 0 centres with a division rounded toward minus infinity.
  l->SetWidth(103);
  l->SetPosX(IELayerPosAlignCenter);
  EXPECT_EQ(l->PosX(), 10 - 2);

  // Width rounds WidthD to even and is at least 1.
  l->SetWidthD(2.5);
  EXPECT_EQ(l->Width(), 2);
  l->SetWidthD(3.5);
  EXPECT_EQ(l->Width(), 4);
  l->SetWidthD(0.2);
  EXPECT_EQ(l->Width(), 1);
  l->SetWidthD(0);
  EXPECT_EQ(l->Width(), 31);  // back to the bitmap's own width

  // A position change counts only when it moves by a rounded pixel.
  l->SetModified(false);
  l->SetPosXD(l->PosXD() + 0.3);
  EXPECT_FALSE(l->Modified());
  l->SetPosXD(l->PosXD() + 1);
  EXPECT_TRUE(l->Modified());
}

TEST(View, NotificationFilter) {
  TIEView v;
  v.IEBitmap()->Allocate(10, 10, ie24RGB);
  v.LayersAdd();
  Recorder rec;
  rec.Attach(v);
  struct Case {
    int layer;
    TIELayerEvent event;
    bool toNotify, toNotifyEx, imageChange;
  } cases[] = {
      {1, ielSelected, true, true, false},       {1, ielMoved, true, true, true},
      {1, ielBeginMoving, false, true, false},   {1, ielBeginResizing, false, true, false},
      {1, ielBeginRotating, false, true, false}, {1, ielBeginCreating, false, true, false},
      {1, ielBeforeRemove, false, true, false},  {1, ielRemoved, false, true, true},
      {-1, ielLeftClicked, false, false, false}, {-1, ielMouseOver, false, false, false},
      {-1, ielMoved, false, true, true},         {5, ielEdited, false, true, true},
      {0, ielLeftClicked, true, true, false},    {1, ielMerged, true, true, true},
      {1, ielMoving, true, true, false},
  };
  for (const Case& c : cases) {
    rec.Reset();
    rec.Attach(v);
    v.DoLayerNotify(c.layer, c.event);
    EXPECT_EQ(rec.notify.size(), c.toNotify ? 1u : 0u) << int(c.event) << " on " << c.layer;
    EXPECT_EQ(rec.notifyEx.size(), c.toNotifyEx ? 1u : 0u) << int(c.event) << " on " << c.layer;
    EXPECT_EQ(rec.imageChanges, c.imageChange ? 1 : 0) << int(c.event) << " on " << c.layer;
  }
  // Selection events (and only they, among these) tell the view's helpers that the bitmap changed.
  int bitmapChanges = 0;
  const int handle = v.RegisterBitmapChangeEvent([&] { ++bitmapChanges; });
  for (TIELayerEvent e : {ielSelected, ielDeselected, ielMoved, ielEdited, ielLeftClicked, ielMerged}) {
    bitmapChanges = 0;
    v.DoLayerNotify(1, e);
    EXPECT_EQ(bitmapChanges, e == ielSelected || e == ielDeselected ? 1 : 0) << int(e);
  }
  v.RemoveBitmapChangeEvent(handle);
  // A processing object attached to the view follows the current layer's bitmap.
  TIEProc* proc = v.Proc();
  v.SetLayersCurrent(0);
  proc->SetAttachedIEView(&v);
  EXPECT_EQ(proc->AttachedIEBitmap(), v.GetLayer(0)->Bitmap());
  v.SetLayersCurrent(1);
  EXPECT_EQ(proc->AttachedIEBitmap(), v.GetLayer(1)->Bitmap());
}

TEST(View, InsertRules) {
  TIEView v;
  v.IEBitmap()->Allocate(10, 10, ie24RGB);
  try {
    v.LayersAdd(static_cast<TIELayerKind>(9));
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Layer insertion error - Invalid Type: 9");
  }
  EXPECT_EQ(v.LayersCount(), 1);

  // A source bitmap: copied or taken over; one given side computes the other from the aspect ratio.
  auto src = std::make_unique<TIEBitmap>(40, 20, ie24RGB);
  int a = v.LayersAddEx(ielkImage, 0, 0, 0, 0, src.get(), true, false, true, true);
  EXPECT_NE(v.GetLayer(a)->Bitmap(), src.get());
  int b = v.LayersAddEx(ielkImage, 0, 0, 10, 0, src.release(), false, false, true, false);
  EXPECT_EQ(v.GetLayer(b)->Height(), 5);
  EXPECT_EQ(v.LayersCurrent(), a);  // not selected: the current layer stays

  // Inserting below the current layer keeps the same layer current.
  TIELayer* current = v.CurrentLayer();
  v.LayersInsertEx(1, ielkImage, 0, 0, 4, 4, nullptr, false, false, true, false);
  EXPECT_EQ(v.CurrentLayer(), current);

  // Layer defaults apply to new layers.
  v.LayerDefaults() = {"Transparency=100", "Operation=5", "Name=fresh"};
  int c = v.LayersAdd();
  EXPECT_EQ(v.GetLayer(c)->Transparency(), 100);
  EXPECT_EQ(v.GetLayer(c)->Operation(), ielOR);
  EXPECT_EQ(v.GetLayer(c)->Name(), "fresh");
}

// Three picture-sized layers as the channel editor makes them.
void ThreeLayers(TIEView& v, int w, int h) {
  v.SetClientSize(w, h);
  v.IEBitmap()->Allocate(w, h, ie24RGB);
  v.LayersAdd();
  v.LayersAdd();
}

TEST(View, DraggingALayerWithTheMouse) {
  TIEView v;
  ThreeLayers(v, 64, 48);
  Recorder rec;
  rec.Attach(v);
  // The top layer is already current and selected: the press raises nothing.
  v.MouseDown(10, 10);
  EXPECT_TRUE(rec.notify.empty());
  v.MouseMove(30, 12);
  v.MouseMove(50, 10);
  v.MouseUp(50, 10);
  EXPECT_EQ(v.GetLayer(2)->PosX(), 40);
  EXPECT_EQ(v.GetLayer(2)->PosY(), 0);
  EXPECT_EQ(v.GetLayer(1)->PosX(), 0);
  const std::vector<std::pair<int, TIELayerEvent>> wantEx = {
      {2, ielBeginMoving}, {2, ielMoving}, {2, ielMoving}, {2, ielMoved}, {2, ielLeftClicked}};
  EXPECT_EQ(rec.notifyEx, wantEx);
  const std::vector<std::pair<int, TIELayerEvent>> want = {
      {2, ielMoving}, {2, ielMoving}, {2, ielMoved}, {2, ielLeftClicked}};
  EXPECT_EQ(rec.notify, want);

  // A press where only layer 1 lies (layer 2 moved away) selects it and raises ielSelected.
  rec.Reset();
  rec.Attach(v);
  v.MouseDown(5, 5);
  EXPECT_EQ(v.LayersCurrent(), 1);
  ASSERT_GE(rec.notify.size(), 2u);
  // A plain press deselects the others first.
  EXPECT_EQ(rec.notify[0], (std::pair<int, TIELayerEvent>{2, ielDeselected}));
  EXPECT_EQ(rec.notify[1], (std::pair<int, TIELayerEvent>{1, ielSelected}));
  EXPECT_FALSE(v.GetLayer(2)->Selected());
  v.MouseUp(5, 5);  // no movement: no ielMoved
  EXPECT_EQ(rec.notify.back(), (std::pair<int, TIELayerEvent>{1, ielLeftClicked}));
  for (auto& n : rec.notify) EXPECT_NE(n.second, ielMoved);

  // Shift adds to the selection, and a drag moves every selected unlocked layer.
  v.MouseDown(60, 5, true);
  EXPECT_EQ(v.LayersCurrent(), 2);
  EXPECT_TRUE(v.GetLayer(1)->Selected());
  EXPECT_TRUE(v.GetLayer(2)->Selected());
  v.MouseMove(61, 8);
  v.MouseUp(61, 8);
  EXPECT_EQ(v.GetLayer(1)->PosX(), 1);
  EXPECT_EQ(v.GetLayer(1)->PosY(), 3);
  EXPECT_EQ(v.GetLayer(2)->PosX(), 41);

  // Layer 0 is locked: it can be selected but not dragged. Outside every layer nothing happens.
  v.LayersClear(false);
  ThreeLayers(v, 64, 48);
  v.GetLayer(1)->SetVisible(false);
  v.GetLayer(2)->SetVisible(false);
  v.MouseDown(3, 3);
  EXPECT_EQ(v.LayersCurrent(), 0);
  v.MouseMove(20, 20);
  v.MouseUp(20, 20);
  EXPECT_EQ(v.GetLayer(0)->PosX(), 0);
  v.MouseDown(200, 200);
  EXPECT_EQ(v.LayersCurrent(), 0);
  v.MouseUp(200, 200);
}

TEST(View, HitTestToleranceAndOrder) {
  TIEView v;
  ThreeLayers(v, 20, 20);
  v.GetLayer(2)->SetPosX(30);
  EXPECT_EQ(v.FindLayerAt(29, 5), 2);  // within two pixels of its left edge
  EXPECT_EQ(v.FindLayerAt(28, 5), 2);
  EXPECT_EQ(v.FindLayerAt(27, 5), -1);
  EXPECT_EQ(v.FindLayerAt(10, 10), 1);  // the topmost layer under the pointer
  v.GetLayer(1)->SetSelectable(false);
  EXPECT_EQ(v.FindLayerAt(10, 10), 0);
  v.SetZoom(200);  // two screen pixels are one bitmap pixel
  EXPECT_EQ(v.FindLayerAt(28, 5), -1);
  // A 1 x 1 image layer is never hit.
  TIEView fresh;
  EXPECT_EQ(fresh.FindLayerAt(0, 0), -1);
}

TEST(View, OwnIOFollowsTheCurrentLayer) {
  testutil::TempDir dir;
  const std::string file = dir.file("layer.bmp");
  TIEView v;
  v.IEBitmap()->Allocate(20, 10, ie24RGB);
  Fill(v.IEBitmap(), TRGB{1, 2, 3});
  int idx = v.LayersAdd(ielkImage, 0, 0, 7, 5);
  Fill(v.GetLayer(idx)->Bitmap(), TRGB{9, 8, 7});
  // Save As writes the current layer's bitmap.
  v.IO()->SaveToFile(file, 0);
  ASSERT_FALSE(v.IO()->Aborting());
  v.SetLayersCurrent(0);
  EXPECT_EQ(v.IO()->IEBitmap(), v.GetLayer(0)->Bitmap());

  TIEView w;
  int loaded = 0, repaints = 0;
  w.OnImageLoaded = [&](TIEView*) { ++loaded; };
  w.OnRepaint = [&](TIEView*) { ++repaints; };
  ASSERT_TRUE(w.IO()->LoadFromFile(file, true));
  EXPECT_EQ(w.IEBitmap()->Width(), 7);
  EXPECT_EQ(w.IEBitmap()->Pixels_ie24RGB(6, 4), (TRGB{9, 8, 7}));
  EXPECT_EQ(loaded, 1);
  EXPECT_GE(repaints, 1);

  // An I/O object of its own, attached to a view that goes away, lets go of the view's bitmaps.
  TIEIO outside;
  {
    TIEView gone;
    outside.SetAttachedIEView(&gone);
    EXPECT_EQ(outside.AttachedIEView(), &gone);
  }
  EXPECT_EQ(outside.AttachedIEView(), nullptr);
}

TEST(View, ClearAndBlank) {
  TIEView v;
  v.SetBackground(clBlack);
  v.IEBitmap()->Allocate(8, 6, ie24RGB);
  Fill(v.IEBitmap(), TRGB{9, 9, 9});
  v.IEBitmap()->AlphaChannel()->Pixels_ie8(0, 0) = 5;
  v.Clear();
  EXPECT_EQ(v.IEBitmap()->Width(), 8);
  EXPECT_EQ(v.IEBitmap()->Pixels_ie24RGB(7, 5), (TRGB{0, 0, 0}));
  EXPECT_FALSE(v.IEBitmap()->HasAlphaChannel());
  v.Blank();
  EXPECT_EQ(v.IEBitmap()->Width(), 1);
  EXPECT_EQ(v.IEBitmap()->Height(), 1);
}

}  // namespace
