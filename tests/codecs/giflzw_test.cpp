// The GIF LZW coder on its own: round trips, the exact bits of the writer, and the decoder's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/gif/lzw.h"
#include "platform/iestreams.h"

namespace {

std::vector<uint8_t> Bytes(TMemoryStream& s) {
  // Copies the stream's whole contents, whatever its current position.
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// Packs codes of the given widths least-significant bit first and frames them as GIF sub-blocks,
// so tests can build code streams that our encoder would never write.
std::vector<uint8_t> PackCodes(int minCodeSize, const std::vector<std::pair<uint32_t, int>>& codes) {
  std::vector<uint8_t> raw;
  uint64_t acc = 0;
  int bits = 0;
  // Codes are packed least significant bit first: codes {4, 3} and {5, 3} give 4 | (5 << 3) =
  // 0x2C.
  for (auto [code, width] : codes) {
    acc |= uint64_t(code) << bits;
    bits += width;
    while (bits >= 8) {
      raw.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  // Leftover bits fill a last byte whose high bits are zero.
  if (bits > 0) raw.push_back(uint8_t(acc));
  std::vector<uint8_t> out{uint8_t(minCodeSize)};
  // The bytes are split into sub-blocks of at most 255, each preceded by its length, so {2, {4,
  // 3}, {5, 3}} packs as {2, 1, 0x2C, 0}.
  for (size_t i = 0; i < raw.size(); i += 255) {
    size_t n = std::min<size_t>(255, raw.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), raw.begin() + i, raw.begin() + i + n);
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> Encode(int w, int h, int bpp, const std::vector<uint8_t>& idx, bool interlaced) {
  TMemoryStream s;
  // The encoder takes the height before the width.
  EXPECT_TRUE(EncodeGifLzw(s, h, w, bpp, idx.data(), interlaced));
  return Bytes(s);
}

// Decodes with a canary byte behind the image so a write past the buffer shows.
bool Decode(const std::vector<uint8_t>& data, int w, int h, bool interlaced, std::vector<uint8_t>& out,
            int64_t* endPos = nullptr, bool raw = false) {
  TMemoryStream s(data.data(), int64_t(data.size()));
  // The buffer holds one extra byte, and every byte starts as 0xEE, so pixels the decoder never
  // wrote remain visible as 0xEE.
  out.assign(size_t(w) * h + 1, 0xEE);
  bool ok = DecodeGifLzw(s, h, w, raw, out.data(), interlaced);
  EXPECT_EQ(out.back(), 0xEE) << "decoder wrote past the image";
  out.pop_back();
  if (endPos) *endPos = s.Position();
  return ok;
}

std::vector<uint8_t> Picture(int w, int h, int bpp, int kind, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size_t(w) * h);
  const int colours = 1 << bpp;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int value = 0;
      // kind 0 is noise, kind 1 diagonal bands of 7 x 5 blocks, and kind 2 mostly index 0 with a
      // random pixel about once in 16.
      switch (kind) {
        case 0:
          value = int(rng() % colours);
          break;  // noise: fills the table fast
        case 1:
          value = ((x / 7) + (y / 5)) % colours;
          break;  // long runs, repeated strings
        case 2:
          value = (rng() % 16 == 0) ? int(rng() % colours) : 0;
          break;  // mostly flat
      }
      v[size_t(y) * w + x] = uint8_t(value);
    }
  return v;
}

TEST(GifLzw, RoundTripsEveryDepthShapeAndOrder) {
  struct Case {
    int w, h, bpp, kind;
  };
  // The cases range from a single pixel to a million 1-bit pixels, enough to fill the code table
  // more than once.
  const Case cases[] = {
      {1, 1, 1, 0},   {2, 3, 1, 0},    {17, 9, 2, 0},      {64, 64, 3, 1},   {33, 31, 4, 0},
      {100, 7, 5, 2}, {257, 13, 6, 0}, {128, 128, 7, 0},   {300, 200, 8, 0}, {300, 200, 8, 1},
      {640, 5, 8, 2}, {1, 300, 8, 0},  {1000, 1000, 1, 0},
  };
  for (const Case& c : cases)
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bpp " << c.bpp << " kind " << c.kind
                                      << (interlaced ? " interlaced" : ""));
      auto idx = Picture(c.w, c.h, c.bpp, c.kind, 7 + c.w);
      auto data = Encode(c.w, c.h, c.bpp, idx, interlaced);
      std::vector<uint8_t> back;
      int64_t end = 0;
      ASSERT_TRUE(Decode(data, c.w, c.h, interlaced, back, &end));
      EXPECT_EQ(end, int64_t(data.size())) << "decoder must stop after the terminating block";
      EXPECT_EQ(back, idx);
    }
}

// The encoder exactly as the format's classic writers have it: a 5003-slot hash table probed at
// (pixel << 4) ^ prefix and stepping back by 5003 - probe, one byte at a time into 254-byte packets.
// Ours must produce the same bytes whatever dictionary it uses inside.
std::vector<uint8_t> ReferenceEncode(int w, int h, int bpp, const std::vector<uint8_t>& idx,
                                     bool interlaced) {
  // The minimum code size is at least 2, so for 1 bpp the clear code is 4 and the end code 5.
  const int m = std::max(bpp, 2);
  const int clear = 1 << m, eoi = clear + 1, initBits = m + 1;
  std::vector<int32_t> keys(5003, -1), codes(5003, 0);
  std::vector<uint8_t> out{uint8_t(m)}, packet;
  // freeEnt is the next code to assign, starting just past the end code.
  int nBits = initBits, maxCode = (1 << nBits) - 1, freeEnt = clear + 2;
  bool clearFlag = false;
  uint32_t acc = 0;
  int accBits = 0;
  auto flushPacket = [&] {
    if (packet.empty()) return;
    out.push_back(uint8_t(packet.size()));
    out.insert(out.end(), packet.begin(), packet.end());
    packet.clear();
  };
  auto charOut = [&](uint8_t c) {
    packet.push_back(c);
    if (packet.size() >= 254) flushPacket();
  };
  auto output = [&](int code) {
    // Clears any stale bits above accBits before the new code is ORed in.
    acc &= (1u << accBits) - 1;
    acc |= uint32_t(code) << accBits;
    accBits += nBits;
    while (accBits >= 8) {
      charOut(uint8_t(acc & 0xFF));
      acc >>= 8;
      accBits -= 8;
    }
    // The width grows after the code that pushed freeEnt past maxCode is written; after a clear it
    // falls back to m + 1.
    if (freeEnt > maxCode || clearFlag) {
      if (clearFlag) {
        nBits = initBits;
        maxCode = (1 << nBits) - 1;
        clearFlag = false;
      } else {
        ++nBits;
        // At 12 bits maxCode is 4096, so the width never goes past 12.
        maxCode = nBits == 12 ? 4096 : (1 << nBits) - 1;
      }
    }
    if (code == eoi) {
      while (accBits > 0) {
        charOut(uint8_t(acc & 0xFF));
        acc >>= 8;
        accBits -= 8;
      }
      flushPacket();
    }
  };
  std::vector<int> order;
  // Interlaced images are encoded pass by pass, in the same row order the decoder stores them.
  if (interlaced)
    ForEachGifInterlacedRow(h, [&](int r) { order.push_back(r); });
  else
    for (int r = 0; r < h; ++r) order.push_back(r);
  output(clear);
  int ent = -1;
  for (int r : order)
    for (int x = 0; x < w; ++x) {
      const int c = idx[size_t(r) * w + x];
      if (ent < 0) {
        ent = c;
        continue;
      }
      // The key joins pixel and prefix into one value; the probe is (c << 4) ^ ent, so pixel 3
      // after prefix 10 probes slot 58.
      const int32_t fcode = (c << 12) + ent;
      int i = (c << 4) ^ ent;
      bool found = keys[size_t(i)] == fcode;
      if (!found && keys[size_t(i)] >= 0) {
        // Collisions step back by 5003 - i, wrapping modulo 5003 (a step of 1 from slot 0).
        const int disp = i == 0 ? 1 : 5003 - i;
        do {
          if ((i -= disp) < 0) i += 5003;
          found = keys[size_t(i)] == fcode;
        } while (!found && keys[size_t(i)] >= 0);
      }
      if (found) {
        ent = codes[size_t(i)];
        continue;
      }
      output(ent);
      ent = c;
      // When all 4096 codes are taken, no entry is added: the table is emptied and a clear code is
      // written at the current width.
      if (freeEnt < 4096) {
        codes[size_t(i)] = freeEnt++;
        keys[size_t(i)] = fcode;
      } else {
        std::fill(keys.begin(), keys.end(), -1);
        freeEnt = clear + 2;
        clearFlag = true;
        output(clear);
      }
    }
  // Writes the string still pending at the end of the image, unless the image was empty.
  if (ent >= 0) output(ent);
  output(eoi);
  // The zero-length sub-block ends the image data.
  out.push_back(0);
  return out;
}

TEST(GifLzw, SameBytesAsTheClassicHashTableEncoder) {
  struct Case {
    int w, h, bpp, kind;
  };
  const Case cases[] = {{1, 1, 1, 0},     {2, 2, 1, 0},     {31, 17, 2, 0},    {64, 64, 4, 1},
                        {300, 200, 8, 0}, {300, 200, 8, 1}, {500, 300, 8, 2},  {1000, 700, 1, 0},
                        {257, 129, 6, 0}, {640, 480, 5, 1}, {2000, 1000, 8, 0}};
  for (const Case& c : cases)
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bpp " << c.bpp << " kind " << c.kind
                                      << (interlaced ? " interlaced" : ""));
      auto idx = Picture(c.w, c.h, c.bpp, c.kind, 3 + c.h);
      // Our encoder must match the reference byte for byte, packet boundaries included.
      EXPECT_EQ(Encode(c.w, c.h, c.bpp, idx, interlaced), ReferenceEncode(c.w, c.h, c.bpp, idx, interlaced));
    }
}

