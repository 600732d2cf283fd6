#include "formats/formats.h"

#include <vector>

#include "codecs/bmp/bmp_codec.h"
#include "codecs/gif/gif_codec.h"
#include "codecs/heif/heif_codec.h"
#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/pcx/pcx_codec.h"
#include "codecs/png/png_codec.h"
#include "codecs/pnm/pnm_codec.h"
#include "codecs/tga/tga_codec.h"
#include "codecs/tiff/tiff_codec.h"
#include "codecs/webp/webp_codec.h"
#include "io/ieformatrecord.h"
#include "layers/ielayerfile.h"

namespace {

// One record per format with a codec. Adding a format: its folder under codecs/ (reader, writer,
// helpers) and one record here; see codecs/README.md. Names and extensions are the ones the
// registry's catalogue lists for the id.
std::vector<TIEFormatRecord> FormatRecords() {
  std::vector<TIEFormatRecord> list;
  list.push_back({.Id = ftTIFF,
                  .Name = "TIFF Image",
                  .Extensions = "TIFF;TIF;FAX;G3F;G3N",
                  .Read = IEReadTIFFStream,
                  .Write = IEWriteTIFFStream,
                  .WriteBitsPerPixel = {1, 2, 4, 8, 16, 24, 32, 48},
                  .MultiPage = true,
                  .Alpha = true,
                  .StreamHeaderTag = "TIFF"});
  list.push_back({.Id = ftGIF,
                  .Name = "GIF Image",
                  .Extensions = "GIF",
                  .Read = IEReadGIFStream,
                  .Write = IEWriteGIFStream,
                  .ReadInContext = IEReadGIFInContext,
                  .MakeReaderState = IEMakeGIFReaderState,
                  .WriteBitsPerPixel = {1, 2, 3, 4, 5, 6, 7, 8},
                  .MultiPage = true,
                  .Alpha = true});
  list.push_back({.Id = ftJPEG,
                  .Name = "JPEG Image",
                  .Extensions = "JPEG;JPG;JPE;JIF;JFIF",
                  .Read = IEReadJpegStream,
                  .Write = IEWriteJpegStream,
                  .WriteBitsPerPixel = {8, 24, 32},
                  .StreamHeaderTag = "JFIF",
                  .ReadsInSmallPieces = true});
  list.push_back({.Id = ftPCX,
                  .Name = "PaintBrush",
                  .Extensions = "PCX",
                  .Read = IEReadPCXStream,
                  .Write = IEWritePCXStream,
                  .WriteBitsPerPixel = {1, 4, 8, 24},
                  .StreamHeaderTag = "PCX2"});
  list.push_back({.Id = ftBMP,
                  .Name = "Windows Bitmap",
                  .Extensions = "BMP;DIB;RLE",
                  .Read = IEReadBMPStream,
                  .Write = IEWriteBMPStream,
                  .WriteBitsPerPixel = {1, 4, 8, 24, 32},
                  .Alpha = true});
  list.push_back({.Id = ftPNG,
                  .Name = "Portable Network Graphics",
                  .Extensions = "PNG",
                  .Read = IEReadPngStream,
                  .Write = IEWritePngStream,
                  .WriteBitsPerPixel = {1, 2, 4, 8, 16, 24, 32},
                  .Alpha = true});
  // Targa and P1..P6 are recognised by the built-in signature chain; PAM (P7) by its record.
  list.push_back({.Id = ftTGA,
                  .Name = "Targa Image",
                  .Extensions = "TARGA;TGA;VDA;ICB;VST",
                  .Read = IEReadTgaStream,
                  .Write = IEWriteTgaStream,
                  .WriteBitsPerPixel = {8, 16, 24, 32},
                  .Alpha = true});
  list.push_back({.Id = ftPXM,
                  .Name = "Portable Pixmap",
                  .Extensions = "PXM;PBM;PGM;PPM;PAM;PNM",
                  .IsFormat = IEIsPnmStream,
                  .Read = IEReadPnmStream,
                  .Write = IEWritePnmStream,
                  .WriteBitsPerPixel = {1, 8, 16, 24, 32, 48, 64},
                  .Alpha = true});
  list.push_back({.Id = ftWEBP,
                  .Name = "WebP",
                  .Extensions = "WEBP",
                  .IsFormat = IEIsWebPStream,
                  .Read = IEReadWebPStream,
                  .Write = IEWriteWebPStream,
                  .WriteBitsPerPixel = {24, 32},
                  .Alpha = true});
  // HEIF and AVIF: libheif is loaded on first use, so the records describe the codec without
  // asking it. A reader or writer whose module or coder is missing fails with that reason, and
  // `rgbchan formats` asks the loaded codec what this machine can do.
  for (const bool avif : {false, true})
    list.push_back({.Id = avif ? ftAVIF : ftHEIF,
                    .Name = avif ? "AV1 Image File" : "High Efficiency Image File",
                    .Extensions = avif ? "AVIF;AVIFS" : "HEIC;HEIF;HEICS;AVCS;HEIFS",
                    .IsFormat = avif ? IEIsAvifStream : IEIsHeicStream,
                    .Read = IEReadHeifStream,
                    .Write = avif ? IEWriteAvifStream : IEWriteHeicStream,
                    .WriteBitsPerPixel = {24, 32},
                    .Alpha = true,
                    .Abilities = avif ? IEAvifAbilities : IEHeicAbilities});
  list.push_back({.Id = ftLYR,
                  .Name = "Layer Stack",
                  .Extensions = "IEN;LYR",
                  .ReadView = IEReadLayerFileIntoIO,
                  .WriteView = IEWriteLayerFileFromIO,
                  .MultiPage = true,
                  .Alpha = true});
  return list;
}

}  // namespace

void IERegisterFormats() {
  static const bool installed = [] {
    IEInstallFormatRecords(FormatRecords());
    return true;
  }();
  (void)installed;
}
