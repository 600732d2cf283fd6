#include "codecs/bmp/bmp_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "bitmap/ieconvert.h"
#include "bitmap/ietwocolor.h"
#include "bitmap/neurquant.h"
#include "io/iedecodeguard.h"
#include "platform/ieglobalsettings.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Header structures

uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

constexpr uint16_t kBM = 0x4D42;
constexpr int kFileHeaderSize = 14;

// The fields of every information header, read into the BITMAPINFOHEADER layout.
struct InfoHeader {
  uint32_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t imageSize = 0;
  int32_t xPelsPerMeter = 0;
  int32_t yPelsPerMeter = 0;
  uint32_t clrUsed = 0;
  uint32_t clrImportant = 0;
};

InfoHeader ParseInfo40(const uint8_t* b) {
  InfoHeader h;
  h.size = LE32(b);
  h.width = static_cast<int32_t>(LE32(b + 4));
  h.height = static_cast<int32_t>(LE32(b + 8));
  h.planes = LE16(b + 12);
  h.bitCount = LE16(b + 14);
  h.compression = LE32(b + 16);
  h.imageSize = LE32(b + 20);
  h.xPelsPerMeter = static_cast<int32_t>(LE32(b + 24));
  h.yPelsPerMeter = static_cast<int32_t>(LE32(b + 28));
  h.clrUsed = LE32(b + 32);
  h.clrImportant = LE32(b + 36);
  return h;
}

// Position of the lowest set bit and the number of consecutive set bits from there.
struct MaskShape {
  int shift = 0;
  int width = 0;
};
MaskShape ShapeOf(uint32_t mask) {
  MaskShape s;
  if (!mask) return s;
  while (!((mask >> s.shift) & 1)) ++s.shift;
  while (s.shift + s.width < 32 && ((mask >> (s.shift + s.width)) & 1)) ++s.width;
  return s;
}
int ConsecutiveBits(uint32_t mask) { return ShapeOf(mask).width; }

// v shifted right by n (left when n is negative); 32-bit arithmetic, as the masks are.
uint32_t ShiftRight(uint32_t v, int n) {
  if (n >= 32 || n <= -32) return 0;
  return n >= 0 ? v >> n : v << -n;
}

// A 256-entry colour table: indices beyond the file's palette read as black instead of past it.
using ColorTable = std::array<TRGB, 256>;

// ---------------------------------------------------------------------------------------------
// Reader

struct Reader {
  TStream& fs;
  TIEBitmap* bmp;
  TIOParams& params;
  TProgressRec& progress;
  int width = 0, height = 0;
  bool topDown = false;
  int lastPer = -1;
  ColorTable table{};
  int paletteCount = 0;

  int BitmapRow(int k) const { return topDown ? k : height - 1 - k; }
  bool Step(int rowsDone) {
    return ProgressStep(progress, static_cast<int>(rowsDone * progress.per1), lastPer);
  }
};

// Reads exactly n bytes or as many as there are; answers the count read.
int64_t ReadSome(TStream& fs, void* buf, int64_t n) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < n) {
    int64_t r = fs.Read(p + done, n - done);
    if (r <= 0) break;
    done += r;
  }
  return done;
}

void DecodeRLE(Reader& r, const uint8_t* data, int64_t size, bool rle4, bool native) {
  const int w = r.width, h = r.height;
  int x = 0, k = 0;
  int64_t i = 0;
  auto rowPtr = [&](int kk) -> uint8_t* {
    // The 4-bit decoder clamps a row outside the picture to the nearest row; the 8-bit one stops.
    if (rle4) kk = std::clamp(kk, 0, h - 1);
    if (kk < 0 || kk >= h) return nullptr;
    return r.bmp->Scanline(r.BitmapRow(kk));
  };
  auto put = [&](uint8_t* row, int px, int index) {
    if (native)
      row[px] = static_cast<uint8_t>(index);
    else
      reinterpret_cast<TRGB*>(row)[px] = r.table[index];
  };
  // One pixel at the current position; answers false when the 8-bit decoder left the picture.
  auto emit = [&](int index) -> bool {
    uint8_t* row = rowPtr(k);
    if (!row) return false;
    if (rle4) {
      // Pixels beyond the row and indices beyond the palette are dropped.
      if (index >= r.paletteCount) return true;
      if (x < w) put(row, x, index);
      ++x;
    } else {
      put(row, std::min(x, w - 1), index);
      ++x;
    }
    return true;
  };
  while (i + 1 < size) {
    const int b0 = data[i], b1 = data[i + 1];
    i += 2;
    if (b0 > 0) {
      for (int n = 0; n < b0; ++n) {
        const int index = rle4 ? ((n & 1) ? (b1 & 0x0F) : (b1 >> 4)) : b1;
        if (!emit(index)) return;
      }
      continue;
    }
    if (b1 == 0) {  // end of line
      ++k;
      x = 0;
      if (k >= h) return;
      if (!r.Step(k)) return;
    } else if (b1 == 1) {  // end of bitmap
      return;
    } else if (b1 == 2) {  // delta
      if (i + 1 >= size) return;
      x += data[i];
      k += data[i + 1];
      i += 2;
      if (!rle4 && k >= h) return;
    } else {  // absolute run
      const int n = b1;
      const int64_t bytes = rle4 ? (n + 1) / 2 : n;
      for (int m = 0; m < n; ++m) {
        const int64_t at = i + (rle4 ? m / 2 : m);
        if (at >= size) return;  // the block ended inside the run
        const int index = rle4 ? ((m & 1) ? (data[at] & 0x0F) : (data[at] >> 4)) : data[at];
        if (!emit(index)) return;
      }
      i += bytes + (bytes & 1);
    }
  }
}

