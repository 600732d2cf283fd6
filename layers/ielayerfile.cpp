#include "layers/ielayerfile.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "bitmap/ieresample.h"
#include "io/iedecodeguard.h"
#include "io/ieio.h"
#include "io/ieioparams.h"
#include "platform/iedeflate.h"
#include "platform/ieexception.h"
#include "platform/ieglobalsettings.h"

const char* const kIENUnsupportedVersion = "Unsupported IEN file version. Update software to newer version";
const char* const kIENStreamCorrupt = "File stream is corrupt";
const char* const kIEIntegerOutOfRange = "Integer out of range";

namespace {

constexpr char kLayerMagic[13] = {'I', 'E', 'L', 'A', 'Y', 'E', 'R', 'S', 'T', 'R', 'E', 'A', 'M'};
constexpr char kRawMagic[12] = {'T', 'I', 'E', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'};

// The oldest and newest record versions a reader accepts; between the newest this build writes
// and this bound lie files of a newer program, above it only garbage.
constexpr int32_t kIENOldestRecordVersion = 6400;
constexpr int32_t kIENVersionCeiling = 99999;

// Deflate cannot expand data by more than this factor, so a compressed block of n bytes can
// never justify an inflated record longer than n times this (plus the stream's own framing).
constexpr int64_t kZlibMaxRatio = 1032;

// Bytes of a record that LayersLoadFromStream peeks before it decides where the record goes:
// record size, version, kind and GUID.
constexpr int kRecordPeekSize = 4 + 4 + 4 + 16;

// Raised by the field readers when a field would run past the bytes that remain. It never
// leaves this unit: every entry point turns it into a False answer.
struct TShortRead {};

// ---------------------------------------------------------------------------------------------
// Text: the format stores UTF-16 code units, the layers keep UTF-8.

void AppendUtf16(std::vector<uint16_t>& out, const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6) {
      len = 2;
    } else if ((c >> 4) == 0xE) {
      len = 3;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        cp = c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) {
          const unsigned char cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) {
            cp = 0xFFFD;
            len = k;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16ToUtf8(const uint8_t* p, int64_t units) {
  std::string out;
  out.reserve(static_cast<size_t>(units));
  for (int64_t i = 0; i < units; ++i) {
    uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t lo = p[2 * i + 2] | (p[2 * i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers that leave a double for an int32 field; out-of-range values saturate instead of
// invoking undefined conversions.

int32_t SaturateToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}
int32_t RoundToInt32(double v) { return SaturateToInt32(std::nearbyint(v)); }

// ---------------------------------------------------------------------------------------------
// Field writer: fields gather in memory and reach the stream in one write.

class TFieldWriter {
 public:
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    fBuf.insert(fBuf.end(), b, b + n);
  }
  void Zeros(size_t n) { fBuf.insert(fBuf.end(), n, 0); }
  void U8(uint8_t v) { fBuf.push_back(v); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void I32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    const uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    Bytes(b, 4);
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(u >> (8 * i)));
  }
  void Str(const std::string& s) {
    std::vector<uint16_t> units;
    AppendUtf16(units, s);
    if (units.size() > static_cast<size_t>(INT32_MAX / 2)) throw EIEException(kIEIntegerOutOfRange);
    I32(static_cast<int32_t>(units.size()));
    for (uint16_t u : units) {
      U8(static_cast<uint8_t>(u));
      U8(static_cast<uint8_t>(u >> 8));
    }
  }
  void Flush(TStream& s) {
    if (!fBuf.empty()) s.WriteBuffer(fBuf.data(), static_cast<int64_t>(fBuf.size()));
    fBuf.clear();
  }

 private:
  std::vector<uint8_t> fBuf;
};

void WriteI32At(TStream& s, int64_t pos, int64_t value) {
  if (value < INT32_MIN || value > INT32_MAX) throw EIEException(kIEIntegerOutOfRange);
  const int64_t end = s.Position();
  s.Seek(pos, soBeginning);
  TFieldWriter w;
  w.I32(static_cast<int32_t>(value));
  w.Flush(s);
  s.Seek(end, soBeginning);
}

// ---------------------------------------------------------------------------------------------
// Field reader bounded by an end position: a field that would cross it is a short read, so a
// count or length from the file is always checked against the bytes that can back it.

class TFieldReader {
 public:
  TFieldReader(TStream& s, int64_t limit) : fStream(s), fPos(s.Position()), fLimit(limit) {}
  int64_t Position() const { return fPos; }
  int64_t Limit() const { return fLimit; }
  int64_t Remaining() const { return std::max<int64_t>(0, fLimit - fPos); }
  void SetLimit(int64_t limit) { fLimit = limit; }

  void Bytes(void* p, int64_t n) {
    if (n < 0 || n > Remaining()) throw TShortRead{};
    auto* b = static_cast<uint8_t*>(p);
    int64_t done = 0;
    while (done < n) {
      const int64_t got = fStream.Read(b + done, n - done);
      if (got <= 0) throw TShortRead{};
      done += got;
    }
    fPos += n;
  }
  void Skip(int64_t n) {
    if (n < 0 || n > Remaining()) throw TShortRead{};
    fStream.Seek(n, soCurrent);
    fPos += n;
  }
  uint8_t U8() {
    uint8_t v;
    Bytes(&v, 1);
    return v;
  }
  bool Bool() { return U8() != 0; }
  int32_t I32() {
    uint8_t b[4];
    Bytes(b, 4);
    return static_cast<int32_t>(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) |
                                (uint32_t(b[3]) << 24));
  }
  double F64() {
    uint8_t b[8];
    Bytes(b, 8);
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | b[i];
    double v;
    std::memcpy(&v, &u, 8);
    return v;
  }
  std::string Str() {
    const int32_t n = I32();
    if (n < 0 || int64_t(n) * 2 > Remaining()) throw TShortRead{};
    std::vector<uint8_t> raw(static_cast<size_t>(n) * 2);
    Bytes(raw.data(), int64_t(n) * 2);
    return Utf16ToUtf8(raw.data(), n);
  }

 private:
  TStream& fStream;
  int64_t fPos;
  int64_t fLimit;
};

// ---------------------------------------------------------------------------------------------
// zlib streams (window bits 15, default level: a plain zlib stream with its header).

// Collects a record and compresses it whole at Finish, through libdeflate: several times faster
// than zlib's streaming interface, and the stream it writes is smaller and every zlib reads it.
class TDeflateWriteStream : public TStream {
 public:
  // sizeHint: the record's expected size, reserved up front.
  TDeflateWriteStream(TStream& dest, size_t sizeHint) : fDest(dest) { fRecord.reserve(sizeHint); }
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    fRecord.insert(fRecord.end(), p, p + count);
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (offset == 0 && origin == soCurrent) return static_cast<int64_t>(fRecord.size());
    throw EIEException("zlib: compression stream cannot seek");
  }
  // Compresses the record and writes it on; answers the compressed byte count.
  int64_t Finish() {
    std::vector<uint8_t> packed;
    if (!TIEDeflater(6).CompressZlib(fRecord.data(), fRecord.size(), packed))
      throw EIEException("zlib: compression failed");
    std::vector<uint8_t>().swap(fRecord);
    fDest.WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
    return static_cast<int64_t>(packed.size());
  }

 private:
  TStream& fDest;
  std::vector<uint8_t> fRecord;
};

// Inflates at most compressedLen bytes of the source; a data error or the end of the input ends
// the stream early, which its readers see as a short read.
class TInflateReadStream : public TStream {
 public:
  TInflateReadStream(TStream& source, int64_t compressedLen)
      : fSource(source),
        fLeft(compressedLen),
        fIn(static_cast<size_t>(std::min<int64_t>(compressedLen, 1 << 18))) {
    std::memset(&fZ, 0, sizeof(fZ));
    fOpen = inflateInit2(&fZ, 15) == Z_OK;
  }
  ~TInflateReadStream() override {
    if (fOpen) inflateEnd(&fZ);
  }
  int64_t Read(void* buffer, int64_t count) override {
    if (!fOpen || fEnded || count <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count && !fEnded) {
      if (fZ.avail_in == 0) {
        const int64_t want = std::min<int64_t>(fLeft, static_cast<int64_t>(fIn.size()));
        const int64_t got = want > 0 ? fSource.Read(fIn.data(), want) : 0;
        if (got <= 0) {
          fEnded = true;
          break;
        }
        fLeft -= got;
        fZ.next_in = fIn.data();
        fZ.avail_in = static_cast<uInt>(got);
      }
      const uInt slice = static_cast<uInt>(std::min<int64_t>(count - done, 1 << 30));
      fZ.next_out = out + done;
      fZ.avail_out = slice;
      const int rc = inflate(&fZ, Z_NO_FLUSH);
      done += slice - fZ.avail_out;
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) fEnded = true;
    }
    fOut += done;
    return done;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == soCurrent && offset >= 0) {
      // Forward skips inflate into a scratch buffer.
      uint8_t scratch[4096];
      int64_t left = offset;
      while (left > 0) {
        const int64_t got = Read(scratch, std::min<int64_t>(left, sizeof(scratch)));
        if (got <= 0) break;
        left -= got;
      }
      return fOut;
    }
    throw EIEException("zlib: decompression stream cannot seek");
  }
  int64_t Size() override { return -1; }

