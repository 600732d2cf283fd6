// Targa reading and writing. Every row is first brought into the file's own pixel layout (a run-
// length coded picture is decoded row by row, its packets allowed to run on into the next row, as
// older writers emit them), then converted into the bitmap's row, which the origin bits place.
#include "codecs/tga/tga_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/tga/tga_header.h"
#include "codecs/writer_source.h"
#include "io/iedecodeguard.h"
#include "io/ieio.h"

namespace {

// This is the size of a raw read block, and also the threshold at which the writer flushes its
// buffer.
constexpr int64_t kBlockBytes = 4 << 20;

// As ImageMagick and Pillow widen five bits.
uint8_t Expand5(int v) { return uint8_t(v * 255 / 31); }

// Reads a stream through a large buffer, one byte or a few at a time.
class ByteReader {
 public:
  explicit ByteReader(TStream& s) : fStream(s), fBuffer(1 << 20) {}
  // Returns -1 once the stream ends, otherwise a byte 0..255.
  int Get() {
    if (fPos == fLen && !Fill()) return -1;
    return fBuffer[fPos++];
  }
  // Copies n bytes; false when the stream ends first.
  bool Read(uint8_t* dst, size_t n) {
    // On a short stream, the bytes copied so far stay in dst.
    while (n) {
      if (fPos == fLen && !Fill()) return false;
      const size_t k = std::min(n, fLen - fPos);
      std::memcpy(dst, fBuffer.data() + fPos, k);
      fPos += k;
      dst += k;
      n -= k;
    }
    return true;
  }

 private:
  // A read of zero or a negative count counts as the end; the position is reset even then.
  bool Fill() {
    const int64_t got = fStream.Read(fBuffer.data(), int64_t(fBuffer.size()));
    fPos = 0;
    fLen = got > 0 ? size_t(got) : 0;
    return fLen > 0;
  }
  TStream& fStream;
  std::vector<uint8_t> fBuffer;
  size_t fPos = 0, fLen = 0;
};

// Decodes run-length packets into rows of file pixels; a packet may end in the next row.
class RleRows {
 public:
  // The run and raw counters and the run pixel persist between Row calls, so a packet that did not
  // end with the row carries into the next. A header with the top bit set is a run of (low 7 bits
  // + 1) copies of one pixel; otherwise it is a raw packet of header + 1 pixels. For example, 0x83
  // gives a run of 4 and 0x02 gives three raw pixels.
  RleRows(ByteReader& in, int bpp) : fIn(in), fBpp(bpp) {}
  bool Row(uint8_t* row, int width) {
    int x = 0;
    while (x < width) {
      if (fRun > 0) {
        // The run is clipped to the space left in the row; the rest carries into the next row.
        const int n = std::min(fRun, width - x);
        for (int i = 0; i < n; ++i) std::memcpy(row + size_t(x + i) * fBpp, fPixel, size_t(fBpp));
        fRun -= n;
        x += n;
      } else if (fRaw > 0) {
        const int n = std::min(fRaw, width - x);
        // Raw pixels go straight from the buffer into the row.
        if (!fIn.Read(row + size_t(x) * fBpp, size_t(n) * fBpp)) return false;
        fRaw -= n;
        x += n;
      } else {
        const int b = fIn.Get();
        if (b < 0) return false;
        if (b & 0x80) {
          if (!fIn.Read(fPixel, size_t(fBpp))) return false;
          fRun = (b & 0x7F) + 1;
        } else {
          fRaw = b + 1;
        }
      }
    }
    return true;
  }

