// TIFF decode and encode: a 6000 x 4000 photograph uncompressed, LZW with the predictor, Deflate
// and PackBits, and an A4 300-dpi text page with the CCITT codings, with a memcpy of the picture's
// bytes as the yardstick. bench/tiff_peers.sh hands every tool the same files through
// RGBCHAN_TIFF_BENCH_DIR (big_none.tif, big_lzw.tif, big_zip.tif, big_packbits.tif, page_none.tif,
// page_g3.tif, page_g3_2d.tif, page_g4.tif, written by tiffcp); without it the inputs are made here
// by our own writer. Encoding writes into files in that folder (or the temporary folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codecs/tiff/packbits.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "platform/iedeflate.h"

namespace {

constexpr int kW = 6000, kH = 4000;
constexpr int kPageW = 2480, kPageH = 3508;

struct Input {
  const char* File;
  bool Page;
  TIOTIFFCompression Compression;
};
const Input kInputs[] = {
    {"big_none.tif", false, ioTIFF_UNCOMPRESSED}, {"big_lzw.tif", false, ioTIFF_LZW},
    {"big_zip.tif", false, ioTIFF_DEFLATE},       {"big_packbits.tif", false, ioTIFF_PACKBITS},
    {"page_g3.tif", true, ioTIFF_G3FAX1D},        {"page_g3_2d.tif", true, ioTIFF_G3FAX2D},
    {"page_g4.tif", true, ioTIFF_G4FAX},
};

std::string Dir() {
  static std::string dir = [] {
    IERegisterFormats();
    if (const char* d = std::getenv("RGBCHAN_TIFF_BENCH_DIR")) return std::string(d);
    std::string d = (std::filesystem::temp_directory_path() / "rgbchan-tiff-bench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A photograph-like picture: smooth gradients with a little noise.
void MakePhoto(TIEBitmap& b) {
  b.SetLocation(ieMemory);
  b.Allocate(kW, kH, ie24RGB);
  uint32_t s = 7;
  for (int y = 0; y < kH; ++y) {
    TRGB* p = reinterpret_cast<TRGB*>(b.Scanline(y));
    for (int x = 0; x < kW; ++x) {
      s = s * 1664525u + 1013904223u;
      const int n = static_cast<int>(s >> 29) - 4;
      p[x] = TRGB{uint8_t(std::clamp((x * 255) / kW + n, 0, 255)),
                  uint8_t(std::clamp((y * 255) / kH - n, 0, 255)),
                  uint8_t(std::clamp(((x + y) * 128) / (kW + kH) + 64 + n, 0, 255))};
    }
  }
}

// A text page: lines of word-like groups of strokes on white.
void MakePage(TIEBitmap& b) {
  b.SetLocation(ieMemory);
  b.Allocate(kPageW, kPageH, ie1g);
  for (int y = 0; y < kPageH; ++y) std::memset(b.Scanline(y), 0xFF, static_cast<size_t>(b.RowLen()));
  uint32_t s = 11;
  auto rnd = [&](int n) { return static_cast<int>((s = s * 1664525u + 1013904223u) >> 8) % n; };
  for (int line = 200; line < kPageH - 200; line += 50) {
    for (int x = 200; x < kPageW - 200;) {
      const int word = 30 + rnd(170);
      for (int gx = x; gx < std::min(x + word, kPageW - 200); gx += 9) {
        const int h = 20 + rnd(12), w = 2 + rnd(4);
        for (int y = line + 32 - h; y < line + 32; ++y)
          for (int xx = gx; xx < gx + w; ++xx) b.SetPixels_ie1g(xx, y, false);
      }
      x += word + 15 + rnd(15);
    }
  }
}

TIEBitmap& Photo() {
  static TIEBitmap b;
  if (b.IsEmpty()) {
    TIEIO io;
    io.SetAttachedIEBitmap(&b);
    const std::string f = Dir() + "/big_none.tif";
    if (!std::filesystem::exists(f) || !io.LoadFromFile(f, ftTIFF)) MakePhoto(b);
  }
  return b;
}

TIEBitmap& Page() {
  static TIEBitmap b;
  if (b.IsEmpty()) {
    TIEIO io;
    io.SetAttachedIEBitmap(&b);
    const std::string f = Dir() + "/page_none.tif";
    if (!std::filesystem::exists(f) || !io.LoadFromFile(f, ftTIFF)) MakePage(b);
  }
  return b;
}

// Writes through a plain file stream: SaveToFile would add the I/O object's safe replacement of
// the target (a temporary file, fsync and rename), which is not the codec's work and which the peers
// do not do.
void Save(TIEBitmap& b, bool page, TIOTIFFCompression c, const std::string& file) {
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  io.Params().SetTIFF_Compression(c);
  if (page) {
    io.Params().SetSamplesPerPixel(1);
    io.Params().SetBitsPerSample(1);
  }
  TFileStream fs(file, fmCreate);
  io.SaveToStream(fs, ftTIFF);
}

// The input file of a decode benchmark, made by our writer when the script gave none.
std::string InputFile(const Input& in) {
  const std::string f = Dir() + "/" + in.File;
  if (!std::filesystem::exists(f)) Save(in.Page ? Page() : Photo(), in.Page, in.Compression, f);
  return f;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(kW) * kH * 3;
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

// The photograph's bytes, row after row, as the strips hold them before coding.
const std::vector<uint8_t>& PhotoBytes() {
  static const std::vector<uint8_t> bytes = [] {
    TIEBitmap& b = Photo();
    std::vector<uint8_t> v;
    for (int y = 0; y < b.Height(); ++y)
      v.insert(v.end(), b.Scanline(y), b.Scanline(y) + static_cast<size_t>(b.Width()) * 3);
    return v;
  }();
  return bytes;
}

// The strip decoders' core loops alone, against the memcpy above: PackBits, and Deflate through
// libdeflate (half-megabyte strips, as our writer makes them).
void BM_PackBitsDecode(benchmark::State& state) {
  const std::vector<uint8_t>& raw = PhotoBytes();
  std::vector<uint8_t> coded;
  const size_t row = static_cast<size_t>(kW) * 3;
  for (size_t at = 0; at < raw.size(); at += row) IEPackBitsEncodeRow(raw.data() + at, row, coded);
  std::vector<uint8_t> out(raw.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(IEPackBitsDecode(coded.data(), coded.size(), out.data(), out.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_PackBitsDecode)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InflateStrips(benchmark::State& state) {
  const std::vector<uint8_t>& raw = PhotoBytes();
  constexpr size_t kStrip = 512u << 10;
  std::vector<std::vector<uint8_t>> strips;
  TIEDeflater deflater(6);
  for (size_t at = 0; at < raw.size(); at += kStrip) {
    strips.emplace_back();
    deflater.CompressZlib(raw.data() + at, std::min(kStrip, raw.size() - at), strips.back());
  }
  std::vector<uint8_t> out(kStrip);
  TIEInflater inflater;
  for (auto _ : state)
    for (const auto& s : strips) {
      size_t got = 0;
      inflater.InflateRaw(s.data() + 2, s.size() - 2, out.data(), out.size(), got);
      benchmark::DoNotOptimize(got);
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_InflateStrips)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TiffDecode(benchmark::State& state) {
  const Input& in = kInputs[state.range(0)];
  const std::string f = InputFile(in);
  TIEBitmap b;
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  for (auto _ : state) {
    if (!io.LoadFromFile(f, ftTIFF)) state.SkipWithError("load failed");
  }
  state.SetLabel(in.File);
}
BENCHMARK(BM_TiffDecode)->DenseRange(0, 6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TiffEncode(benchmark::State& state) {
  const Input& in = kInputs[state.range(0)];
  TIEBitmap& b = in.Page ? Page() : Photo();
  const std::string out = Dir() + "/out_" + in.File;
  for (auto _ : state) Save(b, in.Page, in.Compression, out);
  state.SetLabel(in.File);
}
BENCHMARK(BM_TiffEncode)->DenseRange(0, 6)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
