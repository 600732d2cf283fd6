#include "codecs/pcx/pcx_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "bitmap/ieconvert.h"
#include "bitmap/ietwocolor.h"
#include "bitmap/neurquant.h"
#include "io/iedecodeguard.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Header

constexpr int kHeaderSize = 128;
constexpr int kPaletteSize = 768;

struct PCXHeader {
  uint8_t manufacturer = 10;
  uint8_t version = 5;
  uint8_t encoding = 1;
  uint8_t bitsPerPixel = 8;
  uint16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  uint16_t hRes = 0, vRes = 0;
  uint8_t palette[48] = {};  // 16 entries of R, G, B
  uint8_t planes = 1;
  uint16_t bytesPerLine = 0;
  uint16_t paletteInfo = 1;

  void Parse(const uint8_t* b) {
    manufacturer = b[0];
    version = b[1];
    encoding = b[2];
    bitsPerPixel = b[3];
    xMin = uint16_t(b[4] | (b[5] << 8));
    yMin = uint16_t(b[6] | (b[7] << 8));
    xMax = uint16_t(b[8] | (b[9] << 8));
    yMax = uint16_t(b[10] | (b[11] << 8));
    hRes = uint16_t(b[12] | (b[13] << 8));
    vRes = uint16_t(b[14] | (b[15] << 8));
    std::memcpy(palette, b + 16, 48);
    planes = b[65];
    bytesPerLine = uint16_t(b[66] | (b[67] << 8));
    paletteInfo = uint16_t(b[68] | (b[69] << 8));
  }
  void Store(uint8_t* b) const {
    std::memset(b, 0, kHeaderSize);
    b[0] = manufacturer;
    b[1] = version;
    b[2] = encoding;
    b[3] = bitsPerPixel;
    auto put16 = [&](int at, uint16_t v) {
      b[at] = uint8_t(v);
      b[at + 1] = uint8_t(v >> 8);
    };
    put16(4, xMin);
    put16(6, yMin);
    put16(8, xMax);
    put16(10, yMax);
    put16(12, hRes);
    put16(14, vRes);
    std::memcpy(b + 16, palette, 48);
    b[65] = planes;
    put16(66, bytesPerLine);
    put16(68, paletteInfo);
  }
};

// File palettes are R, G, B; ours are TRGB (b, g, r).
TRGB FromFileRGB(const uint8_t* p) { return TRGB{p[2], p[1], p[0]}; }

// Decodes lines of bytesPerLine bytes from the data block. The run-length state (a run that did not
// fit in the previous line) carries over to the next line, plane and row, as the encoders of the
// format emit it. Reading stops at the end of the block; what is missing stays 0.
class LineDecoder {
 public:
  // Bytes after each line that Decode may overwrite.
  static constexpr size_t kLineSlack = 16;
  LineDecoder(const uint8_t* data, size_t size, bool rle) : fData(data), fSize(size), fRle(rle) {}

  // True when every further line can only be zeros.
  bool Exhausted() const { return fPos >= fSize && fPending == 0; }