 private:
  TStream& fSource;
  int64_t fLeft;
  std::vector<uint8_t> fIn;
  z_stream fZ;
  bool fOpen = false;
  bool fEnded = false;
  int64_t fOut = 0;
};

// A read-only window [start, start + length) of another stream, position 0 at its start: a
// picture codec inside a layer record must not read into the next record.
class TWindowReadStream : public TStream {
 public:
  TWindowReadStream(TStream& source, int64_t start, int64_t length)
      : fSource(source), fStart(start), fLength(std::max<int64_t>(0, length)) {}
  int64_t Read(void* buffer, int64_t count) override {
    count = std::max<int64_t>(0, std::min(count, fLength - fPos));
    if (count == 0) return 0;
    fSource.Seek(fStart + fPos, soBeginning);
    const int64_t n = fSource.Read(buffer, count);
    if (n > 0) fPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? fPos : fLength;
    fPos = std::max<int64_t>(0, base + offset);
    return fPos;
  }
  int64_t Size() override { return fLength; }

 private:
  TStream& fSource;
  int64_t fStart, fLength, fPos = 0;
};

// ---------------------------------------------------------------------------------------------
// Raw bitmap record

// The alpha rows a record carries always have the alignment a fresh alpha channel gets.
int64_t AlphaRowLen(int width) { return IEComputeRowLen(width, 8, 32); }

bool AlphaInPixels(const TIEBitmap& bmp) {
  return bmp.PixelFormat() == ie32RGB && bmp.AlphaLocation() == iaRGBA;
}

// True when the bitmap has alpha values other than 255 (the alpha channel is read, not changed).
bool HasRealAlpha(TIEBitmap& bmp) {
  if (AlphaInPixels(bmp)) return bmp.HasAlphaChannel(true);
  TIEBitmap* a = bmp.AlphaChannelOpt();
  if (!a || a->IsEmpty()) return false;
  const int w = std::min(a->Width(), bmp.Width()), h = std::min(a->Height(), bmp.Height());
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = a->Scanline(y);
    for (int x = 0; x < w; ++x)
      if (row[x] != 255) return true;
  }
  return false;
}

void WriteRawRecord(TIEBitmap& bmp, TStream& out) {
  TFieldWriter w;
  w.Bytes(kRawMagic, sizeof(kRawMagic));
  w.I32(kIEBitmapRawVersion);
  const std::vector<TRGB>& pal = bmp.Palette();
  w.I32(static_cast<int32_t>(pal.size()));
  for (const TRGB& c : pal) {
    w.U8(c.b);
    w.U8(c.g);
    w.U8(c.r);
  }
  const int width = bmp.Width(), height = bmp.Height();
  w.I32(width);
  w.I32(height);
  w.U8(static_cast<uint8_t>(bmp.PixelFormat()));
  w.Bool(bmp.Full());
  w.I32(bmp.GetPaletteUsed());
  w.F64(bmp.BlackValue());
  w.F64(bmp.WhiteValue());
  w.I32(bmp.ChannelOffset(iecRed));
  w.I32(bmp.ChannelOffset(iecGreen));
  w.I32(bmp.ChannelOffset(iecBlue));
  w.Bool(bmp.EnableChannelOffset());
  w.I32(bmp.Contrast());
  w.I32(bmp.BitAlignment());
  w.Flush(out);

  const int64_t rowLen = bmp.IsEmpty() ? 0 : bmp.RowLen();
  for (int y = 0; y < height && rowLen > 0; ++y) out.WriteBuffer(bmp.Scanline(y), rowLen);

  // Alpha rows: from the alpha channel, or from the fourth bytes when the pixels carry it.
  TIEBitmap* a = bmp.AlphaChannelOpt();
  const bool inPixels = AlphaInPixels(bmp) && !bmp.IsEmpty();
  const bool hasAlpha =
      inPixels || (a && !a->IsEmpty() && a->Width() == width && a->Height() == height && !bmp.IsEmpty());
  w.Bool(hasAlpha);
  w.Flush(out);
  if (!hasAlpha) return;
  const int64_t aLen = AlphaRowLen(width);
  std::vector<uint8_t> row(static_cast<size_t>(aLen), 0);
  bool full = true;
  for (int y = 0; y < height; ++y) {
    if (inPixels) {
      const auto* p = reinterpret_cast<const TRGBA*>(bmp.Scanline(y));
      for (int x = 0; x < width; ++x) {
        row[x] = p[x].a;
        full = full && p[x].a == 255;
      }
      out.WriteBuffer(row.data(), aLen);
    } else if (a->RowLen() == aLen) {
      out.WriteBuffer(a->Scanline(y), aLen);
    } else {
      std::memcpy(row.data(), a->Scanline(y), static_cast<size_t>(std::min(aLen, a->RowLen())));
      out.WriteBuffer(row.data(), aLen);
    }
  }
  w.Bool(inPixels ? full : a->Full());
  w.Flush(out);
}

