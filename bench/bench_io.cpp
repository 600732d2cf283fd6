// BMP and PCX load and save of a 6000 x 4000 picture, beside plain file I/O of the same bytes and a
// memcpy of them, measured in the same run. The files live in RGBCHAN_BENCH_DIR (default: a folder
// under the system's temporary folder) and are made on first use, so bench_io.sh can hand the very
// same files to the peers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "formats/formats.h"
#include "io/ieio.h"

namespace {

constexpr int kW = 6000, kH = 4000;

// Uses RGBCHAN_BENCH_DIR only when it is set and non-empty, so an empty value falls back to the
// temporary folder; create_directories runs on every call and leaves an existing folder alone.
std::string BenchDir() {
  const char* d = std::getenv("RGBCHAN_BENCH_DIR");
  std::string dir = d && *d ? d : (std::filesystem::temp_directory_path() / "rgbchan-bench-io").string();
  std::filesystem::create_directories(dir);
  return dir;
}

// A photo-like picture: smooth gradients with texture and noise.
std::unique_ptr<TIEBitmap> MakePhoto() {
  // Seeded with a fixed value, so every run makes the same picture; with no noise, x = 0 and y = 0
  // give red 127, green 0 and blue 178.
  auto b = std::make_unique<TIEBitmap>(kW, kH, ie24RGB);
  std::mt19937 rng(1);
  for (int y = 0; y < kH; ++y) {
    auto* row = reinterpret_cast<TRGB*>(b->Scanline(y));
    for (int x = 0; x < kW; ++x) {
      const double u = double(x) / kW, v = double(y) / kH;
      // Noise from -4 to 4, added equally to all three channels before clamping.
      const int n = static_cast<int>(rng() % 9) - 4;
      const int r = static_cast<int>(255 * (0.5 + 0.5 * std::sin(6 * u + 2 * v))) + n;
      const int g = static_cast<int>(255 * v * (0.6 + 0.4 * std::cos(9 * u))) + n;
      const int bl = static_cast<int>(255 * (1 - u) * (0.7 + 0.3 * std::sin(13 * v))) + n;
      // The first TRGB field gets the blue value and the last the red, so the three values are
      // listed in reverse.
      row[x] = TRGB{uint8_t(std::clamp(bl, 0, 255)), uint8_t(std::clamp(g, 0, 255)),
                    uint8_t(std::clamp(r, 0, 255))};
    }
  }
  return b;
}

// photo.bmp (24-bit) and photo.pcx (8-bit RLE of the same picture), made once.
const std::string& BmpFile() {
  // Runs once per process; a photo.bmp already in the folder is reused as it is, so changing
  // MakePhoto has no effect until that file is deleted.
  static const std::string f = [] {
    const std::string name = BenchDir() + "/photo.bmp";
    if (!std::filesystem::exists(name)) {
      auto photo = MakePhoto();
      auto io = TIEIO::CreateFromBitmap(photo.get());
      io->SaveToFile(name);
    }
    return name;
  }();
  return f;
}

const std::string& PcxFile() {
  static const std::string f = [] {
    const std::string name = BenchDir() + "/photo.pcx";
    if (!std::filesystem::exists(name)) {
      TIEBitmap b;
      auto io = TIEIO::CreateFromBitmap(&b);
      // BmpFile() makes sure the BMP exists first, so the PCX always holds the same picture.
      io->LoadFromFile(BmpFile(), false);
      io->Params().SetBitsPerSample(8);
      io->Params().SetSamplesPerPixel(1);
      io->Params().SetPCX_Compression(ioPCX_RLE);
      io->SaveToFile(name);
    }
    return name;
  }();
  return f;
}

std::vector<uint8_t>& BytesOf(const std::string& file) {
  static std::vector<uint8_t> bmp, pcx;
  // Every file other than the BMP shares the PCX cache.
  std::vector<uint8_t>& v = file == BmpFile() ? bmp : pcx;
  if (v.empty()) {
    v.resize(std::filesystem::file_size(file));
    const int fd = ::open(file.c_str(), O_RDONLY);
    // A single read(2) must return the whole file; otherwise the cache is emptied, the caller sees
    // zero bytes, and the next call tries again.
    if (::read(fd, v.data(), v.size()) != static_cast<ssize_t>(v.size())) v.clear();
    ::close(fd);
  }
  return v;
}

void PlainRead(benchmark::State& state, const std::string& file) {
  // Allocated outside the timed loop, so each iteration times only open, read and close.
  std::vector<uint8_t> buf(std::filesystem::file_size(file));
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    size_t done = 0;
    // Loops because read(2) may return fewer bytes than asked; stops early at end of file or on
    // error.
    while (done < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Keeps the reads from being optimised away.
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

void PlainWrite(benchmark::State& state, const std::string& file, bool sync) {
  const std::vector<uint8_t>& bytes = BytesOf(file);
  const std::string out = BenchDir() + "/plain-out.bin";
  for (auto _ : state) {
    // O_TRUNC gives every iteration a new file rather than an overwrite in place.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The fsync variant is the yardstick for Save to a file, which also syncs.
    if (sync) ::fsync(fd);
    ::close(fd);
  }
  std::filesystem::remove(out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void Memcpy(benchmark::State& state, const std::string& file) {
  const std::vector<uint8_t>& bytes = BytesOf(file);
  std::vector<uint8_t> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void Load(benchmark::State& state, const std::string& file, TIOFileType ft) {
  TIEBitmap b;
  auto io = TIEIO::CreateFromBitmap(&b);
  for (auto _ : state) {
    // The same I/O object and bitmap serve every iteration, so the bitmap's store is reused after
    // the first load.
    if (!io->LoadFromFile(file, ft)) state.SkipWithError("load failed");
  }
  // Counts the file's size, so the PCX figure is in compressed bytes, not pixel bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(file)));
}

// Saves the loaded picture again: to a file (temporary file, sync, rename) or into an open stream.
void Save(benchmark::State& state, const std::string& file, TIOFileType ft, bool toFile) {
  TIEBitmap b;
  auto io = TIEIO::CreateFromBitmap(&b);
  // Loaded once, outside the timing; only the save is measured.
  io->LoadFromFile(file, ft);
  const std::string out = BenchDir() + "/ours-out" + (ft == ftBMP ? ".bmp" : ".pcx");
  for (auto _ : state) {
    if (toFile) {
      io->SaveToFile(out, ft);
    } else {
      // The stream is created and closed in each iteration, so its open and close are timed.
      TFileStream fs(out, fmCreate);
      io->SaveToStream(fs, ft);
    }
    if (io->Aborting()) state.SkipWithError("save failed");
  }
  std::filesystem::remove(out);
  // Bytes count the input file, not what was written.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(file)));
}

// The captured arguments are evaluated when each benchmark runs, after main has registered the
// formats, so the files are made only then.
BENCHMARK_CAPTURE(Memcpy, bmp_bytes, BmpFile())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PlainRead, bmp_bytes, BmpFile())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Load, bmp24, BmpFile(), ftBMP)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PlainWrite, bmp_bytes, BmpFile(), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Save, bmp24_stream, BmpFile(), ftBMP, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PlainWrite, bmp_bytes_fsync, BmpFile(), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Save, bmp24_file, BmpFile(), ftBMP, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PlainRead, pcx_bytes, PcxFile())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Load, pcx8_rle, PcxFile(), ftPCX)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Save, pcx8_rle_file, PcxFile(), ftPCX, true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  IERegisterFormats();
  benchmark::Initialize(&argc, argv);
  // Returns 1 when flags are left that the library did not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
