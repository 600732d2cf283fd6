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
#include "io/iebyteorder.h"
#include "io/iedecodeguard.h"
#include "platform/ieglobalsettings.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Header structures

using iebyte::LE16;
using iebyte::LE32;
using iebyte::PutLE16;
using iebyte::PutLE32;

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

// A 256-entry colour table: indices beyond the file's palette read as black instead of past it.
using ColorTable = std::array<TRGB, 256>;

// ---------------------------------------------------------------------------------------------
// Reader

// What the headers say, gathered before any pixel is decoded.
struct BmpHeaders {
  int64_t start = 0;  // stream position of the file header (of the information header without one)
  int64_t streamSize = 0;
  int64_t blockSize = 0;  // bytes that belong to the image, 0 or less when unknown
  uint32_t offBits = 0;   // offset of the pixel data from start, 0 when the file gives none
  uint32_t headerSize = 0;
  InfoHeader info;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool masksInHeader = false;
  bool ignoreAlpha = false;
  bool noNative32 = false;  // 32-bit bit fields after a 40-byte header carry no alpha
  int width = 0, height = 0;
  bool topDown = false;

  int BitCount() const { return info.bitCount; }
  bool Rle() const {
    return (info.bitCount == 8 && info.compression == 1) || (info.bitCount == 4 && info.compression == 2);
  }
};

// The decoding state shared by the row decoders.
struct Reader {
  TStream& fs;
  TIEBitmap* bitmap;
  TIOParams& params;
  TProgressRec& progress;
  const BmpHeaders& h;
  TIEPixelFormat pf = ie24RGB;
  bool native = false;
  int lastPer = -1;
  ColorTable table{};
  int paletteCount = 0;
  int64_t rowLen = 0;           // bytes of one stored row, padding included
  std::vector<uint8_t> rowBuf;  // one stored row
  int rowsPresent = 0;          // stored rows of which the file holds at least one byte
  // The stored rows to decode, [firstStored, endStored), and the picture row that is the bitmap's
  // first: the whole picture, or one band of it.
  int firstStored = 0, endStored = 0;
  int bandTop = 0;

