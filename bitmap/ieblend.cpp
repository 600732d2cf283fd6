#include "bitmap/ieblend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

TIEGreyCoefficients& IEGreyCoefficients() {
  static TIEGreyCoefficients coefficients;
  return coefficients;
}

const uint8_t* IEInterpolationTable() {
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
inline uint8_t ClampNear(long double v) {
  long double r = std::nearbyint(v);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}
inline uint8_t ClampTrunc(long double v) {
  long double r = std::trunc(v);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// ---- per-component operations: F(D, S) -> result

struct OpAdd {
  static uint8_t F(int d, int s) { return Clamp255(d + s); }
};
struct OpSub {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(std::abs(d - s)); }
};
struct OpDiv {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(d / std::max(s, 1)); }
};
struct OpMul {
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
  static uint8_t F(int d, int s) { return static_cast<uint8_t>((d + s) >> 1); }
};
// trunc(255 - p / 255) with p = (255 - D)(255 - S) equals 255 - ceil(p / 255): exact in integers.
struct OpScreen {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(255 - ((255 - d) * (255 - s) + 254) / 255); }
};
struct OpNegation {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>(255 - std::abs(255 - s - d)); }
};
struct OpExclusion {
  static uint8_t F(int d, int s) { return static_cast<uint8_t>((s + d - ((s * d) >> 7)) & 0xFF); }
};
struct OpOverlay {
  static uint8_t F(int d, int s) {
    return static_cast<uint8_t>(d < 128 ? (s * d) >> 7 : 255 - (((255 - s) * (255 - d)) >> 7));
  }
};
struct OpHardLight {
  static uint8_t F(int d, int s) {
    return static_cast<uint8_t>(s < 128 ? (s * d) >> 7 : 255 - (((255 - s) * (255 - d)) >> 7));
  }
};
struct OpSoftLight {
  static uint8_t F(int d, int s) {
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
    int m = (d * s) >> 8;
    int c = 255 - (((255 - d) * (255 - s)) >> 8);
    return Clamp255(m + (((c - m) * d) >> 8));
  }
};
struct OpColorEdge {
  static uint8_t F(int d, int s) {
    return s == 255 ? 255 : static_cast<uint8_t>(std::min(255, (d * 256) / (255 - s)));
  }
};
struct OpColorBurn {
  static uint8_t F(int d, int s) {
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
    if (s + d < 256) return s == 255 ? 255 : static_cast<uint8_t>(std::min(255, (d * 128) / (255 - s)));
    return static_cast<uint8_t>(std::max(0, 255 - ((255 - s) * 128) / d));
  }
};
struct OpSoftBurn {
  static uint8_t F(int d, int s) {
    if (s + d < 256) return d == 255 ? 255 : static_cast<uint8_t>(std::min(255, (s * 128) / (255 - d)));
    return static_cast<uint8_t>(std::max(0, 255 - ((255 - d) * 128) / s));
  }
};
struct OpReflect {
  static uint8_t F(int d, int s) {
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
    return s == 0 ? 0 : static_cast<uint8_t>(std::max(0, 255 - ((255 - d) * (255 - d)) / s));
  }
};
struct OpEat {
  static uint8_t F(int d, int s) {
    return d == 0 ? 0 : static_cast<uint8_t>(std::max(0, 255 - ((255 - s) * (255 - s)) / d));
  }
};
struct OpSubtractive {
  static uint8_t F(int d, int s) { return Clamp255(d + s - 256); }
};
struct OpStamp {
  static uint8_t F(int d, int s) { return Clamp255(d + 2 * s - 256); }
};

template <class Op>
void ComponentRow(uint8_t* d, const uint8_t* s, int nbytes) {
  for (int i = 0; i < nbytes; ++i) d[i] = Op::F(d[i], s[i]);
}

void InterpolationRow(uint8_t* d, const uint8_t* s, int nbytes) {
  const uint8_t* t = IEInterpolationTable();
  for (int i = 0; i < nbytes; ++i) d[i] = static_cast<uint8_t>(std::min(255, t[s[i]] + t[d[i]]));
}

// ---- whole-pixel operations

inline int Grey(const TRGB& c) {
  const TIEGreyCoefficients& k = IEGreyCoefficients();
  return (c.r * k.Red + c.g * k.Green + c.b * k.Blue) / 100;
}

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
  int y = ClampTrunc(0.299L * s.r + 0.587L * s.g + 0.114L * s.b);
  int cb = ClampTrunc(-0.16874L * d.r - 0.33126L * d.g + 0.5L * d.b + 128);
  int cr = ClampTrunc(0.5L * d.r - 0.41869L * d.g - 0.08131L * d.b + 128);
  d.r = ClampTrunc(y + 1.402L * (cr - 128));
  d.g = ClampTrunc(y - 0.34414L * (cb - 128) - 0.71414L * (cr - 128));
  d.b = ClampTrunc(y + 1.772L * (cb - 128));
}

