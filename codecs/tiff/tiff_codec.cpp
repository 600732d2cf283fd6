// TIFF codec. The directory structure comes from tiff_ifd, the bit-level coders from tiff_ccitt,
// tiff_lzw, tiff_packbits and tiff_predictor; this file reads a page's tags, decodes its strips or
// tiles, turns the samples into the bitmap's pixel format, and writes pages.
//
// Reading runs in three stages per strip or tile: a block decoder turns the stored bytes into rows
// of samples (one decoder per plane for planar pages), the rows are put right (byte order,
// predictor, planes interleaved), and a row converter writes them into the bitmap.
#include "codecs/tiff/tiff_codec.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "bitmap/ieconvert.h"
#include "bitmap/iefloat.h"
#include "bitmap/neurquant.h"
#include "codecs/gif/lzw.h"
#include "codecs/jpeg/pixel_coder.h"
#include "codecs/tiff/ccitt.h"
#include "codecs/tiff/exif_tags.h"
#include "codecs/tiff/lzw.h"
#include "codecs/tiff/packbits.h"
#include "codecs/tiff/predictor.h"
#include "io/iedecodeguard.h"
#include "platform/iedeflate.h"
#include "platform/iework.h"

TIOTIFFCompression IETIFFCompressionFromTag(int tagValue, uint32_t t4Options) {
  switch (tagValue) {
    case COMPRESSION_NONE:
      return ioTIFF_UNCOMPRESSED;
    case COMPRESSION_CCITTRLE:
      return ioTIFF_CCITT1D;
    case COMPRESSION_CCITTFAX3:
      return (t4Options & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case COMPRESSION_CCITTFAX4:
      return ioTIFF_G4FAX;
    case COMPRESSION_LZW:
      return ioTIFF_LZW;
    case COMPRESSION_OJPEG:
      return ioTIFF_OLDJPEG;
    case COMPRESSION_JPEG:
      return ioTIFF_JPEG;
    case COMPRESSION_ADOBE_DEFLATE:
      return ioTIFF_DEFLATE;
    case COMPRESSION_PACKBITS:
      return ioTIFF_PACKBITS;
    case COMPRESSION_DEFLATE:
      return ioTIFF_ZIP;
    default:
      return ioTIFF_UNKNOWN;
  }
}

int IETIFFCompressionToTag(TIOTIFFCompression c) {
  switch (c) {
    case ioTIFF_CCITT1D:
      return COMPRESSION_CCITTRLE;
    case ioTIFF_G3FAX1D:
    case ioTIFF_G3FAX2D:
      return COMPRESSION_CCITTFAX3;
    case ioTIFF_G4FAX:
      return COMPRESSION_CCITTFAX4;
    case ioTIFF_LZW:
      return COMPRESSION_LZW;
    case ioTIFF_OLDJPEG:
      return COMPRESSION_OJPEG;
    case ioTIFF_JPEG:
      return COMPRESSION_JPEG;
    case ioTIFF_PACKBITS:
      return COMPRESSION_PACKBITS;
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE:
      return COMPRESSION_DEFLATE;
    default:
      return COMPRESSION_NONE;
  }
}

TIOTIFFPhotometInterpret IETIFFPhotometricFromTag(int v) {
  switch (v) {
    case 0:
      return ioTIFF_WHITEISZERO;
    case 1:
      return ioTIFF_BLACKISZERO;
    case 2:
      return ioTIFF_RGB;
    case 3:
      return ioTIFF_RGBPALETTE;
    case 4:
      return ioTIFF_TRANSPMASK;
    case 5:
      return ioTIFF_CMYK;
    case 6:
      return ioTIFF_YCBCR;
    case 8:
      return ioTIFF_CIELAB;
    default:
      return ioTIFF_WHITEISZERO;
  }
}

int IETIFFPhotometricToTag(TIOTIFFPhotometInterpret p) {
  switch (p) {
    case ioTIFF_WHITEISZERO:
      return 0;
    case ioTIFF_BLACKISZERO:
      return 1;
    case ioTIFF_RGB:
      return 2;
    case ioTIFF_RGBPALETTE:
      return 3;
    case ioTIFF_TRANSPMASK:
      return 4;
    case ioTIFF_CMYK:
      return 5;
    case ioTIFF_YCBCR:
      return 6;
    case ioTIFF_CIELAB:
      return 8;
  }
  return 2;
}

TIETIFFReadThreads& IETIFFReadThreads() {
  static TIETIFFReadThreads setting;
  return setting;
}

TTIFFReaderContext::TTIFFReaderContext() = default;

TTIFFReaderContext::~TTIFFReaderContext() {
  if (jpgDecompressor) FreeJpegEngine(jpgDecompressor);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Limits. A directory can claim anything; these keep every allocation proportional to the file or
// to a picture the size guard allowed.

constexpr int kMaxSamplesPerPixel = 32;
constexpr uint64_t kMaxBlocks = 1u << 24;  // strips or tiles of one page
constexpr int kMaxExifThumbSide = 1024;

constexpr bool kHostLittleEndian = (std::endian::native == std::endian::little);

// Pixels a byte of stored data can describe at most, by compression: the size guard refuses a
// declared size that the file's bytes could never fill (a truncated file still loads partly as long
// as the picture is small enough, see IEDecodeSizeAllowed).
double MaxPixelsPerByte(int compression, int bitsPerPixel, int width) {
  const double rawDensity = 8.0 / std::max(1, bitsPerPixel);
  switch (compression) {
    case COMPRESSION_NONE:
      return rawDensity;
    case COMPRESSION_PACKBITS:
      return rawDensity * 64;
    case COMPRESSION_LZW:
      return rawDensity * 4096;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      return 8.0 * std::max(1, width);  // a blank Group 4 row costs one bit
    // A flat JPEG block costs a few bits; this is generous and still keeps a few hundred bytes from
    // claiming gigapixels.
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
      return 4096;
    default:
      return rawDensity * 1100;  // deflate's best; also what an unknown coding may claim
  }
}

// ---------------------------------------------------------------------------------------------
// Deflate

// Inflates a zlib stream into out[0..outLen) through zlib's streaming interface; returns the bytes
// produced, also those of a damaged or truncated stream up to where it breaks.
size_t InflateStreaming(const uint8_t* data, size_t len, bool plainHeader, uint8_t* out, size_t outLen) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (plainHeader) {
    if (inflateInit2(&z, -15) != Z_OK) return 0;
    data += 2;
    len -= 2;
  } else if (inflateInit(&z) != Z_OK) {
    return 0;
  }
  size_t done = 0;
  z.next_in = const_cast<uint8_t*>(data);
  size_t inLeft = len;
  for (;;) {
    const uInt in = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
    z.avail_in = in;
    const uInt want = static_cast<uInt>(std::min<size_t>(outLen - done, 1u << 30));
    z.next_out = out + done;
    z.avail_out = want;
    const int r = inflate(&z, Z_NO_FLUSH);
    done += want - z.avail_out;
    inLeft -= in - z.avail_in;
    if (r != Z_OK || done >= outLen || (z.avail_in == 0 && inLeft == 0)) break;
  }
  inflateEnd(&z);
  return done;
}

// Inflates a zlib stream into out[0..outLen); returns the bytes produced. The stream's checksum is
// not verified (the data has been used by then anyway), which spares a pass over the output. A
// whole stream goes through libdeflate in one call; one that is damaged, truncated or longer than
// the strip goes through zlib, which keeps what decodes before the fault.
size_t InflateWhole(TIEInflater& inflater, const uint8_t* data, size_t len, uint8_t* out, size_t outLen) {
  const bool plainHeader =
      len >= 2 && (data[0] & 0x0F) == 8 && ((data[0] << 8) | data[1]) % 31 == 0 && !(data[1] & 0x20);
  size_t produced = 0;
  if (plainHeader && inflater.InflateRaw(data + 2, len - 2, out, outLen, produced)) return produced;
  return InflateStreaming(data, len, plainHeader, out, outLen);
}

// ---------------------------------------------------------------------------------------------
// Page layout

enum class Kind : uint8_t { Grey, Palette, RGB, CMYK, Lab, YCbCr };

struct Layout {
  int W = 0, H = 0;  // picture size (one tile when TIFF_GetTile asks for it)
  int bps = 1, spp = 1, sfmt = 1;
  int photo = 1;  // photometric the samples have when they reach the converter
  int compression = 1;
  int planes = 1;    // planar pages: one plane per sample
  int sppPlane = 1;  // samples per pixel within a plane's data
  bool tiled = false;
  int blockW = 0, blockH = 0;
  int64_t across = 1, down = 1;
  bool ycbcrSub = false;  // YCbCr samples in data units, converted per block
  int subH = 1, subV = 1;

  size_t PlaneRowBytes(int pixels) const { return (static_cast<size_t>(pixels) * sppPlane * bps + 7) / 8; }
  size_t ChunkyRowBytes(int pixels) const { return (static_cast<size_t>(pixels) * spp * bps + 7) / 8; }
};

// ---------------------------------------------------------------------------------------------
// Sample unpacking for the general conversion path.

// Unpacks n samples of `bps` bits (most significant bit first; 16/32-bit in machine order) as
// unsigned integers.
void UnpackSamples(const uint8_t* src, int bps, size_t n, uint32_t* out) {
  switch (bps) {
    case 8:
      for (size_t i = 0; i < n; ++i) out[i] = src[i];
      return;
    case 16: {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
      for (size_t i = 0; i < n; ++i) out[i] = s[i];
      return;
    }
    case 32: {
      const uint32_t* s = reinterpret_cast<const uint32_t*>(src);
      for (size_t i = 0; i < n; ++i) out[i] = s[i];
      return;
    }
    case 4:
      for (size_t i = 0; i < n; ++i) out[i] = (src[i >> 1] >> ((i & 1) ? 0 : 4)) & 0xF;
      return;
    case 1:
      for (size_t i = 0; i < n; ++i) out[i] = (src[i >> 3] >> (7 - (i & 7))) & 1;
      return;
    default:
      break;
  }
  if (bps > 32) {
    // Wider integers keep their high 32 bits (bytes in machine order).
    const int bytes = bps / 8;
    for (size_t i = 0; i < n; ++i) {
      uint64_t v = 0;
      std::memcpy(&v, src + i * bytes, std::min(bytes, 8));
      out[i] = static_cast<uint32_t>(v >> (std::min(bytes, 8) * 8 - 32));
    }
    return;
  }
  // Any other width: a plain big-endian bit reader.
  uint64_t bitPos = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    for (int b = 0; b < bps; ++b, ++bitPos) v = (v << 1) | ((src[bitPos >> 3] >> (7 - (bitPos & 7))) & 1);
    out[i] = v;
  }
}

inline uint8_t Clamp8(double v) { return static_cast<uint8_t>(IEClampToRange(v + 0.5, 0, 255)); }
inline uint16_t Clamp16f(double v) {
  return static_cast<uint16_t>(IEClampToRange(v * 65535 + 0.5, 0, 65535));
}

// CIE L*a*b* (D65 white) to sRGB.
void LabToRGB(double lightness, double a, double b, uint8_t& red, uint8_t& green, uint8_t& blue) {
  double fy = (lightness + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  auto finv = [](double t) {
    return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29);
  };
  double X = 0.95047 * finv(fx), Y = finv(fy), Z = 1.08883 * finv(fz);
  double r = 3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z;
  double g = -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z;
  double bb = 0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z;
  auto gam = [](double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; };
  red = Clamp8(gam(r) * 255);
  green = Clamp8(gam(g) * 255);
  blue = Clamp8(gam(bb) * 255);
}

// YCbCr to RGB after TIFF's ReferenceBlackWhite and YCbCrCoefficients.
struct YCbCrConverter {
  double refBW[6] = {0, 255, 128, 255, 128, 255};
  double LR = 0.299, LG = 0.587, LB = 0.114;
  void Convert(double sampleY, double sampleCb, double sampleCr, uint8_t& red, uint8_t& green,
               uint8_t& blue) const {
    double y = (sampleY - refBW[0]) * 255 / std::max(1e-9, refBW[1] - refBW[0]);
    double cb = (sampleCb - refBW[2]) * 127 / std::max(1e-9, refBW[3] - refBW[2]);
    double cr = (sampleCr - refBW[4]) * 127 / std::max(1e-9, refBW[5] - refBW[4]);
    double r = y + cr * (2 - 2 * LR);
    double b = y + cb * (2 - 2 * LB);
    double g = (y - LB * b - LR * r) / LG;
    red = Clamp8(r);
    green = Clamp8(g);
    blue = Clamp8(b);
  }
};

// ---------------------------------------------------------------------------------------------
// Row converter: chunky sample rows into the bitmap's pixel format.

class RowConverter {
 public:
  TIEBitmap* Bmp = nullptr;
  TIEBitmap* Alpha = nullptr;  // nullptr: no alpha samples kept
  TIEPixelFormat Pf = ie24RGB;
  Kind kind = Kind::Grey;
  bool invertGrey = false;  // WhiteIsZero
  int bps = 8, spp = 1, sfmt = 1;
  int alphaIndex = -1;
  bool assocAlpha = false;
  std::vector<TRGB> palette;  // palette pages, 2^bps entries (up to 65536)
  YCbCrConverter ycc;

  void Prepare() {
    isFloat = sfmt == 3 && (bps == 32 || bps == 64);
    if (bps <= 16) {
      scale.resize(size_t(1) << bps);
      const uint32_t maxv = (1u << bps) - 1;
      for (uint32_t v = 0; v <= maxv; ++v)
        scale[v] =
            static_cast<uint16_t>(maxv == 0 ? 0 : (static_cast<uint64_t>(v) * 65535 + maxv / 2) / maxv);
    }
  }

  // Converts n pixels of a chunky row into bitmap row y from column x0.
  void Convert(const uint8_t* src, int n, int y, int x0) {
    uint8_t* dst = Bmp->Scanline(y);
    uint8_t* arow = Alpha ? Alpha->Scanline(y) + x0 : nullptr;
    if (FastPath(src, n, dst, x0, arow)) return;
    General(src, n, dst, x0, arow);
  }

 private:
  bool isFloat = false;
  std::vector<uint16_t> scale;  // raw sample -> 16 bits, for bps <= 16
  std::vector<uint32_t> raw;
  std::vector<float> flt;

  uint16_t S16(uint32_t v) const {
    if (sfmt == 2 && bps <= 32) v ^= 1u << (bps - 1);  // signed: keep the order, move zero to mid-grey
    if (bps <= 16) return scale[v & ((1u << bps) - 1)];
    return static_cast<uint16_t>(v >> (bps >= 32 ? 16 : bps - 16));
  }

  static inline uint8_t Unpremultiply(int c, int a) {
    return a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
  }

