#include "bitmap/ieconvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "bitmap/iefloat.h"
#include "bitmap/neurquant.h"
#include "platform/iecpu.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

// =============================================================================================
// Shared helpers

// Grey level of a colour; the weights are per cent and sum to 100, so white stays 255.
inline int GreyOf(const TRGB& c) { return (c.r * 21 + c.g * 71 + c.b * 8) / 100; }
inline int GreyOf16(int r, int g, int b) { return (r * 21 + g * 71 + b * 8) / 100; }

inline void Put3(uint8_t* o, uint32_t p) {
  o[0] = static_cast<uint8_t>(p);
  o[1] = static_cast<uint8_t>(p >> 8);
  o[2] = static_cast<uint8_t>(p >> 16);
}

// Writes eight pixels given as 0x00RRGGBB words (b in the low byte) as 24 packed bytes with three
// 64-bit stores; byte-wise stores cost about three times as much on wide rows.
inline void Pack8(uint8_t* o, const uint32_t* p) {
  uint64_t q0 = p[0] | (uint64_t(p[1]) << 24) | (uint64_t(p[2]) << 48);
  uint64_t q1 = (p[2] >> 16) | (uint64_t(p[3]) << 8) | (uint64_t(p[4]) << 32) | (uint64_t(p[5]) << 56);
  uint64_t q2 = (p[5] >> 8) | (uint64_t(p[6]) << 16) | (uint64_t(p[7]) << 40);
  std::memcpy(o, &q0, 8);
  std::memcpy(o + 8, &q1, 8);
  std::memcpy(o + 16, &q2, 8);
}

inline uint32_t Word(const TRGB& c) { return c.b | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16); }
inline uint32_t GreyWord(uint32_t v) { return v * 0x010101u; }

inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// trunc(f * scale) for f clamped to 0..1; NaN counts as 0.
inline int UnitFloatTo(float f, double scale) {
  double d = f > 0 ? (f < 1 ? static_cast<double>(f) : 1.0) : 0.0;
  return static_cast<int>(d * scale);
}

// The display stretch of grey values (BlackValue / WhiteValue) as stored pixels.
uint8_t StretchGrey(double v, double black, double white) {
  double mid = (white + black) / 2, d = white - black;
  if (v <= mid - d / 2) return 0;
  if (v > mid + d / 2) return 255;
  double r = std::floor(((v - mid) / d + 0.5) * 255 + 0.5);
  return static_cast<uint8_t>(IEClampToRange(r, 0, 255));
}

// =============================================================================================
// CIE L*a*b* (D65) <-> sRGB

double LabF(double f) {
  double f3 = f * f * f;
  return f3 > 0.008856 ? f3 : (f - 16.0 / 116.0) / 7.787;
}

double SRGBEncode(double c) { return c > 0.0031308 ? 1.055 * std::pow(c, 1 / 2.4) - 0.055 : 12.92 * c; }

int SRGBByteDirect(double c) {
  double v = std::nearbyint(SRGBEncode(c) * 255);
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
}

struct LabTables {
  // Everything below is computed with exactly the expressions of the per-pixel formula, so a
  // lookup gives bit for bit the same result as evaluating it.
  double fy[256];
  double fx[256][256];  // [l][a + 128]
  double fz[256][256];  // [l][b + 128]
  // thresh[k] is the smallest linear value whose encoded byte is at least k (k = 1..255); the byte
  // of c is then the number of thresholds <= c. pow is monotone, so this equals the direct rounding.
  double thresh[256];
  double lin[256];  // sRGB byte -> linear, for the way back
  static constexpr int kBins = 4096;
  uint8_t binStart[kBins + 1];  // byte of the linear value bin / kBins

