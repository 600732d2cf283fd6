#pragma once
// MainWindow: the one window of the program, "RGB Color Channels". It shows the picture as loaded, a
// layered working view, a preview of all layers and a strip of channel thumbnails, and runs the channel
// commands: split a picture into tinted channel layers, move and brighten them, align, combine and save.
//
// The class is spread over a few files by concern: main_window.cpp (layout, menus, shortcuts, the
// enabling rule, caption and status bar, closing), file_commands.cpp (open, reload, start-up load, save),
// channel_commands.cpp (the channel workflow and layer selection), registration_commands.cpp (Auto Align,
// Open Channels) and undo_commands.cpp (undo and redo).
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/edit_history.h"
#include "app/form_controls.h"
#include "layers/iechannels.h"
#include "layers/iexLayers.h"
#include "platform/iework.h"

class QAction;
class QMenu;
class TIEBitmap;
class TIEIO;
class TIEMView;
class TIEView;
class TIEViewWidget;
class TStatusProgress;
struct TSaveOptions;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // ---- controls
  TPanel* Panel1;
  QPushButton* Open1;
  QPushButton* Reload1;
  QPushButton* GetRGBChannels1;
  QPushButton* AlignLayers1;
  QPushButton* AutoAlign1;
  QPushButton* CombineChannels1;
  QPushButton* Clear1;
  QPushButton* SaveAs1;
  QPushButton* Exit1;
  TPanel* Panel2;
  TPanel* Panel4;
  THeaderControl* HeaderControl1;
  TIEViewWidget* IEViewOriginal1;
  THeaderControl* HeaderControl3;
  TIEMView* IEMView1;
  QSplitterHandle* Splitter1;
  TIEViewWidget* IEView1;
  QSplitterHandle* Splitter2;
  TPanel* Panel6;
  THeaderControl* HeaderControl2;
  TIEViewWidget* Preview1;
  TPanel* Panel3;
  TPanel* Panel5;
  QLabel* Label2;
  QSlider* Brightness1;
  QLabel* BrightnessLabel1;
  QPushButton* Reset1;
  QPushButton* Exit2;
  TStatusBar* StatusBar1;
  TPictureDialog* OpenPictureDialog1;
  TPictureDialog* SavePictureDialog1;

  // ---- menu commands (the buttons' commands and the ones without a button)
  QMenu* FileMenu = nullptr;
  QMenu* EditMenu = nullptr;
  QMenu* ViewMenu = nullptr;
  QMenu* ChannelsMenu = nullptr;
  QAction* OpenChannelsAction = nullptr;
  QAction* UndoAction = nullptr;
  QAction* RedoAction = nullptr;
  QAction* ZoomInAction = nullptr;
  QAction* ZoomOutAction = nullptr;
  QAction* ZoomFitAction = nullptr;
  QAction* ZoomActualAction = nullptr;

  // The splitter that carries the left panel, the working view and the right panel.
  QSplitter* MiddleSplitter() const { return fMiddle; }

  // ---- window state
  QString AFilename;
  // The picture FormShow opens: "girl.jpg" in the working folder, or the file the command line names.
  QString StartupFileName = "girl.jpg";
  // The status bar's progress and Cancel, shown while a load or save runs longer than a moment.
  TStatusProgress* Progress1 = nullptr;
  // Makes the I/O object of loads and saves (tests hand in one whose stream is slow).
  std::function<std::unique_ptr<TIEIO>()> MakeIO;
  // Called on the worker thread with each progress step of the channel commands' engine work (Get RGB
  // Channels, Reset, Combine, Auto Align); tests slow that work down with it.
  std::function<void(int percent)> OnChannelWorkProgress;
  // The picture as last loaded successfully. Shared with the undo history, which keeps the pictures its
  // states were made from; never changed in place.
  std::shared_ptr<TIEBitmap> ieBitmapRGB;

  // ---- window handlers
  void FormCreate();
  void FormShow();
  void FormDestroy();
  void Exit1Click();
  void UpdateControlStates();
  void ClearStatusBar();

  // ---- channel commands
  void Open1Click();
  void Reload1Click();
  void GetRGBChannels1Click();
  void Brightness1Change();
  void Reset1Click();
  void AlignLayers1Click();
  // Moves the red and blue layers into register with the green one, as found by the channel registration.
  void AutoAlign1Click();
  // File > Open Channels: three greyscale files (red, green, blue) or one strip of plates become the
  // three channel layers at once, their combination the loaded picture.
  void OpenChannels1Click();
  // Open Channels after its dialog: one file is a strip (blue on top, green, red), three are the red,
  // green and blue channels (in that order unless their names say which is which). False when nothing
  // was opened (the reason shown).
  bool OpenChannelFiles(const QStringList& files);
  void CombineChannels1Click();
  void Clear1Click();
  void SaveAs1Click();
  void IEMView1ImageSelect(TIEMView* Sender, int idx);
  void IEView1LayerNotify(TIEView* Sender, int layer, TIELayerEvent event);
  void UndoClick();
  void RedoClick();

  // ---- additions for keyboard and mouse users
  // Opens `fileName` as Open does after its dialog (used for a file dropped onto the window).
  void OpenPictureFile(const QString& fileName);
  // Moves the current channel layer by (dx, dy) picture pixels; only while the channels exist.
  void NudgeCurrentLayer(int dx, int dy);

  // Whether closing would lose work: moved or brightened channels, or a combined picture not saved.
  bool HasUnsavedWork() const;
  // The picture Save As writes, or null when there is nothing to save.
  TIEBitmap* PictureToSave() const;

  // Shows an error that ended a handler, or a load or save that failed; the window stays usable.
  // Tests replace these three.
  std::function<void(const QString& message)> ShowException;
  // Shows a notice that is not an error (a picture that loaded only in part).
  std::function<void(const QString& message)> ShowWarning;
  // Asks whether to save unsaved work before closing: Save, Discard or Cancel.
  std::function<QMessageBox::StandardButton(const QString& question)> AskToSave;
  // Asks for the save options of a format (JPEG quality, PNG compression); false cancels the save.
  std::function<bool(TSaveOptions& options)> AskSaveOptions;
  // Asks for the files of Open Channels; an empty list cancels. Tests replace it.
  std::function<QStringList()> AskChannelFiles;

  // Runs `handler` as the class library runs an event handler: an error ends the handler and is reported
  // through ShowException. A handler raised from inside another one passes its error on to the outer
  // handler instead, as a nested call would.
  void RunHandler(const std::function<void()>& handler);

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  // ---- construction (main_window.cpp)
  void CreateControls();
  QWidget* CreateCommandBar(QWidget* parent);
  QWidget* CreateBrightnessBar(QWidget* parent);
  void CreateMenus();
  void ConnectHandlers();

  // ---- files (file_commands.cpp)
  // Loads fileName into a new bitmap; on failure shows the reason and answers null.
  std::shared_ptr<TIEBitmap> LoadPicture(const QString& fileName);
  // Makes `picture` the loaded picture of `fileName` and shows it.
  void TakeLoadedPicture(std::shared_ptr<TIEBitmap> picture, const QString& fileName);
  void ShowRGBBitmap();
  bool SavePictureTo(const QString& fileName);
  void ShowFileInStatus();
  bool HasFile() const;

  // ---- channels (channel_commands.cpp)
  using TChannelBitmaps = std::array<std::unique_ptr<TIEBitmap>, kIEChannelLayerCount>;
  bool HasChannels() const;
  // Runs engine work of a channel command on a worker thread, with the status bar's progress and
  // Cancel once it takes a moment; false when the user cancelled it (the work then changed nothing).
  bool RunChannelWork(const QString& task, const std::function<bool(const TIEWorkHooks& hooks)>& work);
  // The channel bitmaps of picture, made by such work; nothing when the user cancelled. Raises when
  // memory runs out.
  std::optional<TChannelBitmaps> MakeChannelBitmaps(TIEBitmap& picture);
  // Makes the channel bitmaps of ieBitmapRGB the working view's layers and shows them.
  void ChannelBuild(TChannelBitmaps channels);
  void FillThumbnails();
  void SelectLayer(int idx);
  void ShowBrightnessOf(int layer);
  void SetTrackBarSilently(int value);
  void RedrawPreviewFromLayers();
  void ShowPictureInWorkingView(const std::shared_ptr<TIEBitmap>& picture);
  void UpdateLayerStatusTip();
  void ShowPointerTip(bool inside, QPointF position);

  // ---- undo and redo (undo_commands.cpp; the history itself is edit_history.h)
  TWorkState CaptureState() const;
  void RestoreState(const TWorkState& state);
  // Records the state before an edit; `mergeKey` > 0 joins consecutive edits with the same key (the steps
  // of one track-bar move) into one.
  void RecordUndo(int mergeKey = 0);
  void UpdateUndoActions();

  QSplitter* fMiddle = nullptr;
  bool fShown = false;
  bool fDestroyed = false;
  bool fClosingConfirmed = false;
  int fHandlerDepth = 0;
  std::exception_ptr fNestedError;

  // Whether ieBitmapRGB holds a picture that loaded.
  bool fPictureLoaded = false;
  // What layer 0 of the working view shows while there are no channel layers (null: a blank view), and
  // the picture the channel layers were split from while there are.
  std::shared_ptr<TIEBitmap> fLayer0Picture;
  std::shared_ptr<TIEBitmap> fChannelSource;
  // Layer 0 holds a combined picture; fSavedPicture is the last picture saved.
  bool fCombined = false;
  std::shared_ptr<TIEBitmap> fSavedPicture;
  bool fViewsCleared = false;
  // The preview holds a copy of ieBitmapRGB as it is (the channel build then need not copy it again).
  bool fPreviewShowsPicture = false;

  TEditHistory fHistory;
  int fLayerDragUndoPending = 0;
  TWorkState fDragStartState;
};

// The folder part of a file name as the status bar shows it: without the trailing separator, except for
// the root ("/"); empty when the name has no folder.
QString IEStatusFolder(const QString& fileName);
// The file-name part of a file name.
QString IEStatusFileName(const QString& fileName);
