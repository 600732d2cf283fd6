#include "layers/iechannelmerge.h"

#include <algorithm>
#include <vector>

#include "layers/iechannels.h"
#include "layers/ieview.h"
#include "platform/ieexception.h"

namespace {

// Rows per band: about a hundred bands, so that progress moves by the per cent and a stop is quick,
// and bands long enough that the per-band cost of each layer's draw does not count.
int BandRows(int height) { return std::max(16, (height + 99) / 100); }

// Whether layer 0 paints its whole box opaquely, so that no background shows through the composite.
bool CoversOpaquely(TIEView& view, TIELayer& l0) {
  TIEBitmap* b = l0.GetBitmap();
  if (!l0.Visible() || !b || l0.Operation() != ielNormal || l0.Transparency() < 255 || l0.Opacity() < 1)
    return false;
  if (l0.Width() != b->Width() || l0.Height() != b->Height()) return false;
  return !(view.EnableAlphaChannel() && b->HasAlphaChannel());
}

void FillRows(TIEBitmap& b, int y0, int y1, TRGB color) {
  for (int y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<TRGB*>(b.Scanline(y));
    std::fill(row, row + b.Width(), color);
  }
}

}  // namespace

std::unique_ptr<TIEBitmap> IEMergeChannelLayers(TIEView& view, const TIEWorkHooks* hooks) {
  if (!IEIsChannelStack(view)) return nullptr;
  TIELayer* l0 = view.GetLayer(0);
  const int w = l0->Width(), h = l0->Height();
  auto merged = std::make_unique<TIEBitmap>();
  if (w <= 0 || h <= 0 || !merged->Allocate(w, h, ie24RGB)) return nullptr;
  const bool fill = !CoversOpaquely(view, *l0);
  const TRGB background = TColor2TRGB(view.Background());
  TIEWorkMeter meter(hooks);
  const int band = BandRows(h);
  for (int top = 0; top < h; top += band) {
    if (meter.Stopped()) return nullptr;
    const int bottom = std::min(h, top + band);
    if (fill) FillRows(*merged, top, bottom, background);
    // The band of each layer as TIEView::DrawLayers draws a layer at (0, 0) at full size.
    const TRect rows{0, top, w - 1, bottom - 1};
    for (int i = 0; i < view.LayersCount(); ++i) {
      TIELayer* l = view.GetLayer(i);
      TIEBitmap* b = l->GetBitmap();
      if (!l->Visible() || !b || b->IsEmpty()) continue;
      if (b->Width() < view.MinBitmapSize() && b->Height() < view.MinBitmapSize()) continue;
      const int dx = l->Width(), dy = l->Height();
      TResampleFilter filter = rfNone;
      if (dx != b->Width() || dy != b->Height()) {
        auto* img = static_cast<TIEImageLayer*>(l);
        filter = img->UseResampleFilter() ? img->ResampleFilter() : (l->AntiAlias() ? rfTriangle : rfNone);
      }
      std::vector<int>* xl = nullptr;
      std::vector<int>* yl = nullptr;
      b->RenderToTIEBitmap(merged.get(), xl, yl, &rows, 0, 0, dx, dy, 0, 0, b->Width(), b->Height(),
                           view.EnableAlphaChannel(), false, l->Transparency(), filter, false, l->Operation(),
                           l->Opacity());
      std::unique_ptr<std::vector<int>> xlut(xl), ylut(yl);
    }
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
