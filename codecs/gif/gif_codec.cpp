#include "codecs/gif/gif_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bitmap/neurquant.h"
#include "codecs/gif/lzw.h"
#include "io/iebyteorder.h"
#include "io/iedecodeguard.h"
#include "io/ieio.h"

namespace {

// =============================================================================================
// File structure

// The densest LZW data decodes to about 4096 pixels per 12-bit code; a frame that claims more
// pixels than its data could ever describe is a forgery, not a picture.
constexpr double kGifMaxPixelsPerByte = 4096.0 / 1.5;

struct GifGraphicControl {
  bool present = false;
  uint8_t packed = 0;
  uint16_t delay = 0;
  uint8_t transparentIndex = 0;
};

struct GifFrameDesc {
  int64_t dataPos = 0;  // the LZW code size byte
  int64_t dataEnd = 0;  // just past the data's terminator (or the end of the stream)
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int localBits = 0;  // 0: no local colour table
  std::vector<TRGB> localTable;
  GifGraphicControl control;
  bool cutShort = false;  // the stream ends inside the image data
};

struct GifLayout {
  std::string version;
  int winWidth = 0, winHeight = 0;
  int backgroundIndex = 0;
  int ratio = 0;
  int globalBits = 0;  // 0: no global colour table
  std::vector<TRGB> globalTable;
  std::vector<GifFrameDesc> frames;
  std::vector<std::string> comments;
  int64_t streamSize = 0;
};

using iebyte::LE16;

bool ReadByte(TStream& s, uint8_t& b) { return s.Read(&b, 1) == 1; }

// Reads a colour table of 2^bits R,G,B entries into B,G,R order. A table cut short by the end of
// the stream keeps black for what is missing.
void ReadColorTable(TStream& s, int bits, std::vector<TRGB>& table) {
  const int entries = 1 << bits;
  std::vector<uint8_t> raw(size_t(entries) * 3, 0);
  s.Read(raw.data(), int64_t(raw.size()));
  table.resize(size_t(entries));
  for (int i = 0; i < entries; ++i)
    table[size_t(i)] = TRGB{raw[size_t(i) * 3 + 2], raw[size_t(i) * 3 + 1], raw[size_t(i) * 3]};
}

// Skips data sub-blocks up to and including the zero-length terminator.
// Skips data sub-blocks up to their terminator; false when the stream ends first.
bool SkipSubBlocks(TStream& s, int64_t streamSize) {
  uint8_t len;
  while (ReadByte(s, len)) {
    if (len == 0) return true;
    if (s.Seek(len, soCurrent) >= streamSize) {
      s.Seek(streamSize, soBeginning);
      return false;
    }
  }
  return false;
}

// Walks the whole block sequence once, recording every frame's descriptor, colour table and
// graphic control, and the comments. False when the stream is not a GIF at all.
bool ScanGif(TStream& s, GifLayout& layout, TProgressRec& progress) {
  layout = GifLayout();
  layout.streamSize = s.Size();
  uint8_t header[13];
  const int64_t got = s.Read(header, 13);
  if (got >= 3 && std::memcmp(header, "GIF", 3) != 0) {
    progress.Fail(TIEFailureKind::Corrupt, "the file does not start with the GIF signature");
    return false;
  }
  if (got != 13) {
    progress.Fail(TIEFailureKind::CutShort, "the GIF file is cut short inside its 13-byte header");
    return false;
  }
  layout.version.assign(reinterpret_cast<const char*>(header), 6);
  layout.winWidth = LE16(header + 6);
  layout.winHeight = LE16(header + 8);
  const uint8_t packed = header[10];
  layout.backgroundIndex = header[11];
  layout.ratio = header[12];
  if (packed & 0x80) {
    layout.globalBits = (packed & 7) + 1;
    ReadColorTable(s, layout.globalBits, layout.globalTable);
  }

  GifGraphicControl pending;
  uint8_t b;
  while (!progress.Aborted() && ReadByte(s, b)) {
    if (b == 0x3B) break;  // trailer
    if (b == 0x21) {
      uint8_t label;
      if (!ReadByte(s, label)) break;
      if (label == 0xF9) {
        // Only the first sub-block carries the fields; a short one is ignored.
        uint8_t len;
        if (!ReadByte(s, len)) break;
        if (len == 0) continue;
        uint8_t block[255];
        int64_t got = s.Read(block, len);
        if (got == len && len >= 4) {
          pending.present = true;
          pending.packed = block[0];
          pending.delay = LE16(block + 1);
          pending.transparentIndex = block[3];
        }
        if (got != len) break;
        SkipSubBlocks(s, layout.streamSize);
      } else if (label == 0xFE) {
        uint8_t len;
        char block[255];
        while (ReadByte(s, len) && len != 0) {
          int64_t got = s.Read(block, len);
          if (got > 0) layout.comments.emplace_back(block, size_t(got));
          if (got != len) break;
        }
      } else {
        SkipSubBlocks(s, layout.streamSize);
      }
    } else if (b == 0x2C) {
      uint8_t d[9];
      if (s.Read(d, 9) != 9) break;
      GifFrameDesc f;
      f.left = LE16(d);
      f.top = LE16(d + 2);
      f.width = LE16(d + 4);
      f.height = LE16(d + 6);
      f.interlaced = (d[8] & 0x40) != 0;
      if (d[8] & 0x80) {
        f.localBits = (d[8] & 7) + 1;
        ReadColorTable(s, f.localBits, f.localTable);
      }
      f.control = pending;
      pending = GifGraphicControl();
      f.dataPos = s.Position();
      uint8_t codeSize;
      f.cutShort = !ReadByte(s, codeSize) || !SkipSubBlocks(s, layout.streamSize);
      f.dataEnd = std::min(s.Position(), layout.streamSize);
      layout.frames.push_back(std::move(f));
    }
    // Any other byte is debris between blocks; readers in the wild step over it, and so do we.
  }
  return true;
}

// =============================================================================================
// Reading

TIEGIFAction ActionOf(const GifGraphicControl& c) {
  if (!c.present) return ioGIF_None;
  const int disposal = (c.packed >> 2) & 7;
  // Methods 4..7 are undefined; like "no disposal" they leave the frame in place.
  return disposal <= 3 ? TIEGIFAction(disposal) : ioGIF_None;
}

// The colour table a frame uses, always padded to 256 entries so that an index beyond a short
// table (corrupt data) reads black instead of past the table. bits receives the table depth.
void FramePalette(const GifLayout& layout, const GifFrameDesc& f, std::array<TRGB, 256>& pal, int& bits) {
  pal.fill(TRGB{0, 0, 0});
  const std::vector<TRGB>* table = nullptr;
  if (f.localBits) {
    table = &f.localTable;
    bits = f.localBits;
  } else if (layout.globalBits) {
    table = &layout.globalTable;
    bits = layout.globalBits;
  }
  if (table) {
    std::copy(table->begin(), table->end(), pal.begin());
    return;
  }
  // No colour table at all: the indices are taken as grey levels, as other readers show them.
  bits = 8;
  for (int i = 0; i < 256; ++i) pal[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
}

// Header-level parameters, shared by every way of loading.
void SetHeaderParams(const GifLayout& layout, TIOParams& params) {
  params.SetGIF_Version(layout.version);
  params.SetGIF_WinWidth(layout.winWidth);
  params.SetGIF_WinHeight(layout.winHeight);
  params.SetGIF_Ratio(layout.ratio);
  params.UpdateDpi(dpiResetToDefault);
  params.SetSamplesPerPixel(1);
  if (layout.globalBits && layout.backgroundIndex < int(layout.globalTable.size()))
    params.SetGIF_Background(layout.globalTable[size_t(layout.backgroundIndex)]);
  else
    params.SetGIF_Background(TRGB{0, 0, 0});  // an index outside the table names no colour
  params.SetGIF_Comments(layout.comments);
  params.SetImageCount(int(layout.frames.size()));
  std::vector<std::string> delays, actions;
  for (const GifFrameDesc& f : layout.frames) {
    delays.push_back(std::to_string(f.control.present ? f.control.delay : 0));
    actions.push_back(std::to_string(int(ActionOf(f.control))));
  }
  params.SetGIF_FrameDelays(delays);
  params.SetGIF_FrameActions(actions);
}

// Parameters of one frame (descriptor, graphic control, colour table).
void SetFrameParams(const GifLayout& layout, int index, TIOParams& params) {
  const GifFrameDesc& f = layout.frames[size_t(index)];
  std::array<TRGB, 256> pal;
  int bits = 0;
  FramePalette(layout, f, pal, bits);
  params.SetGIF_TranspColor(pal[f.control.transparentIndex]);
  params.SetGIF_XPos(f.left);
  params.SetGIF_YPos(f.top);
  params.SetWidth(f.width);
  params.SetHeight(f.height);
  params.SetOriginalWidth(f.width);
  params.SetOriginalHeight(f.height);
  params.SetGIF_DelayTime(f.control.present ? f.control.delay : 0);
  params.SetGIF_FlagTranspColor(f.control.present && (f.control.packed & 1));
  params.SetGIF_Action(ActionOf(f.control));
  params.SetGIF_Interlaced(f.interlaced);
  params.SetBitsPerSample(bits);
  params.InitColorMap(1 << bits, pal.data());
}

// One frame as palette indices, with what is needed to turn them into pixels.
struct GifFrame {
  int width = 0, height = 0;
  std::vector<uint8_t> indices;
  std::array<TRGB, 256> palette{};
  int bits = 8;
  bool blackAndWhite = false;
  bool transparent = false;  // the graphic control names a transparent index
  uint8_t transparentIndex = 0;
  TIEPixelFormat format = ie24RGB;  // what the frame loads as on its own
};

// Decodes frame `index` (whose parameters are set first). False, with the abort flag set, when
// the frame is refused.
bool DecodeFrame(TStream& s, const GifLayout& layout, int index, TIOParams& params, GifFrame& out,
                 TProgressRec& progress) {
  const GifFrameDesc& f = layout.frames[size_t(index)];
  progress.Report(30);
  SetFrameParams(layout, index, params);
  out.width = f.width;
  out.height = f.height;
  FramePalette(layout, f, out.palette, out.bits);
  // Black-and-white only for exactly black then white; any other two colours keep their palette.
  out.blackAndWhite =
      out.bits == 1 && out.palette[0] == TRGB{0, 0, 0} && out.palette[1] == TRGB{255, 255, 255};
  out.transparent = params.GIF_FlagTranspColor();
  out.transparentIndex = f.control.transparentIndex;
  out.format = out.blackAndWhite ? ie1g : (params.NativePixelFormat() ? ie8p : ie24RGB);

  // Refuse before allocating: the size the descriptor claims must be believable.
  const int64_t after = layout.streamSize - f.dataEnd;
  const std::string frame = "frame " + std::to_string(index + 1) + " of the GIF";
  if (!out.blackAndWhite && (f.width > 65000 || f.height > 65000) && after < 2000) {
    progress.Fail(TIEFailureKind::OverBudget, frame + " declares " + std::to_string(f.width) + " x " +
                                                  std::to_string(f.height) +
                                                  " pixels, more than its data can hold");
    return false;
  }
  if (!IEDecodeSizeAllowed(f.width, f.height, f.dataEnd - f.dataPos, kGifMaxPixelsPerByte)) {
    IEFailDecodeSize(progress, frame, f.width, f.height, f.dataEnd - f.dataPos);
    return false;
  }
  try {
    out.indices.assign(size_t(f.width) * size_t(f.height), 0);
  } catch (const std::bad_alloc&) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory for " + frame);
    return false;
  }
  s.Seek(f.dataPos, soBeginning);
  if (f.dataEnd <= f.dataPos) {
    progress.Fail(TIEFailureKind::CutShort, "the GIF file is cut short before the image data of " + frame);
    return false;
  }
  if (!DecodeGifLzw(s, f.height, f.width, false, out.indices.data(), f.interlaced)) {
    progress.Fail(TIEFailureKind::Corrupt, "the LZW image data of " + frame + " is corrupt");
    return false;
  }
  if (f.cutShort)
    progress.Warn("the GIF file is cut short inside the image data of " + frame +
                  "; the rest of it is blank");
  progress.Report(70);
  return true;
}

// Fills an allocated bitmap of the frame's format with the frame's pixels.
void FrameToBitmap(const GifFrame& fr, TIEBitmap& bmp) {
  const int w = fr.width;
  for (int y = 0; y < fr.height; ++y) {
    const uint8_t* src = fr.indices.data() + size_t(y) * size_t(w);
    uint8_t* row = bmp.Scanline(y);
    switch (bmp.PixelFormat()) {
      case ie1g: {
        // Bit 0 of each index, eight pixels a byte, the first pixel in the high bit.
        std::memset(row, 0, size_t((w + 7) / 8));
        for (int x = 0; x < w; ++x)
          if (src[x] & 1) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        break;
      }
      case ie8p:
        std::memcpy(row, src, size_t(w));
        break;
      default: {
        auto* p = reinterpret_cast<TRGB*>(row);
        for (int x = 0; x < w; ++x) p[x] = fr.palette[src[x]];
        break;
      }
    }
  }
}

// The 8-bit transparency mask of a frame, or nothing when every pixel is opaque.
std::unique_ptr<TIEMask> FrameMask(const GifFrame& fr) {
  if (!fr.transparent) return nullptr;
  const size_t n = fr.indices.size();
  if (std::find(fr.indices.begin(), fr.indices.end(), fr.transparentIndex) == fr.indices.end() || n == 0)
    return nullptr;
  auto mask = std::make_unique<TIEMask>();
  mask->Allocate(fr.width, fr.height, 8);
  for (int y = 0; y < fr.height; ++y) {
    const uint8_t* src = fr.indices.data() + size_t(y) * size_t(fr.width);
    uint8_t* m = mask->Scanline(y);
    for (int x = 0; x < fr.width; ++x) m[x] = src[x] == fr.transparentIndex ? 0 : 255;
  }
  mask->SyncRect();
  return mask;
}

// Puts a decoded frame into the bitmap (and its mask into *mask). False when the bitmap could not
// be allocated.
bool StoreFrame(const GifFrame& fr, TIEBitmap& bmp, std::unique_ptr<TIEMask>* mask, bool ignoreTransparency) {
  if (!bmp.Allocate(fr.width, fr.height, fr.format)) return false;
  if (fr.format == ie8p) {
    const int used = 1 << fr.bits;
    for (int i = 0; i < 256; ++i) bmp.SetPalette(i, i < used ? fr.palette[size_t(i)] : TRGB{0, 0, 0});
    bmp.SetPaletteUsed(used);
  }
  FrameToBitmap(fr, bmp);
  if (mask) *mask = ignoreTransparency ? nullptr : FrameMask(fr);
  return true;
}

void MaskToAlpha(const TIEMask& mask, TIEBitmap& bmp) {
  TIEBitmap* alpha = bmp.AlphaChannel();
  for (int y = 0; y < bmp.Height(); ++y)
    std::memcpy(alpha->Scanline(y), mask.Scanline(y), size_t(bmp.Width()));
  alpha->SetFull(false);
}

// A frame index the file does not hold: a GIF without any image descriptor is damaged, a frame
// number beyond the last is named.
void FailMissingFrame(TProgressRec& progress, int index, int count) {
  if (count == 0)
    return progress.Fail(TIEFailureKind::Corrupt, "the GIF holds no image: it has no image descriptor");
  progress.Fail(TIEFailureKind::Corrupt, "frame " + std::to_string(index + 1) +
                                             " was asked for; the GIF holds " + std::to_string(count) +
                                             (count == 1 ? " frame" : " frames"));
}

int DecodeWithLayout(TStream& s, const GifLayout& layout, TIEBitmap* bitmap, bool ignoreTransparency,
                     std::unique_ptr<TIEMask>* mask, bool countOnly, TProgressRec& progress,
                     TIOParams& params) {
  const int count = int(layout.frames.size());
  SetHeaderParams(layout, params);
  if (mask) mask->reset();
  const int index = params.GIF_ImageIndex();
  if (index >= 0 && index < count) SetFrameParams(layout, index, params);
  if (countOnly) {
    progress.Report(100);
    return count;
  }
  if (index < 0 || index >= count) {
    FailMissingFrame(progress, index, count);
    return count;
  }
  GifFrame fr;
  if (!DecodeFrame(s, layout, index, params, fr, progress)) return count;
  if (bitmap && !StoreFrame(fr, *bitmap, mask, ignoreTransparency)) {
    progress.Fail(TIEFailureKind::SystemError, "not enough memory for the GIF picture");
    return count;
  }
  progress.Report(100);
  return count;
}

// =============================================================================================
// Composition on the logical screen

// The screen being composed: colour and coverage (alpha) of every pixel.
struct GifCanvas {
  int width = 0, height = 0;
  std::vector<TRGB> rgb;
  std::vector<uint8_t> alpha;

