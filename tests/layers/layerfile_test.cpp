// Layer files: round trips of whole layer stacks in every compression, the byte layout a save
// writes, the thumbnail, version handling, the raw bitmap record and TIEIO's entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include "bitmap/ieresample.h"
#include "formats/formats.h"
#include "io/ieformatrecord.h"
#include "io/ieio.h"
#include "io/ieioformats.h"
#include "io/ieioparams.h"
#include "layers/ielayerfile.h"
#include "layers/ieview.h"
#include "platform/ieglobalsettings.h"
#include "test_picture.h"
#include "test_util.h"

namespace {

// Fixture for the layer file tests: SetUp registers the formats so layer records can be written
// and read as PNG, JPEG, GIF or BMP, and TearDown puts the global ThumbnailSize back to 250.
class LayerFileTest : public ::testing::Test {
 protected:
  void SetUp() override { IERegisterFormats(); }
  // ThumbnailSizes and SizesBeyondThirtyTwoBitsRaise set this process-wide setting to 0. Without
  // the reset, later tests would save files with no preview.
  void TearDown() override { IEGlobalSettings().ThumbnailSize = 250; }
};

// ---- fixtures built in code

// A picture whose channels differ everywhere, so a channel mixed up shows.
void FillPicture(TIEBitmap& b, int w, int h, int seed) {
  // The seed is shifted by one before it reaches MakePicture, so seeds 0, 1 and 2 become 1, 2 and
  // 3.
  testutil::MakePicture(b, w, h, ie24RGB, static_cast<unsigned>(seed) + 1);
}

// One channel of FillPicture tinted like the channel editor does: the channel kept, the others 0.
void FillChannel(TIEBitmap& b, int w, int h, int channel) {
  TIEBitmap src;
  // Every channel layer splits the same seed-1 picture, so the three layers together hold one
  // picture's channels.
  FillPicture(src, w, h, 1);
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB s = src.Pixels_ie24RGB(x, y);
      TRGB& d = b.Pixels_ie24RGB(x, y);
      d = TRGB{0, 0, 0};
      // Channel 0 keeps red, 1 keeps green and 2 keeps blue. Any other value leaves the bitmap all
      // black.
      if (channel == 0) d.r = s.r;
      if (channel == 1) d.g = s.g;
      if (channel == 2) d.b = s.b;
    }
}

// Three channel layers with every property the editor touches set to something other than its default.
void MakeChannelView(TIEView& v, int w = 48, int h = 32, bool withAlpha = true) {
  // Layer 0 is the view's own bitmap. It becomes the red channel, and its red offset of 12 checks
  // that offsets on layer 0 survive the round trip too.
  FillChannel(*v.GetLayer(0)->Bitmap(), w, h, 0);
  v.GetLayer(0)->SetName("Red");
  v.GetLayer(0)->Bitmap()->SetChannelOffset(iecRed, 12);
  for (int c = 1; c < 3; ++c) {
    // LayersAdd places a w x h image layer at (0, 0) and returns its index. The loop fills layers
    // 1 and 2 with green and blue.
    const int idx = v.LayersAdd(ielkImage, 0, 0, w, h);
    FillChannel(*v.GetLayer(idx)->Bitmap(), w, h, c);
  }
  TIELayer* g = v.GetLayer(1);
  g->SetName("Green");
  // These positions, with blue at x -11, widen the bounding rectangle beyond layer 0.
  // DefaultSaveHeaderBytes and TIEIOFilesBareBitmapsAndDetection check that widened width, w + 7 +
  // 11.
  g->SetPosX(7);
  g->SetPosY(-3);
  g->SetOperation(ielOR);
  g->SetTransparency(200);
  g->SetOpacity(0.75);
  g->SetLocked(true);
  g->Bitmap()->SetChannelOffset(iecRed, -20);
  g->Bitmap()->SetChannelOffset(iecGreen, 35);
  g->Bitmap()->SetChannelOffset(iecBlue, 5);
  TIELayer* b = v.GetLayer(2);
  b->SetName("Blau \xC3\xBC \xF0\x9F\x8E\xA8");  // non-ASCII and a character outside the BMP
  b->SetPosX(-11);
  b->SetPosY(4);
  b->SetOperation(ielOR);
  // A hidden layer with a group index checks that Visible and GroupIndex are stored and not reset
  // to their defaults.
  b->SetVisible(false);
  b->SetGroupIndex(3);
  // The left half is transparent and the right half opaque. Clearing Full marks the alpha as real,
  // so the gifOrJpeg case expects only this layer to be stored as GIF.
  if (withAlpha) {
    TIEBitmap* a = b->Bitmap()->AlphaChannel();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) a->Pixels_ie8(x, y) = x < w / 2 ? 0 : 255;
    a->SetFull(false);
  }
}

// Mean difference over the pixels a is opaque at (formats without alpha flatten the others).
double MeanAbsDiff(TIEBitmap& a, TIEBitmap& b) {
  // Only a's alpha decides which pixels count; any pixel whose alpha is not 255 is skipped.
  // AlphaChannelOpt can give null, and then every pixel counts.
  TIEBitmap* alpha = a.AlphaChannelOpt();
  double sum = 0;
  int64_t n = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      if (alpha && alpha->Pixels_ie8(x, y) != 255) continue;
      const TRGB p = a.GetPixelRGB(x, y), q = b.GetPixelRGB(x, y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
      ++n;
    }
  // The sum covers three components per pixel, so a single pixel differing by (3, 0, 0) gives 1.0.
  // When every pixel is skipped the result is 0, not a division by zero.
  return n ? sum / (3.0 * double(n)) : 0;
}

// Rows are compared only up to their used bytes, so padding after the last pixel may differ. For
// example, 13 pixels of ie1g use (13 * 1 + 7) / 8 = 2 bytes.
bool SameRows(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const size_t used = size_t((int64_t(a.Width()) * a.BitCount() + 7) / 8);
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.Scanline(y), b.Scanline(y), used) != 0) return false;
  return true;
}

struct TCompareOptions {
  double maxMeanDiff = 0;  // 0: pixels must be identical
  bool offsets = true;     // only raw records carry the display offsets
  bool alpha = true;
};

