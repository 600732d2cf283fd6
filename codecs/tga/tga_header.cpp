/*
 * Converts the 18-byte Targa header and the 495-byte extension area between little-endian bytes
 * and fields, checks whether a header describes a readable picture, and reads or writes the
 * 26-byte footer that gives the extension's offset. Each Parse and Store pair uses the same byte
 * offsets, so storing a parsed block gives the same fields back. Extension dates are turned into a
 * count of days since 1899-12-30 and back through TgaDateValue and TgaDateParts, which rest on the
 * two calendar helpers and kDaysTo1970. Callers must pass buffers of at least the matching kSize
 * bytes.
 */
#include "codecs/tga/tga_header.h"

#include <cmath>
#include <cstring>

namespace {

uint16_t LE16(const uint8_t* b) { return uint16_t(b[0] | (b[1] << 8)); }
uint32_t LE32(const uint8_t* b) {
  return uint32_t(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
}
void Put16(uint8_t* b, uint16_t v) {
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
}

// Stops at the first NUL or after n bytes, so a field that fills all n bytes with no NUL comes
// back whole.
std::string Text(const uint8_t* b, size_t n) {
  size_t len = 0;
  while (len < n && b[len]) ++len;
  return std::string(reinterpret_cast<const char*>(b), len);
}
// Copies at most n-1 bytes, so the field always keeps a closing NUL and longer strings are cut; n
// must be at least 1.
void PutText(uint8_t* b, size_t n, const std::string& s) {
  std::memset(b, 0, n);
  std::memcpy(b, s.data(), std::min(n - 1, s.size()));
}

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the end of the year. Example: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306,
  // doe=135080, and 584388+135080-719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years, so each era is one full 400-year cycle.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
// Undoes DaysFromCivil; z=0 gives 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2));
}
constexpr int64_t kDaysTo1970 = 25569;  // from 1899-12-30

}  // namespace

void TTgaHeader::Parse(const uint8_t* b) {
  IdLength = b[0];
  ColorMapType = b[1];
  ImageType = b[2];
  MapFirst = LE16(b + 3);
  MapLength = LE16(b + 5);
  MapEntryBits = b[7];
  XOrigin = LE16(b + 8);
  YOrigin = LE16(b + 10);
  Width = LE16(b + 12);
  Height = LE16(b + 14);
  PixelBits = b[16];
  Descriptor = b[17];
}

void TTgaHeader::Store(uint8_t* b) const {
  b[0] = IdLength;
  b[1] = ColorMapType;
  b[2] = ImageType;
  Put16(b + 3, MapFirst);
  Put16(b + 5, MapLength);
  b[7] = MapEntryBits;
  Put16(b + 8, XOrigin);
  Put16(b + 10, YOrigin);
  Put16(b + 12, Width);
  Put16(b + 14, Height);
  b[16] = PixelBits;
  b[17] = Descriptor;
}

std::string TTgaHeader::Check() const {
  // ImageType is checked against the six known values first, so the switch only ever sees base
  // types 1, 2 and 3, and its default branch means grey.
  const int type = BaseType();
  if (ImageType != 1 && ImageType != 2 && ImageType != 3 && ImageType != 9 && ImageType != 10 &&
      ImageType != 11)
    return "image type " + std::to_string(ImageType) + " is not a Targa picture type this build reads";
  if (ColorMapType > 1) return "the colour-map type " + std::to_string(ColorMapType) + " is unknown";
  if (Width == 0 || Height == 0) return "the picture size is empty";
  if (ColorMapType == 1 && MapEntryBits != 15 && MapEntryBits != 16 && MapEntryBits != 24 &&
      MapEntryBits != 32)
    return "colour-map entries of " + std::to_string(MapEntryBits) + " bits are not supported";
  switch (type) {
    case 1:
      if (ColorMapType != 1) return "a colour-mapped picture without a colour map";
      if (PixelBits != 8)
        return "colour-mapped pictures with " + std::to_string(PixelBits) + "-bit indexes are not supported";
      break;
    case 2:
      if (PixelBits != 15 && PixelBits != 16 && PixelBits != 24 && PixelBits != 32)
        return "true-colour pixels of " + std::to_string(PixelBits) + " bits are not supported";
      break;
    default:
      if (PixelBits != 8 && PixelBits != 16)
        return "grey pixels of " + std::to_string(PixelBits) + " bits are not supported";
      break;
  }
  return "";
}

