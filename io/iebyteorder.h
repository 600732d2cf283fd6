#pragma once
// Reading and writing little- and big-endian integers in byte buffers: the one home of the byte-order
// helpers that file headers, TIFF directories and format detection share.
#include <cstdint>

namespace iebyte {

inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LE64(const uint8_t* p) { return uint64_t(LE32(p)) | (uint64_t(LE32(p + 4)) << 32); }
inline uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t BE64(const uint8_t* p) { return (uint64_t(BE32(p)) << 32) | uint64_t(BE32(p + 4)); }

// In the byte order a file declares (TIFF "II" / "MM").
inline uint16_t Get16(const uint8_t* p, bool littleEndian) { return littleEndian ? LE16(p) : BE16(p); }
inline uint32_t Get32(const uint8_t* p, bool littleEndian) { return littleEndian ? LE32(p) : BE32(p); }
inline uint64_t Get64(const uint8_t* p, bool littleEndian) { return littleEndian ? LE64(p) : BE64(p); }

inline void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace iebyte