// a is the saved stack and b the loaded one. Layers are matched by index, and every property the
// editor touches must match. Pixels are compared exactly or by mean difference, and offsets and
// alpha only when the options ask for them.
void ExpectSameLayers(TIEView& a, TIEView& b, const TCompareOptions& o) {
  ASSERT_EQ(a.LayersCount(), b.LayersCount());
  for (int i = 0; i < a.LayersCount(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    TIELayer* p = a.GetLayer(i);
    TIELayer* q = b.GetLayer(i);
    EXPECT_EQ(p->Name(), q->Name());
    EXPECT_EQ(p->PosXD(), q->PosXD());
    EXPECT_EQ(p->PosYD(), q->PosYD());
    EXPECT_EQ(p->Operation(), q->Operation());
    EXPECT_EQ(p->Transparency(), q->Transparency());
    EXPECT_DOUBLE_EQ(p->Opacity(), q->Opacity());
    EXPECT_EQ(p->Visible(), q->Visible());
    EXPECT_EQ(p->Locked(), q->Locked());
    EXPECT_EQ(p->Selectable(), q->Selectable());
    EXPECT_EQ(p->VisibleBox(), q->VisibleBox());
    EXPECT_EQ(p->GroupIndex(), q->GroupIndex());
    EXPECT_EQ(p->Guid(), q->Guid());
    // A freshly loaded layer and its bitmap must both report themselves unmodified.
    EXPECT_FALSE(q->Modified());
    TIEBitmap* pb = p->Bitmap();
    TIEBitmap* qb = q->Bitmap();
    ASSERT_EQ(pb->Width(), qb->Width());
    ASSERT_EQ(pb->Height(), qb->Height());
    EXPECT_FALSE(qb->Modified());
    if (o.maxMeanDiff == 0) {
      EXPECT_TRUE(SameRows(*pb, *qb));
    } else {
      EXPECT_LE(MeanAbsDiff(*pb, *qb), o.maxMeanDiff);
    }
    if (o.offsets) {
      for (TIEChannel c : {iecRed, iecGreen, iecBlue}) {
        EXPECT_EQ(pb->ChannelOffset(c), qb->ChannelOffset(c));
      }
    }
    if (o.alpha) {
      const bool pa = pb->HasAlphaChannel(true), qa = qb->HasAlphaChannel(true);
      EXPECT_EQ(pa, qa);
      // Alpha rows are compared only when both sides report an alpha channel; a mismatch has
      // already failed the check above.
      if (pa && qa) {
        EXPECT_TRUE(SameRows(*pb->AlphaChannel(), *qb->AlphaChannel()));
      }
    }
  }
}

// Compression -1 stores zlib records (the "zlib" round trip case shows this). The thumbnail is on
// by default, and no progress callback is passed.
std::vector<uint8_t> SaveToBytes(TIEView& v, int32_t compression = -1, bool thumbnail = true,
                                 int32_t version = kIENVersion) {
  TMemoryStream ms;
  LayersSaveToStream(v, ms, compression, version, {}, nullptr, thumbnail);
  return std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size());
}

// With append false the stored layers replace the view's stack; with true they go on top of it.
bool LoadFromBytes(TIEView& v, const std::vector<uint8_t>& bytes, bool append = false) {
  TMemoryStream ms(bytes.data(), static_cast<int64_t>(bytes.size()));
  return LayersLoadFromStream(v, ms, append);
}

// Reads four bytes at `at` as a little-endian signed integer. For example, the bytes 20 35 00 00
// (hex) give 13600.
int32_t I32At(const std::vector<uint8_t>& b, size_t at) {
  return int32_t(uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
                 (uint32_t(b[at + 3]) << 24));
}
// The inverse of I32At: writes v little-endian over four existing bytes, so the vector must
// already be long enough.
void PutI32(std::vector<uint8_t>& b, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(uint32_t(v) >> (8 * i));
}

// An independent walk over a version-13600 image-layer record, as the layout table gives it.
struct TRecordView {
  size_t start = 0, size = 0;
  int32_t version = 0, kind = 0;
  std::string nameAscii;
  bool hasPixels = false;
  int32_t compression = 0;
  size_t pixelsAt = 0;
};
// The walk skips each field by its fixed width in the 13600 layout, so it reads other record
// versions wrongly. Its results checking the writer are only meaningful because the walk does not
// use the library's reader.
TRecordView WalkRecord(const std::vector<uint8_t>& b, size_t at) {
  TRecordView r;
  r.start = at;
  r.size = size_t(I32At(b, at));
  r.version = I32At(b, at + 4);
  r.kind = I32At(b, at + 8);
  // The first 12 bytes are the size, version and kind. The sum after them skips the fixed-width
  // fields up to and including the operation byte.
  size_t p = at + 12 + 16 + 8 + 3 + 4 + 8 + 8 + 8 + 16 + 2 + 1;  // up to and with the operation
  // User data is an int32 length followed by that many bytes.
  const int32_t userLen = I32At(b, p);
  p += 4 + size_t(userLen);
  // Strings are an int32 count of UTF-16 code units, then two bytes per unit. Only the low byte is
  // kept, so "Red" reads back exactly but non-ASCII names do not.
  auto str = [&](std::string* out) {
    const int32_t n = I32At(b, p);
    p += 4;
    for (int32_t i = 0; i < n; ++i)
      if (out) *out += char(b[p + 2 * size_t(i)]);
    p += 2 * size_t(n);
  };
  str(&r.nameAscii);
  str(nullptr);                                  // hint
  str(nullptr);                                  // URL
  p += 3 + 24 + 1 + 4 + 1 + 4 + 2 + 8 + 20 + 1;  // mask .. fill gradient
  const size_t shadow = 1 + 8 + 16 + 4 + 3;
  p += 2 * shadow + 22 + 2 + 1 + 8;  // shadows, text styling, ruler, scale locking, date
  p += 24 + 1 + 1;                   // magnify, resample filter, use filter
  // One byte says whether pixels follow, then an int32 holds their compression. With no pixels the
  // record ends right there, which OnePixelLayerIsStoredWithoutPixels checks through pixelsAt.
  r.hasPixels = b[p] != 0;
  r.compression = I32At(b, p + 1);
  r.pixelsAt = p + 5;
  return r;
}

// The walk starts at the header's LayersPos and advances by each record's own size for Count
// records.
std::vector<TRecordView> WalkFile(const std::vector<uint8_t>& bytes) {
  TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
  TIELayerFileHeader h;
  EXPECT_TRUE(IENReadHeader(ms, h));
  std::vector<TRecordView> out;
  size_t at = size_t(h.LayersPos);
  for (int i = 0; i < h.Count; ++i) {
    out.push_back(WalkRecord(bytes, at));
    at += out.back().size;
  }
  // The last record must end exactly at the end of the file, so in these saves nothing is written
  // after the records.
  EXPECT_EQ(at, bytes.size());
  return out;
}

// std::system returns 0 only when python3 runs and the import succeeds. The Pillow cross-checks
// are skipped otherwise.
bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

// ---------------------------------------------------------------------------------------------

