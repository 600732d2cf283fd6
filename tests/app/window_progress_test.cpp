// Long loads, saves and channel commands in the window: after a moment the status bar shows the
// progress with Cancel, the window keeps answering, and a cancelled Open or Save As leaves everything as
// it was (the picture, the caption, the status bar, the old file), as a cancelled Get RGB Channels,
// Combine or Auto Align does (the layers, their places and brightness, undo, the status bar). The slow
// work comes from a test stream that waits on every read and write, or from a progress hook that waits
// on every step of the channel work.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "app/main_window.h"
#include "app/picture_test_util.h"
#include "app/statusprogress.h"
#include "app/view_widget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "layers/iechannelmerge.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"
#include "proc/registration/channel_registration.h"
#include "slow_stream.h"

using apptest::Noise;
using apptest::SamePixels;
using apptest::Slurp;

namespace {

// A detailed, smooth pattern with each channel moved by its own amount, so that Auto Align finds moves
// (noise channels have nothing in common to register).
std::unique_ptr<TIEBitmap> ChannelsOutOfRegister(int w, int h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  const int dx[3] = {6, 0, -9}, dy[3] = {-4, 0, 3};  // red, green, blue
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->Scanline(y);
    for (int c = 0; c < 3; ++c)
      for (int x = 0; x < w; ++x) {
        const double u = x + dx[c], v = y + dy[c];
        const double s = std::sin(u * 0.05) * std::cos(v * 0.07) + 0.5 * std::sin((u + 2 * v) * 0.013) +
                         0.3 * std::sin(u * 0.19 + std::cos(v * 0.11) * 3);
        row[x * 3 + (2 - c)] = static_cast<uint8_t>(std::clamp(128 + 70 * s, 0.0, 255.0));
      }
  }
  return b;
}

// What a cancelled command must leave as it was: the working view's layers (pixels, places,
// brightness), the caption, every status-bar panel and the undo and redo commands.
struct WindowState {
  std::vector<std::unique_ptr<TIEBitmap>> pixels;
  std::vector<std::array<int, 3>> layers;  // x, y, brightness
  QString title;
  QStringList panels;
  bool canUndo = false, canRedo = false;
  QString undoText;

  static WindowState Of(MainWindow& f) {
    WindowState s;
    TIEView& view = f.IEView1->View();
    for (int i = 0; i < view.LayersCount(); ++i) {
      auto copy = std::make_unique<TIEBitmap>();
      copy->Assign(view.GetLayer(i)->Bitmap());
      s.pixels.push_back(std::move(copy));
      const int brightness = IEIsChannelStack(view) ? IEChannelBrightness(view, i) : 0;
      s.layers.push_back({view.GetLayer(i)->PosX(), view.GetLayer(i)->PosY(), brightness});
    }
    s.title = f.windowTitle();
    for (int i = 0; i < f.StatusBar1->PanelCount(); ++i) s.panels << f.StatusBar1->PanelText(i);
    s.canUndo = f.UndoAction->isEnabled();
    s.canRedo = f.RedoAction->isEnabled();
    s.undoText = f.UndoAction->text();
    return s;
  }

  // Empty when the same; otherwise what differs.
  QString DifferenceFrom(const WindowState& o) const {
    if (layers != o.layers) return "the layers, their places or brightness";
    for (size_t i = 0; i < pixels.size(); ++i)
      if (!SamePixels(*pixels[i], *o.pixels[i])) return QString("the pixels of layer %1").arg(i);
    if (title != o.title) return "the caption";
    if (panels != o.panels) return "the status bar: " + o.panels.join(" | ") + " -> " + panels.join(" | ");
    if (canUndo != o.canUndo || canRedo != o.canRedo || undoText != o.undoText) return "undo or redo";
    return {};
  }
};

}  // namespace

class WindowProgressTest : public QObject {
  Q_OBJECT

  std::unique_ptr<apptest::TWorkingFolder> fDir;
  std::unique_ptr<MainWindow> fForm;
  QStringList fErrors;