  void Decode(uint8_t* line, size_t length) {
    size_t out = 0;
    if (!fRle) {
      const size_t n = std::min(length, fSize - fPos);
      std::memcpy(line, fData + fPos, n);
      fPos += n;
      out = n;
    } else {
      if (fPending > 0) {
        const size_t n = std::min(length, fPending);
        std::memset(line, fPendingValue, n);
        out = n;
        fPending -= n;
      }
      // Photographs give short runs and single bytes; handle them inline rather than by calls.
      const uint8_t* d = fData;
      size_t pos = fPos;
      while (out < length && pos < fSize) {
        // Eight literal bytes at once: a byte is a run count when its two top bits are set.
        if (out + 8 <= length && pos + 8 <= fSize) {
          uint64_t v;
          std::memcpy(&v, d + pos, 8);
          if (((v & (v << 1)) & 0x8080808080808080ull) == 0) {
            std::memcpy(line + out, &v, 8);
            out += 8;
            pos += 8;
            continue;
          }
        }
        const uint8_t b = d[pos];
        if (b < 192) {
          line[out++] = b;
          ++pos;
          continue;
        }
        if (pos + 1 >= fSize) {
          pos = fSize;
          break;
        }
        const size_t count = b & 0x3F;
        const uint8_t value = d[pos + 1];
        pos += 2;
        const size_t n = std::min(count, length - out);
        if (n <= 16) {
          // The line buffer has 16 spare bytes after every line, so a short run is two wide stores.
          const uint64_t wide = value * 0x0101010101010101ull;
          std::memcpy(line + out, &wide, 8);
          std::memcpy(line + out + 8, &wide, 8);
        } else {
          std::memset(line + out, value, n);
        }
        out += n;
        // What does not fit stays pending for the next line.
        if (n < count) {
          fPending = count - n;
          fPendingValue = value;
        }
      }
      fPos = pos;
    }
    if (out < length) std::memset(line + out, 0, length - out);
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  bool fRle;
  size_t fPos = 0;
  size_t fPending = 0;
  uint8_t fPendingValue = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

static void ReadPCXStreamImpl(TStream& fs, TIEBitmap* bitmap, TIOParams& params, int64_t blockSize,
                              TProgressRec& progress, bool paramsOnly) {
  const int64_t P = fs.Position();
  const int64_t available = fs.Size() - P;
  if (blockSize <= 0 || blockSize > available) blockSize = available;
  uint8_t raw[kHeaderSize];
  if (blockSize < kHeaderSize || fs.Read(raw, kHeaderSize) != kHeaderSize)
    return progress.Fail(TIEFailureKind::CutShort, "the PCX file is cut short inside its 128-byte header");
  PCXHeader h;
  h.Parse(raw);
  if (h.manufacturer != 10)
    return progress.Fail(TIEFailureKind::Corrupt,
                         "the file does not start with the PCX manufacturer byte 10");
  if (h.bitsPerPixel > 8)
    return progress.Fail(TIEFailureKind::Unsupported,
                         "a PCX with " + std::to_string(h.bitsPerPixel) + " bits per pixel is not supported");
  if (h.encoding != 0 && h.encoding != 1)
    return progress.Fail(TIEFailureKind::Unsupported,
                         "PCX encoding " + std::to_string(h.encoding) + " is not supported");
  if (h.xMax < h.xMin || h.yMax < h.yMin)
    return progress.Fail(TIEFailureKind::Corrupt, "the PCX window ends before it starts (" +
                                                      std::to_string(h.xMin) + ".." + std::to_string(h.xMax) +
                                                      " x " + std::to_string(h.yMin) + ".." +
                                                      std::to_string(h.yMax) + ")");
  const int width = h.xMax - h.xMin + 1;
  const int height = h.yMax - h.yMin + 1;
  params.SetImageCount(1);

  if (h.hRes == width || h.vRes == height)
    params.UpdateDpi(dpiResetToDefault);
  else
    params.UpdateDpi(h.hRes, h.vRes);

  // The 256-colour palette trails the data after the marker byte 12. A file without the marker has
  // no palette: its last bytes are pixels, and showing them as colours would be wrong, so such a
  // file is read as greys (as the grey-scale files of the format's version 5 are meant to be).
  std::array<TRGB, 256> pal256{};
  if (h.planes == 1 && h.bitsPerPixel > 4) {
    for (int i = 0; i < 256; ++i) pal256[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    if (blockSize >= kHeaderSize + kPaletteSize + 1) {
      uint8_t p[kPaletteSize + 1];
      fs.Seek(P + blockSize - kPaletteSize - 1, soBeginning);
      if (fs.Read(p, kPaletteSize + 1) == kPaletteSize + 1 && p[0] == 12)
        for (int i = 0; i < 256; ++i) pal256[i] = FromFileRGB(p + 1 + 3 * i);
    }
    fs.Seek(P + kHeaderSize, soBeginning);
  }
  std::array<uint32_t, 256> pal32{};
  for (int i = 0; i < 256; ++i) std::memcpy(&pal32[i], &pal256[i], 3);
  std::array<TRGB, 16> pal16{};
  for (int i = 0; i < 16; ++i) pal16[i] = FromFileRGB(h.palette + 3 * i);

  params.SetBitsPerSample(h.bitsPerPixel);
  params.SetSamplesPerPixel(h.planes);
  params.SetWidth(width);
  params.SetHeight(height);
  params.SetOriginalWidth(width);
  params.SetOriginalHeight(height);
  params.SetPCX_Version(h.version);
  if (h.bitsPerPixel == 8) {
    params.InitColorMap(256, pal256.data());
  } else if (h.bitsPerPixel == 1 && h.planes >= 2 && h.planes <= 4) {
    // One bit in each of 2, 3 or 4 planes: the bits together index the header palette.
    params.InitColorMap(1 << h.planes, pal16.data());
    params.SetBitsPerSample(h.planes);
    params.SetSamplesPerPixel(1);
  } else if (h.bitsPerPixel < 8) {
    params.InitColorMap(std::min(16, 1 << h.bitsPerPixel), pal16.data());
  }
  if (paramsOnly) return;
  const int bpp = h.bitsPerPixel, planes = h.planes;
  const bool indexed = planes == 1 && (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8);
  const bool planarIndex = bpp == 1 && planes >= 2 && planes <= 4;
  const bool rgbPlanes = bpp == 8 && (planes == 3 || planes == 4);
  if (!indexed && !planarIndex && !rgbPlanes)
    return progress.Fail(TIEFailureKind::Unsupported, "a PCX with " + std::to_string(bpp) + " bits in " +
                                                          std::to_string(planes) +
                                                          " planes is not supported");

  // Each byte of RLE data yields at most 63 line bytes, each line byte at most 8 pixels.
  if (!IEDecodeSizeAllowed(width, height, blockSize - kHeaderSize, 63.0 * 8.0 / 2.0 + 8.0))
    return IEFailDecodeSize(progress, "the PCX", width, height, blockSize - kHeaderSize);
  // Filled by the read below; left uninitialised, as zeroing megabytes first would cost as much again.
  const size_t dataSize = static_cast<size_t>(blockSize - kHeaderSize);
  std::unique_ptr<uint8_t[]> data(new uint8_t[std::max<size_t>(dataSize, 1)]);
  const size_t got =
      static_cast<size_t>(std::max<int64_t>(0, fs.Read(data.get(), static_cast<int64_t>(dataSize))));

  const bool oneBit = h.bitsPerPixel == 1 && h.planes == 1;
  if (got == 0)
    return progress.Fail(TIEFailureKind::CutShort, "the PCX file is cut short: it ends after its header");
  if (!bitmap->Allocate(width, height, oneBit ? ie1g : ie24RGB))
    return progress.Fail(TIEFailureKind::SystemError, "not enough memory for a " + std::to_string(width) +
                                                          " x " + std::to_string(height) + " picture");
  // Red, green, blue and alpha planes: the fourth is the picture's alpha.
  TIEBitmap* alpha = rgbPlanes && planes == 4 ? bitmap->AlphaChannel() : nullptr;
  if (rgbPlanes && planes == 4 && (!alpha || alpha->IsEmpty()))
    return progress.Fail(TIEFailureKind::SystemError, "not enough memory for the alpha channel of the PCX");
  progress.per1 = 100.0 / height;

  const size_t L = h.bytesPerLine;
  // Lines shorter than the picture needs are read as declared and padded with zeros, so that a
  // lying bytes-per-line value cannot make us read past the line buffer.
  const size_t need = std::max<size_t>(L, static_cast<size_t>(width));
  // Each line is followed by kLineSlack spare bytes that the decoder may scribble on.
  const size_t stride = need + LineDecoder::kLineSlack;
  std::vector<uint8_t> lines(stride * std::max<int>(1, h.planes), 0);
  LineDecoder dec(data.get(), got, h.encoding == 1);
  auto line = [&](int plane) { return lines.data() + stride * plane; };
  // Once the data is used up a line already cleared stays cleared: clearing it again for every plane
  // and row a hostile header declares (255 planes of 65535 bytes) would take time the file cannot justify.
  std::vector<bool> clearedAfterEnd(std::max<int>(1, h.planes), false);
  auto decodeLine = [&](int plane) {
    const bool exhausted = dec.Exhausted();
    if (exhausted && clearedAfterEnd[plane]) return;
    dec.Decode(line(plane), L);
    if (need > L) std::memset(line(plane) + L, 0, need - L);
    clearedAfterEnd[plane] = exhausted;
  };

  int lastPer = -1;
  int stoppedAt = height;
  int rowsPresent = height;  // rows for which the data still held bytes
  for (int y = 0; y < height; ++y) {
    if (!ProgressStep(progress, static_cast<int>(y * progress.per1), lastPer)) {
      stoppedAt = y;
      break;
    }
    if (rowsPresent == height && dec.Exhausted()) rowsPresent = y;
    uint8_t* row = bitmap->Scanline(y);
    auto* rgb = reinterpret_cast<TRGB*>(row);
    if (planes == 1 && bpp == 8) {
      decodeLine(0);
      const uint8_t* s = line(0);
      // Four-byte stores of three-byte pixels, each overwriting the spare byte of the one before.
      int x = 0;
      for (; x + 1 < width; ++x) std::memcpy(row + 3 * x, &pal32[s[x]], 4);
      for (; x < width; ++x) rgb[x] = pal256[s[x]];
    } else if (planes == 1 && bpp == 4) {
      decodeLine(0);
      const uint8_t* s = line(0);
      for (int x = 0; x < width; ++x) rgb[x] = pal16[(x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4)];
    } else if (planes == 1 && bpp == 2) {
      // Four pixels a byte, high bits first, indexing the header palette.
      decodeLine(0);
      const uint8_t* s = line(0);
      for (int x = 0; x < width; ++x) rgb[x] = pal16[(s[x >> 2] >> (6 - 2 * (x & 3))) & 3];
    } else if (oneBit) {
      decodeLine(0);
      const size_t bytes = static_cast<size_t>((width + 7) / 8);
      std::memcpy(row, line(0), bytes);
      std::memset(row + bytes, 0, static_cast<size_t>(bitmap->RowLen()) - bytes);
    } else if (rgbPlanes) {
      for (int p = 0; p < planes; ++p) decodeLine(p);
      const uint8_t *r = line(0), *g = line(1), *b = line(2);
      for (int x = 0; x < width; ++x) rgb[x] = TRGB{b[x], g[x], r[x]};
      if (alpha) std::memcpy(alpha->Scanline(y), line(3), static_cast<size_t>(width));
    } else {
      // One bit in each plane; plane p gives bit p of the header palette index.
      for (int p = 0; p < planes; ++p) decodeLine(p);
      for (int x = 0; x < width; ++x) {
        const int byte = x >> 3, bit = 7 - (x & 7);
        int index = 0;
        for (int p = 0; p < planes; ++p) index |= ((line(p)[byte] >> bit) & 1) << p;
        rgb[x] = pal16[index];
      }
    }
  }
  if (alpha) alpha->SyncFull();
  if (stoppedAt == height && rowsPresent < height)
    progress.Warn("the PCX file is cut short: it holds " + std::to_string(rowsPresent) + " of " +
                  std::to_string(height) + " rows; the rest of the picture is black");
  // Rows a stop request left undecoded are cleared rather than left with stale memory.
  for (; stoppedAt < height; ++stoppedAt)
    std::memset(bitmap->Scanline(stoppedAt), 0, static_cast<size_t>(bitmap->RowLen()));
}

// ---------------------------------------------------------------------------------------------
// Writer

std::vector<uint8_t> PCXEncodeLine(const uint8_t* src, int n, int stride, int start) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(n) + 2);
  int i = 0;
  while (i < n) {
    const uint8_t v = src[start + static_cast<int64_t>(i) * stride];
    int run = 1;
    while (run < 63 && i + run < n && src[start + static_cast<int64_t>(i + run) * stride] == v) ++run;
    if (run >= 2 || v >= 192) {
      out.push_back(uint8_t(0xC0 | run));
      out.push_back(v);
    } else {
      out.push_back(v);
    }
    i += run;
  }
  if (n & 1) out.push_back(0);
  return out;
}

static void WritePCXStreamImpl(TStream& fs, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap || bitmap->IsEmpty())
    return progress.Fail(TIEFailureKind::Corrupt, "there is no picture to write as PCX");
  if (params.SamplesPerPixel() >= 4) params.SetSamplesPerPixel(3);
  const int d = params.BitsPerSample() == 1 ? 1 : params.BitsPerSample() * params.SamplesPerPixel();
  const int width = bitmap->Width(), height = bitmap->Height();
  // The window fields are 16 bits.
  if (width > 65536 || height > 65536)
    return progress.Fail(TIEFailureKind::Unsupported,
                         "PCX holds pictures up to 65536 x 65536 pixels; this one is " +
                             std::to_string(width) + " x " + std::to_string(height));
  const bool rle = params.PCX_Compression() == ioPCX_RLE;

