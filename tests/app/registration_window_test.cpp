// Auto Align and Open Channels in the window, driven as a user drives them on the offscreen platform:
// the button's enabling, the moves it finds, undo, the status bar, and channel layers made at once from
// three greyscale files or a strip of plates.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "app/main_window.h"
#include "app/picture_test_util.h"
#include "app/view_widget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "layers/ieview.h"
#include "proc/registration/channel_registration.h"

namespace {

struct Move {
  int dx, dy;
};

// The same detailed pattern in every channel; channel c's layer needs kMoves[c] to lie over green.
const std::array<Move, 3> kMoves = {Move{6, -4}, Move{0, 0}, Move{-9, 3}};
constexpr int kW = 240, kH = 180;

uint8_t Pattern(int x, int y) {
  const double s = std::sin(x * 0.05) * std::cos(y * 0.07) + 0.5 * std::sin((x + 2 * y) * 0.013) +
                   0.3 * std::sin(x * 0.19 + std::cos(y * 0.11) * 3);
  return static_cast<uint8_t>(std::clamp(128 + 70 * s, 0.0, 255.0));
}

uint8_t PlateValue(int c, int x, int y) { return Pattern(x + kMoves[c].dx, y + kMoves[c].dy); }

void Save(TIEBitmap& b, const QString& file) {
  auto io = TIEIO::CreateFromBitmap(&b);
  io->SaveToFile(file.toStdString(), 0);
}

void WriteColourPicture(const QString& file) {
  TIEBitmap b(kW, kH, ie24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      b.Pixels_ie24RGB(x, y) = TRGB{PlateValue(2, x, y), PlateValue(1, x, y), PlateValue(0, x, y)};
  Save(b, file);
}

void WritePlate(int c, const QString& file) {
  TIEBitmap b(kW, kH, ie8g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.Scanline(y)[x] = PlateValue(c, x, y);
  Save(b, file);
}

void WriteStrip(const QString& file) {
  TIEBitmap b(kW, 3 * kH, ie8g);
  const int order[3] = {2, 1, 0};  // blue, green, red from the top
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) b.Scanline(k * kH + y)[x] = PlateValue(order[k], x, y);
  Save(b, file);
}

}  // namespace

class RegistrationWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<apptest::TWorkingFolder> fDir;
  std::unique_ptr<MainWindow> fForm;
  QStringList fErrors;

  TIEView& View() { return fForm->IEView1->View(); }

  MainWindow& Start() {
    fForm = std::make_unique<MainWindow>();
    fForm->ShowException = [this](const QString& m) { fErrors << m; };
    fForm->ShowWarning = [](const QString&) {};
    fForm->AskToSave = [](const QString&) { return QMessageBox::Discard; };
    fForm->show();
    if (!QTest::qWaitForWindowExposed(fForm.get())) qWarning("the window was not exposed");
    fErrors.clear();  // the start-up picture girl.jpg is not in the test's folder
    return *fForm;
  }

  void Click(QPushButton* b) {
    QVERIFY2(b->isEnabled(), qPrintable(b->objectName() + " is disabled"));
    QTest::mouseClick(b, Qt::LeftButton);
  }

  // Layer positions of red (layer 2) and blue (layer 0) relative to green (layer 1).
  Move Offset(int layer) {
    return Move{View().GetLayer(layer)->PosX() - View().GetLayer(1)->PosX(),
                View().GetLayer(layer)->PosY() - View().GetLayer(1)->PosY()};
  }

  void ExpectRegistered() {
    QCOMPARE(Offset(2).dx, kMoves[0].dx);
    QCOMPARE(Offset(2).dy, kMoves[0].dy);
    QCOMPARE(Offset(0).dx, kMoves[2].dx);
    QCOMPARE(Offset(0).dy, kMoves[2].dy);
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
  }

