#pragma once
// PCX codec: 1-, 4-, 8-bit, 16-colour planar and 24-bit PaintBrush files, raw and run-length coded.
#include <cstdint>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

// Reads one PCX from the stream's position; blockSize is the number of bytes of PCX data (0 or less
// means "to the end of the stream"). Failure sets the abort flag.
void ReadPCXStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, int64_t blockSize,
                   TProgressRec& progress, bool paramsOnly);

// Writes the bitmap as a PCX of the depth params ask for (1, 4, 8 or 24 bits).
void WritePCXStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// The reader and writer of the PCX record: the whole rest of the stream is the picture's data.
void IEReadPCXStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly);
void IEWritePCXStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// Run-length encodes n elements taken from src at start, start + stride, ...; a trailing 0 byte is
// appended when n is odd, so that the line decodes to an even bytes-per-line count.
std::vector<uint8_t> PCXEncodeLine(const uint8_t* src, int n, int stride, int start);
