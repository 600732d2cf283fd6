/*
 * Implements the parameter record that image loads fill and saves read, three metadata holders
 * (JPEG marker segments, IPTC datasets, raw ICC profile bytes), and text access to fields by name.
 * The IE_IOPARAMS_FIELDS list expands here into the reset, the EXIF-only reset, the copy and one
 * text accessor per field, so a field added to the list is handled by all four. Every constructor
 * runs Init, which installs the bitmap copy hook and then calls SetDefaultParams; the reset values
 * are read from IOParamDefaults() at that moment. Name access goes through one static accessor
 * table: FindAccessor locates an entry, and its lambdas convert between text and the field's type.
 */
#include "io/ieioparams.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <type_traits>
#include <utility>

TIOParamDefaults& IOParamDefaults() {
  // A function-local static, so there is one shared object, built on the first call; records read
  // it only when they reset, so later changes affect only later resets.
  static TIOParamDefaults defaults;
  return defaults;
}

// Gives the local calendar date with the time of day dropped, so the result is always a whole
// number; 1970-01-01 gives 25569.
double IETodayAsDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Days from 1899-12-30 to the local date (days-from-civil on the proleptic Gregorian calendar).
  auto daysFromCivil = [](int y, unsigned m, unsigned d) {
    // Jan and Feb are counted as months 11 and 12 of the previous year, so the leap day falls at
    // the end of the counted year; 2024-02-29 is computed as year 2023.
    y -= m <= 2;
    // Selects the 400-year era; subtracting 399 first makes the division round down for negative
    // years.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March: March 1 gives (0+2)/5 = 0, and January 1 gives
    // (153*10+2)/5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // Adds the year's days plus one leap day every 4 years, less one every 100; the 400-year rule
    // is already covered by the era.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves the origin so that 1970-01-01 maps to 0: with y=1969, era 4, yoe 369 and doy
    // 306, the sum is 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int>(doe) - 719468;
  };
  // tm_year counts from 1900 and tm_mon from 0. Subtracting the day number of 1899-12-30 turns the
  // value into that day count.
  return daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) - daysFromCivil(1899, 12, 30);
}

// ---------------------------------------------------------------------------------------------
// TIEMarkerList

int TIEMarkerList::AddMarker(uint8_t marker, const void* data, int dataLen) {
  // InsertMarker always adds exactly one entry and clamps the index to Count(), so Count()-1 is
  // the new segment's index.
  InsertMarker(Count(), marker, data, dataLen);
  return Count() - 1;
}

void TIEMarkerList::SetMarker(int index, uint8_t marker, const void* data, int dataLen) {
  // An out-of-range index is ignored without any signal; the list is left as it was.
  if (index < 0 || index >= Count()) return;
  // Same 16-bit limit as InsertMarker. A negative length becomes 0 and stores an empty payload.
  dataLen = std::clamp(dataLen, 0, 65535);
  fType[index] = marker;
  const auto* p = static_cast<const uint8_t*>(data);
  // A null data pointer stores an empty payload whatever the length.
  fData[index].assign(p, p + (p ? dataLen : 0));
}

void TIEMarkerList::InsertMarker(int index, uint8_t marker, const void* data, int dataLen) {
  // An out-of-range position is moved to the nearest end: -3 inserts at 0, and Count()+5 appends.
  index = std::clamp(index, 0, Count());
  // The segment length field is 16 bits; a longer payload cannot be written back.
  dataLen = std::clamp(dataLen, 0, 65535);
  const auto* p = static_cast<const uint8_t*>(data);
  // fType and fData are parallel vectors. Every insert and erase must touch both, or the code at
  // an index stops matching its payload.
  fType.insert(fType.begin() + index, marker);
  fData.insert(fData.begin() + index, std::vector<uint8_t>(p, p + (p ? dataLen : 0)));
}

void TIEMarkerList::Clear() {
  fType.clear();
  fData.clear();
}

void TIEMarkerList::ClearExcept(const std::vector<uint8_t>& keepTypes) {
  // Walks backwards so that deleting entry i does not shift entries not yet visited. An empty
  // keepTypes deletes every marker.
  for (int i = Count() - 1; i >= 0; --i)
    if (std::find(keepTypes.begin(), keepTypes.end(), fType[i]) == keepTypes.end()) DeleteMarker(i);
}

int TIEMarkerList::IndexOf(uint8_t marker) const {
  // Returns the first segment with that code, or -1 when none has it.
  for (int i = 0; i < Count(); ++i)
    if (fType[i] == marker) return i;
  return -1;
}

void TIEMarkerList::DeleteMarker(int index) {
  if (index < 0 || index >= Count()) return;
  fType.erase(fType.begin() + index);
  fData.erase(fData.begin() + index);
}

void TIEMarkerList::DeleteMarkerInstances(uint8_t markerType) {
  // Walks backwards for the same reason as ClearExcept, so adjacent duplicates are all removed.
  for (int i = Count() - 1; i >= 0; --i)
    if (fType[i] == markerType) DeleteMarker(i);
}

