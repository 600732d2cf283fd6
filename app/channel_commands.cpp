// The channel workflow of the window: Get RGB Channels, the per-layer brightness, Reset, Align, Combine,
// Clear, layer selection from the thumbnails or the working view, and nudging with the arrow keys. Each
// edit records the state before it, so Undo gives it back exactly.
#include <QApplication>
#include <QSignalBlocker>
#include <cmath>

#include "app/busy_cursor.h"
#include "app/enginework.h"
#include "app/main_window.h"
#include "app/thumbnail_strip.h"
#include "app/view_widget.h"
#include "layers/iechannelmerge.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"
#include "platform/ieexception.h"

namespace {

// Undo merge key of brightness steps on layer i: one track-bar move is one undo step.
int BrightnessMergeKey(int layer) { return 100 + layer; }

}  // namespace

bool MainWindow::HasChannels() const { return IEIsChannelStack(IEView1->View()); }

void MainWindow::ShowPictureInWorkingView(const std::shared_ptr<TIEBitmap>& picture) {
  TIEView& view = IEView1->View();
  view.LayersClear(false);
  TIEBitmap* b0 = view.GetLayer(0)->Bitmap();
  b0->Assign(picture.get());
  for (TIEChannel ch : {iecRed, iecGreen, iecBlue})
    if (b0->ChannelOffset(ch) != 0) b0->SetChannelOffset(ch, 0);
  view.GetLayer(0)->SetPosX(0);
  view.GetLayer(0)->SetPosY(0);
  fLayer0Picture = picture;
  fCombined = false;
  IEView1->UpdateFit();
  view.Update();
}

void MainWindow::FillThumbnails() {
  TIEView& view = IEView1->View();
  IEMView1->Clear();
  for (int i = 0; i < view.LayersCount(); ++i)
    IEMView1->SetImage(IEMView1->AppendImage(), view.GetLayer(i)->Bitmap());
}

bool MainWindow::RunChannelWork(const QString& task, const std::function<bool(const TIEWorkHooks&)>& work) {
  TEngineWork job(Progress1);
  const TEngineWorkOutcome outcome = job.Run(task, [&](TEngineWorkControl& control) {
    const TIEWorkHooks hooks = control.Hooks(OnChannelWorkProgress);
    return work(hooks);
  });
  return outcome == TEngineWorkOutcome::Finished;
}

std::optional<MainWindow::TChannelBitmaps> MainWindow::MakeChannelBitmaps(TIEBitmap& picture) {
  TChannelBitmaps channels;
  // The channels go into bitmaps of their own: the view keeps showing the layers it has until they
  // are complete, and a cancel leaves it as it was.
  const bool done = RunChannelWork("Getting the RGB channels", [&](const TIEWorkHooks& hooks) {
    channels = IEMakeChannelBitmaps(picture, &hooks);
    return channels[0] != nullptr || !hooks.StopRequested();
  });
  if (!done) return std::nullopt;
  if (!channels[0]) throw EIEException("Cannot get the channels of the picture: not enough memory");
  return channels;
}

void MainWindow::ChannelBuild(TChannelBitmaps channels) {
  TIEView& view = IEView1->View();
  IETakeChannelLayers(view, std::move(channels));
  fChannelSource = ieBitmapRGB;
  fLayer0Picture.reset();
  fCombined = false;
  IEView1->UpdateFit();
  FillThumbnails();
  // Aligned channels without brightness make the picture itself: the preview shows it without a draw.
  TIEBitmap* preview = Preview1->View().IEBitmap();
  if (!fPreviewShowsPicture || preview->PixelFormat() != ie24RGB) {
    preview->Assign(ieBitmapRGB.get());
    if (preview->PixelFormat() != ie24RGB) preview->SetPixelFormat(ie24RGB);
    fPreviewShowsPicture = preview->PixelFormat() == ieBitmapRGB->PixelFormat();
  }
  Preview1->View().Update();
  // The red layer is current: its thumbnail is selected and scrolled into view, and the track bar shows
  // its brightness.
  SelectLayer(view.LayersCurrent());
  view.Update();
}