// Reads a record with r; False when the magic differs (nothing read into the bitmap) or the
// record declares what the bytes behind it cannot hold. Short reads raise TShortRead.
bool ReadRawRecord(TIEBitmap& bmp, TFieldReader& r) {
  char magic[sizeof(kRawMagic)];
  if (r.Remaining() < static_cast<int64_t>(sizeof(magic))) return false;
  r.Bytes(magic, sizeof(magic));
  if (std::memcmp(magic, kRawMagic, sizeof(magic)) != 0) return false;
  const int32_t version = r.I32();
  const int32_t palCount = r.I32();
  if (palCount < 0 || int64_t(palCount) * 3 > r.Remaining()) return false;
  std::vector<TRGB> pal(static_cast<size_t>(palCount));
  for (TRGB& c : pal) {
    uint8_t b[3];
    r.Bytes(b, 3);
    c = TRGB{b[0], b[1], b[2]};
  }
  const int32_t width = r.I32(), height = r.I32();
  const uint8_t pfByte = r.U8();
  const bool full = r.Bool();
  const int32_t paletteUsed = r.I32();
  const double black = r.F64(), white = r.F64();
  int32_t offsets[3];
  for (int32_t& o : offsets) o = r.I32();
  // Records of 13609 and older kept a fourth, unused offset.
  if (version <= 13609) r.Skip(4);
  r.Bool();  // enable channel offset: follows from the offsets themselves
  const int32_t contrast = r.I32();
  const int32_t bitAlignment = r.I32();

  if (pfByte >= kIEPixelFormatCount || width < 0 || height < 0) return false;
  const auto pf = static_cast<TIEPixelFormat>(pfByte);
  const bool empty = width == 0 || height == 0 || pf == ieNull;
  // Row lengths come from the alignment; one that is not a whole number of bytes would make
  // the rows shorter than their pixels.
  if (!empty && (bitAlignment <= 0 || bitAlignment % 8 != 0 || bitAlignment > 4096)) return false;
  const int64_t rowLen = empty ? 0 : IEComputeRowLen(width, IEBitsPerPixel(pf), bitAlignment);
  if (!empty) {
    if (!IEDecodeSizeAllowed(width, height, r.Remaining(), 0)) return false;
    // Every row must be backed by bytes that remain, before anything is allocated.
    if (rowLen <= 0 || rowLen > r.Remaining() / height) return false;
  }

  bmp.FreeImage();
  bmp.SetBitAlignment(bitAlignment > 0 ? bitAlignment : 32);
  if (!empty && !bmp.Allocate(width, height, pf)) return false;
  if (empty) bmp.Clear();
  bmp.SetFull(full);
  bmp.SetPaletteUsed(paletteUsed);
  bmp.SetBlackValue(black);
  bmp.SetWhiteValue(white);
  bmp.SetChannelOffset(iecRed, offsets[0]);
  bmp.SetChannelOffset(iecGreen, offsets[1]);
  bmp.SetChannelOffset(iecBlue, offsets[2]);
  bmp.SetContrast(contrast);
  if (palCount > 0) {
    if (pf == ie8p && pal.size() < 256) pal.resize(256, TRGB{0, 0, 0});
    bmp.Palette() = std::move(pal);
  }

  if (!empty) {
    const int64_t have = bmp.RowLen();
    std::vector<uint8_t> spare;
    if (have != rowLen) spare.resize(static_cast<size_t>(rowLen));
    for (int y = 0; y < height; ++y) {
      if (have == rowLen) {
        r.Bytes(bmp.Scanline(y), rowLen);
      } else {
        // A storage that chose another row layout (a stand-in location): copy what fits.
        r.Bytes(spare.data(), rowLen);
        std::memcpy(bmp.Scanline(y), spare.data(), static_cast<size_t>(std::min(have, rowLen)));
      }
    }
  }

  const bool hasAlpha = r.Bool();
  if (hasAlpha && !empty) {
    const int64_t aLen = AlphaRowLen(width);
    if (aLen > r.Remaining() / height) return false;
    TIEBitmap* a = bmp.AlphaChannel();
    const int64_t have = a->RowLen();
    std::vector<uint8_t> spare(have == aLen ? 0 : static_cast<size_t>(aLen));
    for (int y = 0; y < height; ++y) {
      if (have == aLen) {
        r.Bytes(a->Scanline(y), aLen);
      } else {
        r.Bytes(spare.data(), aLen);
        std::memcpy(a->Scanline(y), spare.data(), static_cast<size_t>(std::min(have, aLen)));
      }
    }
    a->SetFull(r.Bool());
    a->SetModified(false);
  } else {
    bmp.RemoveAlphaChannel();
  }
  bmp.SetModified(false);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Layer records

void CheckRecordVersion(int32_t v) {
  if (v > kIENMaxSupportedVersion && v <= kIENVersionCeiling) throw EIEException(kIENUnsupportedVersion);
  if (v < kIENOldestRecordVersion || v > kIENVersionCeiling) throw EIEException(kIENStreamCorrupt);
}

void WriteShadow(TFieldWriter& w, const TIELayerShadow& s, int32_t v) {
  w.Bool(s.Enabled);
  w.F64(s.Radius);
  if (v >= 10101) {
    w.F64(s.OffsetX);
    w.F64(s.OffsetY);
  } else {
    w.I32(RoundToInt32(s.OffsetX));
    w.I32(RoundToInt32(s.OffsetY));
  }
  w.I32(s.Intensity);
  // The colour part came with the 7000 layout; the writer never produces an older one.
  w.U8(s.Color.b);
  w.U8(s.Color.g);
  w.U8(s.Color.r);
}

TIELayerShadow ReadShadow(TFieldReader& r, int32_t v) {
  TIELayerShadow s;
  s.Enabled = r.Bool();
  s.Radius = r.F64();
  if (v >= 10101) {
    s.OffsetX = r.F64();
    s.OffsetY = r.F64();
  } else {
    s.OffsetX = r.I32();
    s.OffsetY = r.I32();
  }
  s.Intensity = r.I32();
  if (v >= 7000) {
    uint8_t c[3];
    r.Bytes(c, 3);
    s.Color = TRGB{c[0], c[1], c[2]};
  } else {
    s.Intensity = 100;
    s.Color = TRGB{0, 0, 0};
  }
  return s;
}

void WriteCommonBlock(TFieldWriter& w, TIELayer& layer, int32_t v) {
  w.I32(0);  // record size, patched when the record is complete
  w.I32(v);
  w.I32(static_cast<int32_t>(layer.Kind()));
  w.Bytes(layer.Guid().data(), 16);
  w.I32(RoundToInt32(layer.ResizedWidth()));
  w.I32(RoundToInt32(layer.ResizedHeight()));
  w.Bool(layer.Visible());
  w.Bool(layer.VisibleBox());
  w.Bool(layer.Selectable());
  w.I32(layer.Transparency());
  w.F64(layer.Opacity());
  w.F64(layer.FillOpacity);
  w.I32(SaturateToInt32(layer.PosXD()));
  w.I32(SaturateToInt32(layer.PosYD()));
  const TRect box = layer.ClientAreaBox();
  w.I32(box.Left);
  w.I32(box.Top);
  w.I32(box.Right);
  w.I32(box.Bottom);
  w.Bool(layer.Cropped());
  w.Bool(layer.Locked());
  w.U8(static_cast<uint8_t>(layer.Operation()));
  if (layer.UserData.size() > static_cast<size_t>(INT32_MAX)) throw EIEException(kIEIntegerOutOfRange);
  w.I32(static_cast<int32_t>(layer.UserData.size()));
  if (!layer.UserData.empty()) w.Bytes(layer.UserData.data(), layer.UserData.size());
  w.Str(layer.Name());
  if (v >= 10100) w.Str(layer.Hint);
  if (v >= 10000) w.Str(layer.URL);
  w.Bool(layer.IsMask());
  w.Bool(layer.MaskInverted);
  w.Bool(layer.DrawOuter);
  w.F64(layer.Rotate());
  w.F64(layer.RotateCenterX);
  w.F64(layer.RotateCenterY);
  w.U8(static_cast<uint8_t>(layer.Flip()));
  w.I32(layer.AlphaEdgeFeathering);
  w.Bool(layer.SelectedField());
  w.I32(layer.GroupIndex());
  w.Bool(layer.AspectRatioLocked);
  w.Bool(layer.AntiAlias());
  w.F64(layer.OriginalAspectRatio);
  w.I32(layer.Tag);
  w.I32(layer.BorderColor);
  w.I32(layer.BorderWidth);
  w.I32(layer.FillColor);
  w.I32(layer.FillColor2);
  if (v >= 10000)
    w.U8(layer.FillGradient);
  else
    w.U8(layer.FillGradient == 0 ? 8 : static_cast<uint8_t>(layer.FillGradient - 1));
  WriteShadow(w, layer.SoftShadow, v);
  if (v >= 9010) WriteShadow(w, layer.InnerGlow, v);
  if (v >= 10000) {
    const TIETextStyling& t = layer.TextStyling;
    w.I32(t.BorderWidth);
    w.I32(t.BorderColor);
    w.U8(t.BorderLineJoin);
    w.I32(t.FillTransparency);
    w.I32(t.FillTransparency2);
    w.I32(t.FillColor2);
    w.U8(t.FillGradient);
  }
  if (v >= 10101) {
    w.U8(layer.RulerMode);
    w.U8(layer.RulerUnits);
  }
  if (v >= 11310)
    w.U8(layer.ScaleLocking);
  else if (v >= 10310)
    w.U8(0);
  if (v >= 11450) w.F64(layer.ModifiedDate());
}

// Reads the common block after record size and version (already read).
void ReadCommonBlock(TFieldReader& r, TIELayer& layer, int32_t v) {
  r.I32();  // kind: the caller matched it already
  std::array<uint8_t, 16> guid;
  r.Bytes(guid.data(), 16);
  layer.SetGuid(guid);
  // A negative displayed size means nothing sensible; 0 stands for the bitmap's own size.
  const int32_t rw = r.I32(), rh = r.I32();
  layer.SetWidthD(std::max(0, rw));
  layer.SetHeightD(std::max(0, rh));
  layer.SetVisible(r.Bool());
  layer.SetVisibleBox(r.Bool());
  layer.SetSelectable(r.Bool());
  layer.SetTransparency(r.I32());
  const double opacity = r.F64();
  layer.SetOpacity(std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0);
  if (v >= 8003) layer.FillOpacity = r.F64();
  const int32_t x = r.I32(), y = r.I32();
  layer.SetPosXD(x);
  layer.SetPosYD(y);
  TRect box;
  box.Left = r.I32();
  box.Top = r.I32();
  box.Right = r.I32();
  box.Bottom = r.I32();
  layer.SetClientAreaBox(box);
  layer.SetCropped(r.Bool());
  layer.SetLocked(r.Bool());
  // 128 and above load as Normal; so do the values no blend operation has, which would otherwise
  // index past the blend tables.
  const uint8_t op = r.U8();
  layer.SetOperation(op < kIERenderOperationCount ? static_cast<TIERenderOperation>(op) : ielNormal);
  const int32_t userLen = r.I32();
  if (userLen < 0) throw TShortRead{};
  layer.UserData.resize(0);
  if (userLen > 0) {
    if (userLen > r.Remaining()) throw TShortRead{};
    layer.UserData.resize(static_cast<size_t>(userLen));
    r.Bytes(layer.UserData.data(), userLen);
  }
  layer.SetName(r.Str());
  if (v >= 10100) layer.Hint = r.Str();
  if (v >= 10000) layer.URL = r.Str();
  layer.SetIsMask(r.Bool());
  if (v >= 8003) layer.MaskInverted = r.Bool();
  layer.DrawOuter = r.Bool();
  layer.SetRotate(r.F64());
  layer.RotateCenterX = r.F64();
  layer.RotateCenterY = r.F64();
  if (v >= 9000) {
    const uint8_t flip = r.U8();
    layer.SetFlip(flip <= fdVertical ? static_cast<TIEFlipDirection>(flip) : fdNone);
  }
  layer.AlphaEdgeFeathering = r.I32();
  layer.SetSelected(r.Bool());
  layer.SetGroupIndex(r.I32());
  layer.AspectRatioLocked = r.Bool();
  layer.SetAntiAlias(r.Bool());
  layer.OriginalAspectRatio = r.F64();
  if (v >= 7001) {
    layer.Tag = r.I32();
    layer.BorderColor = r.I32();
    layer.BorderWidth = r.I32();
    layer.FillColor = r.I32();
    layer.FillColor2 = r.I32();
  }
  const uint8_t gradient = r.U8();
  if (v >= 10000)
    layer.FillGradient = gradient;
  else
    layer.FillGradient = gradient == 8 ? 0 : static_cast<uint8_t>(gradient + 1);
  layer.SoftShadow = ReadShadow(r, v);
  if (v >= 9010) layer.InnerGlow = ReadShadow(r, v);
  if (v >= 10000) {
    TIETextStyling& t = layer.TextStyling;
    t.BorderWidth = r.I32();
    t.BorderColor = r.I32();
    t.BorderLineJoin = r.U8();
    t.FillTransparency = r.I32();
    t.FillTransparency2 = r.I32();
    t.FillColor2 = r.I32();
    t.FillGradient = r.U8();
  }
  if (v >= 10101) {
    layer.RulerMode = r.U8();
    layer.RulerUnits = r.U8();
  }
  if (v >= 11310)
    layer.ScaleLocking = r.U8();
  else if (v >= 10310)
    r.U8();
  if (v >= 11450) layer.SetModifiedDate(r.F64());
}

// Saves bmp as a picture stream of the given format into out; False when no writer could.
bool SavePictureStream(TIEBitmap& bmp, TStream& out, TIOFileType fileType) {
  TIEIO io;
  io.SetAttachedIEBitmap(&bmp);
  TIOParams& p = io.Params();
  // Grey and black-and-white layers keep their depth; everything else goes as 24-bit colour.
  if (bmp.PixelFormat() == ie1g) {
    p.SetBitsPerSample(1);
    p.SetSamplesPerPixel(1);
  } else if (bmp.PixelFormat() == ie8g) {
    p.SetBitsPerSample(8);
    p.SetSamplesPerPixel(1);
  } else {
    p.SetBitsPerSample(8);
    p.SetSamplesPerPixel(3);
  }
  try {
    io.SaveToStream(out, fileType);
  } catch (const std::exception&) {
    return false;
  }
  return !io.Aborting() && out.Size() > 0;
}

// The image layer part from the has-pixels flag on.
void WriteImagePixels(TFieldWriter& w, TStream& stream, TIEImageLayer& layer, bool metaOnly,
                      int32_t compression) {
  TIEBitmap* bmp = layer.Bitmap();
  // A bitmap of one pixel is the empty placeholder a view starts with; anything larger is kept,
  // including pictures one pixel wide.
  const bool hasPixels = !metaOnly && bmp && !bmp->IsEmpty() && (bmp->Width() > 1 || bmp->Height() > 1);
  w.Bool(hasPixels);
  int32_t used = IENResolveCompression(compression, bmp);
  if (!hasPixels) {
    w.I32(used);
    w.Flush(stream);
    return;
  }
  if (used >= 0) {
    TMemoryStream picture;
    if (SavePictureStream(*bmp, picture, used)) {
      w.I32(used);
      w.Flush(stream);
      stream.WriteBuffer(picture.Memory(), picture.Size());
      return;
    }
    // No writer for that format here (or it failed): the layer's pixels must not be lost, so
    // they go as a zlib raw record, which every reader of the format reads.
    used = kIENCompressZlib;
  }
  w.I32(used);
  w.Flush(stream);
  const int64_t blockSizePos = stream.Position();
  TFieldWriter placeholder;
  placeholder.I32(0);
  placeholder.Flush(stream);
  int64_t blockSize = 0;
  if (used == kIENCompressRaw) {
    const int64_t start = stream.Position();
    WriteRawRecord(*bmp, stream);
    blockSize = stream.Position() - start;
  } else {
    TDeflateWriteStream z(stream,
                          static_cast<size_t>(bmp->RowLen()) * static_cast<size_t>(bmp->Height()) + 4096);
    WriteRawRecord(*bmp, z);
    blockSize = z.Finish();
  }
  WriteI32At(stream, blockSizePos, blockSize);
}

// Reads the pixels of an image layer; false, with the reason in why, when they cannot be read. A
// picture only cut short loads as far as it goes and leaves its warning in why.
bool ReadImagePart(TFieldReader& r, TStream& stream, TIEImageLayer& layer, TIEFailure& why) {
  uint8_t magnify[24];
  r.Bytes(magnify, sizeof(magnify));
  layer.Magnify.Enabled = magnify[0] != 0;
  uint64_t u = 0;
  for (int i = 15; i >= 8; --i) u = (u << 8) | magnify[i];
  std::memcpy(&layer.Magnify.Rate, &u, 8);
  layer.Magnify.Style = magnify[16];
  layer.Magnify.Source = magnify[17];
  const uint8_t filter = r.U8();
  layer.SetResampleFilter(filter <= rfWICFant ? static_cast<TResampleFilter>(filter) : rfNone);
  layer.SetUseResampleFilter(r.Bool());
  const bool hasPixels = r.Bool();
  const int32_t compression = r.I32();
  if (!hasPixels) return true;
  TIEBitmap* bmp = layer.Bitmap();
  const auto fail = [&](TIEFailureKind kind, std::string message) {
    why.Kind = kind;
    why.Message = std::move(message);
    return false;
  };
  if (!bmp) return fail(TIEFailureKind::Corrupt, "the layer holds pixels but has no picture");

  if (compression == kIENCompressZlib || compression == kIENCompressRaw) {
    const int32_t blockSize = r.I32();
    if (blockSize < 0 || blockSize > r.Remaining())
      return fail(TIEFailureKind::CutShort,
                  "its pixel block of " + std::to_string(blockSize) + " bytes runs past the end of the file");
    const int64_t blockStart = r.Position();
    bool ok;
    if (compression == kIENCompressRaw) {
      TFieldReader raw(stream, blockStart + blockSize);
      ok = ReadRawRecord(*bmp, raw);
    } else {
      TInflateReadStream z(stream, blockSize);
      TFieldReader raw(z, blockSize * kZlibMaxRatio + 4096);
      ok = ReadRawRecord(*bmp, raw);
    }
    stream.Seek(blockStart + blockSize, soBeginning);
    r.Skip(blockSize);
    if (!ok)
      return fail(TIEFailureKind::Corrupt, std::string("its ") +
                                               (compression == kIENCompressRaw ? "raw" : "zlib") +
                                               " pixel block is damaged");
    return true;
  }
  // A layer file inside a layer record would recurse once per nesting level of a crafted file;
  // the writer never stores one, so such pixels are left unread.
  if (compression < 0 || compression == ftLYR) return compression == ftLYR;

  TWindowReadStream window(stream, r.Position(), r.Remaining());
  TIEIO io;
  io.SetAttachedIEBitmap(bmp);
  if (layer.IsMask()) io.SetNativePixelFormat(true);
  bool loaded = false;
  try {
    loaded = io.LoadFromStream(window, compression);
  } catch (const std::exception& e) {
    return fail(TIEFailureKind::Corrupt, std::string("its picture cannot be read: ") + e.what());
  }
  bmp->SetModified(false);
  const TIEFailure& inner = io.LastFailure();
  if (!loaded)
    return fail(inner.Failed() ? inner.Kind : TIEFailureKind::Corrupt,
                "its picture cannot be read: " +
                    (inner.Failed() ? IEFailureText(inner) : std::string("no reason given")));
  why.Warning = inner.Warning;
  return true;
}

// Header fields that the view's (or I/O object's) parameters take on load.
void ApplyHeaderToParams(TIOParams& p, const TIELayerFileHeader& h) {
  p.SetIEN_Compression(h.Compression);
  p.SetIEN_Version(h.Version);
  p.SetIEN_LayerCount(h.Count);
  p.SetImageCount(1);
  if (h.Version >= 7000) {
    p.SetIEN_Description(h.Description);
    p.SetWidth(h.Width);
    p.SetHeight(h.Height);
    p.SetOriginalWidth(h.Width);
    p.SetOriginalHeight(h.Height);
  }
}

int ThumbnailSizeSetting() { return IEGlobalSettings().ThumbnailSize; }

// The preview's size for a picture of w x h: the shorter side brought down to size.
void ThumbnailDims(int w, int h, int size, int& nw, int& nh) {
  const int shorter = std::min(w, h);
  nw = w;
  nh = h;
  if (shorter <= size) return;
  if (w <= h) {
    nw = size;
    nh = static_cast<int>(std::max<int64_t>(1, (int64_t(h) * size + shorter / 2) / shorter));
  } else {
    nh = size;
    nw = static_cast<int>(std::max<int64_t>(1, (int64_t(w) * size + shorter / 2) / shorter));
  }
}

// Draws the visible layers as LayersDrawTo does, but with every length divided by k. Sampling
// each layer at the reduced size, instead of compositing the whole stack at full size and
// reducing that, keeps the preview of a big stack from costing as much as storing its pixels.
bool DrawLayersReduced(TIEView& view, int k, TIEBitmap& dest) {
  const TRect r = view.LayersRect(false, false);
  const int w = static_cast<int>((int64_t(r.Width()) + k - 1) / k);
  const int h = static_cast<int>((int64_t(r.Height()) + k - 1) / k);
  if (w <= 0 || h <= 0 || !dest.Allocate(w, h, ie24RGB)) return false;
  const TRGB bg = TColor2TRGB(view.Background());
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<TRGB*>(dest.Scanline(y));
    std::fill(row, row + w, bg);
  }
  view.DrawLayers(&dest, {double(r.Left), double(r.Top), 1.0 / k});
  return true;
}

