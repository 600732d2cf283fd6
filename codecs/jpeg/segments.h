#pragma once
// The marker segments JPEG files carry, as the pixel coder (pixel_coder.cpp) and the file codec
// (jpeg_codec.cpp) both name and recognise them: marker codes, the ICC chunk layout, and the tests
// that tell an EXIF segment or an ICC chunk apart. Included by those two source files only.
#include <cstdint>
#include <cstring>
#include <vector>

#include "io/ieioparams.h"

inline constexpr uint8_t kM_APP0 = 0xE0;
inline constexpr uint8_t kM_APP1 = 0xE1;
inline constexpr uint8_t kM_APP2 = 0xE2;
inline constexpr uint8_t kM_APP13 = 0xED;
inline constexpr uint8_t kM_APP14 = 0xEE;
inline constexpr uint8_t kM_COM = 0xFE;

inline constexpr char kICCSignature[] = "ICC_PROFILE";  // with its zero: 12 bytes
inline constexpr int kICCHeaderLen = 14;                // signature, sequence number, chunk count
inline constexpr int kICCChunkData = 32000;

inline bool StartsWith(const uint8_t* data, int len, const char* text, int textLen) {
  return len >= textLen && std::memcmp(data, text, static_cast<size_t>(textLen)) == 0;
}

inline bool IsExifSegment(const TIEMarkerList& list, int i) {
  return list.MarkerType(i) == kM_APP1 && StartsWith(list.MarkerData(i), list.MarkerLength(i), "Exif", 4);
}

inline bool IsICCChunk(const TIEMarkerList& list, int i) {
  return list.MarkerType(i) == kM_APP2 && list.MarkerLength(i) > 13 &&
         std::memcmp(list.MarkerData(i), kICCSignature, 11) == 0;
}

inline void AddSegment(TIEMarkerList& list, uint8_t code, const std::vector<uint8_t>& payload) {
  list.AddMarker(code, payload.data(), static_cast<int>(payload.size()));
}
