/*
 * Builds the main window: a command bar, a three-pane splitter holding the original view with
 * channel thumbnails, the working view and a preview, a brightness row and a four-panel status
 * bar, plus File, Edit, Channels and View menus. Each button, menu command and view callback
 * connected in CreateMenus and ConnectHandlers except the zoom commands, the pointer tip and the
 * drag callbacks runs through RunHandler, which turns an exception into one message via
 * ShowException. FormCreate runs from the constructor, FormShow on the first non-spontaneous show
 * and FormDestroy from the destructor unless it already ran. UpdateControlStates derives the
 * enabled states from the file, layer count and channel state, and closeEvent offers to save
 * pending work.
 */
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/picture_formats.h"
#include "app/save_options.h"
#include "app/statusprogress.h"
#include "app/thumbnail_strip.h"
#include "app/view_widget.h"
#include "bitmap/iexBitmaps.h"
#include "io/iegraphics.h"
#include "io/ieio.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"
#include "proc/ieproc.h"

namespace {

// Each button gets its hint as both tooltip and status tip, and a minimum width so its caption is
// not squeezed when the row narrows.
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, const QString& hint,
                        int minWidth) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setToolTip(hint);
  b->setStatusTip(hint);
  b->setMinimumWidth(minWidth);
  b->setAutoDefault(false);
  return b;
}

// Names a widget and hands it back, so creation and naming fit in one expression.
template <typename T>
T* Named(T* w, const char* name) {
  w->setObjectName(name);
  return w;
}

}  // namespace

// Folder for the first status panel: "/x/y/a.png" gives "/x/y", "/a.png" gives "/" and a name
// without a slash gives an empty string.
QString IEStatusFolder(const QString& fileName) {
  const int slash = fileName.lastIndexOf('/');
  if (slash < 0) return QString();
  if (slash == 0) return QStringLiteral("/");
  return fileName.left(slash);
}

// With no slash lastIndexOf returns -1, so mid(0) returns the whole name.
QString IEStatusFileName(const QString& fileName) { return fileName.mid(fileName.lastIndexOf('/') + 1); }

// The icon lives in this static library's resources, which a program linking it must register itself.
static void InitAppResources() { Q_INIT_RESOURCE(rgbchannels); }

// Controls come before menus and handlers, since those connect to the buttons and views by
// pointer; FormCreate runs last, once everything exists.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  InitAppResources();
  // The hooks are set before any handler can run, so even FormCreate finds message boxes, an IO
  // factory, the save question and the save-options dialog in place; all are public members that
  // can be replaced after construction.
  ShowException = [this](const QString& message) { QMessageBox::critical(this, "RGB Channels", message); };
  ShowWarning = [this](const QString& message) { QMessageBox::warning(this, "RGB Channels", message); };
  MakeIO = [] { return std::make_unique<TIEIO>(); };
  AskToSave = [this](const QString& question) {
    return QMessageBox::question(this, "RGB Channels", question,
                                 QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                 QMessageBox::Save);
  };
  AskSaveOptions = [this](TSaveOptions& options) { return RunSaveOptionsDialog(this, options); };
  CreateControls();
  CreateMenus();
  ConnectHandlers();
  RunHandler([this] { FormCreate(); });
}

// fDestroyed keeps FormDestroy from running a second time.
MainWindow::~MainWindow() {
  if (!fDestroyed) FormDestroy();
}

// ---------------------------------------------------------------- layout

