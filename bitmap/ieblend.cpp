/*
 * Implements the layer blend operations as row kernels gathered in one table indexed by
 * TIERenderOperation. Per-component operations are small structs with a static F(d, s), wrapped by
 * ComponentRow into a loop over the 3·n bytes of a row; whole-pixel operations go through
 * PixelRow, and the stereo interlace ones through InterlaceRow, which needs the destination row
 * index. IEBlendKernel does the single lookup that IEBlendRow and IEBlendPixel both use. The grey
 * weights and the interpolation table are process-wide and built on first use. HSL conversion,
 * saturating offset addition with an SSE2 path, and the weighted mix rows complete the renderer's
 * helpers.
 */
#include "bitmap/ieblend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// A single process-wide instance: a change made through this reference alters the result of
// Grey(), and so ielStereoBW, for every later caller.
TIEGreyCoefficients& IEGreyCoefficients() {
  static TIEGreyCoefficients coefficients;
  return coefficients;
}

const uint8_t* IEInterpolationTable() {
  // Built once by the lambda on the first call. Entries rise from t[0] = 0 through about 64 at the
  // middle to t[255] = 64 - 64·cos(pi) = 128, so the sum of two entries never exceeds 256.
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    const long double pi = 3.141592653589793238462643383279502884L;
    for (int i = 0; i < 256; ++i)
      t[i] = static_cast<uint8_t>(std::nearbyint(64.0L - 64.0L * std::cos(i * pi / 255.0L)));
    return t;
  }();
  return table.data();
}

