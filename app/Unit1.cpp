/*
 * Builds the program's main window and runs its commands on one picture and its channel layers.
 * CreateControls lays out the widgets, and ConnectHandlers routes every button, slider, thumbnail,
 * view and shortcut event through RunHandler, which catches any exception and reports it once
 * through ShowException. A loaded file goes into ieBitmapRGB and is shown in the original and
 * preview views. GetRGBChannels turns the working view's single layer into three tinted channel
 * layers, with one thumbnail each, which can then be brightened, moved, aligned, combined back
 * into one layer and saved. The layer count of IEView1 (1 or 3), AFilename and the slider position
 * together decide which buttons UpdateControlStates enables. The constructor runs FormCreate,
 * which allocates ieBitmapRGB, before the first show runs FormShow; the destructor runs
 * FormDestroy at most once.
 */
#include "app/Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMimeData>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/dialogfilter.h"
#include "app/iemview.h"
#include "app/ieviewwidget.h"
#include "bitmap/iexBitmaps.h"
#include "io/iegraphics.h"
#include "io/ieio.h"
#include "layers/ieview.h"
#include "proc/ieproc.h"

namespace {

// Shows the busy cursor for the life of the object; restored on every way out of a handler.
class TBusyCursor {
 public:
  // Qt keeps override cursors on a stack, so nested busy objects each push one cursor and pop it
  // again in reverse order.
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  // Copying is forbidden so that no copy could restore the cursor a second time.
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// The button is placed at an absolute position inside its parent, which owns it; auto-default is
// turned off so that focus does not make it the default button.
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, const QString& hint, int x,
                        int y, int w, int h) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setToolTip(hint);
  b->setGeometry(x, y, w, h);
  b->setAutoDefault(false);
  return b;
}

// The label is moved first and then shrunk to its text, so the caption decides its width.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int x, int y) {
  auto* l = new QLabel(caption, parent);
  l->setObjectName(name);
  l->move(x, y);
  l->adjustSize();
  return l;
}

// The same pointer is returned, so a widget can be created, named and stored in one expression.
template <typename T>
T* Named(T* w, const char* name) {
  w->setObjectName(name);
  return w;
}

}  // namespace

// Only '/' counts as a separator. For example, "/home/pics/a.jpg" gives "/home/pics", "/a.jpg"
// gives "/", and "a.jpg" gives an empty string.
QString IEStatusFolder(const QString& fileName) {
  const int slash = fileName.lastIndexOf('/');
  if (slash < 0) return QString();
  if (slash == 0) return QStringLiteral("/");
  return fileName.left(slash);
}

// lastIndexOf returns -1 when there is no slash, so mid(0) returns the whole name; a name ending
// in '/' gives an empty string.
QString IEStatusFileName(const QString& fileName) { return fileName.mid(fileName.lastIndexOf('/') + 1); }

// The icon lives in this static library's resources, which a program linking it must register itself.
static void InitAppResources() { Q_INIT_RESOURCE(rgbchannels); }

// The order matters. The resources must be registered before CreateControls loads the icon, and
// ShowException must be set before FormCreate runs under RunHandler, so that an error there can be
// reported.
TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
  InitAppResources();
  ShowException = [this](const QString& message) { QMessageBox::critical(this, "RGB Channels", message); };
  CreateControls();
  ConnectHandlers();
  RunHandler([this] { FormCreate(); });
}

// FormDestroy is public and may already have run; the flag keeps the formats from being
// unregistered twice and the bitmap from being deleted twice.
TForm1::~TForm1() {
  if (!fDestroyed) FormDestroy();
}

