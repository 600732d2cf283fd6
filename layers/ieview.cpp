#include "layers/ieview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "bitmap/ieblend.h"
#include "platform/iework.h"

TIEView::TIEView() {
  auto layer0 = std::make_unique<TIEImageLayer>(this, 1, 1);
  FillWithBackground(layer0->GetBitmap());
  layer0->SetUpdating(true);
  layer0->SetLocked(true);
  layer0->SetVisibleBox(false);
  layer0->SetUpdating(false);
  fIEBitmap = layer0->GetBitmap();
  fLayers.push_back(std::move(layer0));
  fLayersCurrent = 0;
}

TIEView::~TIEView() {
  fIO.reset();
  fProc.reset();
  // Borrowers of our bitmaps let go before the layers (and their bitmaps) are freed.
  CallDestroyEvents();
  auto subscribers = fIOSubscribers;
  fIOSubscribers.clear();
  for (TIEIO* io : subscribers) io->ViewFreed();
  fLayers.clear();
}

// =============================================================================================
// The current picture

void TIEView::FillWithBackground(TIEBitmap* b) {
  if (!b || b->IsEmpty()) return;
  const TRGB c = TColor2TRGB(fBackground);
  const int grey = (c.r * 21 + c.g * 71 + c.b * 8) / 100;
  switch (b->PixelFormat()) {
    case ie1g:
      b->Fill(grey >= 128 ? 1 : 0);
      break;
    case ie8g:
      b->Fill(grey);
      break;
    case ie16g:
      b->Fill(grey * 257);
      break;
    case ie32f:
      b->Fill(grey / 255.0);
      break;
    default:
      b->Fill(static_cast<double>(fBackground & 0xFFFFFF));
      break;
  }
}

void TIEView::Clear() {
  if (!fIEBitmap) return;
  FillWithBackground(fIEBitmap);
  fIEBitmap->RemoveAlphaChannel(false);
  Update();
  ImageChange();
}

void TIEView::Blank() {
  if (!fIEBitmap) return;
  fIEBitmap->Allocate(1, 1, ie24RGB);
  fIEBitmap->RemoveAlphaChannel(false);
  FillWithBackground(fIEBitmap);
  Update();
  ImageChange();
}

void TIEView::Update() {
  if (OnRepaint) OnRepaint(this);
}

void TIEView::ImageChange() {
  if (OnImageChange) OnImageChange(this);
}

void TIEView::BitmapChange() {
  CallBitmapChangeEvents();
  auto subscribers = fIOSubscribers;
  for (TIEIO* io : subscribers) io->ViewBitmapChanged();
}

void TIEView::ImageEdited() {
  fUpdateReason = ieurImageEdited;
  Update();
  ImageChange();
}

void TIEView::SetClientSize(int width, int height) {
  fClientWidth = std::max(0, width);
  fClientHeight = std::max(0, height);
}

void TIEView::SetZoom(double percent) {
  SetZoomX(percent);
  SetZoomY(percent);
}

void TIEView::SetZoomX(double percent) {
  if (percent > 0) fZoomX = percent;
}

void TIEView::SetZoomY(double percent) {
  if (percent > 0) fZoomY = percent;
}

void TIEView::SetViewXY(int x, int y) {
  fViewX = x;
  fViewY = y;
}

void TIEView::Select(int x1, int y1, int x2, int y2) {
  if (!fIEBitmap || x2 <= x1 || y2 <= y1) {
    Deselect();
    return;
  }
  fSelectionMask.Allocate(fIEBitmap->Width(), fIEBitmap->Height(), 1);
  for (int y = std::max(y1, 0); y < std::min(y2, fIEBitmap->Height()); ++y)
    for (int x = std::max(x1, 0); x < std::min(x2, fIEBitmap->Width()); ++x) fSelectionMask.SetPixel(x, y, 1);
  fSelected = !fSelectionMask.IsEmpty();
}

void TIEView::Deselect() {
  fSelected = false;
  fSelectionMask.Empty();
}

// =============================================================================================
// The layer list

TIELayer* TIEView::GetLayer(int idx) const {
  if (idx < 0 || idx >= LayersCount())
    throw EIEException("Index out of bounds (" + std::to_string(idx) + ")");
  return fLayers[static_cast<size_t>(idx)].get();
}

TIELayer* TIEView::CurrentLayer() const {
  if (fLayersCurrent < 0 || fLayersCurrent >= LayersCount()) return nullptr;
  return fLayers[static_cast<size_t>(fLayersCurrent)].get();
}

int TIEView::IndexOfLayer(const TIELayer* layer) const {
  for (size_t i = 0; i < fLayers.size(); ++i)
    if (fLayers[i].get() == layer) return static_cast<int>(i);
  return -1;
}

void TIEView::LayerPropertyChanged(TIELayer*) { fLayersChanging = true; }

void TIEView::LayerBitmapReplaced(TIELayer* layer) {
  const int idx = IndexOfLayer(layer);
  if (idx < 0) return;
  if (idx == fLayersCurrent || (idx == 0 && !CurrentLayer()->GetBitmap())) {
    fIEBitmap = layer->GetBitmap();
    BitmapChange();
  }
}

void TIEView::SetLayersCurrent(int idx) { SetLayersCurrentEx(idx, false, true, false); }