  LabTables() {
    for (int l = 0; l < 256; ++l) {
      double L = l * 100.0 / 255.0;
      double fyv = (L + 16) / 116;
      fy[l] = LabF(fyv);
      for (int a = -128; a < 128; ++a) {
        fx[l][a + 128] = LabF(fyv + a / 500.0);
        fz[l][a + 128] = LabF(fyv - a / 200.0);
      }
    }
    thresh[0] = -std::numeric_limits<double>::infinity();
    for (int k = 1; k < 256; ++k) {
      double lo = -1, hi = 2;  // byte(lo) < k <= byte(hi)
      while (true) {
        double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) break;
        if (SRGBByteDirect(mid) >= k)
          hi = mid;
        else
          lo = mid;
      }
      thresh[k] = hi;
    }
    for (int i = 0; i <= kBins; ++i) {
      double c = static_cast<double>(i) / kBins;
      int idx = 0;
      while (idx < 255 && thresh[idx + 1] <= c) ++idx;
      binStart[i] = static_cast<uint8_t>(idx);
    }
    for (int v = 0; v < 256; ++v) {
      double c = v / 255.0;
      lin[v] = c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
    }
  }

  uint8_t Encode(double c) const {
    if (!(c > 0)) return 0;  // also NaN
    // Start from the byte of the bin's lower edge and step up past the thresholds the value has
    // reached (rarely more than one): the same answer as counting all thresholds below c.
    int idx = c < 1 ? binStart[static_cast<int>(c * kBins)] : binStart[kBins];
    while (idx < 255 && thresh[idx + 1] <= c) ++idx;
    return static_cast<uint8_t>(idx);
  }

  TRGB ToRGB(const TCIELab& p) const {
    double X = fx[p.l][p.a + 128] * 0.95047;
    double Y = fy[p.l];
    double Z = fz[p.l][p.b + 128] * 1.08883;
    double r = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
    double g = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
    double b = 0.0557 * X - 0.2040 * Y + 1.0570 * Z;
    return TRGB{Encode(b), Encode(g), Encode(r)};
  }
};

const LabTables& Lab() {
  static const LabTables tables;
  return tables;
}

TCIELab RGBToLab(const TRGB& c, const LabTables& t) {
  double r = t.lin[c.r], g = t.lin[c.g], b = t.lin[c.b];
  double X = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  double Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double Z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  auto f = [](double v) { return v > 0.008856 ? std::cbrt(v) : 7.787 * v + 16.0 / 116.0; };
  double fx = f(X), fy = f(Y), fz = f(Z);
  double L = 116 * fy - 16;
  double l = std::nearbyint(L * 255 / 100);
  double a = std::nearbyint(500 * (fx - fy));
  double bb = std::nearbyint(200 * (fy - fz));
  return TCIELab{static_cast<uint8_t>(IEClampToRange(l, 0, 255)),
                 static_cast<int8_t>(IEClampToRange(a, -128, 127)),
                 static_cast<int8_t>(IEClampToRange(bb, -128, 127))};
}

// =============================================================================================
// Kernels into TRGB. Each converts one row of w pixels; the context carries what was prepared
// once per conversion (tables), so the hot loops hold no format switch.

struct ToRGBContext {
  uint32_t pal[256];            // ie8p palette or ie8g grey (after stretch) as 0x00RRGGBB words
  std::vector<uint8_t> grey16;  // ie16g -> 8 bits, only when stretching
};
using ToRGBKernel = void (*)(const uint8_t* s, uint8_t* d, int w, const ToRGBContext& c);

// Eight ready pixels for every byte of a 1-bit row, most significant bit leftmost.
struct OneBitTable {
  TRGB px[256][8];
  OneBitTable() {
    for (int v = 0; v < 256; ++v)
      for (int i = 0; i < 8; ++i) {
        uint8_t g = (v & (0x80 >> i)) ? 255 : 0;
        px[v][i] = TRGB{g, g, g};
      }
  }
};
const OneBitTable& OneBit() {
  static const OneBitTable table;
  return table;
}

void K1gTo24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext&) {
  const OneBitTable& t = OneBit();
  int full = w / 8;
  for (int i = 0; i < full; ++i, d += 24) std::memcpy(d, t.px[s[i]], 24);
  // Only the leftmost (w mod 8) bits of the last byte are pixels.
  if (int rest = w % 8) std::memcpy(d, t.px[s[full]], static_cast<size_t>(rest) * 3);
}

void KIndexedTo24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext& c) {
  int x = 0;
  uint32_t p[8];
  for (; x + 8 <= w; x += 8, d += 24) {
    for (int i = 0; i < 8; ++i) p[i] = c.pal[s[x + i]];
    Pack8(d, p);
  }
  for (; x < w; ++x, d += 3) Put3(d, c.pal[s[x]]);
}

