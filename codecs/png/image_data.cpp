/*
 * Turns raw PNG rows into the filtered, zlib-compressed image data of a PNG and writes it to a
 * stream. A TPngImageDataWriter is built with the row size, height, pixel size and filter mask,
 * and AddRow is then called once per row, top to bottom. Each row is filtered against the previous
 * unfiltered row kept in fPrev, and the filter byte plus the result are appended to one buffer.
 * Finish compresses that buffer in one call, frees it, and writes it as IDAT chunks followed by
 * IEND.
 */
#include "codecs/png/image_data.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/iedeflate.h"

namespace {

// The loops below are written so that the compiler can turn them into vector code (no branches,
// no dependence from one output byte to the next): filtering only reads unfiltered bytes.

void FilterSub(const uint8_t* __restrict row, size_t len, int bpp, uint8_t* __restrict out) {
  // The first bpp bytes have no left neighbour and are copied as they are, and min keeps a row
  // shorter than one pixel in bounds. With bpp 3, out[3] is row[3] - row[0].
  const size_t b = std::min(static_cast<size_t>(bpp), len);
  for (size_t i = 0; i < b; ++i) out[i] = row[i];
  for (size_t i = b; i < len; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - b]);
}

void FilterUp(const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t len,
              uint8_t* __restrict out) {
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
}

void FilterAvg(const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t len, int bpp,
               uint8_t* __restrict out) {
  const size_t b = std::min(static_cast<size_t>(bpp), len);
  // Left counts as zero in the first pixel, so only half the byte above is subtracted. The sum in
  // the next loop is done in int, so 255 + 255 does not wrap before the halving.
  for (size_t i = 0; i < b; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
  for (size_t i = b; i < len; ++i) out[i] = static_cast<uint8_t>(row[i] - ((row[i - b] + prev[i]) >> 1));
}

void FilterPaeth(const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t len, int bpp,
                 uint8_t* __restrict out) {
  const size_t b = std::min(static_cast<size_t>(bpp), len);
  // Left and upper-left are zero in the first pixel, where the predictor is the byte above.
  for (size_t i = 0; i < b; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
  for (size_t i = b; i < len; ++i) {
    const int a = row[i - b], up = prev[i], c = prev[i - b];
    const int pa = std::abs(up - c), pb = std::abs(a - c), pc = std::abs(a + up - 2 * c);
    // Ties go to left, then above, then upper-left. For example, a=10, up=20 and c=15 give pa=5,
    // pb=5 and pc=0, so pred is c, which is 15.
    const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? up : c);
    out[i] = static_cast<uint8_t>(row[i] - pred);
  }
}

// The sum of the bytes read as signed values, in absolute value: libpng's measure of how well a
// filtered row will compress.
uint64_t AbsoluteSum(const uint8_t* v, size_t len) {
  uint64_t sum = 0;
  for (size_t i = 0; i < len; ++i) {
    // Bytes are read as signed, so 0xFF scores 1 and 0x80 scores 128: small differences in either
    // direction score low.
    const int s = static_cast<int8_t>(v[i]);
    sum += static_cast<unsigned>(s < 0 ? -s : s);
  }
  return sum;
}

constexpr size_t kIdatChunk = 256u << 10;

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One chunk: length, type, data, CRC of type and data.
bool WriteChunk(TStream& stream, const char type[4], const uint8_t* data, size_t len) {
  uint8_t head[8], tail[4];
  PutBE32(head, static_cast<uint32_t>(len));
  std::memcpy(head + 4, type, 4);
  // The CRC covers the four type bytes and then the data, but never the length.
  uint32_t crc = IECrc32(0, head + 4, 4);
  if (len) crc = IECrc32(crc, data, len);
  PutBE32(tail, crc);
  const auto n = static_cast<int64_t>(len);
  // The short-circuit stops after the first short write, and a zero-length chunk writes no data
  // bytes.
  return stream.Write(head, 8) == 8 && (n == 0 || stream.Write(data, n) == n) && stream.Write(tail, 4) == 4;
}

}  // namespace

void IEPngFilterRow(int type, const uint8_t* row, const uint8_t* prev, size_t len, int bpp, uint8_t* out) {
  switch (type) {
    case 1:
      FilterSub(row, len, bpp, out);
      break;
    case 2:
      FilterUp(row, prev, len, out);
      break;
    case 3:
      FilterAvg(row, prev, len, bpp, out);
      break;
    case 4:
      FilterPaeth(row, prev, len, bpp, out);
      break;
    default:
      std::memcpy(out, row, len);
      break;
  }
}

