#include "proc/registration/channel_registration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/iecpu.h"
#include "platform/ieexception.h"

namespace {

// ---- tunables, each explained where it is used

constexpr double kDefaultMaxShiftFraction = 0.15;
constexpr double kBorderMarginFraction = 0.06;
// Edges above this percentile of a picture's strengths count alike. Lower (0.90) flattens the few thin
// structures some pictures are made of (masts against the sky) into their grain; higher (0.97) lets a
// plate's fixed scratches and dust outweigh its content. The test set registers best from 0.93 to 0.95.
constexpr double kEdgeClipPercentile = 0.94;
constexpr int kFlatEdgeStrength = 6;
constexpr int kCoarseSideTarget = 90;
constexpr int kFinestStoredLevel = 2;
constexpr int kMinStoredSide = 48;
constexpr int64_t kMostStoredPixels = 1 << 18;
constexpr int kRefineRadius = 2;
constexpr int kCandidates = 4;
constexpr double kKeepFraction = 0.7;
constexpr int kTileSide = 128;
// Tiles compared per step, the most detailed ones: at half resolution enough to cover a picture of a
// megapixel whole (a larger one has detail enough in these), at full resolution more, since there
// grain weighs more against the content.
constexpr size_t kMaxHalfTiles = 16;
constexpr size_t kMaxFullTiles = 40;
constexpr int kMaxRecentres = 3;
constexpr int kLocalMeanRadius = 4;
constexpr double kFullLevelAgreement = 1.0;
constexpr double kMinPeak = 0.02;
constexpr double kMinConfidence = 0.04;

// A small 8-bit picture owned by the registration: a pyramid level, an edge map or a tile.
struct Gray8 {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  Gray8() = default;
  Gray8(int width, int height) : w(width), h(height), px(static_cast<size_t>(width) * height) {}
  uint8_t* Row(int y) { return px.data() + static_cast<size_t>(y) * w; }
  const uint8_t* Row(int y) const { return px.data() + static_cast<size_t>(y) * w; }
};

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int W() const { return x1 - x0; }
  int H() const { return y1 - y0; }
};

// ---- reading planes

// Bytes per pixel and the byte of the plane's channel within a pixel.
struct PlaneLayout {
  int step;
  int offset;
};

PlaneLayout LayoutOf(const TIEChannelPlane& p) {
  switch (p.Bitmap->PixelFormat()) {
    case ie8g:
      return {1, 0};
    case ie24RGB:  // b, g, r: channel c is byte 2 - c
      return {3, 2 - static_cast<int>(p.Channel)};
    case ie32RGB:
      return {4, 2 - static_cast<int>(p.Channel)};
    default:
      throw EIEException("Channel registration reads ie8g, ie24RGB or ie32RGB bitmaps only");
  }
}

int PlaneHeight(const TIEChannelPlane& p) { return p.Height < 0 ? p.Bitmap->Height() - p.Top : p.Height; }

void CheckPlane(const TIEChannelPlane& p) {
  if (!p.Bitmap) throw EIEException("Channel registration needs three bitmaps");
  LayoutOf(p);
  if (p.Top < 0 || PlaneHeight(p) < 0 || p.Top + PlaneHeight(p) > p.Bitmap->Height())
    throw EIEException("Channel plane rows lie outside its bitmap");
}

// Copies the w x h rectangle at (x, y) of a plane into out; the rectangle lies inside the plane.
void ReadPlaneRect(const TIEChannelPlane& p, int x, int y, int w, int h, Gray8& out) {
  const PlaneLayout l = LayoutOf(p);
  out = Gray8(w, h);
  for (int r = 0; r < h; ++r) {
    const uint8_t* src = p.Bitmap->Scanline(p.Top + y + r) + static_cast<size_t>(x) * l.step + l.offset;
    uint8_t* dst = out.Row(r);
    if (l.step == 1) {
      std::memcpy(dst, src, static_cast<size_t>(w));
    } else {
      for (int i = 0; i < w; ++i) dst[i] = src[static_cast<size_t>(i) * l.step];
    }
  }
}

