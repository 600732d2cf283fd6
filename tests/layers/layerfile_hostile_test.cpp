// Layer files that are cut short or damaged: the loader answers False or raises one of the
// format's own exceptions, never crashes, hangs or allocates what the file cannot back. Run it
// in the sanitizer build to catch what a plain build would not show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "formats/formats.h"
#include "io/ieformatrecord.h"
#include "io/ieio.h"
#include "io/ieiotypes.h"
#include "layers/ielayerfile.h"
#include "layers/ieview.h"
#include "test_util.h"

namespace {

void Fill(TIEBitmap& b, int w, int h, int seed) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x + seed), uint8_t(y * 3), uint8_t(x ^ y)};
}

// A small stack in the given compression, with a thumbnail and an alpha channel.
std::vector<uint8_t> SampleFile(int32_t compression) {
  IERegisterFormats();
  TIEView v;
  Fill(*v.GetLayer(0)->Bitmap(), 24, 16, 0);
  v.GetLayer(0)->SetName("bottom");
  const int idx = v.LayersAdd(ielkImage, 3, 2, 20, 12);
  Fill(*v.GetLayer(idx)->Bitmap(), 20, 12, 5);
  TIEBitmap* a = v.GetLayer(idx)->Bitmap()->AlphaChannel();
  a->Pixels_ie8(4, 4) = 9;
  a->SetFull(false);
  v.GetLayer(idx)->SetName("top");
  TMemoryStream ms;
  LayersSaveToStream(v, ms, compression, kIENVersion);
  return std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size());
}

const char* const kAllowedMessages[] = {"Unsupported IEN file version. Update software to newer version",
                                        "File stream is corrupt"};

// Loads bytes into a view and into a bare bitmap; anything but True, False or the format's
// exceptions fails the test.
void LoadBothWays(const std::vector<uint8_t>& bytes) {
  auto check = [](const EIEException& e) {
    bool known = false;
    for (const char* m : kAllowedMessages) known = known || std::strcmp(e.what(), m) == 0;
    EXPECT_TRUE(known) << "unexpected exception: " << e.what();
  };
  try {
    TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
    TIEView v;
    LayersLoadFromStream(v, ms, false);
    ASSERT_GE(v.LayersCount(), 1);
    ASSERT_EQ(v.LayersCurrent(), 0);
  } catch (const EIEException& e) {
    check(e);
  }
  try {
    TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
    TIEBitmap bmp;
    auto io = TIEIO::CreateFromBitmap(&bmp);
    io->LoadFromStream(ms, ftLYR);
  } catch (const EIEException& e) {
    check(e);
  }
}

class LayerFileHostile : public ::testing::TestWithParam<int32_t> {};

TEST_P(LayerFileHostile, TruncatedAtEverySeventhByte) {
  const int32_t compression = GetParam();
  if (compression >= 0 && !IECanWriteFormat(compression)) GTEST_SKIP() << "no codec for " << compression;
  const std::vector<uint8_t> file = SampleFile(compression);
  for (size_t cut = 0; cut < file.size(); cut += 7) {
    SCOPED_TRACE(cut);
    LoadBothWays(std::vector<uint8_t>(file.begin(), file.begin() + long(cut)));
    if (HasFatalFailure()) return;
  }
}

TEST_P(LayerFileHostile, RandomBytesChanged) {
  const int32_t compression = GetParam();
  if (compression >= 0 && !IECanWriteFormat(compression)) GTEST_SKIP() << "no codec for " << compression;
  const std::vector<uint8_t> file = SampleFile(compression);
  std::mt19937 rng(12345u + uint32_t(compression + 10));
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bad = file;
    const int changes = 1 + int(rng() % 8);
    for (int k = 0; k < changes; ++k) {
      const size_t at = rng() % bad.size();
      // Half the changes land on the values that size things: set all bits of a byte.
      bad[at] = (rng() & 1) ? uint8_t(rng()) : 0xFF;
    }
    LoadBothWays(bad);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, LayerFileHostile, ::testing::Values(-1, -2, 3, 8),
                         [](const auto& info) {
                           return info.param < 0 ? "minus" + std::to_string(-info.param)
                                                 : "type" + std::to_string(info.param);
                         });