  int Width() const { return h.width; }
  int Height() const { return h.height; }
  int BitmapRow(int k) const { return (h.topDown ? k : h.height - 1 - k) - bandTop; }
  uint8_t* Row(int k) { return bitmap->Scanline(BitmapRow(k)); }
  uint8_t* AlphaRow(TIEBitmap* alpha, int k) const { return alpha ? alpha->Scanline(BitmapRow(k)) : nullptr; }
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

// A field of `width` bits scaled to 0..255: wider fields keep their top 8 bits, narrower ones repeat
// their bits downwards (5 bits: v << 3 | v >> 2), so that a full field reads as 255 as in every
// other reader.
uint8_t ScaleToByte(uint32_t v, int width) {
  if (width <= 0) return 0;
  if (width >= 8) return static_cast<uint8_t>(v >> (width - 8));
  uint32_t out = v << (8 - width);
  for (int filled = width; filled < 8; filled += width) out |= (v << (8 - width)) >> filled;
  return static_cast<uint8_t>(out);
}

// One colour field of a bit-field pixel as a byte (0 when the mask is empty).
struct FieldReader {
  uint32_t mask = 0;
  MaskShape shape;
  explicit FieldReader(uint32_t m = 0) : mask(m), shape(ShapeOf(m)) {}
  uint8_t operator()(uint32_t px) const {
    return mask ? ScaleToByte((px & mask) >> shape.shift, shape.width) : 0;
  }
};

// The 14-byte file header: signature, file size, offset of the pixel data.
bool ReadFileHeader(TStream& fs, BmpHeaders& h, TProgressRec& progress, bool noFileHeader) {
  if (noFileHeader) {
    h.blockSize = h.blockSize > 0 ? h.blockSize : std::min<int64_t>(h.streamSize - h.start, UINT32_MAX);
    return true;
  }
  uint8_t fh[kFileHeaderSize];
  if (ReadSome(fs, fh, kFileHeaderSize) != kFileHeaderSize) {
    progress.Fail(TIEFailureKind::CutShort, "the BMP file is cut short inside its 14-byte file header");
    return false;
  }
  const uint32_t bfSize = LE32(fh + 2);
  h.offBits = LE32(fh + 10);
  if (bfSize > 0 && h.blockSize <= 0) h.blockSize = bfSize;
  if (LE16(fh) != kBM) {
    progress.Fail(TIEFailureKind::Corrupt, "the file does not start with the BMP signature \"BM\"");
    return false;
  }
  return true;
}

TIOBMPVersion VersionOfHeaderSize(uint32_t size) {
  switch (size) {
    case 12:
      return ioBMP_BMOS2V1;
    case 40:
      return ioBMP_BM3;
    case 56:
      return ioBMP_V3;
    case 64:
      return ioBMP_BMOS2V2;
    case 108:
      return ioBMP_V4;
    case 124:
      return ioBMP_V5;
    default:
      return ioBMP_BM;
  }
}

// The information header, recognised by its size; the colour masks when it carries them.
bool ReadInfoHeader(TStream& fs, BmpHeaders& h, TIOParams& params, TProgressRec& progress) {
  const int64_t infoPos = fs.Position();
  uint8_t sizeBuf[4];
  if (ReadSome(fs, sizeBuf, 4) != 4) {
    progress.Fail(TIEFailureKind::CutShort, "the BMP file is cut short before its information header");
    return false;
  }
  h.headerSize = LE32(sizeBuf);
  if (static_cast<int64_t>(h.headerSize) > h.streamSize) {
    // A header of a size the format defines in a file too short for it is cut short; any other
    // size is damage.
    const uint32_t size = h.headerSize;
    const bool known = size == 12 || size == 40 || size == 56 || size == 64 || size == 108 || size == 124;
    progress.Fail(
        known ? TIEFailureKind::CutShort : TIEFailureKind::Corrupt,
        known ? "the BMP file is cut short inside its " + std::to_string(size) + "-byte information header"
              : "the BMP information header declares " + std::to_string(size) +
                    " bytes, more than the whole file");
    return false;
  }
  fs.Seek(infoPos, soBeginning);
  params.FreeColorMap();
  const auto cutShort = [&] {
    progress.Fail(TIEFailureKind::CutShort, "the BMP file is cut short inside its " +
                                                std::to_string(h.headerSize) + "-byte information header");
    return false;
  };
  if (h.headerSize == 12) {
    uint8_t b[12];
    if (ReadSome(fs, b, 12) != 12) return cutShort();
    h.info.size = 12;
    h.info.width = LE16(b + 4);
    h.info.height = LE16(b + 6);
    h.info.planes = LE16(b + 8);
    h.info.bitCount = LE16(b + 10);
    params.SetBMP_Version(ioBMP_BMOS2V1);
    return true;
  }
  // Known sizes are read whole; any other size is read into a zeroed 64-byte area (bytes beyond
  // 64 skipped) and taken as the 40-byte layout.
  const uint32_t size = h.headerSize;
  const bool known = size == 40 || size == 56 || size == 64 || size == 108 || size == 124;
  std::vector<uint8_t> b(std::max<size_t>(known ? size : 64, 64), 0);
  const int64_t want = known ? size : std::min<uint32_t>(size, 64);
  if (ReadSome(fs, b.data(), want) != want) return cutShort();
  if (!known && size > 64) fs.Seek(infoPos + size, soBeginning);
  h.info = ParseInfo40(b.data());
  params.SetBMP_Version(VersionOfHeaderSize(size));
  // The 56-, 108- and 124-byte headers carry their masks. So do the in-between sizes that
  // extended the 40-byte layout the same way (52 bytes: colour masks; 56 and up: alpha too);
  // reading those masks from after the header would take palette or pixel bytes for them.
  const bool v3layout = size == 56 || size == 108 || size == 124 || (!known && size >= 52);
  if (v3layout && h.info.compression == 3) {
    h.masksInHeader = true;
    h.masks[0] = LE32(&b[40]);
    h.masks[1] = LE32(&b[44]);
    h.masks[2] = LE32(&b[48]);
    h.masks[3] = size >= 56 ? LE32(&b[52]) : 0;
  }
  return true;
}

// Pels per metre to dots per inch; the core header has none.
void ReadResolution(const BmpHeaders& h, TIOParams& params) {
  if (h.headerSize == 12)
    params.UpdateDpi(dpiResetToDefault);
  else
    params.UpdateDpi(h.info.xPelsPerMeter / 100.0 * 2.54, h.info.yPelsPerMeter / 100.0 * 2.54);
}

// Bit fields that follow a 40-byte (or OS/2, or other) header: red, green, blue; no alpha.
void ReadMasksAfterHeader(TStream& fs, BmpHeaders& h) {
  if (h.info.compression != 3 || h.masksInHeader) return;
  if (h.BitCount() != 16 && h.BitCount() != 32) return;
  uint8_t m[12];
  if (ReadSome(fs, m, 12) == 12) {
    h.masks[0] = LE32(m);
    h.masks[1] = LE32(m + 4);
    h.masks[2] = LE32(m + 8);
  }
  if (h.BitCount() == 32) {
    h.masks[3] = 0;
    h.ignoreAlpha = true;
    h.noNative32 = true;
  }
}

void ReadPaletteEntries(TStream& fs, TIOParams& params, int count, int entrySize) {
  std::vector<uint8_t> raw(static_cast<size_t>(count) * entrySize);
  const int64_t got = ReadSome(fs, raw.data(), static_cast<int64_t>(raw.size()));
  params.InitColorMap(count);
  TRGB* map = params.ColorMap();
  // A palette cut short by the end of the file keeps black entries.
  for (int i = 0; i < count && (i + 1) * entrySize <= got; ++i)
    map[i] = TRGB{raw[i * entrySize], raw[i * entrySize + 1], raw[i * entrySize + 2]};
}

// The colour table of pictures of 8 bits or less: 3-byte entries after the core header, 4-byte
// entries (as many as the header says are used, else 2^bitcount) after the others.
void ReadColorTable(TStream& fs, const BmpHeaders& h, TIOParams& params) {
  if (h.BitCount() > 8) return;
  if (h.headerSize == 12) return ReadPaletteEntries(fs, params, 1 << h.BitCount(), 3);
  int count = h.info.clrUsed > 256 ? 0 : static_cast<int>(h.info.clrUsed);
  if (count == 0) count = 1 << h.BitCount();
  ReadPaletteEntries(fs, params, count, 4);
}

// Width and height; a negative height means the rows are stored top first.
bool ApplySizeRule(BmpHeaders& h, TIOParams& params, TProgressRec& progress) {
  if (h.info.width < 0 || h.info.height == INT32_MIN) {
    progress.Fail(TIEFailureKind::Corrupt, "the BMP declares an impossible size of " +
                                               std::to_string(h.info.width) + " x " +
                                               std::to_string(h.info.height) + " pixels");
    return false;
  }
  h.topDown = h.info.height < 0;
  h.width = h.info.width;
  h.height = h.topDown ? -h.info.height : h.info.height;
  params.SetWidth(h.width);
  params.SetHeight(h.height);
  params.SetOriginalWidth(h.width);
  params.SetOriginalHeight(h.height);
  return true;
}

bool CheckBitCount(const BmpHeaders& h, TIOParams& params, TProgressRec& progress) {
  if (h.BitCount() > 32) {
    progress.Fail(TIEFailureKind::Corrupt, "the BMP declares " + std::to_string(h.BitCount()) +
                                               " bits per pixel; the format has at most 32");
    return false;
  }
  params.SetImageCount(1);
  if (h.info.compression == 0 || h.info.compression == 3)
    params.SetBMP_Compression(ioBMP_UNCOMPRESSED);
  else if (h.info.compression == 1 || h.info.compression == 2)
    params.SetBMP_Compression(ioBMP_RLE);
  return true;
}

// Moves to the pixel data and answers how many bytes of it belong to the picture.
int64_t LocatePixelData(TStream& fs, const BmpHeaders& h) {
  if (h.offBits != 0) fs.Seek(h.start + h.offBits, soBeginning);
  const int64_t dataPos = fs.Position();
  int64_t size = h.blockSize > 0 ? h.blockSize - (dataPos - h.start) : h.info.imageSize;
  // Never more than the stream holds, whatever the headers claim.
  size = std::min(size, h.streamSize - dataPos);
  if (size <= 0) size = h.streamSize - dataPos;
  return size;
}

bool IsGreyMask(const uint32_t* masks) {
  return masks[0] == 0xFFFFFFFF || masks[1] == 0xFFFFFFFF || masks[2] == 0xFFFFFFFF;
}

TIEPixelFormat ChoosePixelFormat(const BmpHeaders& h, bool native) {
  switch (h.BitCount()) {
    case 1:
      return ie1g;
    case 4:
    case 8:
      return native ? ie8p : ie24RGB;
    case 16:
      return native && IsGreyMask(h.masks) ? ie16g : ie24RGB;
    case 32:
      return native && !h.noNative32 ? ie32RGB : ie24RGB;
    default:
      return ie24RGB;
  }
}

void SetSampleParams(int bitCount, TIOParams& params) {
  switch (bitCount) {
    case 1:
    case 4:
    case 8:
      params.SetBitsPerSample(bitCount), params.SetSamplesPerPixel(1);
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
}

// The depth and compression pairs this reader decodes; anything else fails with the variant named.
bool CheckDecodable(const BmpHeaders& h, TProgressRec& progress) {
  const int bits = h.BitCount();
  const uint32_t c = h.info.compression;
  const auto unsupported = [&](const std::string& what) {
    progress.Fail(TIEFailureKind::Unsupported, what + " is not supported");
    return false;
  };
  if (c == 4) return unsupported("a BMP holding a JPEG picture (compression 4)");
  if (c == 5) return unsupported("a BMP holding a PNG picture (compression 5)");
  switch (bits) {
    case 1:
      if (c != 0) return unsupported("a 1-bit BMP with compression " + std::to_string(c));
      return true;
    case 4:
    case 8:
      if (c != 0 && !h.Rle())
        return unsupported("a " + std::to_string(bits) + "-bit BMP with compression " + std::to_string(c));
      return true;
    case 16:
    case 32:
      if (c != 0 && c != 3)
        return unsupported("a " + std::to_string(bits) + "-bit BMP with compression " + std::to_string(c));
      return true;
    case 24:
      return true;
    default:
      return unsupported("a BMP with " + std::to_string(bits) + " bits per pixel");
  }
}

// Rows the file does not hold are cleared rather than left with whatever memory had.
void ClearRowsFrom(Reader& r, int k) {
  for (; k < r.endStored; ++k) std::memset(r.Row(k), 0, static_cast<size_t>(r.bitmap->RowLen()));
}

// Reads the next stored row into dst (rowLen bytes); a short read zeroes what is missing and
// answers false.
bool ReadStoredRow(Reader& r, uint8_t* dst) {
  const int64_t got = ReadSome(r.fs, dst, r.rowLen);
  if (got > 0) ++r.rowsPresent;
  if (got < r.rowLen) {
    const int64_t have = std::max<int64_t>(got, 0);
    std::memset(dst + have, 0, static_cast<size_t>(r.rowLen - have));
    return false;
  }
  return true;
}

// Runs convert(k, storedRow) for every stored row with progress; stops on a stop request, or at
// the end of the data with the rows left cleared.
template <typename Convert>
void ForEachStoredRow(Reader& r, Convert&& convert) {
  r.rowBuf.resize(static_cast<size_t>(r.rowLen));
  for (int k = r.firstStored; k < r.endStored; ++k) {
    if (!r.Step(k)) return;
    const bool full = ReadStoredRow(r, r.rowBuf.data());
    convert(k, r.rowBuf.data());
    if (!full) return ClearRowsFrom(r, k + 1);
  }
}

// Rows whose stored bytes are the bitmap's own layout (1 and 24 bits): read straight into the
// bitmap when its rows are long enough for the padding, else through the row buffer. Stored rows
// that follow one another in the bitmap's memory too (a memory store keeps the bottom row first,
// as a bottom-up file stores them) are read in one piece of up to 4 MB: one system call instead
// of one a row. A temporary-file store maps one row at a time (asking for the next row gives the
// previous one back), so its rows are read one by one.
void CopyStoredRows(Reader& r, int64_t bytesPerRow) {
  if (r.bitmap->RowLen() < r.rowLen || r.bitmap->Location() == ieFile) {
    ForEachStoredRow(
        r, [&](int k, const uint8_t* src) { std::memcpy(r.Row(k), src, static_cast<size_t>(bytesPerRow)); });
    return;
  }
  constexpr int64_t kRunBytes = int64_t(4) << 20;
  for (int k = r.firstStored; k < r.endStored;) {
    if (!r.Step(k)) return;
    uint8_t* first = r.Row(k);
    int n = 1;
    while (k + n < r.endStored && (n + 1) * r.rowLen <= kRunBytes && r.Row(k + n) == first + n * r.rowLen) {
      if (!r.Step(k + n)) return;
      ++n;
    }
    const int64_t want = n * r.rowLen;
    const int64_t got = std::max<int64_t>(ReadSome(r.fs, first, want), 0);
    // A row of which the file holds at least one byte is present; what is missing reads as zeros.
    r.rowsPresent += static_cast<int>((got + r.rowLen - 1) / r.rowLen);
    if (got < want) {
      std::memset(first + got, 0, static_cast<size_t>(want - got));
      return ClearRowsFrom(r, k + n);
    }
    k += n;
  }
}

// A 2-entry palette that is not black, white: inverted bits for white, black; colours otherwise.
void ApplyTwoColourPalette(Reader& r) {
  if (r.params.ColorMapCount() != 2) return;
  const TRGB c0 = r.params.ColorMap()[0], c1 = r.params.ColorMap()[1];
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  TIEBitmap* bitmap = r.bitmap;
  if (c0 == white && c1 == black) {
    for (int y = 0; y < r.Height(); ++y) {
      uint8_t* p = bitmap->Scanline(y);
      for (int64_t i = 0; i < bitmap->RowLen(); ++i) p[i] = uint8_t(~p[i]);
    }
  } else if (!r.native && !(c0 == black && c1 == white)) {
    TIEBitmap rgb(r.Width(), r.Height(), ie24RGB);
    if (rgb.IsEmpty())
      return r.progress.Fail(TIEFailureKind::SystemError,
                             "not enough memory for the colours of the 1-bit BMP");
    for (int y = 0; y < r.Height(); ++y) {
      const uint8_t* s = bitmap->Scanline(y);
      auto* d = reinterpret_cast<TRGB*>(rgb.Scanline(y));
      for (int x = 0; x < r.Width(); ++x) d[x] = ((s[x >> 3] >> (7 - (x & 7))) & 1) ? c1 : c0;
    }
    bitmap->Assign(&rgb);
  }
}

void DecodeMonochrome(Reader& r) {
  CopyStoredRows(r, (int64_t(r.Width()) + 7) / 8);
  ApplyTwoColourPalette(r);
}

// With the native format the bitmap palette receives the file palette (16 or 256 entries).
void InstallNativePalette(Reader& r) {
  if (!r.native) return;
  const size_t entries = r.h.BitCount() == 4 ? 16 : 256;
  r.bitmap->Palette().assign(entries, TRGB{0, 0, 0});
  for (int i = 0; i < r.paletteCount && i < static_cast<int>(entries); ++i)
    r.bitmap->Palette()[i] = r.table[i];
  r.bitmap->SetPaletteUsed(static_cast<int>(entries));
}

void DecodeIndexedRows(Reader& r) {
  const bool four = r.h.BitCount() == 4;
  const int width = r.Width();
  ForEachStoredRow(r, [&](int k, const uint8_t* src) {
    uint8_t* dst = r.Row(k);
    const auto index = [&](int x) -> int {
      return four ? ((x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4)) : src[x];
    };
    if (r.native) {
      for (int x = 0; x < width; ++x) dst[x] = static_cast<uint8_t>(index(x));
    } else {
      auto* d = reinterpret_cast<TRGB*>(dst);
      for (int x = 0; x < width; ++x) d[x] = r.table[index(x)];
    }
  });
}

// RLE4 and RLE8 codes. Answers true when the codes reached the end of the picture (end of bitmap,
// or past the last row), false when the data ended first.
bool DecodeRLE(Reader& r, const uint8_t* data, int64_t size) {
  const bool rle4 = r.h.BitCount() == 4;
  const int w = r.Width(), h = r.Height();
  // x and k stop at the width and the height: every position beyond them behaves alike (nothing
  // is drawn, the 4-bit decoder uses the last row), and a hostile file cannot run them past the
  // range of int with deltas and runs that never end a line.
  int x = 0, k = 0;
  int64_t i = 0;
  // The 8-bit decoder stops at the end of the picture, so its current row always exists; it is
  // looked up when the row changes rather than for every pixel.
  uint8_t* row8 = rle4 ? nullptr : r.Row(0);
  auto put8 = [&](const uint8_t* indices, int n) {
    n = std::min(n, w - x);
    if (r.native) {
      std::memcpy(row8 + x, indices, static_cast<size_t>(n));
    } else {
      auto* px = reinterpret_cast<TRGB*>(row8) + x;
      for (int m = 0; m < n; ++m) px[m] = r.table[indices[m]];
    }
  };
  auto fill8 = [&](uint8_t index, int n) {
    n = std::min(n, w - x);
    if (r.native) {
      std::memset(row8 + x, index, static_cast<size_t>(n));
    } else {
      auto* px = reinterpret_cast<TRGB*>(row8) + x;
      std::fill(px, px + n, r.table[index]);
    }
  };
  // One pixel of the 4-bit decoder, which clamps a row outside the picture to the nearest row and
  // drops indices beyond the palette without advancing. A run that crosses the row end is clipped
  // there: some writers put the row's padding into the last run, and those pixels belong to no row
  // (so a run's loop may stop at the row end).
  auto emit4 = [&](int index) {
    if (index >= r.paletteCount) return;
    if (x < w) {
      uint8_t* row = r.Row(std::clamp(k, 0, h - 1));
      if (r.native)
        row[x] = static_cast<uint8_t>(index);
      else
        reinterpret_cast<TRGB*>(row)[x] = r.table[index];
    }
    x = std::min(x + 1, w);
  };
  while (i + 1 < size) {
    const int b0 = data[i], b1 = data[i + 1];
    i += 2;
    if (b0 > 0) {  // encoded run
      if (rle4) {
        for (int n = 0; n < b0 && x < w; ++n) emit4((n & 1) ? (b1 & 0x0F) : (b1 >> 4));
      } else {
        fill8(static_cast<uint8_t>(b1), b0);
        x = std::min(x + b0, w);
      }
      continue;
    }
    if (b1 == 0) {  // end of line
      ++k;
      x = 0;
      if (k >= h) return true;
      if (!r.Step(k)) return true;
      if (!rle4) row8 = r.Row(k);
    } else if (b1 == 1) {  // end of bitmap
      return true;
    } else if (b1 == 2) {  // delta: dx pixels right, dy rows on
      if (i + 1 >= size) return false;
      x = std::min(x + data[i], w);
      k = std::min(k + data[i + 1], h);
      i += 2;
      if (!rle4) {
        if (k >= h) return true;
        row8 = r.Row(k);
      }
    } else {  // absolute run, padded to an even number of bytes
      const int n = b1;
      const int64_t bytes = rle4 ? (n + 1) / 2 : n;
      // The block may end inside the run: the pixels it holds are drawn, then the data has ended.
      const int have = static_cast<int>(std::min<int64_t>(n, rle4 ? (size - i) * 2 : size - i));
      if (rle4) {
        for (int m = 0; m < have && x < w; ++m)
          emit4((m & 1) ? (data[i + m / 2] & 0x0F) : (data[i + m / 2] >> 4));
      } else {
        put8(data + i, have);
        x = std::min(x + have, w);
      }
      if (have < n) return false;
      i += bytes + (bytes & 1);
    }
  }
  return false;
}

void DecodeRleData(Reader& r, int64_t compressedSize) {
  // Everything the codes skip stays index 0 / black.
  ClearRowsFrom(r, 0);
  std::vector<uint8_t> data(static_cast<size_t>(std::max<int64_t>(compressedSize, 0)));
  const int64_t got = ReadSome(r.fs, data.data(), static_cast<int64_t>(data.size()));
  if (got <= 0) {
    r.progress.Fail(TIEFailureKind::CutShort, "the BMP file is cut short: it ends before its RLE data");
    return;
  }
  r.rowsPresent = r.Height();
  if (!DecodeRLE(r, data.data(), got) && !r.progress.Aborted())
    r.progress.Warn("the BMP file is cut short inside its RLE data; the rest of the picture is black");
}

void DecodePaletted(Reader& r, int64_t compressedSize) {
  InstallNativePalette(r);
  if (r.h.Rle())
    DecodeRleData(r, compressedSize);
  else
    DecodeIndexedRows(r);
}

// 16-bit pixels: 5-5-5 without bit fields, else the masks; a 32-bit mask means grey. An alpha mask
// (A1R5G5B5, A4R4G4B4 in V4 and V5 headers) fills alpha.
void DecodeSixteenBit(Reader& r, TIEBitmap* alpha) {
  uint32_t masks[4] = {r.h.masks[0], r.h.masks[1], r.h.masks[2], r.h.masks[3]};
  if (r.h.info.compression == 0) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
    masks[3] = 0;
  }
  const bool grey = IsGreyMask(masks);
  const FieldReader red(masks[0]), green(masks[1]), blue(masks[2]), alphaField(masks[3]);
  const int width = r.Width();
  ForEachStoredRow(r, [&](int k, const uint8_t* src) {
    uint8_t* dst = r.Row(k);
    uint8_t* arow = r.AlphaRow(alpha, k);
    for (int x = 0; x < width; ++x) {
      const uint32_t px = LE16(src + 2 * x);
      if (arow) arow[x] = alphaField(px);  // grey pixels keep their alpha field too
      if (grey) {
        if (r.pf == ie16g)
          reinterpret_cast<uint16_t*>(dst)[x] = uint16_t(px);
        else
          reinterpret_cast<TRGB*>(dst)[x] = TRGB{uint8_t(px >> 8), uint8_t(px >> 8), uint8_t(px >> 8)};
        continue;
      }
      reinterpret_cast<TRGB*>(dst)[x] = TRGB{blue(px), green(px), red(px)};
    }
  });
}

void DecodeTwentyFourBit(Reader& r) { CopyStoredRows(r, int64_t(r.Width()) * 3); }

// 32-bit pixels by their masks (a byte each without bit fields). The native format keeps alpha in
// the pixels; otherwise alpha goes to the alpha picture when one is wanted.
void DecodeThirtyTwoBit(Reader& r, TIEBitmap* alpha) {
  uint32_t masks[4] = {r.h.masks[0], r.h.masks[1], r.h.masks[2], r.h.masks[3]};
  if (r.h.info.compression != 3) {
    masks[0] = 0xFF0000;
    masks[1] = 0xFF00;
    masks[2] = 0xFF;
    masks[3] = 0xFF000000;
  }
  const FieldReader red(masks[0]), green(masks[1]), blue(masks[2]), alphaField(masks[3]);
  const bool standard = masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF;
  const bool rgba = r.pf == ie32RGB;
  // The alpha location is set before the pixels are written: setting it changes the fourth bytes.
  if (rgba) r.bitmap->SetAlphaLocation(iaRGBA);
  bool anyAlpha = false;
  const int width = r.Width();
  ForEachStoredRow(r, [&](int k, const uint8_t* src) {
    uint8_t* dst = r.Row(k);
    uint8_t* arow = r.AlphaRow(alpha, k);
    for (int x = 0; x < width; ++x) {
      const uint8_t* s = src + 4 * x;
      const uint32_t px = LE32(s);
      const uint8_t b = standard ? s[0] : blue(px), g = standard ? s[1] : green(px),
                    rr = standard ? s[2] : red(px);
      const uint8_t a = alphaField(px);
      anyAlpha |= a != 0;
      if (rgba) {
        reinterpret_cast<TRGBA*>(dst)[x] = TRGBA{b, g, rr, a};
      } else {
        reinterpret_cast<TRGB*>(dst)[x] = TRGB{b, g, rr};
        if (arow) arow[x] = a;
      }
    }
  });
  // Fourth bytes that are all 0 are padding, not a transparent picture.
  if (rgba && !anyAlpha)
    for (int y = 0; y < r.Height(); ++y) {
      auto* p = reinterpret_cast<TRGBA*>(r.bitmap->Scanline(y));
      for (int x = 0; x < width; ++x) p[x].a = 255;
    }
}

// An alpha picture is kept only when it carries transparency: all 0 means the alpha bytes are
// padding, all 255 means no transparency. Looked at in one piece or band by band.
struct AlphaSeen {
  bool anyNonZero = false, anyNonOpaque = false;
  void Add(TIEBitmap& alpha) {
    for (int y = 0; y < alpha.Height(); ++y) {
      const uint8_t* a = alpha.Scanline(y);
      for (int x = 0; x < alpha.Width(); ++x) {
        anyNonZero |= a[x] != 0;
        anyNonOpaque |= a[x] != 255;
      }
    }
  }
  bool CarriesTransparency() const { return anyNonZero && anyNonOpaque; }
};

bool AlphaCarriesTransparency(TIEBitmap& alpha) {
  AlphaSeen seen;
  seen.Add(alpha);
  return seen.CarriesTransparency();
}

// A picture whose stored rows ran out is partial: it loads with a warning, or fails when not a
// single row is there.
void ReportMissingRows(Reader& r) {
  if (r.progress.Aborted() || r.h.Rle() || r.rowsPresent >= r.Height()) return;
  if (r.rowsPresent == 0)
    return r.progress.Fail(TIEFailureKind::CutShort,
                           "the BMP file is cut short: it ends before its pixel data");
  r.progress.Warn("the BMP file is cut short: it holds " + std::to_string(r.rowsPresent) + " of " +
                  std::to_string(r.Height()) + " rows; the rest of the picture is black");
}

}  // namespace

