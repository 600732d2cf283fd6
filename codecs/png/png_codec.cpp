// PNG codec: everything around libpng. The engine (png_engine.h) codes chunks, filters and
// compresses; this file picks the transforms and pixel formats, moves rows between the library and
// the bitmap (splitting and joining alpha), chooses the colour type of a written file and builds
// its palette, and applies the error rules.
#include "codecs/png/png_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "bitmap/ieconvert.h"
#include "bitmap/neurquant.h"
#include "codecs/png/image_data.h"
#include "io/iedecodeguard.h"

namespace {

// A deflate stream inflates at most about 1032 times; a 1-bit row packs 8 pixels a byte.
constexpr double kPngMaxPixelsPerByte = 1032.0 * 8;

std::unique_ptr<TIEGenericPngR> CreateReader() {
  auto& access = IENativePngAccess();
  if (ActivePNGEngine() != ieenNative || !access.CreateObjR) return nullptr;
  return access.CreateObjR();
}

std::unique_ptr<TIEGenericPngW> CreateWriter() {
  auto& access = IENativePngAccess();
  if (ActivePNGEngine() != ieenNative || !access.CreateObjW) return nullptr;
  return access.CreateObjW();
}

void SplitBGRA(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, int width) {
  for (int x = 0; x < width; ++x, bgra += 4, bgr += 3) {
    bgr[0] = bgra[0];
    bgr[1] = bgra[1];
    bgr[2] = bgra[2];
    alpha[x] = bgra[3];
  }
}

void JoinRGBA(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgba, int width) {
  for (int x = 0; x < width; ++x, rgba += 4, bgr += 3) {
    rgba[0] = bgr[2];
    rgba[1] = bgr[1];
    rgba[2] = bgr[0];
    rgba[3] = alpha[x];
  }
}

bool AnyTransparent(TIEBitmap* alpha) {
  if (!alpha) return false;
  for (int y = 0; y < alpha->Height(); ++y) {
    const uint8_t* a = alpha->Scanline(y);
    for (int x = 0; x < alpha->Width(); ++x)
      if (a[x] != 255) return true;
  }
  return false;
}

int NearestEntry(const TRGB* pal, int from, int to, TRGB c) {
  int best = from, bestD = INT32_MAX;
  for (int i = from; i < to; ++i) {
    const int dr = pal[i].r - c.r, dg = pal[i].g - c.g, db = pal[i].b - c.b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

TIEImagingEngine ActivePNGEngine(bool recheck) {
  static std::mutex m;
  static bool cached = false;
  static TIEImagingEngine cachedFor = ieenAuto, value = ieenAuto;
  std::lock_guard<std::mutex> lock(m);
  const TIEImagingEngine requested = IEGlobalSettings().PNGEngine;
  if (cached && !recheck && cachedFor == requested) return value;
  const bool nativeRegistered =
      IENativePngAccess().CreateObjR != nullptr && IENativePngAccess().CreateObjW != nullptr;
  TIEImagingEngine e = requested;
  if (e == ieenNative && !nativeRegistered) e = ieenAuto;
  if (e == ieenLegacy) e = ieenAuto;
  if (e == ieenAuto) e = nativeRegistered ? ieenNative : ieenWIC;  // no plug-in library in this build
  cached = true;
  cachedFor = requested;
  value = e;
  return value;
}

// =============================================================================================
// Reading

namespace {
// libpng's complaint as the user reads it: a load that failed says why (a file cut short, or the
// library's sentence for the damage). Damage after every row was read leaves a whole picture and
// fails nothing.
void ReportLibraryOutcome(TProgressRec& progress, const TIEPNGErrorInfo& info, int64_t rowsRead,
                          int64_t rowsTotal) {
  if (!progress.Aborted() || (info.Message.empty() && !info.DataEnded)) return;
  if (!info.DataEnded)
    return progress.Fail(TIEFailureKind::Corrupt, "the PNG data is corrupt (libpng: " + info.Message + ")");
  progress.Fail(TIEFailureKind::CutShort, rowsRead > 0 ? "the PNG file is cut short after " +
                                                             std::to_string(rowsRead) + " of " +
                                                             std::to_string(rowsTotal) + " rows"
                                                       : "the PNG file is cut short before its picture data");
}
}  // namespace

void DecodePngStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, bool headerOnly,
                     TProgressRec& progress) {
  std::unique_ptr<TIEGenericPngR> png = CreateReader();
  if (!png) return progress.Fail(TIEFailureKind::NoCodec, "this build has no PNG engine");
  const int64_t start = stream.Position();
  ScanPngMetadataChunks(stream, params);

  TIEPNGErrorInfo errorInfo;
  errorInfo.Aborting = progress.Aborting;
  int height = 0, passes = 1;
  int64_t rowsRead = 0;
  std::vector<uint8_t> whole;  // interlaced RGBA, or packed 1-bit palette, picture across passes
  bool rgba = false, palette1 = false, depth1 = false, allocated = false;
  try {
    // The library reads the signature and every chunk up to the image data.
    if (!png->Decomp_create(&errorInfo))
      return progress.Fail(TIEFailureKind::SystemError, "the PNG library could not start (out of memory)");
    png->Decomp_setReadFunction(stream);
    png->Decomp_readInfo();
    const TIEPngHeader h = png->Decomp_getIHDR();
    height = h.Height;

    // The text chunks become the PNG_Text keys and values.
    auto& keys = params.PNG_TextKeysRef();
    auto& values = params.PNG_TextValuesRef();
    keys.clear();
    values.clear();
    const int nText = png->Decomp_getText();
    for (int i = 0; i < nText; ++i, png->getTextNext()) {
      keys.push_back(png->getTextKey());
      values.push_back(png->getTextText());
    }

    // The bKGD colour, when the file has one.
    params.SetPNG_Background(png->Decomp_getBackground(params.PNG_Background()));

    // The library's transforms that bring the rows into the pixel format chosen below.
    const bool isPalette = h.ColorType == iepngColorPalette;
    const bool isGrey = h.ColorType == iepngColorGray;
    const bool native =
        params.NativePixelFormat() && (h.BitDepth == 8 || h.BitDepth == 16) && (isPalette || isGrey);
    if (native) {
      if (h.BitDepth == 16) png->Decomp_setSwap();
    } else if (h.BitDepth >= 2) {
      if ((isPalette && h.BitDepth <= 8) || (isGrey && h.BitDepth <= 7)) png->Decomp_setExpand();
      png->Decomp_setStrip16();
      if (h.BitDepth < 8) png->Decomp_setPacking();
      png->Decomp_setGrayToRGB();
      png->Decomp_setBGR();
      png->Decomp_setTRNStoAlpha();
    }

    // Adam7 pictures are read in seven passes; the transforms above take effect from here.
    passes = png->Decomp_setInterlaceHandling();
    png->Decomp_readUpdateInfo();

    // Size, depth, samples, resolution and palette into the parameters.
    params.SetImageCount(1);
    params.SetWidth(h.Width);
    params.SetHeight(h.Height);
    params.SetOriginalWidth(h.Width);
    params.SetOriginalHeight(h.Height);
    params.SetBitsPerSample(h.BitDepth);
    switch (h.ColorType) {
      case iepngColorGray:
        params.SetSamplesPerPixel(1);
        break;
      case iepngColorRGB:
        params.SetSamplesPerPixel(3);
        break;
      case iepngColorPalette:
        params.SetSamplesPerPixel(1);
        params.SetBitsPerSample(8);
        break;
      case iepngColorGrayAlpha:
        params.SetSamplesPerPixel(2);
        break;
      case iepngColorRGBA:
        params.SetSamplesPerPixel(4);
        break;
    }
    params.UpdateDpi(png->Decomp_getXPixelsPerMeter() / 100.0 * 2.54,
                     png->Decomp_getYPixelsPerMeter() / 100.0 * 2.54);
    if (isPalette) {
      const int n = png->Decomp_getPalette();
      std::vector<TRGB> pal;
      for (int i = 0; i < n; ++i, png->getPaletteNext()) pal.push_back(png->getPalette());
      params.InitColorMap(n, pal.data());
    }
    params.SetPNG_Interlaced(png->Decomp_getInterlaceType() != 0);

    if (headerOnly) return;

    // The bitmap's pixel format for this colour type and depth.
    TIEPixelFormat pf = ie24RGB;
    const int channels = png->Decomp_getChannels();
    if (h.BitDepth == 1 && !isPalette)
      pf = ie1g;
    else if (native && channels == 1)
      pf = isPalette ? ie8p : (h.BitDepth == 8 ? ie8g : ie16g);
    palette1 = h.BitDepth == 1 && isPalette;
    depth1 = h.BitDepth == 1;
    rgba = channels == 4;
    // Any other layout (only a malformed header could give one) does not fit the rows we have.
    const bool fits =
        rgba || palette1 || (pf == ie24RGB && channels == 3) || (pf != ie24RGB && channels == 1);
    int64_t remaining = -1;
    try {
      remaining = stream.Size() - start;
    } catch (const std::exception&) {
    }
    if (!bitmap) return progress.Fail(TIEFailureKind::Corrupt, "there is no picture to decode the PNG into");
    if (!fits)
      return progress.Fail(TIEFailureKind::Corrupt,
                           "the PNG header (colour type " + std::to_string(h.ColorType) + ", depth " +
                               std::to_string(h.BitDepth) + ") gives rows of " + std::to_string(channels) +
                               " channels, which no picture format holds");
    if (!IEDecodeSizeAllowed(h.Width, h.Height, remaining, kPngMaxPixelsPerByte))
      return IEFailDecodeSize(progress, "the PNG", h.Width, h.Height, remaining);
    if (!bitmap->Allocate(h.Width, h.Height, pf, passes > 1 ? 0.0 : -1.0))
      return progress.Fail(TIEFailureKind::SystemError, "not enough memory for a " + std::to_string(h.Width) +
                                                            " x " + std::to_string(h.Height) + " picture");
    allocated = true;
    if (pf == ie8p) {
      for (int i = 0; i < 256; ++i)
        bitmap->SetPalette(i, i < params.ColorMapCount() ? params.ColorMap()[i] : TRGB{0, 0, 0});
    }
    TIEBitmap* alpha = nullptr;
    if (rgba) {
      alpha = bitmap->AlphaChannel();
      if (!alpha || alpha->IsEmpty())
        return progress.Fail(TIEFailureKind::SystemError,
                             "not enough memory for the alpha channel of the PNG");
    }

    // Rows, over every pass.
    const int W = h.Width;
    const size_t packedLen = (static_cast<size_t>(W) + 7) / 8;
    const bool interlaced = passes > 1;
    std::vector<uint8_t> rowBuf;
    if (rgba && interlaced)
      whole.assign(static_cast<size_t>(W) * 4 * static_cast<size_t>(h.Height), 0);
    else if (palette1)
      whole.assign(packedLen * static_cast<size_t>(h.Height), 0);
    else
      rowBuf.assign(static_cast<size_t>(W) * 4 + 8, 0);
    const double per = 100.0 / (static_cast<double>(h.Height) * passes);
    progress.per1 = per;
    int lastPer = -1;
    bool stop = false;
    for (int pass = 0; pass < passes && !stop; ++pass) {
      for (int y = 0; y < h.Height; ++y) {
        uint8_t* target;
        if (!whole.empty())
          target = whole.data() + static_cast<size_t>(y) * (rgba ? static_cast<size_t>(W) * 4 : packedLen);
        else if (rgba)
          target = rowBuf.data();
        else
          target = bitmap->Scanline(y);
        png->Decomp_readRows(&target, 1);
        ++rowsRead;
        if (whole.empty() && rgba) SplitBGRA(target, bitmap->Scanline(y), alpha->Scanline(y), W);
        if (!ProgressStep(progress, static_cast<int>(rowsRead * per), lastPer)) {
          stop = true;
          break;
        }
      }
      if (progress.Aborted()) stop = true;
    }
  } catch (const TIEPngAbort&) {
    progress.Abort();
  } catch (const std::exception& e) {
    progress.Abort();
    if (errorInfo.Message.empty()) errorInfo.Message = e.what();
  }

  // Rows never read show black rather than whatever the allocator left there (an interlaced
  // picture was cleared when it was allocated).
  if (allocated && passes == 1 && whole.empty())
    for (int64_t y = rowsRead; y < bitmap->Height(); ++y)
      std::memset(bitmap->Scanline(static_cast<int>(y)), 0, static_cast<size_t>(bitmap->RowLen()));

  // Rows gathered across the passes reach the bitmap even when reading stopped early.
  if (allocated && !whole.empty()) {
    const int W = bitmap->Width();
    const size_t packedLen = (static_cast<size_t>(W) + 7) / 8;
    const TRGB* cmap = params.ColorMap();
    const int cmapCount = params.ColorMapCount();
    for (int y = 0; y < bitmap->Height(); ++y) {
      if (rgba) {
        SplitBGRA(whole.data() + static_cast<size_t>(y) * W * 4, bitmap->Scanline(y),
                  bitmap->AlphaChannel()->Scanline(y), W);
      } else {
        const uint8_t* src = whole.data() + static_cast<size_t>(y) * packedLen;
        auto* out = reinterpret_cast<TRGB*>(bitmap->Scanline(y));
        for (int x = 0; x < W; ++x) {
          const int i = (src[x >> 3] >> (7 - (x & 7))) & 1;
          out[x] = i < cmapCount ? cmap[i] : TRGB{0, 0, 0};
        }
      }
    }
  }

  // Damage after the last row (a bad chunk behind the image data) does not fail the load.
  const bool allRows = height > 0 && rowsRead == static_cast<int64_t>(height) * passes;
  if (!progress.Aborted() || allRows) {
    if (allRows && progress.Aborting) *progress.Aborting = false;
    try {
      png->Decomp_readEnd();
    } catch (const std::exception&) {
      if (allRows && progress.Aborting) *progress.Aborting = false;
    }
  }
  ReportLibraryOutcome(progress, errorInfo, rowsRead, static_cast<int64_t>(height) * passes);

  // Native palette pictures take their alpha from the tRNS table. 1-bit pictures get no
  // transforms, so their tRNS entry becomes alpha here too rather than being lost.
  if (allocated) {
    const uint8_t* trans = nullptr;
    int transGray = -1;
    const int nTrans = png->Decomp_getTRNS(trans, &transGray);
    const int W = bitmap->Width();
    if (bitmap->PixelFormat() == ie8p && nTrans > 0 && trans) {
      TIEBitmap* alpha = bitmap->AlphaChannel();
      for (int y = 0; y < bitmap->Height(); ++y) {
        const uint8_t* idx = bitmap->Scanline(y);
        uint8_t* a = alpha->Scanline(y);
        for (int x = 0; x < W; ++x) a[x] = idx[x] < nTrans ? trans[idx[x]] : 255;
      }
      alpha->SyncFull();
    } else if (depth1 && ((palette1 && nTrans > 0 && trans) || (!palette1 && transGray >= 0))) {
      TIEBitmap* alpha = bitmap->AlphaChannel();
      for (int y = 0; y < bitmap->Height(); ++y) {
        uint8_t* a = alpha->Scanline(y);
        if (palette1) {
          const uint8_t* bits = whole.data() + static_cast<size_t>(y) * ((static_cast<size_t>(W) + 7) / 8);
          for (int x = 0; x < W; ++x) {
            const int i = (bits[x >> 3] >> (7 - (x & 7))) & 1;
            a[x] = i < nTrans ? trans[i] : 255;
          }
        } else {
          const uint8_t* bits = bitmap->Scanline(y);
          for (int x = 0; x < W; ++x) a[x] = ((bits[x >> 3] >> (7 - (x & 7))) & 1) == transGray ? 0 : 255;
        }
      }
      alpha->SyncFull();
    }
  }
  if (allocated) bitmap->Changed();
  png->Decomp_destroy();
}

// =============================================================================================
// Writing

namespace {

// The depth to write: PNG knows 1, 2, 4, 8 and 16 bits per sample.
void FitPngDepth(TIOParams& params) {
  if (params.BitsPerSample() >= 9) params.SetBitsPerSample(16);
  if (params.SamplesPerPixel() == 1 && params.BitsPerSample() != 1 && params.BitsPerSample() != 8 &&
      params.BitsPerSample() != 16)
    params.SetBitsPerSample(8);
}

// A copy of bitmap in pixel format pf without its alpha channel: the writer never changes the
// caller's picture.
std::unique_ptr<TIEBitmap> ConvertedCopy(TIEBitmap* bitmap, TIEPixelFormat pf) {
  auto copy = std::make_unique<TIEBitmap>();
  copy->AssignEx(bitmap, false);
  copy->RemoveAlphaChannel(false);
  copy->SetPixelFormat(pf);
  if (copy->IsEmpty()) throw EInvalidGraphic("Error on creating PNG");
  return copy;
}

// The chunks before the image data, from the header to the texts; the palette and its
// transparency are set before. Answers the filter mask the rows are filtered with.
int WritePngInfo(TIEGenericPngW& png, TStream& stream, int W, int H, int colorType, int depth,
                 int backgroundIndex, TIOParams& params) {
  const bool interlace = params.PNG_Interlaced();
  png.setIHDR(W, H, 0, 0, interlace ? 1 : 0, colorType, depth);
  png.setPHYS(static_cast<uint32_t>(std::lround(params.DpiX() * 100 / 2.54)),
              static_cast<uint32_t>(std::lround(params.DpiY() * 100 / 2.54)), 1);
  static const int kFilterMasks[] = {iepngFilterNone, iepngFilterSub, iepngFilterPaeth,
                                     iepngFilterUp,   iepngFilterAvg, 0xF8};
  const int filter = static_cast<int>(params.PNG_Filter());
  const int filterMask = kFilterMasks[filter >= 0 && filter <= 5 ? filter : 0];
  png.setFilter(0, filterMask);
  png.setBackground(backgroundIndex, params.PNG_Background());
  png.setCompressionLevel(std::clamp(params.PNG_Compression(), 0, 9));
  const auto& keys = params.PNG_TextKeys();
  const auto& values = params.PNG_TextValues();
  const int nText = static_cast<int>(std::min(keys.size(), values.size()));
  if (nText > 0) {
    png.createTextList(nText);
    for (int i = 0; i < nText; ++i)
      png.textListSet(i, -1, values[static_cast<size_t>(i)], keys[static_cast<size_t>(i)]);
    png.Comp_setText();
  }
  png.Comp_setWriteFunction(stream);
  png.Comp_writeInfo();
  return filterMask;
}

// The image data of a picture that is not interlaced, filtered and compressed here (several times
// faster than libpng's row machinery over zlib). Filtering takes the first half of the progress,
// writing the compressed data the second.
class PngImageRows {
 public:
  PngImageRows(int W, int H, int colorType, int depth, int filterMask, TProgressRec& progress)
      : fData(RowBytes(W, colorType, depth), H, std::max(1, Channels(colorType) * depth / 8), filterMask),
        fProgress(progress),
        fPer(100.0 / H) {
    progress.per1 = fPer;
  }
  // False when the work was stopped.
  bool Add(const uint8_t* fileRow) {
    fData.AddRow(fileRow);
    ++fDone;
    return ProgressStep(fProgress, static_cast<int>(fDone * fPer / 2), fLastPer);
  }
  void Finish(TStream& stream, int level) {
    if (fProgress.Aborted()) return;
    bool written = false;
    try {
      written = fData.Finish(stream, level, [&](double part) {
        return ProgressStep(fProgress, 50 + static_cast<int>(part * 50), fLastPer);
      });
    } catch (const std::exception&) {
      written = false;
    }
    if (!written)
      fProgress.Abort();
    else
      ProgressStep(fProgress, 100, fLastPer);
  }

 private:
  static int Channels(int colorType) {
    return colorType == iepngColorRGB         ? 3
           : colorType == iepngColorRGBA      ? 4
           : colorType == iepngColorGrayAlpha ? 2
                                              : 1;
  }
  static size_t RowBytes(int W, int colorType, int depth) {
    return (static_cast<size_t>(W) * Channels(colorType) * depth + 7) / 8;
  }
  TPngImageDataWriter fData;
  TProgressRec& fProgress;
  double fPer;
  int64_t fDone = 0;
  int fLastPer = -1;
};

}  // namespace

void EncodePngStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap || bitmap->Width() < 1 || bitmap->Height() < 1) throw EInvalidGraphic("Invalid bitmap");
  std::unique_ptr<TIEGenericPngW> png = CreateWriter();
  if (!png) return progress.Fail(TIEFailureKind::NoCodec, "this build has no PNG engine");
  if (!png->Comp_create(progress.Aborting)) throw EInvalidGraphic("Error on creating PNG");
  const int alphaThreshold = IEGlobalSettings().DefaultAlphaThreshold;

