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

#include "app/main_window.h"
#include "app/picture_formats.h"
#include "app/picture_test_util.h"
#include "app/save_options.h"
#include "app/thumbnail_strip.h"
#include "app/view_widget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"

namespace {

// A picture whose three channels differ everywhere, so a channel mix-up shows.
std::unique_ptr<TIEBitmap> MakePicture(int w, int h, int seed) {
  // Red rises across the width and green down the height, each scaled into 0 to 254, while blue
  // mixes both with the seed and keeps the low byte. For example, at x = 70, y = 40 with seed 0
  // the blue is (490 + 120) & 0xFF = 98.
  auto bmp = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    // Each scanline is read as an array of TRGB, which holds because the bitmap is 24-bit RGB with
    // three bytes per pixel.
    auto* row = reinterpret_cast<TRGB*>(bmp->Scanline(y));
    for (int x = 0; x < w; ++x)
      row[x] = CreateRGB(uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x * 7 + y * 3 + seed) & 0xFF));
  }
  return bmp;
}

// Writes a MakePicture fixture to `path`; a relative path such as "girl.jpg" resolves against the
// current folder, which is the test's working folder. `bmp` is declared before `io`, so it is
// destroyed after it and outlives the I/O object that was created from its raw pointer.
void WritePicture(const QString& path, int w, int h, int seed) {
  auto bmp = MakePicture(w, h, seed);
  auto io = TIEIO::CreateFromBitmap(bmp.get());
  io->SaveToFile(path.toStdString(), 0);
}

// Size and pixel format are compared first, then each row byte for byte.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  // Only the bytes the pixels use are compared, so any padding at the end of a row is ignored. A
  // 120-pixel 24-bit row gives 120 * 24 / 8 = 360 bytes. The size_t cast comes before the
  // multiply, so a wide bitmap cannot overflow int.
  const size_t bytes = size_t(a.Width()) * IEBitsPerPixel(a.PixelFormat()) / 8;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Scanline(y), b.Scanline(y), bytes) != 0) return false;
  return true;
}

// Keeps a bitmap as it is before an action, so the test can compare it with the same view's bitmap
// afterwards.
std::unique_ptr<TIEBitmap> CopyOf(TIEBitmap* src) {
  auto c = std::make_unique<TIEBitmap>();
  c->Assign(src);
  return c;
}

// Check reads one flag per control. The tests fill these flags by position in braces, so the field
// order (open, reload, getRGB, align, combine, clear, saveAs, brightness, reset) must match every
// nine-value list below; reordering the fields would silently mix up the controls.
struct Enabled {
  bool open, reload, getRGB, align, combine, clear, saveAs, brightness, reset;
};

}  // namespace