void K16gTo24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext&) {
  const auto* src = reinterpret_cast<const uint16_t*>(s);
  int x = 0;
  uint32_t p[8];
  for (; x + 8 <= w; x += 8, d += 24) {
    for (int i = 0; i < 8; ++i) p[i] = GreyWord(uint16_t(src[x + i]) >> 8);
    Pack8(d, p);
  }
  for (; x < w; ++x, d += 3) Put3(d, GreyWord(src[x] >> 8));
}

void K16gStretchTo24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext& c) {
  const uint16_t* src = reinterpret_cast<const uint16_t*>(s);
  for (int x = 0; x < w; ++x, d += 3) Put3(d, GreyWord(c.grey16[src[x]]));
}

void K32fTo24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext&) {
  const float* src = reinterpret_cast<const float*>(s);
  for (int x = 0; x < w; ++x, d += 3) Put3(d, GreyWord(static_cast<uint32_t>(UnitFloatTo(src[x], 255))));
}

void KCMYKTo24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext&) {
  const TCMYK* src = reinterpret_cast<const TCMYK*>(s);
  for (int x = 0; x < w; ++x, d += 3) {
    const TCMYK& p = src[x];
    d[0] = static_cast<uint8_t>(p.y * p.k / 255);
    d[1] = static_cast<uint8_t>(p.m * p.k / 255);
    d[2] = static_cast<uint8_t>(p.c * p.k / 255);
  }
}

void K48To24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext&) {
  const TRGB48* src = reinterpret_cast<const TRGB48*>(s);
  for (int x = 0; x < w; ++x, d += 3) {
    d[0] = static_cast<uint8_t>(src[x].b >> 8);
    d[1] = static_cast<uint8_t>(src[x].g >> 8);
    d[2] = static_cast<uint8_t>(src[x].r >> 8);
  }
}

void KLabTo24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext&) {
  const LabTables& t = Lab();
  const TCIELab* src = reinterpret_cast<const TCIELab*>(s);
  TRGB* dst = reinterpret_cast<TRGB*>(d);
  for (int x = 0; x < w; ++x) {
    // Neighbouring pixels are often equal; the conversion is the expensive part.
    if (x > 0 && src[x] == src[x - 1])
      dst[x] = dst[x - 1];
    else
      dst[x] = t.ToRGB(src[x]);
  }
}

void K32To24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext&) {
  int x = 0;
  uint32_t p[8];
  for (; x + 8 <= w; x += 8, d += 24) {
    std::memcpy(p, s + x * 4, 32);
    for (int i = 0; i < 8; ++i) p[i] &= 0xFFFFFFu;
    Pack8(d, p);
  }
  for (; x < w; ++x, d += 3) std::memcpy(d, s + x * 4, 3);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four pixels per shuffle: drops every fourth byte of 64 input bytes and stores 48. Plain code
// cannot keep up with memory here, since every output byte needs its own shift.
__attribute__((target("ssse3"))) void K32To24Ssse3(const uint8_t* s, uint8_t* d, int w,
                                                   const ToRGBContext& c) {
  const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  for (; x + 16 <= w; x += 16, s += 64, d += 48) {
    __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), pick);
    __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), pick);
    __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), pick);
    __m128i f = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), pick);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(e, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_srli_si128(e, 8), _mm_slli_si128(f, 4)));
  }
  K32To24(s, d, w - x, c);
}
#endif

ToRGBKernel Pick32To24() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (IECpuHasSsse3()) return K32To24Ssse3;
#endif
  return K32To24;
}

void K24To24(const uint8_t* s, uint8_t* d, int w, const ToRGBContext&) {
  std::memcpy(d, s, static_cast<size_t>(w) * 3);
}

// =============================================================================================
// Kernels out of TRGB.

struct FromRGBContext {
  TIEDitherMethod dither = ieThreshold;
  int y = 0;                         // row being written (ordered dither)
  std::vector<int> errCur, errNext;  // Floyd-Steinberg error rows, x16, with one guard each side
  TIEQuantizer* quant = nullptr;
};
using FromRGBKernel = void (*)(const TRGB* s, uint8_t* d, int w, FromRGBContext& c);