  FitPngDepth(params);
  const int bps = params.BitsPerSample();
  const bool single = params.SamplesPerPixel() == 1;

  // Working bitmap; the caller's bitmap is never changed.
  TIEBitmap* alphaSrc = bitmap->HasAlphaChannel() ? bitmap->AlphaChannel() : nullptr;
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* work = bitmap;
  auto convertedCopy = [&](TIEPixelFormat pf) {
    copy = ConvertedCopy(bitmap, pf);
    work = copy.get();
  };
  if (bps == 1) {
    if (bitmap->PixelFormat() != ie1g) convertedCopy(ie1g);
  } else if (bitmap->PixelFormat() == ie1g || bitmap->PixelFormat() == ie32RGB) {
    convertedCopy(ie24RGB);
  }

  // Colour type.
  int colorType = iepngColorRGB, depth = 8;
  if (single) {
    colorType = work->PixelFormat() == ie1g ? iepngColorGray : iepngColorPalette;
    depth = work->PixelFormat() == ie1g ? 1 : bps;
  }
  const bool transparent = AnyTransparent(alphaSrc);
  if (colorType == iepngColorRGB && transparent) colorType = iepngColorRGBA;
  // Rows of RGB files come from ie24RGB pixels only (other formats would be read past their row).
  if ((colorType == iepngColorRGB || colorType == iepngColorRGBA) && work->PixelFormat() != ie24RGB)
    convertedCopy(ie24RGB);

