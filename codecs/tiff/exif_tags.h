#pragma once
// The EXIF fields of TIOParams read from and written to TIFF directories; shared by the TIFF codec
// (EXIF of a TIFF page) and the EXIF block parser and builder of ieexif.cpp (EXIF of JPEG and PNG).
#include "io/ieioparams.h"
#include "io/ietiffdir.h"

// Fills the EXIF fields from the main directory (resolution, orientation, make, model and the other
// image tags), the EXIF directory, the GPS directory and the interoperability directory; any of the
// last three may be nullptr.
void IEReadExifFields(TIETIFFIFDReader& main, TIETIFFIFDReader* exif, TIETIFFIFDReader* gps,
                      TIETIFFIFDReader* interop, TIOParams& params);

// Adds the main-directory EXIF tags to `main` (those a TIFF page does not write for itself:
// make, model, software, date, artist, copyright, and with `withImageTags` also the description,
// orientation and resolution) and builds the EXIF, GPS and interoperability directories.
struct TIEExifDirectories {
  TIETIFFIFDWriter Exif, Gps, Interop;
};
void IEBuildExifDirectories(const TIOParams& params, TIETIFFIFDWriter& main, bool withImageTags,
                            TIEExifDirectories& dirs);

// Writes the EXIF, GPS and interoperability directories at the stream position and adds their
// pointers to `main` (which is written afterwards by the caller).
void IEWriteExifDirectories(TStream& stream, int64_t base, TIEExifDirectories& dirs, TIETIFFIFDWriter& main);
