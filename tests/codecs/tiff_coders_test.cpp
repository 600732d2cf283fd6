// The TIFF codec's building blocks on their own: CCITT, LZW, PackBits, predictors and the directory
// reader, each against hand-made or generated data. The interoperability with libtiff is tested
// through whole files in tiff_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/tiff/ccitt.h"
#include "codecs/tiff/lzw.h"
#include "codecs/tiff/packbits.h"
#include "codecs/tiff/predictor.h"
#include "io/ietiffdir.h"
#include "platform/iestreams.h"

namespace {

// A page with the features that stress a fax coder: long white runs, text-like strokes, runs that
// need makeup codes past 2560, a row that starts black and one that ends black.
std::vector<uint8_t> FaxPage(int width, int height, size_t rowBytes, unsigned seed) {
  std::vector<uint8_t> page(rowBytes * height, 0);
  std::mt19937 rng(seed);
  auto set = [&](int x, int y) { page[y * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8)); };
  for (int y = 0; y < height; ++y) {
    if (y % 17 == 3)
      for (int x = 0; x < width; ++x) set(x, y);  // all black
    if (y % 11 == 5) {
      for (int i = 0; i < 6; ++i) {
        int x0 = rng() % width, len = 1 + rng() % 40;
        for (int x = x0; x < std::min(width, x0 + len); ++x) set(x, y);
      }
    }
    if (y % 5 == 1) set(0, y);
    if (y % 7 == 2) set(width - 1, y);
    if (y > height / 2 && y < height / 2 + 20)  // strokes that shift slowly: vertical modes
      for (int x = 100 + y % 5; x < 140 + (y % 9); ++x) set(x, y);
  }
  return page;
}

struct CCITTCase {
  const char* Name;
  TIECCITTParams Params;
  int Width;
};

class CCITTRoundTrip : public ::testing::TestWithParam<CCITTCase> {};