namespace {

// The headers up to the pixel data, into h and params. False when the file fails or when there is
// nothing to decode (headerOnly, an empty picture); compressedSize receives the bytes of pixel
// data that belong to the picture.
bool ReadHeaders(TStream& fs, BmpHeaders& h, TIOParams& params, TProgressRec& progress, bool noFileHeader,
                 bool headerOnly, int64_t& compressedSize, int64_t& dataPos) {
  h.start = fs.Position();
  h.streamSize = fs.Size();
  if (!ReadFileHeader(fs, h, progress, noFileHeader)) return false;
  if (!ReadInfoHeader(fs, h, params, progress)) return false;
  ReadResolution(h, params);
  ReadMasksAfterHeader(fs, h);
  ReadColorTable(fs, h, params);
  if (!ApplySizeRule(h, params, progress)) return false;
  if (!CheckBitCount(h, params, progress)) return false;
  compressedSize = LocatePixelData(fs, h);
  dataPos = fs.Position();
  SetSampleParams(h.BitCount(), params);
  if (headerOnly || h.width == 0 || h.height == 0) return false;
  return CheckDecodable(h, progress);
}

// The declared size against the decode budget, before anything the size of the picture is made.
bool SizeAllowed(const BmpHeaders& h, int64_t dataPos, TProgressRec& progress) {
  // The densest any BMP can be: RLE deltas cover up to 255 x 255 pixels with four bytes; raw rows
  // may be cut short, which still loads the rows that are there.
  const double density = h.Rle() ? 65536.0 : 16.0 * 8.0 / std::max(1, h.BitCount());
  if (IEDecodeSizeAllowed(h.width, h.height, h.streamSize - dataPos, density)) return true;
  IEFailDecodeSize(progress, "the BMP", h.width, h.height, h.streamSize - dataPos);
  return false;
}

// The palette and the stored row length, once the bitmap or band is there.
void PrepareRows(Reader& r) {
  r.paletteCount = r.params.ColorMapCount();
  for (int i = 0; i < r.paletteCount && i < 256; ++i) r.table[i] = r.params.ColorMap()[i];
  r.rowLen = ((int64_t(r.h.width) * r.h.BitCount() + 31) / 32) * 4;
}

// Whether 16- and 32-bit pixels carry an alpha field worth reading.
bool HasAlphaField(const BmpHeaders& h) {
  return (h.BitCount() == 32 && !h.ignoreAlpha) ||
         (h.BitCount() == 16 && h.masks[3] != 0 && h.info.compression == 3 && !h.ignoreAlpha);
}

// Decodes the stored rows [r.firstStored, r.endStored) from the stream's position.
void DecodeStoredRows(Reader& r, int64_t compressedSize, TIEBitmap* alpha) {
  switch (r.h.BitCount()) {
    case 1:
      DecodeMonochrome(r);
      break;
    case 4:
    case 8:
      DecodePaletted(r, compressedSize);
      break;
    case 16:
      DecodeSixteenBit(r, alpha);
      break;
    case 24:
      DecodeTwentyFourBit(r);
      break;
    case 32:
      DecodeThirtyTwoBit(r, alpha);
      break;
  }
}

}  // namespace