  MainWindow& Start() {
    auto girl = Noise(120, 90, 1);
    TIEIO::CreateFromBitmap(girl.get())->SaveToFile("girl.png");
    QFile::rename("girl.png", "girl.jpg");  // content decides the format
    fForm = std::make_unique<MainWindow>();
    fForm->ShowException = [this](const QString& m) { fErrors << m; };
    fForm->ShowWarning = [this](const QString& m) { fErrors << m; };
    fForm->AskSaveOptions = [](auto&) { return true; };
    fForm->show();
    if (!QTest::qWaitForWindowExposed(fForm.get())) qWarning("the window was not exposed");
    return *fForm;
  }

  void UseSlowStreams(std::chrono::microseconds delay) {
    fForm->MakeIO = [delay] {
      auto io = std::make_unique<testutil::SlowIO>();
      io->delay = delay;
      return std::unique_ptr<TIEIO>(std::move(io));
    };
  }

  // Clicks the status bar's Cancel once it shows progress; fPendingTask receives the task it showed.
  void CancelWhenProgressShows() {
    auto task = std::make_shared<QString>();
    auto* poll = new QTimer(fForm.get());
    *fCancelPending = true;
    connect(poll, &QTimer::timeout, this, [this, poll, task] {
      TStatusProgress* p = fForm->Progress1;
      if (p->isVisible() && p->Percent() > 0) {
        *task = p->Task();
        poll->stop();
        poll->deleteLater();
        QTest::mouseClick(p->CancelButton(), Qt::LeftButton);
        *fCancelPending = false;
      }
    });
    poll->start(20);
    fPendingTask = task;
  }
  std::shared_ptr<QString> fPendingTask;
  // Whether a cancel is armed and not yet clicked.
  std::shared_ptr<std::atomic<bool>> fCancelPending = std::make_shared<std::atomic<bool>>(false);

  // Each step of the channel work waits a little, and while a cancel is armed the work waits for it at
  // its progress step (15 seconds at most, for a loaded machine): engine work that shares its rows with a
  // helper thread would otherwise finish on the helper before the progress shows. The progress seen is kept.
  std::shared_ptr<std::vector<int>> SlowChannelWork() {
    auto seen = std::make_shared<std::vector<int>>();
    fForm->OnChannelWorkProgress = [seen, pending = fCancelPending](int percent) {
      seen->push_back(percent);
      QThread::msleep(8);
      for (int i = 0; i < 1500 && *pending; ++i) QThread::msleep(10);
    };
    return seen;
  }

  // The number of steps Undo can take back, found by undoing them all and redoing them all again.
  static int UndoDepth(MainWindow& f) {
    int n = 0;
    for (; f.UndoAction->isEnabled(); ++n) f.UndoClick();
    for (int i = 0; i < n; ++i) f.RedoClick();
    return n;
  }

  // Runs a channel command twice: cancelled once its progress shows, which must leave the window as it
  // was, then to its end.
  void CancelThenRun(QPushButton* command, const QString& task) {
    MainWindow& f = *fForm;
    const WindowState before = WindowState::Of(f);
    const int depth = UndoDepth(f);
    auto seen = SlowChannelWork();
    CancelWhenProgressShows();
    QTest::mouseClick(command, Qt::LeftButton);
    QCOMPARE(*fPendingTask, task);
    QVERIFY(!f.Progress1->isVisible());
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
    QString steps;
    for (int v : *seen) steps += " " + QString::number(v);
    QVERIFY2(!seen->empty() && seen->back() < 100,
             qPrintable("the work was not stopped; progress seen:" + steps));
    const QString changed = WindowState::Of(f).DifferenceFrom(before);
    QVERIFY2(changed.isEmpty(), qPrintable("a cancel changed " + changed));
    QVERIFY(command->isEnabled());
    QCOMPARE(UndoDepth(f), depth);
    QVERIFY(WindowState::Of(f).DifferenceFrom(before).isEmpty());

    seen->clear();
    QTest::mouseClick(command, Qt::LeftButton);
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
    QVERIFY(!f.Progress1->isVisible());
    QVERIFY(!seen->empty());
    QCOMPARE(seen->back(), 100);
    QVERIFY(std::is_sorted(seen->begin(), seen->end()));
    f.OnChannelWorkProgress = nullptr;
  }

 private slots:
  void init() {
    fDir = std::make_unique<apptest::TWorkingFolder>();
    QVERIFY(fDir->isValid());
    fErrors.clear();
  }