struct TRoundTripCase {
  const char* name;
  int32_t compression;
  std::vector<int32_t> stored;  // compression each of the three records must carry
  TCompareOptions compare;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const TRoundTripCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture's format registration and thumbnail reset with one TRoundTripCase per
// instance.
class LayerFileRoundTrip : public LayerFileTest, public ::testing::WithParamInterface<TRoundTripCase> {};

TEST_P(LayerFileRoundTrip, EveryPropertyAndPixelComesBack) {
  const TRoundTripCase& c = GetParam();
  // Only the JPEG writer is probed, and it stands for all picture codecs. The zlib and raw cases
  // (negative values) run without any codec.
  if (c.compression >= 0 && !IECanWriteFormat(ftJPEG)) GTEST_SKIP() << "no picture codecs linked";
  TIEView src;
  MakeChannelView(src);
  const std::vector<uint8_t> bytes = SaveToBytes(src, c.compression);
  std::vector<int32_t> stored;
  // The 48 x 32 layers are real content, so every record must carry pixels. Collecting each
  // record's compression in file order lets the gifOrJpeg case prove the choice was made per
  // layer.
  for (const TRecordView& r : WalkFile(bytes)) {
    EXPECT_TRUE(r.hasPixels);
    stored.push_back(r.compression);
  }
  EXPECT_EQ(stored, c.stored);

  TIEView dst;
  ASSERT_TRUE(LoadFromBytes(dst, bytes));
  ExpectSameLayers(src, dst, c.compare);
  // A load leaves layer 0 current, whichever layer was current when the stack was saved.
  EXPECT_EQ(dst.LayersCurrent(), 0);
  EXPECT_EQ(dst.IO()->Params().IEN_LayerCount(), 3);
  // A TIFF request stores zlib records (see tiffBecomesZlib), yet the loaded parameters still
  // report ftTIFF. Every other request comes back as it was asked.
  EXPECT_EQ(dst.IO()->Params().IEN_Compression(), c.compression == ftTIFF ? ftTIFF : c.compression);
}

// kExact checks pixels, offsets and alpha. kPicture keeps exact pixels and alpha but skips the
// offsets. kJpeg allows a mean difference of 6 and checks neither offsets nor alpha.
const TCompareOptions kExact{};
const TCompareOptions kPicture{0, false, true};
const TCompareOptions kJpeg{6.0, false, false};

INSTANTIATE_TEST_SUITE_P(
    Compressions, LayerFileRoundTrip,
    ::testing::Values(TRoundTripCase{"zlib", -1, {-1, -1, -1}, kExact},
                      TRoundTripCase{"raw", -2, {-2, -2, -2}, kExact},
                      TRoundTripCase{"png", ftPNG, {ftPNG, ftPNG, ftPNG}, kPicture},
                      TRoundTripCase{"jpeg", ftJPEG, {ftJPEG, ftJPEG, ftJPEG}, kJpeg},
                      // Opaque layers fall back to JPEG; the one with real alpha goes as GIF.
                      TRoundTripCase{
                          "gifOrJpeg", 10000 + ftGIF, {ftJPEG, ftJPEG, ftGIF}, {6.0, false, false}},
                      TRoundTripCase{"tiffBecomesZlib", ftTIFF, {-1, -1, -1}, kExact}),
    [](const auto& info) { return std::string(info.param.name); });

// Header layout: a 13-byte magic, then the version at 13, compression at 17, count at 21, width at
// 25, height at 29, the description length at 33, and the UTF-16 description from 37.
TEST_F(LayerFileTest, DefaultSaveHeaderBytes) {
  TIEView v;
  MakeChannelView(v, 40, 30);
  TMemoryStream ms;
  v.IO()->Params().SetIEN_Description("three channels");
  v.IO()->SaveToStream(ms, ftLYR);
  ASSERT_FALSE(v.IO()->Aborting());
  const std::vector<uint8_t> b(ms.Memory(), ms.Memory() + ms.Size());
  ASSERT_GT(b.size(), 60u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 13), "IELAYERSTREAM");
  EXPECT_EQ(I32At(b, 13), 13600);
  // Saving through TIEIO with no compression set writes -1 (zlib).
  EXPECT_EQ(I32At(b, 17), -1);
  EXPECT_EQ(I32At(b, 21), 3);
  // The bounding rectangle spans the moved layers: x from -11 to 47, y from -3 to 34.
  const TRect r = v.LayersRect(false, false);
  EXPECT_EQ(I32At(b, 25), r.Right - r.Left);
  EXPECT_EQ(I32At(b, 29), r.Bottom - r.Top);
  EXPECT_EQ(I32At(b, 25), 40 + 7 + 11);
  // "three channels" has 14 characters, which is 14 code units or 28 bytes. That puts the layer-0
  // flag at 37 + 28 = 65.
  EXPECT_EQ(I32At(b, 33), 14);  // description in UTF-16 code units
  EXPECT_EQ(b[37], 't');
  EXPECT_EQ(b[38], 0);
  const size_t afterDescription = 37 + 28;
  EXPECT_EQ(b[afterDescription], 1);  // has layer 0

  const std::vector<TRecordView> records = WalkFile(b);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].version, 13600);
  EXPECT_EQ(records[0].kind, ielkImage);
  EXPECT_EQ(records[0].nameAscii, "Red");
  EXPECT_EQ(records[1].nameAscii, "Green");
  // After a save, the layer's LayerSize field holds the byte size of its record, the same value
  // the walk read from the record's first integer.
  EXPECT_EQ(int32_t(records[0].size), v.GetLayer(0)->LayerSize);
}

TEST_F(LayerFileTest, OnePixelLayerIsStoredWithoutPixels) {
  TIEView v;  // layer 0 is the 1 x 1 bitmap a view starts with
  const std::vector<uint8_t> b = SaveToBytes(v);
  const std::vector<TRecordView> records = WalkFile(b);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].hasPixels);
  // A record without pixels ends right after its flag and compression fields.
  EXPECT_EQ(records[0].pixelsAt, records[0].start + records[0].size);

  // A picture one pixel wide is real content and keeps its pixels.
  TIEView tall;
  FillPicture(*tall.GetLayer(0)->Bitmap(), 1, 20, 3);
  const std::vector<uint8_t> tb = SaveToBytes(tall);
  EXPECT_TRUE(WalkFile(tb)[0].hasPixels);
  TIEView back;
  ASSERT_TRUE(LoadFromBytes(back, tb));
  EXPECT_TRUE(SameRows(*tall.GetLayer(0)->Bitmap(), *back.GetLayer(0)->Bitmap()));
}

