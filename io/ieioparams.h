#pragma once
// TIOParams: the parameter record of every load and save. A load fills it with what the file says
// (size, depth, resolution, palette, format id, per-format fields, metadata); a save reads its
// options from it. Owned by a TIEIO or carried by a TIEBitmap.
//
// Plain value fields are declared once in IE_IOPARAMS_FIELDS below; that one list gives the field
// (f-prefixed), its getter and setter, its reset value, and the by-name access the command-line tool
// uses (IOParamsSetByName). Fields whose setters do more than store (Width, Height, ImageIndex,
// ImageCount, the resolution) and the owned objects are written out by hand.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "io/ieiotypes.h"

// ---- enumerations (ordinals are stored in files and by callers; keep them)
enum TIOBMPVersion : int32_t {
  ioBMP_BM = 0,
  ioBMP_BM3 = 1,
  ioBMP_BMOS2V1 = 2,
  ioBMP_BMOS2V2 = 3,
  ioBMP_V3 = 4,
  ioBMP_V4 = 5,
  ioBMP_V5 = 6,
};
enum TIOBMPCompression : int32_t { ioBMP_UNCOMPRESSED = 0, ioBMP_RLE = 1 };
enum TIOPCXCompression : int32_t { ioPCX_UNCOMPRESSED = 0, ioPCX_RLE = 1 };
enum TIOJPEGColorspace : int32_t {
  ioJPEG_RGB = 0,
  ioJPEG_GRAYLEV = 1,
  ioJPEG_YCbCr = 2,
  ioJPEG_CMYK = 3,
  ioJPEG_YCbCrK = 4,
};
enum TIOJPEGDctMethod : int32_t { ioJPEG_ISLOW = 0, ioJPEG_IFAST = 1, ioJPEG_FLOAT = 2 };
enum TIOJPEGCromaSubsampling : int32_t { ioJPEG_MEDIUM = 0, ioJPEG_HIGH = 1, ioJPEG_NONE = 2 };
enum TIOJPEGScale : int32_t {
  ioJPEG_AUTOCALC = 0,
  ioJPEG_FULLSIZE = 1,
  ioJPEG_HALF = 2,
  ioJPEG_QUARTER = 3,
  ioJPEG_EIGHTH = 4,
};
enum TIOPNGFilter : int32_t {
  ioPNG_FILTER_NONE = 0,
  ioPNG_FILTER_SUB = 1,
  ioPNG_FILTER_PAETH = 2,
  ioPNG_FILTER_UP = 3,
  ioPNG_FILTER_AVG = 4,
  ioPNG_FILTER_ALL = 5,
};
enum TIEGIFAction : int32_t {
  ioGIF_None = 0,
  ioGIF_DontRemove = 1,
  ioGIF_DrawBackground = 2,
  ioGIF_RestorePrev = 3,
};
enum TIOTIFFCompression : int32_t {
  ioTIFF_UNCOMPRESSED = 0,
  ioTIFF_CCITT1D = 1,
  ioTIFF_G3FAX1D = 2,
  ioTIFF_G3FAX2D = 3,
  ioTIFF_G4FAX = 4,
  ioTIFF_LZW = 5,
  ioTIFF_OLDJPEG = 6,
  ioTIFF_JPEG = 7,
  ioTIFF_PACKBITS = 8,
  ioTIFF_ZIP = 9,
  ioTIFF_DEFLATE = 10,
  ioTIFF_UNKNOWN = 11,
};
enum TIOTIFFPhotometInterpret : int32_t {
  ioTIFF_WHITEISZERO = 0,
  ioTIFF_BLACKISZERO = 1,
  ioTIFF_RGB = 2,
  ioTIFF_RGBPALETTE = 3,
  ioTIFF_TRANSPMASK = 4,
  ioTIFF_CMYK = 5,
  ioTIFF_YCBCR = 6,
  ioTIFF_CIELAB = 7,
};
enum TIOByteOrder : int32_t { ioBigEndian = 0, ioLittleEndian = 1 };
enum TIOJ2KColorSpace : int32_t { ioJ2K_GRAYLEV = 0, ioJ2K_RGB = 1, ioJ2K_YCC = 2 };
// The portable-anymap variant a save writes; ioPXM_Auto takes it from the file name's extension
// (.pbm .pgm .ppm .pam), else from the picture (PAM only when it has alpha).
enum TIOPXMFormat : int32_t { ioPXM_Auto = 0, ioPXM_PBM = 1, ioPXM_PGM = 2, ioPXM_PPM = 3, ioPXM_PAM = 4 };
enum TIOICOSize : int32_t { ioICO_16 = 16, ioICO_32 = 32, ioICO_48 = 48, ioICO_256 = 256 };

