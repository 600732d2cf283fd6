// GIF decode and encode on a 256-colour 6000 x 4000 picture, with a memcpy of the same index bytes
// as the yardstick. The picture is the file named by RGBCHAN_GIF_BENCH_FILE when set (the peer
// script hands every tool the same file), otherwise one made here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "codecs/gif/gif_codec.h"
#include "codecs/gif/lzw.h"
#include "io/ieioparams.h"
#include "platform/iestreams.h"

namespace {

// Size of the generated picture. BM_MemcpyIndices uses it even when the GIF comes from a file.
constexpr int kW = 6000, kH = 4000;

// A photo-like picture: smooth shapes with a little noise, in 256 palette colours.
struct Picture {
  // One index per pixel, row after row, kW per row. It stays empty when the GIF came from the
  // file.
  std::vector<uint8_t> indices;
  std::vector<TRGB> palette;
  std::vector<uint8_t> gif;  // the picture as a GIF file
};

const Picture& ThePicture() {
  static Picture pic = [] {
    Picture p;
    p.palette.resize(256);
    for (int i = 0; i < 256; ++i)
      p.palette[size_t(i)] = TRGB{uint8_t(i), uint8_t((i * 3) & 255), uint8_t(255 - i)};
    // A missing or unreadable file leaves gif empty, and the picture is generated instead.
    if (const char* file = std::getenv("RGBCHAN_GIF_BENCH_FILE")) {
      std::ifstream f(file, std::ios::binary);
      p.gif.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (p.gif.empty()) {
      p.indices.resize(size_t(kW) * kH);
      std::mt19937 rng(7);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          // 96 ± 60 ± 40 plus 0..8 spans -4..204 before the clamp. The indices therefore use only
          // about the lower 205 palette entries.
          double v = 96 + 60 * std::sin(x / 180.0) * std::cos(y / 130.0) + 40 * std::sin((x + y) / 400.0) +
                     double(rng() % 9);
          p.indices[size_t(y) * kW + x] = uint8_t(std::clamp(v, 0.0, 255.0));
        }
      TIEBitmap bmp(kW, kH, ie8p);
      for (int i = 0; i < 256; ++i) bmp.SetPalette(i, p.palette[size_t(i)]);
      // Copied row by row, kW bytes each, because the bitmap's rows are reached through Scanline
      // rather than as one block.
      for (int y = 0; y < kH; ++y) std::memcpy(bmp.Scanline(y), &p.indices[size_t(y) * kW], kW);
      TMemoryStream s;
      TIOParams params;
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      EncodeGifStream(s, &bmp, params, progress);
      p.gif.assign(s.Memory(), s.Memory() + s.Size());
    }
    return p;
  }();
  return pic;
}

// native chooses whether the decoder keeps the palette format or expands to RGB. The byte count
// assumes kW x kH even for a file of another size.
void Decode(benchmark::State& state, bool native) {
  const Picture& pic = ThePicture();
  for (auto _ : state) {
    TMemoryStream s(pic.gif.data(), int64_t(pic.gif.size()));
    TIEBitmap bmp;
    TIOParams params;
    params.SetNativePixelFormat(native);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    DecodeGifStream(s, &bmp, false, nullptr, false, progress, params);
    if (aborting) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bmp.Scanline(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH);
}

void BM_GifDecodeRGB(benchmark::State& state) { Decode(state, false); }
void BM_GifDecodePalette(benchmark::State& state) { Decode(state, true); }

// The LZW decoder alone, into the index buffer.
void BM_GifLzwDecode(benchmark::State& state) {
  const Picture& pic = ThePicture();
  std::vector<uint8_t> out;
  // Find the frame's data: header, global table, then blocks up to the image descriptor.
  size_t p = 13 + ((pic.gif[10] & 0x80) ? 3u << ((pic.gif[10] & 7) + 1) : 0);
  // 0x21 starts an extension. Step over it and its label, then over length-prefixed sub-blocks
  // until the zero length, which ++p skips.
  while (p < pic.gif.size() && pic.gif[p] == 0x21) {
    p += 2;
    while (pic.gif[p]) p += 1 + pic.gif[p];
    ++p;
  }
  // p is at the image descriptor. Width and height are little-endian at offsets 5 and 7, and the
  // packed byte at 9 flags a local colour table.
  const int w = pic.gif[p + 5] | (pic.gif[p + 6] << 8), h = pic.gif[p + 7] | (pic.gif[p + 8] << 8);
  // p moves past the 10-byte descriptor and any local table, to where the frame's LZW data starts.
  p += 10 + ((pic.gif[p + 9] & 0x80) ? 3u << ((pic.gif[p + 9] & 7) + 1) : 0);
  out.resize(size_t(w) * h);
  for (auto _ : state) {
    TMemoryStream s(pic.gif.data(), int64_t(pic.gif.size()));
    s.Seek(int64_t(p), soBeginning);
    if (!DecodeGifLzw(s, h, w, false, out.data(), false)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h);
}

// The LZW encoder alone, from the index buffer.
void BM_GifLzwEncode(benchmark::State& state) {
  const Picture& pic = ThePicture();
  // A copy, filled below from a native decode when the picture came from a file.
  std::vector<uint8_t> indices = pic.indices;
  int w = kW, h = kH;
  if (indices.empty()) {
    TMemoryStream s(pic.gif.data(), int64_t(pic.gif.size()));
    TIEBitmap bmp;
    TIOParams params;
    params.SetNativePixelFormat(true);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    DecodeGifStream(s, &bmp, false, nullptr, false, progress, params);
    w = bmp.Width();
    h = bmp.Height();
    indices.resize(size_t(w) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&indices[size_t(y) * w], bmp.Scanline(y), size_t(w));
  }
  for (auto _ : state) {
    TMemoryStream s;
    // Indices are written at 8 bits each.
    EncodeGifLzw(s, h, w, 8, indices.data(), false);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h);
}

// Decodes once, outside any timing. A failed decode is not checked.
std::unique_ptr<TIEBitmap> Loaded(bool native) {
  const Picture& pic = ThePicture();
  TMemoryStream s(pic.gif.data(), int64_t(pic.gif.size()));
  auto bmp = std::make_unique<TIEBitmap>();
  TIOParams params;
  params.SetNativePixelFormat(native);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  DecodeGifStream(s, bmp.get(), false, nullptr, false, progress, params);
  return bmp;
}

void Encode(benchmark::State& state, bool native) {
  auto bmp = Loaded(native);
  for (auto _ : state) {
    TMemoryStream s;
    TIOParams params;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    EncodeGifStream(s, bmp.get(), params, progress);
    if (aborting) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(s.Memory());
  }
  // The byte count comes from the loaded bitmap, so it matches a file picture's size.
  state.SetBytesProcessed(int64_t(state.iterations()) * bmp->Width() * bmp->Height());
}

// From ie24RGB the quantiser has to find the 256 colours and map every pixel.
void BM_GifEncodeRGB(benchmark::State& state) { Encode(state, false); }
void BM_GifEncodePalette(benchmark::State& state) { Encode(state, true); }

// One byte per index of the kW x kH picture.
void BM_MemcpyIndices(benchmark::State& state) {
  std::vector<uint8_t> a(size_t(kW) * kH, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

}  // namespace

// Registration order sets the order in which the benchmarks run.
BENCHMARK(BM_MemcpyIndices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifLzwDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifDecodePalette)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifDecodeRGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifLzwEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifEncodePalette)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifEncodeRGB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