// The shorter side is scaled to ThumbnailSize (250): 600 x 400 becomes 375 x 250. A picture
// already within the size keeps it (200 x 100). A picture with a side as short as 4 gets no
// thumbnail.
TEST_F(LayerFileTest, ThumbnailSizes) {
  if (!IECanWriteFormat(ftJPEG)) GTEST_SKIP() << "no JPEG codec linked";
  testutil::TempDir dir;
  struct {
    int w, h;
    bool expected;
    int tw, th;
  } cases[] = {{600, 400, true, 375, 250},
               {400, 600, true, 250, 375},
               {200, 100, true, 200, 100},
               {40, 4, false, 0, 0},
               {4, 40, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TIEView v;
    FillPicture(*v.GetLayer(0)->Bitmap(), c.w, c.h, 0);
    const std::vector<uint8_t> b = SaveToBytes(v);
    TMemoryStream ms(b.data(), int64_t(b.size()));
    TIELayerFileHeader h;
    ASSERT_TRUE(IENReadHeader(ms, h));
    EXPECT_EQ(h.HasThumbnail, c.expected);
    if (!c.expected) continue;
    // The int32 just before the thumbnail data holds its length plus four.
    EXPECT_EQ(I32At(b, size_t(h.ThumbnailPos) - 4), h.ThumbnailLen + 4);
    EXPECT_EQ(b[size_t(h.ThumbnailPos)], 0xFF);  // a JPEG stream
    EXPECT_EQ(b[size_t(h.ThumbnailPos) + 1], 0xD8);
    TIEBitmap thumb;
    ms.Seek(0, soBeginning);
    ASSERT_TRUE(IENLoadThumbnail(ms, thumb));
    EXPECT_EQ(thumb.Width(), c.tw);
    EXPECT_EQ(thumb.Height(), c.th);
    // Optional cross-check: the thumbnail bytes are written to a file and Pillow must read them as
    // a JPEG of the expected size.
    if (HavePillow()) {
      const std::string jpg = dir.file("thumb.jpg");
      std::ofstream(jpg, std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data() + h.ThumbnailPos), std::streamsize(h.ThumbnailLen));
      const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + jpg +
                              "'); assert im.format=='JPEG' and im.size==(" + std::to_string(c.tw) + "," +
                              std::to_string(c.th) + "), im.size\"";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << "Pillow disagrees about the thumbnail";
    }
  }
  // A stack far larger than the preview: the preview shows the merged layers.
  {
    TIEView v;
    MakeChannelView(v, 1300, 1100, false);
    const std::vector<uint8_t> b = SaveToBytes(v);
    TMemoryStream ms(b.data(), int64_t(b.size()));
    TIEBitmap thumb;
    ASSERT_TRUE(IENLoadThumbnail(ms, thumb));
    const TRect r = v.LayersRect(false, false);
    EXPECT_EQ(thumb.Height(), 250);
    // The width is rounded to nearest. The rectangle is 1318 x 1107, so (1318 * 250 + 553) / 1107
    // = 298.
    EXPECT_EQ(thumb.Width(), (r.Width() * 250 + r.Height() / 2) / r.Height());
    TIEBitmap merged, expected;
    v.LayersDrawTo(&merged, true);
    // The expected preview is the merged stack resampled with rfFastLinear. The tolerance of 12
    // allows for JPEG loss and for any other filter used by the writer.
    ASSERT_TRUE(IEResampleRect(merged, 0, 0, merged.Width(), merged.Height(), expected, thumb.Width(),
                               thumb.Height(), rfFastLinear));
    EXPECT_LE(MeanAbsDiff(expected, thumb), 12.0);
  }
  // ThumbnailSize 0 turns the preview off; a version below 9030 stores it as PNG.
  TIEView v;
  FillPicture(*v.GetLayer(0)->Bitmap(), 60, 40, 0);
  // The setting is put back two steps later, and TearDown resets it as well.
  IEGlobalSettings().ThumbnailSize = 0;
  {
    const std::vector<uint8_t> b = SaveToBytes(v);
    TMemoryStream ms(b.data(), int64_t(b.size()));
    TIELayerFileHeader h;
    ASSERT_TRUE(IENReadHeader(ms, h));
    EXPECT_FALSE(h.HasThumbnail);
  }
  IEGlobalSettings().ThumbnailSize = 250;
  // Version 9020 is below 9030, so the preview is PNG. 'P' is the second byte of the PNG
  // signature.
  const std::vector<uint8_t> b = SaveToBytes(v, -1, true, 9020);
  TMemoryStream ms(b.data(), int64_t(b.size()));
  TIELayerFileHeader h;
  ASSERT_TRUE(IENReadHeader(ms, h));
  EXPECT_EQ(h.Version, 9020);
  ASSERT_TRUE(h.HasThumbnail);
  EXPECT_EQ(b[size_t(h.ThumbnailPos) + 1], 'P');
  TIEView back;
  ASSERT_TRUE(LoadFromBytes(back, b));
  // Channel offsets are left out of this comparison for the 9020 file.
  TCompareOptions noOffsets{0, false, true};
  ExpectSameLayers(v, back, noOffsets);
}

TEST_F(LayerFileTest, ThumbnailThroughIOParameter) {
  if (!IECanWriteFormat(ftJPEG)) GTEST_SKIP() << "no JPEG codec linked";
  testutil::TempDir dir;
  TIEView v;
  FillPicture(*v.GetLayer(0)->Bitmap(), 600, 400, 0);
  const std::string path = dir.file("big.ien");
  ASSERT_TRUE(IESaveLayersFile(v, path));
  TIEBitmap bmp;
  auto io = TIEIO::CreateFromBitmap(&bmp);
  // With this parameter set, loading a layer file into a bare bitmap yields the stored preview
  // (375 x 250 here), not the merged layers.
  io->Params().SetIEN_GetThumbnail(true);
  ASSERT_TRUE(io->LoadFromFile(path));
  EXPECT_EQ(bmp.Width(), 375);
  EXPECT_EQ(bmp.Height(), 250);
  EXPECT_EQ(io->Params().FileType(), ftLYR);
}