void ReadPalette(TStream& fs, TIOParams& params, int count, int entrySize) {
  std::vector<uint8_t> raw(static_cast<size_t>(count) * entrySize);
  const int64_t got = ReadSome(fs, raw.data(), static_cast<int64_t>(raw.size()));
  params.InitColorMap(count);
  TRGB* map = params.ColorMap();
  // A palette cut short by the end of the file keeps black entries.
  for (int i = 0; i < count && (i + 1) * entrySize <= got; ++i)
    map[i] = TRGB{raw[i * entrySize], raw[i * entrySize + 1], raw[i * entrySize + 2]};
}

}  // namespace

static void BMPReadStreamImpl(TStream& fs, TIEBitmap* bitmap, int64_t blockSize, TIOParams& params,
                              TProgressRec& progress, bool ignoreAlpha, std::unique_ptr<TIEBitmap>* alphaMask,
                              bool noFileHeader, bool headerOnly) {
  if (alphaMask) alphaMask->reset();
  const int64_t start = fs.Position();
  const int64_t streamSize = fs.Size();
  uint16_t bfType = kBM;
  uint32_t bfSize = 0, bfOffBits = 0;
  if (noFileHeader) {
    bfSize = static_cast<uint32_t>(std::min<int64_t>(streamSize - start, UINT32_MAX));
  } else {
    uint8_t fh[kFileHeaderSize];
    if (ReadSome(fs, fh, kFileHeaderSize) != kFileHeaderSize) return progress.Abort();
    bfType = LE16(fh);
    bfSize = LE32(fh + 2);
    bfOffBits = LE32(fh + 10);
  }
  if (bfSize > 0 && blockSize <= 0) blockSize = bfSize;
  if (bfType != kBM) return progress.Abort();

  // Information header, recognised by its size.
  const int64_t infoPos = fs.Position();
  uint8_t sizeBuf[4];
  if (ReadSome(fs, sizeBuf, 4) != 4) return progress.Abort();
  const uint32_t headerSize = LE32(sizeBuf);
  if (static_cast<int64_t>(headerSize) > streamSize) return progress.Abort();
  fs.Seek(infoPos, soBeginning);
  params.FreeColorMap();

  InfoHeader ih;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool masksInHeader = false;
  bool noNative32 = false;
  if (headerSize == 12) {
    uint8_t b[12];
    if (ReadSome(fs, b, 12) != 12) return progress.Abort();
    ih.size = 12;
    ih.width = LE16(b + 4);
    ih.height = LE16(b + 6);
    ih.planes = LE16(b + 8);
    ih.bitCount = LE16(b + 10);
    params.SetBMP_Version(ioBMP_BMOS2V1);
  } else {
    // Known sizes are read whole; any other size is read into a zeroed 64-byte area (bytes beyond
    // 64 skipped) and taken as the 40-byte layout.
    const bool known =
        headerSize == 40 || headerSize == 56 || headerSize == 64 || headerSize == 108 || headerSize == 124;
    std::vector<uint8_t> b(std::max<size_t>(known ? headerSize : 64, 64), 0);
    const int64_t want = known ? headerSize : std::min<uint32_t>(headerSize, 64);
    if (ReadSome(fs, b.data(), want) != want) return progress.Abort();
    if (!known && headerSize > 64) fs.Seek(infoPos + headerSize, soBeginning);
    ih = ParseInfo40(b.data());
    switch (headerSize) {
      case 40:
        params.SetBMP_Version(ioBMP_BM3);
        break;
      case 56:
        params.SetBMP_Version(ioBMP_V3);
        break;
      case 64:
        params.SetBMP_Version(ioBMP_BMOS2V2);
        break;
      case 108:
        params.SetBMP_Version(ioBMP_V4);
        break;
      case 124:
        params.SetBMP_Version(ioBMP_V5);
        break;
      default:
        params.SetBMP_Version(ioBMP_BM);
        break;
    }
    // The 56-, 108- and 124-byte headers carry their masks. So do the in-between sizes that
    // extended the 40-byte layout the same way (52 bytes: colour masks; 56 and up: alpha too);
    // reading those masks from after the header would take palette or pixel bytes for them.
    const bool v3layout =
        headerSize == 56 || headerSize == 108 || headerSize == 124 || (!known && headerSize >= 52);
    if (v3layout && ih.compression == 3) {
      masksInHeader = true;
      masks[0] = LE32(&b[40]);
      masks[1] = LE32(&b[44]);
      masks[2] = LE32(&b[48]);
      masks[3] = headerSize >= 56 ? LE32(&b[52]) : 0;
    }
  }

  // Resolution: pels per metre to dots per inch; the core header has none.
  if (headerSize == 12)
    params.UpdateDpi(dpiResetToDefault);
  else
    params.UpdateDpi(ih.xPelsPerMeter / 100.0 * 2.54, ih.yPelsPerMeter / 100.0 * 2.54);

  const int bitCount = ih.bitCount;
  // Bit fields that follow a 40-byte (or OS/2, or other) header.
  if (ih.compression == 3 && !masksInHeader) {
    if (bitCount == 16 || bitCount == 32) {
      uint8_t m[12];
      if (ReadSome(fs, m, 12) == 12) {
        masks[0] = LE32(m);
        masks[1] = LE32(m + 4);
        masks[2] = LE32(m + 8);
      }
      if (bitCount == 32) {
        masks[3] = 0;
        ignoreAlpha = true;
        noNative32 = true;
      }
    }
  }

  // Palette.
  if (headerSize == 12) {
    if (bitCount <= 8) ReadPalette(fs, params, 1 << bitCount, 3);
  } else if (bitCount <= 8) {
    int count = ih.clrUsed > 256 ? 0 : static_cast<int>(ih.clrUsed);
    if (count == 0) count = 1 << bitCount;
    ReadPalette(fs, params, count, 4);
  }

  // Size rule.
  if (ih.width < 0 || ih.height == INT32_MIN) return progress.Abort();
  const bool topDown = ih.height < 0;
  const int width = ih.width;
  const int height = topDown ? -ih.height : ih.height;
  params.SetWidth(width);
  params.SetHeight(height);
  params.SetOriginalWidth(width);
  params.SetOriginalHeight(height);

  if (bitCount > 32) return progress.Abort();
  params.SetImageCount(1);
  if (ih.compression == 0 || ih.compression == 3)
    params.SetBMP_Compression(ioBMP_UNCOMPRESSED);
  else if (ih.compression == 1 || ih.compression == 2)
    params.SetBMP_Compression(ioBMP_RLE);

  if (bfOffBits != 0) fs.Seek(start + bfOffBits, soBeginning);
  const int64_t dataPos = fs.Position();
  int64_t compressedSize = blockSize > 0 ? blockSize - (dataPos - start) : ih.imageSize;
  // Never more than the stream holds, whatever the headers claim.
  compressedSize = std::min(compressedSize, streamSize - dataPos);
  if (compressedSize <= 0) compressedSize = streamSize - dataPos;

  if (width == 0 || height == 0) headerOnly = true;

  // Pixel format.
  const bool native = params.NativePixelFormat();
  TIEPixelFormat pf = ie24RGB;
  if (bitCount == 1)
    pf = ie1g;
  else if ((bitCount == 4 || bitCount == 8) && native)
    pf = ie8p;
  else if (bitCount == 16 && native &&
           (masks[0] == 0xFFFFFFFF || masks[1] == 0xFFFFFFFF || masks[2] == 0xFFFFFFFF))
    pf = ie16g;
  else if (bitCount == 32 && native && !noNative32)
    pf = ie32RGB;

  switch (bitCount) {
    case 1:
      params.SetBitsPerSample(1), params.SetSamplesPerPixel(1);
      break;
    case 4:
      params.SetBitsPerSample(4), params.SetSamplesPerPixel(1);
      break;
    case 8:
      params.SetBitsPerSample(8), params.SetSamplesPerPixel(1);
      break;
    case 16:
      params.SetBitsPerSample(5), params.SetSamplesPerPixel(3);
      break;
    case 24:
      params.SetBitsPerSample(8), params.SetSamplesPerPixel(3);
      break;
    case 32:
      params.SetBitsPerSample(8), params.SetSamplesPerPixel(4);
      break;
    default:
      break;
  }
  if (headerOnly) return;

  const bool rle = (bitCount == 8 && ih.compression == 1) || (bitCount == 4 && ih.compression == 2);
  // The densest any BMP can be: RLE deltas cover up to 255 x 255 pixels with four bytes; raw rows
  // may be cut short, which still loads the rows that are there.
  const double density = rle ? 65536.0 : 16.0 * 8.0 / std::max(1, bitCount);
  if (!IEDecodeSizeAllowed(width, height, streamSize - dataPos, density)) return progress.Abort();
  if (!bitmap->Allocate(width, height, pf)) return progress.Abort();
  progress.per1 = 100.0 / height;

  Reader r{fs, bitmap, params, progress};
  r.width = width;
  r.height = height;
  r.topDown = topDown;
  r.paletteCount = params.ColorMapCount();
  for (int i = 0; i < r.paletteCount && i < 256; ++i) r.table[i] = params.ColorMap()[i];

  const int64_t rowLen = ((int64_t(width) * bitCount + 31) / 32) * 4;
  std::vector<uint8_t> rowBuf;
  // Reads file row k into buf (or straight into dst); a short read zeroes what is missing and answers false.
  auto readRow = [&](uint8_t* dst) -> bool {
    const int64_t got = ReadSome(fs, dst, rowLen);
    if (got < rowLen) {
      std::memset(dst + std::max<int64_t>(got, 0), 0,
                  static_cast<size_t>(rowLen - std::max<int64_t>(got, 0)));
      return false;
    }
    return true;
  };
  // Rows the file does not hold are cleared rather than left with whatever memory had.
  auto clearRowsFrom = [&](int k) {
    for (; k < height; ++k)
      std::memset(bitmap->Scanline(r.BitmapRow(k)), 0, static_cast<size_t>(bitmap->RowLen()));
  };
  // Runs body(k, rowBytes) for every stored row with progress; stops on a stop request or at the end of the
  // data.
  auto forEachRow = [&](auto&& body) {
    if (rowBuf.size() < static_cast<size_t>(rowLen)) rowBuf.resize(static_cast<size_t>(rowLen));
    for (int k = 0; k < height; ++k) {
      if (!r.Step(k)) return;
      const bool full = readRow(rowBuf.data());
      body(k, rowBuf.data());
      if (!full) return clearRowsFrom(k + 1);
    }
  };

  switch (bitCount) {
    case 1: {
      if (ih.compression == 0) {
        const int64_t bytes = (width + 7) / 8;
        for (int k = 0; k < height; ++k) {
          if (!r.Step(k)) break;
          uint8_t* dst = bitmap->Scanline(r.BitmapRow(k));
          if (bitmap->RowLen() >= rowLen) {
            if (!readRow(dst)) {
              clearRowsFrom(k + 1);
              break;
            }
          } else {
            rowBuf.resize(static_cast<size_t>(rowLen));
            const bool full = readRow(rowBuf.data());
            std::memcpy(dst, rowBuf.data(), static_cast<size_t>(bytes));
            if (!full) {
              clearRowsFrom(k + 1);
              break;
            }
          }
        }
      } else {
        clearRowsFrom(0);
      }
      if (params.ColorMapCount() == 2) {
        const TRGB c0 = params.ColorMap()[0], c1 = params.ColorMap()[1];
        const TRGB black{0, 0, 0}, white{255, 255, 255};
        if (c0 == white && c1 == black) {
          for (int y = 0; y < height; ++y) {
            uint8_t* p = bitmap->Scanline(y);
            for (int64_t i = 0; i < bitmap->RowLen(); ++i) p[i] = uint8_t(~p[i]);
          }
        } else if (!native && !(c0 == black && c1 == white)) {
          TIEBitmap rgb(width, height, ie24RGB);
          if (rgb.IsEmpty()) return progress.Abort();
          for (int y = 0; y < height; ++y) {
            const uint8_t* s = bitmap->Scanline(y);
            auto* d = reinterpret_cast<TRGB*>(rgb.Scanline(y));
            for (int x = 0; x < width; ++x) d[x] = ((s[x >> 3] >> (7 - (x & 7))) & 1) ? c1 : c0;
          }
          bitmap->Assign(&rgb);
        }
      }
      break;
    }
    case 4:
    case 8: {
      if (native) {
        bitmap->Palette().assign(static_cast<size_t>(bitCount == 4 ? 16 : 256), TRGB{0, 0, 0});
        for (int i = 0; i < r.paletteCount && i < static_cast<int>(bitmap->Palette().size()); ++i)
          bitmap->Palette()[i] = r.table[i];
        bitmap->SetPaletteUsed(bitCount == 4 ? 16 : 256);
      }
      if (rle) {
        // Everything the codes skip stays index 0 / black.
        clearRowsFrom(0);
        std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(compressedSize, 0)));
        const int64_t got = ReadSome(fs, data.data(), static_cast<int64_t>(data.size()));
        DecodeRLE(r, data.data(), got, bitCount == 4, native);
      } else if (ih.compression == 0) {
        const bool four = bitCount == 4;
        forEachRow([&](int k, const uint8_t* src) {
          uint8_t* dst = bitmap->Scanline(r.BitmapRow(k));
          if (native) {
            if (four) {
              for (int x = 0; x < width; ++x) dst[x] = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
            } else {
              std::memcpy(dst, src, static_cast<size_t>(width));
            }
          } else {
            auto* d = reinterpret_cast<TRGB*>(dst);
            if (four) {
              for (int x = 0; x < width; ++x)
                d[x] = r.table[(x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4)];
            } else {
              for (int x = 0; x < width; ++x) d[x] = r.table[src[x]];
            }
          }
        });
      } else {
        clearRowsFrom(0);
      }
      break;
    }
    case 16: {
      if (ih.compression == 0) {
        masks[0] = 0x7C00;
        masks[1] = 0x03E0;
        masks[2] = 0x001F;
      }
      const bool grey = masks[0] == 0xFFFFFFFF || masks[1] == 0xFFFFFFFF || masks[2] == 0xFFFFFFFF;
      const int rw = ConsecutiveBits(masks[0]), gw = ConsecutiveBits(masks[1]),
                bw = ConsecutiveBits(masks[2]);
      forEachRow([&](int k, const uint8_t* src) {
        uint8_t* dst = bitmap->Scanline(r.BitmapRow(k));
        for (int x = 0; x < width; ++x) {
          const uint32_t px = LE16(src + 2 * x);
          if (grey) {
            if (pf == ie16g)
              reinterpret_cast<uint16_t*>(dst)[x] = uint16_t(px);
            else
              reinterpret_cast<TRGB*>(dst)[x] = TRGB{uint8_t(px >> 8), uint8_t(px >> 8), uint8_t(px >> 8)};
          } else {
            TRGB& c = reinterpret_cast<TRGB*>(dst)[x];
            c.r = uint8_t(ShiftRight(px & masks[0], rw + gw + bw - 8));
            c.g = uint8_t(ShiftRight(px & masks[1], gw + bw - 8));
            c.b = uint8_t(ShiftRight(px & masks[2], bw - 8));
          }
        }
      });
      break;
    }
    case 24: {
      const bool direct = bitmap->RowLen() >= rowLen;
      for (int k = 0; k < height; ++k) {
        if (!r.Step(k)) break;
        uint8_t* dst = bitmap->Scanline(r.BitmapRow(k));
        bool full;
        if (direct) {
          full = readRow(dst);
        } else {
          rowBuf.resize(static_cast<size_t>(rowLen));
          full = readRow(rowBuf.data());
          std::memcpy(dst, rowBuf.data(), static_cast<size_t>(width) * 3);
        }
        if (!full) {
          clearRowsFrom(k + 1);
          break;
        }
      }
      break;
    }
    case 32: {
      if (ih.compression != 3) {
        masks[0] = 0xFF0000;
        masks[1] = 0xFF00;
        masks[2] = 0xFF;
        masks[3] = 0xFF000000;
      }
      MaskShape shape[4];
      for (int c = 0; c < 4; ++c) shape[c] = ShapeOf(masks[c]);
      auto value = [&](uint32_t px, int c) -> uint8_t {
        if (!masks[c]) return 0;
        const MaskShape& s = shape[c];
        uint64_t v = (px & masks[c]) >> s.shift;
        v >>= std::max(0, s.width - 8);
        v <<= std::max(0, 8 - s.width);
        return static_cast<uint8_t>(std::min<uint64_t>(v, 255));
      };
      const bool wantAlpha = pf == ie24RGB && !ignoreAlpha && alphaMask;
      std::unique_ptr<TIEBitmap> alpha;
      if (wantAlpha) {
        alpha = std::make_unique<TIEBitmap>(width, height, ie8g);
        if (alpha->IsEmpty()) alpha.reset();
      }
      bool anyNonZero = false, anyNonOpaque = false;
      const bool standard = masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF;
      forEachRow([&](int k, const uint8_t* src) {
        const int row = r.BitmapRow(k);
        uint8_t* dst = bitmap->Scanline(row);
        uint8_t* arow = alpha ? alpha->Scanline(row) : nullptr;
        for (int x = 0; x < width; ++x) {
          const uint8_t* s = src + 4 * x;
          uint8_t b, g, rr;
          if (standard) {
            b = s[0], g = s[1], rr = s[2];
          } else {
            const uint32_t px = LE32(s);
            rr = value(px, 0), g = value(px, 1), b = value(px, 2);
          }
          const uint8_t a = masks[3] == 0xFF000000 ? s[3] : value(LE32(s), 3);
          if (pf == ie32RGB) {
            reinterpret_cast<TRGBA*>(dst)[x] = TRGBA{b, g, rr, a};
          } else {
            reinterpret_cast<TRGB*>(dst)[x] = TRGB{b, g, rr};
            if (arow) {
              arow[x] = a;
              anyNonZero |= a != 0;
              anyNonOpaque |= a != 255;
            }
          }
        }
      });
      if (pf == ie32RGB) bitmap->SetAlphaLocation(iaRGBA);
      // All zero means the fourth bytes are padding; all 255 means no transparency.
      if (alpha && anyNonZero && anyNonOpaque) *alphaMask = std::move(alpha);
      break;
    }
    default:
      // Other depths up to 32 decode nothing; the picture stays as allocated, cleared.
      clearRowsFrom(0);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