bool TIEView::SetLayersCurrentEx(int idx, bool userAction, bool repaint, bool deselectOthers) {
  bool changed = false;
  const bool multi = (fLayerOptions & loAllowMultiSelect) != 0;
  const int count = LayersCount();
  if (deselectOthers && multi) {
    for (int j = 0; j < count; ++j) {
      if (j == idx || !fLayers[j]->SelectedField()) continue;
      fLayers[j]->SetSelected(false);
      changed = true;
      if (userAction) DoLayerNotify(j, ielDeselected);
    }
  }
  if (idx >= 0 && idx < count) {
    if (idx != fLayersCurrent) {
      int i = idx;
      while (i > 0 && !fLayers[i]->Selectable()) --i;
      fLayersCurrent = i;
      TIEBitmap* b = fLayers[i]->GetBitmap();
      fIEBitmap = b ? b : fLayers[0]->GetBitmap();
      BitmapChange();
      changed = true;
    }
    TIELayer* cur = fLayers[static_cast<size_t>(fLayersCurrent)].get();
    if (multi && cur->Selectable() && !cur->SelectedField()) {
      cur->SetSelected(true);
      // Layers of the same group are selected together, and a mask goes with the layer below it.
      if (cur->GroupIndex() != 0)
        for (auto& l : fLayers)
          if (l->GroupIndex() == cur->GroupIndex()) l->SetSelected(true);
      if (fLayersCurrent + 1 < count && fLayers[fLayersCurrent + 1]->IsMask())
        fLayers[fLayersCurrent + 1]->SetSelected(true);
      changed = true;
    }
  }
  if (changed && repaint) Update();
  if (changed && OnLayerSelectionChange) OnLayerSelectionChange(this);
  return changed;
}

int TIEView::LayersAdd(TIELayerKind kind, int posX, int posY, int width, int height) {
  EndMouseInteraction();
  const int p = LayersCount();
  LayersInsert(p, kind, posX, posY, width, height);
  return p;
}

int TIEView::LayersInsert(int position, TIELayerKind kind, int posX, int posY, int width, int height) {
  const bool doSaveUndo = (fLayerOptions & loAutoUndoChangesByCode) && Proc()->AutoUndo();
  const int k =
      LayersInsertEx(position, kind, posX, posY, width, height, nullptr, false, doSaveUndo, true, true);
  if (OnNewLayer) OnNewLayer(this, position, CurrentLayer()->Kind());
  ImageChange();
  return k;
}

int TIEView::LayersAddEx(TIELayerKind kind, int posX, int posY, int width, int height, TIEBitmap* srcBitmap,
                         bool doCopyBitmap, bool doSaveUndo, bool assignDefaults, bool selLayer) {
  const int k = LayersInsertEx(LayersCount(), kind, posX, posY, width, height, srcBitmap, doCopyBitmap,
                               doSaveUndo, assignDefaults, selLayer);
  if (k >= LayersCount()) throw EIEException("Failed to add layer #" + std::to_string(k));
  return k;
}

int TIEView::LayersInsertEx(int position, TIELayerKind kind, int posX, int posY, int width, int height,
                            TIEBitmap* srcBitmap, bool doCopyBitmap, bool doSaveUndo, bool assignDefaults,
                            bool selLayer) {
  EndMouseInteraction();
  if (doSaveUndo) Proc()->SaveUndo(ieuLayer, true);
  int k = std::clamp(position, 0, LayersCount());
  if (k < LayersCount() && fLayers[k]->IsMask()) --k;
  if (k == 0 && kind != ielkImage) k = 1;

  std::unique_ptr<TIELayer> layer;
  switch (kind) {
    case ielkImage: {
      if (srcBitmap) {
        // Without a copy the layer takes the caller's bitmap over.
        std::unique_ptr<TIEBitmap> owned =
            doCopyBitmap ? std::make_unique<TIEBitmap>() : std::unique_ptr<TIEBitmap>(srcBitmap);
        if (doCopyBitmap) owned->Assign(srcBitmap);
        TIEBitmap* bmp = owned.get();
        layer = std::make_unique<TIEImageLayer>(this, std::move(owned));
        if ((width > 0) != (height > 0) && bmp->Width() > 0 && bmp->Height() > 0) {
          const double ar = static_cast<double>(bmp->Width()) / bmp->Height();
          if (width > 0)
            height = std::max(1, static_cast<int>(std::nearbyint(width / ar)));
          else
            width = std::max(1, static_cast<int>(std::nearbyint(height * ar)));
        }
      } else {
        std::unique_ptr<TIEImageLayer> img;
        if (width > 0 && height > 0) {
          img = std::make_unique<TIEImageLayer>(this, width, height);
        } else if (fIEBitmap && !fIEBitmap->IsEmpty()) {
          img = std::make_unique<TIEImageLayer>(this, fIEBitmap);
        } else {
          TIEBitmap* b0 = fLayers[0]->GetBitmap();
          img = std::make_unique<TIEImageLayer>(this, std::max(1, b0 ? b0->Width() : 1),
                                                std::max(1, b0 ? b0->Height() : 1));
        }
        FillWithBackground(img->GetBitmap());
        img->GetBitmap()->RemoveAlphaChannel(false);
        layer = std::move(img);
      }
      break;
    }
    case ielkShape:
    case ielkLine:
    case ielkPolyline:
    case ielkText:
    case ielkAngle:
      // These kinds keep their numbers but have no class in this system.
      throw EIEException("Layer insertion error - Unsupported Type: " + std::to_string(int(kind)));
    default:
      throw EIEException("Layer insertion error - Invalid Type: " + std::to_string(int(kind)));
  }
  TIELayer* l = layer.get();
  const int oldCurrent = fLayersCurrent;
  fLayers.insert(fLayers.begin() + k, std::move(layer));

  if (width > 0) l->SetWidth(width);
  if (height > 0) l->SetHeight(height);

  if (posX != -1 && posY != -1) {
    l->SetPosX(posX);
    l->SetPosY(posY);
  } else {
    const double vw = fClientWidth / (fZoomX / 100.0), vh = fClientHeight / (fZoomY / 100.0);
    const int w = l->Width(), h = l->Height();
    if (w + 90 < vw && h + 90 < vh) {
      // New layers cascade in steps of 40 pixels while they fit, then start again.
      fNextLayerPosition += 40;
      if (w + fNextLayerPosition + 50 > vw || h + fNextLayerPosition + 50 > vh) fNextLayerPosition = 40;
      l->SetPosX(fNextLayerPosition);
      l->SetPosY(fNextLayerPosition);
    }
  }
  if (assignDefaults && !fLayerDefaults.empty()) ApplyLayerDefaults(l);

  // Without selecting the new layer, the layer that was current stays current (its index moved up
  // when the new one went in below it).
  const int target = selLayer ? k : (oldCurrent >= k ? oldCurrent + 1 : oldCurrent);
  fLayersCurrent = -1;
  SetLayersCurrentEx(target, false, true, true);
  return k;
}

