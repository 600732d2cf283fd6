/*
 * Holds the layers of a view and their image form: each property setter stores its value and then
 * calls LayerChanged, which drops the cached drawing and, unless fUpdating is set, marks the layer
 * modified, stamps the local time and tells the owner. Positions are doubles, read back as clamped
 * ints. Three reserved integer values place a layer relative to layer 0 instead. An image layer
 * owns a bitmap that is never null and draws or copies it scaled to its displayed size.
 */
#include "layers/iexLayers.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

#include "bitmap/ieresample.h"

namespace {

// Builds a random version 4 identifier from two 64-bit draws, written into bytes 0–7 and 8–15 low
// byte first.
std::array<uint8_t, 16> NewGuid() {
  // Each thread seeds its own engine once from random_device, so concurrent callers share no
  // engine state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<uint8_t, 16> g{};
  uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) {
    g[i] = static_cast<uint8_t>(a >> (8 * i));
    g[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4 (random)
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

// Local date and time as days since 1899-12-30, the layer files' date format.
double NowAsDays() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff is the zone's offset from UTC in seconds, so adding it turns Unix time into local
  // seconds.
  const double secondsLocal = static_cast<double>(t) + static_cast<double>(local.tm_gmtoff);
  const double fraction =
      std::chrono::duration<double>(now.time_since_epoch()).count() - static_cast<double>(t);
  // The fraction adds back the sub-second part that time_t drops, and 25569 days separate
  // 1899-12-30 from the Unix epoch; for example, t = 0 in a UTC zone gives 25569.0.
  return (secondsLocal + fraction) / 86400.0 + 25569.0;
}

}  // namespace

// =============================================================================================
// TIELayer

TIELayer::TIELayer(TIELayerOwner* owner) : fGuid(NewGuid()), fOwner(owner) { fModifiedDate = NowAsDays(); }

TIELayer::~TIELayer() = default;

// A layer with no owner reports -1.
int TIELayer::LayerIndex() const { return fOwner ? fOwner->IndexOfLayer(this) : -1; }

// Every property setter ends here. The cache is dropped even while fUpdating is set; only the
// modified flag, the date and the owner notification are held back.
void TIELayer::LayerChanged() {
  fCachedDrawBitmapValid = false;
  fCachedDrawBitmap.reset();
  if (fUpdating) return;
  fModified = true;
  fModifiedDate = NowAsDays();
  if (fOwner) fOwner->LayerPropertyChanged(this);
}

// Resets the drawing fields only; the name, kind and stored-only public fields stay as they are.
// The constructors call this with fUpdating set, so a new layer is neither marked modified nor
// reported to its owner.
void TIELayer::SetDefaults() {
  fIsMask = false;
  fRotate = 0;
  fFlip = fdNone;
  fAntiAlias = true;
  fPosX = fPosY = 0;
  fVisible = true;
  fVisibleBox = true;
  fTransparency = 255;
  fOpacity = 1.0;
  fCropped = false;
  fLocked = false;
  fSelectable = true;
  fOperation = ielNormal;
  fSelected = false;
  fGroupIndex = 0;
  fResizedWidth = fResizedHeight = 0;
  LayerChanged();
}

// The argument is ignored; updating only invalidates the cache and notifies as a setter does.
void TIELayer::Update(bool) { LayerChanged(); }

void TIELayer::SetName(const std::string& v) {
  fName = v;
  LayerChanged();
}
void TIELayer::SetVisible(bool v) {
  fVisible = v;
  LayerChanged();
}
void TIELayer::SetVisibleBox(bool v) {
  fVisibleBox = v;
  LayerChanged();
}
void TIELayer::SetTransparency(int v) {
  fTransparency = v;
  LayerChanged();
}
void TIELayer::SetOpacity(double v) {
  fOpacity = v;
  LayerChanged();
}
void TIELayer::SetCropped(bool v) {
  fCropped = v;
  LayerChanged();
}
void TIELayer::SetLocked(bool v) {
  fLocked = v;
  LayerChanged();
}
void TIELayer::SetSelectable(bool v) {
  fSelectable = v;
  LayerChanged();
}
void TIELayer::SetOperation(TIERenderOperation v) {
  fOperation = v;
  LayerChanged();
}
void TIELayer::SetGroupIndex(int v) {
  fGroupIndex = v;
  LayerChanged();
}
void TIELayer::SetIsMask(bool v) {
  fIsMask = v;
  LayerChanged();
}
void TIELayer::SetRotate(double v) {
  fRotate = v;
  LayerChanged();
}
void TIELayer::SetFlip(TIEFlipDirection v) {
  fFlip = v;
  LayerChanged();
}
void TIELayer::SetAntiAlias(bool v) {
  fAntiAlias = v;
  LayerChanged();
}

// With an owner and multi-selection off, fSelected is ignored and the layer counts as selected
// only when its index equals the owner's current layer.
bool TIELayer::Selected() const {
  if (fOwner && !fOwner->LayersMultiSelect()) return LayerIndex() == fOwner->LayersCurrent();
  return fSelected;
}

// Selection is not a drawn property: it neither marks the layer modified nor drops its cache.
void TIELayer::SetSelected(bool v) { fSelected = v; }

// Truncation toward zero turns -3.7 into -3, and the clamp keeps the cast within int range.
int TIELayer::PosX() const {
  return static_cast<int>(std::clamp(std::trunc(fPosX), -2147483648.0, 2147483647.0));
}
int TIELayer::PosY() const {
  return static_cast<int>(std::clamp(std::trunc(fPosY), -2147483648.0, 2147483647.0));
}

double TIELayer::AlignedPos(int v, bool horizontal) const {
  // Without an owner or a base layer, the layer aligns to itself.
  const TIELayer* base = fOwner && fOwner->BaseLayer() ? fOwner->BaseLayer() : this;
  const int basePos = horizontal ? base->PosX() : base->PosY();
  const int baseSize = horizontal ? base->Width() : base->Height();
  const int size = horizontal ? Width() : Height();
  switch (v) {
    case IELayerPosAlignLeft:
      return basePos;
    case IELayerPosAlignCenter: {
      // Worked example: a base 11 wide and a layer 14 wide give diff -3, and -((3 + 1) / 2) = -2,
      // the floor of -1.5; plain division would give -1.
      int diff = baseSize - size;
      // div rounding toward minus infinity
      int half = diff >= 0 ? diff / 2 : -((-diff + 1) / 2);
      return static_cast<double>(basePos) + half;
    }
    default:
      return static_cast<double>(basePos) + baseSize - size;  // IELayerPosAlignRight
  }
}

// The new values are always stored, but the owner is told only when either axis moves by a rounded
// whole pixel. With the default rounding mode, a move of 0.4 or exactly 0.5 rounds to 0 and sends
// no notification.
void TIELayer::SetPosChecked(double newX, double newY) {
  const double oldX = fPosX, oldY = fPosY;
  fPosX = newX;
  fPosY = newY;
  if (std::nearbyint(newX - oldX) != 0 || std::nearbyint(newY - oldY) != 0) LayerChanged();
}

void TIELayer::SetPosX(int v) {
  // 2147483635 is one below IELayerPosAlignLeft, so the values 2147483639 up to INT_MAX are
  // ignored and the position is left unchanged.
  if (v > 2147483635 && v != IELayerPosAlignLeft && v != IELayerPosAlignCenter && v != IELayerPosAlignRight)
    return;
  // An align value is resolved once, against layer 0's current position and size; later changes to
  // layer 0 do not move this layer.
  SetPosChecked(v > 2147483635 ? AlignedPos(v, true) : v, fPosY);
}

void TIELayer::SetPosY(int v) {
  if (v > 2147483635 && v != IELayerPosAlignLeft && v != IELayerPosAlignCenter && v != IELayerPosAlignRight)
    return;
  SetPosChecked(fPosX, v > 2147483635 ? AlignedPos(v, false) : v);
}

void TIELayer::SetPosXD(double v) { SetPosChecked(v, fPosY); }
void TIELayer::SetPosYD(double v) { SetPosChecked(fPosX, v); }

double TIELayer::WidthD() const { return fResizedWidth; }
double TIELayer::HeightD() const { return fResizedHeight; }

int TIELayer::Width() const { return std::max(1, static_cast<int>(std::nearbyint(WidthD()))); }
int TIELayer::Height() const { return std::max(1, static_cast<int>(std::nearbyint(HeightD()))); }

void TIELayer::SetWidth(int v) { SetWidthD(v); }
void TIELayer::SetHeight(int v) { SetHeightD(v); }

// Zero here means no resize, and WidthD then falls back to the natural size in the image layer
// override.
void TIELayer::SetWidthD(double v) {
  fResizedWidth = v;
  LayerChanged();
}

void TIELayer::SetHeightD(double v) {
  fResizedHeight = v;
  LayerChanged();
}

// =============================================================================================
// TIEImageLayer

TIEImageLayer::TIEImageLayer(TIELayerOwner* owner, const TIEBitmap* templateBitmap)
    : TIELayer(owner), fBitmap(std::make_unique<TIEBitmap>()) {
  // Keeps SetDefaults from marking the new layer modified or calling back into the owner during
  // construction.
  fUpdating = true;
  fKind = ielkImage;
  if (templateBitmap) {
    fBitmap->SetLocation(templateBitmap->Location());
    fBitmap->Allocate(templateBitmap->Width(), templateBitmap->Height(), templateBitmap->PixelFormat());
  }
  SetDefaults();
  fUpdating = false;
}

// A null bitmap is replaced by an empty one, so fBitmap is never null.
TIEImageLayer::TIEImageLayer(TIELayerOwner* owner, std::unique_ptr<TIEBitmap> bitmap)
    : TIELayer(owner), fBitmap(bitmap ? std::move(bitmap) : std::make_unique<TIEBitmap>()) {
  fUpdating = true;
  fKind = ielkImage;
  SetDefaults();
  fUpdating = false;
}

TIEImageLayer::TIEImageLayer(TIELayerOwner* owner, int width, int height)
    : TIELayer(owner), fBitmap(std::make_unique<TIEBitmap>()) {
  fUpdating = true;
  fKind = ielkImage;
  fBitmap->Allocate(width, height, ie24RGB);
  SetDefaults();
  fUpdating = false;
}

TIEImageLayer::~TIEImageLayer() = default;

void TIEImageLayer::SetBitmap(std::unique_ptr<TIEBitmap> bitmap) {
  // Handing back the pointer the layer already holds changes nothing and sends no notification.
  if (bitmap.get() == fBitmap.get()) return;
  fBitmap = bitmap ? std::move(bitmap) : std::make_unique<TIEBitmap>();
  LayerChanged();
  // The owner is told twice: once as a property change through LayerChanged, then that the bitmap
  // object itself is new.
  if (fOwner) fOwner->LayerBitmapReplaced(this);
}

void TIEImageLayer::SetResampleFilter(TResampleFilter f) {
  fResampleFilter = f;
  LayerChanged();
}

void TIEImageLayer::SetUseResampleFilter(bool v) {
  fUseResampleFilter = v;
  LayerChanged();
}

// A stored resize wins; otherwise the bitmap's own width is used.
double TIEImageLayer::WidthD() const {
  if (fResizedWidth != 0) return fResizedWidth;
  return fBitmap ? fBitmap->Width() : 0;
}

double TIEImageLayer::HeightD() const {
  if (fResizedHeight != 0) return fResizedHeight;
  return fBitmap ? fBitmap->Height() : 0;
}

// Fails on a null dest or an empty bitmap. With no size given, it copies at the displayed size,
// which may differ from the bitmap's pixel size.
bool TIEImageLayer::CopyToBitmap(TIEBitmap* dest, int createWidth, int createHeight, bool enableAlpha,
                                 bool useDisplayAR) {
  if (!dest || !fBitmap || fBitmap->IsEmpty()) return false;
  int w = createWidth > 0 ? createWidth : Width();
  int h = createHeight > 0 ? createHeight : Height();
  // When exactly one size is given, the other follows the displayed aspect ratio; for example, a
  // 200×100 layer with createWidth 50 has ar 2, giving h 25.
  if (useDisplayAR && (createWidth > 0) != (createHeight > 0)) {
    const double ar = WidthD() / std::max(HeightD(), 1e-9);
    if (createWidth > 0)
      h = std::max(1, static_cast<int>(std::nearbyint(w / ar)));
    else
      w = std::max(1, static_cast<int>(std::nearbyint(h * ar)));
  }
  // At the bitmap's own pixel size no resampling happens, so the pixels and any alpha are copied
  // as they are.
  if (w == fBitmap->Width() && h == fBitmap->Height()) {
    dest->Assign(fBitmap.get());
  } else {
    // Without the layer's own filter enabled, a triangle filter is used.
    const TResampleFilter filter = fUseResampleFilter ? fResampleFilter : rfTriangle;
    TIEBitmap* src = fBitmap.get();
    std::unique_ptr<TIEBitmap> rgb;
    // Formats the resampler cannot take are first converted into a 24-bit RGB copy; the layer's
    // bitmap is left untouched.
    if (!IECanResampleFormat(src->PixelFormat())) {
      rgb = std::make_unique<TIEBitmap>();
      rgb->Assign(src);
      rgb->SetPixelFormat(ie24RGB);
      src = rgb.get();
    }
    TIEBitmap scaled;
    if (!IEResampleRect(*src, 0, 0, src->Width(), src->Height(), scaled, w, h, filter)) return false;
    // Alpha is resampled from the original bitmap's channel with the same filter and size, because
    // the converted copy may carry none.
    if (enableAlpha && fBitmap->AlphaChannelOpt()) {
      TIEBitmap alpha;
      if (IEResampleRect(*fBitmap->AlphaChannelOpt(), 0, 0, fBitmap->Width(), fBitmap->Height(), alpha, w, h,
                         filter))
        scaled.AlphaChannel()->AssignImage(&alpha);
    }
    dest->Assign(&scaled);
  }
  // This runs on both paths, so a same-size copy loses its alpha too when alpha is disabled.
  if (!enableAlpha) dest->RemoveAlphaChannel(false);
  return true;
}

void TIEImageLayer::PaintTo(TIEBitmap* dstBitmap, int, std::vector<int>*& xLUT, std::vector<int>*& yLUT,
                            const TRect* updRect, int xDst, int yDst, int dxDst, int dyDst, int xSrc,
                            int ySrc, int dxSrc, int dySrc, bool, bool enableAlpha, bool solidBackground,
                            TResampleFilter filter, TResampleFilter, bool) {
  if (!fBitmap || !dstBitmap) return;
  fBitmap->RenderToTIEBitmap(dstBitmap, xLUT, yLUT, updRect, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc,
                             dySrc, enableAlpha, solidBackground, fTransparency, filter, false, fOperation,
                             fOpacity);
  // The box records the destination rectangle actually requested, for later hit tests against the
  // layer.
  fClientAreaBox = TRect{xDst, yDst, xDst + dxDst, yDst + dyDst};
}

std::unique_ptr<TIERenderPlan> TIEImageLayer::PlanPaint(TIEBitmap* dstBitmap, const TRect* updRect, int xDst,
                                                        int yDst, int dxDst, int dyDst, bool enableAlpha,
                                                        TResampleFilter filter) {
  if (!fBitmap || !dstBitmap) return nullptr;
  // The box is recorded before planning, so it is set even when PlanRender yields no plan.
  fClientAreaBox = TRect{xDst, yDst, xDst + dxDst, yDst + dyDst};
  // The source is always the whole bitmap, and no lookup tables are passed in.
  return fBitmap->PlanRender(dstBitmap, nullptr, nullptr, updRect, xDst, yDst, dxDst, dyDst, 0, 0,
                             fBitmap->Width(), fBitmap->Height(), enableAlpha, false, fTransparency, filter,
                             fOperation, fOpacity);
}
