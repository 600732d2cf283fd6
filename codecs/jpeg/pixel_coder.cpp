// The JPEG pixel coder: everything around the JPEG library. The engine (libjpeg_engine.h) does the
// entropy coding; this file feeds it from and to streams, maps colour spaces to pixel formats,
// chooses the scale, converts rows, collects and re-emits marker segments, turns density into DPI,
// turns the picture to its EXIF orientation when the segment reader asks, and applies the abort
// rules. What the EXIF, IPTC and XMP segments say is read by the file codec (jpeg_codec.cpp).
#include "codecs/jpeg/pixel_coder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "bitmap/ieorientation.h"
#include "codecs/jpeg/segments.h"
#include "io/iedecodeguard.h"

namespace {

constexpr int kSOISearchPositions = 150;

// A JPEG's declared size is checked against the bytes that can describe it. Truncated files must
// still load at full size, and flat progressive pictures code huge areas in a few bytes, so the
// density allowed is generous; it only stops a few hundred bytes from claiming gigapixels.
constexpr double kJpegMaxPixelsPerByte = 65536;

TIEJpegDctMethod DctMethodOf(TIOJPEGDctMethod m) {
  switch (m) {
    case ioJPEG_IFAST:
      return iejdctIFAST;
    case ioJPEG_FLOAT:
      return iejdctFLOAT;
    default:
      return iejdctISLOW;
  }
}

// ---- engine lifetime

std::unique_ptr<TIEGenericJPEG> CreateEngine() {
  auto& access = IENativeJPEGAccess();
  if (ActiveJPEGEngine() != ieenNative || !access.CreateObj) return nullptr;
  return access.CreateObj();
}

void DestroyDecompEngine(std::unique_ptr<TIEGenericJPEG>& engine) {
  if (!engine) return;
  engine->Decomp_DestroyDecompress();
  engine->Decomp_CleanupReadStream();
  engine->FreeErrorManager();
  engine->Decomp_FreeDecompStruct();
  engine.reset();
}

// ---- SOI search and ICC assembly

// Finds 0xFF 0xD8 0xFF within kSOISearchPositions positions of the current one; -1 when absent.
int64_t FindSOI(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t buf[kSOISearchPositions + 2];
  int64_t got = stream.Read(buf, sizeof buf);
  stream.SetPosition(start);
  for (int64_t i = 0; i + 2 < got && i < kSOISearchPositions; ++i)
    if (buf[i] == 0xFF && buf[i + 1] == 0xD8 && buf[i + 2] == 0xFF) return start + i;
  return -1;
}

// Pulls bytes one at a time through a 64 KiB window.
class TByteScanner {
 public:
  explicit TByteScanner(TStream& s) : fStream(s), fBuf(65536) {}
  bool Next(uint8_t& b) {
    if (fPos == fLen) {
      fLen = fStream.Read(fBuf.data(), static_cast<int64_t>(fBuf.size()));
      fPos = 0;
      if (fLen <= 0) {
        fLen = 0;
        return false;
      }
    }
    b = fBuf[static_cast<size_t>(fPos++)];
    return true;
  }
  bool Read(uint8_t* dst, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
      if (!Next(dst[i])) return false;
    return true;
  }
  bool Skip(int64_t n) {
    while (n > 0) {
      int64_t inBuf = fLen - fPos;
      if (inBuf == 0) {
        uint8_t b;
        if (!Next(b)) return false;
        --n;
        continue;
      }
      int64_t step = std::min(n, inBuf);
      fPos += step;
      n -= step;
    }
    return true;
  }

