#pragma once
// Helpers shared by the JPEG and PNG codec tests: running peer tools, reading the PNM and raw
// pixels they print, and decoding or encoding through the codec entry points directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "io/ieio.h"
#include "io/ieioparams.h"
#include "platform/iestreams.h"
#include "test_util.h"

namespace jpegpng {

// Runs a shell command and returns what it printed on stdout (binary safe); ok tells the exit code.
inline std::string RunTool(const std::string& cmd, bool* ok = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (ok) *ok = false;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (ok) *ok = rc == 0;
  return out;
}

inline bool HavePillow() {
  return std::system("/usr/bin/python3 -c 'import PIL, numpy' >/dev/null 2>&1") == 0;
}

// Runs a Python program with Pillow; its stdout is returned.
inline std::string Python(const std::string& program, bool* ok = nullptr) {
  testutil::TempDir dir;
  const std::string path = dir.file("oracle.py");
  std::ofstream(path) << program;
  return RunTool("/usr/bin/python3 " + path, ok);
}

struct Pixels {
  int Width = 0, Height = 0, Channels = 0;  // channels: 1 grey, 3 RGB, 4 RGBA (R first)
  std::vector<uint8_t> Data;
  const uint8_t* At(int x, int y) const {
    return Data.data() + (static_cast<size_t>(y) * Width + x) * static_cast<size_t>(Channels);
  }
};

// Parses a binary PGM or PPM (P5 / P6, maxval 255).
inline bool ParsePNM(const std::string& s, Pixels& px) {
  std::istringstream in(s);
  std::string magic;
  int maxval = 0;
  in >> magic >> px.Width >> px.Height >> maxval;
  if ((magic != "P5" && magic != "P6") || maxval != 255) return false;
  in.get();
  px.Channels = magic == "P5" ? 1 : 3;
  const size_t n = static_cast<size_t>(px.Width) * px.Height * px.Channels;
  const auto pos = static_cast<size_t>(in.tellg());
  if (s.size() < pos + n) return false;
  px.Data.assign(s.begin() + static_cast<std::ptrdiff_t>(pos),
                 s.begin() + static_cast<std::ptrdiff_t>(pos + n));
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A progress record with its own abort flag.
struct Progress {
  bool aborting = false;
  TProgressRec rec;
  Progress() { rec.Aborting = &aborting; }
};

// What a decode call left: the picture, the parameters it filled, whether it aborted, and (JPEG)
// the rows it decoded.
struct Decoded {
  TIEBitmap bmp;
  TIOParams params;
  bool aborted = false;
  int rows = 0;
};

// Memory stream over a copy of bytes.
inline std::unique_ptr<TMemoryStream> StreamOf(const std::string& bytes) {
  auto s = std::make_unique<TMemoryStream>();
  s->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s->SetPosition(0);
  return s;
}

inline std::string BytesOf(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// The pixel (x, y) of any bitmap as R, G, B.
inline void RGBAt(TIEBitmap& bmp, int x, int y, uint8_t rgb[3]) {
  const TRGB c = bmp.GetPixelRGB(x, y);
  rgb[0] = c.r;
  rgb[1] = c.g;
  rgb[2] = c.b;
}

// A test picture: smooth gradients with some edges, deterministic, without noise (the lossy codecs'
// quality checks are tuned to it; testutil::MakePicture adds noise).
inline void FillTestPicture(TIEBitmap& bmp, int w, int h) {
  bmp.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<TRGB*>(bmp.Scanline(y));
    for (int x = 0; x < w; ++x) {
      row[x].r = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      row[x].g = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      row[x].b = static_cast<uint8_t>(((x / 8 + y / 8) & 1) ? 200 : 40);
    }
  }
}

// Peak signal-to-noise ratio of two RGB pixel sets of the same size.
inline double PSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  const double mse = se / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The bitmap's pixels as R,G,B bytes.
inline std::vector<uint8_t> RGBBytes(TIEBitmap& bmp) {
  std::vector<uint8_t> v;
  v.reserve(static_cast<size_t>(bmp.Width()) * bmp.Height() * 3);
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      uint8_t c[3];
      RGBAt(bmp, x, y, c);
      v.insert(v.end(), c, c + 3);
    }
  return v;
}

}  // namespace jpegpng
