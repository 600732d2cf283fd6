// Long engine work in the window: the status-bar progress appears only for work that lasts, follows the
// engine's progress events, and Cancel stops a slow load or save through the engine's stop request with
// nothing changed; meanwhile the event loop keeps running and other input is held back.
#include "app/enginework.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <fstream>
#include <random>
#include <sstream>

#include "app/picture_test_util.h"
#include "app/picturework.h"
#include "app/statusprogress.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "slow_stream.h"

using apptest::Noise;
using apptest::SamePixels;
using apptest::Slurp;

// Each private slot below runs between init and cleanup, so every case gets a fresh window, folder
// and progress bar; TEngineWork::Run keeps the event loop turning, which is what lets the timers
// set up before Run fire during the work.
class EngineWorkTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> fDir;
  // fWindow owns the status bar, the progress widget and the Other button, so the raw pointers
  // below are valid only from init until cleanup resets it.
  std::unique_ptr<QWidget> fWindow;
  QStatusBar* fStatus = nullptr;
  TStatusProgress* fProgress = nullptr;
  QPushButton* fOther = nullptr;  // another command of the window

  QString File(const char* name) const { return fDir->filePath(name); }

  // Clicks Cancel as soon as the bar shows a percentage above 0, and notes what it saw then.
  struct CancelWhenShown {
    bool shown = false;
    int percent = 0;
    QString task;
  };
  // Polls every 20 ms on the event loop that Run keeps alive; the first tick that sees the bar
  // with a percentage above 0 records it, stops and deletes the timer, then clicks Cancel. seen is
  // captured by reference and must outlive the work; a timer that never fires dies with fWindow.
  void CancelOnceProgressShows(CancelWhenShown& seen) {
    auto* poll = new QTimer(fWindow.get());
    connect(poll, &QTimer::timeout, this, [this, poll, &seen] {
      if (fProgress->isVisible() && fProgress->Percent() > 0) {
        seen = {true, fProgress->Percent(), fProgress->Task()};
        // The timer is stopped before the click so Cancel is clicked once; deleteLater defers the
        // deletion until control returns to the event loop, because the timer is still inside its
        // own timeout slot.
        poll->stop();
        poll->deleteLater();
        QTest::mouseClick(fProgress->CancelButton(), Qt::LeftButton);
      }
    });
    poll->start(20);
  }

 private slots:
  void init() {
    fDir = std::make_unique<QTemporaryDir>();
    QVERIFY(fDir->isValid());
    fWindow = std::make_unique<QWidget>();
    fWindow->resize(600, 200);
    fOther = new QPushButton("Other", fWindow.get());
    fStatus = new QStatusBar(fWindow.get());
    // Puts the status bar along the bottom of the 600 by 200 window, clear of the Other button in
    // the top-left corner.
    fStatus->setGeometry(0, 170, 600, 25);
    fProgress = new TStatusProgress(fStatus);
    fStatus->addPermanentWidget(fProgress);
    fWindow->show();
    // Clicks sent to a window that is not yet exposed could be lost, so every case starts only
    // once it is shown.
    QVERIFY(QTest::qWaitForWindowExposed(fWindow.get()));
  }

  // The window goes first, then the checks that no case left a busy cursor or work marked busy
  // behind for the next one.
  void cleanup() {
    fWindow.reset();
    QVERIFY2(QApplication::overrideCursor() == nullptr, "the busy cursor was left on");
    QVERIFY(!TEngineWork::Busy());
    fDir.reset();
  }

  void slowSaveShowsProgressAndCancelKeepsTheOldFile() {
    const QString target = File("picture.png");
    auto old = Noise(40, 30, 1);
    // A small older file at the target lets the end of the case prove the cancelled save left it
    // byte for byte.
    TIEIO::CreateFromBitmap(old.get())->SaveToFile(target.toStdString());
    const std::string before = Slurp(target);
    QVERIFY(!before.empty());

    // 1000 by 1000 noise does not compress, so the save takes many stream calls at 10 ms each,
    // long enough for the bar to appear and Cancel to land mid-save.
    auto picture = Noise(1000, 1000, 2);
    testutil::SlowIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.delay = std::chrono::milliseconds(10);
    CancelWhenShown seen;
    CancelOnceProgressShows(seen);
    // The event loop goes on: timers fire, and a click on another command is held back.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start(10);
    QSignalSpy otherClicks(fOther, &QPushButton::clicked);
    QTimer::singleShot(100, this, [this] { QTest::mouseClick(fOther, Qt::LeftButton); });

    TEngineWork work(fProgress);
    // Watch ties io's progress and stop to the control; returning !io.Aborting() makes a save
    // ended by the stop request count as not finished.
    const TEngineWorkOutcome outcome = work.Run("Saving picture.png", [&](TEngineWorkControl& c) {
      c.Watch(io);
      io.SaveToFile(target.toStdString(), 0);
      return !io.Aborting();
    });
    QCOMPARE(outcome, TEngineWorkOutcome::Cancelled);
    QVERIFY(seen.shown);
    QVERIFY(seen.percent > 0 && seen.percent < 100);
    QVERIFY(seen.task.startsWith("Saving picture.png"));
    QVERIFY2(ticks >= 20, qPrintable(QString("only %1 timer ticks during the save").arg(ticks)));
    QCOMPARE(otherClicks.count(), 0);
    QVERIFY(!fProgress->isVisible());
    QVERIFY(!io.OnProgress);  // the engine object gets its own handler back
    // The old file is untouched and the save left no temporary file beside it.
    QCOMPARE(Slurp(target), before);
    // Listing hidden files too catches a temporary file the save might have left beside the
    // target.
    QCOMPARE(QDir(fDir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"picture.png"});
  }

  void slowLoadShowsProgressAndCancelLeavesThePictureAlone() {
    const QString file = File("big.png");
    auto big = Noise(1000, 1000, 3);
    TIEIO::CreateFromBitmap(big.get())->SaveToFile(file.toStdString());
    // What the window does: load into a fresh bitmap and take it only when the load completed.
    auto shown = Noise(50, 40, 4);
    auto shownBefore = std::make_unique<TIEBitmap>();
    shownBefore->Assign(shown.get());
    auto loading = std::make_unique<TIEBitmap>();
    testutil::SlowIO io;
    io.SetAttachedIEBitmap(loading.get());
    io.delay = std::chrono::milliseconds(3);
    CancelWhenShown seen;
    CancelOnceProgressShows(seen);

    TEngineWork work(fProgress);
    const TEngineWorkOutcome outcome = work.Run("Loading big.png", [&](TEngineWorkControl& c) {
      c.Watch(io);
      return io.LoadFromFile(file.toStdString(), true);
    });
    QCOMPARE(outcome, TEngineWorkOutcome::Cancelled);
    QVERIFY(seen.shown);
    QVERIFY(seen.percent > 0 && seen.percent < 100);
    QVERIFY(io.Aborting());
    // Mirrors the window: the loaded bitmap is taken only on Finished, so after a cancel shown
    // must equal shownBefore.
    if (outcome == TEngineWorkOutcome::Finished) shown->Assign(loading.get());
    QCOMPARE(shown->Width(), shownBefore->Width());
    for (int y = 0; y < shown->Height(); ++y)
      QVERIFY(std::memcmp(shown->Scanline(y), shownBefore->Scanline(y), size_t(shown->Width()) * 3) == 0);

    // Without a cancel the same slow load completes and the bar is gone afterwards.
    io.delay = std::chrono::microseconds(300);
    const TEngineWorkOutcome full = work.Run("Loading big.png", [&](TEngineWorkControl& c) {
      c.Watch(io);
      return io.LoadFromFile(file.toStdString(), true);
    });
    QCOMPARE(full, TEngineWorkOutcome::Finished);
    // A width of 1000 shows the whole picture arrived, not a piece of it.
    QCOMPARE(loading->Width(), 1000);
    QVERIFY(!fProgress->isVisible());
  }

  // A real pointer's click reaches the window first and the widget under the pointer after it: a click
  // on Cancel must get through that way too, while one on another command stays held back.
  void windowSystemClickReachesCancelOnly() {
    // Clicks go through the QWindow, so they arrive as window-system events and are routed to the
    // widget under the point, not sent straight to a widget.
    QWindow* window = fWindow->windowHandle();
    QVERIFY(window);
    // Maps a widget's centre into window coordinates, the form a click on the QWindow needs.
    auto at = [this](QWidget* w) { return w->mapTo(fWindow.get(), w->rect().center()); };
    QSignalSpy otherClicks(fOther, &QPushButton::clicked);
    // Other is clicked at 400 ms and Cancel at 600 ms; the work reports i / 3 percent every 10 ms
    // for up to 3 s, so the bar is showing by then.
    QTimer::singleShot(400, this, [&] { QTest::mouseClick(window, Qt::LeftButton, {}, at(fOther)); });
    QTimer::singleShot(600, this, [&] {
      QVERIFY(fProgress->isVisible());
      QTest::mouseClick(window, Qt::LeftButton, {}, at(fProgress->CancelButton()));
    });
    TEngineWork work(fProgress);
    const auto outcome = work.Run("Waiting", [](TEngineWorkControl& c) {
      // StopRequested is checked on every 10 ms step, so Cancel ends the loop within one step.
      for (int i = 0; i < 300 && !c.StopRequested(); ++i) {
        c.Report(i / 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return !c.StopRequested();
    });
    QCOMPARE(outcome, TEngineWorkOutcome::Cancelled);
    QCOMPARE(otherClicks.count(), 0);
  }

  // About 110 ms of work (11 reports, 10 ms apart) must stay below the point where the bar
  // appears; polling every 5 ms would catch even a brief showing.
  void shortWorkShowsNoProgress() {
    bool everShown = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] { everShown = everShown || fProgress->isVisible(); });
    poll.start(5);
    TEngineWork work(fProgress);
    const auto outcome = work.Run("Quick", [](TEngineWorkControl& c) {
      for (int p = 0; p <= 100; p += 10) {
        c.Report(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
    });
    QCOMPARE(outcome, TEngineWorkOutcome::Finished);
    QVERIFY(!everShown);
  }

  void escapeAndClosingAskTheWorkToStop() {
    // The first pass presses Escape, the second closes the window; each must cancel the work, and
    // the window must stay open afterwards.
    for (const bool close : {false, true}) {
      if (close)
        QTimer::singleShot(100, this, [this] { fWindow->close(); });
      else
        QTimer::singleShot(100, this, [this] { QTest::keyClick(fWindow.get(), Qt::Key_Escape); });
      TEngineWork work(fProgress);
      const auto outcome = work.Run("Waiting", [](TEngineWorkControl& c) {
        for (int i = 0; i < 500 && !c.StopRequested(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !c.StopRequested();
      });
      QCOMPARE(outcome, TEngineWorkOutcome::Cancelled);
      QVERIFY2(fWindow->isVisible(), "closing during work only cancels it");
    }
  }

  // An exception thrown inside the work leaves Run with its message intact, and no work stays
  // marked busy.
  void anErrorOfTheWorkReachesTheCaller() {
    TEngineWork work(fProgress);
    try {
      work.Run("Failing",
               [](TEngineWorkControl&) -> bool { throw std::runtime_error("Cannot open file \"x\""); });
      QFAIL("no exception");
    } catch (const std::runtime_error& e) {
      QCOMPARE(QString(e.what()), QString("Cannot open file \"x\""));
    }
    QVERIFY(!TEngineWork::Busy());
  }

  // The window's load: cancelled, it hands over no picture; finished, the file's picture.
  void pictureLoadHandsOverAPictureOnlyWhenItRanToItsEnd() {
    const QString file = File("big.png");
    auto big = Noise(1000, 1000, 5);
    TIEIO::CreateFromBitmap(big.get())->SaveToFile(file.toStdString());
    // The IO factory makes a fresh SlowIO for each call, handed back as a unique_ptr to the base
    // TIEIO; IEMakePlainIO is the undelayed factory used for the finished run.
    auto slowIO = [] {
      auto io = std::make_unique<testutil::SlowIO>();
      io->delay = std::chrono::milliseconds(3);
      return std::unique_ptr<TIEIO>(std::move(io));
    };
    CancelWhenShown seen;
    CancelOnceProgressShows(seen);
    TEngineWork work(fProgress);
    const TPictureLoad cancelled = LoadPictureInBackground(work, slowIO, file);
    QCOMPARE(cancelled.outcome, TEngineWorkOutcome::Cancelled);
    // The task text starts with "Loading " and the full path of the file.
    QVERIFY(seen.task.startsWith("Loading " + file));
    QVERIFY(!cancelled.picture);

    const TPictureLoad done = LoadPictureInBackground(work, IEMakePlainIO, file);
    QCOMPARE(done.outcome, TEngineWorkOutcome::Finished);
    QVERIFY(done.loaded);
    QVERIFY(done.picture && SamePixels(*done.picture, *big));
  }

  // The window's save: cancelled, the old file and the view's parameters stay; finished, the file
  // holds the picture and the parameters name it.
  void pictureSaveKeepsTheOldFileWhenCancelled() {
    const QString target = File("out.png");
    auto old = Noise(30, 20, 7);
    TIEIO::CreateFromBitmap(old.get())->SaveToFile(target.toStdString());
    const std::string before = Slurp(target);
    auto picture = Noise(1000, 1000, 8);
    TIEIO viewIO;
    // A filename already held by the view's IO shows whether a save updates the view's parameters:
    // a cancel keeps earlier.jpg, a finished save names the target.
    viewIO.OwnParams().SetFilename("earlier.jpg");
    auto slowIO = [] {
      auto io = std::make_unique<testutil::SlowIO>();
      io->delay = std::chrono::milliseconds(10);
      return std::unique_ptr<TIEIO>(std::move(io));
    };
    CancelWhenShown seen;
    CancelOnceProgressShows(seen);
    TEngineWork work(fProgress);
    const TPictureSave cancelled = SavePictureInBackground(work, slowIO, viewIO, *picture, target);
    QCOMPARE(cancelled.outcome, TEngineWorkOutcome::Cancelled);
    QVERIFY(!cancelled.saved);
    QCOMPARE(Slurp(target), before);
    QCOMPARE(QString::fromStdString(viewIO.OwnParams().Filename()), QString("earlier.jpg"));
    QCOMPARE(QDir(fDir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.png"});

    const TPictureSave done = SavePictureInBackground(work, IEMakePlainIO, viewIO, *picture, target);
    QCOMPARE(done.outcome, TEngineWorkOutcome::Finished);
    QVERIFY(done.saved);
    QCOMPARE(QString::fromStdString(viewIO.OwnParams().Filename()), target);
    TIEBitmap back;
    // Reading the file back and comparing pixels proves the finished save wrote the whole picture.
    QVERIFY(TIEIO::CreateFromBitmap(&back)->LoadFromFile(target.toStdString(), true));
    QVERIFY(SamePixels(back, *picture));
  }

  // The control is used alone, with no window or thread; within stage 1 of 3 and stage 2 of 3,
  // Percent is checked right after each Report.
  void stagesShareTheBar() {
    TEngineWorkControl c;
    c.SetStage(1, 3);
    c.Report(50);
    QCOMPARE(c.Percent(), 50);
    c.SetStage(2, 3);
    c.Report(100);
    QCOMPARE(c.Percent(), 100);
  }
};

int main(int argc, char** argv) {
  // Formats are registered before any case loads or saves a PNG.
  IERegisterFormats();
  QApplication app(argc, argv);
  // Closing the window in escapeAndClosingAskTheWorkToStop must not quit the application midway
  // through the run.
  QApplication::setQuitOnLastWindowClosed(false);
  EngineWorkTest test;
  // qExec runs each private slot in order, wrapped in init and cleanup.
  return QTest::qExec(&test, argc, argv);
}

#include "enginework_test.moc"