 private:
  TStream& fStream;
  std::vector<uint8_t> fBuf;
  int64_t fPos = 0, fLen = 0;
};

// Collects the ICC_PROFILE chunks of the APP2 segments before the frame header and joins them in
// sequence order into the input profile. The stream position is restored.
void AssembleICCProfile(TStream& stream, TIOParams& params) {
  const int64_t start = stream.Position();
  TByteScanner scan(stream);
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<bool> seen;
  int announced = 0, seenCount = 0;
  uint8_t b = 0;
  bool haveFF = false;
  while (true) {
    if (!haveFF) {
      if (!scan.Next(b)) break;
      if (b != 0xFF) continue;
    }
    haveFF = false;
    uint8_t code;
    if (!scan.Next(code)) break;
    if (code == 0xFF) {
      // Fill bytes: the second 0xFF may itself start the marker.
      haveFF = true;
      continue;
    }
    if (code <= 0xBF || (code >= 0xD0 && code <= 0xD8)) continue;
    const bool skipByLength = code == 0xC4 || code == 0xC8 || code == 0xCC ||
                              (code >= 0xDA && code <= 0xE1) || (code >= 0xE3 && code <= 0xFE);
    if (!skipByLength && code != kM_APP2) break;  // a frame header or EOI: no more APP2 before the image
    uint8_t lenBytes[2];
    if (!scan.Read(lenBytes, 2)) break;
    const int segLen = (lenBytes[0] << 8) | lenBytes[1];
    if (segLen < 2) break;
    if (skipByLength) {
      if (!scan.Skip(segLen - 2)) break;
      continue;
    }
    std::vector<uint8_t> payload(static_cast<size_t>(segLen - 2));
    if (!scan.Read(payload.data(), static_cast<int64_t>(payload.size()))) break;
    if (segLen < 16 || std::memcmp(payload.data(), kICCSignature, sizeof kICCSignature) != 0) continue;
    const int seq = payload[12], count = payload[13];
    if (seq < 1 || count < 1 || seq > count) continue;
    if (announced == 0) {
      announced = count;
      chunks.assign(static_cast<size_t>(count), {});
      seen.assign(static_cast<size_t>(count), false);
    }
    if (seq > announced) continue;
    chunks[static_cast<size_t>(seq - 1)].assign(payload.begin() + kICCHeaderLen, payload.end());
    if (!seen[static_cast<size_t>(seq - 1)]) {
      seen[static_cast<size_t>(seq - 1)] = true;
      if (++seenCount == announced) break;
    }
  }
  stream.SetPosition(start);
  if (seenCount == 0) return;
  std::vector<uint8_t> profile;
  for (auto& c : chunks) profile.insert(profile.end(), c.begin(), c.end());
  params.InputICCProfile().LoadFromBuffer(profile.data(), static_cast<int>(profile.size()));
}

// ---- scale

int AutoScaleDenominator(int w, int h, int boxW, int boxH) {
  if (boxW <= 0 || boxH <= 0 || w <= 0 || h <= 0) return 1;
  const double x = std::min(static_cast<double>(boxH) / h, static_cast<double>(boxW) / w);
  const int wantW = std::max(1, std::min(boxW, static_cast<int>(std::lround(w * x))));
  const int wantH = std::max(1, std::min(boxH, static_cast<int>(std::lround(h * x))));
  for (int d : {8, 4, 2}) {
    if (w / d >= wantW && h / d >= wantH) return d;
  }
  return 1;
}

int ScaleDenominator(const TIOParams& params, int w, int h) {
  switch (params.JPEG_Scale()) {
    case ioJPEG_HALF:
      return 2;
    case ioJPEG_QUARTER:
      return 4;
    case ioJPEG_EIGHTH:
      return 8;
    case ioJPEG_AUTOCALC:
      return AutoScaleDenominator(w, h, params.LoadToWidth(), params.LoadToHeight());
    default:
      return 1;
  }
}

// ---- rows

void SwapRB(uint8_t* p, int width, int bpp) {
  for (int x = 0; x < width; ++x, p += bpp) std::swap(p[0], p[2]);
}

void GreyToBGR(const uint8_t* grey, uint8_t* bgr, int width) {
  for (int x = 0; x < width; ++x, bgr += 3) bgr[0] = bgr[1] = bgr[2] = grey[x];
}

// The same blend onto white that removing an alpha channel with merging does.
void BlendOntoWhite(const uint8_t* bgr, const uint8_t* alpha, uint8_t* out, int width) {
  for (int x = 0; x < width * 3; ++x) {
    const int64_t w = static_cast<int64_t>(alpha[x / 3]) * 1024;
    out[x] = static_cast<uint8_t>(255 + (((static_cast<int64_t>(bgr[x]) - 255) * w) >> 18));
  }
}

}  // namespace

// =============================================================================================
// Engine choice

TIEImagingEngine ActiveJPEGEngine(bool recheck) {
  static std::mutex m;
  static bool cached = false;
  static TIEImagingEngine cachedFor = ieenAuto, value = ieenAuto;
  std::lock_guard<std::mutex> lock(m);
  const TIEImagingEngine requested = IEGlobalSettings().JPEGEngine;
  if (cached && !recheck && cachedFor == requested) return value;
  const bool nativeRegistered = IENativeJPEGAccess().CreateObj != nullptr;
  TIEImagingEngine e = requested;
  if (e == ieenNative && !nativeRegistered) e = ieenAuto;
  if (e == ieenLegacy) e = ieenAuto;
  if (e == ieenAuto) {
    // No plug-in library exists for this build, so the probe always comes back empty.
    e = nativeRegistered ? ieenNative : ieenWIC;
  }
  cached = true;
  cachedFor = requested;
  value = e;
  return value;
}

// =============================================================================================
// Reading