 private:
  ByteReader& fIn;
  int fBpp;
  int fRun = 0, fRaw = 0;
  // Holds the pixel of the current run packet until fRun reaches zero.
  uint8_t fPixel[4] = {};
};

// How the file's pixels become the bitmap's.
struct Layout {
  TIEPixelFormat Format = ie24RGB;
  bool Alpha = false;
  bool ExpandMap = false;  // colour-mapped with alpha in its entries: expanded to RGB
  // Indexed by the file's pixel value. Slots the colour map does not cover keep zero colour.
  std::array<TRGB, 256> Map{};
  std::array<uint8_t, 256> MapAlpha{};
};

// A pixel of 15, 16, 24 or 32 bits as colour and alpha (alphaBit: whether 16-bit pixels carry one).
void DecodeEntry(const uint8_t* p, int bits, bool alphaBit, TRGB& c, uint8_t& a) {
  // Alpha defaults to opaque. Only a 16-bit entry with alphaBit reads its top bit, and only a
  // 32-bit entry with alphaBit reads its fourth byte.
  a = 255;
  if (bits <= 16) {
    // 15- and 16-bit entries are little-endian words with three 5-bit fields, the low field first.
    // Each field is widened by Expand5, so 31 gives 255 and 16 gives 131.
    const int v = p[0] | (p[1] << 8);
    c = TRGB{Expand5(v & 31), Expand5((v >> 5) & 31), Expand5((v >> 10) & 31)};
    if (alphaBit && bits == 16) a = (v & 0x8000) ? 255 : 0;
  } else {
    c = TRGB{p[0], p[1], p[2]};
    if (bits == 32 && alphaBit) a = p[3];
  }
}

// Chooses by base type: 1 is colour-mapped, 3 is grey, and anything else is true colour. alpha is
// null when the layout has no alpha plane, and any alpha the file holds is then dropped.
void ConvertRow(const TTgaHeader& h, const Layout& l, const uint8_t* src, uint8_t* dst, uint8_t* alpha) {
  const int w = h.Width;
  const int type = h.BaseType();
  if (type == 1) {
    // Without map alpha, the bitmap is ie8p and takes the indices as they are.
    if (!l.ExpandMap) {
      std::memcpy(dst, src, size_t(w));
      return;
    }
    auto* d = reinterpret_cast<TRGB*>(dst);
    for (int x = 0; x < w; ++x) {
      d[x] = l.Map[src[x]];
      if (alpha) alpha[x] = l.MapAlpha[src[x]];
    }
    return;
  }
  if (type == 3) {
    if (h.PixelBits == 8) {
      std::memcpy(dst, src, size_t(w));
    } else {
      // 16-bit grey pixels are a grey byte followed by an alpha byte.
      for (int x = 0; x < w; ++x) {
        dst[x] = src[2 * x];
        if (alpha) alpha[x] = src[2 * x + 1];
      }
    }
    return;
  }
  switch (h.PixelBits) {
    case 24:
      std::memcpy(dst, src, size_t(w) * 3);
      break;
    case 32:
      for (int x = 0; x < w; ++x, src += 4, dst += 3) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        if (alpha) alpha[x] = src[3];
      }
      break;
    default: {
      auto* d = reinterpret_cast<TRGB*>(dst);
      for (int x = 0; x < w; ++x) {
        uint8_t a;
        // The 16-bit alpha bit is read only when an alpha plane exists to take it.
        DecodeEntry(src + 2 * x, h.PixelBits, alpha != nullptr, d[x], a);
        if (alpha) alpha[x] = a;
      }
      break;
    }
  }
}

void MirrorRow(uint8_t* row, int width, int bpp) {
  // Swaps whole pixels end for end for right-to-left files. Width 5 swaps pixels 0 with 4 and 1
  // with 3, and pixel 2 stays.
  for (int l = 0, r = width - 1; l < r; ++l, --r)
    for (int k = 0; k < bpp; ++k) std::swap(row[size_t(l) * bpp + k], row[size_t(r) * bpp + k]);
}

// Rows the file could not supply become zero pixels and, where an alpha plane exists, fully opaque
// alpha.
void ClearRow(TIEBitmap* bitmap, int y) {
  std::memset(bitmap->Scanline(y), 0, size_t(bitmap->RowLen()));
  if (TIEBitmap* a = bitmap->AlphaChannelOpt()) std::memset(a->Scanline(y), 255, size_t(a->RowLen()));
}

// ---------------------------------------------------------------------------------------------
// Writing