  void cleanup() {
    fForm.reset();
    fDir.reset();
    QVERIFY2(QApplication::overrideCursor() == nullptr, "the busy cursor was left on");
  }

  void cancelledOpenLeavesThePreviousPicture() {
    MainWindow& f = Start();
    QCOMPARE(f.AFilename, QString("girl.jpg"));
    auto big = Noise(1000, 1000, 2);
    const QString bigFile = fDir->filePath("big.png");
    TIEIO::CreateFromBitmap(big.get())->SaveToFile(bigFile.toStdString());
    auto before = std::make_unique<TIEBitmap>();
    before->Assign(f.ieBitmapRGB.get());
    const QString title = f.windowTitle();

    UseSlowStreams(std::chrono::milliseconds(3));
    CancelWhenProgressShows();
    f.OpenPictureDialog1->Runner = [bigFile](TPictureDialog& d) {
      d.SetFileName(bigFile);
      return true;
    };
    QTest::mouseClick(f.Open1, Qt::LeftButton);
    QVERIFY2(fPendingTask->startsWith("Loading"), qPrintable(*fPendingTask));
    QVERIFY(!f.Progress1->isVisible());
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
    QCOMPARE(f.AFilename, QString("girl.jpg"));
    QCOMPARE(f.windowTitle(), title);
    QCOMPARE(f.StatusBar1->PanelText(1), QString("girl.jpg"));
    QVERIFY(SamePixels(*f.ieBitmapRGB, *before));
    QVERIFY(SamePixels(*f.IEViewOriginal1->View().IEBitmap(), *before));
    QVERIFY(f.GetRGBChannels1->isEnabled());

    // The same open, not cancelled, shows the big picture.
    UseSlowStreams(std::chrono::microseconds(0));
    QTest::mouseClick(f.Open1, Qt::LeftButton);
    QCOMPARE(f.AFilename, bigFile);
    QVERIFY(SamePixels(*f.ieBitmapRGB, *big));
  }

  void cancelledSaveLeavesTheOldFile() {
    MainWindow& f = Start();
    // A large picture to save: open it first (quickly), then save it slowly over an existing file.
    auto big = Noise(1000, 1000, 3);
    const QString bigFile = fDir->filePath("big.png");
    TIEIO::CreateFromBitmap(big.get())->SaveToFile(bigFile.toStdString());
    f.OpenPictureFile(bigFile);
    QCOMPARE(f.AFilename, bigFile);
    const QString target = fDir->filePath("out.png");
    auto old = Noise(20, 10, 4);
    TIEIO::CreateFromBitmap(old.get())->SaveToFile(target.toStdString());
    const std::string oldBytes = Slurp(target);
    const QString title = f.windowTitle();

    UseSlowStreams(std::chrono::milliseconds(10));
    CancelWhenProgressShows();
    f.SavePictureDialog1->Runner = [target](TPictureDialog& d) {
      d.SetFileName(target);
      return true;
    };
    QTest::mouseClick(f.SaveAs1, Qt::LeftButton);
    QVERIFY2(fPendingTask->startsWith("Saving"), qPrintable(*fPendingTask));
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
    QCOMPARE(Slurp(target), oldBytes);
    QCOMPARE(QDir(fDir->path()).entryList({"*out*"}, QDir::Files | QDir::Hidden), QStringList{"out.png"});
    QCOMPARE(f.windowTitle(), title);
    QVERIFY(SamePixels(*f.ieBitmapRGB, *big));

    // Not cancelled, the save replaces the file with the picture.
    UseSlowStreams(std::chrono::microseconds(0));
    QTest::mouseClick(f.SaveAs1, Qt::LeftButton);
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
    TIEBitmap back;
    QVERIFY(TIEIO::CreateFromBitmap(&back)->LoadFromFile(target.toStdString(), true));
    QVERIFY(SamePixels(back, *big));
  }

