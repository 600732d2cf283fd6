/*
 * BuildGif writes a header, the logical screen and global table, then for each frame its comments,
 * control extension, image descriptor, local table and LZW data from EncodeGifLzw, and a trailer.
 * ReadGif and WriteGif call the GIF reader and writer on memory streams, with a progress record
 * whose aborting flag is the only sign of failure. ToImage turns our bitmaps into the same RGBA
 * Image that the peer helpers fill from Pillow, ImageMagick and gif2rgb through the shell in a
 * TempDir. SamePicture then compares any two of them, and every peer helper returns empty or false
 * when its tool fails.
 */
#pragma once
// Shared pieces of the GIF tests: a small GIF builder for fixtures that no peer writes, RGBA views
// of our bitmaps, and the peers (Pillow, ImageMagick, giflib) as oracles.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "codecs/gif/gif_codec.h"
#include "codecs/gif/lzw.h"
#include "io/ieioparams.h"
#include "platform/iestreams.h"
#include "test_util.h"

namespace giftest {

// ---- building GIF files byte by byte

struct Rgb {
  uint8_t r, g, b;
};

// One image of a file to build: its place and size on the screen, one index per pixel in row
// order, and the optional extension, local table and code size written with it.
struct GifFrameDef {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // width * height
  bool control = false;          // write a graphic control extension
  int disposal = 0;
  int delay = 0;
  int transparent = -1;  // -1: no transparent index
  bool interlaced = false;
  std::vector<Rgb> local;  // empty: no local table (size must be a power of two)
  int codeSize = 0;        // 0: derived from the table; otherwise written as is (for refusals)
};

// The fewest bits, at least 1, whose power of two holds entries: 2 gives 1, 5 gives 3, 256 gives
// 8. Tables are padded to that power.
inline int BitsFor(size_t entries) {
  int bits = 1;
  while ((size_t(1) << bits) < entries) ++bits;
  return bits;
}

// Little-endian, the byte order of every 16-bit GIF field.
inline void Put16(std::vector<uint8_t>& v, int x) {
  v.push_back(uint8_t(x & 0xFF));
  v.push_back(uint8_t((x >> 8) & 0xFF));
}

inline std::vector<uint8_t> BuildGif(int screenW, int screenH, const std::vector<Rgb>& global, int background,
                                     const std::vector<GifFrameDef>& frames,
                                     const std::vector<std::vector<std::string>>& commentsBefore = {},
                                     const std::string& version = "GIF89a") {
  // The version string is written as given, so a GIF87a header can be built too.
  std::vector<uint8_t> v(version.begin(), version.end());
  Put16(v, screenW);
  Put16(v, screenH);
  const int gbits = global.empty() ? 0 : BitsFor(global.size());
  // Packed screen flags: 0x80 for a global table, the colour resolution in bits 4 to 6 and bits -
  // 1 as the table size in the low three bits; 0 without a global table. For 5 colours gbits is 3,
  // giving 0xA2.
  v.push_back(uint8_t(global.empty() ? 0 : (0x80 | ((gbits - 1) << 4) | (gbits - 1))));
  // Background index, then a zero aspect-ratio byte.
  v.push_back(uint8_t(background));
  v.push_back(0);
  // Entries past the given colours are written black.
  for (size_t i = 0; i < (global.empty() ? 0 : (size_t(1) << gbits)); ++i) {
    Rgb c = i < global.size() ? global[i] : Rgb{0, 0, 0};
    v.insert(v.end(), {c.r, c.g, c.b});
  }
  for (size_t fi = 0; fi < frames.size(); ++fi) {
    // commentsBefore[i] holds the comment extensions ahead of frame i, each as a single sub-block
    // with its length byte and a zero terminator.
    if (fi < commentsBefore.size())
      for (const std::string& c : commentsBefore[fi]) {
        v.insert(v.end(), {0x21, 0xFE, uint8_t(c.size())});
        v.insert(v.end(), c.begin(), c.end());
        v.push_back(0);
      }
    const GifFrameDef& f = frames[fi];
    if (f.control) {
      // Graphic control extension of 4 bytes: disposal in bits 2 to 4, bit 0 set when a
      // transparent index is given, then the delay, the index (0 when none) and the terminator.
      v.insert(v.end(), {0x21, 0xF9, 4, uint8_t((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0))});
      Put16(v, f.delay);
      v.push_back(uint8_t(f.transparent >= 0 ? f.transparent : 0));
      v.push_back(0);
    }
    v.push_back(0x2C);
    Put16(v, f.left);
    Put16(v, f.top);
    Put16(v, f.width);
    Put16(v, f.height);
    const int lbits = f.local.empty() ? 0 : BitsFor(f.local.size());
    // 0x80 marks a local table with its size in the low three bits; 0x40 marks interlacing.
    v.push_back(uint8_t((f.local.empty() ? 0 : (0x80 | (lbits - 1))) | (f.interlaced ? 0x40 : 0)));
    for (size_t i = 0; i < (f.local.empty() ? 0 : (size_t(1) << lbits)); ++i) {
      Rgb c = i < f.local.size() ? f.local[i] : Rgb{0, 0, 0};
      v.insert(v.end(), {c.r, c.g, c.b});
    }
    TMemoryStream data;
    // The LZW code size follows the table that applies: the local one, else the global one, else 8
    // when the file has neither.
    EncodeGifLzw(data, f.height, f.width, lbits ? lbits : (gbits ? gbits : 8), f.indices.data(),
                 f.interlaced);
    std::vector<uint8_t> bytes(data.Memory(), data.Memory() + data.Size());
    // The LZW data begins with its minimum code size byte; a nonzero codeSize replaces that byte
    // while the codes stay encoded with the derived size, which builds a mismatched size.
    if (f.codeSize) bytes[0] = uint8_t(f.codeSize);
    v.insert(v.end(), bytes.begin(), bytes.end());
  }
  // An entry at index frames.size() puts comments after the last frame, just before the trailer.
  if (frames.size() < commentsBefore.size())
    for (const std::string& c : commentsBefore[frames.size()]) {
      v.insert(v.end(), {0x21, 0xFE, uint8_t(c.size())});
      v.insert(v.end(), c.begin(), c.end());
      v.push_back(0);
    }
  v.push_back(0x3B);
  return v;
}

// A frame of one index throughout, with no extension and no local table.
inline GifFrameDef Solid(int left, int top, int w, int h, uint8_t index) {
  GifFrameDef f;
  f.left = left;
  f.top = top;
  f.width = w;
  f.height = h;
  f.indices.assign(size_t(w) * h, index);
  return f;
}

// ---- pictures as RGBA

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // r, g, b, a
  // Pixel x, y as four bytes, without a bounds check.
  const uint8_t* At(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

inline Image ToImage(TIEBitmap& bmp) {
  Image im;
  im.width = bmp.Width();
  im.height = bmp.Height();
  im.rgba.resize(size_t(im.width) * im.height * 4);
  // Pixels without an alpha channel get 255.
  TIEBitmap* alpha = bmp.HasAlphaChannel() ? bmp.AlphaChannel() : nullptr;
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) {
      TRGB c = bmp.GetPixelRGB(x, y);
      uint8_t* p = &im.rgba[(size_t(y) * im.width + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = alpha ? alpha->Pixels_ie8(x, y) : 255;
    }
  return im;
}

// Compares where it matters: which pixels are transparent, and the colour of the opaque ones
// (the colour under a transparent pixel is not part of the picture). offsetX/Y place ours in ref.
inline ::testing::AssertionResult SamePicture(const Image& ours, const Image& ref, int offsetX = 0,
                                              int offsetY = 0) {
  // Sizes must match only without an offset; with one, ours covers part of ref and pixels falling
  // outside ref are skipped.
  if (offsetX == 0 && offsetY == 0 && (ours.width != ref.width || ours.height != ref.height))
    return ::testing::AssertionFailure()
           << "size " << ours.width << "x" << ours.height << " vs " << ref.width << "x" << ref.height;
  int bad = 0;
  std::ostringstream first;
  for (int y = 0; y < ours.height; ++y)
    for (int x = 0; x < ours.width; ++x) {
      const int rx = x + offsetX, ry = y + offsetY;
      if (rx >= ref.width || ry >= ref.height) continue;
      const uint8_t* a = ours.At(x, y);
      const uint8_t* b = ref.At(rx, ry);
      // Alpha from 128 up counts as opaque, so partial alpha is judged by that threshold alone,
      // and colours are compared only where both pixels are opaque.
      const bool aOpaque = a[3] >= 128, bOpaque = b[3] >= 128;
      if (aOpaque != bOpaque || (aOpaque && (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]))) {
        // Only the first mismatch is described; the others are only counted.
        if (bad++ == 0)
          first << "first at (" << x << "," << y << "): ours " << int(a[0]) << "," << int(a[1]) << ","
                << int(a[2]) << "/" << int(a[3]) << " ref " << int(b[0]) << "," << int(b[1]) << ","
                << int(b[2]) << "/" << int(b[3]);
      }
    }
  if (bad) return ::testing::AssertionFailure() << bad << " pixels differ; " << first.str();
  return ::testing::AssertionSuccess();
}

// ---- running the codec without a TIEIO

struct Loaded {
  bool ok = false;
  TIEFailure failure;  // the reason of a refusal, the warning of a partial picture
  TIEBitmap bitmap;
  std::unique_ptr<TIOParams> params = std::make_unique<TIOParams>();
};

inline std::unique_ptr<Loaded> ReadGif(const std::vector<uint8_t>& bytes, int index = 0, bool raw = false,
                                       bool native = false) {
  // ok is false exactly when the reader set the aborting flag, and failure then holds the reader's
  // message.
  auto out = std::make_unique<Loaded>();
  TMemoryStream s(bytes.data(), int64_t(bytes.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Failure = &out->failure;
  // The frame index, the raw mode and the native format are set on the params before the read.
  out->params->SetImageIndex(index);
  out->params->SetGIF_RAWLoad(raw);
  out->params->SetNativePixelFormat(native);
  IEReadGIFStream(s, &out->bitmap, *out->params, progress, false);
  out->ok = !aborting;
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> WriteGif(TIEBitmap& bmp, TIOParams& params, bool* ok = nullptr) {
  TMemoryStream s;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  IEWriteGIFStream(s, &bmp, params, progress);
  // The bytes are returned even after an abort; only ok tells the caller.
  if (ok) *ok = !aborting;
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// ---- peers

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

inline bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

// Every frame of a GIF as Pillow composes it, in RGBA. Empty when Pillow refuses the file.
inline std::vector<Image> PillowFrames(const std::string& gif, const testutil::TempDir& dir) {
  // The script writes out.N with frame N's RGBA bytes and a "w h" line per frame in out.txt; any
  // exception makes it exit with 1.
  const std::string script = dir.file("pil_frames.py");
  {
    std::ofstream py(script);
    py << "import sys\n"
          "from PIL import Image\n"
          "src, out = sys.argv[1], sys.argv[2]\n"
          "try:\n"
          "    im = Image.open(src)\n"
          "    n = getattr(im, 'n_frames', 1)\n"
          "    with open(out + '.txt', 'w') as info:\n"
          "        for i in range(n):\n"
          "            im.seek(i)\n"
          "            f = im.convert('RGBA')\n"
          "            open('%s.%d' % (out, i), 'wb').write(f.tobytes())\n"
          "            info.write('%d %d\\n' % f.size)\n"
          "except Exception:\n"
          "    sys.exit(1)\n";
  }
  const std::string out = dir.file("pil");
  std::vector<Image> frames;
  // A nonzero exit, including Pillow refusing the file, gives no frames.
  if (std::system(("/usr/bin/python3 " + script + " " + Quote(gif) + " " + out + " 2>/dev/null").c_str()) !=
      0)
    return frames;
  std::ifstream info(out + ".txt");
  Image im;
  // Frames are read while out.txt has size lines; im is reused, with each frame's pixels replaced.
  for (int i = 0; info >> im.width >> im.height; ++i) {
    im.rgba = ReadFile(out + "." + std::to_string(i));
    frames.push_back(im);
  }
  return frames;
}

// Every frame of a GIF composed on the logical screen by ImageMagick's -coalesce, in RGBA.
inline std::vector<Image> MagickCoalesce(const std::string& gif, const testutil::TempDir& dir) {
  std::vector<Image> frames;
  const std::string sizes = dir.file("im_sizes.txt");
  // The first run lists the size of each coalesced frame, and the second writes one raw RGBA file
  // per frame through +adjoin and the im_%d pattern.
  if (std::system(
          ("convert " + Quote(gif) + " -coalesce -format '%w %h\\n' info: > " + sizes + " 2>/dev/null")
              .c_str()) != 0)
    return frames;
  if (std::system(("convert " + Quote(gif) + " -coalesce +adjoin -depth 8 rgba:" + dir.file("im_%d.rgba") +
                   " 2>/dev/null")
                      .c_str()) != 0)
    return frames;
  std::ifstream info(sizes);
  Image im;
  for (int i = 0; info >> im.width >> im.height; ++i) {
    im.rgba = ReadFile(dir.file("im_" + std::to_string(i) + ".rgba"));
    // A frame file that does not hold width × height × 4 bytes empties the whole result rather
    // than leaving it partial.
    if (im.rgba.size() != size_t(im.width) * im.height * 4) return {};
    frames.push_back(im);
  }
  return frames;
}

// giflib's gif2rgb: the screen as R,G,B triplets (it ignores transparency).
inline bool Gif2Rgb(const std::string& gif, const testutil::TempDir& dir, int w, int h, Image& out) {
  const std::string rgb = dir.file("g2r.rgb");
  // If gif2rgb cannot run or fails, the result is false.
  if (std::system(("gif2rgb -1 -o " + rgb + " " + Quote(gif) + " >/dev/null 2>&1").c_str()) != 0)
    return false;
  std::vector<uint8_t> raw = ReadFile(rgb);
  // The caller gives the screen size, and output of any other size is refused; every pixel gets
  // alpha 255.
  if (raw.size() != size_t(w) * h * 3) return false;
  out.width = w;
  out.height = h;
  out.rgba.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    out.rgba[i * 4] = raw[i * 3];
    out.rgba[i * 4 + 1] = raw[i * 3 + 1];
    out.rgba[i * 4 + 2] = raw[i * 3 + 2];
    out.rgba[i * 4 + 3] = 255;
  }
  return true;
}

}  // namespace giftest
