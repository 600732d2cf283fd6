/*
 * Resamples a rectangle of one bitmap into a newly allocated destination of the requested size,
 * using a separable filter. IEResampleRect checks the rectangle and pixel format, maps the filter
 * choice onto a kernel, and hands off to a routine typed by channel type and channel count. That
 * routine builds a table of source taps and weights for each axis. It then filters every source
 * row of the rectangle horizontally into a float buffer, and filters that buffer vertically,
 * rounding and clamping into destination scanlines. The source's Access is switched to read for
 * the passes and restored afterwards.
 */
#include "bitmap/ieresample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Several filter values share one kernel. A value outside the listed cases falls through to
// Triangle.
TIEResampleKernel IEResampleKernelOf(TResampleFilter filter) {
  switch (filter) {
    case rfNone:
    case rfNearest:
    case rfWICNearestNeighbor:
      return TIEResampleKernel::Nearest;
    case rfWICFant:
      return TIEResampleKernel::Box;
    case rfHermite:
      return TIEResampleKernel::Hermite;
    case rfBell:
      return TIEResampleKernel::Bell;
    case rfBSpline:
      return TIEResampleKernel::BSpline;
    case rfMitchell:
      return TIEResampleKernel::Mitchell;
    case rfBicubic:
    case rfWICCubic:
      return TIEResampleKernel::CatmullRom;
    case rfLanczos3:
      return TIEResampleKernel::Lanczos3;
    case rfTriangle:
    case rfLinear:
    case rfFastLinear:
    case rfBilinear:
    case rfWICLinear:
    case rfProjectBW:
    case rfProjectWB:
      return TIEResampleKernel::Triangle;
  }
  return TIEResampleKernel::Triangle;
}

// These are 8- or 16-bit grey and 8- or 16-bit per channel RGB layouts. For any other format
// IEResampleRect returns false before touching dst.
bool IECanResampleFormat(TIEPixelFormat pf) {
  return pf == ie8g || pf == ie16g || pf == ie24RGB || pf == ie32RGB || pf == ie48RGB;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// This is the distance from the centre in kernel units beyond which Kernel returns zero. When
// minifying, BuildTaps multiplies it by the stretch factor.
double Support(TIEResampleKernel k) {
  switch (k) {
    case TIEResampleKernel::Nearest:
    case TIEResampleKernel::Box:
      return 0.5;
    case TIEResampleKernel::Triangle:
    case TIEResampleKernel::Hermite:
      return 1.0;
    case TIEResampleKernel::Bell:
      return 1.5;
    case TIEResampleKernel::BSpline:
    case TIEResampleKernel::Mitchell:
    case TIEResampleKernel::CatmullRom:
      return 2.0;
    case TIEResampleKernel::Lanczos3:
      return 3.0;
  }
  return 1.0;
}

double Sinc(double x) {
  // The limit at zero avoids computing 0/0.
  if (x == 0) return 1;
  x *= kPi;
  return std::sin(x) / x;
}

// Cubic of the (B, C) family: Mitchell is B = C = 1/3, Catmull-Rom is B = 0, C = 1/2.
double Cubic(double x, double b, double c) {
  x = std::fabs(x);
  if (x < 1) return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
  if (x < 2)
    return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) /
           6;
  return 0;
}

double Kernel(TIEResampleKernel k, double x) {
  double a = std::fabs(x);
  switch (k) {
    case TIEResampleKernel::Nearest:
    case TIEResampleKernel::Box:
      // The interval is half-open, so a sample exactly between two pixels counts once: x = -0.5
      // gives 1 and x = 0.5 gives 0.
      return (x >= -0.5 && x < 0.5) ? 1 : 0;
    case TIEResampleKernel::Triangle:
      return a < 1 ? 1 - a : 0;
    case TIEResampleKernel::Hermite:
      return a < 1 ? (2 * a - 3) * a * a + 1 : 0;
    case TIEResampleKernel::Bell:
      if (a < 0.5) return 0.75 - a * a;
      if (a < 1.5) return 0.5 * (a - 1.5) * (a - 1.5);
      return 0;
    case TIEResampleKernel::BSpline:
      if (a < 1) return 0.5 * a * a * a - a * a + 2.0 / 3;
      if (a < 2) return (2 - a) * (2 - a) * (2 - a) / 6;
      return 0;
    case TIEResampleKernel::Mitchell:
      return Cubic(x, 1.0 / 3, 1.0 / 3);
    case TIEResampleKernel::CatmullRom:
      return Cubic(x, 0, 0.5);
    case TIEResampleKernel::Lanczos3:
      return a < 3 ? Sinc(x) * Sinc(x / 3) : 0;
  }
  return 0;
}

