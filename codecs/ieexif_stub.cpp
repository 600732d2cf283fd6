// Default EXIF seam: understands no EXIF block and builds none (see ieexif.h). The TIFF codec
// replaces this file with the real parser and builder.
#include "codecs/ieexif.h"

bool IEParseExifBlock(const uint8_t*, size_t, TIOParams&) { return false; }

bool IEBuildExifBlock(const TIOParams&, std::vector<uint8_t>&) { return false; }
