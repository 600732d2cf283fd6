// Layer files: saving and loading three 6000 x 4000 channel layers, uncompressed (-2) and through
// zlib (-1), beside writing the same bytes with plain file I/O and copying them with memcpy.
// The uncompressed save should stay within 1.5x of the plain write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "formats/formats.h"
#include "layers/ielayerfile.h"
#include "layers/ieview.h"
#include "platform/iestreams.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// Three layers the way the channel editor makes them: one channel kept, the other two 0, with a
// picture that varies smoothly (a photograph's channels compress about as well).
TIEView& ChannelView() {
  // Built once on first use and kept for the whole process.
  static std::unique_ptr<TIEView> view = [] {
    IERegisterFormats();
    auto v = std::make_unique<TIEView>();
    for (int c = 0; c < 3; ++c) {
      TIEBitmap* b;
      if (c == 0) {
        // A new view already has layer 0, so only its bitmap is allocated; layers 1 and 2 are
        // added at full size.
        b = v->GetLayer(0)->Bitmap();
        b->Allocate(kWidth, kHeight, ie24RGB);
      } else {
        b = v->GetLayer(v->LayersAdd(ielkImage, 0, 0, kWidth, kHeight))->Bitmap();
      }
      for (int y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<TRGB*>(b->Scanline(y));
        for (int x = 0; x < kWidth; ++x) {
          // For x = 700 and y = 500 this is 100 + 100 + (350000 >> 9) % 13 = 200 + 7 = 207, giving
          // red 207, green 247 and blue 48 in the three layers.
          const uint8_t value = uint8_t((x / 7 + y / 5 + ((x * y) >> 9) % 13) & 255);
          // Every pixel is cleared first, so each layer carries exactly one non-zero channel.
          row[x] = TRGB{0, 0, 0};
          if (c == 0) row[x].r = value;
          // Wraps for values above 215.
          if (c == 1) row[x].g = uint8_t(value + 40);
          if (c == 2) row[x].b = uint8_t(255 - value);
        }
      }
      v->GetLayer(c)->SetName(c == 0 ? "Red" : c == 1 ? "Green" : "Blue");
    }
    // The offsets, one of them negative, make the layers differ in position as well as in content.
    v->GetLayer(1)->SetPosX(12);
    v->GetLayer(2)->SetPosY(-9);
    return v;
  }();
  return *view;
}

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("rgbchan_bench_") + name)).string();
}

int64_t LayerBytes() {
  TIEView& v = ChannelView();
  int64_t n = 0;
  // Uses each bitmap's stored row length, so any row padding counts too.
  for (int i = 0; i < v.LayersCount(); ++i) n += v.GetLayer(i)->Bitmap()->RowLen() * kHeight;
  return n;
}

// Arguments: compression (-1 or -2), thumbnail (0 or 1).
void BM_LayersSave(benchmark::State& state) {
  TIEView& v = ChannelView();
  const auto compression = static_cast<int32_t>(state.range(0));
  const bool thumbnail = state.range(1) != 0;
  const std::string path = TempPath("save.ien");
  int64_t fileSize = 0;
  for (auto _ : state) {
    // fmCreate truncates the file on every iteration; file_MB reports the size written by the last
    // one.
    TFileStream fs(path, fmCreate);
    LayersSaveToStream(v, fs, compression, kIENVersion, {}, nullptr, thumbnail);
    fileSize = fs.Size();
  }
  state.SetBytesProcessed(state.iterations() * LayerBytes());
  state.counters["file_MB"] = double(fileSize) / 1e6;
  std::filesystem::remove(path);
}
// Iterations(3) fixes the count, since each run writes about 216 MB.
BENCHMARK(BM_LayersSave)
    ->Args({-2, 0})
    ->Args({-2, 1})
    ->Args({-1, 0})
    ->Args({-1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_LayersLoad(benchmark::State& state) {
  TIEView& v = ChannelView();
  const auto compression = static_cast<int32_t>(state.range(0));
  const std::string path = TempPath("load.ien");
  {
    // The input is written once with the chosen compression and no thumbnail; only loading is
    // timed.
    TFileStream fs(path, fmCreate);
    LayersSaveToStream(v, fs, compression, kIENVersion, {}, nullptr, false);
  }
  for (auto _ : state) {
    // A fresh view on each iteration, so the loader's allocations are timed too.
    TIEView target;
    TFileStream fs(path, fmOpenRead);
    if (!LayersLoadFromStream(target, fs)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(target.LayersCount());
  }
  state.SetBytesProcessed(state.iterations() * LayerBytes());
  std::filesystem::remove(path);
}
BENCHMARK(BM_LayersLoad)->Arg(-2)->Arg(-1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The yardstick of the uncompressed save: the same rows written with write(2), row by row.
void BM_PlainFileWrite(benchmark::State& state) {
  TIEView& v = ChannelView();
  const std::string path = TempPath("plain.bin");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < v.LayersCount(); ++i) {
      TIEBitmap* b = v.GetLayer(i)->Bitmap();
      // A short write reports an error but the loop still goes on.
      for (int y = 0; y < kHeight; ++y)
        if (::write(fd, b->Scanline(y), size_t(b->RowLen())) != b->RowLen())
          state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * LayerBytes());
  std::filesystem::remove(path);
}
BENCHMARK(BM_PlainFileWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Memcpy(benchmark::State& state) {
  TIEView& v = ChannelView();
  // Holds every layer's rows back to back; at ends equal to LayerBytes().
  std::vector<uint8_t> dest(static_cast<size_t>(LayerBytes()));
  for (auto _ : state) {
    size_t at = 0;
    for (int i = 0; i < v.LayersCount(); ++i) {
      TIEBitmap* b = v.GetLayer(i)->Bitmap();
      for (int y = 0; y < kHeight; ++y) {
        std::memcpy(dest.data() + at, b->Scanline(y), size_t(b->RowLen()));
        at += size_t(b->RowLen());
      }
    }
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(state.iterations() * LayerBytes());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