void PutIndex8(std::vector<uint8_t>& out, int a) { out.push_back(uint8_t(a)); }

void FlushLiteral(const uint8_t* idx, int from, int n, bool rle4, std::vector<uint8_t>& out) {
  while (n > 0) {
    const int piece = std::min(n, 255);
    const uint8_t* p = idx + from;
    if (piece == 1) {
      out.push_back(1);
      out.push_back(rle4 ? uint8_t(p[0] << 4) : p[0]);
    } else if (piece == 2) {
      if (rle4) {
        out.push_back(2);
        out.push_back(uint8_t((p[0] << 4) | (p[1] & 0x0F)));
      } else {
        out.push_back(1);
        out.push_back(p[0]);
        out.push_back(1);
        out.push_back(p[1]);
      }
    } else {
      out.push_back(0);
      out.push_back(uint8_t(piece));
      if (rle4) {
        const int bytes = (piece + 1) / 2;
        for (int b = 0; b < bytes; ++b) {
          const int hi = p[2 * b] & 0x0F;
          const int lo = (2 * b + 1 < piece) ? (p[2 * b + 1] & 0x0F) : 0;
          out.push_back(uint8_t((hi << 4) | lo));
        }
        if (bytes & 1) out.push_back(0);
      } else {
        for (int b = 0; b < piece; ++b) PutIndex8(out, p[b]);
        if (piece & 1) out.push_back(0);
      }
    }
    from += piece;
    n -= piece;
  }
}

}  // namespace

