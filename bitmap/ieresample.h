#pragma once
// Resampling of a bitmap rectangle to a new size with a separable filter: nearest neighbour, box,
// triangle (bilinear), Hermite, Bell, B-spline, Mitchell, Catmull-Rom (bicubic) and Lanczos 3.
// Used by the renderer for scaled layers and scaled views.
#include "bitmap/iexBitmaps.h"

// The filter kernel behind a TResampleFilter. rfNone and the nearest-neighbour filters sample;
// rfWICFant averages areas (box); the 1-bit projections fall back to the triangle.
enum class TIEResampleKernel {
  Nearest,
  Box,
  Triangle,
  Hermite,
  Bell,
  BSpline,
  Mitchell,
  CatmullRom,
  Lanczos3
};
TIEResampleKernel IEResampleKernelOf(TResampleFilter filter);

// True for the formats IEResampleRect handles directly: ie8g, ie16g, ie24RGB, ie32RGB, ie48RGB.
// Other formats are converted to ie24RGB by the caller first.
bool IECanResampleFormat(TIEPixelFormat pf);

// Resamples the rectangle (sx, sy, sw, sh) of src, which must lie inside src, into dst, which is
// (re)allocated as dw x dh in src's pixel format (a palette is not carried). Returns false when a
// size is not positive, the format is not supported or dst cannot be allocated. The alpha channel
// is not touched; resample it as a bitmap of its own.
bool IEResampleRect(TIEBitmap& src, int sx, int sy, int sw, int sh, TIEBitmap& dst, int dw, int dh,
                    TResampleFilter filter);