namespace {

// The arguments of one DecodeJpegStream call that the steps below share.
struct JpegDecodeCall {
  TStream& stream;
  TStream* tablesStream;
  TIEBitmap* bitmap;
  std::unique_ptr<TIEGenericJPEG>& engine;
  bool nativePixelFormat;
  int maxRows;
  bool readICC;
  bool invertCMYK;
  bool raw;
  bool headerOnly;
  TProgressRec& progress;
  TIOParams& params;
};

// A library error as the user reads it: libjpeg's own sentence, its kind from the error (a file
// that ended before the library found what it needed is cut short, whatever the library says).
void FailFromLibrary(JpegDecodeCall& c, const EIEJpegException& e) {
  if (c.engine && c.engine->DataEndedEarly())
    return c.progress.Fail(TIEFailureKind::CutShort,
                           std::string("the JPEG file is cut short (libjpeg: ") + e.what() + ")");
  if (e.Unsupported())
    return c.progress.Fail(TIEFailureKind::Unsupported,
                           std::string("unsupported JPEG variant (libjpeg: ") + e.what() + ")");
  c.progress.Fail(TIEFailureKind::Corrupt,
                  std::string("the JPEG data is corrupt (libjpeg: ") + e.what() + ")");
}

// Moves to the start-of-image marker near the current position; -1 (and a reason) without one.
int64_t SeekStartOfImage(JpegDecodeCall& c) {
  int64_t soi = -1;
  try {
    soi = FindSOI(c.stream);
  } catch (const std::exception&) {
    soi = -1;
  }
  if (soi < 0) {
    c.progress.Fail(TIEFailureKind::Corrupt, "no JPEG start-of-image marker (FF D8 FF) in the first " +
                                                 std::to_string(kSOISearchPositions) + " bytes");
    return -1;
  }
  c.stream.SetPosition(soi);
  return soi;
}

void AssembleICCProfileIfAsked(JpegDecodeCall& c, int64_t soi) {
  if (!c.readICC) return;
  try {
    AssembleICCProfile(c.stream, c.params);
  } catch (const std::exception&) {
    c.stream.SetPosition(soi);
  }
}

// Creates the engine unless one is kept from an earlier strip; an abbreviated tables stream
// (TIFF JPEGTables) is read into it first.
bool OpenEngine(JpegDecodeCall& c) {
  if (c.engine) return true;
  c.engine = CreateEngine();
  if (!c.engine) {
    c.progress.Fail(TIEFailureKind::NoCodec, "this build has no JPEG engine");
    return false;
  }
  TIEGenericJPEG& engine = *c.engine;
  engine.Decomp_AllocDecompStruct();
  engine.CreateErrorManager(c.progress.Aborting);
  engine.Decomp_SetErrorManager();
  engine.Decomp_CreateDecompress();
  if (c.progress.Aborted()) throw EIEJpegException("the JPEG engine could not be created");
  if (c.tablesStream && c.tablesStream != &c.stream && !c.headerOnly) {
    engine.Decomp_SetupReadStream(*c.tablesStream, c.progress.Aborting);
    engine.Decomp_ReadHeader(false);
  }
  return true;
}

// Reads the frame header, keeping COM and every APPn segment.
void ReadHeaderKeepingSegments(JpegDecodeCall& c) {
  TIEGenericJPEG& engine = *c.engine;
  engine.Decomp_SetupReadStream(c.stream, c.progress.Aborting);
  engine.Decomp_SaveMarkers(kM_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) engine.Decomp_SaveMarkers(kM_APP0 + m, 0xFFFF);
  engine.Decomp_ReadHeader(true);
}

// The JFIF density as DPI (dots per centimetre converted). A unit of 0 gives an aspect ratio
// only, normally 1:1, which EXIF may replace; the raw values are returned for that test.
std::pair<int, int> ReadDensity(JpegDecodeCall& c) {
  TIEGenericJPEG& engine = *c.engine;
  int x = engine.Decomp_GetXDensity(), y = engine.Decomp_GetYDensity();
  if (engine.Decomp_GetDensityUnit() == 2) {
    x = static_cast<int>(x * 2.54);
    y = static_cast<int>(y * 2.54);
  }
  c.params.UpdateDpi(x, y);
  return {x, y};
}

// The kept segments in file order, except the first APP0 (the JFIF header the encoder writes
// itself).
void CollectSegments(JpegDecodeCall& c) {
  TIEGenericJPEG& engine = *c.engine;
  TIEMarkerList& markers = c.params.JPEG_MarkerList();
  markers.Clear();
  bool firstApp0 = true;
  for (engine.Decomp_GetMarkerList(); engine.HasMarkers(); engine.GetMarkerNext()) {
    const int id = engine.GetMarkerID();
    if (id == kM_APP0 && firstApp0) {
      firstApp0 = false;
      continue;
    }
    markers.AddMarker(static_cast<uint8_t>(id), engine.GetMarkerData(), engine.GetMarkerLength());
  }
}

// The colour space of the file into the parameters, and the one the library is to deliver:
// YCbCr straight to B,G,R (the memory order of ie24RGB) unless raw samples are wanted, YCCK as CMYK.
void ChooseColourSpaces(JpegDecodeCall& c) {
  TIEGenericJPEG& engine = *c.engine;
  TIOParams& params = c.params;
  params.SetImageCount(1);
  params.SetBitsPerSample(8);
  const TIEJpegColorSpace fileCS = engine.Decomp_GetJpegColorSpace();
  engine.Decomp_SetOutColorSpace(fileCS);
  switch (fileCS) {
    case iejcsGrayscale:
      params.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
      params.SetSamplesPerPixel(1);
      break;
    case iejcsRGB:
      params.SetJPEG_ColorSpace(ioJPEG_RGB);
      params.SetSamplesPerPixel(3);
      break;
    case iejcsYCbCr:
      params.SetJPEG_ColorSpace(ioJPEG_YCbCr);
      params.SetSamplesPerPixel(3);
      engine.Decomp_SetOutColorSpace(c.raw ? iejcsYCbCr : iejcsExtBGR);
      break;
    case iejcsCMYK:
      params.SetJPEG_ColorSpace(ioJPEG_CMYK);
      params.SetSamplesPerPixel(4);
      break;
    case iejcsYCCK:
      params.SetJPEG_ColorSpace(ioJPEG_YCbCrK);
      params.SetSamplesPerPixel(4);
      engine.Decomp_SetOutColorSpace(iejcsCMYK);
      break;
    default:
      break;
  }
}

// DCT method, progressive flag, the full size and the scale the picture is decoded at.
void ChooseDecodeScale(JpegDecodeCall& c) {
  TIEGenericJPEG& engine = *c.engine;
  TIOParams& params = c.params;
  engine.Decomp_SetDCTMethod(DctMethodOf(params.JPEG_DCTMethod()));
  params.FreeColorMap();
  params.SetJPEG_Progressive(engine.Decomp_GetProgressiveMode());
  const int fullW = engine.Decomp_GetImageWidth(), fullH = engine.Decomp_GetImageHeight();
  params.SetOriginalWidth(fullW);
  params.SetOriginalHeight(fullH);
  const int d = ScaleDenominator(params, fullW, fullH);
  engine.Decomp_SetScale(1, d);
  params.SetJPEG_Scale_Used(d);
}

// Starts decompression after the checks that refuse a picture: a colour space the library cannot
// name (2 or more than 4 components would need conversions nobody defined), or a declared size
// beyond the budget or beyond what the bytes can describe.
bool StartDecompress(JpegDecodeCall& c, int64_t soi) {
  TIEGenericJPEG& engine = *c.engine;
  const TIEJpegColorSpace outCS = engine.Decomp_GetOutColorSpace();
  const bool known = outCS == iejcsGrayscale || outCS == iejcsRGB || outCS == iejcsExtBGR ||
                     outCS == iejcsYCbCr || outCS == iejcsCMYK;
  int64_t remaining = -1;
  try {
    remaining = c.stream.Size() - soi;
  } catch (const std::exception&) {
  }
  const int fullW = engine.Decomp_GetImageWidth(), fullH = engine.Decomp_GetImageHeight();
  if (!known) {
    c.progress.Fail(TIEFailureKind::Unsupported,
                    "a JPEG with an unknown colour space (" + std::to_string(c.params.SamplesPerPixel()) +
                        " components, library colour space " +
                        std::to_string(int(engine.Decomp_GetJpegColorSpace())) + ") is not supported");
    return false;
  }
  if (!c.bitmap) {
    c.progress.Fail(TIEFailureKind::Corrupt, "there is no picture to decode the JPEG into");
    return false;
  }
  if (!IEDecodeSizeAllowed(fullW, fullH, remaining, kJpegMaxPixelsPerByte)) {
    IEFailDecodeSize(c.progress, "the JPEG", fullW, fullH, remaining);
    return false;
  }
  engine.Decomp_StartDecompress();
  return true;
}

// The bitmap at the output size: 8-bit grey and CMYK kept with the native format, else B,G,R.
bool AllocateOutput(JpegDecodeCall& c, TIEJpegColorSpace outCS, TIEPixelFormat& pf) {
  TIEGenericJPEG& engine = *c.engine;
  const int outW = engine.Decomp_GetOutputWidth(), outH = engine.Decomp_GetOutputHeight();
  c.params.SetWidth(outW);
  c.params.SetHeight(outH);
  pf = ie24RGB;
  if (c.nativePixelFormat) {
    if (outCS == iejcsGrayscale) pf = ie8g;
    if (outCS == iejcsCMYK) pf = ieCMYK;
  }
  if (c.bitmap->Allocate(outW, outH, pf)) return true;
  c.progress.Fail(TIEFailureKind::SystemError, "not enough memory for a " + std::to_string(outW) + " x " +
                                                   std::to_string(outH) + " picture");
  return false;
}

// Decodes rows into the bitmap, converting grey and CMYK rows to B,G,R where the bitmap wants
// them; rows never decoded are cleared. Answers the rows decoded.
int DecodeRows(JpegDecodeCall& c) {
  TIEGenericJPEG& engine = *c.engine;
  const TIEJpegColorSpace outCS = engine.Decomp_GetOutColorSpace();
  TIEPixelFormat pf;
  if (!AllocateOutput(c, outCS, pf)) return 0;
  TIEBitmap* bitmap = c.bitmap;
  const int outW = bitmap->Width(), outH = bitmap->Height();
  const int maxRows = c.maxRows < 0 ? outH : c.maxRows;
  const int comps = engine.Decomp_GetOutputComponents();
  std::vector<uint8_t> work(static_cast<size_t>(outW) * std::max(4, comps));
  const bool intoRow = pf != ie24RGB || outCS == iejcsRGB || outCS == iejcsExtBGR || outCS == iejcsYCbCr;
  const bool swap = outCS == iejcsRGB && pf == ie24RGB;
  c.progress.per1 = 100.0 / outH;
  int lastPer = -1;
  int rowsDone = 0;
  // Rows never decoded show black rather than whatever the allocator left there.
  const auto clearRest = [&] {
    for (int y = rowsDone; y < bitmap->Height(); ++y)
      std::memset(bitmap->Scanline(y), 0, static_cast<size_t>(bitmap->RowLen()));
  };
  try {
    while (engine.Decomp_GetOutputScanline() < outH && rowsDone < maxRows) {
      uint8_t* row = bitmap->Scanline(rowsDone);
      if (!row) break;
      uint8_t* target = intoRow ? row : work.data();
      if (engine.Decomp_ReadScanlines(&target, 1) != 1) break;
      if (!intoRow) {
        if (outCS == iejcsGrayscale) {
          GreyToBGR(work.data(), row, outW);
        } else {
          if (c.invertCMYK)
            for (size_t i = 0; i < static_cast<size_t>(outW) * 4; ++i)
              work[i] = static_cast<uint8_t>(~work[i]);
          IEConvertCMYKToBGR(work.data(), row, outW);
        }
      } else if (swap) {
        SwapRB(row, outW, 3);
      }
      ++rowsDone;
      if (!ProgressStep(c.progress, static_cast<int>(rowsDone * c.progress.per1), lastPer)) break;
    }
  } catch (...) {
    clearRest();
    throw;
  }
  // Fewer rows than asked for fail the load (a stop request has already set the abort flag).
  if (rowsDone < maxRows && !c.progress.Aborted())
    c.progress.Fail(TIEFailureKind::Corrupt, "the JPEG library stopped after " + std::to_string(rowsDone) +
                                                 " of " + std::to_string(maxRows) + " rows");
  clearRest();
  return rowsDone;
}

// Finishes a whole decode (damage after the image data does not fail the load), and keeps the
// library's warnings: a file cut short loads with the end of the picture grey, and says so.
void FinishDecoding(JpegDecodeCall& c, bool started) {
  TIEGenericJPEG& engine = *c.engine;
  if (!c.progress.Aborted() && !c.headerOnly && started) {
    engine.DisableAbortings();
    try {
      engine.Decomp_FinishDecompress();
    } catch (const std::exception&) {
    }
  }
  if (engine.GetNumWarnings() > 0) {
    c.params.SetJPEG_WarningTot(engine.GetNumWarnings());
    c.params.SetJPEG_WarningCode(engine.GetErrMsgCode());
    if (started && !c.headerOnly && !c.progress.Aborted())
      c.progress.Warn(engine.DataEndedEarly()
                          ? "the JPEG file is cut short (libjpeg: " + engine.FirstWarningText() +
                                "); the end of the picture is grey"
                          : "the JPEG data is damaged (libjpeg: " + engine.FirstWarningText() +
                                "); parts of the picture may be wrong");
  }
}

// Turns the decoded picture to its EXIF orientation, the same turn TIFF pages and EXIF thumbnails
// get, and records that it is upright now.
void ApplyExifOrientation(JpegDecodeCall& c) {
  const int o = c.params.EXIF_Orientation();
  IETIFFApplyOrientation(*c.bitmap, o);
  if (o >= 2 && o <= 8) {
    c.params.SetWidth(c.bitmap->Width());
    c.params.SetHeight(c.bitmap->Height());
  }
  c.params.SetEXIF_Orientation(1);
}

}  // namespace

