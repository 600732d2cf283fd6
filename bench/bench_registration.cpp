// Channel registration of a 12-megapixel picture (4000 x 3000), the registration alone; the yardstick
// is one memcpy of the picture's bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "codecs/iecodecs.h"
#include "proc/registration/channel_registration.h"
#include "registration_set.h"

namespace {

const regset::Case& Large() {
  static const regset::Case c = [] {
    IERegisterCodecs();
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
  for (auto _ : state) {
    TIERegistration r = IERegisterChannels(c.Planes(), opt);
    if (!r.Ok || r.Moves[iecRed].DX != c.truth[iecRed].dx || r.Moves[iecBlue].DY != c.truth[iecBlue].dy)
      state.SkipWithError(("wrong answer: " + r.Failure).c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Register12MP)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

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