TEST_F(LayerFileTest, RecordVersionErrors) {
  TIEView v;
  MakeChannelView(v, 8, 8);
  const std::vector<uint8_t> good = SaveToBytes(v, -1, false);
  const std::vector<TRecordView> records = WalkFile(good);
  struct {
    int32_t version;
    const char* message;
  } cases[] = {{20000, "Unsupported IEN file version. Update software to newer version"},
               {13601, "Unsupported IEN file version. Update software to newer version"},
               {5000, "File stream is corrupt"},
               {100000, "File stream is corrupt"}};
  for (const auto& c : cases) {
    for (size_t rec : {size_t(0), size_t(2)}) {
      SCOPED_TRACE(std::to_string(c.version) + " in record " + std::to_string(rec));
      std::vector<uint8_t> b = good;
      PutI32(b, records[rec].start + 4, c.version);
      TIEView dst;
      try {
        LoadFromBytes(dst, b);
        ADD_FAILURE() << "no exception";
      } catch (const EIEException& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
      // The view stays usable: a valid current layer, the records before the bad one loaded.
      EXPECT_EQ(dst.LayersCurrent(), 0);
      // A bad record 0 leaves only the view's own layer. A bad record 2 leaves the two records
      // loaded before it.
      EXPECT_EQ(dst.LayersCount(), rec == 0 ? 1 : 2);
    }
  }
  // Through TIEIO the exception reaches the caller too.
  std::vector<uint8_t> b = good;
  // Here the bad version sits in the middle record, and LoadFromStream lets the exception through
  // instead of returning false.
  PutI32(b, records[1].start + 4, 20000);
  TMemoryStream ms(b.data(), int64_t(b.size()));
  TIEView dst;
  EXPECT_THROW(dst.IO()->LoadFromStream(ms, ftLYR), EIEException);
}

TEST_F(LayerFileTest, JpegLayersUseTheViewsQuality) {
  if (!IECanWriteFormat(ftJPEG)) GTEST_SKIP() << "no JPEG codec linked";
  TIEView v;
  FillPicture(*v.GetLayer(0)->Bitmap(), 120, 90, 0);
  const int defaultQuality = IOParamDefaults().JPEG_Quality;
  size_t sizes[2];
  int k = 0;
  for (int quality : {15, 95}) {
    // JPEG records take their quality from the view's own parameters. The check after the save
    // confirms the global defaults stay unchanged.
    v.IO()->Params().SetJPEG_Quality(quality);
    sizes[k++] = SaveToBytes(v, ftJPEG, false).size();
    EXPECT_EQ(IOParamDefaults().JPEG_Quality, defaultQuality);
  }
  // At quality 15 the file must be less than half the size of the quality-95 file.
  EXPECT_LT(sizes[0] * 2, sizes[1]);
}

TEST_F(LayerFileTest, OtherLayerKindsAreSkippedBySize) {
  TIEView v;
  MakeChannelView(v, 9, 7);
  std::vector<uint8_t> b = SaveToBytes(v, -1, false);
  const std::vector<TRecordView> records = WalkFile(b);
  // The kind is the record's third integer. The loader skips a non-image record by its size, so
  // the blue record lands in layer 1.
  PutI32(b, records[1].start + 8, ielkText);  // the middle record now claims to be a text layer
  TIEView back;
  ASSERT_TRUE(LoadFromBytes(back, b));
  ASSERT_EQ(back.LayersCount(), 2);
  EXPECT_EQ(back.GetLayer(0)->Name(), "Red");
  EXPECT_EQ(back.GetLayer(1)->Name(), v.GetLayer(2)->Name());
  EXPECT_TRUE(SameRows(*back.GetLayer(1)->Bitmap(), *v.GetLayer(2)->Bitmap()));
}

// Discards what is written but keeps the positions, and pretends that the first large write
// took 3 GiB: a record that large no longer fits the format's 32-bit sizes.
class TGiantStream : public TStream {
 public:
  // Read never delivers bytes. Only positions and sizes are tracked, so a writer that later seeks
  // back to patch a size sees offsets beyond 32 bits.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    fPos += count;
    // Only the first write larger than 1000 bytes jumps. Every later write advances normally from
    // the jumped position.
    if (count > 1000 && !fJumped) {
      fPos += int64_t(3) << 30;
      fJumped = true;
    }
    fSize = std::max(fSize, fPos);
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Seeking from the end uses the largest position reached, since nothing is actually stored.
    fPos = (origin == soBeginning ? 0 : origin == soCurrent ? fPos : fSize) + offset;
    return fPos;
  }
  int64_t Size() override { return fSize; }

 private:
  int64_t fPos = 0, fSize = 0;
  bool fJumped = false;
};

TEST_F(LayerFileTest, SizesBeyondThirtyTwoBitsRaise) {
  TIEView v;
  // Each row is 400 * 3 = 1200 bytes, above the stream's 1000-byte threshold.
  FillPicture(*v.GetLayer(0)->Bitmap(), 400, 8, 0);  // rows of 1200 bytes
  for (int32_t compression : {-2, -1}) {
    TGiantStream giant;
    try {
      LayersSaveToStream(v, giant, compression, kIENVersion, {}, nullptr, false);
      ADD_FAILURE() << "no exception for " << compression;
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), "Integer out of range");
    }
  }
  // Through TIEIO the exception becomes the abort flag (no preview, so the jump hits the record).
  IEGlobalSettings().ThumbnailSize = 0;
  TGiantStream giant;
  v.IO()->Params().SetIEN_Compression(-2);
  // The IO entry point turns the exception into a false result and sets the abort flag.
  EXPECT_FALSE(v.IO()->SaveToStreamIEN(giant));
  EXPECT_TRUE(v.IO()->Aborting());
}

TEST_F(LayerFileTest, OlderRecordVersionsRoundTrip) {
  // The writer produces every layout from 9010 on; fields of later versions keep their values.
  for (int32_t version : {9010, 10000, 10100, 10101, 10310, 11310, 11450, 13600}) {
    SCOPED_TRACE(version);
    TIEView v;
    MakeChannelView(v, 10, 6);
    v.GetLayer(1)->Hint = "hint";
    v.GetLayer(1)->SoftShadow.OffsetX = 3;
    const std::vector<uint8_t> b = SaveToBytes(v, -2, false, version);
    EXPECT_EQ(I32At(b, 13), version);
    TIEView back;
    ASSERT_TRUE(LoadFromBytes(back, b));
    ExpectSameLayers(v, back, kExact);
    // The hint is stored only from version 10100 on, while the soft shadow offset survives in
    // every layout tested.
    EXPECT_EQ(back.GetLayer(1)->Hint, version >= 10100 ? "hint" : "");
    EXPECT_EQ(back.GetLayer(1)->SoftShadow.OffsetX, 3);
  }
  // Versions the writer cannot produce become 13600.
  TIEView v;
  // 0, 9009 and 20000 are all written as 13600.
  for (int32_t asked : {0, 9009, 20000}) EXPECT_EQ(I32At(SaveToBytes(v, -1, false, asked), 13), 13600);
}