void TIEView::ApplyLayerDefaults(TIELayer* layer) {
  for (const std::string& line : fLayerDefaults) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    auto asBool = [&] { return value == "1" || value == "True" || value == "true"; };
    try {
      if (name == "Name")
        layer->SetName(value);
      else if (name == "Visible")
        layer->SetVisible(asBool());
      else if (name == "VisibleBox")
        layer->SetVisibleBox(asBool());
      else if (name == "Transparency")
        layer->SetTransparency(std::stoi(value));
      else if (name == "Opacity")
        layer->SetOpacity(std::stod(value));
      else if (name == "Locked")
        layer->SetLocked(asBool());
      else if (name == "Selectable")
        layer->SetSelectable(asBool());
      else if (name == "Cropped")
        layer->SetCropped(asBool());
      else if (name == "GroupIndex")
        layer->SetGroupIndex(std::stoi(value));
      else if (name == "Operation") {
        int op = std::stoi(value);
        if (op >= 0 && op < kIERenderOperationCount) layer->SetOperation(static_cast<TIERenderOperation>(op));
      }
    } catch (const std::exception&) {
      // A malformed default is skipped, like an unknown name.
    }
  }
}

void TIEView::LayersClear(bool clearLayer0) { ClearLayers(clearLayer0, true); }

void TIEView::ClearLayers(bool clearLayer0, bool fillLayer0) {
  EndMouseInteraction();
  while (fLayers.size() > 1) fLayers.pop_back();
  fLayersCurrent = -1;
  SetLayersCurrentEx(0, false, true, false);
  if (clearLayer0) {
    TIELayer* l0 = fLayers[0].get();
    l0->SetDefaults();
    l0->SetVisibleBox(false);
    l0->SetLocked(true);
    if (fillLayer0) Clear();
  }
}

void TIEView::ReleaseMergedPictures(bool withLayer0) {
  std::vector<TIEBitmap*> merged;
  for (size_t i = withLayer0 ? 0 : 1; i < fLayers.size(); ++i) merged.push_back(fLayers[i]->GetBitmap());
  IEReleaseInBackground(merged);
}

void TIEView::LayersRemove(int idx) {
  if (idx <= 0 || idx >= LayersCount()) return;
  EndMouseInteraction();
  DoLayerNotify(idx, ielBeforeRemove);
  fLayers.erase(fLayers.begin() + idx);
  const int next =
      fLayersCurrent == idx ? idx - 1 : (fLayersCurrent > idx ? fLayersCurrent - 1 : fLayersCurrent);
  fLayersCurrent = -1;
  SetLayersCurrentEx(std::clamp(next, 0, LayersCount() - 1), false, true, false);
  DoLayerNotify(-1, ielRemoved);
}

// =============================================================================================
// Notifications

void TIEView::DoLayerNotify(int layer, TIELayerEvent event) {
  if (event >= ielLeftClicked && event <= ielMouseOver && layer < 0) return;
  const bool valid = layer >= 0 && layer < LayersCount();
  const bool beginOrRemove = event == ielBeginResizing || event == ielBeginRotating ||
                             event == ielBeginMoving || event == ielBeginCreating ||
                             event == ielBeforeRemove || event == ielRemoved;
  if (valid && !beginOrRemove && OnLayerNotify) OnLayerNotify(this, layer, event);
  if (OnLayerNotifyEx) OnLayerNotifyEx(this, layer, event);
  switch (event) {
    case ielMoved:
    case ielResized:
    case ielRotated:
    case ielEdited:
    case ielCreated:
    case ielAction:
    case ielArranged:
    case ielRemoved:
    case ielEditedProps:
    case ielMerged:
    case ielGrouped:
      ImageChange();
      break;
    case ielSelected:
    case ielDeselected:
      BitmapChange();
      break;
    default:
      break;
  }
}

// =============================================================================================
// Drawing and merging