TEST_P(CCITTRoundTrip, DecodesWhatItEncodes) {
  const CCITTCase& c = GetParam();
  const int h = 90;
  const size_t rb = (c.Width + 7) / 8;
  auto page = FaxPage(c.Width, h, rb, 7);
  std::vector<uint8_t> coded;
  IECCITTEncode(page.data(), rb, c.Width, h, c.Params, coded);
  ASSERT_FALSE(coded.empty());
  std::vector<uint8_t> back(rb * h, 0xAA);
  int rows = IECCITTDecode(coded.data(), coded.size(), c.Params, c.Width, h, back.data(), rb);
  EXPECT_EQ(rows, h);
  // Compare only the pixels: the pad bits of the last byte are the decoder's to choose.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < c.Width; ++x)
      ASSERT_EQ((page[y * rb + x / 8] >> (7 - x % 8)) & 1, (back[y * rb + x / 8] >> (7 - x % 8)) & 1)
          << c.Name << " row " << y << " col " << x;
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, CCITTRoundTrip,
    ::testing::Values(CCITTCase{"mh", {TIECCITTScheme::ModifiedHuffman, false, false}, 1728},
                      CCITTCase{"g3_1d", {TIECCITTScheme::T4, false, false}, 1728},
                      CCITTCase{"g3_1d_fill", {TIECCITTScheme::T4, false, true}, 1731},
                      CCITTCase{"g3_2d", {TIECCITTScheme::T4, true, false}, 2480},
                      CCITTCase{"g3_2d_fill", {TIECCITTScheme::T4, true, true}, 2480},
                      CCITTCase{"g4", {TIECCITTScheme::T6, false, false}, 2480},
                      CCITTCase{"g4_wide", {TIECCITTScheme::T6, false, false}, 6000},
                      CCITTCase{"g4_narrow", {TIECCITTScheme::T6, false, false}, 3}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(CCITT, TruncatedAndGarbageDataStayInBounds) {
  const int w = 1728, h = 60;
  const size_t rb = w / 8;
  auto page = FaxPage(w, h, rb, 3);
  for (TIECCITTScheme s : {TIECCITTScheme::ModifiedHuffman, TIECCITTScheme::T4, TIECCITTScheme::T6}) {
    TIECCITTParams p{s, s == TIECCITTScheme::T4, false};
    std::vector<uint8_t> coded;
    IECCITTEncode(page.data(), rb, w, h, p, coded);
    // Cut in half: fewer rows, no overrun (the sanitizer build checks the reads).
    std::vector<uint8_t> half(coded.begin(), coded.begin() + coded.size() / 2);
    std::vector<uint8_t> out(rb * h);
    int rows = IECCITTDecode(half.data(), half.size(), p, w, h, out.data(), rb);
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, h);
    // Noise must end cleanly too.
    std::mt19937 rng(11);
    std::vector<uint8_t> noise(4000);
    for (auto& b : noise) b = uint8_t(rng());
    IECCITTDecode(noise.data(), noise.size(), p, w, h, out.data(), rb);
  }
}

TEST(CCITT, Group3ResynchronisesAfterADamagedRow) {
  const int w = 1728, h = 40;
  const size_t rb = w / 8;
  auto page = FaxPage(w, h, rb, 5);
  TIECCITTParams p{TIECCITTScheme::T4, false, true};  // byte-aligned EOLs make the damage easy to place
  std::vector<uint8_t> coded;
  IECCITTEncode(page.data(), rb, w, h, p, coded);
  // Damage a few bytes early on; rows after the next EOL must decode as before.
  for (size_t i = 8; i < 12; ++i) coded[i] = 0xFF;
  std::vector<uint8_t> out(rb * h);
  int rows = IECCITTDecode(coded.data(), coded.size(), p, w, h, out.data(), rb);
  ASSERT_GE(rows, h - 2);
  EXPECT_EQ(0, std::memcmp(out.data() + (rows - 5) * rb, page.data() + (h - 5) * rb, 5 * rb));
}

TEST(LZW, RoundTripsAcrossTableResets) {
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> inputs;
  inputs.push_back({});
  inputs.push_back({42});
  inputs.push_back(std::vector<uint8_t>(100000, 7));  // long runs: the KwKwK case
  std::vector<uint8_t> random(300000);
  for (auto& b : random) b = uint8_t(rng() % 256);  // fills the table many times
  inputs.push_back(random);
  std::vector<uint8_t> text(200000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("abracadabra "[i % 12] + (i / 5000) % 3);
  inputs.push_back(text);
  for (size_t n = 250; n < 270; ++n)
    inputs.push_back(std::vector<uint8_t>(random.begin(), random.begin() + n));
  for (const auto& in : inputs) {
    std::vector<uint8_t> coded;
    IETIFFLZWEncode(in.data(), in.size(), coded);
    std::vector<uint8_t> out(in.size() + 16, 0xCD);
    size_t n = IETIFFLZWDecode(coded.data(), coded.size(), out.data(), out.size());
    ASSERT_EQ(n, in.size());
    ASSERT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_FALSE(IETIFFLZWIsOldStyle(coded.data(), coded.size()));
  }
}

TEST(LZW, DamagedDataStopsWithoutOverrun) {
  std::vector<uint8_t> in(50000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 / 13);
  std::vector<uint8_t> coded;
  IETIFFLZWEncode(in.data(), in.size(), coded);
  std::mt19937 rng(2);
  for (int k = 0; k < 50; ++k) {
    auto bad = coded;
    for (int j = 0; j < 5; ++j) bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
    std::vector<uint8_t> out(in.size() / 2);
    size_t n = IETIFFLZWDecode(bad.data(), bad.size() - k, out.data(), out.size());
    EXPECT_LE(n, out.size());
  }
}

TEST(PackBits, DecodesEveryControlCode) {
  // literal of 3, repeat 4 x 0xAA, the -128 no-op, a literal running past the data end.
  const uint8_t data[] = {2, 1, 2, 3, 0xFD, 0xAA, 0x80, 5, 9, 9};
  uint8_t out[16];
  size_t n = IEPackBitsDecode(data, sizeof data, out, sizeof out);
  const uint8_t want[] = {1, 2, 3, 0xAA, 0xAA, 0xAA, 0xAA, 9, 9};
  ASSERT_EQ(n, sizeof want);
  EXPECT_EQ(0, std::memcmp(out, want, n));
  // Output space bounds a repeat.
  uint8_t small[2];
  EXPECT_EQ(2u, IEPackBitsDecode(data + 4, 2, small, 2));
}

TEST(PackBits, RoundTripsRows) {
  std::mt19937 rng(3);
  for (int k = 0; k < 200; ++k) {
    std::vector<uint8_t> row(1 + rng() % 700);
    for (auto& b : row) b = (rng() % 3 == 0) ? uint8_t(rng()) : uint8_t(rng() % 2);
    std::vector<uint8_t> coded;
    IEPackBitsEncodeRow(row.data(), row.size(), coded);
    std::vector<uint8_t> out(row.size());
    ASSERT_EQ(row.size(), IEPackBitsDecode(coded.data(), coded.size(), out.data(), out.size()));
    ASSERT_EQ(row, out);
  }
}

// Long and cut-off codings against a byte-at-a-time reading of the rules: the block copies far from
// the ends and the clamped copies near them give the same bytes and the same count.
TEST(PackBits, LongAndTruncatedCodingsMatchTheRules) {
  auto reference = [](const std::vector<uint8_t>& d, size_t outLen) {
    std::vector<uint8_t> o;
    size_t i = 0;
    while (i < d.size() && o.size() < outLen) {
      const int n = static_cast<int8_t>(d[i++]);
      if (n >= 0)
        for (int k = 0; k <= n && i < d.size() && o.size() < outLen; ++k) o.push_back(d[i++]);
      else if (n != -128 && i < d.size())
        for (int k = 0, v = d[i++]; k < 1 - n && o.size() < outLen; ++k) o.push_back(static_cast<uint8_t>(v));
    }
    return o;
  };
  std::mt19937 rng(5);
  for (int k = 0; k < 100; ++k) {
    std::vector<uint8_t> data(1 + rng() % 5000);
    for (auto& b : data) b = uint8_t(rng());
    const size_t outLen = rng() % 3 == 0 ? rng() % 4000 : 200000;
    const std::vector<uint8_t> want = reference(data, outLen);
    std::vector<uint8_t> out(outLen + 1, 0x5A);
    ASSERT_EQ(want.size(), IEPackBitsDecode(data.data(), data.size(), out.data(), outLen));
    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    ASSERT_EQ(0x5A, out[outLen]);  // nothing past the output space
  }
}

TEST(Predictor, HorizontalDifferencingRoundTrips) {
  for (int bits : {8, 16, 32}) {
    for (int spp : {1, 3, 4}) {
      const size_t w = 37;
      std::vector<uint8_t> row(w * spp * bits / 8);
      for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 31 + bits);
      auto orig = row;
      IEPredictorEncodeRow(row.data(), bits, spp, w);
      EXPECT_NE(orig, row);
      IEPredictorDecodeRow(row.data(), bits, spp, w);
      EXPECT_EQ(orig, row) << bits << " bits, " << spp << " samples";
    }
  }
}

TEST(Predictor, FloatingPointPredictorRestoresSamples) {
  // Build the coded row by hand: split the big-endian bytes into planes, then difference bytes.
  const float vals[] = {0.0f, 1.5f, -2.25f, 1000.0f, 3.0e-5f};
  const size_t n = 5;
  std::vector<uint8_t> planes(n * 4);
  for (size_t i = 0; i < n; ++i) {
    uint32_t u;
    std::memcpy(&u, &vals[i], 4);
    for (int b = 0; b < 4; ++b) planes[b * n + i] = uint8_t(u >> (24 - 8 * b));
  }
  for (size_t i = planes.size(); i-- > 1;) planes[i] = uint8_t(planes[i] - planes[i - 1]);
  std::vector<uint8_t> scratch(planes.size());
  IEFloatPredictorDecodeRow(planes.data(), 1, n, scratch.data());
  for (size_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, planes.data() + 4 * i, 4);
    EXPECT_EQ(vals[i], f);
  }
}

