// EXIF blocks: parsing them into the EXIF fields of TIOParams and building them back, on top of
// the TIFF directory reader and writer. The EXIF of a TIFF page uses the same field readers.
//
// The GPS directory is kept whole in EXIF_GPSData, as a small little-endian TIFF structure whose
// first directory holds the GPS tags, so that no GPS tag is lost on a round trip; the position is
// also given as EXIF_GPSLatitude, EXIF_GPSLongitude and EXIF_GPSAltitude, and a builder writes
// changed values of those three over the stored ones.
#include "codecs/exif/exif.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "codecs/jpeg/pixel_coder.h"
#include "codecs/tiff/exif_tags.h"
#include "codecs/tiff/tiff_codec.h"

namespace {

enum : uint16_t {
  EXIFTAG_EXPOSURETIME = 33434,
  EXIFTAG_FNUMBER = 33437,
  EXIFTAG_ISOSPEEDRATINGS = 34855,
  EXIFTAG_EXIFVERSION = 36864,
  EXIFTAG_DATETIMEORIGINAL = 36867,
  EXIFTAG_FOCALLENGTH = 37386,
  EXIFTAG_COLORSPACE = 40961,
  EXIFTAG_PIXELXDIMENSION = 40962,
  EXIFTAG_PIXELYDIMENSION = 40963,
  INTEROPTAG_INDEX = 1,
  INTEROPTAG_VERSION = 2,
  GPSTAG_VERSIONID = 0,
  GPSTAG_LATITUDEREF = 1,
  GPSTAG_LATITUDE = 2,
  GPSTAG_LONGITUDEREF = 3,
  GPSTAG_LONGITUDE = 4,
  GPSTAG_ALTITUDEREF = 5,
  GPSTAG_ALTITUDE = 6,
};

// EXIF blocks live in 64 KB JPEG segments; nothing in one is larger.
constexpr uint64_t kMaxExifValue = 1u << 20;

// The value bytes of an entry in little-endian order.
bool EntryBytesLE(TIETIFFIFDReader& r, const TIETIFFEntry& e, std::vector<uint8_t>& out) {
  if (!r.ReadRawData(e.Tag, out, kMaxExifValue)) return false;
  if (r.LittleEndian()) return true;
  int sz = IETIFFTypeSize(e.Type);
  if (e.Type == ttRATIONAL || e.Type == ttSRATIONAL) sz = 4;  // two 32-bit halves
  if (sz > 1)
    for (size_t i = 0; i + sz <= out.size(); i += static_cast<size_t>(sz))
      std::reverse(out.begin() + i, out.begin() + i + sz);
  return true;
}

double DegreesOf(TIETIFFIFDReader& g, uint16_t tag) {
  const double d = g.ReadRational(tag, 0, 0), m = g.ReadRational(tag, 0, 1), s = g.ReadRational(tag, 0, 2);
  return d + m / 60 + s / 3600;
}

// The position the stored GPS directory says, for comparison with the fields.
struct GpsPosition {
  double Lat = 0, Lon = 0, Alt = 0;
};

GpsPosition PositionOf(TIETIFFIFDReader& g) {
  GpsPosition p;
  p.Lat = DegreesOf(g, GPSTAG_LATITUDE);
  if (g.ReadString(GPSTAG_LATITUDEREF) == "S") p.Lat = -p.Lat;
  p.Lon = DegreesOf(g, GPSTAG_LONGITUDE);
  if (g.ReadString(GPSTAG_LONGITUDEREF) == "W") p.Lon = -p.Lon;
  p.Alt = g.ReadRational(GPSTAG_ALTITUDE, 0);
  if (g.ReadInteger(GPSTAG_ALTITUDEREF, 0) == 1) p.Alt = -p.Alt;
  return p;
}

// Degrees as three rationals: whole degrees, whole minutes, seconds to 1/1000.
void PutDegrees(TIETIFFIFDWriter& w, uint16_t tag, double deg) {
  // Degrees read from a file can exceed what a rational's whole part holds (or be NaN); they are
  // clamped instead of converted out of range.
  deg = std::isnan(deg) ? 0.0 : std::min(std::fabs(deg), 4294967295.0);
  double d = std::floor(deg), mm = (deg - d) * 60, m = std::floor(mm), s = (mm - m) * 60;
  uint32_t v[6] = {static_cast<uint32_t>(d),
                   1,
                   static_cast<uint32_t>(m),
                   1,
                   static_cast<uint32_t>(std::llround(s * 1000)),
                   1000};
  w.AddRationals(tag, v, 3);
}

bool Near(double a, double b) { return std::fabs(a - b) < 1e-7; }

}  // namespace

