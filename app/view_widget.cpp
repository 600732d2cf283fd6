/*
 * Wraps the layer model in a scroll area: keeps the zoom (fit or a fixed scale) and scroll
 * position, renders the model's layers into a cached device-pixel image and passes mouse input to
 * the model in layer coordinates. Geometry runs PictureBox, then Zoom, then Offset, which the
 * coordinate conversions, Render and painting all share. Changes that alter what is shown call
 * Invalidate, which marks the cached image stale; paintEvent renders again only then and only
 * while no engine work is busy. UpdateFit runs before the model draws or handles the mouse so it
 * sees the current area and zoom.
 */
#include "app/view_widget.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionFocusRect>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/bitmap_image.h"
#include "app/enginework.h"

namespace {

// The zoom steps of zoom in and out (screen pixels per picture pixel).
constexpr double kZoomSteps[] = {1.0 / 32, 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3,
                                 1.0 / 2,  2.0 / 3,  1.0,      1.5,     2.0,     3.0,     4.0,
                                 6.0,      8.0,      12.0,     16.0,    32.0};
// Clamp bounds for SetZoomAt; wider than the step table, so wheel zooming can go past the outer
// steps.
constexpr double kMinZoom = 1.0 / 64, kMaxZoom = 64;

// A shrinking view composes this many device pixels at most before it filters them down to the screen:
// enough samples per screen pixel to smooth a reduced photograph, few enough to keep a drag step fast
// on a big picture.
constexpr double kSampleBudget = 2.4e6;

}  // namespace