void MainWindow::SelectLayer(int idx) {
  TIEView& view = IEView1->View();
  view.SetLayersCurrent(idx);
  IEMView1->SetSelectedImage(idx);
  StatusBar1->SetPanelText(2, QString::fromStdString(view.GetLayer(idx)->Name()));
  ShowBrightnessOf(idx);
  UpdateLayerStatusTip();
}

void MainWindow::SetTrackBarSilently(int value) {
  {
    const QSignalBlocker block(Brightness1);
    Brightness1->setValue(value);
  }
  BrightnessLabel1->setText(QString::number(Brightness1->value()));
}

void MainWindow::ShowBrightnessOf(int layer) {
  SetTrackBarSilently(HasChannels() ? IEChannelBrightness(IEView1->View(), layer) : 0);
}

void MainWindow::RedrawPreviewFromLayers() {
  fPreviewShowsPicture = false;
  TIEView& view = IEView1->View();
  TIEBitmap* preview = Preview1->View().IEBitmap();
  // The preview shows the picture Combine makes, drawn from the background up: what it showed before
  // must not show through where the bottom layer does not reach (drawing the layers over the old
  // preview, as LayersDrawTo does, would OR them onto the previous picture there).
  const TRect r = view.LayersRect(false, false);
  if (r.Width() > 0 && r.Height() > 0 && preview->Allocate(r.Width(), r.Height(), ie24RGB)) {
    preview->RemoveAlphaChannel(false);
    view.DrawMergedRows(preview, 0, r.Height());
    preview->Changed();
  }
  Preview1->View().Update();
}

void MainWindow::GetRGBChannels1Click() {
  if (IEView1->View().LayersCount() == 1 && fPictureLoaded) {
    if (std::optional<TChannelBitmaps> channels = MakeChannelBitmaps(*ieBitmapRGB)) {
      TBusyCursor busy;
      RecordUndo();
      ChannelBuild(std::move(*channels));
    }
  }
  UpdateControlStates();
}

void MainWindow::Brightness1Change() {
  const int pos = Brightness1->value();
  BrightnessLabel1->setText(QString::number(pos));
  if (!HasChannels()) return;
  TBusyCursor busy;
  TIEView& view = IEView1->View();
  const int layer = view.LayersCurrent();
  RecordUndo(BrightnessMergeKey(layer));
  IESetChannelBrightness(view, layer, pos);
  view.Update();
  RedrawPreviewFromLayers();
  UpdateControlStates();
}

void MainWindow::Reset1Click() {
  if (!HasChannels() || !fPictureLoaded) {
    UpdateControlStates();
    return;
  }
  if (std::optional<TChannelBitmaps> channels = MakeChannelBitmaps(*ieBitmapRGB)) {
    TBusyCursor busy;
    RecordUndo();
    ChannelBuild(std::move(*channels));
  }
  UpdateControlStates();
}

void MainWindow::AlignLayers1Click() {
  TIEView& view = IEView1->View();
  if (HasChannels()) {
    RecordUndo();
    for (int i = 0; i < view.LayersCount(); ++i) {
      view.GetLayer(i)->SetPosX(0);
      view.GetLayer(i)->SetPosY(0);
    }
    view.Update();
    RedrawPreviewFromLayers();
    UpdateLayerStatusTip();
  }
  UpdateControlStates();
}

