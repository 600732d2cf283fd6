#pragma once
// HEIF (HEIC) and AVIF codec over libheif: the primary image with its alpha, turned and mirrored
// as the file declares, its EXIF and ICC profile; 8-bit files load as ie24RGB, deeper ones as
// ie48RGB, with an alpha channel when the image has one. Writes HEIC through the HEVC encoder and
// AVIF through the AV1 encoder libheif was built with.
#include <string>

#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

// The reader installed for both ids (libheif reads either). A load fills HEIF_Brand (the file's
// main brand, "heic" or "avif" ...), HEIF_ImageCount, the EXIF fields (the EXIF orientation is
// reset to 1: the file's own rotation and mirroring are already applied), the ICC profile and
// XMP_Info. Fails with a reason when this build's libheif has no decoder for the coding.
void IEReadHeifStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly);
// The writers: HEIF_Quality (0..100), HEIF_Lossless (4:4:4 and identity matrix, exact RGB).
void IEWriteHeicStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);
void IEWriteAvifStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// What this build's libheif can do: decode / encode HEVC (HEIC) and AV1 (AVIF).
bool IEHeifCanDecode(bool avif);
bool IEHeifCanEncode(bool avif);
// A sentence for the format list when something is missing, or "" when both directions work.
std::string IEHeifCapabilityNote(bool avif);

// The content test: an ISO-BMFF "ftyp" box whose brands name HEIF or AVIF. Returns ftHEIF,
// ftAVIF or ftUnknown; the stream position is kept.
TIOFileType IEHeifStreamKind(TStream& stream);
bool IEIsHeicStream(TStream& stream);
bool IEIsAvifStream(TStream& stream);

// The name a format list shows: the format's name, and what this build's libheif lacks for it.
std::string IEHeifFormatName(bool avif);