// The preview picture: the single stored layer, or all layers merged; none below 5 pixels a side.
bool MakeThumbnail(TIEView& view, TIELayer* single, TIEBitmap& thumb) {
  const int size = ThumbnailSizeSetting();
  int w, h;
  if (single) {
    w = single->Width();
    h = single->Height();
  } else {
    const TRect r = view.LayersRect(false, false);
    w = r.Width();
    h = r.Height();
  }
  if (w < 5 || h < 5) return false;
  int nw, nh;
  ThumbnailDims(w, h, size, nw, nh);
  if (single) return single->CopyToBitmap(&thumb, nw, nh) && !thumb.IsEmpty();

  // A stack much larger than the preview is drawn at an intermediate size (at least twice the
  // preview's) and filtered down from there.
  const int k = std::min(w, h) / (2 * size);
  if (k >= 2) {
    if (!DrawLayersReduced(view, k, thumb)) return false;
  } else {
    view.LayersDrawTo(&thumb, true);
  }
  if (thumb.IsEmpty()) return false;
  if (thumb.Width() == nw && thumb.Height() == nh) return true;
  if (!IECanResampleFormat(thumb.PixelFormat())) thumb.SetPixelFormat(ie24RGB);
  TIEBitmap out;
  if (!IEResampleRect(thumb, 0, 0, thumb.Width(), thumb.Height(), out, nw, nh, rfFastLinear)) return false;
  out.MoveStoreTo(thumb);
  return true;
}

