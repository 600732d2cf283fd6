#pragma once
// The one process-wide settings object of the image subsystems. Every default is built in; nothing
// is read from files or the environment. The format registry and the I/O parameter defaults are
// process-wide too but live with the I/O subsystem (IEFileFormats(), IOParamDefaults()), since
// this layer cannot know their types.
#include <cstdint>
#include <string>

enum TIEImagingEngine { ieenAuto = 0, ieenNative, ieenDLL, ieenWIC, ieenLegacy, ieenNone };

struct TIEGlobalSettings {
  // Bitmap storage.
  int64_t DefMinFileSize = -1;     // above this size pixels live in a temporary file; -1 = automatic
  bool AutoLocateOnDisk = true;    // fall back to a temporary file when memory cannot be had
  bool AutoFragmentBitmap = true;  // try row fragments before the temporary file
  std::string TempPath;            // empty = $TMPDIR, else /tmp

  // Codec engines.
  TIEImagingEngine JPEGEngine = ieenAuto;
  TIEImagingEngine PNGEngine = ieenAuto;

  // Colour quantiser: -1 lets the quantiser choose.
  int ColorReductionAlgorithm = -1;
  int ColorReductionQuality = -1;

  // Save and load behaviour; all off in the channel editor.
  bool AutoSetBitDepth = false;
  bool AutoOptimizeOnSave = false;
  bool AutoAdjustDPI = false;

  // The most pixels a reader may allocate for one picture (0 = no limit). A declared size above it
  // fails the load before anything is allocated.
  int64_t MaxDecodePixels = int64_t(1) << 30;

  // Alpha below this counts as transparent where a writer has only one transparent entry (PNG).
  int DefaultAlphaThreshold = 225;

  // Keep decoded GIF frames for fast access to the next frame.
  bool GIFFrameCaching = true;

  // Shorter side of the preview picture a layer file carries; 0 or less stores none.
  int ThumbnailSize = 250;

  void Reset() { *this = TIEGlobalSettings(); }
};

TIEGlobalSettings& IEGlobalSettings();
