#pragma once
// JPEG codec: reads and writes baseline and progressive JPEG files (JFIF, and Adobe-style CMYK and
// YCCK) through a JPEG engine (jpeg_engine.h), and carries the marker segments (EXIF, IPTC, XMP,
// ICC profile, comments, other APPn) through TIOParams.
#include <cstdint>
#include <memory>

#include "codecs/jpeg/libjpeg_engine.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/ieglobalsettings.h"

// The engine in use for JPEG: resolves IEGlobalSettings().JPEGEngine once and caches the answer
// until recheck is asked for or the requested engine changes. This build has neither the plug-in
// library nor the operating system's imaging component, so ieenAuto means the compiled-in engine.
TIEImagingEngine ActiveJPEGEngine(bool recheck = false);

// Decodes one JPEG stream into bitmap and returns the rows decoded.
//   tablesStream      an abbreviated stream with the tables only (TIFF JPEGTables), or nullptr
//   keepEngine/engine the engine to reuse (in) and, with keepEngine, the engine kept for the next
//                     call (out); the TIFF codec decodes all JPEG strips of a page with one engine
//   maxRows           rows to decode; negative = all
//   readICC           assemble the ICC profile from the APP2 segments first
//   iccConsumed       drop the profile when colour management has converted the pixels
//   invertCMYK        invert CMYK samples before converting them to RGB
//   readMetadata      parse IPTC, EXIF and XMP (when params.GetMetaData is set too)
//   raw               keep YCbCr samples unconverted
//   headerOnly        read header and segments and set sizes; decode no pixels
// Failures set the abort flag of progress; nothing is thrown.
int DecodeJpegStream(TStream& stream, TStream* tablesStream, TIEBitmap* bitmap, bool keepEngine,
                     std::unique_ptr<TIEGenericJPEG>& engine, bool nativePixelFormat, int maxRows,
                     bool readICC, bool iccConsumed, bool invertCMYK, bool readMetadata, bool raw,
                     bool headerOnly, TProgressRec& progress, TIOParams& params);

// Frees an engine kept by DecodeJpegStream (the TIFF codec's clean-up after the last strip).
void FreeJpegEngine(std::unique_ptr<TIEGenericJPEG>& engine);

// Writes bitmap as one JPEG stream at the current position. A library error is raised as
// EIEJpegException after everything is released (the abort flag is set too).
void EncodeJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// The save-side marker preparation: brings the IPTC, EXIF and XMP segments of params'
// JPEG_MarkerList up to date with the IPTC list, the EXIF fields and XMP_Info. Converts the bitmap
// to ie24RGB in place unless it is ie1g or ie24RGB.
void PrepareJpegMarkersForSave(TIEBitmap* bitmap, TIOParams& params);

// Orders the segments for writing: by marker code, ICC chunks by sequence number, and the EXIF
// segment first among the APP1 segments.
void SortJpegMarkers(TIEMarkerList& list);

// The reader and writer installed for ftJPEG.
void IEReadJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly);
void IEWriteJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// CMYK rows as Adobe-style files hold them (each byte 255 minus the ink), to and from B,G,R rows.
void IEConvertCMYKToBGR(const uint8_t* cmyk, uint8_t* bgr, int width);
void IEConvertBGRToCMYK(const uint8_t* bgr, uint8_t* cmyk, int width);

// The identifier XMP packets carry at the start of a JPEG APP1 segment (with its terminating zero).
inline constexpr char kIEXMPIdentifier[] = "http://ns.adobe.com/xap/1.0/";
