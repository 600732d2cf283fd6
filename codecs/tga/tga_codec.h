#pragma once
// Targa codec: uncompressed and run-length coded pictures, 8-bit colour-mapped (15/16/24/32-bit
// map entries) and grey (with an 8-bit alpha in 16-bit grey pixels), 15/16/24/32-bit true colour
// with its alpha bits, any of the four origins. Loads as ie8p (a map without alpha), ie8g or
// ie24RGB with an alpha channel; writes ie8p as colour-mapped, grey as grey, the rest as 24-bit
// (32-bit with alpha) or 16-bit true colour. The version 2 extension area carries author,
// comments, date, key colour, aspect ratio, gamma and whether the alpha bits are alpha.
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

// The reader and writer installed for ftTGA. Writing: TGA_Compressed (run-length coding),
// TGA_TopLeft (row order), BitsPerSample 5 for 16-bit true colour, TGA_ImageName (the ID field),
// TGA_Author, TGA_Descriptor (comments), TGA_Date, TGA_Background (key colour),
// TGA_AspectRatio, TGA_Gamma, TGA_XPos, TGA_YPos. Failures go through progress.Fail.
void IEReadTgaStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly);
void IEWriteTgaStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);
