// The window's registration commands: Auto Align moves the red and blue channel layers into register
// with the green one, and Open Channels makes the channel layers from three greyscale files or one strip
// of plates. The registration itself is the engine's (proc/registration).
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

#include "app/busy_cursor.h"
#include "app/main_window.h"
#include "app/picture_formats.h"
#include "app/view_widget.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"
#include "proc/registration/channel_registration.h"

namespace {

// The layer of each channel in the channel stack: blue is the background layer, then green, then red.
int LayerOf(TIEChannel c) { return c == iecBlue ? 0 : c == iecGreen ? 1 : 2; }

// Which channel a file name says it holds: a word "red", "green" or "blue", or a lone letter r, g or b
// ("plate_R.tif"); -1 when it says none.
int ChannelNamedIn(const QString& fileName) {
  const QStringList words = QFileInfo(fileName).completeBaseName().toLower().split(
      QRegularExpression("[^a-z]+"), Qt::SkipEmptyParts);
  int found = -1;
  for (const QString& w : words) {
    int c = -1;
    if (w == "red" || w == "r") c = iecRed;
    if (w == "green" || w == "g") c = iecGreen;
    if (w == "blue" || w == "b") c = iecBlue;
    if (c >= 0 && found >= 0 && c != found) return -1;  // names two channels: no help
    if (c >= 0) found = c;
  }
  return found;
}

// The three files in red, green, blue order: by what their names say when that names each channel once,
// otherwise as given.
QStringList InChannelOrder(const QStringList& files) {
  QStringList ordered(3);
  for (const QString& f : files) {
    const int c = ChannelNamedIn(f);
    if (c < 0 || !ordered[c].isEmpty()) return files;
    ordered[c] = f;
  }
  return ordered;
}

}  // namespace

void MainWindow::AutoAlign1Click() {
  TIEView& view = IEView1->View();
  if (!HasChannels()) {
    UpdateControlStates();
    return;
  }
  TIEChannelPlanes planes;
  for (TIEChannel c : {iecRed, iecGreen, iecBlue})
    planes[c] = TIEChannelPlane{view.GetLayer(LayerOf(c))->Bitmap(), c, 0, -1};
  // The registration only reads the layers; a cancel leaves everything as it was.
  TIERegistration r;
  const bool done = RunChannelWork("Aligning the channels", [&](const TIEWorkHooks& hooks) {
    TIERegistrationOptions options;
    options.Hooks = &hooks;
    r = IERegisterChannels(planes, options);
    return !r.Stopped;
  });
  if (!done || r.Stopped) return UpdateControlStates();
  TBusyCursor busy;
  if (!r.Ok) {
    StatusBar1->SetPanelText(3, "Auto Align: no move found");
    if (ShowException)
      ShowException(QStringLiteral("Auto Align: %1.").arg(QString::fromStdString(r.Failure)));
    UpdateControlStates();
    return;
  }
  RecordUndo();
  // The moves are relative to the green layer, wherever the user has put it.
  TIELayer* green = view.GetLayer(LayerOf(iecGreen));
  for (TIEChannel c : {iecRed, iecBlue}) {
    TIELayer* layer = view.GetLayer(LayerOf(c));
    layer->SetPosX(green->PosX() + r.Moves[c].DX);
    layer->SetPosY(green->PosY() + r.Moves[c].DY);
  }
  view.Update();
  RedrawPreviewFromLayers();
  UpdateControlStates();
  StatusBar1->SetPanelText(3, QStringLiteral("Auto Align: red moved %1, %2; blue moved %3, %4")
                                  .arg(r.Moves[iecRed].DX)
                                  .arg(r.Moves[iecRed].DY)
                                  .arg(r.Moves[iecBlue].DX)
                                  .arg(r.Moves[iecBlue].DY));
}

void MainWindow::OpenChannels1Click() {
  QStringList files;
  if (AskChannelFiles) {
    files = AskChannelFiles();
  } else {
    files = QFileDialog::getOpenFileNames(
        this, "Open Channels: three greyscale files (red, green, blue) or one strip of plates",
        QFileInfo(AFilename).absolutePath(), IEPictureDialogFilter(TPictureDialog::OpenPicture).join(";;"));
  }
  if (files.isEmpty()) return;
  OpenChannelFiles(files);
}

bool MainWindow::OpenChannelFiles(const QStringList& files) {
  if (files.size() != 1 && files.size() != 3) {
    if (ShowException)
      ShowException(
          QStringLiteral("Open Channels takes three greyscale files (red, green, blue) or one strip "
                         "of three plates (blue on top, then green, then red); %1 files were chosen.")
              .arg(files.size()));
    return false;
  }
  TBusyCursor busy;
  const QStringList ordered = files.size() == 3 ? InChannelOrder(files) : files;
  std::vector<std::shared_ptr<TIEBitmap>> plates;
  for (const QString& f : ordered) {
    std::shared_ptr<TIEBitmap> plate = LoadPicture(f);
    if (!plate) return false;
    // Plates are grey; a colour file counts by its grey value.
    if (plate->PixelFormat() != ie8g) plate->SetPixelFormat(ie8g);
    plates.push_back(std::move(plate));
  }
  TIEChannelPlanes planes;
  if (plates.size() == 1) {
    if (plates[0]->Height() < 3) {
      if (ShowException)
        ShowException(QStringLiteral("\"%1\" is too short to hold three plates.").arg(files[0]));
      return false;
    }
    planes = IEPlanesOfStrip(*plates[0]);
  } else {
    for (int c = 0; c < 3; ++c) {
      if (plates[c]->Width() != plates[0]->Width() || plates[c]->Height() != plates[0]->Height()) {
        if (ShowException)
          ShowException(
              QStringLiteral("The channel files differ in size: \"%1\" is %2 x %3, \"%4\" is %5 x %6.")
                  .arg(ordered[0])
                  .arg(plates[0]->Width())
                  .arg(plates[0]->Height())
                  .arg(ordered[c])
                  .arg(plates[c]->Width())
                  .arg(plates[c]->Height()));
        return false;
      }
      planes[c] = TIEChannelPlane{plates[c].get(), static_cast<TIEChannel>(c), 0, -1};
    }
  }
  std::shared_ptr<TIEBitmap> combined(IECombineMovedPlanes(planes, {}, true).release());
  if (!combined) {
    if (ShowException) ShowException("Open Channels: not enough memory for the combined picture.");
    return false;
  }
  plates.clear();
  // The channel layers are made before anything changes, so that a cancel leaves the window as it was.
  std::optional<TChannelBitmaps> channels = MakeChannelBitmaps(*combined);
  if (!channels) return false;
  // The combination is the loaded picture (the original view shows it); its channels become the layers.
  TakeLoadedPicture(std::move(combined), ordered[0]);
  setWindowTitle("RGB Color Channels - " + AFilename);
  RecordUndo();
  ChannelBuild(std::move(*channels));
  UpdateControlStates();
  return true;
}
