// JPEG file codec: reads and writes JPEG files through the pixel coder (pixel_coder.h) and gives the
// marker segments their meaning: IPTC, EXIF (through the EXIF block reader and writer) and XMP into
// and out of TIOParams, EXIF resolution into DPI, and the EXIF thumbnail as the picture on request.
#include "codecs/jpeg/jpeg_codec.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/exif/exif.h"
#include "codecs/jpeg/segments.h"

namespace {

constexpr char kPhotoshopSignature[] = "Photoshop 3.0";  // with its zero: 14 bytes

bool IsXmpSegment(const TIEMarkerList& list, int i) {
  return list.MarkerType(i) == kM_APP1 && list.MarkerLength(i) >= 30 &&
         std::memcmp(list.MarkerData(i), kIEXMPIdentifier, 24) == 0;
}

// The arguments of one DecodeJpegStream call that reading the EXIF thumbnail instead repeats.
struct JpegFileDecode {
  TStream& stream;
  TStream* tablesStream;
  TIEBitmap* bitmap;
  bool nativePixelFormat;
  int maxRows;
  bool readICC;
  bool invertCMYK;
  bool readMetadata;
  bool raw;
  TProgressRec& progress;
  TIOParams& params;
};

std::vector<uint8_t> WithHeader(const char* header, size_t headerLen, const uint8_t* data, size_t len) {
  std::vector<uint8_t> v(header, header + headerLen);
  v.insert(v.end(), data, data + len);
  return v;
}

// Photoshop's "8BIM" resource 0x0404 wrapped in an APP13 payload, the form other programs read.
std::vector<uint8_t> WrapIPTCForAPP13(const std::vector<uint8_t>& iptc) {
  if (iptc.size() >= sizeof kPhotoshopSignature &&
      std::memcmp(iptc.data(), kPhotoshopSignature, sizeof kPhotoshopSignature) == 0)
    return iptc;
  std::vector<uint8_t> v(kPhotoshopSignature, kPhotoshopSignature + sizeof kPhotoshopSignature);
  const uint8_t res[] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};  // type, id, empty even-padded name
  v.insert(v.end(), res, res + sizeof res);
  const uint32_t n = static_cast<uint32_t>(iptc.size());
  const uint8_t size[] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  v.insert(v.end(), size, size + 4);
  v.insert(v.end(), iptc.begin(), iptc.end());
  if (n & 1) v.push_back(0);
  return v;
}

// With JPEG_GetExifThumbnail the EXIF thumbnail is the picture; a file without one is decoded
// scaled to fit 300 x 300. Answers true with rows set when the picture is done.
bool DecodeExifThumbnailInstead(JpegFileDecode& c, int& rows) {
  TIOParams& params = c.params;
  params.FreeEXIF_Bitmap();
  params.SetJPEG_GetExifThumbnail(false);
  const int64_t start = c.stream.Position();
  std::unique_ptr<TIEGenericJPEG> none;
  DecodeJpegStream(c.stream, c.tablesStream, c.bitmap, false, none, c.nativePixelFormat, c.maxRows, false,
                   false, c.invertCMYK, true, c.raw, true, c.progress, params);
  const int fullW = params.Width(), fullH = params.Height();
  // Back to where this stream's picture began (not to 0: it may sit behind a stream header).
  c.stream.SetPosition(start);
  params.SetJPEG_GetExifThumbnail(true);
  TIEBitmap* thumb = params.EXIF_BitmapOpt();
  rows = 0;
  if (c.progress.Aborted()) return true;
  if (thumb && !thumb->IsEmpty()) {
    c.bitmap->Assign(thumb);
    rows = c.bitmap->Height();
    return true;
  }
  if (params.JPEG_Scale() == ioJPEG_FULLSIZE) {
    params.SetLoadToWidth(300);
    params.SetLoadToHeight(300);
    params.SetJPEG_Scale(ioJPEG_AUTOCALC);
    params.SetJPEG_GetExifThumbnail(false);
    rows = DecodeJpegStream(c.stream, c.tablesStream, c.bitmap, false, none, c.nativePixelFormat, c.maxRows,
                            c.readICC, false, c.invertCMYK, c.readMetadata, c.raw, false, c.progress, params);
    params.SetJPEG_Scale(ioJPEG_FULLSIZE);
    params.SetWidth(fullW);
    params.SetHeight(fullH);
    params.SetJPEG_GetExifThumbnail(true);
    return true;
  }
  params.SetWidth(fullW);
  params.SetHeight(fullH);
  params.SetOriginalWidth(fullW);
  params.SetOriginalHeight(fullH);
  return false;
}

