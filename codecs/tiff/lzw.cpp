#include "codecs/tiff/lzw.h"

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

size_t IETIFFLZWDecode(const uint8_t* data, size_t len, uint8_t* out, size_t outLen) {
  // A table entry is the place where its string was first written: TIFF's strings always extend a
  // string that was just output by one byte, so (position, length) describes every entry. Both
  // halves live in one 64-bit word, read with one load.
  uint64_t tab[kTableSize + 1];  // the extra slot takes the writes made while the table is full
  if (outLen > 0xFFFFFFF0u) outLen = 0xFFFFFFF0u;

  const uint8_t* p = data;
  const uint8_t* const end = data + len;
  uint64_t buf = 0;  // bits aligned at the top
  int bits = 0;
  int pad = 0;  // zero bits appended past the end of the data
  int width = 9;
  int next = kFirst;
  size_t prevPos = 0, prevLen = 0;
  size_t pos = 0;
  bool started = false;  // a literal has been seen since the last Clear

  // The loop body is written out by hand, without helpers, so that its state stays in registers.
  while (pos < outLen) {
    if (bits < width) {
      if (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        w = __builtin_bswap64(w);
        const int take = (64 - bits) >> 3;
        buf |= (take == 8 ? w : (w >> (64 - take * 8))) << (64 - bits - take * 8);
        p += take;
        bits += take * 8;
      } else {
        while (bits <= 56) {
          uint64_t b = 0;
          if (p < end)
            b = *p++;
          else
            pad += 8;
          buf |= b << (56 - bits);
          bits += 8;
        }
      }
    }
    if (__builtin_expect(pad != 0, 0) && bits - pad < width) break;  // no whole code left
    const int code = static_cast<int>(buf >> (64 - width));
    buf <<= width;
    bits -= width;

    size_t from, curLen;
    if (__builtin_expect(code >= kFirst && code < next, 1)) {
      const uint64_t e = tab[code];
      from = static_cast<uint32_t>(e);
      curLen = e >> 32;
    } else if (code < 256) {
      out[pos] = static_cast<uint8_t>(code);
      if (__builtin_expect(started, 1)) {
        tab[next] = prevPos | (static_cast<uint64_t>(prevLen + 1) << 32);
        next += next < kTableSize;
        if (next + 1 == (1 << width) && width < 12) ++width;
      }
      started = true;
      prevPos = pos++;
      prevLen = 1;
      continue;
    } else if (code == kClear) {
      width = 9;
      next = kFirst;
      started = false;
      continue;
    } else if (code == next && started && next < kTableSize) {
      // The string being defined right now: the previous one plus its own first byte, which the
      // forward copy below produces by itself, the previous string ending where this one starts.
      from = prevPos;
      curLen = prevLen + 1;
    } else {
      break;  // EndOfInformation, or a code that cannot be valid here
    }
    if (__builtin_expect(!started, 0)) break;  // the first code after a Clear must be a literal
    if (pos + curLen > outLen) curLen = outLen - pos;
    const size_t dist = pos - from;
    uint8_t* d = out + pos;
    const uint8_t* src = out + from;
    if (dist >= 8 && curLen <= 8 && pos + 8 <= outLen) {
      std::memcpy(d, src, 8);  // short strings: one fixed-size move, the surplus is overwritten later
    } else if (dist >= curLen) {
      std::memcpy(d, src, curLen);
    } else {
      for (size_t i = 0; i < curLen; ++i) d[i] = src[i];
    }
    tab[next] = prevPos | (static_cast<uint64_t>(prevLen + 1) << 32);
    next += next < kTableSize;
    if (next + 1 == (1 << width) && width < 12) ++width;
    prevPos = pos;
    prevLen = curLen;
    pos += curLen;
  }
  return std::min(pos, outLen);
}

void IETIFFLZWEncode(const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
  // Open-addressed hash of (prefix code, byte) -> code; the size is a prime well above 4096 so
  // that probes stay short.
  constexpr int kHashSize = 9001;
  constexpr int kHashShift = 5;  // spreads the byte over the table: (byte << 5) ^ code < 9001
  int32_t keys[kHashSize];
  uint16_t codes[kHashSize];
  std::memset(keys, 0xFF, sizeof keys);

  // The worst case is a 12-bit code per input byte; the output is written through a pointer into
  // room made for that and trimmed at the end.
  const size_t start = out.size();
  out.resize(start + len + len / 2 + 16);
  uint8_t* o = out.data() + start;
  uint64_t acc = 0;
  int nacc = 0;
  int width = 9;
  auto put = [&](int code) __attribute__((always_inline)) {
    acc = (acc << width) | static_cast<uint64_t>(code);
    nacc += width;
    if (nacc >= 32) {
      nacc -= 32;
      const uint32_t v = static_cast<uint32_t>(acc >> nacc);
      o[0] = static_cast<uint8_t>(v >> 24);
      o[1] = static_cast<uint8_t>(v >> 16);
      o[2] = static_cast<uint8_t>(v >> 8);
      o[3] = static_cast<uint8_t>(v);
      o += 4;
    }
  };
  auto finish = [&]() {
    while (nacc >= 8) {
      nacc -= 8;
      *o++ = static_cast<uint8_t>(acc >> nacc);
    }
    if (nacc) *o++ = static_cast<uint8_t>(acc << (8 - nacc));
    out.resize(static_cast<size_t>(o - out.data()));
  };

  put(kClear);
  if (len == 0) {
    put(kEOI);
    finish();
    return;
  }
  int next = kFirst;
  int maxCode = (1 << width) - 1;
  int ent = in[0];
  for (size_t i = 1; i < len; ++i) {
    const int c = in[i];
    const int32_t key = (c << 12) | ent;
    int h = (c << kHashShift) ^ ent;
    if (keys[h] == key) {
      ent = codes[h];
      continue;
    }
    if (keys[h] >= 0) {
      const int disp = h == 0 ? 1 : kHashSize - h;
      bool found = false;
      do {
        h -= disp;
        if (h < 0) h += kHashSize;
        if (keys[h] == key) {
          found = true;
          break;
        }
      } while (keys[h] >= 0);
      if (found) {
        ent = codes[h];
        continue;
      }
    }
    put(ent);
    ent = c;
    keys[h] = key;
    codes[h] = static_cast<uint16_t>(next++);
    if (next == kTableSize - 2) {
      // Table full: start over. The Clear goes out at the current (12-bit) width.
      std::memset(keys, 0xFF, sizeof keys);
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
  finish();
}