// The classic 8 x 8 Bayer matrix.
constexpr uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

void K24To1g(const TRGB* s, uint8_t* d, int w, FromRGBContext& c) {
  int bytes = (w + 7) / 8;
  std::memset(d, 0, static_cast<size_t>(bytes));
  switch (c.dither) {
    case ieOrdered: {
      const uint8_t* m = kBayer8[c.y & 7];
      for (int x = 0; x < w; ++x)
        if (GreyOf(s[x]) >= m[x & 7] * 4 + 2) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      break;
    }
    case ieFloydSteinberg: {
      // Errors are kept x16 so the 7/3/5/1 sixteenths stay integers.
      std::fill(c.errNext.begin(), c.errNext.end(), 0);
      int* cur = c.errCur.data() + 1;
      int* next = c.errNext.data() + 1;
      for (int x = 0; x < w; ++x) {
        int v = GreyOf(s[x]) * 16 + cur[x];
        int out = v >= 128 * 16 ? 255 * 16 : 0;
        if (out) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        int e = v - out;
        cur[x + 1] += e * 7 / 16;
        next[x - 1] += e * 3 / 16;
        next[x] += e * 5 / 16;
        next[x + 1] += e / 16;
      }
      c.errCur.swap(c.errNext);
      break;
    }
    default:
      for (int x = 0; x < w; ++x)
        if (GreyOf(s[x]) >= 128) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      break;
  }
}

void K24To8p(const TRGB* s, uint8_t* d, int w, FromRGBContext& c) { c.quant->MapRow(s, d, w); }

void K24To8g(const TRGB* s, uint8_t* d, int w, FromRGBContext&) {
  for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(GreyOf(s[x]));
}

void K24To16g(const TRGB* s, uint8_t* d, int w, FromRGBContext&) {
  uint16_t* dst = reinterpret_cast<uint16_t*>(d);
  for (int x = 0; x < w; ++x) dst[x] = static_cast<uint16_t>(GreyOf(s[x]) * 257);
}

void K24To32f(const TRGB* s, uint8_t* d, int w, FromRGBContext&) {
  float* dst = reinterpret_cast<float*>(d);
  for (int x = 0; x < w; ++x) dst[x] = static_cast<float>(GreyOf(s[x]) / 255.0);
}

void K24ToCMYK(const TRGB* s, uint8_t* d, int w, FromRGBContext&) {
  TCMYK* dst = reinterpret_cast<TCMYK*>(d);
  for (int x = 0; x < w; ++x) {
    // Inverse of component = c * k / 255: k is the brightest component and each of c, m, y the
    // smallest value that brings the component back exactly (rounded up).
    const TRGB& p = s[x];
    int k = std::max({p.r, p.g, p.b});
    if (k == 0) {
      dst[x] = TCMYK{0, 0, 0, 0};
      continue;
    }
    dst[x] =
        TCMYK{static_cast<uint8_t>((p.r * 255 + k - 1) / k), static_cast<uint8_t>((p.g * 255 + k - 1) / k),
              static_cast<uint8_t>((p.b * 255 + k - 1) / k), static_cast<uint8_t>(k)};
  }
}

void K24To48(const TRGB* s, uint8_t* d, int w, FromRGBContext&) {
  TRGB48* dst = reinterpret_cast<TRGB48*>(d);
  for (int x = 0; x < w; ++x)
    dst[x] = TRGB48{static_cast<uint16_t>(s[x].r * 257), static_cast<uint16_t>(s[x].g * 257),
                    static_cast<uint16_t>(s[x].b * 257)};
}

void K24ToLab(const TRGB* s, uint8_t* d, int w, FromRGBContext&) {
  const LabTables& t = Lab();
  TCIELab* dst = reinterpret_cast<TCIELab*>(d);
  for (int x = 0; x < w; ++x) dst[x] = (x > 0 && s[x] == s[x - 1]) ? dst[x - 1] : RGBToLab(s[x], t);
}

void K24To32(const TRGB* s, uint8_t* d, int w, FromRGBContext&) {
  TRGBA* dst = reinterpret_cast<TRGBA*>(d);
  for (int x = 0; x < w; ++x) dst[x] = TRGBA{s[x].b, s[x].g, s[x].r, 255};
}