TIEViewWidget::TIEViewWidget(QWidget* parent)
    : QAbstractScrollArea(parent), fView(std::make_unique<TIEView>()) {
  fView->SetBackground(clWhite);
  // Both model callbacks feed Invalidate, so the cached image is redrawn on the next paint.
  fView->OnRepaint = [this](TIEView*) { Invalidate(); };
  // Merging and clearing change what is shown even where the caller repaints nothing afterwards.
  fView->OnImageChange = [this](TIEView*) { Invalidate(); };
  // Painting always covers the whole viewport, with the cached image or a background fill.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
  // Mouse moves without a button still reach OnPointer.
  viewport()->setMouseTracking(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setMinimumSize(16, 16);
  setFrameStyle(QFrame::NoFrame);
}

TIEViewWidget::~TIEViewWidget() {
  // fView is destroyed after this body runs; clearing the callbacks first keeps the model from
  // calling into a widget being torn down.
  fView->OnRepaint = nullptr;
  fView->OnImageChange = nullptr;
}

void TIEViewWidget::SetBorder(bool sunken) {
  setFrameStyle(sunken ? (QFrame::StyledPanel | QFrame::Sunken) : QFrame::NoFrame);
  Invalidate();
}

void TIEViewWidget::SetInteractive(bool on) {
  fInteractive = on;
  setHorizontalScrollBarPolicy(on ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(on ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
}

void TIEViewWidget::Invalidate() {
  fDisplayValid = false;
  UpdateScrollBars();
  viewport()->update();
}

// ---------------------------------------------------------------- geometry

QRectF TIEViewWidget::PictureBox() const {
  TIELayer* l0 = fView->GetLayer(0);
  TIEBitmap* b0 = l0->Bitmap();
  // No picture or an empty one gives an empty box, which turns fit scale into 1 and rendering into
  // plain background.
  if (!b0 || b0->IsEmpty()) return QRectF();
  return QRectF(l0->PosXD(), l0->PosYD(), l0->WidthD(), l0->HeightD());
}

double TIEViewWidget::FitScale() const {
  const QRectF box = PictureBox();
  const QSize area = viewport()->size();
  if (box.isEmpty() || area.isEmpty()) return 1.0;
  // Example: area 400x300, box 800x400 gives min(0.5, 0.75) = 0.5.
  return std::min(area.width() / box.width(), area.height() / box.height());
}

double TIEViewWidget::Zoom() const { return fFit ? FitScale() : fScale; }

QPointF TIEViewWidget::Offset() const {
  const QRectF box = PictureBox();
  const double z = Zoom();
  const QSize area = viewport()->size();
  const double cw = box.width() * z, ch = box.height() * z;
  // A picture narrower than the area is centred (area 400, content 200 gives x 100); a wider one
  // follows the scroll bar.
  const double x = cw <= area.width() ? (area.width() - cw) / 2 : -horizontalScrollBar()->value();
  const double y = ch <= area.height() ? (area.height() - ch) / 2 : -verticalScrollBar()->value();
  // Subtracting the scaled box origin makes the box's top-left, not layer point (0, 0), land at x,
  // y.
  return QPointF(x - box.x() * z, y - box.y() * z);
}

QPointF TIEViewWidget::WidgetToBitmap(QPointF p) const {
  const double z = Zoom();
  const QPointF o = Offset();
  return QPointF((p.x() - o.x()) / z, (p.y() - o.y()) / z);
}

QPointF TIEViewWidget::BitmapToWidget(QPointF p) const {
  const double z = Zoom();
  const QPointF o = Offset();
  return QPointF(o.x() + p.x() * z, o.y() + p.y() * z);
}

void TIEViewWidget::UpdateScrollBars() {
  // Setting ranges can show or hide scroll bars, which resizes the viewport and comes back here
  // through resizeEvent; the flag stops that nested call.
  if (fUpdatingScrollBars) return;
  fUpdatingScrollBars = true;
  const QRectF box = PictureBox();
  const QSize area = viewport()->size();
  const double z = Zoom();
  // In fit mode the content counts as zero size, so both ranges are 0 and nothing scrolls.
  const int cw = fFit ? 0 : int(std::ceil(box.width() * z)), ch = fFit ? 0 : int(std::ceil(box.height() * z));
  horizontalScrollBar()->setRange(0, std::max(0, cw - area.width()));
  verticalScrollBar()->setRange(0, std::max(0, ch - area.height()));
  horizontalScrollBar()->setPageStep(std::max(1, area.width()));
  verticalScrollBar()->setPageStep(std::max(1, area.height()));
  horizontalScrollBar()->setSingleStep(20);
  verticalScrollBar()->setSingleStep(20);
  fUpdatingScrollBars = false;
}

void TIEViewWidget::UpdateFit() {
  const QSize area = viewport()->size();
  fView->SetClientSize(area.width(), area.height());
  // The model works in picture pixels at its zoom: its automatic layer placement and its hit tolerance
  // then see the area the user sees.
  fView->SetZoom(Zoom() * 100.0);
}

// ---------------------------------------------------------------- zoom

void TIEViewWidget::ZoomToFit() {
  fFit = true;
  UpdateScrollBars();
  Invalidate();
  if (OnZoomChanged) OnZoomChanged();
}

void TIEViewWidget::SetZoom(double scale) {
  SetZoomAt(scale, QPointF(viewport()->width() / 2.0, viewport()->height() / 2.0));
}

void TIEViewWidget::SetZoomAt(double scale, QPointF anchor) {
  // Read before fFit and fScale change, since the conversion uses the old zoom.
  const QPointF picturePoint = WidgetToBitmap(anchor);
  fFit = false;
  fScale = std::clamp(scale, kMinZoom, kMaxZoom);
  UpdateScrollBars();
  // Scroll so that the picture point under the anchor stays there.
  const QRectF box = PictureBox();
  // Example: anchor x 200, picture point x 150, box x 0, scale 2 gives 300 - 200 = 100; the scroll
  // bar clamps values outside its range, and a centred picture ignores the scroll value.
  horizontalScrollBar()->setValue(int(std::lround((picturePoint.x() - box.x()) * fScale - anchor.x())));
  verticalScrollBar()->setValue(int(std::lround((picturePoint.y() - box.y()) * fScale - anchor.y())));
  Invalidate();
  if (OnZoomChanged) OnZoomChanged();
}

void TIEViewWidget::ZoomIn() {
  const double z = Zoom();
  for (double step : kZoomSteps)
    if (step > z * 1.001) return SetZoom(step);
  SetZoom(kMaxZoom);
}

void TIEViewWidget::ZoomOut() {
  const double z = Zoom();
  for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
    if (*it < z * 0.999) return SetZoom(*it);
  SetZoom(kMinZoom);
}

// ---------------------------------------------------------------- drawing

void TIEViewWidget::Render() {
  UpdateFit();
  const QSize area = viewport()->size();
  const double dpr = viewport()->devicePixelRatioF();
  // Rounded up so the image covers every device pixel: 401 logical at ratio 1.5 gives 602.
  const int bw = int(std::ceil(area.width() * dpr)), bh = int(std::ceil(area.height() * dpr));
  fDisplayValid = true;
  if (bw <= 0 || bh <= 0) {
    fDisplay = QImage();
    return;
  }
  // Device pixels per picture pixel. A shrinking view composes k x k samples per device pixel (at least
  // one per picture pixel while the budget allows) and averages them, which filters the reduction by
  // area; an enlarging one shows each picture pixel as a block.
  const double s = Zoom() * dpr;
  int k = 1;
  if (s < 1 && !PictureBox().isEmpty()) {
    // Samples per side allowed by the budget: a 1000x600 device image allows sqrt(2.4e6 / 6e5) =
    // 2, so s = 0.25 wants k = 4 but gets 2.
    const int budget = std::max(1, int(std::sqrt(kSampleBudget / (double(bw) * bh))));
    // The small epsilon keeps s = 0.5 from rounding 2.000...1 up to 3.
    k = std::clamp(int(std::ceil(1 / s - 1e-9)), 1, budget);
  }
  TIEBitmap buffer;
  buffer.Allocate(bw * k, bh * k, ie24RGB);
  const TRGB bg = TColor2TRGB(fView->Background());
  for (int y = 0; y < buffer.Height(); ++y) {
    auto* row = reinterpret_cast<TRGB*>(buffer.Scanline(y));
    // Filled first because areas no layer covers keep whatever the buffer holds.
    std::fill(row, row + buffer.Width(), bg);
  }
  const QPointF o = Offset() * dpr;
  // The origin is the layer-space point at the buffer's top-left, the scale buffer pixels per
  // picture pixel.
  fView->DrawLayers(&buffer, {-o.x() / s, -o.y() / s, s * k});
  // With k above 1, each k x k block is averaged down to one device pixel.
  fDisplay = k > 1 ? IEBoxReducedToQImage(buffer, k) : IEBitmap24ToQImage(buffer);
  // Painter then draws the device-pixel image at the viewport's logical size.
  fDisplay.setDevicePixelRatio(dpr);
}

QImage TIEViewWidget::DisplayImage() {
  if (!fDisplayValid) Render();
  return fDisplay;
}

void TIEViewWidget::paintEvent(QPaintEvent*) {
  // While engine work runs on a worker thread it may be reading the layers' bitmaps (rows of a store in
  // a temporary file are mapped one at a time, by one thread): the last picture drawn stays on screen,
  // and TEngineWork has the views drawn again when the work ended.
  if (!fDisplayValid && !TEngineWork::Busy()) Render();
  QPainter p(viewport());
  if (fDisplay.isNull()) {
    const TRGB bg = TColor2TRGB(fView->Background());
    p.fillRect(viewport()->rect(), QColor(bg.r, bg.g, bg.b));
  } else {
    p.drawImage(QPointF(0, 0), fDisplay);
  }
  // The current layer's box, as the view shows it while there are layers to choose from.
  if (fView->LayersCount() > 1) {
    TIELayer* cur = fView->CurrentLayer();
    if (cur && cur->VisibleBox()) {
      const QPointF a = BitmapToWidget(QPointF(cur->PosXD(), cur->PosYD()));
      const QPointF b = BitmapToWidget(QPointF(cur->PosXD() + cur->WidthD(), cur->PosYD() + cur->HeightD()));
      p.setPen(QPen(QColor(0, 0, 0), 1, Qt::DashLine));
      p.setBrush(Qt::NoBrush);
      // Half-pixel inset puts the 1-pixel dashed line on pixel centres just inside the layer's
      // box.
      p.drawRect(QRectF(a, b).adjusted(0.5, 0.5, -0.5, -0.5));
    }
  }
  // Keyboard focus shows as the style's focus frame just inside the border.
  if (fInteractive && hasFocus()) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = viewport()->rect().adjusted(1, 1, -1, -1);
    option.backgroundColor = palette().color(QPalette::Window);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &p, this);
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.drawRect(viewport()->rect().adjusted(1, 1, -1, -1));
  }
}

void TIEViewWidget::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  UpdateScrollBars();
  // The cached image has the old size; UpdateFit gives the model the new area.
  fDisplayValid = false;
  UpdateFit();
}