  // The palette of an indexed file, made by the quantiser when the picture has more colours.
  std::vector<TRGB> pal(256, TRGB{0, 0, 0});
  std::unique_ptr<TIEQuantizer> qt;
  bool transparentPalette = false;
  int zeroReplacement = 1;  // palette index that stands in for index 0 of an ie8p picture
  if (colorType == iepngColorPalette) {
    const TIEPixelFormat wf = work->PixelFormat();
    if (wf != ie8p && wf != ie8g && wf != ie24RGB && !(wf == ie16g && !transparent)) convertedCopy(ie24RGB);
    if (transparent) {
      transparentPalette = true;
      depth = 8;
      const int64_t n = int64_t(1) << bps;
      const int nCol = static_cast<int>(std::min<int64_t>(n, 255));
      pal[0] = params.PNG_Background();
      if (work->PixelFormat() == ie8p) {
        for (int i = 1; i < 256; ++i) pal[static_cast<size_t>(i)] = work->GetPalette(i);
        zeroReplacement = NearestEntry(pal.data(), 1, 256, work->GetPalette(0));
      } else {
        qt = std::make_unique<TIEQuantizer>(work, false, nCol, pal.data() + 1);
      }
      const int entries = static_cast<int>(std::min<int64_t>(n + 1, 256));
      png->setPalette(pal.data(), entries);
      const uint8_t zero = 0;
      png->setTRNS(&zero, 1);
    } else {
      qt = std::make_unique<TIEQuantizer>(work, false, 256, pal.data());
      if (qt->GrayScale()) {
        colorType = iepngColorGray;
        depth = bps;
      } else {
        if (depth > 8) depth = 8;
        png->setPalette(pal.data(), 256);
      }
    }
  }

