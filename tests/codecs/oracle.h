/*
 * Brings picture files into one comparable form, 8-bit RGBA with a hasAlpha flag, so tests can
 * check our decoder against Pillow and ImageMagick sample by sample. PillowDecode writes a file
 * list and a Python script into workDir, runs Python once for all files, then reads each file's
 * raw dump. MagickDecode asks identify for the size and alpha mode and convert for raw RGBA of the
 * first frame. OursDecode loads through TIEIO and converts to RGB, taking alpha from the pixels or
 * the alpha channel. An Rgba of width 0 marks a file the peer did not decode, and MaxDiff measures
 * agreement.
 */
#pragma once
// Decoding of picture files by peer programs (Pillow, ImageMagick), and by our own engine, into one
// comparable form: 8-bit RGBA rows, top row first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/ieconvert.h"
#include "io/ieio.h"
#include "test_util.h"

namespace oracle {

struct Rgba {
  int width = 0, height = 0;
  bool hasAlpha = false;
  std::vector<uint8_t> px;  // width * height * 4
  const uint8_t* at(int x, int y) const { return &px[(static_cast<size_t>(y) * width + x) * 4]; }
};

inline bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }
inline bool HaveMagick() { return testutil::HaveTool("convert") && testutil::HaveTool("identify"); }

inline std::vector<uint8_t> ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pillow decodes every file of the list; result i is empty (width 0) when Pillow refused file i.
inline std::vector<Rgba> PillowDecode(const std::vector<std::string>& files, const std::string& workDir) {
  const std::string list = workDir + "/pillow-list.txt";
  {
    std::ofstream o(list);
    for (const auto& f : files) o << f << "\n";
  }
  const std::string script = workDir + "/pillow-decode.py";
  {
    std::ofstream o(script);
    o << "import sys, struct\n"
         "from PIL import Image\n"
         "files = open(sys.argv[1]).read().split('\\n')[:-1]\n"
         "for i, f in enumerate(files):\n"
         "    try:\n"
         "        im = Image.open(f)\n"
         "        im.load()\n"
         "        alpha = im.mode in ('RGBA', 'LA', 'PA') or (im.mode == 'P' and 'transparency' in im.info)\n"
         "        rgba = im.convert('RGBA')\n"
         "        with open('%s/pil-%d.raw' % (sys.argv[2], i), 'wb') as o:\n"
         "            o.write(struct.pack('<iii', rgba.size[0], rgba.size[1], 1 if alpha else 0))\n"
         "            o.write(rgba.tobytes())\n"
         "    except Exception:\n"
         "        pass\n";
  }
  std::system(("/usr/bin/python3 " + script + " " + list + " " + workDir + " 2>/dev/null").c_str());
  std::vector<Rgba> out(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<uint8_t> d = ReadAll(workDir + "/pil-" + std::to_string(i) + ".raw");
    // A file Pillow refused leaves no dump or a short one, so its entry keeps width 0; each dump
    // starts with three 4-byte ints: width, height and the alpha flag.
    if (d.size() < 12) continue;
    Rgba& r = out[i];
    std::memcpy(&r.width, d.data(), 4);
    std::memcpy(&r.height, d.data() + 4, 4);
    int a = 0;
    std::memcpy(&a, d.data() + 8, 4);
    r.hasAlpha = a != 0;
    r.px.assign(d.begin() + 12, d.end());
    // A dump whose pixel bytes don't match the header counts as a refusal; a 2x3 picture, for
    // example, needs exactly 24 bytes after the 12-byte header.
    if (r.px.size() != static_cast<size_t>(r.width) * r.height * 4) r = Rgba{};
  }
  return out;
}

inline Rgba MagickDecode(const std::string& file, const std::string& workDir) {
  Rgba r;
  const std::string raw = workDir + "/im.rgba", dims = workDir + "/im.txt";
  // The raw file is shared by every call with the same workDir, so the previous file's pixels are
  // removed before this one is converted.
  std::remove(raw.c_str());
  if (std::system(("identify -format '%w %h %A' '" + file + "[0]' > " + dims + " 2>/dev/null").c_str()) != 0)
    return r;
  if (std::system(("convert '" + file + "[0]' -depth 8 rgba:" + raw + " 2>/dev/null").c_str()) != 0) return r;
  std::ifstream in(dims);
  std::string alpha;
  in >> r.width >> r.height >> alpha;
  // identify's %A prints the alpha mode; only these three words count as having alpha.
  r.hasAlpha = alpha == "Blend" || alpha == "True" || alpha == "true";
  r.px = ReadAll(raw);
  if (r.width <= 0 || r.px.size() != static_cast<size_t>(r.width) * r.height * 4) return Rgba{};
  return r;
}

// Our decoding through a TIEIO (content detection on, as the window loads), as RGBA.
inline bool OursDecode(const std::string& file, Rgba& out, TIOParams* paramsOut = nullptr) {
  TIEBitmap bmp;
  auto io = TIEIO::CreateFromBitmap(&bmp);
  if (!io->LoadFromFile(file, true)) return false;
  if (paramsOut) paramsOut->Assign(io->Params());
  out.width = bmp.Width();
  out.height = bmp.Height();
  out.hasAlpha = bmp.HasAlphaChannel();
  // Every alpha byte starts at 255, so opaque pictures and an empty bitmap come out fully opaque.
  out.px.assign(static_cast<size_t>(out.width) * out.height * 4, 255);
  if (bmp.IsEmpty()) return true;
  TIEBitmap rgb(out.width, out.height, ie24RGB);
  IEConvertPixelFormat(rgb, bmp);
  // Alpha is either the fourth sample of ie32RGB pixels with RGBA alpha location, or a separate
  // 8-bit alpha bitmap.
  const bool inPixels = bmp.PixelFormat() == ie32RGB && bmp.AlphaLocation() == iaRGBA;
  for (int y = 0; y < out.height; ++y) {
    const auto* p = reinterpret_cast<const TRGB*>(rgb.Scanline(y));
    for (int x = 0; x < out.width; ++x) {
      uint8_t* d = &out.px[(static_cast<size_t>(y) * out.width + x) * 4];
      d[0] = p[x].r;
      d[1] = p[x].g;
      d[2] = p[x].b;
      if (out.hasAlpha) d[3] = inPixels ? bmp.Pixels_ie32RGB(x, y).a : bmp.AlphaChannel()->Pixels_ie8(x, y);
    }
  }
  return true;
}

// Largest difference of the colour samples (and of alpha when compareAlpha), or -1 for other sizes.
inline int MaxDiff(const Rgba& a, const Rgba& b, bool compareAlpha) {
  // The -1 lies outside 0..255, so a size mismatch can never pass for a match.
  if (a.width != b.width || a.height != b.height || a.px.size() != b.px.size()) return -1;
  int m = 0;
  for (size_t i = 0; i < a.px.size(); ++i) {
    // Every fourth byte, where i & 3 is 3, is alpha.
    if ((i & 3) == 3 && !compareAlpha) continue;
    m = std::max(m, std::abs(int(a.px[i]) - int(b.px[i])));
  }
  return m;
}

}  // namespace oracle