// What the EXIF interoperability index "R03" does on load (Adobe RGB profile); read by the JPEG codec.
enum TIEEXIFInteroperabilityIndexUsage : int32_t { ieiiIgnore = 0, ieiiApplyOnly = 1, ieiiApplyAndReset = 2 };

// The metadata groups ResetInfo clears; an empty set clears all nine.
enum TIEResetInfoItem : uint16_t {
  ieriAnnotations = 1 << 0,
  ieriDICOM = 1 << 1,
  ieriEXIF = 1 << 2,
  ieriICC = 1 << 3,
  ieriIPTC = 1 << 4,
  ieriJPEGMarkers = 1 << 5,
  ieriXMP = 1 << 6,
  ieriText = 1 << 7,
  ieriPhotoshop = 1 << 8,
};
using TIEResetInfoItems = uint16_t;

enum TIEDpiAction { dpiResetToDefault, dpiCheckValidity };

// ---- owned metadata objects

// JPEG marker segments: payload without 0xFF, code and length bytes, plus the code of each.
class TIEMarkerList {
 public:
  int Count() const { return static_cast<int>(fType.size()); }
  int AddMarker(uint8_t marker, const void* data, int dataLen);  // index of the new segment
  void SetMarker(int index, uint8_t marker, const void* data, int dataLen);
  void InsertMarker(int index, uint8_t marker, const void* data, int dataLen);
  void Clear();
  void ClearExcept(const std::vector<uint8_t>& keepTypes);
  int IndexOf(uint8_t marker) const;
  void DeleteMarker(int index);
  void DeleteMarkerInstances(uint8_t markerType);
  void Assign(const TIEMarkerList& src) { *this = src; }
  // Layout: byte 0, 32-bit LE count, then per segment: code byte, 32-bit LE length, payload.
  void SaveToStream(TStream& stream) const;
  void LoadFromStream(TStream& stream);

  uint8_t MarkerType(int index) const { return fType[index]; }
  const uint8_t* MarkerData(int index) const { return fData[index].data(); }
  int MarkerLength(int index) const { return static_cast<int>(fData[index].size()); }
  std::vector<uint8_t>& MarkerStream(int index) { return fData[index]; }
  const std::vector<uint8_t>& MarkerStream(int index) const { return fData[index]; }

 private:
  std::vector<std::vector<uint8_t>> fData;
  std::vector<uint8_t> fType;
};

// IPTC records (record number, dataset number, data) and their standard byte layout
// (0x1C, record, dataset, 16-bit big-endian length, data).
class TIEIPTCInfoList {
 public:
  struct Item {
    int Record = 0;
    int DataSet = 0;
    std::string Data;
  };
  int Count() const { return static_cast<int>(fItems.size()); }
  int AddStringInfo(int record, int dataSet, const std::string& value);
  const Item& operator[](int i) const { return fItems[i]; }
  std::string StringItem(int i) const { return fItems[i].Data; }
  int RecordNumber(int i) const { return fItems[i].Record; }
  int DataSet(int i) const { return fItems[i].DataSet; }
  int IndexOf(int record, int dataSet) const;
  void DeleteItem(int i);
  void Clear();
  // Accepts a standard buffer (optionally inside Photoshop "8BIM" resources); false when nothing was found.
  bool LoadFromStandardBuffer(const uint8_t* data, int len);
  std::vector<uint8_t> SaveToStandardBuffer() const;
  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool v) { fUserChanged = v; }

 private:
  std::vector<Item> fItems;
  bool fUserChanged = false;
};

