#pragma once
// TIEViewWidget: the Qt face of the view model TIEView. It paints the model's layers fitted to its area
// (auto-stretch and auto-shrink: the background layer is scaled up or down to fill the area, aspect ratio
// kept, centred), and turns mouse presses, drags and releases into the model's layer-interaction calls in
// bitmap coordinates. Everything else (layers, current layer, drawing, merging, IO, Proc) is the model's.
#include <QFrame>
#include <QImage>
#include <functional>
#include <memory>

#include "layers/ieview.h"

class TIEViewWidget : public QFrame {
  Q_OBJECT
 public:
  explicit TIEViewWidget(QWidget* parent = nullptr);
  ~TIEViewWidget() override;

  TIEView& View() { return *fView; }
  const TIEView& View() const { return *fView; }

  // A sunken border (the working view) or none (original and preview).
  void SetBorder(bool sunken);

  // Widget (contents) position <-> bitmap position of the background layer.
  QPointF WidgetToBitmap(QPointF p) const;
  QPointF BitmapToWidget(QPointF p) const;
  // Where the background layer is drawn, in widget coordinates.
  QRectF ImageRect() const;
  // Tells the model the area and the fitted zoom (done before painting and before mouse rules run; the
  // window calls it too when a new background picture must be placed against at once).
  void UpdateFit();
  // The picture as painted last (the contents area), for tests and screenshots.
  QImage DisplayImage();

  // A drag moved a layer (after the model applied the step).
  std::function<void()> OnLayerDragged;
  // Arrow keys: nudge by (dx, dy) bitmap pixels.
  std::function<void(int dx, int dy)> OnNudge;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Render();
  double Scale() const;
  QPointF Origin() const;

  std::unique_ptr<TIEView> fView;
  QImage fDisplay;
  bool fDisplayValid = false;
  bool fDragging = false;
};
