// The channel engine on a 6000 x 4000 picture: the channel build of the window (IEBuildChannelLayers:
// one pass that writes the three tinted channel layers), LayersDrawTo of the three channel layers with a
// brightness offset, and LayersMergeAll(false). Each has a memcpy of the bytes it writes as yardstick
// (BM_Memcpy_* below, run in the same program), and reports the ratio as a counter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_picture.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"

namespace {

constexpr int kW = kBenchPictureWidth, kH = kBenchPictureHeight;
constexpr double kPictureBytes = double(kW) * kH * 3;

TIEBitmap& Picture() { return BenchPicture(); }

// The channel build that the window, rgbchan and the tests share.
void ChannelBuild(TIEView& view, TIEBitmap* rgb) { IEBuildChannelLayers(view, *rgb); }

void Brighten(TIEView& view, int layer, int v) { IESetChannelBrightness(view, layer, v); }

// Bytes written by the channel build: the three tinted channel bitmaps, in one pass.
constexpr double kChannelBuildBytes = 3 * kPictureBytes;
// LayersDrawTo writes the destination once per layer; the merge draws into its bitmap the same way.
constexpr double kDrawBytes = 3 * kPictureBytes;

void MemcpyBytes(benchmark::State& state, double bytes) {
  const size_t n = static_cast<size_t>(kPictureBytes);
  std::vector<uint8_t> a(n, 1), b(n, 2);
  const int copies = static_cast<int>(bytes / kPictureBytes);
  for (auto _ : state) {
    for (int i = 0; i < copies; ++i) {
      std::memcpy(b.data(), a.data(), n);
      benchmark::ClobberMemory();
    }
  }
  state.counters["MB"] = bytes / 1e6;
}

void BM_Memcpy_Picture(benchmark::State& state) { MemcpyBytes(state, kPictureBytes); }
void BM_Memcpy_ChannelBuild(benchmark::State& state) { MemcpyBytes(state, kChannelBuildBytes); }
void BM_Memcpy_Draw(benchmark::State& state) { MemcpyBytes(state, kDrawBytes); }
void BM_Memcpy_ChannelBuildAndMerge(benchmark::State& state) {
  MemcpyBytes(state, kChannelBuildBytes + kDrawBytes);
}

void BM_ChannelBuild(benchmark::State& state) {
  TIEBitmap rgb;
  rgb.Assign(&Picture());
  for (auto _ : state) {
    auto view = std::make_unique<TIEView>();
    ChannelBuild(*view, &rgb);
    benchmark::DoNotOptimize(view->GetLayer(2)->Bitmap()->Scanline(0));
    state.PauseTiming();  // freeing the view is not part of the build
    view.reset();
    state.ResumeTiming();
  }
  state.counters["MB"] = kChannelBuildBytes / 1e6;
}

void BM_LayersDrawTo(benchmark::State& state) {
  TIEBitmap rgb;
  rgb.Assign(&Picture());
  TIEView view;
  ChannelBuild(view, &rgb);
  // state.range(0): how many layers carry a brightness offset (the window sets it on the current one).
  for (int i = 0; i < state.range(0); ++i) Brighten(view, 2 - i, 40);
  view.GetLayer(2)->SetPosX(40);  // a moved layer, as after a drag
  TIEBitmap preview;
  view.LayersDrawTo(&preview, true);
  for (auto _ : state) {
    view.LayersDrawTo(&preview, true);
    benchmark::DoNotOptimize(preview.Scanline(0));
  }
  state.counters["MB"] = kDrawBytes / 1e6;
}

void BM_LayersMergeAll(benchmark::State& state) {
  TIEBitmap rgb;
  rgb.Assign(&Picture());
  for (auto _ : state) {
    state.PauseTiming();
    auto view = std::make_unique<TIEView>();
    ChannelBuild(*view, &rgb);
    Brighten(*view, 2, 40);
    state.ResumeTiming();
    view->LayersMergeAll(false);
    benchmark::DoNotOptimize(view->GetLayer(0)->Bitmap()->Scanline(0));
    state.PauseTiming();
    view.reset();
    state.ResumeTiming();
  }
  state.counters["MB"] = kDrawBytes / 1e6;
}

void BM_ChannelBuildAndMerge(benchmark::State& state) {
  TIEBitmap rgb;
  rgb.Assign(&Picture());
  for (auto _ : state) {
    auto view = std::make_unique<TIEView>();
    ChannelBuild(*view, &rgb);
    view->LayersMergeAll(false);
    benchmark::DoNotOptimize(view->GetLayer(0)->Bitmap()->Scanline(0));
    state.PauseTiming();
    view.reset();
    state.ResumeTiming();
  }
  state.counters["MB"] = (kChannelBuildBytes + kDrawBytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_Memcpy_Picture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy_ChannelBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy_Draw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy_ChannelBuildAndMerge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LayersDrawTo)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayersMergeAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ChannelBuildAndMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
