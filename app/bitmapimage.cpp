/*
 * Converts TIEBitmap pixels into BGR888 QImage objects and fits a picture into an area.
 * IEBitmapToQImage samples by nearest neighbour, taking rows straight from 24-bit bitmaps and
 * pixels one at a time otherwise. IEFitRect scales up or down to fit while keeping the aspect
 * ratio, and centres the result.
 */
#include "app/bitmapimage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitmap/iexBitmaps.h"

// For example, a 400x200 picture in a 100x100 area becomes 100x50, placed at (0, 25).
QRectF IEFitRect(QSizeF picture, QSizeF area) {
  if (picture.isEmpty() || area.isEmpty()) return QRectF();
  const double scale = std::min(area.width() / picture.width(), area.height() / picture.height());
  const QSizeF s(picture.width() * scale, picture.height() * scale);
  return QRectF(QPointF((area.width() - s.width()) / 2, (area.height() - s.height()) / 2), s);
}

QImage IEBitmap24ToQImage(TIEBitmap& bitmap) {
  const int w = bitmap.Width(), h = bitmap.Height();
  QImage img(w, h, QImage::Format_BGR888);
  for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), bitmap.Scanline(y), size_t(w) * 3);
  return img;
}

QImage IEBitmapToQImage(TIEBitmap& bitmap, QSize maxSize) {
  if (bitmap.IsEmpty() || maxSize.isEmpty()) return QImage();
  const int sw = bitmap.Width(), sh = bitmap.Height();
  QSize size(sw, sh);
  // A picture that already fits keeps its size; only a larger one is scaled down.
  if (sw > maxSize.width() || sh > maxSize.height()) size = size.scaled(maxSize, Qt::KeepAspectRatio);
  size = size.expandedTo(QSize(1, 1));
  const int dw = size.width(), dh = size.height();
  QImage img(dw, dh, QImage::Format_BGR888);
  std::vector<int> xs(dw);
  // The 64-bit product avoids overflow. With sw = 1000 and dw = 200, source column = 5x.
  for (int x = 0; x < dw; ++x) xs[x] = int(int64_t(x) * sw / dw);
  const bool rgb24 = bitmap.PixelFormat() == ie24RGB;
  for (int y = 0; y < dh; ++y) {
    const int sy = int(int64_t(y) * sh / dh);
    auto* out = reinterpret_cast<TRGB*>(img.scanLine(y));
    if (rgb24) {
      const auto* in = reinterpret_cast<const TRGB*>(bitmap.Scanline(sy));
      for (int x = 0; x < dw; ++x) out[x] = in[xs[x]];
    } else {
      for (int x = 0; x < dw; ++x) out[x] = bitmap.GetPixelRGB(xs[x], sy);
    }
  }
  return img;
}