TEST(GifLzw, WritesTheExactBitsOfASmallImage) {
  // clear(4) 0 6 0 end(5): widths 3,3,3,3 then 4 once code 7 has been assigned.
  std::vector<uint8_t> idx(4, 0);
  // 0x84 holds clear, 0 and the low two bits of 6; 0x51 holds the top bit of 6, 0 at 3 bits and
  // end at 4 bits.
  EXPECT_EQ(Encode(2, 2, 1, idx, false), (std::vector<uint8_t>{0x02, 0x02, 0x84, 0x51, 0x00}));
}

TEST(GifLzw, SubBlocksAre254BytesAndEndWithAZeroBlock) {
  auto idx = Picture(400, 400, 8, 0, 3);
  auto data = Encode(400, 400, 8, idx, false);
  ASSERT_EQ(data[0], 8);
  size_t p = 1;
  std::vector<size_t> lengths;
  // Walks the length-prefixed sub-blocks until it reaches the zero length.
  while (p < data.size() && data[p] != 0) {
    lengths.push_back(data[p]);
    p += 1 + data[p];
  }
  ASSERT_EQ(p, data.size() - 1) << "the zero-length block is the last byte";
  ASSERT_GE(lengths.size(), 2u);
  // Every packet except the last is exactly 254 bytes.
  for (size_t i = 0; i + 1 < lengths.size(); ++i) ASSERT_EQ(lengths[i], 254u) << "packet " << i;
  EXPECT_LE(lengths.back(), 254u);
}