  // Header and options.
  const int W = work->Width(), H = work->Height();
  const int backgroundIndex =
      colorType == iepngColorPalette && !transparentPalette ? qt->GetRGBIndex(params.PNG_Background()) : 0;
  const int filterMask = WritePngInfo(*png, stream, W, H, colorType, depth, backgroundIndex, params);
  const int level = std::clamp(params.PNG_Compression(), 0, 9);
  const int passes = png->Comp_setInterlaceHandling();

  // The rows, as the file holds them: R,G,B order, grey levels, palette indices.
  const TIEPixelFormat wf = work->PixelFormat();
  std::vector<uint8_t> row(static_cast<size_t>(W) * 4 + 8);
  std::vector<TRGB> greyPal;
  if (wf == ie8p) greyPal = work->Palette();
  auto fileRow = [&](int y) -> uint8_t* {
    uint8_t* src = work->Scanline(y);
    uint8_t* out = row.data();
    if (colorType == iepngColorRGB) {
      IESwapRedBlue(src, out, static_cast<size_t>(W));
    } else if (colorType == iepngColorGray && depth == 1) {
      // The bits past the last pixel are whatever the bitmap holds; the file gets zeros there.
      const size_t bytes = (static_cast<size_t>(W) + 7) / 8;
      std::memcpy(out, src, bytes);
      if (W % 8) out[bytes - 1] &= static_cast<uint8_t>(0xFF00 >> (W % 8));
    } else if (colorType == iepngColorRGBA) {
      JoinRGBA(src, alphaSrc->Scanline(y), out, W);
    } else if (transparentPalette) {
      const uint8_t* a = alphaSrc->Scanline(y);
      for (int x = 0; x < W; ++x) {
        if (a[x] < alphaThreshold) {
          out[x] = 0;
        } else if (wf == ie8p) {
          out[x] = src[x] == 0 ? static_cast<uint8_t>(zeroReplacement) : src[x];
        } else if (wf == ie8g) {
          out[x] = static_cast<uint8_t>(qt->GetRGBIndex(TRGB{src[x], src[x], src[x]}) + 1);
        } else {
          out[x] = static_cast<uint8_t>(qt->GetRGBIndex(reinterpret_cast<TRGB*>(src)[x]) + 1);
        }
      }
    } else if (colorType == iepngColorPalette) {
      if (wf == ie8p)
        std::memcpy(out, src, static_cast<size_t>(W));
      else
        for (int x = 0; x < W; ++x)
          out[x] = static_cast<uint8_t>(qt->GetRGBIndex(reinterpret_cast<TRGB*>(src)[x]));
    } else {
      // Grey, 8 or 16 bits: the grey level of each pixel.
      for (int x = 0; x < W; ++x) {
        int g16;
        switch (wf) {
          case ie16g:
            g16 = reinterpret_cast<const uint16_t*>(src)[x];
            break;
          case ie8g:
            g16 = src[x] << 8;
            break;
          case ie8p:
            g16 = greyPal[src[x]].g << 8;
            break;
          default:
            g16 = qt->GetRGBIndex(reinterpret_cast<TRGB*>(src)[x]) << 8;
            break;
        }
        if (depth == 16) {
          out[2 * x] = static_cast<uint8_t>(g16 >> 8);
          out[2 * x + 1] = static_cast<uint8_t>(g16);
        } else {
          out[x] = static_cast<uint8_t>(g16 >> 8);
        }
      }
    }
    return out;
  };
  if (passes == 1) {
    PngImageRows data(W, H, colorType, depth, filterMask, progress);
    for (int y = 0; y < H; ++y)
      if (!data.Add(fileRow(y))) break;
    data.Finish(stream, level);
  } else {
    const double per = 100.0 / (static_cast<double>(H) * passes);
    progress.per1 = per;
    int lastPer = -1;
    int64_t done = 0;
    for (int pass = 0; pass < passes; ++pass) {
      for (int y = 0; y < H; ++y) {
        uint8_t* out = fileRow(y);
        png->Comp_writeRows(&out, 1);
        ++done;
        if (!ProgressStep(progress, static_cast<int>(done * per), lastPer)) break;
      }
      if (progress.Aborted()) break;
    }
    if (!progress.Aborted()) png->Comp_writeEnd();
  }
  png->destroyTextList();
  png->Comp_destroy();
}