namespace {

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// Rounds with the current floating rounding mode, then saturates to 0..255; the long double never
// reaches the byte cast out of range.
inline uint8_t ClampNear(long double v) {
  long double r = std::nearbyint(v);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}
// Truncates toward zero before saturating: 3.9 gives 3, and -0.7 gives 0.
inline uint8_t ClampTrunc(long double v) {
  long double r = std::trunc(v);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// ---- per-component operations: F(D, S) -> result

struct OpAdd {
  // Saturating sum: 200 + 100 gives 255.
  static uint8_t F(int d, int s) { return Clamp255(d + s); }
};
struct OpSub {
  // Absolute difference, so the order of operands does not matter: 10 and 30 give 20.
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(std::abs(d - s)); }
};
struct OpDiv {
  // Integer quotient with s = 0 treated as 1: d = 200 gives 200 for s = 0 and 66 for s = 3.
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(d / std::max(s, 1)); }
};
struct OpMul {
  // Divides by 256 rather than 255, so white times white is 65025 >> 8 = 254.
  static uint8_t F(int d, int s) { return static_cast<uint8_t>((d * s) >> 8); }
};
struct OpOR {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(d | s); }
};
struct OpAND {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(d & s); }
};
struct OpXOR {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(d ^ s); }
};
struct OpMAX {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(std::max(d, s)); }
};
struct OpMIN {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(std::min(d, s)); }
};
struct OpAverage {
  // Floors: 1 and 2 give 1.
  static uint8_t F(int d, int s) { return static_cast<uint8_t>((d + s) >> 1); }
};
// trunc(255 - p / 255) with p = (255 - D)(255 - S) equals 255 - ceil(p / 255): exact in integers.
struct OpScreen {
  // Example d = s = 128: (127·127 + 254) / 255 = 64, so the result is 191.
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(255 - ((255 - d) * (255 - s) + 254) / 255); }
};
struct OpNegation {
  // d = s = 0 gives 0, d = 100 with s = 155 gives 255, and d = s = 255 gives 0.
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(255 - std::abs(255 - s - d)); }
};
struct OpExclusion {
  // Example d = s = 255: 510 - (65025 >> 7 = 508) = 2; d = s = 128 gives 256 - 128 = 128.
  static uint8_t F(int d, int s) { return static_cast<uint8_t>((s + d - ((s * d) >> 7)) & 0xFF); }
};
struct OpOverlay {
  static uint8_t F(int d, int s) {
    // The branch is chosen by d. For d = 100, s = 200 it gives 20000 >> 7 = 156; for d = 200, s =
    // 100 it gives 255 - (155·55 >> 7 = 66) = 189.
    return static_cast<uint8_t>(d < 128 ? (s * d) >> 7 : 255 - (((255 - s) * (255 - d)) >> 7));
  }
};
struct OpHardLight {
  static uint8_t F(int d, int s) {
    // The same two formulas as OpOverlay, but the branch is chosen by s.
    return static_cast<uint8_t>(s < 128 ? (s * d) >> 7 : 255 - (((255 - s) * (255 - d)) >> 7));
  }
};
struct OpSoftLight {
  static uint8_t F(int d, int s) {
    // Evaluated on fractions 0..1 in long double and truncated back to a byte. For d = s = 255 the
    // second branch gives sqrt(1)·1 + 0 = 1, so the result is 255.
    long double fs = s / 255.0L, fd = d / 255.0L, x;
    if (fs < 0.5L)
      x = (1 - 2 * fs) * fd * fd + 2 * fd * fs;
    else
      x = std::sqrt(fd) * (2 * fs - 1) + 2 * fd * (1 - fs);
    return ClampTrunc(x * 255);
  }
};
struct OpXFader {
  static uint8_t F(int d, int s) {
    // m is the multiply and c the screen of the pair; the result moves from m toward c in
    // proportion to d. For d = 0 it is 0; for d = s = 255 it is 254 + (1·255 >> 8) = 254.
    int m = (d * s) >> 8;
    int c = 255 - (((255 - d) * (255 - s)) >> 8);
    return Clamp255(m + (((c - m) * d) >> 8));
  }
};
struct OpColorEdge {
  static uint8_t F(int d, int s) {
    // The s == 255 test avoids a zero divisor. For d = 100, s = 155 the quotient 25600 / 100 = 256
    // is capped at 255.
    return s == 255 ? 255 : static_cast<uint8_t>(std::min(255, (d * 256) / (255 - s)));
  }
};
struct OpColorBurn {
  static uint8_t F(int d, int s) {
    // The s == 0 test avoids a zero divisor. For d = 200, s = 100 it gives 255 - 14080 / 100 =
    // 115.
    return s == 0 ? 0 : static_cast<uint8_t>(std::max(0, 255 - ((255 - d) * 256) / s));
  }
};
struct OpInverseColorDodge {
  static uint8_t F(int d, int s) {
    return d == 255 ? 255 : static_cast<uint8_t>(std::min(255, (s * 256) / (255 - d)));
  }
};
struct OpInverseColorBurn {
  static uint8_t F(int d, int s) {
    return d == 0 ? 0 : static_cast<uint8_t>(std::max(0, 255 - ((255 - s) * 256) / d));
  }
};
struct OpSoftDodge {
  static uint8_t F(int d, int s) {
    // In the second branch s + d >= 256 with s <= 255 forces d >= 1, so the division is safe; the
    // s == 255 test in the first branch is reached only when d = 0.
    if (s + d < 256) return s == 255 ? 255 : static_cast<uint8_t>(std::min(255, (d * 128) / (255 - s)));
    return static_cast<uint8_t>(std::max(0, 255 - ((255 - s) * 128) / d));
  }
};
struct OpSoftBurn {
  static uint8_t F(int d, int s) {
    // Mirror of OpSoftDodge with d and s swapped; the second branch again has s >= 1.
    if (s + d < 256) return d == 255 ? 255 : static_cast<uint8_t>(std::min(255, (s * 128) / (255 - d)));
    return static_cast<uint8_t>(std::max(0, 255 - ((255 - d) * 128) / s));
  }
};
struct OpReflect {
  static uint8_t F(int d, int s) {
    // Example d = 128, s = 127: 16384 / 128 = 128.
    return s == 255 ? 255 : static_cast<uint8_t>(std::min(255, (d * d) / (255 - s)));
  }
};
struct OpGlow {
  static uint8_t F(int d, int s) {
    return d == 255 ? 255 : static_cast<uint8_t>(std::min(255, (s * s) / (255 - d)));
  }
};
struct OpFreeze {
  static uint8_t F(int d, int s) {
    // Like OpColorBurn, but with the squared complement of d as the dividend; s == 0 yields 0.
    return s == 0 ? 0 : static_cast<uint8_t>(std::max(0, 255 - ((255 - d) * (255 - d)) / s));
  }
};
struct OpEat {
  static uint8_t F(int d, int s) {
    return d == 0 ? 0 : static_cast<uint8_t>(std::max(0, 255 - ((255 - s) * (255 - s)) / d));
  }
};
struct OpSubtractive {
  // Example 200 + 100 - 256 = 44; 100 + 100 falls below zero and gives 0.
  static uint8_t F(int d, int s) { return Clamp255(d + s - 256); }
};
struct OpStamp {
  // Example d = 100, s = 128: 100 + 256 - 256 = 100.
  static uint8_t F(int d, int s) { return Clamp255(d + 2 * s - 256); }
};