  bool Empty() const { return width == 0 || height == 0; }
  // Grows to at least w x h, keeping the content at the top left; new area is background, uncovered.
  void Ensure(int w, int h, TRGB background) {
    w = std::max(w, width);
    h = std::max(h, height);
    if (w == width && h == height) return;
    std::vector<TRGB> nrgb(size_t(w) * size_t(h), background);
    std::vector<uint8_t> nalpha(size_t(w) * size_t(h), 0);
    for (int y = 0; y < height; ++y) {
      std::copy_n(rgb.begin() + ptrdiff_t(y) * width, width, nrgb.begin() + ptrdiff_t(y) * w);
      std::copy_n(alpha.begin() + ptrdiff_t(y) * width, width, nalpha.begin() + ptrdiff_t(y) * w);
    }
    rgb.swap(nrgb);
    alpha.swap(nalpha);
    width = w;
    height = h;
  }
  void FillRect(const TRect& r, TRGB colour, uint8_t a) {
    for (int y = r.Top; y < r.Bottom; ++y) {
      std::fill_n(rgb.begin() + ptrdiff_t(y) * width + r.Left, r.Width(), colour);
      std::fill_n(alpha.begin() + ptrdiff_t(y) * width + r.Left, r.Width(), a);
    }
  }
  // The frame's rectangle clipped to the canvas.
  TRect Clip(int left, int top, int w, int h) const {
    TRect r;
    r.Left = std::min(left, width);
    r.Top = std::min(top, height);
    r.Right = int(std::min<int64_t>(int64_t(left) + w, width));
    r.Bottom = int(std::min<int64_t>(int64_t(top) + h, height));
    return r;
  }
  // Draws the frame through its transparency; drawn pixels become covered.
  void Draw(const GifFrame& fr, int left, int top, bool ignoreTransparency) {
    const TRect r = Clip(left, top, fr.width, fr.height);
    const bool keyed = fr.transparent && !ignoreTransparency;
    for (int y = r.Top; y < r.Bottom; ++y) {
      const uint8_t* src = fr.indices.data() + size_t(y - top) * size_t(fr.width) + (r.Left - left);
      TRGB* d = rgb.data() + ptrdiff_t(y) * width + r.Left;
      uint8_t* a = alpha.data() + ptrdiff_t(y) * width + r.Left;
      for (int x = 0; x < r.Width(); ++x) {
        if (keyed && src[x] == fr.transparentIndex) continue;
        d[x] = fr.palette[src[x]];
        a[x] = 255;
      }
    }
  }
};

// What an I/O object keeps between GIF loads: the composed canvas of the last frame, so that
// stepping through an animation decodes one frame per step instead of all frames before it.
struct GifFrameCache : TIEReaderState {
  TIEGIFFrameCaching mode = iefcAuto;
  std::string fileName;
  int64_t fileSize = -1;
  int64_t fileTime = -1;  // modification time in nanoseconds: a rewritten file is another file
  bool native = false;    // the canvas's formats depend on NativePixelFormat
  int lastIndex = -1;     // last frame loaded from fileName, cached or not
  bool valid = false;
  int index = -1;
  TIEGIFAction disposal = ioGIF_None;
  TRect rect;
  TIEPixelFormat highest = ieNull;
  GifCanvas canvas;
  bool haveKept = false;
  GifCanvas kept;  // the canvas to go back to when the cached frame's disposal is "restore previous"

