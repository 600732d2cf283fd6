#pragma once
// TIFF's LZW: codes of 9 to 12 bits, most significant bit first, Clear 256 and EndOfInformation 257,
// the code width growing one code before the table fills its current width (the "early change"
// every TIFF 6.0 reader expects). Strips written by pre-6.0 programs use the GIF-style variant
// (least significant bit first, no early change); IETIFFLZWIsOldStyle tells them apart.
#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes one strip into out[0..outLen). Returns the bytes written; decoding stops at
// EndOfInformation, at the end of the data, at a code that cannot be valid, or when out is full.
// Every string is copied from where it was first written in `out`, so the output must be the
// strip's whole decoded buffer.
size_t IETIFFLZWDecode(const uint8_t* data, size_t len, uint8_t* out, size_t outLen);

// True when the strip begins the way the old least-significant-bit-first coder began every strip.
bool IETIFFLZWIsOldStyle(const uint8_t* data, size_t len);

// Appends one coded strip (Clear, codes, EndOfInformation) to out.
void IETIFFLZWEncode(const uint8_t* in, size_t len, std::vector<uint8_t>& out);