void TForm1::CreateControls() {
  setObjectName("Form1");
  setWindowTitle("RGB Color Channels");
  setWindowIcon(QIcon(":/rgbchannels/rgbchannels32.png"));
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, formcolors::BtnFace());
  pal.setColor(QPalette::WindowText, formcolors::WindowText());
  setPalette(pal);
  setAutoFillBackground(true);
  // Without this, Qt would deliver no dragEnterEvent or dropEvent to the window.
  setAcceptDrops(true);

  auto* central = Named(new QWidget(this), "ClientArea");
  setCentralWidget(central);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Top: the command buttons and a gold rule.
  Panel1 = Named(new TPanel(central), "Panel1");
  // The fixed height keeps the column layout from stretching the panel vertically, and the buttons
  // sit at absolute positions inside it.
  Panel1->setFixedHeight(41);
  Panel1->resize(922, 41);
  Open1 = MakeButton(Panel1, "Open1", "Open", "Open an image", 11, 9, 75, 25);
  Reload1 = MakeButton(Panel1, "Reload1", "Reload", "Reload the image", 92, 9, 75, 25);
  GetRGBChannels1 = MakeButton(Panel1, "GetRGBChannels1", "Get RGB Channels",
                               "Get the red, green and blue channels", 173, 9, 116, 25);
  AlignLayers1 = MakeButton(Panel1, "AlignLayers1", "Align Layers", "Align all layers to the same position",
                            295, 9, 82, 25);
  CombineChannels1 = MakeButton(Panel1, "CombineChannels1", "Combine Channels",
                                "Combine the layers into an RGB image", 383, 9, 107, 25);
  Clear1 = MakeButton(Panel1, "Clear1", "Clear", "Clear thumbnails and layers", 496, 9, 75, 25);
  SaveAs1 = MakeButton(Panel1, "SaveAs1", "SaveAs...", "Save the image with a new filename", 577, 9, 75, 25);
  // At the design width of 922, x = 836 leaves 922 - 836 - 75 = 11 pixels to the right edge, the
  // same margin Open1 has on the left.
  Exit1 = MakeButton(Panel1, "Exit1", "Exit", "Exit to windows", 836, 10, 75, 25);
  Panel1->AnchorRight(Exit1);
  column->addWidget(Panel1);

  Panel2 = Named(new TPanel(central, formcolors::Gold()), "Panel2");
  Panel2->setFixedHeight(5);
  column->addWidget(Panel2);

  // Middle: original view and thumbnails | working view | preview, divided by two gold splitters that
  // resize live. Only the working view takes up a change of the window's width.
  fMiddle = Named(new QSplitter(Qt::Horizontal, central), "MiddleSplitter");
  fMiddle->setHandleWidth(5);
  fMiddle->setOpaqueResize(true);
  fMiddle->setChildrenCollapsible(false);

  Panel4 = Named(new TPanel(fMiddle), "Panel4");
  auto* left = new QVBoxLayout(Panel4);
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(0);
  HeaderControl1 = Named(new THeaderControl(Panel4, "Original", 146, true, 200), "HeaderControl1");
  left->addWidget(HeaderControl1);
  IEViewOriginal1 = Named(new TIEViewWidget(Panel4), "IEViewOriginal1");
  // The original view keeps a fixed height of 124, so the thumbnail strip below it gets all the
  // remaining height through stretch 1.
  IEViewOriginal1->setFixedHeight(124);
  IEViewOriginal1->SetBorder(false);
  left->addWidget(IEViewOriginal1);
  HeaderControl3 = Named(new THeaderControl(Panel4, "Color Channels", 146, true, 200), "HeaderControl3");
  left->addWidget(HeaderControl3);
  IEMView1 = Named(new TIEMView(Panel4), "IEMView1");
  left->addWidget(IEMView1, 1);

  IEView1 = Named(new TIEViewWidget(fMiddle), "IEView1");
  IEView1->SetBorder(true);
  // The working view's pointer: a plain arrow, also while it hovers a layer that can be dragged.
  IEView1->setCursor(Qt::ArrowCursor);
  IEView1->setFocusPolicy(Qt::StrongFocus);

  Panel6 = Named(new TPanel(fMiddle, formcolors::Window()), "Panel6");
  auto* right = new QVBoxLayout(Panel6);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  HeaderControl2 = Named(new THeaderControl(Panel6, "Preview", 140, false), "HeaderControl2");
  right->addWidget(HeaderControl2);
  Preview1 = Named(new TIEViewWidget(Panel6), "Preview1");
  Preview1->setFixedHeight(124);
  Preview1->SetBorder(false);
  right->addWidget(Preview1);
  right->addStretch(1);

  fMiddle->addWidget(Panel4);
  fMiddle->addWidget(IEView1);
  fMiddle->addWidget(Panel6);
  // Only the working view (index 1) has a nonzero stretch factor. The initial sizes 146 + 624 +
  // 142 = 912, plus two 5-pixel handles, fill the 922-pixel window exactly.
  fMiddle->setStretchFactor(0, 0);
  fMiddle->setStretchFactor(1, 1);
  fMiddle->setStretchFactor(2, 0);
  fMiddle->setSizes({146, 624, 142});
  // A QSplitter always hides handle(0), so handles 1 and 2 are the two visible dividers.
  Splitter1 = fMiddle->handle(1);
  Splitter1->setObjectName("Splitter1");
  Splitter2 = fMiddle->handle(2);
  Splitter2->setObjectName("Splitter2");
  // Without autoFillBackground the handles would not paint the gold Window colour they were given.
  for (QSplitterHandle* h : {Splitter1, Splitter2}) {
    QPalette hp = h->palette();
    hp.setColor(QPalette::Window, formcolors::Gold());
    h->setPalette(hp);
    h->setAutoFillBackground(true);
  }
  column->addWidget(fMiddle, 1);

  // Bottom: the brightness row, a gold rule, the status bar.
  Panel5 = Named(new TPanel(central), "Panel5");
  Panel5->setFixedHeight(41);
  Panel5->resize(922, 41);
  Label2 = MakeLabel(Panel5, "Label2", "Brightness", 6, 8);
  Brightness1 = Named(new QSlider(Qt::Horizontal, Panel5), "Brightness1");
  // The track runs from x = 62 to 721, and the value label sits just after it at x = 727.
  Brightness1->setGeometry(62, 5, 659, 34);
  // Each position is used directly as the offset for all three channels in Brightness1Change; 0
  // means unchanged, and Reset is enabled only away from 0.
  Brightness1->setRange(-100, 100);
  Brightness1->setValue(0);
  Brightness1->setTickPosition(QSlider::TicksBelow);
  Brightness1->setTickInterval(10);
  Brightness1->setPageStep(10);
  Brightness1->setToolTip("Change the brightness of the selected color channel");
  BrightnessLabel1 = MakeLabel(Panel5, "BrightnessLabel1", "0", 727, 11);
  Reset1 = MakeButton(Panel5, "Reset1", "Reset", "Reset to original", 751, 6, 75, 25);
  Exit2 = MakeButton(Panel5, "Exit2", "Exit", "Exit to windows", 836, 6, 75, 25);
  Panel5->AnchorRight(Exit2);
  column->addWidget(Panel5);

  Panel3 = Named(new TPanel(central, formcolors::Gold()), "Panel3");
  Panel3->setFixedHeight(5);
  column->addWidget(Panel3);

  // Panels 0 and 1 receive the folder and the file name from ShowFileInStatus; panel 2 receives
  // the selected layer's name.
  StatusBar1 = Named(new TStatusBar(this, {300, 200, 125, 50}), "StatusBar1");
  setStatusBar(StatusBar1);

  OpenPictureDialog1 = Named(new TPictureDialog(this, TPictureDialog::OpenPicture), "OpenPictureDialog1");
  SavePictureDialog1 = Named(new TPictureDialog(this, TPictureDialog::SavePicture), "SavePictureDialog1");
  SavePictureDialog1->SetDefaultExt("jpg");

  resize(922, 538);
}

