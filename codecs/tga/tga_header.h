#pragma once
// The Targa file header (18 bytes, little endian), the version 2 footer and the parts of its
// extension area this codec keeps (author, comments, date, key colour, aspect ratio, gamma and
// the meaning of the alpha bits).
#include <cstdint>
#include <string>

struct TTgaHeader {
  static constexpr int kSize = 18;
  uint8_t IdLength = 0;
  uint8_t ColorMapType = 0;
  uint8_t ImageType = 0;  // 1 mapped, 2 true colour, 3 grey; +8 run-length coded
  uint16_t MapFirst = 0;
  uint16_t MapLength = 0;
  uint8_t MapEntryBits = 0;
  uint16_t XOrigin = 0;
  uint16_t YOrigin = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint8_t PixelBits = 0;
  uint8_t Descriptor = 0;  // bits 0..3 alpha bits, bit 4 right to left, bit 5 top to bottom

  void Parse(const uint8_t* b);
  void Store(uint8_t* b) const;
  bool Rle() const { return ImageType >= 9; }
  int BaseType() const { return ImageType & 7; }
  int AlphaBits() const { return Descriptor & 15; }
  bool TopToBottom() const { return (Descriptor & 0x20) != 0; }
  bool RightToLeft() const { return (Descriptor & 0x10) != 0; }
  int BytesPerPixel() const { return (PixelBits + 7) / 8; }
  int64_t MapBytes() const { return int64_t(MapLength) * ((MapEntryBits + 7) / 8); }
  // Empty when the header describes a picture this codec reads, else why not.
  std::string Check() const;
};

struct TTgaExtension {
  static constexpr int kSize = 495;
  std::string Author;
  std::string Comments;
  double Date = 0;  // days since 1899-12-30, 0 when the file has none
  uint8_t KeyB = 0, KeyG = 0, KeyR = 0;
  double AspectRatio = 0;   // 0 when not given
  double Gamma = 0;         // 0 when not given
  int AttributesType = -1;  // 0 no alpha, 1 and 2 undefined, 3 alpha, 4 premultiplied alpha

  void Parse(const uint8_t* b);
  void Store(uint8_t* b) const;
};

// The 26-byte footer of a version 2 file: "TRUEVISION-XFILE.\0" after two offsets.
constexpr int kTgaFooterSize = 26;
// The extension area's offset when the footer is valid, else 0.
uint32_t TgaExtensionOffset(const uint8_t* footer);
void StoreTgaFooter(uint8_t* footer, uint32_t extensionOffset);

// Calendar conversions of the date-time value (days since 1899-12-30).
double TgaDateValue(int year, int month, int day, int hour, int minute, int second);
void TgaDateParts(double value, int& year, int& month, int& day, int& hour, int& minute, int& second);
