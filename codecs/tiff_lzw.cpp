#include "codecs/tiff_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kFirst = 258;
constexpr int kTableSize = 4096;
}  // namespace

bool IETIFFLZWIsOldStyle(const uint8_t* data, size_t len) {
  // A new-style strip starts with a 9-bit Clear written high bit first (0x80 0x00); the old coder
  // wrote the same Clear low bit first, which puts a zero byte first and sets bit 0 of the second.
  return len >= 2 && data[0] == 0 && (data[1] & 1);
}

TIETIFFLZWDecoder::TIETIFFLZWDecoder() : fTab(new Entry[kTableSize]) {
  for (int i = 0; i < 256; ++i) fTab[i] = Entry{0, 1, static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
  for (int i = 256; i < kTableSize; ++i) fTab[i] = Entry{0, 1, 0, 0};
}

TIETIFFLZWDecoder::~TIETIFFLZWDecoder() = default;

void TIETIFFLZWDecoder::Reset(const uint8_t* data, size_t len) {
  fP = data;
  fEnd = data + len;
  fBuf = 0;
  fBits = 0;
  fWidth = 9;
  fNext = kFirst;
  fPrev = -1;
  fDone = false;
  fPendingPos = fPendingLen = 0;
}

size_t TIETIFFLZWDecoder::Decode(uint8_t* out, size_t outLen) {
  size_t pos = 0;
  if (fPendingPos < fPendingLen) {
    size_t n = std::min<size_t>(static_cast<size_t>(fPendingLen - fPendingPos), outLen);
    std::memcpy(out, fPending + fPendingPos, n);
    fPendingPos += static_cast<int>(n);
    pos = n;
  }
  if (fDone) return pos;
  Entry* tab = fTab.get();
  // Locals for the hot loop; written back on every way out.
  const uint8_t* p = fP;
  uint64_t buf = fBuf;
  int bits = fBits, width = fWidth, next = fNext, prev = fPrev;
  auto save = [&] {
    fP = p;
    fBuf = buf;
    fBits = bits;
    fWidth = width;
    fNext = next;
    fPrev = prev;
  };

  while (pos < outLen) {
    while (bits < width) {
      if (p >= fEnd) {  // data ran out without EndOfInformation
        fDone = true;
        save();
        return pos;
      }
      buf = (buf << 8) | *p++;
      bits += 8;
    }
    const int code = static_cast<int>((buf >> (bits - width)) & ((1u << width) - 1));
    bits -= width;

    if (code == kClear) {
      width = 9;
      next = kFirst;
      prev = -1;
      continue;
    }
    if (code == kEOI) {
      fDone = true;
      break;
    }
    if (prev < 0) {
      // The first code after a Clear must be a literal; anything else is damage.
      if (code > 255) {
        fDone = true;
        break;
      }
      out[pos++] = static_cast<uint8_t>(code);
      prev = code;
      continue;
    }

    uint8_t first;
    if (code < next) {
      const int len1 = tab[code].Length;
      first = tab[code].First;
      if (pos + static_cast<size_t>(len1) <= outLen) {
        // Strings are written back to front along their prefix chain.
        uint8_t* d = out + pos + len1;
        int c = code;
        for (int i = 0; i < len1; ++i) {
          *--d = tab[c].Suffix;
          c = tab[c].Prefix;
        }
        pos += static_cast<size_t>(len1);
      } else {
        int c = code;
        for (int i = len1 - 1; i >= 0; --i) {
          fPending[i] = tab[c].Suffix;
          c = tab[c].Prefix;
        }
        const size_t n = outLen - pos;
        std::memcpy(out + pos, fPending, n);
        pos = outLen;
        fPendingPos = static_cast<int>(n);
        fPendingLen = len1;
      }
    } else if (code == next && next < kTableSize) {
      // The string being defined right now: the previous one plus its own first byte.
      const int len1 = tab[prev].Length + 1;
      first = tab[prev].First;
      int c = prev;
      for (int i = len1 - 2; i >= 0; --i) {
        fPending[i] = tab[c].Suffix;
        c = tab[c].Prefix;
      }
      fPending[len1 - 1] = first;
      const size_t n = std::min<size_t>(static_cast<size_t>(len1), outLen - pos);
      std::memcpy(out + pos, fPending, n);
      pos += n;
      fPendingPos = static_cast<int>(n);
      fPendingLen = len1;
    } else {
      fDone = true;  // a code beyond the table
      break;
    }

    if (next < kTableSize) {
      tab[next] = Entry{static_cast<uint16_t>(prev), static_cast<uint16_t>(tab[prev].Length + 1), first,
                        tab[prev].First};
      ++next;
      if (next + 1 == (1 << width) && width < 12) ++width;
    }
    prev = code;
  }
  save();
  return pos;
}

size_t IETIFFLZWDecode(const uint8_t* data, size_t len, uint8_t* out, size_t outLen) {
  TIETIFFLZWDecoder d;
  d.Reset(data, len);
  return d.Decode(out, outLen);
}

void IETIFFLZWEncode(const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
  // Open-addressed hash of (prefix code, byte) -> code; the size is a prime well above 4096 so
  // that probes stay short.
  constexpr int kHashSize = 9001;
  constexpr int kHashShift = 5;  // 2^(13 - log2(prime)) style spread of the byte over the table
  std::unique_ptr<int32_t[]> keys(new int32_t[kHashSize]);
  std::unique_ptr<uint16_t[]> codes(new uint16_t[kHashSize]);
  auto clearHash = [&] { std::memset(keys.get(), 0xFF, sizeof(int32_t) * kHashSize); };
  clearHash();

  uint64_t acc = 0;
  int nacc = 0;
  int width = 9;
  auto put = [&](int code) {
    acc = (acc << width) | static_cast<uint64_t>(code);
    nacc += width;
    while (nacc >= 8) {
      nacc -= 8;
      out.push_back(static_cast<uint8_t>(acc >> nacc));
    }
  };

  out.reserve(out.size() + len / 2 + 16);
  put(kClear);
  if (len == 0) {
    put(kEOI);
    if (nacc) out.push_back(static_cast<uint8_t>(acc << (8 - nacc)));
    return;
  }
  int next = kFirst;
  int maxCode = (1 << width) - 1;
  int ent = in[0];
  for (size_t i = 1; i < len; ++i) {
    int c = in[i];
    int32_t key = (c << 12) | ent;
    int h = (c << kHashShift) ^ ent;
    if (h >= kHashSize) h %= kHashSize;
    int disp = h == 0 ? 1 : kHashSize - h;
    bool found = false;
    for (;;) {
      int32_t k = keys[h];
      if (k == key) {
        ent = codes[h];
        found = true;
        break;
      }
      if (k < 0) break;
      h -= disp;
      if (h < 0) h += kHashSize;
    }
    if (found) continue;
    put(ent);
    ent = c;
    keys[h] = key;
    codes[h] = static_cast<uint16_t>(next++);
    if (next == kTableSize - 2) {
      // Table full: start over. The Clear goes out at the current (12-bit) width.
      clearHash();
      put(kClear);
      next = kFirst;
      width = 9;
      maxCode = (1 << width) - 1;
    } else if (next > maxCode) {
      ++width;
      maxCode = (1 << width) - 1;
    }
  }
  put(ent);
  // A decoder adds a table entry for that last code before it reads EndOfInformation, so the width
  // may step up one last time.
  if (++next > maxCode && width < 12) ++width;
  put(kEOI);
  if (nacc) out.push_back(static_cast<uint8_t>(acc << (8 - nacc)));
}
