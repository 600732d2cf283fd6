#pragma once
// Pictures and file contents for the window's progress tests.
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "bitmap/iexBitmaps.h"

namespace apptest {

// A fresh temporary folder made the working folder (where the window looks for "girl.jpg") for the
// life of the object; the previous working folder comes back when it goes.
class TWorkingFolder : public QTemporaryDir {
 public:
  TWorkingFolder() : fPrevious(QDir::currentPath()) {
    if (isValid()) QDir::setCurrent(path());
  }
  ~TWorkingFolder() { QDir::setCurrent(fPrevious); }
  TWorkingFolder(const TWorkingFolder&) = delete;
  TWorkingFolder& operator=(const TWorkingFolder&) = delete;

 private:
  QString fPrevious;
};

// Noise does not compress, so the PNG is as large as the pixels and its save and load take many
// stream calls, each slowed down by the test stream.
inline std::unique_ptr<TIEBitmap> Noise(int w, int h, unsigned seed) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b->Scanline(y));
    for (int x = 0; x < w * 3; ++x) row[x] = static_cast<uint8_t>(rng());
  }
  return b;
}

// Same size, format and 24-bit rows.
inline bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Scanline(y), b.Scanline(y), size_t(a.Width()) * 3) != 0) return false;
  return true;
}

inline std::string Slurp(const QString& f) {
  std::ifstream in(f.toStdString(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace apptest
