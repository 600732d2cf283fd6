#pragma once
// PackBits run-length coding as TIFF (and the Macintosh before it) uses it.
#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes into out[0..outLen) until the data or the output space ends. Returns the bytes written;
// the bytes of out past them may have been written too (runs are copied in whole blocks).
// A control byte n of 0..127 copies n + 1 bytes, -127..-1 repeats the next byte 1 - n times, -128
// is a no-op.
size_t IEPackBitsDecode(const uint8_t* data, size_t len, uint8_t* out, size_t outLen);

// Appends one row's coding to out; runs never reach past the row.
void IEPackBitsEncodeRow(const uint8_t* in, size_t len, std::vector<uint8_t>& out);