TRect TIEView::LayersRect(bool selOnly, bool excludeLayer0) const {
  double left = 2147483647.0, top = 2147483647.0, right = 0, bottom = 0;
  bool any = false;
  const TIELayer* l0 = fLayers[0].get();
  const double l0x = l0->PosXD(), l0y = l0->PosYD(), l0r = l0x + l0->WidthD(), l0b = l0y + l0->HeightD();
  if (!excludeLayer0 && (!selOnly || l0->Selected())) {
    left = l0x;
    top = l0y;
    right = l0r;
    bottom = l0b;
    any = true;
  }
  for (size_t i = 1; i < fLayers.size(); ++i) {
    const TIELayer* l = fLayers[i].get();
    if (selOnly && !l->Selected()) continue;
    double x1 = l->PosXD(), y1 = l->PosYD(), x2 = x1 + l->WidthD(), y2 = y1 + l->HeightD();
    if (fLayersCropped || l->Cropped()) {
      x1 = std::max(x1, l0x);
      y1 = std::max(y1, l0y);
      x2 = std::min(x2, l0r);
      y2 = std::min(y2, l0b);
    }
    left = std::min(left, x1);
    top = std::min(top, y1);
    right = std::max(right, x2);
    bottom = std::max(bottom, y2);
    any = true;
  }
  if (!any) return TRect{};
  const int x = static_cast<int>(std::trunc(left)), y = static_cast<int>(std::trunc(top));
  const int w = static_cast<int>(std::nearbyint(right - left)),
            h = static_cast<int>(std::nearbyint(bottom - top));
  return TRect{x, y, x + w, y + h};
}

namespace {

// A layer-space length or position in destination pixels. Positions are floored, lengths rounded (at
// least 1). The small tolerance keeps exact quotients such as 30 * (1 / 3.0) from falling one below.
int ScaledPos(double v, double scale) { return static_cast<int>(std::floor(v * scale + 1e-7)); }
int ScaledLength(double v, double scale) { return std::max(1, static_cast<int>(std::nearbyint(v * scale))); }

}  // namespace

namespace {

// One layer's draw into the destination: where it lands, its update rectangle and filter.
struct TLayerDraw {
  TIELayer* Layer;
  int Index;
  int X, Y, DX, DY;
  TResampleFilter Filter;
  bool HasUpdate;
  TRect Update;  // Right and Bottom inclusive, as the renderer takes it
};

// Destination rows per band of a banded draw: the band (about half a megabyte of a 24-bit destination)
// stays in the cache while every layer is drawn into it.
int BandRowsFor(const TIEBitmap& dest) {
  return static_cast<int>(
      std::clamp<int64_t>((int64_t(1) << 19) / std::max<int64_t>(dest.RowLen(), 1), 1, 1024));
}

}  // namespace

void TIEView::DrawLayers(TIEBitmap* dest, const TViewport& vp, int firstLayer, const TRect* clip) {
  DrawLayersInBands(dest, vp, firstLayer, clip, nullptr);
}