TEST_F(LayerFileTest, RawRecordLayoutAndOldOffsets) {
  TIEBitmap b;
  FillPicture(b, 5, 3, 9);
  b.SetChannelOffset(iecRed, 7);
  b.SetChannelOffset(iecGreen, -8);
  b.SetChannelOffset(iecBlue, 9);
  b.SetContrast(4);
  std::vector<uint8_t> raw;
  const int64_t n = SaveRawToBufferOrStream(b, &raw, nullptr);
  ASSERT_EQ(n, int64_t(raw.size()));
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 12), "TIEBITMAPRAW");
  // The raw record has its own version, 13610, separate from the layer file's 13600.
  EXPECT_EQ(I32At(raw, 12), 13610);
  EXPECT_EQ(I32At(raw, 16), 0);  // no palette
  EXPECT_EQ(I32At(raw, 20), 5);
  EXPECT_EQ(I32At(raw, 24), 3);
  EXPECT_EQ(raw[28], ie24RGB);
  // The offsets start at 50, after the format byte, one more byte, an int32 and 16 bytes. Red is
  // at 50 and blue at 58 (green between them), the enable flag at 62, and the bit alignment at 67.
  const size_t offsetsAt = 28 + 1 + 1 + 4 + 16;
  EXPECT_EQ(I32At(raw, offsetsAt), 7);
  EXPECT_EQ(I32At(raw, offsetsAt + 8), 9);
  EXPECT_EQ(raw[offsetsAt + 12], 1);          // offsets enabled
  EXPECT_EQ(I32At(raw, offsetsAt + 17), 32);  // bit alignment
  const size_t rowsAt = offsetsAt + 21;
  // Rows start at 71. Five 24-bit pixels are 15 bytes, padded to 32-bit alignment as 16. Three
  // rows make 48 bytes, and one flag byte follows.
  EXPECT_EQ(raw.size(), rowsAt + 3 * 16 + 1);  // rows of 16 bytes, then "no alpha"

  // A 13609 record carries 16 bytes where the offsets stand; the first 12 count.
  std::vector<uint8_t> old = raw;
  PutI32(old, 12, 13609);
  const uint8_t junk[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // Four extra bytes are inserted after the 12 offset bytes. Because the contrast read after them
  // still comes back as 4, the older layout is skipped correctly.
  old.insert(old.begin() + long(offsetsAt + 12), junk, junk + 4);
  TIEBitmap back;
  ASSERT_TRUE(LoadRawFromBufferOrStream(back, old.data(), int64_t(old.size()), nullptr));
  EXPECT_TRUE(SameRows(b, back));
  EXPECT_EQ(back.ChannelOffset(iecRed), 7);
  EXPECT_EQ(back.ChannelOffset(iecGreen), -8);
  EXPECT_EQ(back.ChannelOffset(iecBlue), 9);
  EXPECT_EQ(back.Contrast(), 4);
  EXPECT_FALSE(back.Modified());

  // A wrong magic leaves the bitmap alone.
  std::vector<uint8_t> bad = raw;
  bad[0] = 'X';
  // The failed load keeps the 5 x 3 bitmap from the previous load.
  EXPECT_FALSE(LoadRawFromBufferOrStream(back, bad.data(), int64_t(bad.size()), nullptr));
  EXPECT_EQ(back.Width(), 5);
}

TEST_F(LayerFileTest, RawRecordFormatsPaletteAndAlpha) {
  struct {
    TIEPixelFormat pf;
    int w, h;
  } cases[] = {{ie1g, 13, 5},   {ie8p, 7, 4},    {ie8g, 9, 3},   {ie16g, 5, 5},
               {ie48RGB, 3, 2}, {ie32RGB, 6, 2}, {ieCMYK, 4, 4}, {ie32f, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kIEPixelFormatInfo[c.pf].Name);
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(c.w, c.h, c.pf));
    for (int y = 0; y < c.h; ++y) {
      uint8_t* row = b.Scanline(y);
      // Every byte of each row is set, padding included, so SameRows would catch a row that
      // shifted.
      for (int64_t i = 0; i < b.RowLen(); ++i) row[i] = uint8_t(i * 31 + y * 7 + 1);
    }
    // Only ie8p gets a palette entry changed. The palette comparison below covers the other
    // formats' palettes too.
    if (c.pf == ie8p) b.Palette()[200] = TRGB{1, 2, 3};
    TIEBitmap* a = b.AlphaChannel();
    a->Pixels_ie8(1, 1) = 77;
    a->SetFull(false);
    TMemoryStream ms;
    SaveRawToBufferOrStream(b, nullptr, &ms);
    ms.Seek(0, soBeginning);
    TIEBitmap back;
    ASSERT_TRUE(LoadRawFromBufferOrStream(back, nullptr, 0, &ms));
    // The stream loader must consume exactly the record's bytes, leaving the stream at its end.
    EXPECT_EQ(ms.Position(), ms.Size());
    EXPECT_TRUE(SameRows(b, back));
    EXPECT_EQ(back.Palette(), b.Palette());
    ASSERT_TRUE(back.HasAlphaChannel());
    EXPECT_EQ(back.AlphaChannel()->Pixels_ie8(1, 1), 77);
    EXPECT_FALSE(back.AlphaChannel()->Full());
  }
  // Alpha kept in the fourth bytes of ie32RGB travels as alpha rows.
  TIEBitmap rgba;
  rgba.Allocate(3, 2, ie32RGB);
  // With the alpha kept in each pixel's fourth byte, the loaded bitmap must expose that alpha as a
  // separate alpha channel.
  rgba.SetAlphaLocation(iaRGBA);
  rgba.Pixels_ie32RGB(2, 1) = TRGBA{1, 2, 3, 40};
  TMemoryStream ms;
  SaveRawToBufferOrStream(rgba, nullptr, &ms);
  ms.Seek(0, soBeginning);
  TIEBitmap back;
  ASSERT_TRUE(LoadRawFromBufferOrStream(back, nullptr, 0, &ms));
  EXPECT_EQ(back.AlphaChannel()->Pixels_ie8(2, 1), 40);
  // A pixel that was never set must come back with alpha 255.
  EXPECT_EQ(back.AlphaChannel()->Pixels_ie8(0, 0), 255);
}

TEST_F(LayerFileTest, RawRecordClaimsBeyondItsBytesAllocateNothing) {
  TIEBitmap b;
  FillPicture(b, 4, 4, 0);
  std::vector<uint8_t> raw;
  SaveRawToBufferOrStream(b, &raw, nullptr);
  struct {
    int32_t w, h;
  } cases[] = {{30000, 30000}, {100000, 100000}, {4, 6}, {-1, 4}, {INT32_MAX, INT32_MAX}, {65536, 65536}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = raw;
    PutI32(bad, 20, c.w);
    PutI32(bad, 24, c.h);
    TIEBitmap target;
    FillPicture(target, 2, 2, 0);
    EXPECT_FALSE(LoadRawFromBufferOrStream(target, bad.data(), int64_t(bad.size()), nullptr));
    // Each rejection must happen before the target is reallocated, so it keeps its 2 x 2 size.
    EXPECT_EQ(target.Width(), 2);  // rejected before the bitmap was touched
  }
  std::vector<uint8_t> bad = raw;
  PutI32(bad, 16, 0x7FFFFFFF);  // palette count
  TIEBitmap target;
  EXPECT_FALSE(LoadRawFromBufferOrStream(target, bad.data(), int64_t(bad.size()), nullptr));
  bad = raw;
  // The bit alignment sits at 67. Twelve bits is no whole number of bytes.
  PutI32(bad, 28 + 1 + 1 + 4 + 16 + 17, 12);  // bit alignment that is no whole byte count
  EXPECT_FALSE(LoadRawFromBufferOrStream(target, bad.data(), int64_t(bad.size()), nullptr));
}

