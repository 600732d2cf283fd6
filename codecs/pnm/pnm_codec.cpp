// Portable anymap reading and writing: the header (pnm_header.h), then rows of raw samples (big
// endian when 16 bits) or decimal text. Raw rows are read in blocks of many rows and converted
// straight into the bitmap's rows; the common 8-bit cases have loops of their own.
#include "codecs/pnm/pnm_codec.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/ieconvert.h"
#include "codecs/pnm/pnm_header.h"
#include "codecs/writer_source.h"
#include "io/iedecodeguard.h"
#include "io/ieio.h"

namespace {

constexpr size_t kHeaderProbeBytes = 64 * 1024;
constexpr int64_t kBlockBytes = 4 << 20;

// ---------------------------------------------------------------------------------------------
// Reading

// Puts rows of decoded sample values (0..MaxVal, already range-checked) into the bitmap.
class RowSink {
 public:
  RowSink(const TPnmHeader& h, TIEBitmap* bitmap) : fH(h), fBitmap(bitmap) {
    fAlpha = h.Alpha ? bitmap->AlphaChannel() : nullptr;
    const int m = h.MaxVal;
    fLut8.resize(size_t(m) + 1);
    for (int s = 0; s <= m; ++s) fLut8[s] = uint8_t((s * 255 + m / 2) / m);
    if (bitmap->PixelFormat() == ie16g || bitmap->PixelFormat() == ie48RGB) {
      fLut16.resize(size_t(m) + 1);
      for (int s = 0; s <= m; ++s) fLut16[s] = uint16_t((int64_t(s) * 65535 + m / 2) / m);
    }
  }

  void Put(int y, const uint16_t* s) {
    const int64_t w = fH.Width;
    const int d = fH.Depth;
    uint8_t* row = fBitmap->Scanline(y);
    switch (fBitmap->PixelFormat()) {
      case ie1g:
        std::memset(row, 0, size_t((w + 7) / 8));
        for (int64_t x = 0; x < w; ++x)
          if (s[x * d]) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        break;
      case ie8g:
        for (int64_t x = 0; x < w; ++x) row[x] = fLut8[s[x * d]];
        break;
      case ie16g: {
        auto* p = reinterpret_cast<uint16_t*>(row);
        for (int64_t x = 0; x < w; ++x) p[x] = fLut16[s[x * d]];
        break;
      }
      case ie24RGB:
        for (int64_t x = 0; x < w; ++x, row += 3) {
          const uint16_t* px = s + x * d;
          row[0] = fLut8[px[2]];
          row[1] = fLut8[px[1]];
          row[2] = fLut8[px[0]];
        }
        break;
      case ie48RGB: {
        auto* p = reinterpret_cast<TRGB48*>(row);
        for (int64_t x = 0; x < w; ++x) {
          const uint16_t* px = s + x * d;
          p[x] = TRGB48{fLut16[px[0]], fLut16[px[1]], fLut16[px[2]]};
        }
        break;
      }
      default:
        break;
    }
    if (fAlpha) {
      uint8_t* a = fAlpha->Scanline(y);
      for (int64_t x = 0; x < w; ++x) a[x] = fLut8[s[x * d + d - 1]];
    }
  }