// Walks our encoder's code stream with an independent width tracker: each clear code after the
// first must come at width 12 exactly when the table holds 4096 codes, and the next code must be
// read at width m + 1 again (otherwise every later code would be misread).
TEST(GifLzw, ClearCodeReplacesCode4096AtWidth12) {
  // Depths 2, 5 and 8 give clear codes 4, 32 and 256.
  for (int bpp : {2, 5, 8}) {
    SCOPED_TRACE(bpp);
    const int w = 512, h = 256;
    auto idx = Picture(w, h, bpp, 0, 11);
    auto data = Encode(w, h, bpp, idx, false);
    const int m = std::max(bpp, 2);
    std::vector<uint8_t> raw;
    // Joins the sub-block payloads into one bit stream, dropping the length bytes.
    for (size_t p = 1; data[p] != 0; p += 1 + data[p])
      raw.insert(raw.end(), &data[p + 1], &data[p + 1 + data[p]]);
    const uint32_t clear = 1u << m, end = clear + 1;
    uint64_t bitPos = 0;
    int width = m + 1;
    uint32_t next = end + 1;
    bool first = true;
    int clearsSeen = 0, codesAfterClear = 0;
    auto read = [&] {
      uint32_t v = 0;
      for (int i = 0; i < width; ++i, ++bitPos) v |= uint32_t((raw[bitPos >> 3] >> (bitPos & 7)) & 1) << i;
      return v;
    };
    for (;;) {
      const int widthBefore = width;
      uint32_t code = read();
      if (code == clear) {
        // Every clear after the first must be read at width 12, with the tracker's next code at
        // 4096.
        if (clearsSeen > 0) {
          EXPECT_EQ(widthBefore, 12);
          EXPECT_EQ(next, 4096u);
        }
        ++clearsSeen;
        width = m + 1;
        next = end + 1;
        first = true;
        continue;
      }
      if (code == end) break;
      ASSERT_LE(code, next);
      // After each later clear, the first code must be read at the initial width m + 1.
      if (first && clearsSeen > 1) {
        EXPECT_EQ(widthBefore, m + 1);
        ++codesAfterClear;
      }
      // The first code after a clear defines no new entry; after that each code adds one, and the
      // width grows once next reaches 1 << width, stopping at 12.
      if (!first && next < 4096 && ++next == (1u << width) && width < 12) ++width;
      first = false;
    }
    EXPECT_GE(clearsSeen, 3) << "the picture must be varied enough to fill the table twice";
    EXPECT_EQ(codesAfterClear, clearsSeen - 1);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decode(data, w, h, false, back));
    EXPECT_EQ(back, idx);
  }
}