void IEReadExifFields(TIETIFFIFDReader& main, TIETIFFIFDReader* exif, TIETIFFIFDReader* gps,
                      TIETIFFIFDReader* interop, TIOParams& p) {
  auto str = [](TIETIFFIFDReader& r, uint16_t tag, void (TIOParams::*set)(const std::string&),
                TIOParams& pp) {
    if (r.HasTag(tag)) (pp.*set)(r.ReadString(tag));
  };
  str(main, TIFFTAG_IMAGEDESCRIPTION, &TIOParams::SetEXIF_ImageDescription, p);
  str(main, TIFFTAG_MAKE, &TIOParams::SetEXIF_Make, p);
  str(main, TIFFTAG_MODEL, &TIOParams::SetEXIF_Model, p);
  str(main, TIFFTAG_SOFTWARE, &TIOParams::SetEXIF_Software, p);
  str(main, TIFFTAG_DATETIME, &TIOParams::SetEXIF_DateTime, p);
  str(main, TIFFTAG_ARTIST, &TIOParams::SetEXIF_Artist, p);
  str(main, TIFFTAG_COPYRIGHT, &TIOParams::SetEXIF_Copyright, p);
  if (main.HasTag(TIFFTAG_ORIENTATION)) {
    const int64_t o = main.ReadInteger(TIFFTAG_ORIENTATION, 1);
    p.SetEXIF_Orientation(o >= 1 && o <= 8 ? static_cast<int>(o) : 1);
  }
  if (main.HasTag(TIFFTAG_XRESOLUTION)) p.SetEXIF_XResolution(main.ReadRational(TIFFTAG_XRESOLUTION, 0));
  if (main.HasTag(TIFFTAG_YRESOLUTION)) p.SetEXIF_YResolution(main.ReadRational(TIFFTAG_YRESOLUTION, 0));
  if (main.HasTag(TIFFTAG_RESOLUTIONUNIT))
    p.SetEXIF_ResolutionUnit(static_cast<int>(main.ReadInteger(TIFFTAG_RESOLUTIONUNIT, 2)));

  if (exif) {
    TIETIFFIFDReader& e = *exif;
    if (e.HasTag(EXIFTAG_EXPOSURETIME)) p.SetEXIF_ExposureTime(e.ReadRational(EXIFTAG_EXPOSURETIME, -1));
    if (e.HasTag(EXIFTAG_FNUMBER)) p.SetEXIF_FNumber(e.ReadRational(EXIFTAG_FNUMBER, -1));
    if (e.HasTag(EXIFTAG_ISOSPEEDRATINGS))
      p.SetEXIF_ISOSpeedRatings(static_cast<int>(e.ReadInteger(EXIFTAG_ISOSPEEDRATINGS, 0)));
    str(e, EXIFTAG_DATETIMEORIGINAL, &TIOParams::SetEXIF_DateTimeOriginal, p);
    if (e.HasTag(EXIFTAG_FOCALLENGTH)) p.SetEXIF_FocalLength(e.ReadRational(EXIFTAG_FOCALLENGTH, -1));
    if (e.HasTag(EXIFTAG_COLORSPACE))
      p.SetEXIF_ColorSpace(static_cast<int>(e.ReadInteger(EXIFTAG_COLORSPACE, -1)));
    if (e.HasTag(EXIFTAG_PIXELXDIMENSION))
      p.SetEXIF_ExifImageWidth(
          static_cast<int>(std::clamp<int64_t>(e.ReadInteger(EXIFTAG_PIXELXDIMENSION, 0), 0, INT32_MAX)));
    if (e.HasTag(EXIFTAG_PIXELYDIMENSION))
      p.SetEXIF_ExifImageHeight(
          static_cast<int>(std::clamp<int64_t>(e.ReadInteger(EXIFTAG_PIXELYDIMENSION, 0), 0, INT32_MAX)));
  }
  if (interop) {
    str(*interop, INTEROPTAG_INDEX, &TIOParams::SetEXIF_InteropIndex, p);
    std::vector<uint8_t> v;
    if (interop->ReadRawData(INTEROPTAG_VERSION, v, 16))
      p.SetEXIF_InteropVersion(std::string(v.begin(), std::find(v.begin(), v.end(), uint8_t{0})));
  }
  if (gps) {
    // The whole directory, re-written little-endian so that the block stands on its own.
    TIETIFFIFDWriter w;
    std::vector<uint8_t> bytes;
    for (const TIETIFFEntry& en : gps->Entries()) {
      if (en.Count > kMaxExifValue || !EntryBytesLE(*gps, en, bytes)) continue;
      w.AddRaw(en.Tag, en.Type, static_cast<uint32_t>(en.Count), bytes);
    }
    if (!w.Empty()) {
      TMemoryStream ms;
      const uint8_t hdr[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
      ms.WriteBuffer(hdr, 8);
      w.Write(ms, 0);
      p.SetEXIF_GPSData(ms.Data());
      const GpsPosition pos = PositionOf(*gps);
      p.SetEXIF_GPSLatitude(pos.Lat);
      p.SetEXIF_GPSLongitude(pos.Lon);
      p.SetEXIF_GPSAltitude(pos.Alt);
    }
  }
}

void IEBuildExifDirectories(const TIOParams& p, TIETIFFIFDWriter& main, bool withImageTags,
                            TIEExifDirectories& d) {
  auto str = [&](uint16_t tag, const std::string& s) {
    if (!s.empty()) main.AddASCII(tag, s);
  };
  if (withImageTags) {
    str(TIFFTAG_IMAGEDESCRIPTION, p.EXIF_ImageDescription());
    main.AddShort(TIFFTAG_ORIENTATION, static_cast<uint16_t>(std::clamp(p.EXIF_Orientation(), 1, 8)));
    const double xr = p.EXIF_XResolution() > 0 ? p.EXIF_XResolution() : p.DpiX();
    const double yr = p.EXIF_YResolution() > 0 ? p.EXIF_YResolution() : p.DpiY();
    main.AddRational(TIFFTAG_XRESOLUTION, xr);
    main.AddRational(TIFFTAG_YRESOLUTION, yr);
    main.AddShort(TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(p.EXIF_ResolutionUnit() == 3 ? 3 : 2));
  }
  str(TIFFTAG_MAKE, p.EXIF_Make());
  str(TIFFTAG_MODEL, p.EXIF_Model());
  str(TIFFTAG_SOFTWARE, p.EXIF_Software());
  str(TIFFTAG_DATETIME, p.EXIF_DateTime());
  str(TIFFTAG_ARTIST, p.EXIF_Artist());
  str(TIFFTAG_COPYRIGHT, p.EXIF_Copyright());

  TIETIFFIFDWriter& e = d.Exif;
  // A stored block keeps the version it declares.
  if (!e.Has(EXIFTAG_EXIFVERSION)) e.AddBytes(EXIFTAG_EXIFVERSION, ttUNDEFINED, "0230", 4);
  if (p.EXIF_ExposureTime() > 0) e.AddRational(EXIFTAG_EXPOSURETIME, p.EXIF_ExposureTime());
  if (p.EXIF_FNumber() > 0) e.AddRational(EXIFTAG_FNUMBER, p.EXIF_FNumber());
  if (p.EXIF_ISOSpeedRatings() > 0)
    e.AddShort(EXIFTAG_ISOSPEEDRATINGS, static_cast<uint16_t>(std::min(p.EXIF_ISOSpeedRatings(), 65535)));
  if (!p.EXIF_DateTimeOriginal().empty()) e.AddASCII(EXIFTAG_DATETIMEORIGINAL, p.EXIF_DateTimeOriginal());
  if (p.EXIF_FocalLength() > 0) e.AddRational(EXIFTAG_FOCALLENGTH, p.EXIF_FocalLength());
  if (p.EXIF_ColorSpace() >= 0) e.AddShort(EXIFTAG_COLORSPACE, static_cast<uint16_t>(p.EXIF_ColorSpace()));
  if (p.EXIF_ExifImageWidth() > 0)
    e.AddLong(EXIFTAG_PIXELXDIMENSION, static_cast<uint32_t>(p.EXIF_ExifImageWidth()));
  if (p.EXIF_ExifImageHeight() > 0)
    e.AddLong(EXIFTAG_PIXELYDIMENSION, static_cast<uint32_t>(p.EXIF_ExifImageHeight()));

  if (!p.EXIF_InteropIndex().empty()) d.Interop.AddASCII(INTEROPTAG_INDEX, p.EXIF_InteropIndex());
  if (!p.EXIF_InteropVersion().empty()) {
    std::string v = p.EXIF_InteropVersion();
    v.resize(4, '0');
    d.Interop.AddBytes(INTEROPTAG_VERSION, ttUNDEFINED, v.data(), 4);
  }

  // GPS: the stored directory, with the position written over it when the fields were changed.
  TIETIFFIFDWriter& g = d.Gps;
  GpsPosition stored;
  const auto& blob = p.EXIF_GPSData();
  if (!blob.empty()) {
    TMemoryStream ms(blob.data(), static_cast<int64_t>(blob.size()));
    TIETIFFHeader h;
    if (IETIFFReadHeader(ms, 0, h)) {
      TIETIFFIFDReader r(ms, 0, h);
      if (r.ReadIFD(h.FirstIFD)) {
        std::vector<uint8_t> bytes;
        for (const TIETIFFEntry& en : r.Entries())
          if (en.Count <= kMaxExifValue && EntryBytesLE(r, en, bytes))
            g.AddRaw(en.Tag, en.Type, static_cast<uint32_t>(en.Count), bytes);
        stored = PositionOf(r);
      }
    }
  }
  const bool hasPos = p.EXIF_GPSLatitude() != 0 || p.EXIF_GPSLongitude() != 0 || p.EXIF_GPSAltitude() != 0;
  if (!Near(stored.Lat, p.EXIF_GPSLatitude()) || !Near(stored.Lon, p.EXIF_GPSLongitude()) ||
      (g.Empty() && hasPos)) {
    const uint8_t ver[4] = {2, 3, 0, 0};
    if (!g.Has(GPSTAG_VERSIONID)) g.AddBytes(GPSTAG_VERSIONID, ttBYTE, ver, 4);
    g.AddASCII(GPSTAG_LATITUDEREF, p.EXIF_GPSLatitude() < 0 ? "S" : "N");
    PutDegrees(g, GPSTAG_LATITUDE, p.EXIF_GPSLatitude());
    g.AddASCII(GPSTAG_LONGITUDEREF, p.EXIF_GPSLongitude() < 0 ? "W" : "E");
    PutDegrees(g, GPSTAG_LONGITUDE, p.EXIF_GPSLongitude());
  }
  if (!Near(stored.Alt, p.EXIF_GPSAltitude())) {
    const uint8_t ref = p.EXIF_GPSAltitude() < 0 ? 1 : 0;
    g.AddBytes(GPSTAG_ALTITUDEREF, ttBYTE, &ref, 1);
    g.AddRational(GPSTAG_ALTITUDE, std::fabs(p.EXIF_GPSAltitude()));
  }
}

void IEWriteExifDirectories(TStream& stream, int64_t base, TIEExifDirectories& d, TIETIFFIFDWriter& main) {
  if (!d.Interop.Empty()) {
    const uint32_t off = d.Interop.Write(stream, base);
    d.Exif.AddLong(TIFFTAG_INTEROPIFD, off);
  }
  const uint32_t exifOff = d.Exif.Write(stream, base);
  main.AddLong(TIFFTAG_EXIFIFD, exifOff);
  if (!d.Gps.Empty()) main.AddLong(TIFFTAG_GPSIFD, d.Gps.Write(stream, base));
}

bool IEParseExifBlock(const uint8_t* data, size_t len, TIOParams& params) {
  if (!data || len < 8) return false;
  TMemoryStream ms(data, static_cast<int64_t>(len));
  TIETIFFHeader h;
  if (!IETIFFReadHeader(ms, 0, h)) return false;

  // The directory is read into a scratch record so that the caller's size and format fields stay
  // what its own file says; only the EXIF fields are taken over.
  TIOParams tmp;
  tmp.SetGetMetaData(true);
  tmp.SetTIFF_ImageIndex(0);
  bool aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  int numi = 0;
  {
    TTIFFReaderContext ctx;
    ms.SetPosition(0);
    ctx.ReadStream(nullptr, ms, &h, true, false, true, true, nullptr, true, pr, tmp, numi);
  }
  if (numi < 1 || !tmp.EXIF_HasEXIFData()) return false;
  params.SetEXIF_HasEXIFData(true);
#define IE_COPY_EXIF(kind, type, name, def) \
  if (std::strncmp(#name, "EXIF_", 5) == 0) params.Set##name(tmp.name());
  IE_IOPARAMS_FIELDS(IE_COPY_EXIF)
#undef IE_COPY_EXIF

  // The second directory holds the thumbnail.
  params.FreeEXIF_Bitmap();
  if (numi >= 2) {
    TIOParams tp;
    tp.SetTIFF_ImageIndex(1);
    tp.SetGetMetaData(false);
    bool thumbAbort = false;
    TProgressRec tpr;
    tpr.Aborting = &thumbAbort;
    auto thumb = std::make_unique<TIEBitmap>();
    thumb->SetLocation(ieMemory);
    TTIFFReaderContext ctx;
    ms.SetPosition(0);
    int n = 0;
    ctx.ReadStream(thumb.get(), ms, &h, true, true, true, true, nullptr, false, tpr, tp, n);
    if (!thumbAbort && !thumb->IsEmpty()) {
      const int o = params.EXIF_Orientation();
      if (o >= 2 && o <= 8) IETIFFApplyOrientation(*thumb, o);
      params.EXIF_Bitmap()->Assign(thumb.get());
    }
  }
  return true;
}

namespace {

// Copies every entry of a stored directory into a writer (little-endian), except the tags given:
// the pointers to other directories, which are written anew.
void CopyStoredEntries(TIETIFFIFDReader& r, TIETIFFIFDWriter& w, std::initializer_list<uint16_t> skip) {
  std::vector<uint8_t> bytes;
  for (const TIETIFFEntry& en : r.Entries()) {
    if (std::find(skip.begin(), skip.end(), en.Tag) != skip.end()) continue;
    if (en.Count > kMaxExifValue || !EntryBytesLE(r, en, bytes)) continue;
    w.AddRaw(en.Tag, en.Type, static_cast<uint32_t>(en.Count), bytes);
  }
}

// A rational tag of a stored block: a field rewritten from its double value would come out as
// another fraction, so an unchanged value keeps the stored bytes.
struct StoredRational {
  bool inExif = false;
  uint16_t tag = 0;
  double value = 0;
  std::vector<uint8_t> bytes;
};

void KeepStoredRationals(TIETIFFIFDReader& r, bool inExif, std::initializer_list<uint16_t> tags,
                         std::vector<StoredRational>& out) {
  for (uint16_t tag : tags) {
    const TIETIFFEntry* e = nullptr;
    for (const TIETIFFEntry& en : r.Entries())
      if (en.Tag == tag && en.Type == ttRATIONAL && en.Count == 1) e = &en;
    StoredRational s;
    if (!e || !EntryBytesLE(r, *e, s.bytes)) continue;
    s.inExif = inExif;
    s.tag = tag;
    s.value = r.ReadRational(tag, 0);
    out.push_back(std::move(s));
  }
}

// The directories of a stored block (main, EXIF and interoperability) as the starting point of a
// rebuilt one, so that tags without a field of their own (MakerNote, Flash, WhiteBalance, ...)
// survive a save. The thumbnail directory and GPS are rebuilt from their own fields.
void StartFromStoredBlock(const uint8_t* base, size_t baseLen, TIETIFFIFDWriter& main,
                          TIEExifDirectories& dirs, std::vector<StoredRational>& rationals) {
  if (!base || baseLen < 8) return;
  TMemoryStream ms(base, static_cast<int64_t>(baseLen));
  TIETIFFHeader h;
  if (!IETIFFReadHeader(ms, 0, h)) return;
  TIETIFFIFDReader ifd0(ms, 0, h);
  if (!ifd0.ReadIFD(h.FirstIFD)) return;
  CopyStoredEntries(ifd0, main, {TIFFTAG_EXIFIFD, TIFFTAG_GPSIFD, TIFFTAG_INTEROPIFD, TIFFTAG_SUBIFD});
  KeepStoredRationals(ifd0, false, {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION}, rationals);
  const int64_t exifOff = ifd0.ReadInteger(TIFFTAG_EXIFIFD, 0);
  if (exifOff <= 0) return;
  TIETIFFIFDReader exif(ms, 0, h);
  if (!exif.ReadIFD(static_cast<uint64_t>(exifOff))) return;
  CopyStoredEntries(exif, dirs.Exif, {TIFFTAG_INTEROPIFD, TIFFTAG_GPSIFD, TIFFTAG_EXIFIFD});
  KeepStoredRationals(exif, true, {EXIFTAG_EXPOSURETIME, EXIFTAG_FNUMBER, EXIFTAG_FOCALLENGTH}, rationals);
  const int64_t interopOff = exif.ReadInteger(TIFFTAG_INTEROPIFD, 0);
  if (interopOff <= 0) return;
  TIETIFFIFDReader interop(ms, 0, h);
  if (interop.ReadIFD(static_cast<uint64_t>(interopOff))) CopyStoredEntries(interop, dirs.Interop, {});
}

}  // namespace

bool IEBuildExifBlock(const TIOParams& params, std::vector<uint8_t>& block) {
  return IEBuildExifBlock(params, block, nullptr, 0);
}

bool IEBuildExifBlock(const TIOParams& params, std::vector<uint8_t>& block, const uint8_t* base,
                      size_t baseLen) {
  block.clear();
  TMemoryStream ms;
  const uint8_t hdr[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  ms.WriteBuffer(hdr, 8);
  TIETIFFIFDWriter main;
  TIEExifDirectories dirs;
  std::vector<StoredRational> rationals;
  StartFromStoredBlock(base, baseLen, main, dirs, rationals);
  IEBuildExifDirectories(params, main, true, dirs);
  // Rational fields whose value did not change keep the fraction the block stored.
  for (const StoredRational& s : rationals) {
    double now = 0;
    switch (s.tag) {
      case TIFFTAG_XRESOLUTION:
        now = params.EXIF_XResolution() > 0 ? params.EXIF_XResolution() : params.DpiX();
        break;
      case TIFFTAG_YRESOLUTION:
        now = params.EXIF_YResolution() > 0 ? params.EXIF_YResolution() : params.DpiY();
        break;
      case EXIFTAG_EXPOSURETIME:
        now = params.EXIF_ExposureTime();
        break;
      case EXIFTAG_FNUMBER:
        now = params.EXIF_FNumber();
        break;
      case EXIFTAG_FOCALLENGTH:
        now = params.EXIF_FocalLength();
        break;
    }
    if (std::fabs(now - s.value) <= 1e-9 * std::max(1.0, std::fabs(s.value)))
      (s.inExif ? dirs.Exif : main).AddRaw(s.tag, ttRATIONAL, 1, s.bytes);
  }
  IEWriteExifDirectories(ms, 0, dirs, main);

  // The thumbnail goes into a second directory as a JPEG stream, when the whole block still fits
  // into one JPEG segment.
  uint32_t ifd1 = 0;
  if (TIEBitmap* t = params.EXIF_BitmapOpt();
      t && !t->IsEmpty() && t->Width() <= 1024 && t->Height() <= 1024) {
    TMemoryStream jpg;
    TIOParams jp;
    jp.SetJPEG_Quality(80);
    bool aborted = false;
    TProgressRec pr;
    pr.Aborting = &aborted;
    TIEBitmap copy;
    copy.Assign(t);
    try {
      EncodeJpegStream(jpg, &copy, jp, pr);
    } catch (const std::exception&) {
      aborted = true;
    }
    if (!aborted && ms.Size() + jpg.Size() + 200 < 65000) {
      if (ms.Position() & 1) ms.WriteBuffer("", 1);
      const uint32_t jpgOff = static_cast<uint32_t>(ms.Position());
      ms.WriteBuffer(jpg.Memory(), jpg.Size());
      TIETIFFIFDWriter w1;
      w1.AddShort(TIFFTAG_COMPRESSION, COMPRESSION_OJPEG);
      w1.AddRational(TIFFTAG_XRESOLUTION, 72);
      w1.AddRational(TIFFTAG_YRESOLUTION, 72);
      w1.AddShort(TIFFTAG_RESOLUTIONUNIT, 2);
      w1.AddLong(TIFFTAG_JPEGIFOFFSET, jpgOff);
      w1.AddLong(TIFFTAG_JPEGIFBYTECOUNT, static_cast<uint32_t>(jpg.Size()));
      ifd1 = w1.Write(ms, 0);
    }
  }
  const uint32_t ifd0 = main.Write(ms, 0, ifd1);
  ms.SetPosition(4);
  const uint8_t off[4] = {uint8_t(ifd0), uint8_t(ifd0 >> 8), uint8_t(ifd0 >> 16), uint8_t(ifd0 >> 24)};
  ms.WriteBuffer(off, 4);
  block = ms.Data();
  return true;
}