// =============================================================================================
// Registration

void IEReadPngStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly) {
  DecodePngStream(stream, bitmap, params, paramsOnly, progress);
}

void IEWritePngStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  EncodePngStream(stream, bitmap, params, progress);
}

namespace {

// The PNG writer band by band, for RGB and RGBA files that are not interlaced (what a colour
// picture is written as by default): the same chunks, rows and image data as EncodePngStream.
// Palette and grey files need the whole picture (the quantiser), and interlaced ones every row
// at each pass.
class PngBandWriter : public TIEBandWriter {
 public:
  PngBandWriter(int width, int height, bool transparent, TIOParams& params, TProgressRec& progress)
      : fWidth(width), fHeight(height), fTransparent(transparent), fParams(params), fProgress(progress) {}

  void Begin(TStream& stream) override {
    fStream = &stream;
    fPng = CreateWriter();
    if (!fPng) return fProgress.Fail(TIEFailureKind::NoCodec, "this build has no PNG engine");
    if (!fPng->Comp_create(fProgress.Aborting)) throw EInvalidGraphic("Error on creating PNG");
    const int colorType = fTransparent ? iepngColorRGBA : iepngColorRGB;
    const int filterMask = WritePngInfo(*fPng, stream, fWidth, fHeight, colorType, 8, 0, fParams);
    fPng->Comp_setInterlaceHandling();
    fRows = std::make_unique<PngImageRows>(fWidth, fHeight, colorType, 8, filterMask, fProgress);
    fRow.resize(static_cast<size_t>(fWidth) * 4 + 8);
  }