static void BMPReadStreamImpl(TStream& fs, TIEBitmap* bitmap, int64_t blockSize, TIOParams& params,
                              TProgressRec& progress, bool ignoreAlpha, std::unique_ptr<TIEBitmap>* alphaMask,
                              bool noFileHeader, bool headerOnly) {
  if (alphaMask) alphaMask->reset();
  BmpHeaders h;
  h.blockSize = blockSize;
  h.ignoreAlpha = ignoreAlpha;
  int64_t compressedSize = 0, dataPos = 0;
  if (!ReadHeaders(fs, h, params, progress, noFileHeader, headerOnly, compressedSize, dataPos)) return;

  Reader r{fs, bitmap, params, progress, h};
  r.native = params.NativePixelFormat();
  r.pf = ChoosePixelFormat(h, r.native);
  if (!SizeAllowed(h, dataPos, progress)) return;
  if (!bitmap->Allocate(h.width, h.height, r.pf))
    return progress.Fail(TIEFailureKind::SystemError, "not enough memory for a " + std::to_string(h.width) +
                                                          " x " + std::to_string(h.height) + " picture");
  progress.per1 = 100.0 / h.height;
  PrepareRows(r);
  r.endStored = h.height;

  // Alpha of 16- and 32-bit pictures decoded to 24-bit RGB goes to a picture of its own.
  std::unique_ptr<TIEBitmap> alpha;
  if (HasAlphaField(h) && r.pf == ie24RGB && alphaMask) {
    alpha = std::make_unique<TIEBitmap>(h.width, h.height, ie8g);
    if (alpha->IsEmpty()) alpha.reset();
  }
  DecodeStoredRows(r, compressedSize, alpha.get());
  ReportMissingRows(r);
  if (alpha && AlphaCarriesTransparency(*alpha)) *alphaMask = std::move(alpha);
}