template <class Op>
inline void ComponentPixel(TRGB& d, const TRGB& s) {
  d.b = Op::F(d.b, s.b);
  d.g = Op::F(d.g, s.g);
  d.r = Op::F(d.r, s.r);
}

}  // namespace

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
  long double H = h, S = std::clamp(s, 0.0, 1.0), L = std::clamp(l, 0.0, 1.0);
  if (H < 0) H += 1;
  if (H > 1) H -= 1;
  if (S == 0) {
    uint8_t v = ClampNear(L * 255);
    return TRGB{v, v, v};
  }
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

void IEBlendPixel(TRGB& d, const TRGB& s, TIERenderOperation op, int dstRow) {
  switch (op) {
    case ielNormal:
      d = s;
      break;
    case ielAdd:
      ComponentPixel<OpAdd>(d, s);
      break;
    case ielSub:
      ComponentPixel<OpSub>(d, s);
      break;
    case ielDiv:
      ComponentPixel<OpDiv>(d, s);
      break;
    case ielMul:
      ComponentPixel<OpMul>(d, s);
      break;
    case ielOR:
      ComponentPixel<OpOR>(d, s);
      break;
    case ielAND:
      ComponentPixel<OpAND>(d, s);
      break;
    case ielXOR:
      ComponentPixel<OpXOR>(d, s);
      break;
    case ielMAX:
      ComponentPixel<OpMAX>(d, s);
      break;
    case ielMIN:
      ComponentPixel<OpMIN>(d, s);
      break;
    case ielAverage:
      ComponentPixel<OpAverage>(d, s);
      break;
    case ielScreen:
      ComponentPixel<OpScreen>(d, s);
      break;
    case ielNegation:
      ComponentPixel<OpNegation>(d, s);
      break;
    case ielExclusion:
      ComponentPixel<OpExclusion>(d, s);
      break;
    case ielOverlay:
      ComponentPixel<OpOverlay>(d, s);
      break;
    case ielHardLight:
      ComponentPixel<OpHardLight>(d, s);
      break;
    case ielSoftLight:
      ComponentPixel<OpSoftLight>(d, s);
      break;
    case ielXFader:
      ComponentPixel<OpXFader>(d, s);
      break;
    case ielColorEdge:
      ComponentPixel<OpColorEdge>(d, s);
      break;
    case ielColorBurn:
      ComponentPixel<OpColorBurn>(d, s);
      break;
    case ielInverseColorDodge:
      ComponentPixel<OpInverseColorDodge>(d, s);
      break;
    case ielInverseColorBurn:
      ComponentPixel<OpInverseColorBurn>(d, s);
      break;
    case ielSoftDodge:
      ComponentPixel<OpSoftDodge>(d, s);
      break;
    case ielSoftBurn:
      ComponentPixel<OpSoftBurn>(d, s);
      break;
    case ielReflect:
      ComponentPixel<OpReflect>(d, s);
      break;
    case ielGlow:
      ComponentPixel<OpGlow>(d, s);
      break;
    case ielFreeze:
      ComponentPixel<OpFreeze>(d, s);
      break;
    case ielEat:
      ComponentPixel<OpEat>(d, s);
      break;
    case ielSubtractive:
      ComponentPixel<OpSubtractive>(d, s);
      break;
    case ielInterpolation:
      InterpolationRow(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<const uint8_t*>(&s), 3);
      break;
    case ielStamp:
      ComponentPixel<OpStamp>(d, s);
      break;
    case ielRed:
      d.r = s.r;
      break;
    case ielGreen:
      d.g = s.g;
      break;
    case ielBlue:
      d.b = s.b;
      break;
    case ielHue:
    case ielSaturation:
    case ielColor:
    case ielLuminosity:
      HSLPixel(d, s, op);
      break;
    case ielStereoBW: {
      uint8_t gs = static_cast<uint8_t>(Grey(s));
      d.r = static_cast<uint8_t>(Grey(d));
      d.g = gs;
      d.b = gs;
      break;
    }
    case ielStereoColor:
      d.g = s.g;
      d.b = s.b;
      break;
    case ielStereoColorDubois:
      DuboisPixel(d, s);
      break;
    case ielStereoEven:
      if ((dstRow & 1) == 0) d = s;
      break;
    case ielStereoOdd:
      if ((dstRow & 1) != 0) d = s;
      break;
    case ielLuminosity2:
      Luminosity2Pixel(d, s);
      break;
    case ielStereoRedGreen:
      d.g = s.g;
      d.b = 0;
      break;
  }
}