// An ICC colour profile held as its raw bytes; valid when it carries the "acsp" signature.
class TIEICC {
 public:
  bool IsValid() const;
  void LoadFromBuffer(const void* data, int len);
  void Clear();
  const std::vector<uint8_t>& Raw() const { return fRaw; }
  bool IsApplied() const { return fApplied; }
  void SetApplied(bool v) { fApplied = v; }

 private:
  std::vector<uint8_t> fRaw;
  bool fApplied = false;
};

// ---- process-wide defaults a new parameter record copies (one object, IOParamDefaults())
struct TIOParamDefaults {
  int DefaultDpiX = 300;
  int DefaultDpiY = 300;
  bool EnableAdjustOrientation = false;
  int JPEG_Quality = 80;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  // Camera raw, Photoshop and DICOM defaults of formats this build does not read.
  bool RAW_HalfSize = false;
  bool RAW_AutoAdjustColors = false;
  bool PSD_LoadLayers = false;
  bool DICOM_Normalize = true;
  // Extensions served by the operating system's imaging component (";"-separated, "*.EXT;" style).
  // This build has no such component, so the text stays empty.
  std::string WICFileTypes;
  TIEEXIFInteroperabilityIndexUsage EXIFInteroperabilityIndexUsage = ieiiApplyAndReset;
  bool EnableCMS = false;

  void Reset() { *this = TIOParamDefaults(); }
};
TIOParamDefaults& IOParamDefaults();