struct TJpegQualityScope {
  explicit TJpegQualityScope(int quality) : fSaved(IOParamDefaults().JPEG_Quality) {
    IOParamDefaults().JPEG_Quality = quality;
  }
  ~TJpegQualityScope() { IOParamDefaults().JPEG_Quality = fSaved; }
  int fSaved;
};

void SaveLayers(TIEView& view, TStream& stream, int32_t compression, int32_t version,
                const TIEProgressEvent& progress, void* sender, bool saveThumbnail, bool excludeImageLayers,
                bool excludeLayer0, bool selectedOnly, TIOParams& params) {
  if (progress) progress(sender, 0);
  // Versions the writer cannot produce, or this build could not read back, fall to the default.
  if (version < kIENMinSaveVersion || version > kIENMaxSupportedVersion) version = kIENVersion;
  if ((compression == ftPNG || compression == kIENJpegFallbackBase + ftPNG) &&
      IEGlobalSettings().PNGEngine == ieenWIC)
    compression = kIENCompressZlib;

  const int savedCurrent = view.LayersCurrent();
  struct TRestoreCurrent {
    TIEView& v;
    int idx;
    ~TRestoreCurrent() {
      if (v.LayersCurrent() != idx && idx >= 0 && idx < v.LayersCount()) v.SetLayersCurrent(idx);
    }
  } restore{view, savedCurrent};

  std::vector<TIELayer*> stored;
  for (int i = 0; i < view.LayersCount(); ++i) {
    TIELayer* l = view.GetLayer(i);
    if (selectedOnly && !l->Selected()) continue;
    if (excludeImageLayers && l->Kind() == ielkImage) continue;
    if (excludeLayer0 && i == 0) continue;
    stored.push_back(l);
  }
  // The flag tells the reader that the first record belongs in layer 0, so it is set only when
  // that record really is layer 0.
  const bool hasLayer0 = !stored.empty() && stored.front() == view.GetLayer(0);

  const TRect rect = view.LayersRect(false, false);
  TFieldWriter w;
  w.Bytes(kLayerMagic, sizeof(kLayerMagic));
  w.I32(version);
  w.I32(compression);
  w.I32(static_cast<int32_t>(stored.size()));
  w.I32(rect.Right - rect.Left);
  w.I32(rect.Bottom - rect.Top);
  w.Str(params.IEN_Description());
  w.Bool(hasLayer0);

  TMemoryStream picture;
  bool withThumbnail = false;
  if (saveThumbnail && ThumbnailSizeSetting() > 0) {
    TIEBitmap thumb;
    TIELayer* single = excludeLayer0 && stored.size() == 1 ? stored.front() : nullptr;
    if (MakeThumbnail(view, single, thumb))
      withThumbnail = SavePictureStream(thumb, picture, version < 9030 ? ftPNG : ftJPEG);
  }
  w.Bool(withThumbnail);
  if (withThumbnail) {
    const int64_t blockSize = picture.Size() + 4;
    if (blockSize > INT32_MAX) throw EIEException(kIEIntegerOutOfRange);
    w.I32(static_cast<int32_t>(blockSize));
  }
  w.Flush(stream);
  if (withThumbnail) stream.WriteBuffer(picture.Memory(), picture.Size());

  std::unique_ptr<TJpegQualityScope> quality;
  if (compression == ftJPEG) quality = std::make_unique<TJpegQualityScope>(params.JPEG_Quality());
  const int count = static_cast<int>(stored.size());
  for (int i = 0; i < count; ++i) {
    if (progress) progress(sender, static_cast<int>(int64_t(i + 1) * 100 / (count + 1)));
    LayerSaveToStream(*stored[static_cast<size_t>(i)], stream, false, compression, version);
  }
}