// =============================================================================================
// Direct routines between formats other than ie24RGB, where a trip through 8-bit RGB would lose
// precision (16-bit and float greys, 16-bit colour).

using DirectKernel = void (*)(const uint8_t* s, uint8_t* d, int w);

void K8gTo16g(const uint8_t* s, uint8_t* d, int w) {
  uint16_t* dst = reinterpret_cast<uint16_t*>(d);
  for (int x = 0; x < w; ++x) dst[x] = static_cast<uint16_t>(s[x] * 257);
}
void K16gTo8g(const uint8_t* s, uint8_t* d, int w) {
  const uint16_t* src = reinterpret_cast<const uint16_t*>(s);
  for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(src[x] >> 8);
}
void K8gTo32f(const uint8_t* s, uint8_t* d, int w) {
  float* dst = reinterpret_cast<float*>(d);
  for (int x = 0; x < w; ++x) dst[x] = static_cast<float>(s[x] / 255.0);
}
void K32fTo8g(const uint8_t* s, uint8_t* d, int w) {
  const float* src = reinterpret_cast<const float*>(s);
  for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(UnitFloatTo(src[x], 255));
}
void K16gTo32f(const uint8_t* s, uint8_t* d, int w) {
  const uint16_t* src = reinterpret_cast<const uint16_t*>(s);
  float* dst = reinterpret_cast<float*>(d);
  for (int x = 0; x < w; ++x) dst[x] = static_cast<float>(src[x] / 65535.0);
}
void K32fTo16g(const uint8_t* s, uint8_t* d, int w) {
  const float* src = reinterpret_cast<const float*>(s);
  uint16_t* dst = reinterpret_cast<uint16_t*>(d);
  for (int x = 0; x < w; ++x) dst[x] = static_cast<uint16_t>(UnitFloatTo(src[x], 65535));
}
void K16gTo48(const uint8_t* s, uint8_t* d, int w) {
  const uint16_t* src = reinterpret_cast<const uint16_t*>(s);
  TRGB48* dst = reinterpret_cast<TRGB48*>(d);
  for (int x = 0; x < w; ++x) dst[x] = TRGB48{src[x], src[x], src[x]};
}
void K48To16g(const uint8_t* s, uint8_t* d, int w) {
  const TRGB48* src = reinterpret_cast<const TRGB48*>(s);
  uint16_t* dst = reinterpret_cast<uint16_t*>(d);
  for (int x = 0; x < w; ++x) dst[x] = static_cast<uint16_t>(GreyOf16(src[x].r, src[x].g, src[x].b));
}

DirectKernel FindDirect(TIEPixelFormat from, TIEPixelFormat to) {
  struct Entry {
    TIEPixelFormat from, to;
    DirectKernel k;
  };
  static constexpr Entry kDirect[] = {
      {ie8g, ie16g, K8gTo16g},    {ie16g, ie8g, K16gTo8g},    {ie8g, ie32f, K8gTo32f},
      {ie32f, ie8g, K32fTo8g},    {ie16g, ie32f, K16gTo32f},  {ie32f, ie16g, K32fTo16g},
      {ie16g, ie48RGB, K16gTo48}, {ie48RGB, ie16g, K48To16g},
  };
  for (const Entry& e : kDirect)
    if (e.from == from && e.to == to) return e.k;
  return nullptr;
}

// Picks the kernel into TRGB and prepares its tables. black/white are the stretch values to apply
// (equal values: no stretch); returns true when a stretch was applied.
ToRGBKernel PrepareToRGB(TIEBitmap& src, ToRGBContext& c, double black, double white, bool* stretched) {
  bool stretch = white != black;
  if (stretched) *stretched = false;
  switch (src.PixelFormat()) {
    case ie1g:
      return K1gTo24;
    case ie8p: {
      for (int i = 0; i < 256; ++i) c.pal[i] = Word(src.GetPalette(i));
      return KIndexedTo24;
    }
    case ie8g: {
      for (int i = 0; i < 256; ++i) c.pal[i] = GreyWord(stretch ? StretchGrey(i, black, white) : i);
      if (stretched) *stretched = stretch;
      return KIndexedTo24;
    }
    case ie16g:
      if (stretch) {
        c.grey16.resize(65536);
        for (int i = 0; i < 65536; ++i) c.grey16[static_cast<size_t>(i)] = StretchGrey(i, black, white);
        if (stretched) *stretched = true;
        return K16gStretchTo24;
      }
      return K16gTo24;
    case ie24RGB:
      return K24To24;
    case ie32f:
      return K32fTo24;
    case ieCMYK:
      return KCMYKTo24;
    case ie48RGB:
      return K48To24;
    case ieCIELab:
      return KLabTo24;
    case ie32RGB:
      return Pick32To24();
    default:
      return nullptr;
  }
}

