#include "layers/iechannels.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include "layers/ieview.h"
#include "platform/ieexception.h"

const std::array<TIEChannelLayerInfo, kIEChannelLayerCount>& IEChannelLayers() {
  static const std::array<TIEChannelLayerInfo, kIEChannelLayerCount> layers = {{
      {"Blue Channel", iecBlue, ielNormal},
      {"Green Channel", iecGreen, ielOR},
      {"Red Channel", iecRed, ielOR},
  }};
  return layers;
}

namespace {

// A 64-bit word of 24-bit pixel bytes that keeps the bytes of one component: 8 pixels are 24 bytes, three
// words, and word k of such a block starts at byte 8k, so its byte j is component (8k + j) % 3.
constexpr uint64_t ComponentMask(int component, int word) {
  std::array<uint8_t, 8> bytes{};
  for (int j = 0; j < 8; ++j) bytes[j] = (8 * word + j) % 3 == component ? 0xFF : 0;
  return std::bit_cast<uint64_t>(bytes);
}
constexpr uint64_t kKeep[3][3] = {{ComponentMask(0, 0), ComponentMask(0, 1), ComponentMask(0, 2)},
                                  {ComponentMask(1, 0), ComponentMask(1, 1), ComponentMask(1, 2)},
                                  {ComponentMask(2, 0), ComponentMask(2, 1), ComponentMask(2, 2)}};

// One source row into the three tinted rows (byte 0 blue, 1 green, 2 red of a TRGB pixel). Every
// destination byte is written, so fresh, unfilled stores need no clearing pass first. Eight pixels go
// at a time as three words masked three ways; blue may be src itself (the split in place), as each
// block is read whole before anything is written.
void SplitRow(const uint8_t* src, uint8_t* blue, uint8_t* green, uint8_t* red, int width) {
  int x = 0;
  for (; x + 8 <= width; x += 8, src += 24, blue += 24, green += 24, red += 24) {
    uint64_t w[3];
    std::memcpy(w, src, 24);
    const uint64_t b[3] = {w[0] & kKeep[0][0], w[1] & kKeep[0][1], w[2] & kKeep[0][2]};
    const uint64_t g[3] = {w[0] & kKeep[1][0], w[1] & kKeep[1][1], w[2] & kKeep[1][2]};
    const uint64_t r[3] = {w[0] & kKeep[2][0], w[1] & kKeep[2][1], w[2] & kKeep[2][2]};
    std::memcpy(blue, b, 24);
    std::memcpy(green, g, 24);
    std::memcpy(red, r, 24);
  }
  for (; x < width; ++x, src += 3, blue += 3, green += 3, red += 3) {
    const uint8_t s0 = src[0], s1 = src[1], s2 = src[2];
    blue[0] = s0;
    blue[1] = 0;
    blue[2] = 0;
    green[0] = 0;
    green[1] = s1;
    green[2] = 0;
    red[0] = 0;
    red[1] = 0;
    red[2] = s2;
  }
}

bool InMemory(const TIEBitmap& b) { return b.Location() != ieFile; }

}  // namespace

