#pragma once
// TIEMView: a strip of thumbnails laid out in a grid (one column in this program) with a single selection.
// Slots keep their own copy of the picture they were given. OnImageSelect reports only selections the user
// makes with the mouse or the keyboard; selecting from code stays silent, which is what lets the window keep
// thumbnail and layer selection in step without the two events feeding each other.
#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <functional>
#include <vector>

class TIEBitmap;

class TIEMView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit TIEMView(QWidget* parent = nullptr);

  // ---- slots
  int ImageCount() const { return static_cast<int>(fSlots.size()); }
  int AppendImage();                          // a new empty slot; returns its index
  void SetImage(int idx, TIEBitmap* bitmap);  // copies the picture into the slot
  void Clear();                               // removes every slot
  QImage Thumbnail(int idx) const;            // the slot's picture as kept (scaled down)
  QRect ThumbnailRect(int idx) const;         // where slot idx is drawn, in viewport coordinates

  // ---- selection (-1 = none). Setting it from code raises no event.
  int SelectedImage() const { return fSelected; }
  void SetSelectedImage(int idx);

  // ---- appearance
  int GridWidth() const { return fGridWidth; }  // columns; 0 = as many as fit
  void SetGridWidth(int columns);
  int ThumbWidth() const { return fThumbWidth; }
  int ThumbHeight() const { return fThumbHeight; }
  void SetThumbSize(int w, int h);
  QColor Background() const { return fBackground; }
  void SetBackground(const QColor& c);
  QColor ThumbnailsBackground() const { return fThumbBackground; }
  QColor ThumbnailsBackgroundSelected() const { return fThumbBackgroundSelected; }
  void SetThumbnailsBackground(const QColor& normal, const QColor& selected);
  int ThumbnailsBorderWidth() const { return fBorderWidth; }
  void SetThumbnailsBorderWidth(int w) {
    fBorderWidth = w;
    viewport()->update();
  }
  bool SoftShadow() const { return fSoftShadow; }
  // The modern look: optional automatic grid width, a thumbnail size (0 keeps the current one), a soft
  // shadow under each thumbnail and dark or light colours.
  void SetModernStyling(bool bAutoGridWidth, int iThumbWidth, int iThumbHeight, bool bSoftShadow,
                        bool DarkColors);

  // The user selected slot idx (click, or keyboard navigation).
  std::function<void(TIEMView* sender, int idx)> OnImageSelect;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int Columns() const;
  int CellWidth() const;
  int CellHeight() const;
  int IndexAt(const QPoint& viewportPos) const;
  void UserSelect(int idx);
  void UpdateScrollRange();
  void EnsureVisible(int idx);

  struct Slot {
    QImage image;  // empty until SetImage
  };
  std::vector<Slot> fSlots;
  int fSelected = -1;
  int fGridWidth = 0;
  int fThumbWidth = 100, fThumbHeight = 100;
  int fHorizBorder = 4, fVertBorder = 4;
  int fBorderWidth = 1;
  bool fSoftShadow = false;
  QColor fBackground{255, 255, 255};
  QColor fThumbBackground{255, 255, 255};
  QColor fThumbBackgroundSelected{255, 255, 255};
  QColor fSelectionColor{0, 120, 215};
};