void TForm1::ConnectHandlers() {
  // The pointer-to-member lets one helper wire every button, with each click running inside
  // RunHandler; Exit2 reuses Exit1Click.
  auto click = [this](QPushButton* b, void (TForm1::*h)()) {
    connect(b, &QPushButton::clicked, this, [this, h] { RunHandler([this, h] { (this->*h)(); }); });
  };
  click(Open1, &TForm1::Open1Click);
  click(Reload1, &TForm1::Reload1Click);
  click(GetRGBChannels1, &TForm1::GetRGBChannels1Click);
  click(AlignLayers1, &TForm1::AlignLayers1Click);
  click(CombineChannels1, &TForm1::CombineChannels1Click);
  click(Clear1, &TForm1::Clear1Click);
  click(SaveAs1, &TForm1::SaveAs1Click);
  click(Exit1, &TForm1::Exit1Click);
  click(Exit2, &TForm1::Exit1Click);
  click(Reset1, &TForm1::Reset1Click);
  // valueChanged fires only for a position that differs from the current one, whether the user or
  // code moved it: exactly the change event the commands rely on.
  connect(Brightness1, &QSlider::valueChanged, this, [this] { RunHandler([this] { Brightness1Change(); }); });
  IEMView1->OnImageSelect = [this](TIEMView* sender, int idx) {
    RunHandler([this, sender, idx] { IEMView1ImageSelect(sender, idx); });
  };
  IEView1->View().OnLayerNotify = [this](TIEView* sender, int layer, TIELayerEvent event) {
    RunHandler([this, sender, layer, event] { IEView1LayerNotify(sender, layer, event); });
  };
  IEView1->OnLayerDragged = [this] { UpdateLayerStatusTip(); };
  IEView1->OnNudge = [this](int dx, int dy) { RunHandler([this, dx, dy] { NudgeCurrentLayer(dx, dy); }); };

  // A QShortcut fires even when the matching button is disabled, so each shortcut checks the
  // button's state before running its command.
  auto* openKey = new QShortcut(QKeySequence::Open, this);
  connect(openKey, &QShortcut::activated, this, [this] {
    if (Open1->isEnabled()) RunHandler([this] { Open1Click(); });
  });
  auto* saveKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
  connect(saveKey, &QShortcut::activated, this, [this] {
    if (SaveAs1->isEnabled()) RunHandler([this] { SaveAs1Click(); });
  });
}