  void Drop() {
    valid = false;
    canvas = GifCanvas();
    kept = GifCanvas();
    haveKept = false;
  }
};

GifFrameCache* CacheOf(TIEReaderState* state) { return dynamic_cast<GifFrameCache*>(state); }

// Copies the composed canvas into the target, converted to the highest format any frame had.
bool CanvasToBitmap(const GifCanvas& c, TIEBitmap& bmp, TIEPixelFormat highest) {
  if (!bmp.Allocate(c.width, c.height, ie24RGB)) return false;
  for (int y = 0; y < c.height; ++y)
    std::memcpy(bmp.Scanline(y), c.rgb.data() + ptrdiff_t(y) * c.width, size_t(c.width) * sizeof(TRGB));
  if (std::any_of(c.alpha.begin(), c.alpha.end(), [](uint8_t a) { return a != 255; })) {
    TIEBitmap* alpha = bmp.AlphaChannel();
    for (int y = 0; y < c.height; ++y)
      std::memcpy(alpha->Scanline(y), c.alpha.data() + ptrdiff_t(y) * c.width, size_t(c.width));
    alpha->SetFull(false);
  }
  if (highest != ieNull && highest != ie24RGB) bmp.SetPixelFormat(highest);
  return true;
}

void LoadComposed(TStream& s, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                  TIEReadContext& context) {
  GifLayout layout;
  if (!ScanGif(s, layout, progress)) {
    progress.Abort();
    return;
  }
  const int count = int(layout.frames.size());
  const int index = params.GIF_ImageIndex();

  if (params.GIF_RAWLoad() || count == 1) {
    std::unique_ptr<TIEMask> mask;
    DecodeWithLayout(s, layout, bitmap, false, &mask, false, progress, params);
    if (!progress.Aborted() && bitmap && mask) MaskToAlpha(*mask, *bitmap);
    // A raw frame belongs at its stored position on the logical screen; the caller places it.
    if (!progress.Aborted() && params.GIF_RAWLoad()) {
      context.PlaceAt = true;
      context.X = params.GIF_XPos();
      context.Y = params.GIF_YPos();
    }
  } else {
    SetHeaderParams(layout, params);
    if (index < 0 || index >= count) return FailMissingFrame(progress, index, count);
    const TRGB background = params.GIF_Background();
    const std::string& name = context.FileName;
    GifFrameCache* cache = name.empty() ? nullptr : CacheOf(context.State);
    const bool sameFile = cache && cache->fileName == name && cache->fileSize == layout.streamSize &&
                          cache->fileTime == context.FileTime && cache->native == params.NativePixelFormat();
    const bool stepping = sameFile && (index == cache->lastIndex || index == cache->lastIndex + 1);
    const bool keep =
        cache && (cache->mode == iefcAlways || (cache->mode == iefcAuto && (index == 0 || stepping)));

    GifCanvas localCanvas, localKept;
    GifCanvas* canvas = &localCanvas;
    GifCanvas* kept = &localKept;
    bool haveKept = false;
    TIEGIFAction prevDisposal = ioGIF_None;
    TRect prevRect;
    TIEPixelFormat highest = ieNull;
    int start = 0;
    if (cache) {
      if (keep) {
        canvas = &cache->canvas;
        kept = &cache->kept;
      }
      const bool usable = cache->valid && sameFile && cache->mode != iefcNever &&
                          (cache->index == index || cache->index + 1 == index);
      if (usable) {
        if (!keep) {
          localCanvas = cache->canvas;
          localKept = cache->kept;
        }
        haveKept = cache->haveKept;
        prevDisposal = cache->disposal;
        prevRect = cache->rect;
        highest = cache->highest;
        start = cache->index + 1;
      } else {
        cache->Drop();
      }
      cache->valid = false;  // until this load has finished
      cache->fileName = name;
      cache->fileSize = layout.streamSize;
      cache->fileTime = context.FileTime;
      cache->native = params.NativePixelFormat();
      cache->lastIndex = index;
    }

    if (start > index) SetFrameParams(layout, index, params);  // the cached canvas is the answer
    TProgressRec inner = progress;
    inner.OnProgress = nullptr;  // per-frame steps; the overall share is reported below
    bool finished = true;
    for (int i = start; i <= index; ++i) {
      GifFrame fr;
      if (!DecodeFrame(s, layout, i, params, fr, inner)) {
        finished = false;
        break;
      }
      const GifFrameDesc& f = layout.frames[size_t(i)];
      const TIEGIFAction disposal = ActionOf(f.control);
      // The previous frame goes first, so that a copy kept for "restore previous" holds what the
      // screen shows once that frame has been removed.
      if (prevDisposal == ioGIF_RestorePrev) {
        if (haveKept) *canvas = *kept;
      } else if (prevDisposal == ioGIF_DrawBackground && !canvas->Empty()) {
        canvas->FillRect(prevRect, background, 0);
      }
      const int cw = std::max({layout.winWidth, f.width, canvas->width});
      const int ch = std::max({layout.winHeight, f.height, canvas->height});
      if (!IEDecodeSizeAllowed(cw, ch, layout.streamSize, kGifMaxPixelsPerByte)) {
        IEFailDecodeSize(progress, "the GIF canvas", cw, ch, layout.streamSize);
        finished = false;
        break;
      }
      canvas->Ensure(cw, ch, background);
      if (disposal == ioGIF_RestorePrev) {
        *kept = *canvas;
        haveKept = true;
      }
      canvas->Draw(fr, f.left, f.top, false);
      prevRect = canvas->Clip(f.left, f.top, f.width, f.height);
      prevDisposal = disposal;
      highest = std::max(highest, fr.format);
      progress.Report(int((i + 1) * (100.0 / count)));
    }
    if (!finished && canvas->Empty()) return;
    params.SetGIF_Action(ioGIF_DrawBackground);
    params.SetGIF_XPos(0);
    params.SetGIF_YPos(0);
    params.SetWidth(canvas->width);
    params.SetHeight(canvas->height);
    params.SetOriginalWidth(canvas->width);
    params.SetOriginalHeight(canvas->height);
    if (bitmap && !CanvasToBitmap(*canvas, *bitmap, highest))
      progress.Fail(TIEFailureKind::SystemError, "not enough memory for the GIF picture");
    if (cache && keep && finished) {
      cache->valid = true;
      cache->index = index;
      cache->disposal = prevDisposal;
      cache->rect = prevRect;
      cache->highest = highest;
      cache->haveKept = haveKept;
    } else if (cache) {
      cache->Drop();
    }
  }
  if (progress.Aborted()) return;
  context.SetsBackground = true;
  context.Background =
      TRGB2TColor(params.GIF_FlagTranspColor() ? params.GIF_TranspColor() : params.GIF_Background());
  progress.Report(100);
}

// =============================================================================================
// Writing

int NearestEntry(const TRGB* pal, int n, TRGB c) {
  int best = 0, bestDist = INT32_MAX;
  for (int i = 0; i < n; ++i) {
    const int dr = int(pal[i].r) - c.r, dg = int(pal[i].g) - c.g, db = int(pal[i].b) - c.b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestDist) {
      bestDist = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

class ByteWriter {
 public:
  explicit ByteWriter(TStream& s) : fStream(s) {}
  void U8(uint8_t v) { fBuf.push_back(v); }
  void U16(int v) {
    fBuf.push_back(uint8_t(v & 0xFF));
    fBuf.push_back(uint8_t((v >> 8) & 0xFF));
  }
  void Bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    fBuf.insert(fBuf.end(), b, b + n);
  }
  bool Flush() {
    bool ok = fBuf.empty() || fStream.Write(fBuf.data(), int64_t(fBuf.size())) == int64_t(fBuf.size());
    fBuf.clear();
    return ok;
  }

 private:
  TStream& fStream;
  std::vector<uint8_t> fBuf;
};

void Encode(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap || bitmap->IsEmpty())
    return progress.Fail(TIEFailureKind::Corrupt, "there is no picture to write as GIF");
  if (bitmap->Width() > 65535 || bitmap->Height() > 65535) {
    progress.Fail(TIEFailureKind::Unsupported, "GIF holds pictures up to 65535 x 65535 pixels; this one is " +
                                                   std::to_string(bitmap->Width()) + " x " +
                                                   std::to_string(bitmap->Height()));
    return;
  }
  int depth = params.BitsPerSample();
  if (depth > 8) {
    depth = 8;
    params.SetBitsPerSample(8);
  }
  if (depth < 1) depth = 8;

  const bool hasAlpha = bitmap->HasAlphaChannel();
  // One colour plus a transparent index cannot hold a black-and-white picture with transparency:
  // the white pixels would turn transparent. Two bits give black, white and the transparent entry.
  if (hasAlpha && depth == 1) depth = 2;

  // The working bitmap: the source itself when its format can be written directly.
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* work = bitmap;
  const bool oneBit = depth == 1;
  if (oneBit ? bitmap->PixelFormat() != ie1g
             : (bitmap->PixelFormat() != ie8p && bitmap->PixelFormat() != ie24RGB)) {
    copy = std::make_unique<TIEBitmap>();
    copy->Assign(bitmap);
    copy->SetDefaultDitherMethod(ieThreshold);
    copy->SetPixelFormat(oneBit ? ie1g : ie24RGB);
    work = copy.get();
  }
  const bool workIs1g = work->PixelFormat() == ie1g;

  int n = 1 << depth;
  if (hasAlpha) {
    --n;
    params.SetGIF_FlagTranspColor(true);
  }
  const int w = work->Width(), h = work->Height();
  std::vector<TRGB> palette(size_t(1) << depth,
                            TRGB{0, 0, 0});  // the unused and transparent entries stay black
  // The indices; left unallocated when the bitmap's own rows can be encoded as they are.
  std::unique_ptr<uint8_t[]> indices;
  auto allocateIndices = [&] { indices.reset(new uint8_t[size_t(w) * size_t(h)]); };
  bool direct = false;
  // Transparency is read from the source, whose geometry the working copy shares; an ie32RGB
  // source may keep it inside its pixels.
  const bool alphaInPixels =
      hasAlpha && bitmap->PixelFormat() == ie32RGB && bitmap->AlphaLocation() == iaRGBA;
  TIEBitmap* alpha = hasAlpha && !alphaInPixels ? bitmap->AlphaChannelOpt() : nullptr;

  std::unique_ptr<TIEQuantizer> quantizer;
  if (workIs1g) {
    palette[0] = TRGB{0, 0, 0};
    palette[1] = TRGB{255, 255, 255};
    allocateIndices();
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = work->Scanline(y);
      uint8_t* dst = indices.get() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) dst[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
  } else {
    // From RGB the quantiser's search for the colours maps the pixels too when they are few enough.
    const bool fromRGB = work->PixelFormat() == ie24RGB;
    if (fromRGB) allocateIndices();
    quantizer =
        std::make_unique<TIEQuantizer>(work, false, n, palette.data(), fromRGB ? indices.get() : nullptr);
    if (!fromRGB) {
      // Indices are kept where the quantiser kept the source's entry; any other index (beyond the
      // depth, or the one reserved for transparency) moves to the nearest written colour.
      std::array<uint8_t, 256> lut;
      bool identity = true;
      for (int i = 0; i < 256; ++i) {
        const TRGB c = work->GetPalette(i);
        lut[size_t(i)] = uint8_t(i < n && palette[size_t(i)] == c ? i : quantizer->GetRGBIndex(c));
        identity = identity && lut[size_t(i)] == i;
      }
      direct = identity && !hasAlpha && work->Location() == ieMemory;
      if (!direct) allocateIndices();
      for (int y = 0; y < h && !direct; ++y) {
        const uint8_t* row = work->Scanline(y);
        uint8_t* dst = indices.get() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x) dst[x] = lut[row[x]];
      }
    } else if (!quantizer->IndicesWritten()) {
      for (int y = 0; y < h; ++y)
        quantizer->MapRow(reinterpret_cast<const TRGB*>(work->Scanline(y)),
                          indices.get() + size_t(y) * size_t(w), w);
    }
  }
  if (alpha || alphaInPixels) {
    for (int y = 0; y < h; ++y) {
      uint8_t* dst = indices.get() + size_t(y) * size_t(w);
      if (alphaInPixels) {
        const auto* p = reinterpret_cast<const TRGBA*>(bitmap->Scanline(y));
        for (int x = 0; x < w; ++x)
          if (p[x].a != 255) dst[x] = uint8_t(n);
      } else {
        const uint8_t* a = alpha->Scanline(y);
        for (int x = 0; x < w; ++x)
          if (a[x] != 255) dst[x] = uint8_t(n);
      }
    }
  }
  progress.Report(30);