  // Auto Align is offered with the channel layers only; it moves red and blue over green, one Undo puts
  // them back, and the status bar says the moves.
  void autoAlignMovesRedAndBlueOverGreen() {
    WriteColourPicture("pic.png");
    Start();
    fForm->OpenPictureFile(fDir->filePath("pic.png"));
    QVERIFY(!fForm->AutoAlign1->isEnabled());
    Click(fForm->GetRGBChannels1);
    QVERIFY(fForm->AutoAlign1->isEnabled());
    // The user has dragged green: the others are placed relative to it.
    View().GetLayer(1)->SetPosX(3);
    View().GetLayer(1)->SetPosY(2);
    Click(fForm->AutoAlign1);
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("\n")));
    ExpectRegistered();
    QCOMPARE(View().GetLayer(1)->PosX(), 3);
    const QString status = fForm->StatusBar1->PanelText(3);
    QVERIFY2(status.contains("red moved 6, -4") && status.contains("blue moved -9, 3"), qPrintable(status));
    QVERIFY(QApplication::overrideCursor() == nullptr);  // the busy cursor is gone again
    // The preview shows the registered composite: its middle holds equal channels.
    TIEBitmap* preview = fForm->Preview1->View().IEBitmap();
    const TRGB p = preview->Pixels_ie24RGB(preview->Width() / 2, preview->Height() / 2);
    QCOMPARE(p.r, p.g);
    QCOMPARE(p.b, p.g);

    QVERIFY(fForm->UndoAction->isEnabled());
    fForm->UndoAction->trigger();
    QCOMPARE(View().GetLayer(2)->PosX(), 0);
    QCOMPARE(View().GetLayer(0)->PosY(), 0);
    fForm->RedoAction->trigger();
    ExpectRegistered();
  }

  // Combine after Auto Align gives the registered picture the preview shows: the layers stay where Auto
  // Align put them. The engine's combination of the picture's planes with the same moves is the
  // oracle: rgbchan align's picture (the area all three channels cover) is part of it unchanged, and
  // so is everything the blue (bottom) layer covers; the uncovered strips show what the preview shows.
  void autoAlignThenCombineGivesTheRegisteredPicture() {
    WriteColourPicture("pic.png");
    Start();
    fForm->OpenPictureFile(fDir->filePath("pic.png"));
    Click(fForm->GetRGBChannels1);
    Click(fForm->AutoAlign1);
    ExpectRegistered();
    TIEBitmap preview;
    preview.Assign(fForm->Preview1->View().IEBitmap());
    std::array<TIEChannelMove, 3> moves;
    for (TIEChannel c : {iecRed, iecGreen, iecBlue}) {
      moves[c].DX = kMoves[c].dx;
      moves[c].DY = kMoves[c].dy;
    }
    const TIEChannelPlanes planes = IEPlanesOfPicture(*fForm->ieBitmapRGB);
    auto spanned = IECombineMovedPlanes(planes, moves, false);
    auto cropped = IECombineMovedPlanes(planes, moves, true);
    QVERIFY(spanned && cropped);

    Click(fForm->CombineChannels1);
    QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("\n")));
    QCOMPARE(View().LayersCount(), 1);
    TIEBitmap* combined = View().GetLayer(0)->Bitmap();
    QCOMPARE(combined->Width(), spanned->Width());    // 240 + 6 + 9
    QCOMPARE(combined->Height(), spanned->Height());  // 180 + 4 + 3
    QCOMPARE(combined->Width(), preview.Width());
    QCOMPARE(combined->Height(), preview.Height());
    for (int y = 0; y < preview.Height(); ++y)
      QVERIFY2(std::memcmp(combined->Scanline(y), preview.Scanline(y), size_t(preview.Width()) * 3) == 0,
               qPrintable(QString("row %1 differs from the preview").arg(y)));
    // The blue layer lies at (-9, 3) and the picture's top-left corner at (-9, -4).
    const int blueTop = kMoves[2].dy - kMoves[0].dy;
    for (int y = blueTop; y < blueTop + kH; ++y)
      QVERIFY2(std::memcmp(combined->Scanline(y), spanned->Scanline(y), size_t(kW) * 3) == 0,
               qPrintable(QString("row %1 differs from the engine's combination").arg(y)));
    const int cropLeft = kMoves[0].dx - kMoves[2].dx, cropTop = blueTop;
    for (int y = 0; y < cropped->Height(); ++y)
      QVERIFY2(std::memcmp(combined->Scanline(cropTop + y) + size_t(cropLeft) * 3, cropped->Scanline(y),
                           size_t(cropped->Width()) * 3) == 0,
               qPrintable(QString("row %1 differs from rgbchan align's picture").arg(y)));
    // Registered: the three channels carry the same pattern.
    const TRGB mid = combined->Pixels_ie24RGB(combined->Width() / 2, combined->Height() / 2);
    QCOMPARE(mid.r, mid.g);
    QCOMPARE(mid.b, mid.g);
    // One Undo gives the aligned layers back.
    fForm->UndoAction->trigger();
    QCOMPARE(View().LayersCount(), 3);
    ExpectRegistered();
  }

  // A picture whose blue channel is flat cannot be registered: the reason is shown, nothing moves.
  void autoAlignSaysWhyItCannot() {
    TIEBitmap b(kW, kH, ie24RGB);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        b.Pixels_ie24RGB(x, y) = TRGB{40, PlateValue(1, x, y), PlateValue(0, x, y)};
    Save(b, fDir->filePath("flat.png"));
    Start();
    fForm->OpenPictureFile(fDir->filePath("flat.png"));
    Click(fForm->GetRGBChannels1);
    Click(fForm->AutoAlign1);
    QCOMPARE(fErrors.size(), 1);
    QVERIFY2(fErrors[0].contains("blue channel is flat"), qPrintable(fErrors[0]));
    QCOMPARE(View().GetLayer(2)->PosX(), 0);
    QCOMPARE(View().GetLayer(0)->PosX(), 0);
  }

  // Open Channels: three plates (named so that their order in the list does not matter) or one strip
  // become the three channel layers at once; the original view shows their combination.
  void openChannelsMakesTheChannelLayers() {
    for (int c = 0; c < 3; ++c) WritePlate(c, fDir->filePath(QString("plate_%1.png").arg("RGB"[c])));
    WriteStrip(fDir->filePath("strip.png"));
    const QList<QStringList> inputs = {
        {fDir->filePath("plate_B.png"), fDir->filePath("plate_G.png"), fDir->filePath("plate_R.png")},
        {fDir->filePath("strip.png")}};
    Start();
    for (const QStringList& files : inputs) {
      fForm->AskChannelFiles = [files] { return files; };
      fForm->OpenChannelsAction->trigger();
      QVERIFY2(fErrors.isEmpty(), qPrintable(fErrors.join("\n")));
      QCOMPARE(View().LayersCount(), 3);
      QVERIFY(fForm->AutoAlign1->isEnabled());
      TIEBitmap* original = fForm->IEViewOriginal1->View().IEBitmap();
      QCOMPARE(original->Width(), kW);
      QCOMPARE(original->Height(), kH);
      const TRGB o = original->Pixels_ie24RGB(30, 40);
      QCOMPARE(int(o.r), int(PlateValue(0, 30, 40)));
      QCOMPARE(int(o.g), int(PlateValue(1, 30, 40)));
      QCOMPARE(int(o.b), int(PlateValue(2, 30, 40)));
      Click(fForm->AutoAlign1);
      ExpectRegistered();
    }
    // Two files are neither three channels nor a strip.
    fForm->AskChannelFiles = [this] {
      return QStringList{fDir->filePath("plate_R.png"), fDir->filePath("strip.png")};
    };
    fForm->OpenChannelsAction->trigger();
    QCOMPARE(fErrors.size(), 1);
    QVERIFY2(fErrors[0].contains("three greyscale files"), qPrintable(fErrors[0]));
  }
};

int main(int argc, char** argv) {
  IERegisterFormats();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  RegistrationWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "registration_window_test.moc"
