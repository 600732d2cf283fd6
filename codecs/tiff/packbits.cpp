#include "codecs/tiff/packbits.h"

#include <algorithm>
#include <cstring>

size_t IEPackBitsDecode(const uint8_t* data, size_t len, uint8_t* out, size_t outLen) {
  size_t i = 0, o = 0;
  // Far from both ends, every run (at most 128 bytes, from at most 129 bytes of data) is copied or
  // filled as a whole 128-byte block: a fixed-size copy is a few vector moves, where a copy of the
  // run's own length is a call and a branch per byte count. The bytes past the run are rewritten by
  // the runs that follow. One check per run keeps both ends out of reach.
  while (i + 129 <= len && o + 128 <= outLen) {
    const int n = static_cast<int8_t>(data[i++]);
    if (n >= 0) {
      std::memcpy(out + o, data + i, 128);
      i += static_cast<size_t>(n) + 1;
      o += static_cast<size_t>(n) + 1;
    } else if (n != -128) {
      std::memset(out + o, data[i++], 128);
      o += static_cast<size_t>(1 - n);
    }
  }
  // Near the ends: each run clamped to the data and the room left.
  while (i < len && o < outLen) {
    int n = static_cast<int8_t>(data[i++]);
    if (n >= 0) {
      size_t cnt = std::min<size_t>({static_cast<size_t>(n) + 1, len - i, outLen - o});
      std::memcpy(out + o, data + i, cnt);
      i += static_cast<size_t>(n) + 1;
      o += cnt;
    } else if (n != -128) {
      if (i >= len) break;
      size_t cnt = std::min<size_t>(static_cast<size_t>(1 - n), outLen - o);
      std::memset(out + o, data[i++], cnt);
      o += cnt;
    }
  }
  return o;
}

void IEPackBitsEncodeRow(const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < len) {
    // A run of three or more equal bytes is worth a repeat code; two are left to a literal unless
    // the literal would be just them.
    size_t run = 1;
    while (i + run < len && run < 128 && in[i + run] == in[i]) ++run;
    if (run >= 3 || (run == 2 && i + 2 >= len)) {
      out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
      out.push_back(in[i]);
      i += run;
      continue;
    }
    size_t start = i;
    size_t lit = 0;
    while (i < len && lit < 128) {
      if (i + 2 < len && in[i] == in[i + 1] && in[i] == in[i + 2]) break;
      ++i;
      ++lit;
    }
    out.push_back(static_cast<uint8_t>(lit - 1));
    out.insert(out.end(), in + start, in + start + lit);
  }
}