int DecodeJpegPixels(TStream& stream, TStream* tablesStream, TIEBitmap* bitmap, bool keepEngine,
                     std::unique_ptr<TIEGenericJPEG>& engine, bool nativePixelFormat, int maxRows,
                     bool readICC, bool iccConsumed, bool invertCMYK, TJpegSegmentReader readSegments,
                     bool raw, bool headerOnly, TProgressRec& progress, TIOParams& params) {
  // This build has no colour-management engine: a profile is kept (in InputICCProfile, where a save
  // finds it) and passed on, never applied, so it is never consumed either.
  (void)iccConsumed;
  JpegDecodeCall c{stream,  tablesStream, bitmap, engine,     nativePixelFormat, maxRows,
                   readICC, invertCMYK,   raw,    headerOnly, progress,          params};
  // Only the compiled-in engine exists here; any other choice has no engine at all.
  if (!engine && ActiveJPEGEngine() != ieenNative) {
    progress.Fail(TIEFailureKind::NoCodec,
                  "this build has no JPEG engine for the engine chosen in the settings");
    return 0;
  }
  params.SetJPEG_WarningTot(0);
  params.SetJPEG_WarningCode(0);
  const int64_t soi = SeekStartOfImage(c);
  if (soi < 0) return 0;
  AssembleICCProfileIfAsked(c, soi);

  int rowsDone = 0;
  bool turnPicture = false;
  bool started = false;
  try {
    if (!OpenEngine(c)) return 0;
    ReadHeaderKeepingSegments(c);
    const std::pair<int, int> density = ReadDensity(c);
    CollectSegments(c);
    turnPicture = readSegments && readSegments(params, density, headerOnly);
    ChooseColourSpaces(c);
    ChooseDecodeScale(c);
    if (headerOnly) {
      params.SetWidth(params.OriginalWidth());
      params.SetHeight(params.OriginalHeight());
    } else {
      started = StartDecompress(c, soi);
      if (started && !progress.Aborted()) rowsDone = DecodeRows(c);
    }
  } catch (const EIEJpegException& e) {
    // The rows read so far stay.
    FailFromLibrary(c, e);
  } catch (const std::exception& e) {
    progress.Fail(TIEFailureKind::SystemError, std::string("the JPEG could not be read: ") + e.what());
  }

  if (engine) {
    FinishDecoding(c, started);
    if (!progress.Aborted() && !headerOnly && turnPicture && bitmap) ApplyExifOrientation(c);
  }
  if (keepEngine) {
    // A decompressor left half-way must be back at its start state for the next strip.
    if (engine && (progress.Aborted() || headerOnly)) engine->Decomp_Abort();
  } else {
    DestroyDecompEngine(engine);
  }
  return rowsDone;
}