void TTgaExtension::Parse(const uint8_t* b) {
  Author = Text(b + 2, 41);
  Comments.clear();
  for (int i = 0; i < 4; ++i) {
    const std::string line = Text(b + 43 + 81 * i, 81);
    if (line.empty()) continue;
    if (!Comments.empty()) Comments += '\n';
    Comments += line;
  }
  // A bad month or day, or year 0, leaves Date at 0. Out-of-range time fields are wrapped with a
  // modulo instead, and day 31 of a 30-day month rolls over into the next month.
  const int month = LE16(b + 367), day = LE16(b + 369), year = LE16(b + 371);
  const int hour = LE16(b + 373), minute = LE16(b + 375), second = LE16(b + 377);
  Date = (month >= 1 && month <= 12 && day >= 1 && day <= 31 && year > 0)
             ? TgaDateValue(year, month, day, hour % 24, minute % 60, second % 60)
             : 0;
  KeyB = b[470];
  KeyG = b[471];
  KeyR = b[472];
  const int an = LE16(b + 474), ad = LE16(b + 476);
  // A zero denominator means the value is not given, so the field stays 0.
  AspectRatio = ad ? double(an) / ad : 0;
  const int gn = LE16(b + 478), gd = LE16(b + 480);
  Gamma = gd ? double(gn) / gd : 0;
  AttributesType = b[494];
}

void TTgaExtension::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  // The first two bytes hold the area's own size, 495.
  Put16(b, kSize);
  PutText(b + 2, 41, Author);
  size_t start = 0;
  // Splits Comments at newlines into at most four lines of up to 80 characters each; any later
  // lines are dropped.
  for (int i = 0; i < 4 && start <= Comments.size(); ++i) {
    size_t end = Comments.find('\n', start);
    if (end == std::string::npos) end = Comments.size();
    PutText(b + 43 + 81 * i, 81, Comments.substr(start, end - start));
    start = end + 1;
  }
  if (Date > 0) {
    int y, mo, d, h, mi, s;
    TgaDateParts(Date, y, mo, d, h, mi, s);
    Put16(b + 367, uint16_t(mo));
    Put16(b + 369, uint16_t(d));
    Put16(b + 371, uint16_t(y));
    Put16(b + 373, uint16_t(h));
    Put16(b + 375, uint16_t(mi));
    Put16(b + 377, uint16_t(s));
  }
  b[470] = KeyB;
  b[471] = KeyG;
  b[472] = KeyR;
  // Ratios as fractions over 1000.
  if (AspectRatio > 0 && AspectRatio < 65) {
    Put16(b + 474, uint16_t(std::lround(AspectRatio * 1000)));
    Put16(b + 476, 1000);
  }
  if (Gamma > 0 && Gamma < 10) {
    Put16(b + 478, uint16_t(std::lround(Gamma * 1000)));
    Put16(b + 480, 1000);
  }
  // -1 means unknown and is written as 0.
  b[494] = uint8_t(AttributesType < 0 ? 0 : AttributesType);
}

uint32_t TgaExtensionOffset(const uint8_t* footer) {
  // The literal has 17 characters and a closing NUL, so all 18 bytes are compared.
  if (std::memcmp(footer + 8, "TRUEVISION-XFILE.", 18) != 0) return 0;
  return LE32(footer);
}

void StoreTgaFooter(uint8_t* footer, uint32_t extensionOffset) {
  Put32(footer, extensionOffset);
  // The developer-directory offset is always written as 0.
  Put32(footer + 4, 0);
  std::memcpy(footer + 8, "TRUEVISION-XFILE.", 18);
}

double TgaDateValue(int year, int month, int day, int hour, int minute, int second) {
  // The time becomes a fraction of a day: 1970-01-01 12:00:00 gives 25569.5.
  return double(DaysFromCivil(year, month, day) + kDaysTo1970) +
         (hour * 3600 + minute * 60 + second) / 86400.0;
}

void TgaDateParts(double value, int& year, int& month, int& day, int& hour, int& minute, int& second) {
  const double whole = std::floor(value);
  CivilFromDays(int64_t(whole) - kDaysTo1970, year, month, day);
  // Rounding can reach a full 86400 seconds just before midnight; this is held at 23:59:59 so the
  // date does not change.
  int secs = int(std::lround((value - whole) * 86400));
  if (secs >= 86400) secs = 86399;
  hour = secs / 3600;
  minute = secs / 60 % 60;
  second = secs % 60;
}