 private:
  const TPnmHeader& fH;
  TIEBitmap* fBitmap;
  TIEBitmap* fAlpha = nullptr;
  std::vector<uint8_t> fLut8;
  std::vector<uint16_t> fLut16;
};

TIEPixelFormat PixelFormatFor(const TPnmHeader& h) {
  const bool wide = h.MaxVal > 255;
  switch (h.Tuple) {
    case TPnmTuple::BlackAndWhite:
      return ie1g;
    case TPnmTuple::Grayscale:
      return wide ? ie16g : ie8g;
    default:
      return wide ? ie48RGB : ie24RGB;
  }
}

// The densest the samples can be: packed bits for P4, one byte or two per sample for the other
// raw forms, at least one character (P1) or a digit and a separator per sample for plain text.
double MaxPixelsPerByte(const TPnmHeader& h) {
  if (h.Magic == 4) return 8.0;
  if (h.Magic == 1) return 1.0;
  if (h.Plain) return 0.5 / h.Depth;
  return 1.0 / (h.Depth * (h.MaxVal > 255 ? 2 : 1));
}

// Converts one raw row into the bitmap; the 8-bit layouts people write most have loops of their own.
void PutRawRow(const TPnmHeader& h, const uint8_t* src, int y, TIEBitmap* bitmap, RowSink& sink,
               std::vector<uint16_t>& samples) {
  const int64_t w = h.Width;
  uint8_t* row = bitmap->Scanline(y);
  if (h.Magic == 4) {
    const int64_t n = (w + 7) / 8;
    for (int64_t i = 0; i < n; ++i) row[i] = uint8_t(~src[i]);  // PBM: 1 is black
    return;
  }
  if (h.MaxVal == 255 && !h.Alpha) {
    if (h.Tuple == TPnmTuple::Grayscale) {
      std::memcpy(row, src, size_t(w));
      return;
    }
    if (h.Tuple == TPnmTuple::RGB) {
      IESwapRedBlue(src, row, size_t(w));
      return;
    }
  }
  if (h.MaxVal == 255 && h.Alpha && h.Tuple == TPnmTuple::RGB) {
    uint8_t* a = bitmap->AlphaChannel()->Scanline(y);
    for (int64_t x = 0; x < w; ++x, src += 4, row += 3) {
      row[0] = src[2];
      row[1] = src[1];
      row[2] = src[0];
      a[x] = src[3];
    }
    return;
  }
  const int64_t n = w * h.Depth;
  const uint16_t m = uint16_t(h.MaxVal);
  if (h.MaxVal > 255) {
    for (int64_t i = 0; i < n; ++i)
      samples[i] = std::min<uint16_t>(uint16_t((src[2 * i] << 8) | src[2 * i + 1]), m);
  } else {
    for (int64_t i = 0; i < n; ++i) samples[i] = std::min<uint16_t>(src[i], m);
  }
  sink.Put(y, samples.data());
}

// Reads the next bitmap->Height() rows of raw samples (the whole picture, or one band of it) into
// the bitmap; returns the rows read completely.
int64_t ReadRawRows(TStream& s, const TPnmHeader& h, TIEBitmap* bitmap, TProgressRec& progress) {
  RowSink sink(h, bitmap);
  std::vector<uint16_t> samples(static_cast<size_t>(h.Width * h.Depth));
  const int64_t height = bitmap->Height();
  const int64_t rowBytes = h.RawRowBytes();
  const int64_t rowsPerBlock = std::max<int64_t>(1, kBlockBytes / rowBytes);
  std::vector<uint8_t> block(static_cast<size_t>(std::min(rowsPerBlock, height) * rowBytes));
  int lastPer = -1;
  int64_t y = 0;
  progress.per1 = 100.0 / double(height);
  while (y < height) {
    const int64_t rows = std::min(rowsPerBlock, height - y);
    const int64_t got = s.Read(block.data(), rows * rowBytes);
    const int64_t complete = std::max<int64_t>(0, got) / rowBytes;
    for (int64_t r = 0; r < complete; ++r)
      PutRawRow(h, block.data() + r * rowBytes, int(y + r), bitmap, sink, samples);
    y += complete;
    if (complete < rows) break;
    if (!ProgressStep(progress, int(y * progress.per1), lastPer)) break;
  }
  return y;
}

// Text samples of P1..P3. P1 samples are single characters that need no separator.
class PlainTokens {
 public:
  PlainTokens(const uint8_t* data, size_t size) : fData(data), fSize(size) {}

  enum Result { Ok, End, Bad };