// One layer record into layer; false, with the reason in why, when it cannot be read.
bool ReadLayerRecord(TIELayer& layer, TStream& stream, TIEFailure& why) {
  const int64_t start = stream.Position();
  const int64_t streamSize = stream.Size();
  TFieldReader r(stream, streamSize);
  try {
    const int32_t recordSize = r.I32();
    const int32_t version = r.I32();
    CheckRecordVersion(version);
    if (recordSize < kRecordPeekSize || recordSize > streamSize - start) {
      why.Kind = TIEFailureKind::CutShort;
      why.Message = "its record of " + std::to_string(recordSize) + " bytes runs past the end of the file";
      return false;
    }
    r.SetLimit(start + recordSize);
    const int64_t kindPos = r.Position();
    const int32_t kind = r.I32();
    stream.Seek(kindPos, soBeginning);
    TFieldReader body(stream, start + recordSize);
    auto* image = dynamic_cast<TIEImageLayer*>(&layer);
    if (kind != ielkImage || layer.Kind() != ielkImage || !image) {
      stream.Seek(start + recordSize, soBeginning);
      return true;
    }
    layer.LayerSize = recordSize;
    ReadCommonBlock(body, layer, version);
    const bool ok = ReadImagePart(body, stream, *image, why);
    stream.Seek(start + recordSize, soBeginning);
    layer.SetModified(false);
    if (TIEBitmap* bmp = layer.Bitmap()) bmp->SetModified(false);
    return ok;
  } catch (const TShortRead&) {
    why.Kind = TIEFailureKind::CutShort;
    why.Message = "its record is cut short";
    return false;
  }
}

// Reads the layers of a layer file into the view. False, with the reason in why, when the header or
// a layer record cannot be read; a layer picture only cut short leaves its warning in why.
bool LoadLayers(TIEView& view, TStream& stream, bool append, const TIEProgressEvent& progress, void* sender,
                TIOParams* extraParams, TIEFailure& why) {
  TIELayerFileHeader h;
  if (!IENReadHeader(stream, h)) {
    why.Kind = TIEFailureKind::Corrupt;
    why.Message = "the layer file header is damaged";
    return false;
  }
  ApplyHeaderToParams(view.IO()->Params(), h);
  if (extraParams && extraParams != &view.IO()->Params()) ApplyHeaderToParams(*extraParams, h);

  // Whatever happens below, the view ends with a valid current layer and is told to redraw.
  struct TFinish {
    TIEView& v;
    bool append;
    ~TFinish() {
      if (append) return;
      v.SetLayersCurrent(0);
      v.BitmapChange();
      v.Update();
    }
  } finish{view, append};

  if (!append) view.LayersClear(false);
  const int64_t streamSize = stream.Size();
  bool first = true;
  for (int32_t i = 0; i < h.Count; ++i) {
    const std::string which = "layer " + std::to_string(i + 1) + " of " + std::to_string(h.Count);
    const auto cutShort = [&] {
      why.Kind = TIEFailureKind::CutShort;
      why.Message = "the layer file is cut short before " + which;
      return false;
    };
    if (progress) progress(sender, static_cast<int>(int64_t(i + 1) * 100 / (int64_t(h.Count) + 1)));
    const int64_t start = stream.Position();
    if (streamSize - start < kRecordPeekSize) return cutShort();
    uint8_t peek[kRecordPeekSize];
    if (stream.Read(peek, kRecordPeekSize) != kRecordPeekSize) return cutShort();
    stream.Seek(start, soBeginning);
    auto le32 = [&](int at) {
      return static_cast<int32_t>(uint32_t(peek[at]) | (uint32_t(peek[at + 1]) << 8) |
                                  (uint32_t(peek[at + 2]) << 16) | (uint32_t(peek[at + 3]) << 24));
    };
    const int32_t recordSize = le32(0), version = le32(4), kind = le32(8);
    CheckRecordVersion(version);
    if (recordSize < kRecordPeekSize || recordSize > streamSize - start) {
      why.Kind = TIEFailureKind::CutShort;
      why.Message = "the layer file is cut short inside " + which;
      return false;
    }
    if (kind != ielkImage) {
      // Shape, text and the other kinds have no layer class in this build: skip the record.
      stream.Seek(start + recordSize, soBeginning);
      first = false;
      continue;
    }
    TIELayer* target;
    if (append || !first || !h.HasLayer0) {
      const int idx = view.LayersAdd(ielkImage, 0, 0, 1, 1);
      target = view.GetLayer(idx);
    } else {
      target = view.GetLayer(0);
    }
    first = false;
    TIEFailure layerWhy;
    const bool ok = ReadLayerRecord(*target, stream, layerWhy);
    if (!layerWhy.Warning.empty() && why.Warning.empty()) why.Warning = which + ": " + layerWhy.Warning;
    if (!ok) {
      why.Kind = layerWhy.Failed() ? layerWhy.Kind : TIEFailureKind::Corrupt;
      why.Message = which + ": " + (layerWhy.Message.empty() ? "the record is damaged" : layerWhy.Message);
      return false;
    }
  }
  return true;
}