  bool failed = false;
  auto write = [&](const void* p, int64_t n) {
    if (failed) return;
    if (fs.Write(p, n) != n) {
      failed = true;
      progress.Fail(TIEFailureKind::SystemError,
                    "the system refused to write the PCX data (is the disk full?)");
    }
  };

  // Working picture.
  TIEBitmap* src = bitmap;
  std::unique_ptr<TIEBitmap> work;
  TRGB c0{0, 0, 0}, c1{255, 255, 255};
  if (d == 1) {
    if (src->PixelFormat() != ie1g) {
      work = std::make_unique<TIEBitmap>();
      IEConvertToTwoColors(*src, *work, c0, c1);
      src = work.get();
    }
  } else if (src->PixelFormat() != ie24RGB) {
    work = std::make_unique<TIEBitmap>(width, height, ie24RGB);
    if (work->IsEmpty())
      return progress.Fail(TIEFailureKind::SystemError,
                           "not enough memory to convert the picture for the PCX");
    IEConvertPixelFormat(*work, *src);
    src = work.get();
  }

  PCXHeader h;
  h.version = uint8_t(params.PCX_Version());
  h.encoding = rle ? 1 : 0;
  h.xMax = uint16_t(width - 1);
  h.yMax = uint16_t(height - 1);
  h.hRes = uint16_t(params.DpiX());
  h.vRes = uint16_t(params.DpiY());
  int dataBytes = 0;
  std::unique_ptr<TIEQuantizer> q;
  std::array<TRGB, 256> pal{};
  switch (d) {
    case 1:
      h.bitsPerPixel = 1;
      h.planes = 1;
      dataBytes = (width + 7) / 8;
      pal[0] = c0;
      pal[1] = c1;
      break;
    case 4:
      h.bitsPerPixel = 4;
      h.planes = 1;
      dataBytes = (width + 1) / 2;
      q = std::make_unique<TIEQuantizer>(src, false, 16, pal.data());
      break;
    case 8:
      h.bitsPerPixel = 8;
      h.planes = 1;
      dataBytes = width;
      q = std::make_unique<TIEQuantizer>(src, false, 256, pal.data());
      break;
    case 24:
      h.bitsPerPixel = 8;
      h.planes = 3;
      dataBytes = width;
      h.paletteInfo = 0;
      break;
    default:
      h.bitsPerPixel = 0;
      h.planes = 0;
      h.bytesPerLine = 0;
      break;
  }
  const int bpl = dataBytes + (dataBytes & 1);
  h.bytesPerLine = uint16_t(bpl);
  if (d == 1 || d == 4)
    for (int i = 0; i < 16; ++i) {
      h.palette[3 * i] = pal[i].r;
      h.palette[3 * i + 1] = pal[i].g;
      h.palette[3 * i + 2] = pal[i].b;
    }
  uint8_t raw[kHeaderSize];
  h.Store(raw);
  write(raw, kHeaderSize);
  if (d != 1 && d != 4 && d != 8 && d != 24)
    return progress.Fail(TIEFailureKind::Unsupported,
                         "PCX holds 1, 4, 8 or 24 bits per pixel; " + std::to_string(params.BitsPerSample()) +
                             " bits in " + std::to_string(params.SamplesPerPixel()) +
                             " samples were asked for");
  if (d == 4 || d == 8) params.InitColorMap(d == 4 ? 16 : 256, pal.data());

