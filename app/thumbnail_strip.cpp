/*
 * Lays out a vector of slots in a grid inside a scroll area and paints each slot's scaled-down
 * picture with a border, an optional shadow and a selection frame. Columns, CellWidth and
 * CellHeight feed ThumbnailRect, which painting, hit testing (IndexAt) and EnsureVisible all
 * reuse, so they agree on where a slot sits. ThumbnailRect subtracts the vertical scroll value, so
 * every change to slot count, columns, thumbnail size or viewport size is followed by
 * UpdateScrollRange. Clicks and navigation keys go through UserSelect, the one path that calls
 * OnImageSelect.
 */
#include "app/thumbnail_strip.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "app/bitmap_image.h"
#include "bitmap/iexBitmaps.h"

namespace {
// Thumbnails are kept at this size at most, so that a widened strip still shows them sharp while a
// many-megapixel picture does not get copied whole into each slot.
constexpr int kKeptThumbSide = 320;
// Shadow depth in pixels; painting also widens the visibility test by this much so a cell just off
// screen still draws its shadow edge.
constexpr int kShadow = 4;
}  // namespace

TIEMView::TIEMView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Columns always fit cells to the viewport width, so only vertical scrolling is offered.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAutoFillBackground(false);
  setFrameShape(QFrame::NoFrame);
}

int TIEMView::AppendImage() {
  fSlots.push_back(Slot{});
  // Range updated before the repaint so a new row becomes reachable; the slot paints as an empty
  // cell until SetImage.
  UpdateScrollRange();
  viewport()->update();
  return ImageCount() - 1;
}

void TIEMView::SetImage(int idx, TIEBitmap* bitmap) {
  if (idx < 0 || idx >= ImageCount()) return;
  // Out-of-range indexes are ignored; a null bitmap empties the slot, otherwise the picture is
  // converted with a 320-pixel square limit.
  fSlots[idx].image = bitmap ? IEBitmapToQImage(*bitmap, QSize(kKeptThumbSide, kKeptThumbSide)) : QImage();
  viewport()->update();
}

void TIEMView::Clear() {
  fSlots.clear();
  // Selection reset together with the slots so it never points past the end.
  fSelected = -1;
  UpdateScrollRange();
  viewport()->update();
}

QImage TIEMView::Thumbnail(int idx) const {
  return idx >= 0 && idx < ImageCount() ? fSlots[idx].image : QImage();
}

void TIEMView::SetSelectedImage(int idx) {
  // -1 is accepted to clear the selection; EnsureVisible returns at once for it.
  if (idx < -1 || idx >= ImageCount()) return;
  fSelected = idx;
  EnsureVisible(idx);
  viewport()->update();
}

void TIEMView::SetGridWidth(int columns) {
  fGridWidth = std::max(0, columns);
  UpdateScrollRange();
  viewport()->update();
}

void TIEMView::SetThumbSize(int w, int h) {
  if (w > 0) fThumbWidth = w;
  if (h > 0) fThumbHeight = h;
  UpdateScrollRange();
  viewport()->update();
}

void TIEMView::SetBackground(const QColor& c) {
  fBackground = c;
  viewport()->update();
}

void TIEMView::SetThumbnailsBackground(const QColor& normal, const QColor& selected) {
  fThumbBackground = normal;
  fThumbBackgroundSelected = selected;
  viewport()->update();
}

void TIEMView::SetModernStyling(bool bAutoGridWidth, int iThumbWidth, int iThumbHeight, bool bSoftShadow,
                                bool DarkColors) {
  // false leaves the current grid width rather than forcing a fixed one; SetThumbSize ignores zero
  // or negative sizes, and light colours change only the selection colour, leaving the backgrounds
  // as they are.
  if (bAutoGridWidth) fGridWidth = 0;
  SetThumbSize(iThumbWidth, iThumbHeight);
  fSoftShadow = bSoftShadow;
  fSelectionColor = DarkColors ? QColor(255, 255, 255) : QColor(0, 120, 215);
  if (DarkColors) {
    fBackground = fThumbBackground = fThumbBackgroundSelected = QColor(40, 40, 40);
  }
  viewport()->update();
}

int TIEMView::Columns() const {
  if (fGridWidth > 0) return fGridWidth;
  // As many whole cells as fit, at least one: viewport 250 wide, cell 100 + 2 * 4 = 108 gives 2
  // columns.
  return std::max(1, viewport()->width() / CellWidth());
}

int TIEMView::CellWidth() const { return fThumbWidth + 2 * fHorizBorder; }
int TIEMView::CellHeight() const { return fThumbHeight + 2 * fVertBorder; }

QRect TIEMView::ThumbnailRect(int idx) const {
  if (idx < 0 || idx >= ImageCount()) return QRect();
  const int cols = Columns();
  // Cells share the viewport width equally, so a single column is centred in the strip.
  const int cellW = std::max(CellWidth(), viewport()->width() / cols);
  // Example: viewport 300, one column, cell 108 gives cellW 300 and x = (300 - 100) / 2 = 100.
  const int col = idx % cols, row = idx / cols;
  const int x = col * cellW + (cellW - fThumbWidth) / 2;
  const int y = row * CellHeight() + fVertBorder - verticalScrollBar()->value();
  return QRect(x, y, fThumbWidth, fThumbHeight);
}