void TIEViewWidget::scrollContentsBy(int, int) {
  // Offset reads the scroll values, so a scroll only needs a new render.
  fDisplayValid = false;
  viewport()->update();
}

// ---------------------------------------------------------------- input

void TIEViewWidget::mousePressEvent(QMouseEvent* e) {
  if (fInteractive) setFocus(Qt::MouseFocusReason);
  // The model must know the current area and zoom before the hit test below.
  UpdateFit();
  const QPointF b = WidgetToBitmap(e->position());
  // floor maps small negative positions to -1 rather than 0.
  const int bx = int(std::floor(b.x())), by = int(std::floor(b.y()));
  const bool panGesture = e->button() == Qt::MiddleButton ||
                          (e->button() == Qt::LeftButton &&
                           (fSpaceHeld || fView->LayersCount() == 1 || fView->FindLayerAt(bx, by) < 0));
  if (fInteractive && panGesture) {
    fPanning = true;
    fPanLast = e->position().toPoint();
    viewport()->setCursor(Qt::ClosedHandCursor);
    e->accept();
    return;
  }
  if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton)
    return QAbstractScrollArea::mousePressEvent(e);
  // The right button reaches the model but starts no drag tracking.
  fDraggingLayer = e->button() == Qt::LeftButton;
  fLayerMoved = false;
  if (fDraggingLayer && OnLayerDragStarted) OnLayerDragStarted();
  fView->MouseDown(bx, by, e->modifiers() & Qt::ShiftModifier,
                   e->button() == Qt::LeftButton ? iembLeft : iembRight);
  viewport()->update();
  e->accept();
}

