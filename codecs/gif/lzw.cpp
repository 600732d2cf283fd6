#include "codecs/gif/lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxCodes = 4096;  // 12-bit codes
constexpr int kMaxWidth = 12;
// Slack after the gathered bytes so the bit reader can always load four bytes at once.
constexpr size_t kReadSlack = 8;

// Collects the compressed bytes of one image. Returns false when the code size byte is missing.
bool GatherCompressed(TStream& stream, bool raw, int& minCodeSize, std::vector<uint8_t>& data) {
  if (raw) {
    minCodeSize = 8;
    int64_t remain = stream.Size() - stream.Position();
    if (remain < 0) remain = 0;
    data.resize(size_t(remain) + kReadSlack);
    int64_t got = remain > 0 ? stream.Read(data.data(), remain) : 0;
    data.resize(size_t(std::max<int64_t>(got, 0)));
    return true;
  }
  uint8_t codeSize = 0;
  if (stream.Read(&codeSize, 1) != 1) return false;
  minCodeSize = codeSize;
  data.clear();
  data.reserve(1 << 16);
  uint8_t block[256];
  // A stream that ends inside the sub-blocks simply ends the data: the decoder makes what it can of it.
  for (;;) {
    uint8_t len = 0;
    if (stream.Read(&len, 1) != 1 || len == 0) break;
    int64_t got = stream.Read(block, len);
    if (got > 0) data.insert(data.end(), block, block + got);
    if (got != len) break;
  }
  return true;
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host; the GIF bit order is least-significant first
}

enum class DecodeResult { Done, Refused };

// Decodes the code stream into out (linear order). Every code's string is already in the output
// once: a dictionary entry is stored as the place and length of its first occurrence, so emitting
// a code is a copy from earlier output instead of a walk down its prefix chain.
DecodeResult DecodeCodes(const uint8_t* data, size_t size, int m, uint8_t* out, size_t outSize,
                         size_t& produced) {
  const uint32_t clearCode = 1u << m;
  const uint32_t endCode = clearCode + 1;
  const uint64_t totalBits = uint64_t(size) * 8;

  static thread_local uint32_t offset[kMaxCodes];
  static thread_local uint16_t length[kMaxCodes];
  static thread_local uint8_t firstByte[kMaxCodes];
  for (uint32_t c = 0; c < clearCode; ++c) {
    length[c] = 1;
    firstByte[c] = uint8_t(c);
  }

  int width = m + 1;
  uint32_t limit = 1u << width;
  uint32_t nextFree = endCode + 1;
  uint64_t bitPos = 0;
  size_t pos = 0;
  uint32_t prev = 0;
  size_t prevStart = 0;

  auto readCode = [&](uint32_t& code) -> bool {
    if (bitPos + uint64_t(width) > totalBits) return false;
    code = (Load32(data + (bitPos >> 3)) >> (bitPos & 7)) & ((1u << width) - 1);
    bitPos += uint64_t(width);
    return true;
  };
  auto resetTable = [&] {
    width = m + 1;
    limit = 1u << width;
    nextFree = endCode + 1;
  };
  auto put = [&](uint8_t byte) {
    if (pos < outSize) out[pos] = byte;
    ++pos;
  };

  // Whatever way the loop ends, the caller learns how much output it got.
  struct Report {
    size_t& produced;
    size_t& pos;
    size_t outSize;
    ~Report() { produced = std::min(pos, outSize); }
  } report{produced, pos, outSize};

  uint32_t code;
  if (!readCode(code)) return DecodeResult::Done;
  // Some writers omit the leading clear code: decode from the first bit as if one had been there.
  if (code != clearCode) bitPos = 0;
  resetTable();
  bool afterClear = true;

  while (readCode(code)) {
    if (code == clearCode) {
      resetTable();
      afterClear = true;
      continue;
    }
    if (afterClear) {
      if (code == endCode) {
        // An empty image is only believed when nothing follows it.
        return (bitPos + 7) / 8 < size ? DecodeResult::Refused : DecodeResult::Done;
      }
      uint8_t byte = code < clearCode ? uint8_t(code) : 0;
      prev = byte;
      prevStart = pos;
      put(byte);
      afterClear = false;
      continue;
    }
    if (code == endCode) break;

    const size_t start = pos;
    if (code < nextFree) {
      const uint32_t len = length[code];
      if (code < clearCode) {
        put(uint8_t(code));
      } else {
        if (pos < outSize) {
          size_t n = std::min<size_t>(len, outSize - pos);
          std::memcpy(out + pos, out + offset[code], n);
        }
        pos += len;
      }
    } else if (code == nextFree) {
      // The code being defined right now: the previous string followed by its own first byte.
      const uint32_t len = length[prev];
      if (pos < outSize) {
        size_t n = std::min<size_t>(len, outSize - pos);
        std::memcpy(out + pos, out + prevStart, n);
      }
      pos += len;
      put(firstByte[prev]);
    } else {
      return DecodeResult::Refused;
    }

    if (nextFree < kMaxCodes) {
      // The new entry is the previous string plus this string's first byte, which is exactly the
      // output that began at the previous string.
      offset[nextFree] = uint32_t(std::min<size_t>(prevStart, UINT32_MAX));
      length[nextFree] = uint16_t(std::min<uint32_t>(length[prev] + 1u, UINT16_MAX));
      firstByte[nextFree] = firstByte[prev];
      ++nextFree;
      if (nextFree == limit && width < kMaxWidth) {
        ++width;
        limit <<= 1;
      }
    }
    prev = code;
    prevStart = start;
  }
  return DecodeResult::Done;
}

