#pragma once
// Copies between the engine's TIEBitmap and Qt's QImage for display. Only this folder sees Qt, so the
// conversions live here rather than with the bitmap.
#include <QImage>
#include <QRect>
#include <QSize>

class TIEBitmap;

// The stored pixels of `bitmap` (display adjustments ignored) scaled by nearest neighbour to fit inside
// `maxSize` keeping the aspect ratio; a picture that already fits is copied at its size.
QImage IEBitmapToQImage(TIEBitmap& bitmap, QSize maxSize);

// The whole of an ie24RGB bitmap as an RGB888 image.
QImage IEBitmap24ToQImage(TIEBitmap& bitmap);

// An ie24RGB bitmap reduced by k in each direction, each output pixel the rounded mean of its k x k
// block (area filtering); width and height must be multiples of k.
QImage IEBoxReducedToQImage(TIEBitmap& bitmap, int k);

// The rectangle of a picture of size `picture` fitted into `area`: scaled down when larger
// (auto-shrink) and up when smaller (auto-stretch), aspect ratio kept, centred.
QRectF IEFitRect(QSizeF picture, QSizeF area);