  void cancelledGetRGBChannelsLeavesThePicture() {
    MainWindow& f = Start();
    auto picture = Noise(900, 700, 5);
    const QString file = fDir->filePath("noise.png");
    TIEIO::CreateFromBitmap(picture.get())->SaveToFile(file.toStdString());
    f.OpenPictureFile(file);
    QCOMPARE(f.AFilename, file);
    QVERIFY(f.GetRGBChannels1->isEnabled());

    CancelThenRun(f.GetRGBChannels1, "Getting the RGB channels");
    TIEView& view = f.IEView1->View();
    QVERIFY(IEIsChannelStack(view));
    auto expected = IEMakeChannelBitmaps(*picture);
    for (int i = 0; i < 3; ++i) QVERIFY(SamePixels(*view.GetLayer(i)->Bitmap(), *expected[i]));
    QVERIFY(f.UndoAction->isEnabled());

    // Reset builds the channels again through the same work, and is cancelled the same way.
    f.NudgeCurrentLayer(13, 0);
    f.Brightness1->setValue(30);
    CancelThenRun(f.Reset1, "Getting the RGB channels");
    QCOMPARE(view.GetLayer(view.LayersCurrent())->PosX(), 0);
    QCOMPARE(IEChannelBrightness(view, view.LayersCurrent()), 0);
  }

  void cancelledCombineLeavesTheLayers() {
    MainWindow& f = Start();
    auto picture = Noise(900, 700, 6);
    const QString file = fDir->filePath("noise.png");
    TIEIO::CreateFromBitmap(picture.get())->SaveToFile(file.toStdString());
    f.OpenPictureFile(file);
    QTest::mouseClick(f.GetRGBChannels1, Qt::LeftButton);
    TIEView& view = f.IEView1->View();
    QVERIFY(IEIsChannelStack(view));
    // Moved and brightened channels, as the user leaves them before Combine.
    f.NudgeCurrentLayer(5, -2);
    f.Brightness1->setValue(-40);
    TIEView expected;
    IEBuildChannelLayers(expected, *picture);
    TIELayer* moved = expected.GetLayer(view.LayersCurrent());
    moved->SetPosX(5);
    moved->SetPosY(-2);
    IESetChannelBrightness(expected, view.LayersCurrent(), -40);
    expected.LayersMergeAll(false);

    CancelThenRun(f.CombineChannels1, "Combining the channels");
    QCOMPARE(view.LayersCount(), 1);
    // The layers are merged where they lie: the move widens the picture.
    QCOMPARE(view.GetLayer(0)->Bitmap()->Width(), 905);
    QCOMPARE(view.GetLayer(0)->Bitmap()->Height(), 702);
    QVERIFY(SamePixels(*view.GetLayer(0)->Bitmap(), *expected.GetLayer(0)->Bitmap()));
    QVERIFY(SamePixels(*f.PictureToSave(), *expected.GetLayer(0)->Bitmap()));
    // Undo gives the moved channel layers back.
    f.UndoClick();
    QVERIFY(IEIsChannelStack(view));
    QCOMPARE(view.GetLayer(view.LayersCurrent())->PosX(), 5);
  }

  void cancelledAutoAlignLeavesTheLayers() {
    MainWindow& f = Start();
    auto picture = ChannelsOutOfRegister(900, 700);
    const QString file = fDir->filePath("pattern.png");
    TIEIO::CreateFromBitmap(picture.get())->SaveToFile(file.toStdString());
    f.OpenPictureFile(file);
    QTest::mouseClick(f.GetRGBChannels1, Qt::LeftButton);
    TIEView& view = f.IEView1->View();
    QVERIFY(f.AutoAlign1->isEnabled());
    const TIERegistration r = IERegisterChannels(*picture);
    QVERIFY(r.Ok);

    CancelThenRun(f.AutoAlign1, "Aligning the channels");
    QCOMPARE(view.GetLayer(2)->PosX(), r.Moves[iecRed].DX);  // the red layer
    QCOMPARE(view.GetLayer(2)->PosY(), r.Moves[iecRed].DY);
    QCOMPARE(view.GetLayer(0)->PosX(), r.Moves[iecBlue].DX);  // the blue layer
    QCOMPARE(view.GetLayer(0)->PosY(), r.Moves[iecBlue].DY);
    QVERIFY(f.StatusBar1->PanelText(3).startsWith("Auto Align: red moved"));
  }
};

int main(int argc, char** argv) {
  IERegisterFormats();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  WindowProgressTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_progress_test.moc"
