#pragma once
// HEIF (HEIC) and AVIF codec over libheif: the primary image with its alpha, turned and mirrored
// as the file declares, its EXIF and ICC profile; 8-bit files load as ie24RGB, deeper ones as
// ie48RGB, with an alpha channel when the image has one. Writes HEIC through the HEVC encoder and
// AVIF through the AV1 encoder libheif was built with.
#include <string>

#include "io/ieformatrecord.h"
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

// libheif lives in a module loaded on first use (heif_module_loader.h): the readers and writers
// load it, and so do the questions below; content detection and the format records do not.
// What this build's libheif can do: decode / encode HEVC (HEIC) and AV1 (AVIF); false for both
// when the module or libheif is missing.
bool IEHeifCanDecode(bool avif);
bool IEHeifCanEncode(bool avif);
// A sentence for the format list when something is missing (a coder, or the module itself with
// the loader's reason), or "" when both directions work.
std::string IEHeifCapabilityNote(bool avif);
// The version of the libheif the module uses, or "" when it is unavailable.
std::string IEHeifLibraryVersion();
// What the HEIF and AVIF records can do on this machine, for the registry (loads the module).
TIEFormatAbilities IEHeicAbilities();
TIEFormatAbilities IEAvifAbilities();

// The content test: an ISO-BMFF "ftyp" box whose brands name HEIF or AVIF. Returns ftHEIF,
// ftAVIF or ftUnknown; the stream position is kept.
TIOFileType IEHeifStreamKind(TStream& stream);
bool IEIsHeicStream(TStream& stream);
bool IEIsAvifStream(TStream& stream);
