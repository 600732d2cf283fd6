#pragma once
// Helpers of the hostile-input tests: reading corpus files, loading bytes through TIEIO in a fixed
// format, small pictures written by our own writers, and a watch on the bitmap store's allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "io/ieiotypes.h"
#include "layers/ielayerfile.h"
#include "platform/ieexception.h"
#include "platform/iememory.h"
#include "platform/iestreams.h"
#include "test_util.h"

namespace hostile {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every file of one corpus folder, sorted so failures name the same file on every run.
inline std::vector<std::filesystem::path> CorpusFiles(const std::string& sub) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir(sub), ec))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct LoadResult {
  bool ok = false;
  int width = 0, height = 0;
  TIEFailure failure;  // the reason of a refusal, the warning of a partial picture
  std::chrono::duration<double> seconds{};
};

// Loads bytes as `format` into a fresh bitmap. Exceptions of our own kind count as a refusal (the
// layer reader has two); anything else escapes and fails the test.
inline LoadResult Load(const Bytes& bytes, TIOFileType format) {
  LoadResult r;
  const auto t0 = std::chrono::steady_clock::now();
  TIEBitmap bitmap;
  auto io = TIEIO::CreateFromBitmap(&bitmap);
  TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
  try {
    r.ok = io->LoadFromStream(ms, format) && !io->Aborting();
  } catch (const EIEException& e) {
    r.ok = false;
    r.failure.Kind = TIEFailureKind::Corrupt;
    r.failure.Message = e.what();
    return r;
  }
  r.failure = io->LastFailure();
  r.width = bitmap.Width();
  r.height = bitmap.Height();
  r.seconds = std::chrono::steady_clock::now() - t0;
  return r;
}

// A small colourful picture saved by our writer of `format`.
inline Bytes Written(TIOFileType format, int w = 37, int h = 23) {
  IERegisterFormats();
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 7), uint8_t(y * 11), uint8_t(x ^ y)};
  auto io = TIEIO::CreateFromBitmap(&b);
  TMemoryStream ms;
  io->SaveToStream(ms, format);
  return Bytes(ms.Memory(), ms.Memory() + ms.Size());
}

// Records the largest block the bitmap store asks for while it lives, and refuses blocks of 64 MiB
// and more so that a reader that slips past its checks fails here instead of taking the memory.
class AllocWatch {
 public:
  AllocWatch() {
    IESetAllocFailureHook([this](size_t size, TIEAllocSource) {
      if (size > largest_) largest_ = size;
      return size >= (size_t(64) << 20);
    });
  }
  ~AllocWatch() { IESetAllocFailureHook(nullptr); }
  size_t Largest() const { return largest_; }

 private:
  size_t largest_ = 0;
};

}  // namespace hostile
