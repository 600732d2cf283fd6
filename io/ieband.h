#pragma once
// Pictures handed from a reader to a writer in bands of rows, top to bottom, so that a conversion
// holds one band instead of the whole picture (`rgbchan convert`). A format's record names the band
// reader or writer it has (TIEFormatRecord::OpenBandReader, OpenBandWriter); a file or parameters
// that need the whole picture make them answer nullptr, and the caller loads and saves the whole
// picture instead. Both share their row decoding and encoding with the format's whole-picture
// reader and writer, so that a file converted in bands is the same byte for byte.
#include <memory>

#include "bitmap/iexBitmaps.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

// What the bands' alpha channel holds.
enum class TIEBandAlpha {
  None,         // the bands have no alpha channel: the picture is opaque
  Transparent,  // the picture has pixels that are not fully opaque (found before the first band)
  Unknown,      // the bands carry the file's alpha; whether any pixel is transparent is not known
};

class TIEBandReader {
 public:
  virtual ~TIEBandReader() = default;
  // The picture as the whole-picture reader would load it: size, pixel format and alpha.
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  TIEPixelFormat PixelFormat() const { return fPixelFormat; }
  TIEBandAlpha Alpha() const { return fAlpha; }
  // Decodes the picture's rows y .. y + band.Height() - 1 into band, which the caller allocates with
  // Width(), PixelFormat() and, unless Alpha() is None, an alpha channel. Failures go through the
  // progress record given when the reader was opened.
  virtual void ReadBand(int y, TIEBitmap& band) = 0;
  // After the last band: reports rows the file did not hold (a file cut short while it was read),
  // as the whole-picture reader would.
  virtual void Finish() {}

 protected:
  int fWidth = 0, fHeight = 0;
  TIEPixelFormat fPixelFormat = ie24RGB;
  TIEBandAlpha fAlpha = TIEBandAlpha::None;
};

// Reads the headers from the stream's position into params as the whole-picture reader does, and
// answers a band reader, or nullptr when this file goes through the whole-picture reader (a variant
// the band reader does not decode, a file cut short, a damaged header: the whole-picture reader
// gives the warning or the reason). progress must outlive the reader.
using TIEOpenBandReader = std::unique_ptr<TIEBandReader> (*)(TStream& stream, TIOParams& params,
                                                             TProgressRec& progress);

class TIEBandWriter {
 public:
  virtual ~TIEBandWriter() = default;
  // Writes what comes before the first row.
  virtual void Begin(TStream& stream) = 0;
  // Encodes band's rows as the picture's next rows; band has the pixel format and alpha the writer
  // was opened for.
  virtual void WriteBand(TIEBitmap& band) = 0;
  // After the last band: writes what follows the rows.
  virtual void Finish() = 0;
};

// A writer for a picture of that size, pixel format and alpha (as a band reader gives them), with
// params as the whole-picture writer would see them; nullptr when the parameters ask for something
// that needs the whole picture. Nothing is written before Begin. progress must outlive the writer.
using TIEOpenBandWriter = std::unique_ptr<TIEBandWriter> (*)(int width, int height, TIEPixelFormat pf,
                                                             TIEBandAlpha alpha, TIOParams& params,
                                                             TProgressRec& progress);