int DecodeJpegComponents(TStream& stream, TStream* tablesStream, std::unique_ptr<TIEGenericJPEG>& engine,
                         bool keepEngine, TJpegComponents& out, TProgressRec& progress) {
  TIOParams params;
  JpegDecodeCall c{stream, tablesStream, nullptr, engine, true,     -1,
                   false,  false,        true,    false,  progress, params};
  out = TJpegComponents{};
  if (!engine && ActiveJPEGEngine() != ieenNative) {
    progress.Fail(TIEFailureKind::NoCodec,
                  "this build has no JPEG engine for the engine chosen in the settings");
    return 0;
  }
  const int64_t soi = SeekStartOfImage(c);
  if (soi < 0) return 0;
  int rowsDone = 0;
  bool started = false;
  try {
    if (!OpenEngine(c)) return 0;
    ReadHeaderKeepingSegments(c);
    // Both colour spaces unknown: the library's null conversion, every component as stored.
    engine->Decomp_SetJpegColorSpace(iejcsUnknown);
    engine->Decomp_SetOutColorSpace(iejcsUnknown);
    engine->Decomp_SetDCTMethod(DctMethodOf(params.JPEG_DCTMethod()));
    const int w = engine->Decomp_GetImageWidth(), h = engine->Decomp_GetImageHeight();
    int64_t remaining = -1;
    try {
      remaining = stream.Size() - soi;
    } catch (const std::exception&) {
    }
    if (!IEDecodeSizeAllowed(w, h, remaining, kJpegMaxPixelsPerByte)) {
      IEFailDecodeSize(progress, "the JPEG", w, h, remaining);
    } else {
      engine->Decomp_StartDecompress();
      started = true;
      out.Width = engine->Decomp_GetOutputWidth();
      out.Height = engine->Decomp_GetOutputHeight();
      out.Components = engine->Decomp_GetOutputComponents();
      const size_t rowBytes = static_cast<size_t>(out.Width) * static_cast<size_t>(out.Components);
      out.Samples.assign(rowBytes * static_cast<size_t>(out.Height), 0);
      while (!progress.Aborted() && rowsDone < out.Height) {
        uint8_t* row = out.Samples.data() + rowBytes * static_cast<size_t>(rowsDone);
        if (engine->Decomp_ReadScanlines(&row, 1) != 1) break;
        ++rowsDone;
      }
      if (rowsDone < out.Height && !progress.Aborted())
        progress.Fail(TIEFailureKind::Corrupt, "the JPEG library stopped after " + std::to_string(rowsDone) +
                                                   " of " + std::to_string(out.Height) + " rows");
    }
  } catch (const EIEJpegException& e) {
    FailFromLibrary(c, e);
  } catch (const std::exception& e) {
    progress.Fail(TIEFailureKind::SystemError, std::string("the JPEG could not be read: ") + e.what());
  }
  if (engine) FinishDecoding(c, started);
  if (keepEngine) {
    if (engine && progress.Aborted()) engine->Decomp_Abort();
  } else {
    DestroyDecompEngine(engine);
  }
  return rowsDone;
}

