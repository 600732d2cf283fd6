#pragma once
// WebP codec over libwebp: lossy and lossless pictures with alpha, the first frame of an
// animation (composed on its canvas), and the ICCP, EXIF and XMP chunks. Loads as ie24RGB with an
// alpha channel when any pixel is transparent; writes lossy or lossless with quality and method.
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

// The reader and writer installed for ftWEBP. A load fills WEBP_Lossless (the first frame's
// coding), WEBP_FrameCount, the ICC profile, the EXIF fields and XMP_Info. A save reads
// WEBP_Quality (0..100; for lossless the effort), WEBP_Lossless and WEBP_Method (0..6), and writes
// the ICC profile, the EXIF fields (when EXIF_HasEXIFData) and XMP_Info as chunks.
void IEReadWebPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly);
void IEWriteWebPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// "RIFF" at 0 and "WEBP" at 8 from the stream's position (kept).
bool IEIsWebPStream(TStream& stream);
