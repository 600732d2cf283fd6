// The window's side of undo and redo: capturing the working area as a state of the edit history
// (edit_history.h) and restoring one, and the Undo and Redo commands.
#include <QAction>
#include <algorithm>

#include "app/edit_history.h"
#include "app/main_window.h"
#include "app/thumbnail_strip.h"
#include "app/view_widget.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"

// Channel layers take priority when a channel source exists, then a lone picture; with neither,
// the state keeps the kind TWorkState starts with.
TWorkState MainWindow::CaptureState() const {
  TWorkState s;
  TIEView& view = IEView1->View();
  s.viewsCleared = fViewsCleared;
  s.current = view.LayersCurrent();
  if (HasChannels() && fChannelSource) {
    s.kind = TWorkState::Channels;
    s.picture = fChannelSource;
    // Position and brightness of every channel layer are kept so restore can rebuild the same
    // arrangement.
    for (int i = 0; i < kIEChannelLayerCount; ++i) {
      s.layers[i].X = view.GetLayer(i)->PosXD();
      s.layers[i].Y = view.GetLayer(i)->PosYD();
      s.layers[i].Brightness = IEChannelBrightness(view, i);
    }
  } else if (fLayer0Picture) {
    s.kind = TWorkState::Picture;
    s.picture = fLayer0Picture;
    s.combined = fCombined;
    s.layers[0].X = view.GetLayer(0)->PosXD();
    s.layers[0].Y = view.GetLayer(0)->PosYD();
  }
  return s;
}

void MainWindow::RestoreState(const TWorkState& s) {
  TIEView& view = IEView1->View();
  // Everything is emptied first so each branch starts from nothing and rebuilds only what its kind
  // needs.
  IEMView1->Clear();
  fCombined = false;
  fChannelSource.reset();
  fLayer0Picture.reset();
  switch (s.kind) {
    case TWorkState::Channels:
      // Layers are rebuilt from the picture before positions and brightness are applied over them.
      IEBuildChannelLayers(view, *s.picture);
      fChannelSource = s.picture;
      for (int i = 0; i < kIEChannelLayerCount; ++i) {
        view.GetLayer(i)->SetPosXD(s.layers[i].X);
        view.GetLayer(i)->SetPosYD(s.layers[i].Y);
        IESetChannelBrightness(view, i, s.layers[i].Brightness);
      }
      FillThumbnails();
      // The stored current layer is clamped into the channel layer range.
      SelectLayer(std::clamp(s.current, 0, kIEChannelLayerCount - 1));
      break;
    case TWorkState::Picture:
      ShowPictureInWorkingView(s.picture);
      view.GetLayer(0)->SetPosXD(s.layers[0].X);
      view.GetLayer(0)->SetPosYD(s.layers[0].Y);
      fCombined = s.combined;
      break;
    case TWorkState::Blank:
      view.LayersClear(true);
      view.Clear();
      break;
  }
  // States without channels reset the track bar without firing its handler and clear status panel
  // 2.
  if (s.kind != TWorkState::Channels) {
    SetTrackBarSilently(0);
    StatusBar1->SetPanelText(2, QString());
  }
  view.Update();
  // Restored after the working view; it decides between blanking the other views and redrawing
  // them.
  fViewsCleared = s.viewsCleared;
  if (fViewsCleared) {
    IEViewOriginal1->View().Clear();
    Preview1->View().Clear();
    fPreviewShowsPicture = false;
    setWindowTitle("RGB Channels");
    ClearStatusBar();
  } else {
    ShowRGBBitmap();
    if (s.kind == TWorkState::Channels) RedrawPreviewFromLayers();
    if (!AFilename.isEmpty()) ShowFileInStatus();
  }
  UpdateLayerStatusTip();
  UpdateControlStates();
}

void MainWindow::RecordUndo(int mergeKey) {
  fHistory.Record(CaptureState(), mergeKey);
  UpdateUndoActions();
}

void MainWindow::UpdateUndoActions() {
  if (UndoAction) UndoAction->setEnabled(fHistory.CanUndo());
  if (RedoAction) RedoAction->setEnabled(fHistory.CanRedo());
}

void MainWindow::UndoClick() {
  if (!fHistory.CanUndo()) return;
  // The current state is handed to the history so it can be offered for redo; the returned state
  // is the one restored.
  RestoreState(fHistory.Undo(CaptureState()));
  UpdateUndoActions();
}

void MainWindow::RedoClick() {
  if (!fHistory.CanRedo()) return;
  RestoreState(fHistory.Redo(CaptureState()));
  UpdateUndoActions();
}