TEST_F(LayerFileTest, AppendAndLayerZeroRules) {
  TIEView src;
  MakeChannelView(src, 12, 10);
  const std::vector<uint8_t> b = SaveToBytes(src, -1, false);

  // Without append only the stored layers remain, the first record in layer 0.
  TIEView dst;
  // Four extra layers make five in all, and loading without append must drop them.
  for (int i = 0; i < 4; ++i) dst.LayersAdd(ielkImage, 0, 0, 3, 3);
  TIEBitmap* layer0Bitmap = dst.GetLayer(0)->Bitmap();
  ASSERT_TRUE(LoadFromBytes(dst, b));
  EXPECT_EQ(dst.LayersCount(), 3);
  // Layer 0 keeps its bitmap object, and the record is loaded into it, so IEBitmap still returns
  // the same pointer.
  EXPECT_EQ(dst.GetLayer(0)->Bitmap(), layer0Bitmap);
  EXPECT_EQ(dst.IEBitmap(), layer0Bitmap);

  // Append adds every record as a new layer on top.
  ASSERT_TRUE(LoadFromBytes(dst, b, true));
  ASSERT_EQ(dst.LayersCount(), 6);
  EXPECT_EQ(dst.GetLayer(3)->Name(), "Red");
  EXPECT_TRUE(SameRows(*dst.GetLayer(3)->Bitmap(), *src.GetLayer(0)->Bitmap()));

  // Saved without the background: the file says so and its records go above layer 0.
  TMemoryStream ms;
  // The extra flags save without layer 0. The header then reports HasLayer0 false and Count 2, and
  // loading puts the records above the existing layer 0.
  LayersSaveToStream(src, ms, -1, kIENVersion, {}, nullptr, false, false, true);
  std::vector<uint8_t> nob(ms.Memory(), ms.Memory() + ms.Size());
  TMemoryStream rs(nob.data(), int64_t(nob.size()));
  TIELayerFileHeader h;
  ASSERT_TRUE(IENReadHeader(rs, h));
  EXPECT_FALSE(h.HasLayer0);
  EXPECT_EQ(h.Count, 2);
  TIEView other;
  FillPicture(*other.GetLayer(0)->Bitmap(), 5, 5, 2);
  ASSERT_TRUE(LoadFromBytes(other, nob));
  ASSERT_EQ(other.LayersCount(), 3);
  EXPECT_EQ(other.GetLayer(0)->Bitmap()->Width(), 5);
  EXPECT_EQ(other.GetLayer(1)->Name(), "Green");

  // Selected layers only: layer 0 unselected means the flag is off and no record lands in it.
  TIEView sel;
  MakeChannelView(sel, 6, 6);
  for (int i = 0; i < 3; ++i) sel.GetLayer(i)->SetSelected(i == 2);
  ASSERT_FALSE(sel.GetLayer(0)->Selected());
  ASSERT_TRUE(sel.GetLayer(2)->Selected());
  TMemoryStream ss;
  // This flag saves only selected layers. Only layer 2 is selected, so the file holds one record
  // and no layer 0.
  LayersSaveToStream(sel, ss, -1, kIENVersion, {}, nullptr, false, false, false, true);
  ss.Seek(0, soBeginning);
  ASSERT_TRUE(IENReadHeader(ss, h));
  EXPECT_EQ(h.Count, 1);
  EXPECT_FALSE(h.HasLayer0);
}

TEST_F(LayerFileTest, ProgressAndBoundingSize) {
  TIEView v;
  MakeChannelView(v, 12, 10);
  std::vector<int> seen;
  TMemoryStream ms;
  LayersSaveToStream(
      v, ms, -1, kIENVersion, [&](void*, int p) { seen.push_back(p); }, nullptr, false);
  // For three layers the save reports 0, 25, 50 and 75, while the load reports 25, 50 and 75.
  EXPECT_EQ(seen, (std::vector<int>{0, 25, 50, 75}));
  seen.clear();
  ms.Seek(0, soBeginning);
  TIEView back;
  ASSERT_TRUE(LayersLoadFromStream(back, ms, false, [&](void*, int p) { seen.push_back(p); }));
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75}));
  const TRect r = v.LayersRect(false, false);
  // The loaded parameters carry the bounding rectangle of all layers, not layer 0's size.
  EXPECT_EQ(back.IO()->Params().Width(), r.Right - r.Left);
  EXPECT_EQ(back.IO()->Params().Height(), r.Bottom - r.Top);
  EXPECT_EQ(back.IO()->Params().IEN_Version(), 13600);
  EXPECT_EQ(back.IO()->Params().ImageCount(), 1);
}

TEST_F(LayerFileTest, TIEIOFilesBareBitmapsAndDetection) {
  testutil::TempDir dir;
  TIEView v;
  MakeChannelView(v, 30, 20);
  // Through the view's I/O object, the extension choosing the format.
  const std::string ien = dir.file("stack.ien");
  // With no format argument, SaveToFile chooses the layer format from the .ien extension.
  v.IO()->SaveToFile(ien);
  ASSERT_FALSE(v.IO()->Aborting());
  TIEView back;
  ASSERT_TRUE(back.IO()->LoadFromFile(ien));
  ExpectSameLayers(v, back, kExact);

  // Detected by content under any extension.
  for (const char* name : {"stack.png", "stack.dat", "stack"}) {
    SCOPED_TRACE(name);
    const std::string other = dir.file(name);
    std::filesystem::copy_file(ien, other);
    // DetectFileFormat reads the content, so .png, .dat and no extension all give ftLYR.
    EXPECT_EQ(DetectFileFormat(other), ftLYR);
    TIEView w;
    ASSERT_TRUE(w.IO()->LoadFromFile(other, true));
    EXPECT_EQ(w.LayersCount(), 3);
  }

  // A bare bitmap loads the merged picture; it equals the merge of the stack that was saved (never
  // written or read).
  TIEBitmap merged;
  // The merged load must match LayersMergeAll(true), the alpha-compositing merge. The width, 30 +
  // 7 + 11, shows it spans every layer.
  ASSERT_TRUE(IELoadLayersFileMerged(ien, merged));
  v.LayersMergeAll(true);
  EXPECT_TRUE(SameRows(merged, *v.GetLayer(0)->Bitmap()));
  EXPECT_EQ(merged.Width(), 30 + 7 + 11);

  // And a stack simple enough to know its merge by hand: an opaque 2 x 2 square over a 5 x 4 one.
  TIEView simple;
  simple.GetLayer(0)->Bitmap()->Allocate(5, 4, ie24RGB);
  simple.GetLayer(0)->Bitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(10, 20, 30))));
  const int top = simple.LayersAdd(ielkImage, 1, 1, 2, 2);
  simple.GetLayer(top)->Bitmap()->Allocate(2, 2, ie24RGB);
  simple.GetLayer(top)->Bitmap()->Fill(static_cast<double>(TRGB2TColor(CreateRGB(200, 100, 50))));
  const std::string two = dir.file("two.ien");
  simple.IO()->SaveToFile(two);
  ASSERT_FALSE(simple.IO()->Aborting());
  TIEBitmap known;
  ASSERT_TRUE(IELoadLayersFileMerged(two, known));
  ASSERT_EQ(known.Width(), 5);
  ASSERT_EQ(known.Height(), 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      // The 2 x 2 square sits at (1, 1), so it covers x and y from 1 to 2; everything else shows
      // layer 0.
      const bool square = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      EXPECT_EQ(known.GetPixelRGB(x, y), square ? CreateRGB(200, 100, 50) : CreateRGB(10, 20, 30))
          << x << "," << y;
    }

  // A bare bitmap saves as a one-layer file.
  TIEBitmap pic;
  FillPicture(pic, 17, 9, 4);
  pic.SetChannelOffset(iecBlue, 33);
  auto io = TIEIO::CreateFromBitmap(&pic);
  const std::string single = dir.file("single.lyr");
  // A TIEIO built on a bare bitmap writes a one-layer file that keeps the bitmap's channel offset.
  io->SaveToFile(single);
  ASSERT_FALSE(io->Aborting());
  TIEView one;
  ASSERT_TRUE(one.IO()->LoadFromFile(single));
  ASSERT_EQ(one.LayersCount(), 1);
  EXPECT_TRUE(SameRows(pic, *one.GetLayer(0)->Bitmap()));
  EXPECT_EQ(one.GetLayer(0)->Bitmap()->ChannelOffset(iecBlue), 33);

  // Not a layer file: False, nothing changed.
  const std::string junk = dir.file("junk.ien");
  // The magic differs only in its last letter, and the file is long enough that the header length
  // cannot be the reason it is rejected.
  std::ofstream(junk) << "IELAYERSTREAX and more bytes than a header";
  TIEView j;
  FillPicture(*j.GetLayer(0)->Bitmap(), 3, 3, 0);
  EXPECT_FALSE(j.IO()->LoadFromFile(junk));
  EXPECT_EQ(j.GetLayer(0)->Bitmap()->Width(), 3);
}