// ---- the field list: X(kind, C++ type, Name, reset value)
// kinds: INT BOOL DBL STR ENUM RGB LIST BYTES. Reset values may read IOParamDefaults().
#define IE_IOPARAMS_FIELDS(X)                                                                  \
  X(INT, int, BitsPerSample, 8)                                                                \
  X(STR, std::string, Filename, std::string())                                                 \
  X(INT, int, SamplesPerPixel, 3)                                                              \
  X(BOOL, bool, AutoScaleImport, false)                                                        \
  X(INT, int, LoadToWidth, 0)                                                                  \
  X(INT, int, LoadToHeight, 0)                                                                 \
  X(INT, TIOFileType, FileType, 0)                                                             \
  X(BOOL, bool, GetThumbnail, false)                                                           \
  X(BOOL, bool, GetMetaData, true)                                                             \
  X(BOOL, bool, IsResource, false)                                                             \
  X(BOOL, bool, EnableAdjustOrientation, IOParamDefaults().EnableAdjustOrientation)            \
  X(INT, int, OriginalWidth, 0)                                                                \
  X(INT, int, OriginalHeight, 0)                                                               \
  X(BOOL, bool, NativePixelFormat, false)                                                      \
  X(DBL, double, ImageQuality, IOParamDefaults().JPEG_Quality / 100.0)                         \
  X(BOOL, bool, Lossless, false)                                                               \
  /* BMP */                                                                                    \
  X(ENUM, TIOBMPVersion, BMP_Version, ioBMP_BM3)                                               \
  X(ENUM, TIOBMPCompression, BMP_Compression, ioBMP_UNCOMPRESSED)                              \
  X(BOOL, bool, BMP_HandleTransparency, false)                                                 \
  /* PCX */                                                                                    \
  X(INT, int, PCX_Version, 5)                                                                  \
  X(ENUM, TIOPCXCompression, PCX_Compression, ioPCX_RLE)                                       \
  /* Targa */                                                                                  \
  X(INT, int, TGA_XPos, 0)                                                                     \
  X(INT, int, TGA_YPos, 0)                                                                     \
  X(BOOL, bool, TGA_Compressed, true)                                                          \
  X(STR, std::string, TGA_Descriptor, std::string())                                           \
  X(STR, std::string, TGA_Author, std::string())                                               \
  X(STR, std::string, TGA_ImageName, std::string())                                            \
  X(DBL, double, TGA_Date, IETodayAsDateTime())                                                \
  X(RGB, TRGB, TGA_Background, (TRGB{0, 0, 0}))                                                \
  X(DBL, double, TGA_AspectRatio, 1.0)                                                         \
  X(DBL, double, TGA_Gamma, 2.2)                                                               \
  X(BOOL, bool, TGA_GrayLevel, false)                                                          \
  /* rows stored top row first (else bottom row first, the format's usual order) */            \
  X(BOOL, bool, TGA_TopLeft, false)                                                            \
  /* portable anymap */                                                                        \
  X(LIST, std::vector<std::string>, PXM_Comments, std::vector<std::string>())                  \
  X(ENUM, TIOPXMFormat, PXM_Format, ioPXM_Auto)                                                \
  X(BOOL, bool, PXM_Plain, false)                                                              \
  X(INT, int, PXM_MaxVal, 255)                                                                 \
  X(STR, std::string, PXM_TupleType, std::string())                                            \
  /* WebP: quality 0..100 for lossy (and effort for lossless), method 0 (fast) .. 6 (small) */ \
  X(INT, int, WEBP_Quality, 75)                                                                \
  X(BOOL, bool, WEBP_Lossless, false)                                                          \
  X(INT, int, WEBP_Method, 4)                                                                  \
  X(INT, int, WEBP_FrameCount, 0)                                                              \
  /* HEIF and AVIF: quality 0..100 of the encoder, lossless; the file's brand on load */       \
  X(INT, int, HEIF_Quality, 50)                                                                \
  X(BOOL, bool, HEIF_Lossless, false)                                                          \
  X(STR, std::string, HEIF_Brand, std::string())                                               \
  X(INT, int, HEIF_ImageCount, 0)                                                              \
  /* JPEG */                                                                                   \
  X(ENUM, TIOJPEGColorspace, JPEG_ColorSpace, ioJPEG_YCbCr)                                    \
  X(INT, int, JPEG_Quality, IOParamDefaults().JPEG_Quality)                                    \
  X(ENUM, TIOJPEGDctMethod, JPEG_DCTMethod, IOParamDefaults().JPEG_DCTMethod)                  \
  X(ENUM, TIOJPEGCromaSubsampling, JPEG_CromaSubsampling, ioJPEG_HIGH)                         \
  X(BOOL, bool, JPEG_OptimalHuffman, false)                                                    \
  X(INT, int, JPEG_Smooth, 0)                                                                  \
  X(BOOL, bool, JPEG_Progressive, false)                                                       \
  X(ENUM, TIOJPEGScale, JPEG_Scale, IOParamDefaults().JPEG_Scale)                              \
  X(INT, int, JPEG_Scale_Used, 1)                                                              \
  X(INT, int, JPEG_WarningTot, 0)                                                              \
  X(INT, int, JPEG_WarningCode, 0)                                                             \
  X(BOOL, bool, JPEG_EnableAdjustOrientation, IOParamDefaults().EnableAdjustOrientation)       \
  X(BOOL, bool, JPEG_GetExifThumbnail, false)                                                  \
  /* PNG */                                                                                    \
  X(BOOL, bool, PNG_Interlaced, false)                                                         \
  X(RGB, TRGB, PNG_Background, (TRGB{0, 0, 0}))                                                \
  X(ENUM, TIOPNGFilter, PNG_Filter, ioPNG_FILTER_NONE)                                         \
  X(INT, int, PNG_Compression, 5)                                                              \
  X(LIST, std::vector<std::string>, PNG_TextKeys, std::vector<std::string>())                  \
  X(LIST, std::vector<std::string>, PNG_TextValues, std::vector<std::string>())                \
  X(LIST, std::vector<std::string>, PNG_Chunks, std::vector<std::string>())                    \
  /* GIF */                                                                                    \
  X(STR, std::string, GIF_Version, std::string("GIF89a"))                                      \
  X(INT, int, GIF_ImageIndex, 0)                                                               \
  X(INT, int, GIF_ImageCount, 0)                                                               \
  X(INT, int, GIF_XPos, 0)                                                                     \
  X(INT, int, GIF_YPos, 0)                                                                     \
  X(INT, int, GIF_DelayTime, 0)                                                                \
  X(BOOL, bool, GIF_FlagTranspColor, false)                                                    \
  X(RGB, TRGB, GIF_TranspColor, (TRGB{0, 0, 0}))                                               \
  X(BOOL, bool, GIF_Interlaced, false)                                                         \
  X(INT, int, GIF_WinWidth, 0)                                                                 \
  X(INT, int, GIF_WinHeight, 0)                                                                \
  X(RGB, TRGB, GIF_Background, (TRGB{0, 0, 0}))                                                \
  X(INT, int, GIF_Ratio, 0)                                                                    \
  X(LIST, std::vector<std::string>, GIF_Comments, std::vector<std::string>())                  \
  X(ENUM, TIEGIFAction, GIF_Action, ioGIF_DrawBackground)                                      \
  X(BOOL, bool, GIF_RAWLoad, false)                                                            \
  /* every frame's delay and disposal (ordinal), in frame order, for listings */               \
  X(LIST, std::vector<std::string>, GIF_FrameDelays, std::vector<std::string>())               \
  X(LIST, std::vector<std::string>, GIF_FrameActions, std::vector<std::string>())              \
  /* TIFF */                                                                                   \
  X(ENUM, TIOTIFFCompression, TIFF_Compression, ioTIFF_UNCOMPRESSED)                           \
  X(INT, int, TIFF_ImageIndex, 0)                                                              \
  X(INT, int, TIFF_SubIndex, -1)                                                               \
  X(INT, int, TIFF_ImageCount, 0)                                                              \
  X(ENUM, TIOTIFFPhotometInterpret, TIFF_PhotometInterpret, ioTIFF_RGB)                        \
  X(INT, int, TIFF_PlanarConf, 1)                                                              \
  X(INT, int, TIFF_NewSubfileType, 0)                                                          \
  X(INT, int, TIFF_XPos, 0)                                                                    \
  X(INT, int, TIFF_YPos, 0)                                                                    \
  X(INT, int, TIFF_GetTile, -1)                                                                \
  X(STR, std::string, TIFF_DocumentName, std::string())                                        \
  X(STR, std::string, TIFF_ImageDescription, std::string())                                    \
  X(STR, std::string, TIFF_PageName, std::string())                                            \
  X(INT, int, TIFF_PageNumber, -1)                                                             \
  X(INT, int, TIFF_PageCount, -1)                                                              \
  X(INT, int, TIFF_Orientation, 1)                                                             \
  X(BOOL, bool, TIFF_EnableAdjustOrientation, IOParamDefaults().EnableAdjustOrientation)       \
  X(INT, int, TIFF_JPEGQuality, IOParamDefaults().JPEG_Quality)                                \
  X(ENUM, TIOJPEGColorspace, TIFF_JPEGColorSpace, ioJPEG_YCbCr)                                \
  X(INT, int, TIFF_ZIPCompression, 1)                                                          \
  X(INT, int, TIFF_StripCount, 0)                                                              \
  X(INT, int, TIFF_FillOrder, 1)                                                               \
  X(ENUM, TIOByteOrder, TIFF_ByteOrder, ioLittleEndian)                                        \
  X(BYTES, std::vector<uint8_t>, TIFF_PhotoshopImageResources, std::vector<uint8_t>())         \
  X(BYTES, std::vector<uint8_t>, TIFF_PhotoshopImageSourceData, std::vector<uint8_t>())        \
  X(BOOL, bool, TIFF_BigTIFF, false)                                                           \
  X(BOOL, bool, TIFF_Normalize32fImages, true)                                                 \
  /* layer files */                                                                            \
  X(INT, int, IEN_Compression, -1)                                                             \
  X(STR, std::string, IEN_Description, std::string())                                          \
  X(INT, int, IEN_SaveAsVersion, -1)                                                           \
  X(BOOL, bool, IEN_StoreBackground, true)                                                     \
  X(BOOL, bool, IEN_GetThumbnail, false)                                                       \
  X(INT, int, IEN_Version, 0)                                                                  \
  X(INT, int, IEN_LayerCount, 0)                                                               \
  /* formats read elsewhere (icons, cursors, JPEG 2000, PostScript, PDF, camera raw, raw  */   \
  /* bitmaps, Photoshop, DICOM, SVG, video); kept so their parameters survive a round trip */  \
  X(INT, int, ICO_ImageIndex, 0)                                                               \
  X(BOOL, bool, ICO_Background, false)                                                         \
  X(INT, int, CUR_ImageIndex, 0)                                                               \
  X(INT, int, CUR_XHotSpot, 0)                                                                 \
  X(INT, int, CUR_YHotSpot, 0)                                                                 \
  X(ENUM, TIOJ2KColorSpace, J2000_ColorSpace, ioJ2K_RGB)                                       \
  X(DBL, double, J2000_Rate, 1.0)                                                              \
  X(BOOL, bool, PS_Compression, false)                                                         \
  X(DBL, double, PS_PaperWidth, 595)                                                           \
  X(DBL, double, PS_PaperHeight, 842)                                                          \
  X(STR, std::string, PS_Title, std::string("No Title"))                                       \
  X(DBL, double, PDF_PaperWidth, 595)                                                          \
  X(DBL, double, PDF_PaperHeight, 842)                                                         \
  X(STR, std::string, PDF_Title, std::string())                                                \
  X(STR, std::string, PDF_Author, std::string())                                               \
  X(STR, std::string, PDF_Subject, std::string())                                              \
  X(STR, std::string, PDF_Keywords, std::string())                                             \
  X(STR, std::string, PDF_Creator, std::string())                                              \
  X(STR, std::string, PDF_Producer, std::string())                                             \
  X(BOOL, bool, RAW_HalfSize, IOParamDefaults().RAW_HalfSize)                                  \
  X(BOOL, bool, RAW_AutoAdjustColors, IOParamDefaults().RAW_AutoAdjustColors)                  \
  X(STR, std::string, RAW_Camera, std::string())                                               \
  X(BOOL, bool, BMPRAW_TopDown, true)                                                          \
  X(INT, int, BMPRAW_RowAlign, 8)                                                              \
  X(BOOL, bool, PSD_LoadLayers, IOParamDefaults().PSD_LoadLayers)                              \
  X(BOOL, bool, PSD_HasPremultipliedAlpha, false)                                              \
  X(DBL, double, DICOM_RescaleIntercept, 0)                                                    \
  X(DBL, double, DICOM_RescaleSlope, 1)                                                        \
  X(DBL, double, DICOM_WindowCenter, 0)                                                        \
  X(DBL, double, DICOM_WindowWidth, 0)                                                         \
  X(LIST, std::vector<std::string>, DICOM_Tags, std::vector<std::string>())                    \
  X(INT, int, SVG_Width, 0)                                                                    \
  X(INT, int, SVG_Height, 0)                                                                   \
  X(STR, std::string, WIC_CodecInfo, std::string())                                            \
  X(INT, int, AVI_FrameCount, 0)                                                               \
  X(INT, int, MEDIAFILE_FrameCount, 0)                                                         \
  /* metadata: EXIF */                                                                         \
  X(BOOL, bool, EXIF_HasEXIFData, false)                                                       \
  X(INT, int, EXIF_Orientation, 1)                                                             \
  X(DBL, double, EXIF_XResolution, 0)                                                          \
  X(DBL, double, EXIF_YResolution, 0)                                                          \
  X(INT, int, EXIF_ResolutionUnit, 2)                                                          \
  X(STR, std::string, EXIF_ImageDescription, std::string())                                    \
  X(STR, std::string, EXIF_Make, std::string())                                                \
  X(STR, std::string, EXIF_Model, std::string())                                               \
  X(STR, std::string, EXIF_Software, std::string())                                            \
  X(STR, std::string, EXIF_DateTime, std::string())                                            \
  X(STR, std::string, EXIF_DateTimeOriginal, std::string())                                    \
  X(STR, std::string, EXIF_Artist, std::string())                                              \
  X(STR, std::string, EXIF_Copyright, std::string())                                           \
  X(DBL, double, EXIF_ExposureTime, -1)                                                        \
  X(DBL, double, EXIF_FNumber, -1)                                                             \
  X(INT, int, EXIF_ISOSpeedRatings, 0)                                                         \
  X(DBL, double, EXIF_FocalLength, -1)                                                         \
  X(INT, int, EXIF_ColorSpace, -1)                                                             \
  X(INT, int, EXIF_ExifImageWidth, 0)                                                          \
  X(INT, int, EXIF_ExifImageHeight, 0)                                                         \
  X(STR, std::string, EXIF_InteropIndex, std::string())                                        \
  X(STR, std::string, EXIF_InteropVersion, std::string())                                      \
  X(BYTES, std::vector<uint8_t>, EXIF_GPSData, std::vector<uint8_t>())                         \
  /* GPS position in signed decimal degrees and metres (south, west, below sea level < 0) */   \
  X(DBL, double, EXIF_GPSLatitude, 0)                                                          \
  X(DBL, double, EXIF_GPSLongitude, 0)                                                         \
  X(DBL, double, EXIF_GPSAltitude, 0)                                                          \
  /* metadata: XMP and annotations */                                                          \
  X(STR, std::string, XMP_Info, std::string())                                                 \
  X(BYTES, std::vector<uint8_t>, ImagingAnnot, std::vector<uint8_t>())

