/*
 * Converts the engine's TIEBitmap pixels into QImage objects for display and computes where a
 * picture fits in an area. One converter copies 24-bit rows whole, one averages k x k blocks, and
 * one samples by nearest neighbour down to a size limit. All of them write BGR888 images row by
 * row from bitmap scanlines. IEFitRect is plain geometry, independent of the bitmap code.
 */
#include "app/bitmap_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitmap/iexBitmaps.h"

// For example, a 400x200 picture in a 100x100 area gives scale min(0.25, 0.5) = 0.25, so 100x50 at
// (0, 25). A 50x50 picture in 200x100 gives scale 2, so 100x100 at (50, 0).
QRectF IEFitRect(QSizeF picture, QSizeF area) {
  if (picture.isEmpty() || area.isEmpty()) return QRectF();
  const double scale = std::min(area.width() / picture.width(), area.height() / picture.height());
  const QSizeF s(picture.width() * scale, picture.height() * scale);
  return QRectF(QPointF((area.width() - s.width()) / 2, (area.height() - s.height()) / 2), s);
}

QImage IEBitmap24ToQImage(TIEBitmap& bitmap) {
  const int w = bitmap.Width(), h = bitmap.Height();
  QImage img(w, h, QImage::Format_BGR888);
  // Each row is copied byte for byte, w * 3 bytes, so the scanline's byte order carries over
  // unchanged.
  for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), bitmap.Scanline(y), size_t(w) * 3);
  return img;
}

QImage IEBoxReducedToQImage(TIEBitmap& bitmap, int k) {
  const int w = bitmap.Width() / k, h = bitmap.Height() / k;
  QImage img(w, h, QImage::Format_BGR888);
  std::vector<uint32_t> sums(size_t(w) * 3);
  // The sum is rounded to nearest. With k = 2 and values 10, 11, 12, 13, the sum is 46 and n = 4,
  // giving (46 + 2) / 4 = 12.
  const uint32_t n = uint32_t(k) * k;
  for (int y = 0; y < h; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (int r = 0; r < k; ++r) {
      const uint8_t* in = bitmap.Scanline(y * k + r);
      for (int x = 0; x < w; ++x) {
        uint32_t* s = &sums[size_t(x) * 3];
        for (int c = 0; c < k; ++c, in += 3) {
          s[0] += in[0];
          s[1] += in[1];
          s[2] += in[2];
        }
      }
    }
    uint8_t* out = img.scanLine(y);
    for (size_t i = 0; i < sums.size(); ++i) out[i] = uint8_t((sums[i] + n / 2) / n);
  }
  return img;
}

QImage IEBitmapToQImage(TIEBitmap& bitmap, QSize maxSize) {
  if (bitmap.IsEmpty() || maxSize.isEmpty()) return QImage();
  const int sw = bitmap.Width(), sh = bitmap.Height();
  QSize size(sw, sh);
  if (sw > maxSize.width() || sh > maxSize.height()) size = size.scaled(maxSize, Qt::KeepAspectRatio);
  // Scaling can round one side to 0; for example, 1000x1 into 100x100 gives 100x0, which this
  // raises to 100x1.
  size = size.expandedTo(QSize(1, 1));
  const int dw = size.width(), dh = size.height();
  QImage img(dw, dh, QImage::Format_BGR888);
  std::vector<int> xs(dw);
  // The 64-bit product keeps x * sw from overflowing. For example, with sw = 1000 and dw = 200,
  // xs[x] = 5x.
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