void TIEView::DrawLayersInBands(TIEBitmap* dest, const TViewport& vp, int firstLayer, const TRect* clip,
                                const std::function<void(int top, int bottom)>& beforeBand) {
  if (!dest || dest->IsEmpty() || vp.Scale <= 0) return;
  if (clip && (clip->Width() <= 0 || clip->Height() <= 0)) return;
  const int top = clip ? std::max(clip->Top, 0) : 0;
  const int bottom = clip ? std::min(clip->Bottom, dest->Height()) : dest->Height();
  std::vector<TLayerDraw> draws;
  const bool unscaled = vp.Scale == 1.0;
  const TIELayer* l0 = fLayers[0].get();
  for (size_t i = static_cast<size_t>(std::max(firstLayer, 0)); i < fLayers.size(); ++i) {
    TIELayer* l = fLayers[i].get();
    if (!l->Visible()) continue;
    TIEBitmap* b = l->GetBitmap();
    if (!b || b->IsEmpty()) continue;
    if (l->Kind() == ielkImage && b->Width() < fMinBitmapSize && b->Height() < fMinBitmapSize) continue;
    int x, y, dx, dy;
    TResampleFilter filter = rfNone;
    if (unscaled) {
      x = static_cast<int>(std::floor(l->PosX() - vp.OriginX));
      y = static_cast<int>(std::floor(l->PosY() - vp.OriginY));
      dx = l->Width();
      dy = l->Height();
      if (l->Kind() == ielkImage && (dx != b->Width() || dy != b->Height())) {
        auto* img = static_cast<TIEImageLayer*>(l);
        filter = img->UseResampleFilter() ? img->ResampleFilter() : (l->AntiAlias() ? rfTriangle : rfNone);
      }
    } else {
      x = ScaledPos(l->PosX() - vp.OriginX, vp.Scale);
      y = ScaledPos(l->PosY() - vp.OriginY, vp.Scale);
      dx = ScaledLength(l->Width(), vp.Scale);
      dy = ScaledLength(l->Height(), vp.Scale);
    }
    // The renderer's update rectangle (Right and Bottom inclusive): the clip, narrowed to layer 0's box
    // for a cropped layer.
    TRect crop;
    const TRect* upd = nullptr;
    if (clip) {
      crop = TRect{clip->Left, clip->Top, clip->Right - 1, clip->Bottom - 1};
      upd = &crop;
    }
    if (i > 0 && (fLayersCropped || l->Cropped())) {
      const int cx = unscaled ? static_cast<int>(std::floor(l0->PosX() - vp.OriginX))
                              : ScaledPos(l0->PosX() - vp.OriginX, vp.Scale);
      const int cy = unscaled ? static_cast<int>(std::floor(l0->PosY() - vp.OriginY))
                              : ScaledPos(l0->PosY() - vp.OriginY, vp.Scale);
      const int cw = unscaled ? l0->Width() : ScaledLength(l0->Width(), vp.Scale);
      const int ch = unscaled ? l0->Height() : ScaledLength(l0->Height(), vp.Scale);
      const TRect box0{cx, cy, cx + cw - 1, cy + ch - 1};
      crop = upd ? TRect{std::max(crop.Left, box0.Left), std::max(crop.Top, box0.Top),
                         std::min(crop.Right, box0.Right), std::min(crop.Bottom, box0.Bottom)}
                 : box0;
      upd = &crop;
      if (crop.Left > crop.Right || crop.Top > crop.Bottom) continue;
    }
    draws.push_back(
        TLayerDraw{l, static_cast<int>(i), x, y, dx, dy, filter, upd != nullptr, upd ? *upd : TRect{}});
  }
  // Every layer is drawn band by band (all layers into one band while it is in the cache, bands shared
  // by two threads), unless a layer draws from the destination itself: it must see the layers below
  // it drawn over the whole destination first, so the layers are then drawn one after the other.
  bool banded = top < bottom;
  for (const TLayerDraw& d : draws)
    banded = banded && d.Layer->Kind() == ielkImage && d.Layer->GetBitmap() != dest;
  if (!banded) {
    if (beforeBand && top < bottom) beforeBand(top, bottom);
    for (const TLayerDraw& d : draws) {
      TIEBitmap* b = d.Layer->GetBitmap();
      std::vector<int>* xl = nullptr;
      std::vector<int>* yl = nullptr;
      d.Layer->PaintTo(dest, d.Index, xl, yl, d.HasUpdate ? &d.Update : nullptr, d.X, d.Y, d.DX, d.DY, 0, 0,
                       b->Width(), b->Height(), false, fEnableAlphaChannel, false, d.Filter, rfNone, false);
      // The renderer hands back the lookup tables it built; they are freed here.
      std::unique_ptr<std::vector<int>> xlut(xl), ylut(yl);
    }
    return;
  }
  std::vector<std::unique_ptr<TIERenderPlan>> plans;
  bool threadable = dest->Location() != ieFile;
  for (const TLayerDraw& d : draws) {
    auto plan = static_cast<TIEImageLayer*>(d.Layer)->PlanPaint(
        dest, d.HasUpdate ? &d.Update : nullptr, d.X, d.Y, d.DX, d.DY, fEnableAlphaChannel, d.Filter);
    if (!plan) continue;
    threadable = threadable && plan->Threadable();
    plans.push_back(std::move(plan));
  }
  const int band = BandRowsFor(*dest);
  const int bands = (bottom - top + band - 1) / band;
  // A second thread pays for itself from about half a million destination pixels.
  const bool shared = threadable && int64_t(bottom - top) * dest->Width() >= (int64_t(1) << 19) &&
                      std::thread::hardware_concurrency() >= 2;
  IEShareBands(bands, shared, [&](int k, bool) {
    const int a = top + k * band, b = std::min(bottom, a + band);
    if (beforeBand) beforeBand(a, b);
    for (const auto& plan : plans) plan->RenderRows(a, b);
    return true;
  });
  dest->Changed();
}

void TIEView::LayersDrawTo(TIEBitmap* destination, bool adjustBitmap) {
  if (!destination) return;
  if (destination->PixelFormat() != ie24RGB) destination->SetPixelFormat(ie24RGB);
  const TRect r = LayersRect(false, false);
  if (adjustBitmap) {
    const int oldW = destination->IsEmpty() ? 0 : destination->Width();
    const int oldH = destination->IsEmpty() ? 0 : destination->Height();
    if (destination->IsEmpty()) {
      if (r.Width() > 0 && r.Height() > 0) destination->Allocate(r.Width(), r.Height(), ie24RGB);
    } else {
      destination->Resize(r.Width(), r.Height());
    }
    // What the resize added shows the background (and is opaque).
    if (!destination->IsEmpty() && (destination->Width() > oldW || destination->Height() > oldH)) {
      const TRGB bg = TColor2TRGB(fBackground);
      TIEBitmap* alpha = destination->AlphaChannelOpt();
      for (int y = 0; y < destination->Height(); ++y) {
        const int from = y < oldH ? oldW : 0;
        if (from >= destination->Width()) continue;
        TRGB* row = reinterpret_cast<TRGB*>(destination->GetRow(y));
        std::fill(row + from, row + destination->Width(), bg);
        destination->FreeRow(y);
        if (alpha && !alpha->IsEmpty()) {
          uint8_t* a = alpha->GetRow(y);
          std::fill(a + from, a + destination->Width(), uint8_t(255));
          alpha->FreeRow(y);
        }
      }
      destination->Changed();
    }
  }
  // The model draws at 100 % whatever the view's zoom; with adjustBitmap the layers' top-left corner
  // is the origin, otherwise the scroll position would be, which a headless view does not keep.
  const int ox = adjustBitmap ? r.Left : 0, oy = adjustBitmap ? r.Top : 0;
  if (!destination->IsEmpty()) DrawLayers(destination, {double(ox), double(oy), 1.0});
}