// Today at midnight as a day count from 1899-12-30 (the date-time value Targa files keep).
double IETodayAsDateTime();

// Answers the bitmap an I/O object works on at the moment of the call (it changes as the object is
// attached to other bitmaps or views), or nullptr.
using TIEIOBitmapSource = std::function<TIEBitmap*()>;

class TIOParams {
 public:
  // Parameters of an I/O object (the usual case), carried by a bitmap, or free-standing. An I/O
  // object's parameters take their size from the bitmap it works on when they are reset; they ask
  // the object through ioBitmap, so this record never needs to know the I/O class.
  TIOParams();
  explicit TIOParams(TIEIOBitmapSource ioBitmap);
  explicit TIOParams(TIEBitmap* attachTo);
  ~TIOParams();
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  TIEBitmap* AttachedBitmap() const { return fBitmap; }

#define IE_IOP_ACCESSORS(kind, type, name, def) \
  const type& name() const { return f##name; }  \
  void Set##name(const type& v) { f##name = v; }
  IE_IOPARAMS_FIELDS(IE_IOP_ACCESSORS)
#undef IE_IOP_ACCESSORS

  // Mutable access to the list and byte fields, which codecs fill piece by piece.
  std::vector<std::string>& PXM_CommentsRef() { return fPXM_Comments; }
  std::vector<std::string>& PNG_TextKeysRef() { return fPNG_TextKeys; }
  std::vector<std::string>& PNG_TextValuesRef() { return fPNG_TextValues; }
  std::vector<std::string>& PNG_ChunksRef() { return fPNG_Chunks; }
  std::vector<std::string>& GIF_CommentsRef() { return fGIF_Comments; }
  std::vector<uint8_t>& TIFF_PhotoshopImageResourcesRef() { return fTIFF_PhotoshopImageResources; }
  std::vector<uint8_t>& TIFF_PhotoshopImageSourceDataRef() { return fTIFF_PhotoshopImageSourceData; }

  // ---- fields with behaviour of their own
  int Width() const { return fWidth; }
  void SetWidth(int v) { fWidth = v; }
  int Height() const { return fHeight; }
  void SetHeight(int v) { fHeight = v; }
  int ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int v);  // also the TIFF, GIF, icon and cursor indexes
  int ImageCount() const { return fImageCount; }
  void SetImageCount(int v);  // also the TIFF and GIF counts and the video frame counts
  int DpiX() const { return fDpiX; }
  int DpiY() const { return fDpiY; }
  void SetDpiX(int v);
  void SetDpiY(int v);
  void SetDpi(int v);
  // A value above -1 is rounded (halves to even) and stored; resolutions below 2 become the default.
  void UpdateDpi(double xRes, double yRes);
  void UpdateDpi(TIEDpiAction action);

