/*
 * Renders a TIEView's layers into a cached 24-bit image fitted to the frame's contents area, and
 * passes mouse and arrow-key input back to the model in background-bitmap coordinates. Scale and
 * Origin derive the fit from layer 0's bitmap. UpdateFit gives the model that area and scale, and
 * Render and the mouse-press handler call it first. fDisplay holds the last rendered image and
 * fDisplayValid marks it current; model callbacks, resizes, drags and border changes clear the
 * flag so the next paint or DisplayImage renders again.
 */
#include "app/ieviewwidget.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/bitmapimage.h"

// Both model callbacks only mark the cache stale and schedule a paint, so several changes in one
// handler lead to a single Render.
TIEViewWidget::TIEViewWidget(QWidget* parent) : QFrame(parent), fView(std::make_unique<TIEView>()) {
  fView->SetBackground(clWhite);
  fView->OnRepaint = [this](TIEView*) {
    fDisplayValid = false;
    update();
  };
  // Merging and clearing change what is shown even where the caller repaints nothing afterwards.
  fView->OnImageChange = [this](TIEView*) {
    fDisplayValid = false;
    update();
  };
  // Every paint covers the contents rect with the cached image or the background colour, so Qt
  // need not clear it first.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  setMinimumSize(16, 16);
}

// The callbacks capture this; they are cleared here, before fView is destroyed after this body, so
// the model cannot call back into a widget being torn down.
TIEViewWidget::~TIEViewWidget() {
  fView->OnRepaint = nullptr;
  fView->OnImageChange = nullptr;
}

void TIEViewWidget::SetBorder(bool sunken) {
  setFrameStyle(sunken ? (QFrame::StyledPanel | QFrame::Sunken) : QFrame::NoFrame);
  fDisplayValid = false;
  update();
}

// The smaller of the two axis ratios, so the whole bitmap fits: area 300x200 with a 600x200 bitmap
// gives min(0.5, 1.0) = 0.5. Without a bitmap, or with an empty area, it is 1.0, so the coordinate
// maps never divide by zero.
double TIEViewWidget::Scale() const {
  TIEBitmap* b0 = fView->GetLayer(0)->Bitmap();
  const QSize area = contentsRect().size();
  if (!b0 || b0->IsEmpty() || area.isEmpty()) return 1.0;
  return std::min(double(area.width()) / b0->Width(), double(area.height()) / b0->Height());
}

// Relative to the contents rect, not the widget; callers add contentsRect().topLeft() themselves.
QPointF TIEViewWidget::Origin() const {
  TIEBitmap* b0 = fView->GetLayer(0)->Bitmap();
  if (!b0 || b0->IsEmpty()) return QPointF(0, 0);
  const QRectF r = IEFitRect(QSizeF(b0->Width(), b0->Height()), contentsRect().size());
  return r.topLeft();
}

QRectF TIEViewWidget::ImageRect() const {
  TIEBitmap* b0 = fView->GetLayer(0)->Bitmap();
  if (!b0 || b0->IsEmpty()) return QRectF();
  return IEFitRect(QSizeF(b0->Width(), b0->Height()), contentsRect().size())
      .translated(contentsRect().topLeft());
}

// Inverse of BitmapToWidget: with scale 0.5, origin (10, 0) and contents starting at (1, 1),
// widget point (31, 21) maps to ((31 - 11) / 0.5, (21 - 1) / 0.5) = (40, 40).
QPointF TIEViewWidget::WidgetToBitmap(QPointF p) const {
  const double s = Scale();
  const QPointF o = Origin() + QPointF(contentsRect().topLeft());
  return QPointF((p.x() - o.x()) / s, (p.y() - o.y()) / s);
}

QPointF TIEViewWidget::BitmapToWidget(QPointF p) const {
  const double s = Scale();
  const QPointF o = Origin() + QPointF(contentsRect().topLeft());
  return QPointF(o.x() + p.x() * s, o.y() + p.y() * s);
}

void TIEViewWidget::UpdateFit() {
  const QSize area = contentsRect().size();
  fView->SetClientSize(area.width(), area.height());
  // The model works in bitmap pixels at its zoom; the fitted scale is that zoom, so its automatic layer
  // placement and its hit tolerance see the same area the user sees.
  fView->SetZoom(Scale() * 100.0);
}