namespace {

// The 24-bit form of picture: itself, or a converted copy kept in `converted`.
TIEBitmap* As24(TIEBitmap& picture, std::unique_ptr<TIEBitmap>& converted) {
  if (picture.PixelFormat() == ie24RGB) return &picture;
  converted = std::make_unique<TIEBitmap>();
  converted->AssignImage(&picture);
  converted->SetPixelFormat(ie24RGB);
  return converted->PixelFormat() == ie24RGB ? converted.get() : nullptr;
}

// Rows per band of the split: the fresh destination rows of a band are faulted in just before they are
// written, so they are still in the cache when written (three destinations of 16 rows of a 6000-pixel
// picture are under a megabyte).
constexpr int kSplitBandRows = 16;

// Splits src into the three allocated destinations (blue, green, red), bands of rows shared by two
// threads when everything is in memory and the picture is big enough to pay for the second thread.
// Destinations other than src itself are faulted in band by band. Progress and the stop request are
// looked at once per band; false when the work stopped (the rows are then partly written).
bool SplitInto(TIEBitmap& src, TIEBitmap* const (&dst)[kIEChannelLayerCount], TIEWorkMeter meter) {
  const int w = src.Width(), h = src.Height();
  const int bands = (h + kSplitBandRows - 1) / kSplitBandRows;
  std::atomic<int> bandsDone{0};
  // Only the calling thread reports progress: the hooks' progress handler runs on that thread.
  auto band = [&](int k, bool onCaller) {
    if (meter.Stopped()) return false;
    const int top = k * kSplitBandRows, bottom = std::min(h, top + kSplitBandRows);
    for (TIEBitmap* d : dst)
      if (d != &src) d->FaultInRows(top, bottom - 1);
    for (int y = top; y < bottom; ++y) {
      uint8_t* b = dst[0]->GetRow(y);
      uint8_t* g = dst[1]->GetRow(y);
      uint8_t* r = dst[2]->GetRow(y);
      SplitRow(src.Scanline(y), b, g, r, w);
      dst[0]->FreeRow(y);
      dst[1]->FreeRow(y);
      dst[2]->FreeRow(y);
    }
    const int done = bandsDone.fetch_add(1) + 1;
    // 100 per cent only from Done, once a stop can no longer come in between.
    if (onCaller) meter.Report(done, int64_t(bands) + 1);
    return true;
  };
  // Rows of temporary-file stores are mapped one at a time and stay on one thread.
  const bool shared = int64_t(w) * h >= (int64_t(1) << 19) && InMemory(src) && InMemory(*dst[0]) &&
                      InMemory(*dst[1]) && InMemory(*dst[2]) && std::thread::hardware_concurrency() >= 2;
  const bool finished = IEShareBands(bands, shared, band);
  for (TIEBitmap* d : dst) d->Changed();
  // A stop asked for while the last bands ran (on the helper, say) still counts: the caller was told
  // the work was under way when it asked.
  if (!finished || meter.Stopped()) return false;
  meter.Done();
  return true;
}

// Makes the view's layers the channel stack of the three channel bitmaps; a null blue means layer 0's
// bitmap holds the blue channel already.
void InstallChannelLayers(TIEView& view, std::unique_ptr<TIEBitmap> blue, std::unique_ptr<TIEBitmap> green,
                          std::unique_ptr<TIEBitmap> red) {
  TIEBitmap* b0 = view.GetLayer(0)->Bitmap();
  // Every other layer goes; layer 0 is reset as LayersClear(true) resets it (defaults, locked, no box)
  // but keeps its bitmap object, the view's own, and the pixels just written.
  view.LayersClear(false);
  TIELayer* l0 = view.GetLayer(0);
  l0->SetDefaults();
  l0->SetVisibleBox(false);
  l0->SetLocked(true);
  if (blue) blue->MoveStoreTo(*b0);
  b0->RemoveAlphaChannel(false);
  // Neutral adjustments, as a copy of a fresh channel would have.
  for (TIEChannel ch : {iecRed, iecGreen, iecBlue})
    if (b0->ChannelOffset(ch) != 0) b0->SetChannelOffset(ch, 0);
  if (b0->Contrast() != 0) b0->SetContrast(0);
  b0->ColorMap().clear();
  b0->Changed();
  const auto& info = IEChannelLayers();
  l0->SetName(info[0].Name);
  l0->SetOperation(info[0].Operation);
  // The layers take the channel bitmaps over.
  std::unique_ptr<TIEBitmap> rest[] = {nullptr, std::move(green), std::move(red)};
  for (int i = 1; i < kIEChannelLayerCount; ++i) {
    const int idx = view.LayersAddEx(ielkImage, 0, 0, 0, 0, rest[i].release(), false, false, true, true);
    TIELayer* layer = view.GetLayer(idx);
    layer->SetName(info[i].Name);
    layer->SetOperation(info[i].Operation);
  }
}

}  // namespace