void FreeJpegEngine(std::unique_ptr<TIEGenericJPEG>& engine) { DestroyDecompEngine(engine); }

// =============================================================================================
// Writing

void IEConvertCMYKToBGR(const uint8_t* cmyk, uint8_t* bgr, int width) {
  for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const int k = cmyk[3];
    bgr[2] = static_cast<uint8_t>(cmyk[0] * k / 255);
    bgr[1] = static_cast<uint8_t>(cmyk[1] * k / 255);
    bgr[0] = static_cast<uint8_t>(cmyk[2] * k / 255);
  }
}

void IEConvertBGRToCMYK(const uint8_t* bgr, uint8_t* cmyk, int width) {
  for (int x = 0; x < width; ++x, bgr += 3, cmyk += 4) {
    const int b = bgr[0], g = bgr[1], r = bgr[2];
    const int k = std::max({r, g, b});
    cmyk[3] = static_cast<uint8_t>(k);
    if (k == 0) {
      cmyk[0] = cmyk[1] = cmyk[2] = 255;
    } else {
      cmyk[0] = static_cast<uint8_t>(r * 255 / k);
      cmyk[1] = static_cast<uint8_t>(g * 255 / k);
      cmyk[2] = static_cast<uint8_t>(b * 255 / k);
    }
  }
}

