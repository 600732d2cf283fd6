#pragma once
// The one check every reader makes before it allocates a picture whose size a file declared: a
// corrupt or hostile header must not make us allocate gigabytes for a file of a few bytes.
#include <cstdint>

#include "platform/ieglobalsettings.h"

// Pictures up to this many pixels are allowed whatever the remaining bytes say, so that truncated
// files still load partly (their rows are simply read short).
constexpr int64_t kIEDecodeAlwaysAllowedPixels = int64_t(1) << 22;

// True when a picture of width x height may be allocated: both sides positive, the pixel count
// within IEGlobalSettings().MaxDecodePixels (0 = no limit), and, for pictures above
// kIEDecodeAlwaysAllowedPixels, the bytes that remain in the stream able to describe it at the
// densest the format allows (maxPixelsPerByte; 0 or less skips this test).
inline bool IEDecodeSizeAllowed(int64_t width, int64_t height, int64_t bytesRemaining,
                                double maxPixelsPerByte) {
  if (width <= 0 || height <= 0) return false;
  if (width > INT32_MAX || height > INT32_MAX) return false;
  const int64_t pixels = width * height;
  const int64_t limit = IEGlobalSettings().MaxDecodePixels;
  if (limit > 0 && pixels > limit) return false;
  if (pixels <= kIEDecodeAlwaysAllowedPixels || maxPixelsPerByte <= 0) return true;
  if (bytesRemaining < 0) bytesRemaining = 0;
  return static_cast<double>(pixels) <= static_cast<double>(bytesRemaining) * maxPixelsPerByte;
}