// Counts and sizes at their extremes in an otherwise tiny file answer at once.
TEST(LayerFileHostileSizes, ExtremeHeaderValues) {
  IERegisterFormats();
  std::vector<uint8_t> h(13);
  std::memcpy(h.data(), "IELAYERSTREAM", 13);
  auto i32 = [&](int32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  i32(13600);
  i32(-1);
  i32(INT32_MAX);  // count
  i32(1 << 30);    // width
  i32(1 << 30);    // height
  i32(INT32_MAX);  // description length
  const auto t0 = std::chrono::steady_clock::now();
  TMemoryStream ms(h.data(), int64_t(h.size()));
  TIEView v;
  EXPECT_FALSE(LayersLoadFromStream(v, ms));
  // A valid empty description but a huge count with no records behind it.
  h.resize(13 + 20);
  i32(0);
  h.push_back(1);
  h.push_back(0);
  TMemoryStream ms2(h.data(), int64_t(h.size()));
  EXPECT_FALSE(LayersLoadFromStream(v, ms2));
  EXPECT_EQ(v.LayersCount(), 1);
  // Thumbnail size beyond the file.
  h.back() = 1;
  i32(INT32_MAX);
  TMemoryStream ms3(h.data(), int64_t(h.size()));
  TIELayerFileHeader header;
  EXPECT_FALSE(IENReadHeader(ms3, header));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A zlib stream of stored (uncompressed) blocks, built by hand so a test can put any record in it.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, data.size() - at);
    z.push_back(at + n == data.size() ? 1 : 0);
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
  } while (at < data.size());
  uint32_t a = 1, b = 0;
  for (uint8_t c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = (b << 16) | a;
  for (int i = 3; i >= 0; --i) z.push_back(uint8_t(adler >> (8 * i)));
  return z;
}

// A one-layer file whose layer carries the given raw record, plain (-2) or through zlib (-1).
std::vector<uint8_t> FileWithRawRecord(const std::vector<uint8_t>& record, bool zlib) {
  IERegisterFormats();
  TIEView v;
  Fill(*v.GetLayer(0)->Bitmap(), 8, 8, 0);
  TMemoryStream ms;
  LayersSaveToStream(v, ms, -2, kIENVersion, {}, nullptr, false);
  std::vector<uint8_t> file(ms.Memory(), ms.Memory() + ms.Size());
  const auto* raw = static_cast<const uint8_t*>(memmem(file.data(), file.size(), "TIEBITMAPRAW", 12));
  const size_t rawAt = size_t(raw - file.data());
  ms.Seek(0, soBeginning);
  TIELayerFileHeader h;
  IENReadHeader(ms, h);
  std::vector<uint8_t> out(file.begin(), file.begin() + long(rawAt - 8));
  const std::vector<uint8_t> block = zlib ? ZlibStored(record) : record;
  auto i32 = [&](int32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  i32(zlib ? -1 : -2);
  i32(int32_t(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  const int32_t recordSize = int32_t(out.size() - size_t(h.LayersPos));
  for (int i = 0; i < 4; ++i) out[size_t(h.LayersPos) + i] = uint8_t(uint32_t(recordSize) >> (8 * i));
  return out;
}

// A record claims a picture far larger than the bytes behind it (in a zlib block: larger than
// those bytes could ever inflate to). The load answers False before it allocates anything.
TEST(LayerFileHostileSizes, RecordsCannotClaimMoreThanTheirBytes) {
  TIEBitmap pic;
  Fill(pic, 40, 30, 2);
  std::vector<uint8_t> record;
  SaveRawToBufferOrStream(pic, &record, nullptr);
  for (bool zlib : {false, true}) {
    SCOPED_TRACE(zlib ? "zlib" : "plain");
    {  // the hand-made container itself is sound
      TIEView v;
      const std::vector<uint8_t> f = FileWithRawRecord(record, zlib);
      TMemoryStream ms(f.data(), int64_t(f.size()));
      ASSERT_TRUE(LayersLoadFromStream(v, ms));
      EXPECT_EQ(v.GetLayer(0)->Bitmap()->Width(), 40);
    }
    std::vector<uint8_t> huge = record;
    for (int i = 0; i < 4; ++i) {
      huge[20 + i] = uint8_t(uint32_t(10000) >> (8 * i));  // 10000 x 10000 ie24RGB: 300 MB
      huge[24 + i] = uint8_t(uint32_t(10000) >> (8 * i));
    }
    const std::vector<uint8_t> f = FileWithRawRecord(huge, zlib);
    TIEView v;
    Fill(*v.GetLayer(0)->Bitmap(), 5, 5, 0);
    TMemoryStream ms(f.data(), int64_t(f.size()));
    EXPECT_FALSE(LayersLoadFromStream(v, ms));
    EXPECT_EQ(v.GetLayer(0)->Bitmap()->Width(), 5);  // untouched: nothing was allocated
  }
}

}  // namespace