FromRGBKernel PickFromRGB(TIEPixelFormat f) {
  switch (f) {
    case ie1g:
      return K24To1g;
    case ie8p:
      return K24To8p;
    case ie8g:
      return K24To8g;
    case ie16g:
      return K24To16g;
    case ie32f:
      return K24To32f;
    case ieCMYK:
      return K24ToCMYK;
    case ie48RGB:
      return K24To48;
    case ieCIELab:
      return K24ToLab;
    case ie32RGB:
      return K24To32;
    default:
      return nullptr;
  }
}

// Narrows both bitmaps' access for a whole-image pass, so that file rows are neither re-read nor
// written back needlessly, and restores it afterwards.
class AccessScope {
 public:
  AccessScope(TIEBitmap& src, TIEBitmap& dst)
      : fSrc(src), fDst(dst), fSrcSave(src.Access), fDstSave(dst.Access) {
    src.Access = iedRead;
    dst.Access = iedWrite;
  }
  ~AccessScope() {
    fSrc.Access = fSrcSave;
    fDst.Access = fDstSave;
  }

 private:
  TIEBitmap& fSrc;
  TIEBitmap& fDst;
  TIEDataAccess fSrcSave, fDstSave;
};

}  // namespace

// =============================================================================================

TRGB IECIELabToRGB(TCIELab lab) { return Lab().ToRGB(lab); }
TCIELab IERGBToCIELab(TRGB c) { return RGBToLab(c, Lab()); }

void IEConvertPixelFormat(TIEBitmap& dest, TIEBitmap& source) {
  const TIEPixelFormat sf = source.PixelFormat(), df = dest.PixelFormat();
  if (sf == ieNull || df == ieNull || source.IsEmpty() || dest.IsEmpty()) return;
  const int w = std::min(dest.Width(), source.Width());
  const int h = std::min(dest.Height(), source.Height());

  // Everything that needs the whole picture happens before the row loop.
  std::unique_ptr<TIEQuantizer> quant;
  FromRGBContext from;
  from.dither = dest.DefaultDitherMethod();
  if (df == ie1g && from.dither == ieFloydSteinberg) {
    from.errCur.assign(static_cast<size_t>(w) + 2, 0);
    from.errNext.assign(static_cast<size_t>(w) + 2, 0);
  }
  if (df == ie8p && sf != ie8p) {
    std::vector<TRGB> pal(256, TRGB{0, 0, 0});
    quant = std::make_unique<TIEQuantizer>(&source, false, 256, pal.data());
    for (int i = 0; i < 256; ++i) dest.Palette()[static_cast<size_t>(i)] = pal[static_cast<size_t>(i)];
    dest.SetPaletteUsed(quant->FoundColors());
    from.quant = quant.get();
  }

  ToRGBContext to;
  ToRGBKernel toRGB = nullptr;
  FromRGBKernel fromRGB = nullptr;
  DirectKernel direct = nullptr;
  bool stretched = false;
  if (sf == df) {
    if (sf == ie8p) source.CopyPaletteTo(&dest);
  } else if ((direct = FindDirect(sf, df)) == nullptr) {
    // The display stretch becomes stored pixels only on the way into ie24RGB.
    double black = 0, white = 0;
    if (df == ie24RGB) black = dest.BlackValue(), white = dest.WhiteValue();
    toRGB = PrepareToRGB(source, to, black, white, &stretched);
    if (df != ie24RGB) fromRGB = PickFromRGB(df);
    if (!toRGB || (df != ie24RGB && !fromRGB)) return;
  }

  std::vector<TRGB> mid;
  if (fromRGB) mid.resize(static_cast<size_t>(w));
  const size_t copyLen = static_cast<size_t>(std::min(dest.RowLen(), source.RowLen()));
  const int64_t padFrom = (static_cast<int64_t>(w) * dest.BitCount() + 7) / 8;
  {
    AccessScope access(source, dest);
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = source.GetRow(y);
      uint8_t* d = dest.GetRow(y);
      if (!s || !d) {
        // A row buffer of a file store could not be had: stop rather than write through nothing.
        if (s) source.FreeRow(y);
        if (d) dest.FreeRow(y);
        break;
      }
      if (sf == df) {
        std::memcpy(d, s, copyLen);
      } else if (direct) {
        direct(s, d, w);
      } else if (!fromRGB) {
        toRGB(s, d, w, to);
      } else {
        toRGB(s, reinterpret_cast<uint8_t*>(mid.data()), w, to);
        from.y = y;
        fromRGB(mid.data(), d, w, from);
      }
      // Row padding is part of what writers store; keep it zero instead of allocator leftovers.
      if (padFrom < dest.RowLen()) std::memset(d + padFrom, 0, static_cast<size_t>(dest.RowLen() - padFrom));
      dest.FreeRow(y);
      source.FreeRow(y);
    }
  }
  if (stretched) {
    dest.SetBlackValue(0);
    dest.SetWhiteValue(0);
  }

  if (TIEBitmap* alpha = source.AlphaChannelOpt(); alpha && !dest.IsAlpha() && !alpha->IsEmpty())
    dest.AlphaChannel()->AssignEx(alpha, false);
}