  void WriteBand(TIEBitmap& band) override {
    if (!fRows) return;
    TIEBitmap* alpha = fTransparent ? band.AlphaChannel() : nullptr;
    std::unique_ptr<TIEBitmap> copy;
    TIEBitmap* work = &band;
    if (band.PixelFormat() != ie24RGB) {
      copy = ConvertedCopy(&band, ie24RGB);
      work = copy.get();
    }
    for (int y = 0; y < work->Height(); ++y) {
      if (alpha)
        JoinRGBA(work->Scanline(y), alpha->Scanline(y), fRow.data(), fWidth);
      else
        IESwapRedBlue(work->Scanline(y), fRow.data(), static_cast<size_t>(fWidth));
      if (!fRows->Add(fRow.data())) return;
    }
  }

  void Finish() override {
    if (!fRows) return;
    fRows->Finish(*fStream, std::clamp(fParams.PNG_Compression(), 0, 9));
    fPng->destroyTextList();
    fPng->Comp_destroy();
  }

 private:
  int fWidth, fHeight;
  bool fTransparent;
  TIOParams& fParams;
  TProgressRec& fProgress;
  TStream* fStream = nullptr;
  std::unique_ptr<TIEGenericPngW> fPng;
  std::unique_ptr<PngImageRows> fRows;
  std::vector<uint8_t> fRow;
};

}  // namespace

std::unique_ptr<TIEBandWriter> IEOpenPngBandWriter(int width, int height, TIEPixelFormat pf,
                                                   TIEBandAlpha alpha, TIOParams& params,
                                                   TProgressRec& progress) {
  if (width < 1 || height < 1 || alpha == TIEBandAlpha::Unknown || params.PNG_Interlaced()) return nullptr;
  FitPngDepth(params);
  // As EncodePngStream decides: a picture of one sample a pixel, or of 1 bit, is written as
  // palette or grey through the quantiser; 1-bit pictures in any other way are converted whole.
  if (params.SamplesPerPixel() == 1 || params.BitsPerSample() == 1 || pf == ie1g) return nullptr;
  return std::make_unique<PngBandWriter>(width, height, alpha == TIEBandAlpha::Transparent, params, progress);
}
