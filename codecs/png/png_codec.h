#pragma once
// PNG codec: reads every colour type and bit depth (Adam7 too) into a TIEBitmap, keeping
// transparency as the bitmap's alpha channel, and writes RGB, RGBA, palette (with or without a
// transparent entry), grey and 1-bit files. Text, background, resolution, ICC profile, EXIF and XMP
// travel through TIOParams. libpng does the chunk coding, filtering and compression.
#include "codecs/png/libpng_engine.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/ieglobalsettings.h"

// The engine in use for PNG (see ActiveJPEGEngine): the compiled-in one in this build.
TIEImagingEngine ActivePNGEngine(bool Recheck = false);

// Decodes one PNG stream into Bitmap; with HeaderOnly set it fills Params and decodes no pixels.
// Failures set the abort flag of Progress.
void DecodePngStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, bool HeaderOnly,
                     TProgressRec& Progress);

// Writes Bitmap as one PNG stream. Raises EInvalidGraphic "Invalid bitmap" for an empty bitmap and
// "Error on creating PNG" when the library fails; a short write sets the abort flag.
void EncodePngStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress);

// The metadata pre-scan: EXIF (eXIf, raw-profile texts), XMP, iCCP and the other texts into
// PNG_Chunks. Starts at the stream's current position (the PNG signature) and restores it.
void ScanPngMetadataChunks(TStream& Stream, TIOParams& Params);

// The reader and writer installed for ftPNG.
void IEReadPngStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly);
void IEWritePngStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress);
