#pragma once
// The EXIF seam between the JPEG and PNG codecs, which find EXIF blocks (the JPEG APP1 "Exif"
// segment, the PNG eXIf chunk and raw-profile texts), and the TIFF reader and writer, which
// understand what is inside them. The TIFF codec provides the implementation; until it is linked
// in, the default implementation understands nothing and the raw segments simply travel in
// JPEG_MarkerList.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/ieioparams.h"

// Parses an EXIF block: data is the TIFF structure ("II" or "MM" header) that follows the six-byte
// "Exif\0\0" header. Fills the EXIF fields of params from the first directory and, when a second
// directory exists, EXIF_Bitmap with the thumbnail (turned to its orientation). Answers whether
// the block was understood; the callers set EXIF_HasEXIFData then.
bool IEParseExifBlock(const uint8_t* data, size_t len, TIOParams& params);

// Builds an EXIF block (the TIFF structure, without the "Exif\0\0" header) from the EXIF fields of
// params. Answers false when no block could be built; callers then keep the segment they have.
bool IEBuildExifBlock(const TIOParams& params, std::vector<uint8_t>& block);
// The same, starting from a stored block (the TIFF structure after "Exif\0\0"): every tag of its
// main, EXIF and interoperability directories is kept, the fields of params written over them.
bool IEBuildExifBlock(const TIOParams& params, std::vector<uint8_t>& block, const uint8_t* base,
                      size_t baseLen);