void SortJpegMarkers(TIEMarkerList& list) {
  const int n = list.Count();
  if (n < 2) return;
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (list.MarkerType(a) != list.MarkerType(b)) return list.MarkerType(a) < list.MarkerType(b);
    if (IsICCChunk(list, a) && IsICCChunk(list, b)) return list.MarkerData(a)[12] < list.MarkerData(b)[12];
    return false;
  });
  TIEMarkerList sorted;
  for (int i : order) sorted.AddMarker(list.MarkerType(i), list.MarkerData(i), list.MarkerLength(i));
  // The EXIF segment must be the first APP1, where readers look for it.
  int firstApp1 = -1;
  for (int i = 0; i < n; ++i) {
    if (sorted.MarkerType(i) != kM_APP1) continue;
    if (firstApp1 < 0) {
      firstApp1 = i;
    } else if (IsExifSegment(sorted, i)) {
      std::swap(sorted.MarkerStream(i), sorted.MarkerStream(firstApp1));
    }
  }
  list.Assign(sorted);
}

TJpegRowEncoder::Engine::~Engine() {
  if (!e) return;
  e->Comp_DestroyCompress();
  e->Comp_CleanupWriteStream();
  e->FreeErrorManager();
  e->Comp_FreeCompStruct();
}

TJpegRowEncoder::TJpegRowEncoder(TStream& stream, int width, int height, TIOParams& params,
                                 TProgressRec& progress)
    : fWidth(width), fHeight(height), fProgress(progress) {
  // The compressor writes straight into the stream.
  std::unique_ptr<TIEGenericJPEG> engine = ActiveJPEGEngine() == ieenNative ? CreateEngine() : nullptr;
  if (!engine) {
    progress.Fail(TIEFailureKind::NoCodec, "this build has no JPEG engine");
    return;
  }
  engine->Comp_AllocCompStruct();
  engine->CreateErrorManager(progress.Aborting);
  // From here the holder releases everything on every way out, the exception path included.
  fEngine.e = std::move(engine);
  TIEGenericJPEG* e = fEngine.e.get();
  e->Comp_SetErrorManager();
  e->Comp_CreateCompress();
  e->Comp_SetupWriteStream(stream, progress.Aborting);

  // Colour spaces: the rows handed over and the one the file stores.
  TIEJpegColorSpace fileCS = iejcsYCbCr;
  int inComps = 3;
  switch (params.JPEG_ColorSpace()) {
    case ioJPEG_RGB:
      fInCS = iejcsRGB;
      fileCS = iejcsRGB;
      break;
    case ioJPEG_GRAYLEV:
      fileCS = iejcsGrayscale;
      break;
    case ioJPEG_CMYK:
      fInCS = iejcsCMYK;
      inComps = 4;
      fileCS = iejcsCMYK;
      break;
    case ioJPEG_YCbCrK:
      fInCS = iejcsCMYK;
      inComps = 4;
      fileCS = iejcsYCCK;
      break;
    default:
      break;
  }
  e->Comp_SetImageWidth(width);
  e->Comp_SetImageHeight(height);
  e->Comp_SetInColorSpace(fInCS);
  e->Comp_SetInputComponents(inComps);
  e->Comp_SetDefaults();
  e->Comp_SetColorSpace(fileCS);

  // Density in dots per inch.
  e->Comp_SetDensityUnit(1);
  e->Comp_SetXDensity(params.DpiX() != 0 ? (params.DpiX() & 0xFFFF) : IOParamDefaults().DefaultDpiX);
  e->Comp_SetYDensity(params.DpiY() != 0 ? (params.DpiY() & 0xFFFF) : IOParamDefaults().DefaultDpiY);

  // DCT method, Huffman tables, smoothing, quality, chroma subsampling, progression.
  e->Comp_SetDCTMethod(DctMethodOf(params.JPEG_DCTMethod()));
  e->Comp_SetOptimizeCoding(params.JPEG_OptimalHuffman());
  e->Comp_SetSmoothingFactor(std::clamp(params.JPEG_Smooth(), 0, 100));
  e->Comp_SetQuality(params.JPEG_Quality(), true);
  if (params.JPEG_ColorSpace() == ioJPEG_YCbCr) {
    switch (params.JPEG_CromaSubsampling()) {
      case ioJPEG_MEDIUM:
        e->Comp_SetSampleFactor(0, 2, 1);
        break;
      case ioJPEG_NONE:
        e->Comp_SetSampleFactor(0, 1, 1);
        break;
      default:
        e->Comp_SetSampleFactor(0, 2, 2);
        break;
    }
    e->Comp_SetSampleFactor(1, 1, 1);
    e->Comp_SetSampleFactor(2, 1, 1);
  }
  if (params.JPEG_ColorSpace() == ioJPEG_CMYK) e->Comp_SetWriteJFIFHeader(true);
  if (params.JPEG_Progressive()) e->Comp_SimpleProgression();

  // Writes SOI and the JFIF header; the segments must follow before the first row.
  e->Comp_StartCompress(true);

  // The ICC profile, re-chunked.
  TIEMarkerList& markers = params.JPEG_MarkerList();
  const TIEICC& icc = params.InputICCProfile();
  if (icc.IsValid() && !icc.IsApplied()) {
    markers.DeleteMarkerInstances(kM_APP2);
    const std::vector<uint8_t>& raw = icc.Raw();
    const int n = static_cast<int>((raw.size() + kICCChunkData - 1) / kICCChunkData);
    for (int i = 0; i < n && n <= 255; ++i) {
      const size_t off = static_cast<size_t>(i) * kICCChunkData;
      const size_t len = std::min<size_t>(kICCChunkData, raw.size() - off);
      std::vector<uint8_t> payload(kICCSignature, kICCSignature + sizeof kICCSignature);
      payload.push_back(static_cast<uint8_t>(i + 1));
      payload.push_back(static_cast<uint8_t>(n));
      payload.insert(payload.end(), raw.begin() + static_cast<std::ptrdiff_t>(off),
                     raw.begin() + static_cast<std::ptrdiff_t>(off + len));
      AddSegment(markers, kM_APP2, payload);
    }
  }

  // Segments; the library writes the Adobe segment itself when the colour space needs it.
  SortJpegMarkers(markers);
  for (int i = 0; i < markers.Count(); ++i) {
    if (markers.MarkerType(i) == kM_APP14) continue;
    e->Comp_WriteMarker(markers.MarkerType(i), markers.MarkerData(i), markers.MarkerLength(i));
  }
  progress.per1 = 100.0 / height;
}