// Block averages are taken in two steps: the s source rows of a block row are added byte by byte
// (every channel of a colour row at once, in a loop the compiler runs on many bytes at a time), then
// each output pixel adds the s sums of its channel along the row. Reading a pixel's three bytes apart
// for every block would cost several times more.
// Compiled twice, for AVX2 and for any processor; the processor is asked on first use (platform/iecpu.h).
__attribute__((always_inline)) inline void AddRowBytesLoop(const uint8_t* __restrict src, size_t n,
                                                           uint16_t* __restrict acc) {
  for (size_t i = 0; i < n; ++i) acc[i] = static_cast<uint16_t>(acc[i] + src[i]);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void AddRowBytesAvx2(const uint8_t* __restrict src, size_t n,
                                                     uint16_t* __restrict acc) {
  AddRowBytesLoop(src, n, acc);
}
#endif
void AddRowBytes(const uint8_t* __restrict src, size_t n, uint16_t* __restrict acc) {
#if defined(__x86_64__)
  static const bool avx2 = IECpuHasAvx2();
  if (avx2) return AddRowBytesAvx2(src, n, acc);
#endif
  AddRowBytesLoop(src, n, acc);
}

// The averages of the blocks of one channel: byte `offset` of every Step-byte pixel, s pixels a block,
// from the column sums in acc.
template <int Step>
void BlockAverages(const uint16_t* acc, int offset, int s, int shift, int outW, uint8_t* out) {
  const unsigned round = (1u << (2 * shift)) / 2;
  for (int x = 0; x < outW; ++x) {
    const uint16_t* p = acc + static_cast<size_t>(x) * s * Step + offset;
    unsigned sum = 0;
    for (int k = 0; k < s; ++k) sum += p[k * Step];
    out[x] = static_cast<uint8_t>((sum + round) >> (2 * shift));
  }
}

void BlockAverages(const uint16_t* acc, const PlaneLayout& l, int s, int shift, int outW, uint8_t* out) {
  if (l.step == 1) BlockAverages<1>(acc, l.offset, s, shift, outW, out);
  if (l.step == 3) BlockAverages<3>(acc, l.offset, s, shift, outW, out);
  if (l.step == 4) BlockAverages<4>(acc, l.offset, s, shift, outW, out);
}

// Averages blocks of 2^shift x 2^shift pixels of every plane into out[c] (allocated by the caller),
// output rows y0 to y1. Planes that share a bitmap and its rows (the channels of one colour picture)
// are read together, so the source is read once whatever its layout; only one row of a bitmap is held
// at a time.
bool ReduceRows(const TIEChannelPlanes& planes, int shift, std::array<Gray8, 3>& out, int y0, int y1,
                TIEWorkMeter meter, bool reports) {
  const int s = 1 << shift, outW = out[0].w;
  // The planes read together, each group once over the rows.
  std::vector<std::vector<int>> groups;
  std::array<bool, 3> done{};
  for (int first = 0; first < 3; ++first) {
    if (done[first]) continue;
    std::vector<int> group;
    for (int c = first; c < 3; ++c) {
      if (!done[c] && planes[c].Bitmap == planes[first].Bitmap && planes[c].Top == planes[first].Top) {
        group.push_back(c);
        done[c] = true;
      }
    }
    groups.push_back(std::move(group));
  }
  const int64_t rowsToDo = int64_t(groups.size()) * (y1 - y0);
  int64_t rowsDone = 0;
  for (const std::vector<int>& group : groups) {
    const int first = group.front();
    const size_t bytes = static_cast<size_t>(outW) * s * LayoutOf(planes[first]).step;
    std::vector<uint16_t> acc(bytes);
    for (int y = y0; y < y1; ++y) {
      if (meter.Stopped()) return false;
      std::fill(acc.begin(), acc.end(), 0);
      for (int k = 0; k < s; ++k)
        AddRowBytes(planes[first].Bitmap->Scanline(planes[first].Top + y * s + k), bytes, acc.data());
      for (int c : group) BlockAverages(acc.data(), LayoutOf(planes[c]), s, shift, outW, out[c].Row(y));
      if (reports) meter.Report(++rowsDone, rowsToDo);
    }
  }
  return true;
}

// The planes reduced to level `shift`. Bitmaps held in memory are read by two threads, each taking half
// of the rows; a bitmap kept in a temporary file maps one row at a time and is read by one. Progress is
// reported by the calling thread; false when the hooks asked to stop.
bool ReducePlanes(const TIEChannelPlanes& planes, int shift, std::array<Gray8, 3>& out, bool threads,
                  const TIEWorkMeter& meter) {
  const int outW = planes[0].Bitmap->Width() >> shift, outH = PlaneHeight(planes[0]) >> shift;
  for (auto& g : out) g = Gray8(outW, outH);
  for (const TIEChannelPlane& p : planes)
    if (p.Bitmap->Location() != ieMemory) threads = false;
  if (!threads || outH < 2) return ReduceRows(planes, shift, out, 0, outH, meter, true);
  bool helperDone = true;
  std::thread helper([&] { helperDone = ReduceRows(planes, shift, out, 0, outH / 2, meter, false); });
  const bool done = ReduceRows(planes, shift, out, outH / 2, outH, meter, true);
  helper.join();
  return done && helperDone;
}

Gray8 HalfSize(const Gray8& g) {
  Gray8 out(g.w / 2, g.h / 2);
  for (int y = 0; y < out.h; ++y) {
    const uint8_t* a = g.Row(2 * y);
    const uint8_t* b = g.Row(2 * y + 1);
    uint8_t* d = out.Row(y);
    for (int x = 0; x < out.w; ++x)
      d[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
  }
  return out;
}

// The median of nine for n pixels of a row, from the rows above, at and below (each starting one pixel
// left of the first output): the classic 19-exchange network, written on whole rows so that the
// compiler runs it on many pixels at once.
void MedianRow(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
               uint8_t* __restrict out, int n) {
  for (int x = 0; x < n; ++x) {
    uint8_t p0 = a[x], p1 = a[x + 1], p2 = a[x + 2], p3 = b[x], p4 = b[x + 1], p5 = b[x + 2], p6 = c[x],
            p7 = c[x + 1], p8 = c[x + 2];
    auto sort2 = [](uint8_t& lo, uint8_t& hi) {
      const uint8_t l = std::min(lo, hi), h = std::max(lo, hi);
      lo = l;
      hi = h;
    };
    sort2(p1, p2), sort2(p4, p5), sort2(p7, p8), sort2(p0, p1), sort2(p3, p4), sort2(p6, p7), sort2(p1, p2);
    sort2(p4, p5), sort2(p7, p8), sort2(p0, p3), sort2(p5, p8), sort2(p4, p7), sort2(p3, p6), sort2(p1, p4);
    sort2(p2, p5), sort2(p4, p7), sort2(p4, p2), sort2(p6, p4), sort2(p4, p2);
    out[x] = p4;
  }
}

// The median of each 3 x 3 neighbourhood (the outermost pixels kept). Scratches and dust are thin and
// small against the content: at the finest stored level a scratch is a line one pixel wide and a speck
// of dust a dot, which the median removes, while the content's edges stay where they are.
void Median3x3(Gray8& g) {
  if (g.w < 3 || g.h < 3) return;
  std::vector<uint8_t> above(g.Row(0), g.Row(0) + g.w), here(static_cast<size_t>(g.w)),
      out(static_cast<size_t>(g.w));
  for (int y = 1; y + 1 < g.h; ++y) {
    std::copy(g.Row(y), g.Row(y) + g.w, here.begin());
    MedianRow(above.data(), here.data(), g.Row(y + 1), out.data() + 1, g.w - 2);
    std::copy(out.begin() + 1, out.end() - 1, g.Row(y) + 1);
    above.swap(here);
  }
}

// ---- edge maps
//
// Matching compares edge strength (the Sobel gradient magnitude), not brightness: it is the same for a
// channel whatever its exposure, contrast or gamma, and whatever the sign of its contrast against
// another channel (a red robe is light in the red plate and dark in the blue one). Strengths are clipped
// at a high percentile of the picture, so that a few very strong edges (a plate's border, a scratch)
// weigh no more than the many edges of the content.

constexpr int kMaxSobel = 4 * 255 * 2;
using EdgeHistogram = std::vector<uint64_t>;

// The edge strengths of one row (y from 1 to h - 2) for x from 1 to w - 2, into m[0..w-3]; a loop
// of plain arithmetic on whole rows, which the compiler runs on many pixels at once.
void SobelRow(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
              uint16_t* __restrict m, int n) {
  for (int x = 0; x < n; ++x) {
    const int gx = (a[x + 2] + 2 * b[x + 2] + c[x + 2]) - (a[x] + 2 * b[x] + c[x]);
    const int gy = (c[x] + 2 * c[x + 1] + c[x + 2]) - (a[x] + 2 * a[x + 1] + a[x + 2]);
    m[x] = static_cast<uint16_t>(std::abs(gx) + std::abs(gy));
  }
}

// Calls f(y, strengths) for every row that has neighbours above and below; strengths[i] belongs to
// pixel x = i + 1.
template <typename F>
void ForEachSobelRow(const Gray8& g, F f) {
  if (g.w < 3) return;
  std::vector<uint16_t> m(static_cast<size_t>(g.w - 2));
  for (int y = 1; y + 1 < g.h; ++y) {
    SobelRow(g.Row(y - 1), g.Row(y), g.Row(y + 1), m.data(), g.w - 2);
    f(y, m.data());
  }
}

void AddEdgeHistogram(const Gray8& g, EdgeHistogram& hist) {
  hist.resize(kMaxSobel + 1);
  ForEachSobelRow(g, [&](int, const uint16_t* m) {
    for (int i = 0; i + 2 < g.w; ++i) ++hist[m[i]];
  });
}

int EdgePercentile(const EdgeHistogram& hist, double fraction) {
  uint64_t total = 0;
  for (uint64_t n : hist) total += n;
  const auto want = static_cast<uint64_t>(fraction * static_cast<double>(total));
  uint64_t seen = 0;
  for (size_t v = 0; v < hist.size(); ++v) {
    seen += hist[v];
    if (seen > want) return static_cast<int>(v);
  }
  return static_cast<int>(hist.size()) - 1;
}

// The table that scales edge strengths so that clip and above read 255.
std::vector<uint8_t> ClipTable(int clip) {
  clip = std::max(clip, 1);
  std::vector<uint8_t> lut(kMaxSobel + 1);
  for (int v = 0; v <= kMaxSobel; ++v)
    lut[static_cast<size_t>(v)] = static_cast<uint8_t>(std::min(v, clip) * 255 / clip);
  return lut;
}

// Edge strength of g scaled so that clip and above read 255; the outermost pixels read 0.
Gray8 EdgeMap(const Gray8& g, int clip) {
  const std::vector<uint8_t> lut = ClipTable(clip);
  Gray8 out(g.w, g.h);
  ForEachSobelRow(g, [&](int y, const uint16_t* m) {
    uint8_t* row = out.Row(y) + 1;
    for (int i = 0; i + 2 < g.w; ++i) row[i] = lut[m[i]];
  });
  return out;
}

// The edge map of a small picture (a tile) clipped at its own percentile: the strengths are found once
// and kept, where a stored level finds them twice so as not to hold them.
Gray8 ClippedEdgeMap(const Gray8& g, double percentile) {
  Gray8 out(g.w, g.h);
  if (g.w < 3 || g.h < 3) return out;
  const int n = g.w - 2;
  std::vector<uint16_t> strengths(static_cast<size_t>(n) * (g.h - 2));
  std::vector<uint32_t> hist(kMaxSobel + 1, 0);
  ForEachSobelRow(g, [&](int y, const uint16_t* m) {
    std::copy(m, m + n, strengths.begin() + static_cast<ptrdiff_t>(y - 1) * n);
    for (int i = 0; i < n; ++i) ++hist[m[i]];
  });
  const auto want = static_cast<uint64_t>(percentile * static_cast<double>(strengths.size()));
  uint64_t seen = 0;
  int clip = kMaxSobel;
  for (int v = 0; v <= kMaxSobel; ++v) {
    seen += hist[static_cast<size_t>(v)];
    if (seen > want) {
      clip = v;
      break;
    }
  }
  const std::vector<uint8_t> lut = ClipTable(clip);
  for (int y = 1; y + 1 < g.h; ++y) {
    const uint16_t* m = strengths.data() + static_cast<size_t>(y - 1) * n;
    uint8_t* row = out.Row(y) + 1;
    for (int i = 0; i < n; ++i) row[i] = lut[m[i]];
  }
  return out;
}

// Takes the local mean (a box of 2 * radius + 1 pixels a side) out of an edge map, stored as
// (edge - mean) / 2 + 128 so that it stays in a byte without clipping; correlation ignores the offset.
// Without it the regions dense in edges (the textured part of a picture against its smooth sky) make
// the correlation fall off slowly around every match, and such a slope next to a true match shifts its
// peak; a JPEG with 4:2:0 colour makes such slopes, because each channel's finest detail is the luma's
// and so holds the other channels at their own places.
void RemoveLocalMean(Gray8& g, int radius) {
  if (g.w == 0 || g.h == 0) return;
  // Column sums over the window of rows, updated as the window moves down. Rows are rewritten in
  // place, so the original of each row is kept until the window has left it.
  std::vector<uint32_t> col(static_cast<size_t>(g.w), 0), prefix(static_cast<size_t>(g.w) + 1);
  const int kept = radius + 2;
  Gray8 originals(g.w, kept);
  const int most = (2 * radius + 1) * (2 * radius + 1);
  std::vector<float> inverse(static_cast<size_t>(most) + 1, 0.f);
  for (int n = 1; n <= most; ++n) inverse[static_cast<size_t>(n)] = 1.f / static_cast<float>(n);
  for (int y = 0; y <= std::min(g.h - 1, radius); ++y)
    for (int x = 0; x < g.w; ++x) col[static_cast<size_t>(x)] += g.Row(y)[x];
  for (int y = 0; y < g.h; ++y) {
    if (y > 0) {
      const int add = y + radius, drop = y - radius - 1;
      if (add < g.h)
        for (int x = 0; x < g.w; ++x) col[static_cast<size_t>(x)] += g.Row(add)[x];
      if (drop >= 0)
        for (int x = 0; x < g.w; ++x) col[static_cast<size_t>(x)] -= originals.Row(drop % kept)[x];
    }
    uint8_t* in = originals.Row(y % kept);
    std::copy(g.Row(y), g.Row(y) + g.w, in);
    const int rows = std::min(g.h - 1, y + radius) - std::max(0, y - radius) + 1;
    // prefix[i] = col[0] + ... + col[i - 1]; the window's sum is a difference of two of them.
    prefix[0] = 0;
    for (int x = 0; x < g.w; ++x)
      prefix[static_cast<size_t>(x) + 1] = prefix[static_cast<size_t>(x)] + col[static_cast<size_t>(x)];
    uint8_t* out = g.Row(y);
    auto put = [&](int x, int lo, int hi) {  // window columns lo .. hi - 1
      const uint32_t sum = prefix[static_cast<size_t>(hi)] - prefix[static_cast<size_t>(lo)];
      const int mean =
          static_cast<int>(static_cast<float>(sum) * inverse[static_cast<size_t>(rows * (hi - lo))]);
      out[x] = static_cast<uint8_t>((in[x] - mean + 256) / 2);
    };
    const int inner0 = std::min(radius, g.w), inner1 = std::max(inner0, g.w - radius);
    for (int x = 0; x < inner0; ++x) put(x, 0, std::min(g.w, x + radius + 1));
    const float inv = inverse[static_cast<size_t>(rows * (2 * radius + 1))];
    const uint32_t* pre = prefix.data();
    for (int x = inner0; x < inner1; ++x) {
      const int mean = static_cast<int>(static_cast<float>(pre[x + radius + 1] - pre[x - radius]) * inv);
      out[x] = static_cast<uint8_t>((in[x] - mean + 256) / 2);
    }
    for (int x = inner1; x < g.w; ++x) put(x, std::max(0, x - radius), g.w);
  }
}

// ---- scoring shifts

// One pair of areas compared: w x h pixels of a reference edge map, and the moving edge map at the
// place that matches the reference's first pixel under the first shift searched. Shift (i, j) of the
// search compares ref with mov moved i pixels right and j down from there.
struct Block {
  const uint8_t* ref;
  ptrdiff_t refStride;
  const uint8_t* mov;
  ptrdiff_t movStride;
  int w, h;
};

struct RowSums {
  uint64_t rm = 0, m = 0, mm = 0;
};

// The hot loop of the search: products and sums of one row pair. The bytes are multiplied as 16-bit
// numbers into 32-bit sums, which processors do sixteen at a time (a pair of products per 32-bit lane);
// rows are taken in parts short enough that those sums cannot overflow.
__attribute__((always_inline)) inline void CorrelateRowLoop(const uint8_t* r, const uint8_t* m, int n,
                                                            RowSums& s) {
  constexpr int kPart = 16384;  // 2 * 255 * 255 * kPart / 2 < 2^31
  for (int start = 0; start < n; start += kPart) {
    const int end = std::min(n, start + kPart);
    int32_t rm = 0, sm = 0, mm = 0;
    for (int i = start; i < end; ++i) {
      const int16_t mv = m[i], rv = r[i];
      rm += rv * mv;
      sm += mv;
      mm += mv * mv;
    }
    s.rm += static_cast<uint64_t>(rm);
    s.m += static_cast<uint64_t>(sm);
    s.mm += static_cast<uint64_t>(mm);
  }
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void CorrelateRowAvx2(const uint8_t* r, const uint8_t* m, int n, RowSums& s) {
  CorrelateRowLoop(r, m, n, s);
}
#endif
void CorrelateRow(const uint8_t* r, const uint8_t* m, int n, RowSums& s) {
#if defined(__x86_64__)
  static const bool avx2 = IECpuHasAvx2();
  if (avx2) return CorrelateRowAvx2(r, m, n, s);
#endif
  CorrelateRowLoop(r, m, n, s);
}

// The sums that normalised cross-correlation needs, over some of the blocks: of the reference (n, sr,
// srr, which do not depend on the shift) and, for every shift, of the moving areas and the products.
struct ShiftSums {
  double n = 0, sr = 0, srr = 0;
  std::vector<RowSums> at;  // at[j * span + i]

  void Add(const ShiftSums& o) {
    n += o.n, sr += o.sr, srr += o.srr;
    for (size_t k = 0; k < at.size(); ++k) {
      at[k].rm += o.at[k].rm;
      at[k].m += o.at[k].m;
      at[k].mm += o.at[k].mm;
    }
  }

  // scores[j * span + i]; a flat moving area scores 0.
  std::vector<double> Scores() const {
    const double varR = n * srr - sr * sr;
    std::vector<double> scores(at.size(), 0.0);
    for (size_t k = 0; k < at.size(); ++k) {
      const double sm = static_cast<double>(at[k].m);
      const double varM = n * static_cast<double>(at[k].mm) - sm * sm;
      const double cov = n * static_cast<double>(at[k].rm) - sr * sm;
      if (varR > 0 && varM > 0) scores[k] = cov / std::sqrt(varR * varM);
    }
    return scores;
  }
};

// The sums of one block for every shift of a span x span square.
ShiftSums SumShifts(const Block& b, int span) {
  ShiftSums s;
  for (int y = 0; y < b.h; ++y) {
    const uint8_t* r = b.ref + y * b.refStride;
    for (int x = 0; x < b.w; ++x) {
      s.sr += r[x];
      s.srr += static_cast<double>(r[x]) * r[x];
    }
  }
  s.n = static_cast<double>(b.w) * b.h;
  s.at.resize(static_cast<size_t>(span) * span);
  for (int j = 0; j < span; ++j)
    for (int i = 0; i < span; ++i)
      for (int y = 0; y < b.h; ++y)
        CorrelateRow(b.ref + y * b.refStride, b.mov + (y + j) * b.movStride + i, b.w,
                     s.at[static_cast<size_t>(j) * span + i]);
  return s;
}

// Normalised cross-correlation of the reference areas with the moving areas for every shift of a
// span x span square; scores[j * span + i].
std::vector<double> ScoreShifts(const std::vector<Block>& blocks, int span) {
  ShiftSums total;
  total.at.resize(static_cast<size_t>(span) * span);
  for (const Block& b : blocks) total.Add(SumShifts(b, span));
  return total.Scores();
}

struct Peak {
  int i = 0, j = 0;
  double score = -2;
};

Peak BestOf(const std::vector<double>& scores, int span) {
  Peak p;
  for (int j = 0; j < span; ++j)
    for (int i = 0; i < span; ++i)
      if (scores[static_cast<size_t>(j) * span + i] > p.score)
        p = {i, j, scores[static_cast<size_t>(j) * span + i]};
  return p;
}

// The strongest local maxima, best first, each at least `apart` shifts from the ones before it.
std::vector<Peak> LocalMaxima(const std::vector<double>& scores, int span, int apart, int count) {
  std::vector<Peak> all;
  auto at = [&](int i, int j) { return scores[static_cast<size_t>(j) * span + i]; };
  for (int j = 0; j < span; ++j) {
    for (int i = 0; i < span; ++i) {
      bool isMax = true;
      for (int dj = -1; dj <= 1 && isMax; ++dj)
        for (int di = -1; di <= 1 && isMax; ++di) {
          const int ii = i + di, jj = j + dj;
          if ((di || dj) && ii >= 0 && jj >= 0 && ii < span && jj < span && at(ii, jj) > at(i, j))
            isMax = false;
        }
      if (isMax) all.push_back({i, j, at(i, j)});
    }
  }
  std::sort(all.begin(), all.end(), [](const Peak& a, const Peak& b) { return a.score > b.score; });
  std::vector<Peak> kept;
  for (const Peak& p : all) {
    bool far = true;
    for (const Peak& k : kept)
      if (std::max(std::abs(p.i - k.i), std::abs(p.j - k.j)) <= apart) far = false;
    if (far) kept.push_back(p);
    if (static_cast<int>(kept.size()) == count) break;
  }
  return kept;
}

// The offset of a parabola's vertex through three equally spaced scores, within half a step.
double ParabolaVertex(double before, double at, double after) {
  const double curve = before - 2 * at + after;
  if (curve >= 0) return 0;
  return std::clamp(0.5 * (before - after) / curve, -0.5, 0.5);
}

struct ShiftEstimate {
  int x = 0, y = 0;       // integer shift of the moving plane's content relative to the reference
  double fx = 0, fy = 0;  // the same to a fraction of a pixel
  double score = 0;
  bool found = false;
};

ShiftEstimate EstimateAt(const std::vector<double>& scores, int span, const Peak& p, int r);

// The best shift of a score square centred on (cx, cy), to a fraction of a pixel.
ShiftEstimate EstimateFrom(const std::vector<double>& scores, int span, int cx, int cy, int r) {
  ShiftEstimate e = EstimateAt(scores, span, BestOf(scores, span), r);
  e.x += cx, e.y += cy, e.fx += cx, e.fy += cy;
  return e;
}

// The estimate at one given peak of a score square centred on shift 0.
ShiftEstimate EstimateAt(const std::vector<double>& scores, int span, const Peak& p, int r) {
  ShiftEstimate e;
  e.x = p.i - r;
  e.y = p.j - r;
  e.score = p.score;
  e.found = true;
  auto at = [&](int i, int j) { return scores[static_cast<size_t>(j) * span + i]; };
  e.fx =
      e.x + (p.i > 0 && p.i + 1 < span ? ParabolaVertex(at(p.i - 1, p.j), p.score, at(p.i + 1, p.j)) : 0.0);
  e.fy =
      e.y + (p.j > 0 && p.j + 1 < span ? ParabolaVertex(at(p.i, p.j - 1), p.score, at(p.i, p.j + 1)) : 0.0);
  return e;
}

bool OnRim(const ShiftEstimate& e, int cx, int cy, int r) {
  return std::abs(e.x - cx) == r || std::abs(e.y - cy) == r;
}

// The part of the reference's interior whose match lies inside the moving picture (minus `margin`
// pixels at its edge) for every shift within r of (cx, cy).
Rect SearchWindow(const Rect& interior, int w, int h, int cx, int cy, int r, int margin) {
  Rect win;
  win.x0 = std::max(interior.x0, margin + r - cx);
  win.y0 = std::max(interior.y0, margin + r - cy);
  win.x1 = std::min(interior.x1, w - margin - cx - r);
  win.y1 = std::min(interior.y1, h - margin - cy - r);
  return win;
}

// The reference's interior at a level: a plate's border, ragged edge or the scanner's frame lies near
// the picture's edge and does not move with the content, so it is left out of what is compared.
Rect Interior(int w, int h) {
  const int mx = static_cast<int>(std::ceil(w * kBorderMarginFraction));
  const int my = static_cast<int>(std::ceil(h * kBorderMarginFraction));
  return {mx, my, w - mx, h - my};
}

// ---- the pyramid of one plane

struct PlanePyramid {
  std::vector<Gray8> edges;  // edges[k]: level firstLevel + k
  int flatStrength = 0;      // the 99th percentile of the finest stored level's edge strength
};

// Builds the edge maps of levels first..coarsest from the plane's reduced picture at level first.
// Each level's picture is dropped as soon as its edge map and the next level exist.
PlanePyramid BuildPyramid(Gray8 level, int levels) {
  PlanePyramid p;
  Median3x3(level);
  for (int k = 0; k < levels; ++k) {
    // Two passes of the gradient (a histogram, then the map) rather than a picture of 16-bit strengths:
    // the levels are to stay a small fraction of a channel.
    EdgeHistogram hist;
    AddEdgeHistogram(level, hist);
    if (k == 0) p.flatStrength = EdgePercentile(hist, 0.99);
    p.edges.push_back(EdgeMap(level, EdgePercentile(hist, kEdgeClipPercentile)));
    RemoveLocalMean(p.edges.back(), kLocalMeanRadius);
    if (k + 1 < levels) level = HalfSize(level);
  }
  return p;
}

// Scores every shift within r of (cx, cy) of mov against ref at one level.
bool ScoreAround(const Gray8& ref, const Gray8& mov, int cx, int cy, int r, std::vector<double>& scores) {
  const Rect win = SearchWindow(Interior(ref.w, ref.h), mov.w, mov.h, cx, cy, r, 0);
  if (win.W() < 4 || win.H() < 4) return false;
  Block b{
      ref.Row(win.y0) + win.x0, ref.w, mov.Row(win.y0 + cy - r) + win.x0 + cx - r, mov.w, win.W(), win.H()};
  scores = ScoreShifts({b}, 2 * r + 1);
  return true;
}

// Refines a shift at one level by a small search around it, moving the search while the best shift
// lies on its rim (the estimate from the coarser level was off by more than the radius).
ShiftEstimate RefineAt(const Gray8& ref, const Gray8& mov, int cx, int cy) {
  ShiftEstimate e;
  std::vector<double> scores;
  for (int round = 0; round <= kMaxRecentres; ++round) {
    if (!ScoreAround(ref, mov, cx, cy, kRefineRadius, scores)) return e;
    e = EstimateFrom(scores, 2 * kRefineRadius + 1, cx, cy, kRefineRadius);
    if (!OnRim(e, cx, cy, kRefineRadius)) break;
    cx = e.x;
    cy = e.y;
  }
  return e;
}

// ---- refinement on tiles at the finest levels
//
// The stored pyramid stops a few levels above full resolution (so that it stays a small fraction of
// one channel); the last steps compare tiles read from the planes where both channels have most
// detail, at half and then at full resolution, within a few pixels of the estimate.

// Copies the w x h rectangle at (x, y) of a plane reduced to `level` (blocks of 2^level averaged).
void ReadPlaneRectAt(const TIEChannelPlane& p, int level, int x, int y, int w, int h, Gray8& out) {
  if (level == 0) {
    ReadPlaneRect(p, x, y, w, h, out);
    return;
  }
  const int s = 1 << level;
  const PlaneLayout l = LayoutOf(p);
  out = Gray8(w, h);
  const size_t bytes = static_cast<size_t>(w) * s * l.step;
  std::vector<uint16_t> acc(bytes);
  for (int r = 0; r < h; ++r) {
    std::fill(acc.begin(), acc.end(), 0);
    for (int k = 0; k < s; ++k)
      AddRowBytes(p.Bitmap->Scanline(p.Top + (y + r) * s + k) + static_cast<size_t>(x) * s * l.step, bytes,
                  acc.data());
    BlockAverages(acc.data(), l, s, level, w, out.Row(r));
  }
}

struct TileRefiner {
  const TIEChannelPlane& refPlane;
  const TIEChannelPlane& movPlane;
  const Gray8& refEdges;  // the finest stored level, to pick tiles with detail
  const Gray8& movEdges;
  int storedLevel;         // of refEdges
  std::mutex& sourceLock;  // planes may share one bitmap, whose rows are read one at a time

  // The best shift at `level` within r of (cx, cy), following the best while it lies on the rim.
  ShiftEstimate Refine(int level, int cx, int cy, int r) const {
    ShiftEstimate e;
    for (int round = 0; round <= kMaxRecentres; ++round) {
      std::vector<double> scores;
      if (!ScoreTiles(level, cx, cy, r, scores)) return e;
      e = EstimateFrom(scores, 2 * r + 1, cx, cy, r);
      if (!OnRim(e, cx, cy, r)) break;
      cx = e.x;
      cy = e.y;
    }
    return e;
  }

  std::vector<Rect> PickTiles(int level, int cx, int cy, int r) const {
    const int w = refPlane.Bitmap->Width() >> level, h = PlaneHeight(refPlane) >> level;
    const Rect win = SearchWindow(Interior(w, h), w, h, cx, cy, r, 1);
    if (win.W() < 8 || win.H() < 8) return {};
    const int tw = std::min(kTileSide, win.W()), th = std::min(kTileSide, win.H());
    struct Scored {
      Rect tile;
      uint64_t detail;
    };
    std::vector<Scored> tiles;
    const int up = storedLevel - level;
    for (int y = win.y0; y + th <= win.y1; y += th) {
      for (int x = win.x0; x + tw <= win.x1; x += tw) {
        const Rect t{x, y, x + tw, y + th};
        tiles.push_back({t, std::min(Detail(refEdges, t, 0, 0, up), Detail(movEdges, t, cx, cy, up))});
      }
    }
    std::sort(tiles.begin(), tiles.end(),
              [](const Scored& a, const Scored& b) { return a.detail > b.detail; });
    const size_t most = level == 0 ? kMaxFullTiles : kMaxHalfTiles;
    if (tiles.size() > most) tiles.resize(most);
    std::vector<Rect> out;
    for (const Scored& s : tiles) out.push_back(s.tile);
    return out;
  }

  // Sum of edge strength of the stored level under a rectangle moved by (dx, dy), both given `up`
  // levels finer than the stored one.
  static uint64_t Detail(const Gray8& edges, const Rect& t, int dx, int dy, int up) {
    const int x0 = std::clamp((t.x0 + dx) >> up, 0, edges.w), x1 = std::clamp((t.x1 + dx) >> up, 0, edges.w);
    const int y0 = std::clamp((t.y0 + dy) >> up, 0, edges.h), y1 = std::clamp((t.y1 + dy) >> up, 0, edges.h);
    uint64_t sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) sum += edges.Row(y)[x];
    return sum;
  }

  // Scores every shift within r of (cx, cy) on the tiles. One tile is held at a time: its pixels
  // (with one extra around them for the gradient; in the moving plane grown by the search radius) are
  // read, turned into edge maps clipped at the tile's own percentile, and added to the sums.
  bool ScoreTiles(int level, int cx, int cy, int r, std::vector<double>& scores) const {
    const std::vector<Rect> tiles = PickTiles(level, cx, cy, r);
    if (tiles.empty()) return false;
    const int span = 2 * r + 1;
    ShiftSums total;
    total.at.resize(static_cast<size_t>(span) * span);
    Gray8 refPix, movPix;
    for (const Rect& t : tiles) {
      const Rect m{t.x0 + cx - r - 1, t.y0 + cy - r - 1, t.x1 + cx + r + 1, t.y1 + cy + r + 1};
      {
        std::lock_guard<std::mutex> hold(sourceLock);
        ReadPlaneRectAt(refPlane, level, t.x0 - 1, t.y0 - 1, t.W() + 2, t.H() + 2, refPix);
        ReadPlaneRectAt(movPlane, level, m.x0, m.y0, m.W(), m.H(), movPix);
      }
      const Gray8 refEdges = ClippedEdges(refPix), movEdges = ClippedEdges(movPix);
      total.Add(
          SumShifts({refEdges.Row(1) + 1, refEdges.w, movEdges.Row(1) + 1, movEdges.w, t.W(), t.H()}, span));
    }
    scores = total.Scores();
    return true;
  }

  static Gray8 ClippedEdges(const Gray8& pix) {
    Gray8 edges = ClippedEdgeMap(pix, kEdgeClipPercentile);
    RemoveLocalMean(edges, kLocalMeanRadius);
    return edges;
  }
};

// ---- one moving channel against the reference

struct ChannelResult {
  ShiftEstimate shift;
  double confidence = 0;
  std::string failure;
};

// A match followed from the coarse search down to finer levels.
struct Candidate {
  Peak coarse;
  ShiftEstimate at;  // at the finest level it was followed to
};

std::string Fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

ShiftEstimate Doubled(const ShiftEstimate& e) {
  ShiftEstimate d = e;
  d.x = static_cast<int>(std::lround(2 * e.fx));
  d.y = static_cast<int>(std::lround(2 * e.fy));
  d.fx = 2 * e.fx;
  d.fy = 2 * e.fy;
  return d;
}

// How far the chosen match stands out: its score against the best other candidate that did not lead to
// the same place, as (best - other) / (1 - other); with no such candidate, against the coarse search's
// runner-up.
double Confidence(const std::vector<Candidate>& sorted, const std::vector<Peak>& coarse) {
  const ShiftEstimate& best = sorted.front().at;
  double other = -1;
  for (size_t k = 1; k < sorted.size(); ++k) {
    const ShiftEstimate& e = sorted[k].at;
    if (std::abs(e.x - best.x) > 2 || std::abs(e.y - best.y) > 2) other = std::max(other, e.score);
  }
  double bestScore = best.score;
  if (other < -0.5) {
    if (coarse.size() < 2) return std::clamp(best.score, 0.0, 1.0);
    other = coarse[1].score;
    bestScore = coarse[0].score;
  }
  other = std::max(other, 0.0);
  return std::clamp((bestScore - other) / (1.0 - other), 0.0, 1.0);
}

// The finer estimate when it stays within `tolerance` pixels of the coarser one (doubled to the finer
// level), else the coarser one. Tiles at the finest levels can be pulled off: in a JPEG with 4:2:0
// colour a channel's finest detail is the luma's, which holds the other channels at their own places,
// and grain dominates the finest detail of a weak channel. The stored levels have settled the move to
// a fraction of their pixel, so a finer step that moves further is not believed.
ShiftEstimate Agreeing(const ShiftEstimate& fine, const ShiftEstimate& coarse, double tolerance) {
  if (fine.found && std::abs(fine.fx - coarse.fx) <= tolerance && std::abs(fine.fy - coarse.fy) <= tolerance)
    return fine;
  return coarse;
}

// The candidates worth following further, best first: those scoring at least kKeepFraction of the best,
// each at a place of its own.
std::vector<Candidate> Strongest(std::vector<Candidate> all) {
  std::sort(all.begin(), all.end(),
            [](const Candidate& a, const Candidate& b) { return a.at.score > b.at.score; });
  std::vector<Candidate> kept;
  for (const Candidate& c : all) {
    if (c.at.score < kKeepFraction * all.front().at.score) break;
    bool same = false;
    for (const Candidate& k : kept) same |= std::abs(k.at.x - c.at.x) <= 1 && std::abs(k.at.y - c.at.y) <= 1;
    if (!same) kept.push_back(c);
  }
  return kept;
}

struct Registrar {
  const TIEChannelPlanes& planes;
  std::array<PlanePyramid, 3>& pyramids;
  int firstLevel;   // level of edges[0]
  int coarseLevel;  // level searched over the whole range
  int maxShift;     // full resolution
  std::mutex& sourceLock;
  const TIEWorkMeter& meter;  // its stop request ends the search between levels

  ChannelResult Register(TIEChannel ref, TIEChannel mov) const {
    ChannelResult res;
    const std::vector<Gray8>& re = pyramids[ref].edges;
    const std::vector<Gray8>& me = pyramids[mov].edges;
    const int top = coarseLevel - firstLevel;
    // One step beyond the range, so that a move at the very limit is not on the rim.
    const int range = ((maxShift + (1 << coarseLevel) - 1) >> coarseLevel) + 1;
    const int span = 2 * range + 1;
    std::vector<double> scores;
    if (!ScoreAround(re[top], me[top], 0, 0, range, scores)) {
      res.failure = "the picture is too small for a search range of " + std::to_string(maxShift) + " pixels";
      return res;
    }
    // A few of the best coarse matches are followed down: a fixed border or a repeated pattern can
    // outscore the true match at a coarse level and lose at a finer one.
    const std::vector<Peak> peaks = LocalMaxima(scores, span, 2, kCandidates);
    std::vector<Candidate> candidates;
    for (const Peak& p : peaks) candidates.push_back({p, EstimateAt(scores, span, p, range)});
    for (int k = top - 1; k >= 0 && !candidates.empty(); --k) {
      if (meter.Stopped()) {
        res.failure = "stopped";
        return res;
      }
      std::vector<Candidate> next;
      for (const Candidate& c : candidates) {
        const ShiftEstimate e = RefineAt(re[k], me[k], Doubled(c.at).x, Doubled(c.at).y);
        if (e.found) next.push_back({c.coarse, e});
      }
      candidates = Strongest(std::move(next));
    }
    if (candidates.empty()) {
      res.failure = "the picture is too small for a search range of " + std::to_string(maxShift) + " pixels";
      return res;
    }
    auto byScore = [](const Candidate& a, const Candidate& b) { return a.at.score > b.at.score; };
    candidates = Strongest(std::move(candidates));

    if (meter.Stopped()) {
      res.failure = "stopped";
      return res;
    }
    TileRefiner tiles{planes[ref], planes[mov], re[0], me[0], firstLevel, sourceLock};
    int level = firstLevel;  // where the candidates were last compared
    if (firstLevel >= 2) {
      // The strong candidates meet again at half resolution, where grain and thin marks weigh least
      // against the detail of the content.
      std::vector<Candidate> half;
      for (const Candidate& c : candidates) {
        // From a stored level coarser than a quarter (a large picture) straight to half resolution:
        // tiles read at the levels between would cost more than all the rest, and the estimate of the
        // stored level, to a fraction of its pixel, lies within the search (which follows a best shift
        // on its rim) at half resolution.
        ShiftEstimate d = c.at;
        for (int k = firstLevel; k > 1; --k) d = Doubled(d);
        const ShiftEstimate e = tiles.Refine(1, d.x, d.y, kRefineRadius);
        if (e.found) half.push_back({c.coarse, e});
      }
      if (!half.empty()) {
        std::sort(half.begin(), half.end(), byScore);
        candidates = std::move(half);
        level = 1;
      }
    }
    const Candidate& chosen = candidates.front();
    res.confidence = Confidence(candidates, peaks);
    const Peak& origin = chosen.coarse;
    if (origin.i == 0 || origin.j == 0 || origin.i == span - 1 || origin.j == span - 1) {
      res.failure = "its best match lies beyond the search range (" + std::to_string(maxShift) +
                    " pixels): it is further out of register than that, or does not match";
      return res;
    }
    if (chosen.at.score < kMinPeak || res.confidence < kMinConfidence) {
      res.failure = "no move matches it clearly (correlation " + Fixed(chosen.at.score) + ", confidence " +
                    Fixed(res.confidence) + ")";
      return res;
    }
    ShiftEstimate e = chosen.at;
    for (int k = level; k > 0; --k) e = Doubled(e);
    res.shift = e;
    if (level == 1) {
      res.shift = Agreeing(tiles.Refine(0, e.x, e.y, kRefineRadius), e, kFullLevelAgreement);
    }
    return res;
  }
};

// Levels: the finest stored one (reduced straight from the planes) and the coarse one searched over the
// whole range, where the smaller side is about kCoarseSideTarget pixels. The finest stored level is a
// quarter of the side where the picture allows, coarser for large pictures, so that the stored levels
// of three channels stay a small fraction of one channel (at 12 megapixels an eighth of the side: a
// sixty-fourth of a channel each); the levels below it are compared on tiles.
void ChooseLevels(int w, int h, int& first, int& coarse) {
  const int minSide = std::min(w, h);
  auto fits = [&](int level) { return (minSide >> level) >= kMinStoredSide; };
  first = 0;
  while (first < kFinestStoredLevel && fits(first + 1)) ++first;
  // Up to 2^8 rows are added into 16-bit sums of bytes.
  while (static_cast<int64_t>(w >> first) * (h >> first) > kMostStoredPixels && fits(first + 1) && first < 8)
    ++first;
  coarse = first;
  while ((minSide >> (coarse + 1)) >= kCoarseSideTarget) ++coarse;
}

TIERegistration Fail(TIERegistration r, const std::string& why) {
  r.Ok = false;
  r.Failure = why;
  return r;
}

TIERegistration Stopped(TIERegistration r) {
  r.Stopped = true;
  return Fail(std::move(r), "the registration was stopped");
}

}  // namespace

const char* IEChannelName(TIEChannel channel) {
  switch (channel) {
    case iecRed:
      return "red";
    case iecGreen:
      return "green";
    case iecBlue:
      return "blue";
  }
  return "?";
}

TIERegistration IERegisterChannels(const TIEChannelPlanes& planes, const TIERegistrationOptions& options) {
  for (const TIEChannelPlane& p : planes) CheckPlane(p);
  TIERegistration result;
  result.Reference = options.Reference;
  const int w = planes[0].Bitmap->Width(), h = PlaneHeight(planes[0]);
  for (int c = 1; c < 3; ++c) {
    if (planes[c].Bitmap->Width() != w || PlaneHeight(planes[c]) != h)
      return Fail(result, "the channels differ in size (" + std::to_string(w) + " x " + std::to_string(h) +
                              ", " + std::to_string(planes[c].Bitmap->Width()) + " x " +
                              std::to_string(PlaneHeight(planes[c])) + ")");
  }
  const int minSide = std::min(w, h);
  if (minSide < kIERegistrationMinSide)
    return Fail(result, "the picture is too small to register (" + std::to_string(w) + " x " +
                            std::to_string(h) + "; at least " + std::to_string(kIERegistrationMinSide) +
                            " pixels a side)");
  int maxShift = options.MaxShift >= 0 ? options.MaxShift
                                       : static_cast<int>(std::lround(kDefaultMaxShiftFraction * minSide));
  // Beyond a third of the side too little of the picture would be left to compare.
  maxShift = std::clamp(maxShift, 1, minSide / 3);
  result.MaxShift = maxShift;

  int first = 0, coarse = 0;
  ChooseLevels(w, h, first, coarse);
  // Reading the planes is most of the work; the searches that follow are on small pictures.
  TIEWorkMeter meter(options.Hooks);
  std::array<Gray8, 3> reduced;
  if (!ReducePlanes(planes, first, reduced, options.UseThreads, meter.Part(0, 85))) return Stopped(result);
  std::array<PlanePyramid, 3> pyramids;
  {
    auto build = [&](int c) { pyramids[c] = BuildPyramid(std::move(reduced[c]), coarse - first + 1); };
    if (options.UseThreads) {
      std::thread helper(build, 0);
      build(1);
      build(2);
      helper.join();
    } else {
      for (int c = 0; c < 3; ++c) build(c);
    }
  }
  if (meter.Stopped()) return Stopped(result);
  meter.Report(90, 100);
  auto flat = [&](int c) { return pyramids[c].flatStrength < kFlatEdgeStrength; };
  const TIEChannel ref = options.Reference;
  if (flat(ref))
    return Fail(result, std::string("the ") + IEChannelName(ref) +
                            " channel (the reference) is flat: it holds no detail to register against");
  for (int c = 0; c < 3; ++c)
    if (c != ref && flat(c))
      return Fail(result, std::string("the ") + IEChannelName(static_cast<TIEChannel>(c)) +
                              " channel is flat: it holds no detail to register");

  std::mutex sourceLock;
  Registrar registrar{planes, pyramids, first, coarse, maxShift, sourceLock, meter};
  std::array<ChannelResult, 3> found;
  std::vector<TIEChannel> moving;
  for (int c = 0; c < 3; ++c)
    if (c != ref) moving.push_back(static_cast<TIEChannel>(c));
  if (options.UseThreads) {
    std::thread helper([&] { found[moving[0]] = registrar.Register(ref, moving[0]); });
    found[moving[1]] = registrar.Register(ref, moving[1]);
    helper.join();
  } else {
    for (TIEChannel c : moving) found[c] = registrar.Register(ref, c);
  }
  if (meter.Stopped()) return Stopped(result);
  for (TIEChannel c : moving) {
    if (!found[c].failure.empty())
      return Fail(result, std::string("cannot register the ") + IEChannelName(c) + " channel with the " +
                              IEChannelName(ref) + " channel: " + found[c].failure);
    // The search finds where the channel's content lies relative to the reference; its layer moves the
    // other way.
    TIEChannelMove& m = result.Moves[c];
    m.DX = -found[c].shift.x;
    m.DY = -found[c].shift.y;
    m.SubpixelX = -found[c].shift.fx + 0.0;
    m.SubpixelY = -found[c].shift.fy + 0.0;
    m.Confidence = found[c].confidence;
  }
  result.Ok = true;
  meter.Done();
  return result;
}

TIEChannelPlanes IEPlanesOfPicture(TIEBitmap& rgb) {
  return {TIEChannelPlane{&rgb, iecRed, 0, -1}, TIEChannelPlane{&rgb, iecGreen, 0, -1},
          TIEChannelPlane{&rgb, iecBlue, 0, -1}};
}

TIEChannelPlanes IEPlanesOfStrip(TIEBitmap& strip) {
  const int third = strip.Height() / 3;
  // Blue on top, green in the middle, red at the bottom.
  return {TIEChannelPlane{&strip, iecRed, 2 * third, third}, TIEChannelPlane{&strip, iecGreen, third, third},
          TIEChannelPlane{&strip, iecBlue, 0, third}};
}

TIERegistration IERegisterChannels(TIEBitmap& rgb, const TIERegistrationOptions& options) {
  return IERegisterChannels(IEPlanesOfPicture(rgb), options);
}

namespace {

// The planes are the red, green and blue of one ie24RGB picture held in memory.
bool IsOneColourPicture(const TIEChannelPlanes& planes) {
  for (int c = 0; c < 3; ++c) {
    const TIEChannelPlane& p = planes[c];
    if (p.Bitmap != planes[0].Bitmap || p.Top != planes[0].Top || p.Channel != c ||
        p.Bitmap->PixelFormat() != ie24RGB || p.Bitmap->Location() != ieMemory)
      return false;
  }
  return true;
}

// Every output byte from the source row of its channel: three source rows, each starting where its
// channel's part of the output begins, merged by masks that keep one byte in three. A loop of plain
// byte arithmetic that the compiler runs on many bytes at a time, where taking each channel's bytes
// apart would cost several times more.
__attribute__((always_inline)) inline void MergeChannelRowsLoop(
    const uint8_t* __restrict b, const uint8_t* __restrict g, const uint8_t* __restrict r,
    const uint8_t* __restrict mb, const uint8_t* __restrict mg, const uint8_t* __restrict mr,
    uint8_t* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>((b[i] & mb[i]) | (g[i] & mg[i]) | (r[i] & mr[i]));
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void MergeChannelRowsAvx2(
    const uint8_t* __restrict b, const uint8_t* __restrict g, const uint8_t* __restrict r,
    const uint8_t* __restrict mb, const uint8_t* __restrict mg, const uint8_t* __restrict mr,
    uint8_t* __restrict out, size_t n) {
  MergeChannelRowsLoop(b, g, r, mb, mg, mr, out, n);
}
#endif
void MergeChannelRows(const uint8_t* __restrict b, const uint8_t* __restrict g, const uint8_t* __restrict r,
                      const uint8_t* __restrict mb, const uint8_t* __restrict mg,
                      const uint8_t* __restrict mr, uint8_t* __restrict out, size_t n) {
#if defined(__x86_64__)
  static const bool avx2 = IECpuHasAvx2();
  if (avx2) return MergeChannelRowsAvx2(b, g, r, mb, mg, mr, out, n);
#endif
  MergeChannelRowsLoop(b, g, r, mb, mg, mr, out, n);
}

// The cropped combination of one colour picture's channels: every channel covers every output pixel.
void CombineCroppedPicture(const TIEChannelPlanes& planes, const std::array<TIEChannelMove, 3>& moves, int x0,
                           int y0, TIEBitmap& out) {
  const size_t n = static_cast<size_t>(out.Width()) * 3;
  std::array<std::vector<uint8_t>, 3> mask;  // by byte: blue, green, red
  for (int k = 0; k < 3; ++k) {
    mask[k].assign(n, 0);
    for (size_t i = static_cast<size_t>(k); i < n; i += 3) mask[k][i] = 0xFF;
  }
  TIEBitmap& src = *planes[0].Bitmap;
  for (int y = 0; y < out.Height(); ++y) {
    std::array<const uint8_t*, 3> row{};  // by byte: blue, green, red
    for (int c = 0; c < 3; ++c) {
      const int sy = planes[c].Top + y + y0 - moves[c].DY, sx = x0 - moves[c].DX;
      row[2 - c] = src.Scanline(sy) + static_cast<size_t>(sx) * 3;
    }
    MergeChannelRows(row[0], row[1], row[2], mask[0].data(), mask[1].data(), mask[2].data(), out.Scanline(y),
                     n);
  }
}

}  // namespace

std::unique_ptr<TIEBitmap> IECombineMovedPlanes(const TIEChannelPlanes& planes,
                                                const std::array<TIEChannelMove, 3>& moves, bool crop) {
  for (const TIEChannelPlane& p : planes) CheckPlane(p);
  // Each plane covers [move, move + size) in the combined picture's coordinates.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (int c = 0; c < 3; ++c) {
    const int px0 = moves[c].DX, py0 = moves[c].DY;
    const int px1 = px0 + planes[c].Bitmap->Width(), py1 = py0 + PlaneHeight(planes[c]);
    if (c == 0) {
      x0 = px0, y0 = py0, x1 = px1, y1 = py1;
    } else if (crop) {
      x0 = std::max(x0, px0), y0 = std::max(y0, py0), x1 = std::min(x1, px1), y1 = std::min(y1, py1);
    } else {
      x0 = std::min(x0, px0), y0 = std::min(y0, py0), x1 = std::max(x1, px1), y1 = std::max(y1, py1);
    }
  }
  if (x1 <= x0 || y1 <= y0) return nullptr;
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(x1 - x0, y1 - y0, ie24RGB, crop ? -1.0 : 0.0)) return nullptr;
  const int outW = x1 - x0;
  if (crop && IsOneColourPicture(planes)) {
    CombineCroppedPicture(planes, moves, x0, y0, *out);
    out->Changed();
    return out;
  }
  for (int y = 0; y < y1 - y0; ++y) {
    uint8_t* dst = out->Scanline(y);
    for (int c = 0; c < 3; ++c) {
      const TIEChannelPlane& p = planes[c];
      const int sy = y + y0 - moves[c].DY;
      if (sy < 0 || sy >= PlaneHeight(p)) continue;
      // Columns of the output this plane covers, and where they start in the plane.
      const int ox0 = std::max(0, moves[c].DX - x0);
      const int ox1 = std::min(outW, moves[c].DX - x0 + p.Bitmap->Width());
      if (ox1 <= ox0) continue;
      const PlaneLayout l = LayoutOf(p);
      const uint8_t* src =
          p.Bitmap->Scanline(p.Top + sy) + static_cast<size_t>(ox0 + x0 - moves[c].DX) * l.step + l.offset;
      uint8_t* d = dst + static_cast<size_t>(ox0) * 3 + (2 - c);
      for (int x = 0; x < ox1 - ox0; ++x)
        d[static_cast<size_t>(x) * 3] = src[static_cast<size_t>(x) * l.step];
    }
  }
  out->Changed();
  return out;
}