// The composite of a bare-bitmap load covers the layers' bounding rectangle. A position or a
// displayed size costs the file four bytes whatever its value, so a damaged one could ask for a
// composite of gigabytes: the rectangle may cover a small picture, or a generous multiple of the
// pixels the layers' own bitmaps (which the file does back with bytes) hold.
bool MergedSizeJustified(TIEView& v) {
  constexpr double kSpreadFactor = 64;
  double left = 0, top = 0, right = 0, bottom = 0, backed = 0;
  bool any = false;
  for (int i = 0; i < v.LayersCount(); ++i) {
    TIELayer* l = v.GetLayer(i);
    TIEBitmap* b = l->Bitmap();
    if (!b) continue;
    backed += double(b->Width()) * double(b->Height());
    const double x1 = l->PosXD(), y1 = l->PosYD(), x2 = x1 + l->WidthD(), y2 = y1 + l->HeightD();
    left = any ? std::min(left, x1) : x1;
    top = any ? std::min(top, y1) : y1;
    right = any ? std::max(right, x2) : x2;
    bottom = any ? std::max(bottom, y2) : y2;
    any = true;
  }
  if (!any) return true;
  const double w = right - left, h = bottom - top;
  if (!(w < INT32_MAX && h < INT32_MAX)) return false;
  double limit = std::max(double(kIEDecodeAlwaysAllowedPixels), kSpreadFactor * backed);
  const int64_t maxPixels = IEGlobalSettings().MaxDecodePixels;
  if (maxPixels > 0) limit = std::min(limit, double(maxPixels));
  return w * h <= limit;
}

// The loader and saver TIEIO calls for ftLYR.
bool LoadIntoIO(TIEIO& io, TStream& stream, bool append) {
  TIOParams& params = io.Params();
  TIEBitmap* target = io.IEBitmap();
  auto* view = dynamic_cast<TIEView*>(io.AttachedIEView());
  if (params.IEN_GetThumbnail() && target) {
    const int64_t start = stream.Position();
    TIELayerFileHeader h;
    if (IENReadHeader(stream, h)) {
      stream.Seek(start, soBeginning);
      if (IENLoadThumbnail(stream, *target) && target->Width() > 1) {
        ApplyHeaderToParams(params, h);
        params.SetFileType(ftLYR);
        target->Changed();
        return true;
      }
    }
    stream.Seek(start, soBeginning);
  }
  TIEProgressEvent progress = [&io](void* sender, int per) { io.ReportProgress(sender, per); };
  TIEFailure why;
  // The reason of a failure, and the warning of a layer loaded only in part, reach the caller.
  const auto report = [&](bool ok) {
    if (!why.Warning.empty()) io.ReportWarning(why.Warning);
    if (!ok)
      io.ReportFailure(why.Failed() ? why.Kind : TIEFailureKind::Corrupt,
                       why.Message.empty() ? "the layer file is damaged" : why.Message);
    return ok;
  };
  if (view) return report(LoadLayers(*view, stream, append, progress, &io, &params, why));
  if (!target)
    return io.ReportFailure(TIEFailureKind::Corrupt, "there is no picture to load the layer file into");

  const int64_t start = stream.Position();
  TIELayerFileHeader h;
  if (!IENReadHeader(stream, h))
    return io.ReportFailure(TIEFailureKind::Corrupt, "the layer file header is damaged");
  ApplyHeaderToParams(params, h);
  params.SetFileType(ftLYR);
  stream.Seek(start, soBeginning);
  TIEView temp;
  const bool ok = LoadLayers(temp, stream, false, progress, &io, nullptr, why);
  if (!MergedSizeJustified(temp))
    return ok ? io.ReportFailure(TIEFailureKind::OverBudget,
                                 "the layers spread over an area far larger than their pixels")
              : report(false);
  temp.LayersMergeAll(true);
  TIEBitmap* merged = temp.GetLayer(0)->Bitmap();
  if (merged && !merged->IsEmpty()) merged->MoveStoreTo(*target);
  target->Changed();
  return report(ok);
}

