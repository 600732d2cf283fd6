#pragma once
// The image data of a non-interlaced PNG without libpng's row machinery: the rows are filtered here
// (one filter type for every row, or the adaptive choice per row), the filtered rows are compressed
// whole through libdeflate, and the zlib stream goes out in IDAT chunks, followed by IEND. libpng
// still writes the signature and every chunk before the image data.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/iestreams.h"

// libpng's filter selection bits, as png_set_filter takes them.
enum : int {
  iepngFilterNone = 0x08,
  iepngFilterSub = 0x10,
  iepngFilterUp = 0x20,
  iepngFilterAvg = 0x40,
  iepngFilterPaeth = 0x80,
};

// Filters row (len bytes; prev is the unfiltered row above, all zeros for the first row) with PNG
// filter type 0..4 into out. bpp: bytes per complete pixel, at least 1.
void IEPngFilterRow(int type, const uint8_t* row, const uint8_t* prev, size_t len, int bpp, uint8_t* out);

class TPngImageDataWriter {
 public:
  // rowBytes: a row's bytes without its filter byte; bpp: bytes per complete pixel (at least 1);
  // filterMask: one filter bit for that filter on every row, more for the adaptive choice (the
  // filter whose output has the smallest sum of absolute values, as libpng chooses).
  TPngImageDataWriter(size_t rowBytes, int height, int bpp, int filterMask);

  // The next row, top to bottom, as the file holds it (samples in file order).
  void AddRow(const uint8_t* row);
  // Compresses the rows at zlib level 0..9 and writes the IDAT chunks and IEND. False when the
  // stream took fewer bytes than given, or when keepGoing (asked before each chunk with the part of
  // the data written so far, 0..1) answers false: a slow stream must not make a save uncancellable.
  bool Finish(TStream& stream, int level, const std::function<bool(double written)>& keepGoing = nullptr);

 private:
  int ChooseFilter(const uint8_t* row, const uint8_t* prev);

  size_t fRowBytes;
  int fBpp;
  int fFilterMask;
  std::vector<uint8_t> fFiltered;  // filter byte and filtered row, row after row
  std::vector<uint8_t> fPrev;      // the previous unfiltered row
  std::vector<uint8_t> fTrial[5];  // each filter's output for the adaptive choice
};
