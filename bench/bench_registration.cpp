// Channel registration of a 12-megapixel picture (4000 x 3000), the registration alone; the yardstick
// is one memcpy of the picture's bytes. The counter peak_MB is the most memory the registration held at
// once beyond the picture (everything it allocates goes through operator new), against 12 MB for one
// channel.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "formats/formats.h"
#include "proc/registration/channel_registration.h"
#include "registration_set.h"

namespace {
std::atomic<int64_t> gHeld{0}, gPeak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t held = gHeld += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load();
  while (held > peak && !gPeak.compare_exchange_weak(peak, held)) {
  }
  return p;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  gHeld -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

const regset::Case& Large() {
  static const regset::Case c = [] {
    IERegisterFormats();
    return regset::MakeLargeCase(4000, 3000);
  }();
  return c;
}

void BM_Register12MP(benchmark::State& state) {
  const regset::Case& c = Large();
  if (!c.picture) {
    state.SkipWithError("no source photograph");
    return;
  }
  TIERegistrationOptions opt;
  opt.UseThreads = state.range(0) != 0;
  // range(1): with progress and stop hooks like the window's (an atomic each), which must cost nothing.
  std::atomic<int> percent{0};
  std::atomic<bool> stop{false};
  TIEWorkHooks hooks;
  hooks.OnProgress = [&](int p) { percent = p; };
  hooks.StopRequested = [&] { return stop.load(); };
  if (state.range(1) != 0) opt.Hooks = &hooks;
  int64_t most = 0;
  for (auto _ : state) {
    const int64_t before = gHeld.load();
    gPeak = before;
    TIERegistration r = IERegisterChannels(c.Planes(), opt);
    if (!r.Ok || r.Moves[iecRed].DX != c.truth[iecRed].dx || r.Moves[iecBlue].DY != c.truth[iecBlue].dy)
      state.SkipWithError(("wrong answer: " + r.Failure).c_str());
    benchmark::DoNotOptimize(r);
    most = std::max(most, gPeak.load() - before);
  }
  state.counters["peak_MB"] = static_cast<double>(most) / 1e6;
}
// CPU is the whole process's: with two threads it is the work of both.
BENCHMARK(BM_Register12MP)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_Memcpy12MP(benchmark::State& state) {
  std::vector<uint8_t> a(size_t{4000} * 3000 * 3, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_Memcpy12MP)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
