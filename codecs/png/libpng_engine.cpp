// The compiled-in PNG engines over libpng 1.6: read and write callbacks on a TStream, the error
// callbacks, and one-line forwards to the library.
//
// libpng's error callback must not return; ours records what happened and longjmps back to the
// engine method that called the library (Guard), where the error becomes a C++ exception.
#include "codecs/png/libpng_engine.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace {

// ---- text conversions

void AppendUtf8(std::string& out, uint32_t cp) {
  // Callers pass a single byte, so values from 0x80 up need only the two-byte form. For example,
  // 0xE9 gives 0xC3 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- reading

void ReadErrorFn(png_structp png, png_const_charp msg) {
  auto* info = static_cast<TIEPNGErrorInfo*>(png_get_error_ptr(png));
  if (info) {
    info->Message = msg ? msg : "";
    // This one message is recorded with severity 1 and leaves the abort flag alone, so
    // Decomp_readRows returns quietly instead of throwing.
    if (msg && std::strcmp(msg, "Extra compressed data") == 0) {
      info->Severity = 1;
    } else {
      info->Severity = 0;
      if (info->Aborting) *info->Aborting = true;
    }
  }
  // The callback must not return into libpng, so it jumps back to the setjmp in Guard or in
  // Decomp_readRows.
  png_longjmp(png, 1);
}

void WarningFn(png_structp, png_const_charp) {}

void ReadDataFn(png_structp png, png_bytep data, size_t length) {
  auto* stream = static_cast<TStream*>(png_get_io_ptr(png));
  int64_t got = 0;
  try {
    got = stream->Read(data, static_cast<int64_t>(length));
  } catch (...) {
    // Nothing may be thrown through libpng: a failing stream is a short read.
    got = -1;
  }
  // Short reads and stream exceptions (got = -1) both end up here. DataEnded tells the caller that
  // the data ran out, and png_error then reaches ReadErrorFn, which records a severity-0 error.
  if (got != static_cast<int64_t>(length)) {
    if (auto* info = static_cast<TIEPNGErrorInfo*>(png_get_error_ptr(png))) info->DataEnded = true;
    png_error(png, "Read Error");
  }
}

class TIENativePngR final : public TIEGenericPngR {
 public:
  ~TIENativePngR() override { Decomp_destroy(); }

  void Decomp_destroy() override {
    // A null info pointer is passed when the info struct was never created. Both pointers are then
    // reset, so a second call, such as the destructor's, does nothing.
    if (fPng) png_destroy_read_struct(&fPng, fInfo ? &fInfo : nullptr, nullptr);
    fPng = nullptr;
    fInfo = nullptr;
  }
  bool Decomp_create(TIEPNGErrorInfo* errorInfo) override {
    fErr = errorInfo;
    // errorInfo becomes libpng's error pointer, which ReadErrorFn reads back to record the
    // message.
    fPng = png_create_read_struct(PNG_LIBPNG_VER_STRING, errorInfo, ReadErrorFn, WarningFn);
    if (!fPng) return false;
    fInfo = png_create_info_struct(fPng);
#ifdef PNG_IGNORE_ADLER32
    // The image data's own checksum is not summed: every chunk's CRC is still checked, and a
    // picture whose data inflates is shown whole (a pass over the inflated bytes spared).
    png_set_option(fPng, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    return fInfo != nullptr;
  }
  void Decomp_setReadFunction(TStream& stream) override {
    png_set_read_fn(fPng, &stream, ReadDataFn);
    // This must run after the read struct exists, because it changes fPng's chunk handling, and it
    // leaves the stream where it found it.
    SkipChunkPastEnd(stream);
  }
  // libpng as shipped allocates whatever an ancillary chunk's length claims (up to 2 GiB) before it
  // finds the data missing. Only the last chunk can run past the end of the stream: when that one is
  // not image data, libpng is told to skip it unread, so a cut file still gives what precedes it.
  void SkipChunkPastEnd(TStream& stream) {
    const int64_t start = stream.Position(), size = stream.Size();
    // Chunks start after the 8-byte signature, and each takes 12 bytes of length, type and CRC
    // plus its data. So after an IHDR of length 13 at offset 8, the next chunk starts at 33.
    int64_t at = start + 8;
    uint8_t h[8];
    while (at + 8 <= size) {
      stream.Seek(at, soBeginning);
      if (stream.Read(h, 8) != 8) break;
      const int64_t len = (int64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
      // The scan stops at the first chunk that does not fit. Image data past the end is still left
      // for libpng to report.
      if (at + 12 + len > size) {
        if (std::memcmp(h + 4, "IDAT", 4) != 0) {
          const png_byte name[5] = {h[4], h[5], h[6], h[7], 0};
          png_set_keep_unknown_chunks(fPng, PNG_HANDLE_CHUNK_NEVER, name, 1);
        }
        break;
      }
      at += 12 + len;
    }
    stream.Seek(start, soBeginning);
  }
  void Decomp_readInfo() override {
    Guard([&] { png_read_info(fPng, fInfo); });
  }
  TIEPngHeader Decomp_getIHDR() override {
    png_uint_32 w = 0, h = 0;
    int depth = 0, color = 0, interlace = 0, compression = 0, filter = 0;
    Guard([&] { png_get_IHDR(fPng, fInfo, &w, &h, &depth, &color, &interlace, &compression, &filter); });
    return TIEPngHeader{static_cast<int>(w), static_cast<int>(h), depth, color,
                        interlace,           compression,         filter};
  }
  int Decomp_getText() override {
    // fText points into libpng's info struct, and the index starts a cursor that getTextKey,
    // getTextText and getTextNext walk.
    fTextCount = png_get_text(fPng, fInfo, &fText, nullptr);
    fTextIndex = 0;
    return fTextCount;
  }
  TRGB Decomp_getBackground(TRGB defaultValue) override {
    png_color_16p bk = nullptr;
    // With no bKGD chunk, or no value in it, the caller's default is returned.
    if (!png_get_bKGD(fPng, fInfo, &bk) || !bk) return defaultValue;
    const int depth = png_get_bit_depth(fPng, fInfo);
    const int color = png_get_color_type(fPng, fInfo);
    if (color == PNG_COLOR_TYPE_PALETTE) {
      png_colorp pal = nullptr;
      int n = 0;
      // An index past the end of the palette also gives the default.
      if (png_get_PLTE(fPng, fInfo, &pal, &n) && bk->index < n)
        return TRGB{pal[bk->index].blue, pal[bk->index].green, pal[bk->index].red};
      return defaultValue;
    }
    // The stored value has the picture's depth; scale it to 8 bits.
    auto to8 = [&](uint16_t v) -> uint8_t {
      if (depth == 16) return static_cast<uint8_t>(v >> 8);
      if (depth == 8) return static_cast<uint8_t>(v);
      const int max = (1 << depth) - 1;
      // Lower depths are clamped to their maximum and stretched over 0..255. For example, depth 4
      // and value 5 give 5 * 255 / 15 = 85, and depth 1 and value 1 give 255.
      return static_cast<uint8_t>(std::min<int>(v, max) * 255 / max);
    };
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
      const uint8_t g = to8(bk->gray);
      return TRGB{g, g, g};
    }
    return TRGB{to8(bk->blue), to8(bk->green), to8(bk->red)};
  }
  void Decomp_setExpand() override { png_set_expand(fPng); }
  void Decomp_setStrip16() override { png_set_strip_16(fPng); }
  void Decomp_setPacking() override { png_set_packing(fPng); }
  void Decomp_setGrayToRGB() override { png_set_gray_to_rgb(fPng); }
  void Decomp_setBGR() override { png_set_bgr(fPng); }
  void Decomp_setSwap() override { png_set_swap(fPng); }
  void Decomp_setTRNStoAlpha() override { png_set_tRNS_to_alpha(fPng); }
  int Decomp_setInterlaceHandling() override { return png_set_interlace_handling(fPng); }
  void Decomp_readUpdateInfo() override {
    Guard([&] { png_read_update_info(fPng, fInfo); });
  }
  uint32_t Decomp_getXPixelsPerMeter() override { return png_get_x_pixels_per_meter(fPng, fInfo); }
  uint32_t Decomp_getYPixelsPerMeter() override { return png_get_y_pixels_per_meter(fPng, fInfo); }
  // The palette is read with a cursor: getPalette returns the entry at fPalIndex, or black past
  // the end, and getPaletteNext moves on.
  int Decomp_getPalette() override {
    fPal = nullptr;
    fPalCount = 0;
    png_get_PLTE(fPng, fInfo, &fPal, &fPalCount);
    fPalIndex = 0;
    return fPalCount;
  }
  TRGB getPalette() override {
    if (!fPal || fPalIndex >= fPalCount) return TRGB{0, 0, 0};
    return TRGB{fPal[fPalIndex].blue, fPal[fPalIndex].green, fPal[fPalIndex].red};
  }
  void getPaletteNext() override { ++fPalIndex; }
  int Decomp_getInterlaceType() override { return png_get_interlace_type(fPng, fInfo); }
  int Decomp_getChannels() override { return png_get_channels(fPng, fInfo); }
  void Decomp_readRows(uint8_t** rows, int numRows) override {
    // setjmp sits here rather than in Guard, so that a severity-1 error ends the call quietly.
    // Rows read before the error stay in place.
    if (setjmp(png_jmpbuf(fPng)) != 0) {
      // Reading survives a complaint about extra compressed data; anything else ends it.
      if (fErr && fErr->Severity != 0) return;
      throw TIEPngAbort();
    }
    png_read_rows(fPng, rows, nullptr, static_cast<png_uint_32>(numRows));
  }
  void Decomp_readEnd() override {
    Guard([&] { png_read_end(fPng, nullptr); });
  }
  int Decomp_getTRNS(const uint8_t*& trans, int* transGray) override {
    png_bytep t = nullptr;
    int n = 0;
    png_color_16p color = nullptr;
    trans = nullptr;
    if (transGray) *transGray = -1;
    if (!png_get_tRNS(fPng, fInfo, &t, &n, &color)) return 0;
    const int type = png_get_color_type(fPng, fInfo);
    // The transparent grey level of a grey picture goes to transGray. The RGB colour of an RGB
    // picture is not returned.
    if (transGray && color && (type == PNG_COLOR_TYPE_GRAY)) *transGray = color->gray;
    if (type != PNG_COLOR_TYPE_PALETTE) return 0;
    trans = t;
    // Only a palette picture's alpha table is returned, together with its entry count.
    return t ? n : 0;
  }
  bool sigCmp(const uint8_t* sig, int start, int count) override {
    // True when the bytes match the PNG signature over that range.
    return png_sig_cmp(sig, static_cast<size_t>(start), static_cast<size_t>(count)) == 0;
  }
  std::string getTextKey() override {
    return fText && fTextIndex < fTextCount && fText[fTextIndex].key ? IELatin1ToUtf8(fText[fTextIndex].key)
                                                                     : std::string();
  }
  std::string getTextText() override {
    if (!fText || fTextIndex >= fTextCount || !fText[fTextIndex].text) return std::string();
    const png_text& t = fText[fTextIndex];
    // iTXt texts are UTF-8 already; tEXt and zTXt are Latin-1.
    const bool international =
        t.compression == PNG_ITXT_COMPRESSION_NONE || t.compression == PNG_ITXT_COMPRESSION_zTXt;
    // iTXt lengths come from itxt_length, while tEXt and zTXt lengths come from text_length.
    const size_t len = international ? t.itxt_length : t.text_length;
    std::string s(t.text, len);
    return international ? s : IELatin1ToUtf8(s);
  }
  void getTextNext() override { ++fTextIndex; }

 private:
  template <typename F>
  void Guard(F&& call) {
    // setjmp runs in this frame, which stays live while call runs. A longjmp from an error
    // callback lands here with a non-zero value and becomes TIEPngAbort.
    if (setjmp(png_jmpbuf(fPng)) != 0) throw TIEPngAbort();
    call();
  }

  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  TIEPNGErrorInfo* fErr = nullptr;
  png_textp fText = nullptr;
  int fTextCount = 0, fTextIndex = 0;
  png_colorp fPal = nullptr;
  int fPalCount = 0, fPalIndex = 0;
};

// ---- writing

void WriteErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void WriteDataFn(png_structp png, png_bytep data, size_t length) {
  auto* self = static_cast<std::pair<TStream*, bool*>*>(png_get_io_ptr(png));
  int64_t written = 0;
  try {
    written = self->first->Write(data, static_cast<int64_t>(length));
  } catch (...) {
    written = -1;
  }
  // A short write or a stream exception raises the flag handed to Comp_create, but it does not
  // stop libpng from going on.
  if (written != static_cast<int64_t>(length) && self->second) *self->second = true;
}

void FlushFn(png_structp) {}

class TIENativePngW final : public TIEGenericPngW {
 public:
  ~TIENativePngW() override { Comp_destroy(); }

  void Comp_destroy() override {
    if (fPng) png_destroy_write_struct(&fPng, fInfo ? &fInfo : nullptr);
    fPng = nullptr;
    fInfo = nullptr;
  }
  bool Comp_create(bool* aborting) override {
    fIO.second = aborting;
    // No error pointer is needed, because WriteErrorFn only jumps back to Guard, which throws
    // EInvalidGraphic.
    fPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteErrorFn, WarningFn);
    if (!fPng) return false;
    fInfo = png_create_info_struct(fPng);
    return fInfo != nullptr;
  }
  void Comp_setWriteFunction(TStream& stream) override {
    fIO.first = &stream;
    // fIO is a member, so the pointer handed to libpng stays valid as long as the writer does.
    png_set_write_fn(fPng, &fIO, WriteDataFn, FlushFn);
  }
  void setPalette(const TRGB* palette, int numPalette) override {
    std::vector<png_color> pal(static_cast<size_t>(numPalette));
    for (int i = 0; i < numPalette; ++i)
      pal[static_cast<size_t>(i)] = png_color{palette[i].r, palette[i].g, palette[i].b};
    Guard([&] { png_set_PLTE(fPng, fInfo, pal.data(), numPalette); });
  }
  void setTRNS(const uint8_t* trans, int numTrans) override {
    Guard([&] { png_set_tRNS(fPng, fInfo, trans, numTrans, nullptr); });
  }
  void setIHDR(int width, int height, int filterType, int compressionType, int interlaceType, int colorType,
               int bitDepth) override {
    Guard([&] {
      png_set_IHDR(fPng, fInfo, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth,
                   colorType, interlaceType, compressionType, filterType);
    });
  }
  void setPHYS(uint32_t resX, uint32_t resY, int unitType) override {
    Guard([&] { png_set_pHYs(fPng, fInfo, resX, resY, unitType); });
  }
  void setFilter(int method, int filters) override {
    Guard([&] { png_set_filter(fPng, method, filters); });
  }
  void setBackground(int colorIndex, TRGB c) override {
    // Depth and colour type come from the IHDR already set, so setIHDR must come first.
    const int depth = png_get_bit_depth(fPng, fInfo);
    const int color = png_get_color_type(fPng, fInfo);
    png_color_16 bk{};
    bk.index = static_cast<png_byte>(colorIndex);
    // The chunk holds samples of the picture's own depth; libpng drops values out of its range.
    const int max = (1 << depth) - 1;
    // The scaling rounds to the nearest level. At depth 4, 200 gives (3000 + 127) / 255 = 12, and
    // at depth 16, 200 gives 51400, which is 200 * 257.
    auto scale = [&](int v8) { return static_cast<png_uint_16>((v8 * max + 127) / 255); };
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
      // Grey pictures take the rounded mean of the three channels. Palette pictures set only the
      // index.
      bk.gray = scale((c.r + c.g + c.b + 1) / 3);
    } else if (color != PNG_COLOR_TYPE_PALETTE) {
      bk.red = scale(c.r);
      bk.green = scale(c.g);
      bk.blue = scale(c.b);
    }
    Guard([&] { png_set_bKGD(fPng, fInfo, &bk); });
  }
  void setCompressionLevel(int level) override { png_set_compression_level(fPng, level); }
  void setBGR() override { png_set_bgr(fPng); }
  void Comp_writeInfo() override {
    Guard([&] { png_write_info(fPng, fInfo); });
  }
  int Comp_setInterlaceHandling() override { return png_set_interlace_handling(fPng); }
  void Comp_writeRows(uint8_t** rows, int numRows) override {
    Guard([&] { png_write_rows(fPng, rows, static_cast<png_uint_32>(numRows)); });
  }
  void Comp_writeEnd() override {
    Guard([&] { png_write_end(fPng, fInfo); });
  }
  void Comp_setText() override {
    if (fTexts.empty()) return;
    Guard([&] { png_set_text(fPng, fInfo, fTexts.data(), static_cast<int>(fTexts.size())); });
  }
  void createTextList(int size) override {
    fTexts.assign(static_cast<size_t>(size), png_text{});
    // Each entry owns two strings, the key at 2i and the text at 2i + 1, and the png_text pointers
    // point into them. createTextList must therefore come before textListSet.
    fTextStore.assign(static_cast<size_t>(size) * 2, std::string());
  }
  void textListSet(int index, int compression, const std::string& text, const std::string& key) override {
    auto i = static_cast<size_t>(index);
    // Keys and texts are stored converted to Latin-1, with text_length set from the converted
    // size.
    fTextStore[2 * i] = IEUtf8ToLatin1(key);
    fTextStore[2 * i + 1] = IEUtf8ToLatin1(text);
    png_text& t = fTexts[i];
    t.compression = compression;
    t.key = fTextStore[2 * i].data();
    t.text = fTextStore[2 * i + 1].data();
    t.text_length = fTextStore[2 * i + 1].size();
  }
  void destroyTextList() override {
    fTexts.clear();
    fTextStore.clear();
  }

 private:
  template <typename F>
  void Guard(F&& call) {
    if (setjmp(png_jmpbuf(fPng)) != 0) throw EInvalidGraphic("Error on creating PNG");
    call();
  }

  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  std::pair<TStream*, bool*> fIO{nullptr, nullptr};
  std::vector<png_text> fTexts;
  std::vector<std::string> fTextStore;
};

// These factories give out the libpng-based reader and writer, each owned by the caller through
// unique_ptr.
std::unique_ptr<TIEGenericPngR> CreateNativePngR() { return std::make_unique<TIENativePngR>(); }
std::unique_ptr<TIEGenericPngW> CreateNativePngW() { return std::make_unique<TIENativePngW>(); }

}  // namespace

std::string IELatin1ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) AppendUtf8(out, c);
  return out;
}

std::string IEUtf8ToLatin1(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    int len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      // A two-byte sequence decodes to its code point, so 0xC3 0xA9 gives 0xE9. Code points above
      // 0xFF, such as the one from 0xC4 0x80, become '?'.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else {
      cp = '?';
      // Three- and four-byte sequences become one '?' each and skip their length. A stray
      // continuation byte, or a two-byte lead at the very end, becomes '?' and skips one byte.
      len = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    }
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += static_cast<size_t>(len);
  }
  return out;
}

TIENativePngAccess& IENativePngAccess() {
  // The access object is built once, on the first call, and holds the two factory functions.
  static TIENativePngAccess access{CreateNativePngR, CreateNativePngW};
  return access;
}