void TIEView::LayersMergeAll(bool alphaCompositing) {
  if (LayersCount() <= 1) return;
  EndMouseInteraction();
  if (alphaCompositing) {
    MergeWithAlpha();
    return;
  }
  WaitForImage();
  if ((fLayerOptions & loAutoUndoChangesByCode) && Proc()->AutoUndo()) Proc()->SaveUndo(ieuFullLayer, true);
  SetLayersCurrent(0);
  const TRect r = LayersRect(false, false);
  TIELayer* l0 = fLayers[0].get();
  TIEBitmap* b0 = l0->GetBitmap();
  const TRect box0{l0->PosX() - r.Left, l0->PosY() - r.Top, l0->PosX() - r.Left + l0->Width(),
                   l0->PosY() - r.Top + l0->Height()};
  if (Layer0DrawsAsStored() && box0 == (TRect{0, 0, r.Width(), r.Height()})) {
    // Layer 0 covers the whole result: the composite is layer 0 with the other layers drawn over
    // it, so they are drawn straight into its bitmap. The outcome is the one of drawing into a new
    // bitmap and copying that back, without two picture-sized fills and a copy.
    DrawLayers(b0, {double(r.Left), double(r.Top), 1.0}, 1);
    ReleaseMergedPictures(false);  // while the caller goes on (saves the result, say)
    ClearLayers(true, false);
    b0->RemoveAlphaChannel(false);
    b0->Changed();
    l0->SetPosXD(r.Left);
    l0->SetPosYD(r.Top);
    Update();
    return;
  }
  // A new bitmap with the layers' bounding box as its size (what LayersDrawTo(new bitmap, true)
  // gives), made at that size at once.
  TIEBitmap merged;
  merged.SetFaultInOnAllocate(false);  // the banded draw faults it in band by band
  if (merged.Allocate(r.Width(), r.Height(), ie24RGB))
    DrawMergedRows(&merged, 0, merged.Height());
  else
    merged.SetPixelFormat(ie24RGB);
  // Layer 0's pixels are replaced below, so clearing them to the background first is left out. The
  // pictures merged are released while the caller goes on (saves the result, say).
  ReleaseMergedPictures(true);
  ClearLayers(true, false);
  // Handing the store over equals a copy (AssignEx) followed by freeing the merge bitmap, without
  // moving every byte once more; the adjustments become the merge bitmap's neutral ones, so layer 0
  // shows the composite exactly once.
  merged.MoveStoreTo(*b0);
  for (TIEChannel ch : {iecRed, iecGreen, iecBlue})
    if (b0->ChannelOffset(ch) != 0) b0->SetChannelOffset(ch, 0);
  if (b0->Contrast() != 0) b0->SetContrast(0);
  b0->ColorMap().clear();
  b0->Changed();
  l0->SetPosXD(r.Left);
  l0->SetPosYD(r.Top);
  Update();
}

void TIEView::DrawMergedRows(TIEBitmap* dest, int top, int bottom) {
  if (!dest || dest->IsEmpty() || dest->PixelFormat() != ie24RGB) return;
  const int w = dest->Width();
  top = std::max(top, 0);
  bottom = std::min(bottom, dest->Height());
  if (top >= bottom) return;
  const TRect r = LayersRect(false, false);
  const TIELayer* l0 = fLayers[0].get();
  // The background shows wherever layer 0 does not paint over it opaquely; the part it does paint is
  // not filled first.
  const bool l0Opaque = Layer0PaintsItsBoxOpaquely();
  const int box0Left = std::clamp(l0->PosX() - r.Left, 0, w);
  const int box0Right = std::clamp(l0->PosX() - r.Left + l0->Width(), 0, w);
  const int box0Top = l0->PosY() - r.Top, box0Bottom = box0Top + l0->Height();
  const TRGB bg = TColor2TRGB(fBackground);
  // Each band is faulted in (a fresh destination's pages arrive on the thread that draws the band) and
  // its background drawn just before the layers, while the band is in the cache.
  auto background = [&](int a, int b) {
    dest->FaultInRows(a, b - 1);
    for (int y = a; y < b; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(dest->GetRow(y));
      if (l0Opaque && y >= box0Top && y < box0Bottom) {
        std::fill(row, row + box0Left, bg);
        std::fill(row + box0Right, row + w, bg);
      } else {
        std::fill(row, row + w, bg);
      }
      dest->FreeRow(y);
    }
  };
  const TRect rows{0, top, w, bottom};
  DrawLayersInBands(dest, {double(r.Left), double(r.Top), 1.0}, 0, &rows, background);
}

// Whether layer 0, drawn, writes every pixel of its box without letting what lies below show through:
// the composite needs no background there. Reads only, unlike Layer0DrawsAsStored (which may look at
// every alpha value): a layer 0 with an alpha channel in use counts as not opaque.
bool TIEView::Layer0PaintsItsBoxOpaquely() const {
  if (!Layer0IsPlainNormalPicture()) return false;
  return !(fEnableAlphaChannel && fLayers[0]->GetBitmap()->HasAlphaChannel());
}

// Layer 0 as a visible, unscaled 24-bit picture drawn normally and fully opaque: what both questions
// above and below start from.
bool TIEView::Layer0IsPlainNormalPicture() const {
  const TIELayer* l0 = fLayers[0].get();
  TIEBitmap* b = fLayers[0]->GetBitmap();
  if (!b || b->IsEmpty() || b->PixelFormat() != ie24RGB || !l0->Visible()) return false;
  if (b->Width() < fMinBitmapSize && b->Height() < fMinBitmapSize) return false;
  if (l0->Width() != b->Width() || l0->Height() != b->Height()) return false;
  if (l0->Operation() != ielNormal || l0->Transparency() < 255 || l0->Opacity() < 1) return false;
  return true;
}