void BMPEncodeRLERow(const uint8_t* idx, int w, int bits, std::vector<uint8_t>& out) {
  const bool rle4 = bits == 4;
  int lit = 0;  // start of the pending literal
  int p = 0;
  while (p < w) {
    if (p - lit > 255) {
      FlushLiteral(idx, lit, 255, rle4, out);
      lit += 255;
    }
    if (p + 1 >= w || idx[p] != idx[p + 1]) {
      ++p;
      continue;
    }
    FlushLiteral(idx, lit, p - lit, rle4, out);
    int len = 2;
    while (len < 255 && p + len < w && idx[p + len] == idx[p]) ++len;
    out.push_back(uint8_t(len));
    out.push_back(rle4 ? uint8_t(((idx[p] & 0x0F) << 4) | (idx[p] & 0x0F)) : idx[p]);
    p += len;
    lit = p;
  }
  FlushLiteral(idx, lit, w - lit, rle4, out);
  out.push_back(0);
  out.push_back(0);
}

static void BMPWriteStreamImpl(TStream& fs, TIEBitmap* bitmapArg, TIOParams& params, TProgressRec& progress,
                               bool honourTransparency) {
  if (!bitmapArg || bitmapArg->IsEmpty()) return progress.Abort();
  TIEBitmap* bitmap = bitmapArg;
  // Alpha not honoured: write the picture blended onto white, from a copy so the caller's picture
  // keeps its alpha channel.
  std::unique_ptr<TIEBitmap> blended;
  if (bitmap->HasAlphaChannel() && !honourTransparency) {
    blended = std::make_unique<TIEBitmap>();
    blended->Assign(bitmap);
    if (blended->PixelFormat() != ie24RGB) blended->SetPixelFormat(ie24RGB);
    blended->RemoveAlphaChannel(true, clWhite);
    bitmap = blended.get();
  }
  const bool hasAlpha = bitmap->HasAlphaChannel();
  const int width = bitmap->Width(), height = bitmap->Height();

  int bitCount;
  if (params.BitsPerSample() == 1 || params.BitsPerSample() == 4)
    bitCount = params.BitsPerSample();
  else if (params.SamplesPerPixel() == 1)
    bitCount = 8;
  else if (hasAlpha)
    bitCount = 32;
  else
    bitCount = 24;

  const bool core = params.BMP_Version() == ioBMP_BMOS2V1;
  // The core header stores 16-bit sizes.
  if (core && (width > 65535 || height > 65535)) return progress.Abort();
  const bool rle = !core && params.BMP_Compression() == ioBMP_RLE && (bitCount == 4 || bitCount == 8);
  const int infoSize = core ? 12 : (params.BMP_Version() == ioBMP_BMOS2V2 ? 64 : 40);

  const int64_t start = fs.Position();
  bool failed = false;
  // Rows are gathered into blocks of about a megabyte: one write per row costs the system more
  // than the bytes themselves on large pictures.
  std::vector<uint8_t> pending;
  pending.reserve(1 << 20);
  auto flush = [&] {
    if (failed || pending.empty()) return;
    if (fs.Write(pending.data(), static_cast<int64_t>(pending.size())) !=
        static_cast<int64_t>(pending.size())) {
      failed = true;
      progress.Abort();
    }
    pending.clear();
  };
  auto write = [&](const void* p, int64_t n) {
    if (failed) return;
    const auto* b = static_cast<const uint8_t*>(p);
    pending.insert(pending.end(), b, b + n);
    if (pending.size() >= (1u << 20)) flush();
  };

  uint8_t fileHeader[kFileHeaderSize] = {'B', 'M'};
  write(fileHeader, kFileHeaderSize);
  std::vector<uint8_t> info(static_cast<size_t>(infoSize), 0);
  PutLE32(info.data(), static_cast<uint32_t>(infoSize));
  if (core) {
    PutLE16(&info[4], static_cast<uint32_t>(width));
    PutLE16(&info[6], static_cast<uint32_t>(height));
    PutLE16(&info[8], 1);
  } else {
    PutLE32(&info[4], static_cast<uint32_t>(width));
    PutLE32(&info[8], static_cast<uint32_t>(height));
    PutLE16(&info[12], 1);
    PutLE32(&info[16], rle ? (bitCount == 4 ? 2u : 1u) : 0u);
    PutLE32(&info[24], static_cast<uint32_t>(std::nearbyint(params.DpiX() / 2.54 * 100)));
    PutLE32(&info[28], static_cast<uint32_t>(std::nearbyint(params.DpiY() / 2.54 * 100)));
    const uint32_t colours = bitCount <= 8 ? (1u << bitCount) : 0u;
    PutLE32(&info[32], colours);
    PutLE32(&info[36], colours);
  }
  write(info.data(), infoSize);

  const int64_t rowLen = ((int64_t(width) * bitCount + 31) / 32) * 4;
  std::vector<uint8_t> row(static_cast<size_t>(rowLen), 0);
  int lastPer = -1;
  progress.per1 = 100.0 / height;
  int64_t offBits = 0;
  auto writePalette = [&](const TRGB* pal, int n) {
    std::vector<uint8_t> raw;
    for (int i = 0; i < n; ++i) {
      raw.push_back(pal[i].b);
      raw.push_back(pal[i].g);
      raw.push_back(pal[i].r);
      if (!core) raw.push_back(0);
    }
    write(raw.data(), static_cast<int64_t>(raw.size()));
  };
  // Before each row: progress, and stop on a stop request or a failed write.
  auto step = [&](int rowsDone) {
    return !failed && ProgressStep(progress, static_cast<int>(rowsDone * progress.per1), lastPer);
  };

  if (bitCount == 4 || bitCount == 8) {
    const int nCol = 1 << bitCount;
    TIEBitmap* src = bitmap;
    std::unique_ptr<TIEBitmap> rgbCopy;
    if (src->PixelFormat() == ie1g) {
      rgbCopy = std::make_unique<TIEBitmap>(width, height, ie24RGB);
      IEConvertPixelFormat(*rgbCopy, *src);
      src = rgbCopy.get();
    }
    params.InitColorMap(nCol);
    TIEQuantizer q(src, false, nCol, params.ColorMap());
    writePalette(params.ColorMap(), nCol);
    offBits = fs.Position() + static_cast<int64_t>(pending.size()) - start;
    // Paletted and grey sources map each stored value once; others go through the quantiser.
    std::array<uint8_t, 256> lut{};
    const bool indexed = src->PixelFormat() == ie8p || src->PixelFormat() == ie8g;
    if (indexed) {
      for (int i = 0; i < 256; ++i) {
        TRGB c = src->PixelFormat() == ie8g ? TRGB{uint8_t(i), uint8_t(i), uint8_t(i)}
                                            : (i < src->GetPaletteLen() ? src->GetPalette(i) : TRGB{0, 0, 0});
        lut[i] = static_cast<uint8_t>(q.GetRGBIndex(c));
      }
    }
    std::unique_ptr<TIEBitmap> rgbRows;
    std::vector<uint8_t> indices(static_cast<size_t>(width));
    std::vector<TRGB> rgbRow;
    std::vector<uint8_t> encoded;
    for (int y = height - 1; y >= 0; --y) {
      if (!step(height - 1 - y)) break;
      const uint8_t* s = src->Scanline(y);
      if (indexed) {
        for (int x = 0; x < width; ++x) indices[x] = lut[s[x]];
      } else if (src->PixelFormat() == ie24RGB) {
        q.MapRow(reinterpret_cast<const TRGB*>(s), indices.data(), width);
      } else {
        rgbRow.resize(static_cast<size_t>(width));
        for (int x = 0; x < width; ++x) rgbRow[x] = src->GetPixelRGB(x, y);
        q.MapRow(rgbRow.data(), indices.data(), width);
      }
      if (rle) {
        encoded.clear();
        BMPEncodeRLERow(indices.data(), width, bitCount, encoded);
        if (y == 0) {
          encoded.push_back(0);
          encoded.push_back(1);
        }
        write(encoded.data(), static_cast<int64_t>(encoded.size()));
      } else {
        std::fill(row.begin(), row.end(), 0);
        if (bitCount == 8) {
          std::memcpy(row.data(), indices.data(), static_cast<size_t>(width));
        } else {
          for (int x = 0; x < width; ++x)
            row[x >> 1] |= (x & 1) ? (indices[x] & 0x0F) : uint8_t((indices[x] & 0x0F) << 4);
        }
        write(row.data(), rowLen);
      }
    }
  } else if (bitCount == 1) {
    TIEBitmap* src = bitmap;
    TIEBitmap two;
    TRGB c0{0, 0, 0}, c1{255, 255, 255};
    if (src->PixelFormat() != ie1g) {
      IEConvertToTwoColors(*src, two, c0, c1);
      src = &two;
    }
    params.InitColorMap(2);
    params.ColorMap()[0] = c0;
    params.ColorMap()[1] = c1;
    writePalette(params.ColorMap(), 2);
    offBits = fs.Position() + static_cast<int64_t>(pending.size()) - start;
    const size_t bytes = static_cast<size_t>((width + 7) / 8);
    for (int y = height - 1; y >= 0; --y) {
      if (!step(height - 1 - y)) break;
      std::fill(row.begin(), row.end(), 0);
      std::memcpy(row.data(), src->Scanline(y), bytes);
      // Bits past the width are padding; keep them clear.
      if (width & 7) row[bytes - 1] &= uint8_t(0xFF << (8 - (width & 7)));
      write(row.data(), rowLen);
    }
  } else if (bitCount == 24) {
    offBits = fs.Position() + static_cast<int64_t>(pending.size()) - start;
    TIEBitmap* src = bitmap;
    std::unique_ptr<TIEBitmap> converted;
    if (src->PixelFormat() != ie24RGB) {
      converted = std::make_unique<TIEBitmap>(width, height, ie24RGB);
      if (converted->IsEmpty()) return progress.Abort();
      IEConvertPixelFormat(*converted, *src);
      src = converted.get();
    }
    const size_t bytes = static_cast<size_t>(width) * 3;
    const bool direct = src->RowLen() >= rowLen;
    for (int y = height - 1; y >= 0; --y) {
      if (!step(height - 1 - y)) break;
      uint8_t* s = src->Scanline(y);
      if (direct && rowLen == static_cast<int64_t>(bytes)) {
        write(s, rowLen);
      } else {
        std::memcpy(row.data(), s, bytes);
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(bytes), row.end(), 0);
        write(row.data(), rowLen);
      }
    }
  } else {  // 32 bits
    offBits = fs.Position() + static_cast<int64_t>(pending.size()) - start;
    TIEBitmap* alpha = honourTransparency && hasAlpha ? bitmap : nullptr;
    const bool rgba = bitmap->PixelFormat() == ie32RGB && bitmap->AlphaLocation() == iaRGBA;
    TIEBitmap* alphaChannel = alpha && !rgba ? bitmap->AlphaChannel() : nullptr;
    std::vector<TRGB> tmp;
    for (int y = height - 1; y >= 0; --y) {
      if (!step(height - 1 - y)) break;
      const uint8_t* s = bitmap->Scanline(y);
      const uint8_t* a = alphaChannel ? alphaChannel->Scanline(y) : nullptr;
      for (int x = 0; x < width; ++x) {
        TRGB c;
        uint8_t av = 255;
        if (bitmap->PixelFormat() == ie24RGB) {
          c = reinterpret_cast<const TRGB*>(s)[x];
        } else if (bitmap->PixelFormat() == ie32RGB) {
          const TRGBA& p = reinterpret_cast<const TRGBA*>(s)[x];
          c = TRGB{p.b, p.g, p.r};
          if (alpha && rgba) av = p.a;
        } else {
          c = bitmap->GetPixelRGB(x, y);
        }
        if (a) av = a[x];
        uint8_t* d = &row[static_cast<size_t>(x) * 4];
        d[0] = c.b;
        d[1] = c.g;
        d[2] = c.r;
        d[3] = av;
      }
      write(row.data(), rowLen);
    }
  }

  flush();
  if (progress.Aborted()) return;
  // Complete the headers now that the sizes are known.
  const int64_t end = fs.Position();
  PutLE32(fileHeader + 2, static_cast<uint32_t>(end - start));
  PutLE32(fileHeader + 10, static_cast<uint32_t>(offBits));
  if (core) {
    PutLE16(&info[10], static_cast<uint32_t>(bitCount));
  } else {
    PutLE16(&info[14], static_cast<uint32_t>(bitCount));
    PutLE32(&info[20], static_cast<uint32_t>(end - start - offBits));
  }
  fs.Seek(start, soBeginning);
  write(fileHeader, kFileHeaderSize);
  write(info.data(), infoSize);
  flush();
  fs.Seek(end, soBeginning);
}