  bool FastPath(const uint8_t* src, int n, uint8_t* dst, int x0, uint8_t* arow) {
    if (bps == 1 && spp == 1 && Pf == ie1g) {
      // ie1g keeps 1 for white: BlackIsZero bits go as they are, WhiteIsZero bits inverted.
      const uint8_t x = invertGrey ? 0xFF : 0x00;
      if ((x0 & 7) == 0) {
        uint8_t* d = dst + (x0 >> 3);
        const int full = n >> 3;
        for (int i = 0; i < full; ++i) d[i] = src[i] ^ x;
        if (n & 7) {
          const uint8_t m = static_cast<uint8_t>(0xFF << (8 - (n & 7)));
          d[full] = static_cast<uint8_t>((d[full] & ~m) | ((src[full] ^ x) & m));
        }
      } else {
        for (int i = 0; i < n; ++i) {
          const bool white = (((src[i >> 3] >> (7 - (i & 7))) & 1) != 0) != invertGrey;
          const int px = x0 + i;
          if (white)
            dst[px >> 3] |= static_cast<uint8_t>(0x80 >> (px & 7));
          else
            dst[px >> 3] &= static_cast<uint8_t>(~(0x80 >> (px & 7)));
        }
      }
      return true;
    }
    if (bps != 8 || sfmt == 3) return false;
    if (kind == Kind::RGB && Pf == ie24RGB && spp >= 3) {
      uint8_t* d = dst + static_cast<size_t>(x0) * 3;
      if (spp == 3) {
        IESwapRedBlue(src, d, static_cast<size_t>(n));
        return true;
      }
      for (int i = 0; i < n; ++i, src += spp, d += 3) {
        if (arow && alphaIndex >= 0) {
          const uint8_t a = src[alphaIndex];
          arow[i] = a;
          if (assocAlpha && a != 255) {
            d[0] = Unpremultiply(src[2], a);
            d[1] = Unpremultiply(src[1], a);
            d[2] = Unpremultiply(src[0], a);
            continue;
          }
        }
        d[0] = src[2];
        d[1] = src[1];
        d[2] = src[0];
      }
      return true;
    }
    if (kind == Kind::Grey && spp == 1) {
      if (Pf == ie8g) {
        uint8_t* d = dst + x0;
        if (invertGrey)
          for (int i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(~src[i]);
        else
          std::memcpy(d, src, static_cast<size_t>(n));
        return true;
      }
      if (Pf == ie24RGB) {
        uint8_t* d = dst + static_cast<size_t>(x0) * 3;
        const uint8_t x = invertGrey ? 0xFF : 0;
        for (int i = 0; i < n; ++i, d += 3) d[0] = d[1] = d[2] = src[i] ^ x;
        return true;
      }
    }
    if (kind == Kind::Palette && spp == 1) {
      if (Pf == ie8p) {
        std::memcpy(dst + x0, src, static_cast<size_t>(n));
        return true;
      }
      if (Pf == ie24RGB) {
        TRGB* d = reinterpret_cast<TRGB*>(dst) + x0;
        for (int i = 0; i < n; ++i) d[i] = palette[src[i]];
        return true;
      }
    }
    return false;
  }

  void General(const uint8_t* src, int n, uint8_t* dst, int x0, uint8_t* arow) {
    const size_t ns = static_cast<size_t>(n) * spp;
    if (isFloat) {
      flt.resize(ns);
      if (bps == 32) {
        std::memcpy(flt.data(), src, ns * 4);
      } else {
        for (size_t i = 0; i < ns; ++i) {
          double d;
          std::memcpy(&d, src + i * 8, 8);
          flt[i] = IEDoubleToFloat(d);
        }
      }
    } else {
      raw.resize(ns);
      UnpackSamples(src, bps, ns, raw.data());
    }
    auto f = [&](size_t i) -> double { return isFloat ? flt[i] : S16(raw[i]) / 65535.0; };
    auto s16 = [&](size_t i) -> uint16_t { return isFloat ? Clamp16f(flt[i]) : S16(raw[i]); };
    auto s8 = [&](size_t i) -> uint8_t { return static_cast<uint8_t>(s16(i) >> 8); };

    for (int i = 0; i < n; ++i) {
      const size_t b = static_cast<size_t>(i) * spp;
      int a = 255;
      if (arow && alphaIndex >= 0) {
        a = s8(b + alphaIndex);
        arow[i] = static_cast<uint8_t>(a);
      }
      const int px = x0 + i;
      switch (Pf) {
        case ie1g: {
          bool white = (s16(b) >= 32768) != invertGrey;
          if (white)
            dst[px >> 3] |= static_cast<uint8_t>(0x80 >> (px & 7));
          else
            dst[px >> 3] &= static_cast<uint8_t>(~(0x80 >> (px & 7)));
          break;
        }
        case ie8p:
          dst[px] = static_cast<uint8_t>(isFloat ? 0 : raw[b]);
          break;
        case ie8g:
          dst[px] = invertGrey ? static_cast<uint8_t>(255 - s8(b)) : s8(b);
          break;
        case ie16g: {
          uint16_t v = s16(b);
          reinterpret_cast<uint16_t*>(dst)[px] = invertGrey ? static_cast<uint16_t>(65535 - v) : v;
          break;
        }
        case ie32f: {
          // Floats stay as stored and wide integers keep their whole value (both normalised
          // later); narrower integers become 0..1.
          double v;
          if (isFloat)
            v = flt[b];
          else if (bps == 32)
            v = sfmt == 2 ? static_cast<double>(static_cast<int32_t>(raw[b])) : static_cast<double>(raw[b]);
          else
            v = s16(b) / 65535.0;
          if (invertGrey) v = (isFloat || bps == 32) ? -v : 1.0 - v;
          reinterpret_cast<float*>(dst)[px] = static_cast<float>(v);
          break;
        }
        case ieCMYK: {
          // The bitmap keeps CMYK the Adobe way: 255 minus the ink.
          TCMYK& c = reinterpret_cast<TCMYK*>(dst)[px];
          c.c = static_cast<uint8_t>(255 - s8(b));
          c.m = static_cast<uint8_t>(255 - s8(b + 1));
          c.y = static_cast<uint8_t>(255 - s8(b + 2));
          c.k = static_cast<uint8_t>(255 - s8(b + 3));
          break;
        }
        case ie48RGB: {
          TRGB48& c = reinterpret_cast<TRGB48*>(dst)[px];
          c.r = s16(b);
          c.g = s16(b + 1);
          c.b = s16(b + 2);
          if (assocAlpha && arow && a != 255 && a != 0) {
            const double k = 255.0 / a;
            c.r = static_cast<uint16_t>(std::min(65535.0, c.r * k));
            c.g = static_cast<uint16_t>(std::min(65535.0, c.g * k));
            c.b = static_cast<uint16_t>(std::min(65535.0, c.b * k));
          }
          break;
        }
        default: {  // ie24RGB
          uint8_t R = 0, G = 0, B = 0;
          switch (kind) {
            case Kind::Grey: {
              uint8_t v = s8(b);
              R = G = B = invertGrey ? static_cast<uint8_t>(255 - v) : v;
              break;
            }
            case Kind::Palette: {
              const uint32_t idx = isFloat ? 0 : raw[b];
              const TRGB c = idx < palette.size() ? palette[idx] : TRGB{0, 0, 0};
              R = c.r;
              G = c.g;
              B = c.b;
              break;
            }
            case Kind::RGB:
              R = s8(b);
              G = s8(b + 1);
              B = s8(b + 2);
              break;
            case Kind::CMYK: {
              const int k = 255 - s8(b + 3);
              R = static_cast<uint8_t>((255 - s8(b)) * k / 255);
              G = static_cast<uint8_t>((255 - s8(b + 1)) * k / 255);
              B = static_cast<uint8_t>((255 - s8(b + 2)) * k / 255);
              break;
            }
            case Kind::Lab: {
              // L* over the whole unsigned range; a* and b* signed whatever SampleFormat says.
              double L = f(b) * 100.0;
              double av, bv;
              if (isFloat) {
                av = flt[b + 1];
                bv = flt[b + 2];
              } else {
                const uint32_t half = bps >= 32 ? 0x80000000u : (1u << (bps - 1));
                auto sgn = [&](uint32_t v) {
                  const int64_t sv = v >= half ? static_cast<int64_t>(v) - 2 * static_cast<int64_t>(half) : v;
                  return static_cast<double>(sv) * 128.0 / half;
                };
                av = sgn(raw[b + 1]);
                bv = sgn(raw[b + 2]);
              }
              LabToRGB(L, av, bv, R, G, B);
              break;
            }
            case Kind::YCbCr:
              ycc.Convert(f(b) * 255, f(b + 1) * 255, f(b + 2) * 255, R, G, B);
              break;
          }
          if (assocAlpha && arow && a != 255) {
            R = Unpremultiply(R, a);
            G = Unpremultiply(G, a);
            B = Unpremultiply(B, a);
          }
          TRGB& d = reinterpret_cast<TRGB*>(dst)[px];
          d.r = R;
          d.g = G;
          d.b = B;
          break;
        }
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Stored bytes of the strips and tiles

// Reads the stored bytes of blocks for the threads that decode a page, two of them at once if need
// be: a file is read with pread and a stream in memory copied, neither of which moves a position
// the threads would share; any other stream is read under a lock.
class BlockBytes {
 public:
  explicit BlockBytes(TIETIFFIFDReader& ifd) : fIfd(ifd) {
    TStream& s = ifd.Stream();
    if (auto* f = dynamic_cast<TFileStream*>(&s))
      fFd = f->Handle();
    else if (auto* m = dynamic_cast<TMemoryStream*>(&s); m && m->Size() >= ifd.StreamSize())
      fMemory = m->Memory();
  }

  uint64_t Available(uint64_t offset) const { return fIfd.Available(offset); }

  // Reads `count` bytes at `offset` (relative to the directory's stream base); false when they are
  // not all there.
  bool ReadAt(uint64_t offset, void* buffer, uint64_t count) {
    if (count == 0) return true;
    if (Available(offset) < count) return false;
    const int64_t pos = fIfd.StreamBase() + static_cast<int64_t>(offset);
    if (fMemory) {
      std::memcpy(buffer, fMemory + pos, static_cast<size_t>(count));
      return true;
    }
    if (fFd >= 0) {
      auto* p = static_cast<uint8_t*>(buffer);
      for (uint64_t done = 0; done < count;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, 1u << 30));
        const ssize_t n = ::pread(fFd, p + done, want, static_cast<off_t>(pos + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
      }
      return true;
    }
    std::lock_guard<std::mutex> lock(fLock);
    return fIfd.ReadAt(offset, buffer, count);
  }

 private:
  TIETIFFIFDReader& fIfd;
  int fFd = -1;
  const uint8_t* fMemory = nullptr;
  std::mutex fLock;
};

// ---------------------------------------------------------------------------------------------
// Reader

// What the threads that decode one page share: the rows done, for the progress the calling thread
// reports, and the request to stop that it passes on.
struct SharedRows {
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
};

struct Reader {
  Reader(TTIFFReaderContext& c, TIETIFFIFDReader& i, BlockBytes& b, TProgressRec& p)
      : ctx(c), ifd(i), bytes(b), progress(p) {}
  ~Reader() {
    if (ownJpegEngine) FreeJpegEngine(ownJpegEngine);
  }
  TTIFFReaderContext& ctx;
  TIETIFFIFDReader& ifd;
  BlockBytes& bytes;
  TProgressRec& progress;
  Layout L;
  RowConverter conv;
  bool unknownCompression = false;
  std::unique_ptr<TMemoryStream> tablesStream;
  TIEInflater inflater;  // Deflate strips and tiles
  // A helper thread's reader keeps a JPEG engine of its own; the calling thread's is the page's.
  bool helper = false;
  std::unique_ptr<TIEGenericJPEG> ownJpegEngine;
  std::unique_ptr<TIEGenericJPEG>& JpegEngine() { return helper ? ownJpegEngine : ctx.jpgDecompressor; }

  // The markers an old-style JPEG strip lacks, built from the directory's quantisation and
  // Huffman tables: a baseline frame of the strip's size, one table of each kind per component.
  bool OldJpegHeader(int rows, int width, std::vector<uint8_t>& h) {
    const int nc = std::min(ctx.SamplesPerPixel, 4);
    if (nc < 1 || rows > 65535 || width > 65535) return false;
    auto put16 = [&](int v) {
      h.push_back(static_cast<uint8_t>(v >> 8));
      h.push_back(static_cast<uint8_t>(v));
    };
    auto marker = [&](uint8_t m, int len) {
      h.push_back(0xFF);
      h.push_back(m);
      put16(len);
    };
    h = {0xFF, 0xD8};
    uint8_t q[64];
    for (int c = 0; c < nc; ++c) {
      if (!ifd.ReadAt(ctx.JPEGQTables[c], q, 64)) return false;
      marker(0xDB, 67);
      h.push_back(static_cast<uint8_t>(c));
      h.insert(h.end(), q, q + 64);
    }
    for (int c = 0; c < nc; ++c)
      for (int cls = 0; cls < 2; ++cls) {
        const uint64_t off = cls == 0 ? ctx.JPEGDCTables[c] : ctx.JPEGACTables[c];
        uint8_t counts[16];
        if (!ifd.ReadAt(off, counts, 16)) return false;
        int total = 0;
        for (uint8_t k : counts) total += k;
        if (total > 256) return false;
        uint8_t vals[256];
        if (!ifd.ReadAt(off + 16, vals, static_cast<uint64_t>(total))) return false;
        marker(0xC4, 2 + 1 + 16 + total);
        h.push_back(static_cast<uint8_t>((cls << 4) | c));
        h.insert(h.end(), counts, counts + 16);
        h.insert(h.end(), vals, vals + total);
      }
    if (ctx.JPEGRestartInterval > 0 && ctx.JPEGRestartInterval <= 65535) {
      marker(0xDD, 4);
      put16(ctx.JPEGRestartInterval);
    }
    const bool ycc = ctx.PhotometricInterpretation == 6 && nc == 3;
    marker(0xC0, 8 + 3 * nc);
    h.push_back(8);
    put16(rows);
    put16(width);
    h.push_back(static_cast<uint8_t>(nc));
    for (int c = 0; c < nc; ++c) {
      h.push_back(static_cast<uint8_t>(c + 1));
      const int sub = (ycc && c == 0) ? ((ctx.YCbCrSubsampling[0] << 4) | ctx.YCbCrSubsampling[1]) : 0x11;
      h.push_back(static_cast<uint8_t>(sub));
      h.push_back(static_cast<uint8_t>(c));
    }
    marker(0xDA, 6 + 2 * nc);
    h.push_back(static_cast<uint8_t>(nc));
    for (int c = 0; c < nc; ++c) {
      h.push_back(static_cast<uint8_t>(c + 1));
      h.push_back(static_cast<uint8_t>((c << 4) | c));
    }
    h.push_back(0);
    h.push_back(63);
    h.push_back(0);
    return true;
  }

  // A JPEG strip or tile decoded into chunky sample rows (R,G,B, grey or CMYK as stored).
  size_t DecodeJpegBlock(const uint8_t* data, size_t len, int rows, int width, uint8_t* out) {
    if (len == 0) return 0;
    TMemoryStream ms(data, static_cast<int64_t>(len));
    if (!tablesStream && !ctx.JPEGTables.empty())
      tablesStream =
          std::make_unique<TMemoryStream>(ctx.JPEGTables.data(), static_cast<int64_t>(ctx.JPEGTables.size()));
    if (tablesStream) tablesStream->SetPosition(0);
    // Only a YCbCr page wants the library's colour conversion; a page that says anything else
    // holds its components as they are, whatever the JPEG stream's own markers suggest and however
    // many there are (libtiff reads it so): grey with alpha, RGB with alpha, CMYK.
    if (L.compression == COMPRESSION_JPEG && ctx.PhotometricInterpretation != 6)
      return DecodeJpegComponentsBlock(ms, rows, width, out);
    TIEBitmap& tmp = jpegTmp;
    tmp.SetLocation(ieMemory);
    TIOParams jp;
    bool aborted = false;
    TProgressRec pr;
    pr.Aborting = &aborted;
    const bool raw = ctx.PhotometricInterpretation != 6;
    DecodeJpegPixels(ms, tablesStream.get(), &tmp, true, JpegEngine(), true, -1, false, false, false, nullptr,
                     raw, false, pr, jp);
    if (aborted) failed = true;
    if (tmp.IsEmpty()) return 0;
    // Rows as stored come out in component order; converted or RGB-marked ones as B,G,R.
    const bool asStored = raw && jp.JPEG_ColorSpace() == ioJPEG_YCbCr;
    const size_t rb = L.PlaneRowBytes(width);
    std::memset(out, 0, rb * static_cast<size_t>(rows));
    const int h = std::min(rows, tmp.Height()), w = std::min(width, tmp.Width());
    const int dsp = L.sppPlane;
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = tmp.Scanline(y);
      uint8_t* d = out + static_cast<size_t>(y) * rb;
      for (int x = 0; x < w; ++x) {
        uint8_t* p = d + static_cast<size_t>(x) * dsp;
        switch (tmp.PixelFormat()) {
          case ie8g:
            for (int c = 0; c < std::min(dsp, 3); ++c) p[c] = s[x];
            break;
          case ieCMYK:
            for (int c = 0; c < std::min(dsp, 4); ++c) p[c] = s[x * 4 + c];
            break;
          default:
            if (dsp >= 3) {
              p[0] = s[x * 3 + (asStored ? 0 : 2)];
              p[1] = s[x * 3 + 1];
              p[2] = s[x * 3 + (asStored ? 2 : 0)];
            } else {
              p[0] = s[x * 3 + 1];
            }
            break;
        }
      }
    }
    return rb * static_cast<size_t>(h);
  }

  // A JPEG block of a page that is not YCbCr: its components are the page's samples (one plane's
  // in a planar page), copied as they are. A stream with another count of components than the
  // samples it stands for is refused, as libtiff refuses it.
  size_t DecodeJpegComponentsBlock(TMemoryStream& ms, int rows, int width, uint8_t* out) {
    bool aborted = false;
    TIEFailure why;
    TProgressRec pr;
    pr.Aborting = &aborted;
    pr.Failure = &why;
    DecodeJpegComponents(ms, tablesStream.get(), JpegEngine(), true, jpegComponents, pr);
    const TJpegComponents& j = jpegComponents;
    const int dsp = L.sppPlane;
    if (aborted) {
      NoteDamage(why.Kind == TIEFailureKind::None ? TIEFailureKind::Corrupt : why.Kind,
                 "the JPEG data of TIFF " + BlockName(blockX, blockY) + " cannot be read: " + why.Message);
    } else if (j.Components != dsp) {
      NoteDamage(TIEFailureKind::Corrupt, "the JPEG data of TIFF " + BlockName(blockX, blockY) + " holds " +
                                              std::to_string(j.Components) + " components for " +
                                              std::to_string(dsp) + " samples a pixel");
      return 0;
    }
    if (j.Samples.empty()) return 0;
    const size_t rb = L.PlaneRowBytes(width);
    std::memset(out, 0, rb * static_cast<size_t>(rows));
    const int h = std::min(rows, j.Height), w = std::min(width, j.Width);
    const size_t copy = static_cast<size_t>(w) * static_cast<size_t>(std::min(dsp, j.Components));
    for (int y = 0; y < h; ++y)
      std::memcpy(out + static_cast<size_t>(y) * rb,
                  j.Samples.data() + static_cast<size_t>(y) * j.Width * static_cast<size_t>(j.Components),
                  copy);
    return rb * static_cast<size_t>(h);
  }
  TJpegComponents jpegComponents;
  int64_t blockX = 0, blockY = 0;  // the block being decoded, for messages
  TIEBitmap jpegTmp;
  bool failed = false;
  // The first damage found, as the user reads it: what is wrong, in which strip or tile.
  TIEFailureKind damageKind = TIEFailureKind::None;
  std::string damage;
  int64_t damageBlock = -1;  // the strip or tile it was found in (index in reading order)
  void NoteDamage(TIEFailureKind kind, std::string what) {
    failed = true;
    if (damage.empty()) {
      damageKind = kind;
      damage = std::move(what);
      damageBlock = blockY * L.across + blockX;
    }
  }
  // Takes over what the other thread of a page found: the page failed when either did, and the
  // damage reported is the first in reading order, as one thread alone would have found it.
  void MergeOutcome(const Reader& other) {
    failed = failed || other.failed;
    unknownCompression = unknownCompression || other.unknownCompression;
    if (!other.damage.empty() && (damage.empty() || other.damageBlock < damageBlock)) {
      damageKind = other.damageKind;
      damage = other.damage;
      damageBlock = other.damageBlock;
    }
  }
  std::string BlockName(int64_t bx, int64_t by) const {
    const int64_t total = L.across * L.down;
    return std::string(L.tiled ? "tile " : "strip ") + std::to_string(by * L.across + bx + 1) + " of " +
           std::to_string(total);
  }
  // Why a block gave fewer bytes than it should: no offset, an offset outside the file, data that
  // ends with the file, or compressed data that does not decode.
  void NoteShortBlock(bool located, uint64_t offset, uint64_t count, int64_t bx, int64_t by,
                      bool compressed) {
    const std::string name = BlockName(bx, by);
    if (!located) return NoteDamage(TIEFailureKind::Corrupt, "the TIFF gives no offset for " + name);
    if (ifd.Available(offset) == 0)
      return NoteDamage(TIEFailureKind::Corrupt,
                        "TIFF " + name + " points outside the file (offset " + std::to_string(offset) + ")");
    if (ifd.Available(offset) < count)
      return NoteDamage(TIEFailureKind::CutShort, "the TIFF file is cut short inside " + name);
    NoteDamage(TIEFailureKind::Corrupt, compressed
                                            ? "the compressed data of TIFF " + name + " is damaged"
                                            : "TIFF " + name + " holds fewer bytes than its rows need");
  }

  // Buffers reused from block to block: a fresh one per strip would cost page faults on every
  // strip of a big picture.
  std::vector<std::vector<uint8_t>> planeBuf;
  std::vector<uint8_t> stored;

  static uint8_t* Room(std::vector<uint8_t>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }

  // The stored bytes of a block, clamped to what the stream holds, in `stored`.
  size_t ReadStoredBytes(uint64_t offset, uint64_t count) {
    const uint64_t n = std::min(count, bytes.Available(offset));
    if (n == 0) return 0;
    Room(stored, static_cast<size_t>(n));
    return bytes.ReadAt(offset, stored.data(), n) ? static_cast<size_t>(n) : 0;
  }

  // Decodes a compressed block of one plane whole into `out`; returns the bytes produced.
  size_t DecodeWhole(uint64_t offset, uint64_t count, int rows, int width, uint8_t* out) {
    const size_t rowBytes = L.PlaneRowBytes(width);
    const size_t total = rowBytes * static_cast<size_t>(rows);
    const bool reverse = ctx.FillOrder == 2;
    const size_t n = ReadStoredBytes(offset, count);
    uint8_t* data = stored.data();
    switch (L.compression) {
      case COMPRESSION_CCITTRLE:
      case COMPRESSION_CCITTFAX3:
      case COMPRESSION_CCITTFAX4: {
        if (L.bps != 1 || L.sppPlane != 1) return 0;
        if (reverse) IEReverseBits(data, n);
        TIECCITTParams p;
        if (L.compression == COMPRESSION_CCITTRLE) {
          p.Scheme = TIECCITTScheme::ModifiedHuffman;
        } else if (L.compression == COMPRESSION_CCITTFAX3) {
          p.Scheme = TIECCITTScheme::T4;
          p.TwoD = (ctx.T4Options & 1) != 0;
          p.ByteAlign = (ctx.T4Options & 4) != 0;
        } else {
          p.Scheme = TIECCITTScheme::T6;
          p.ByteAlign = (ctx.T4Options & 4) != 0;
        }
        // Rows the data does not reach stay white, as a fax reader shows them.
        std::memset(out, 0, total);
        const int got = IECCITTDecode(data, n, p, width, rows, out, rowBytes);
        return static_cast<size_t>(got) * rowBytes;
      }
      case COMPRESSION_LZW:
        if (IETIFFLZWIsOldStyle(data, n)) {
          std::memset(out, 0, total);
          TMemoryStream ms(data, static_cast<int64_t>(n));
          return DecodeGifLzw(ms, rows, static_cast<int>(rowBytes), true, out, false) ? total : 0;
        }
        return IETIFFLZWDecode(data, n, out, total);
      case COMPRESSION_ADOBE_DEFLATE:
      case COMPRESSION_DEFLATE:
        return InflateWhole(inflater, data, n, out, total);
      case COMPRESSION_PACKBITS:
        if (reverse) IEReverseBits(data, n);
        return IEPackBitsDecode(data, n, out, total);
      case COMPRESSION_OJPEG:
        // Old-style strips either hold whole JPEG streams or bare entropy-coded data whose tables
        // sit in the directory; the latter get a header made from those tables.
        if (n >= 2 && !(data[0] == 0xFF && data[1] == 0xD8)) {
          std::vector<uint8_t> whole;
          if (!OldJpegHeader(rows, width, whole)) return 0;
          whole.insert(whole.end(), data, data + n);
          whole.push_back(0xFF);
          whole.push_back(0xD9);
          return DecodeJpegBlock(whole.data(), whole.size(), rows, width, out);
        }
        return DecodeJpegBlock(data, n, rows, width, out);
      case COMPRESSION_JPEG:
        return DecodeJpegBlock(data, n, rows, width, out);
      default:
        unknownCompression = true;
        return 0;
    }
  }

  // Byte order and predictor of one decoded plane row.
  void FixRow(uint8_t* row, int pixels) {
    if (L.compression == COMPRESSION_JPEG || L.compression == COMPRESSION_OJPEG) return;
    const bool floatPred = ctx.Predictor == 3 && L.sfmt == 3 && L.bps == 32;
    if (!floatPred && !ctx.LittleEndian == kHostLittleEndian && L.bps >= 16 && L.bps % 8 == 0) {
      const size_t n = static_cast<size_t>(pixels) * L.sppPlane;
      const int bytes = L.bps / 8;
      for (size_t i = 0; i < n; ++i) std::reverse(row + i * bytes, row + (i + 1) * bytes);
    }
    if (ctx.Predictor == 2 && (L.bps == 8 || L.bps == 16 || L.bps == 32)) {
      IEPredictorDecodeRow(row, L.bps, L.sppPlane, static_cast<size_t>(pixels));
    } else if (floatPred) {
      scratch.resize(static_cast<size_t>(pixels) * L.sppPlane * 4);
      IEFloatPredictorDecodeRow(row, L.sppPlane, static_cast<size_t>(pixels), scratch.data());
    }
  }
  std::vector<uint8_t> scratch;

  // Joins one row of every plane into a chunky row.
  void Interleave(const std::vector<const uint8_t*>& planeRows, int pixels, uint8_t* out) {
    if (L.bps % 8 == 0) {
      const int bytes = L.bps / 8;
      for (int p = 0; p < L.planes; ++p) {
        const uint8_t* s = planeRows[static_cast<size_t>(p)];
        uint8_t* d = out + p * bytes;
        const size_t stride = static_cast<size_t>(L.spp) * bytes;
        if (bytes == 1)
          for (int i = 0; i < pixels; ++i) d[i * stride] = s[i];
        else
          for (int i = 0; i < pixels; ++i)
            std::memcpy(d + i * stride, s + static_cast<size_t>(i) * bytes, bytes);
      }
      return;
    }
    std::memset(out, 0, L.ChunkyRowBytes(pixels));
    uint64_t dbit = 0;
    for (int i = 0; i < pixels; ++i)
      for (int p = 0; p < L.planes; ++p) {
        const uint8_t* s = planeRows[static_cast<size_t>(p)];
        uint64_t sbit = static_cast<uint64_t>(i) * L.bps;
        for (int b = 0; b < L.bps; ++b, ++sbit, ++dbit)
          if ((s[sbit >> 3] >> (7 - (sbit & 7))) & 1)
            out[dbit >> 3] |= static_cast<uint8_t>(0x80 >> (dbit & 7));
      }
  }

  // YCbCr data units of a block (subsampled or not) to R,G,B rows of 8-bit samples.
  size_t YCbCrUnitBytes(int rows, int width) const {
    const int h = L.subH, v = L.subV;
    return static_cast<size_t>(h * v + 2) * ((width + h - 1) / h) * ((rows + v - 1) / v);
  }
  void YCbCrToRGB(const uint8_t* units, int rows, int width, uint8_t* rgb) {
    const int h = L.subH, v = L.subV;
    const int unitsAcross = (width + h - 1) / h, unitsDown = (rows + v - 1) / v;
    const size_t unitBytes = static_cast<size_t>(h * v + 2);
    for (int uy = 0; uy < unitsDown; ++uy)
      for (int ux = 0; ux < unitsAcross; ++ux) {
        const uint8_t* u = units + (static_cast<size_t>(uy) * unitsAcross + ux) * unitBytes;
        const double cb = u[h * v], cr = u[h * v + 1];
        for (int j = 0; j < v; ++j)
          for (int i = 0; i < h; ++i) {
            const int x = ux * h + i, y = uy * v + j;
            if (x >= width || y >= rows) continue;
            uint8_t* d = rgb + (static_cast<size_t>(y) * width + x) * 3;
            conv.ycc.Convert(u[j * h + i], cb, cr, d[0], d[1], d[2]);
          }
      }
  }

  int lastPer = -1;
  int rowsDone = 0;
  SharedRows* sharing = nullptr;  // set while two threads decode the page
  // Counts rows done; false when the page must stop. Only the calling thread reports progress and
  // looks at the abort flag (the handler runs on that thread); a stop it finds reaches the helper
  // through `sharing`.
  bool Step(int rows) {
    if (!sharing) {
      rowsDone += rows;
      const int per = static_cast<int>(static_cast<int64_t>(rowsDone) * 100 / std::max(1, L.H));
      return ProgressStep(progress, per, lastPer);
    }
    const int64_t done = sharing->done.fetch_add(rows, std::memory_order_relaxed) + rows;
    if (!helper) {
      const int per = static_cast<int>(done * 100 / std::max(1, L.H));
      if (!ProgressStep(progress, per, lastPer)) sharing->stop.store(true, std::memory_order_relaxed);
    }
    return !sharing->stop.load(std::memory_order_relaxed);
  }

  // Decodes the block (bx, by) and converts its rows. Returns false to stop the page.
  bool DoBlock(const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& counts, int64_t bx,
               int64_t by, int x0Dst, int y0Dst) {
    // Tiles are stored whole, even where they hang over the picture's edge; strips stop at its end.
    const int rows = L.tiled ? L.blockH : static_cast<int>(std::min<int64_t>(L.blockH, L.H - by * L.blockH));
    const int width = L.blockW;
    const int visibleW = static_cast<int>(std::min<int64_t>(width, static_cast<int64_t>(L.W) - x0Dst));
    const int visibleH = std::min(rows, L.H - y0Dst);
    if (visibleW <= 0 || visibleH <= 0 || rows <= 0) return true;
    blockX = bx;
    blockY = by;
    const int64_t blocksPerPlane = L.across * L.down;
    const size_t rb = L.PlaneRowBytes(width);
    auto located = [&](int p, uint64_t& off, uint64_t& cnt) {
      const uint64_t idx = static_cast<uint64_t>(p * blocksPerPlane + by * L.across + bx);
      if (idx >= offsets.size()) return false;
      off = offsets[idx];
      cnt = idx < counts.size() ? counts[idx] : 0;
      return true;
    };
    if (planeBuf.size() < static_cast<size_t>(L.planes)) planeBuf.resize(static_cast<size_t>(L.planes));

    if (L.ycbcrSub) {
      const size_t need = YCbCrUnitBytes(rows, width);
      uint8_t* units = Room(planeBuf[0], need);
      uint64_t off = 0, cnt = 0;
      size_t got = 0;
      const bool have = located(0, off, cnt);
      if (have) {
        if (L.compression == COMPRESSION_NONE) {
          got = static_cast<size_t>(std::min<uint64_t>({cnt, need, bytes.Available(off)}));
          if (!bytes.ReadAt(off, units, got)) got = 0;
        } else {
          // Data units are decoded as if they were rows of the same total size.
          got = DecodeWholeBytes(off, cnt, need, units);
        }
      }
      if (got < need) {
        std::memset(units + got, 0, need - got);
        NoteShortBlock(have, off, cnt, bx, by, L.compression != COMPRESSION_NONE);
      }
      uint8_t* rgb = Room(rgbBuf, static_cast<size_t>(width) * 3 * rows);
      YCbCrToRGB(units, rows, width, rgb);
      for (int r = 0; r < visibleH; ++r) {
        conv.Convert(rgb + static_cast<size_t>(r) * width * 3, visibleW, y0Dst + r, x0Dst);
        if (!L.tiled && !Step(1)) return false;
      }
      return true;
    }

    // Uncompressed blocks are read a slice of rows at a time (small enough to stay in the cache);
    // compressed ones are decoded whole, once.
    const bool raw = L.compression == COMPRESSION_NONE;
    const int slice =
        raw ? static_cast<int>(std::clamp<size_t>((256u << 10) / std::max<size_t>(rb, 1), 1, rows)) : rows;
    std::vector<uint8_t*> base(static_cast<size_t>(L.planes));
    std::vector<uint64_t> rawOff(static_cast<size_t>(L.planes), 0), rawLeft(static_cast<size_t>(L.planes), 0);
    for (int p = 0; p < L.planes; ++p) {
      uint8_t* b = Room(planeBuf[static_cast<size_t>(p)], rb * static_cast<size_t>(slice));
      base[static_cast<size_t>(p)] = b;
      uint64_t off = 0, cnt = 0;
      const bool have = located(p, off, cnt);
      if (raw) {
        rawOff[static_cast<size_t>(p)] = off;
        rawLeft[static_cast<size_t>(p)] = have ? std::min(cnt, bytes.Available(off)) : 0;
        continue;
      }
      const size_t total = rb * static_cast<size_t>(rows);
      const size_t got = have ? DecodeWhole(off, cnt, rows, width, b) : 0;
      if (got < total) {
        std::memset(b + got, 0, total - got);
        if (!unknownCompression) NoteShortBlock(have, off, cnt, bx, by, true);
      }
    }
    uint8_t* chunky = L.planes > 1 ? Room(chunkyBuf, L.ChunkyRowBytes(width) + 8) : nullptr;
    const bool fusedRGB = !raw && ctx.Predictor == 2 && L.bps == 8 && L.spp == 3 && L.planes == 1 &&
                          L.sfmt != 3 && conv.kind == Kind::RGB && conv.Pf == ie24RGB && !L.ycbcrSub &&
                          L.compression != COMPRESSION_JPEG && L.compression != COMPRESSION_OJPEG;
    std::vector<const uint8_t*> prow(static_cast<size_t>(L.planes));
    // FillOrder 2 reverses the bits of every stored byte, whatever the sample width (as libtiff reads it).
    const bool reverseRaw = ctx.FillOrder == 2;
    for (int r0 = 0; r0 < visibleH; r0 += slice) {
      const int n = std::min(slice, visibleH - r0);
      if (raw) {
        for (int p = 0; p < L.planes; ++p) {
          const size_t want = rb * static_cast<size_t>(n);
          uint8_t* b = base[static_cast<size_t>(p)];
          const size_t got = static_cast<size_t>(std::min<uint64_t>(want, rawLeft[static_cast<size_t>(p)]));
          if (got > 0 && !bytes.ReadAt(rawOff[static_cast<size_t>(p)], b, got)) {
            rawLeft[static_cast<size_t>(p)] = 0;
            std::memset(b, 0, want);
            NoteDamage(TIEFailureKind::SystemError, "TIFF " + BlockName(bx, by) + " could not be read");
            continue;
          }
          rawOff[static_cast<size_t>(p)] += got;
          rawLeft[static_cast<size_t>(p)] -= got;
          if (reverseRaw) IEReverseBits(b, got);
          // Data that ends early leaves zero samples behind it, and the page counts as damaged.
          if (got < want) {
            std::memset(b + got, 0, want - got);
            uint64_t off = 0, cnt = 0;
            const bool have = located(p, off, cnt);
            NoteShortBlock(have, off, cnt, bx, by, false);
          }
        }
      }
      for (int r = 0; r < n; ++r) {
        const size_t rowInBuf = static_cast<size_t>(raw ? r : r0 + r);
        if (fusedRGB) {
          // The common LZW/Deflate photograph: undo the predictor and swap to B,G,R in one pass.
          const uint8_t* s = base[0] + rowInBuf * rb;
          uint8_t* d = conv.Bmp->Scanline(y0Dst + r0 + r) + static_cast<size_t>(x0Dst) * 3;
          uint8_t R = 0, G = 0, B = 0;
          for (int i = 0; i < visibleW; ++i, s += 3, d += 3) {
            d[2] = R = static_cast<uint8_t>(R + s[0]);
            d[1] = G = static_cast<uint8_t>(G + s[1]);
            d[0] = B = static_cast<uint8_t>(B + s[2]);
          }
          if (!L.tiled && !Step(1)) return false;
          continue;
        }
        for (int p = 0; p < L.planes; ++p) {
          uint8_t* row = base[static_cast<size_t>(p)] + rowInBuf * rb;
          FixRow(row, width);
          prow[static_cast<size_t>(p)] = row;
        }
        const uint8_t* src = prow[0];
        if (L.planes > 1) {
          Interleave(prow, width, chunky);
          src = chunky;
        }
        conv.Convert(src, visibleW, y0Dst + r0 + r, x0Dst);
        if (!L.tiled && !Step(1)) return false;
      }
    }
    return true;
  }
  std::vector<uint8_t> rgbBuf, chunkyBuf;

  // DecodeWhole for data whose size is given in bytes rather than rows.
  size_t DecodeWholeBytes(uint64_t offset, uint64_t count, size_t bytes, uint8_t* out) {
    const size_t n = ReadStoredBytes(offset, count);
    switch (L.compression) {
      case COMPRESSION_LZW:
        return IETIFFLZWDecode(stored.data(), n, out, bytes);
      case COMPRESSION_ADOBE_DEFLATE:
      case COMPRESSION_DEFLATE:
        return InflateWhole(inflater, stored.data(), n, out, bytes);
      case COMPRESSION_PACKBITS:
        return IEPackBitsDecode(stored.data(), n, out, bytes);
      default:
        unknownCompression = true;
        return 0;
    }
  }

  // Decodes the rows of blocks first..last: strips, or rows of tiles. A row of blocks covers whole
  // rows of the bitmap, so two threads that take different ones never write the same byte.
  bool DoBlockRows(const std::vector<uint64_t>& offs, const std::vector<uint64_t>& counts, int64_t first,
                   int64_t last) {
    for (int64_t by = first; by <= last; ++by) {
      const int y0 = static_cast<int>(by * L.blockH);
      if (!L.tiled) {
        if (!DoBlock(offs, counts, 0, by, 0, y0)) return false;
        continue;
      }
      for (int64_t bx = 0; bx < L.across; ++bx)
        if (!DoBlock(offs, counts, bx, by, static_cast<int>(bx * L.blockW), y0)) return false;
      if (!Step(static_cast<int>(std::min<int64_t>(L.blockH, L.H - y0)))) return false;
    }
    return true;
  }

  // The byte counts of the page's blocks, estimated where the file gives none.
  std::vector<uint64_t> BlockCounts(const std::vector<uint64_t>& offs, std::vector<uint64_t> counts) {
    EstimateCounts(offs, counts, L.PlaneRowBytes(L.blockW) * static_cast<uint64_t>(L.blockH));
    return counts;
  }

  // Files without byte counts exist; the gap to the next block (or the end of the data) serves.
  void EstimateCounts(const std::vector<uint64_t>& offs, std::vector<uint64_t>& counts, uint64_t rawSize) {
    if (counts.size() >= offs.size()) return;
    std::vector<uint64_t> sorted(offs);
    std::sort(sorted.begin(), sorted.end());
    counts.resize(offs.size());
    for (size_t i = 0; i < offs.size(); ++i) {
      auto it = std::upper_bound(sorted.begin(), sorted.end(), offs[i]);
      uint64_t end = it != sorted.end() ? *it : offs[i] + ifd.Available(offs[i]);
      counts[i] = L.compression == COMPRESSION_NONE ? rawSize : end - offs[i];
    }
  }
};

bool ReadOldJpegWhole(TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd, TIEBitmap* bmp, TIOParams& params,
                      TProgressRec& progress) {
  uint64_t off = ctx.JPEGInterchangeFormat;
  uint64_t len = ctx.JPEGInterchangeFormatLength ? ctx.JPEGInterchangeFormatLength : ifd.Available(off);
  len = std::min(len, ifd.Available(off));
  if (len == 0) return false;
  std::vector<uint8_t> data(static_cast<size_t>(len));
  if (!ifd.ReadAt(off, data.data(), len)) return false;
  TMemoryStream ms(data.data(), static_cast<int64_t>(data.size()));
  TIOParams jp;
  std::unique_ptr<TIEGenericJPEG> none;
  TProgressRec pr = progress;
  DecodeJpegPixels(ms, nullptr, bmp, false, none, params.NativePixelFormat(), -1, false, false, false,
                   nullptr, false, false, pr, jp);
  return !progress.Aborted() && !bmp->IsEmpty();
}

// Normalises a float picture to 0..1 when its values leave that range.
void NormalizeFloat(TIEBitmap& bmp) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (int y = 0; y < bmp.Height(); ++y) {
    const float* p = reinterpret_cast<const float*>(bmp.Scanline(y));
    for (int x = 0; x < bmp.Width(); ++x)
      if (std::isfinite(p[x])) {
        lo = std::min(lo, p[x]);
        hi = std::max(hi, p[x]);
      }
  }
  // Values that are not finite take no part in the range: NaN becomes 0 and the infinities the ends.
  auto notFinite = [](float v) { return v > 0 ? 1.0f : 0.0f; };
  if (!(lo < hi) || (lo >= 0 && hi <= 1)) {
    // Either flat or already in range.
    for (int y = 0; y < bmp.Height(); ++y) {
      float* p = reinterpret_cast<float*>(bmp.Scanline(y));
      for (int x = 0; x < bmp.Width(); ++x)
        if (!std::isfinite(p[x])) p[x] = notFinite(p[x]);
    }
    return;
  }
  // In double: the span of two finite floats can exceed float's range.
  const double k = 1.0 / (static_cast<double>(hi) - lo);
  for (int y = 0; y < bmp.Height(); ++y) {
    float* p = reinterpret_cast<float*>(bmp.Scanline(y));
    for (int x = 0; x < bmp.Width(); ++x)
      p[x] = std::isfinite(p[x]) ? static_cast<float>((p[x] - static_cast<double>(lo)) * k) : notFinite(p[x]);
  }
}

// Zero bytes: black for ie1g, and a defined start for pictures that tiles may leave partly unwritten.
void ZeroRows(TIEBitmap& bmp, int first = 0, int last = std::numeric_limits<int>::max()) {
  last = std::min(last, bmp.Height() - 1);
  for (int y = std::max(first, 0); y <= last; ++y)
    std::memset(bmp.Scanline(y), 0, static_cast<size_t>(bmp.RowLen()));
}

// Decodes every row of blocks of the page: on this thread alone, or with `helper` (a reader set up
// like rd) on a second thread. Each thread takes the next unit of rows of blocks nobody has taken,
// faults in the pages of its rows and writes them, so a helper held up on a busy core leaves its
// share to this thread. clearRows: the rows are cleared before they are decoded (1-bit pages,
// tiled ones). What the threads found is merged into rd as one thread would have found it.
bool ReadBlockRows(Reader& rd, Reader* helper, const std::vector<uint64_t>& offs,
                   const std::vector<uint64_t>& counts, bool clearRows) {
  const Layout& L = rd.L;
  TIEBitmap& bmp = *rd.conv.Bmp;
  if (!helper) {
    if (clearRows) ZeroRows(bmp);
    return rd.DoBlockRows(offs, counts, 0, L.down - 1);
  }
  SharedRows shared;
  rd.sharing = helper->sharing = &shared;
  const int64_t blockRowBytes = std::max<int64_t>(1, bmp.RowLen() * L.blockH);
  const int64_t unitBytes = std::max<int64_t>(1, IETIFFReadThreads().UnitBytes);
  const int64_t perUnit = std::max<int64_t>(1, (unitBytes + blockRowBytes - 1) / blockRowBytes);
  const int64_t units = (L.down + perUnit - 1) / perUnit;
  const auto rowsOf = [&](int64_t unit, int& top, int& bottom) {
    top = static_cast<int>(std::min<int64_t>(L.H, unit * perUnit * L.blockH));
    bottom = static_cast<int>(std::min<int64_t>(L.H, (unit + 1) * perUnit * L.blockH)) - 1;
  };
  std::exception_ptr errors[2];
  int64_t lastTaken[2] = {-1, -1};
  auto work = [&](int unit, bool onCaller) {
    const int t = onCaller ? 0 : 1;
    Reader& r = onCaller ? rd : *helper;
    lastTaken[t] = unit;
    try {
      int top, bottom;
      rowsOf(unit, top, bottom);
      bmp.FaultInRows(top, bottom);
      if (clearRows) ZeroRows(bmp, top, bottom);
      const int64_t first = unit * perUnit, last = std::min(L.down, first + perUnit) - 1;
      if (r.DoBlockRows(offs, counts, first, last)) return true;
    } catch (...) {
      errors[t] = std::current_exception();  // raised again on this thread once both are done
    }
    shared.stop.store(true, std::memory_order_relaxed);
    return false;
  };
  const bool finished = IEShareBands(static_cast<int>(units), true, work);
  rd.sharing = helper->sharing = nullptr;
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  rd.MergeOutcome(*helper);
  rd.rowsDone = static_cast<int>(shared.done.load());
  if (!finished) {
    // Rows nobody reached are cleared as a single thread would have left them.
    const int64_t next = std::max(lastTaken[0], lastTaken[1]) + 1;
    int top, bottom;
    rowsOf(next, top, bottom);
    if (clearRows && next < units) ZeroRows(bmp, top);
    return false;
  }
  // The last rows may have been the helper's: 100 per cent, and a last look at the abort flag.
  return rd.Step(0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ReadStream: the steps of reading one page

namespace {

// The page's full size, and whether it is tiled and only one tile is wanted.
struct PageExtent {
  int64_t fullW = 0, fullH = 0;
  bool hasTiles = false, oneTile = false;
};

// Reads the header (unless the caller has) and the directory chain, and reads the wanted page's
// directory into ctx.MainIFD. numi receives the number of pages. A failure is given its reason.
bool OpenPageDirectory(TTIFFReaderContext& ctx, TStream& stream, int64_t start, int64_t base,
                       const TIETIFFHeader* providedHeader, TIOParams& params, TIETIFFHeader& hdr, int& numi,
                       TProgressRec& progress) {
  if (providedHeader) {
    hdr = *providedHeader;
  } else if (!IETIFFReadHeader(stream, start, hdr)) {
    progress.Fail(TIEFailureKind::Corrupt,
                  "the TIFF header is damaged: no byte order mark, version 42 "
                  "and first directory inside the file");
    return false;
  }
  ctx.LittleEndian = hdr.LittleEndian;
  const auto chain = IETIFFDirectoryChain(stream, base, hdr, hdr.FirstIFD);
  numi = static_cast<int>(chain.size());
  const int index = params.TIFF_ImageIndex();
  if (index < 0 || index >= numi) {
    if (numi == 0)
      progress.Fail(TIEFailureKind::Corrupt, "the TIFF has no readable image directory");
    else
      progress.Fail(TIEFailureKind::Corrupt, "page " + std::to_string(index + 1) +
                                                 " was asked for; the TIFF holds " + std::to_string(numi));
    return false;
  }
  ctx.MainIFD = std::make_unique<TIETIFFIFDReader>(stream, base, hdr);
  if (ctx.MainIFD->ReadIFD(chain[static_cast<size_t>(index)])) return true;
  progress.Fail(TIEFailureKind::Corrupt,
                "the image directory of TIFF page " + std::to_string(index + 1) + " cannot be read");
  return false;
}

// EXIF, GPS and interoperability directories belong to the page, not to its sub-directory: they
// are read before a sub-directory replaces the page's own.
void ReadMetadataDirectories(TTIFFReaderContext& ctx, TStream& stream, int64_t base, const TIETIFFHeader& hdr,
                             bool isEXIFData, TIOParams& params) {
  TIETIFFIFDReader& ifd = *ctx.MainIFD;
  auto sub = [&](TIETIFFIFDReader& from, uint16_t tag) -> std::unique_ptr<TIETIFFIFDReader> {
    const int64_t off = from.ReadInteger(tag, 0);
    if (off <= 0) return nullptr;
    auto r = std::make_unique<TIETIFFIFDReader>(stream, base, hdr);
    if (!r->ReadIFD(static_cast<uint64_t>(off))) return nullptr;
    return r;
  };
  ctx.ExifIFD = sub(ifd, TIFFTAG_EXIFIFD);
  ctx.GpsIFD = sub(ifd, TIFFTAG_GPSIFD);
  if (ctx.ExifIFD) ctx.InteropIFD = sub(*ctx.ExifIFD, TIFFTAG_INTEROPIFD);
  if (params.GetMetaData() && (ctx.ExifIFD || isEXIFData)) {
    IEReadExifFields(ifd, ctx.ExifIFD ? ctx.ExifIFD.get() : &ifd, ctx.GpsIFD.get(), ctx.InteropIFD.get(),
                     params);
    params.SetEXIF_HasEXIFData(true);
  }
}

// TIFF_SubIndex >= 0 asks for one of the page's sub-directories (reduced images, previews).
bool SelectSubDirectory(TIETIFFIFDReader& ifd, const TIOParams& params, TProgressRec& progress) {
  if (params.TIFF_SubIndex() < 0) return true;
  std::vector<uint64_t> subs;
  ifd.ReadArrayIntegers(TIFFTAG_SUBIFD, subs, 4096);
  const size_t si = static_cast<size_t>(params.TIFF_SubIndex());
  if (si < subs.size() && ifd.ReadIFD(subs[si])) return true;
  progress.Fail(TIEFailureKind::Corrupt,
                "sub-image " + std::to_string(si + 1) + " of the TIFF page is missing or damaged");
  return false;
}

// The picture's size: the whole page, or one tile when TIFF_GetTile asks for it.
bool ReadPageSize(TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd, const TIOParams& params, PageExtent& e,
                  TProgressRec& progress) {
  ctx.TileWidth =
      static_cast<int32_t>(std::clamp<int64_t>(ifd.ReadInteger(TIFFTAG_TILEWIDTH, -1), -1, INT32_MAX));
  ctx.TileLength =
      static_cast<int32_t>(std::clamp<int64_t>(ifd.ReadInteger(TIFFTAG_TILELENGTH, -1), -1, INT32_MAX));
  e.fullW = ifd.ReadInteger(TIFFTAG_IMAGEWIDTH, 0);
  e.fullH = ifd.ReadInteger(TIFFTAG_IMAGELENGTH, 0);
  if (e.fullW < 0 || e.fullH < 0 || e.fullW > INT32_MAX || e.fullH > INT32_MAX) {
    progress.Fail(TIEFailureKind::Corrupt, "the TIFF declares an impossible size of " +
                                               std::to_string(e.fullW) + " x " + std::to_string(e.fullH) +
                                               " pixels");
    return false;
  }
  e.hasTiles = ctx.TileWidth > 0 && ctx.TileLength > 0;
  e.oneTile = e.hasTiles && params.TIFF_GetTile() >= 0;
  ctx.ImageWidth = static_cast<int32_t>(e.oneTile ? ctx.TileWidth : e.fullW);
  ctx.ImageHeight = static_cast<int32_t>(e.oneTile ? ctx.TileLength : e.fullH);
  return true;
}

// Samples per pixel, bits per sample and the extra samples; false when they are out of reach.
bool ReadSampleTags(TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd, TProgressRec& progress) {
  ctx.SamplesPerPixel = static_cast<int32_t>(ifd.ReadInteger(TIFFTAG_SAMPLESPERPIXEL, 1));
  ctx.BitsPerSample = static_cast<int32_t>(ifd.ReadInteger(TIFFTAG_BITSPERSAMPLE, 1));
  std::vector<uint64_t> es;
  ctx.ExtraSamplesCount = 0;
  if (ifd.HasTag(TIFFTAG_EXTRASAMPLES)) {
    if (!ifd.ReadArrayIntegers(TIFFTAG_EXTRASAMPLES, es, kMaxSamplesPerPixel)) {
      progress.Fail(TIEFailureKind::Corrupt, "the ExtraSamples tag of the TIFF is damaged");
      return false;
    }
    ctx.ExtraSamplesCount = static_cast<int>(es.size());
    for (int i = 0; i < std::min(ctx.ExtraSamplesCount, 10); ++i)
      ctx.ExtraSamplesVal[i] = static_cast<int>(es[i]);
    ctx.ExtraSamples = ctx.ExtraSamplesCount > 0 ? ctx.ExtraSamplesVal[0] : 0;
  }
  if (ctx.SamplesPerPixel >= 1 && ctx.SamplesPerPixel <= kMaxSamplesPerPixel && ctx.BitsPerSample >= 1 &&
      (ctx.BitsPerSample <= 32 || ctx.BitsPerSample == 64))
    return true;
  progress.Fail(TIEFailureKind::Unsupported, "a TIFF with " + std::to_string(ctx.SamplesPerPixel) +
                                                 " samples of " + std::to_string(ctx.BitsPerSample) +
                                                 " bits per pixel is not supported");
  return false;
}

// How the samples are stored and coded: strips, photometric, planes, compression and its options.
void ReadCodingTags(TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd) {
  int64_t rps = ifd.ReadInteger(TIFFTAG_ROWSPERSTRIP, ctx.ImageHeight);
  if (rps <= 0 || rps > ctx.ImageHeight) rps = ctx.ImageHeight;
  ctx.RowsPerStrip = static_cast<int32_t>(rps);
  ctx.SampleFormat = static_cast<int16_t>(ifd.ReadInteger(TIFFTAG_SAMPLEFORMAT, 1));
  ctx.PhotometricInterpretation = static_cast<uint16_t>(ifd.ReadInteger(TIFFTAG_PHOTOMETRIC, 2));
  ctx.PlanarConfiguration = static_cast<uint16_t>(ifd.ReadInteger(TIFFTAG_PLANARCONFIG, 1));
  ctx.Orientation = static_cast<uint16_t>(ifd.ReadInteger(TIFFTAG_ORIENTATION, 1));
  ctx.Compression = static_cast<uint16_t>(ifd.ReadInteger(TIFFTAG_COMPRESSION, 1));
  ctx.Predictor = static_cast<int>(ifd.ReadInteger(TIFFTAG_PREDICTOR, 1));
  ctx.T4Options = static_cast<uint32_t>(ifd.ReadInteger(TIFFTAG_T4OPTIONS, 0));
  ctx.T6Options = static_cast<uint32_t>(ifd.ReadInteger(TIFFTAG_T6OPTIONS, 0));
  ctx.FillOrder = static_cast<int>(ifd.ReadInteger(TIFFTAG_FILLORDER, 1));
  if (ctx.FillOrder != 1 && ctx.FillOrder != 2) ctx.FillOrder = 1;
  ctx.Software = ifd.ReadString(TIFFTAG_SOFTWARE);
}

// The old-style JPEG fields: where the whole stream or the directory's tables are.
void ReadOldJpegTags(TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd) {
  ctx.JPEGProc = static_cast<int>(ifd.ReadInteger(TIFFTAG_JPEGPROC, 0));
  ctx.JPEGInterchangeFormat =
      static_cast<uint64_t>(std::max<int64_t>(0, ifd.ReadInteger(TIFFTAG_JPEGIFOFFSET, 0)));
  ctx.JPEGInterchangeFormatLength =
      static_cast<uint64_t>(std::max<int64_t>(0, ifd.ReadInteger(TIFFTAG_JPEGIFBYTECOUNT, 0)));
  ctx.JPEGRestartInterval = static_cast<int>(ifd.ReadInteger(TIFFTAG_JPEGRESTARTINTERVAL, 0));
  for (int c = 0; c < 7; ++c) {
    ctx.JPEGLosslessPredictors[c] =
        static_cast<uint64_t>(ifd.ReadInteger(TIFFTAG_JPEGLOSSLESSPREDICTORS, 0, c));
    ctx.JPEGPointTransforms[c] = static_cast<uint64_t>(ifd.ReadInteger(TIFFTAG_JPEGPOINTTRANSFORM, 0, c));
    ctx.JPEGQTables[c] = static_cast<uint64_t>(ifd.ReadInteger(TIFFTAG_JPEGQTABLES, 0, c));
    ctx.JPEGDCTables[c] = static_cast<uint64_t>(ifd.ReadInteger(TIFFTAG_JPEGDCTABLES, 0, c));
    ctx.JPEGACTables[c] = static_cast<uint64_t>(ifd.ReadInteger(TIFFTAG_JPEGACTABLES, 0, c));
  }
  for (int i = 0; i < 2; ++i) {
    int64_t v = ifd.ReadInteger(TIFFTAG_YCBCRSUBSAMPLING, 2, i);
    ctx.YCbCrSubsampling[i] = (v == 0) ? 2 : static_cast<int>(std::clamp<int64_t>(v, 1, 4));
  }
}

// Where the strips or tiles are, the JPEG tables, the colour map and the transfer function. The
// arrays are capped by what the file could hold.
void ReadBlockArrays(TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd) {
  const uint64_t maxBlocks = std::min<uint64_t>(kMaxBlocks, ifd.StreamSize() / 2 + 1);
  ifd.ReadArrayIntegers(TIFFTAG_STRIPOFFSETS, ctx.StripOffsets, maxBlocks);
  ifd.ReadArrayIntegers(TIFFTAG_STRIPBYTECOUNTS, ctx.StripByteCounts, maxBlocks);
  ifd.ReadArrayIntegers(TIFFTAG_TILEOFFSETS, ctx.TileOffsets, maxBlocks);
  ifd.ReadArrayIntegers(TIFFTAG_TILEBYTECOUNTS, ctx.TileByteCounts, maxBlocks);
  ifd.ReadRawData(TIFFTAG_JPEGTABLES, ctx.JPEGTables, 1u << 20);
  std::vector<uint64_t> v;
  if (ifd.ReadArrayIntegers(TIFFTAG_COLORMAP, v, 3u << 16)) ctx.ColorMap.assign(v.begin(), v.end());
  if (ifd.ReadArrayIntegers(TIFFTAG_TRANSFERFUNCTION, v, 3u << 16))
    ctx.TransferFunction.assign(v.begin(), v.end());
}

// IPTC, XMP, Photoshop resources and the ICC profile into the parameters.
void ReadEmbeddedBlocks(TIETIFFIFDReader& ifd, TIOParams& params) {
  std::vector<uint8_t> raw;
  if (params.GetMetaData()) {
    if (ifd.ReadRawData(TIFFTAG_IPTC, raw, 16u << 20) && !raw.empty())
      params.IPTC_Info().LoadFromStandardBuffer(raw.data(), static_cast<int>(raw.size()));
    if (ifd.ReadRawData(TIFFTAG_XMLPACKET, raw, 16u << 20) && !raw.empty())
      params.SetXMP_Info(std::string(raw.begin(), std::find(raw.begin(), raw.end(), uint8_t{0})));
  }
  if (ifd.ReadRawData(TIFFTAG_PHOTOSHOP, raw, 64u << 20)) params.SetTIFF_PhotoshopImageResources(raw);
  if (ifd.ReadRawData(TIFFTAG_IMAGESOURCEDATA, raw, 256u << 20)) params.SetTIFF_PhotoshopImageSourceData(raw);
  if (ifd.ReadRawData(TIFFTAG_ICCPROFILE, raw, 64u << 20) && !raw.empty())
    params.InputICCProfile().LoadFromBuffer(raw.data(), static_cast<int>(raw.size()));
}

// Resolution (in dots per inch and as stored) and the page's position.
void PublishResolutionAndPosition(TIETIFFIFDReader& ifd, TIOParams& params) {
  const double xr = ifd.ReadRational(TIFFTAG_XRESOLUTION, 0), yr = ifd.ReadRational(TIFFTAG_YRESOLUTION, 0);
  const int unit = static_cast<int>(ifd.ReadInteger(TIFFTAG_RESOLUTIONUNIT, 2));
  const double toInch = unit == 3 ? 2.54 : 1.0;
  if (xr > 0 || yr > 0) {
    const double dx = xr > 0 ? xr : yr, dy = yr > 0 ? yr : xr;
    params.UpdateDpi(std::trunc(dx * toInch), std::trunc(dy * toInch));
    params.SetEXIF_XResolution(dx);
    params.SetEXIF_YResolution(dy);
    params.SetEXIF_ResolutionUnit(unit);
  }
  const double xp = ifd.ReadRational(TIFFTAG_XPOSITION, 0), yp = ifd.ReadRational(TIFFTAG_YPOSITION, 0);
  params.SetTIFF_XPos(static_cast<int>(std::clamp(std::trunc(xp * xr), -1e9, 1e9)));
  params.SetTIFF_YPos(static_cast<int>(std::clamp(std::trunc(yp * yr), -1e9, 1e9)));
}

// What the directory says, as the caller's parameters.
void PublishPageParams(const TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd, const TIETIFFHeader& hdr,
                       int numi, bool isEXIFData, TIOParams& params) {
  params.SetBitsPerSample(ctx.BitsPerSample);
  params.SetSamplesPerPixel(ctx.SamplesPerPixel);
  params.SetWidth(ctx.ImageWidth);
  params.SetHeight(ctx.ImageHeight);
  params.SetOriginalWidth(ctx.ImageWidth);
  params.SetOriginalHeight(ctx.ImageHeight);
  params.SetTIFF_BigTIFF(hdr.BigTIFF);
  params.SetTIFF_ByteOrder(hdr.LittleEndian ? ioLittleEndian : ioBigEndian);
  params.SetImageCount(numi);
  params.SetTIFF_Orientation(ctx.Orientation);
  params.SetTIFF_Compression(IETIFFCompressionFromTag(ctx.Compression, ctx.T4Options));
  params.SetTIFF_PhotometInterpret(IETIFFPhotometricFromTag(ctx.PhotometricInterpretation));
  params.SetTIFF_PlanarConf(ctx.PlanarConfiguration);
  params.SetTIFF_NewSubfileType(static_cast<int>(ifd.ReadInteger(TIFFTAG_NEWSUBFILETYPE, 0)));
  params.SetTIFF_FillOrder(ctx.FillOrder);
  params.SetTIFF_DocumentName(ifd.ReadString(TIFFTAG_DOCUMENTNAME));
  params.SetTIFF_ImageDescription(ifd.ReadString(TIFFTAG_IMAGEDESCRIPTION));
  params.SetTIFF_PageName(ifd.ReadString(TIFFTAG_PAGENAME));
  params.SetTIFF_PageNumber(static_cast<int>(ifd.ReadInteger(TIFFTAG_PAGENUMBER, -1, 0)));
  params.SetTIFF_PageCount(static_cast<int>(ifd.ReadInteger(TIFFTAG_PAGENUMBER, -1, 1)));
  if (!isEXIFData) PublishResolutionAndPosition(ifd, params);
}

// A page needs a size, and an EXIF thumbnail must stay small.
bool PageSizeAcceptable(const TTIFFReaderContext& ctx, bool isExifThumb, TProgressRec& progress) {
  if (!isExifThumb && (ctx.ImageWidth == 0 || ctx.ImageHeight == 0)) {
    progress.Fail(TIEFailureKind::Corrupt, "the TIFF page has no width or height");
    return false;
  }
  if (isExifThumb && (ctx.ImageWidth > kMaxExifThumbSide || ctx.ImageHeight > kMaxExifThumbSide)) {
    progress.Fail(TIEFailureKind::OverBudget, "the EXIF thumbnail declares " +
                                                  std::to_string(ctx.ImageWidth) + " x " +
                                                  std::to_string(ctx.ImageHeight) + " pixels");
    return false;
  }
  return true;
}

// Turns the picture upright as the Orientation tag asks, when the caller wants that.
void ApplyPageOrientation(const TTIFFReaderContext& ctx, TIEBitmap* bitmap, TIOParams& params) {
  if (!params.TIFF_EnableAdjustOrientation() || ctx.Orientation < 2 || ctx.Orientation > 8) return;
  IETIFFApplyOrientation(*bitmap, ctx.Orientation);
  params.SetTIFF_Orientation(1);
  params.SetWidth(bitmap->Width());
  params.SetHeight(bitmap->Height());
}

// An old-style JPEG page that points at one complete JPEG stream: that stream decides the bitmap.
bool IsWholeOldJpegPage(const TTIFFReaderContext& ctx) {
  const bool oldJpeg = (ctx.Compression == COMPRESSION_OJPEG ||
                        (ctx.JPEGInterchangeFormat != 0 && ctx.Compression != COMPRESSION_LZW &&
                         ctx.Compression != COMPRESSION_JPEG)) &&
                       ctx.JPEGProc < 2;
  return oldJpeg && ctx.JPEGInterchangeFormat != 0;
}

bool IsJpegCoded(int compression) {
  return compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
}

// The samples as the block decoders deliver them: depth, photometric, planes and YCbCr units.
void DescribeSamples(const TTIFFReaderContext& ctx, Layout& l) {
  l.W = ctx.ImageWidth;
  l.H = ctx.ImageHeight;
  l.bps = ctx.BitsPerSample;
  l.spp = ctx.SamplesPerPixel;
  l.sfmt = ctx.SampleFormat;
  l.photo = ctx.PhotometricInterpretation;
  // One sample cannot be RGB: such pages (float and integer rasters without a photometric tag
  // fall back to the RGB default) are greys.
  if (l.photo == 2 && l.spp < 3) l.photo = 1;
  l.compression = ctx.Compression;
  const bool isJpeg = IsJpegCoded(ctx.Compression);
  if (isJpeg) {
    // The JPEG codec hands over R,G,B (or grey, CMYK) samples, whatever the file's photometric says.
    if (l.photo == 6) l.photo = 2;
    l.bps = 8;
  }
  l.planes = (ctx.PlanarConfiguration == 2 && l.spp > 1) ? l.spp : 1;
  l.sppPlane = l.planes > 1 ? 1 : l.spp;
  if (l.photo == 6 && !isJpeg && l.bps == 8 && l.planes == 1 && l.spp >= 3) {
    l.ycbcrSub = true;
    l.subH = ctx.YCbCrSubsampling[0];
    l.subV = ctx.YCbCrSubsampling[1];
    l.photo = 2;
    l.spp = 3;
    l.sppPlane = 3;
  }
}

// Blocks: strips, tiles, or (a tiled page that lost its tile arrays) the strip arrays as tiles.
// offs and cnts receive the arrays that locate them.
bool DescribeBlocks(const TTIFFReaderContext& ctx, const PageExtent& e, Layout& l,
                    const std::vector<uint64_t>*& offs, const std::vector<uint64_t>*& cnts,
                    TProgressRec& progress) {
  offs = &ctx.StripOffsets;
  cnts = &ctx.StripByteCounts;
  if (e.hasTiles && (!ctx.TileOffsets.empty() || !ctx.StripOffsets.empty())) {
    l.tiled = true;
    if (!ctx.TileOffsets.empty()) {
      offs = &ctx.TileOffsets;
      cnts = &ctx.TileByteCounts;
    }
    l.blockW = ctx.TileWidth;
    l.blockH = ctx.TileLength;
    l.across = (e.fullW + ctx.TileWidth - 1) / ctx.TileWidth;
    l.down = (e.fullH + ctx.TileLength - 1) / ctx.TileLength;
  } else {
    if (ctx.StripOffsets.empty()) {
      progress.Fail(TIEFailureKind::Corrupt, "the TIFF page has no strip offsets");
      return false;
    }
    l.blockW = ctx.ImageWidth;
    l.blockH = ctx.RowsPerStrip;
    l.across = 1;
    // In 64 bits: a height near the int limit with as many rows per strip would overflow the sum.
    l.down = (int64_t(ctx.ImageHeight) + ctx.RowsPerStrip - 1) / ctx.RowsPerStrip;
  }
  // A tile or strip must be describable: its row of samples within reason.
  if (l.blockW <= 0 || l.blockH <= 0 ||
      static_cast<uint64_t>(l.blockW) * l.blockH >
          (uint64_t(1) << 31) / std::max(1, l.spp * std::max(1, l.bps / 8))) {
    progress.Fail(TIEFailureKind::Corrupt, std::string("the TIFF declares an impossible ") +
                                               (l.tiled ? "tile" : "strip") + " size of " +
                                               std::to_string(l.blockW) + " x " + std::to_string(l.blockH));
    return false;
  }
  if (l.ycbcrSub && (l.blockH % l.subV) != 0 && l.blockH < ctx.ImageHeight) l.ycbcrSub = l.subV == 1;
  return true;
}

// Whether the page's extra samples give an alpha channel, and which sample it is.
bool PageHasAlpha(const TTIFFReaderContext& ctx, const Layout& l, int& alphaIndex) {
  const int colorChannels = (l.photo == 2 || l.photo == 6 || l.photo == 8) ? 3 : (l.photo == 5 ? 4 : 1);
  const int spp = ctx.SamplesPerPixel;
  bool hasAlpha = false;
  if (!ctx.IgnoreAlpha) {
    hasAlpha = (spp == 4 && ctx.ExtraSamples == 2) || (spp >= 4 && ctx.ExtraSamplesCount >= 1) ||
               (spp == 2 && ctx.BitsPerSample == 8) ||
               (spp >= 2 && ctx.ExtraSamplesCount >= 1 && ctx.ExtraSamples == 1) ||
               (spp == 4 && ctx.PhotometricInterpretation == 2);
    // Unassociated alpha is alpha at any depth, not only the cases above.
    if (spp >= 2 && ctx.ExtraSamplesCount >= 1 && ctx.ExtraSamples == 2) hasAlpha = true;
    // A JPEG page that is not YCbCr carries its extra samples as components of their own (grey with
    // alpha has two, RGB with alpha four); a YCbCr or old-style JPEG page is read as colour only.
    if (ctx.Compression == COMPRESSION_OJPEG ||
        (ctx.Compression == COMPRESSION_JPEG && ctx.PhotometricInterpretation == 6))
      hasAlpha = false;
  }
  alphaIndex = std::min(colorChannels, spp - 1);
  if (spp - ctx.ExtraSamplesCount > 0 && ctx.ExtraSamplesCount > 0) alphaIndex = spp - ctx.ExtraSamplesCount;
  return hasAlpha && alphaIndex >= 1;
}

// The bitmap's pixel format for the samples. viaFloat: wide grey samples are decoded into a
// temporary ie32f bitmap and converted at the end.
TIEPixelFormat ChoosePixelFormat(const TTIFFReaderContext& ctx, const Layout& l, bool hasAlpha, bool native,
                                 bool& viaFloat) {
  const int bps = l.bps, spp = l.spp, ph = l.photo;
  const bool grey = ph == 0 || ph == 1;
  const bool isFloat = ctx.SampleFormat == 3 && (bps == 32 || bps == 64);
  viaFloat = false;
  if (bps == 1 && spp == 1 && ph != 3) return ie1g;
  if (bps == 8 && spp == 1 && ph == 3) return native ? ie8p : ie24RGB;
  if (bps == 8 && grey && (spp == 1 || hasAlpha) && !isFloat) return native ? ie8g : ie24RGB;
  if ((bps == 16 || (bps == 12 && spp == 1)) && grey && !isFloat) return native ? ie16g : ie24RGB;
  if (grey && (isFloat || bps == 32 || bps == 64)) {
    viaFloat = !native;  // wide integers are normalised like floats, else they would be black
    return ie32f;
  }
  if (bps == 8 && spp >= 4 && ph == 5) return native ? ieCMYK : ie24RGB;
  if (bps == 16 && spp == 4 && ph == 5) return native ? ieCMYK : ie24RGB;
  if (bps == 16 && spp == 3 && ph == 2) return native ? ie48RGB : ie24RGB;
  if (isFloat && spp == 3 && ph == 2) return native ? ie48RGB : ie24RGB;
  return ie24RGB;
}

// The size guard: a hostile directory must not make us allocate what the file cannot fill. The
// tile too: its buffer is allocated whole, and a tile may be larger than the picture.
bool PageFitsItsBytes(TIETIFFIFDReader& ifd, const Layout& l, int compression, TProgressRec& progress) {
  const int64_t avail = static_cast<int64_t>(ifd.Available(0));
  const double density = MaxPixelsPerByte(compression, l.bps * l.spp, l.blockW);
  if (!IEDecodeSizeAllowed(l.W, l.H, avail, density)) {
    IEFailDecodeSize(progress, "the TIFF page", l.W, l.H, avail);
    return false;
  }
  if (l.tiled && !IEDecodeSizeAllowed(l.blockW, l.blockH, avail, density)) {
    IEFailDecodeSize(progress, "a tile of the TIFF page", l.blockW, l.blockH, avail);
    return false;
  }
  return true;
}

// What kind of colour the converter makes of the samples, from the photometric interpretation.
void SetConverterKind(RowConverter& conv, int ph, int spp) {
  conv.invertGrey = ph == 0 || (ph != 1 && ph != 2 && ph != 3 && ph != 4 && ph != 5 && ph != 6 && ph != 8);
  switch (ph) {
    case 2:
      conv.kind = spp >= 3 ? Kind::RGB : Kind::Grey;
      break;
    case 3:
      conv.kind = Kind::Palette;
      break;
    case 5:
      conv.kind = spp >= 4 ? Kind::CMYK : Kind::Grey;
      break;
    case 6:
      conv.kind = spp >= 3 ? Kind::YCbCr : Kind::Grey;
      break;
    case 8:
      conv.kind = spp >= 3 ? Kind::Lab : Kind::Grey;
      break;
    default:
      conv.kind = Kind::Grey;
      break;
  }
}

// ReferenceBlackWhite and YCbCrCoefficients of a YCbCr page.
void ReadYCbCrConstants(TIETIFFIFDReader& ifd, YCbCrConverter& ycc) {
  for (int i = 0; i < 6; ++i) ycc.refBW[i] = ifd.ReadRational(TIFFTAG_REFERENCEBLACKWHITE, ycc.refBW[i], i);
  ycc.LR = ifd.ReadRational(TIFFTAG_YCBCRCOEFFICIENTS, 0.299, 0);
  ycc.LG = ifd.ReadRational(TIFFTAG_YCBCRCOEFFICIENTS, 0.587, 1);
  ycc.LB = ifd.ReadRational(TIFFTAG_YCBCRCOEFFICIENTS, 0.114, 2);
  if (ycc.LG <= 0) ycc.LG = 0.587;
}

// The colour map of a palette page into the converter, the parameters and an ie8p bitmap.
void LoadPalette(const TTIFFReaderContext& ctx, int bps, RowConverter& conv, TIEBitmap* target,
                 TIOParams& params) {
  const std::vector<uint16_t>& colorMap = ctx.ColorMap;
  const size_t entries = size_t(1) << std::min(bps, 16);
  conv.palette.assign(entries, TRGB{0, 0, 0});
  size_t n = colorMap.size() / 3;
  n = std::min(n, entries);
  // Some writers store 8-bit values in the 16-bit map; libtiff and Pillow detect that the same way.
  bool eightBit = true;
  for (uint16_t v : colorMap)
    if (v >= 256) {
      eightBit = false;
      break;
    }
  const size_t stride = colorMap.size() / 3;
  for (size_t i = 0; i < n; ++i) {
    auto c = [&](size_t k) { return static_cast<uint8_t>(eightBit ? colorMap[k] : colorMap[k] >> 8); };
    conv.palette[i] = TRGB{c(2 * stride + i), c(stride + i), c(i)};
  }
  const int mapN = static_cast<int>(std::min<size_t>(entries, 256));
  params.InitColorMap(mapN, conv.palette.data());
  if (target->PixelFormat() == ie8p)
    for (int i = 0; i < mapN; ++i)
      target->Palette()[static_cast<size_t>(i)] = conv.palette[static_cast<size_t>(i)];
}

// The bitmap that receives the alpha samples, opaque until they arrive.
void AttachAlpha(const TTIFFReaderContext& ctx, const Layout& l, TIEBitmap* bitmap, TIEBitmap* floatBmp,
                 int alphaIndex, RowConverter& conv) {
  TIEBitmap* a = ctx.AlphaChannel ? ctx.AlphaChannel : bitmap->AlphaChannel();
  if (ctx.AlphaChannel && (a->Width() != l.W || a->Height() != l.H)) a->Allocate(l.W, l.H, ie8g);
  if (floatBmp && !ctx.AlphaChannel) a = floatBmp->AlphaChannel();
  a->Fill(255);
  a->SetFull(false);
  conv.Alpha = a;
  conv.alphaIndex = alphaIndex;
  conv.assocAlpha = ctx.ExtraSamplesCount >= 1 && ctx.ExtraSamples == 1;
}

// Sets up the row converter for the target bitmap: colour kind, YCbCr constants, palette, alpha.
void PrepareConverter(const TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd, const Layout& l,
                      TIEBitmap* target, TIEBitmap* bitmap, bool viaFloat, bool hasAlpha, int alphaIndex,
                      RowConverter& conv, TIOParams& params) {
  const int ph = l.photo;
  conv.Bmp = target;
  conv.Pf = target->PixelFormat();
  conv.bps = l.bps;
  conv.spp = l.spp;
  conv.sfmt = IsJpegCoded(ctx.Compression) ? 1 : ctx.SampleFormat;
  SetConverterKind(conv, ph, l.spp);
  if (ph == 6 || l.ycbcrSub) ReadYCbCrConstants(ifd, conv.ycc);
  if (ph == 3) LoadPalette(ctx, l.bps, conv, target, params);
  if (hasAlpha) AttachAlpha(ctx, l, bitmap, viaFloat ? target : nullptr, alphaIndex, conv);
  conv.Prepare();
}

// Float pages: normalised to 0..1 when asked, and converted to 24-bit when decoded via floats.
bool FinishFloatPage(TIEBitmap* target, TIEBitmap* bitmap, bool viaFloat, const TIOParams& params) {
  if (target->PixelFormat() == ie32f && params.TIFF_Normalize32fImages()) NormalizeFloat(*target);
  if (!viaFloat) return true;
  if (!bitmap->Allocate(target->Width(), target->Height(), ie24RGB)) return false;
  IEConvertPixelFormat(*bitmap, *target);
  return true;
}

// Blocks up to this size (decoded, all planes) may be decoded two at a time: each thread keeps
// buffers of a block's size, and a page of a few huge strips gains nothing from a second thread
// that would be worth twice the memory.
constexpr uint64_t kMaxSharedBlockBytes = uint64_t(64) << 20;

// Whether the page's strips or tiles are decoded on two threads: a page big enough to pay for the
// second thread, of more than one row of blocks of reasonable size, on a machine of two cores or
// more. Old-style JPEG strips stay on one thread (their tables are read from the directory as they
// are decoded), and so does a single tile asked for alone.
bool ShareableOnTwoThreads(const TTIFFReaderContext& ctx, const Layout& l, const PageExtent& e,
                           TIEPixelFormat pf) {
  const TIETIFFReadThreads& setting = IETIFFReadThreads();
  if (setting.Threads < 2 || std::thread::hardware_concurrency() < 2) return false;
  if (e.oneTile || l.down < 2 || ctx.Compression == COMPRESSION_OJPEG) return false;
  if (l.PlaneRowBytes(l.blockW) * static_cast<uint64_t>(l.blockH) * static_cast<uint64_t>(l.planes) >
      kMaxSharedBlockBytes)
    return false;
  const int64_t bytes = (static_cast<int64_t>(l.W) * IEBitsPerPixel(pf) + 7) / 8 * l.H;
  return bytes >= setting.MinBytes;
}

// How far a page's pixels could be read: refused before anything was allocated, damaged (the
// bitmap keeps what was decoded), or whole.
enum class PageRead { Refused, Damaged, Whole };

// Decodes the page's strips or tiles into bitmap.
PageRead DecodePagePixels(TTIFFReaderContext& ctx, TIETIFFIFDReader& ifd, const PageExtent& e,
                          TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  BlockBytes bytes(ifd);
  Reader rd(ctx, ifd, bytes, progress);
  Layout& L = rd.L;
  DescribeSamples(ctx, L);
  const std::vector<uint64_t>*offs = nullptr, *cnts = nullptr;
  if (!DescribeBlocks(ctx, e, L, offs, cnts, progress)) return PageRead::Refused;
  if (ctx.Compression == COMPRESSION_JPEG && ctx.PhotometricInterpretation == 6 && L.planes > 1) {
    // Each plane would be a JPEG stream of its own, the chroma ones subsampled; no reader of the
    // format (libtiff included) decodes that layout, and reading the planes as they come would
    // give wrong colours.
    progress.Fail(TIEFailureKind::Unsupported,
                  "JPEG-compressed YCbCr TIFF pages stored as separate planes are not supported");
    return PageRead::Refused;
  }
  const int64_t tileIndex = e.oneTile ? params.TIFF_GetTile() : -1;
  if (e.oneTile && tileIndex >= L.across * L.down) {
    progress.Fail(TIEFailureKind::Corrupt, "tile " + std::to_string(tileIndex + 1) +
                                               " was asked for; the TIFF page holds " +
                                               std::to_string(L.across * L.down));
    return PageRead::Refused;
  }

  int alphaIndex = -1;
  const bool hasAlpha = PageHasAlpha(ctx, L, alphaIndex);
  bool viaFloat = false;
  const TIEPixelFormat pf = ChoosePixelFormat(ctx, L, hasAlpha, params.NativePixelFormat(), viaFloat);
  if (!PageFitsItsBytes(ifd, L, ctx.Compression, progress)) return PageRead::Refused;
  TIEBitmap floatBmp;
  TIEBitmap* target = viaFloat ? &floatBmp : bitmap;
  if (viaFloat) floatBmp.SetLocation(ieMemory);
  // The threads that share a page fault in the pages of their own rows.
  bool twoThreads = ShareableOnTwoThreads(ctx, L, e, pf);
  if (twoThreads) target->SetFaultInOnAllocate(false);
  const bool allocated = target->Allocate(L.W, L.H, pf);
  if (twoThreads) target->SetFaultInOnAllocate(true);  // later allocations of the bitmap as usual
  if (!allocated) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory for a " + std::to_string(L.W) + " x " +
                                                   std::to_string(L.H) + " picture");
    return PageRead::Refused;
  }
  PrepareConverter(ctx, ifd, L, target, bitmap, viaFloat, hasAlpha, alphaIndex, rd.conv, params);
  // Rows of temporary-file stores are mapped one at a time and stay on one thread.
  twoThreads =
      twoThreads && target->Location() != ieFile && (!rd.conv.Alpha || rd.conv.Alpha->Location() != ieFile);
  std::unique_ptr<Reader> helper;
  if (twoThreads) {
    helper = std::make_unique<Reader>(ctx, ifd, bytes, progress);
    helper->helper = true;
    helper->L = L;
    helper->conv = rd.conv;
  }

  const bool clearRows = L.tiled || pf == ie1g;
  bool ok;
  if (L.tiled && tileIndex >= 0) {
    ZeroRows(*target);
    const std::vector<uint64_t> counts = rd.BlockCounts(*offs, *cnts);
    ok = rd.DoBlock(*offs, counts, tileIndex % L.across, tileIndex / L.across, 0, 0);
  } else {
    ok = ReadBlockRows(rd, helper.get(), *offs, rd.BlockCounts(*offs, *cnts), clearRows);
  }
  bool whole = true;
  if (rd.unknownCompression) {
    progress.Fail(TIEFailureKind::Unsupported,
                  "TIFF compression " + std::to_string(ctx.Compression) + " is not supported");
    whole = false;
  } else if (rd.failed) {
    progress.Fail(rd.damageKind == TIEFailureKind::None ? TIEFailureKind::Corrupt : rd.damageKind,
                  rd.damage.empty() ? "the TIFF image data is damaged" : rd.damage);
    whole = false;
  } else if (!ok) {
    whole = false;
  }
  if (!FinishFloatPage(target, bitmap, viaFloat, params)) whole = false;
  return whole ? PageRead::Whole : PageRead::Damaged;
}

}  // namespace

void TTIFFReaderContext::ReadStream(TIEBitmap* bitmap, TStream& stream, const TIETIFFHeader* providedHeader,
                                    bool isEXIFData, bool isExifThumb, bool ignoreAlpha, bool translateBase,
                                    TIEBitmap* alphaChannel, bool paramsOnly, TProgressRec& progress,
                                    TIOParams& ioParams, int& numi) {
  numi = 0;
  RefParams = &ioParams;
  IgnoreAlpha = ignoreAlpha;
  AlphaChannel = alphaChannel;
  const int64_t start = stream.Position();
  const int64_t base = translateBase ? start : 0;

  TIETIFFHeader hdr;
  if (!OpenPageDirectory(*this, stream, start, base, providedHeader, ioParams, hdr, numi, progress)) return;
  TIETIFFIFDReader& ifd = *MainIFD;
  if (!isExifThumb) ReadMetadataDirectories(*this, stream, base, hdr, isEXIFData, ioParams);
  PageExtent extent;
  if (!SelectSubDirectory(ifd, ioParams, progress) || !ReadPageSize(*this, ifd, ioParams, extent, progress) ||
      !ReadSampleTags(*this, ifd, progress))
    return;
  ReadCodingTags(*this, ifd);
  ReadOldJpegTags(*this, ifd);
  ReadBlockArrays(*this, ifd);
  ReadEmbeddedBlocks(ifd, ioParams);
  // A 1-bit page claiming RGB: fax coders mean WhiteIsZero, everything else BlackIsZero.
  if (BitsPerSample == 1 && SamplesPerPixel == 1 && PhotometricInterpretation == 2)
    PhotometricInterpretation = (Compression >= 1 && Compression <= 4) ? 0 : 1;
  PublishPageParams(*this, ifd, hdr, numi, isEXIFData, ioParams);
  if (!PageSizeAcceptable(*this, isExifThumb, progress)) return;
  if (paramsOnly || !bitmap) return;

  if (IsWholeOldJpegPage(*this)) {
    if (!ReadOldJpegWhole(*this, ifd, bitmap, ioParams, progress))
      progress.Fail(TIEFailureKind::Corrupt, "the old-style JPEG data of the TIFF page cannot be read");
    if (!progress.Aborted()) ApplyPageOrientation(*this, bitmap, ioParams);
    return;
  }
  if (ImageWidth == 0 || ImageHeight == 0)
    return progress.Fail(TIEFailureKind::Corrupt, "the TIFF page has no width or height");
  const PageRead read = DecodePagePixels(*this, ifd, extent, bitmap, ioParams, progress);
  if (read == PageRead::Refused) {
    progress.Abort();
    return;
  }
  if (read == PageRead::Damaged) progress.Abort();
  ioParams.SetBitsPerSample(BitsPerSample);
  ApplyPageOrientation(*this, bitmap, ioParams);
  bitmap->Changed();
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

constexpr int64_t kStripBytes = 524288;
// Pictures from this many bytes of strips on are coded on two cores, with the rows of up to
// kWindow strips made ahead of the writing.
constexpr size_t kTwoCoreBytes = size_t(4) << 20;
constexpr int kWindow = 16;

// Writes one value at an offset and comes back.
void PatchLE32(TStream& s, int64_t pos, uint32_t v) {
  const int64_t here = s.Position();
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  s.SetPosition(pos);
  s.WriteBuffer(b, 4);
  s.SetPosition(here);
}

// Packs 8-bit values of `bps` bits each (most significant bit first) into a row.
void PackRow(const uint8_t* v, int n, int bps, uint8_t* out, size_t outBytes) {
  if (bps == 8) {
    std::memcpy(out, v, static_cast<size_t>(n));
    return;
  }
  std::memset(out, 0, outBytes);
  uint64_t bit = 0;
  for (int i = 0; i < n; ++i)
    for (int b = bps - 1; b >= 0; --b, ++bit)
      if ((v[i] >> b) & 1) out[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
}

// A CMYK page's JPEG strip. The JPEG writer of the JPEG codec stores CMYK the Adobe way (255 minus
// the ink), which every TIFF reader would take for the inks themselves; this drives the engine
// directly with the inks as TIFF defines them.
bool EncodeCmykJpeg(TStream& out, TIEBitmap& src, int quality, TProgressRec& progress) {
  if (!IENativeJPEGAccess().CreateObj) return false;
  std::unique_ptr<TIEGenericJPEG> e = IENativeJPEGAccess().CreateObj();
  if (!e) return false;
  bool aborted = false;
  struct Cleanup {
    TIEGenericJPEG& e;
    ~Cleanup() {
      e.Comp_DestroyCompress();
      e.Comp_CleanupWriteStream();
      e.FreeErrorManager();
      e.Comp_FreeCompStruct();
    }
  };
  e->Comp_AllocCompStruct();
  e->CreateErrorManager(&aborted);
  Cleanup cleanup{*e};
  e->Comp_SetErrorManager();
  e->Comp_CreateCompress();
  e->Comp_SetupWriteStream(out, &aborted);
  const int W = src.Width(), H = src.Height();
  e->Comp_SetImageWidth(W);
  e->Comp_SetImageHeight(H);
  e->Comp_SetInColorSpace(iejcsCMYK);
  e->Comp_SetInputComponents(4);
  e->Comp_SetDefaults();
  e->Comp_SetColorSpace(iejcsCMYK);
  e->Comp_SetQuality(std::clamp(quality, 0, 100), true);
  e->Comp_SetWriteJFIFHeader(false);
  e->Comp_StartCompress(true);
  std::vector<uint8_t> row(static_cast<size_t>(W) * 4);
  int last = -1;
  for (int y = 0; y < H && !aborted; ++y) {
    const uint8_t* s = src.Scanline(y);
    if (src.PixelFormat() == ieCMYK) {
      std::memcpy(row.data(), s, row.size());
    } else {
      IEConvertBGRToCMYK(s, row.data(), W);
    }
    for (uint8_t& v : row) v = static_cast<uint8_t>(255 - v);  // the bitmap's form to inks
    uint8_t* r = row.data();
    if (e->Comp_WriteScanlines(&r, 1) != 1) return false;
    if (!ProgressStep(progress, static_cast<int>(static_cast<int64_t>(y + 1) * 100 / H), last)) return false;
  }
  if (aborted) return false;
  e->Comp_FinishCompress();
  return !aborted;
}

struct Writer {
  Writer(TStream& s, TIEBitmap* b, TIOParams& p, TProgressRec& pr, TTIFFWriterContext& c)
      : stream(s), bmp(b), params(p), progress(pr), wc(c) {}
  TStream& stream;
  TIEBitmap* bmp;  // the working bitmap
  TIOParams& params;
  TProgressRec& progress;
  TTIFFWriterContext& wc;
  int64_t base = 0;
  int W = 0, H = 0;
  TIEBitmap* alpha = nullptr;
  std::vector<uint8_t> idx;

  size_t RowBytes() const { return (static_cast<size_t>(W) * wc.SamplesPerPixel * wc.BitsPerSample + 7) / 8; }

  // The file's samples of row y.
  void MakeRow(int y, uint8_t* out) {
    const uint8_t* src = bmp->Scanline(y);
    const size_t rb = RowBytes();
    switch (bmp->PixelFormat()) {
      case ie1g: {
        const size_t n = rb;
        if (wc.Photomet == 0)
          for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~src[i]);
        else
          std::memcpy(out, src, n);
        if (W & 7) out[n - 1] &= static_cast<uint8_t>(0xFF << (8 - (W & 7)));
        return;
      }
      case ie16g: {
        std::memcpy(out, src, static_cast<size_t>(W) * 2);
        return;
      }
      case ie32f: {
        std::memcpy(out, src, static_cast<size_t>(W) * 4);
        return;
      }
      case ie48RGB: {
        std::memcpy(out, src, static_cast<size_t>(W) * 6);
        return;
      }
      case ieCMYK: {
        // The bitmap keeps 255 minus the ink; the file keeps the ink.
        for (size_t i = 0; i < static_cast<size_t>(W) * 4; ++i) out[i] = static_cast<uint8_t>(255 - src[i]);
        return;
      }
      default:
        break;
    }
    const TRGB* px = reinterpret_cast<const TRGB*>(src);
    if (wc.qt) {
      idx.resize(static_cast<size_t>(W));
      wc.qt->MapRow(px, idx.data(), W);
      if (wc.BitsPerSample == 16) {
        // A grey page at 16 bits: the ramp index is the 8-bit grey.
        uint16_t* o = reinterpret_cast<uint16_t*>(out);
        for (int i = 0; i < W; ++i) o[i] = static_cast<uint16_t>(idx[static_cast<size_t>(i)] * 257);
        return;
      }
      PackRow(idx.data(), W, wc.BitsPerSample, out, rb);
      return;
    }
    if (wc.SamplesPerPixel == 1) {
      for (int i = 0; i < W; ++i)
        out[i] = static_cast<uint8_t>((px[i].r * 77 + px[i].g * 150 + px[i].b * 29) >> 8);
      return;
    }
    const int spp = wc.SamplesPerPixel;
    if (spp == 3) {
      IESwapRedBlue(src, out, static_cast<size_t>(W));
      return;
    }
    const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
    for (int i = 0; i < W; ++i) {
      uint8_t* o = out + static_cast<size_t>(i) * spp;
      o[0] = px[i].r;
      o[1] = px[i].g;
      o[2] = px[i].b;
      if (spp >= 4) o[3] = a ? a[i] : 255;
    }
  }

  bool Step(int y, int& last) {
    return ProgressStep(progress, static_cast<int>(static_cast<int64_t>(y + 1) * 100 / std::max(1, H)), last);
  }

  // Codes one strip of `rows` rows (raw holds them one after another) into coded. The deflater is
  // the calling thread's own.
  bool CodeStrip(const std::vector<uint8_t>& raw, int rows, TIEDeflater* deflater,
                 std::vector<uint8_t>& coded) const {
    const size_t rb = RowBytes();
    coded.clear();
    switch (wc.Compression) {
      case COMPRESSION_CCITTRLE:
      case COMPRESSION_CCITTFAX3:
      case COMPRESSION_CCITTFAX4: {
        TIECCITTParams p;
        p.Scheme = wc.Compression == COMPRESSION_CCITTRLE    ? TIECCITTScheme::ModifiedHuffman
                   : wc.Compression == COMPRESSION_CCITTFAX3 ? TIECCITTScheme::T4
                                                             : TIECCITTScheme::T6;
        p.TwoD = (wc.T4Options & 1) != 0;
        IECCITTEncode(raw.data(), rb, W, rows, p, coded);
        return true;
      }
      case COMPRESSION_LZW:
        IETIFFLZWEncode(raw.data(), raw.size(), coded);
        return true;
      case COMPRESSION_PACKBITS:
        for (int r = 0; r < rows; ++r)
          IEPackBitsEncodeRow(raw.data() + static_cast<size_t>(r) * rb, rb, coded);
        return true;
      case COMPRESSION_DEFLATE:
        return deflater->CompressZlib(raw.data(), raw.size(), coded);
      default:
        return false;
    }
  }

  // Writes the strips and fills the offsets and counts. The rows are made on this thread (the
  // bitmap and the quantiser are not shared). For a large picture a helper thread codes strips
  // beside it: the rows of up to kWindow strips are made ahead, each thread codes the oldest strip
  // nobody has taken, and this thread writes the coded strips in order. It waits only when the
  // window is full and the next strip to write is the one the helper is coding, so a helper that a
  // busy machine holds back costs little more than working alone. A strip's coding depends on
  // nothing but its rows, so the file is the same on one core or two.
  bool WriteStrips(int rowsPerStrip, std::vector<uint32_t>& offs, std::vector<uint32_t>& counts) {
    const size_t rb = RowBytes();
    const int strips = (H + rowsPerStrip - 1) / rowsPerStrip;
    const size_t stripBytes = rb * static_cast<size_t>(rowsPerStrip);
    // PackBits keeps up with the memory on one core; a second one only makes it wait for the rows.
    const bool costly = wc.Compression == COMPRESSION_LZW || wc.Compression == COMPRESSION_DEFLATE;
    const bool twoCores = costly && strips >= 2 &&
                          stripBytes * static_cast<size_t>(strips) >= kTwoCoreBytes &&
                          std::thread::hardware_concurrency() >= 2;
    const int window = twoCores ? kWindow : 1;
    struct Strip {
      std::vector<uint8_t> raw, coded;
      bool ok = false;
      std::exception_ptr error;
      std::atomic<bool> done{false};
    };
    std::vector<Strip> ring(static_cast<size_t>(window));
    auto slot = [&](int strip) -> Strip& { return ring[static_cast<size_t>(strip % window)]; };
    // TIFF_ZIPCompression 0, 1, 2: fast, zlib's default, smallest. libdeflate's level 2 costs hardly
    // more than its level 1 and writes smaller files than zlib's fastest. One deflater per thread.
    std::unique_ptr<TIEDeflater> deflaters[2];
    if (wc.Compression == COMPRESSION_DEFLATE) {
      const int level = params.TIFF_ZIPCompression() <= 0 ? 2 : params.TIFF_ZIPCompression() >= 2 ? 9 : 6;
      for (int t = 0; t < (twoCores ? 2 : 1); ++t) deflaters[t] = std::make_unique<TIEDeflater>(level);
    }

    std::atomic<int> made{0};   // strips whose rows are ready
    std::atomic<int> taken{0};  // strips a thread has started to code
    std::atomic<bool> quit{false};
    std::mutex mutex;
    std::condition_variable changed;
    // State changes are published before the lock is taken, so a waiter that has just found
    // nothing to do is asleep before it is woken.
    auto announce = [&] {
      { std::lock_guard<std::mutex> lock(mutex); }
      changed.notify_all();
    };
    // Codes the oldest strip nobody has taken, when there is one.
    auto codeOne = [&](TIEDeflater* deflater) {
      int j = taken.load();
      if (j >= made.load(std::memory_order_acquire) || !taken.compare_exchange_strong(j, j + 1)) return false;
      Strip& st = slot(j);
      const int rows = std::min(rowsPerStrip, H - j * rowsPerStrip);
      try {
        st.ok = wc.Compression == COMPRESSION_NONE || CodeStrip(st.raw, rows, deflater, st.coded);
      } catch (...) {
        st.error = std::current_exception();  // raised again on the writing thread, in order
      }
      st.done.store(true, std::memory_order_release);
      announce();
      return true;
    };
    std::thread helper;
    struct Joiner {
      std::thread& t;
      std::atomic<bool>& quit;
      std::function<void()> wake;
      ~Joiner() {
        quit = true;
        wake();
        if (t.joinable()) t.join();
      }
    } joiner{helper, quit, announce};
    if (twoCores) {
      try {
        helper = std::thread([&] {
          while (!quit.load()) {
            if (codeOne(deflaters[1].get())) continue;
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return quit.load() || taken.load() < made.load(); });
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: this one codes every strip.
      }
    }

    int last = -1;
    for (int written = 0; written < strips;) {
      Strip& next = slot(written);
      if (next.done.load(std::memory_order_acquire)) {
        next.done.store(false, std::memory_order_relaxed);
        if (next.error) std::rethrow_exception(next.error);
        if (!next.ok) return false;
        std::vector<uint8_t>& out = wc.Compression == COMPRESSION_NONE ? next.raw : next.coded;
        if (wc.FillOrder == 2 && wc.BitsPerSample == 1) IEReverseBits(out.data(), out.size());
        offs.push_back(static_cast<uint32_t>(stream.Position() - base));
        counts.push_back(static_cast<uint32_t>(out.size()));
        stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
        if (stream.Position() - base > 0xFFFFFFF0LL) return false;  // classic TIFF ends at 4 GB
        ++written;
        continue;
      }
      const int m = made.load(std::memory_order_relaxed);
      if (m < strips && m - written < window) {
        const int y0 = m * rowsPerStrip, rows = std::min(rowsPerStrip, H - y0);
        std::vector<uint8_t>& raw = slot(m).raw;
        raw.resize(rb * static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r) {
          uint8_t* d = raw.data() + static_cast<size_t>(r) * rb;
          MakeRow(y0 + r, d);
          if (wc.Predictor == 2)
            IEPredictorEncodeRow(d, wc.BitsPerSample, wc.SamplesPerPixel, static_cast<size_t>(W));
          if (!Step(y0 + r, last)) return false;
        }
        made.store(m + 1, std::memory_order_release);
        if (helper.joinable()) announce();
        continue;
      }
      if (codeOne(deflaters[0].get())) continue;
      // The next strip to write is the helper's and the window is full: wait for it.
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return next.done.load(std::memory_order_acquire); });
    }
    return true;
  }
};

// What one page is written as: samples, photometric, compression, and the working picture the rows
// come from (the caller's bitmap or a converted copy).
struct PagePlan {
  TIOTIFFCompression comp = ioTIFF_UNCOMPRESSED;
  int bps = 8, spp = 3;
  TIOTIFFPhotometInterpret photo = ioTIFF_RGB;
  bool jpeg = false, writeAlpha = false, grey16 = false, float32 = false;
  TIEBitmap* bitmap = nullptr;  // the caller's
  TIEBitmap work;
  TIEBitmap* src = nullptr;  // the working picture: bitmap or work
  std::unique_ptr<TIEQuantizer> qt;
  std::vector<TRGB> pal;

  TIEPixelFormat SrcFormat() const { return src->PixelFormat(); }
  // Makes `work` a copy of the caller's bitmap in pixel format f and works from it.
  bool ConvertTo(TIEPixelFormat f) {
    work.SetDefaultDitherMethod(ieThreshold);
    if (!work.Allocate(bitmap->Width(), bitmap->Height(), f)) return false;
    IEConvertPixelFormat(work, *bitmap);
    src = &work;
    return true;
  }
};

// The caller's requests as far as the bitmap's own pixel format decides them.
void ApplyRequestedShape(PagePlan& p, const TIOParams& params) {
  const TIEPixelFormat pf = p.bitmap->PixelFormat();
  const bool hasAlpha = p.bitmap->HasAlphaChannel();
  p.comp = params.TIFF_Compression();
  p.bps = params.BitsPerSample();
  p.spp = params.SamplesPerPixel();
  p.photo = params.TIFF_PhotometInterpret();
  p.jpeg = p.comp == ioTIFF_JPEG || p.comp == ioTIFF_OLDJPEG;
  if (p.jpeg) {
    p.bps = 8;
    if (p.spp != 1) p.spp = 3;
  }
  if (pf == ie1g && p.spp == 1 && p.bps == 1) p.photo = ioTIFF_BLACKISZERO;
  if (pf == ie24RGB) {
    if (p.spp == 1 && p.bps == 1) p.photo = ioTIFF_BLACKISZERO;
    if (p.spp < 3 && p.bps == 8 && !hasAlpha) {
      p.photo = ioTIFF_RGBPALETTE;
      p.spp = 1;
    } else if (p.spp < 3 && p.bps == 8 && hasAlpha) {
      p.photo = ioTIFF_RGB;
      p.spp = 4;
      p.bps = 8;
      p.comp = ioTIFF_UNCOMPRESSED;
    }
  }
  // Formats the rules below do not know are written as their ie24RGB picture, except 16-bit grey,
  // floats, 16-bit RGB and CMYK, which have exact pages of their own.
  p.grey16 = pf == ie16g && p.bps == 16 && p.spp == 1 && !p.jpeg;
  p.float32 = pf == ie32f && p.bps == 32 && p.spp == 1 && !p.jpeg;
}

// The working picture: 1-bit for a bilevel page, the bitmap itself where its format has a page of
// its own, else 24-bit RGB.
bool MakeWorkingPicture(PagePlan& p) {
  const TIEPixelFormat pf = p.bitmap->PixelFormat();
  p.work.SetLocation(ieMemory);
  p.src = p.bitmap;
  const bool bilevel =
      p.spp == 1 && p.bps == 1 && (p.photo == ioTIFF_WHITEISZERO || p.photo == ioTIFF_BLACKISZERO);
  bool ok = true;
  if (bilevel) {
    if (pf != ie1g) ok = p.ConvertTo(ie1g);
  } else if (p.grey16 || p.float32 || (pf == ie48RGB && !p.jpeg) || (pf == ieCMYK && !p.jpeg)) {
    // kept as they are
  } else if (pf != ie24RGB) {
    ok = p.ConvertTo(ie24RGB);
  }
  if (!ok) return false;
  if (p.SrcFormat() != ie24RGB && p.work.HasAlphaChannel()) p.work.RemoveAlphaChannel(false);
  return true;
}

// A page of palette indices (or of a grey ramp) gets its colours from the quantiser.
void QuantiseIfPaletted(PagePlan& p) {
  const bool palettePage =
      p.SrcFormat() == ie24RGB && p.spp == 1 &&
      ((p.bps >= 2 && p.bps <= 8) || p.bps == 16 || (p.bps == 1 && p.photo == ioTIFF_RGBPALETTE));
  if (palettePage && !p.jpeg) {
    const int ncol = std::min(1 << std::min(p.bps, 8), 256);
    p.pal.assign(256, TRGB{0, 0, 0});
    p.qt = std::make_unique<TIEQuantizer>(p.src, false, ncol, p.pal.data());
    if (p.qt->GrayScale()) {
      p.photo = ioTIFF_BLACKISZERO;
    } else {
      p.photo = ioTIFF_RGBPALETTE;
      if (p.bps == 16) p.bps = 8;
      if (p.comp != ioTIFF_LZW && p.comp != ioTIFF_PACKBITS && p.comp != ioTIFF_ZIP &&
          p.comp != ioTIFF_DEFLATE)
        p.comp = ioTIFF_UNCOMPRESSED;
    }
  } else if (p.SrcFormat() == ie24RGB && (p.spp == 1 || p.spp == 4) && !(p.bps >= 1 && p.bps <= 8) &&
             p.bps != 16) {
    p.spp = 3;
    p.bps = 8;
    p.photo = ioTIFF_BLACKISZERO;
  }
}

// Whatever the requests, the samples must match the working picture.
void MatchSamplesToPicture(PagePlan& p) {
  const bool hasAlpha = p.bitmap->HasAlphaChannel();
  const TIEPixelFormat sf = p.SrcFormat();
  if (p.photo == ioTIFF_RGBPALETTE && p.spp >= 2) p.photo = ioTIFF_RGB;
  if (sf == ie48RGB) {
    p.spp = 3;
    p.bps = 16;
    p.photo = ioTIFF_RGB;
  } else if (p.bps >= 9 && p.spp > 1) {
    p.spp = 3;
    p.bps = 8;
    p.photo = ioTIFF_RGB;
  }
  if ((p.photo == ioTIFF_WHITEISZERO || p.photo == ioTIFF_BLACKISZERO) && p.spp == 3 && p.bps == 8)
    p.photo = ioTIFF_RGB;
  if (p.photo == ioTIFF_RGB && p.spp == 1 && p.bps == 1) p.photo = ioTIFF_BLACKISZERO;
  if (p.photo == ioTIFF_YCBCR && !p.jpeg) p.photo = ioTIFF_RGB;
  p.writeAlpha = p.photo == ioTIFF_RGB && p.spp == 4 && p.bps == 8 && hasAlpha && sf == ie24RGB;
  if (p.photo == ioTIFF_RGB && p.spp >= 4 && !p.writeAlpha) p.spp = 3;
  if (sf == ieCMYK) {
    p.spp = 4;
    p.bps = 8;
    p.photo = ioTIFF_CMYK;
  }
  if (p.grey16 || p.float32) {
    p.photo = ioTIFF_BLACKISZERO;
    p.spp = 1;
  }
  const bool rgb = sf == ie24RGB && !p.qt;
  if (rgb && p.spp != 1 && p.spp != 3 && !(p.spp == 4 && p.writeAlpha)) p.spp = 3;
  if (rgb && p.spp == 1) p.bps = 8;
  if (rgb && p.spp >= 3) p.bps = 8;
  if (rgb && p.spp >= 3 && p.photo != ioTIFF_YCBCR && p.photo != ioTIFF_CMYK && p.photo != ioTIFF_CIELAB)
    p.photo = ioTIFF_RGB;
  if (rgb && p.spp == 3 && (p.photo == ioTIFF_CMYK || p.photo == ioTIFF_CIELAB)) p.photo = ioTIFF_RGB;
  if (rgb && p.spp == 1 && p.photo != ioTIFF_WHITEISZERO) p.photo = ioTIFF_BLACKISZERO;
  if (sf == ie1g) {
    p.spp = 1;
    p.bps = 1;
  }
}

// A JPEG page's colour space decides its photometric and samples; the rows go in as B,G,R unless a
// CMYK bitmap keeps its own inks for a CMYK page.
bool PlanJpegPage(PagePlan& p, TTIFFWriterContext& wc, TIOParams& params) {
  wc.jpegquality = params.TIFF_JPEGQuality();
  wc.jpegcolorspace = params.TIFF_JPEGColorSpace();
  switch (wc.jpegcolorspace) {
    case ioJPEG_RGB:
      p.photo = ioTIFF_RGB;
      break;
    case ioJPEG_GRAYLEV:
      p.photo = ioTIFF_BLACKISZERO;
      break;
    case ioJPEG_YCbCr:
      p.photo = ioTIFF_YCBCR;
      break;
    case ioJPEG_CMYK:
      p.photo = ioTIFF_CMYK;
      break;
    case ioJPEG_YCbCrK:
      p.photo = ioTIFF_RGB;
      wc.jpegcolorspace = ioJPEG_RGB;
      params.SetTIFF_JPEGColorSpace(ioJPEG_RGB);
      break;
  }
  p.spp = p.photo == ioTIFF_BLACKISZERO ? 1 : p.photo == ioTIFF_CMYK ? 4 : 3;
  p.bps = 8;
  if (p.SrcFormat() != ie24RGB && !(p.photo == ioTIFF_CMYK && p.SrcFormat() == ieCMYK))
    return p.ConvertTo(ie24RGB);
  return true;
}

// The compression tag and its options; fax coding exists for black and white only.
bool PlanCompression(PagePlan& p, TTIFFWriterContext& wc, TIOParams& params) {
  wc.RefParams = &params;
  wc.Compression = IETIFFCompressionToTag(p.comp);
  const bool ccitt = wc.Compression >= COMPRESSION_CCITTRLE && wc.Compression <= COMPRESSION_CCITTFAX4;
  if (ccitt && p.SrcFormat() != ie1g) {
    p.comp = ioTIFF_UNCOMPRESSED;
    wc.Compression = COMPRESSION_NONE;
  }
  if (ccitt && p.SrcFormat() == ie1g) p.photo = ioTIFF_WHITEISZERO;
  if (wc.Compression == COMPRESSION_CCITTFAX3) wc.T4Options = p.comp == ioTIFF_G3FAX2D ? 1 : 0;
  // The predictor is defined for whole-byte samples; libtiff refuses it on anything else.
  if (wc.Compression == COMPRESSION_LZW && (p.bps == 8 || p.bps == 16)) wc.Predictor = 2;
  if (p.jpeg && !PlanJpegPage(p, wc, params)) return false;
  wc.Photomet = IETIFFPhotometricToTag(p.photo);
  wc.BitsPerSample = p.bps;
  wc.SamplesPerPixel = p.spp;
  wc.FillOrder = params.TIFF_FillOrder() == 2 ? 2 : 1;
  wc.hasalpha = p.writeAlpha;
  wc.qt = p.qt.get();
  return true;
}

// The whole page as one JPEG stream in one strip (old-style pages point at it as well).
void WriteJpegStrip(Writer& w, const PagePlan& p, TIETIFFIFDWriter& ifd, std::vector<uint32_t>& offs,
                    std::vector<uint32_t>& counts) {
  const TTIFFWriterContext& wc = w.wc;
  TMemoryStream js;
  TIOParams jp;
  jp.SetJPEG_Quality(wc.jpegquality);
  jp.SetJPEG_ColorSpace(wc.jpegcolorspace);
  jp.SetDpiX(w.params.DpiX());
  jp.SetDpiY(w.params.DpiY());
  TProgressRec pr = w.progress;
  if (p.photo == ioTIFF_CMYK) {
    if (!EncodeCmykJpeg(js, *p.src, wc.jpegquality, w.progress)) w.progress.Abort();
  } else {
    EncodeJpegStream(js, p.src, jp, pr);
  }
  if (w.progress.Aborted()) return;
  if (wc.Compression == COMPRESSION_OJPEG) {
    ifd.AddLong(TIFFTAG_JPEGIFOFFSET, static_cast<uint32_t>(w.stream.Position() - w.base));
    ifd.AddLong(TIFFTAG_JPEGIFBYTECOUNT, static_cast<uint32_t>(js.Size()));
    ifd.AddShort(TIFFTAG_JPEGPROC, 1);
  }
  offs.push_back(static_cast<uint32_t>(w.stream.Position() - w.base));
  counts.push_back(static_cast<uint32_t>(js.Size()));
  w.stream.WriteBuffer(js.Memory(), js.Size());
  if (p.photo == ioTIFF_YCBCR) {
    const TIOJPEGCromaSubsampling cs = jp.JPEG_CromaSubsampling();
    const uint16_t sub[2] = {static_cast<uint16_t>(cs == ioJPEG_NONE ? 1 : 2),
                             static_cast<uint16_t>(cs == ioJPEG_HIGH ? 2 : 1)};
    ifd.AddShorts(TIFFTAG_YCBCRSUBSAMPLING, sub, 2);
    const uint32_t rbw[12] = {0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1};
    ifd.AddRationals(TIFFTAG_REFERENCEBLACKWHITE, rbw, 6);
  }
}

// Rows per strip: about kStripBytes each, or TIFF_StripCount strips. (Deflate loses next to nothing
// by starting afresh every half megabyte: a photograph's matches are near.)
int RowsPerStrip(const Writer& w, const TIOParams& params) {
  const int64_t rowLen = static_cast<int64_t>(w.RowBytes());
  const int strips =
      params.TIFF_StripCount() > 0
          ? params.TIFF_StripCount()
          : static_cast<int>(std::max<int64_t>(1, static_cast<int64_t>(w.H) * rowLen / kStripBytes));
  return std::max(1, w.H / std::max(1, strips));
}

// Size, samples, coding and layout of the page.
void AddLayoutTags(TIETIFFIFDWriter& ifd, const Writer& w, const PagePlan& p) {
  const TTIFFWriterContext& wc = w.wc;
  ifd.AddLong(TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w.W));
  ifd.AddLong(TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(w.H));
  std::vector<uint16_t> bpsv(static_cast<size_t>(p.spp), static_cast<uint16_t>(p.bps));
  ifd.AddShorts(TIFFTAG_BITSPERSAMPLE, bpsv.data(), bpsv.size());
  if (p.float32) ifd.AddShort(TIFFTAG_SAMPLEFORMAT, 3);
  ifd.AddShort(TIFFTAG_COMPRESSION, static_cast<uint16_t>(wc.Compression));
  ifd.AddShort(TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(wc.Photomet));
  if (!w.params.TIFF_DocumentName().empty()) ifd.AddASCII(TIFFTAG_DOCUMENTNAME, w.params.TIFF_DocumentName());
  if (wc.Compression >= COMPRESSION_CCITTRLE && wc.Compression <= COMPRESSION_CCITTFAX4) {
    ifd.AddShort(TIFFTAG_FILLORDER, static_cast<uint16_t>(wc.FillOrder));
    ifd.AddShort(TIFFTAG_PLANARCONFIG, 1);
    ifd.AddShort(TIFFTAG_CLEANFAXDATA, 0);
    if (wc.Compression == COMPRESSION_CCITTFAX3) ifd.AddLong(TIFFTAG_T4OPTIONS, wc.T4Options);
    if (wc.Compression == COMPRESSION_CCITTFAX4) ifd.AddLong(TIFFTAG_T6OPTIONS, 0);
  } else {
    ifd.AddShort(TIFFTAG_PLANARCONFIG, 1);
    if (wc.FillOrder == 2 && p.bps == 1) ifd.AddShort(TIFFTAG_FILLORDER, 2);
  }
  if (p.writeAlpha) ifd.AddShort(TIFFTAG_EXTRASAMPLES, 2);
  ifd.AddShort(TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(p.spp));
  if (wc.Predictor == 2) ifd.AddShort(TIFFTAG_PREDICTOR, 2);
}

// Page name, position, subfile type and page number.
void AddPageTags(TIETIFFIFDWriter& ifd, const TIOParams& params) {
  if (!params.TIFF_PageName().empty()) ifd.AddASCII(TIFFTAG_PAGENAME, params.TIFF_PageName());
  if (params.TIFF_XPos() != 0 && params.DpiX() > 0)
    ifd.AddRational(TIFFTAG_XPOSITION, static_cast<double>(params.TIFF_XPos()) / params.DpiX());
  if (params.TIFF_YPos() != 0 && params.DpiY() > 0)
    ifd.AddRational(TIFFTAG_YPOSITION, static_cast<double>(params.TIFF_YPos()) / params.DpiY());
  ifd.AddLong(TIFFTAG_NEWSUBFILETYPE, static_cast<uint32_t>(params.TIFF_NewSubfileType()));
  if (params.TIFF_PageNumber() >= 0 || params.TIFF_PageCount() >= 0) {
    const uint16_t pn[2] = {static_cast<uint16_t>(std::max(0, params.TIFF_PageNumber())),
                            static_cast<uint16_t>(std::max(0, params.TIFF_PageCount()))};
    ifd.AddShorts(TIFFTAG_PAGENUMBER, pn, 2);
  }
}

// Photoshop resources, the ICC profile (unless already applied) and XMP.
void AddMetadataTags(TIETIFFIFDWriter& ifd, TIOParams& params) {
  if (!params.TIFF_PhotoshopImageResources().empty())
    ifd.AddBytes(TIFFTAG_PHOTOSHOP, ttBYTE, params.TIFF_PhotoshopImageResources().data(),
                 params.TIFF_PhotoshopImageResources().size());
  if (!params.TIFF_PhotoshopImageSourceData().empty())
    ifd.AddBytes(TIFFTAG_IMAGESOURCEDATA, ttUNDEFINED, params.TIFF_PhotoshopImageSourceData().data(),
                 params.TIFF_PhotoshopImageSourceData().size());
  if (params.InputICCProfile().IsValid() && !params.InputICCProfile().IsApplied())
    ifd.AddBytes(TIFFTAG_ICCPROFILE, ttUNDEFINED, params.InputICCProfile().Raw().data(),
                 params.InputICCProfile().Raw().size());
  if (!params.XMP_Info().empty())
    ifd.AddBytes(TIFFTAG_XMLPACKET, ttBYTE, params.XMP_Info().data(), params.XMP_Info().size());
}

// The palette as TIFF's colour map: all reds, then greens, then blues, 16 bits each.
void AddColorMap(TIETIFFIFDWriter& ifd, const PagePlan& p) {
  const int n = 1 << p.bps;
  std::vector<uint16_t> cmap(static_cast<size_t>(n) * 3, 0);
  for (int i = 0; i < n && i < 256; ++i) {
    cmap[static_cast<size_t>(i)] = static_cast<uint16_t>(p.pal[static_cast<size_t>(i)].r * 257);
    cmap[static_cast<size_t>(n + i)] = static_cast<uint16_t>(p.pal[static_cast<size_t>(i)].g * 257);
    cmap[static_cast<size_t>(2 * n + i)] = static_cast<uint16_t>(p.pal[static_cast<size_t>(i)].b * 257);
  }
  ifd.AddShorts(TIFFTAG_COLORMAP, cmap.data(), cmap.size());
}

// Every tag of the page, the EXIF directories, and the directory itself, whose offset goes into the
// header.
void WriteDirectory(Writer& w, const PagePlan& p, TIETIFFIFDWriter& ifd, const std::vector<uint32_t>& offs,
                    const std::vector<uint32_t>& counts, int rowsPerStrip) {
  TIOParams& params = w.params;
  if (!params.TIFF_ImageDescription().empty())
    ifd.AddASCII(TIFFTAG_IMAGEDESCRIPTION, params.TIFF_ImageDescription());
  ifd.AddRational(TIFFTAG_XRESOLUTION, params.DpiX());
  ifd.AddRational(TIFFTAG_YRESOLUTION, params.DpiY());
  ifd.AddShort(TIFFTAG_RESOLUTIONUNIT, 2);
  AddLayoutTags(ifd, w, p);
  AddPageTags(ifd, params);
  AddMetadataTags(ifd, params);
  if (w.wc.Photomet == 3 && p.qt) AddColorMap(ifd, p);
  ifd.AddLongs(TIFFTAG_STRIPOFFSETS, offs.data(), offs.size());
  ifd.AddLong(TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.jpeg ? w.H : rowsPerStrip));
  ifd.AddLongs(TIFFTAG_STRIPBYTECOUNTS, counts.data(), counts.size());
  if (params.EXIF_HasEXIFData()) {
    TIEExifDirectories dirs;
    IEBuildExifDirectories(params, ifd, false, dirs);
    IEWriteExifDirectories(w.stream, w.base, dirs, ifd);
  }
  const uint32_t dirOff = ifd.Write(w.stream, w.base);
  PatchLE32(w.stream, w.base + 4, dirOff);
}

}  // namespace

void EncodeTiffStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap || bitmap->IsEmpty()) {
    progress.Abort();
    return;
  }
  PagePlan plan;
  plan.bitmap = bitmap;
  ApplyRequestedShape(plan, params);
  if (!MakeWorkingPicture(plan)) {
    progress.Abort();
    return;
  }
  QuantiseIfPaletted(plan);
  MatchSamplesToPicture(plan);
  TTIFFWriterContext wc;
  if (!PlanCompression(plan, wc, params)) {
    progress.Abort();
    return;
  }
  // Normalised values go back to the caller.
  params.SetTIFF_Compression(plan.comp);
  params.SetBitsPerSample(plan.bps);
  params.SetSamplesPerPixel(plan.spp);
  params.SetTIFF_PhotometInterpret(plan.photo);

  Writer w(stream, plan.src, params, progress, wc);
  w.base = stream.Position();
  w.W = plan.src->Width();
  w.H = plan.src->Height();
  w.alpha = plan.writeAlpha ? bitmap->AlphaChannelOpt() : nullptr;

  const uint8_t hdr[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  if (stream.Write(hdr, 8) != 8) {
    progress.Abort();
    return;
  }
  std::vector<uint32_t> offs, counts;
  int rowsPerStrip = w.H;
  TIETIFFIFDWriter ifd;
  try {
    if (plan.jpeg) {
      WriteJpegStrip(w, plan, ifd, offs, counts);
      if (progress.Aborted()) return;
    } else {
      rowsPerStrip = RowsPerStrip(w, params);
      if (!w.WriteStrips(rowsPerStrip, offs, counts)) {
        progress.Abort();
        return;
      }
    }
    WriteDirectory(w, plan, ifd, offs, counts, rowsPerStrip);
  } catch (const std::exception&) {
    // A short write or a JPEG library failure; the file stays as far as it was written.
    progress.Abort();
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

void IEReadTIFFStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly) {
  TTIFFReaderContext ctx;
  int numi = 0;
  ctx.ReadStream(bitmap, stream, nullptr, false, false, false, true, nullptr, paramsOnly, progress, params,
                 numi);
  params.SetImageCount(numi);
}

int IETIFFPageCount(TStream& stream) {
  const int64_t pos = stream.Position();
  TIETIFFHeader h;
  int n = 0;
  if (IETIFFReadHeader(stream, pos, h))
    n = static_cast<int>(IETIFFDirectoryChain(stream, pos, h, h.FirstIFD).size());
  stream.SetPosition(pos);
  return n;
}

void IEWriteTIFFStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  EncodeTiffStream(stream, bitmap, params, progress);
}
