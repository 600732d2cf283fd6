#pragma once
// The layer file: a whole layer stack (every layer with its properties and pixels, an optional
// description and a small preview picture) in one stream, magic "IELAYERSTREAM". Also the raw
// bitmap record "TIEBITMAPRAW" that carries a bitmap's pixels inside it.
//
// TIEIO reaches this unit through the ftLYR format record (formats/formats.cpp names the two
// functions below; io/ cannot depend on layers/); everything else calls the functions directly.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "io/ieiotypes.h"
#include "layers/ieview.h"
#include "layers/iexLayers.h"
#include "platform/iestreams.h"

// ---- constants of the format
constexpr int32_t kIENVersion = 13600;        // what the writer stores unless asked otherwise
constexpr int32_t kIENMinSaveVersion = 9010;  // the oldest layout the writer can produce
constexpr int32_t kIENMaxSupportedVersion = 13600;
constexpr int32_t kIEBitmapRawVersion = 13610;
constexpr int kIENHeaderSize = 25;  // magic, version, compression, count

// Compression values besides the file types (see IENResolveCompression).
constexpr int32_t kIENCompressZlib = -1;  // raw bitmap record through zlib
constexpr int32_t kIENCompressRaw = -2;   // raw bitmap record as it stands
constexpr int32_t kIENJpegFallbackBase = 10000;

extern const char* const
    kIENUnsupportedVersion;  // "Unsupported IEN file version. Update software to newer version"
extern const char* const kIENStreamCorrupt;     // "File stream is corrupt"
extern const char* const kIEIntegerOutOfRange;  // "Integer out of range"

using TIEProgressEvent = std::function<void(void* sender, int percent)>;

// ---- the raw bitmap record
// Writes the record to stream (when given) or appends it to buffer (when given); answers the bytes written.
int64_t SaveRawToBufferOrStream(TIEBitmap& bitmap, std::vector<uint8_t>* buffer, TStream* stream);
// Reads a record from buffer (length bytes) or, when buffer is null, from stream at its position.
// False when the magic differs (the bitmap is unchanged) or the record is short or malformed.
bool LoadRawFromBufferOrStream(TIEBitmap& bitmap, const uint8_t* buffer, int64_t length, TStream* stream);

// ---- one layer record
// The compression a layer is actually stored with: TIFF becomes -1, PNG becomes -1 under the
// operating system's imaging engine, 10000 + t becomes JPEG for a bitmap without real alpha, else t.
int32_t IENResolveCompression(int32_t compression, TIEBitmap* bitmap);
// Writes the layer's record (metaOnly: properties without pixels). Raises kIEIntegerOutOfRange
// when the record would not fit the format's 32-bit sizes.
void LayerSaveToStream(TIELayer& layer, TStream& stream, bool metaOnly, int32_t compressionFormat,
                       int32_t ienVersion);
// Reads a record into the layer. Raises kIENUnsupportedVersion / kIENStreamCorrupt for a record of
// a version this build cannot read; answers False for a short or malformed record. Records of
// layer kinds other than the image layer are skipped by their size (True).
bool LayerLoadFromStream(TIELayer& layer, TStream& stream);

// ---- whole files
struct TIELayerFileHeader {
  int32_t Version = 0;
  int32_t Compression = 0;
  int32_t Count = 0;
  int32_t Width = 0, Height = 0;  // versions 7000 and above
  std::string Description;        // versions 7000 and above
  bool HasLayer0 = true;          // versions 8002 and above; older files always store it
  bool HasThumbnail = false;      // versions 7003 and above
  int64_t ThumbnailPos = 0;       // start of the thumbnail picture stream
  int64_t ThumbnailLen = 0;       // its byte count
  int64_t LayersPos = 0;          // start of the first layer record
};
// Reads the header from the stream's position; False (position restored) for a stream that is
// not a layer file or is cut inside the header. Leaves the position at the first layer record.
bool IENReadHeader(TStream& stream, TIELayerFileHeader& header);

// Writes the view's layers. ienVersion below 9010 (or above what this build reads) becomes 13600.
void LayersSaveToStream(TIEView& view, TStream& stream, int32_t compressionFormat = kIENCompressZlib,
                        int32_t ienVersion = kIENVersion, TIEProgressEvent progressEvent = {},
                        void* progressSender = nullptr, bool saveThumbnail = true,
                        bool excludeImageLayers = false, bool excludeLayer0 = false,
                        bool selectedOnly = false);
// Reads a layer file into the view: without append only the stored layers remain (the first
// record in layer 0). False for a stream that is not a layer file or is short or malformed.
bool LayersLoadFromStream(TIEView& view, TStream& stream, bool append = false,
                          TIEProgressEvent progressEvent = {}, void* progressSender = nullptr);

// Reads the preview picture of a layer file into dest; False when there is none or it is unreadable.
bool IENLoadThumbnail(TStream& stream, TIEBitmap& dest);

// The reader and writer of the ftLYR record. The reader loads into the I/O object's view (append
// keeps its layers), or merges the stack into its bare bitmap; the writer saves the view's layers,
// or a bare bitmap as a one-layer stack. Both answer success.
bool IEReadLayerFileIntoIO(TIEIO& io, TStream& stream, bool append);
bool IEWriteLayerFileFromIO(TIEIO& io, TStream& stream, bool selectedOnly);

// ---- simple entry points for the command line
// Saves the view's layers to a file (through the view's I/O object, so the target is replaced only
// when the save succeeded).
bool IESaveLayersFile(TIEView& view, const std::string& fileName, int32_t compression = kIENCompressZlib);
// Loads a layer file and merges its layers (alpha compositing) into dest.
bool IELoadLayersFileMerged(const std::string& fileName, TIEBitmap& dest);

// What a listing of a layer file shows.
struct TIELayerFileEntry {
  std::string Name;
  TIELayerKind Kind = ielkImage;
  int PosX = 0, PosY = 0;
  int Width = 0, Height = 0;  // the layer's bitmap (0 for other kinds)
  TIEPixelFormat PixelFormat = ieNull;
  TIERenderOperation Operation = ielNormal;
  std::array<int, 3> ChannelOffset{0, 0, 0};  // red, green, blue
  bool Visible = true, Locked = false, HasAlpha = false;
  int Transparency = 255;
  double Opacity = 1.0;
};
struct TIELayerFileListing {
  TIELayerFileHeader Header;
  std::vector<TIELayerFileEntry> Layers;  // bottom layer first
};
bool IEListLayersFile(const std::string& fileName, TIELayerFileListing& listing);
// The name of a blend operation as the code spells it ("ielNormal"), for listings.
const char* IERenderOperationName(TIERenderOperation op);
