#pragma once
// TIFF codec: reads TIFF 6.0 pages (classic and BigTIFF, either byte order) into a TIEBitmap and
// writes one page as a classic TIFF file. Decompression: none, CCITT modified Huffman, T.4 (Group
// 3), T.6 (Group 4), LZW (and the old least-significant-bit-first variant), PackBits, Deflate, and
// JPEG in its old (6) and new (7) forms through the JPEG codec. The same reader parses the EXIF
// block of JPEG and PNG files, which is a TIFF structure without the file around it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/ieorientation.h"
#include "codecs/jpeg/libjpeg_engine.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "io/ietiffdir.h"

class TIEQuantizer;

// Tag numbers the codec reads or writes.
enum TIETIFFTag : uint16_t {
  TIFFTAG_NEWSUBFILETYPE = 254,
  TIFFTAG_IMAGEWIDTH = 256,
  TIFFTAG_IMAGELENGTH = 257,
  TIFFTAG_BITSPERSAMPLE = 258,
  TIFFTAG_COMPRESSION = 259,
  TIFFTAG_PHOTOMETRIC = 262,
  TIFFTAG_FILLORDER = 266,
  TIFFTAG_DOCUMENTNAME = 269,
  TIFFTAG_IMAGEDESCRIPTION = 270,
  TIFFTAG_MAKE = 271,
  TIFFTAG_MODEL = 272,
  TIFFTAG_STRIPOFFSETS = 273,
  TIFFTAG_ORIENTATION = 274,
  TIFFTAG_SAMPLESPERPIXEL = 277,
  TIFFTAG_ROWSPERSTRIP = 278,
  TIFFTAG_STRIPBYTECOUNTS = 279,
  TIFFTAG_XRESOLUTION = 282,
  TIFFTAG_YRESOLUTION = 283,
  TIFFTAG_PLANARCONFIG = 284,
  TIFFTAG_PAGENAME = 285,
  TIFFTAG_XPOSITION = 286,
  TIFFTAG_YPOSITION = 287,
  TIFFTAG_T4OPTIONS = 292,
  TIFFTAG_T6OPTIONS = 293,
  TIFFTAG_RESOLUTIONUNIT = 296,
  TIFFTAG_PAGENUMBER = 297,
  TIFFTAG_TRANSFERFUNCTION = 301,
  TIFFTAG_SOFTWARE = 305,
  TIFFTAG_DATETIME = 306,
  TIFFTAG_ARTIST = 315,
  TIFFTAG_PREDICTOR = 317,
  TIFFTAG_COLORMAP = 320,
  TIFFTAG_TILEWIDTH = 322,
  TIFFTAG_TILELENGTH = 323,
  TIFFTAG_TILEOFFSETS = 324,
  TIFFTAG_TILEBYTECOUNTS = 325,
  TIFFTAG_CLEANFAXDATA = 327,
  TIFFTAG_SUBIFD = 330,
  TIFFTAG_EXTRASAMPLES = 338,
  TIFFTAG_SAMPLEFORMAT = 339,
  TIFFTAG_JPEGTABLES = 347,
  TIFFTAG_JPEGPROC = 512,
  TIFFTAG_JPEGIFOFFSET = 513,
  TIFFTAG_JPEGIFBYTECOUNT = 514,
  TIFFTAG_JPEGRESTARTINTERVAL = 515,
  TIFFTAG_JPEGLOSSLESSPREDICTORS = 517,
  TIFFTAG_JPEGPOINTTRANSFORM = 518,
  TIFFTAG_JPEGQTABLES = 519,
  TIFFTAG_JPEGDCTABLES = 520,
  TIFFTAG_JPEGACTABLES = 521,
  TIFFTAG_YCBCRCOEFFICIENTS = 529,
  TIFFTAG_YCBCRSUBSAMPLING = 530,
  TIFFTAG_YCBCRPOSITIONING = 531,
  TIFFTAG_REFERENCEBLACKWHITE = 532,
  TIFFTAG_XMLPACKET = 700,
  TIFFTAG_COPYRIGHT = 33432,
  TIFFTAG_IPTC = 33723,
  TIFFTAG_PHOTOSHOP = 34377,
  TIFFTAG_EXIFIFD = 34665,
  TIFFTAG_ICCPROFILE = 34675,
  TIFFTAG_GPSIFD = 34853,
  TIFFTAG_IMAGESOURCEDATA = 37724,
  TIFFTAG_INTEROPIFD = 40965,
};

// Compression tag values.
enum : int {
  COMPRESSION_NONE = 1,
  COMPRESSION_CCITTRLE = 2,
  COMPRESSION_CCITTFAX3 = 3,
  COMPRESSION_CCITTFAX4 = 4,
  COMPRESSION_LZW = 5,
  COMPRESSION_OJPEG = 6,
  COMPRESSION_JPEG = 7,
  COMPRESSION_ADOBE_DEFLATE = 8,
  COMPRESSION_PACKBITS = 32773,
  COMPRESSION_DEFLATE = 32946,
};