  auto indexOf = [&](TRGB c) {
    if (quantizer && work->PixelFormat() == ie24RGB) return quantizer->GetRGBIndex(c);
    return NearestEntry(palette.data(), workIs1g ? 2 : n, c);
  };
  const int backgroundIndex = indexOf(params.GIF_Background());
  const int transparentIndex = hasAlpha ? n : indexOf(params.GIF_TranspColor());

  std::string version = params.GIF_Version();
  if (version.size() != 6 || version.compare(0, 3, "GIF") != 0) version = "GIF89a";

  ByteWriter out(stream);
  out.Bytes(version.data(), 6);
  out.U16(w);
  out.U16(h);
  out.U8(uint8_t(0x80 | ((depth - 1) << 4) | (depth - 1)));
  out.U8(uint8_t(backgroundIndex));
  out.U8(0);
  for (const TRGB& c : palette) {
    out.U8(c.r);
    out.U8(c.g);
    out.U8(c.b);
  }
  // Graphic control.
  out.U8(0x21);
  out.U8(0xF9);
  out.U8(4);
  out.U8(uint8_t(((int(params.GIF_Action()) & 7) << 2) | (params.GIF_FlagTranspColor() ? 1 : 0)));
  out.U16(params.GIF_DelayTime() & 0xFFFF);
  out.U8(uint8_t(transparentIndex));
  out.U8(0);
  // Image descriptor, no local table.
  out.U8(0x2C);
  out.U16(params.GIF_XPos() & 0xFFFF);
  out.U16(params.GIF_YPos() & 0xFFFF);
  out.U16(w);
  out.U16(h);
  out.U8(params.GIF_Interlaced() ? 0x40 : 0);
  if (!out.Flush()) {
    progress.Fail(TIEFailureKind::SystemError,
                  "the system refused to write the GIF data (is the disk full?)");
    return;
  }
  progress.Report(70);
  std::vector<const uint8_t*> rows;
  rows.reserve(size_t(h));
  auto addRow = [&](int y) {
    rows.push_back(direct ? work->Scanline(y) : indices.get() + size_t(y) * size_t(w));
  };
  if (params.GIF_Interlaced())
    ForEachGifInterlacedRow(h, addRow);
  else
    for (int y = 0; y < h; ++y) addRow(y);
  if (!EncodeGifLzwRows(stream, rows, w, depth)) {
    progress.Fail(TIEFailureKind::SystemError,
                  "the system refused to write the GIF image data (is the disk full?)");
    return;
  }
  // Comment extension, only when there is something to say: an empty one (21 FE 00) makes giflib
  // refuse the file. A sub-block holds at most 255 bytes, so a longer line continues in further
  // sub-blocks; an empty line is left out, as a zero-length sub-block would end the extension and
  // turn the rest into garbage.
  const auto& comments = params.GIF_Comments();
  if (std::any_of(comments.begin(), comments.end(), [](const std::string& line) { return !line.empty(); })) {
    out.U8(0x21);
    out.U8(0xFE);
    for (const std::string& line : comments)
      for (size_t p = 0; p < line.size(); p += 255) {
        const size_t len = std::min<size_t>(255, line.size() - p);
        out.U8(uint8_t(len));
        out.Bytes(line.data() + p, len);
      }
    out.U8(0);
  }
  out.U8(0x3B);
  if (!out.Flush()) {
    progress.Fail(TIEFailureKind::SystemError,
                  "the system refused to write the GIF data (is the disk full?)");
    return;
  }
  progress.Report(100);
}

}  // namespace

