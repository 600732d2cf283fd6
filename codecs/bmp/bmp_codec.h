#pragma once
// BMP codec: Windows and OS/2 device-independent bitmaps (every header size, 1 to 32 bits, RLE4,
// RLE8, bit fields, top-down rows, 32-bit alpha) and the writer of every header version.
#include <cstdint>
#include <memory>

#include "bitmap/iexBitmaps.h"
#include "io/ieband.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

// Reads one BMP from the stream's position. blockSize: bytes belonging to the image (0 or less when
// unknown). alphaMask receives an ie8g picture of the alpha values of a 32-bit file when they carry
// transparency (else it is reset). noFileHeader: the stream starts at the information header.
// headerOnly: fill params and decode nothing. Failure sets the progress record's abort flag.
void BMPReadStream(TStream& stream, TIEBitmap* bitmap, int64_t blockSize, TIOParams& params,
                   TProgressRec& progress, bool ignoreAlpha, std::unique_ptr<TIEBitmap>* alphaMask,
                   bool noFileHeader, bool headerOnly);

// Writes the bitmap as a BMP with the version, compression and depth that params ask for.
void BMPWriteStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                    bool honourTransparency);

// The reader and writer of the BMP record. The reader puts the transparency of a 32-bit file into
// the bitmap's alpha channel (and sets BMP_HandleTransparency); the writer keeps the alpha channel
// when BMP_HandleTransparency asks for it, else writes the picture blended onto white.
void IEReadBMPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly);
void IEWriteBMPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// The band reader of the BMP record (io/ieband.h): uncompressed and bit-field pictures of 16, 24
// and 32 bits held whole by the file, top-down or bottom-up; nullptr for any other file.
std::unique_ptr<TIEBandReader> IEOpenBMPBandReader(TStream& stream, TIOParams& params,
                                                   TProgressRec& progress);

// Encodes one row of palette indices with the RLE8 (bits 8) or RLE4 (bits 4) scheme, end-of-line
// code included; appends to out.
void BMPEncodeRLERow(const uint8_t* indices, int width, int bits, std::vector<uint8_t>& out);
