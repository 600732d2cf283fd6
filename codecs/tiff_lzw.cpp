#include "codecs/tiff_lzw.h"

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

size_t IETIFFLZWDecode(const uint8_t* data, size_t len, uint8_t* out, size_t outLen) {
  struct Entry {
    uint16_t Prefix;
    uint16_t Length;
    uint8_t Suffix;
    uint8_t First;
  };
  std::unique_ptr<Entry[]> tab(new Entry[kTableSize]);
  for (int i = 0; i < 256; ++i) tab[i] = Entry{0, 1, static_cast<uint8_t>(i), static_cast<uint8_t>(i)};

  const uint8_t* p = data;
  const uint8_t* end = data + len;
  uint64_t buf = 0;
  int bits = 0;
  int width = 9;
  int next = kFirst;
  int prev = -1;
  size_t pos = 0;
  uint8_t tmp[kTableSize];

  for (;;) {
    while (bits < width) {
      if (p >= end) return pos;  // data ran out without EndOfInformation
      buf = (buf << 8) | *p++;
      bits += 8;
    }
    int code = static_cast<int>((buf >> (bits - width)) & ((1u << width) - 1));
    bits -= width;

    if (code == kClear) {
      width = 9;
      next = kFirst;
      prev = -1;
      continue;
    }
    if (code == kEOI) return pos;

    int len1;
    uint8_t first;
    if (prev < 0) {
      // The first code after a Clear must be a literal; anything else is damage.
      if (code > 255) return pos;
      if (pos >= outLen) return pos;
      out[pos++] = static_cast<uint8_t>(code);
      prev = code;
      continue;
    }
    if (code < next && code != kClear && code != kEOI) {
      len1 = tab[code].Length;
      first = tab[code].First;
      // Write the string back to front; the part past outLen goes through a scratch buffer.
      if (pos + len1 <= outLen) {
        uint8_t* d = out + pos + len1;
        int c = code;
        for (int i = 0; i < len1; ++i) {
          *--d = tab[c].Suffix;
          c = tab[c].Prefix;
        }
        pos += len1;
      } else {
        int c = code;
        for (int i = len1 - 1; i >= 0; --i) {
          tmp[i] = tab[c].Suffix;
          c = tab[c].Prefix;
        }
        size_t n = outLen - pos;
        std::memcpy(out + pos, tmp, n);
        return outLen;
      }
    } else if (code == next) {
      // The string being defined right now: the previous one plus its own first byte.
      len1 = tab[prev].Length + 1;
      first = tab[prev].First;
      int c = prev;
      for (int i = len1 - 2; i >= 0; --i) {
        tmp[i] = tab[c].Suffix;
        c = tab[c].Prefix;
      }
      tmp[len1 - 1] = first;
      size_t n = std::min<size_t>(static_cast<size_t>(len1), outLen - pos);
      std::memcpy(out + pos, tmp, n);
      pos += n;
      if (n < static_cast<size_t>(len1)) return pos;
    } else {
      return pos;  // a code beyond the table
    }

    if (next < kTableSize) {
      tab[next] = Entry{static_cast<uint16_t>(prev), static_cast<uint16_t>(tab[prev].Length + 1), first,
                        tab[prev].First};
      ++next;
      if (next + 1 == (1 << width) && width < 12) ++width;
    }
    prev = code;
    if (pos >= outLen) return pos;
  }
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
