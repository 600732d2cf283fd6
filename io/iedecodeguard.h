#pragma once
// The one check every reader makes before it allocates a picture whose size a file declared: a
// corrupt or hostile header must not make us allocate gigabytes for a file of a few bytes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "io/ieiotypes.h"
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

// Fails a load whose declared size IEDecodeSizeAllowed refused, saying which limit it broke.
// what names the picture ("the BMP", "page 2 of the TIFF").
inline void IEFailDecodeSize(TProgressRec& progress, const std::string& what, int64_t width, int64_t height,
                             int64_t bytesRemaining) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX)
    return progress.Fail(TIEFailureKind::Corrupt,
                         what + " declares an impossible size of " + size + " pixels");
  const int64_t limit = IEGlobalSettings().MaxDecodePixels;
  if (limit > 0 && width * height > limit)
    return progress.Fail(TIEFailureKind::OverBudget, what + " declares " + size +
                                                         " pixels, over the decode budget of " +
                                                         std::to_string(limit) + " pixels");
  progress.Fail(TIEFailureKind::OverBudget, what + " declares " + size + " pixels, more than its " +
                                                std::to_string(std::max<int64_t>(bytesRemaining, 0)) +
                                                " bytes of data can describe");
}