bool SaveFromIO(TIEIO& io, TStream& stream, bool selectedOnly) {
  TIOParams& params = io.Params();
  const int32_t version =
      params.IEN_SaveAsVersion() >= kIENMinSaveVersion ? params.IEN_SaveAsVersion() : kIENVersion;
  TIEProgressEvent progress = [&io](void* sender, int per) { io.ReportProgress(sender, per); };
  if (auto* view = dynamic_cast<TIEView*>(io.AttachedIEView())) {
    SaveLayers(*view, stream, params.IEN_Compression(), version, progress, &io, true, false,
               !params.IEN_StoreBackground(), selectedOnly, params);
    return true;
  }
  TIEBitmap* bmp = io.IEBitmap();
  if (!bmp || bmp->IsEmpty()) return false;
  // A bare bitmap travels as the only layer of a short-lived view.
  TIEView temp;
  temp.GetLayer(0)->Bitmap()->AssignEx(bmp, false);
  temp.BitmapChange();
  SaveLayers(temp, stream, params.IEN_Compression(), version, progress, &io, true, false,
             !params.IEN_StoreBackground(), selectedOnly, params);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public entry points

int64_t SaveRawToBufferOrStream(TIEBitmap& bitmap, std::vector<uint8_t>* buffer, TStream* stream) {
  if (stream) {
    const int64_t start = stream->Position();
    WriteRawRecord(bitmap, *stream);
    return stream->Position() - start;
  }
  if (!buffer) return 0;
  TMemoryStream ms;
  WriteRawRecord(bitmap, ms);
  buffer->insert(buffer->end(), ms.Memory(), ms.Memory() + ms.Size());
  return ms.Size();
}

bool LoadRawFromBufferOrStream(TIEBitmap& bitmap, const uint8_t* buffer, int64_t length, TStream* stream) {
  try {
    if (buffer) {
      TMemoryStream ms(buffer, std::max<int64_t>(0, length));
      TFieldReader r(ms, ms.Size());
      return ReadRawRecord(bitmap, r);
    }
    if (!stream) return false;
    TFieldReader r(*stream, stream->Size());
    return ReadRawRecord(bitmap, r);
  } catch (const TShortRead&) {
    return false;
  }
}

int32_t IENResolveCompression(int32_t compression, TIEBitmap* bitmap) {
  if (compression == ftTIFF || compression == kIENJpegFallbackBase + ftTIFF) return kIENCompressZlib;
  if ((compression == ftPNG || compression == kIENJpegFallbackBase + ftPNG) &&
      IEGlobalSettings().PNGEngine == ieenWIC)
    return kIENCompressZlib;
  if (compression >= kIENJpegFallbackBase) {
    if (!bitmap || !HasRealAlpha(*bitmap)) return ftJPEG;
    compression -= kIENJpegFallbackBase;
  }
  // Values the format does not know, and layer files inside layer files, go as zlib records.
  if (compression < kIENCompressRaw || compression == ftLYR) return kIENCompressZlib;
  return compression;
}

void LayerSaveToStream(TIELayer& layer, TStream& stream, bool metaOnly, int32_t compressionFormat,
                       int32_t ienVersion) {
  const int64_t start = stream.Position();
  TFieldWriter w;
  WriteCommonBlock(w, layer, ienVersion);
  if (auto* image = dynamic_cast<TIEImageLayer*>(&layer)) {
    uint8_t magnify[24] = {};
    magnify[0] = image->Magnify.Enabled ? 1 : 0;
    uint64_t u;
    std::memcpy(&u, &image->Magnify.Rate, 8);
    for (int i = 0; i < 8; ++i) magnify[8 + i] = static_cast<uint8_t>(u >> (8 * i));
    magnify[16] = image->Magnify.Style;
    magnify[17] = image->Magnify.Source;
    w.Bytes(magnify, sizeof(magnify));
    w.U8(static_cast<uint8_t>(image->ResampleFilter()));
    w.Bool(image->UseResampleFilter());
    WriteImagePixels(w, stream, *image, metaOnly, compressionFormat);
  } else {
    w.Flush(stream);
  }
  const int64_t size = stream.Position() - start;
  WriteI32At(stream, start, size);
  layer.LayerSize = static_cast<int32_t>(size);
}

bool LayerLoadFromStream(TIELayer& layer, TStream& stream) {
  TIEFailure why;
  return ReadLayerRecord(layer, stream, why);
}

bool IENReadHeader(TStream& stream, TIELayerFileHeader& header) {
  const int64_t start = stream.Position();
  TFieldReader r(stream, stream.Size());
  try {
    char magic[sizeof(kLayerMagic)];
    r.Bytes(magic, sizeof(magic));
    TIELayerFileHeader h;
    h.Version = r.I32();
    h.Compression = r.I32();
    h.Count = r.I32();
    if (std::memcmp(magic, kLayerMagic, sizeof(magic)) != 0 || h.Version <= 0 || h.Count < 0) {
      stream.Seek(start, soBeginning);
      return false;
    }
    if (h.Version >= 7000) {
      h.Width = r.I32();
      h.Height = r.I32();
      h.Description = r.Str();
    }
    if (h.Version >= 8002) h.HasLayer0 = r.Bool();
    if (h.Version >= 7003) {
      h.HasThumbnail = r.Bool();
      if (h.HasThumbnail) {
        const int32_t size = r.I32();
        if (size < 4) throw TShortRead{};
        h.ThumbnailPos = r.Position();
        h.ThumbnailLen = size - 4;
        r.Skip(h.ThumbnailLen);
      }
    }
    h.LayersPos = r.Position();
    header = std::move(h);
    return true;
  } catch (const TShortRead&) {
    stream.Seek(start, soBeginning);
    return false;
  }
}

void LayersSaveToStream(TIEView& view, TStream& stream, int32_t compressionFormat, int32_t ienVersion,
                        TIEProgressEvent progressEvent, void* progressSender, bool saveThumbnail,
                        bool excludeImageLayers, bool excludeLayer0, bool selectedOnly) {
  SaveLayers(view, stream, compressionFormat, ienVersion, progressEvent, progressSender, saveThumbnail,
             excludeImageLayers, excludeLayer0, selectedOnly, view.IO()->Params());
}

bool LayersLoadFromStream(TIEView& view, TStream& stream, bool append, TIEProgressEvent progressEvent,
                          void* progressSender) {
  TIEFailure why;
  return LoadLayers(view, stream, append, progressEvent, progressSender, nullptr, why);
}

bool IENLoadThumbnail(TStream& stream, TIEBitmap& dest) {
  const int64_t start = stream.Position();
  TIELayerFileHeader h;
  if (!IENReadHeader(stream, h)) return false;
  stream.Seek(start, soBeginning);
  if (!h.HasThumbnail || h.ThumbnailLen <= 0) return false;
  TWindowReadStream window(stream, h.ThumbnailPos, h.ThumbnailLen);
  TIEIO io;
  io.SetAttachedIEBitmap(&dest);
  bool ok = false;
  try {
    ok = io.LoadFromStream(window, h.Version < 9030 ? ftPNG : ftJPEG);
  } catch (const std::exception&) {
    ok = false;
  }
  stream.Seek(start, soBeginning);
  return ok && !dest.IsEmpty();
}

bool IEReadLayerFileIntoIO(TIEIO& io, TStream& stream, bool append) { return LoadIntoIO(io, stream, append); }

bool IEWriteLayerFileFromIO(TIEIO& io, TStream& stream, bool selectedOnly) {
  return SaveFromIO(io, stream, selectedOnly);
}

bool IESaveLayersFile(TIEView& view, const std::string& fileName, int32_t compression) {
  TIEIO* io = view.IO();
  io->Params().SetIEN_Compression(compression);
  return io->SaveToFileIEN(fileName, false);
}

bool IELoadLayersFileMerged(const std::string& fileName, TIEBitmap& dest) {
  TIEIO io;
  io.SetAttachedIEBitmap(&dest);
  return io.LoadFromFileIEN(fileName, false);
}

bool IEListLayersFile(const std::string& fileName, TIELayerFileListing& listing) {
  TFileStream fs(fileName, fmOpenRead);
  if (!IENReadHeader(fs, listing.Header)) return false;
  fs.Seek(0, soBeginning);
  TIEView view;
  const bool ok = LayersLoadFromStream(view, fs, false);
  listing.Layers.clear();
  for (int i = 0; i < view.LayersCount(); ++i) {
    TIELayer* l = view.GetLayer(i);
    TIELayerFileEntry e;
    e.Name = l->Name();
    e.Kind = l->Kind();
    e.PosX = l->PosX();
    e.PosY = l->PosY();
    e.Operation = l->Operation();
    e.Visible = l->Visible();
    e.Locked = l->Locked();
    e.Transparency = l->Transparency();
    e.Opacity = l->Opacity();
    if (TIEBitmap* b = l->Bitmap()) {
      e.Width = b->Width();
      e.Height = b->Height();
      e.PixelFormat = b->PixelFormat();
      e.ChannelOffset = {b->ChannelOffset(iecRed), b->ChannelOffset(iecGreen), b->ChannelOffset(iecBlue)};
      e.HasAlpha = b->AlphaChannelOpt() != nullptr || AlphaInPixels(*b);
    }
    listing.Layers.push_back(std::move(e));
  }
  return ok;
}

const char* IERenderOperationName(TIERenderOperation op) {
  static const char* const kNames[kIERenderOperationCount] = {
      "ielNormal",
      "ielAdd",
      "ielSub",
      "ielDiv",
      "ielMul",
      "ielOR",
      "ielAND",
      "ielXOR",
      "ielMAX",
      "ielMIN",
      "ielAverage",
      "ielScreen",
      "ielNegation",
      "ielExclusion",
      "ielOverlay",
      "ielHardLight",
      "ielSoftLight",
      "ielXFader",
      "ielColorEdge",
      "ielColorBurn",
      "ielInverseColorDodge",
      "ielInverseColorBurn",
      "ielSoftDodge",
      "ielSoftBurn",
      "ielReflect",
      "ielGlow",
      "ielFreeze",
      "ielEat",
      "ielSubtractive",
      "ielInterpolation",
      "ielStamp",
      "ielRed",
      "ielGreen",
      "ielBlue",
      "ielHue",
      "ielSaturation",
      "ielColor",
      "ielLuminosity",
      "ielStereoBW",
      "ielStereoColor",
      "ielStereoColorDubois",
      "ielStereoEven",
      "ielStereoOdd",
      "ielLuminosity2",
      "ielStereoRedGreen",
  };
  return op < kIERenderOperationCount ? kNames[op] : "?";
}