// ---- row kernels: one per operation, each a plain loop the compiler can keep tight

template <class Op>
void ComponentRow(TRGB* d, const TRGB* s, int n, int) {
  // Treats the row as 3·n independent bytes, applying the same F to blue, green and red. The
  // unused row parameter keeps the common kernel signature.
  auto* db = reinterpret_cast<uint8_t*>(d);
  const auto* sb = reinterpret_cast<const uint8_t*>(s);
  const int nbytes = n * 3;
  for (int i = 0; i < nbytes; ++i) db[i] = Op::F(db[i], sb[i]);
}

// memmove, so d and s may overlap.
void CopyRow(TRGB* d, const TRGB* s, int n, int) { std::memmove(d, s, static_cast<size_t>(n) * 3); }

void InterpolationRow(TRGB* d, const TRGB* s, int n, int) {
  const uint8_t* t = IEInterpolationTable();
  auto* db = reinterpret_cast<uint8_t*>(d);
  const auto* sb = reinterpret_cast<const uint8_t*>(s);
  // Each table entry is 0..128, so only a sum of 128 + 128 = 256 is ever clamped.
  for (int i = 0; i < n * 3; ++i) db[i] = static_cast<uint8_t>(std::min(255, t[sb[i]] + t[db[i]]));
}

// Row of an operation that works on whole pixels: Pixel(d, s) applied to each.
template <void (*Pixel)(TRGB&, const TRGB&)>
void PixelRow(TRGB* d, const TRGB* s, int n, int) {
  // The pixel function is a template argument, so every table entry becomes its own kernel with
  // the call inlined.
  for (int i = 0; i < n; ++i) Pixel(d[i], s[i]);
}

// The stereo interlace operations copy whole rows of one parity and leave the others.
template <int Parity>
void InterlaceRow(TRGB* d, const TRGB* s, int n, int dstRow) {
  // InterlaceRow<0> copies even destination rows and InterlaceRow<1> odd ones; row 3 (3 & 1 = 1)
  // is copied only by the odd kernel, and the other rows are left unchanged.
  if ((dstRow & 1) == Parity) std::memmove(d, s, static_cast<size_t>(n) * 3);
}

// ---- whole-pixel operations

inline int Grey(const TRGB& c) {
  const TIEGreyCoefficients& k = IEGreyCoefficients();
  // The weights are per cent, so the sum is divided by 100 and floored. With the default 21/71/8,
  // white stays 255.
  return (c.r * k.Red + c.g * k.Green + c.b * k.Blue) / 100;
}

// Both pixels are split into hue, saturation and lightness, and the result is rebuilt from a mix
// of them. The default branch serves ielLuminosity: hue and saturation of d with lightness of s.
void HSLPixel(TRGB& d, const TRGB& s, TIERenderOperation op) {
  double hs, ss, ls, hd, sd, ld;
  IERGB2HSL(s, hs, ss, ls);
  IERGB2HSL(d, hd, sd, ld);
  switch (op) {
    case ielHue:
      d = IEHSL2RGB(hs, sd, ld);
      break;
    case ielSaturation:
      d = IEHSL2RGB(hd, ss, ld);
      break;
    case ielColor:
      d = IEHSL2RGB(hs, ss, ld);
      break;
    default:
      d = IEHSL2RGB(hd, sd, ls);
      break;  // ielLuminosity
  }
}