// =============================================================================================

std::unique_ptr<TIEReaderState> IEMakeGIFReaderState() { return std::make_unique<GifFrameCache>(); }

TIEGIFFrameCaching GIFFrameCaching(TIEIO& io) {
  GifFrameCache* c = CacheOf(io.ReaderState(ftGIF));
  return c ? c->mode : iefcAuto;
}

void SetGIFFrameCaching(TIEIO& io, TIEGIFFrameCaching mode) {
  GifFrameCache* c = CacheOf(io.ReaderState(ftGIF));
  if (!c) return;
  c->mode = mode;
  if (mode == iefcNever) c->Drop();
}

int DecodeGifStream(TStream& stream, TIEBitmap* bitmap, bool ignoreTransparency,
                    std::unique_ptr<TIEMask>* alphaMask, bool countOnly, TProgressRec& progress,
                    TIOParams& params) {
  try {
    TIEBufferedReadStream s(stream);
    GifLayout layout;
    if (!ScanGif(s, layout, progress)) {
      progress.Abort();
      return 0;
    }
    return DecodeWithLayout(s, layout, bitmap, ignoreTransparency, alphaMask, countOnly, progress, params);
  } catch (const std::exception& e) {
    progress.Fail(TIEFailureKind::SystemError, std::string("the GIF could not be read: ") + e.what());
    return 0;
  }
}

void EncodeGifStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  try {
    TIEBufferedWriteStream s(stream);
    Encode(s, bitmap, params, progress);
    s.Flush();
  } catch (const std::exception& e) {
    progress.Fail(TIEFailureKind::SystemError, std::string("the GIF could not be written: ") + e.what());
  }
}

void IEReadGIFInContext(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                        TIEReadContext& context) {
  try {
    TIEBufferedReadStream s(stream);
    LoadComposed(s, bitmap, params, progress, context);
  } catch (const std::exception& e) {
    progress.Fail(TIEFailureKind::SystemError, std::string("the GIF could not be read: ") + e.what());
  }
}

void IEReadGIFStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly) {
  if (paramsOnly) {
    DecodeGifStream(stream, nullptr, false, nullptr, true, progress, params);
    return;
  }
  TIEReadContext context;
  IEReadGIFInContext(stream, bitmap, params, progress, context);
}

void IEWriteGIFStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  EncodeGifStream(stream, bitmap, params, progress);
}
