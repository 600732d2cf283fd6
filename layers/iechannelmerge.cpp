#include "layers/iechannelmerge.h"

#include <algorithm>

#include "layers/iechannels.h"
#include "layers/ieview.h"
#include "platform/ieexception.h"

namespace {

// Rows per band: about a hundred bands, so that progress moves by the per cent and a stop is quick,
// and bands long enough that the per-band cost of each layer's draw does not count.
int BandRows(int height) { return std::max(16, (height + 99) / 100); }

}  // namespace

std::unique_ptr<TIEBitmap> IEMergeChannelLayers(TIEView& view, const TIEWorkHooks* hooks) {
  if (!IEIsChannelStack(view)) return nullptr;
  // The size rule of LayersMergeAll: the layers' bounding box, so a moved layer widens the picture.
  const TRect r = view.LayersRect(false, false);
  const int w = r.Width(), h = r.Height();
  auto merged = std::make_unique<TIEBitmap>();
  merged->SetFaultInOnAllocate(false);  // the draw faults it in band by band
  const bool allocated = w > 0 && h > 0 && merged->Allocate(w, h, ie24RGB);
  merged->SetFaultInOnAllocate(true);  // later allocations of the picture as usual
  if (!allocated) return nullptr;
  TIEWorkMeter meter(hooks);
  const int band = BandRows(h);
  for (int top = 0; top < h; top += band) {
    if (meter.Stopped()) return nullptr;
    const int bottom = std::min(h, top + band);
    view.DrawMergedRows(merged.get(), top, bottom);
    meter.Report(bottom, h);
  }
  merged->Changed();
  return merged;
}

void IETakeMergedChannels(TIEView& view, std::unique_ptr<TIEBitmap> merged) {
  if (!merged || merged->IsEmpty()) throw EIEException("Cannot combine the channels");
  view.LayersClear(false);
  TIELayer* l0 = view.GetLayer(0);
  l0->SetDefaults();
  l0->SetVisibleBox(false);
  l0->SetLocked(true);
  TIEBitmap* b0 = l0->GetBitmap();
  merged->MoveStoreTo(*b0);
  for (TIEChannel ch : {iecRed, iecGreen, iecBlue})
    if (b0->ChannelOffset(ch) != 0) b0->SetChannelOffset(ch, 0);
  if (b0->Contrast() != 0) b0->SetContrast(0);
  b0->ColorMap().clear();
  b0->RemoveAlphaChannel(false);
  b0->Changed();
  l0->SetPosXD(0);
  l0->SetPosYD(0);
  view.Update();
}