int TIEMView::IndexAt(const QPoint& pos) const {
  for (int i = 0; i < ImageCount(); ++i)
    if (ThumbnailRect(i).adjusted(-fHorizBorder, -fVertBorder, fHorizBorder, fVertBorder).contains(pos))
      return i;
  return -1;
}

void TIEMView::UpdateScrollRange() {
  // Rows rounded up: 5 slots in 2 columns need 3 rows; the range is content height minus visible
  // height, never below 0.
  const int rows = (ImageCount() + Columns() - 1) / Columns();
  const int total = rows * CellHeight();
  verticalScrollBar()->setRange(0, std::max(0, total - viewport()->height()));
  verticalScrollBar()->setPageStep(viewport()->height());
  // A quarter cell plus one, so the step is never zero.
  verticalScrollBar()->setSingleStep(CellHeight() / 4 + 1);
}

void TIEMView::EnsureVisible(int idx) {
  if (idx < 0) return;
  // Grown by the vertical border so the whole cell is brought into view, scrolling only by the
  // overshoot.
  const QRect r = ThumbnailRect(idx).adjusted(0, -fVertBorder, 0, fVertBorder);
  if (r.top() < 0)
    verticalScrollBar()->setValue(verticalScrollBar()->value() + r.top());
  else if (r.bottom() > viewport()->height())
    verticalScrollBar()->setValue(verticalScrollBar()->value() + r.bottom() - viewport()->height());
}

void TIEMView::UserSelect(int idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  // Selection set before the callback so the handler sees the new value.
  SetSelectedImage(idx);
  if (OnImageSelect) OnImageSelect(this, idx);
}

void TIEMView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), fBackground);
  for (int i = 0; i < ImageCount(); ++i) {
    const QRect cell = ThumbnailRect(i);
    // Skips cells outside the viewport, keeping a kShadow margin above and below.
    if (!cell.intersects(viewport()->rect().adjusted(0, -kShadow, 0, kShadow))) continue;
    const bool selected = i == fSelected;
    p.fillRect(cell, selected ? fThumbBackgroundSelected : fThumbBackground);
    const QImage& img = fSlots[i].image;
    QRect pic = cell;
    if (!img.isNull()) {
      // The picture is fitted into the cell keeping its aspect ratio; an empty slot keeps pic as
      // the whole cell so border and selection frame still draw.
      pic = IEFitRect(img.size(), cell.size()).translated(cell.topLeft()).toRect();
      if (fSoftShadow) {
        // A few translucent steps fading away from the picture's lower right edges.
        for (int s = kShadow; s >= 1; --s)
          p.fillRect(pic.translated(s, s), QColor(0, 0, 0, 18 + 8 * (kShadow - s)));
      }
      p.setRenderHint(QPainter::SmoothPixmapTransform, true);
      p.drawImage(pic, img);
    }
    if (fBorderWidth > 0) {
      p.setPen(QPen(QColor(160, 160, 160), fBorderWidth));
      p.setBrush(Qt::NoBrush);
      p.drawRect(pic.adjusted(0, 0, -1, -1));
    }
    if (selected) {
      p.setPen(QPen(fSelectionColor, 2));
      p.setBrush(Qt::NoBrush);
      p.drawRect(pic.adjusted(-2, -2, 1, 1));
    }
  }
}

void TIEMView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    const int idx = IndexAt(e->position().toPoint());
    // Clicks outside every cell leave the selection; the base class still gets the event.
    if (idx >= 0) UserSelect(idx);
  }
  QAbstractScrollArea::mousePressEvent(e);
}

void TIEMView::keyPressEvent(QKeyEvent* e) {
  const int n = ImageCount();
  // With no slots, keys go to the base class, so they can still scroll.
  if (n == 0) return QAbstractScrollArea::keyPressEvent(e);
  const int cols = Columns();
  // Whole visible rows times columns, at least one row: height 330, cell 108, one column gives 3.
  const int perPage = std::max(1, viewport()->height() / CellHeight()) * cols;
  int idx = fSelected;
  switch (e->key()) {
    case Qt::Key_Down:
      // With no selection, any navigation key except End picks the first slot.
      idx = idx < 0 ? 0 : idx + cols;
      break;
    case Qt::Key_Up:
      idx = idx < 0 ? 0 : idx - cols;
      break;
    case Qt::Key_Right:
      idx = idx < 0 ? 0 : idx + 1;
      break;
    case Qt::Key_Left:
      idx = idx < 0 ? 0 : idx - 1;
      break;
    case Qt::Key_Home:
      idx = 0;
      break;
    case Qt::Key_End:
      idx = n - 1;
      break;
    case Qt::Key_PageDown:
      idx = idx < 0 ? 0 : idx + perPage;
      break;
    case Qt::Key_PageUp:
      idx = idx < 0 ? 0 : idx - perPage;
      break;
    default:
      return QAbstractScrollArea::keyPressEvent(e);
  }
  // Out-of-range moves stop at an end: 5 slots, 2 columns, Down from 3 gives 5, clamped to 4; no
  // event fires if nothing changes.
  idx = std::clamp(idx, 0, n - 1);
  if (idx != fSelected) UserSelect(idx);
  e->accept();
}

void TIEMView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  // A resize changes the visible height and, with an automatic grid width, the column count.
  UpdateScrollRange();
}