  std::vector<uint8_t> line(static_cast<size_t>(bpl) * 3 + 2, 0);
  std::vector<uint8_t> indices(static_cast<size_t>(width));
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(bpl) * 6 + 16);
  auto emitLine = [&](const uint8_t* data) {
    if (rle) {
      std::vector<uint8_t> enc = PCXEncodeLine(data, dataBytes, 1, 0);
      out.insert(out.end(), enc.begin(), enc.end());
    } else {
      out.insert(out.end(), data, data + dataBytes);
      out.insert(out.end(), static_cast<size_t>(bpl - dataBytes), 0);
    }
  };
  progress.per1 = 100.0 / height;
  int lastPer = -1;
  for (int y = 0; y < height; ++y) {
    if (!ProgressStep(progress, static_cast<int>(y * progress.per1), lastPer)) break;
    const uint8_t* s = src->Scanline(y);
    out.clear();
    switch (d) {
      case 1: {
        std::memcpy(line.data(), s, static_cast<size_t>(dataBytes));
        if (width & 7) line[dataBytes - 1] &= uint8_t(0xFF << (8 - (width & 7)));
        emitLine(line.data());
        break;
      }
      case 4: {
        q->MapRow(reinterpret_cast<const TRGB*>(s), indices.data(), width);
        std::fill(line.begin(), line.begin() + dataBytes, 0);
        for (int x = 0; x < width; ++x)
          line[x >> 1] |= (x & 1) ? (indices[x] & 0x0F) : uint8_t((indices[x] & 0x0F) << 4);
        emitLine(line.data());
        break;
      }
      case 8: {
        q->MapRow(reinterpret_cast<const TRGB*>(s), indices.data(), width);
        emitLine(indices.data());
        break;
      }
      case 24: {
        const auto* px = reinterpret_cast<const TRGB*>(s);
        for (int c = 0; c < 3; ++c) {
          for (int x = 0; x < width; ++x) line[x] = c == 0 ? px[x].r : c == 1 ? px[x].g : px[x].b;
          emitLine(line.data());
        }
        break;
      }
    }
    write(out.data(), static_cast<int64_t>(out.size()));
  }
  if (d == 8 && !progress.Aborted()) {
    uint8_t tail[1 + kPaletteSize];
    tail[0] = 12;
    for (int i = 0; i < 256; ++i) {
      tail[1 + 3 * i] = pal[i].r;
      tail[2 + 3 * i] = pal[i].g;
      tail[3 + 3 * i] = pal[i].b;
    }
    write(tail, sizeof tail);
  }
}

void ReadPCXStream(TStream& fs, TIEBitmap* bitmap, TIOParams& params, int64_t blockSize,
                   TProgressRec& progress, bool paramsOnly) {
  // A failed allocation is a failed load or save, not an exception for the caller.
  try {
    ReadPCXStreamImpl(fs, bitmap, params, blockSize, progress, paramsOnly);
  } catch (const std::bad_alloc&) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory to read the PCX");
  } catch (const std::length_error&) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory to read the PCX");
  }
}

void WritePCXStream(TStream& fs, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  // A failed allocation is a failed load or save, not an exception for the caller.
  try {
    WritePCXStreamImpl(fs, bitmap, params, progress);
  } catch (const std::bad_alloc&) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory to write the PCX");
  } catch (const std::length_error&) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory to write the PCX");
  }
}

void IEReadPCXStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly) {
  const int64_t block = stream.Size() - stream.Position();
  ReadPCXStream(stream, bitmap, params, block, progress, paramsOnly);
}

void IEWritePCXStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  WritePCXStream(stream, bitmap, params, progress);
}
