// TIEBitmap storage, pixel-format conversion and colour quantisation on a 6000 x 4000 picture,
// each beside a memcpy of the same destination bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bitmap/ieconvert.h"
#include "bitmap/iexBitmaps.h"
#include "bitmap/neurquant.h"

namespace {

constexpr int kW = 6000, kH = 4000;

// A photo-like picture: smooth colour gradients with some texture and noise, so it has hundreds
// of thousands of distinct colours like a camera picture.
TIEBitmap& Photo() {
  static std::unique_ptr<TIEBitmap> photo = [] {
    auto b = std::make_unique<TIEBitmap>(kW, kH, ie24RGB);
    std::mt19937 rng(1);
    for (int y = 0; y < kH; ++y) {
      auto* row = reinterpret_cast<TRGB*>(b->Scanline(y));
      for (int x = 0; x < kW; ++x) {
        double u = double(x) / kW, v = double(y) / kH;
        int n = static_cast<int>(rng() % 9) - 4;
        int r = static_cast<int>(255 * (0.5 + 0.5 * std::sin(6 * u + 2 * v))) + n;
        int g = static_cast<int>(255 * v * (0.6 + 0.4 * std::cos(9 * u))) + n;
        int bl = static_cast<int>(255 * (1 - u) * (0.7 + 0.3 * std::sin(13 * v))) + n;
        row[x] = TRGB{uint8_t(std::clamp(bl, 0, 255)), uint8_t(std::clamp(g, 0, 255)),
                      uint8_t(std::clamp(r, 0, 255))};
      }
    }
    return b;
  }();
  return *photo;
}

// The photo in another format (converted once and kept).
TIEBitmap& PhotoAs(TIEPixelFormat f) {
  static std::unique_ptr<TIEBitmap> cache[kIEPixelFormatCount];
  if (!cache[f]) {
    cache[f] = std::make_unique<TIEBitmap>();
    cache[f]->Assign(&Photo());
    cache[f]->SetPixelFormat(f);
  }
  return *cache[f];
}

int64_t Bytes24() { return int64_t(IEComputeRowLen(kW, 24, 32)) * kH; }

// ---------------------------------------------------------------------------------------------
// Yardsticks

void BM_Memcpy24(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(Bytes24()), 1), dst(static_cast<size_t>(Bytes24()), 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_Memcpy24)->Unit(benchmark::kMillisecond);

// A fresh block each time: what allocating and filling a new store costs at the least.
void BM_MallocMemcpy24(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(Bytes24()), 1);
  for (auto _ : state) {
    auto* dst = static_cast<uint8_t*>(std::malloc(src.size()));
    std::memcpy(dst, src.data(), src.size());
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
    std::free(dst);
  }
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_MallocMemcpy24)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Storage

void BM_AllocateAssign24(benchmark::State& state) {
  TIEBitmap& src = Photo();
  for (auto _ : state) {
    TIEBitmap dst;
    dst.Assign(&src);
    benchmark::DoNotOptimize(dst.Scanline(0));
  }
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_AllocateAssign24)->Unit(benchmark::kMillisecond);

// A fresh store filled row by row as a decoder fills it: from the top (JPEG, PNG, TIFF) with Arg 0,
// from the bottom (a bottom-up BMP) with Arg 1. Beside BM_MallocMemcpy24, it shows what faulting the
// store's pages in costs the writer.
void BM_AllocateFillRows24(benchmark::State& state) {
  TIEBitmap& src = Photo();
  const bool fromBottom = state.range(0) != 0;
  const size_t rowBytes = static_cast<size_t>(kW) * 3;
  for (auto _ : state) {
    TIEBitmap dst(kW, kH, ie24RGB);
    for (int i = 0; i < kH; ++i) {
      const int y = fromBottom ? kH - 1 - i : i;
      std::memcpy(dst.Scanline(y), src.Scanline(y), rowBytes);
    }
    benchmark::DoNotOptimize(dst.Scanline(0));
  }
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_AllocateFillRows24)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Assign into a bitmap that already has the same geometry (the store is allocated anew, as the
// copy asks for a full reallocation).
void BM_ReAssign24(benchmark::State& state) {
  TIEBitmap& src = Photo();
  TIEBitmap dst;
  for (auto _ : state) {
    dst.Assign(&src);
    benchmark::DoNotOptimize(dst.Scanline(0));
  }
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_ReAssign24)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Conversions into ie24RGB, into a store that already exists (the row work alone)

void BM_ConvertTo24(benchmark::State& state) {
  auto f = static_cast<TIEPixelFormat>(state.range(0));
  TIEBitmap& src = PhotoAs(f);
  TIEBitmap dst(kW, kH, ie24RGB);
  for (auto _ : state) {
    IEConvertPixelFormat(dst, src);
    benchmark::DoNotOptimize(dst.Scanline(0));
  }
  state.SetLabel(kIEPixelFormatInfo[f].Name);
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_ConvertTo24)->DenseRange(ie1g, ie32RGB)->Unit(benchmark::kMillisecond)->MinTime(0.3);

// The whole format change, store allocation included.
void BM_SetPixelFormatTo24(benchmark::State& state) {
  auto f = static_cast<TIEPixelFormat>(state.range(0));
  TIEBitmap& src = PhotoAs(f);
  for (auto _ : state) {
    state.PauseTiming();
    TIEBitmap b;
    b.Assign(&src);
    state.ResumeTiming();
    b.SetPixelFormat(ie24RGB);
    benchmark::DoNotOptimize(b.Scanline(0));
  }
  state.SetLabel(kIEPixelFormatInfo[f].Name);
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_SetPixelFormatTo24)->Arg(ie8p)->Arg(ie8g)->Arg(ie32RGB)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Quantiser

void BM_Quantize256(benchmark::State& state) {
  TIEBitmap& src = Photo();
  TRGB pal[256];
  for (auto _ : state) {
    TIEQuantizer q(&src, false, 256, pal);
    benchmark::DoNotOptimize(q.FoundColors());
  }
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_Quantize256)->Unit(benchmark::kMillisecond)->MinTime(2);

// Palette and every pixel mapped: the work of a palette writer.
void BM_Quantize256AndMap(benchmark::State& state) {
  TIEBitmap& src = Photo();
  TRGB pal[256];
  std::vector<uint8_t> out(kW);
  for (auto _ : state) {
    TIEQuantizer q(&src, false, 256, pal);
    for (int y = 0; y < kH; ++y) q.MapRow(reinterpret_cast<const TRGB*>(src.Scanline(y)), out.data(), kW);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_Quantize256AndMap)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Quantize16Histogram(benchmark::State& state) {
  TIEBitmap& src = Photo();
  TRGB pal[16];
  for (auto _ : state) {
    TIEQuantizer q(&src, false, 16, pal);
    benchmark::DoNotOptimize(q.FoundColors());
  }
  state.SetBytesProcessed(state.iterations() * Bytes24());
}
BENCHMARK(BM_Quantize16Histogram)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
