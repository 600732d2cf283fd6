/*
 * Undoes and applies TIFF horizontal differencing in place on rows of `count` pixels with `spp`
 * interleaved samples, and undoes the floating-point predictor. Integer rows are treated as arrays
 * of 8-, 16- or 32-bit samples; any other depth is left untouched.
 */
#include "codecs/tiff/predictor.h"

#include <cstring>

namespace {
// Running sum per channel, each sample plus the one a pixel to its left, wrapping at the type's
// width: 8-bit samples 10, 5, 250 become 10, 15, 9.
template <typename T>
void Accumulate(T* p, int spp, size_t count) {
  size_t n = count * static_cast<size_t>(spp);
  for (size_t i = static_cast<size_t>(spp); i < n; ++i) p[i] = static_cast<T>(p[i] + p[i - spp]);
}
template <typename T>
void Difference(T* p, int spp, size_t count) {
  size_t n = count * static_cast<size_t>(spp);
  // Runs from the end so that p[i - spp] still holds its original value when it is subtracted.
  for (size_t i = n; i-- > static_cast<size_t>(spp);) p[i] = static_cast<T>(p[i] - p[i - spp]);
}
}  // namespace

void IEPredictorDecodeRow(uint8_t* row, int bitsPerSample, int spp, size_t count) {
  // A single pixel has no left neighbour, so the row is already its own decoding.
  if (count < 2 || spp <= 0) return;
  switch (bitsPerSample) {
    case 8:
      if (spp == 3) {
        // The common RGB case, with the three running sums kept in registers.
        uint8_t r = row[0], g = row[1], b = row[2];
        for (size_t i = 1; i < count; ++i) {
          uint8_t* p = row + i * 3;
          p[0] = r = static_cast<uint8_t>(r + p[0]);
          p[1] = g = static_cast<uint8_t>(g + p[1]);
          p[2] = b = static_cast<uint8_t>(b + p[2]);
        }
      } else {
        Accumulate(row, spp, count);
      }
      break;
    case 16:
      Accumulate(reinterpret_cast<uint16_t*>(row), spp, count);
      break;
    case 32:
      Accumulate(reinterpret_cast<uint32_t*>(row), spp, count);
      break;
    default:
      break;
  }
}

void IEPredictorEncodeRow(uint8_t* row, int bitsPerSample, int spp, size_t count) {
  if (count < 2 || spp <= 0) return;
  switch (bitsPerSample) {
    case 8:
      Difference(row, spp, count);
      break;
    case 16:
      Difference(reinterpret_cast<uint16_t*>(row), spp, count);
      break;
    case 32:
      Difference(reinterpret_cast<uint32_t*>(row), spp, count);
      break;
    default:
      break;
  }
}

// Sample s's four bytes sit at s, wc + s, 2wc + s and 3wc + s once the byte-wise running sum is
// undone. They are joined into one 32-bit value, most significant byte first.
void IEFloatPredictorDecodeRow(uint8_t* row, int spp, size_t count, uint8_t* scratch) {
  const size_t wc = count * static_cast<size_t>(spp);  // samples in the row
  const size_t bytes = wc * 4;
  // The bytes were differenced one after another with a stride of one pixel...
  for (size_t i = static_cast<size_t>(spp); i < bytes; ++i)
    row[i] = static_cast<uint8_t>(row[i] + row[i - spp]);
  // ...after being split into planes, most significant byte of every sample first.
  std::memcpy(scratch, row, bytes);
  for (size_t s = 0; s < wc; ++s) {
    uint32_t v = (uint32_t(scratch[s]) << 24) | (uint32_t(scratch[wc + s]) << 16) |
                 (uint32_t(scratch[2 * wc + s]) << 8) | uint32_t(scratch[3 * wc + s]);
    std::memcpy(row + s * 4, &v, 4);
  }
}