namespace {

// Uncompressed and bit-field pictures of 16, 24 and 32 bits, band by band: a band's stored rows
// are found by their offset (the bottom band first in a bottom-up file), and decoded by the
// whole-picture reader's row decoders. A 16- or 32-bit picture's alpha is looked at whole before
// the first band, as the whole-picture reader decides whether to keep it after the last row.
class BmpBandReader : public TIEBandReader {
 public:
  BmpBandReader(TStream& fs, TIOParams& params, TProgressRec& progress)
      : fReader{fs, nullptr, params, progress, fH} {}

  // The headers, and whether the band reader takes this file (else the whole-picture reader reads it).
  bool Open() {
    TStream& fs = fReader.fs;
    int64_t compressedSize = 0;
    const bool noFileHeader = fReader.params.IsResource();
    if (!ReadHeaders(fs, fH, fReader.params, fReader.progress, noFileHeader, false, compressedSize, fDataPos))
      return false;
    const int bits = fH.BitCount();
    if (fH.Rle() || (bits != 16 && bits != 24 && bits != 32) || fReader.params.NativePixelFormat())
      return false;
    fReader.pf = ChoosePixelFormat(fH, false);
    if (!SizeAllowed(fH, fDataPos, fReader.progress)) return false;
    PrepareRows(fReader);
    // A file cut short loads through the whole-picture reader, which warns before the save starts.
    if (fH.streamSize - fDataPos < fReader.rowLen * fH.height) return false;
    fWidth = fH.width;
    fHeight = fH.height;
    fPixelFormat = fReader.pf;
    if (HasAlphaField(fH) && LookAtAlpha()) {
      fAlpha = TIEBandAlpha::Transparent;
      fReader.params.SetBMP_HandleTransparency(true);
    }
    fReader.rowsPresent = 0;
    return !fReader.progress.Aborted();
  }