bool TIEView::Layer0DrawsAsStored() {
  if (!Layer0IsPlainNormalPicture()) return false;
  TIEBitmap* b = fLayers[0]->GetBitmap();
  if (b->EnableChannelOffset() || b->Contrast() != 0 || b->BlackValue() != b->WhiteValue() ||
      !b->ColorMap().empty())
    return false;
  if (fEnableAlphaChannel && b->HasAlphaChannel()) {
    b->AlphaChannel()->SyncFull();
    if (!b->AlphaChannel()->Full()) return false;
  }
  return true;
}

// Alpha compositing of every visible layer, bottom to top: each layer covers what lies below with
// weight Opacity x min(Transparency, alpha) and its blend operation acts where something lies below.
void TIEView::MergeWithAlpha() {
  const TRect r = LayersRect(false, false);
  const int w = r.Width(), h = r.Height();
  if (w <= 0 || h <= 0) return;
  TIEBitmap color(w, h, ie24RGB);
  color.Fill(0);
  std::vector<float> cov(static_cast<size_t>(w) * h, 0.0f);  // coverage of what is composed so far
  for (size_t i = 0; i < fLayers.size(); ++i) {
    TIELayer* l = fLayers[i].get();
    TIEBitmap* b = l->GetBitmap();
    if (!l->Visible() || !b || b->IsEmpty()) continue;
    if (b->Width() < fMinBitmapSize && b->Height() < fMinBitmapSize && LayersCount() > 1) continue;
    const int lx = l->PosX() - r.Left, ly = l->PosY() - r.Top, lw = l->Width(), lh = l->Height();
    // The layer's own pixels (adjusted, scaled) and its blend with what lies below, both opaque.
    TIEBitmap own(lw, lh, ie24RGB), blended(lw, lh, ie24RGB);
    const TResampleFilter filter = (lw != b->Width() || lh != b->Height()) ? rfTriangle : rfNone;
    b->RenderToTIEBitmapEx(&own, 0, 0, lw, lh, 0, 0, b->Width(), b->Height(), false, 255, filter, ielNormal,
                           1);
    color.RenderToTIEBitmapEx(&blended, 0, 0, lw, lh, lx, ly, lw, lh, false, 255, rfNone, ielNormal, 1);
    // The stereo operations take rows by the parity of the merged picture's row: the blend works on
    // a copy whose row 0 is row ly, so an odd ly swaps even and odd.
    TIERenderOperation op = l->Operation();
    if ((ly & 1) != 0 && (op == ielStereoEven || op == ielStereoOdd))
      op = op == ielStereoEven ? ielStereoOdd : ielStereoEven;
    own.RenderToTIEBitmapEx(&blended, 0, 0, lw, lh, 0, 0, lw, lh, false, 255, rfNone, op, 1);
    // Coverage of the layer: its alpha (scaled like its pixels) under transparency and opacity.
    TIEBitmap alpha;
    const bool hasAlpha = fEnableAlphaChannel && b->HasAlphaChannel();
    if (hasAlpha) {
      TIEBitmap* a = b->AlphaChannel();
      alpha.Allocate(lw, lh, ie24RGB);
      TIEBitmap a24;
      a24.Assign(a);
      a24.SetPixelFormat(ie24RGB);
      a24.RenderToTIEBitmapEx(&alpha, 0, 0, lw, lh, 0, 0, b->Width(), b->Height(), false, 255, filter,
                              ielNormal, 1);
    }
    for (int y = 0; y < lh; ++y) {
      const int cy = ly + y;
      if (cy < 0 || cy >= h) continue;
      const TRGB* s = reinterpret_cast<const TRGB*>(own.Scanline(y));
      const TRGB* bl = reinterpret_cast<const TRGB*>(blended.Scanline(y));
      const TRGB* ar = hasAlpha ? reinterpret_cast<const TRGB*>(alpha.Scanline(y)) : nullptr;
      TRGB* d = reinterpret_cast<TRGB*>(color.Scanline(cy));
      for (int x = 0; x < lw; ++x) {
        const int cx = lx + x;
        if (cx < 0 || cx >= w) continue;
        const int a = ar ? ar[x].g : 255;
        const float as = static_cast<float>(l->Opacity() * std::min(l->Transparency(), a) / 255.0);
        float& ad = cov[static_cast<size_t>(cy) * w + cx];
        const float ao = as + ad * (1 - as);
        if (ao <= 0) continue;
        auto mixc = [&](uint8_t sc, uint8_t bc, uint8_t dc) {
          // Where nothing lies below, the layer shows its own colour; elsewhere its blend.
          const float cs = (1 - ad) * sc + ad * bc;
          const float co = as * cs + (1 - as) * ad * dc;
          return static_cast<uint8_t>(std::clamp(std::nearbyint(co / ao), 0.0f, 255.0f));
        };
        d[cx] = TRGB{mixc(s[x].b, bl[x].b, d[cx].b), mixc(s[x].g, bl[x].g, d[cx].g),
                     mixc(s[x].r, bl[x].r, d[cx].r)};
        ad = ao;
      }
    }
  }
  TIEBitmap* a = color.AlphaChannel();
  for (int y = 0; y < h; ++y) {
    uint8_t* p = a->Scanline(y);
    for (int x = 0; x < w; ++x)
      p[x] = static_cast<uint8_t>(std::nearbyint(cov[static_cast<size_t>(y) * w + x] * 255));
  }
  a->SyncFull();
  if (a->Full()) color.RemoveAlphaChannel(false);
  LayersClear(true);
  TIEBitmap* dst = fLayers[0]->GetBitmap();
  dst->AssignEx(&color, false);
  fLayers[0]->SetPosXD(r.Left);
  fLayers[0]->SetPosYD(r.Top);
  Update();
}