// ---- directory reader

// A minimal TIFF with one directory of four entries (one out-of-line), in either byte order.
std::vector<uint8_t> TinyTiff(bool le, bool big, uint32_t badOffset = 0) {
  std::vector<uint8_t> b;
  auto p16 = [&](uint16_t v) {
    if (le)
      b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
    else
      b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
  };
  auto p32 = [&](uint32_t v) {
    if (le) {
      p16(uint16_t(v));
      p16(uint16_t(v >> 16));
    } else {
      p16(uint16_t(v >> 16));
      p16(uint16_t(v));
    }
  };
  auto p64 = [&](uint64_t v) {
    if (le) {
      p32(uint32_t(v));
      p32(uint32_t(v >> 32));
    } else {
      p32(uint32_t(v >> 32));
      p32(uint32_t(v));
    }
  };
  b.push_back(le ? 'I' : 'M');
  b.push_back(le ? 'I' : 'M');
  if (big) {
    p16(43);
    p16(8);
    p16(0);
    p64(16);
    p64(4);
    auto entry = [&](uint16_t tag, uint16_t type, uint64_t count, uint64_t val, bool shortVal) {
      p16(tag);
      p16(type);
      p64(count);
      if (shortVal) {
        p16(uint16_t(val));
        p16(0);
        p32(0);
      } else
        p64(val);
    };
    uint64_t dataOff = 16 + 8 + 4 * 20 + 8;
    entry(256, ttSHORT, 1, 640, true);
    entry(257, ttLONG8, 1, 480, false);
    entry(282, ttRATIONAL, 1, 0, false);  // 8 bytes fit inline in BigTIFF; patched below
    entry(305, ttASCII, 12, badOffset ? badOffset : dataOff, false);
    p64(0);
    // Rational 72/1 inline: rewrite the value field of entry 3.
    size_t v = 16 + 8 + 2 * 20 + 12;
    std::vector<uint8_t> r;
    std::swap(r, b);
    p32(72);
    p32(1);
    std::swap(r, b);
    std::copy(r.begin(), r.end(), b.begin() + v);
    const char* s = "hello world";
    b.insert(b.end(), s, s + 12);
  } else {
    p16(42);
    p32(8);
    p16(4);
    uint32_t dataOff = 8 + 2 + 4 * 12 + 4;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t val, bool shortVal) {
      p16(tag);
      p16(type);
      p32(count);
      if (shortVal) {
        p16(uint16_t(val));
        p16(0);
      } else
        p32(val);
    };
    entry(256, ttSHORT, 1, 640, true);
    entry(257, ttLONG, 1, 480, false);
    entry(282, ttRATIONAL, 1, dataOff, false);
    entry(305, ttASCII, 12, badOffset ? badOffset : dataOff + 8, false);
    p32(0);
    p32(72);
    p32(1);
    const char* s = "hello world";
    b.insert(b.end(), s, s + 12);
  }
  return b;
}