// This works as a depth counter. For example: Reset1Click runs at depth 1 and calls
// SetBrightnessPosition, which emits valueChanged. Brightness1Change then runs at depth 2 and
// throws. The error is stored in fNestedError and depth returns to 1. SetBrightnessPosition
// rethrows it into Reset1Click, and the outer call catches it and shows it once.
void TForm1::RunHandler(const std::function<void()>& handler) {
  ++fHandlerDepth;
  std::exception_ptr error;
  try {
    handler();
  } catch (...) {
    error = std::current_exception();
  }
  --fHandlerDepth;
  if (fHandlerDepth > 0) {
    // Nested inside another handler: the error ends the outer one too, once control is back there.
    if (error && !fNestedError) fNestedError = error;
    return;
  }
  // A nested error that the outer handler did not take up is still reported, once.
  if (!error) error = fNestedError;
  fNestedError = nullptr;
  if (!error) return;
  // An exception not derived from std::exception is reported as "Unknown error".
  QString message = "Unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
  }
  // When ShowException is empty, the error ends the handler without any message.
  if (ShowException) ShowException(message);
}

// setValue emits valueChanged only when the value actually changes, so setting the current
// position runs no handler and leaves fNestedError empty.
void TForm1::SetBrightnessPosition(int value) {
  Brightness1->setValue(value);
  if (fNestedError) {
    std::exception_ptr e = fNestedError;
    fNestedError = nullptr;
    std::rethrow_exception(e);
  }
}

// ---------------------------------------------------------------- window handlers

void TForm1::FormCreate() {
  // The formats must be registered before IEGraphicFilter builds the dialog filters; FormDestroy
  // unregisters them.
  IERegisterPictureFormats();
  const QStringList filter = IEDialogFilterToQt(IEGraphicFilter());
  OpenPictureDialog1->SetFilter(filter);
  SavePictureDialog1->SetFilter(filter);
  TIEView& view = IEView1->View();
  // Dragging moves layers; resizing, rotating and creating them stay off.
  view.SetMouseInteractLayers(mlMoveLayers);
  IEViewOriginal1->View().Blank();
  Preview1->View().Blank();
  IEMView1->SetGridWidth(1);
  IEMView1->SetBackground(formcolors::BtnFace());
  IEMView1->SetThumbnailsBackground(formcolors::BtnFace(), formcolors::BtnFace());
  IEMView1->SetThumbnailsBorderWidth(0);
  IEMView1->SetModernStyling(false, 0, 0, true, false);
  // Every load goes through this bitmap, so it must exist before FormShow or any open; FormDestroy
  // frees it.
  ieBitmapRGB = new TIEBitmap();
  UpdateControlStates();
}

void TForm1::FormShow() {
  // The startup picture is loaded without a dialog. Whether the load worked is not checked here;
  // HasFile only checks that the file exists.
  AFilename = StartupFileName;
  LoadIntoRGBBitmap();
  ShowRGBBitmap();
  UpdateControlStates();
  setWindowTitle("RGB Channels - " + AFilename);
  ShowFileInStatus();
}

void TForm1::FormDestroy() {
  fDestroyed = true;
  IEUnregisterPictureFormats();
  delete ieBitmapRGB;
  ieBitmapRGB = nullptr;
}

void TForm1::Exit1Click() { close(); }

// Both a name and an existing regular file are required, so a file removed after loading disables
// Reload, Clear and GetRGBChannels.
bool TForm1::HasFile() const { return !AFilename.isEmpty() && QFileInfo(AFilename).isFile(); }