void TIEViewWidget::mouseMoveEvent(QMouseEvent* e) {
  const QPointF b = WidgetToBitmap(e->position());
  // Called on every move, panning or not.
  if (OnPointer) OnPointer(true, b);
  if (fPanning) {
    const QPoint now = e->position().toPoint();
    const QPoint d = now - fPanLast;
    fPanLast = now;
    // Dragging the content right lowers the scroll value, moving the picture with the pointer.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - d.x());
    verticalScrollBar()->setValue(verticalScrollBar()->value() - d.y());
    e->accept();
    return;
  }
  if (!fDraggingLayer) return QAbstractScrollArea::mouseMoveEvent(e);
  fView->MouseMove(int(std::floor(b.x())), int(std::floor(b.y())));
  if (fView->IsMovingLayers()) {
    // Set only when the model reports layers moving, so a click without movement finishes with
    // moved false.
    fLayerMoved = true;
    Invalidate();
    if (OnLayerDragged) OnLayerDragged();
  }
  e->accept();
}

void TIEViewWidget::mouseReleaseEvent(QMouseEvent* e) {
  // Any button release ends a pan.
  if (fPanning) {
    EndPan();
    e->accept();
    return;
  }
  const QPointF b = WidgetToBitmap(e->position());
  const bool wasDragging = fDraggingLayer;
  fDraggingLayer = false;
  fView->MouseUp(int(std::floor(b.x())), int(std::floor(b.y())));
  Invalidate();
  // OnLayerDragged fires on every release, right-button ones included; OnLayerDragFinished only
  // after a left-button drag.
  if (OnLayerDragged) OnLayerDragged();
  if (wasDragging && OnLayerDragFinished) OnLayerDragFinished(fLayerMoved);
  e->accept();
}

void TIEViewWidget::EndPan() {
  fPanning = false;
  // Back to the open hand while space is still held.
  viewport()->setCursor(fSpaceHeld ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

void TIEViewWidget::wheelEvent(QWheelEvent* e) {
  if (fInteractive && (e->modifiers() & Qt::ControlModifier)) {
    const int steps = e->angleDelta().y();
    // Each event scales by 1.25 or 0.8 whatever the delta size, not snapped to the zoom steps: 1
    // becomes 1.25, then 1.5625; 0.8 undoes 1.25 exactly.
    if (steps != 0) SetZoomAt(Zoom() * (steps > 0 ? 1.25 : 0.8), e->position());
    e->accept();
    return;
  }
  QAbstractScrollArea::wheelEvent(e);
}

void TIEViewWidget::keyPressEvent(QKeyEvent* e) {
  // Auto-repeat is ignored so holding space sets the pan mode once.
  if (fInteractive && e->key() == Qt::Key_Space && !e->isAutoRepeat()) {
    fSpaceHeld = true;
    viewport()->setCursor(Qt::OpenHandCursor);
    e->accept();
    return;
  }
  // Shift makes each arrow press a 10-pixel nudge; arrows work even when the view is not
  // interactive.
  const int step = (e->modifiers() & Qt::ShiftModifier) ? 10 : 1;
  int dx = 0, dy = 0;
  switch (e->key()) {
    case Qt::Key_Left:
      dx = -step;
      break;
    case Qt::Key_Right:
      dx = step;
      break;
    case Qt::Key_Up:
      dy = -step;
      break;
    case Qt::Key_Down:
      dy = step;
      break;
    default:
      return QAbstractScrollArea::keyPressEvent(e);
  }
  if (OnNudge) OnNudge(dx, dy);
  e->accept();
}

void TIEViewWidget::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat()) {
    fSpaceHeld = false;
    // The closed hand stays while a pan is still in progress.
    if (!fPanning) viewport()->setCursor(Qt::ArrowCursor);
    e->accept();
    return;
  }
  QAbstractScrollArea::keyReleaseEvent(e);
}

void TIEViewWidget::leaveEvent(QEvent* e) {
  if (OnPointer) OnPointer(false, QPointF());
  QAbstractScrollArea::leaveEvent(e);
}

void TIEViewWidget::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  // Repaints to draw the focus frame.
  viewport()->update();
}

void TIEViewWidget::focusOutEvent(QFocusEvent* e) {
  // A space release can be lost once focus leaves, so the held flag is cleared here.
  fSpaceHeld = false;
  QAbstractScrollArea::focusOutEvent(e);
  viewport()->update();
}