void MainWindow::CreateControls() {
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
  // Drops are accepted for the whole window; dragEnterEvent and dropEvent decide which ones.
  setAcceptDrops(true);

  auto* central = Named(new QWidget(this), "ClientArea");
  setCentralWidget(central);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  column->addWidget(CreateCommandBar(central));
  // Five-pixel gold strips separate the command bar, the middle and the brightness row.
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
  Panel4->setMinimumWidth(110);
  auto* left = new QVBoxLayout(Panel4);
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(0);
  HeaderControl1 = Named(new THeaderControl(Panel4, "Original", 146, true, 200), "HeaderControl1");
  left->addWidget(HeaderControl1);
  IEViewOriginal1 = Named(new TIEViewWidget(Panel4), "IEViewOriginal1");
  IEViewOriginal1->setFixedHeight(124);
  IEViewOriginal1->SetBorder(false);
  left->addWidget(IEViewOriginal1);
  HeaderControl3 = Named(new THeaderControl(Panel4, "Color Channels", 146, true, 200), "HeaderControl3");
  left->addWidget(HeaderControl3);
  IEMView1 = Named(new TIEMView(Panel4), "IEMView1");
  left->addWidget(IEMView1, 1);

  // Of the three views, only the working view is made interactive and given a border here.
  IEView1 = Named(new TIEViewWidget(fMiddle), "IEView1");
  IEView1->SetBorder(true);
  IEView1->SetInteractive(true);
  IEView1->setMinimumWidth(160);
  // The working view's pointer: a plain arrow, also while it hovers a layer that can be dragged.
  IEView1->viewport()->setCursor(Qt::ArrowCursor);

  Panel6 = Named(new TPanel(fMiddle, formcolors::Window()), "Panel6");
  Panel6->setMinimumWidth(100);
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
  // Only the working view has stretch factor 1, so the side panes keep their widths when the
  // window grows; setSizes gives the starting widths.
  fMiddle->setStretchFactor(0, 0);
  fMiddle->setStretchFactor(1, 1);
  fMiddle->setStretchFactor(2, 0);
  fMiddle->setSizes({146, 624, 142});
  // Handle 0 of a QSplitter sits before the first widget and is never shown, so handles 1 and 2
  // are the two visible dividers.
  Splitter1 = fMiddle->handle(1);
  Splitter1->setObjectName("Splitter1");
  Splitter2 = fMiddle->handle(2);
  Splitter2->setObjectName("Splitter2");
  for (QSplitterHandle* h : {Splitter1, Splitter2}) {
    QPalette hp = h->palette();
    hp.setColor(QPalette::Window, formcolors::Gold());
    h->setPalette(hp);
    h->setAutoFillBackground(true);
  }
  column->addWidget(fMiddle, 1);

  column->addWidget(CreateBrightnessBar(central));
  Panel3 = Named(new TPanel(central, formcolors::Gold()), "Panel3");
  Panel3->setFixedHeight(5);
  column->addWidget(Panel3);

  // Panels: folder, file name, selected channel layer, and the pointer tip (which stretches).
  StatusBar1 = Named(new TStatusBar(this, {300, 200, 125, 50}), "StatusBar1");
  StatusBar1->SetStretchingPanel(3);
  setStatusBar(StatusBar1);
  Progress1 = Named(new TStatusProgress(StatusBar1), "Progress1");
  StatusBar1->addPermanentWidget(Progress1);

  OpenPictureDialog1 = Named(new TPictureDialog(this, TPictureDialog::OpenPicture), "OpenPictureDialog1");
  SavePictureDialog1 = Named(new TPictureDialog(this, TPictureDialog::SavePicture), "SavePictureDialog1");
  // A save name typed without an extension gets ".jpg".
  SavePictureDialog1->SetDefaultExt("jpg");

  resize(922, 538);
}

// Top: the command buttons in a row, Exit at the right end.
QWidget* MainWindow::CreateCommandBar(QWidget* parent) {
  Panel1 = Named(new TPanel(parent), "Panel1");
  Panel1->setFixedHeight(41);
  Open1 = MakeButton(Panel1, "Open1", "Open", "Open an image", 75);
  Reload1 = MakeButton(Panel1, "Reload1", "Reload", "Reload the image", 75);
  GetRGBChannels1 =
      MakeButton(Panel1, "GetRGBChannels1", "Get RGB Channels", "Get the red, green and blue channels", 116);
  AlignLayers1 =
      MakeButton(Panel1, "AlignLayers1", "Align Layers", "Align all layers to the same position", 82);
  AutoAlign1 = MakeButton(Panel1, "AutoAlign1", "Auto Align",
                          "Move the red and blue layers into register with the green layer", 82);
  CombineChannels1 =
      MakeButton(Panel1, "CombineChannels1", "Combine Channels", "Combine the layers into an RGB image", 107);
  Clear1 = MakeButton(Panel1, "Clear1", "Clear", "Clear thumbnails and layers", 75);
  SaveAs1 = MakeButton(Panel1, "SaveAs1", "SaveAs...", "Save the image with a new filename", 75);
  Exit1 = MakeButton(Panel1, "Exit1", "Exit", "Exit to windows", 75);
  auto* row = new QHBoxLayout(Panel1);
  row->setContentsMargins(11, 8, 11, 8);
  row->setSpacing(6);
  // Room for commands still to come sits between the channel commands and Exit.
  for (QPushButton* b :
       {Open1, Reload1, GetRGBChannels1, AlignLayers1, AutoAlign1, CombineChannels1, Clear1, SaveAs1})
    row->addWidget(b);
  row->addStretch(1);
  row->addWidget(Exit1);
  return Panel1;
}

