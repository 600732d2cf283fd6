// Headers that declare pictures of 100000 x 100000 pixels (or the largest a 16-bit format can
// declare, 65535 x 65535: both far above the decode budget) over a few hundred bytes of data. The
// load must fail with the abort flag, quickly, without the bitmap store being asked for the pixels
// and without a temporary file appearing for them.
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "hostile_util.h"
#include "platform/ieglobalsettings.h"

namespace {

using hostile::Bytes;

void Put16LE(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32LE(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put16BE(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32BE(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

Bytes HugeBMP() {
  Bytes b = hostile::Written(ftBMP);
  Put32LE(b, 18, 100000);
  Put32LE(b, 22, 100000);
  return b;
}

Bytes HugePCX() {
  Bytes b = hostile::Written(ftPCX);
  Put16LE(b, 4, 0);
  Put16LE(b, 6, 0);
  Put16LE(b, 8, 65534);
  Put16LE(b, 10, 65534);
  Put16LE(b, 66, 65535);
  return b;
}

Bytes HugePNG() {
  Bytes b = hostile::Written(ftPNG);
  Put32BE(b, 16, 100000);
  Put32BE(b, 20, 100000);
  Put32BE(b, 29, Crc32(b.data() + 12, 17));  // a bad CRC would be refused before the size is read
  return b;
}

Bytes HugeJPEG() {
  Bytes b = hostile::Written(ftJPEG);
  for (size_t i = 2; i + 9 < b.size(); ++i)
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2)) {
      Put16BE(b, i + 5, 65535);
      Put16BE(b, i + 7, 65535);
      return b;
    }
  return {};
}

// Built by hand: the screen and the image both 65535 x 65535, a few LZW codes.
Bytes HugeGIF() {
  Bytes b = {'G', 'I',  'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0,    0,    0, 255, 255,
             255, 0x2C, 0,   0,   0,   0,   0xFF, 0xFF, 0xFF, 0xFF, 0,    2, 2, 0x4C, 0x01, 0, 0x3B};
  return b;
}

// Built by hand: an 8-bit grey page of 100000 x 100000 in one strip of 64 bytes.
Bytes HugeTIFF() {
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const std::vector<std::array<uint32_t, 3>> tags = {{256, 4, 100000}, {257, 4, 100000}, {258, 3, 8},
                                                     {259, 3, 1},      {262, 3, 1},      {273, 4, 0},
                                                     {277, 3, 1},      {278, 4, 100000}, {279, 4, 64}};
  const size_t dataAt = 8 + 2 + tags.size() * 12 + 4;
  b.resize(dataAt + 64, 0x55);
  Put16LE(b, 8, uint32_t(tags.size()));
  size_t at = 10;
  for (auto [tag, type, value] : tags) {
    Put16LE(b, at, tag);
    Put16LE(b, at + 2, type);
    Put32LE(b, at + 4, 1);
    if (tag == 273) value = uint32_t(dataAt);
    if (type == 3)
      Put16LE(b, at + 8, value), Put16LE(b, at + 10, 0);
    else
      Put32LE(b, at + 8, value);
    at += 12;
  }
  Put32LE(b, at, 0);
  return b;
}

struct Case {
  const char* name;
  TIOFileType format;
  Bytes (*make)();
};

class DeclaredSize : public ::testing::TestWithParam<Case> {};

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_P(DeclaredSize, FailsWithoutAllocating) {
  const Case c = GetParam();
  const Bytes bytes = c.make();
  ASSERT_FALSE(bytes.empty());
  testutil::TempDir tmp;
  TIEGlobalSettings saved = IEGlobalSettings();
  IEGlobalSettings().TempPath = tmp.path();
  IEGlobalSettings().AutoLocateOnDisk = false;
  const long rssBefore = MaxRssKiB();
  size_t largest = 0;
  hostile::LoadResult r;
  {
    hostile::AllocWatch watch;
    r = hostile::Load(bytes, c.format);
    largest = watch.Largest();
  }
  IEGlobalSettings() = saved;
  EXPECT_FALSE(r.ok);
  EXPECT_LT(int64_t(r.width) * r.height, int64_t(1) << 24);
  EXPECT_LT(largest, size_t(64) << 20) << "the store was asked for the declared pixels";
  EXPECT_LT(MaxRssKiB() - rssBefore, 256L * 1024) << "the load touched memory the file cannot justify";
  EXPECT_LT(r.seconds.count(), 5.0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a temporary file was made for the pixels";
}

// The same headers with the budget lifted (0 = no limit) must still be refused: the bytes that
// remain cannot describe such a picture (for TIFF, by the most a byte of the page's compression can
// expand to; this page is stored uncompressed).
TEST_P(DeclaredSize, UnlimitedBudgetStillRefusesWhatTheBytesCannotFill) {
  const Case c = GetParam();
  const Bytes bytes = c.make();
  TIEGlobalSettings saved = IEGlobalSettings();
  IEGlobalSettings().MaxDecodePixels = 0;
  IEGlobalSettings().AutoLocateOnDisk = false;  // a reader that slips must not fill the disk either
  size_t largest = 0;
  hostile::LoadResult r;
  {
    hostile::AllocWatch watch;
    r = hostile::Load(bytes, c.format);
    largest = watch.Largest();
  }
  IEGlobalSettings() = saved;
  EXPECT_FALSE(r.ok);
  EXPECT_LT(largest, size_t(64) << 20);
}

const Case kCases[] = {{"BMP", ftBMP, HugeBMP},    {"PCX", ftPCX, HugePCX}, {"PNG", ftPNG, HugePNG},
                       {"JPEG", ftJPEG, HugeJPEG}, {"GIF", ftGIF, HugeGIF}, {"TIFF", ftTIFF, HugeTIFF}};
INSTANTIATE_TEST_SUITE_P(Formats, DeclaredSize, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