// The encoder's output: codes packed least-significant bit first into a staging area whose size
// is a whole number of 254-byte packets, framed as sub-blocks when it fills and at the end.
class GifPacketWriter {
 public:
  static constexpr size_t kPacketSize = 254;
  static constexpr size_t kStage = kPacketSize * 256;
  static constexpr size_t kSlack = 16;  // room for the 4-byte stores that run past kStage

  explicit GifPacketWriter(TStream& stream) : fStream(stream), fRaw(kStage + kSlack), fFramed() {
    fFramed.reserve(kStage + kStage / kPacketSize + 2);
  }
  uint8_t* Begin() { return fRaw.data(); }
  uint8_t* Limit() { return fRaw.data() + kStage; }
  // Frames the full packets held below `end`, writes them, and moves the rest to the front.
  uint8_t* Drain(uint8_t* end, bool final) {
    const size_t have = size_t(end - fRaw.data());
    const size_t whole = final ? have : have - have % kPacketSize;
    fFramed.clear();
    for (size_t p = 0; p < whole; p += kPacketSize) {
      const size_t n = std::min(kPacketSize, whole - p);
      fFramed.push_back(uint8_t(n));
      fFramed.insert(fFramed.end(), fRaw.begin() + ptrdiff_t(p), fRaw.begin() + ptrdiff_t(p + n));
    }
    if (final) fFramed.push_back(0);  // terminating zero-length block
    if (fOk && !fFramed.empty())
      fOk = fStream.Write(fFramed.data(), int64_t(fFramed.size())) == int64_t(fFramed.size());
    std::memmove(fRaw.data(), fRaw.data() + whole, have - whole);
    return fRaw.data() + (have - whole);
  }
  bool Ok() const { return fOk; }

 private:
  TStream& fStream;
  std::vector<uint8_t> fRaw;
  std::vector<uint8_t> fFramed;
  bool fOk = true;
};

inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

bool DecodeGifLzw(TStream& stream, int height, int width, bool raw, uint8_t* indexBuffer, bool interlaced) {
  const int64_t startPos = stream.Position();
  auto refuse = [&] {
    stream.Seek(startPos, soBeginning);
    return false;
  };

  int m = 0;
  std::vector<uint8_t> data;
  if (!GatherCompressed(stream, raw, m, data)) return refuse();
  if (m < 2 || m > 9) return refuse();
  const size_t size = data.size();
  data.resize(size + kReadSlack, 0);

  const size_t w = width > 0 ? size_t(width) : 0;
  const size_t h = height > 0 ? size_t(height) : 0;
  const size_t outSize = indexBuffer ? w * h : 0;

  size_t produced = 0;
  if (!interlaced || h <= 1) {
    if (DecodeCodes(data.data(), size, m, indexBuffer, outSize, produced) == DecodeResult::Refused)
      return refuse();
    return true;
  }

  // Interlaced rows arrive out of order: decode in arrival order, then place each row. Rows the data
  // never reached keep the caller's bytes, as in the straight case.
  std::vector<uint8_t> linear(outSize);
  if (DecodeCodes(data.data(), size, m, linear.data(), outSize, produced) == DecodeResult::Refused)
    return refuse();
  size_t srcRow = 0;
  ForEachGifInterlacedRow(int(h), [&](int row) {
    const size_t begin = srcRow * w;
    if (begin < produced)
      std::memcpy(indexBuffer + size_t(row) * w, linear.data() + begin, std::min(w, produced - begin));
    ++srcRow;
  });
  return true;
}