// Each test builds its own MainWindow through Start, after init has made a fresh working folder.
// The window's message, save-options and close prompts are replaced by hooks that record or answer
// without a modal box. Helpers click real widgets, so the enabling rule, the undo stack and the
// views run as they do for a user.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  // Recreated in init and dropped in cleanup after the window, so the window never outlives its
  // folder.
  std::unique_ptr<apptest::TWorkingFolder> fDir;
  std::unique_ptr<MainWindow> fForm;
  // Messages the window reports through ShowException; tests compare its size or join it into a
  // failure message.
  QStringList fErrors;
  QStringList fWarnings;
  // Per-test answer to the save-options step. When null, AskSaveOptions accepts the options as
  // offered.
  std::function<bool(TSaveOptions&)> fOptions;
  // What AskToSave answers when the window closes with unsaved work; init sets it back to Discard
  // before each test.
  QMessageBox::StandardButton fCloseAnswer = QMessageBox::Discard;

  // Valid only after Start has built the window.
  TIEView& View() { return fForm->IEView1->View(); }

  // A window on a working folder, with "girl.jpg" (120 x 90) when asked.
  MainWindow& Start(bool withGirl, int w = 120, int h = 90) {
    // The fixture must exist before the window is shown, because showing it loads girl.jpg from
    // the current folder.
    if (withGirl) WritePicture("girl.jpg", w, h, 0);
    fForm = std::make_unique<MainWindow>();
    // The hooks are set before show(), because the start-up load already reports through them;
    // startWithoutGirl counts one error right after Start.
    fForm->ShowException = [this](const QString& m) { fErrors << m; };
    fForm->ShowWarning = [this](const QString& m) { fWarnings << m; };
    // Delegates to the test's fOptions when one is set, so a test can read the preset options,
    // change them, or cancel the save.
    fForm->AskSaveOptions = [this](TSaveOptions& o) {
      if (fOptions) return fOptions(o);
      return true;
    };
    // The file name is ignored; each test picks the answer in advance through fCloseAnswer.
    fForm->AskToSave = [this](const QString&) { return fCloseAnswer; };
    fForm->show();
    // Exposed, as on a screen: the views paint, and they fit their pictures while they do.
    if (!QTest::qWaitForWindowExposed(fForm.get())) qWarning("the window was not exposed");
    return *fForm;
  }

  // QVERIFY2 inside the lambda returns only from the lambda, so one wrong control does not stop
  // the others from being checked. The message names the state and the control's objectName.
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
    // Both Exit buttons are expected to be on in every state.
    verify(fForm->Exit1, true);
    verify(fForm->Exit2, true);
  }

  // A click on a disabled button does nothing, so the enabled state is checked first. That way a
  // disabled command fails here with its name, and not later as a puzzling state.
  void Click(QPushButton* b) {
    QVERIFY2(b->isEnabled(), qPrintable(b->objectName() + " is disabled"));
    QTest::mouseClick(b, Qt::LeftButton);
  }

  // The click goes to the strip's viewport at the centre of the thumbnail's rectangle, and the
  // rectangle is used in that viewport's coordinates.
  void ClickThumbnail(int idx) {
    const QRect r = fForm->IEMView1->ThumbnailRect(idx);
    QTest::mouseClick(fForm->IEMView1->viewport(), Qt::LeftButton, {}, r.center());
  }

  // Widget point of a bitmap position (the view stretches the small fixture, so one widget pixel is less
  // than one bitmap pixel and rounding never crosses a bitmap pixel).
  QPoint At(double bx, double by) { return fForm->IEView1->BitmapToWidget(QPointF(bx, by)).toPoint(); }
  // Mouse and key events for the working view go to its viewport, which is where the tests send
  // them.
  QWidget* ViewSurface() { return fForm->IEView1->viewport(); }

  // The press, the two moves and the release give the view motion while the button is held, not
  // just a press and a release at different points. From At(50.5, 45.5) to At(90.5, 45.5) this
  // moves the current layer by 40 bitmap pixels.
  void Drag(QPoint from, QPoint to) {
    QTest::mousePress(ViewSurface(), Qt::LeftButton, {}, from);
    QTest::mouseMove(ViewSurface(), (from + to) / 2);
    QTest::mouseMove(ViewSurface(), to);
    QTest::mouseRelease(ViewSurface(), Qt::LeftButton, {}, to);
  }

  // The composite of the working view's layers, as Combine would make it.
  std::unique_ptr<TIEBitmap> Composite() {
    // A new bitmap owned by the caller. The undo test takes one before and one after each step to
    // compare against.
    auto b = std::make_unique<TIEBitmap>();
    View().LayersDrawTo(b.get(), true);
    return b;
  }

  // Opens `name` through the open dialog, as a user would.
  void OpenFile(const QString& name) {
    // The lambda captures `name` by value, so it stays valid after OpenFile returns. Returning
    // true acts as OK on the dialog, and the Runner stays installed for any later Open click.
    fForm->OpenPictureDialog1->Runner = [name](TPictureDialog& d) {
      d.SetFileName(name);
      return true;
    };
    Click(fForm->Open1);
  }

  // Saves through Save As under `name`.
  void SaveAs(const QString& name) {
    fForm->SavePictureDialog1->Runner = [name](TPictureDialog& d) {
      d.SetFileName(name);
      return true;
    };
    Click(fForm->SaveAs1);
  }

 private slots:
  // Runs before each test, so no recorded message, save-options answer or close answer carries
  // over from an earlier test.
  void init() {
    fDir = std::make_unique<apptest::TWorkingFolder>();
    QVERIFY(fDir->isValid());
    fErrors.clear();
    fWarnings.clear();
    fOptions = nullptr;
    fCloseAnswer = QMessageBox::Discard;
  }

  // The window goes first, so it releases anything in the folder before the folder is removed. The
  // cursor check catches a busy cursor left on by a handler, including one that ended at an error.
  void cleanup() {
    fForm.reset();
    fDir.reset();
    QVERIFY2(QApplication::overrideCursor() == nullptr, "the busy cursor was left on");
  }

  // Checks captions, hints, sizes and colours against fixed values, then resizes the window to
  // check which parts take extra width and that nothing overlaps at the smallest size.
  void layoutFollowsTheFormDescription() {
    MainWindow& f = Start(false);
    QCOMPARE(f.windowIcon().availableSizes().value(0), QSize(32, 32));
    QCOMPARE(f.font().family(), QString("Tahoma"));
    QCOMPARE(f.font().pixelSize(), 11);
    struct Row {
      QWidget* w;
      const char* caption;
      const char* hint;
    };
    const Row rows[] = {
        {f.Open1, "Open", "Open an image"},
        {f.Reload1, "Reload", "Reload the image"},
        {f.GetRGBChannels1, "Get RGB Channels", "Get the red, green and blue channels"},
        {f.AlignLayers1, "Align Layers", "Align all layers to the same position"},
        {f.CombineChannels1, "Combine Channels", "Combine the layers into an RGB image"},
        {f.Clear1, "Clear", "Clear thumbnails and layers"},
        {f.SaveAs1, "SaveAs...", "Save the image with a new filename"},
        {f.Exit1, "Exit", "Exit to windows"},
        {f.Reset1, "Reset", "Reset to original"},
        {f.Exit2, "Exit", "Exit to windows"},
        {f.Brightness1, nullptr, "Change the brightness of the selected color channel"},
    };
    for (const Row& r : rows) {
      QCOMPARE(r.w->toolTip(), QString(r.hint));
      if (r.caption) QCOMPARE(static_cast<QPushButton*>(r.w)->text(), QString(r.caption));
    }
    QCOMPARE(f.Label2->text(), QString("Brightness"));
    QCOMPARE(f.BrightnessLabel1->text(), QString("0"));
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
    QVERIFY(f.Panel5->mapTo(&f, QPoint()).y() < f.Panel3->mapTo(&f, QPoint()).y());
    // The 5-pixel Panel3 lies directly on the status bar: its top plus its height is the status
    // bar's top.
    QVERIFY(f.Panel3->mapTo(&f, QPoint()).y() + 5 == f.StatusBar1->mapTo(&f, QPoint()).y());
    QCOMPARE(f.Panel4->width(), 146);
    QCOMPARE(f.Splitter1->width(), 5);
    QCOMPARE(f.Splitter2->width(), 5);
    QCOMPARE(f.Panel6->width(), 142);
    QCOMPARE(f.Panel6->Color(), formcolors::Window());
    QCOMPARE(f.Splitter1->palette().color(QPalette::Window), formcolors::Gold());
    QVERIFY(f.MiddleSplitter()->opaqueResize());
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
    QCOMPARE(f.IEView1->viewport()->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(f.IEView1->View().MouseInteractLayers(), TIEMouseInteractLayers(mlMoveLayers));
    QCOMPARE(f.StatusBar1->PanelCount(), 4);
    // The first three panels have fixed widths; the fourth gets what is left, but at least 50.
    const int widths[] = {300, 200, 125};
    for (int i = 0; i < 3; ++i) QCOMPARE(f.StatusBar1->PanelWidth(i), widths[i]);
    QVERIFY(f.StatusBar1->PanelWidth(3) >= 50);
    QCOMPARE(f.SavePictureDialog1->DefaultExt(), QString("jpg"));
    QVERIFY(!f.OpenPictureDialog1->Filter().isEmpty());
    QVERIFY(!f.SavePictureDialog1->Filter().isEmpty());

    // Wider: Exit stays at the right edge, the track bar and the working view take the width.
    const int sliderWidth = f.Brightness1->width(), viewWidth = f.IEView1->width();
    // processEvents lets the layouts apply the new size before any geometry is read.
    f.resize(f.width() + 100, f.height());
    QCoreApplication::processEvents();
    // QRect::right() is x + width - 1, so this keeps an 11-pixel gap after the button. With a bar
    // 800 wide, the button's right edge is at column 788.
    QCOMPARE(f.Exit1->geometry().right() + 11, f.Panel1->width() - 1);
    QCOMPARE(f.Exit2->geometry().right() + 11, f.Panel5->width() - 1);
    // All 100 extra pixels go to the track bar and the working view; the side columns keep their
    // fixed widths.
    QCOMPARE(f.Brightness1->width(), sliderWidth + 100);
    QCOMPARE(f.IEView1->width(), viewWidth + 100);
    QCOMPARE(f.Panel4->width(), 146);
    QCOMPARE(f.Panel6->width(), 142);

    // At the smallest size the layouts allow, no control covers another in either bar.
    f.resize(f.minimumSizeHint());
    QCoreApplication::processEvents();
    for (QWidget* bar : {static_cast<QWidget*>(f.Panel1), static_cast<QWidget*>(f.Panel5)}) {
      const QList<QWidget*> kids = bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
      for (int i = 0; i < kids.size(); ++i) {
        QVERIFY2(bar->rect().contains(kids[i]->geometry()),
                 qPrintable(kids[i]->objectName() + " is cut off"));
        for (int j = i + 1; j < kids.size(); ++j)
          QVERIFY2(!kids[i]->geometry().intersects(kids[j]->geometry()),
                   qPrintable(kids[i]->objectName() + " covers " + kids[j]->objectName()));
      }
    }
  }

  // Without girl.jpg only Open is on; every other command, Save As included, stays off.
  void startWithoutGirlEnablesOnlyOpenAndSaveAs() {
    MainWindow& f = Start(false);
    // The missing picture is reported like any error that ends a handler.
    QCOMPARE(fErrors.size(), 1);
    QCOMPARE(f.windowTitle(), QString("RGB Color Channels"));
    Check({true, false, false, false, false, false, false, false, false}, "start without girl.jpg");
    // All four status panels are empty when nothing is loaded.
    for (int i = 0; i < 4; ++i) QCOMPARE(f.StatusBar1->PanelText(i), QString());
    // The original and preview views stay blank: 1 x 1 in the background colour.
    QCOMPARE(f.IEViewOriginal1->View().IEBitmap()->Width(), 1);
    QCOMPARE(f.Preview1->View().IEBitmap()->Width(), 1);
  }

  // The title uses the "RGB Channels - " form for the start-up picture, and the folder panel stays
  // empty because the name has no folder part.
  void startWithGirlShowsItAndEnablesTheChannelCommands() {
    MainWindow& f = Start(true);
    QCOMPARE(f.windowTitle(), QString("RGB Channels - girl.jpg"));
    QCOMPARE(f.StatusBar1->PanelText(0), QString());
    QCOMPARE(f.StatusBar1->PanelText(1), QString("girl.jpg"));
    Check({true, true, true, false, false, true, true, false, false}, "start with girl.jpg");
    QCOMPARE(f.ieBitmapRGB->Width(), 120);
    QVERIFY(SamePixels(*f.IEViewOriginal1->View().IEBitmap(), *f.ieBitmapRGB));
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *f.ieBitmapRGB));
    QVERIFY(fErrors.isEmpty());
  }

  // Walks through the states with real clicks. Reset is on only while a channel stack has a
  // brightness other than 0, and Save As only while a single layer is shown.
  void enablingRuleInEachState() {
    MainWindow& f = Start(true);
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
    // After Clear there is nothing to save.
    Check({true, true, true, false, false, true, false, false, false}, "cleared");
    // With the file gone, the second Clear runs the rule again, which then turns off Reload, Get
    // RGB Channels and Clear as well.
    QFile::remove("girl.jpg");
    Click(f.Clear1);  // still enabled: the rule last ran while the file existed
    Check({true, false, false, false, false, false, false, false, false}, "file gone");
  }

  // Layers go from bottom to top as blue, green, red. The bottom one draws normally and the two
  // above are ORed onto it, so the three tints put the picture back together.
  void getRGBChannelsBuildsTintedLayersAndThumbnails() {
    MainWindow& f = Start(true);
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
    // The current layer's thumbnail is the selected one, and it is fully visible.
    QCOMPARE(View().LayersCurrent(), 2);
    QCOMPARE(f.IEMView1->SelectedImage(), 2);
    QVERIFY(f.IEMView1->viewport()->rect().contains(f.IEMView1->ThumbnailRect(2)));
    QCOMPARE(f.StatusBar1->PanelText(2), QString("Red Channel"));
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *f.ieBitmapRGB));
    // The thumbnails show the tints: red thumbnail red only.
    const QImage red = f.IEMView1->Thumbnail(2);
    QVERIFY(!red.isNull());
    // The sample is taken at the right edge, half way down, where MakePicture's red is near its
    // highest, so a red above 0 shows clearly.
    const QColor c = red.pixelColor(red.width() - 1, red.height() / 2);
    QCOMPARE(c.green(), 0);
    QCOMPARE(c.blue(), 0);
    QVERIFY(c.red() > 0);
    // The working view shows the composite of the layers (the fixture, nearest-neighbour scaled).
    const QImage shown = f.IEView1->DisplayImage();
    // Bitmap coordinates at a pixel's centre keep the rounded widget point inside that pixel, as
    // the comment on At explains.
    const QPoint p = At(70.5, 40.5);
    QCOMPARE(shown.pixelColor(p), QColor(src.r, src.g, src.b));
  }

  // With no moves and no brightness, the ORed blue, green and red layers give back each component
  // of the loaded picture exactly.
  void combineAfterGetRGBChannelsGivesTheLoadedPicture() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    Click(f.CombineChannels1);
    QCOMPARE(View().LayersCount(), 1);
    QCOMPARE(f.IEMView1->ImageCount(), 0);
    TIEBitmap* merged = View().GetLayer(0)->Bitmap();
    QCOMPARE(merged->PixelFormat(), ie24RGB);
    QVERIFY(SamePixels(*merged, *f.ieBitmapRGB));
  }

  // Combine merges the layers where the user left them, as the working view and the preview show them
  // and as rgbchan channels merges the same moves; Align Layers first gives the loaded picture again.
  void combineKeepsTheLayersWhereTheyLie() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    // The drag moves the red layer 40 right, and Shift+Down moves it 10 down.
    Drag(At(50.5, 45.5), At(90.5, 45.5));
    f.IEView1->setFocus();
    QTest::keyClick(f.IEView1, Qt::Key_Down, Qt::ShiftModifier);
    TIELayer* red = View().GetLayer(2);
    QCOMPARE(red->PosX(), 40);
    QCOMPARE(red->PosY(), 10);
    auto shown = Composite();
    // A separate view built from the same picture, with the same move applied and merged, is the
    // reference Combine must match.
    TIEView tool;
    IEBuildChannelLayers(tool, *f.ieBitmapRGB);
    tool.GetLayer(2)->SetPosX(40);
    tool.GetLayer(2)->SetPosY(10);
    tool.LayersMergeAll(false);

    Click(f.CombineChannels1);
    QCOMPARE(View().LayersCount(), 1);
    TIEBitmap* merged = View().GetLayer(0)->Bitmap();
    // The merged size is the picture plus the red layer's move: 120 + 40 = 160 wide and 90 + 10 =
    // 100 high.
    QCOMPARE(merged->Width(), 160);
    QCOMPARE(merged->Height(), 100);
    QVERIFY(SamePixels(*merged, *shown));
    QVERIFY(SamePixels(*merged, *tool.GetLayer(0)->Bitmap()));
    QVERIFY(SamePixels(*f.PictureToSave(), *merged));
    // The red channel is shifted; blue and green stay where they were.
    const TRGB s = f.ieBitmapRGB->Pixels_ie24RGB(30, 20), moved = f.ieBitmapRGB->Pixels_ie24RGB(70, 40);
    // At (30, 20) the moved red layer, which starts at x = 40, does not reach, so red is 0. TRGB's
    // braces take blue, green, red in that order.
    QCOMPARE(merged->Pixels_ie24RGB(30, 20), (TRGB{s.b, s.g, 0}));
    // The red at (110, 50) comes from source (110 - 40, 50 - 10) = (70, 40), while green there
    // stays unmoved.
    QCOMPARE(merged->Pixels_ie24RGB(110, 50).r, moved.r);
    QCOMPARE(merged->Pixels_ie24RGB(110, 50).g, f.ieBitmapRGB->Pixels_ie24RGB(110, 50).g);

    // Undo gives the moved layers back; Align Layers, then Combine, gives the loaded picture.
    f.UndoAction->trigger();
    QCOMPARE(View().LayersCount(), 3);
    QCOMPARE(View().GetLayer(2)->PosX(), 40);
    QCOMPARE(View().GetLayer(2)->PosY(), 10);
    Click(f.AlignLayers1);
    Click(f.CombineChannels1);
    QVERIFY(SamePixels(*View().GetLayer(0)->Bitmap(), *f.ieBitmapRGB));
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
  }

  // PageUp moves the track bar by one page, which is 10, onto the red layer, since red is current
  // after Get RGB Channels.
  void trackBarActsOnRedChannelAfterGetRGBChannels() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    QTest::keyClick(f.Brightness1, Qt::Key_PageUp);  // one page: +10, as a user moves it
    QCOMPARE(f.Brightness1->value(), 10);
    QCOMPARE(f.BrightnessLabel1->text(), QString("10"));
    // The red layer's own channel only.
    for (TIEChannel ch : {iecRed, iecGreen, iecBlue}) {
      // ChannelOffset is read per layer and per channel; only the red layer's red channel carries
      // the 10.
      QCOMPARE(View().GetLayer(2)->Bitmap()->ChannelOffset(ch), ch == iecRed ? 10 : 0);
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
    // The preview saturates at 0: a source red of 20 gives 0, and 200 gives 165.
    QCOMPARE(int(pv.r), std::max(0, src.r - 35));
    QCOMPARE(pv.g, src.g);
  }

  // Setting the value the slider already holds must not run the change handler; the "marker" text
  // shows whether it ran.
  void trackBarRaisesItsChangeOnlyForADifferentPosition() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(30);
    f.BrightnessLabel1->setText("marker");
    f.Brightness1->setValue(30);  // same position: nothing runs
    QCOMPARE(f.BrightnessLabel1->text(), QString("marker"));
    f.Brightness1->setValue(31);
    QCOMPARE(f.BrightnessLabel1->text(), QString("31"));
  }

  void brightnessIsKeptPerLayer() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    // Thumbnail 1 is the green layer, since the strip follows the layer order from blue (0) to red
    // (2).
    ClickThumbnail(1);
    QCOMPARE(View().LayersCurrent(), 1);
    QCOMPARE(f.StatusBar1->PanelText(2), QString("Green Channel"));
    f.Brightness1->setValue(50);
    QCOMPARE(View().GetLayer(1)->Bitmap()->ChannelOffset(iecGreen), 50);
    ClickThumbnail(0);
    // The green layer keeps its brightness; the track bar shows the blue layer's.
    QCOMPARE(View().GetLayer(1)->Bitmap()->ChannelOffset(iecGreen), 50);
    QCOMPARE(f.Brightness1->value(), 0);
    QCOMPARE(f.BrightnessLabel1->text(), QString("0"));
    QCOMPARE(View().LayersCurrent(), 0);
    QCOMPARE(f.StatusBar1->PanelText(2), QString("Blue Channel"));
    QCOMPARE(f.IEMView1->SelectedImage(), 0);
    f.Brightness1->setValue(-20);
    // The keyboard selects too, and the track bar follows.
    f.IEMView1->setFocus();
    QTest::keyClick(f.IEMView1, Qt::Key_Down);
    QCOMPARE(View().LayersCurrent(), 1);
    QCOMPARE(f.Brightness1->value(), 50);
    QCOMPARE(f.BrightnessLabel1->text(), QString("50"));
    QCOMPARE(View().GetLayer(0)->Bitmap()->ChannelOffset(iecBlue), -20);
    // After Clear and Get RGB Channels the track bar shows the fresh red layer's 0.
    Click(f.Clear1);
    Click(f.GetRGBChannels1);
    QCOMPARE(f.Brightness1->value(), 0);
    QCOMPARE(f.BrightnessLabel1->text(), QString("0"));
  }

  // Green is raised by 50 and saturates at 255, so a source green of 230 gives 255. Every pixel of
  // the 120 x 90 fixture is compared in both the preview and the combined picture, while red and
  // blue must match the source exactly.
  void brightnessOnGreenLeavesRedAndBlueUnchangedExactly() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    ClickThumbnail(1);
    f.Brightness1->setValue(50);
    // The preview bitmap is fetched before Combine and read after it, so the preview must still
    // hold the 50 there.
    TIEBitmap* pv = f.Preview1->View().IEBitmap();
    Click(f.CombineChannels1);
    TIEBitmap* merged = View().GetLayer(0)->Bitmap();
    for (int y = 0; y < 90; ++y)
      for (int x = 0; x < 120; ++x) {
        const TRGB s = f.ieBitmapRGB->Pixels_ie24RGB(x, y);
        const TRGB want{s.b, uint8_t(std::min(255, s.g + 50)), s.r};
        QCOMPARE(pv->Pixels_ie24RGB(x, y), want);
        QCOMPARE(merged->Pixels_ie24RGB(x, y), want);
      }
  }

  // After a drag the preview stays as it was until the next brightness change rebuilds it with the
  // moved layer.
  void draggingALayerWidensThePreviewOnlyAfterTheNextBrightnessChange() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    auto before = CopyOf(f.Preview1->View().IEBitmap());
    Drag(At(50.5, 45.5), At(90.5, 45.5));
    TIELayer* red = View().GetLayer(2);
    QCOMPARE(red->PosX(), 40);
    QCOMPARE(red->PosY(), 0);
    QCOMPARE(View().GetLayer(1)->PosX(), 0);
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *before));
    QCOMPARE(f.StatusBar1->PanelText(3), QString("Red Channel at 40, 0"));

    f.Brightness1->setValue(10);
    // The layer moved 40 right and not down, so the preview grows to 120 + 40 = 160 wide and stays
    // 90 high.
    QCOMPARE(f.Preview1->View().IEBitmap()->Width(), 160);
    QCOMPARE(f.Preview1->View().IEBitmap()->Height(), 90);

    // A click where only the lower layers lie selects the green one: thumbnail and status follow.
    QTest::mouseClick(ViewSurface(), Qt::LeftButton, {}, At(10.5, 45.5));
    QCOMPARE(View().LayersCurrent(), 1);
    QCOMPARE(f.IEMView1->SelectedImage(), 1);
    QCOMPARE(f.StatusBar1->PanelText(2), QString("Green Channel"));
    QCOMPARE(f.Brightness1->value(), 0);  // the green layer's own brightness
    // Selecting another layer leaves the red layer's own offset of 10 as it was.
    QCOMPARE(View().GetLayer(2)->Bitmap()->ChannelOffset(iecRed), 10);

    Click(f.AlignLayers1);
    QCOMPARE(red->PosX(), 0);
    QCOMPARE(f.Preview1->View().IEBitmap()->Width(), 120);
  }

  // With three layers already present, a press must leave the layers, the red one's move and the
  // thumbnails alone; it only runs the rule, which turns both buttons off again.
  void getRGBChannelsWithThreeLayersOnlyRerunsTheRule() {
    MainWindow& f = Start(true);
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

  // Open replaces the loaded picture and the original view but keeps the channel layers built from
  // girl.jpg, 120 wide. Reset then rebuilds them from the new 64-wide picture with brightness 0.
  void openKeepsOldLayersAndResetRebuildsThem() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(25);
    WritePicture(fDir->filePath("second.bmp"), 64, 48, 99);
    // The Runner captures `this`, so the path is built from the test's folder when the dialog
    // runs.
    f.OpenPictureDialog1->Runner = [this](TPictureDialog& d) {
      d.SetFileName(fDir->filePath("second.bmp"));
      return true;
    };
    Click(f.Open1);
    // A picture opened through Open gets the "RGB Color Channels - " caption with its full path,
    // unlike the start-up picture.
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
    MainWindow& f = Start(true, 1200, 900);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(5);  // Reset is offered only away from 0
    f.IEView1->repaint();        // the big picture was on screen
    WritePicture(fDir->filePath("small.bmp"), 64, 48, 7);
    f.OpenPictureDialog1->Runner = [this](TPictureDialog& d) {
      d.SetFileName(fDir->filePath("small.bmp"));
      return true;
    };
    Click(f.Open1);
    // The channel layers rebuilt for the small picture must all lie at 0, 0, or the combined
    // picture would differ from the loaded one.
    Click(f.Reset1);
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(View().GetLayer(i)->PosX(), 0);
      QCOMPARE(View().GetLayer(i)->PosY(), 0);
    }
    Click(f.CombineChannels1);
    QVERIFY(SamePixels(*View().GetLayer(0)->Bitmap(), *f.ieBitmapRGB));
  }

  // A name typed without an extension gets the dialog's default "jpg". The dialog opens preset to
  // the current file name.
  void saveAsWithoutExtensionWritesAJpeg() {
    MainWindow& f = Start(true);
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
    // FF D8 FF is how a JPEG file starts: the start-of-image marker followed by the next marker's
    // first byte.
    QCOMPARE(head, QByteArray("\xFF\xD8\xFF", 3));
    // After Save As the caption and the file panel still name girl.jpg.
    QCOMPARE(f.windowTitle(), QString("RGB Channels - girl.jpg"));
    QCOMPARE(f.StatusBar1->PanelText(1), QString("girl.jpg"));
    // The written picture reads back as the merged one, within JPEG's loss.
    TIEBitmap back;
    auto io = TIEIO::CreateFromBitmap(&back);
    QVERIFY(io->LoadFromFile(fDir->filePath("result.jpg").toStdString(), true));
    QCOMPARE(back.Width(), 120);
    const TRGB a = back.Pixels_ie24RGB(60, 45), b = f.ieBitmapRGB->Pixels_ie24RGB(60, 45);
    // JPEG loses detail, so each component may differ from the loaded picture by up to 23.
    QVERIFY(std::abs(a.r - b.r) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.b - b.b) < 24);

    // A cancelled dialog still runs the rule and changes nothing else.
    f.SavePictureDialog1->Runner = [](TPictureDialog&) { return false; };
    // Reset is turned on by hand; the rule that runs after the cancelled dialog turns it off
    // again, since combined pictures have nothing to reset.
    f.Reset1->setEnabled(true);
    Click(f.SaveAs1);
    QVERIFY(!f.Reset1->isEnabled());
  }

  // A missing file is reported once, the busy cursor is removed and the caption stays; the next
  // Open works normally.
  void loadErrorIsShownAndTheWindowStaysUsable() {
    MainWindow& f = Start(true);
    QString name = fDir->filePath("missing.png");
    // `name` is captured by reference, so changing it below sends the same Runner to girl.jpg on
    // the second click.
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
    // Still one error: the second open added none.
    QCOMPARE(fErrors.size(), 1);
    QCOMPARE(f.windowTitle(), "RGB Color Channels - " + name);
    Click(f.GetRGBChannels1);
    QCOMPARE(View().LayersCount(), 3);
  }

  // No hooks are set here, so the window's own message box shows the error. girl.jpg is written
  // first, so the start-up load raises no box before the timer is set.
  void errorGoesToAMessageBoxByDefault() {
    WritePicture("girl.jpg", 120, 90, 0);
    fForm = std::make_unique<MainWindow>();  // its own report, not the test's
    MainWindow& f = *fForm;
    f.show();
    QString shown;
    // Click blocks while the modal box runs its own event loop; this zero-delay timer fires inside
    // that loop, reads the box's text and accepts it. If no modal box is active, `shown` stays
    // empty and the check below fails.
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

  // Clear empties the layers, thumbnails, caption and status but keeps AFilename, so Get RGB
  // Channels can rebuild from the same picture.
  void clearKeepsThePictureForGetRGBChannels() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(12);
    Click(f.Clear1);
    QCOMPARE(f.windowTitle(), QString("RGB Channels"));
    for (int i = 0; i < 4; ++i) QCOMPARE(f.StatusBar1->PanelText(i), QString());
    QCOMPARE(View().LayersCount(), 1);
    QCOMPARE(f.IEMView1->ImageCount(), 0);
    QCOMPARE(f.Brightness1->value(), 0);  // no channel layer is left to show
    QCOMPARE(f.AFilename, QString("girl.jpg"));
    // The views keep their size, filled with the background colour.
    TIEBitmap* orig = f.IEViewOriginal1->View().IEBitmap();
    QCOMPARE(orig->Width(), 120);
    // The original view keeps the picture's 120 x 90 size, filled with white.
    QCOMPARE(orig->Pixels_ie24RGB(5, 5), CreateRGB(255, 255, 255));
    Click(f.GetRGBChannels1);
    QCOMPARE(View().LayersCount(), 3);
    QCOMPARE(View().GetLayer(0)->Bitmap()->Width(), 120);
  }

  // girl.jpg is rewritten at 80 x 60 before Reload. Reload reads it into the loaded picture and
  // the original view, while the preview keeps the old picture.
  void reloadReadsTheFileAgainIntoTheOriginalOnly() {
    MainWindow& f = Start(true);
    WritePicture("girl.jpg", 80, 60, 5);
    auto previewBefore = CopyOf(f.Preview1->View().IEBitmap());
    Click(f.Reload1);
    QCOMPARE(f.ieBitmapRGB->Width(), 80);
    QCOMPARE(f.IEViewOriginal1->View().IEBitmap()->Width(), 80);
    QVERIFY(SamePixels(*f.Preview1->View().IEBitmap(), *previewBefore));
    QCOMPARE(f.windowTitle(), QString("RGB Color Channels - girl.jpg"));
  }

  void keyboardMouseAndDropAdditions() {
    MainWindow& f = Start(true);
    // Window shortcuts reach only the active window.
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    WritePicture(fDir->filePath("dropped.bmp"), 50, 40, 3);
    int opens = 0;
    // The Runner counts the calls and cancels, so the shortcut opens the dialog without loading
    // anything.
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
    // Right moves the current (red) layer 1 pixel; Shift+Down moves it 10.
    QTest::keyClick(f.IEView1, Qt::Key_Right);
    QTest::keyClick(f.IEView1, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(View().GetLayer(2)->PosX(), 1);
    QCOMPARE(View().GetLayer(2)->PosY(), 10);
    QCOMPARE(f.StatusBar1->PanelText(3), QString("Red Channel at 1, 10"));
    QTest::keyClick(&f, Qt::Key_S, Qt::ControlModifier);  // Save As is disabled with three layers
    QCOMPARE(saves, 1);

    // A dropped picture file is opened as Open would.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(fDir->filePath("dropped.bmp"))});
    // The drag-enter must be accepted before a drop is allowed, so both events are sent straight
    // to the window and both must come back accepted.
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

  // With nothing loaded there is no unsaved work, so Exit hides the window without asking.
  void exitClosesTheWindow() {
    MainWindow& f = Start(false);
    QVERIFY(f.isVisible());
    Click(f.Exit2);
    QVERIFY(!f.isVisible());
  }

  // Each failing file must give exactly one message naming the file and its reason, and must leave
  // the caption, the name, the loaded picture, the original view, the working layer and the
  // enabled commands as they were at start.
  void failedOpenSaysWhyAndChangesNothing() {
    MainWindow& f = Start(true);
    // A text file under a picture's name, a PNG cut short inside its first row, a missing file.
    {
      QFile junk(fDir->filePath("junk.png"));
      QVERIFY(junk.open(QIODevice::WriteOnly));
      junk.write("this is not a picture, only some words\n");
    }
    WritePicture(fDir->filePath("whole.png"), 64, 48, 3);
    {
      QFile whole(fDir->filePath("whole.png"));
      QVERIFY(whole.open(QIODevice::ReadOnly));
      QFile cut(fDir->filePath("cut.png"));
      QVERIFY(cut.open(QIODevice::WriteOnly));
      // Both files are closed when this block ends, so cut.png is written in full before any open
      // reads it.
      cut.write(whole.read(60));
    }
    struct Case {
      const char* file;
      const char* reason;
    } cases[] = {
        {"junk.png", "the format is not recognised"}, {"cut.png", ""}, {"missing.png", "no such file"}};
    auto before = CopyOf(f.ieBitmapRGB.get());
    const QString title = f.windowTitle();
    for (const Case& c : cases) {
      fErrors.clear();
      OpenFile(fDir->filePath(c.file));
      QVERIFY2(fErrors.size() == 1, c.file);
      QVERIFY2(fErrors.first().contains(c.file) && fErrors.first().contains(c.reason),
               qPrintable(fErrors.first()));
      QCOMPARE(f.windowTitle(), title);
      QCOMPARE(f.AFilename, QString("girl.jpg"));
      QCOMPARE(f.StatusBar1->PanelText(1), QString("girl.jpg"));
      QVERIFY(SamePixels(*f.ieBitmapRGB, *before));
      QVERIFY(SamePixels(*f.IEViewOriginal1->View().IEBitmap(), *before));
      QVERIFY(SamePixels(*View().GetLayer(0)->Bitmap(), *before));
      Check({true, true, true, false, false, true, true, false, false}, c.file);
    }
  }

  // Start(false) is used so that no fixture overwrites the junk girl.jpg written above.
  void startWithAnUnreadableGirlSaysWhy() {
    QFile junk("girl.jpg");
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a JPEG at all");
    junk.close();
    MainWindow& f = Start(false);
    QCOMPARE(fErrors.size(), 1);
    QVERIFY2(fErrors.first().contains("girl.jpg") && fErrors.first().contains("not recognised"),
             qPrintable(fErrors.first()));
    QVERIFY(!f.GetRGBChannels1->isEnabled());
    QVERIFY(!f.SaveAs1->isEnabled());
  }

  // At start and after each Open, the working view's single layer holds the loaded picture.
  void openedPictureShowsInTheWorkingView() {
    MainWindow& f = Start(true);
    QVERIFY(SamePixels(*View().GetLayer(0)->Bitmap(), *f.ieBitmapRGB));
    WritePicture(fDir->filePath("other.bmp"), 64, 48, 5);
    OpenFile(fDir->filePath("other.bmp"));
    QVERIFY(SamePixels(*View().GetLayer(0)->Bitmap(), *f.ieBitmapRGB));
    QCOMPARE(View().GetLayer(0)->Bitmap()->Width(), 64);
  }

  // Opening a picture after Combine is an undoable step: one Undo brings the combined picture
  // back, and it still counts as unsaved.
  void openingAfterCombineKeepsTheCombinedPictureOneUndoAway() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(40);
    Click(f.CombineChannels1);
    auto combined = CopyOf(View().GetLayer(0)->Bitmap());
    WritePicture(fDir->filePath("next.bmp"), 30, 20, 9);
    OpenFile(fDir->filePath("next.bmp"));
    QCOMPARE(View().GetLayer(0)->Bitmap()->Width(), 30);
    f.UndoAction->trigger();
    QVERIFY(SamePixels(*View().GetLayer(0)->Bitmap(), *combined));
    QVERIFY(f.HasUnsavedWork());
  }

  void saveAsRightAfterStartWritesTheLoadedPicture() {
    MainWindow& f = Start(true);
    SaveAs(fDir->filePath("copy.png"));
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
    TIEBitmap back;
    auto io = TIEIO::CreateFromBitmap(&back);
    QVERIFY(io->LoadFromFile(fDir->filePath("copy.png").toStdString(), true));
    // The read-back PNG may come in another pixel format, and SamePixels compares formats, so it
    // is converted to 24-bit first.
    back.SetPixelFormat(ie24RGB);
    QVERIFY(SamePixels(back, *f.ieBitmapRGB));
  }

  // Each bad target must give one error with its reason, leave no file and keep the caption; a
  // good save afterwards sets the caption again.
  void failedSaveSaysWhyAndChangesNothing() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    Click(f.CombineChannels1);
    const QString title = "RGB Channels - girl.jpg";
    // A marker caption makes any caption change by a failed save visible.
    setWindowTitleMarker(f);
    // Formats without a writer, an extension nobody claims, a folder that cannot be written.
    QDir().mkdir(fDir->filePath("locked"));
    // Owner read and execute without write, so creating a file inside should fail.
    QFile::setPermissions(fDir->filePath("locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const bool lockedIsLocked = !QFileInfo(fDir->filePath("locked")).isWritable();
    struct Case {
      QString file;
      const char* reason;
    } cases[] = {{"out.psd", "no writer"},
                 {"out.jp2", "no writer"},
                 {"out.wbmp", "no writer"},
                 {"out.xyz", "extension \"xyz\""},
                 {"locked/out.png", ""}};
    for (const Case& c : cases) {
      if (c.file.startsWith("locked") && !lockedIsLocked) continue;  // running as a user that writes anywhere
      fErrors.clear();
      SaveAs(fDir->filePath(c.file));
      QVERIFY2(fErrors.size() == 1, qPrintable(c.file));
      QVERIFY2(fErrors.first().contains(c.reason), qPrintable(fErrors.first()));
      // A failed save must leave no file, partial or whole, under the target name.
      QVERIFY2(!QFile::exists(fDir->filePath(c.file)), qPrintable(c.file));
      QCOMPARE(f.windowTitle(), QString("marker"));
    }
    // Write permission is given back so the working folder can be removed in cleanup.
    QFile::setPermissions(fDir->filePath("locked"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A save that works changes the caption as before.
    fErrors.clear();
    SaveAs(fDir->filePath("out.bmp"));
    QVERIFY(fErrors.isEmpty());
    QCOMPARE(f.windowTitle(), title);
  }
  // Sets a caption that no save would produce, so the test can see whether a failed save changed
  // it.
  void setWindowTitleMarker(MainWindow& f) { f.setWindowTitle("marker"); }

  void saveOptionsChooseTheJpegQuality() {
    MainWindow& f = Start(true, 240, 180);
    int asked = 0;
    int presetQuality = 0;
    fOptions = [&](TSaveOptions& o) {
      ++asked;
      presetQuality = o.JpegQuality;
      // The first save asks for quality 10 and the second for 95.
      o.JpegQuality = asked == 1 ? 10 : 95;
      return true;
    };
    SaveAs(fDir->filePath("low.jpg"));
    SaveAs(fDir->filePath("high.jpg"));
    QCOMPARE(asked, 2);
    // At the second ask the preset is the first save's 10.
    QCOMPARE(presetQuality, 10);  // the view's I/O object remembers the last choice
    // At quality 10 the file must be less than half the size it is at 95.
    QVERIFY(QFileInfo(fDir->filePath("low.jpg")).size() * 2 < QFileInfo(fDir->filePath("high.jpg")).size());
    // Cancelling the options step writes nothing.
    fOptions = [](TSaveOptions&) { return false; };
    SaveAs(fDir->filePath("none.jpg"));
    QVERIFY(!QFile::exists(fDir->filePath("none.jpg")));
    // BMP has nothing to choose: no options step.
    asked = 0;
    fOptions = [&](TSaveOptions&) { return ++asked, true; };
    SaveAs(fDir->filePath("plain.bmp"));
    QCOMPARE(asked, 0);
  }

  // Reset1 is off after Combine, so its handler is called directly; Click would stop at the
  // disabled check.
  void resetAfterCombineLeavesConsistentControls() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    f.Brightness1->setValue(30);
    Click(f.CombineChannels1);
    // Nothing is left to reset: the controls follow the single combined layer.
    Check({true, true, true, false, false, true, true, false, false}, "combined");
    f.Reset1Click();
    QCOMPARE(View().LayersCount(), 1);
    Check({true, true, true, false, false, true, true, false, false}, "reset after combine");
  }

  void closingWithUnsavedWorkAsksFirst() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    // A 10-pixel drag of the red layer is enough to count as unsaved work.
    Drag(At(50.5, 45.5), At(60.5, 45.5));
    QVERIFY(f.HasUnsavedWork());
    fCloseAnswer = QMessageBox::Cancel;
    Click(f.Exit1);
    QVERIFY(f.isVisible());
    // Save combines the channels and saves what they make; the window closes after it.
    fCloseAnswer = QMessageBox::Save;
    f.SavePictureDialog1->Runner = [this](TPictureDialog& d) {
      d.SetFileName(fDir->filePath("kept.png"));
      return true;
    };
    Click(f.Exit2);
    QVERIFY(!f.isVisible());
    // The saved picture keeps the move: the red layer dragged 10 right widens it.
    TIEBitmap kept;
    auto io = TIEIO::CreateFromBitmap(&kept);
    QVERIFY(io->LoadFromFile(fDir->filePath("kept.png").toStdString(), true));
    // The saved picture is 120 + 10 = 130 wide, since the red layer was dragged 10 right, and
    // keeps its height of 90.
    QCOMPARE(kept.Width(), 130);
    QCOMPARE(kept.Height(), 90);
  }

  // The steps run in order on one window, each starting from the state the previous step's Redo
  // left. Every step must be undoable, and Undo and Redo must give back the exact composite and
  // layer count.
  void undoAndRedoRestoreThePixelsExactly() {
    MainWindow& f = Start(true);
    Click(f.GetRGBChannels1);
    using Action = std::function<void()>;
    struct Step {
      const char* name;
      Action act;
    } steps[] = {
        {"drag", [&] { Drag(At(50.5, 45.5), At(70.5, 55.5)); }},
        {"nudge",
         [&] {
           f.IEView1->setFocus();
           QTest::keyClick(ViewSurface(), Qt::Key_Left, Qt::ShiftModifier);
         }},
        {"brightness", [&] { f.Brightness1->setValue(-40); }},
        {"align", [&] { Click(f.AlignLayers1); }},
        {"reset", [&] { Click(f.Reset1); }},
        {"brightness again", [&] { f.Brightness1->setValue(60); }},
        {"combine", [&] { Click(f.CombineChannels1); }},
        {"clear", [&] { Click(f.Clear1); }},
    };
    for (const Step& st : steps) {
      // The composite and the layer count are taken on both sides of the step, so Undo is checked
      // against `before` and Redo against `after`.
      auto before = Composite();
      const int layersBefore = View().LayersCount();
      st.act();
      auto after = Composite();
      const int layersAfter = View().LayersCount();
      QVERIFY2(f.UndoAction->isEnabled(), st.name);
      f.UndoAction->trigger();
      QVERIFY2(SamePixels(*Composite(), *before), st.name);
      QCOMPARE(View().LayersCount(), layersBefore);
      f.RedoAction->trigger();
      QVERIFY2(SamePixels(*Composite(), *after), st.name);
      QCOMPARE(View().LayersCount(), layersAfter);
    }
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("; ")));
    // Keys: Ctrl+Z and Ctrl+Shift+Z.
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    QTest::keyClick(&f, Qt::Key_Z, Qt::ControlModifier);
    // The last step redone was Clear, so Ctrl+Z undoes it and the single combined layer is back.
    QCOMPARE(View().LayersCount(), 1);
    QVERIFY(f.SaveAs1->isEnabled());  // the combined picture is back
    QTest::keyClick(&f, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(!f.SaveAs1->isEnabled());  // cleared again
  }

  // Each pass starts with Align Layers, so the red layer starts at 0, 0. A drag of 40 by 20 widget
  // pixels moves it by that distance divided by the zoom, floored from the pixel's centre.
  void zoomKeepsDragInPicturePixels() {
    MainWindow& f = Start(true, 400, 300);
    Click(f.GetRGBChannels1);
    for (double zoom : {1.0, 4.0, 0.5}) {
      Click(f.AlignLayers1);
      f.IEView1->SetZoom(zoom);
      QCOMPARE(f.IEView1->Zoom(), zoom);
      const QPointF from = f.IEView1->BitmapToWidget(QPointF(100.5, 80.5));
      const QPoint a = from.toPoint(), b = a + QPoint(40, 20);
      Drag(a, b);
      // At zoom 4, 100.5 + 40 / 4 = 110.5 floors to 110, a move of 10. At zoom 0.5, 100.5 + 80 =
      // 180.5 gives 80.
      QCOMPARE(View().GetLayer(2)->PosX(), int(std::floor(100.5 + 40 / zoom)) - 100);
      QCOMPARE(View().GetLayer(2)->PosY(), int(std::floor(80.5 + 20 / zoom)) - 80);
    }
    // Back to fit with the key, and 1:1 with Ctrl+1.
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    // Ctrl+0 fits the picture to the view, Ctrl+1 shows it 1:1, and Ctrl+Plus zooms in from there.
    QTest::keyClick(&f, Qt::Key_0, Qt::ControlModifier);
    QVERIFY(f.IEView1->IsFit());
    QTest::keyClick(&f, Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(f.IEView1->Zoom(), 1.0);
    QTest::keyClick(&f, Qt::Key_Plus, Qt::ControlModifier);
    QVERIFY(f.IEView1->Zoom() > 1.0);
  }

  void statusFolderText_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("file");
    // A name with no folder part gives an empty folder panel; a file at the root gives "/".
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

  // The first entry of each filter is the combined "All pictures" list; every format named in the
  // first loop must appear in both lists.
  void dialogFiltersListOnlyWhatThisBuildReadsOrWrites() {
    const QStringList open = IEPictureDialogFilter(TPictureDialog::OpenPicture);
    const QStringList save = IEPictureDialogFilter(TPictureDialog::SavePicture);
    QVERIFY(open.first().startsWith("All pictures ("));
    QVERIFY(save.first().startsWith("All pictures ("));
    const QString openAll = open.first(), saveAll = save.first();
    for (const char* ext : {"*.jpg", "*.png", "*.bmp", "*.pcx", "*.gif", "*.tif", "*.webp", "*.avif",
                            "*.heic", "*.tga", "*.ppm", "*.pam"}) {
      QVERIFY2(openAll.contains(ext), ext);
      QVERIFY2(saveAll.contains(ext), ext);
    }
    // Formats the registry lists but this build cannot read or write are left out.
    for (const char* ext : {"*.psd", "*.jp2", "*.wbmp", "*.dcx"}) {
      QVERIFY2(!open.join(' ').contains(ext), ext);
      QVERIFY2(!save.join(' ').contains(ext), ext);
    }
  }

  void defaultExtension_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    // Only a missing extension, or a bare trailing dot, gets ".jpg". A dot in a folder name does
    // not count as an extension.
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
  // Formats are registered before any test runs, so loads, saves and dialog filters see them.
  IERegisterFormats();
  QApplication app(argc, argv);
  // Closing a window in the exit and close tests must not end the application while more tests
  // remain.
  QApplication::setQuitOnLastWindowClosed(false);
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