// One layer means a single picture and three layers mean a channel stack. For example, after a
// split, Align, Combine and the slider are enabled, while GetRGBChannels and SaveAs are disabled.
void TForm1::UpdateControlStates() {
  const bool file = HasFile();
  const int layers = IEView1->View().LayersCount();
  Open1->setEnabled(true);
  Reload1->setEnabled(file);
  GetRGBChannels1->setEnabled(file && layers == 1);
  AlignLayers1->setEnabled(layers == 3);
  CombineChannels1->setEnabled(layers == 3);
  Clear1->setEnabled(file);
  SaveAs1->setEnabled(layers == 1);
  Brightness1->setEnabled(layers == 3);
  Reset1->setEnabled(Brightness1->value() != 0);
}

void TForm1::ClearStatusBar() {
  for (int i = 0; i < StatusBar1->PanelCount(); ++i) StatusBar1->SetPanelText(i, QString());
}

void TForm1::ShowFileInStatus() {
  StatusBar1->SetPanelText(0, IEStatusFolder(AFilename));
  StatusBar1->SetPanelText(1, IEStatusFileName(AFilename));
}

// Spontaneous show events come from the window system, for example when a minimised window is
// restored; fShown limits FormShow to the first show that the application requests.
void TForm1::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (!fShown && !e->spontaneous()) {
    fShown = true;
    RunHandler([this] { FormShow(); });
  }
}

// ---------------------------------------------------------------- channel commands

void TForm1::LoadIntoRGBBitmap() {
  // The reader writes into ieBitmapRGB, which is then shared with the views by ShowRGBBitmap.
  std::unique_ptr<TIEIO> io = TIEIO::CreateFromBitmap(ieBitmapRGB);
  // The result is not looked at: a picture that fails to load leaves whatever the reader made of it.
  io->LoadFromFile(AFilename.toStdString(), true);
}

// The loaded picture goes to the original view and, until the channels are combined, the preview.
void TForm1::ShowRGBBitmap() {
  IEViewOriginal1->View().IEBitmap()->Assign(ieBitmapRGB);
  IEViewOriginal1->View().Update();
  Preview1->View().IEBitmap()->Assign(ieBitmapRGB);
  Preview1->View().Update();
}

void TForm1::Open1Click() {
  // Cancelling the dialog leaves the file, the views and the title as they were.
  if (!OpenPictureDialog1->Execute()) return;
  OpenPictureFile(OpenPictureDialog1->FileName());
}

void TForm1::OpenPictureFile(const QString& fileName) {
  TBusyCursor busy;
  AFilename = fileName;
  LoadIntoRGBBitmap();
  ShowRGBBitmap();
  UpdateControlStates();
  setWindowTitle("RGB Color Channels - " + AFilename);
  ShowFileInStatus();
}

void TForm1::Reload1Click() {
  // Only the original view is refreshed here; the preview and any channel layers keep their
  // previous content.
  if (!HasFile()) return;
  TBusyCursor busy;
  LoadIntoRGBBitmap();
  IEViewOriginal1->View().IEBitmap()->Assign(ieBitmapRGB);
  IEViewOriginal1->View().Update();
  setWindowTitle("RGB Color Channels - " + AFilename);
  ShowFileInStatus();
}

// Each channel bitmap is tinted with IntensityRGBAll before it is assigned to the layer, so the
// layer receives the tinted pixels. The calls pass 0 for the channel's own component and -255 for
// the other two. Layer 0 draws normally and later layers are OR-ed over it.
void TForm1::LayerFill(int layerIdx, const char* name, TIEBitmap* channel, int r, int g, int b) {
  TIEView& view = IEView1->View();
  TIELayer* layer = view.GetLayer(layerIdx);
  layer->SetName(name);
  view.Proc()->SetAttachedIEBitmap(channel);
  layer->SetOperation(layerIdx == 0 ? ielNormal : ielOR);
  view.Proc()->IntensityRGBAll(r, g, b);
  layer->Bitmap()->Assign(channel);
  // Thumbnails are appended in the same order as layers 0, 1 and 2, so a thumbnail index equals
  // its layer index.
  const int slot = IEMView1->AppendImage();
  IEMView1->SetImage(slot, channel);
}

