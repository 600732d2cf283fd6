#pragma once
// TForm1: the one window of the program, "RGB Color Channels". It shows the picture as loaded, a layered
// working view, a preview of all layers and a strip of channel thumbnails, and runs the channel commands:
// split a picture into tinted channel layers, move and brighten them, align, combine and save.
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <exception>
#include <functional>
#include <memory>

#include "app/formcontrols.h"
#include "layers/iexLayers.h"

class TIEBitmap;
class TIEMView;
class TIEViewWidget;

class TForm1 : public QMainWindow {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // ---- controls, in declaration order
  TPanel* Panel1;
  QPushButton* Open1;
  QPushButton* Reload1;
  QPushButton* GetRGBChannels1;
  QPushButton* AlignLayers1;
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

  // The splitter that carries the left panel, the working view and the right panel.
  QSplitter* MiddleSplitter() const { return fMiddle; }

  // ---- window state
  QString AFilename;
  // The picture FormShow opens: "girl.jpg" in the working folder, or the file the command line names.
  QString StartupFileName = "girl.jpg";
  TIEBitmap* ieBitmapRGB = nullptr;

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
  void CombineChannels1Click();
  void Clear1Click();
  void SaveAs1Click();
  void IEMView1ImageSelect(TIEMView* Sender, int idx);
  void IEView1LayerNotify(TIEView* Sender, int layer, TIELayerEvent event);

  // ---- additions for keyboard and mouse users
  // Opens `fileName` as Open does after its dialog (used for a file dropped onto the window).
  void OpenPictureFile(const QString& fileName);
  // Moves the current channel layer by (dx, dy) bitmap pixels; only while the channels exist.
  void NudgeCurrentLayer(int dx, int dy);

  // Shows an error that ended a handler; the window stays usable. Tests replace it.
  std::function<void(const QString& message)> ShowException;

  // Runs `handler` as the class library runs an event handler: an error ends the handler and is reported
  // through ShowException. A handler raised from inside another one (the track-bar change that Reset and
  // thumbnail selection cause) passes its error on to the outer handler instead, as a nested call would.
  void RunHandler(const std::function<void()>& handler);

 protected:
  void showEvent(QShowEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void CreateControls();
  void ConnectHandlers();
  // The track bar's position set from code; a change raises Brightness1Change and its error, if any,
  // continues in the calling handler.
  void SetBrightnessPosition(int value);
  void ChannelBuild();
  void LayerFill(int layerIdx, const char* name, TIEBitmap* channel, int r, int g, int b);
  void LoadIntoRGBBitmap();
  void ShowRGBBitmap();
  void ShowFileInStatus();
  void RedrawPreviewFromLayers();
  void UpdateLayerStatusTip();
  bool HasFile() const;

  QSplitter* fMiddle = nullptr;
  bool fShown = false;
  bool fDestroyed = false;
  int fHandlerDepth = 0;
  std::exception_ptr fNestedError;
};

// The folder part of a file name as the status bar shows it: without the trailing separator, except for
// the root ("/"); empty when the name has no folder.
QString IEStatusFolder(const QString& fileName);
// The file-name part of a file name.
QString IEStatusFileName(const QString& fileName);
