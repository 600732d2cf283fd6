#include "bitmap/neurquant.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bitmap/ieconvert.h"
#include "platform/iecpu.h"
#include "platform/ieglobalsettings.h"

namespace {

inline int GreyOf(const TRGB& c) { return (c.r * 21 + c.g * 71 + c.b * 8) / 100; }
inline uint32_t Key24(const TRGB& c) { return c.b | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16); }
inline int Index15(const TRGB& c) { return ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3); }

bool IsGreyFormat(TIEPixelFormat f) { return f == ie1g || f == ie8g || f == ie16g || f == ie32f; }

// Scans the picture for a pixel whose components differ; stops at the first one.
bool ScanGrey(TIEBitmap& bmp) {
  TIERGBRowReader reader(bmp);
  const int w = bmp.Width();
  for (int y = 0; y < bmp.Height(); ++y) {
    const TRGB* row = reader.Row(y);
    if (!row) return false;
    for (int x = 0; x < w; ++x)
      if (row[x].r != row[x].g || row[x].g != row[x].b) return false;
  }
  return true;
}

int SquaredDistance(const TRGB& a, const TRGB& b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// The part of a NeuQuant contest that touches every neuron: distances, biased distances, and the
// decay of frequencies into biases. A free function with restrict pointers so that it vectorises.
// Returns the smallest distance and the smallest biased distance.
__attribute__((always_inline)) inline std::pair<int, int> ContestSweepLoop(
    int* __restrict d, int* __restrict bd, int* __restrict fr, int* __restrict bi, const int* __restrict pb,
    const int* __restrict pg, const int* __restrict pr, int n, int b, int g, int r) {
  int bestd = INT_MAX, bestbiasd = INT_MAX;
  for (int i = 0; i < n; ++i) {
    int dv = std::abs(pb[i] - b) + std::abs(pg[i] - g) + std::abs(pr[i] - r);
    int bdv = dv - (bi[i] >> 12);  // intbiasshift - netbiasshift
    d[i] = dv;
    bd[i] = bdv;
    bestd = std::min(bestd, dv);
    bestbiasd = std::min(bestbiasd, bdv);
    int betafreq = fr[i] >> 10;  // betashift
    fr[i] -= betafreq;
    bi[i] += betafreq << 10;  // gammashift
  }
  return {bestd, bestbiasd};
}
// Compiled twice, for AVX2 and for any processor; the processor is asked on first use (platform/iecpu.h).
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::pair<int, int> ContestSweepAvx2(
    int* __restrict d, int* __restrict bd, int* __restrict fr, int* __restrict bi, const int* __restrict pb,
    const int* __restrict pg, const int* __restrict pr, int n, int b, int g, int r) {
  return ContestSweepLoop(d, bd, fr, bi, pb, pg, pr, n, b, g, r);
}
#endif
std::pair<int, int> ContestSweep(int* __restrict d, int* __restrict bd, int* __restrict fr,
                                 int* __restrict bi, const int* __restrict pb, const int* __restrict pg,
                                 const int* __restrict pr, int n, int b, int g, int r) {
#if defined(__x86_64__)
  static const bool avx2 = IECpuHasAvx2();
  if (avx2) return ContestSweepAvx2(d, bd, fr, bi, pb, pg, pr, n, b, g, r);
#endif
  return ContestSweepLoop(d, bd, fr, bi, pb, pg, pr, n, b, g, r);
}

}  // namespace

// =============================================================================================
// NeuQuant (Anthony Dekker's self-organising colour map). Colours are scaled by 16 inside the
// network; the constants are those of the published algorithm with the network size as a
// parameter.