// Run-length codes one row of file pixels: runs of two or more equal pixels become run packets.
// The packets of one row of kBpp-byte pixels: runs of two or more equal pixels, raw stretches between.
// The pixel size is a constant so that each comparison is one load, not a library call.
template <int kBpp>
void EncodeRleRowOf(const uint8_t* row, int width, std::vector<uint8_t>& out) {
  auto same = [&](int a, int b) {
    return std::memcmp(row + size_t(a) * kBpp, row + size_t(b) * kBpp, kBpp) == 0;
  };
  int x = 0;
  while (x < width) {
    int run = 1;
    while (x + run < width && run < 128 && same(x, x + run)) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(0x80 | (run - 1)));
      out.insert(out.end(), row + size_t(x) * kBpp, row + size_t(x + 1) * kBpp);
      x += run;
      continue;
    }
    int raw = 1;
    while (x + raw < width && raw < 128 && !(x + raw + 1 < width && same(x + raw, x + raw + 1))) ++raw;
    out.push_back(uint8_t(raw - 1));
    out.insert(out.end(), row + size_t(x) * kBpp, row + size_t(x + raw) * kBpp);
    x += raw;
  }
}

// Any size other than 1..3 takes the 4-byte path.
void EncodeRleRow(const uint8_t* row, int width, int bpp, std::vector<uint8_t>& out) {
  switch (bpp) {
    case 1:
      return EncodeRleRowOf<1>(row, width, out);
    case 2:
      return EncodeRleRowOf<2>(row, width, out);
    case 3:
      return EncodeRleRowOf<3>(row, width, out);
    default:
      return EncodeRleRowOf<4>(row, width, out);
  }
}

// One bitmap row in the file's pixel layout.
void FileRow(TIEBitmap* px, TIEBitmap* alpha, int y, int bits, uint8_t* out) {
  const int w = px->Width();
  const uint8_t* row = px->Scanline(y);
  const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
  // 8-bit paletted or grey rows are copied as they are. For 16-bit files each pixel becomes a byte
  // pair with alpha second, 255 where there is no alpha plane.
  if (px->PixelFormat() == ie8p || px->PixelFormat() == ie8g) {
    if (bits == 8) {
      std::memcpy(out, row, size_t(w));
    } else {
      for (int x = 0; x < w; ++x) {
        out[2 * x] = row[x];
        out[2 * x + 1] = a ? a[x] : 255;
      }
    }
    return;
  }
  if (bits == 24) {
    std::memcpy(out, row, size_t(w) * 3);
  } else if (bits == 32) {
    for (int x = 0; x < w; ++x, row += 3, out += 4) {
      out[0] = row[0];
      out[1] = row[1];
      out[2] = row[2];
      out[3] = a ? a[x] : 255;
    }
  } else {
    // Keeps the top five bits of each channel and sets the top bit when alpha is at least 128 or
    // absent. Bytes 255, 128, 0 with alpha 200 give 31 | 16<<5 | 0x8000 = 0x821F, stored as 0x1F
    // 0x82.
    for (int x = 0; x < w; ++x, row += 3, out += 2) {
      const int v =
          (row[0] >> 3) | ((row[1] >> 3) << 5) | ((row[2] >> 3) << 10) | ((!a || a[x] >= 128) ? 0x8000 : 0);
      out[0] = uint8_t(v);
      out[1] = uint8_t(v >> 8);
    }
  }
}

}  // namespace

void IEReadTgaStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly) {
  // Offsets are taken from start, so the picture may sit inside a larger stream.
  const int64_t start = stream.Position();
  const int64_t size = std::max<int64_t>(0, stream.Size() - start);
  uint8_t raw[TTgaHeader::kSize];
  if (stream.Read(raw, sizeof raw) != int64_t(sizeof raw))
    return progress.Fail(TIEFailureKind::CutShort, "the file ends inside the 18-byte Targa header");
  TTgaHeader h;
  h.Parse(raw);
  const std::string problem = h.Check();
  if (!problem.empty()) {
    // The failure is Unsupported when the basic fields look like a Targa (type at most 11, map
    // type at most 1, nonzero size), and Corrupt otherwise.
    const bool known = h.ImageType <= 11 && h.ColorMapType <= 1 && h.Width && h.Height;
    return progress.Fail(known ? TIEFailureKind::Unsupported : TIEFailureKind::Corrupt, problem);
  }
  // dataStart is checked against the file size before the ID or colour map is read.
  const int64_t dataStart = TTgaHeader::kSize + h.IdLength + (h.ColorMapType ? h.MapBytes() : 0);
  if (dataStart > size)
    return progress.Fail(TIEFailureKind::CutShort, "the file ends inside the picture ID or the colour map");
  std::string id(h.IdLength, '\0');
  stream.Read(id.data(), h.IdLength);
  // The ID is cut at its first NUL byte.
  id.resize(std::strlen(id.c_str()));
  std::vector<uint8_t> map(h.ColorMapType ? size_t(h.MapBytes()) : 0);
  if (!map.empty()) stream.Read(map.data(), int64_t(map.size()));

  // The version 2 footer and extension area, when the file has them.
  TTgaExtension ext;
  bool haveExt = false;
  // The footer is looked for only when the file can hold both a footer and an extension area after
  // the data start.
  if (size >= dataStart + kTgaFooterSize + TTgaExtension::kSize) {
    uint8_t footer[kTgaFooterSize];
    stream.Seek(start + size - kTgaFooterSize, soBeginning);
    if (stream.Read(footer, kTgaFooterSize) == kTgaFooterSize) {
      const uint32_t off = TgaExtensionOffset(footer);
      // The extension area must start no earlier than the pixel data and end before the footer.
      if (off >= dataStart && int64_t(off) + TTgaExtension::kSize <= size - kTgaFooterSize) {
        uint8_t e[TTgaExtension::kSize];
        stream.Seek(start + off, soBeginning);
        // The extension counts only when its first two bytes, read little-endian, equal its own
        // size.
        if (stream.Read(e, sizeof e) == int64_t(sizeof e) && (e[0] | (e[1] << 8)) == TTgaExtension::kSize) {
          ext.Parse(e);
          haveExt = true;
        }
      }
    }
  }

  const int type = h.BaseType();
  params.SetWidth(h.Width);
  params.SetHeight(h.Height);
  params.SetOriginalWidth(h.Width);
  params.SetOriginalHeight(h.Height);
  params.SetImageCount(1);
  params.SetTGA_XPos(h.XOrigin);
  params.SetTGA_YPos(h.YOrigin);
  params.SetTGA_Compressed(h.Rle());
  params.SetTGA_GrayLevel(type == 3);
  params.SetTGA_TopLeft(h.TopToBottom());
  params.SetTGA_ImageName(id);
  // 15- and 16-bit true colour reports 5 bits per sample; everything else reports 8.
  params.SetBitsPerSample(type == 2 && h.PixelBits <= 16 ? 5 : 8);
  params.SetSamplesPerPixel(type == 1 || type == 3 ? 1 : 3);
  if (haveExt) {
    params.SetTGA_Author(ext.Author);
    params.SetTGA_Descriptor(ext.Comments);
    if (ext.Date > 0) params.SetTGA_Date(ext.Date);
    params.SetTGA_Background(TRGB{ext.KeyB, ext.KeyG, ext.KeyR});
    if (ext.AspectRatio > 0) params.SetTGA_AspectRatio(ext.AspectRatio);
    if (ext.Gamma > 0) params.SetTGA_Gamma(ext.Gamma);
  }
  params.UpdateDpi(dpiResetToDefault);

  // Alpha: the descriptor's alpha bits, unless the extension area says they are not alpha.
  const bool alphaDeclared =
      h.AlphaBits() > 0 && !(haveExt && ext.AttributesType >= 0 && ext.AttributesType <= 2);
  Layout L;
  if (type == 1) {
    // Each map entry takes whole bytes: 15 or 16 bits give 2 bytes, 24 give 3 and 32 give 4.
    const int entryBytes = (h.MapEntryBits + 7) / 8;
    const bool mapAlpha = alphaDeclared && (h.MapEntryBits == 32 || h.MapEntryBits == 16);
    for (int i = 0; i < h.MapLength; ++i) {
      const int index = h.MapFirst + i;
      // Map entries past index 255 are ignored, since no 8-bit pixel can select them.
      if (index > 255) break;
      DecodeEntry(map.data() + size_t(i) * entryBytes, h.MapEntryBits, mapAlpha, L.Map[index],
                  L.MapAlpha[index]);
    }
    // Indices outside the colour map are opaque; their colour stays zero.
    for (int i = 0; i < 256; ++i)
      if (i < h.MapFirst || i >= h.MapFirst + h.MapLength) L.MapAlpha[i] = 255;
    // Map alpha forces expansion to 24-bit RGB with an alpha plane, since an ie8p bitmap holds no
    // per-entry alpha.
    L.ExpandMap = mapAlpha;
    L.Alpha = mapAlpha;
    L.Format = mapAlpha ? ie24RGB : ie8p;
    params.SetBitsPerSample(8);
  } else if (type == 3) {
    L.Format = ie8g;
    L.Alpha = alphaDeclared && h.PixelBits == 16;
  } else {
    L.Format = ie24RGB;
    L.Alpha = alphaDeclared && (h.PixelBits == 32 || h.PixelBits == 16);
  }
  params.SetSamplesPerPixel(params.SamplesPerPixel() + (L.Alpha ? 1 : 0));
  // With paramsOnly no pixel is read, and the stream is left where the ID, colour map or footer
  // reads moved it.
  if (paramsOnly) return;

  const int bpp = h.BytesPerPixel();
  const int64_t dataBytes = size - dataStart;
  // This gives the most pixels one byte of the file can yield. Uncompressed, that is one pixel per
  // bpp bytes. With RLE, a (1 + bpp)-byte run packet yields 128 pixels, so bpp 3 gives 32 pixels
  // per byte.
  const double density = h.Rle() ? 128.0 / (1 + bpp) : 1.0 / bpp;
  if (!IEDecodeSizeAllowed(h.Width, h.Height, dataBytes, density))
    return progress.Fail(TIEFailureKind::OverBudget,
                         "the declared size " + std::to_string(h.Width) + " x " + std::to_string(h.Height) +
                             " exceeds the decode budget or what the file's bytes can hold");
  if (!bitmap->Allocate(h.Width, h.Height, L.Format))
    return progress.Fail(TIEFailureKind::SystemError, "no memory for a picture of " +
                                                          std::to_string(h.Width) + " x " +
                                                          std::to_string(h.Height) + " pixels");
  // Any alpha plane the bitmap held before is dropped here, so only L.Alpha creates one below.
  bitmap->RemoveAlphaChannel(false);
  if (L.Format == ie8p) {
    // All 256 palette entries are set; those the file's map left out are black.
    for (int i = 0; i < 256; ++i) bitmap->SetPalette(i, L.Map[i]);
    params.InitColorMap(256, L.Map.data());
  }
  TIEBitmap* alpha = L.Alpha ? bitmap->AlphaChannel() : nullptr;

  // Seeking back is needed because the footer and extension reads moved the position.
  stream.Seek(start + dataStart, soBeginning);
  const int w = h.Width, height = h.Height;
  const size_t rowBytes = size_t(w) * bpp;
  int lastPer = -1;
  progress.per1 = 100.0 / height;
  int rows = 0;
  // Rows are mirrored first, then placed by the origin. In a bottom-to-top file of height 100,
  // file row 0 goes to bitmap row 99.
  auto place = [&](uint8_t* fileRow, int r) {
    if (h.RightToLeft()) MirrorRow(fileRow, w, bpp);
    const int y = h.TopToBottom() ? r : height - 1 - r;
    ConvertRow(h, L, fileRow, bitmap->Scanline(y), alpha ? alpha->Scanline(y) : nullptr);
  };
  if (h.Rle()) {
    ByteReader in(stream);
    RleRows rle(in, bpp);
    std::vector<uint8_t> fileRow(rowBytes);
    for (; rows < height; ++rows) {
      // A failed row stops the loop, and the rows not read are cleared below.
      if (!rle.Row(fileRow.data(), w)) break;
      place(fileRow.data(), rows);
      if (!ProgressStep(progress, int(rows * progress.per1), lastPer)) return;
    }
  } else {
    // Rows are read in blocks of about 4 MiB. With rowBytes 3000, that is 4194304 / 3000 = 1398
    // rows per block, and at least one row even when a row exceeds the block.
    const int rowsPerBlock = int(std::max<int64_t>(1, kBlockBytes / int64_t(rowBytes)));
    std::vector<uint8_t> block(rowBytes * size_t(std::min(rowsPerBlock, height)));
    while (rows < height) {
      const int want = std::min(rowsPerBlock, height - rows);
      const int64_t got = stream.Read(block.data(), int64_t(rowBytes) * want);
      // A partly read row is dropped, and a short read ends the loop after the complete rows are
      // placed.
      const int complete = int(std::max<int64_t>(0, got) / int64_t(rowBytes));
      for (int r = 0; r < complete; ++r) place(block.data() + size_t(r) * rowBytes, rows + r);
      rows += complete;
      if (complete < want) break;
      if (!ProgressStep(progress, int(rows * progress.per1), lastPer)) return;
    }
  }
  // Missing rows are cleared. With none read the load fails; otherwise the partial picture is kept
  // with a warning.
  if (rows < height) {
    for (int r = rows; r < height; ++r) ClearRow(bitmap, h.TopToBottom() ? r : height - 1 - r);
    if (rows == 0)
      return progress.Fail(TIEFailureKind::CutShort, "the file ends before the first row of pixels");
    progress.Warn("the file is cut short: " + std::to_string(rows) + " of " + std::to_string(height) +
                  " rows were read");
  }
  if (alpha) alpha->SyncFull();
}

void IEWriteTgaStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap || bitmap->IsEmpty()) return progress.Fail(TIEFailureKind::Unsupported, "the picture is empty");
  // The Targa header holds width and height in 16 bits.
  if (bitmap->Width() > 65535 || bitmap->Height() > 65535)
    return progress.Fail(TIEFailureKind::Unsupported,
                         "Targa pictures are at most 65535 pixels wide and high");
  const TIEPixelFormat pf = bitmap->PixelFormat();
  const bool transparent = IEHasTransparency(bitmap);
  TIEPixelFormat target = ie24RGB;
  // The order of the tests matters. Paletted pictures stay ie8p only without transparency. Grey,
  // 1-bit and 16-bit grey pictures, or any picture when TGA_GrayLevel asks for it, become 8-bit
  // grey. Everything else becomes 24-bit RGB.
  if (pf == ie8p && !transparent)
    target = ie8p;
  else if (pf == ie8g || pf == ie16g || pf == ie1g || params.TGA_GrayLevel())
    target = ie8g;
  TIEWriterSource src = IEWriterSource(bitmap, target);
  if (!src.Pixels)
    return progress.Fail(TIEFailureKind::SystemError, "no memory to convert the picture for saving");
  TIEBitmap* px = src.Pixels;
  TIEBitmap* alpha = src.Alpha;

  TTgaHeader h;
  const bool rle = params.TGA_Compressed();
  // The ID length is one byte, so the name is cut to 255 bytes.
  const std::string id = params.TGA_ImageName().substr(0, 255);
  h.IdLength = uint8_t(id.size());
  h.Width = uint16_t(px->Width());
  h.Height = uint16_t(px->Height());
  // Negative or oversized origins are clamped into the 16-bit fields.
  h.XOrigin = uint16_t(std::clamp(params.TGA_XPos(), 0, 65535));
  h.YOrigin = uint16_t(std::clamp(params.TGA_YPos(), 0, 65535));
  std::vector<uint8_t> map;
  if (target == ie8p) {
    h.ImageType = 1;
    h.ColorMapType = 1;
    h.MapLength = 256;
    h.MapEntryBits = 24;
    h.PixelBits = 8;
    // The colour map always has 256 24-bit entries, stored blue first and padded with black past
    // the palette.
    for (int i = 0; i < 256; ++i) {
      const TRGB c = i < px->GetPaletteLen() ? px->GetPalette(i) : TRGB{0, 0, 0};
      map.insert(map.end(), {c.b, c.g, c.r});
    }
  } else if (target == ie8g) {
    h.ImageType = 3;
    // Grey with alpha is written as 16-bit pixels with 8 alpha bits in the descriptor.
    h.PixelBits = alpha ? 16 : 8;
    h.Descriptor = alpha ? 8 : 0;
  } else if (params.BitsPerSample() == 5) {
    h.ImageType = 2;
    h.PixelBits = 16;
    // 5-bit output uses 16-bit pixels with one alpha bit in the descriptor. FileRow sets that bit
    // for every pixel when there is no alpha plane.
    h.Descriptor = alpha ? 1 : 0;
  } else {
    h.ImageType = 2;
    h.PixelBits = alpha ? 32 : 24;
    h.Descriptor = alpha ? 8 : 0;
  }
  // RLE types are the base type plus 8: 1 becomes 9, 2 becomes 10 and 3 becomes 11.
  if (rle) h.ImageType += 8;
  const bool topLeft = params.TGA_TopLeft();
  // Descriptor bit 0x20 marks top-to-bottom rows, and the loop below emits rows in the same order.
  if (topLeft) h.Descriptor |= 0x20;

  std::vector<uint8_t> out;
  out.reserve(size_t(kBlockBytes) + 65536);
  out.resize(TTgaHeader::kSize);
  h.Store(out.data());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), map.begin(), map.end());
  int64_t written = 0;
  bool failed = false;
  // After a failed write, later flushes do nothing. written totals the bytes handed to the stream,
  // for the extension offset.
  auto flush = [&] {
    if (failed || out.empty()) return;
    if (stream.Write(out.data(), int64_t(out.size())) != int64_t(out.size())) failed = true;
    written += int64_t(out.size());
    out.clear();
  };
  const int bpp = h.BytesPerPixel();
  const int w = px->Width(), height = px->Height();
  std::vector<uint8_t> row(size_t(w) * bpp);
  int lastPer = -1;
  progress.per1 = 100.0 / height;
  for (int r = 0; r < height && !failed; ++r) {
    const int y = topLeft ? r : height - 1 - r;
    FileRow(px, alpha, y, h.PixelBits, row.data());
    if (rle)
      EncodeRleRow(row.data(), w, bpp, out);
    else
      out.insert(out.end(), row.begin(), row.end());
    // Flushing at kBlockBytes keeps the buffer near 4 MiB whatever the picture size.
    if (out.size() >= size_t(kBlockBytes)) flush();
    // A stop from the progress callback returns at once, before the extension area and footer are
    // written.
    if (!ProgressStep(progress, int(r * progress.per1), lastPer)) return;
  }
  // Version 2 extension area and footer.
  TTgaExtension ext;
  ext.Author = params.TGA_Author();
  ext.Comments = params.TGA_Descriptor();
  ext.Date = params.TGA_Date();
  ext.KeyB = params.TGA_Background().b;
  ext.KeyG = params.TGA_Background().g;
  ext.KeyR = params.TGA_Background().r;
  ext.AspectRatio = params.TGA_AspectRatio();
  ext.Gamma = params.TGA_Gamma();
  // Type 3 marks alpha; the reader treats 0..2 as no alpha.
  ext.AttributesType = alpha ? 3 : 0;
  // The extension sits right after the pixel data. Its offset counts the bytes already flushed
  // plus those still buffered, measured from where this writer began.
  const uint32_t extOffset = uint32_t(written + int64_t(out.size()));
  const size_t at = out.size();
  // The extension area and footer are appended to the buffer and leave in the final flush.
  out.resize(at + TTgaExtension::kSize + kTgaFooterSize);
  ext.Store(out.data() + at);
  StoreTgaFooter(out.data() + at + TTgaExtension::kSize, extOffset);
  flush();
  if (failed) progress.Fail(TIEFailureKind::SystemError, "the Targa file could not be written in full");
}
