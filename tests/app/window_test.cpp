// The window driven as a user drives it: real buttons, the real track bar, mouse events on the working
// view and the thumbnail strip, on the offscreen platform. Each test runs in a fresh working folder, so
// "girl.jpg" is present only where a test puts it there.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cstring>
#include <memory>

#include "app/Unit1.h"
#include "app/dialogfilter.h"
#include "app/iemview.h"
#include "app/ieviewwidget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "layers/ieview.h"

namespace {

// A picture whose three channels differ everywhere, so a channel mix-up shows.
std::unique_ptr<TIEBitmap> MakePicture(int w, int h, int seed) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<TRGB*>(bmp->Scanline(y));
    for (int x = 0; x < w; ++x)
      row[x] = CreateRGB(uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x * 7 + y * 3 + seed) & 0xFF));
  }
  return bmp;
}

void WritePicture(const QString& path, int w, int h, int seed) {
  auto bmp = MakePicture(w, h, seed);
  auto io = TIEIO::CreateFromBitmap(bmp.get());
  io->SaveToFile(path.toStdString(), 0);
}

bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const size_t bytes = size_t(a.Width()) * IEBitsPerPixel(a.PixelFormat()) / 8;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Scanline(y), b.Scanline(y), bytes) != 0) return false;
  return true;
}

std::unique_ptr<TIEBitmap> CopyOf(TIEBitmap* src) {
  auto c = std::make_unique<TIEBitmap>();
  c->Assign(src);
  return c;
}

struct Enabled {
  bool open, reload, getRGB, align, combine, clear, saveAs, brightness, reset;
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> fDir;
  QString fOldCwd;
  std::unique_ptr<TForm1> fForm;
  QStringList fErrors;
  int fBrightnessRuns = 0;

  TIEView& View() { return fForm->IEView1->View(); }

  // A window on a working folder, with "girl.jpg" (120 x 90) when asked.
  TForm1& Start(bool withGirl, int w = 120, int h = 90) {
    if (withGirl) WritePicture("girl.jpg", w, h, 0);
    fForm = std::make_unique<TForm1>();
    fForm->ShowException = [this](const QString& m) { fErrors << m; };
    fForm->show();
    // Exposed, as on a screen: the views paint, and they fit their pictures while they do.
    if (!QTest::qWaitForWindowExposed(fForm.get())) qWarning("the window was not exposed");
    return *fForm;
  }

  void Check(const Enabled& e, const char* state) {
    const auto verify = [state](QWidget* w, bool want) {
      QVERIFY2(w->isEnabled() == want,
               qPrintable(QString("%1: %2 should be %3").arg(state, w->objectName(), want ? "on" : "off")));
    };
    verify(fForm->Open1, e.open);
    verify(fForm->Reload1, e.reload);
    verify(fForm->GetRGBChannels1, e.getRGB);
    verify(fForm->AlignLayers1, e.align);
    verify(fForm->CombineChannels1, e.combine);
    verify(fForm->Clear1, e.clear);
    verify(fForm->SaveAs1, e.saveAs);
    verify(fForm->Brightness1, e.brightness);
    verify(fForm->Reset1, e.reset);
    verify(fForm->Exit1, true);
    verify(fForm->Exit2, true);
  }

  void Click(QPushButton* b) {
    QVERIFY2(b->isEnabled(), qPrintable(b->objectName() + " is disabled"));
    QTest::mouseClick(b, Qt::LeftButton);
  }

  void ClickThumbnail(int idx) {
    const QRect r = fForm->IEMView1->ThumbnailRect(idx);
    QTest::mouseClick(fForm->IEMView1->viewport(), Qt::LeftButton, {}, r.center());
  }

  // Widget point of a bitmap position (the view stretches the small fixture, so one widget pixel is less
  // than one bitmap pixel and rounding never crosses a bitmap pixel).
  QPoint At(double bx, double by) { return fForm->IEView1->BitmapToWidget(QPointF(bx, by)).toPoint(); }

