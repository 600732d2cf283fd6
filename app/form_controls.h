#pragma once
// Small stand-ins for the class-library controls the window is laid out with: flat panels, one-section
// header bars, a status bar of fixed-width panels and the two picture dialogs.
#include <QColor>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QStatusBar>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

// The class library's system colours as this window uses them.
namespace formcolors {
inline QColor BtnFace() { return QColor(240, 240, 240); }
inline QColor Window() { return QColor(255, 255, 255); }
inline QColor WindowText() { return QColor(0, 0, 0); }
inline QColor Gold() { return QColor(255, 215, 0); }
}  // namespace formcolors

// A flat panel with a solid colour. Children are placed at fixed positions; those anchored to the right
// edge keep their distance to it when the panel is resized.
class TPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TPanel(QWidget* parent, const QColor& color = formcolors::BtnFace());
  QColor Color() const;
  void SetColor(const QColor& c);
  // Keeps `child` at its current distance from the right edge.
  void AnchorRight(QWidget* child);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  struct Anchor {
    QWidget* child;
    int rightGap;
  };
  std::vector<Anchor> fAnchors;
};

// A header bar with one centred, non-clickable section.
class THeaderControl : public QHeaderView {
  Q_OBJECT
 public:
  // autoSize: the section follows the bar's width (up to maxWidth), else it keeps `width`.
  THeaderControl(QWidget* parent, const QString& text, int width, bool autoSize, int maxWidth = 0);
  QString SectionText() const;
  int SectionWidth() const { return sectionSize(0); }
};

// Status bar with fixed-width text panels; one may stretch. The window writes every text into a panel,
// so nothing is shown over them.
class TStatusBar : public QStatusBar {
  Q_OBJECT
 public:
  TStatusBar(QWidget* parent, const std::vector<int>& widths);
  int PanelCount() const { return static_cast<int>(fPanels.size()); }
  QString PanelText(int i) const;
  void SetPanelText(int i, const QString& text);
  int PanelWidth(int i) const;
  QLabel* Panel(int i) const { return fPanels.at(i); }
  // Panel i takes up the bar's spare width (its width the minimum).
  void SetStretchingPanel(int i);

 private:
  std::vector<QLabel*> fPanels;
};

// Open-picture and save-picture dialog. Execute asks the user for a name; the question itself goes through
// `Runner` when one is installed (tests answer it without a modal dialog), otherwise through QFileDialog.
class TPictureDialog : public QObject {
  Q_OBJECT
 public:
  enum Kind { OpenPicture, SavePicture };
  TPictureDialog(QWidget* parent, Kind kind);

  Kind DialogKind() const { return fKind; }
  // The Qt name filters ("Description (*.a *.b)"), one per entry.
  const QStringList& Filter() const { return fFilter; }
  void SetFilter(const QStringList& f) { fFilter = f; }
  QString FileName() const { return fFileName; }
  void SetFileName(const QString& n) { fFileName = n; }
  QString DefaultExt() const { return fDefaultExt; }
  void SetDefaultExt(const QString& e) { fDefaultExt = e; }

  // True when the user confirmed a name, which is then in FileName. A typed name without extension gets
  // DefaultExt, as the save dialog of the class library does.
  bool Execute();

  // Answers the dialog instead of the user: gets the dialog (with FileName preset), returns false for
  // Cancel or true with the chosen name set through SetFileName.
  std::function<bool(TPictureDialog&)> Runner;

  // Adds ".ext" to a name whose last path component has no extension.
  static QString WithDefaultExtension(const QString& name, const QString& ext);

 private:
  QWidget* fParentWidget;
  Kind fKind;
  QStringList fFilter;
  QString fFileName;
  QString fDefaultExt;
};