TEST(GifLzw, DataWithoutLeadingClearCodeDecodesTheSame) {
  // m = 2: pixels 1 1 1 2 as 1, 6 (= "1 1"), ... built by hand.
  const std::vector<std::pair<uint32_t, int>> body = {{1, 3}, {6, 3}, {2, 3}, {5, 4}};
  std::vector<std::pair<uint32_t, int>> withClear = {{4, 3}};
  withClear.insert(withClear.end(), body.begin(), body.end());
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(Decode(PackCodes(2, withClear), 4, 1, false, a));
  ASSERT_TRUE(Decode(PackCodes(2, body), 4, 1, false, b));
  EXPECT_EQ(a, (std::vector<uint8_t>{1, 1, 1, 2}));
  EXPECT_EQ(b, a);
}

TEST(GifLzw, RefusesBadDataAndPutsTheStreamBack) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  // The cases are a code size below 2, one above 8, code 7 read while 6 is the next free code, and
  // data that goes on after the end code of an empty image.
  const Case cases[] = {
      {"code size 1", PackCodes(1, {{2, 2}, {1, 2}, {3, 2}})},
      {"code size 10", PackCodes(10, {{1024, 11}, {1, 11}, {1025, 11}})},
      {"code beyond the next free code", PackCodes(2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}})},
      {"empty image followed by stray data", PackCodes(2, {{4, 3}, {5, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> prefixed = {0xAB};  // the call starts one byte into the stream
    prefixed.insert(prefixed.end(), c.data.begin(), c.data.end());
    TMemoryStream s(prefixed.data(), int64_t(prefixed.size()));
    s.Seek(1, soBeginning);
    std::vector<uint8_t> out(16);
    EXPECT_FALSE(DecodeGifLzw(s, 4, 4, false, out.data(), false));
    // Every refusal must return the stream to the position it had when the call began.
    EXPECT_EQ(s.Position(), 1);
  }
}

TEST(GifLzw, AcceptsAnEmptyImageWithNothingAfterIt) {
  std::vector<uint8_t> out;
  int64_t end = 0;
  // Clear then end describes an empty image; with nothing following, the decoder accepts it and
  // stops after the terminator.
  auto data = PackCodes(2, {{4, 3}, {5, 3}});
  EXPECT_TRUE(Decode(data, 2, 2, false, out, &end));
  EXPECT_EQ(end, int64_t(data.size()));
}

TEST(GifLzw, TruncatedDataKeepsWhatDecodedAndTheRestOfTheBuffer) {
  const int w = 64, h = 64;
  for (bool interlaced : {false, true}) {
    auto idx = Picture(w, h, 8, 0, 5);
    auto data = Encode(w, h, 8, idx, interlaced);
    data.resize(data.size() / 2);  // cuts a sub-block in the middle, no terminator
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decode(data, w, h, interlaced, back));
    // The first stored row arrived whole; the last stored row never did.
    EXPECT_TRUE(std::equal(idx.begin(), idx.begin() + w, back.begin()));
    // Row h - 1 comes last in both row orders, so after the cut it holds only the 0xEE fill.
    const int lastRow = h - 1;
    EXPECT_TRUE(std::all_of(back.begin() + lastRow * w, back.begin() + (lastRow + 1) * w,
                            [](uint8_t v) { return v == 0xEE; }));
  }
}

TEST(GifLzw, ExtraDataBeyondTheImageIsDropped) {
  auto idx = Picture(40, 40, 8, 0, 9);
  auto data = Encode(40, 40, 8, idx, false);
  std::vector<uint8_t> back;
  // The decoder stops after the 20 rows it was asked for and still reports success.
  ASSERT_TRUE(Decode(data, 40, 20, false, back));  // a reader expecting only half the rows
  EXPECT_TRUE(std::equal(back.begin(), back.end(), idx.begin()));
}

TEST(GifLzw, RawModeReadsUnframedEightBitCodes) {
  // Old-style TIFF strips: no code size byte, no sub-blocks, minimum code size 8.
  auto idx = Picture(50, 10, 8, 1, 2);
  // The raw stream is the framed one without its code size byte and sub-block lengths.
  auto framed = Encode(50, 10, 8, idx, false);
  std::vector<uint8_t> raw;
  for (size_t p = 1; framed[p] != 0; p += 1 + framed[p])
    raw.insert(raw.end(), &framed[p + 1], &framed[p + 1 + framed[p]]);
  std::vector<uint8_t> back;
  int64_t end = 0;
  // In raw mode the decoder reads codes with a minimum code size of 8 and reads exactly to the end
  // of the data.
  ASSERT_TRUE(Decode(raw, 50, 10, false, back, &end, /*raw=*/true));
  EXPECT_EQ(back, idx);
  EXPECT_EQ(end, int64_t(raw.size()));
}

TEST(GifLzw, InterlacedRowOrder) {
  std::vector<int> rows;
  ForEachGifInterlacedRow(10, [&](int r) { rows.push_back(r); });
  // Pass 1 takes every eighth row from 0, pass 2 every eighth from 4, pass 3 every fourth from 2
  // and pass 4 every second from 1.
  EXPECT_EQ(rows, (std::vector<int>{0, 8, 4, 2, 6, 1, 3, 5, 7, 9}));
}

}  // namespace
