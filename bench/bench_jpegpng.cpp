// JPEG and PNG decode and encode on a 6000 x 4000 photograph, with a memcpy of the same pixel bytes
// as the yardstick. bench/jpegpng_peers.sh hands every tool the same files: the pixels as a binary
// PPM (RGBCHAN_JPEGPNG_BENCH_PPM), the JPEG (RGBCHAN_JPEGPNG_BENCH_JPG) and the PNG
// (RGBCHAN_JPEGPNG_BENCH_PNG). Without them a photo-like picture is made here and encoded by our
// own writers. Each input is prepared only when a benchmark asks for it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/png/image_data.h"
#include "codecs/png/png_codec.h"
#include "formats/formats.h"
#include "io/ieioparams.h"
#include "platform/iedeflate.h"
#include "platform/iestreams.h"

namespace {

constexpr int kW = 6000, kH = 4000;

std::string ReadFileOrEmpty(const char* env) {
  IERegisterFormats();  // every input goes through here before any codec runs
  const char* name = std::getenv(env);
  if (!name) return {};
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A binary PPM (P6, maxval 255) into an ie24RGB bitmap.
bool ReadPPM(const std::string& data, TIEBitmap& bmp) {
  int w = 0, h = 0, maxval = 0, consumed = 0;
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &consumed) != 3 || maxval != 255)
    return false;
  const size_t start = static_cast<size_t>(consumed) + 1;
  if (data.size() < start + size_t(w) * h * 3 || !bmp.Allocate(w, h, ie24RGB)) return false;
  for (int y = 0; y < h; ++y) {
    const auto* src = reinterpret_cast<const uint8_t*>(data.data()) + start + size_t(y) * w * 3;
    uint8_t* dst = bmp.Scanline(y);
    for (int x = 0; x < w; ++x) {
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
  }
  return true;
}

void DecodeInto(const std::string& bytes, bool png, TIEBitmap& bmp) {
  TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  if (png) {
    DecodePngStream(s, &bmp, params, false, progress);
  } else {
    std::unique_ptr<TIEGenericJPEG> engine;
    DecodeJpegStream(s, nullptr, &bmp, false, engine, false, -1, true, true, false, true, false, false,
                     progress, params);
  }
}

std::string EncodeJpeg(TIEBitmap& bmp) {
  TMemoryStream s;
  TIOParams params;  // quality 80, 4:2:0 (ioJPEG_HIGH) after a reset
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  EncodeJpegStream(s, &bmp, params, progress);
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

std::string EncodePng(TIEBitmap& bmp, int level, TIOPNGFilter filter) {
  TMemoryStream s;
  TIOParams params;
  params.SetPNG_Compression(level);
  params.SetPNG_Filter(filter);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  EncodePngStream(s, &bmp, params, progress);
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

TIEBitmap& ThePixels() {
  static TIEBitmap& bmp = *[] {
    auto* b = new TIEBitmap;  // lives for the whole run
    if (ReadPPM(ReadFileOrEmpty("RGBCHAN_JPEGPNG_BENCH_PPM"), *b)) return b;
    // Smooth shapes with a little noise: compresses like a photograph rather than a test chart.
    b->Allocate(kW, kH, ie24RGB);
    std::mt19937 rng(11);
    for (int y = 0; y < kH; ++y) {
      auto* row = reinterpret_cast<TRGB*>(b->Scanline(y));
      for (int x = 0; x < kW; ++x) {
        const double v = 110 + 60 * std::sin(x / 170.0) * std::cos(y / 120.0);
        const int n = int(rng() % 7);
        row[x] =
            TRGB{uint8_t(std::clamp(v + n, 0.0, 255.0)), uint8_t(std::clamp(v * 0.8 + 30 + n, 0.0, 255.0)),
                 uint8_t(std::clamp(255 - v + n, 0.0, 255.0))};
      }
    }
    return b;
  }();
  return bmp;
}

const std::string& TheJpeg() {
  static const std::string jpg = [] {
    std::string f = ReadFileOrEmpty("RGBCHAN_JPEGPNG_BENCH_JPG");
    return f.empty() ? EncodeJpeg(ThePixels()) : f;
  }();
  return jpg;
}

const std::string& ThePng() {
  static const std::string png = [] {
    std::string f = ReadFileOrEmpty("RGBCHAN_JPEGPNG_BENCH_PNG");
    return f.empty() ? EncodePng(ThePixels(), 6, ioPNG_FILTER_ALL) : f;
  }();
  return png;
}

int64_t PixelBytes() { return int64_t(ThePixels().Width()) * ThePixels().Height() * 3; }

// The yardstick: moving the picture's bytes once.
void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> a(static_cast<size_t>(PixelBytes()), 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * PixelBytes());
}

// Decoding into a fresh bitmap pays for the first touch of its 72 MB store (the kernel's page
// faults and zeroing), as a load into a new bitmap does; decoding again into the same bitmap
// reuses the store and shows the codec alone. Argument: 0 fresh, 1 reused.
void Decode(benchmark::State& state, const std::string& bytes, bool png) {
  const bool reuse = state.range(0) != 0;
  TIEBitmap kept;
  if (reuse) DecodeInto(bytes, png, kept);
  for (auto _ : state) {
    if (reuse) {
      DecodeInto(bytes, png, kept);
    } else {
      TIEBitmap fresh;
      DecodeInto(bytes, png, fresh);
    }
  }
  state.SetBytesProcessed(state.iterations() * PixelBytes());
}

void BM_JpegDecode(benchmark::State& state) { Decode(state, TheJpeg(), false); }

void BM_JpegEncode(benchmark::State& state) {
  TIEBitmap& bmp = ThePixels();
  size_t size = 0;
  for (auto _ : state) size = EncodeJpeg(bmp).size();
  state.counters["file_MB"] = double(size) / 1e6;
  state.SetBytesProcessed(state.iterations() * PixelBytes());
}

void BM_PngDecode(benchmark::State& state) { Decode(state, ThePng(), true); }

// Arguments: zlib level, filter (0 none, 5 all).
void BM_PngEncode(benchmark::State& state) {
  TIEBitmap& bmp = ThePixels();
  size_t size = 0;
  for (auto _ : state)
    size = EncodePng(bmp, int(state.range(0)), static_cast<TIOPNGFilter>(state.range(1))).size();
  state.counters["file_MB"] = double(size) / 1e6;
  state.SetBytesProcessed(state.iterations() * PixelBytes());
}

// The PNG writer's core loops alone: the rows filtered (arg 0: one filter, Paeth; 1: the adaptive
// choice among all five), and the filtered bytes compressed whole at level 6 (arg: libdeflate).
void BM_PngFilterRows(benchmark::State& state) {
  TIEBitmap& bmp = ThePixels();
  const size_t rowBytes = static_cast<size_t>(bmp.Width()) * 3;
  const int mask = state.range(0) ? 0xF8 : iepngFilterPaeth;
  for (auto _ : state) {
    TPngImageDataWriter data(rowBytes, bmp.Height(), 3, mask);
    for (int y = 0; y < bmp.Height(); ++y) data.AddRow(bmp.Scanline(y));
    benchmark::DoNotOptimize(&data);
  }
  state.SetBytesProcessed(state.iterations() * PixelBytes());
}

void BM_DeflateLevel6(benchmark::State& state) {
  TIEBitmap& bmp = ThePixels();
  std::vector<uint8_t> raw;
  for (int y = 0; y < bmp.Height(); ++y)
    raw.insert(raw.end(), bmp.Scanline(y), bmp.Scanline(y) + static_cast<size_t>(bmp.Width()) * 3);
  std::vector<uint8_t> packed;
  for (auto _ : state) {
    packed.clear();
    TIEDeflater(6).CompressZlib(raw.data(), raw.size(), packed);
  }
  state.counters["file_MB"] = double(packed.size()) / 1e6;
  state.SetBytesProcessed(state.iterations() * PixelBytes());
}

}  // namespace

BENCHMARK(BM_PngFilterRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeflateLevel6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngEncode)
    ->Args({5, ioPNG_FILTER_NONE})
    ->Args({6, ioPNG_FILTER_NONE})
    ->Args({5, ioPNG_FILTER_ALL})
    ->Args({6, ioPNG_FILTER_ALL})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
