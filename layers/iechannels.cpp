#include "layers/iechannels.h"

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

// One source row into the three tinted rows (byte 0 blue, 1 green, 2 red of a TRGB pixel). Every
// destination byte is written, so fresh, unfilled stores need no clearing pass first.
void SplitRow(const uint8_t* src, uint8_t* blue, uint8_t* green, uint8_t* red, int width) {
  for (int x = 0; x < width; ++x, src += 3, blue += 3, green += 3, red += 3) {
    blue[0] = src[0];
    blue[1] = 0;
    blue[2] = 0;
    green[0] = 0;
    green[1] = src[1];
    green[2] = 0;
    red[0] = 0;
    red[1] = 0;
    red[2] = src[2];
  }
}

bool InMemory(const TIEBitmap& b) { return b.Location() != ieFile; }

}  // namespace

std::array<std::unique_ptr<TIEBitmap>, kIEChannelLayerCount> IEMakeChannelBitmaps(TIEBitmap& picture) {
  std::array<std::unique_ptr<TIEBitmap>, kIEChannelLayerCount> out;
  if (picture.IsEmpty()) return out;
  TIEBitmap* src = &picture;
  std::unique_ptr<TIEBitmap> converted;
  if (picture.PixelFormat() != ie24RGB) {
    converted = std::make_unique<TIEBitmap>();
    converted->AssignImage(&picture);
    converted->SetPixelFormat(ie24RGB);
    if (converted->PixelFormat() != ie24RGB) return out;
    src = converted.get();
  }
  const int w = src->Width(), h = src->Height();
  for (auto& b : out) {
    b = std::make_unique<TIEBitmap>();
    if (!b->Allocate(w, h, ie24RGB)) {
      for (auto& o : out) o.reset();
      return out;
    }
  }
  // out[0] blue, out[1] green, out[2] red, as the layers are stacked.
  auto rows = [&](int first, int stride) {
    for (int y = first; y < h; y += stride) {
      uint8_t* b = out[0]->GetRow(y);
      uint8_t* g = out[1]->GetRow(y);
      uint8_t* r = out[2]->GetRow(y);
      SplitRow(src->Scanline(y), b, g, r, w);
      out[0]->FreeRow(y);
      out[1]->FreeRow(y);
      out[2]->FreeRow(y);
    }
  };
  // The split is a few memory passes; a second core halves it for pictures held in memory (rows of
  // temporary-file stores are mapped one at a time and stay on one thread).
  const bool split = int64_t(w) * h >= (int64_t(1) << 19) && InMemory(*src) && InMemory(*out[0]) &&
                     InMemory(*out[1]) && InMemory(*out[2]) && std::thread::hardware_concurrency() >= 2;
  if (split) {
    std::thread helper([&] { rows(1, 2); });
    rows(0, 2);
    helper.join();
  } else {
    rows(0, 1);
  }
  for (auto& b : out) b->Changed();
  return out;
}

void IEBuildChannelLayers(TIEView& view, TIEBitmap& picture) {
  auto channels = IEMakeChannelBitmaps(picture);
  for (const auto& c : channels)
    if (!c) throw EIEException("Cannot get the channels of the picture: not enough memory");
  // Layer 0's old pixels are replaced below: shrink them first so that clearing the layers does not
  // fill a whole picture with the background for nothing.
  view.GetLayer(0)->Bitmap()->Allocate(1, 1, ie24RGB);
  view.LayersClear(true);
  const auto& info = IEChannelLayers();
  for (int i = 0; i < kIEChannelLayerCount; ++i) {
    int idx = 0;
    if (i == 0) {
      // Layer 0 always exists and its bitmap object is the view's own: the channel's store moves in,
      // with neutral adjustments as a copy of the fresh channel would have.
      TIEBitmap* b0 = view.GetLayer(0)->Bitmap();
      channels[0]->MoveStoreTo(*b0);
      for (TIEChannel ch : {iecRed, iecGreen, iecBlue})
        if (b0->ChannelOffset(ch) != 0) b0->SetChannelOffset(ch, 0);
      b0->Changed();
      view.GetLayer(0)->SetPosX(0);
      view.GetLayer(0)->SetPosY(0);
    } else {
      idx = view.LayersAddEx(ielkImage, 0, 0, 0, 0, channels[i].release(), false, false, true, true);
    }
    TIELayer* layer = view.GetLayer(idx);
    layer->SetName(info[i].Name);
    layer->SetOperation(info[i].Operation);
  }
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