void TForm1::ChannelBuild() {
  TIEView& view = IEView1->View();
  // The processing object borrows the channel bitmaps, which die with this routine; hand it back to its
  // view on every way out, so that it never keeps a pointer to a freed bitmap.
  struct ReattachProc {
    TIEView& view;
    ~ReattachProc() { view.Proc()->SetAttachedIEView(&view); }
  } reattach{view};
  // The three channels are extracted from the loaded picture, not from whatever the working view
  // currently shows.
  view.Proc()->SetAttachedIEBitmap(ieBitmapRGB);
  std::unique_ptr<TIEBitmap> red = view.Proc()->GetRGBChannel(iecRed);
  std::unique_ptr<TIEBitmap> green = view.Proc()->GetRGBChannel(iecGreen);
  std::unique_ptr<TIEBitmap> blue = view.Proc()->GetRGBChannel(iecBlue);
  // The existing layer 0 is reused as the blue layer, so the view goes from one layer to three.
  LayerFill(0, "Blue Channel", blue.get(), -255, -255, 0);
  // The view fits its new background picture before the next layers are placed against the visible area.
  IEView1->UpdateFit();
  int idx = view.LayersAdd(ielkImage, -1, -1, 0, 0);
  LayerFill(idx, "Green Channel", green.get(), -255, 0, -255);
  idx = view.LayersAdd(ielkImage, -1, -1, 0, 0);
  LayerFill(idx, "Red Channel", red.get(), 0, -255, -255);
  // The preview is redrawn from the three tinted layers; Reset later puts the original picture
  // back there.
  RedrawPreviewFromLayers();
  IEMView1->SetSelectedImage(0);
  UpdateLayerStatusTip();
}

void TForm1::RedrawPreviewFromLayers() {
  IEView1->View().LayersDrawTo(Preview1->View().IEBitmap(), true);
  Preview1->View().Update();
}

void TForm1::GetRGBChannels1Click() {
  // The split is allowed only from the single-picture state; UpdateControlStates runs in both
  // cases.
  if (IEView1->View().LayersCount() == 1) {
    TBusyCursor busy;
    ChannelBuild();
  }
  UpdateControlStates();
}

// The label is updated before the bitmap work, and the same offset (the slider position) is set on
// the red, green and blue channels of the view's bitmap.
void TForm1::Brightness1Change() {
  TBusyCursor busy;
  const int pos = Brightness1->value();
  BrightnessLabel1->setText(QString::number(pos));
  BrightnessLabel1->adjustSize();
  TIEBitmap* bmp = IEView1->View().IEBitmap();
  bmp->SetChannelOffset(iecRed, pos);
  bmp->SetChannelOffset(iecBlue, pos);
  bmp->SetChannelOffset(iecGreen, pos);
  IEView1->View().Update();
  RedrawPreviewFromLayers();
  UpdateControlStates();
}

void TForm1::Reset1Click() {
  // If the slider was not at 0, this runs Brightness1Change with position 0 as a nested handler,
  // and any error it raises ends Reset at this point.
  SetBrightnessPosition(0);
  BrightnessLabel1->setText(QString::number(Brightness1->value()));
  BrightnessLabel1->adjustSize();
  TIEView& view = IEView1->View();
  view.Clear();
  view.LayersClear(true);
  IEMView1->Clear();
  ChannelBuild();
  SetBrightnessPosition(0);
  // After the rebuild, the preview shows the loaded picture instead of the layers drawn by
  // ChannelBuild.
  Preview1->View().IEBitmap()->Assign(ieBitmapRGB);
  Preview1->View().Update();
}

void TForm1::AlignLayers1Click() {
  TIEView& view = IEView1->View();
  if (view.LayersCount() == 3) {
    // All layers go back to (0, 0), which puts the channels in register.
    for (int i = 0; i < view.LayersCount(); ++i) {
      view.GetLayer(i)->SetPosX(0);
      view.GetLayer(i)->SetPosY(0);
    }
    view.Update();
    RedrawPreviewFromLayers();
    UpdateLayerStatusTip();
  }
  UpdateControlStates();
}

void TForm1::CombineChannels1Click() {
  TIEView& view = IEView1->View();
  if (view.LayersCount() == 3) {
    TBusyCursor busy;
    // The layers are placed at (0, 0) before merging, so the merged picture is built from channels
    // in register.
    for (int i = 0; i < view.LayersCount(); ++i) {
      view.GetLayer(i)->SetPosX(0);
      view.GetLayer(i)->SetPosY(0);
    }
    view.Update();
    // The thumbnails are cleared next; SaveAs becomes enabled only if the merge leaves exactly one
    // layer.
    view.LayersMergeAll(false);
    IEMView1->Clear();
    UpdateLayerStatusTip();
  }
  UpdateControlStates();
}