// Bottom: the brightness row; the track bar takes up the window's width.
QWidget* MainWindow::CreateBrightnessBar(QWidget* parent) {
  Panel5 = Named(new TPanel(parent), "Panel5");
  Panel5->setFixedHeight(41);
  Label2 = Named(new QLabel("Brightness", Panel5), "Label2");
  Brightness1 = Named(new QSlider(Qt::Horizontal, Panel5), "Brightness1");
  Brightness1->setRange(-100, 100);
  Brightness1->setValue(0);
  Brightness1->setTickPosition(QSlider::TicksBelow);
  Brightness1->setTickInterval(10);
  Brightness1->setPageStep(10);
  Brightness1->setMinimumWidth(120);
  Brightness1->setToolTip("Change the brightness of the selected color channel");
  Label2->setBuddy(Brightness1);
  BrightnessLabel1 = Named(new QLabel("0", Panel5), "BrightnessLabel1");
  // Wide enough for "-100", so that the row does not shift while the value changes.
  BrightnessLabel1->setMinimumWidth(BrightnessLabel1->fontMetrics().horizontalAdvance("-1000"));
  BrightnessLabel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Reset1 = MakeButton(Panel5, "Reset1", "Reset", "Reset to original", 75);
  Exit2 = MakeButton(Panel5, "Exit2", "Exit", "Exit to windows", 75);
  auto* row = new QHBoxLayout(Panel5);
  row->setContentsMargins(6, 4, 11, 4);
  row->setSpacing(6);
  row->addWidget(Label2);
  row->addWidget(Brightness1, 1);
  row->addWidget(BrightnessLabel1);
  row->addWidget(Reset1);
  row->addWidget(Exit2);
  return Panel5;
}