  // Palette of a paletted picture as TRGB (b, g, r).
  TRGB* ColorMap() { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  const TRGB* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int ColorMapCount() const { return fColorMapCount; }
  void InitColorMap(int count, const TRGB* source = nullptr);
  void FreeColorMap();

  TIEMarkerList& JPEG_MarkerList() { return fJPEG_MarkerList; }
  const TIEMarkerList& JPEG_MarkerList() const { return fJPEG_MarkerList; }
  TIEIPTCInfoList& IPTC_Info() { return fIPTC_Info; }
  const TIEIPTCInfoList& IPTC_Info() const { return fIPTC_Info; }
  TIEICC& InputICCProfile() { return fInputICCProfile; }
  const TIEICC& InputICCProfile() const { return fInputICCProfile; }
  TIEICC& OutputICCProfile() { return fOutputICCProfile; }
  TIEICC& DefaultICCProfile() { return fDefaultICCProfile; }
  // The EXIF thumbnail; created on first use.
  TIEBitmap* EXIF_Bitmap();
  TIEBitmap* EXIF_BitmapOpt() const { return fEXIF_Bitmap.get(); }
  void FreeEXIF_Bitmap() { fEXIF_Bitmap.reset(); }

  // ---- operations
  void SetDefaultParams();
  void ResetInfo(TIEResetInfoItems items = 0);
  void UpdateBitDepth(TIEPixelFormat pixelFormat, TIOFileType outputFileType);
  void Assign(const TIOParams& source);

 private:
  void Init();

  TIEIOBitmapSource fIOBitmap;
  TIEBitmap* fBitmap = nullptr;

#define IE_IOP_MEMBER(kind, type, name, def) type f##name{};
  IE_IOPARAMS_FIELDS(IE_IOP_MEMBER)
#undef IE_IOP_MEMBER

  int fWidth = 0;
  int fHeight = 0;
  int fImageIndex = 0;
  int fImageCount = 0;
  int fDpiX = 300;
  int fDpiY = 300;
  std::vector<TRGB> fColorMap;
  int fColorMapCount = 0;
  TIEMarkerList fJPEG_MarkerList;
  TIEIPTCInfoList fIPTC_Info;
  TIEICC fInputICCProfile, fOutputICCProfile, fDefaultICCProfile;
  std::unique_ptr<TIEBitmap> fEXIF_Bitmap;
  // J2000 colour space changes with UpdateBitDepth; DICOM values reset with its metadata group.
};

// The parameters a bitmap carries, created on first use (and marked enabled).
TIOParams& IEBitmapParams(TIEBitmap& bitmap);

// ---- access by name (the command-line tool's --param NAME=VALUE and the info listing)
struct TIOParamFieldInfo {
  std::string Name;
  std::string Kind;                    // INT BOOL DBL STR ENUM RGB LIST BYTES
  std::vector<std::string> EnumNames;  // ENUM: name of each ordinal (empty string = unused ordinal)
};
const std::vector<TIOParamFieldInfo>& IOParamsFields();
// Sets a field from text: integers, true/false, numbers, enumeration names (or ordinals), colours as
// "#RRGGBB", lists as "a;b;c". False with a reason in *error when the name or value is not accepted.
bool IOParamsSetByName(TIOParams& params, const std::string& name, const std::string& value,
                       std::string* error = nullptr);
// The value as text in the same notation; false for an unknown name.
bool IOParamsGetByName(const TIOParams& params, const std::string& name, std::string& value);