void IEBlendRow(TIERenderOperation op, TRGB* d, const TRGB* s, int n, int dstRow) {
  if (n <= 0) return;
  uint8_t* db = reinterpret_cast<uint8_t*>(d);
  const uint8_t* sb = reinterpret_cast<const uint8_t*>(s);
  const int nb = n * 3;
  switch (op) {
    case ielNormal:
      std::memmove(d, s, static_cast<size_t>(n) * 3);
      return;
    case ielAdd:
      ComponentRow<OpAdd>(db, sb, nb);
      return;
    case ielSub:
      ComponentRow<OpSub>(db, sb, nb);
      return;
    case ielDiv:
      ComponentRow<OpDiv>(db, sb, nb);
      return;
    case ielMul:
      ComponentRow<OpMul>(db, sb, nb);
      return;
    case ielOR:
      ComponentRow<OpOR>(db, sb, nb);
      return;
    case ielAND:
      ComponentRow<OpAND>(db, sb, nb);
      return;
    case ielXOR:
      ComponentRow<OpXOR>(db, sb, nb);
      return;
    case ielMAX:
      ComponentRow<OpMAX>(db, sb, nb);
      return;
    case ielMIN:
      ComponentRow<OpMIN>(db, sb, nb);
      return;
    case ielAverage:
      ComponentRow<OpAverage>(db, sb, nb);
      return;
    case ielScreen:
      ComponentRow<OpScreen>(db, sb, nb);
      return;
    case ielNegation:
      ComponentRow<OpNegation>(db, sb, nb);
      return;
    case ielExclusion:
      ComponentRow<OpExclusion>(db, sb, nb);
      return;
    case ielOverlay:
      ComponentRow<OpOverlay>(db, sb, nb);
      return;
    case ielHardLight:
      ComponentRow<OpHardLight>(db, sb, nb);
      return;
    case ielSoftLight:
      ComponentRow<OpSoftLight>(db, sb, nb);
      return;
    case ielXFader:
      ComponentRow<OpXFader>(db, sb, nb);
      return;
    case ielColorEdge:
      ComponentRow<OpColorEdge>(db, sb, nb);
      return;
    case ielColorBurn:
      ComponentRow<OpColorBurn>(db, sb, nb);
      return;
    case ielInverseColorDodge:
      ComponentRow<OpInverseColorDodge>(db, sb, nb);
      return;
    case ielInverseColorBurn:
      ComponentRow<OpInverseColorBurn>(db, sb, nb);
      return;
    case ielSoftDodge:
      ComponentRow<OpSoftDodge>(db, sb, nb);
      return;
    case ielSoftBurn:
      ComponentRow<OpSoftBurn>(db, sb, nb);
      return;
    case ielReflect:
      ComponentRow<OpReflect>(db, sb, nb);
      return;
    case ielGlow:
      ComponentRow<OpGlow>(db, sb, nb);
      return;
    case ielFreeze:
      ComponentRow<OpFreeze>(db, sb, nb);
      return;
    case ielEat:
      ComponentRow<OpEat>(db, sb, nb);
      return;
    case ielSubtractive:
      ComponentRow<OpSubtractive>(db, sb, nb);
      return;
    case ielInterpolation:
      InterpolationRow(db, sb, nb);
      return;
    case ielStamp:
      ComponentRow<OpStamp>(db, sb, nb);
      return;
    case ielStereoEven:
      if ((dstRow & 1) == 0) std::memmove(d, s, static_cast<size_t>(n) * 3);
      return;
    case ielStereoOdd:
      if ((dstRow & 1) != 0) std::memmove(d, s, static_cast<size_t>(n) * 3);
      return;
    default:
      for (int i = 0; i < n; ++i) IEBlendPixel(d[i], s[i], op, dstRow);
      return;
  }
}

void IEAddOffsetsRow24(uint8_t* dst, const uint8_t* src, int n, int offB, int offG, int offR) {
  if (n <= 0) return;
  const int off[3] = {std::clamp(offB, -255, 255), std::clamp(offG, -255, 255), std::clamp(offR, -255, 255)};
  const size_t total = static_cast<size_t>(n) * 3;
  size_t i = 0;
#ifdef __SSE2__
  // 48 bytes = 16 pixels: the three-byte channel pattern repeats exactly in three vectors.
  alignas(16) uint8_t up[48], down[48];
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
  for (int i = 0; i < n * 3; ++i) db[i] = static_cast<uint8_t>(db[i] + ((e * (sb[i] - db[i])) >> 8));
}
