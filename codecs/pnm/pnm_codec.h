#pragma once
// Portable anymap codec: PBM, PGM and PPM in plain (P1..P3) and raw (P4..P6) form and PAM (P7)
// with the BLACKANDWHITE, GRAYSCALE and RGB tuple types and their _ALPHA variants, 8 and 16 bits
// per sample. Other largest-sample values than 1, 255 and 65535 are scaled on load.
// Pictures load as ie1g, ie8g, ie16g, ie24RGB or ie48RGB with an alpha channel for _ALPHA tuples.
#include <memory>

#include "io/ieband.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

// The reader and writer installed for ftPXM. Parameters: PXM_Format (which variant a save
// writes), PXM_Plain (text samples for P1..P3), PXM_Comments; a load also fills PXM_MaxVal and
// PXM_TupleType. Failures go through progress.Fail with a reason.
void IEReadPnmStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly);
void IEWritePnmStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);
// The band reader of the record (io/ieband.h): raw samples (P4..P7) that the file holds whole;
// nullptr for plain text samples and files cut short.
std::unique_ptr<TIEBandReader> IEOpenPnmBandReader(TStream& stream, TIOParams& params,
                                                   TProgressRec& progress);
// The band writer: every variant when the picture's transparency is known (or does not matter for
// the variant named), except 1-bit files from pictures of more bits.
std::unique_ptr<TIEBandWriter> IEOpenPnmBandWriter(int width, int height, TIEPixelFormat pf,
                                                   TIEBandAlpha alpha, TIOParams& params,
                                                   TProgressRec& progress);

// Whether the stream holds a portable anymap from its current position (position kept).
bool IEIsPnmStream(TStream& stream);
