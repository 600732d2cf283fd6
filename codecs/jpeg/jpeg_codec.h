#pragma once
// JPEG codec: reads and writes JPEG files through the pixel coder (pixel_coder.h), and carries the
// marker segments (EXIF, IPTC, XMP, ICC profile, comments, other APPn) through TIOParams: what the
// EXIF, IPTC and XMP segments say is read into and written from its fields here.
#include <cstdint>
#include <memory>

#include "codecs/jpeg/pixel_coder.h"
#include "io/ieband.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"

// Decodes one JPEG stream of a file into bitmap and returns the rows decoded: DecodeJpegPixels
// (pixel_coder.h, which describes the arguments) with the file's IPTC, EXIF and XMP read when
// readMetadata and params.GetMetaData are set, and with JPEG_GetExifThumbnail the EXIF thumbnail
// decoded as the picture instead. Failures set the abort flag of progress; nothing is thrown.
int DecodeJpegStream(TStream& stream, TStream* tablesStream, TIEBitmap* bitmap, bool keepEngine,
                     std::unique_ptr<TIEGenericJPEG>& engine, bool nativePixelFormat, int maxRows,
                     bool readICC, bool iccConsumed, bool invertCMYK, bool readMetadata, bool raw,
                     bool headerOnly, TProgressRec& progress, TIOParams& params);

// The save-side marker preparation: brings the IPTC, EXIF and XMP segments of params'
// JPEG_MarkerList up to date with the IPTC list, the EXIF fields and XMP_Info. Converts the bitmap
// to ie24RGB in place unless it is ie1g or ie24RGB.
void PrepareJpegMarkersForSave(TIEBitmap* bitmap, TIOParams& params);
// The same for a picture of that size and pixel format that is not held (written in bands): the
// parameters change as they would for the bitmap, and nothing else does.
void PrepareJpegSegmentsForSave(int width, int height, TIEPixelFormat pf, TIOParams& params);

// The reader and writer installed for ftJPEG.
void IEReadJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly);
void IEWriteJpegStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);
// The band writer (io/ieband.h): every picture and parameter the writer takes.
std::unique_ptr<TIEBandWriter> IEOpenJpegBandWriter(int width, int height, TIEPixelFormat pf,
                                                    TIEBandAlpha alpha, TIOParams& params,
                                                    TProgressRec& progress);

// The identifier XMP packets carry at the start of a JPEG APP1 segment (with its terminating zero).
inline constexpr char kIEXMPIdentifier[] = "http://ns.adobe.com/xap/1.0/";