void DuboisPixel(TRGB& d, const TRGB& s) {
  // Each output channel is a fixed weighted sum of all six components of both pixels, rounded and
  // clamped independently.
  const long double dr = d.r, dg = d.g, db = d.b, sr = s.r, sg = s.g, sb = s.b;
  long double r =
      0.4561L * dr + 0.500484L * dg + 0.176381L * db - 0.0434706L * sr - 0.0879388L * sg - 0.00155529L * sb;
  long double g =
      -0.0400822L * dr - 0.0378246L * dg - 0.0157589L * db + 0.378476L * sr + 0.73364L * sg - 0.0184503L * sb;
  long double b =
      -0.0152161L * dr - 0.0205971L * dg - 0.00546856L * db - 0.0721527L * sr - 0.112961L * sg + 1.2264L * sb;
  d.r = ClampNear(r);
  d.g = ClampNear(g);
  d.b = ClampNear(b);
}

void Luminosity2Pixel(TRGB& d, const TRGB& s) {
  // Luma is taken from s and the two chroma values from d. Each is truncated and clamped to a byte
  // before the three are recombined, so intermediate rounding carries into the result.
  int y = ClampTrunc(0.299L * s.r + 0.587L * s.g + 0.114L * s.b);
  int cb = ClampTrunc(-0.16874L * d.r - 0.33126L * d.g + 0.5L * d.b + 128);
  int cr = ClampTrunc(0.5L * d.r - 0.41869L * d.g - 0.08131L * d.b + 128);
  d.r = ClampTrunc(y + 1.402L * (cr - 128));
  d.g = ClampTrunc(y - 0.34414L * (cb - 128) - 0.71414L * (cr - 128));
  d.b = ClampTrunc(y + 1.772L * (cb - 128));
}

void TakeRed(TRGB& d, const TRGB& s) { d.r = s.r; }
void TakeGreen(TRGB& d, const TRGB& s) { d.g = s.g; }
void TakeBlue(TRGB& d, const TRGB& s) { d.b = s.b; }
void StereoBWPixel(TRGB& d, const TRGB& s) {
  // Red gets the grey of d; green and blue get the grey of s.
  const auto gs = static_cast<uint8_t>(Grey(s));
  d.r = static_cast<uint8_t>(Grey(d));
  d.g = gs;
  d.b = gs;
}
void StereoColorPixel(TRGB& d, const TRGB& s) {
  d.g = s.g;
  d.b = s.b;
}
// Keeps the red of d, takes the green of s and clears blue.
void StereoRedGreenPixel(TRGB& d, const TRGB& s) {
  d.g = s.g;
  d.b = 0;
}
// One instantiation per HSL operation, so the operation is fixed at compile time and each becomes
// a plain pixel function for PixelRow.
template <TIERenderOperation Op>
void HSLOpPixel(TRGB& d, const TRGB& s) {
  HSLPixel(d, s, Op);
}

// The one table of kernels, in the order of TIERenderOperation: both the row and the pixel entry
// points look the operation up here once.
constexpr std::array<TIEBlendRowKernel, kIERenderOperationCount> kKernels = {
    CopyRow,                              // ielNormal
    ComponentRow<OpAdd>,                  // ielAdd
    ComponentRow<OpSub>,                  // ielSub
    ComponentRow<OpDiv>,                  // ielDiv
    ComponentRow<OpMul>,                  // ielMul
    ComponentRow<OpOR>,                   // ielOR
    ComponentRow<OpAND>,                  // ielAND
    ComponentRow<OpXOR>,                  // ielXOR
    ComponentRow<OpMAX>,                  // ielMAX
    ComponentRow<OpMIN>,                  // ielMIN
    ComponentRow<OpAverage>,              // ielAverage
    ComponentRow<OpScreen>,               // ielScreen
    ComponentRow<OpNegation>,             // ielNegation
    ComponentRow<OpExclusion>,            // ielExclusion
    ComponentRow<OpOverlay>,              // ielOverlay
    ComponentRow<OpHardLight>,            // ielHardLight
    ComponentRow<OpSoftLight>,            // ielSoftLight
    ComponentRow<OpXFader>,               // ielXFader
    ComponentRow<OpColorEdge>,            // ielColorEdge
    ComponentRow<OpColorBurn>,            // ielColorBurn
    ComponentRow<OpInverseColorDodge>,    // ielInverseColorDodge
    ComponentRow<OpInverseColorBurn>,     // ielInverseColorBurn
    ComponentRow<OpSoftDodge>,            // ielSoftDodge
    ComponentRow<OpSoftBurn>,             // ielSoftBurn
    ComponentRow<OpReflect>,              // ielReflect
    ComponentRow<OpGlow>,                 // ielGlow
    ComponentRow<OpFreeze>,               // ielFreeze
    ComponentRow<OpEat>,                  // ielEat
    ComponentRow<OpSubtractive>,          // ielSubtractive
    InterpolationRow,                     // ielInterpolation
    ComponentRow<OpStamp>,                // ielStamp
    PixelRow<TakeRed>,                    // ielRed
    PixelRow<TakeGreen>,                  // ielGreen
    PixelRow<TakeBlue>,                   // ielBlue
    PixelRow<HSLOpPixel<ielHue>>,         // ielHue
    PixelRow<HSLOpPixel<ielSaturation>>,  // ielSaturation
    PixelRow<HSLOpPixel<ielColor>>,       // ielColor
    PixelRow<HSLOpPixel<ielLuminosity>>,  // ielLuminosity
    PixelRow<StereoBWPixel>,              // ielStereoBW
    PixelRow<StereoColorPixel>,           // ielStereoColor
    PixelRow<DuboisPixel>,                // ielStereoColorDubois
    InterlaceRow<0>,                      // ielStereoEven
    InterlaceRow<1>,                      // ielStereoOdd
    PixelRow<Luminosity2Pixel>,           // ielLuminosity2
    PixelRow<StereoRedGreenPixel>,        // ielStereoRedGreen
};

}  // namespace