  void ReadBand(int y, TIEBitmap& band) override {
    Decode(y, band, fAlpha == TIEBandAlpha::None ? nullptr : band.AlphaChannel());
  }

  void Finish() override {
    fReader.bandTop = 0;
    ReportMissingRows(fReader);
  }

 private:
  void Decode(int y, TIEBitmap& band, TIEBitmap* alpha) {
    const int rows = std::min(band.Height(), fH.height - y);
    fReader.bitmap = &band;
    fReader.bandTop = y;
    fReader.firstStored = fH.topDown ? y : fH.height - y - rows;
    fReader.endStored = fReader.firstStored + rows;
    fReader.fs.Seek(fDataPos + fReader.rowLen * fReader.firstStored, soBeginning);
    DecodeStoredRows(fReader, 0, alpha);
  }

  // Reads every row once for its alpha: whether the whole-picture reader would keep it.
  bool LookAtAlpha() {
    const int rows =
        std::max(1, std::min(fH.height, static_cast<int>((int64_t(1) << 20) / (int64_t(fH.width) * 4 + 1))));
    TIEBitmap band(fH.width, rows, fReader.pf);
    TIEBitmap alpha(fH.width, rows, ie8g);
    if (band.IsEmpty() || alpha.IsEmpty()) return false;
    AlphaSeen seen;
    for (int y = 0; y < fH.height && !fReader.progress.Aborted(); y += rows) {
      if (fH.height - y < rows) {
        TIEBitmap lastBand(fH.width, fH.height - y, fReader.pf), lastAlpha(fH.width, fH.height - y, ie8g);
        Decode(y, lastBand, &lastAlpha);
        seen.Add(lastAlpha);
        break;
      }
      Decode(y, band, &alpha);
      seen.Add(alpha);
    }
    return seen.CarriesTransparency();
  }