// The compression tag value of a file as TIOTIFFCompression (T4Options decides between 1-D and 2-D
// Group 3), and the tag value written for each TIOTIFFCompression.
TIOTIFFCompression IETIFFCompressionFromTag(int tagValue, uint32_t t4Options);
int IETIFFCompressionToTag(TIOTIFFCompression c);
TIOTIFFPhotometInterpret IETIFFPhotometricFromTag(int tagValue);
int IETIFFPhotometricToTag(TIOTIFFPhotometInterpret p);

// One directory being read.
class TTIFFReaderContext {
 public:
  TTIFFReaderContext();
  ~TTIFFReaderContext();
  TTIFFReaderContext(const TTIFFReaderContext&) = delete;
  TTIFFReaderContext& operator=(const TTIFFReaderContext&) = delete;

  // Reads the page ioParams.TIFF_ImageIndex() of the TIFF structure at the stream position into
  // bitmap (which may be nullptr with paramsOnly). numi receives the number of pages.
  //   providedHeader  a header the caller has already parsed (nullptr: parse it here)
  //   isEXIFData      the structure is an EXIF block: EXIF tags may sit in the main directory
  //   isExifThumb     the page is an EXIF thumbnail: no size is required, and 1025 pixels or
  //                   more in either direction are refused
  //   ignoreAlpha     skip the alpha channel
  //   translateBase   offsets are relative to the starting position (else to position 0)
  //   alphaChannel    where the alpha samples go (nullptr: the bitmap's own alpha channel)
  //   paramsOnly      read the tags only
  // Failures set the abort flag of progress and leave the bitmap as far as it was filled.
  void ReadStream(TIEBitmap* bitmap, TStream& stream, const TIETIFFHeader* providedHeader, bool isEXIFData,
                  bool isExifThumb, bool ignoreAlpha, bool translateBase, TIEBitmap* alphaChannel,
                  bool paramsOnly, TProgressRec& progress, TIOParams& ioParams, int& numi);

  // ---- the directory's tags (after ReadStream)
  int32_t ImageWidth = 0, ImageHeight = 0;
  int32_t SamplesPerPixel = 1, BitsPerSample = 1;
  int32_t RowsPerStrip = 0;
  int32_t TileWidth = -1, TileLength = -1;
  uint16_t PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1;
  int16_t SampleFormat = 1;
  std::vector<uint64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<uint16_t> ColorMap, TransferFunction;
  int Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  uint32_t T4Options = 0, T6Options = 0;
  int FillOrder = 1;
  std::string Software;
  int YCbCrSubsampling[2] = {2, 2};
  int JPEGProc = 0;
  uint64_t JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
  int JPEGRestartInterval = 0;
  uint64_t JPEGLosslessPredictors[7] = {}, JPEGPointTransforms[7] = {};
  uint64_t JPEGQTables[7] = {}, JPEGDCTables[7] = {}, JPEGACTables[7] = {};
  bool LittleEndian = true;
  TIOParams* RefParams = nullptr;
  TIEBitmap* AlphaChannel = nullptr;
  bool IgnoreAlpha = false;
  int ExtraSamples = 0;  // the first extra sample's meaning
  int ExtraSamplesCount = 0;
  int ExtraSamplesVal[10] = {};
  std::unique_ptr<TIETIFFIFDReader> MainIFD, ExifIFD, GpsIFD, InteropIFD;
  // The JPEG engine kept across the JPEG strips and tiles of one page.
  std::unique_ptr<TIEGenericJPEG> jpgDecompressor;
};

// How the reader shares the strips and tiles of a large page between threads: pages of at least
// MinBytes of pixels are decoded on `Threads` threads (1 or 2; one on a machine of one core), each
// taking whole strips or rows of tiles, at least UnitBytes of the bitmap's rows at a time.
// Process-wide and read at the start of each page; tests change it to compare one thread with two.
struct TIETIFFReadThreads {
  int Threads = 2;
  int64_t MinBytes = int64_t(4) << 20;
  // Enough to make the taking and the faulting in of the rows' pages cheap, little enough that
  // neither thread waits long for the other at the end.
  int64_t UnitBytes = int64_t(512) << 10;
};
TIETIFFReadThreads& IETIFFReadThreads();

// One write.
struct TTIFFWriterContext {
  int Compression = COMPRESSION_NONE;  // tag value
  uint32_t T4Options = 0;
  int FillOrder = 1;
  int Photomet = 2;  // photometric tag value
  int Predictor = 1;
  TIEQuantizer* qt = nullptr;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int jpegquality = 80;
  TIOJPEGColorspace jpegcolorspace = ioJPEG_YCbCr;
  TIOParams* RefParams = nullptr;
  bool hasalpha = false;
};

// Writes one page of bitmap as a complete TIFF file at the stream's position (offsets relative to
// it). The normalised parameters are written back into params. Failures set the abort flag.
void EncodeTiffStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// The reader and writer installed for ftTIFF.
void IEReadTIFFStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly);
void IEWriteTIFFStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// Number of pages of the TIFF structure at the stream position (0 when it is none); the position is
// kept.
int IETIFFPageCount(TStream& stream);