// Greys (mx == mn) keep H = S = 0. Ties go to red, because r == mx is tested first. Pure red gives
// H = 0, S = 1, L = 0.5; pure blue takes the +4 branch, giving 4 / 6 ≈ 0.667.
void IERGB2HSL(const TRGB& c, double& h, double& s, double& l) {
  long double r = c.r / 255.0L, g = c.g / 255.0L, b = c.b / 255.0L;
  long double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  long double L = (mx + mn) / 2, H = 0, S = 0;
  if (mx != mn) {
    long double delta = mx - mn;
    S = L < 0.5L ? delta / (mx + mn) : delta / (2 - mx - mn);
    if (r == mx)
      H = (g - b) / delta;
    else if (g != mx)
      H = (r - g) / delta + 4;
    else
      H = (b - r) / delta + 2;
    H /= 6;
    if (H < 0) H += 1;
  }
  h = static_cast<double>(H);
  s = static_cast<double>(S);
  l = static_cast<double>(L);
}

TRGB IEHSL2RGB(double h, double s, double l) {
  // Saturation and lightness are clamped, but the hue is wrapped by only one period, so values
  // outside -1..2 are not fully brought into range.
  long double H = h, S = std::clamp(s, 0.0, 1.0), L = std::clamp(l, 0.0, 1.0);
  if (H < 0) H += 1;
  if (H > 1) H -= 1;
  if (S == 0) {
    uint8_t v = ClampNear(L * 255);
    return TRGB{v, v, v};
  }
  // Example h = 0, s = 1, l = 0.5: q = 1, p = 0. Red samples hue(1/3), which hits the 2t < 1 case
  // and returns q = 1, giving 255. Green samples hue(0) = p = 0, and blue samples hue(2/3) = p =
  // 0, so the result is (255, 0, 0).
  long double q = L <= 0.5L ? L * (1 + S) : L + S - L * S;
  long double p = 2 * L - q;
  auto hue = [&](long double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (6 * t < 1) return p + (q - p) * 6 * t;
    if (2 * t < 1) return q;
    if (3 * t < 2) return p + (q - p) * (2.0L / 3 - t) * 6;
    return p;
  };
  TRGB out;
  out.r = ClampNear(hue(H + 1.0L / 3) * 255);
  out.g = ClampNear(hue(H) * 255);
  out.b = ClampNear(hue(H - 1.0L / 3) * 255);
  return out;
}

TIEBlendRowKernel IEBlendKernel(TIERenderOperation op) {
  // An operation value past the table falls back to the plain copy of ielNormal.
  return op < kKernels.size() ? kKernels[op] : CopyRow;
}