bool TJpegRowEncoder::AddRows(TIEBitmap& rows, TIEBitmap* alpha) {
  if (!Started() || fProgress.Aborted()) return false;
  // Rows, converted to what the compressor takes.
  const int W = fWidth;
  fBlended.resize(alpha ? static_cast<size_t>(W) * 3 : 0);
  fWork.resize(static_cast<size_t>(W) * 4);
  const int count = std::min(rows.Height(), fHeight - fRow);
  for (int y = 0; y < count; ++y) {
    uint8_t* row = rows.Scanline(y);
    if (alpha) {
      BlendOntoWhite(row, alpha->Scanline(y), fBlended.data(), W);
      row = fBlended.data();
    }
    uint8_t* out = row;
    if (fInCS == iejcsCMYK) {
      IEConvertBGRToCMYK(row, fWork.data(), W);
      out = fWork.data();
    } else if (fInCS == iejcsRGB) {
      std::memcpy(fWork.data(), row, static_cast<size_t>(W) * 3);
      SwapRB(fWork.data(), W, 3);
      out = fWork.data();
    }
    fEngine.e->Comp_WriteScanlines(&out, 1);
    ++fRow;
    if (!ProgressStep(fProgress, static_cast<int>(fRow * fProgress.per1), fLastPer)) return false;
  }
  return true;
}

void TJpegRowEncoder::Finish() {
  if (!Started()) return;
  // A stopped save leaves the stream unfinished rather than write an end marker after part of it.
  if (!fProgress.Aborted()) fEngine.e->Comp_FinishCompress();
  // The destination sets the abort flag alone when the stream takes fewer bytes than given.
  if (fEngine.e->WriteFailed())
    fProgress.Fail(TIEFailureKind::SystemError,
                   "the system refused to write the JPEG data (is the disk full?)");
}

std::unique_ptr<TIEBitmap> JpegEncoderRows(TIEBitmap& bitmap) {
  auto copy = std::make_unique<TIEBitmap>();
  copy->AssignEx(&bitmap, false);
  copy->RemoveAlphaChannel(false);
  copy->SetPixelFormat(ie24RGB);
  if (copy->IsEmpty() || copy->PixelFormat() != ie24RGB) return nullptr;
  return copy;
}

void EncodeJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap || bitmap->Width() == 0 || bitmap->Height() == 0)
    return progress.Fail(TIEFailureKind::Corrupt, "there is no picture to write as JPEG");
  TJpegRowEncoder encoder(stream, bitmap->Width(), bitmap->Height(), params, progress);
  if (!encoder.Started()) return;
  // The caller's bitmap is never changed: other formats are encoded from a temporary ie24RGB
  // copy, and an alpha channel is blended onto white row by row.
  TIEBitmap* alpha = bitmap->HasAlphaChannel() ? bitmap->AlphaChannel() : nullptr;
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = bitmap;
  if (bitmap->PixelFormat() != ie24RGB) {
    copy = JpegEncoderRows(*bitmap);
    if (!copy)
      return progress.Fail(TIEFailureKind::SystemError,
                           "not enough memory to convert the picture for the JPEG");
    src = copy.get();
  }
  encoder.AddRows(*src, alpha);
  encoder.Finish();
}