// The buffer is the size of the contents area, so the frame border stays outside it; an empty area
// leaves a null image marked valid, which paintEvent fills with the background colour.
void TIEViewWidget::Render() {
  UpdateFit();
  const QSize area = contentsRect().size();
  if (area.isEmpty()) {
    fDisplay = QImage();
    fDisplayValid = true;
    return;
  }
  const int cw = area.width(), ch = area.height();
  TIEBitmap buffer;
  buffer.Allocate(cw, ch, ie24RGB);
  const TRGB bg = TColor2TRGB(fView->Background());
  for (int y = 0; y < ch; ++y) {
    auto* row = reinterpret_cast<TRGB*>(buffer.Scanline(y));
    std::fill(row, row + cw, bg);
  }

  const double s = Scale();
  const QPointF o = Origin();
  for (int i = 0; i < fView->LayersCount(); ++i) {
    TIELayer* layer = fView->GetLayer(i);
    TIEBitmap* bmp = layer->Bitmap();
    if (!layer->Visible() || !bmp || bmp->IsEmpty()) continue;
    // Layers below the model's minimum size in both directions are not drawn.
    if (bmp->Width() < fView->MinBitmapSize() && bmp->Height() < fView->MinBitmapSize()) continue;
    // The layer's rectangle on screen, then clipped to the area; the source rectangle is the part of the
    // layer's bitmap that falls inside.
    const double lx = o.x() + layer->PosXD() * s, ly = o.y() + layer->PosYD() * s;
    const double lw = layer->WidthD() * s, lh = layer->HeightD() * s;
    const int xd0 = int(std::lround(lx)), yd0 = int(std::lround(ly));
    const int xd1 = int(std::lround(lx + lw)), yd1 = int(std::lround(ly + lh));
    if (xd1 <= xd0 || yd1 <= yd0) continue;
    const int cx0 = std::max(xd0, 0), cy0 = std::max(yd0, 0);
    const int cx1 = std::min(xd1, cw), cy1 = std::min(yd1, ch);
    if (cx1 <= cx0 || cy1 <= cy0) continue;
    // fx and fy are source pixels per screen pixel. A 200-pixel-wide bitmap drawn from xd0 = -10
    // to xd1 = 90 gives fx = 2; clipped at cx0 = 0 it starts at sx0 = floor(10 * 2) = 20. The
    // clamps keep at least one source pixel, inside the bitmap.
    const double fx = double(bmp->Width()) / (xd1 - xd0), fy = double(bmp->Height()) / (yd1 - yd0);
    const int sx0 = std::clamp(int(std::floor((cx0 - xd0) * fx)), 0, bmp->Width() - 1);
    const int sy0 = std::clamp(int(std::floor((cy0 - yd0) * fy)), 0, bmp->Height() - 1);
    const int sx1 = std::clamp(int(std::ceil((cx1 - xd0) * fx)), sx0 + 1, bmp->Width());
    const int sy1 = std::clamp(int(std::ceil((cy1 - yd0) * fy)), sy0 + 1, bmp->Height());
    std::vector<int>* xLUT = nullptr;
    std::vector<int>* yLUT = nullptr;
    layer->PaintTo(&buffer, i, xLUT, yLUT, nullptr, cx0, cy0, cx1 - cx0, cy1 - cy0, sx0, sy0, sx1 - sx0,
                   sy1 - sy0, false, fView->EnableAlphaChannel(), false, rfNone, rfNone, false);
    delete xLUT;
    delete yLUT;
  }
  fDisplay = IEBitmap24ToQImage(buffer);
  fDisplayValid = true;
}

QImage TIEViewWidget::DisplayImage() {
  if (!fDisplayValid) Render();
  return fDisplay;
}

void TIEViewWidget::paintEvent(QPaintEvent* e) {
  if (!fDisplayValid) Render();
  QPainter p(this);
  const QRect cr = contentsRect();
  if (fDisplay.isNull())
    p.fillRect(cr, QColor::fromRgb(TColor2TRGB(fView->Background()).r, TColor2TRGB(fView->Background()).g,
                                   TColor2TRGB(fView->Background()).b));
  else
    p.drawImage(cr.topLeft(), fDisplay);
  // The current layer's box, as the view shows it while there are layers to choose from.
  if (fView->LayersCount() > 1) {
    TIELayer* cur = fView->CurrentLayer();
    if (cur && cur->VisibleBox()) {
      // Corners come from the layer's position and size in background-bitmap pixels; the
      // half-pixel inset keeps the 1-pixel pen inside the box.
      const QPointF a = BitmapToWidget(QPointF(cur->PosXD(), cur->PosYD()));
      const QPointF b = BitmapToWidget(QPointF(cur->PosXD() + cur->WidthD(), cur->PosYD() + cur->HeightD()));
      p.setClipRect(cr);
      p.setPen(QPen(QColor(0, 0, 0), 1, Qt::DashLine));
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(a, b).adjusted(0.5, 0.5, -0.5, -0.5));
    }
  }
  // The frame is drawn last, so the image never covers the sunken border.
  QFrame::paintEvent(e);
}

// Client size and zoom follow the new area at once, so mouse input arriving before the next paint
// sees the same fit.
void TIEViewWidget::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  fDisplayValid = false;
  UpdateFit();
}

// UpdateFit runs first so the model's zoom matches the fit; only the left button starts a drag.
// Flooring makes any point inside a bitmap pixel name that pixel.
void TIEViewWidget::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton) return QFrame::mousePressEvent(e);
  setFocus(Qt::MouseFocusReason);
  UpdateFit();
  const QPointF b = WidgetToBitmap(e->position());
  fDragging = e->button() == Qt::LeftButton;
  fView->MouseDown(int(std::floor(b.x())), int(std::floor(b.y())), e->modifiers() & Qt::ShiftModifier,
                   e->button() == Qt::LeftButton ? iembLeft : iembRight);
  update();
  e->accept();
}

void TIEViewWidget::mouseMoveEvent(QMouseEvent* e) {
  if (!fDragging) return QFrame::mouseMoveEvent(e);
  const QPointF b = WidgetToBitmap(e->position());
  fView->MouseMove(int(std::floor(b.x())), int(std::floor(b.y())));
  if (fView->IsMovingLayers()) {
    fDisplayValid = false;
    update();
    if (OnLayerDragged) OnLayerDragged();
  }
  e->accept();
}

// Every release reaches the model and fires OnLayerDragged, whether or not a layer moved.
void TIEViewWidget::mouseReleaseEvent(QMouseEvent* e) {
  const QPointF b = WidgetToBitmap(e->position());
  fDragging = false;
  fView->MouseUp(int(std::floor(b.x())), int(std::floor(b.y())));
  fDisplayValid = false;
  update();
  if (OnLayerDragged) OnLayerDragged();
  e->accept();
}

// Shift makes a step 10 bitmap pixels instead of 1; the widget only reports the nudge through
// OnNudge and leaves moving the layer to its handler.
void TIEViewWidget::keyPressEvent(QKeyEvent* e) {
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
      return QFrame::keyPressEvent(e);
  }
  if (OnNudge) OnNudge(dx, dy);
  e->accept();
}