// The source taps and normalised weights of every output position along one axis.
struct Taps {
  // start[i] is the first source index for output i, relative to the rectangle, and count[i] is
  // the number of consecutive source pixels read from there.
  std::vector<int> start, count;
  std::vector<float> weight;  // count[i] weights for output i, at offset[i]
  std::vector<size_t> offset;
};

Taps BuildTaps(TIEResampleKernel k, int srcLen, int dstLen) {
  Taps t;
  t.start.resize(dstLen);
  t.count.resize(dstLen);
  t.offset.resize(dstLen);
  const double scale = static_cast<double>(dstLen) / srcLen;
  if (k == TIEResampleKernel::Nearest) {
    for (int i = 0; i < dstLen; ++i) {
      // The index is floor(i * srcLen / dstLen), computed in 64 bits so the product cannot
      // overflow int. For srcLen 3 and dstLen 5 the outputs 0..4 read sources 0, 0, 1, 1, 2.
      t.start[i] = std::min(srcLen - 1, static_cast<int>(static_cast<int64_t>(i) * srcLen / dstLen));
      t.count[i] = 1;
      t.offset[i] = t.weight.size();
      t.weight.push_back(1.0f);
    }
    return t;
  }
  // Minifying widens the kernel so that every source pixel contributes.
  const double stretch = scale < 1 ? 1 / scale : 1;
  // When halving (scale 0.5), Triangle's support of 1 becomes 2 source pixels on each side of the
  // centre.
  const double support = Support(k) * stretch;
  std::vector<double> w;
  for (int i = 0; i < dstLen; ++i) {
    // This maps the centre of output pixel i into source pixel coordinates. At scale 2, i = 0
    // gives 0.25 - 0.5 = -0.25.
    const double center = (i + 0.5) / scale - 0.5;
    int lo = static_cast<int>(std::floor(center - support));
    int hi = static_cast<int>(std::ceil(center + support));
    w.clear();
    double sum = 0;
    int first = 0;
    bool started = false;
    for (int j = lo; j <= hi; ++j) {
      double v = Kernel(k, (j - center) / stretch);
      // Leading zero weights are skipped so that first is the first non-zero tap, and trailing
      // zeros are trimmed below. Zeros between non-zero taps are kept.
      if (v == 0 && !started) continue;
      if (!started) first = j;
      started = true;
      w.push_back(v);
      sum += v;
    }
    while (!w.empty() && w.back() == 0) w.pop_back();
    // If no tap has weight, or the weights cancel to zero, the output copies the nearest source
    // pixel.
    if (w.empty() || sum == 0) {
      first = std::clamp(static_cast<int>(std::lround(center)), 0, srcLen - 1);
      w.assign(1, 1.0);
      sum = 1;
    }
    // Taps beyond the edges fold onto the edge pixel.
    int s0 = std::clamp(first, 0, srcLen - 1);
    int s1 = std::clamp(first + static_cast<int>(w.size()) - 1, 0, srcLen - 1);
    // folded spans only the clamped range. Each out-of-range tap adds its weight to the edge
    // entry, so the weights still total 1. For example, with first = -1, four taps and srcLen 10,
    // both tap -1 and tap 0 land on index 0.
    std::vector<double> folded(static_cast<size_t>(s1 - s0 + 1), 0.0);
    for (size_t m = 0; m < w.size(); ++m) {
      int j = std::clamp(first + static_cast<int>(m), 0, srcLen - 1);
      // Dividing by sum normalises the weights, so a flat region keeps its value.
      folded[static_cast<size_t>(j - s0)] += w[m] / sum;
    }
    t.start[i] = s0;
    t.count[i] = s1 - s0 + 1;
    t.offset[i] = t.weight.size();
    for (double v : folded) t.weight.push_back(static_cast<float>(v));
  }
  return t;
}

template <typename T>
T Round(float v) {
  // Kernels with negative lobes (Mitchell, Catmull-Rom, Lanczos3) can overshoot, so results are
  // clamped to 0..255 for one-byte channels and 0..65535 otherwise.
  constexpr float kMax = sizeof(T) == 1 ? 255.0f : 65535.0f;
  v = std::nearbyint(v);
  return static_cast<T>(v < 0 ? 0 : (v > kMax ? kMax : v));
}

