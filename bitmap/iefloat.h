#pragma once
// Conversions from floating point to integers that are defined for every input. A C++ cast of NaN,
// or of a value outside the target's range, is undefined behaviour, and float pictures (TIFF float
// samples, 64-bit samples narrowed to float) can hold NaN, infinities and any magnitude. Here NaN
// gives 0 (or the end of the range nearest to 0), infinities and out-of-range values the nearest end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

// v truncated toward zero and clamped to lo..hi.
inline int64_t IEClampToRange(double v, int64_t lo, int64_t hi) {
  if (std::isnan(v)) return std::clamp<int64_t>(0, lo, hi);
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(v);
}

// A double narrowed to float: beyond float's range it becomes the infinity of its sign (the cast
// itself would be undefined there); NaN stays NaN.
inline float IEDoubleToFloat(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}
