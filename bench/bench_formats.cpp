// WebP, AVIF, PNM and Targa decode and encode on one 12-megapixel photograph, with a memcpy of the
// same pixel bytes as the yardstick. bench/formats_peers.sh hands every tool the same files from one
// folder (RGBCHAN_FORMATS_BENCH_DIR): big.ppm (the pixels), big.webp (cwebp -q 75), big.avif
// (heif-enc -q 50), big.tga and big-rle.tga (ImageMagick), big.pam. Without the folder a photo-like
// picture is made here and encoded by our own writers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "codecs/heif/heif_codec.h"
#include "codecs/pnm/pnm_codec.h"
#include "codecs/tga/tga_codec.h"
#include "codecs/webp/webp_codec.h"
#include "formats/formats.h"
#include "io/ieioparams.h"
#include "platform/iestreams.h"

namespace {

// Size of the generated picture only. BM_Memcpy takes its size from Picture() instead, so it still
// matches when the folder's big.ppm has other dimensions.
constexpr int kW = 4000, kH = 3000;

using Reader = void (*)(TStream&, TIEBitmap*, TIOParams&, TProgressRec&, bool);
using Writer = void (*)(TStream&, TIEBitmap*, TIOParams&, TProgressRec&);

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, which Input
// treats as "no folder file" and falls back on its own writer.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs reader over the bytes into bmp with default parameters. Success means only that the reader
// left the aborting flag, reached through progress, unset.
bool Decode(const std::string& bytes, Reader reader, TIEBitmap& bmp) {
  TMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  reader(s, &bmp, params, progress, false);
  return !aborting;
}

// Encodes into s; whether the writer finished.
bool EncodeInto(TMemoryStream& s, TIEBitmap& bmp, Writer writer, TIOParams& params) {
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  writer(s, &bmp, params, progress);
  // A writer that leaves the stream empty counts as failed, the same as one that sets the aborting
  // flag.
  return !aborting && s.Size() > 0;
}

// The result of EncodeInto is not checked here: on failure the string is whatever the stream
// holds, possibly nothing.
std::string Encode(TIEBitmap& bmp, Writer writer, TIOParams& params) {
  TMemoryStream s;
  EncodeInto(s, bmp, writer, params);
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// The picture: the folder's big.ppm, else smooth gradients with noise.
TIEBitmap& Picture() {
  // Built on the first call and kept. The IsEmpty test makes every later call return it at once.
  static TIEBitmap bmp;
  if (!bmp.IsEmpty()) return bmp;
  // Formats are registered here, on the call that builds the picture, before the first reader
  // runs.
  IERegisterFormats();
  if (const char* dir = std::getenv("RGBCHAN_FORMATS_BENCH_DIR"))
    if (Decode(Slurp(std::string(dir) + "/big.ppm"), IEReadPnmStream, bmp)) return bmp;
  // Three bytes per pixel. The first byte ramps across x (x = 3999 gives 3999*255/4000 = 254), the
  // second down y, the third with x + y up to 6998*128/4000 = 223. Each gets the same noise in
  // -4..4, clamped to 0..255. The fixed seed gives the same picture on every run.
  bmp.Allocate(kW, kH, ie24RGB);
  std::mt19937 rng(7);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = bmp.Scanline(y);
    for (int x = 0; x < kW; ++x) {
      const int n = int(rng() % 9) - 4;
      row[3 * x] = uint8_t(std::clamp((x * 255) / kW + n, 0, 255));
      row[3 * x + 1] = uint8_t(std::clamp((y * 255) / kH + n, 0, 255));
      row[3 * x + 2] = uint8_t(std::clamp(((x + y) * 128) / kW + n, 0, 255));
    }
  }
  return bmp;
}

// An input file: the folder's, else our writer's output.
const std::string& Input(const std::string& name, Writer writer, void (*setUp)(TIOParams&)) {
  // Keyed by file name, so each input is read or encoded once per process and the timed loops
  // reuse the bytes. The returned reference stays valid because std::map entries do not move.
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::string bytes;
  if (const char* dir = std::getenv("RGBCHAN_FORMATS_BENCH_DIR"))
    bytes = Slurp(std::string(dir) + "/" + name);
  // An empty result, from no folder or no such file in it, is replaced by Picture() encoded with
  // setUp's parameters. Every decode benchmark thus has input, though which picture it holds
  // depends on big.ppm.
  if (bytes.empty()) {
    TIOParams params;
    setUp(params);
    bytes = Encode(Picture(), writer, params);
  }
  return cache[name] = bytes;
}

void NoSetUp(TIOParams&) {}
// Uncompressed Targa, for big.tga.
void RawTga(TIOParams& p) { p.SetTGA_Compressed(false); }
// Run-length Targa, for big-rle.tga.
void RleTga(TIOParams& p) { p.SetTGA_Compressed(true); }
// The PNM writer emits PAM with this setting. PPM and PAM share one reader and one writer and
// differ only here.
void PamSetUp(TIOParams& p) { p.SetPXM_Format(ioPXM_PAM); }

void BM_Memcpy(benchmark::State& state) {
  // Three bytes per pixel, as in the 24-bit picture.
  const size_t n = size_t(Picture().Width()) * Picture().Height() * 3;
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader is a template argument. The bitmap is fresh each iteration, so its allocation is
// timed with the decode.
template <Reader R>
void Decoding(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    TIEBitmap bmp;
    if (!Decode(bytes, R, bmp)) state.SkipWithError("decode failed");
  }
}

void BM_WebPDecode(benchmark::State& s) {
  Decoding<IEReadWebPStream>(s, Input("big.webp", IEWriteWebPStream, NoSetUp));
}
void BM_AvifDecode(benchmark::State& s) {
  // AVIF is read by the HEIF reader.
  Decoding<IEReadHeifStream>(s, Input("big.avif", IEWriteAvifStream, NoSetUp));
}
void BM_PpmDecode(benchmark::State& s) {
  Decoding<IEReadPnmStream>(s, Input("big.ppm", IEWritePnmStream, NoSetUp));
}
void BM_PamDecode(benchmark::State& s) {
  Decoding<IEReadPnmStream>(s, Input("big.pam", IEWritePnmStream, PamSetUp));
}
void BM_TgaDecode(benchmark::State& s) {
  Decoding<IEReadTgaStream>(s, Input("big.tga", IEWriteTgaStream, RawTga));
}
void BM_TgaRleDecode(benchmark::State& s) {
  Decoding<IEReadTgaStream>(s, Input("big-rle.tga", IEWriteTgaStream, RleTga));
}
BENCHMARK(BM_WebPDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AvifDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PpmDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PamDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TgaDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TgaRleDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parameters are rebuilt and set up inside the timed loop, as a caller saving one file would
// do.
template <Writer W>
void Encoding(benchmark::State& state, void (*setUp)(TIOParams&)) {
  TIEBitmap& bmp = Picture();
  for (auto _ : state) {
    TIOParams params;
    setUp(params);
    // The file in memory, as a writer to a file would leave it; not copied out again.
    TMemoryStream out;
    // Destroying out at the end of each iteration is timed too.
    if (!EncodeInto(out, bmp, W, params)) state.SkipWithError("encode failed");
  }
}

void BM_WebPEncode(benchmark::State& s) { Encoding<IEWriteWebPStream>(s, NoSetUp); }
void BM_AvifEncode(benchmark::State& s) { Encoding<IEWriteAvifStream>(s, NoSetUp); }
void BM_PpmEncode(benchmark::State& s) { Encoding<IEWritePnmStream>(s, NoSetUp); }
void BM_PamEncode(benchmark::State& s) { Encoding<IEWritePnmStream>(s, PamSetUp); }
void BM_TgaEncode(benchmark::State& s) { Encoding<IEWriteTgaStream>(s, RawTga); }
void BM_TgaRleEncode(benchmark::State& s) { Encoding<IEWriteTgaStream>(s, RleTga); }
BENCHMARK(BM_WebPEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
// One AVIF encode only.
BENCHMARK(BM_AvifEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PpmEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PamEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TgaEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TgaRleEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
