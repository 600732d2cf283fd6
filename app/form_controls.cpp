/*
 * Qt widgets with the class library's control interfaces. There is a coloured panel that can pin
 * children to its right edge, a one-section header, a status bar of fixed-width sunken panels, and
 * an open/save dialog. Runner can take the dialog's place, and every saved name gets the default
 * extension.
 */
#include "app/form_controls.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QResizeEvent>
#include <QStandardItemModel>

TPanel::TPanel(QWidget* parent, const QColor& color) : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(true);
  SetColor(color);
}

QColor TPanel::Color() const { return palette().color(QPalette::Window); }

void TPanel::SetColor(const QColor& c) {
  QPalette p = palette();
  p.setColor(QPalette::Window, c);
  setPalette(p);
}

// The gap is taken when this is called, so call it once the panel and child have their final
// layout. For example, width 400 and child x 350 give a gap of 50; at width 600 the child moves to
// x 550.
void TPanel::AnchorRight(QWidget* child) { fAnchors.push_back({child, width() - child->x()}); }

void TPanel::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  // Only x changes; each anchored child keeps its own y.
  for (const Anchor& a : fAnchors) a.child->move(width() - a.rightGap, a.child->y());
}

THeaderControl::THeaderControl(QWidget* parent, const QString& text, int width, bool autoSize, int maxWidth)
    : QHeaderView(Qt::Horizontal, parent) {
  // An empty model with one column exists only to carry the single section's label.
  auto* model = new QStandardItemModel(0, 1, this);
  model->setHorizontalHeaderLabels({text});
  setModel(model);
  setSectionsClickable(false);
  setSectionsMovable(false);
  setHighlightSections(false);
  setDefaultAlignment(Qt::AlignCenter);
  setFixedHeight(17);
  // When sized automatically, the section fills the header's width, capped at maxWidth when that
  // is positive. Otherwise the section stays at width.
  if (autoSize) {
    setStretchLastSection(true);
    if (maxWidth > 0) setMaximumSectionSize(maxWidth);
  } else {
    setStretchLastSection(false);
    setSectionResizeMode(QHeaderView::Fixed);
  }
  resizeSection(0, width);
}

QString THeaderControl::SectionText() const { return model()->headerData(0, Qt::Horizontal).toString(); }

TStatusBar::TStatusBar(QWidget* parent, const std::vector<int>& widths) : QStatusBar(parent) {
  setFixedHeight(19);
  for (int w : widths) {
    auto* label = new QLabel(this);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setFixedWidth(w);
    label->setContentsMargins(2, 0, 2, 0);
    addWidget(label);
    fPanels.push_back(label);
  }
}

QString TStatusBar::PanelText(int i) const { return fPanels.at(i)->text(); }
void TStatusBar::SetPanelText(int i, const QString& text) { fPanels.at(i)->setText(text); }
int TStatusBar::PanelWidth(int i) const { return fPanels.at(i)->width(); }

// The fixed width becomes the minimum and the cap is lifted. Re-inserting the panel at the same
// index with stretch 1 lets it take the bar's spare room. show() is needed because removeWidget
// hides the widget.
void TStatusBar::SetStretchingPanel(int i) {
  QLabel* panel = fPanels.at(i);
  panel->setMinimumWidth(panel->width());
  panel->setMaximumWidth(QWIDGETSIZE_MAX);
  removeWidget(panel);
  insertWidget(i, panel, 1);
  panel->show();
}

TPictureDialog::TPictureDialog(QWidget* parent, Kind kind)
    : QObject(parent), fParentWidget(parent), fKind(kind) {}

QString TPictureDialog::WithDefaultExtension(const QString& name, const QString& ext) {
  if (name.isEmpty() || ext.isEmpty()) return name;
  QFileInfo info(name);
  // "pic" with "png" becomes "pic.png", and so does "pic."; "pic.jpg" stays as it is.
  if (!info.suffix().isEmpty()) return name;
  // "name." has no extension either; the class library's dialog drops the lone dot.
  return name.endsWith('.') ? name + ext : name + '.' + ext;
}

// A Runner sets fFileName itself and answers whether the user accepted; the Qt dialog is then not
// shown.
bool TPictureDialog::Execute() {
  if (Runner) {
    if (!Runner(*this)) return false;
  } else {
    QFileDialog dlg(fParentWidget, fKind == OpenPicture ? tr("Open") : tr("Save As"));
    dlg.setAcceptMode(fKind == OpenPicture ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dlg.setFileMode(fKind == OpenPicture ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dlg.setNameFilters(fFilter);
    if (!fDefaultExt.isEmpty()) dlg.setDefaultSuffix(fDefaultExt);
    if (!fFileName.isEmpty()) dlg.selectFile(fFileName);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
    fFileName = dlg.selectedFiles().first();
  }
  // This runs after either path, so names a Runner gives also get the extension.
  if (fKind == SavePicture) fFileName = WithDefaultExtension(fFileName, fDefaultExt);
  // An accepted but empty name counts as cancelled.
  return !fFileName.isEmpty();
}