void MainWindow::CombineChannels1Click() {
  TIEView& view = IEView1->View();
  if (HasChannels()) {
    // The composite of the layers where they lie, as the working view and the preview show it (a moved
    // layer widens the picture; Align Layers is the way back into register first), is drawn into a
    // bitmap of its own; the view changes only when it is complete.
    std::unique_ptr<TIEBitmap> combined;
    const bool done = RunChannelWork("Combining the channels", [&](const TIEWorkHooks& hooks) {
      combined = IEMergeChannelLayers(view, &hooks);
      return combined != nullptr || !hooks.StopRequested();
    });
    if (!done) return UpdateControlStates();
    if (!combined) throw EIEException("Cannot combine the channels: not enough memory");
    TBusyCursor busy;
    RecordUndo();
    IETakeMergedChannels(view, std::move(combined));
    // The combined picture is kept apart too, for undo and to know whether it was saved.
    auto kept = std::make_shared<TIEBitmap>();
    kept->Assign(view.GetLayer(0)->Bitmap());
    fLayer0Picture = std::move(kept);
    fChannelSource.reset();
    fCombined = true;
    view.Update();
    IEMView1->Clear();
    SetTrackBarSilently(0);
    StatusBar1->SetPanelText(2, QString());
    UpdateLayerStatusTip();
  }
  UpdateControlStates();
}

void MainWindow::Clear1Click() {
  RecordUndo();
  IEMView1->Clear();
  IEView1->View().LayersClear(true);
  IEView1->View().Clear();
  IEViewOriginal1->View().Clear();
  Preview1->View().Clear();
  fPreviewShowsPicture = false;
  for (TIEViewWidget* v : {IEView1, IEViewOriginal1, Preview1}) v->View().Update();
  fLayer0Picture.reset();
  fChannelSource.reset();
  fCombined = false;
  fViewsCleared = true;
  SetTrackBarSilently(0);
  setWindowTitle("RGB Channels");
  ClearStatusBar();
  UpdateControlStates();
  UpdateLayerStatusTip();
}

void MainWindow::IEMView1ImageSelect(TIEMView*, int idx) {
  if (idx < 0 || idx >= IEView1->View().LayersCount()) return;
  SelectLayer(idx);
}

void MainWindow::IEView1LayerNotify(TIEView*, int layer, TIELayerEvent event) {
  if (event != ielSelected) return;
  IEMView1->SetSelectedImage(layer);
  StatusBar1->SetPanelText(2, QString::fromStdString(IEView1->View().GetLayer(layer)->Name()));
  ShowBrightnessOf(layer);
  UpdateLayerStatusTip();
}

void MainWindow::NudgeCurrentLayer(int dx, int dy) {
  TIEView& view = IEView1->View();
  // Only the channel layers move: layer 0 of a single picture is the picture itself.
  if (!HasChannels()) return;
  RecordUndo();
  TIELayer* layer = view.GetLayer(view.LayersCurrent());
  layer->SetPosX(layer->PosX() + dx);
  layer->SetPosY(layer->PosY() + dy);
  view.Update();
  UpdateLayerStatusTip();
  UpdateControlStates();
}

// The current channel layer and where it lies, in the status bar's last panel.
void MainWindow::UpdateLayerStatusTip() {
  TIEView& view = IEView1->View();
  QString tip;
  if (view.LayersCount() > 1) {
    TIELayer* layer = view.GetLayer(view.LayersCurrent());
    tip = QStringLiteral("%1 at %2, %3")
              .arg(QString::fromStdString(layer->Name()))
              .arg(layer->PosX())
              .arg(layer->PosY());
  }
  StatusBar1->SetPanelText(3, tip);
}

// While the pointer is over the working view, the last panel tells the picture position under it.
void MainWindow::ShowPointerTip(bool inside, QPointF p) {
  if (!inside || IEView1->View().LayersCount() > 1) return UpdateLayerStatusTip();
  TIEBitmap* b0 = IEView1->View().GetLayer(0)->Bitmap();
  const int x = int(std::floor(p.x())), y = int(std::floor(p.y()));
  if (!fLayer0Picture || !b0 || x < 0 || y < 0 || x >= b0->Width() || y >= b0->Height())
    return StatusBar1->SetPanelText(3, QString());
  StatusBar1->SetPanelText(3, QStringLiteral("%1, %2").arg(x).arg(y));
}
