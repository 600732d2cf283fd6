#pragma once
// Types shared by every image subsystem: pixel formats and their table, pixel records, channels,
// blend operations, resampling filters.
#include <cstdint>

#include "platform/ieexception.h"

enum TIEPixelFormat : uint8_t {
  ieNull = 0,
  ie1g = 1,
  ie8p = 2,
  ie8g = 3,
  ie16g = 4,
  ie24RGB = 5,
  ie32f = 6,
  ieCMYK = 7,
  ie48RGB = 8,
  ieCIELab = 9,
  ie32RGB = 10,
};
constexpr int kIEPixelFormatCount = 11;

// A set of pixel formats as a 16-bit mask, bit n standing for ordinal n; empty means any format.
using TIEPixelFormats = uint16_t;
constexpr TIEPixelFormats IEPixelFormatBit(TIEPixelFormat f) { return TIEPixelFormats(1u << f); }
template <typename... F>
constexpr TIEPixelFormats IEPixelFormatSet(F... f) {
  return TIEPixelFormats((0u | ... | (1u << f)));
}

struct TIEPixelFormatInfo {
  int BitsPerPixel;
  int Channels;
  const char* Name;
};
// The one table of bits per pixel and channels; nothing else hard-codes them.
constexpr TIEPixelFormatInfo kIEPixelFormatInfo[kIEPixelFormatCount] = {
    {0, 0, "ieNull"},   {1, 1, "ie1g"},      {8, 1, "ie8p"},     {8, 1, "ie8g"},
    {16, 1, "ie16g"},   {24, 3, "ie24RGB"},  {32, 1, "ie32f"},   {32, 4, "ieCMYK"},
    {48, 3, "ie48RGB"}, {24, 3, "ieCIELab"}, {32, 4, "ie32RGB"},
};
constexpr int IEBitsPerPixel(TIEPixelFormat f) { return kIEPixelFormatInfo[f].BitsPerPixel; }
constexpr int IEChannelsOf(TIEPixelFormat f) { return kIEPixelFormatInfo[f].Channels; }

#pragma pack(push, 1)
struct TRGB {  // layout of ie24RGB
  uint8_t b, g, r;
  bool operator==(const TRGB&) const = default;
};
struct TRGBA {  // layout of ie32RGB
  uint8_t b, g, r, a;
  bool operator==(const TRGBA&) const = default;
};
struct TRGB48 {  // layout of ie48RGB: red first, unlike TRGB
  uint16_t r, g, b;
  bool operator==(const TRGB48&) const = default;
};
struct TCMYK {
  uint8_t c, m, y, k;
  bool operator==(const TCMYK&) const = default;
};
struct TCIELab {
  uint8_t l;
  int8_t a, b;
  bool operator==(const TCIELab&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6 && sizeof(TCIELab) == 3);

// Colours as 32-bit values 0x00BBGGRR.
using TColor = int32_t;
constexpr TColor clNone = 0x1FFFFFFF;  // 536,870,911: "no colour"
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TRGB TColor2TRGB(TColor c) {
  return TRGB{uint8_t((c >> 16) & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t(c & 0xFF)};
}
constexpr TColor TRGB2TColor(TRGB c) { return TColor(c.r | (c.g << 8) | (c.b << 16)); }
constexpr TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }

enum TIEChannel : uint8_t { iecRed = 0, iecGreen = 1, iecBlue = 2 };

enum TIELocation : uint8_t { ieMemory = 0, ieFile = 1, ieTBitmap = 2 };
enum TIEBitmapOrigin : uint8_t { ieboBOTTOMLEFT = 0, ieboTOPLEFT = 1 };
enum TIEAlphaLocation : uint8_t { iaAlphaChannel = 0, iaRGBA = 1 };
enum TIEMemoryAllocator : uint8_t { iemaVCL = 0, iemaSystem = 1, iemaAuto = 2 };
enum TIEDitherMethod : uint8_t { ieThreshold = 0, ieOrdered = 1, ieFloydSteinberg = 2 };

// Per-pixel blend of a layer onto what lies below.
enum TIERenderOperation : uint8_t {
  ielNormal,
  ielAdd,
  ielSub,
  ielDiv,
  ielMul,
  ielOR,
  ielAND,
  ielXOR,
  ielMAX,
  ielMIN,
  ielAverage,
  ielScreen,
  ielNegation,
  ielExclusion,
  ielOverlay,
  ielHardLight,
  ielSoftLight,
  ielXFader,
  ielColorEdge,
  ielColorBurn,
  ielInverseColorDodge,
  ielInverseColorBurn,
  ielSoftDodge,
  ielSoftBurn,
  ielReflect,
  ielGlow,
  ielFreeze,
  ielEat,
  ielSubtractive,
  ielInterpolation,
  ielStamp,
  ielRed,
  ielGreen,
  ielBlue,
  ielHue,
  ielSaturation,
  ielColor,
  ielLuminosity,
  ielStereoBW,
  ielStereoColor,
  ielStereoColorDubois,
  ielStereoEven,
  ielStereoOdd,
  ielLuminosity2,
  ielStereoRedGreen,
};
constexpr int kIERenderOperationCount = 45;

// Resampling filters; rfNone is nearest neighbour.
enum TResampleFilter : uint8_t {
  rfNone = 0,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,
  rfBilinear,
  rfBicubic,
  rfProjectBW,
  rfProjectWB,
  rfWICNearestNeighbor,
  rfWICLinear,
  rfWICCubic,
  rfWICFant,
};

struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};
struct TPoint {
  int32_t X = 0, Y = 0;
  bool operator==(const TPoint&) const = default;
};
