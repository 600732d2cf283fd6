#pragma once
// The JPEG pixel coder: decodes one JPEG stream into a bitmap and encodes a bitmap as one, baseline
// and progressive (JFIF, and Adobe-style CMYK and YCCK), through the JPEG engine (libjpeg_engine.h).
// The marker segments travel through TIOParams' JPEG_MarkerList as they are; what the EXIF, IPTC
// and XMP segments say is read and written by the file codec (jpeg_codec.h). The TIFF codec (JPEG
// pages) and the EXIF block (its JPEG thumbnail) use this coder alone, so neither reaches back into
// the EXIF reader that sits above them.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "codecs/jpeg/libjpeg_engine.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/ieglobalsettings.h"

// The engine in use for JPEG: resolves IEGlobalSettings().JPEGEngine once and caches the answer
// until recheck is asked for or the requested engine changes. This build has neither the plug-in
// library nor the operating system's imaging component, so ieenAuto means the compiled-in engine.
TIEImagingEngine ActiveJPEGEngine(bool recheck = false);

// Reads what a caller wants from the segments just collected into params.JPEG_MarkerList, before
// any pixel is decoded. density is the JFIF density as the file gives it (1, 1 when it states an
// aspect ratio only). Answers whether the decoded picture is to be turned to params.EXIF_Orientation.
using TJpegSegmentReader = bool (*)(TIOParams& params, std::pair<int, int> density, bool headerOnly);

// Decodes one JPEG stream into bitmap and returns the rows decoded.
//   tablesStream      an abbreviated stream with the tables only (TIFF JPEGTables), or nullptr
//   keepEngine/engine the engine to reuse (in) and, with keepEngine, the engine kept for the next
//                     call (out); the TIFF codec decodes all JPEG strips of a page with one engine
//   maxRows           rows to decode; negative = all
//   readICC           assemble the ICC profile from the APP2 segments first
//   iccConsumed       drop the profile when colour management has converted the pixels
//   invertCMYK        invert CMYK samples before converting them to RGB
//   readSegments      the reader of the collected segments, or nullptr to leave them unread
//   raw               keep YCbCr samples unconverted
//   headerOnly        read header and segments and set sizes; decode no pixels
// Failures set the abort flag of progress; nothing is thrown.
int DecodeJpegPixels(TStream& stream, TStream* tablesStream, TIEBitmap* bitmap, bool keepEngine,
                     std::unique_ptr<TIEGenericJPEG>& engine, bool nativePixelFormat, int maxRows,
                     bool readICC, bool iccConsumed, bool invertCMYK, TJpegSegmentReader readSegments,
                     bool raw, bool headerOnly, TProgressRec& progress, TIOParams& params);

// One JPEG stream's components exactly as stored: Components samples a pixel, rows one after the
// other.
struct TJpegComponents {
  int Width = 0, Height = 0, Components = 0;
  std::vector<uint8_t> Samples;
};

// Decodes one JPEG stream's components as stored, whatever their count (1 to 10) and whatever the
// stream's markers suggest, without colour conversion: for a container that says itself what the
// components mean (TIFF pages other than YCbCr, as libtiff reads them: grey with alpha has two
// components, RGB with alpha four that are not CMYK). tablesStream, engine and keepEngine as for
// DecodeJpegPixels. Returns the rows decoded (the rest stay zero); failures set the abort flag of
// progress with their reason.
int DecodeJpegComponents(TStream& stream, TStream* tablesStream, std::unique_ptr<TIEGenericJPEG>& engine,
                         bool keepEngine, TJpegComponents& out, TProgressRec& progress);

// Frees an engine kept by DecodeJpegPixels (the TIFF codec's clean-up after the last strip).
void FreeJpegEngine(std::unique_ptr<TIEGenericJPEG>& engine);

// Writes bitmap as one JPEG stream at the current position, with the segments of params'
// JPEG_MarkerList as they are. A library error is raised as EIEJpegException after everything is
// released (the abort flag is set too).
void EncodeJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// The encoder behind EncodeJpegStream, row band by row band, for pictures that are never held whole.
// The constructor writes everything before the first row (the segments of params' JPEG_MarkerList as
// they are); Started() is false when it failed (the reason is in progress). Library errors are raised
// as EIEJpegException after everything is released, as by EncodeJpegStream.
class TJpegRowEncoder {
 public:
  TJpegRowEncoder(TStream& stream, int width, int height, TIOParams& params, TProgressRec& progress);
  bool Started() const { return fEngine.e != nullptr; }
  // Encodes the rows of an ie24RGB bitmap as the picture's next rows (those past the picture's
  // height are ignored); alpha, when given, is blended onto white. False when the work was stopped.
  bool AddRows(TIEBitmap& rows, TIEBitmap* alpha);
  // After the last row: ends the stream (a stopped save leaves it unfinished).
  void Finish();

 private:
  struct Engine {
    std::unique_ptr<TIEGenericJPEG> e;
    ~Engine();
  };
  int fWidth, fHeight;
  TProgressRec& fProgress;
  Engine fEngine;
  TIEJpegColorSpace fInCS = iejcsExtBGR;
  int fRow = 0;
  int fLastPer = -1;
  std::vector<uint8_t> fBlended, fWork;
};

// The rows the encoder takes for a bitmap that is not ie24RGB: a converted copy without its alpha
// channel, or nullptr when there is no memory for it.
std::unique_ptr<TIEBitmap> JpegEncoderRows(TIEBitmap& bitmap);

// Orders the segments for writing: by marker code, ICC chunks by sequence number, and the EXIF
// segment first among the APP1 segments.
void SortJpegMarkers(TIEMarkerList& list);

// CMYK rows as Adobe-style files hold them (each byte 255 minus the ink), to and from B,G,R rows.
void IEConvertCMYKToBGR(const uint8_t* cmyk, uint8_t* bgr, int width);
void IEConvertBGRToCMYK(const uint8_t* bgr, uint8_t* cmyk, int width);
