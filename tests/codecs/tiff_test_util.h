#pragma once
// Helpers of the TIFF and EXIF tests: synthetic pictures, loading and saving through TIEIO, and the
// peers (Pillow, libtiff's tools, ImageMagick) as oracles, all reduced to 8-bit RGB(A) for comparing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_codec.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "io/ietiffdir.h"
#include "test_picture.h"
#include "test_util.h"

namespace tifftest {

struct Rgb {
  int w = 0, h = 0;
  std::vector<uint8_t> px;     // r, g, b
  std::vector<uint8_t> alpha;  // empty when none
  const uint8_t* at(int x, int y) const { return &px[(static_cast<size_t>(y) * w + x) * 3]; }
};

inline Rgb FromBitmap(TIEBitmap& b) {
  Rgb r;
  r.w = b.Width();
  r.h = b.Height();
  r.px.resize(static_cast<size_t>(r.w) * r.h * 3);
  for (int y = 0; y < r.h; ++y) {
    uint8_t* p = &r.px[static_cast<size_t>(y) * r.w * 3];
    const uint8_t* s = b.Scanline(y);
    // The two formats of big pages get a quick path; the others go pixel by pixel.
    if (b.PixelFormat() == ie24RGB) {
      for (int x = 0; x < r.w; ++x, p += 3, s += 3) p[0] = s[2], p[1] = s[1], p[2] = s[0];
    } else if (b.PixelFormat() == ie1g) {
      for (int x = 0; x < r.w; ++x, p += 3) p[0] = p[1] = p[2] = ((s[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
    } else {
      for (int x = 0; x < r.w; ++x, p += 3) {
        TRGB c = b.GetPixelRGB(x, y);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
    }
  }
  if (TIEBitmap* a = b.AlphaChannelOpt()) {
    r.alpha.resize(static_cast<size_t>(r.w) * r.h);
    for (int y = 0; y < r.h; ++y) std::memcpy(&r.alpha[static_cast<size_t>(y) * r.w], a->Scanline(y), r.w);
  }
  return r;
}

// Largest per-channel difference (-1 when the sizes differ) and the mean difference.
struct Diff {
  int max = -1;
  double mean = 0;
};
inline Diff Compare(const Rgb& a, const Rgb& b) {
  Diff d;
  if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size()) return d;
  d.max = 0;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); ++i) {
    int v = std::abs(int(a.px[i]) - int(b.px[i]));
    d.max = std::max(d.max, v);
    sum += v;
  }
  d.mean = a.px.empty() ? 0 : sum / a.px.size();
  return d;
}

using testutil::MakePicture;

inline bool HavePillow() {
  return testutil::HaveTool("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import PIL, numpy' >/dev/null 2>&1") == 0;
}
inline bool HaveLibtiffTools() { return testutil::HaveTool("tiffinfo") && testutil::HaveTool("tiffcp"); }

// A writer holding every entry of the directory r has read; with `stripOffsets`, its strip offsets
// are those moved by `shift` bytes (the strips were copied elsewhere in the new file).
inline TIETIFFIFDWriter CopyDirectory(TIETIFFIFDReader& r,
                                      const std::vector<uint64_t>* stripOffsets = nullptr,
                                      int64_t shift = 0) {
  TIETIFFIFDWriter w;
  for (const auto& e : r.Entries()) {
    std::vector<uint8_t> raw;
    r.ReadRawData(e.Tag, raw);
    w.AddRaw(e.Tag, e.Type, uint32_t(e.Count), raw);
  }
  if (stripOffsets) {
    std::vector<uint32_t> moved;
    for (uint64_t o : *stripOffsets) moved.push_back(uint32_t(int64_t(o) + shift));
    w.AddLongs(TIFFTAG_STRIPOFFSETS, moved.data(), moved.size());
  }
  return w;
}

inline std::vector<uint8_t> ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string RunOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Pillow's decoding of file[page] for every request, as RGB(A). Raw samples are turned into RGB
// with the formulas our reader uses (CMYK inks, CIE L*a*b*, floats and wide integers normalised to
// their range, 16-bit greys by their high byte), so that the comparison is about decoding.
struct PillowRequest {
  std::string file;
  int page = 0;
};
inline std::vector<Rgb> PillowDecode(const std::vector<PillowRequest>& reqs, const std::string& dir) {
  const std::string list = dir + "/pil-list.txt", script = dir + "/pil.py";
  {
    std::ofstream o(list);
    for (const auto& r : reqs) o << r.page << " " << r.file << "\n";
  }
  {
    std::ofstream o(script);
    o << R"PY(import sys, struct
import numpy as np
from PIL import Image
lines = open(sys.argv[1]).read().split('\n')[:-1]
for i, line in enumerate(lines):
    page, f = line.split(' ', 1)
    try:
        im = Image.open(f)
        im.seek(int(page))
        im.load()
        m = im.mode
        alpha = None
        if m in ('F', 'I', 'I;16S', 'I;32S'):
            a = np.array(im, dtype=np.float64)
            lo, hi = np.nanmin(a), np.nanmax(a)
            if not (lo >= 0 and hi <= 1) and hi > lo:
                a = (a - lo) / (hi - lo)
            a = np.clip(a, 0, 1)
            v = (a * 255).astype(np.uint8)
            rgb = np.stack([v, v, v], -1)
        elif m.startswith('I;16'):
            v = (np.array(im).astype(np.uint32) >> 8).astype(np.uint8)
            rgb = np.stack([v, v, v], -1)
        elif m == 'CMYK':
            c = np.array(im).astype(np.int32)
            k = 255 - c[:, :, 3]
            rgb = np.stack([(255 - c[:, :, j]) * k // 255 for j in range(3)], -1).astype(np.uint8)
        elif m == 'LAB':
            # Pillow keeps a* and b* as the signed bytes TIFF stores.
            c = np.array(im).astype(np.float64)
            L = c[:, :, 0] * 100 / 255; A = (c[:, :, 1] + 128) % 256 - 128; B = (c[:, :, 2] + 128) % 256 - 128
            fy = (L + 16) / 116; fx = fy + A / 500; fz = fy - B / 200
            finv = lambda t: np.where(t > 6 / 29, t ** 3, 3 * (6 / 29) ** 2 * (t - 4 / 29))
            X = 0.95047 * finv(fx); Y = finv(fy); Z = 1.08883 * finv(fz)
            r = 3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z
            g = -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z
            b = 0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z
            gam = lambda u: np.where(u <= 0.0031308, 12.92 * u, 1.055 * np.power(np.maximum(u, 0), 1 / 2.4) - 0.055)
            rgb = np.clip(np.stack([gam(r), gam(g), gam(b)], -1) * 255 + 0.5, 0, 255).astype(np.uint8)
        else:
            if m in ('RGBA', 'RGBa', 'LA', 'La', 'PA'):
                rgba = np.array(im.convert('RGBA'))
                alpha = rgba[:, :, 3].copy()
                rgb = rgba[:, :, :3]
            else:
                rgb = np.array(im.convert('RGB'))
        rgb = np.ascontiguousarray(rgb, dtype=np.uint8)
        with open('%s/pil-%d.raw' % (sys.argv[2], i), 'wb') as o:
            o.write(struct.pack('<iii', rgb.shape[1], rgb.shape[0], 0 if alpha is None else 1))
            o.write(rgb.tobytes())
            if alpha is not None:
                o.write(np.ascontiguousarray(alpha, dtype=np.uint8).tobytes())
    except Exception as e:
        pass
)PY";
  }
  for (size_t i = 0; i < reqs.size(); ++i) std::remove((dir + "/pil-" + std::to_string(i) + ".raw").c_str());
  std::system(("/usr/bin/python3 " + script + " " + list + " " + dir + " 2>/dev/null").c_str());
  std::vector<Rgb> out(reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto d = ReadAll(dir + "/pil-" + std::to_string(i) + ".raw");
    if (d.size() < 12) continue;
    Rgb& r = out[i];
    int a;
    std::memcpy(&r.w, d.data(), 4);
    std::memcpy(&r.h, d.data() + 4, 4);
    std::memcpy(&a, d.data() + 8, 4);
    const size_t n = static_cast<size_t>(r.w) * r.h;
    if (d.size() < 12 + n * 3 + (a ? n : 0)) {
      r = Rgb{};
      continue;
    }
    r.px.assign(d.begin() + 12, d.begin() + 12 + n * 3);
    if (a) r.alpha.assign(d.begin() + 12 + n * 3, d.begin() + 12 + n * 4);
  }
  return out;
}

// Loads page `page` of a TIFF file; `setup` may change the parameters first.
inline bool LoadTiff(const std::string& file, TIEBitmap& bmp, TIOParams* outParams = nullptr, int page = 0,
                     const std::function<void(TIOParams&)>& setup = nullptr) {
  TIEIO io;
  io.SetAttachedIEBitmap(&bmp);
  io.Params().SetTIFF_ImageIndex(page);
  if (setup) setup(io.Params());
  bool ok = io.LoadFromFile(file, ftTIFF);
  if (outParams) outParams->Assign(io.Params());
  return ok;
}

inline bool SaveTiff(const std::string& file, TIEBitmap& bmp, const std::function<void(TIOParams&)>& setup,
                     TIOParams* outParams = nullptr) {
  TIEIO io;
  io.SetAttachedIEBitmap(&bmp);
  if (setup) setup(io.Params());
  io.SaveToFile(file, ftTIFF);
  if (outParams) outParams->Assign(io.Params());
  return !io.Aborting();
}

// tiffinfo -D output lines that report a problem.
inline std::string TiffinfoProblems(const std::string& file) {
  std::string out = RunOutput("tiffinfo -D '" + file + "' 2>&1 >/dev/null");
  return out;
}

}  // namespace tifftest