// =============================================================================================
// Owned helpers

TIEProc* TIEView::Proc() {
  if (!fProc) {
    fProc = std::make_unique<TIEProc>(this);
    fProc->SetAttachedIEView(this);
    fProc->OnProgress = OnProgress;
    fProc->OnFinishWork = OnFinishWork;
    fProc->OnSaveUndo = OnSaveUndo;
    fProc->OnUndoRedo = OnUndoRedo;
  }
  return fProc.get();
}

TIEIO* TIEView::IO() {
  if (!fIO) {
    fIO = std::make_unique<TIEIO>(static_cast<void*>(this));
    fIO->SetAttachedIEView(this);
  }
  return fIO.get();
}

void TIEView::IOUpdate() {
  fUpdateReason = ieurIO;
  Update();
  ImageChange();
}

void TIEView::IOWorkNotify(TIEIOWorkType kind) {
  if (kind == ieftAfterLoad && OnImageLoaded) OnImageLoaded(this);
}

void TIEView::IOClearModified(bool all) {
  if (fIEBitmap) fIEBitmap->SetModified(false);
  if (!all) return;
  for (auto& l : fLayers) {
    l->SetModified(false);
    if (l->GetBitmap()) l->GetBitmap()->SetModified(false);
  }
}

void TIEView::IOSubscribe(TIEIO* io) {
  if (std::find(fIOSubscribers.begin(), fIOSubscribers.end(), io) == fIOSubscribers.end())
    fIOSubscribers.push_back(io);
}

void TIEView::IOUnsubscribe(TIEIO* io) { std::erase(fIOSubscribers, io); }

void TIEView::IOMoveCurrentLayer(int x, int y) {
  if (TIELayer* l = CurrentLayer()) {
    l->SetPosX(x);
    l->SetPosY(y);
  }
}

// =============================================================================================
// Mouse rules

int TIEView::FindLayerAt(int x, int y) const {
  // Two screen pixels, in bitmap pixels at the current zoom.
  const double tolX = 2 / (fZoomX / 100.0), tolY = 2 / (fZoomY / 100.0);
  for (int i = LayersCount() - 1; i >= 0; --i) {
    const TIELayer* l = fLayers[i].get();
    if (!l->Visible() || !l->Selectable()) continue;
    if (l->Kind() == ielkImage) {
      const TIEBitmap* b = const_cast<TIELayer*>(l)->GetBitmap();
      if (!b || (b->Width() <= 1 && b->Height() <= 1)) continue;
    }
    const double x1 = l->PosXD(), y1 = l->PosYD(), x2 = x1 + l->WidthD(), y2 = y1 + l->HeightD();
    if (x >= x1 - tolX && x < x2 + tolX && y >= y1 - tolY && y < y2 + tolY) return i;
  }
  return -1;
}

void TIEView::EndMouseInteraction() {
  fMouseDown = false;
  fMoving = false;
  fHitLayer = -1;
}

void TIEView::MouseDown(int x, int y, bool shift, TIEMouseButton button) {
  fMouseDown = true;
  fMoving = false;
  fButton = button;
  fLastX = x;
  fLastY = y;
  fHitLayer = FindLayerAt(x, y);
  if (fHitLayer < 0) return;
  fHitStartX = fLayers[fHitLayer]->PosXD();
  fHitStartY = fLayers[fHitLayer]->PosYD();
  if (SetLayersCurrentEx(fHitLayer, true, true, !shift)) DoLayerNotify(fLayersCurrent, ielSelected);
}

void TIEView::MouseMove(int x, int y) {
  const int dx = x - fLastX, dy = y - fLastY;
  fLastX = x;
  fLastY = y;
  if (!fMouseDown || fButton != iembLeft || fHitLayer < 0 || fHitLayer >= LayersCount()) return;
  if (!(fMouseInteractLayers & mlMoveLayers) || fLayers[fHitLayer]->Locked()) return;
  if (dx == 0 && dy == 0) return;
  if (!fMoving) {
    fMoving = true;
    DoLayerNotify(fHitLayer, ielBeginMoving);
  }
  for (auto& l : fLayers) {
    if (!l->Selected() || l->Locked()) continue;
    l->SetPosXD(l->PosXD() + dx);
    l->SetPosYD(l->PosYD() + dy);
  }
  DoLayerNotify(fHitLayer, ielMoving);
  Update();
}

void TIEView::MouseUp(int x, int y) {
  if (!fMouseDown) return;
  MouseMove(x, y);
  const int hit = fHitLayer;
  const bool moved = fMoving && hit >= 0 && hit < LayersCount() &&
                     (fLayers[hit]->PosXD() != fHitStartX || fLayers[hit]->PosYD() != fHitStartY);
  const TIEMouseButton button = fButton;
  EndMouseInteraction();
  if (moved) DoLayerNotify(hit, ielMoved);
  DoLayerNotify(hit, button == iembLeft ? ielLeftClicked : ielRightClicked);
}