bool EncodeGifLzw(TStream& stream, int height, int width, int bitsPerPixel, const uint8_t* indexBuffer,
                  bool interlaced) {
  const size_t w = width > 0 ? size_t(width) : 0;
  const size_t h = height > 0 ? size_t(height) : 0;
  std::vector<const uint8_t*> rows;
  rows.reserve(h);
  if (interlaced)
    ForEachGifInterlacedRow(int(h), [&](int row) { rows.push_back(indexBuffer + size_t(row) * w); });
  else
    for (size_t row = 0; row < h; ++row) rows.push_back(indexBuffer + row * w);
  return EncodeGifLzwRows(stream, rows, width, bitsPerPixel);
}

bool EncodeGifLzwRows(TStream& stream, const std::vector<const uint8_t*>& rows, int width, int bitsPerPixel) {
  const int m = std::max(bitsPerPixel, 2);
  const uint8_t codeSizeByte = uint8_t(m);
  if (stream.Write(&codeSizeByte, 1) != 1) return false;

  const uint32_t clearCode = 1u << m;
  const uint32_t endCode = clearCode + 1;
  const int initWidth = m + 1;
  // The dictionary only answers whether (prefix, pixel) has a code and which: any exact dictionary
  // gives the same code stream. A direct table, child[prefix * 256 + pixel], answers with one load
  // and no probing (2 MiB of 16-bit codes, 0 where there is none: no new code is below 6). Only
  // the entries made since the last clear code are reset, at a clear and when the call ends, so the
  // table is made once per thread and an image of a few pixels costs no more than its entries.
  static thread_local std::unique_ptr<uint16_t[]> childTable;
  if (!childTable) childTable.reset(new uint16_t[size_t(kMaxCodes) << 8]());
  uint16_t* const child = childTable.get();
  std::vector<uint32_t> entryOf(kMaxCodes);  // where each code made since the last clear sits in child
  uint32_t nextFree = clearCode + 2;
  auto forgetEntries = [&] {
    for (uint32_t c = clearCode + 2; c < nextFree; ++c) child[entryOf[c]] = 0;
  };
  struct CleanUp {
    decltype(forgetEntries)& forget;
    ~CleanUp() { forget(); }
  } cleanUp{forgetEntries};
  const size_t w = width > 0 ? size_t(width) : 0;

  GifPacketWriter writer(stream);
  uint8_t* out = writer.Begin();
  uint8_t* const limit = writer.Limit();
  uint64_t acc = 0;  // bits waiting, least significant first
  int bits = 0;
  int codeWidth = initWidth;
  uint32_t maxCode = (1u << codeWidth) - 1;
  bool clearFlag = false;

  // Places a code at the current width, then applies the width rule for the code after it.
  auto output = [&](uint32_t code) {
    acc |= uint64_t(code) << bits;
    bits += codeWidth;
    if (bits >= 32) {
      Store32(out, uint32_t(acc));
      out += 4;
      acc >>= 32;
      bits -= 32;
      if (out >= limit) out = writer.Drain(out, false);
    }
    if (clearFlag) {
      codeWidth = initWidth;
      maxCode = (1u << codeWidth) - 1;
      clearFlag = false;
    } else if (nextFree > maxCode) {
      ++codeWidth;
      maxCode = codeWidth == kMaxWidth ? uint32_t(kMaxCodes) : (1u << codeWidth) - 1;
    }
  };

  output(clearCode);
  bool haveCurrent = false;
  uint32_t current = 0;
  for (const uint8_t* p : rows) {
    size_t x = 0;
    if (!haveCurrent) {
      if (w == 0) break;
      current = p[0];
      haveCurrent = true;
      x = 1;
    }
    for (; x < w; ++x) {
      const uint32_t pixel = p[x];
      const uint32_t entry = (current << 8) | pixel;
      const uint32_t code = child[entry];
      if (code) {
        current = code;
        continue;
      }
      output(current);
      current = pixel;
      if (nextFree < uint32_t(kMaxCodes)) {
        child[entry] = uint16_t(nextFree);
        entryOf[nextFree++] = entry;
      } else {
        forgetEntries();
        nextFree = clearCode + 2;
        clearFlag = true;
        output(clearCode);
      }
    }
  }
  if (haveCurrent) output(current);
  output(endCode);
  // The last partial byte goes out as a whole one.
  for (; bits > 0; bits -= 8, acc >>= 8) *out++ = uint8_t(acc);
  writer.Drain(out, true);
  return writer.Ok();
}
