// Long loads and saves in the window: after a moment the status bar shows the progress with Cancel,
// the window keeps answering, and a cancelled Open or Save As leaves everything as it was (the picture,
// the caption, the status bar, the old file). The slow work comes from a test stream that waits on
// every read and write.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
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
#include "layers/ieview.h"
#include "slow_stream.h"

using apptest::Noise;
using apptest::SamePixels;
using apptest::Slurp;

class WindowProgressTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> fDir;
  QString fOldCwd;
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
    connect(poll, &QTimer::timeout, this, [this, poll, task] {
      TStatusProgress* p = fForm->Progress1;
      if (p->isVisible() && p->Percent() > 0) {
        *task = p->Task();
        poll->stop();
        poll->deleteLater();
        QTest::mouseClick(p->CancelButton(), Qt::LeftButton);
      }
    });
    poll->start(20);
    fPendingTask = task;
  }
  std::shared_ptr<QString> fPendingTask;

 private slots:
  void init() {
    fDir = std::make_unique<QTemporaryDir>();
    QVERIFY(fDir->isValid());
    fOldCwd = QDir::currentPath();
    QDir::setCurrent(fDir->path());
    fErrors.clear();
  }

  void cleanup() {
    fForm.reset();
    QVERIFY2(QApplication::overrideCursor() == nullptr, "the busy cursor was left on");
    QDir::setCurrent(fOldCwd);
    fDir.reset();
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
};

int main(int argc, char** argv) {
  IERegisterFormats();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  WindowProgressTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_progress_test.moc"
