#pragma once
// The engine interfaces the PNG codec drives (one for reading, one for writing), in the same way as
// the JPEG codec: the compiled-in engines over libpng register their factories in
// TIENativePngAccess at start-up.
//
// Library errors leave libpng through longjmp back to the engine method that called it, and only
// there become C++ exceptions: TIEPngAbort (reading; silent, the abort flag tells the rest) or
// EInvalidGraphic "Error on creating PNG" (writing).
#include <cstdint>
#include <memory>
#include <string>

#include "bitmap/ietypes.h"
#include "platform/ieexception.h"
#include "platform/iestreams.h"

// A picture that cannot be written (or read) as asked; the message is the caller's text.
class EInvalidGraphic : public EIEException {
 public:
  using EIEException::EIEException;
};

// The silent exception that carries a libpng read error out of the engine.
class TIEPngAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "PNG read aborted"; }
};

// What the read error callback records: the caller's abort byte, and how bad the error was
// (1 for the "Extra compressed data" complaint, which reading survives; 0 otherwise).
struct TIEPNGErrorInfo {
  bool* Aborting = nullptr;
  uint8_t Severity = 0;
  std::string Message;     // libpng's sentence for the error
  bool DataEnded = false;  // the stream ended before libpng had what it asked for
};

// PNG colour types and the values of the header.
enum : int {
  iepngColorGray = 0,
  iepngColorRGB = 2,
  iepngColorPalette = 3,
  iepngColorGrayAlpha = 4,
  iepngColorRGBA = 6,
};

struct TIEPngHeader {
  int Width = 0, Height = 0, BitDepth = 0, ColorType = 0, Interlace = 0, Compression = 0, Filter = 0;
};

class TIEGenericPngR {
 public:
  virtual ~TIEGenericPngR() = default;
  virtual void Decomp_destroy() = 0;
  virtual bool Decomp_create(TIEPNGErrorInfo* errorInfo) = 0;
  virtual void Decomp_setReadFunction(TStream& stream) = 0;
  virtual void Decomp_readInfo() = 0;
  virtual TIEPngHeader Decomp_getIHDR() = 0;
  virtual int Decomp_getText() = 0;
  virtual TRGB Decomp_getBackground(TRGB defaultValue) = 0;
  virtual void Decomp_setExpand() = 0;
  virtual void Decomp_setStrip16() = 0;
  virtual void Decomp_setPacking() = 0;
  virtual void Decomp_setGrayToRGB() = 0;
  virtual void Decomp_setBGR() = 0;
  virtual void Decomp_setSwap() = 0;
  virtual void Decomp_setTRNStoAlpha() = 0;
  virtual int Decomp_setInterlaceHandling() = 0;
  virtual void Decomp_readUpdateInfo() = 0;
  virtual uint32_t Decomp_getXPixelsPerMeter() = 0;
  virtual uint32_t Decomp_getYPixelsPerMeter() = 0;
  virtual int Decomp_getPalette() = 0;  // entry count; the cursor goes to entry 0
  virtual TRGB getPalette() = 0;
  virtual void getPaletteNext() = 0;
  virtual int Decomp_getInterlaceType() = 0;
  virtual int Decomp_getChannels() = 0;
  // Reads numRows rows into rows (each must hold a whole row after the transforms).
  virtual void Decomp_readRows(uint8_t** rows, int numRows) = 0;
  virtual void Decomp_readEnd() = 0;
  // The tRNS alphas of a palette picture (their count; 0 without a tRNS chunk). transGray, when
  // given, receives the transparent grey sample of a grey picture, or -1.
  virtual int Decomp_getTRNS(const uint8_t*& trans, int* transGray = nullptr) = 0;
  virtual bool sigCmp(const uint8_t* sig, int start, int count) = 0;  // true when it matches
  virtual std::string getTextKey() = 0;
  virtual std::string getTextText() = 0;
  virtual void getTextNext() = 0;
  // EXIF found by the library itself; the compiled-in engine leaves that to the metadata pre-scan.
  virtual int Decomp_getExif() { return 0; }
};

class TIEGenericPngW {
 public:
  virtual ~TIEGenericPngW() = default;
  virtual void Comp_destroy() = 0;
  virtual bool Comp_create(bool* aborting) = 0;
  virtual void Comp_setWriteFunction(TStream& stream) = 0;
  virtual void setPalette(const TRGB* palette, int numPalette) = 0;
  virtual void setTRNS(const uint8_t* trans, int numTrans) = 0;
  virtual void setIHDR(int width, int height, int filterType, int compressionType, int interlaceType,
                       int colorType, int bitDepth) = 0;
  virtual void setPHYS(uint32_t resX, uint32_t resY, int unitType) = 0;
  virtual void setFilter(int method, int filters) = 0;
  // bKGD: the palette index in palette pictures, the colour otherwise (scaled to the bit depth).
  virtual void setBackground(int colorIndex, TRGB colorValue) = 0;
  virtual void setCompressionLevel(int level) = 0;
  virtual void setBGR() = 0;
  virtual void Comp_writeInfo() = 0;
  virtual int Comp_setInterlaceHandling() = 0;
  virtual void Comp_writeRows(uint8_t** rows, int numRows) = 0;
  virtual void Comp_writeEnd() = 0;
  virtual void Comp_setText() = 0;
  virtual void createTextList(int size) = 0;
  // key and text as UTF-8; written as Latin-1 tEXt (characters outside it become '?').
  virtual void textListSet(int index, int compression, const std::string& text, const std::string& key) = 0;
  virtual void destroyTextList() = 0;
  virtual void setExif(int /*size*/, const uint8_t* /*buffer*/) {}
};

struct TIENativePngAccess {
  std::unique_ptr<TIEGenericPngR> (*CreateObjR)() = nullptr;
  std::unique_ptr<TIEGenericPngW> (*CreateObjW)() = nullptr;
};
// The one record; it makes the compiled-in engine (libpng).
TIENativePngAccess& IENativePngAccess();

// Latin-1 (PNG tEXt and zTXt) to UTF-8 and back; characters outside Latin-1 become '?'.
std::string IELatin1ToUtf8(const std::string& s);
std::string IEUtf8ToLatin1(const std::string& s);