struct TIEQuantizer::Neural {
  static constexpr int kNetBiasShift = 4;  // colour values scaled by 16
  static constexpr int kCycles = 100;
  static constexpr int kIntBiasShift = 16;
  static constexpr int kIntBias = 1 << kIntBiasShift;
  static constexpr int kGammaShift = 10;
  static constexpr int kBetaShift = 10;
  static constexpr int kBeta = kIntBias >> kBetaShift;
  static constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
  static constexpr int kRadiusBiasShift = 6;
  static constexpr int kRadiusBias = 1 << kRadiusBiasShift;
  static constexpr int kRadiusDec = 30;
  static constexpr int kAlphaBiasShift = 10;
  static constexpr int kInitAlpha = 1 << kAlphaBiasShift;
  static constexpr int kRadBiasShift = 8;
  static constexpr int kRadBias = 1 << kRadBiasShift;
  static constexpr int kAlphaRadBShift = kAlphaBiasShift + kRadBiasShift;
  static constexpr int kAlphaRadBias = 1 << kAlphaRadBShift;
  static constexpr int kPrime1 = 499, kPrime2 = 491, kPrime3 = 487, kPrime4 = 503;
  static constexpr int kMinPicturePixels = kPrime4;

  int netsize;
  int padded;  // netsize rounded up to 8; the extra neurons never win (see Init)
  // Structure of arrays so the per-sample sweep over all neurons vectorises.
  std::vector<int> nb, ng, nr, bias, freq, dist, biasdist;
  std::vector<int> radpower;
  explicit Neural(int n) : netsize(n), padded((n + 7) & ~7) {
    for (auto* v : {&nb, &ng, &nr, &bias, &freq, &dist, &biasdist}) v->assign(static_cast<size_t>(padded), 0);
    radpower.assign(static_cast<size_t>(std::max(n >> 3, 1)), 0);
    for (int i = 0; i < padded; ++i) {
      if (i < n) {
        int v = (i << (kNetBiasShift + 8)) / n;  // grey level i * 4096 / N
        nb[i] = ng[i] = nr[i] = v;
        freq[i] = kIntBias / n;
      } else {
        // Padding: far outside the colour cube and with no frequency, so it neither wins nor moves.
        nb[i] = ng[i] = nr[i] = 1 << 24;
      }
    }
  }