// =============================================================================================
// TIERGBRowReader

struct TIERGBRowReader::Impl {
  TIEBitmap& bmp;
  ToRGBContext ctx;
  ToRGBKernel kernel = nullptr;
  std::vector<TRGB> buf;
  bool direct = false;  // ie24RGB in memory: hand out the bitmap's own rows
  explicit Impl(TIEBitmap& b) : bmp(b) {}
};

TIERGBRowReader::TIERGBRowReader(TIEBitmap& bmp) : fImpl(std::make_unique<Impl>(bmp)) {
  fImpl->kernel = PrepareToRGB(bmp, fImpl->ctx, 0, 0, nullptr);
  fImpl->direct = bmp.PixelFormat() == ie24RGB && bmp.Location() != ieFile;
  fImpl->buf.resize(static_cast<size_t>(std::max(bmp.Width(), 0)));
}

TIERGBRowReader::~TIERGBRowReader() = default;

const TRGB* TIERGBRowReader::Row(int y) {
  TIEBitmap& b = fImpl->bmp;
  if (!fImpl->kernel || y < 0 || y >= b.Height()) return nullptr;
  if (fImpl->direct) return reinterpret_cast<const TRGB*>(b.Scanline(y));
  TIEDataAccess save = b.Access;
  b.Access = iedRead;
  const uint8_t* s = b.GetRow(y);
  if (s) fImpl->kernel(s, reinterpret_cast<uint8_t*>(fImpl->buf.data()), b.Width(), fImpl->ctx);
  b.FreeRow(y);
  b.Access = save;
  return s ? fImpl->buf.data() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// R,G,B <-> B,G,R for whole rows

namespace {

void SwapRBScalar(const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i, src += 3, dst += 3) {
    const uint8_t r = src[0], g = src[1], b = src[2];
    dst[0] = b;
    dst[1] = g;
    dst[2] = r;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Five pixels per 16-byte move; the sixteenth byte is carried over unchanged and rewritten by the
// next step, so the last few pixels go through the scalar loop.
__attribute__((target("ssse3"))) void SwapRBSsse3(const uint8_t* src, uint8_t* dst, size_t n) {
  const __m128i mask = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  size_t i = 0;
  for (; i + 6 <= n; i += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 3), _mm_shuffle_epi8(v, mask));
  }
  SwapRBScalar(src + i * 3, dst + i * 3, n - i);
}
#endif

}  // namespace

void IESwapRedBlue(const uint8_t* src, uint8_t* dst, size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (IECpuHasSsse3()) return SwapRBSsse3(src, dst, n);
#endif
  SwapRBScalar(src, dst, n);
}