// File, Edit and View menus. The File menu has room for further open and save commands.
void MainWindow::CreateMenus() {
  // An empty key sequence leaves the action without a shortcut.
  auto add = [this](QMenu* menu, const char* name, const QString& text, const QKeySequence& key) {
    QAction* a = menu->addAction(text);
    a->setObjectName(name);
    if (!key.isEmpty()) a->setShortcut(key);
    return a;
  };
  FileMenu = menuBar()->addMenu("&File");
  EditMenu = menuBar()->addMenu("&Edit");
  ViewMenu = menuBar()->addMenu("&View");
  // Open and Save As from the menu or their shortcuts do nothing while the matching button is
  // disabled, so keyboard and buttons share one enabled state; Open Channels and Exit always run.
  connect(add(FileMenu, "OpenAction", "&Open...", QKeySequence::Open), &QAction::triggered, this, [this] {
    if (Open1->isEnabled()) RunHandler([this] { Open1Click(); });
  });
  OpenChannelsAction = add(FileMenu, "OpenChannelsAction", "Open &Channels...", QKeySequence());
  OpenChannelsAction->setToolTip(
      "Open three greyscale channels (red, green, blue) or a strip of three plates");
  connect(OpenChannelsAction, &QAction::triggered, this,
          [this] { RunHandler([this] { OpenChannels1Click(); }); });
  connect(add(FileMenu, "SaveAsAction", "Save &As...", QKeySequence(Qt::CTRL | Qt::Key_S)),
          &QAction::triggered, this, [this] {
            if (SaveAs1->isEnabled()) RunHandler([this] { SaveAs1Click(); });
          });
  FileMenu->addSeparator();
  connect(add(FileMenu, "ExitAction", "E&xit", QKeySequence::Quit), &QAction::triggered, this,
          [this] { RunHandler([this] { Exit1Click(); }); });

  // The channel commands, also from the keyboard; each runs only while its button is enabled.
  ChannelsMenu = new QMenu("&Channels", this);
  // Inserted before View, so the bar reads File, Edit, Channels, View.
  menuBar()->insertMenu(ViewMenu->menuAction(), ChannelsMenu);
  auto mirror = [this, add](const char* name, const QString& text, QPushButton* button,
                            const QKeySequence& key) {
    // The action presses the button instead of calling the handler, so the button's clicked
    // connection runs it through RunHandler; with the button as context the connection ends with
    // the button.
    connect(add(ChannelsMenu, name, text, key), &QAction::triggered, button, [button] {
      if (button->isEnabled()) button->click();
    });
  };
  mirror("GetRGBChannelsAction", "&Get RGB Channels", GetRGBChannels1, QKeySequence(Qt::CTRL | Qt::Key_G));
  mirror("AlignLayersAction", "&Align Layers", AlignLayers1, QKeySequence());
  mirror("AutoAlignAction", "A&uto Align", AutoAlign1, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
  mirror("CombineChannelsAction", "&Combine Channels", CombineChannels1, QKeySequence(Qt::CTRL | Qt::Key_M));
  mirror("ResetAction", "&Reset", Reset1, QKeySequence());
  mirror("ClearAction", "C&lear", Clear1, QKeySequence());

  UndoAction = add(EditMenu, "UndoAction", "&Undo", QKeySequence(Qt::CTRL | Qt::Key_Z));
  RedoAction = add(EditMenu, "RedoAction", "&Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
  connect(UndoAction, &QAction::triggered, this, [this] { RunHandler([this] { UndoClick(); }); });
  connect(RedoAction, &QAction::triggered, this, [this] { RunHandler([this] { RedoClick(); }); });

  ZoomInAction = add(ViewMenu, "ZoomInAction", "Zoom &In", QKeySequence(Qt::CTRL | Qt::Key_Plus));
  // Two shortcuts for zoom in, since on many keyboards "+" shares a key with "=" and needs Shift.
  ZoomInAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
  ZoomOutAction = add(ViewMenu, "ZoomOutAction", "Zoom &Out", QKeySequence(Qt::CTRL | Qt::Key_Minus));
  ZoomFitAction = add(ViewMenu, "ZoomFitAction", "&Fit to Window", QKeySequence(Qt::CTRL | Qt::Key_0));
  ZoomActualAction =
      add(ViewMenu, "ZoomActualAction", "&Actual Pixels (1:1)", QKeySequence(Qt::CTRL | Qt::Key_1));
  // The zoom commands act on the working view only and bypass RunHandler.
  connect(ZoomInAction, &QAction::triggered, this, [this] { IEView1->ZoomIn(); });
  connect(ZoomOutAction, &QAction::triggered, this, [this] { IEView1->ZoomOut(); });
  connect(ZoomFitAction, &QAction::triggered, this, [this] { IEView1->ZoomToFit(); });
  connect(ZoomActualAction, &QAction::triggered, this, [this] { IEView1->SetZoom(1.0); });
  // The Undo and Redo actions exist only from here, so their first state is set now.
  UpdateUndoActions();
}

void MainWindow::ConnectHandlers() {
  // Each button's clicked signal runs the given member function through RunHandler; both Exit
  // buttons share one handler.
  auto click = [this](QPushButton* b, void (MainWindow::*h)()) {
    connect(b, &QPushButton::clicked, this, [this, h] { RunHandler([this, h] { (this->*h)(); }); });
  };
  click(Open1, &MainWindow::Open1Click);
  click(Reload1, &MainWindow::Reload1Click);
  click(GetRGBChannels1, &MainWindow::GetRGBChannels1Click);
  click(AlignLayers1, &MainWindow::AlignLayers1Click);
  click(AutoAlign1, &MainWindow::AutoAlign1Click);
  click(CombineChannels1, &MainWindow::CombineChannels1Click);
  click(Clear1, &MainWindow::Clear1Click);
  click(SaveAs1, &MainWindow::SaveAs1Click);
  click(Exit1, &MainWindow::Exit1Click);
  click(Exit2, &MainWindow::Exit1Click);
  click(Reset1, &MainWindow::Reset1Click);
  // valueChanged fires only for a position that differs from the current one; positions the window sets
  // to show a layer's brightness are set with the signal blocked.
  connect(Brightness1, &QSlider::valueChanged, this, [this] { RunHandler([this] { Brightness1Change(); }); });
  // One drag of the track bar is one undo step; the next drag starts another.
  connect(Brightness1, &QSlider::sliderPressed, this, [this] { fHistory.EndMerge(); });
  // Thumbnail selection, layer notifications and nudges also go through RunHandler; the pointer
  // and drag callbacks call their members directly.
  IEMView1->OnImageSelect = [this](TIEMView* sender, int idx) {
    RunHandler([this, sender, idx] { IEMView1ImageSelect(sender, idx); });
  };
  IEView1->View().OnLayerNotify = [this](TIEView* sender, int layer, TIELayerEvent event) {
    RunHandler([this, sender, layer, event] { IEView1LayerNotify(sender, layer, event); });
  };
  IEView1->OnLayerDragged = [this] { UpdateLayerStatusTip(); };
  // The state before a drag is captured when it starts; a drag that ends without moving, or while
  // there are no channel layers, records nothing, so plain clicks leave the undo history alone.
  IEView1->OnLayerDragStarted = [this] { fDragStartState = CaptureState(); };
  IEView1->OnLayerDragFinished = [this](bool moved) {
    if (!moved || !HasChannels()) return;
    fHistory.Record(fDragStartState, 0);
    UpdateUndoActions();
    UpdateControlStates();
  };
  IEView1->OnNudge = [this](int dx, int dy) { RunHandler([this, dx, dy] { NudgeCurrentLayer(dx, dy); }); };
  IEView1->OnPointer = [this](bool inside, QPointF p) { ShowPointerTip(inside, p); };
}

// fHandlerDepth counts nested runs so that only the outermost reports. Nested runs keep just the
// first error in fNestedError; the outermost shows its own error if it has one, else the kept one,
// and clears it either way. Exceptions not derived from std::exception show as "Unknown error".
void MainWindow::RunHandler(const std::function<void()>& handler) {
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
  if (!error) error = fNestedError;
  fNestedError = nullptr;
  if (!error) return;
  QString message = "Unknown error";
  // Rethrowing is how the message inside an exception_ptr is reached.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
  }
  if (ShowException) ShowException(message);
}

// ---------------------------------------------------------------- window handlers

void MainWindow::FormCreate() {
  // Formats are registered before the dialog filters are built from them; FormDestroy unregisters
  // them.
  IERegisterPictureFormats();
  OpenPictureDialog1->SetFilter(IEPictureDialogFilter(TPictureDialog::OpenPicture));
  SavePictureDialog1->SetFilter(IEPictureDialogFilter(TPictureDialog::SavePicture));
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
  // Holds an empty bitmap from here until FormDestroy releases it.
  ieBitmapRGB = std::make_shared<TIEBitmap>();
  UpdateControlStates();
}

// Tries the file named at startup; when nothing loads only the control states are refreshed and
// the title stays, otherwise the picture is taken over and the title names the file.
void MainWindow::FormShow() {
  AFilename = StartupFileName;
  std::shared_ptr<TIEBitmap> picture = LoadPicture(AFilename);
  if (!picture) {
    UpdateControlStates();
    return;
  }
  TakeLoadedPicture(std::move(picture), AFilename);
  setWindowTitle("RGB Channels - " + AFilename);
}

// Set first, so the destructor does not call this again.
void MainWindow::FormDestroy() {
  fDestroyed = true;
  IEUnregisterPictureFormats();
  fHistory.Clear();
  ieBitmapRGB.reset();
}

void MainWindow::Exit1Click() { close(); }

// A name alone is not enough: the file must still exist as a regular file, so Reload and Clear
// turn off once it is gone.
bool MainWindow::HasFile() const { return !AFilename.isEmpty() && QFileInfo(AFilename).isFile(); }

// With channel layers, work counts as unsaved while any layer is offset or has a brightness other
// than 0. Otherwise only a combined picture counts, and only while it is not the picture last
// saved, compared by pointer.
bool MainWindow::HasUnsavedWork() const {
  if (HasChannels()) {
    const TIEView& view = IEView1->View();
    for (int i = 0; i < kIEChannelLayerCount; ++i)
      if (view.GetLayer(i)->PosXD() != 0 || view.GetLayer(i)->PosYD() != 0 ||
          IEChannelBrightness(view, i) != 0)
        return true;
    return false;
  }
  return fCombined && fLayer0Picture && fLayer0Picture != fSavedPicture;
}

// Only a view with exactly one layer, fLayer0Picture set and a non-empty bitmap has something to
// save; otherwise the result is null, which disables SaveAs1.
TIEBitmap* MainWindow::PictureToSave() const {
  if (IEView1->View().LayersCount() != 1 || !fLayer0Picture) return nullptr;
  TIEBitmap* b = IEView1->View().GetLayer(0)->Bitmap();
  return b && !b->IsEmpty() ? b : nullptr;
}

void MainWindow::UpdateControlStates() {
  const bool file = HasFile();
  const int layers = IEView1->View().LayersCount();
  const bool channels = HasChannels();
  Open1->setEnabled(true);
  Reload1->setEnabled(file);
  // Get RGB Channels needs an existing file, a loaded picture and a view with just one layer.
  GetRGBChannels1->setEnabled(file && fPictureLoaded && layers == 1);
  AlignLayers1->setEnabled(channels);
  AutoAlign1->setEnabled(channels);
  CombineChannels1->setEnabled(channels);
  Clear1->setEnabled(file);
  SaveAs1->setEnabled(PictureToSave() != nullptr);
  Brightness1->setEnabled(channels);
  // Reset rebuilds the channels: offered while they differ from fresh ones of the loaded picture.
  bool changed = false;
  if (channels) {
    const TIEView& view = IEView1->View();
    // Channels taken from another bitmap than ieBitmapRGB count as changed even at zero offset and
    // brightness; channels from ieBitmapRGB with all offsets and brightness at 0 leave Reset off,
    // and moving one layer by a pixel turns it on.
    changed = fChannelSource != ieBitmapRGB;
    for (int i = 0; i < kIEChannelLayerCount; ++i)
      changed = changed || view.GetLayer(i)->PosXD() != 0 || view.GetLayer(i)->PosYD() != 0 ||
                IEChannelBrightness(view, i) != 0;
  }
  Reset1->setEnabled(changed && fPictureLoaded);
  UpdateUndoActions();
}

void MainWindow::ClearStatusBar() {
  for (int i = 0; i < StatusBar1->PanelCount(); ++i) StatusBar1->SetPanelText(i, QString());
}

void MainWindow::ShowFileInStatus() {
  StatusBar1->SetPanelText(0, IEStatusFolder(AFilename));
  StatusBar1->SetPanelText(1, IEStatusFileName(AFilename));
}

// Spontaneous shows, such as restoring a minimised window, are skipped, and fShown limits FormShow
// to the first show, so the startup file loads once the window is on screen.
void MainWindow::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (!fShown && !e->spontaneous()) {
    fShown = true;
    RunHandler([this] { FormShow(); });
  }
}