  // Finds the closest neuron (updating frequencies and biases) and returns the best biased one.
  int Contest(int b, int g, int r) {
    const int n = padded;
    int* d = dist.data();
    int* bd = biasdist.data();
    int* fr = freq.data();
    int* bi = bias.data();
    // Minimum first, then its first position: the same neuron a strict "<" scan would keep.
    auto [bestd, bestbiasd] = ContestSweep(d, bd, fr, bi, nb.data(), ng.data(), nr.data(), n, b, g, r);
    int bestpos = 0, bestbiaspos = 0;
    while (d[bestpos] != bestd) ++bestpos;
    while (bd[bestbiaspos] != bestbiasd) ++bestbiaspos;
    fr[bestpos] += kBeta;
    bi[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  void AlterSingle(int alpha, int i, int b, int g, int r) {
    nb[i] -= (alpha * (nb[i] - b)) / kInitAlpha;
    ng[i] -= (alpha * (ng[i] - g)) / kInitAlpha;
    nr[i] -= (alpha * (nr[i] - r)) / kInitAlpha;
  }

  void AlterNeigh(int rad, int i, int b, int g, int r) {
    int lo = std::max(i - rad, -1);
    int hi = std::min(i + rad, netsize);
    int j = i + 1, k = i - 1, q = 0;
    while (j < hi || k > lo) {
      int a = radpower[static_cast<size_t>(++q)];
      if (j < hi) {
        nb[j] -= (a * (nb[j] - b)) / kAlphaRadBias;
        ng[j] -= (a * (ng[j] - g)) / kAlphaRadBias;
        nr[j] -= (a * (nr[j] - r)) / kAlphaRadBias;
        ++j;
      }
      if (k > lo) {
        nb[k] -= (a * (nb[k] - b)) / kAlphaRadBias;
        ng[k] -= (a * (ng[k] - g)) / kAlphaRadBias;
        nr[k] -= (a * (nr[k] - r)) / kAlphaRadBias;
        --k;
      }
    }
  }

  void SetRadPower(int rad, int alpha) {
    for (int i = 0; i < rad; ++i)
      radpower[static_cast<size_t>(i)] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
  }

  // samples are the pixels in the order the learning visits them.
  void Learn(const std::vector<TRGB>& samples, int samplefac) {
    const int samplepixels = static_cast<int>(samples.size());
    int alphadec = 30 + ((samplefac - 1) / 3);
    int delta = std::max(samplepixels / kCycles, 1);
    int alpha = kInitAlpha;
    int radius = (netsize >> 3) * kRadiusBias;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    SetRadPower(rad, alpha);
    for (int i = 0; i < samplepixels;) {
      const TRGB& p = samples[static_cast<size_t>(i)];
      int b = p.b << kNetBiasShift, g = p.g << kNetBiasShift, r = p.r << kNetBiasShift;
      int j = Contest(b, g, r);
      AlterSingle(alpha, j, b, g, r);
      if (rad) AlterNeigh(rad, j, b, g, r);
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        SetRadPower(rad, alpha);
      }
    }
  }

  // Unbias the network to 8-bit colours: neuron i becomes palette entry i.
  void Finish(TRGB* palette) const {
    auto unbias = [](int v) {
      return static_cast<uint8_t>(std::clamp((v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255));
    };
    for (int i = 0; i < netsize; ++i) palette[i] = TRGB{unbias(nb[i]), unbias(ng[i]), unbias(nr[i])};
  }
};

// =============================================================================================
// Histogram method: median cut of the 32 x 32 x 32 histogram of the top five bits.

struct TIEQuantizer::Histogram {
  std::vector<uint8_t> lut;  // 15-bit colour -> palette index
};

namespace {

struct Cells {
  std::vector<uint32_t> count;
  std::vector<uint64_t> sr, sg, sb;  // sums of the full 8-bit components, for accurate means
  std::vector<uint64_t> sq;          // sums of r*r + g*g + b*b, for the spread of a box
  Cells() : count(32768), sr(32768), sg(32768), sb(32768), sq(32768) {}
  static int At(int r, int g, int b) { return (r << 10) | (g << 5) | b; }
};

struct Box {
  int lo[3], hi[3];  // inclusive cell bounds, r g b
  uint64_t count = 0;
  double error = 0;  // sum of squared distances of its pixels to their mean colour
};

// Shrinks a box to the cells that hold pixels and measures it.
void Shrink(Box& box, const Cells& cells) {
  int lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
  uint64_t n = 0, r = 0, g = 0, b = 0, sq = 0;
  for (int cr = box.lo[0]; cr <= box.hi[0]; ++cr)
    for (int cg = box.lo[1]; cg <= box.hi[1]; ++cg)
      for (int cb = box.lo[2]; cb <= box.hi[2]; ++cb) {
        size_t k = static_cast<size_t>(Cells::At(cr, cg, cb));
        if (!cells.count[k]) continue;
        n += cells.count[k];
        r += cells.sr[k], g += cells.sg[k], b += cells.sb[k], sq += cells.sq[k];
        lo[0] = std::min(lo[0], cr), hi[0] = std::max(hi[0], cr);
        lo[1] = std::min(lo[1], cg), hi[1] = std::max(hi[1], cg);
        lo[2] = std::min(lo[2], cb), hi[2] = std::max(hi[2], cb);
      }
  box.count = n;
  if (n == 0) return;
  std::copy(lo, lo + 3, box.lo);
  std::copy(hi, hi + 3, box.hi);
  box.error =
      static_cast<double>(sq) - (double(r) * r + double(g) * g + double(b) * b) / static_cast<double>(n);
}

bool Splittable(const Box& b) { return b.hi[0] > b.lo[0] || b.hi[1] > b.lo[1] || b.hi[2] > b.lo[2]; }

// Splits box in two along the axis and at the plane that leave the least squared error in the
// two halves (the sum of |sum|^2 / count over both halves is then largest). box keeps the lower
// part; the upper part is returned.
Box Split(Box& box, const Cells& cells) {
  struct Plane {
    uint64_t n = 0, r = 0, g = 0, b = 0;
  };
  Plane planes[3][32];
  Plane total;
  for (int cr = box.lo[0]; cr <= box.hi[0]; ++cr)
    for (int cg = box.lo[1]; cg <= box.hi[1]; ++cg)
      for (int cb = box.lo[2]; cb <= box.hi[2]; ++cb) {
        size_t k = static_cast<size_t>(Cells::At(cr, cg, cb));
        if (!cells.count[k]) continue;
        const int coord[3] = {cr, cg, cb};
        for (int a = 0; a < 3; ++a) {
          Plane& p = planes[a][coord[a]];
          p.n += cells.count[k], p.r += cells.sr[k], p.g += cells.sg[k], p.b += cells.sb[k];
        }
        total.n += cells.count[k], total.r += cells.sr[k], total.g += cells.sg[k], total.b += cells.sb[k];
      }
  auto score = [](double n, double r, double g, double b) {
    return n > 0 ? (r * r + g * g + b * b) / n : 0.0;
  };
  int bestAxis = -1, bestCut = 0;
  double bestScore = -1;
  for (int a = 0; a < 3; ++a) {
    Plane acc;
    for (int v = box.lo[a]; v < box.hi[a]; ++v) {
      const Plane& p = planes[a][v];
      acc.n += p.n, acc.r += p.r, acc.g += p.g, acc.b += p.b;
      if (acc.n == 0 || acc.n == total.n) continue;
      double sc = score(double(acc.n), double(acc.r), double(acc.g), double(acc.b)) +
                  score(double(total.n - acc.n), double(total.r - acc.r), double(total.g - acc.g),
                        double(total.b - acc.b));
      if (sc > bestScore) bestScore = sc, bestAxis = a, bestCut = v;
    }
  }
  Box upper = box;
  if (bestAxis < 0) {  // cannot happen for a splittable box; keep it whole
    upper.count = 0;
    return upper;
  }
  box.hi[bestAxis] = bestCut;
  upper.lo[bestAxis] = bestCut + 1;
  Shrink(box, cells);
  Shrink(upper, cells);
  return upper;
}

}  // namespace

// =============================================================================================
// TIEQuantizer

TIEQuantizer::TIEQuantizer(TIEBitmap* srcBmp, bool noGrayScale, int nCol, TRGB* palette, uint8_t* indices)
    : fSrcBmp(srcBmp), fNCol(std::clamp(nCol, 1, 256)) {
  std::fill(palette, palette + fNCol, TRGB{0, 0, 0});
  if (!fSrcBmp || fSrcBmp->IsEmpty()) {
    // Nothing to look at: one black entry, so every lookup has an answer.
    fFoundColors = 1;
    fPalette.assign(1, TRGB{0, 0, 0});
    fMethod = iqmExact;
    return;
  }
  const TIEPixelFormat pf = fSrcBmp->PixelFormat();
  if (!noGrayScale && (IsGreyFormat(pf) || ScanGrey(*fSrcBmp))) {
    BuildGrayRamp(palette);
  } else if (pf == ie8p) {
    BuildFromPalette(palette);
  } else if (!TryExact(palette, indices)) {
    int algorithm = IEGlobalSettings().ColorReductionAlgorithm;
    if (algorithm != 0 && algorithm != 1) algorithm = fNCol >= 128 ? 0 : 1;
    if (algorithm == 0)
      BuildNeural(palette);
    else
      BuildHistogram(palette);
  }
  fPalette.assign(palette, palette + fFoundColors);
}

TIEQuantizer::~TIEQuantizer() = default;

void TIEQuantizer::BuildGrayRamp(TRGB* palette) {
  fMethod = iqmGrayScale;
  fGrayScale = true;
  fFoundColors = fNCol;
  for (int i = 0; i < fNCol; ++i) {
    uint8_t v = fNCol == 1 ? 0 : static_cast<uint8_t>(std::trunc(i * 255.0 / (fNCol - 1) + 0.5));
    palette[i] = TRGB{v, v, v};
  }
  // Each grey level goes to the closest ramp entry (the lower one on a tie).
  fSQValues.resize(256);
  for (int g = 0; g < 256; ++g) {
    int best = 0;
    for (int i = 1; i < fNCol; ++i)
      if (std::abs(palette[i].g - g) < std::abs(palette[best].g - g)) best = i;
    fSQValues[static_cast<size_t>(g)] = static_cast<uint8_t>(best);
  }
}

namespace {
// Open-addressed table of at most 256 colours; keys are colour + 1 so 0 marks a free slot. Sixteen
// slots per colour keep probe chains short and the table (20 KiB) in the first-level cache.
constexpr size_t kExactSlots = 4096;
inline size_t SlotOf(uint32_t key) { return (key * 2654435761u) >> 20; }
}  // namespace

void TIEQuantizer::BuildFromPalette(TRGB* palette) {
  fMethod = iqmPalette;
  int n = std::min(fNCol, fSrcBmp->GetPaletteLen());
  if (n <= 0) {
    n = 1;  // a palette picture without a palette reads as black
  } else {
    for (int i = 0; i < n; ++i) palette[i] = fSrcBmp->GetPalette(i);
  }
  fFoundColors = n;
  fSQKeys.assign(kExactSlots, 0);
  fSQValues.assign(kExactSlots, 0);
  for (int i = 0; i < n; ++i) {
    uint32_t key = Key24(palette[i]) + 1;
    size_t s = SlotOf(key);
    while (fSQKeys[s] && fSQKeys[s] != key) s = (s + 1) & (kExactSlots - 1);
    if (!fSQKeys[s]) {  // a repeated entry keeps its first index
      fSQKeys[s] = key;
      fSQValues[s] = static_cast<uint8_t>(i);
    }
  }
}

bool TIEQuantizer::TryExact(TRGB* palette, uint8_t* indices) {
  // The colours go straight into the lookup table, in order of first appearance. At most N of its
  // slots are ever taken, so after the first few pixels nearly every one is found at its first
  // probe: one load and one well-predicted test per pixel. The index found is written at once
  // when the caller wants the mapped picture, which saves it a second pass over the pixels.
  fSQKeys.assign(kExactSlots, 0);
  fSQValues.assign(kExactSlots, 0);
  uint32_t* const keys = fSQKeys.data();
  uint8_t* const values = fSQValues.data();
  TRGB found[256];
  int count = 0;
  auto giveUp = [&] {
    fSQKeys.clear();
    fSQValues.clear();
    return false;
  };
  TIERGBRowReader reader(*fSrcBmp);
  const int w = fSrcBmp->Width();
  for (int y = 0; y < fSrcBmp->Height(); ++y) {
    const TRGB* row = reader.Row(y);
    if (!row) return giveUp();
    uint8_t* const mapped = indices ? indices + size_t(y) * size_t(w) : nullptr;
    for (int x = 0; x < w; ++x) {
      const uint32_t key = Key24(row[x]) + 1;
      size_t s = SlotOf(key);
      while (keys[s] != key) {
        if (keys[s] == 0) {
          if (count == fNCol) return giveUp();
          keys[s] = key;
          values[s] = static_cast<uint8_t>(count);
          found[count++] = row[x];
          break;
        }
        s = (s + 1) & (kExactSlots - 1);
      }
      if (mapped) mapped[x] = values[s];
    }
  }
  fMethod = iqmExact;
  fIndicesWritten = indices != nullptr;
  fFoundColors = count;
  std::copy(found, found + count, palette);
  return true;
}

void TIEQuantizer::BuildNeural(TRGB* palette) {
  fMethod = iqmNeural;
  const int w = fSrcBmp->Width(), h = fSrcBmp->Height();
  const int64_t pixels = static_cast<int64_t>(w) * h;

  int q = IEGlobalSettings().ColorReductionQuality;
  int samplefac;
  if (q == -1) {
    samplefac = pixels < 2000 ? 1 : static_cast<int>(std::lround((13.0 * pixels - 26000) / 148000 + 2));
  } else {
    samplefac = static_cast<int>((100 - q) / 100.0 * 29) + 1;
  }
  samplefac = std::clamp(samplefac, 1, 30);
  if (pixels < Neural::kMinPicturePixels) samplefac = 1;

  int64_t step;
  if (pixels % Neural::kPrime1 != 0)
    step = Neural::kPrime1;
  else if (pixels % Neural::kPrime2 != 0)
    step = Neural::kPrime2;
  else if (pixels % Neural::kPrime3 != 0)
    step = Neural::kPrime3;
  else
    step = Neural::kPrime4;

  // The learning visits pixel (i * step) mod pixels for i = 0, 1, ... Gather those pixels first,
  // in that order, reading the picture row by row (it may live in a temporary file).
  const int64_t samplepixels64 = std::max<int64_t>(pixels / samplefac, 1);
  const int samplepixels = static_cast<int>(std::min<int64_t>(samplepixels64, INT_MAX));
  std::vector<TRGB> samples(static_cast<size_t>(samplepixels));
  {
    // Counting sort of the sample positions by row.
    std::vector<uint32_t> rowStart(static_cast<size_t>(h) + 1, 0);
    std::vector<int64_t> pos(static_cast<size_t>(samplepixels));
    int64_t p = 0;
    for (int i = 0; i < samplepixels; ++i) {
      pos[static_cast<size_t>(i)] = p;
      ++rowStart[static_cast<size_t>(p / w) + 1];
      p += step;
      if (p >= pixels) p %= pixels;
    }
    for (int y = 0; y < h; ++y) rowStart[static_cast<size_t>(y) + 1] += rowStart[static_cast<size_t>(y)];
    std::vector<uint32_t> order(static_cast<size_t>(samplepixels));
    std::vector<uint32_t> fillAt(rowStart.begin(), rowStart.end() - 1);
    for (int i = 0; i < samplepixels; ++i)
      order[fillAt[static_cast<size_t>(pos[static_cast<size_t>(i)] / w)]++] = static_cast<uint32_t>(i);
    TIERGBRowReader reader(*fSrcBmp);
    for (int y = 0; y < h; ++y) {
      uint32_t a = rowStart[static_cast<size_t>(y)], b = rowStart[static_cast<size_t>(y) + 1];
      if (a == b) continue;
      const TRGB* row = reader.Row(y);
      for (uint32_t k = a; k < b; ++k) {
        uint32_t i = order[k];
        samples[i] = row ? row[pos[i] % w] : TRGB{0, 0, 0};
      }
    }
  }

  fQT = std::make_unique<Neural>(fNCol);
  fQT->Learn(samples, samplefac);
  fQT->Finish(palette);
  fFoundColors = fNCol;
}

void TIEQuantizer::BuildHistogram(TRGB* palette) {
  fMethod = iqmHistogram;
  Cells cells;
  TIERGBRowReader reader(*fSrcBmp);
  const int w = fSrcBmp->Width();
  for (int y = 0; y < fSrcBmp->Height(); ++y) {
    const TRGB* row = reader.Row(y);
    if (!row) break;
    for (int x = 0; x < w; ++x) {
      const TRGB& c = row[x];
      size_t i = static_cast<size_t>(Index15(c));
      ++cells.count[i];
      cells.sr[i] += c.r;
      cells.sg[i] += c.g;
      cells.sb[i] += c.b;
      cells.sq[i] += uint32_t(c.r * c.r + c.g * c.g + c.b * c.b);
    }
  }

  std::vector<Box> boxes;
  Box all{{0, 0, 0}, {31, 31, 31}};
  Shrink(all, cells);
  if (all.count) boxes.push_back(all);
  while (static_cast<int>(boxes.size()) < fNCol) {
    // Split the box whose pixels lie farthest from its mean colour.
    int best = -1;
    for (size_t i = 0; i < boxes.size(); ++i)
      if (Splittable(boxes[i]) && (best < 0 || boxes[i].error > boxes[static_cast<size_t>(best)].error))
        best = static_cast<int>(i);
    if (best < 0) break;  // every box is a single cell
    Box upper = Split(boxes[static_cast<size_t>(best)], cells);
    if (upper.count == 0) break;
    boxes.push_back(upper);
  }

  fHist = std::make_unique<Histogram>();
  fHist->lut.assign(32768, 0);
  std::vector<bool> covered(32768, false);
  fFoundColors = std::max(static_cast<int>(boxes.size()), 1);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    uint64_t n = 0, r = 0, g = 0, bl = 0;
    for (int cr = b.lo[0]; cr <= b.hi[0]; ++cr)
      for (int cg = b.lo[1]; cg <= b.hi[1]; ++cg)
        for (int cb = b.lo[2]; cb <= b.hi[2]; ++cb) {
          size_t k = static_cast<size_t>(Cells::At(cr, cg, cb));
          n += cells.count[k];
          r += cells.sr[k];
          g += cells.sg[k];
          bl += cells.sb[k];
          fHist->lut[k] = static_cast<uint8_t>(i);
          covered[k] = true;
        }
    if (n)
      palette[i] = TRGB{static_cast<uint8_t>((bl + n / 2) / n), static_cast<uint8_t>((g + n / 2) / n),
                        static_cast<uint8_t>((r + n / 2) / n)};
  }
  // Cells outside every box hold no pixel of this picture; they get the nearest entry.
  for (int k = 0; k < 32768; ++k) {
    if (covered[static_cast<size_t>(k)]) continue;
    TRGB centre{static_cast<uint8_t>(((k & 31) << 3) + 4), static_cast<uint8_t>((((k >> 5) & 31) << 3) + 4),
                static_cast<uint8_t>((((k >> 10) & 31) << 3) + 4)};
    int best = 0, bestD = INT_MAX;
    for (int i = 0; i < fFoundColors; ++i) {
      int d = SquaredDistance(centre, palette[i]);
      if (d < bestD) bestD = d, best = i;
    }
    fHist->lut[static_cast<size_t>(k)] = static_cast<uint8_t>(best);
  }
}

// Nearest entries by Manhattan distance (the measure the neural network learns with), through
// candidate lists per 5-bit cell: an entry can be nearest to some colour of a cell only when its
// smallest distance to the cell is within the largest distance of the best-placed entry. Each list
// is sorted by that smallest distance, so a lookup stops as soon as no later entry can be closer.
// The lists are built on first use: a picture pays only for the cells its colours fall in. Ties go
// to the lowest index, as a full scan would.
const TIEQuantizer::Candidate* TIEQuantizer::CellCandidates(int cell, int& count) {
  if (fCellStart.empty()) fCellStart.assign(32768, -1);
  int32_t start = fCellStart[static_cast<size_t>(cell)];
  if (start < 0) {
    const int lo[3] = {(cell >> 10) << 3, ((cell >> 5) & 31) << 3, (cell & 31) << 3};  // r, g, b
    const int n = static_cast<int>(fPalette.size());
    std::vector<Candidate> all(static_cast<size_t>(n));
    int bestMax = INT_MAX;
    for (int i = 0; i < n; ++i) {
      const TRGB& p = fPalette[static_cast<size_t>(i)];
      const int v[3] = {p.r, p.g, p.b};
      int mn = 0, mx = 0;
      for (int a = 0; a < 3; ++a) {
        int l = lo[a], h = lo[a] + 7;
        mn += v[a] < l ? l - v[a] : v[a] > h ? v[a] - h : 0;
        mx += std::max(std::abs(v[a] - l), std::abs(v[a] - h));
      }
      all[static_cast<size_t>(i)] =
          Candidate{p.b, p.g, p.r, static_cast<uint8_t>(i), static_cast<uint16_t>(mn)};
      bestMax = std::min(bestMax, mx);
    }
    auto keepEnd =
        std::remove_if(all.begin(), all.end(), [&](const Candidate& c) { return c.minD > bestMax; });
    std::stable_sort(all.begin(), keepEnd,
                     [](const Candidate& a, const Candidate& b) { return a.minD < b.minD; });
    start = static_cast<int32_t>(fCellLists.size());
    fCellLists.push_back(Candidate{0, 0, 0, 0, static_cast<uint16_t>(keepEnd - all.begin())});  // the count
    fCellLists.insert(fCellLists.end(), all.begin(), keepEnd);
    fCellStart[static_cast<size_t>(cell)] = start;
  }
  count = fCellLists[static_cast<size_t>(start)].minD;
  return fCellLists.data() + start + 1;
}

int TIEQuantizer::NearestEntry(TRGB c) {
  int count;
  const Candidate* list = CellCandidates(Index15(c), count);
  int best = list[0].index, bestD = INT_MAX;
  for (int k = 0; k < count && list[k].minD <= bestD; ++k) {
    const Candidate& p = list[k];
    int d = std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b);
    if (d < bestD || (d == bestD && p.index < best)) {
      bestD = d;
      best = p.index;
    }
  }
  return best;
}