void IEBlendPixel(TRGB& d, const TRGB& s, TIERenderOperation op, int dstRow) {
  // A one-pixel run; dstRow matters only to the two interlace kernels.
  IEBlendKernel(op)(&d, &s, 1, dstRow);
}

void IEBlendRow(TIERenderOperation op, TRGB* d, const TRGB* s, int n, int dstRow) {
  // Runs of zero or negative length never reach the kernel.
  if (n > 0) IEBlendKernel(op)(d, s, n, dstRow);
}

void IEAddOffsetsRow24(uint8_t* dst, const uint8_t* src, int n, int offB, int offG, int offR) {
  if (n <= 0) return;
  // Clamping to ±255 lets each offset's positive and negative parts fit in a byte for the vector
  // path without changing any saturated result.
  const int off[3] = {std::clamp(offB, -255, 255), std::clamp(offG, -255, 255), std::clamp(offR, -255, 255)};
  const size_t total = static_cast<size_t>(n) * 3;
  size_t i = 0;
#ifdef __SSE2__
  // 48 bytes = 16 pixels: the three-byte channel pattern repeats exactly in three vectors.
  alignas(16) uint8_t up[48], down[48];
  // Because 48 is a multiple of 3, byte j of every 48-byte block belongs to channel j % 3. Each
  // channel has either an up or a down part, the other being zero, so a saturating add followed by
  // a saturating subtract equals clamp(src + off). For off = -20 and src = 10, the add leaves 10
  // and the subtract reaches 0.
  for (int j = 0; j < 48; ++j) {
    int o = off[j % 3];
    up[j] = static_cast<uint8_t>(o > 0 ? o : 0);
    down[j] = static_cast<uint8_t>(o < 0 ? -o : 0);
  }
  const __m128i u0 = _mm_load_si128(reinterpret_cast<const __m128i*>(up));
  const __m128i u1 = _mm_load_si128(reinterpret_cast<const __m128i*>(up + 16));
  const __m128i u2 = _mm_load_si128(reinterpret_cast<const __m128i*>(up + 32));
  const __m128i d0 = _mm_load_si128(reinterpret_cast<const __m128i*>(down));
  const __m128i d1 = _mm_load_si128(reinterpret_cast<const __m128i*>(down + 16));
  const __m128i d2 = _mm_load_si128(reinterpret_cast<const __m128i*>(down + 32));
  // i advances in whole 48-byte blocks, so the scalar tail's i % 3 still names the right channel.
  // Each block is loaded before it is stored, which keeps dst == src correct.
  for (; i + 48 <= total; i += 48) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    a = _mm_subs_epu8(_mm_adds_epu8(a, u0), d0);
    b = _mm_subs_epu8(_mm_adds_epu8(b, u1), d1);
    c = _mm_subs_epu8(_mm_adds_epu8(c, u2), d2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
  }
#endif
  for (; i < total; ++i) dst[i] = Clamp255(src[i] + off[i % 3]);
}

void IEMixRow(TRGB* d, const TRGB* s, const uint8_t* e, int n) {
  for (int i = 0; i < n; ++i) {
    // w = 0 leaves d unchanged, but w = 255 does not reach s exactly: d = 0, s = 255 gives 254. A
    // negative difference rounds down: d = 255, s = 0, w = 128 gives 255 - 128 = 127.
    const int w = e[i];
    // An arithmetic right shift floors, which is what the mix needs for s < d.
    d[i].b = static_cast<uint8_t>(d[i].b + ((w * (s[i].b - d[i].b)) >> 8));
    d[i].g = static_cast<uint8_t>(d[i].g + ((w * (s[i].g - d[i].g)) >> 8));
    d[i].r = static_cast<uint8_t>(d[i].r + ((w * (s[i].r - d[i].r)) >> 8));
  }
}

void IEMixRowConst(TRGB* d, const TRGB* s, int e, int n) {
  uint8_t* db = reinterpret_cast<uint8_t*>(d);
  const uint8_t* sb = reinterpret_cast<const uint8_t*>(s);
  // The same formula over all 3·n bytes with one weight, without per-pixel loads of e.
  for (int i = 0; i < n * 3; ++i) db[i] = static_cast<uint8_t>(db[i] + ((e * (sb[i] - db[i])) >> 8));
}