// Horizontal pass into a float buffer of every needed source row, then the vertical pass.
template <typename T, int C>
void ResampleTyped(TIEBitmap& src, int sx, int sy, int sw, int sh, TIEBitmap& dst, int dw, int dh,
                   TIEResampleKernel k) {
  const Taps tx = BuildTaps(k, sw, dw);
  const Taps ty = BuildTaps(k, sh, dh);
  const size_t rowFloats = static_cast<size_t>(dw) * C;
  // The buffer holds dw * C floats for each of the sh source rows, so memory grows with dw * sh.
  std::vector<float> horiz(rowFloats * static_cast<size_t>(sh));
  for (int y = 0; y < sh; ++y) {
    // Each row is offset by sx pixels, because tap starts are relative to the rectangle.
    const T* s = reinterpret_cast<const T*>(src.Scanline(sy + y)) + static_cast<size_t>(sx) * C;
    float* h = horiz.data() + rowFloats * y;
    for (int x = 0; x < dw; ++x) {
      const float* wt = tx.weight.data() + tx.offset[x];
      const T* p = s + static_cast<size_t>(tx.start[x]) * C;
      // Channels are interleaved. For ie32RGB, C is 4, so the fourth byte is filtered like the
      // colour bytes.
      float acc[C] = {};
      for (int m = 0; m < tx.count[x]; ++m)
        for (int c = 0; c < C; ++c) acc[c] += wt[m] * p[m * C + c];
      for (int c = 0; c < C; ++c) h[x * C + c] = acc[c];
    }
  }
  std::vector<float> acc(rowFloats);
  for (int y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = ty.weight.data() + ty.offset[y];
    for (int m = 0; m < ty.count[y]; ++m) {
      // Row indices in ty are relative to the rectangle, which matches the rows of horiz.
      const float* h = horiz.data() + rowFloats * static_cast<size_t>(ty.start[y] + m);
      const float w = wt[m];
      for (size_t i = 0; i < rowFloats; ++i) acc[i] += w * h[i];
    }
    T* d = reinterpret_cast<T*>(dst.Scanline(y));
    for (size_t i = 0; i < rowFloats; ++i) d[i] = Round<T>(acc[i]);
  }
}

}  // namespace

bool IEResampleRect(TIEBitmap& src, int sx, int sy, int sw, int sh, TIEBitmap& dst, int dw, int dh,
                    TResampleFilter filter) {
  // In-place resampling is refused because dst is reallocated before src is read.
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || &src == &dst) return false;
  // The whole rectangle must lie inside the source.
  if (sx < 0 || sy < 0 || sx + sw > src.Width() || sy + sh > src.Height()) return false;
  const TIEPixelFormat pf = src.PixelFormat();
  if (!IECanResampleFormat(pf)) return false;
  // The destination takes the source's pixel format, so both passes use the same layout.
  if (!dst.Allocate(dw, dh, pf)) return false;
  // Set before the pixels are written: switching the location afterwards would refill the fourth bytes.
  if (pf == ie32RGB && src.AlphaLocation() == iaRGBA) dst.SetAlphaLocation(iaRGBA);
  const TIEDataAccess saveAccess = src.Access;
  // There is no early return between here and the restore, so the original Access always comes
  // back.
  src.Access = iedRead;
  const TIEResampleKernel k = IEResampleKernelOf(filter);
  switch (pf) {
    case ie8g:
      ResampleTyped<uint8_t, 1>(src, sx, sy, sw, sh, dst, dw, dh, k);
      break;
    case ie16g:
      ResampleTyped<uint16_t, 1>(src, sx, sy, sw, sh, dst, dw, dh, k);
      break;
    case ie24RGB:
      ResampleTyped<uint8_t, 3>(src, sx, sy, sw, sh, dst, dw, dh, k);
      break;
    case ie32RGB:
      ResampleTyped<uint8_t, 4>(src, sx, sy, sw, sh, dst, dw, dh, k);
      break;
    case ie48RGB:
      ResampleTyped<uint16_t, 3>(src, sx, sy, sw, sh, dst, dw, dh, k);
      break;
    // This case is not reached, because IECanResampleFormat has already rejected every other
    // format.
    default:
      break;
  }
  src.Access = saveAccess;
  // Rows handed out by a file-located destination are written back when the next row is asked for;
  // asking for row 0 again flushes the last one.
  dst.Scanline(0);
  // This is called once, after all rows are written and the last row is flushed.
  dst.Changed();
  return true;
}