namespace {
void PutLE32(TStream& s, uint32_t v) {
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  s.WriteBuffer(b, 4);
}
uint32_t GetLE32(TStream& s) {
  uint8_t b[4];
  s.ReadBuffer(b, 4);
  // b[3] is widened to uint32_t before the 24-bit shift, so a top byte of 0x80 or more is not
  // shifted into the sign bit of an int.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}
}  // namespace

void TIEMarkerList::SaveToStream(TStream& stream) const {
  // The version byte is always 0. LoadFromStream reads it but does not check it.
  uint8_t version = 0;
  stream.WriteBuffer(&version, 1);
  PutLE32(stream, static_cast<uint32_t>(Count()));
  for (int i = 0; i < Count(); ++i) {
    stream.WriteBuffer(&fType[i], 1);
    PutLE32(stream, static_cast<uint32_t>(fData[i].size()));
    // An empty payload writes only its length, which LoadFromStream reads back as a zero-length
    // segment.
    if (!fData[i].empty()) stream.WriteBuffer(fData[i].data(), static_cast<int64_t>(fData[i].size()));
  }
}

void TIEMarkerList::LoadFromStream(TStream& stream) {
  // The old content is dropped first. If a read throws partway, the list keeps the segments read
  // before the failure.
  Clear();
  uint8_t version = 0;
  stream.ReadBuffer(&version, 1);
  uint32_t count = GetLE32(stream);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t type = 0;
    stream.ReadBuffer(&type, 1);
    uint32_t len = GetLE32(stream);
    // A damaged count must not make us allocate more than a segment can hold.
    if (len > 65535) throw EReadError("Marker list: segment too long");
    std::vector<uint8_t> data(len);
    if (len) stream.ReadBuffer(data.data(), len);
    fType.push_back(type);
    fData.push_back(std::move(data));
  }
}

// ---------------------------------------------------------------------------------------------
// TIEIPTCInfoList

int TIEIPTCInfoList::AddStringInfo(int record, int dataSet, const std::string& value) {
  // Never checks for an existing record/dataset pair, so repeated calls store duplicates; IndexOf
  // finds only the first.
  fItems.push_back(Item{record, dataSet, value});
  fUserChanged = true;
  return Count() - 1;
}

int TIEIPTCInfoList::IndexOf(int record, int dataSet) const {
  // Returns the first item matching both numbers, or -1.
  for (int i = 0; i < Count(); ++i)
    if (fItems[i].Record == record && fItems[i].DataSet == dataSet) return i;
  return -1;
}

void TIEIPTCInfoList::DeleteItem(int i) {
  if (i < 0 || i >= Count()) return;
  fItems.erase(fItems.begin() + i);
  fUserChanged = true;
}

void TIEIPTCInfoList::Clear() {
  // Unlike DeleteItem and AddStringInfo, Clear resets the changed flag, since an empty list is
  // treated as unchanged.
  fItems.clear();
  fUserChanged = false;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const uint8_t* data, int len) {
  // The load always starts from an empty, unchanged list, so a failed load leaves no stale items.
  fItems.clear();
  fUserChanged = false;
  if (!data || len <= 0) return false;
  const uint8_t* p = data;
  const uint8_t* end = data + len;
  // Inside Photoshop resources the IPTC block is resource 0x0404; find the first 0x1C tag either way.
  if (len >= 4 && std::memcmp(data, "8BIM", 4) == 0) {
    const uint8_t* q = data;
    // 12 bytes is the shortest header: 4 for the signature, 2 for the id, 2 for an empty name, and
    // 4 for the size.
    while (end - q >= 12 && std::memcmp(q, "8BIM", 4) == 0) {
      int id = (q[4] << 8) | q[5];
      int nameLen = q[6];
      // Examples: an empty name takes 2 bytes, a 3-character name 4, and a 4-character name 6.
      int nameField = (nameLen + 2) & ~1;  // Pascal string padded to even length, length byte included
      const uint8_t* sz = q + 6 + nameField;
      // Stops when the size field would run past the buffer.
      if (end - sz < 4) break;
      uint32_t size = (uint32_t(sz[0]) << 24) | (sz[1] << 16) | (sz[2] << 8) | sz[3];
      const uint8_t* body = sz + 4;
      // A declared size past the end stops the walk. p still points at "8BIM", which is not 0x1C,
      // so the load returns false.
      if (size > uint32_t(end - body)) break;
      // Only the first 0x0404 resource is parsed, and parsing is limited to its body.
      if (id == 0x0404) {
        p = body;
        end = body + size;
        break;
      }
      // Bodies are padded to even length: a size of 5 moves 6 bytes ahead.
      q = body + size + (size & 1);
    }
  }
  // Each dataset has a 5-byte header. Parsing ends at the first byte that is not 0x1C or at a
  // truncated header, and items read before that point are kept.
  while (end - p >= 5 && p[0] == 0x1C) {
    int record = p[1], dataSet = p[2];
    // Big-endian 16-bit length: bytes 01 2C give 300.
    int size = (p[3] << 8) | p[4];
    p += 5;
    if (size & 0x8000) break;  // extended lengths are not used for text datasets
    // A dataset whose length runs past the end stops parsing instead of reading beyond the buffer.
    if (size > end - p) break;
    fItems.push_back(Item{record, dataSet, std::string(reinterpret_cast<const char*>(p), size)});
    p += size;
  }
  // True only when at least one dataset was read, including from inside 8BIM resources.
  return !fItems.empty();
}