// AFilename is kept, so HasFile stays true and Reload can bring the picture back into the original
// view.
void TForm1::Clear1Click() {
  IEMView1->Clear();
  IEView1->View().LayersClear(true);
  IEView1->View().Clear();
  IEViewOriginal1->View().Clear();
  Preview1->View().Clear();
  for (TIEViewWidget* v : {IEView1, IEViewOriginal1, Preview1}) v->View().Update();
  setWindowTitle("RGB Channels");
  ClearStatusBar();
  UpdateControlStates();
  UpdateLayerStatusTip();
}

void TForm1::SaveAs1Click() {
  // The save dialog starts with the loaded file's name, without its folder.
  SavePictureDialog1->SetFileName(IEStatusFileName(AFilename));
  if (SavePictureDialog1->Execute()) {
    TBusyCursor busy;
    IEView1->View().IO()->SaveToFile(SavePictureDialog1->FileName().toStdString(), 0);
    setWindowTitle("RGB Channels - " + AFilename);
    ShowFileInStatus();
  }
  UpdateControlStates();
}

// The slider is reset first, which may run a nested Brightness1Change; after that, the chosen
// layer becomes current and its name goes to status panel 2.
void TForm1::IEMView1ImageSelect(TIEMView*, int idx) {
  SetBrightnessPosition(0);
  TIEView& view = IEView1->View();
  view.SetLayersCurrent(idx);
  StatusBar1->SetPanelText(2, QString::fromStdString(view.GetLayer(idx)->Name()));
  UpdateLayerStatusTip();
}

void TForm1::IEView1LayerNotify(TIEView*, int layer, TIELayerEvent event) {
  // Only selection events matter; the view's other layer events are ignored.
  if (event != ielSelected) return;
  IEMView1->SetSelectedImage(layer);
  StatusBar1->SetPanelText(2, QString::fromStdString(IEView1->View().GetLayer(layer)->Name()));
  UpdateLayerStatusTip();
}

// ---------------------------------------------------------------- additions

void TForm1::NudgeCurrentLayer(int dx, int dy) {
  TIEView& view = IEView1->View();
  // Only the channel layers move: layer 0 of a single picture is the picture itself.
  if (view.LayersCount() != 3) return;
  // The move is in bitmap pixels and is applied to the current layer; the tip then shows the new
  // position.
  TIELayer* layer = view.GetLayer(view.LayersCurrent());
  layer->SetPosX(layer->PosX() + dx);
  layer->SetPosY(layer->PosY() + dy);
  view.Update();
  UpdateLayerStatusTip();
}

// With one layer there is no channel to describe, so the tip becomes empty.
void TForm1::UpdateLayerStatusTip() {
  TIEView& view = IEView1->View();
  QString tip;
  if (view.LayersCount() > 1) {
    TIELayer* layer = view.GetLayer(view.LayersCurrent());
    tip = QStringLiteral("%1 at %2, %3")
              .arg(QString::fromStdString(layer->Name()))
              .arg(layer->PosX())
              .arg(layer->PosY());
  }
  IEView1->setStatusTip(tip);
  // A status tip is shown when the pointer enters; while it stays over the view, show the new one now.
  if (IEView1->underMouse()) {
    if (tip.isEmpty())
      StatusBar1->clearMessage();
    else
      StatusBar1->showMessage(tip);
  }
}

// Only a drag whose first URL is a local file is accepted; any further URLs are ignored.
void TForm1::dragEnterEvent(QDragEnterEvent* e) {
  const QMimeData* md = e->mimeData();
  if (md && md->hasUrls() && !md->urls().isEmpty() && md->urls().first().isLocalFile())
    e->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* e) {
  const QMimeData* md = e->mimeData();
  // The drop carries its own mime data, so it is checked again before the name is taken.
  if (!md || !md->hasUrls() || md->urls().isEmpty() || !md->urls().first().isLocalFile()) return;
  const QString name = md->urls().first().toLocalFile();
  e->acceptProposedAction();
  // The open runs like a click handler, so a failed load is reported through ShowException.
  RunHandler([this, name] { OpenPictureFile(name); });
}