// IPTC from Photoshop's APP13 (its resources sit behind a "Photoshop 3.0" signature).
void ReadIptc(const TIEMarkerList& markers, TIOParams& params) {
  for (int i = 0; i < markers.Count(); ++i) {
    if (markers.MarkerType(i) != kM_APP13) continue;
    const uint8_t* d = markers.MarkerData(i);
    int n = markers.MarkerLength(i);
    if (StartsWith(d, n, kPhotoshopSignature, static_cast<int>(sizeof kPhotoshopSignature))) {
      d += sizeof kPhotoshopSignature;
      n -= static_cast<int>(sizeof kPhotoshopSignature);
    }
    if (params.IPTC_Info().LoadFromStandardBuffer(d, n)) break;
  }
}

// The first EXIF segment; its resolution replaces an aspect-only density. Answers whether the
// picture is to be turned to the EXIF orientation.
bool ReadExif(TIOParams& params, const TIEMarkerList& markers, std::pair<int, int> density, bool headerOnly) {
  for (int i = 0; i < markers.Count(); ++i) {
    if (!IsExifSegment(markers, i)) continue;
    if (markers.MarkerLength(i) <= 6 ||
        !IEParseExifBlock(markers.MarkerData(i) + 6, static_cast<size_t>(markers.MarkerLength(i) - 6),
                          params))
      return false;
    params.SetEXIF_HasEXIFData(true);
    if (density.first == 1 && density.second == 1) {
      const double f = params.EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
      params.UpdateDpi(std::trunc(params.EXIF_XResolution() * f), std::trunc(params.EXIF_YResolution() * f));
    }
    return params.JPEG_EnableAdjustOrientation() && !headerOnly;
  }
  return false;
}

// The first XMP packet, after its zero-terminated identifier.
void ReadXmp(const TIEMarkerList& markers, TIOParams& params) {
  for (int i = 0; i < markers.Count(); ++i) {
    if (!IsXmpSegment(markers, i)) continue;
    const uint8_t* d = markers.MarkerData(i);
    const int n = markers.MarkerLength(i);
    const void* zero = std::memchr(d, 0, static_cast<size_t>(n));
    const int skip = zero ? static_cast<int>(static_cast<const uint8_t*>(zero) - d) + 1 : n;
    params.SetXMP_Info(std::string(reinterpret_cast<const char*>(d) + skip, static_cast<size_t>(n - skip)));
    return;
  }
}

// The segment reader of a JPEG file: IPTC, EXIF and XMP when the parameters ask for metadata;
// answers whether the picture is to be turned.
bool ReadSegmentMetadata(TIOParams& params, std::pair<int, int> density, bool headerOnly) {
  if (!params.GetMetaData()) return false;
  const TIEMarkerList& markers = params.JPEG_MarkerList();
  ReadIptc(markers, params);
  const bool turn = ReadExif(params, markers, density, headerOnly);
  ReadXmp(markers, params);
  return turn;
}

}  // namespace

int DecodeJpegStream(TStream& stream, TStream* tablesStream, TIEBitmap* bitmap, bool keepEngine,
                     std::unique_ptr<TIEGenericJPEG>& engine, bool nativePixelFormat, int maxRows,
                     bool readICC, bool iccConsumed, bool invertCMYK, bool readMetadata, bool raw,
                     bool headerOnly, TProgressRec& progress, TIOParams& params) {
  // Without an engine the pixel coder fails the load with the reason; the thumbnail is not tried.
  if (params.JPEG_GetExifThumbnail() && (engine || ActiveJPEGEngine() == ieenNative)) {
    JpegFileDecode c{stream,     tablesStream, bitmap, nativePixelFormat, maxRows, readICC,
                     invertCMYK, readMetadata, raw,    progress,          params};
    int rows = 0;
    if (DecodeExifThumbnailInstead(c, rows)) return rows;
  }
  return DecodeJpegPixels(stream, tablesStream, bitmap, keepEngine, engine, nativePixelFormat, maxRows,
                          readICC, iccConsumed, invertCMYK, readMetadata ? ReadSegmentMetadata : nullptr, raw,
                          headerOnly, progress, params);
}

void PrepareJpegMarkersForSave(TIEBitmap* bitmap, TIOParams& params) {
  if (!bitmap) return PrepareJpegSegmentsForSave(0, 0, ie24RGB, params);
  const TIEPixelFormat pf = bitmap->PixelFormat();
  if (pf != ie1g && pf != ie24RGB) bitmap->SetPixelFormat(ie24RGB);
  PrepareJpegSegmentsForSave(bitmap->Width(), bitmap->Height(), pf, params);
}

