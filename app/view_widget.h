#pragma once
// TIEViewWidget: the Qt face of the view model TIEView. The model composes its layers
// (TIEView::DrawLayers) for the part of the picture that is visible, at the zoom and in device pixels;
// this widget only turns that into a screen image, keeps the zoom and the scroll position, and turns
// mouse and key input into the model's layer-interaction calls in picture pixels.
//
// Zoom: "fit" (the default) scales layer 0 to fill the area, aspect ratio kept, centred; otherwise a
// fixed scale (1 = one picture pixel per screen pixel) with scroll bars when the picture is larger than
// the area. Only a view made interactive (the working view) answers the zoom and pan keys and gestures.
#include <QAbstractScrollArea>
#include <QImage>
#include <functional>
#include <memory>

#include "layers/ieview.h"

class TIEViewWidget : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit TIEViewWidget(QWidget* parent = nullptr);
  ~TIEViewWidget() override;

  TIEView& View() { return *fView; }
  const TIEView& View() const { return *fView; }

  // A sunken border (the working view) or none (original and preview).
  void SetBorder(bool sunken);
  // Zoom and pan by keys, Ctrl+wheel, scroll bars and dragging empty space (or anything with the space
  // bar held or the middle button).
  void SetInteractive(bool on);

  // ---- zoom
  bool IsFit() const { return fFit; }
  // Screen pixels per picture pixel, as shown now.
  double Zoom() const;
  void ZoomToFit();
  // Sets the scale, keeping the picture point under `anchor` (viewport coordinates) in place; the
  // viewport's centre without an anchor.
  void SetZoom(double scale);
  void SetZoomAt(double scale, QPointF anchor);
  void ZoomIn();
  void ZoomOut();

  // Viewport position <-> position in layer space (picture pixels of layer 0's coordinate space).
  QPointF WidgetToBitmap(QPointF p) const;
  QPointF BitmapToWidget(QPointF p) const;
  // Tells the model the area and the zoom (done before painting and before mouse rules run; the window
  // calls it too when a new background picture must be placed against at once).
  void UpdateFit();
  // The viewport's picture as painted last, in device pixels, for tests and screenshots.
  QImage DisplayImage();

  // A drag moved a layer (after the model applied the step).
  std::function<void()> OnLayerDragged;
  // A layer drag starts (before the first move) and ends; `moved` tells whether it moved anything.
  std::function<void()> OnLayerDragStarted;
  std::function<void(bool moved)> OnLayerDragFinished;
  // Arrow keys: nudge by (dx, dy) picture pixels.
  std::function<void(int dx, int dy)> OnNudge;
  // The zoom changed (fit, in or out).
  std::function<void()> OnZoomChanged;
  // The pointer moved over the viewport: its layer-space position, or none (left the view).
  std::function<void(bool inside, QPointF position)> OnPointer;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void Render();
  void Invalidate();
  // The picture's extent (layer 0's box) in layer space; empty when there is no picture.
  QRectF PictureBox() const;
  double FitScale() const;
  // Where layer-space point (0, 0) lands in the viewport.
  QPointF Offset() const;
  void UpdateScrollBars();
  void EndPan();

  std::unique_ptr<TIEView> fView;
  QImage fDisplay;
  bool fDisplayValid = false;
  bool fDraggingLayer = false;
  bool fLayerMoved = false;
  bool fPanning = false;
  QPoint fPanLast;
  bool fSpaceHeld = false;
  bool fInteractive = false;
  bool fFit = true;
  double fScale = 1;
  bool fUpdatingScrollBars = false;
};
