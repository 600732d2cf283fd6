// The window's file commands: the start-up load, Open, Reload and Save As. A load goes into a new
// bitmap and replaces the window's picture only when it succeeded, so a failed open changes nothing; a
// failure is said in a message box with the reason the codec or the format registry gives.
#include <QApplication>
#include <QFileInfo>

#include "app/busy_cursor.h"
#include "app/main_window.h"
#include "app/picture_formats.h"
#include "app/picturework.h"
#include "app/save_options.h"
#include "app/thumbnail_strip.h"
#include "app/view_widget.h"
#include "bitmap/iexBitmaps.h"
#include "io/ieformatrecord.h"
#include "io/ieio.h"
#include "io/ieioformats.h"
#include "layers/iefailurereason.h"
#include "layers/ieview.h"

namespace {}  // namespace

std::shared_ptr<TIEBitmap> MainWindow::LoadPicture(const QString& fileName) {
  bool ok = false;
  QString reason;
  TPictureLoad load;
  // A missing file or a folder is said plainly rather than in the words of the stream that failed.
  if (QFileInfo(fileName).isFile()) {
    try {
      // Runs with the event loop going and the status bar's Cancel at hand; a cancelled load hands
      // over nothing, so the window keeps its picture.
      TEngineWork work(Progress1);
      load = LoadPictureInBackground(work, MakeIO, fileName);
      if (load.outcome == TEngineWorkOutcome::Cancelled) return nullptr;
      ok = load.loaded && load.picture && !load.picture->IsEmpty();
    } catch (const std::exception& e) {
      reason = QString::fromUtf8(e.what());
    }
  }
  if (!ok) {
    if (reason.isEmpty() && load.io)
      reason = QString::fromStdString(IELoadFailureReason(*load.io, fileName.toStdString()));
    if (reason.isEmpty()) reason = QStringLiteral("no such file");
    if (ShowException) ShowException(QStringLiteral("Cannot open \"%1\": %2.").arg(fileName, reason));
    return nullptr;
  }
  // A file cut short but decodable gives the part that was there; say so.
  if (!load.io->LastFailure().Warning.empty() && ShowWarning)
    ShowWarning(QStringLiteral("\"%1\" is incomplete: %2. The part that could be read is shown.")
                    .arg(fileName, QString::fromStdString(load.io->LastFailure().Warning)));
  return load.picture;
}

void MainWindow::TakeLoadedPicture(std::shared_ptr<TIEBitmap> picture, const QString& fileName) {
  AFilename = fileName;
  ieBitmapRGB = std::move(picture);
  fPictureLoaded = true;
  fViewsCleared = false;
  ShowRGBBitmap();
  // While no channel layers exist the working view shows the picture too. What it showed before (a
  // combined picture perhaps not saved yet) stays one Undo away.
  if (!HasChannels()) {
    if (fCombined) RecordUndo();
    ShowPictureInWorkingView(ieBitmapRGB);
  }
  UpdateControlStates();
  ShowFileInStatus();
}

// The loaded picture goes to the original view and, until the channels are combined, the preview.
void MainWindow::ShowRGBBitmap() {
  IEViewOriginal1->View().IEBitmap()->Assign(ieBitmapRGB.get());
  IEViewOriginal1->View().Update();
  Preview1->View().IEBitmap()->Assign(ieBitmapRGB.get());
  Preview1->View().Update();
  fPreviewShowsPicture = true;
}

void MainWindow::Open1Click() {
  if (!OpenPictureDialog1->Execute()) return;
  OpenPictureFile(OpenPictureDialog1->FileName());
}

void MainWindow::OpenPictureFile(const QString& fileName) {
  TBusyCursor busy;
  std::shared_ptr<TIEBitmap> picture = LoadPicture(fileName);
  if (!picture) return;
  TakeLoadedPicture(std::move(picture), fileName);
  setWindowTitle("RGB Color Channels - " + AFilename);
}

void MainWindow::Reload1Click() {
  if (!HasFile()) return;
  TBusyCursor busy;
  std::shared_ptr<TIEBitmap> picture = LoadPicture(AFilename);
  if (!picture) return;
  ieBitmapRGB = std::move(picture);
  fPictureLoaded = true;
  fPreviewShowsPicture = false;  // the preview keeps what it showed, which is not this picture
  IEViewOriginal1->View().IEBitmap()->Assign(ieBitmapRGB.get());
  IEViewOriginal1->View().Update();
  setWindowTitle("RGB Color Channels - " + AFilename);
  ShowFileInStatus();
  UpdateControlStates();
}

void MainWindow::SaveAs1Click() {
  if (!PictureToSave()) {
    UpdateControlStates();
    return;
  }
  SavePictureDialog1->SetFileName(IEStatusFileName(AFilename));
  if (SavePictureDialog1->Execute()) {
    const QString name = SavePictureDialog1->FileName();
    if (SavePictureTo(name)) {
      setWindowTitle("RGB Channels - " + AFilename);
      ShowFileInStatus();
    }
  }
  UpdateControlStates();
}

bool MainWindow::SavePictureTo(const QString& fileName) {
  const TIOFileType ft = SaveTypeFromExtension(fileName.toStdString());
  // Refused before anything is written: a name whose extension no writer of this build claims.
  if (ft == ftUnknown || !IECanWriteFormat(ft)) {
    const QString why = ft == ftUnknown
                            ? QStringLiteral("no format this program writes has the extension \"%1\"")
                                  .arg(QFileInfo(fileName).suffix())
                            : QString::fromStdString("this program has no writer for " + IEFormatName(ft));
    if (ShowException) ShowException(QStringLiteral("Cannot save \"%1\": %2.").arg(fileName, why));
    return false;
  }
  TIEIO* io = IEView1->View().IO();
  TSaveOptions options = TSaveOptions::From(*io, ft);
  if (options.HasChoices() && AskSaveOptions && !AskSaveOptions(options)) return false;
  options.ApplyTo(*io);
  TBusyCursor busy;
  bool ok = false;
  QString reason;
  TPictureSave save;
  try {
    // The picture is written through an I/O object of its own with the view's parameters, on a worker
    // thread with Cancel at hand; a cancelled save leaves the old file and says nothing.
    TEngineWork work(Progress1);
    save = SavePictureInBackground(work, MakeIO, *io, *PictureToSave(), fileName);
    if (save.outcome == TEngineWorkOutcome::Cancelled) return false;
    ok = save.saved;
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  }
  if (!ok) {
    if (reason.isEmpty()) reason = QString::fromStdString(IESaveFailureReason(save.io ? *save.io : *io, ft));
    if (ShowException) ShowException(QStringLiteral("Cannot save \"%1\": %2.").arg(fileName, reason));
    return false;
  }
  fSavedPicture = fLayer0Picture;
  return true;
}