std::vector<uint8_t> TIEIPTCInfoList::SaveToStandardBuffer() const {
  std::vector<uint8_t> out;
  for (const Item& it : fItems) {
    // Data longer than 0x7FFF is cut to 32767 bytes, so the length's high bit stays clear;
    // LoadFromStandardBuffer stops at a length with that bit set.
    size_t n = std::min<size_t>(it.Data.size(), 0x7FFF);
    out.push_back(0x1C);
    // Only the low 8 bits of the record and dataset numbers are written: record 258 is stored as
    // 2.
    out.push_back(uint8_t(it.Record));
    out.push_back(uint8_t(it.DataSet));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
    out.insert(out.end(), it.Data.begin(), it.Data.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TIEICC

bool TIEICC::IsValid() const { return fRaw.size() >= 128 && std::memcmp(fRaw.data() + 36, "acsp", 4) == 0; }

// A null pointer or non-positive length leaves the profile empty. The applied flag is reset
// because the bytes changed.
void TIEICC::LoadFromBuffer(const void* data, int len) {
  const auto* p = static_cast<const uint8_t*>(data);
  fRaw.assign(p, p + (p && len > 0 ? len : 0));
  fApplied = false;
}

void TIEICC::Clear() {
  fRaw.clear();
  fApplied = false;
}

// ---------------------------------------------------------------------------------------------
// TIOParams

namespace {
// Copies the source bitmap's parameter record into the destination's, creating that record through
// IEBitmapParams. Nothing is copied when the source has no record.
void CopyBitmapParams(TIEBitmap& dest, const TIEBitmap& source) {
  TIEBitmap& src = const_cast<TIEBitmap&>(source);
  if (!src.IOParamsHolder()) return;
  IEBitmapParams(dest).Assign(*src.IOParamsHolder());
}
// Once: parameters are made on several threads at a time (the TIFF reader's JPEG tiles), and a
// pointer written by two threads at once is a data race even when both write the same value.
void InstallBitmapHook() {
  // The comma expression stores the hook and yields true. A function-local static is initialized
  // exactly once, even when first calls come from several threads at the same time.
  static const bool installed = (TIEBitmap::sCopyIOParams = &CopyBitmapParams, true);
  (void)installed;
}
}  // namespace

// All three constructors end in Init, so a new record is always at its reset values; they differ
// only in where SetDefaultParams finds the bitmap size.
TIOParams::TIOParams() { Init(); }
TIOParams::TIOParams(TIEIOBitmapSource ioBitmap) : fIOBitmap(std::move(ioBitmap)) { Init(); }
TIOParams::TIOParams(TIEBitmap* attachTo) : fBitmap(attachTo) { Init(); }
TIOParams::~TIOParams() = default;

void TIOParams::Init() {
  // A bitmap's parameters can only exist once some TIOParams was made, so this is early enough for
  // TIEBitmap::AssignEx to copy them.
  InstallBitmapHook();
  SetDefaultParams();
}

// The record is created on the first call and reused after that. The enabled flag is set on every
// call, even when the record already existed.
TIOParams& IEBitmapParams(TIEBitmap& bitmap) {
  auto& holder = bitmap.IOParamsHolder();
  // The record is attached to this bitmap, so its resets take the bitmap's size and keep its
  // resolution.
  if (!holder) holder = std::make_shared<TIOParams>(&bitmap);
  bitmap.SetParamsEnabled(true);
  return *holder;
}

void TIOParams::SetDefaultParams() {
#define IE_IOP_RESET(kind, type, name, def) f##name = def;
  // Each listed field gets its reset value now, so defaults taken from IOParamDefaults() and
  // TGA_Date (today) reflect the moment of the call.
  IE_IOPARAMS_FIELDS(IE_IOP_RESET)
#undef IE_IOP_RESET
  fImageIndex = 0;
  fImageCount = 0;
  try {
    // The attached bitmap comes first, then the I/O object's source. An exception from that source
    // gives a size of 0 instead of failing the reset.
    TIEBitmap* bmp = fBitmap ? fBitmap : (fIOBitmap ? fIOBitmap() : nullptr);
    fWidth = bmp ? bmp->Width() : 0;
    fHeight = bmp ? bmp->Height() : 0;
  } catch (...) {
    fWidth = fHeight = 0;
  }
  // A bitmap's own parameters keep the resolution it was given.
  if (!fBitmap) {
    fDpiX = IOParamDefaults().DefaultDpiX;
    fDpiY = IOParamDefaults().DefaultDpiY;
  }
  // Owned objects are emptied as well. The EXIF thumbnail is dropped, and EXIF_Bitmap() creates a
  // new empty one on demand.
  FreeColorMap();
  fJPEG_MarkerList.Clear();
  fIPTC_Info.Clear();
  fInputICCProfile.Clear();
  fOutputICCProfile.Clear();
  fDefaultICCProfile.Clear();
  fEXIF_Bitmap.reset();
}

void TIOParams::ResetInfo(TIEResetInfoItems items) {
  // 0x1FF sets bits 0 to 8, which are all nine groups, so ResetInfo() with no argument clears
  // everything.
  if (items == 0) items = 0x1FF;
  if (items & ieriAnnotations) fImagingAnnot.clear();
  if (items & ieriDICOM) {
    fDICOM_Tags.clear();
    // These match the field list's reset values, with the slope at 1 rather than 0.
    fDICOM_RescaleIntercept = 0;
    fDICOM_RescaleSlope = 1;
    fDICOM_WindowCenter = 0;
    fDICOM_WindowWidth = 0;
  }
  if (items & ieriEXIF) {
// The check runs once for each listed field, but only names starting with "EXIF_" are reset; for
// example EXIF_Orientation goes back to 1 and EXIF_XResolution to 0.
#define IE_IOP_RESET_EXIF(kind, type, name, def) \
  if (std::strncmp(#name, "EXIF_", 5) == 0) f##name = def;
    IE_IOPARAMS_FIELDS(IE_IOP_RESET_EXIF)
#undef IE_IOP_RESET_EXIF
    fEXIF_Bitmap.reset();
  }
  if (items & ieriICC) {
    fInputICCProfile.Clear();
    // Together with the marker group every marker goes, the profile's APP2 segments included.
    if (items & ieriJPEGMarkers) fJPEG_MarkerList.Clear();
  } else if (items & ieriJPEGMarkers) {
    // Without the profile group the APP2 (ICC) segments are the ones kept.
    fJPEG_MarkerList.ClearExcept({0xE2});
  }
  if (items & ieriIPTC) fIPTC_Info.Clear();
  if (items & ieriXMP) fXMP_Info.clear();
  if (items & ieriText) {
    fGIF_Comments.clear();
    fPNG_TextKeys.clear();
    fPNG_TextValues.clear();
    fPNG_Chunks.clear();
    fTIFF_DocumentName.clear();
    fTIFF_ImageDescription.clear();
    fTIFF_PageName.clear();
    fTGA_Descriptor.clear();
    fTGA_Author.clear();
    fTGA_ImageName.clear();
    fPXM_Comments.clear();
    // PS_Title goes back to its list reset value rather than to empty.
    fPS_Title = "No Title";
    fPDF_Title.clear();
    fPDF_Author.clear();
    fPDF_Subject.clear();
    fPDF_Keywords.clear();
    fPDF_Creator.clear();
    fPDF_Producer.clear();
    fRAW_Camera.clear();
    fWIC_CodecInfo.clear();
  }
  if (items & ieriPhotoshop) {
    fTIFF_PhotoshopImageResources.clear();
    fTIFF_PhotoshopImageSourceData.clear();
  }
}

void TIOParams::SetImageIndex(int v) {
  // Writes one value to five fields. Setting one format's index directly does not update
  // fImageIndex.
  fImageIndex = v;
  fTIFF_ImageIndex = v;
  fGIF_ImageIndex = v;
  fICO_ImageIndex = v;
  fCUR_ImageIndex = v;
}

void TIOParams::SetImageCount(int v) {
  // The same value goes to the TIFF and GIF counts and to both video frame counts.
  fImageCount = v;
  fTIFF_ImageCount = v;
  fGIF_ImageCount = v;
  fAVI_FrameCount = v;
  fMEDIAFILE_FrameCount = v;
}

// nearbyint rounds halves to even in the default rounding mode, as the stored files expect. A
// resolution a file declares beyond what an int holds (or infinite) is as meaningless as one below
// 2 and gets the same answer, the default, instead of an undefined conversion.
static int DpiFromResolution(double res) {
  // The negated comparison also catches NaN, since any comparison with NaN is false. Examples: 2.5
  // gives 2, 3.5 gives 4, and 1e12 gives 0, which UpdateDpi then replaces with the default.
  if (!(res < 2147483647.0)) return 0;
  return static_cast<int>(std::nearbyint(res));
}

void TIOParams::UpdateDpi(double xRes, double yRes) {
  bool newValue = false;
  // A value of -1 or less means "keep the current value", which is how the single-axis setters
  // leave the other axis alone.
  if (xRes > -1) {
    fDpiX = DpiFromResolution(xRes);
    newValue = true;
  }
  if (yRes > -1) {
    fDpiY = DpiFromResolution(yRes);
    newValue = true;
  }
  // Applied even when no new value was given, so a stored 0 or 1 is always replaced by the process
  // default.
  if (fDpiX < 2) fDpiX = IOParamDefaults().DefaultDpiX;
  if (fDpiY < 2) fDpiY = IOParamDefaults().DefaultDpiY;
  // Either new value updates both EXIF resolutions: UpdateDpi(72.5, -1) sets DpiX to 72,
  // EXIF_XResolution to 72, and EXIF_YResolution to the current DpiY.
  if (newValue || fEXIF_XResolution <= 0) fEXIF_XResolution = fDpiX;
  if (newValue || fEXIF_YResolution <= 0) fEXIF_YResolution = fDpiY;
}

void TIOParams::UpdateDpi(TIEDpiAction action) {
  // Resetting passes 0, which rounds to 0 and falls below 2, so both axes become the process
  // defaults. The other action only enforces the minimum and fills unset EXIF values.
  if (action == dpiResetToDefault)
    UpdateDpi(0, 0);
  else
    UpdateDpi(-1, -1);
}

// The setters go through UpdateDpi, so SetDpi(1) stores the default, not 1.
void TIOParams::SetDpiX(int v) { UpdateDpi(v, -1); }
void TIOParams::SetDpiY(int v) { UpdateDpi(-1, v); }
void TIOParams::SetDpi(int v) { UpdateDpi(v, v); }

void TIOParams::InitColorMap(int count, const TRGB* source) {
  // The old palette is always dropped. With count 0 or less, the map stays empty and its count is
  // 0.
  FreeColorMap();
  if (count <= 0) return;
  fColorMap.assign(static_cast<size_t>(count), TRGB{0, 0, 0});
  // Without a source every entry is black. With one, the source must hold count entries.
  if (source) std::copy(source, source + count, fColorMap.begin());
  fColorMapCount = count;
}

void TIOParams::FreeColorMap() {
  fColorMap.clear();
  fColorMapCount = 0;
}

TIEBitmap* TIOParams::EXIF_Bitmap() {
  // Created empty on first use, so calling this on a record without a thumbnail makes one.
  if (!fEXIF_Bitmap) fEXIF_Bitmap = std::make_unique<TIEBitmap>();
  return fEXIF_Bitmap.get();
}

void TIOParams::UpdateBitDepth(TIEPixelFormat pixelFormat, TIOFileType outputFileType) {
  struct Row {
    int bps, spp;
    TIOJPEGColorspace jpeg;
    TIOTIFFPhotometInterpret tiff;
    TIOJ2KColorSpace j2k;
  };
  bool known = true;
  Row r{};
  // Each known format fills one row: bits per sample, samples per pixel, and the JPEG, TIFF and
  // JPEG 2000 colour spaces.
  switch (pixelFormat) {
    case ie1g:
      r = {1, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO, ioJ2K_GRAYLEV};
      break;
    case ie8p:
      r = {8, 1, ioJPEG_YCbCr, ioTIFF_RGBPALETTE, ioJ2K_RGB};
      break;
    case ie8g:
      r = {8, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO, ioJ2K_GRAYLEV};
      break;
    case ie16g:
      r = {16, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO, ioJ2K_GRAYLEV};
      break;
    case ie24RGB:
      r = {8, 3, ioJPEG_YCbCr, ioTIFF_RGB, ioJ2K_RGB};
      break;
    case ie32f:
      r = {32, 1, ioJPEG_GRAYLEV, ioTIFF_BLACKISZERO, ioJ2K_GRAYLEV};
      break;
    case ieCMYK:
      r = {8, 4, ioJPEG_CMYK, ioTIFF_CMYK, ioJ2K_RGB};
      break;
    case ie48RGB:
      r = {16, 3, ioJPEG_YCbCr, ioTIFF_RGB, ioJ2K_RGB};
      break;
    case ieCIELab:
      r = {8, 3, ioJPEG_YCbCr, ioTIFF_CIELAB, ioJ2K_RGB};
      break;
    case ie32RGB:
      r = {8, 4, ioJPEG_YCbCr, ioTIFF_RGB, ioJ2K_RGB};
      break;
    default:
      // For an unknown format the depth fields keep their values, but the TIFF JPEG colour space
      // and the GIF/PCX cap below still apply.
      known = false;
  }
  if (known) {
    fBitsPerSample = r.bps;
    fSamplesPerPixel = r.spp;
    fJPEG_ColorSpace = r.jpeg;
    fTIFF_PhotometInterpret = r.tiff;
    fJ2000_ColorSpace = r.j2k;
    // Transparency is switched on for ie32RGB only; no other format switches it off.
    if (pixelFormat == ie32RGB) fBMP_HandleTransparency = true;
  }
  // The TIFF JPEG colour space always follows the JPEG one, even for an unknown format.
  fTIFF_JPEGColorSpace = fJPEG_ColorSpace;
  if (outputFileType == ftGIF || outputFileType == ftPCX) {
    // GIF and PCX are capped at 8 bits and 3 samples: ie48RGB goes from 16/3 to 8/3, and ieCMYK
    // from 8/4 to 8/3.
    fBitsPerSample = std::min(fBitsPerSample, 8);
    fSamplesPerPixel = std::min(fSamplesPerPixel, 3);
  }
}

void TIOParams::Assign(const TIOParams& source) {
  // Self-assignment returns at once. fBitmap and fIOBitmap are never copied, so a record stays
  // bound to its own owner.
  if (&source == this) return;
#define IE_IOP_COPY(kind, type, name, def) f##name = source.f##name;
  IE_IOPARAMS_FIELDS(IE_IOP_COPY)
#undef IE_IOP_COPY
  fWidth = source.fWidth;
  fHeight = source.fHeight;
  fImageIndex = source.fImageIndex;
  fImageCount = source.fImageCount;
  fDpiX = source.fDpiX;
  fDpiY = source.fDpiY;
  fColorMap = source.fColorMap;
  fColorMapCount = source.fColorMapCount;
  fJPEG_MarkerList = source.fJPEG_MarkerList;
  fIPTC_Info = source.fIPTC_Info;
  fInputICCProfile = source.fInputICCProfile;
  fOutputICCProfile = source.fOutputICCProfile;
  fDefaultICCProfile = source.fDefaultICCProfile;
  if (source.fEXIF_Bitmap) {
    // Each copy gets a bitmap of its own, so two records never share a thumbnail through the
    // unique_ptr.
    fEXIF_Bitmap = std::make_unique<TIEBitmap>();
    fEXIF_Bitmap->AssignEx(source.fEXIF_Bitmap.get(), false);
  } else {
    fEXIF_Bitmap.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Access by name

namespace {

// Only the specializations below are defined; using EnumNames with any other type fails to
// compile.
template <typename E>
struct EnumNames;
// Entry i is the text of ordinal i, so each list must follow its enumeration's ordinals 0, 1, 2 …
// with no gaps.
#define IE_ENUM_NAMES(E, ...)                                       \
  template <>                                                       \
  struct EnumNames<E> {                                             \
    static std::vector<std::string> Get() { return {__VA_ARGS__}; } \
  };
IE_ENUM_NAMES(TIOBMPVersion, "ioBMP_BM", "ioBMP_BM3", "ioBMP_BMOS2V1", "ioBMP_BMOS2V2", "ioBMP_V3",
              "ioBMP_V4", "ioBMP_V5")
IE_ENUM_NAMES(TIOBMPCompression, "ioBMP_UNCOMPRESSED", "ioBMP_RLE")
IE_ENUM_NAMES(TIOPCXCompression, "ioPCX_UNCOMPRESSED", "ioPCX_RLE")
IE_ENUM_NAMES(TIOJPEGColorspace, "ioJPEG_RGB", "ioJPEG_GRAYLEV", "ioJPEG_YCbCr", "ioJPEG_CMYK",
              "ioJPEG_YCbCrK")
IE_ENUM_NAMES(TIOJPEGDctMethod, "ioJPEG_ISLOW", "ioJPEG_IFAST", "ioJPEG_FLOAT")
IE_ENUM_NAMES(TIOJPEGCromaSubsampling, "ioJPEG_MEDIUM", "ioJPEG_HIGH", "ioJPEG_NONE")
IE_ENUM_NAMES(TIOJPEGScale, "ioJPEG_AUTOCALC", "ioJPEG_FULLSIZE", "ioJPEG_HALF", "ioJPEG_QUARTER",
              "ioJPEG_EIGHTH")
IE_ENUM_NAMES(TIOPNGFilter, "ioPNG_FILTER_NONE", "ioPNG_FILTER_SUB", "ioPNG_FILTER_PAETH", "ioPNG_FILTER_UP",
              "ioPNG_FILTER_AVG", "ioPNG_FILTER_ALL")
IE_ENUM_NAMES(TIEGIFAction, "ioGIF_None", "ioGIF_DontRemove", "ioGIF_DrawBackground", "ioGIF_RestorePrev")
IE_ENUM_NAMES(TIOTIFFCompression, "ioTIFF_UNCOMPRESSED", "ioTIFF_CCITT1D", "ioTIFF_G3FAX1D", "ioTIFF_G3FAX2D",
              "ioTIFF_G4FAX", "ioTIFF_LZW", "ioTIFF_OLDJPEG", "ioTIFF_JPEG", "ioTIFF_PACKBITS", "ioTIFF_ZIP",
              "ioTIFF_DEFLATE", "ioTIFF_UNKNOWN")
IE_ENUM_NAMES(TIOTIFFPhotometInterpret, "ioTIFF_WHITEISZERO", "ioTIFF_BLACKISZERO", "ioTIFF_RGB",
              "ioTIFF_RGBPALETTE", "ioTIFF_TRANSPMASK", "ioTIFF_CMYK", "ioTIFF_YCBCR", "ioTIFF_CIELAB")
IE_ENUM_NAMES(TIOByteOrder, "ioBigEndian", "ioLittleEndian")
IE_ENUM_NAMES(TIOPXMFormat, "ioPXM_Auto", "ioPXM_PBM", "ioPXM_PGM", "ioPXM_PPM", "ioPXM_PAM")
IE_ENUM_NAMES(TIOJ2KColorSpace, "ioJ2K_GRAYLEV", "ioJ2K_RGB", "ioJ2K_YCC")
#undef IE_ENUM_NAMES

bool ParseInt(const std::string& s, long long& out) {
  // Rejected here because strtoll would accept "" as 0 with end already at the terminator.
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts "42", "0x2A" and "052" (octal). Leading blanks are skipped, trailing characters
  // are rejected, and ERANGE rejects overflow, which is why errno is cleared first.
  out = std::strtoll(s.c_str(), &end, 0);
  return errno == 0 && end && *end == 0;
}
bool ParseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // Only trailing text is rejected; errno is not checked, so out-of-range text is stored as
  // strtod's ±HUGE_VAL.
  out = std::strtod(s.c_str(), &end);
  return end && *end == 0;
}
bool ParseBool(const std::string& s, bool& out) {
  std::string l = s;
  // Case is ignored, so "TRUE", "Yes" and "OFF" are accepted; any other text fails.
  std::transform(l.begin(), l.end(), l.begin(), ::tolower);
  if (l == "true" || l == "1" || l == "yes" || l == "on") return out = true, true;
  if (l == "false" || l == "0" || l == "no" || l == "off") return out = false, true;
  return false;
}
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  // Empty text gives an empty list. Otherwise n separators give n+1 items: "a;" gives "a" and "",
  // and ";" gives two empty items.
  if (s.empty()) return out;
  std::string cur;
  for (char c : s) {
    if (c == ';') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}
std::string JoinList(const std::vector<std::string>& v) {
  std::string s;
  // The inverse of SplitList. An empty list and a list of one empty string both give "", and ""
  // splits back to an empty list.
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ";" : "") + v[i];
  return s;
}
std::string FormatDouble(double d) {
  std::ostringstream o;
  // 15 significant digits, so 2.2 prints as "2.2" rather than with binary noise.
  o.precision(15);
  o << d;
  return o.str();
}

// Text conversions per kind; each returns false for a value the kind does not accept.
bool FromText(const std::string& s, int& v) {
  long long n;
  // Values are parsed as 64-bit and then checked against the 32-bit range: "4294967296" parses but
  // is rejected.
  if (!ParseInt(s, n) || n < INT32_MIN || n > INT32_MAX) return false;
  v = static_cast<int>(n);
  return true;
}
bool FromText(const std::string& s, bool& v) { return ParseBool(s, v); }
bool FromText(const std::string& s, double& v) { return ParseDouble(s, v); }
bool FromText(const std::string& s, std::string& v) {
  v = s;
  return true;
}
bool FromText(const std::string& s, std::vector<std::string>& v) {
  v = SplitList(s);
  return true;
}
bool FromText(const std::string& s, std::vector<uint8_t>& v) {
  // Hex digits, two per byte.
  if (s.size() % 2) return false;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    long long n;
    if (!ParseInt("0x" + s.substr(i, 2), n)) return false;
    out.push_back(static_cast<uint8_t>(n));
  }
  v = std::move(out);
  return true;
}
bool FromText(const std::string& s, TRGB& v) {
  std::string h = s;
  // The '#' is optional, and exactly 6 hex digits are required: "#ff8000" becomes CreateRGB(0xff,
  // 0x80, 0x00).
  if (!h.empty() && h[0] == '#') h = h.substr(1);
  long long n;
  if (h.size() != 6 || !ParseInt("0x" + h, n)) return false;
  v = CreateRGB(uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n));
  return true;
}
template <typename E>
bool EnumFromText(const std::string& s, E& v) {
  auto names = EnumNames<E>::Get();
  // An exact, case-sensitive name match is tried first. Then an ordinal in range is accepted: for
  // TIOJPEGScale, "2" gives ioJPEG_HALF, while "5" and "-1" are rejected.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return v = static_cast<E>(i), true;
  long long n;
  if (ParseInt(s, n) && n >= 0 && n < static_cast<long long>(names.size()))
    return v = static_cast<E>(n), true;
  return false;
}

std::string ToText(int v) { return std::to_string(v); }
std::string ToText(bool v) { return v ? "true" : "false"; }
std::string ToText(double v) { return FormatDouble(v); }
std::string ToText(const std::string& v) { return v; }
std::string ToText(const std::vector<std::string>& v) { return JoinList(v); }
std::string ToText(const std::vector<uint8_t>& v) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    // Lowercase, two digits per byte, so the output parses back through the hex FromText.
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}
std::string ToText(const TRGB& v) {
  // 8 bytes hold '#', six digits and the terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", v.r, v.g, v.b);
  return buf;
}
template <typename E>
std::string EnumToText(E v) {
  auto names = EnumNames<E>::Get();
  int i = static_cast<int>(v);
  // An ordinal outside the name list is printed as its number.
  return (i >= 0 && i < static_cast<int>(names.size())) ? names[i] : std::to_string(i);
}

template <typename T>
bool AnyFromText(const std::string& s, T& v) {
  // The branch is chosen at compile time: enumerations use their name tables, and every other type
  // must have a FromText overload.
  if constexpr (std::is_enum_v<T>)
    return EnumFromText(s, v);
  else
    return FromText(s, v);
}
template <typename T>
std::string AnyToText(const T& v) {
  if constexpr (std::is_enum_v<T>)
    return EnumToText(v);
  else
    return ToText(v);
}

struct Accessor {
  // One entry per name: its descriptor, a setter that returns false on text it cannot convert, and
  // a getter that formats the current value.
  TIOParamFieldInfo info;
  std::function<bool(TIOParams&, const std::string&)> set;
  std::function<std::string(const TIOParams&)> get;
};

template <typename T>
std::vector<std::string> NamesOf() {
  if constexpr (std::is_enum_v<T>)
    return EnumNames<T>::Get();
  else
    return {};
}

const std::vector<Accessor>& Accessors() {
  // Built once on first use. The order is the six hand-written INT entries, then "Dpi", then each
  // list field in declaration order; IOParamsFields reports this same order.
  static const std::vector<Accessor> list = [] {
    std::vector<Accessor> v;
    // Used for the fields whose setters do more than store. The setter is called through the
    // member-function pointer only after the text converted.
    auto plainInt = [&](const char* name, int (TIOParams::*get)() const, void (TIOParams::*set)(int)) {
      v.push_back(Accessor{TIOParamFieldInfo{name, "INT", {}},
                           [set](TIOParams& p, const std::string& s) {
                             int n;
                             if (!FromText(s, n)) return false;
                             (p.*set)(n);
                             return true;
                           },
                           [get](const TIOParams& p) { return ToText((p.*get)()); }});
    };
    plainInt("Width", &TIOParams::Width, &TIOParams::SetWidth);
    plainInt("Height", &TIOParams::Height, &TIOParams::SetHeight);
    plainInt("ImageIndex", &TIOParams::ImageIndex, &TIOParams::SetImageIndex);
    plainInt("ImageCount", &TIOParams::ImageCount, &TIOParams::SetImageCount);
    plainInt("DpiX", &TIOParams::DpiX, &TIOParams::SetDpiX);
    plainInt("DpiY", &TIOParams::DpiY, &TIOParams::SetDpiY);
    // Setting "Dpi" writes both axes, but reading it reports DpiX alone.
    v.push_back(Accessor{TIOParamFieldInfo{"Dpi", "INT", {}},
                         [](TIOParams& p, const std::string& s) {
                           int n;
                           if (!FromText(s, n)) return false;
                           p.SetDpi(n);
                           return true;
                         },
                         [](const TIOParams& p) { return ToText(p.DpiX()); }});
// #name and #kind turn the list entry into its name and kind text. val starts value-initialized,
// and Set##name is called only once the conversion succeeded.
#define IE_IOP_ACCESSOR(kind, type, name, def)                           \
  v.push_back(Accessor{TIOParamFieldInfo{#name, #kind, NamesOf<type>()}, \
                       [](TIOParams& p, const std::string& s) {          \
                         type val{};                                     \
                         if (!AnyFromText(s, val)) return false;         \
                         p.Set##name(val);                               \
                         return true;                                    \
                       },                                                \
                       [](const TIOParams& p) -> std::string { return AnyToText(p.name()); }});
    IE_IOPARAMS_FIELDS(IE_IOP_ACCESSOR)
#undef IE_IOP_ACCESSOR
    return v;
  }();
  return list;
}

const Accessor* FindAccessor(const std::string& name) {
  // A linear scan. The exact pass runs first, so an exact name is chosen over a different entry
  // that matches only without case.
  for (const Accessor& a : Accessors())
    if (a.info.Name == name) return &a;
  // Names are matched exactly first, then without regard to case, so "bmp_version" works too.
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
  };
  for (const Accessor& a : Accessors())
    if (lower(a.info.Name) == lower(name)) return &a;
  return nullptr;
}

}  // namespace

const std::vector<TIOParamFieldInfo>& IOParamsFields() {
  static const std::vector<TIOParamFieldInfo> infos = [] {
    std::vector<TIOParamFieldInfo> v;
    // A copy of each accessor's descriptor, built once, so the listing and the setter agree on
    // names and order.
    for (const Accessor& a : Accessors()) v.push_back(a.info);
    return v;
  }();
  return infos;
}

bool IOParamsSetByName(TIOParams& params, const std::string& name, const std::string& value,
                       std::string* error) {
  // On any failure the record is unchanged, because the setter runs only after the text converted;
  // error may be null.
  const Accessor* a = FindAccessor(name);
  if (!a) {
    if (error) *error = "unknown parameter \"" + name + "\"";
    return false;
  }
  if (!a->set(params, value)) {
    if (error) {
      *error = "invalid value \"" + value + "\" for " + a->info.Name;
      // For enumerations the message lists every accepted name, for example each TIOJPEGScale name
      // after a bad JPEG_Scale value.
      if (!a->info.EnumNames.empty()) {
        *error += " (one of:";
        for (const auto& n : a->info.EnumNames) *error += " " + n;
        *error += ")";
      }
    }
    return false;
  }
  return true;
}

bool IOParamsGetByName(const TIOParams& params, const std::string& name, std::string& value) {
  const Accessor* a = FindAccessor(name);
  // An unknown name leaves value unchanged.
  if (!a) return false;
  value = a->get(params);
  return true;
}
