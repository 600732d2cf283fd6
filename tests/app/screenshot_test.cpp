// Runs the real window on a display (a virtual one under xvfb-run) on the real start-up picture
// girl.jpg, works through the channel workflow as a user would (Get RGB Channels, drag the red channel
// out of register, brighten it) and saves a picture of the window to the file named on the command line
// (the test writes into the build folder; the update-screenshot target refreshes docs/screenshot.png).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/main_window.h"
#include "app/thumbnail_strip.h"
#include "app/view_widget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "layers/ieview.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "screenshot: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: app_screenshot_test <output.png>");
  IERegisterFormats();
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);

  QTemporaryDir dir;
  if (!dir.isValid()) return Fail("no temporary folder");
  const QString oldCwd = QDir::currentPath();
  QDir::setCurrent(dir.path());
  if (!QFile::copy(QString(RGBCHAN_SOURCE_DIR) + "/girl.jpg", dir.filePath("girl.jpg")))
    return Fail("could not copy girl.jpg");

  int result = 0;
  {
    MainWindow form;
    QStringList errors;
    form.ShowException = [&](const QString& m) { errors << m; };
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return Fail("the window never showed");
    QTest::qWait(100);

    QTest::mouseClick(form.GetRGBChannels1, Qt::LeftButton);
    QTest::qWait(50);

    TIEViewWidget* view = form.IEView1;
    TIEBitmap* b0 = view->View().GetLayer(0)->Bitmap();
    const QPointF from(b0->Width() * 0.5, b0->Height() * 0.5);
    const QPointF by(b0->Width() * 0.06, b0->Height() * 0.04);
    const QPoint p0 = view->BitmapToWidget(from).toPoint();
    const QPoint p1 = view->BitmapToWidget(from + by).toPoint();
    QWidget* surface = view->viewport();
    QTest::mousePress(surface, Qt::LeftButton, {}, p0);
    for (int i = 1; i <= 8; ++i) {
      QTest::mouseMove(surface, p0 + (p1 - p0) * i / 8);
      QTest::qWait(10);
    }
    QTest::mouseRelease(surface, Qt::LeftButton, {}, p1);
    QTest::qWait(50);
    form.Brightness1->setValue(25);
    QTest::qWait(200);

    if (view->View().LayersCount() != 3) result = Fail("Get RGB Channels made no layers");
    if (view->View().GetLayer(2)->PosX() == 0) result = Fail("the red layer did not move");
    if (!errors.isEmpty()) result = Fail(qPrintable("error shown: " + errors.join("; ")));

    const QPixmap shot = form.grab();
    QDir().mkpath(QFileInfo(out).absolutePath());
    if (!shot.save(out, "PNG")) result = Fail("could not save the screenshot");
  }
  QDir::setCurrent(oldCwd);
  if (result == 0) std::printf("screenshot written to %s\n", qPrintable(out));
  return result;
}