TPngImageDataWriter::TPngImageDataWriter(size_t rowBytes, int height, int bpp, int filterMask)
    : fRowBytes(rowBytes), fBpp(std::max(1, bpp)), fFilterMask(filterMask), fPrev(rowBytes, 0) {
  // One filter byte plus one row is reserved for each row, and a negative height reserves nothing.
  // fPrev starts all zero, standing for the row above the first.
  fFiltered.reserve((rowBytes + 1) * static_cast<size_t>(std::max(0, height)));
}

int TPngImageDataWriter::ChooseFilter(const uint8_t* row, const uint8_t* prev) {
  static const int kBits[5] = {iepngFilterNone, iepngFilterSub, iepngFilterUp, iepngFilterAvg,
                               iepngFilterPaeth};
  int best = -1;
  uint64_t bestSum = 0;
  for (int t = 0; t < 5; ++t) {
    if (!(fFilterMask & kBits[t])) continue;
    const uint8_t* filtered = row;
    if (t != 0) {
      fTrial[t].resize(fRowBytes);
      IEPngFilterRow(t, row, prev, fRowBytes, fBpp, fTrial[t].data());
      filtered = fTrial[t].data();
    }
    const uint64_t sum = AbsoluteSum(filtered, fRowBytes);
    // A strict less-than keeps the earlier filter on a tie, so None beats Sub when their sums are
    // equal.
    if (best < 0 || sum < bestSum) {
      best = t;
      bestSum = sum;
    }
  }
  // When the mask holds none of the five bits, the row is written unfiltered.
  return best < 0 ? 0 : best;
}

void TPngImageDataWriter::AddRow(const uint8_t* row) {
  const int single = fFilterMask == iepngFilterSub     ? 1
                     : fFilterMask == iepngFilterUp    ? 2
                     : fFilterMask == iepngFilterAvg   ? 3
                     : fFilterMask == iepngFilterPaeth ? 4
                                                       : 0;
  // Two or more bits set means the adaptive choice. For example, 0x30 & 0x2F is 0x20, which is
  // non-zero, while the single bit 0x20 & 0x1F is zero.
  const bool adaptive = (fFilterMask & (fFilterMask - 1)) != 0;
  const size_t at = fFiltered.size();
  fFiltered.resize(at + 1 + fRowBytes);
  uint8_t* out = fFiltered.data() + at;
  if (adaptive) {
    const int type = ChooseFilter(row, fPrev.data());
    out[0] = static_cast<uint8_t>(type);
    if (type == 0)
      std::memcpy(out + 1, row, fRowBytes);
    else
      std::memcpy(out + 1, fTrial[type].data(), fRowBytes);
  } else {
    out[0] = static_cast<uint8_t>(single);
    IEPngFilterRow(single, row, fPrev.data(), fRowBytes, fBpp, out + 1);
  }
  // The unfiltered row becomes the next row's prev. With None alone, prev is never read, so it is
  // not kept.
  if (single != 0 || adaptive) std::memcpy(fPrev.data(), row, fRowBytes);
}

bool TPngImageDataWriter::Finish(TStream& stream, int level,
                                 const std::function<bool(double written)>& keepGoing) {
  std::vector<uint8_t> packed;
  if (!TIEDeflater(std::clamp(level, 0, 9)).CompressZlib(fFiltered.data(), fFiltered.size(), packed))
    return false;
  // Swapping with an empty vector releases the filtered rows' memory before the writing starts.
  std::vector<uint8_t>().swap(fFiltered);
  for (size_t at = 0; at < packed.size(); at += kIdatChunk) {
    // keepGoing is given the share already written. For 600 KiB of compressed data it is asked at
    // 0, about 0.43 and about 0.85, never at 1.
    if (keepGoing && !keepGoing(static_cast<double>(at) / static_cast<double>(packed.size()))) return false;
    if (!WriteChunk(stream, "IDAT", packed.data() + at, std::min(kIdatChunk, packed.size() - at)))
      return false;
  }
  // IEND is written only after every IDAT chunk went out whole.
  return WriteChunk(stream, "IEND", nullptr, 0);
}
