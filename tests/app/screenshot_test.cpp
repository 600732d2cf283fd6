// Runs the real window on a display (a virtual one under xvfb-run), works through the channel workflow
// as a user would (Get RGB Channels, pick the red channel, drag it out of register, brighten it) and
// saves a picture of the window to the file named on the command line.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/Unit1.h"
#include "app/iemview.h"
#include "app/ieviewwidget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "layers/ieview.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "screenshot: %s\n", what);
  return 1;
}

// girl.jpg for the working folder: a real photograph from the shared pictures when they are there,
// otherwise a colourful gradient made here.
bool MakeGirl(const QString& path) {
  TIEBitmap bmp;
  auto io = TIEIO::CreateFromBitmap(&bmp);
  const QString photo = QString(RGBCHAN_SHARED_DIR) + "/pictures/coffee.png";
  if (!QFileInfo::exists(photo) || !io->LoadFromFile(photo.toStdString(), true) || bmp.IsEmpty()) {
    bmp.Allocate(480, 360, ie24RGB);
    for (int y = 0; y < 360; ++y) {
      auto* row = reinterpret_cast<TRGB*>(bmp.Scanline(y));
      for (int x = 0; x < 480; ++x) {
        const int dx = x - 240, dy = y - 180;
        row[x] = CreateRGB(uint8_t(x * 255 / 480), uint8_t(y * 255 / 360),
                           uint8_t(std::min(255, (dx * dx + dy * dy) / 200)));
      }
    }
  }
  bmp.SetPixelFormat(ie24RGB);
  io->SaveToFile(path.toStdString(), 0);
  return QFileInfo::exists(path);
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
  if (!MakeGirl(dir.filePath("girl.jpg"))) return Fail("could not write girl.jpg");

  int result = 0;
  {
    TForm1 form;
    QStringList errors;
    form.ShowException = [&](const QString& m) { errors << m; };
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return Fail("the window never showed");
    QTest::qWait(100);

    QTest::mouseClick(form.GetRGBChannels1, Qt::LeftButton);
    QTest::qWait(50);
    // The red thumbnail may sit below the strip's fold: the keyboard reaches it as a user would.
    form.IEMView1->setFocus();
    QTest::keyClick(form.IEMView1, Qt::Key_End);
    QTest::qWait(50);

    TIEViewWidget* view = form.IEView1;
    TIEBitmap* b0 = view->View().GetLayer(0)->Bitmap();
    const QPointF from(b0->Width() * 0.5, b0->Height() * 0.5);
    const QPointF by(b0->Width() * 0.06, b0->Height() * 0.04);
    const QPoint p0 = view->BitmapToWidget(from).toPoint();
    const QPoint p1 = view->BitmapToWidget(from + by).toPoint();
    QTest::mousePress(view, Qt::LeftButton, {}, p0);
    for (int i = 1; i <= 8; ++i) {
      QTest::mouseMove(view, p0 + (p1 - p0) * i / 8);
      QTest::qWait(10);
    }
    QTest::mouseRelease(view, Qt::LeftButton, {}, p1);
    QTest::qWait(50);
    form.Brightness1->setValue(25);
    QTest::qWait(200);

    if (view->View().LayersCount() != 3) result = Fail("Get RGB Channels made no layers");
    if (view->View().GetLayer(2)->PosX() == 0) result = Fail("the red layer did not move");
    if (!errors.isEmpty()) result = Fail(qPrintable("error shown: " + errors.join("; ")));

    const QPixmap shot = form.grab();
    QDir().mkpath(QFileInfo(out).absolutePath());
    if (shot.size() != QSize(922, 538)) result = Fail("the window is not 922 x 538");
    if (!shot.save(out, "PNG")) result = Fail("could not save the screenshot");
  }
  QDir::setCurrent(oldCwd);
  if (result == 0) std::printf("screenshot written to %s\n", qPrintable(out));
  return result;
}