int TIEQuantizer::GetRGBIndex(TRGB c) {
  switch (fMethod) {
    case iqmGrayScale:
      return fSQValues[static_cast<size_t>(GreyOf(c))];
    case iqmHistogram:
      return fHist->lut[static_cast<size_t>(Index15(c))];
    case iqmExact:
    case iqmPalette: {
      if (fSQKeys.empty()) return 0;
      uint32_t key = Key24(c) + 1;
      for (size_t s = SlotOf(key); fSQKeys[s]; s = (s + 1) & (kExactSlots - 1))
        if (fSQKeys[s] == key) return fSQValues[s];
      break;  // not a colour of the palette: the nearest entry
    }
    case iqmNeural:
      break;
  }
  return NearestEntry(c);
}

void TIEQuantizer::MapRow(const TRGB* src, uint8_t* dst, int width) {
  if (width <= 0) return;
  switch (fMethod) {
    case iqmGrayScale:
      for (int x = 0; x < width; ++x) dst[x] = fSQValues[static_cast<size_t>(GreyOf(src[x]))];
      return;
    case iqmHistogram: {
      const uint8_t* lut = fHist->lut.data();
      for (int x = 0; x < width; ++x) dst[x] = lut[Index15(src[x])];
      return;
    }
    default:
      break;
  }
  if (!fSQKeys.empty()) {
    // Exact and palette methods: the table lookup inline; only a colour the palette lacks goes
    // to the nearest-entry search.
    const uint32_t* const keys = fSQKeys.data();
    const uint8_t* const values = fSQValues.data();
    for (int x = 0; x < width; ++x) {
      const uint32_t key = Key24(src[x]) + 1;
      size_t s = SlotOf(key);
      while (keys[s] != key && keys[s] != 0) s = (s + 1) & (kExactSlots - 1);
      dst[x] = static_cast<uint8_t>(keys[s] ? values[s] : NearestEntry(src[x]));
    }
    return;
  }
  // Runs of one colour are common; remember the previous answer.
  TRGB last = src[0];
  int lastIndex = GetRGBIndex(last);
  for (int x = 0; x < width; ++x) {
    if (!(src[x] == last)) {
      last = src[x];
      lastIndex = GetRGBIndex(last);
    }
    dst[x] = static_cast<uint8_t>(lastIndex);
  }
}