  void Drag(QPoint from, QPoint to) {
    QTest::mousePress(fForm->IEView1, Qt::LeftButton, {}, from);
    QTest::mouseMove(fForm->IEView1, (from + to) / 2);
    QTest::mouseMove(fForm->IEView1, to);
    QTest::mouseRelease(fForm->IEView1, Qt::LeftButton, {}, to);
  }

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

  void layoutFollowsTheFormDescription() {
    TForm1& f = Start(false);
    QCOMPARE(f.size(), QSize(922, 538));
    QCOMPARE(f.windowIcon().availableSizes().value(0), QSize(32, 32));
    QCOMPARE(f.font().family(), QString("Tahoma"));
    QCOMPARE(f.font().pixelSize(), 11);
    struct Row {
      QWidget* w;
      QRect geometry;
      const char* caption;
      const char* hint;
    };
    const Row rows[] = {
        {f.Open1, {11, 9, 75, 25}, "Open", "Open an image"},
        {f.Reload1, {92, 9, 75, 25}, "Reload", "Reload the image"},
        {f.GetRGBChannels1, {173, 9, 116, 25}, "Get RGB Channels", "Get the red, green and blue channels"},
        {f.AlignLayers1, {295, 9, 82, 25}, "Align Layers", "Align all layers to the same position"},
        {f.CombineChannels1, {383, 9, 107, 25}, "Combine Channels", "Combine the layers into an RGB image"},
        {f.Clear1, {496, 9, 75, 25}, "Clear", "Clear thumbnails and layers"},
        {f.SaveAs1, {577, 9, 75, 25}, "SaveAs...", "Save the image with a new filename"},
        {f.Exit1, {836, 10, 75, 25}, "Exit", "Exit to windows"},
        {f.Reset1, {751, 6, 75, 25}, "Reset", "Reset to original"},
        {f.Exit2, {836, 6, 75, 25}, "Exit", "Exit to windows"},
        {f.Brightness1, {62, 5, 659, 34}, nullptr, "Change the brightness of the selected color channel"},
    };
    for (const Row& r : rows) {
      QCOMPARE(r.w->geometry(), r.geometry);
      QCOMPARE(r.w->toolTip(), QString(r.hint));
      if (r.caption) QCOMPARE(static_cast<QPushButton*>(r.w)->text(), QString(r.caption));
    }
    QCOMPARE(f.Label2->text(), QString("Brightness"));
    QCOMPARE(f.Label2->pos(), QPoint(6, 8));
    QCOMPARE(f.BrightnessLabel1->text(), QString("0"));
    QCOMPARE(f.BrightnessLabel1->pos(), QPoint(727, 11));
    QCOMPARE(f.Brightness1->minimum(), -100);
    QCOMPARE(f.Brightness1->maximum(), 100);
    QCOMPARE(f.Brightness1->value(), 0);

    // Bands from top to bottom and columns from left to right.
    QCOMPARE(f.Panel1->height(), 41);
    QCOMPARE(f.Panel2->height(), 5);
    QCOMPARE(f.Panel2->Color(), formcolors::Gold());
    QCOMPARE(f.Panel5->height(), 41);
    QCOMPARE(f.Panel3->height(), 5);
    QCOMPARE(f.Panel3->Color(), formcolors::Gold());
    QCOMPARE(f.StatusBar1->height(), 19);
    QVERIFY(f.Panel2->mapTo(&f, QPoint()).y() == 41);
    QVERIFY(f.Panel5->mapTo(&f, QPoint()).y() < f.Panel3->mapTo(&f, QPoint()).y());
    QVERIFY(f.Panel3->mapTo(&f, QPoint()).y() + 5 == f.StatusBar1->mapTo(&f, QPoint()).y());
    QCOMPARE(f.Panel4->width(), 146);
    QCOMPARE(f.Splitter1->width(), 5);
    QCOMPARE(f.Splitter2->width(), 5);
    QCOMPARE(f.Panel6->width(), 142);
    QCOMPARE(f.Panel6->Color(), formcolors::Window());
    QCOMPARE(f.Splitter1->palette().color(QPalette::Window), formcolors::Gold());
    QVERIFY(f.MiddleSplitter()->opaqueResize());
    QCOMPARE(f.IEView1->width(), 922 - 146 - 5 - 5 - 142);
    QCOMPARE(f.HeaderControl1->SectionText(), QString("Original"));
    QCOMPARE(f.HeaderControl3->SectionText(), QString("Color Channels"));
    QCOMPARE(f.HeaderControl2->SectionText(), QString("Preview"));
    QCOMPARE(f.HeaderControl1->height(), 17);
    QCOMPARE(f.IEViewOriginal1->height(), 124);
    QCOMPARE(f.Preview1->height(), 124);
    QCOMPARE(f.IEMView1->GridWidth(), 1);
    QCOMPARE(f.IEMView1->ThumbnailsBorderWidth(), 0);
    QVERIFY(f.IEMView1->SoftShadow());
    QCOMPARE(f.IEMView1->ThumbnailsBackgroundSelected(), formcolors::BtnFace());
    QCOMPARE(f.IEView1->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(f.IEView1->View().MouseInteractLayers(), TIEMouseInteractLayers(mlMoveLayers));
    QCOMPARE(f.StatusBar1->PanelCount(), 4);
    const int widths[] = {300, 200, 125, 50};
    for (int i = 0; i < 4; ++i) QCOMPARE(f.StatusBar1->PanelWidth(i), widths[i]);
    QCOMPARE(f.SavePictureDialog1->DefaultExt(), QString("jpg"));
    QCOMPARE(f.OpenPictureDialog1->Filter(), f.SavePictureDialog1->Filter());
    QVERIFY(!f.OpenPictureDialog1->Filter().isEmpty());

    // The right-anchored Exit buttons follow the right edge; the working view takes the width.
    f.resize(1022, 538);
    QCoreApplication::processEvents();
    QCOMPARE(f.Exit1->x(), 936);
    QCOMPARE(f.Exit2->x(), 936);
    QCOMPARE(f.Panel4->width(), 146);
    QCOMPARE(f.Panel6->width(), 142);
  }

  void startWithoutGirlEnablesOnlyOpenAndSaveAs() {
    TForm1& f = Start(false);
    // The missing picture is reported like any error that ends a handler.
    QCOMPARE(fErrors.size(), 1);
    QCOMPARE(f.windowTitle(), QString("RGB Color Channels"));
    Check({true, false, false, false, false, false, true, false, false}, "start without girl.jpg");
    for (int i = 0; i < 4; ++i) QCOMPARE(f.StatusBar1->PanelText(i), QString());
    // The original and preview views stay blank: 1 x 1 in the background colour.
    QCOMPARE(f.IEViewOriginal1->View().IEBitmap()->Width(), 1);
    QCOMPARE(f.Preview1->View().IEBitmap()->Width(), 1);
  }

  void startWithGirlShowsItAndEnablesTheChannelCommands() {
    TForm1& f = Start(true);
    QCOMPARE(f.windowTitle(), QString("RGB Channels - girl.jpg"));
    QCOMPARE(f.StatusBar1->PanelText(0), QString());
    QCOMPARE(f.StatusBar1->PanelText(1), QString("girl.jpg"));
    Check({true, true, true, false, false, true, true, false, false}, "start with girl.jpg");
    QCOMPARE(f.ieBitmapRGB->Width(), 120);
    QVERIFY(SamePixels(*f.IEViewOriginal1->View().IEBitmap(), *f.ieBitmapRGB));
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *f.ieBitmapRGB));
    QVERIFY(fErrors.isEmpty());
  }

  void enablingRuleInEachState() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    Check({true, true, false, true, true, true, false, true, false}, "channels");
    f.Brightness1->setValue(20);
    Check({true, true, false, true, true, true, false, true, true}, "channels, brightness 20");
    f.Brightness1->setValue(0);
    Check({true, true, false, true, true, true, false, true, false}, "channels, brightness 0");
    Click(f.CombineChannels1);
    Check({true, true, true, false, false, true, true, false, false}, "combined");
    Click(f.GetRGBChannels1);
    Click(f.Clear1);
    Check({true, true, true, false, false, true, true, false, false}, "cleared");
    QFile::remove("girl.jpg");
    Click(f.Clear1);  // still enabled: the rule last ran while the file existed
    Check({true, false, false, false, false, false, true, false, false}, "file gone");
  }

  void getRGBChannelsBuildsTintedLayersAndThumbnails() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    QCOMPARE(View().LayersCount(), 3);
    const char* names[] = {"Blue Channel", "Green Channel", "Red Channel"};
    const TIERenderOperation ops[] = {ielNormal, ielOR, ielOR};
    for (int i = 0; i < 3; ++i) {
      TIELayer* l = View().GetLayer(i);
      QCOMPARE(QString::fromStdString(l->Name()), QString(names[i]));
      QCOMPARE(l->Operation(), ops[i]);
      QCOMPARE(l->PosX(), 0);
      QCOMPARE(l->PosY(), 0);
      QCOMPARE(l->Bitmap()->Width(), 120);
    }
    // Each layer keeps only its own component.
    const TRGB src = f.ieBitmapRGB->Pixels_ie24RGB(70, 40);
    QCOMPARE(View().GetLayer(0)->Bitmap()->Pixels_ie24RGB(70, 40), CreateRGB(0, 0, src.b));
    QCOMPARE(View().GetLayer(1)->Bitmap()->Pixels_ie24RGB(70, 40), CreateRGB(0, src.g, 0));
    QCOMPARE(View().GetLayer(2)->Bitmap()->Pixels_ie24RGB(70, 40), CreateRGB(src.r, 0, 0));
    QCOMPARE(f.IEMView1->ImageCount(), 3);
    QCOMPARE(f.IEMView1->SelectedImage(), 0);
    QCOMPARE(View().LayersCurrent(), 2);
    QCOMPARE(f.StatusBar1->PanelText(2), QString());
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *f.ieBitmapRGB));
    // The thumbnails show the tints: red thumbnail red only.
    const QImage red = f.IEMView1->Thumbnail(2);
    QVERIFY(!red.isNull());
    const QColor c = red.pixelColor(red.width() - 1, red.height() / 2);
    QCOMPARE(c.green(), 0);
    QCOMPARE(c.blue(), 0);
    QVERIFY(c.red() > 0);
    // The working view shows the composite of the layers (the fixture, nearest-neighbour scaled).
    const QImage shown = f.IEView1->DisplayImage();
    const QPoint p = At(70.5, 40.5) - f.IEView1->contentsRect().topLeft();
    QCOMPARE(shown.pixelColor(p), QColor(src.r, src.g, src.b));
  }

  void combineAfterGetRGBChannelsGivesTheLoadedPicture() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    Click(f.CombineChannels1);
    QCOMPARE(View().LayersCount(), 1);
    QCOMPARE(f.IEMView1->ImageCount(), 0);
    TIEBitmap* merged = View().GetLayer(0)->Bitmap();
    QCOMPARE(merged->PixelFormat(), ie24RGB);
    QVERIFY(SamePixels(*merged, *f.ieBitmapRGB));
  }

  void trackBarActsOnRedChannelAfterGetRGBChannels() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    QTest::keyClick(f.Brightness1, Qt::Key_PageUp);  // one page: +10, as a user moves it
    QCOMPARE(f.Brightness1->value(), 10);
    QCOMPARE(f.BrightnessLabel1->text(), QString("10"));
    for (TIEChannel ch : {iecRed, iecGreen, iecBlue}) {
      QCOMPARE(View().GetLayer(2)->Bitmap()->ChannelOffset(ch), 10);
      QCOMPARE(View().GetLayer(0)->Bitmap()->ChannelOffset(ch), 0);
      QCOMPARE(View().GetLayer(1)->Bitmap()->ChannelOffset(ch), 0);
    }
    QVERIFY(f.Reset1->isEnabled());
    f.Brightness1->setValue(-35);
    QCOMPARE(f.BrightnessLabel1->text(), QString("-35"));
    // The preview took the offset: the red component lowered by 35 and saturated at 0; the other layers'
    // components come through the OR unchanged, since the red layer's own green and blue stay at 0.
    const TRGB src = f.ieBitmapRGB->Pixels_ie24RGB(100, 10);
    const TRGB pv = f.Preview1->View().IEBitmap()->Pixels_ie24RGB(100, 10);
    QCOMPARE(int(pv.r), std::max(0, src.r - 35));
    QCOMPARE(pv.g, src.g);
  }

  void trackBarRaisesItsChangeOnlyForADifferentPosition() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(30);
    f.BrightnessLabel1->setText("marker");
    f.Brightness1->setValue(30);  // same position: nothing runs
    QCOMPARE(f.BrightnessLabel1->text(), QString("marker"));
    f.Brightness1->setValue(31);
    QCOMPARE(f.BrightnessLabel1->text(), QString("31"));
  }

  void thumbnailSelectionClearsTheOldLayersOffsets() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    ClickThumbnail(1);
    QCOMPARE(View().LayersCurrent(), 1);
    QCOMPARE(f.StatusBar1->PanelText(2), QString("Green Channel"));
    f.Brightness1->setValue(50);
    QCOMPARE(View().GetLayer(1)->Bitmap()->ChannelOffset(iecGreen), 50);
    ClickThumbnail(0);
    QCOMPARE(View().GetLayer(1)->Bitmap()->ChannelOffset(iecGreen), 0);
    QCOMPARE(View().GetLayer(1)->Bitmap()->ChannelOffset(iecRed), 0);
    QCOMPARE(f.Brightness1->value(), 0);
    QCOMPARE(f.BrightnessLabel1->text(), QString("0"));
    QCOMPARE(View().LayersCurrent(), 0);
    QCOMPARE(f.StatusBar1->PanelText(2), QString("Blue Channel"));
    QCOMPARE(f.IEMView1->SelectedImage(), 0);
    // The keyboard selects too.
    f.IEMView1->setFocus();
    QTest::keyClick(f.IEMView1, Qt::Key_Down);
    QCOMPARE(View().LayersCurrent(), 1);
  }

  void draggingALayerWidensThePreviewOnlyAfterTheNextBrightnessChange() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    auto before = CopyOf(f.Preview1->View().IEBitmap());
    Drag(At(50.5, 45.5), At(90.5, 45.5));
    TIELayer* red = View().GetLayer(2);
    QCOMPARE(red->PosX(), 40);
    QCOMPARE(red->PosY(), 0);
    QCOMPARE(View().GetLayer(1)->PosX(), 0);
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *before));
    QVERIFY(f.IEView1->statusTip().contains("40"));

    f.Brightness1->setValue(10);
    QCOMPARE(f.Preview1->View().IEBitmap()->Width(), 160);
    QCOMPARE(f.Preview1->View().IEBitmap()->Height(), 90);

    // A click where only the lower layers lie selects the green one: thumbnail and status follow.
    QTest::mouseClick(f.IEView1, Qt::LeftButton, {}, At(10.5, 45.5));
    QCOMPARE(View().LayersCurrent(), 1);
    QCOMPARE(f.IEMView1->SelectedImage(), 1);
    QCOMPARE(f.StatusBar1->PanelText(2), QString("Green Channel"));
    QCOMPARE(f.Brightness1->value(), 10);  // this path leaves the track bar alone

    Click(f.AlignLayers1);
    QCOMPARE(red->PosX(), 0);
    QCOMPARE(f.Preview1->View().IEBitmap()->Width(), 120);
  }

  void getRGBChannelsWithThreeLayersOnlyRerunsTheRule() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    View().GetLayer(2)->SetPosX(7);
    // Enabled by hand, so that its press can show that the rule ran and that nothing else happened.
    f.GetRGBChannels1->setEnabled(true);
    f.SaveAs1->setEnabled(true);
    Click(f.GetRGBChannels1);
    QCOMPARE(View().LayersCount(), 3);
    QCOMPARE(View().GetLayer(2)->PosX(), 7);
    QCOMPARE(f.IEMView1->ImageCount(), 3);
    QVERIFY(!f.GetRGBChannels1->isEnabled());
    QVERIFY(!f.SaveAs1->isEnabled());
  }

  void openKeepsOldLayersAndResetRebuildsThem() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(25);
    WritePicture(fDir->filePath("second.bmp"), 64, 48, 99);
    f.OpenPictureDialog1->Runner = [this](TPictureDialog& d) {
      d.SetFileName(fDir->filePath("second.bmp"));
      return true;
    };
    Click(f.Open1);
    QCOMPARE(f.windowTitle(), "RGB Color Channels - " + fDir->filePath("second.bmp"));
    QCOMPARE(f.StatusBar1->PanelText(0), fDir->path());
    QCOMPARE(f.StatusBar1->PanelText(1), QString("second.bmp"));
    QCOMPARE(View().LayersCount(), 3);
    QCOMPARE(View().GetLayer(0)->Bitmap()->Width(), 120);
    QVERIFY(!f.GetRGBChannels1->isEnabled());
    QCOMPARE(f.ieBitmapRGB->Width(), 64);
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *f.ieBitmapRGB));

    Click(f.Reset1);
    QCOMPARE(f.Brightness1->value(), 0);
    QCOMPARE(View().LayersCount(), 3);
    QCOMPARE(f.IEMView1->ImageCount(), 3);
    for (int i = 0; i < 3; ++i) QCOMPARE(View().GetLayer(i)->Bitmap()->Width(), 64);
    QCOMPARE(View().GetLayer(2)->Bitmap()->ChannelOffset(iecRed), 0);
    const TRGB src = f.ieBitmapRGB->Pixels_ie24RGB(10, 20);
    QCOMPARE(View().GetLayer(0)->Bitmap()->Pixels_ie24RGB(10, 20), CreateRGB(0, 0, src.b));
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *f.ieBitmapRGB));
    Click(f.CombineChannels1);
    QVERIFY(SamePixels(*View().GetLayer(0)->Bitmap(), *f.ieBitmapRGB));
  }

  void channelLayersStayInRegisterAfterABiggerPicture() {
    // The view fitted a big picture last; the small one's channel layers must still cover it exactly
    // rather than cascade as if the view had room to spare.
    TForm1& f = Start(true, 1200, 900);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(5);  // Reset is offered only away from 0
    f.IEView1->repaint();        // the big picture was on screen
    WritePicture(fDir->filePath("small.bmp"), 64, 48, 7);
    f.OpenPictureDialog1->Runner = [this](TPictureDialog& d) {
      d.SetFileName(fDir->filePath("small.bmp"));
      return true;
    };
    Click(f.Open1);
    Click(f.Reset1);
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(View().GetLayer(i)->PosX(), 0);
      QCOMPARE(View().GetLayer(i)->PosY(), 0);
    }
    Click(f.CombineChannels1);
    QVERIFY(SamePixels(*View().GetLayer(0)->Bitmap(), *f.ieBitmapRGB));
  }

  void saveAsWithoutExtensionWritesAJpeg() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    Click(f.CombineChannels1);
    QString preset;
    f.SavePictureDialog1->Runner = [&](TPictureDialog& d) {
      preset = d.FileName();
      d.SetFileName(fDir->filePath("result"));
      return true;
    };
    Click(f.SaveAs1);
    QCOMPARE(preset, QString("girl.jpg"));
    QFile out(fDir->filePath("result.jpg"));
    QVERIFY(out.open(QIODevice::ReadOnly));
    const QByteArray head = out.read(3);
    QCOMPARE(head, QByteArray("\xFF\xD8\xFF", 3));
    QCOMPARE(f.windowTitle(), QString("RGB Channels - girl.jpg"));
    QCOMPARE(f.StatusBar1->PanelText(1), QString("girl.jpg"));
    // The written picture reads back as the merged one, within JPEG's loss.
    TIEBitmap back;
    auto io = TIEIO::CreateFromBitmap(&back);
    QVERIFY(io->LoadFromFile(fDir->filePath("result.jpg").toStdString(), true));
    QCOMPARE(back.Width(), 120);
    const TRGB a = back.Pixels_ie24RGB(60, 45), b = f.ieBitmapRGB->Pixels_ie24RGB(60, 45);
    QVERIFY(std::abs(a.r - b.r) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.b - b.b) < 24);

    // A cancelled dialog still runs the rule and changes nothing else.
    f.SavePictureDialog1->Runner = [](TPictureDialog&) { return false; };
    f.Reset1->setEnabled(true);
    Click(f.SaveAs1);
    QVERIFY(!f.Reset1->isEnabled());
  }

  void loadErrorIsShownAndTheWindowStaysUsable() {
    TForm1& f = Start(true);
    QString name = fDir->filePath("missing.png");
    f.OpenPictureDialog1->Runner = [&](TPictureDialog& d) {
      d.SetFileName(name);
      return true;
    };
    Click(f.Open1);
    QCOMPARE(fErrors.size(), 1);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QCOMPARE(f.windowTitle(), QString("RGB Channels - girl.jpg"));  // the handler ended at the error
    // Next command works as usual.
    name = fDir->filePath("girl.jpg");
    Click(f.Open1);
    QCOMPARE(fErrors.size(), 1);
    QCOMPARE(f.windowTitle(), "RGB Color Channels - " + name);
    Click(f.GetRGBChannels1);
    QCOMPARE(View().LayersCount(), 3);
  }

  void errorGoesToAMessageBoxByDefault() {
    WritePicture("girl.jpg", 120, 90, 0);
    fForm = std::make_unique<TForm1>();  // its own report, not the test's
    TForm1& f = *fForm;
    f.show();
    QString shown;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      shown = box->text();
      box->accept();
    });
    f.OpenPictureDialog1->Runner = [this](TPictureDialog& d) {
      d.SetFileName(fDir->filePath("missing.bmp"));
      return true;
    };
    Click(f.Open1);
    QVERIFY2(shown.contains("missing.bmp"), qPrintable(shown));
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(f.Open1->isEnabled());
  }

  void clearKeepsThePictureForGetRGBChannels() {
    TForm1& f = Start(true);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(12);
    Click(f.Clear1);
    QCOMPARE(f.windowTitle(), QString("RGB Channels"));
    for (int i = 0; i < 4; ++i) QCOMPARE(f.StatusBar1->PanelText(i), QString());
    QCOMPARE(View().LayersCount(), 1);
    QCOMPARE(f.IEMView1->ImageCount(), 0);
    QCOMPARE(f.Brightness1->value(), 12);
    QCOMPARE(f.AFilename, QString("girl.jpg"));
    // The views keep their size, filled with the background colour.
    TIEBitmap* orig = f.IEViewOriginal1->View().IEBitmap();
    QCOMPARE(orig->Width(), 120);
    QCOMPARE(orig->Pixels_ie24RGB(5, 5), CreateRGB(255, 255, 255));
    Click(f.GetRGBChannels1);
    QCOMPARE(View().LayersCount(), 3);
    QCOMPARE(View().GetLayer(0)->Bitmap()->Width(), 120);
  }

  void reloadReadsTheFileAgainIntoTheOriginalOnly() {
    TForm1& f = Start(true);
    WritePicture("girl.jpg", 80, 60, 5);
    auto previewBefore = CopyOf(f.Preview1->View().IEBitmap());
    Click(f.Reload1);
    QCOMPARE(f.ieBitmapRGB->Width(), 80);
    QCOMPARE(f.IEViewOriginal1->View().IEBitmap()->Width(), 80);
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *previewBefore));
    QCOMPARE(f.windowTitle(), QString("RGB Color Channels - girl.jpg"));
  }

  void keyboardMouseAndDropAdditions() {
    TForm1& f = Start(true);
    // Window shortcuts reach only the active window.
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    WritePicture(fDir->filePath("dropped.bmp"), 50, 40, 3);
    int opens = 0;
    f.OpenPictureDialog1->Runner = [&](TPictureDialog&) {
      ++opens;
      return false;
    };
    QTest::keyClick(&f, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(opens, 1);
    int saves = 0;
    f.SavePictureDialog1->Runner = [&](TPictureDialog&) {
      ++saves;
      return false;
    };
    QTest::keyClick(&f, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(saves, 1);

    // Arrow keys nudge the current channel layer: 1 pixel, 10 with Shift.
    Click(f.GetRGBChannels1);
    f.IEView1->setFocus();
    QTest::keyClick(f.IEView1, Qt::Key_Right);
    QTest::keyClick(f.IEView1, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(View().GetLayer(2)->PosX(), 1);
    QCOMPARE(View().GetLayer(2)->PosY(), 10);
    QVERIFY(f.IEView1->statusTip().contains("Red Channel"));
    QVERIFY(f.IEView1->statusTip().contains("10"));
    QTest::keyClick(&f, Qt::Key_S, Qt::ControlModifier);  // Save As is disabled with three layers
    QCOMPARE(saves, 1);

    // A dropped picture file is opened as Open would.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(fDir->filePath("dropped.bmp"))});
    QDragEnterEvent enter(QPoint(400, 200), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&f, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(400, 200), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&f, &drop);
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
    QVERIFY(drop.isAccepted());
    QCOMPARE(f.ieBitmapRGB->Width(), 50);
    QCOMPARE(f.StatusBar1->PanelText(1), QString("dropped.bmp"));
    QCOMPARE(View().LayersCount(), 3);  // as with Open, the channel layers stay
  }

  void exitClosesTheWindow() {
    TForm1& f = Start(false);
    QVERIFY(f.isVisible());
    Click(f.Exit2);
    QVERIFY(!f.isVisible());
  }

  void statusFolderText_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("file");
    QTest::newRow("relative") << "girl.jpg"
                              << ""
                              << "girl.jpg";
    QTest::newRow("root") << "/pic.png"
                          << "/"
                          << "pic.png";
    QTest::newRow("folder") << "/photos/pic.png"
                            << "/photos"
                            << "pic.png";
    QTest::newRow("nested relative") << "a/b/c.png"
                                     << "a/b"
                                     << "c.png";
  }
  void statusFolderText() {
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QCOMPARE(IEStatusFolder(name), folder);
    QCOMPARE(IEStatusFileName(name), file);
  }

  void dialogFilterKeepsEveryEntry() {
    const std::string framework =
        "All (*.ien;*.tif;*.tiff)|*.ien;*.tif;*.tiff|Layered Image (*.ien)|*.ien|TIFF Image (*.tif)|*.tif|"
        "TIFF Images (*.tif)|*.tif|TIFF Images (*.tiff)|*.tiff";
    const QStringList q = IEDialogFilterToQt(framework);
    const QStringList want = {"All (*.ien *.tif *.tiff)", "Layered Image (*.ien)", "TIFF Image (*.tif)",
                              "TIFF Images (*.tif)", "TIFF Images (*.tiff)"};
    QCOMPARE(q, want);
  }

  void defaultExtension_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    QTest::newRow("none") << "/tmp/out"
                          << "/tmp/out.jpg";
    QTest::newRow("own") << "/tmp/out.png"
                         << "/tmp/out.png";
    QTest::newRow("dotted folder") << "/tmp/a.b/out"
                                   << "/tmp/a.b/out.jpg";
    QTest::newRow("lone dot") << "/tmp/out."
                              << "/tmp/out.jpg";
  }
  void defaultExtension() {
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    QCOMPARE(TPictureDialog::WithDefaultExtension(typed, "jpg"), saved);
  }
};

int main(int argc, char** argv) {
  IERegisterFormats();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