void BMPReadStream(TStream& fs, TIEBitmap* bitmap, int64_t blockSize, TIOParams& params,
                   TProgressRec& progress, bool ignoreAlpha, std::unique_ptr<TIEBitmap>* alphaMask,
                   bool noFileHeader, bool headerOnly) {
  // A failed allocation is a failed load or save, not an exception for the caller.
  try {
    BMPReadStreamImpl(fs, bitmap, blockSize, params, progress, ignoreAlpha, alphaMask, noFileHeader,
                      headerOnly);
  } catch (const std::bad_alloc&) {
    progress.Abort();
  } catch (const std::length_error&) {
    progress.Abort();
  }
}

void BMPWriteStream(TStream& fs, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                    bool honourTransparency) {
  // A failed allocation is a failed load or save, not an exception for the caller.
  try {
    BMPWriteStreamImpl(fs, bitmap, params, progress, honourTransparency);
  } catch (const std::bad_alloc&) {
    progress.Abort();
  } catch (const std::length_error&) {
    progress.Abort();
  }
}

void IEReadBMPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly) {
  std::unique_ptr<TIEBitmap> alpha;
  BMPReadStream(stream, bitmap, 0, params, progress, false, &alpha, params.IsResource(), paramsOnly);
  // A 32-bit file whose fourth bytes carry transparency becomes the bitmap's alpha channel.
  if (alpha && !alpha->IsEmpty() && alpha->Width() == bitmap->Width() &&
      alpha->Height() == bitmap->Height()) {
    TIEBitmap* dst = bitmap->AlphaChannel();
    for (int y = 0; y < alpha->Height(); ++y)
      std::memcpy(dst->Scanline(y), alpha->Scanline(y), static_cast<size_t>(alpha->Width()));
    dst->SetFull(false);
    params.SetBMP_HandleTransparency(true);
  }
}

void IEWriteBMPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  const bool honourTransparency = params.BMP_HandleTransparency();
  // The alpha channel's "fully opaque" flag is brought up to date before the writer asks it.
  if (honourTransparency && bitmap && IEGlobalSettings().AutoOptimizeOnSave && bitmap->HasAlphaChannel())
    bitmap->AlphaChannel()->SyncFull();
  BMPWriteStream(stream, bitmap, params, progress, honourTransparency);
}