// fClosingConfirmed skips the question; Cancel keeps the window open and Discard falls through to
// closing.
void MainWindow::closeEvent(QCloseEvent* e) {
  if (!fClosingConfirmed && HasUnsavedWork() && AskToSave) {
    const QMessageBox::StandardButton answer =
        AskToSave("The picture has changes that are not saved. Save them before closing?");
    if (answer == QMessageBox::Cancel) {
      e->ignore();
      return;
    }
    if (answer == QMessageBox::Save) {
      // Channels are combined first: what is saved is the picture they make.
      bool saved = false;
      // RunHandler reports any error itself; saved then stays false, as it does when there is
      // nothing to save or the save leaves work unsaved, and the window stays open.
      RunHandler([this, &saved] {
        if (HasChannels()) CombineChannels1Click();
        if (!PictureToSave()) return;
        SaveAs1Click();
        saved = !HasUnsavedWork();
      });
      if (!saved) {
        e->ignore();
        return;
      }
    }
  }
  QMainWindow::closeEvent(e);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
  const QMimeData* md = e->mimeData();
  // Only drags whose first URL is a local file are accepted; further URLs in the same drag are
  // ignored.
  if (md && md->hasUrls() && !md->urls().isEmpty() && md->urls().first().isLocalFile())
    e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* e) {
  const QMimeData* md = e->mimeData();
  // Same test as dragEnterEvent; the file is opened through RunHandler so a failing load is
  // reported.
  if (!md || !md->hasUrls() || md->urls().isEmpty() || !md->urls().first().isLocalFile()) return;
  const QString name = md->urls().first().toLocalFile();
  e->acceptProposedAction();
  RunHandler([this, name] { OpenPictureFile(name); });
}