TEST(IFDReader, ReadsEveryHeaderKindAlike) {
  for (bool le : {true, false}) {
    for (bool big : {false, true}) {
      auto bytes = TinyTiff(le, big);
      TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
      TIETIFFHeader h;
      ASSERT_TRUE(IETIFFReadHeader(ms, 0, h)) << le << big;
      EXPECT_EQ(le, h.LittleEndian);
      EXPECT_EQ(big, h.BigTIFF);
      TIETIFFIFDReader r(ms, 0, h);
      ASSERT_TRUE(r.ReadIFD(h.FirstIFD));
      EXPECT_EQ(640, r.ReadInteger(256, -1));
      EXPECT_EQ(480, r.ReadInteger(257, -1));
      EXPECT_DOUBLE_EQ(72.0, r.ReadRational(282, 0));
      EXPECT_EQ("hello world", r.ReadString(305));
      EXPECT_EQ(-1, r.ReadInteger(256, -1, 1));  // index past the count
      EXPECT_EQ(7, r.ReadInteger(999, 7));
    }
  }
}

TEST(IFDReader, RefusesBadHeadersAndDropsEntriesPointingOutside) {
  auto bytes = TinyTiff(true, false);
  const std::vector<std::vector<uint8_t>> bad = {
      {'I', 'M', 42, 0, 8, 0, 0, 0},                                 // mixed byte-order mark
      {'I', 'I', 42, 0, 0, 0, 0, 0},                                 // first directory at 0
      {'I', 'I', 42, 0, 200, 0, 0, 0, 0, 0},                         // first directory past the end
      {'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // BigTIFF offset size 4
  };
  for (const auto& b : bad) {
    TMemoryStream ms(b.data(), int64_t(b.size()));
    TIETIFFHeader h;
    EXPECT_FALSE(IETIFFReadHeader(ms, 0, h));
  }
  auto broken = TinyTiff(true, false, 0xFFFFFFF0u);
  TMemoryStream ms(broken.data(), int64_t(broken.size()));
  TIETIFFHeader h;
  ASSERT_TRUE(IETIFFReadHeader(ms, 0, h));
  TIETIFFIFDReader r(ms, 0, h);
  ASSERT_TRUE(r.ReadIFD(h.FirstIFD));
  EXPECT_FALSE(r.HasTag(305));
  EXPECT_EQ(640, r.ReadInteger(256, -1));
  std::vector<uint64_t> arr;
  EXPECT_FALSE(r.ReadArrayIntegers(256, arr, 0));  // over the caller's cap
  EXPECT_TRUE(r.ReadArrayIntegers(256, arr, 1));
}

TEST(IFDReader, DirectoryChainStopsAtALoop) {
  auto bytes = TinyTiff(true, false);
  // Point the next-directory link back at the directory itself.
  size_t link = 8 + 2 + 4 * 12;
  bytes[link] = 8;
  TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
  TIETIFFHeader h;
  ASSERT_TRUE(IETIFFReadHeader(ms, 0, h));
  EXPECT_EQ(1u, IETIFFDirectoryChain(ms, 0, h, h.FirstIFD).size());
}

TEST(IFDWriter, WritesSortedEntriesThatReadBack) {
  TIETIFFIFDWriter w;
  w.AddShort(262, 2);
  w.AddLong(256, 100000);
  w.AddASCII(270, "a description");
  w.AddRational(282, 300.0);
  uint16_t bps[3] = {8, 8, 8};
  w.AddShorts(258, bps, 3);
  TMemoryStream ms;
  const uint8_t hdr[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  ms.WriteBuffer(hdr, 8);
  ms.WriteBuffer("x", 1);  // forces the alignment pad
  uint32_t off = w.Write(ms, 0);
  EXPECT_EQ(0u, off % 2);
  ms.SetPosition(4);
  ms.WriteBuffer(&off, 4);
  TIETIFFHeader h;
  ASSERT_TRUE(IETIFFReadHeader(ms, 0, h));
  TIETIFFIFDReader r(ms, 0, h);
  ASSERT_TRUE(r.ReadIFD(h.FirstIFD));
  ASSERT_EQ(5u, r.Entries().size());
  // The file order must be ascending; check it in the raw bytes.
  std::vector<uint16_t> tags;
  for (int i = 0; i < 5; ++i) {
    uint8_t t[2];
    r.ReadAt(off + 2 + i * 12, t, 2);
    tags.push_back(uint16_t(t[0] | t[1] << 8));
  }
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
  EXPECT_EQ(100000, r.ReadInteger(256, 0));
  EXPECT_EQ(8, r.ReadInteger(258, 0, 2));
  EXPECT_EQ("a description", r.ReadString(270));
  EXPECT_DOUBLE_EQ(300.0, r.ReadRational(282, 0));
}

}  // namespace
