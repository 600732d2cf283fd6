// What the window's channel commands cost as worker jobs, on a 6000 x 4000 picture: the channel bitmaps
// made apart (IEMakeChannelBitmaps) and the Combine composite drawn band by band into a new bitmap
// (IEMergeChannelLayers), each without hooks and with progress and stop hooks of the kind the window
// hands in (a std::function per row or band, an atomic load for the stop request). The hooks must
// cost nothing measurable: compare the pairs. LayersMergeAll of the same layers (what rgbchan channels
// runs, the same pixels in one go) is the yardstick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "bench/bench_picture.h"
#include "layers/iechannelmerge.h"
#include "layers/iechannels.h"
#include "layers/ieview.h"

namespace {

TIEBitmap& Picture() { return BenchPicture(); }

// Hooks like the window's: progress into an atomic, the stop request from an atomic.
struct Hooks {
  std::atomic<int> percent{0};
  std::atomic<bool> stop{false};
  TIEWorkHooks hooks;
  Hooks() {
    hooks.OnProgress = [this](int p) { percent = p; };
    hooks.StopRequested = [this] { return stop.load(); };
  }
};

void BM_MakeChannelBitmaps(benchmark::State& state) {
  const bool withHooks = state.range(0) != 0;
  Hooks h;
  for (auto _ : state) {
    auto channels = IEMakeChannelBitmaps(Picture(), withHooks ? &h.hooks : nullptr);
    benchmark::DoNotOptimize(channels[2]->Scanline(0));
    state.PauseTiming();  // freeing the bitmaps is not part of the build
    for (auto& c : channels) c.reset();
    state.ResumeTiming();
  }
  state.SetLabel(withHooks ? "with hooks" : "no hooks");
}

// A channel stack with the red layer moved and brightened, as before Combine.
std::unique_ptr<TIEView> EditedStack() {
  auto view = std::make_unique<TIEView>();
  IEBuildChannelLayers(*view, Picture());
  view->GetLayer(2)->SetPosX(40);
  IESetChannelBrightness(*view, 2, 40);
  return view;
}

void BM_MergeChannelLayers(benchmark::State& state) {
  const bool withHooks = state.range(0) != 0;
  Hooks h;
  auto view = EditedStack();
  for (auto _ : state) {
    auto merged = IEMergeChannelLayers(*view, withHooks ? &h.hooks : nullptr);
    benchmark::DoNotOptimize(merged->Scanline(0));
    state.PauseTiming();
    merged.reset();
    state.ResumeTiming();
  }
  state.SetLabel(withHooks ? "with hooks" : "no hooks");
}

void BM_LayersMergeAll(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto view = EditedStack();
    state.ResumeTiming();
    view->LayersMergeAll(false);
    benchmark::DoNotOptimize(view->GetLayer(0)->Bitmap()->Scanline(0));
    state.PauseTiming();
    view.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_MakeChannelBitmaps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_MergeChannelLayers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_LayersMergeAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

BENCHMARK_MAIN();