void PrepareJpegSegmentsForSave(int width, int height, TIEPixelFormat pf, TIOParams& params) {
  if (pf != ie1g && pf != ie24RGB && IEGlobalSettings().AutoSetBitDepth)
    params.UpdateBitDepth(ie24RGB, ftJPEG);
  TIEMarkerList& markers = params.JPEG_MarkerList();

  // IPTC.
  TIEIPTCInfoList& iptc = params.IPTC_Info();
  if (iptc.UserChanged() || (iptc.Count() > 0 && markers.Count() == 0)) {
    const std::vector<uint8_t> buf = iptc.SaveToStandardBuffer();
    const int idx = markers.IndexOf(kM_APP13);
    if (buf.empty()) {
      if (idx >= 0) markers.DeleteMarker(idx);
    } else {
      const std::vector<uint8_t> payload = WrapIPTCForAPP13(buf);
      if (idx >= 0)
        markers.SetMarker(idx, kM_APP13, payload.data(), static_cast<int>(payload.size()));
      else
        AddSegment(markers, kM_APP13, payload);
    }
  }

  // EXIF: rebuilt from the fields over the tags of the segment read, so that every tag is kept and
  // only what this save changes (orientation after a turn, pixel dimensions, thumbnail) differs.
  if (params.EXIF_HasEXIFData()) {
    int stored = -1;
    for (int i = 0; i < markers.Count() && stored < 0; ++i)
      if (IsExifSegment(markers, i) && markers.MarkerLength(i) > 6) stored = i;
    if (width > 0 && height > 0) {
      params.SetEXIF_ExifImageWidth(width);
      params.SetEXIF_ExifImageHeight(height);
    }
    std::vector<uint8_t> block;
    const bool built = stored >= 0 ? IEBuildExifBlock(params, block, markers.MarkerData(stored) + 6,
                                                      static_cast<size_t>(markers.MarkerLength(stored) - 6))
                                   : IEBuildExifBlock(params, block);
    if (built && !block.empty()) {
      for (int i = 0; i < markers.Count(); ++i)
        if (IsExifSegment(markers, i)) {
          markers.DeleteMarker(i);
          break;
        }
      static const char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
      AddSegment(markers, kM_APP1, WithHeader(kExifHeader, 6, block.data(), block.size()));
    }
  }

  // XMP.
  for (int i = 0; i < markers.Count(); ++i)
    if (IsXmpSegment(markers, i)) {
      markers.DeleteMarker(i);
      break;
    }
  if (!params.XMP_Info().empty()) {
    const std::string& x = params.XMP_Info();
    AddSegment(markers, kM_APP1,
               WithHeader(kIEXMPIdentifier, sizeof kIEXMPIdentifier,
                          reinterpret_cast<const uint8_t*>(x.data()), x.size()));
  }
}

// =============================================================================================
// Registration

void IEReadJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly) {
  std::unique_ptr<TIEGenericJPEG> engine;
  DecodeJpegStream(stream, nullptr, bitmap, false, engine, params.NativePixelFormat(), -1, true, true, false,
                   true, false, paramsOnly, progress, params);
}

void IEWriteJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  PrepareJpegMarkersForSave(bitmap, params);
  EncodeJpegStream(stream, bitmap, params, progress);
}

namespace {

// The JPEG writer band by band: the same segments and encoder as IEWriteJpegStream; bands of other
// formats than ie24RGB are converted as the whole-picture writer converts the picture.
class JpegBandWriter : public TIEBandWriter {
 public:
  JpegBandWriter(int width, int height, TIOParams& params, TProgressRec& progress)
      : fWidth(width), fHeight(height), fParams(params), fProgress(progress) {}
  void Begin(TStream& stream) override {
    fEncoder = std::make_unique<TJpegRowEncoder>(stream, fWidth, fHeight, fParams, fProgress);
  }
  void WriteBand(TIEBitmap& band) override {
    if (!fEncoder || !fEncoder->Started()) return;
    TIEBitmap* alpha = band.HasAlphaChannel() ? band.AlphaChannel() : nullptr;
    TIEBitmap* rows = &band;
    std::unique_ptr<TIEBitmap> converted;
    if (band.PixelFormat() != ie24RGB) {
      converted = JpegEncoderRows(band);
      if (!converted)
        return fProgress.Fail(TIEFailureKind::SystemError,
                              "not enough memory to convert the rows for the JPEG");
      rows = converted.get();
    }
    fEncoder->AddRows(*rows, alpha);
  }
  void Finish() override {
    if (fEncoder) fEncoder->Finish();
  }

 private:
  int fWidth, fHeight;
  TIOParams& fParams;
  TProgressRec& fProgress;
  std::unique_ptr<TJpegRowEncoder> fEncoder;
};

}  // namespace

std::unique_ptr<TIEBandWriter> IEOpenJpegBandWriter(int width, int height, TIEPixelFormat pf, TIEBandAlpha,
                                                    TIOParams& params, TProgressRec& progress) {
  if (width <= 0 || height <= 0) return nullptr;
  PrepareJpegSegmentsForSave(width, height, pf, params);
  return std::make_unique<JpegBandWriter>(width, height, params, progress);
}
