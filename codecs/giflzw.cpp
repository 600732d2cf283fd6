#include "codecs/giflzw.h"

#include <algorithm>
#include <cstring>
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

// Packs codes least-significant bit first into 254-byte sub-blocks, staged in a larger buffer so
// the stream sees few writes.
class GifCodeWriter {
 public:
  explicit GifCodeWriter(TStream& stream) : fStream(stream) { fStage.reserve(kStageSize + 256); }

  void PutCode(uint32_t code, int width) {
    fAccum |= uint64_t(code) << fBits;
    fBits += width;
    while (fBits >= 8) {
      PutByte(uint8_t(fAccum));
      fAccum >>= 8;
      fBits -= 8;
    }
  }
  // Flushes the last partial byte and the open packet.
  void FlushBits() {
    while (fBits > 0) {
      PutByte(uint8_t(fAccum));
      fAccum >>= 8;
      fBits = fBits > 8 ? fBits - 8 : 0;
    }
    fAccum = 0;
    ClosePacket();
  }
  bool Finish() {
    fStage.push_back(0);  // terminating zero-length block
    Drain();
    return fOk;
  }

 private:
  static constexpr size_t kPacketSize = 254;
  static constexpr size_t kStageSize = 1 << 16;

  void PutByte(uint8_t b) {
    fPacket[fPacketLen++] = b;
    if (fPacketLen == kPacketSize) ClosePacket();
  }
  void ClosePacket() {
    if (fPacketLen == 0) return;
    fStage.push_back(uint8_t(fPacketLen));
    fStage.insert(fStage.end(), fPacket, fPacket + fPacketLen);
    fPacketLen = 0;
    if (fStage.size() >= kStageSize) Drain();
  }
  void Drain() {
    if (!fStage.empty() && fOk) fOk = fStream.Write(fStage.data(), int64_t(fStage.size())) == int64_t(fStage.size());
    fStage.clear();
  }

  TStream& fStream;
  uint64_t fAccum = 0;
  int fBits = 0;
  uint8_t fPacket[kPacketSize];
  size_t fPacketLen = 0;
  std::vector<uint8_t> fStage;
  bool fOk = true;
};

}  // namespace

bool DecodeGifLzw(TStream& Stream, int Height, int Width, bool Raw, uint8_t* IndexBuffer, bool Interlaced) {
  const int64_t startPos = Stream.Position();
  auto refuse = [&] {
    Stream.Seek(startPos, soBeginning);
    return false;
  };

  int m = 0;
  std::vector<uint8_t> data;
  if (!GatherCompressed(Stream, Raw, m, data)) return refuse();
  if (m < 2 || m > 9) return refuse();
  const size_t size = data.size();
  data.resize(size + kReadSlack, 0);

  const size_t width = Width > 0 ? size_t(Width) : 0;
  const size_t height = Height > 0 ? size_t(Height) : 0;
  const size_t outSize = IndexBuffer ? width * height : 0;

  size_t produced = 0;
  if (!Interlaced || height <= 1) {
    if (DecodeCodes(data.data(), size, m, IndexBuffer, outSize, produced) == DecodeResult::Refused) return refuse();
    return true;
  }

  // Interlaced rows arrive out of order: decode in arrival order, then place each row. Rows the data
  // never reached keep the caller's bytes, as in the straight case.
  std::vector<uint8_t> linear(outSize);
  if (DecodeCodes(data.data(), size, m, linear.data(), outSize, produced) == DecodeResult::Refused) return refuse();
  size_t srcRow = 0;
  ForEachGifInterlacedRow(int(height), [&](int row) {
    const size_t begin = srcRow * width;
    if (begin < produced)
      std::memcpy(IndexBuffer + size_t(row) * width, linear.data() + begin, std::min(width, produced - begin));
    ++srcRow;
  });
  return true;
}

bool EncodeGifLzw(TStream& Stream, int Height, int Width, int BitsPerPixel, const uint8_t* IndexBuffer,
                  bool Interlaced) {
  const int m = std::max(BitsPerPixel, 2);
  const uint8_t codeSizeByte = uint8_t(m);
  if (Stream.Write(&codeSizeByte, 1) != 1) return false;

  const uint32_t clearCode = 1u << m;
  const uint32_t endCode = clearCode + 1;
  const int initWidth = m + 1;
  constexpr int kHashSize = 5003;
  constexpr int kHashShift = 4;

  // Keys are pixel * 4096 + prefix; -1 marks an empty slot (key 0 is a real key: pixel 0 after code 0).
  std::vector<int32_t> hashKey(kHashSize, -1);
  std::vector<uint16_t> hashCode(kHashSize, 0);

  GifCodeWriter out(Stream);
  int width = initWidth;
  uint32_t maxCode = (1u << width) - 1;
  uint32_t nextFree = clearCode + 2;
  bool clearFlag = false;

  auto output = [&](uint32_t code) {
    out.PutCode(code, width);
    if (clearFlag) {
      width = initWidth;
      maxCode = (1u << width) - 1;
      clearFlag = false;
    } else if (nextFree > maxCode) {
      ++width;
      maxCode = width == kMaxWidth ? uint32_t(kMaxCodes) : (1u << width) - 1;
    }
    if (code == endCode) out.FlushBits();
  };

  output(clearCode);

  const size_t w = Width > 0 ? size_t(Width) : 0;
  const size_t h = Height > 0 ? size_t(Height) : 0;
  bool haveCurrent = false;
  uint32_t current = 0;

  auto encodeRow = [&](const uint8_t* p) {
    size_t x = 0;
    if (!haveCurrent) {
      if (w == 0) return;
      current = p[0];
      haveCurrent = true;
      x = 1;
    }
    for (; x < w; ++x) {
      const uint32_t pixel = p[x];
      const int32_t key = int32_t((pixel << 12) + current);
      int i = int((pixel << kHashShift) ^ current);
      if (hashKey[i] == key) {
        current = hashCode[i];
        continue;
      }
      if (hashKey[i] >= 0) {
        const int step = i == 0 ? 1 : kHashSize - i;
        bool found = false;
        do {
          i -= step;
          if (i < 0) i += kHashSize;
          if (hashKey[i] == key) {
            found = true;
            break;
          }
        } while (hashKey[i] >= 0);
        if (found) {
          current = hashCode[i];
          continue;
        }
      }
      output(current);
      current = pixel;
      if (nextFree < uint32_t(kMaxCodes)) {
        hashCode[i] = uint16_t(nextFree++);
        hashKey[i] = key;
      } else {
        std::fill(hashKey.begin(), hashKey.end(), -1);
        nextFree = clearCode + 2;
        clearFlag = true;
        output(clearCode);
      }
    }
  };

  if (Interlaced)
    ForEachGifInterlacedRow(int(h), [&](int row) { encodeRow(IndexBuffer + size_t(row) * w); });
  else
    for (size_t row = 0; row < h; ++row) encodeRow(IndexBuffer + row * w);

  if (haveCurrent) output(current);
  output(endCode);
  return out.Finish();
}