  Result Next(bool singleChar, uint32_t& value) {
    while (fPos < fSize) {
      const uint8_t c = fData[fPos];
      if (c == '#') {
        while (fPos < fSize && fData[fPos] != '\n' && fData[fPos] != '\r') ++fPos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++fPos;
      } else {
        break;
      }
    }
    if (fPos >= fSize) return End;
    if (singleChar) {
      const uint8_t c = fData[fPos++];
      if (c != '0' && c != '1') return Bad;
      value = c - '0';
      return Ok;
    }
    value = 0;
    int digits = 0;
    while (fPos < fSize && fData[fPos] >= '0' && fData[fPos] <= '9') {
      if (++digits > 5) return Bad;
      value = value * 10 + (fData[fPos++] - '0');
    }
    return digits ? Ok : Bad;
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

// Reads rows of text samples; returns the rows read completely, or -1 for a sample that is not a
// number or exceeds the largest value (the reason in error).
int64_t ReadPlainRows(TStream& s, const TPnmHeader& h, TIEBitmap* bitmap, TProgressRec& progress,
                      std::string& error) {
  const int64_t remaining = std::max<int64_t>(0, s.Size() - s.Position());
  std::vector<uint8_t> text(static_cast<size_t>(remaining));
  const int64_t got = std::max<int64_t>(0, s.Read(text.data(), remaining));
  PlainTokens tokens(text.data(), size_t(got));
  RowSink sink(h, bitmap);
  const int64_t n = h.Width * h.Depth;
  std::vector<uint16_t> samples(static_cast<size_t>(n));
  int lastPer = -1;
  progress.per1 = 100.0 / double(h.Height);
  for (int64_t y = 0; y < h.Height; ++y) {
    for (int64_t i = 0; i < n; ++i) {
      uint32_t v = 0;
      const PlainTokens::Result r = tokens.Next(h.Magic == 1, v);
      if (r == PlainTokens::End) return y;
      if (r == PlainTokens::Bad || v > uint32_t(h.MaxVal)) {
        error = "row " + std::to_string(y + 1) + " holds a sample that is not a number from 0 to " +
                std::to_string(h.MaxVal);
        return -1;
      }
      samples[i] = uint16_t(h.Magic == 1 ? 1 - v : v);  // P1: 1 is black
    }
    sink.Put(int(y), samples.data());
    if (!ProgressStep(progress, int(y * progress.per1), lastPer)) return y;
  }
  return h.Height;
}

void ClearRows(TIEBitmap* bitmap, int64_t from) {
  for (int64_t y = from; y < bitmap->Height(); ++y) {
    std::memset(bitmap->Scanline(int(y)), 0, size_t(bitmap->RowLen()));
    if (TIEBitmap* a = bitmap->AlphaChannelOpt()) std::memset(a->Scanline(int(y)), 255, size_t(a->RowLen()));
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string LowerExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  const size_t sep = name.find_last_of('/');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The variant the parameters or the target's extension name, or ioPXM_Auto when the picture decides.
TIOPXMFormat NamedVariant(const TIOParams& params) {
  if (params.PXM_Format() != ioPXM_Auto) return params.PXM_Format();
  const std::string ext = LowerExtension(params.Filename());
  if (ext == "pbm") return ioPXM_PBM;
  if (ext == "pgm") return ioPXM_PGM;
  if (ext == "ppm") return ioPXM_PPM;
  if (ext == "pam") return ioPXM_PAM;
  return ioPXM_Auto;
}

TIOPXMFormat ChooseVariant(TIEPixelFormat pf, bool transparent, const TIOParams& params) {
  if (NamedVariant(params) != ioPXM_Auto) return NamedVariant(params);
  if (transparent) return ioPXM_PAM;
  switch (pf) {
    case ie1g:
      return ioPXM_PBM;
    case ie8g:
    case ie16g:
      return ioPXM_PGM;
    default:
      return ioPXM_PPM;
  }
}

// The pixel format a variant is written from.
TIEPixelFormat SourceFormatFor(TIOPXMFormat variant, TIEPixelFormat pf) {
  const bool wide = pf == ie16g || pf == ie48RGB;
  switch (variant) {
    case ioPXM_PBM:
      return ie1g;
    case ioPXM_PGM:
      return wide ? ie16g : ie8g;
    case ioPXM_PPM:
      return wide ? ie48RGB : ie24RGB;
    default:
      if (pf == ie1g || pf == ie8g || pf == ie16g || pf == ie48RGB) return pf;
      return ie24RGB;
  }
}

// Collects output and writes it in large pieces; remembers a refused write.
class Output {
 public:
  explicit Output(TStream& s) : fStream(s) { fBuffer.reserve(kBlockBytes); }
  void Put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    fBuffer.insert(fBuffer.end(), b, b + n);
    if (fBuffer.size() >= size_t(kBlockBytes)) Flush();
  }
  void Put(const std::string& s) { Put(s.data(), s.size()); }
  // Room for n more bytes; what is collected goes out first when the block is full, so the buffer
  // never grows beyond one block and a row.
  uint8_t* Grow(size_t n) {
    if (fBuffer.size() >= size_t(kBlockBytes)) Flush();
    fBuffer.resize(fBuffer.size() + n);
    return fBuffer.data() + fBuffer.size() - n;
  }
  void Flush() {
    if (fFailed || fBuffer.empty()) return;
    if (fStream.Write(fBuffer.data(), int64_t(fBuffer.size())) != int64_t(fBuffer.size())) fFailed = true;
    fBuffer.clear();
  }
  bool Failed() const { return fFailed; }

 private:
  TStream& fStream;
  std::vector<uint8_t> fBuffer;
  bool fFailed = false;
};

// The samples of one row as values 0..maxVal, in file order (R, G, B[, A] or Y[, A]).
void RowSamples(TIEBitmap* px, TIEBitmap* alpha, int y, bool wideAlpha, std::vector<uint16_t>& out) {
  const int w = px->Width();
  const uint8_t* row = px->Scanline(y);
  const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
  size_t k = 0;
  auto alphaAt = [&](int x) { return uint16_t(wideAlpha ? a[x] * 257 : a[x]); };
  switch (px->PixelFormat()) {
    case ie1g:
      for (int x = 0; x < w; ++x) {
        out[k++] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        if (a) out[k++] = a[x] >= 128;
      }
      break;
    case ie8g:
      for (int x = 0; x < w; ++x) {
        out[k++] = row[x];
        if (a) out[k++] = alphaAt(x);
      }
      break;
    case ie16g:
      for (int x = 0; x < w; ++x) {
        out[k++] = reinterpret_cast<const uint16_t*>(row)[x];
        if (a) out[k++] = alphaAt(x);
      }
      break;
    case ie24RGB:
      for (int x = 0; x < w; ++x, row += 3) {
        out[k++] = row[2];
        out[k++] = row[1];
        out[k++] = row[0];
        if (a) out[k++] = alphaAt(x);
      }
      break;
    case ie48RGB:
      for (int x = 0; x < w; ++x) {
        const TRGB48 p = reinterpret_cast<const TRGB48*>(row)[x];
        out[k++] = p.r;
        out[k++] = p.g;
        out[k++] = p.b;
        if (a) out[k++] = alphaAt(x);
      }
      break;
    default:
      break;
  }
  out.resize(k);
}

void WriteRawRow(Output& o, TIEBitmap* px, TIEBitmap* alpha, int y, bool pbm, std::vector<uint16_t>& samples,
                 bool wide) {
  const int w = px->Width();
  const uint8_t* row = px->Scanline(y);
  if (pbm) {
    const size_t n = size_t((w + 7) / 8);
    uint8_t* d = o.Grow(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(~row[i]);
    if (w & 7) d[n - 1] &= uint8_t(0xFF << (8 - (w & 7)));
    return;
  }
  if (!alpha && px->PixelFormat() == ie8g) {
    o.Put(row, size_t(w));
    return;
  }
  if (!alpha && px->PixelFormat() == ie24RGB) {
    IESwapRedBlue(row, o.Grow(size_t(w) * 3), size_t(w));
    return;
  }
  samples.resize(size_t(w) * 4);
  RowSamples(px, alpha, y, wide, samples);
  if (wide) {
    uint8_t* d = o.Grow(samples.size() * 2);
    for (uint16_t v : samples) {
      *d++ = uint8_t(v >> 8);
      *d++ = uint8_t(v);
    }
  } else {
    uint8_t* d = o.Grow(samples.size());
    for (uint16_t v : samples) *d++ = uint8_t(v);
  }
}

// Plain rows: decimal samples (P1: characters) in lines of at most 70 characters.
void WritePlainRow(Output& o, TIEBitmap* px, int y, bool pbm, std::vector<uint16_t>& samples) {
  const int w = px->Width();
  samples.resize(size_t(w) * 3);
  RowSamples(px, nullptr, y, false, samples);
  std::string line;
  for (uint16_t v : samples) {
    std::string item = pbm ? std::string(1, v ? '0' : '1') : std::to_string(v);
    if (line.size() + item.size() + 1 > 70) {
      line += '\n';
      o.Put(line);
      line.clear();
    } else if (!line.empty() && !pbm) {
      line += ' ';
    }
    line += item;
  }
  line += '\n';
  o.Put(line);
}

}  // namespace

bool IEIsPnmStream(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t head[4096];
  const int64_t got = stream.Read(head, sizeof head);
  stream.Seek(start, soBeginning);
  if (got < 3) return false;
  TPnmHeader h;
  std::string error;
  return ParsePnmHeader(head, size_t(got), h, error);
}

namespace {

// The header from the stream's position into h and params; size receives the bytes from the
// header's start to the end of the stream.
bool ReadHeader(TStream& stream, TPnmHeader& h, TIOParams& params, TProgressRec& progress, int64_t& start,
                int64_t& size) {
  start = stream.Position();
  size = std::max<int64_t>(0, stream.Size() - start);
  std::vector<uint8_t> head(static_cast<size_t>(std::min<int64_t>(size, kHeaderProbeBytes)));
  const int64_t got = stream.Read(head.data(), int64_t(head.size()));
  if (got < 3) {
    progress.Fail(TIEFailureKind::CutShort, "the file ends inside the portable anymap header");
    return false;
  }
  std::string error;
  if (!ParsePnmHeader(head.data(), size_t(got), h, error)) {
    // A header without its end is cut short when the file ended; within a long file it is corrupt.
    const bool cut = got < int64_t(kHeaderProbeBytes) && error.find("ENDHDR") != std::string::npos;
    progress.Fail(cut ? TIEFailureKind::CutShort : TIEFailureKind::Corrupt, error);
    return false;
  }
  params.SetWidth(int(std::min<int64_t>(h.Width, INT32_MAX)));
  params.SetHeight(int(std::min<int64_t>(h.Height, INT32_MAX)));
  params.SetOriginalWidth(params.Width());
  params.SetOriginalHeight(params.Height());
  params.SetBitsPerSample(h.Tuple == TPnmTuple::BlackAndWhite ? 1 : h.MaxVal > 255 ? 16 : 8);
  params.SetSamplesPerPixel(h.Depth);
  params.SetImageCount(1);
  params.SetPXM_Plain(h.Plain);
  params.SetPXM_MaxVal(h.MaxVal);
  params.SetPXM_TupleType(h.TupleType);
  params.PXM_CommentsRef() = h.Comments;
  params.UpdateDpi(dpiResetToDefault);
  return true;
}

// The declared size against the decode budget and what the samples can hold, before anything the
// size of the picture is made.
bool SizeAllowed(const TPnmHeader& h, int64_t dataBytes, TProgressRec& progress) {
  if (IEDecodeSizeAllowed(h.Width, h.Height, dataBytes, MaxPixelsPerByte(h))) return true;
  progress.Fail(TIEFailureKind::OverBudget, "the declared size " + std::to_string(h.Width) + " x " +
                                                std::to_string(h.Height) +
                                                " exceeds the decode budget or what the file's " +
                                                std::to_string(dataBytes) + " bytes of samples can hold");
  return false;
}

// Raw samples held whole by the file, band after band through the whole-picture reader's rows.
class PnmBandReader : public TIEBandReader {
 public:
  PnmBandReader(TStream& stream, TProgressRec& progress) : fStream(stream), fProgress(progress) {}

  bool Open(TIOParams& params) {
    int64_t start = 0, size = 0;
    if (!ReadHeader(fStream, fH, params, fProgress, start, size)) return false;
    const int64_t dataBytes = size - int64_t(fH.DataOffset);
    if (fH.Plain || fH.Width <= 0 || fH.Height <= 0 || !SizeAllowed(fH, dataBytes, fProgress)) return false;
    // A file cut short loads through the whole-picture reader, which warns before the save starts.
    if (dataBytes / fH.RawRowBytes() < fH.Height) return false;
    fDataPos = start + int64_t(fH.DataOffset);
    fWidth = int(fH.Width);
    fHeight = int(fH.Height);
    fPixelFormat = PixelFormatFor(fH);
    fAlpha = fH.Alpha ? TIEBandAlpha::Unknown : TIEBandAlpha::None;
    return true;
  }

  void ReadBand(int y, TIEBitmap& band) override {
    fStream.Seek(fDataPos + fH.RawRowBytes() * y, soBeginning);
    const int64_t rows = ReadRawRows(fStream, fH, &band, fProgress);
    if (rows < band.Height() && !fProgress.Aborted()) {
      // The file was cut while it was read: what the whole-picture reader makes of the missing rows.
      ClearRows(&band, rows);
      fMissing = true;
    }
  }

  void Finish() override {
    if (fMissing) fProgress.Warn("the file is cut short while it was read; the missing rows are black");
  }

 private:
  TStream& fStream;
  TProgressRec& fProgress;
  TPnmHeader fH;
  int64_t fDataPos = 0;
  bool fMissing = false;
};

}  // namespace

std::unique_ptr<TIEBandReader> IEOpenPnmBandReader(TStream& stream, TIOParams& params,
                                                   TProgressRec& progress) {
  auto reader = std::make_unique<PnmBandReader>(stream, progress);
  if (!reader->Open(params)) return nullptr;
  return reader;
}

void IEReadPnmStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly) {
  TPnmHeader h;
  int64_t start = 0, size = 0;
  if (!ReadHeader(stream, h, params, progress, start, size)) return;
  if (paramsOnly) return;
  std::string error;

  const int64_t dataBytes = size - int64_t(h.DataOffset);
  if (!SizeAllowed(h, dataBytes, progress)) return;
  if (!bitmap->Allocate(int(h.Width), int(h.Height), PixelFormatFor(h)))
    return progress.Fail(TIEFailureKind::SystemError, "no memory for a picture of " +
                                                          std::to_string(h.Width) + " x " +
                                                          std::to_string(h.Height) + " pixels");
  bitmap->RemoveAlphaChannel(false);
  stream.Seek(start + int64_t(h.DataOffset), soBeginning);
  const int64_t rows =
      h.Plain ? ReadPlainRows(stream, h, bitmap, progress, error) : ReadRawRows(stream, h, bitmap, progress);
  if (rows < 0) return progress.Fail(TIEFailureKind::Corrupt, error);
  if (progress.Aborted()) return;
  if (rows < h.Height) {
    ClearRows(bitmap, rows);
    if (rows == 0)
      return progress.Fail(TIEFailureKind::CutShort, "the file ends before the first row of samples");
    progress.Warn("the file is cut short: " + std::to_string(rows) + " of " + std::to_string(h.Height) +
                  " rows were read");
  }
  if (TIEBitmap* a = bitmap->AlphaChannelOpt()) a->SyncFull();
}

namespace {

// The header of the variant for a picture of w x h pixels in pixel format pf (as written).
std::string PnmHeaderText(TIOPXMFormat variant, TIEPixelFormat pf, bool alpha, bool plain, int w, int h,
                          const TIOParams& params) {
  const bool wide = pf == ie16g || pf == ie48RGB;
  std::string header;
  if (variant == ioPXM_PAM) {
    const int depth = (pf == ie24RGB || pf == ie48RGB ? 3 : 1) + (alpha ? 1 : 0);
    std::string tuple = pf == ie1g ? "BLACKANDWHITE" : (pf == ie8g || pf == ie16g) ? "GRAYSCALE" : "RGB";
    if (alpha) tuple += "_ALPHA";
    header = "P7\n";
    for (const std::string& c : params.PXM_Comments()) header += "# " + c + "\n";
    header += "WIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
              std::to_string(depth) + "\nMAXVAL " +
              std::to_string(pf == ie1g ? 1
                             : wide     ? 65535
                                        : 255) +
              "\nTUPLTYPE " + tuple + "\nENDHDR\n";
  } else {
    const int magic = (variant == ioPXM_PBM ? 1 : variant == ioPXM_PGM ? 2 : 3) + (plain ? 0 : 3);
    header = "P" + std::to_string(magic) + "\n";
    for (const std::string& c : params.PXM_Comments()) header += "# " + c + "\n";
    header += std::to_string(w) + " " + std::to_string(h) + "\n";
    if (variant != ioPXM_PBM) header += std::string(wide ? "65535" : "255") + "\n";
  }
  return header;
}

// Writes the rows of a picture, or of its bands one after another, in the variant chosen.
class PnmRowWriter {
 public:
  PnmRowWriter(TStream& stream, TIOPXMFormat variant, bool plain, int height, TProgressRec& progress)
      : fOut(stream), fPbm(variant == ioPXM_PBM), fPlain(plain), fProgress(progress) {
    progress.per1 = 100.0 / height;
  }
  void Put(const std::string& header) { fOut.Put(header); }
  // px in the pixel format the variant is written from; alpha for PAM with transparency.
  bool AddRows(TIEBitmap* px, TIEBitmap* alpha) {
    const TIEPixelFormat pf = px->PixelFormat();
    const bool wide = pf == ie16g || pf == ie48RGB;
    for (int y = 0; y < px->Height() && !fOut.Failed(); ++y, ++fRow) {
      if (fPlain)
        WritePlainRow(fOut, px, y, fPbm, fSamples);
      else
        WriteRawRow(fOut, px, alpha, y, fPbm, fSamples, wide);
      if (!ProgressStep(fProgress, int(fRow * fProgress.per1), fLastPer)) return false;
    }
    return true;
  }
  void Finish() {
    fOut.Flush();
    if (fOut.Failed())
      fProgress.Fail(TIEFailureKind::SystemError, "the portable anymap could not be written in full");
  }

 private:
  Output fOut;
  bool fPbm, fPlain;
  TProgressRec& fProgress;
  std::vector<uint16_t> fSamples;
  int fRow = 0;
  int fLastPer = -1;
};

// The writer band by band: the variant and the header are decided before the first band from the
// picture's pixel format and transparency, as the whole-picture writer decides them.
class PnmBandWriter : public TIEBandWriter {
 public:
  PnmBandWriter(int width, int height, TIOPXMFormat variant, TIEPixelFormat source, bool transparent,
                TIOParams& params, TProgressRec& progress)
      : fWidth(width),
        fHeight(height),
        fVariant(variant),
        fSource(source),
        fTransparent(transparent),
        fParams(params),
        fProgress(progress) {}
  void Begin(TStream& stream) override {
    const bool plain = fParams.PXM_Plain() && fVariant != ioPXM_PAM;
    fRows = std::make_unique<PnmRowWriter>(stream, fVariant, plain, fHeight, fProgress);
    fRows->Put(PnmHeaderText(fVariant, fSource, fTransparent && fVariant == ioPXM_PAM, plain, fWidth, fHeight,
                             fParams));
  }
  void WriteBand(TIEBitmap& band) override {
    TIEWriterSource src = IEWriterSource(&band, fSource, fTransparent);
    if (!src.Pixels)
      return fProgress.Fail(TIEFailureKind::SystemError, "no memory to convert the rows for saving");
    fRows->AddRows(src.Pixels, fVariant == ioPXM_PAM ? src.Alpha : nullptr);
  }
  void Finish() override { fRows->Finish(); }

 private:
  int fWidth, fHeight;
  TIOPXMFormat fVariant;
  TIEPixelFormat fSource;
  bool fTransparent;
  TIOParams& fParams;
  TProgressRec& fProgress;
  std::unique_ptr<PnmRowWriter> fRows;
};

}  // namespace

void IEWritePnmStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap || bitmap->IsEmpty()) return progress.Fail(TIEFailureKind::Unsupported, "the picture is empty");
  const TIOPXMFormat variant = ChooseVariant(bitmap->PixelFormat(), IEHasTransparency(bitmap), params);
  TIEWriterSource src = IEWriterSource(bitmap, SourceFormatFor(variant, bitmap->PixelFormat()));
  if (!src.Pixels)
    return progress.Fail(TIEFailureKind::SystemError, "no memory to convert the picture for saving");
  TIEBitmap* px = src.Pixels;
  TIEBitmap* alpha = variant == ioPXM_PAM ? src.Alpha : nullptr;
  const bool plain = params.PXM_Plain() && variant != ioPXM_PAM;
  PnmRowWriter rows(stream, variant, plain, px->Height(), progress);
  rows.Put(
      PnmHeaderText(variant, px->PixelFormat(), alpha != nullptr, plain, px->Width(), px->Height(), params));
  if (!rows.AddRows(px, alpha)) return;
  rows.Finish();
}

std::unique_ptr<TIEBandWriter> IEOpenPnmBandWriter(int width, int height, TIEPixelFormat pf,
                                                   TIEBandAlpha alpha, TIOParams& params,
                                                   TProgressRec& progress) {
  if (width < 1 || height < 1) return nullptr;
  // Whether the picture has transparency decides the variant (unless named) and whether PAM keeps
  // the alpha: a band reader that does not know leaves the picture to the whole-picture writer.
  const TIOPXMFormat named = NamedVariant(params);
  if (alpha == TIEBandAlpha::Unknown && (named == ioPXM_Auto || named == ioPXM_PAM)) return nullptr;
  const bool transparent = alpha == TIEBandAlpha::Transparent;
  const TIOPXMFormat variant = ChooseVariant(pf, transparent, params);
  const TIEPixelFormat source = SourceFormatFor(variant, pf);
  // Conversion to 1 bit may diffuse errors across rows: the whole picture at once.
  if (source == ie1g && pf != ie1g) return nullptr;
  return std::make_unique<PnmBandWriter>(width, height, variant, source, transparent, params, progress);
}
