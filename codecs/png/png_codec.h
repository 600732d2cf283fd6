#pragma once
// PNG codec: reads every colour type and bit depth (Adam7 too) into a TIEBitmap, keeping
// transparency as the bitmap's alpha channel, and writes RGB, RGBA, palette (with or without a
// transparent entry), grey and 1-bit files. Text, background, resolution, ICC profile, EXIF and XMP
// travel through TIOParams. libpng does the chunk coding, filtering and compression.
#include <memory>

#include "codecs/png/libpng_engine.h"
#include "io/ieband.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/ieglobalsettings.h"

// The engine in use for PNG (see ActiveJPEGEngine): the compiled-in one in this build.
TIEImagingEngine ActivePNGEngine(bool recheck = false);

// Decodes one PNG stream into bitmap; with headerOnly set it fills params and decodes no pixels.
// Failures set the abort flag of progress.
void DecodePngStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, bool headerOnly,
                     TProgressRec& progress);

// Writes bitmap as one PNG stream. Raises EInvalidGraphic "Invalid bitmap" for an empty bitmap and
// "Error on creating PNG" when the library fails; a short write sets the abort flag.
void EncodePngStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// The metadata pre-scan: EXIF (eXIf, raw-profile texts), XMP, iCCP and the other texts into
// PNG_Chunks. Starts at the stream's current position (the PNG signature) and restores it.
void ScanPngMetadataChunks(TStream& stream, TIOParams& params);

// The reader and writer installed for ftPNG.
void IEReadPngStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly);
void IEWritePngStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);
// The band writer (io/ieband.h): RGB and RGBA files that are not interlaced; nullptr for the rest.
// The compressed image data is made whole at the end, so the filtered rows (the picture's size)
// are held until then, but not the picture.
std::unique_ptr<TIEBandWriter> IEOpenPngBandWriter(int width, int height, TIEPixelFormat pf,
                                                   TIEBandAlpha alpha, TIOParams& params,
                                                   TProgressRec& progress);