  BmpHeaders fH;
  Reader fReader;
  int64_t fDataPos = 0;
};

}  // namespace

std::unique_ptr<TIEBandReader> IEOpenBMPBandReader(TStream& stream, TIOParams& params,
                                                   TProgressRec& progress) {
  try {
    auto reader = std::make_unique<BmpBandReader>(stream, params, progress);
    if (!reader->Open()) return nullptr;
    return reader;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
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
  if (!bitmapArg || bitmapArg->IsEmpty())
    return progress.Fail(TIEFailureKind::Corrupt, "there is no picture to write as BMP");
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
  if (core && (width > 65535 || height > 65535))
    return progress.Fail(TIEFailureKind::Unsupported,
                         "the OS/2 1.x BMP header holds sizes up to 65535 pixels; the picture is " +
                             std::to_string(width) + " x " + std::to_string(height));
  const bool rle = !core && params.BMP_Compression() == ioBMP_RLE && (bitCount == 4 || bitCount == 8);
  const int infoSize = core ? 12 : (params.BMP_Version() == ioBMP_BMOS2V2 ? 64 : 40);

  const int64_t start = fs.Position();
  bool failed = false;
  // Rows are gathered into blocks of about a megabyte: one write per row costs the system more
  // than the bytes themselves on large pictures.
  std::vector<uint8_t> pending;
  pending.reserve(1 << 20);
  auto writeNow = [&](const void* p, int64_t n) {
    if (failed) return;
    if (fs.Write(p, n) != n) {
      failed = true;
      progress.Fail(TIEFailureKind::SystemError,
                    "the system refused to write the BMP data (is the disk full?)");
    }
  };
  auto flush = [&] {
    if (failed || pending.empty()) return;
    writeNow(pending.data(), static_cast<int64_t>(pending.size()));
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
      if (converted->IsEmpty())
        return progress.Fail(TIEFailureKind::SystemError,
                             "not enough memory to convert the picture for the BMP");
      IEConvertPixelFormat(*converted, *src);
      src = converted.get();
    }
    const size_t bytes = static_cast<size_t>(width) * 3;
    const bool direct = src->RowLen() >= rowLen;
    // Rows without padding that follow one another in memory in the file's order (a memory store keeps
    // the bottom row first, as BMP does) go out in runs of up to 4 MB straight from the store, without
    // the copy into the write buffer. Rows of a temporary-file store are mapped one at a time.
    const bool runs = direct && rowLen == static_cast<int64_t>(bytes) && src->Location() != ieFile;
    constexpr int64_t kRunBytes = int64_t(4) << 20;
    for (int y = height - 1; y >= 0; --y) {
      if (!step(height - 1 - y)) break;
      uint8_t* s = src->Scanline(y);
      if (runs) {
        int64_t n = rowLen;
        bool stop = false;
        while (y > 0 && n < kRunBytes && src->Scanline(y - 1) == s + n) {
          if (!step(height - y)) {
            stop = true;
            break;
          }
          --y;
          n += rowLen;
        }
        flush();
        writeNow(s, n);
        if (stop) break;
      } else if (direct && rowLen == static_cast<int64_t>(bytes)) {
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
    progress.Fail(TIEFailureKind::SystemError, "not enough memory to read the BMP");
  } catch (const std::length_error&) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory to read the BMP");
  }
}

void BMPWriteStream(TStream& fs, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                    bool honourTransparency) {
  // A failed allocation is a failed load or save, not an exception for the caller.
  try {
    BMPWriteStreamImpl(fs, bitmap, params, progress, honourTransparency);
  } catch (const std::bad_alloc&) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory to write the BMP");
  } catch (const std::length_error&) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory to write the BMP");
  }
}

void IEReadBMPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly) {
  std::unique_ptr<TIEBitmap> alpha;
  BMPReadStream(stream, bitmap, 0, params, progress, false, &alpha, params.IsResource(), paramsOnly);
  // Alpha of a 16- or 32-bit file that carries transparency becomes the bitmap's alpha channel.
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
