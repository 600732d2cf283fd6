#pragma once
// Helpers shared by the WebP, HEIF, PNM and Targa codec tests: decoding and encoding through a
// codec's reader and writer directly, the picture as 8-bit RGBA, and the same from peer tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpegpng_test_util.h"

namespace formats {

using jpegpng::BytesOf;
using jpegpng::ReadFile;
using jpegpng::RunTool;
using jpegpng::StreamOf;
using jpegpng::WriteFile;

struct Decoded {
  TIEBitmap bmp;
  TIOParams params;
  TIEFailure failure;
  bool aborted = false;
};

template <typename Reader>
std::unique_ptr<Decoded> Decode(Reader reader, const std::string& bytes, bool paramsOnly = false) {
  auto d = std::make_unique<Decoded>();
  auto s = StreamOf(bytes);
  jpegpng::Progress p;
  p.rec.Failure = &d->failure;
  reader(*s, &d->bmp, d->params, p.rec, paramsOnly);
  d->aborted = p.aborting;
  return d;
}

template <typename Writer>
std::string Encode(Writer writer, TIEBitmap& bmp, TIOParams& params, TIEFailure* failure = nullptr) {
  TMemoryStream s;
  jpegpng::Progress p;
  TIEFailure local;
  p.rec.Failure = failure ? failure : &local;
  writer(s, &bmp, params, p.rec);
  if (p.aborting) return "";
  return BytesOf(s);
}

// The picture as R, G, B, A bytes (alpha 255 without an alpha channel).
inline std::vector<uint8_t> RGBA8(TIEBitmap& bmp) {
  std::vector<uint8_t> v;
  v.reserve(size_t(bmp.Width()) * bmp.Height() * 4);
  TIEBitmap* a = bmp.HasAlphaChannel() ? bmp.AlphaChannel() : nullptr;
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      const TRGB c = bmp.GetPixelRGB(x, y);
      v.insert(v.end(), {c.r, c.g, c.b, a ? a->Pixels_ie8(x, y) : uint8_t(255)});
    }
  return v;
}

// ImageMagick's decoding of a file as 8-bit RGBA (an opaque alpha added when the file has none;
// "-alpha on" may leave it uninitialised), turned upright (ImageMagick reads a Targa
// file's rows as stored and only records their origin).
inline std::vector<uint8_t> MagickRGBA(const std::string& file, bool* ok = nullptr) {
  const std::string out =
      RunTool("convert '" + file + "' -auto-orient -depth 8 -alpha set rgba:- 2>/dev/null", ok);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Pillow's decoding of a file as 8-bit RGBA.
inline std::vector<uint8_t> PillowRGBA(const std::string& file, bool* ok = nullptr) {
  const std::string out =
      jpegpng::Python("import sys\nfrom PIL import Image\nsys.stdout.buffer.write(Image.open('" + file +
                          "').convert('RGBA').tobytes())\n",
                      ok);
  return std::vector<uint8_t>(out.begin(), out.end());
}

inline int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// A deterministic test picture in pixel format pf (ie1g, ie8g, ie16g, ie24RGB, ie48RGB, ie8p),
// with a varying alpha channel when asked.
inline void MakePicture(TIEBitmap& bmp, TIEPixelFormat pf, int w, int h, bool alpha) {
  bmp.Allocate(w, h, pf);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = (x * 37 + y * 11) & 255;
      switch (pf) {
        case ie1g:
          bmp.SetPixels_ie1g(x, y, ((x ^ y) & 3) == 0);
          break;
        case ie8g:
        case ie8p:
          bmp.Pixels_ie8(x, y) = uint8_t(v);
          break;
        case ie16g:
          bmp.Pixels_ie16g(x, y) = uint16_t(v * 257 + x);
          break;
        case ie48RGB:
          bmp.Pixels_ie48RGB(x, y) =
              TRGB48{uint16_t(v * 251), uint16_t(y * 1000 + x), uint16_t(65535 - v * 7)};
          break;
        default:
          bmp.Pixels_ie24RGB(x, y) = TRGB{uint8_t(v), uint8_t(y * 9), uint8_t(255 - x * 3)};
          break;
      }
    }
  if (pf == ie8p)
    for (int i = 0; i < 256; ++i) bmp.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  if (alpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bmp.Alpha(x, y) = uint8_t((x * 5 + y * 3) & 255);
}

// Whether two bitmaps hold the same pixels in the same format (and the same alpha).
inline bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const size_t bytes = size_t((int64_t(a.Width()) * a.BitCount() + 7) / 8);
  for (int y = 0; y < a.Height(); ++y) {
    if (a.PixelFormat() == ie1g) {
      for (int x = 0; x < a.Width(); ++x)
        if (a.Pixels_ie1g(x, y) != b.Pixels_ie1g(x, y)) return false;
    } else if (std::memcmp(a.Scanline(y), b.Scanline(y), bytes) != 0) {
      return false;
    }
  }
  const bool aa = a.HasAlphaChannel(), ba = b.HasAlphaChannel();
  if (aa != ba) return false;
  if (aa)
    for (int y = 0; y < a.Height(); ++y)
      if (std::memcmp(a.AlphaChannel()->Scanline(y), b.AlphaChannel()->Scanline(y), size_t(a.Width())) != 0)
        return false;
  return true;
}

}  // namespace formats
