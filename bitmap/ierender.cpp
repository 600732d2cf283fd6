// Rendering of a TIEBitmap rectangle into an ie24RGB bitmap: clipping, nearest-neighbour lookup
// tables, the display adjustments (channel offsets, contrast, black/white stretch, colour map,
// adjustments mask), the blend operation, and the transparency / opacity / alpha mix.
//
// Work is organised per destination row and, inside a row, in chunks of a few hundred pixels that
// stay in the first-level cache: the source pixels are gathered and adjusted into a chunk buffer, then
// blended and mixed into the destination. Every decision (pixel format, operation, which steps run)
// is taken once per call or per chunk, never per pixel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bitmap/ieblend.h"
#include "bitmap/ieconvert.h"
#include "bitmap/iefloat.h"
#include "bitmap/ieresample.h"
#include "bitmap/iexBitmaps.h"

namespace {

// d := op(d, s) where inside[i] is set, d := s elsewhere: the operation's kernel runs once per run of
// pixels inside the adjustments mask rather than once per pixel.
void BlendInsideRuns(TIERenderOperation op, TRGB* d, const TRGB* s, const uint8_t* inside, int n, int row) {
  const TIEBlendRowKernel kernel = IEBlendKernel(op);
  int i = 0;
  while (i < n) {
    int j = i;
    const bool in = inside[i] != 0;
    while (j < n && (inside[j] != 0) == in) ++j;
    if (in)
      kernel(d + i, s + i, j - i, row);
    else
      std::memcpy(d + i, s + i, static_cast<size_t>(j - i) * 3);
    i = j;
  }
}

constexpr int kChunk = 512;
constexpr int kUnitStep = 16384;  // the fixed-point step of a 1:1 scale
// Below this many destination pixels a second thread costs more than it saves.
constexpr int64_t kMinPixelsPerThread = 1 << 18;

inline uint8_t Clamp255(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The black/white display stretch of one 8-bit value (white != black).
inline int Stretch(double u, double mid, double d) {
  if (u <= mid - d / 2) return 0;
  if (u > mid + d / 2) return 255;
  return static_cast<int>(IEClampToRange(std::floor(((u - mid) / d + 0.5) * 255 + 0.5), 0, 255));
}

struct AccessGuard {
  TIEBitmap* bitmap;
  TIEDataAccess saved;
  AccessGuard(TIEBitmap* b, TIEDataAccess a) : bitmap(b), saved(b->Access) { b->Access = a; }
  ~AccessGuard() { bitmap->Access = saved; }
};

// Everything the row workers need; read-only while they run.
struct RenderJob {
  TIEBitmap* src = nullptr;
  TIEBitmap* dst = nullptr;
  TIEPixelFormat pf = ieNull;
  int srcWidth = 0;
  int xDst = 0, yDst = 0, xSrc = 0, ySrc = 0;  // clipped rectangle origins
  int x1 = 0, x2 = 0, y1 = 0, y2 = 0;          // destination pixels to touch, inclusive
  const int* xlut = nullptr;                   // indexed by x - xDst
  const int* ylut = nullptr;                   // indexed by y - yDst
  bool xContiguous = false;                    // xlut maps the range onto consecutive columns
  bool blockCopy = false;                      // 1:1 ie24RGB without any per-pixel step
  bool solidBackground = false;

  // The mix with transparency, opacity and alpha.
  bool alphaVariant = false;
  TIEBitmap* alphaChannel = nullptr;  // the source's separate alpha channel, when usable
  bool alphaRGBA = false;             // the source's alpha sits in the fourth bytes
  uint8_t weight[256] = {};           // E for each alpha value
  int constWeight = 255;              // E for a source without usable alpha

  TIERenderOperation op = ielNormal;  // ielNormal for formats that ignore operations
  // Component adjustments of ie24RGB / ie32RGB sources: table[byte][value].
  bool adjust = false;
  bool offsetsOnly = false;  // contrast 0 and no stretch: a saturating add does it
  int offB = 0, offG = 0, offR = 0;
  uint8_t table[3][256] = {};
  const TIEMask* mask = nullptr;  // ie24RGB only
  // ie48RGB sources.
  double g48 = 1;
  int off48R = 0, off48G = 0, off48B = 0;
  bool stretch48 = false;
  double mid = 0, span = 0;
  const std::vector<TRGB>* colorMap = nullptr;
};

// One source row of a format that takes no adjustments, as TRGB pixels. Formats without a direct
// loop go through the shared conversion on one-row scratch bitmaps.
class OtherFormatRow {
 public:
  void Convert(TIEBitmap* src, const uint8_t* row, std::vector<TRGB>& out) {
    const int w = src->Width();
    out.resize(static_cast<size_t>(w));
    switch (src->PixelFormat()) {
      case ie1g:
        for (int x = 0; x < w; ++x) {
          uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
          out[x] = TRGB{v, v, v};
        }
        return;
      case ie8g:
        for (int x = 0; x < w; ++x) out[x] = TRGB{row[x], row[x], row[x]};
        return;
      case ie8p: {
        const std::vector<TRGB>& pal = src->Palette();
        for (int x = 0; x < w; ++x) out[x] = row[x] < pal.size() ? pal[row[x]] : TRGB{0, 0, 0};
        return;
      }
      case ie16g: {
        const auto* p = reinterpret_cast<const uint16_t*>(row);
        for (int x = 0; x < w; ++x) {
          uint8_t v = static_cast<uint8_t>(p[x] >> 8);
          out[x] = TRGB{v, v, v};
        }
        return;
      }
      default:
        break;
    }
    if (!fIn || fIn->Width() != w || fIn->PixelFormat() != src->PixelFormat()) {
      fIn = std::make_unique<TIEBitmap>();
      fIn->SetLocation(ieMemory);
      fIn->Allocate(w, 1, src->PixelFormat());
      fOut = std::make_unique<TIEBitmap>();
      fOut->SetLocation(ieMemory);
      fOut->Allocate(w, 1, ie24RGB);
    }
    if (fIn->IsEmpty() || fOut->IsEmpty()) {
      std::fill(out.begin(), out.end(), TRGB{0, 0, 0});
      return;
    }
    std::memcpy(fIn->Scanline(0), row, static_cast<size_t>(std::min(fIn->RowLen(), src->RowLen())));
    IEConvertPixelFormat(*fOut, *fIn);
    std::memcpy(out.data(), fOut->Scanline(0), static_cast<size_t>(w) * 3);
  }

 private:
  std::unique_ptr<TIEBitmap> fIn, fOut;
};

inline void ApplyTables(const RenderJob& job, TRGB* p, int n) {
  if (job.offsetsOnly) {
    IEAddOffsetsRow24(reinterpret_cast<uint8_t*>(p), reinterpret_cast<const uint8_t*>(p), n, job.offB,
                      job.offG, job.offR);
    return;
  }
  for (int i = 0; i < n; ++i) {
    p[i].b = job.table[0][p[i].b];
    p[i].g = job.table[1][p[i].g];
    p[i].r = job.table[2][p[i].r];
  }
}

inline uint8_t Adjust48(const RenderJob& job, int w, int o) {
  if (job.stretch48) w = Stretch(w / 257.0, job.mid, job.span) * 257;
  int64_t t = static_cast<int64_t>(std::trunc((static_cast<double>(w) + o - 32768) * job.g48 + 32768));
  return Clamp255(t >> 8);
}

inline void ApplyColorMap(const RenderJob& job, TRGB* d, int n) {
  const std::vector<TRGB>& map = *job.colorMap;
  const TIEGreyCoefficients& k = IEGreyCoefficients();
  const int last = static_cast<int>(map.size()) - 1;
  for (int i = 0; i < n; ++i) {
    int grey = (d[i].r * k.Red + d[i].g * k.Green + d[i].b * k.Blue) / 100;
    d[i] = map[static_cast<size_t>(std::clamp(grey, 0, last))];
  }
}

// Renders destination rows [ya, yb] (inclusive).
void DrawJobRows(const RenderJob& job, int ya, int yb) {
  const int n0 = job.x2 - job.x1 + 1;
  if (job.blockCopy) {
    for (int y = ya; y <= yb; ++y) {
      const uint8_t* s = job.src->Scanline(job.ySrc + (y - job.yDst));
      uint8_t* d = job.dst->GetRow(y);
      std::memcpy(d + static_cast<size_t>(job.x1) * 3,
                  s + static_cast<size_t>(job.xSrc + (job.x1 - job.xDst)) * 3, static_cast<size_t>(n0) * 3);
      job.dst->FreeRow(y);
    }
    return;
  }
  std::vector<TRGB> S(kChunk), W(kChunk), converted;
  std::vector<uint8_t> E(kChunk), inside(kChunk);
  std::vector<int> cols(kChunk);
  OtherFormatRow other;
  int convertedRow = -1;
  int prevSy = -1;
  const bool plainNormal = !job.alphaVariant && job.op == ielNormal && !job.mask;

  for (int y = ya; y <= yb; ++y) {
    const int sy = job.ylut ? job.ylut[y - job.yDst] : job.ySrc + (y - job.yDst);
    uint8_t* drow = job.dst->GetRow(y);
    if (job.solidBackground && sy == prevSy) {
      const uint8_t* prev = job.dst->GetRow(y - 1);
      std::memcpy(drow + static_cast<size_t>(job.x1) * 3, prev + static_cast<size_t>(job.x1) * 3,
                  static_cast<size_t>(n0) * 3);
      job.dst->FreeRow(y - 1);
      job.dst->FreeRow(y);
      continue;
    }
    prevSy = sy;
    const uint8_t* srow = job.src->Scanline(sy);
    const uint8_t* arow = job.alphaChannel ? job.alphaChannel->Scanline(sy) : nullptr;
    const bool otherFormat = job.pf != ie24RGB && job.pf != ie32RGB && job.pf != ie48RGB;
    if (otherFormat && convertedRow != sy) {
      other.Convert(job.src, srow, converted);
      convertedRow = sy;
    }

    for (int cx = job.x1; cx <= job.x2; cx += kChunk) {
      const int n = std::min(kChunk, job.x2 - cx + 1);
      TRGB* D = reinterpret_cast<TRGB*>(drow) + cx;
      const bool contiguous = !job.xlut || job.xContiguous;
      const int sx0 = job.xlut ? job.xlut[cx - job.xDst] : job.xSrc + (cx - job.xDst);
      if (!contiguous || job.mask || job.alphaChannel || job.alphaRGBA) {
        for (int i = 0; i < n; ++i) cols[i] = contiguous ? sx0 + i : job.xlut[cx + i - job.xDst];
      }
      // With nothing but the copy (and maybe the offsets) the adjusted source goes straight to D.
      TRGB* P = plainNormal ? D : S.data();
      // What is blended and mixed into D: the chunk buffer, or the source row itself when its pixels
      // need neither gathering nor adjusting (a layer drawn 1:1 with an operation), a copy less.
      const TRGB* blendIn = S.data();

      // Source pixels, adjusted.
      const uint8_t* insideFlags = nullptr;
      switch (job.pf) {
        case ie24RGB: {
          const TRGB* s = reinterpret_cast<const TRGB*>(srow);
          if (contiguous && !plainNormal && !job.mask && !job.adjust)
            blendIn = s + sx0;
          else if (contiguous)
            std::memcpy(P, s + sx0, static_cast<size_t>(n) * 3);
          else
            for (int i = 0; i < n; ++i) P[i] = s[cols[i]];
          if (job.mask) {
            for (int i = 0; i < n; ++i) {
              inside[i] = job.mask->IsPointInside(cols[i], sy);
              if (inside[i] && job.adjust) ApplyTables(job, P + i, 1);
            }
            insideFlags = inside.data();
          } else if (job.adjust) {
            ApplyTables(job, P, n);
          }
          break;
        }
        case ie32RGB: {
          const TRGBA* s = reinterpret_cast<const TRGBA*>(srow);
          if (contiguous)
            for (int i = 0; i < n; ++i) P[i] = TRGB{s[sx0 + i].b, s[sx0 + i].g, s[sx0 + i].r};
          else
            for (int i = 0; i < n; ++i) P[i] = TRGB{s[cols[i]].b, s[cols[i]].g, s[cols[i]].r};
          if (job.adjust) ApplyTables(job, P, n);
          break;
        }
        case ie48RGB: {
          const TRGB48* s = reinterpret_cast<const TRGB48*>(srow);
          for (int i = 0; i < n; ++i) {
            const TRGB48& w = s[contiguous ? sx0 + i : job.xlut[cx + i - job.xDst]];
            P[i].r = Adjust48(job, w.r, job.off48R);
            P[i].g = Adjust48(job, w.g, job.off48G);
            P[i].b = Adjust48(job, w.b, job.off48B);
          }
          break;
        }
        default:
          if (contiguous)
            std::memcpy(P, converted.data() + sx0, static_cast<size_t>(n) * 3);
          else
            for (int i = 0; i < n; ++i) P[i] = converted[static_cast<size_t>(cols[i])];
          break;
      }

      // Blend and mix into the destination.
      if (!plainNormal) {
        if (!job.alphaVariant) {
          if (job.op == ielNormal) {
            std::memcpy(D, blendIn, static_cast<size_t>(n) * 3);
          } else if (!insideFlags) {
            IEBlendRow(job.op, D, blendIn, n, y);
          } else {
            // Pixels outside the adjustments mask are copied without the operation.
            BlendInsideRuns(job.op, D, blendIn, insideFlags, n, y);
          }
        } else {
          const TRGB* mixIn = blendIn;
          if (job.op != ielNormal) {
            std::memcpy(W.data(), D, static_cast<size_t>(n) * 3);
            if (!insideFlags) {
              IEBlendRow(job.op, W.data(), blendIn, n, y);
            } else {
              BlendInsideRuns(job.op, W.data(), blendIn, insideFlags, n, y);
            }
            mixIn = W.data();
          }
          if (job.alphaChannel) {
            for (int i = 0; i < n; ++i) E[i] = job.weight[arow[cols[i]]];
            IEMixRow(D, mixIn, E.data(), n);
          } else if (job.alphaRGBA) {
            const TRGBA* s = reinterpret_cast<const TRGBA*>(srow);
            for (int i = 0; i < n; ++i) E[i] = job.weight[s[cols[i]].a];
            IEMixRow(D, mixIn, E.data(), n);
          } else {
            IEMixRowConst(D, mixIn, job.constWeight, n);
          }
        }
      }
      if (job.colorMap) ApplyColorMap(job, D, n);
    }
    job.dst->FreeRow(y);
  }
}

void RunRows(const RenderJob& job, bool threadable) {
  const int rows = job.y2 - job.y1 + 1;
  const int64_t pixels = static_cast<int64_t>(rows) * (job.x2 - job.x1 + 1);
  int threads = 1;
  if (threadable && rows >= 2 && pixels >= 2 * kMinPixelsPerThread)
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  if (threads == 1) {
    DrawJobRows(job, job.y1, job.y2);
    return;
  }
  const int mid = job.y1 + rows / 2;
  std::thread second([&job, mid] { DrawJobRows(job, mid, job.y2); });
  DrawJobRows(job, job.y1, mid - 1);
  second.join();
}

// The source's alpha can be used: enabled, and either in the fourth bytes or in a separate channel
// (of the right size) that is not entirely opaque.
bool UsableAlpha(TIEBitmap& src, bool enableAlpha) {
  if (!enableAlpha) return false;
  if (src.PixelFormat() == ie32RGB && src.AlphaLocation() == iaRGBA) return true;
  TIEBitmap* a = src.AlphaChannelOpt();
  if (!a || a->Width() != src.Width() || a->Height() != src.Height() || a->PixelFormat() != ie8g)
    return false;
  a->SyncFull();
  return !a->Full();
}

bool HonoursAdjustments(TIEPixelFormat pf) { return pf == ie24RGB || pf == ie32RGB || pf == ie48RGB; }

}  // namespace

// A render prepared once: the row job, the tables it reads, the source held read-only while it lives,
// and what the render drew from instead of the bitmap itself (its copy when drawn into itself, its
// resampled pixels), with the plan of that render.
struct TIERenderPlan::Prepared {
  std::optional<AccessGuard> guard;
  std::unique_ptr<TIEBitmap> ownSource;
  std::unique_ptr<TIERenderPlan> inner;
  RenderJob job;
  bool threadable = false;
  std::vector<int> ownX, ownY;
  bool builtX = false, builtY = false;
};

TIERenderPlan::TIERenderPlan() : fP(std::make_unique<Prepared>()) {}
TIERenderPlan::~TIERenderPlan() = default;

void TIERenderPlan::RenderRows(int top, int bottom) const {
  if (fP->inner) return fP->inner->RenderRows(top, bottom);
  const RenderJob& job = fP->job;
  const int ya = std::max(top, job.y1), yb = std::min(bottom - 1, job.y2);
  if (ya <= yb) DrawJobRows(job, ya, yb);
}

bool TIERenderPlan::Threadable() const { return fP->inner ? fP->inner->Threadable() : fP->threadable; }

void TIEBitmap::RenderToTIEBitmap(TIEBitmap* dest, std::vector<int>*& xLUT, std::vector<int>*& yLUT,
                                  const TRect* updRect, int xDst, int yDst, int dxDst, int dyDst, int xSrc,
                                  int ySrc, int dxSrc, int dySrc, bool enableAlpha, bool solidBackground,
                                  int transparency, TResampleFilter filter, bool freeTables,
                                  TIERenderOperation renderOperation, double opacity) {
  if (dxDst <= 0 || dyDst <= 0 || dxSrc <= 0 || dySrc <= 0 || !dest) return;
  if (dest->PixelFormat() != ie24RGB) throw EIEException("Dest bitmap must be ie24RGB");
  if (dest == this) {
    // Reading and writing the same rows would feed already-drawn pixels back in: draw from a copy.
    TIEBitmap copy;
    copy.Assign(this);
    copy.RenderToTIEBitmap(dest, xLUT, yLUT, updRect, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc,
                           enableAlpha, solidBackground, transparency, filter, freeTables, renderOperation,
                           opacity);
    return;
  }
  std::unique_ptr<TIERenderPlan> plan =
      PlanRender(dest, xLUT, yLUT, updRect, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, enableAlpha,
                 solidBackground, transparency, filter, renderOperation, opacity);
  if (!plan) return;
  const TIERenderPlan::Prepared* p = plan->fP.get();
  while (p->inner) p = p->inner->fP.get();
  RunRows(p->job, p->threadable);
  // Tables built here go back to a caller who asked for them (a nil variable and no FreeTables); those of
  // a render from resampled pixels are its own.
  if (p == plan->fP.get()) {
    if (p->builtX && !freeTables && !xLUT) xLUT = new std::vector<int>(p->ownX);
    if (p->builtY && !freeTables && !yLUT) yLUT = new std::vector<int>(p->ownY);
  }
  dest->Changed();
}

std::unique_ptr<TIERenderPlan> TIEBitmap::PlanRender(TIEBitmap* dest, const std::vector<int>* xLUT,
                                                     const std::vector<int>* yLUT, const TRect* updRect,
                                                     int xDst, int yDst, int dxDst, int dyDst, int xSrc,
                                                     int ySrc, int dxSrc, int dySrc, bool enableAlpha,
                                                     bool solidBackground, int transparency,
                                                     TResampleFilter filter,
                                                     TIERenderOperation renderOperation, double opacity) {
  if (dxDst <= 0 || dyDst <= 0 || dxSrc <= 0 || dySrc <= 0 || !dest) return nullptr;
  if (dest->PixelFormat() != ie24RGB) throw EIEException("Dest bitmap must be ie24RGB");
  auto plan = std::unique_ptr<TIERenderPlan>(new TIERenderPlan());
  TIERenderPlan::Prepared& prepared = *plan->fP;
  if (dest == this) {
    // Reading and writing the same rows would feed already-drawn pixels back in: draw from a copy.
    prepared.ownSource = std::make_unique<TIEBitmap>();
    prepared.ownSource->Assign(this);
    prepared.inner = prepared.ownSource->PlanRender(dest, xLUT, yLUT, updRect, xDst, yDst, dxDst, dyDst, xSrc,
                                                    ySrc, dxSrc, dySrc, enableAlpha, solidBackground,
                                                    transparency, filter, renderOperation, opacity);
    return prepared.inner ? std::move(plan) : nullptr;
  }
  prepared.guard.emplace(this, iedRead);
  if (IsEmpty() || dest->IsEmpty() || renderOperation >= kIERenderOperationCount) return nullptr;
  const int srcW = Width(), srcH = Height(), dstW = dest->Width(), dstH = dest->Height();

  // ---- clipping, in this order
  if (yDst > dstH - 1 || xDst > dstW - 1) return nullptr;
  const double sy = static_cast<double>(dySrc) / dyDst;
  const double sx = static_cast<double>(dxSrc) / dxDst;
  auto nearest = [](double v) { return static_cast<int>(std::nearbyint(v)); };
  if (yDst < 0) {
    dyDst -= -yDst;
    int k = nearest(-static_cast<double>(yDst) * sy);
    dySrc -= k;
    ySrc += k;
    yDst = 0;
  }
  if (xDst < 0) {
    dxDst -= -xDst;
    int k = nearest(-static_cast<double>(xDst) * sx);
    dxSrc -= k;
    xSrc += k;
    xDst = 0;
  }
  if (static_cast<int64_t>(yDst) + dyDst > dstH) {
    int64_t e = static_cast<int64_t>(yDst) + dyDst - dstH;
    dyDst = dstH - yDst;
    dySrc -= static_cast<int>(std::trunc(static_cast<double>(e) * sy));
  }
  if (static_cast<int64_t>(xDst) + dxDst > dstW) {
    int64_t e = static_cast<int64_t>(xDst) + dxDst - dstW;
    dxDst = dstW - xDst;
    dxSrc -= static_cast<int>(std::trunc(static_cast<double>(e) * sx));
  }
  if (ySrc < 0) {
    dySrc += ySrc;
    int k = nearest(-static_cast<double>(ySrc) / sy);
    yDst += k;
    dyDst -= k;
    ySrc = 0;
  }
  if (xSrc < 0) {
    dxSrc += xSrc;
    int k = nearest(-static_cast<double>(xSrc) / sx);
    xDst += k;
    dxDst -= k;
    xSrc = 0;
  }
  if (static_cast<int64_t>(ySrc) + dySrc > srcH) {
    int64_t e = static_cast<int64_t>(ySrc) + dySrc - srcH;
    dySrc = srcH - ySrc;
    dyDst -= static_cast<int>(std::trunc(static_cast<double>(e) / sy));
  }
  if (static_cast<int64_t>(xSrc) + dxSrc > srcW) {
    int64_t e = static_cast<int64_t>(xSrc) + dxSrc - srcW;
    dxSrc = srcW - xSrc;
    dxDst -= static_cast<int>(std::trunc(static_cast<double>(e) / sx));
  }
  xDst = std::clamp(xDst, 0, dstW - 1);
  yDst = std::clamp(yDst, 0, dstH - 1);
  dxDst = std::clamp(dxDst, 0, dstW);
  dyDst = std::clamp(dyDst, 0, dstH);
  xSrc = std::clamp(xSrc, 0, srcW - 1);
  ySrc = std::clamp(ySrc, 0, srcH - 1);
  dxSrc = std::clamp(dxSrc, 0, srcW);
  dySrc = std::clamp(dySrc, 0, srcH);
  if (dxDst == 0 || dyDst == 0 || dxSrc == 0 || dySrc == 0) return nullptr;

  transparency = std::clamp(transparency, 0, 255);
  opacity = std::clamp(opacity, 0.0, 1.0);
  const TIEPixelFormat pf = PixelFormat();
  const bool alphaUsable = UsableAlpha(*this, enableAlpha);

  // ---- resampled path
  if (filter != rfNone && (dxSrc != dxDst || dySrc != dyDst)) {
    prepared.ownSource = std::make_unique<TIEBitmap>();
    TIEBitmap& scaled = *prepared.ownSource;
    scaled.SetLocation(ieMemory);
    bool ok;
    if (IECanResampleFormat(pf)) {
      TResampleFilter f = (pf == ie32RGB && AlphaLocation() == iaRGBA) ? rfWICFant : filter;
      ok = IEResampleRect(*this, xSrc, ySrc, dxSrc, dySrc, scaled, dxDst, dyDst, f);
    } else {
      TIEBitmap rgb;
      rgb.SetLocation(ieMemory);
      ok = rgb.Allocate(dxSrc, dySrc, ie24RGB);
      OtherFormatRow other;
      std::vector<TRGB> row;
      for (int y = 0; ok && y < dySrc; ++y) {
        other.Convert(this, Scanline(ySrc + y), row);
        std::memcpy(rgb.Scanline(y), row.data() + xSrc, static_cast<size_t>(dxSrc) * 3);
      }
      ok = ok && IEResampleRect(rgb, 0, 0, dxSrc, dySrc, scaled, dxDst, dyDst, filter);
    }
    if (!ok) return nullptr;
    if (alphaUsable && AlphaChannelOpt() && !(pf == ie32RGB && AlphaLocation() == iaRGBA)) {
      TIEBitmap alpha;
      alpha.SetLocation(ieMemory);
      if (IEResampleRect(*AlphaChannelOpt(), xSrc, ySrc, dxSrc, dySrc, alpha, dxDst, dyDst, filter)) {
        scaled.AlphaChannel()->AssignImage(&alpha);
        scaled.AlphaChannel()->SetFull(false);
      }
    }
    if (HonoursAdjustments(pf)) {
      // The adjustments act after resampling, on the scaled pixels.
      scaled.fChannelOffset = fChannelOffset;
      scaled.fEnableChannelOffset = fEnableChannelOffset;
      scaled.fContrast = fContrast;
      scaled.fBlackValue = fBlackValue;
      scaled.fWhiteValue = fWhiteValue;
      scaled.fColorMap = fColorMap;
      if (fAdjustmentsMask && !fAdjustmentsMask->IsEmpty()) {
        TIEMask* m = scaled.AdjustmentsMask();
        m->Allocate(dxDst, dyDst, 8);
        for (int y = 0; y < dyDst; ++y)
          for (int x = 0; x < dxDst; ++x) {
            int v =
                fAdjustmentsMask->GetPixel(xSrc + static_cast<int>(static_cast<int64_t>(x) * dxSrc / dxDst),
                                           ySrc + static_cast<int>(static_cast<int64_t>(y) * dySrc / dyDst));
            if (v) m->SetPixel(x, y, v);
          }
      }
    }
    prepared.inner = scaled.PlanRender(dest, nullptr, nullptr, updRect, xDst, yDst, dxDst, dyDst, 0, 0, dxDst,
                                       dyDst, enableAlpha, solidBackground, transparency, rfNone,
                                       HonoursAdjustments(pf) ? renderOperation : ielNormal, opacity);
    return prepared.inner ? std::move(plan) : nullptr;
  }

  // ---- direct rendering
  RenderJob& job = prepared.job;
  job.src = this;
  job.dst = dest;
  job.pf = pf;
  job.srcWidth = srcW;
  job.xDst = xDst;
  job.yDst = yDst;
  job.xSrc = xSrc;
  job.ySrc = ySrc;
  job.solidBackground = solidBackground;

  // Destination pixels to touch (without an update rectangle the bounds are unlimited).
  job.x1 = xDst;
  job.x2 = std::min(xDst + dxDst - 1, dstW - 1);
  job.y1 = yDst;
  job.y2 = std::min(yDst + dyDst - 1, dstH - 1);
  if (updRect) {
    job.x1 = std::max(updRect->Left, job.x1);
    job.x2 = std::min(updRect->Right, job.x2);
    job.y1 = std::max(updRect->Top, job.y1);
    job.y2 = std::min(updRect->Bottom, job.y2);
  }
  if (job.x1 > job.x2 || job.y1 > job.y2) return nullptr;

  const int stepX = static_cast<int>(static_cast<double>(dxSrc) / dxDst * kUnitStep);
  const int stepY = static_cast<int>(static_cast<double>(dySrc) / dyDst * kUnitStep);
  const bool honours = HonoursAdjustments(pf);
  const bool stretch = honours && pf != ie32RGB && fWhiteValue != fBlackValue;
  const bool offsets = honours && fEnableChannelOffset;
  const bool contrast = honours && fContrast != 0;
  const bool colorMap = honours && !fColorMap.empty();
  const bool anyAdjustment = fEnableChannelOffset || fContrast != 0 || renderOperation != ielNormal ||
                             fBlackValue != 0 || fWhiteValue != 0 || !fColorMap.empty();
  const bool needTables = !(stepX == kUnitStep && stepY == kUnitStep && pf == ie24RGB &&
                            transparency >= 255 && opacity >= 1 && !alphaUsable && !anyAdjustment);

  std::vector<int>& ownX = prepared.ownX;
  std::vector<int>& ownY = prepared.ownY;
  bool& builtX = prepared.builtX;
  bool& builtY = prepared.builtY;
  if (needTables) {
    // Caller tables are indexed from the clipped origin; entries are kept inside the source, and the
    // range ends where a table runs out or maps its last entries outside.
    if (xLUT) {
      const std::vector<int>& t = *xLUT;
      job.x2 = std::min<int64_t>(job.x2, xDst + static_cast<int64_t>(t.size()) - 1);
      while (job.x2 >= job.x1 && t[static_cast<size_t>(job.x2 - xDst)] >= srcW) --job.x2;
      ownX.assign(t.begin(), t.begin() + std::max(0, job.x2 - xDst + 1));
      for (int& v : ownX) v = std::clamp(v, 0, srcW - 1);
    } else {
      ownX.resize(static_cast<size_t>(dxDst));
      for (int i = 0; i < dxDst; ++i)
        ownX[i] = std::clamp(static_cast<int>(std::trunc(i * sx + xSrc)), 0, srcW - 1);
      builtX = true;
    }
    if (yLUT) {
      const std::vector<int>& t = *yLUT;
      job.y2 = std::min<int64_t>(job.y2, yDst + static_cast<int64_t>(t.size()) - 1);
      while (job.y2 >= job.y1 && t[static_cast<size_t>(job.y2 - yDst)] >= srcH) --job.y2;
      ownY.assign(t.begin(), t.begin() + std::max(0, job.y2 - yDst + 1));
      for (int& v : ownY) v = std::clamp(v, 0, srcH - 1);
    } else {
      ownY.resize(static_cast<size_t>(dyDst));
      for (int i = 0; i < dyDst; ++i)
        ownY[i] = std::clamp(static_cast<int>(std::trunc(i * sy + ySrc)), 0, srcH - 1);
      builtY = true;
    }
    if (job.x1 > job.x2 || job.y1 > job.y2) return nullptr;
    job.xlut = ownX.data();
    job.ylut = ownY.data();
    job.xContiguous = true;
    for (int x = job.x1 + 1; x <= job.x2 && job.xContiguous; ++x)
      job.xContiguous = ownX[x - xDst] == ownX[x - 1 - xDst] + 1;
  } else {
    job.blockCopy = true;
  }

  // The mix. Without usable alpha the source counts as alpha = Transparency, so that every case
  // uses the same weight Opacity x min(Transparency, alpha).
  job.alphaVariant = transparency < 255 || opacity < 1 || alphaUsable;
  if (alphaUsable) {
    if (pf == ie32RGB && AlphaLocation() == iaRGBA)
      job.alphaRGBA = true;
    else
      job.alphaChannel = AlphaChannelOpt();
  }
  for (int a = 0; a < 256; ++a)
    job.weight[a] =
        static_cast<uint8_t>(std::clamp(static_cast<int>(opacity * std::min(transparency, a)), 0, 255));
  job.constWeight = job.weight[transparency];

  // The blend and the adjustments.
  job.op = honours ? renderOperation : ielNormal;
  if (colorMap) job.colorMap = &fColorMap;
  const int oR = offsets ? fChannelOffset[iecRed] : 0;
  const int oG = offsets ? fChannelOffset[iecGreen] : 0;
  const int oB = offsets ? fChannelOffset[iecBlue] : 0;
  if (pf == ie24RGB || pf == ie32RGB) {
    job.adjust = offsets || contrast || stretch;
    job.offsetsOnly = !contrast && !stretch;
    job.offB = oB;
    job.offG = oG;
    job.offR = oR;
    if (job.adjust && !job.offsetsOnly) {
      int64_t k = 65536;
      const double c = std::clamp(static_cast<double>(fContrast), -1e6, 1e6);
      if (fContrast < 0)
        k = static_cast<int64_t>((1 - std::sqrt(-c) / 10) * 65536);
      else if (fContrast > 0)
        k = static_cast<int64_t>((c / 10 + 1) * 65536);
      const double mid = (fWhiteValue + fBlackValue) / 2, d = fWhiteValue - fBlackValue;
      const int off[3] = {oB, oG, oR};
      for (int ch = 0; ch < 3; ++ch) {
        const int64_t o = std::clamp(off[ch], -100000, 100000);
        for (int v = 0; v < 256; ++v) {
          int64_t t = k * (v + o - 128) / 65536;  // truncation toward zero
          int u = Clamp255(t + 128);
          if (stretch) u = Stretch(u, mid, d);
          job.table[ch][v] = static_cast<uint8_t>(u);
        }
      }
    }
    if (pf == ie24RGB && fAdjustmentsMask && !fAdjustmentsMask->IsEmpty()) job.mask = fAdjustmentsMask.get();
  } else if (pf == ie48RGB) {
    const double c = std::clamp(static_cast<double>(fContrast), -1e6, 1e6);
    job.g48 = fContrast < 0 ? 1 - std::sqrt(-c) / 10 : c / 10 + 1;
    job.off48R = oR;
    job.off48G = oG;
    job.off48B = oB;
    job.stretch48 = stretch;
    job.mid = (fWhiteValue + fBlackValue) / 2;
    job.span = fWhiteValue - fBlackValue;
  }

  // Scanline of a file-located bitmap hands out one shared buffer, so only memory stores are split
  // across threads.
  prepared.threadable = Location() != ieFile && dest->Location() != ieFile &&
                        (!job.alphaChannel || job.alphaChannel->Location() != ieFile);
  return plan;
}

void TIEBitmap::RenderToTIEBitmapEx(TIEBitmap* dest, int xDst, int yDst, int dxDst, int dyDst, int xSrc,
                                    int ySrc, int dxSrc, int dySrc, bool enableAlpha, int transparency,
                                    TResampleFilter filter, TIERenderOperation renderOperation,
                                    double opacity) {
  std::vector<int>* xLUT = nullptr;
  std::vector<int>* yLUT = nullptr;
  RenderToTIEBitmap(dest, xLUT, yLUT, nullptr, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc,
                    enableAlpha, false, transparency, filter, true, renderOperation, opacity);
}

void TIEBitmap::DrawToTIEBitmap(TIEBitmap* dest, int xDest, int yDest) {
  RenderToTIEBitmapEx(dest, xDest, yDest, Width(), Height(), 0, 0, Width(), Height(), true, 255, rfNone,
                      ielNormal, 1.0);
}

void TIEBitmap::DrawToTIEBitmap(TIEBitmap* dest, int xDest, int yDest, int transparency,
                                TIERenderOperation op) {
  RenderToTIEBitmapEx(dest, xDest, yDest, Width(), Height(), 0, 0, Width(), Height(), true, transparency,
                      rfNone, op, 1.0);
}