// A layer whose stored picture is damaged fails the load with the reason (which layer, what is
// wrong), into a view and into a bare bitmap; a picture only damaged inside its data loads and
// says so.
TEST_F(LayerFileTest, DamagedLayerPicturesFailWithTheirReason) {
  if (!IECanWriteFormat(ftJPEG)) GTEST_SKIP() << "no picture codecs linked";
  TIEView v;
  MakeChannelView(v, 40, 30, false);
  const auto load = [](const std::vector<uint8_t>& bytes, bool bare, TIEFailure& why) {
    TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
    TIEView view;
    TIEBitmap bitmap;
    std::unique_ptr<TIEIO> io = bare ? TIEIO::CreateFromBitmap(&bitmap) : nullptr;
    TIEIO& target = bare ? *io : *view.IO();
    const bool ok = target.LoadFromStream(ms, ftLYR);
    why = target.LastFailure();
    return ok;
  };
  const auto find = [](const std::vector<uint8_t>& b, std::initializer_list<uint8_t> what, size_t from) {
    auto it = std::search(b.begin() + ptrdiff_t(from), b.end(), what.begin(), what.end());
    return it == b.end() ? std::string::npos : size_t(it - b.begin());
  };
  // Searches start past the magic and the first header fields, so a match there is not mistaken
  // for layer data.
  const size_t afterHeader = 16;

  std::vector<uint8_t> bmp = SaveToBytes(v, ftBMP, false);
  const size_t bm = find(bmp, {'B', 'M'}, afterHeader);
  ASSERT_NE(bm, std::string::npos);
  // The first BMP signature after the header belongs to the first record. Overwriting it must fail
  // with a Corrupt reason that names the layer and the missing "BM".
  bmp[bm] = 'X';
  bmp[bm + 1] = 'X';
  std::vector<uint8_t> jpg = SaveToBytes(v, ftJPEG, false);
  const size_t soi = find(jpg, {0xFF, 0xD8, 0xFF}, afterHeader);
  ASSERT_NE(soi, std::string::npos);
  std::vector<uint8_t> noSoi = jpg;
  // Zeroing the second byte of FF D8 removes the start-of-image marker.
  noSoi[soi + 1] = 0;
  for (bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "bare bitmap" : "view");
    TIEFailure why;
    EXPECT_FALSE(load(bmp, bare, why));
    EXPECT_EQ(why.Kind, TIEFailureKind::Corrupt);
    EXPECT_NE(why.Message.find("layer 1 of 3"), std::string::npos) << why.Message;
    EXPECT_NE(why.Message.find("\"BM\""), std::string::npos) << why.Message;
    EXPECT_FALSE(load(noSoi, bare, why));
    EXPECT_NE(why.Message.find("layer 1 of 3"), std::string::npos) << why.Message;
    EXPECT_NE(why.Message.find("start-of-image"), std::string::npos) << why.Message;
  }
  // A marker planted inside the first layer's JPEG data ends its scan early: the layer loads with
  // the rest grey, and the load says so.
  const size_t sos = find(jpg, {0xFF, 0xDA}, soi);
  ASSERT_NE(sos, std::string::npos);
  std::vector<uint8_t> early = jpg;
  // FF D9 is the end-of-image marker. Planted 40 bytes into the first scan, it cuts the scan
  // short: the load succeeds, and its warning names the layer.
  early[sos + 40] = 0xFF;
  early[sos + 41] = 0xD9;
  TIEFailure why;
  EXPECT_TRUE(load(early, false, why)) << IEFailureText(why);
  EXPECT_NE(why.Warning.find("layer 1 of 3"), std::string::npos) << why.Warning;
}

TEST_F(LayerFileTest, ListingForTheCommandLine) {
  testutil::TempDir dir;
  TIEView v;
  MakeChannelView(v, 16, 8);
  const std::string path = dir.file("list.ien");
  // Saved raw (-2), so the listing reports compression -2 in its header.
  ASSERT_TRUE(IESaveLayersFile(v, path, -2));
  TIELayerFileListing l;
  ASSERT_TRUE(IEListLayersFile(path, l));
  EXPECT_EQ(l.Header.Compression, -2);
  ASSERT_EQ(l.Layers.size(), 3u);
  EXPECT_EQ(l.Layers[1].Name, "Green");
  EXPECT_EQ(l.Layers[1].PosX, 7);
  EXPECT_EQ(l.Layers[1].PosY, -3);
  EXPECT_STREQ(IERenderOperationName(l.Layers[1].Operation), "ielOR");
  // The listing reports the green layer's three channel offsets in red, green, blue order.
  EXPECT_EQ(l.Layers[1].ChannelOffset, (std::array<int, 3>{-20, 35, 5}));
  EXPECT_TRUE(l.Layers[2].HasAlpha);
  EXPECT_STREQ(IERenderOperationName(ielStereoRedGreen), "ielStereoRedGreen");
}

}  // namespace