std::array<std::unique_ptr<TIEBitmap>, kIEChannelLayerCount> IEMakeChannelBitmaps(TIEBitmap& picture,
                                                                                  const TIEWorkHooks* hooks) {
  std::array<std::unique_ptr<TIEBitmap>, kIEChannelLayerCount> out;
  if (picture.IsEmpty()) return out;
  std::unique_ptr<TIEBitmap> converted;
  TIEBitmap* src = As24(picture, converted);
  if (!src) return out;
  for (auto& b : out) {
    b = std::make_unique<TIEBitmap>();
    b->SetFaultInOnAllocate(false);  // the split faults the rows in band by band
    const bool allocated = b->Allocate(src->Width(), src->Height(), ie24RGB);
    b->SetFaultInOnAllocate(true);  // later allocations of the layer as usual
    if (!allocated) {
      for (auto& o : out) o.reset();
      return out;
    }
  }
  if (!SplitInto(*src, {out[0].get(), out[1].get(), out[2].get()}, TIEWorkMeter(hooks)))
    for (auto& o : out) o.reset();
  return out;
}

void IEBuildChannelLayers(TIEView& view, TIEBitmap& picture) {
  std::unique_ptr<TIEBitmap> converted;
  TIEBitmap* src = picture.IsEmpty() ? nullptr : As24(picture, converted);
  if (!src) throw EIEException("Cannot get the channels of the picture");
  const int w = src->Width(), h = src->Height();
  // The blue channel needs no store of its own when the 24-bit source is not kept: a converted copy, or
  // layer 0's own bitmap (rgbchan loads the picture there), is split in place. Otherwise layer 0's store
  // is written in place when it already has the picture's size and format (the window shows the
  // picture there before the split). Either way a picture-sized allocation less.
  TIEBitmap* b0 = view.GetLayer(0)->Bitmap();
  const bool inPlace = (converted || src == b0) && InMemory(*src);
  const bool reuse = !inPlace && b0 != &picture && b0 != src && b0->Width() == w && b0->Height() == h &&
                     b0->PixelFormat() == ie24RGB && InMemory(*b0);
  std::unique_ptr<TIEBitmap> green = std::make_unique<TIEBitmap>(), red = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIEBitmap> blue;
  if (!inPlace && !reuse) blue = std::make_unique<TIEBitmap>();
  // The split faults the fresh stores in band by band, on both of its threads.
  for (TIEBitmap* b : {green.get(), red.get(), blue.get()})
    if (b) b->SetFaultInOnAllocate(false);
  const bool allocated = green->Allocate(w, h, ie24RGB) && red->Allocate(w, h, ie24RGB) &&
                         (!blue || blue->Allocate(w, h, ie24RGB));
  for (TIEBitmap* b : {green.get(), red.get(), blue.get()})
    if (b) b->SetFaultInOnAllocate(true);  // later allocations of the layers as usual
  if (!allocated) throw EIEException("Cannot get the channels of the picture: not enough memory");
  // Without hooks the split never stops, so an in-place split always finishes.
  SplitInto(*src, {inPlace ? src : reuse ? b0 : blue.get(), green.get(), red.get()}, TIEWorkMeter(nullptr));
  if (inPlace && src != b0) blue = std::move(converted);
  InstallChannelLayers(view, std::move(blue), std::move(green), std::move(red));
}

void IETakeChannelLayers(TIEView& view,
                         std::array<std::unique_ptr<TIEBitmap>, kIEChannelLayerCount> channels) {
  for (const auto& c : channels)
    if (!c || c->IsEmpty()) throw EIEException("Cannot get the channels of the picture");
  InstallChannelLayers(view, std::move(channels[0]), std::move(channels[1]), std::move(channels[2]));
}

bool IEIsChannelStack(const TIEView& view) {
  if (view.LayersCount() != kIEChannelLayerCount) return false;
  for (int i = 0; i < kIEChannelLayerCount; ++i)
    if (view.GetLayer(i)->Name() != IEChannelLayers()[i].Name) return false;
  return true;
}

void IESetChannelBrightness(TIEView& view, int layer, int value) {
  TIEBitmap* b = view.GetLayer(layer)->Bitmap();
  const TIEChannel own = IEChannelLayers().at(static_cast<size_t>(layer)).Channel;
  for (TIEChannel ch : {iecRed, iecGreen, iecBlue}) {
    const int want = ch == own ? value : 0;
    if (b->ChannelOffset(ch) != want) b->SetChannelOffset(ch, want);
  }
}

int IEChannelBrightness(const TIEView& view, int layer) {
  const TIEChannel own = IEChannelLayers().at(static_cast<size_t>(layer)).Channel;
  return view.GetLayer(layer)->Bitmap()->ChannelOffset(own);
}
