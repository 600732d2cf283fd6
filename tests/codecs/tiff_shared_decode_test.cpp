// Large TIFF pages are decoded on two threads, each taking whole strips or rows of tiles. Every
// page must come out the same on one thread and on two, pixels, alpha, failure and message alike,
// and as libtiff decodes it; damage is reported for the first damaged strip in reading order
// whichever thread finds it; a stop asked for in the progress handler ends both threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "codecs/tiff/tiff_codec.h"
#include "io/ieio.h"
#include "io/ietiffdir.h"
#include "tiff_test_util.h"

using namespace tifftest;

namespace {

// The pages of this scope on one thread or two; when two, every page however small is shared
// strip by strip, so that small fixtures exercise what large pictures do.
class ReadThreads {
 public:
  explicit ReadThreads(int threads) : fSaved(IETIFFReadThreads()) {
    IETIFFReadThreads().Threads = threads;
    IETIFFReadThreads().MinBytes = 0;
    IETIFFReadThreads().UnitBytes = 1;
  }
  ~ReadThreads() { IETIFFReadThreads() = fSaved; }

 private:
  TIETIFFReadThreads fSaved;
};

struct Decoded {
  bool ok = false;
  TIEFailureKind kind = TIEFailureKind::None;
  std::string message;
  TIOTIFFPhotometInterpret photometric = ioTIFF_RGB;
  Rgb pixels;
};

Decoded Decode(const std::string& file, int threads) {
  ReadThreads scope(threads);
  TIEBitmap b;
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  Decoded d;
  d.ok = io.LoadFromFile(file, ftTIFF);
  d.kind = io.LastFailure().Kind;
  d.message = io.LastFailure().Message;
  d.photometric = io.Params().TIFF_PhotometInterpret();
  d.pixels = FromBitmap(b);
  return d;
}

// The same outcome on one thread and on two: pixels, alpha, failure and its message.
void ExpectSameOutcome(const Decoded& one, const Decoded& two) {
  EXPECT_EQ(one.ok, two.ok);
  EXPECT_EQ(one.kind, two.kind);
  EXPECT_EQ(one.message, two.message);
  EXPECT_EQ(0, Compare(one.pixels, two.pixels).max);
  EXPECT_TRUE(one.pixels.alpha == two.pixels.alpha) << "alpha differs";
}

bool Shell(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

void Bilevel(TIOParams& p) {
  p.SetSamplesPerPixel(1);
  p.SetBitsPerSample(1);
}

enum class Source { RGB, RGBA, Palette, Grey, RGB48, Grey16, Float, Bilevel };

// An uncompressed page of the kind, as our writer writes it, for tiffcp to recode.
void WriteSource(Source s, const std::string& file) {
  TIEBitmap b;
  std::function<void(TIOParams&)> setup;
  switch (s) {
    case Source::RGB:
    case Source::RGBA:
    case Source::Palette:
      MakePicture(b, 777, 601, ie24RGB, 3);
      break;
    case Source::Grey:
      MakePicture(b, 777, 601, ie8g, 3);
      break;
    case Source::RGB48:
      MakePicture(b, 777, 601, ie48RGB, 3);
      break;
    case Source::Grey16:
      MakePicture(b, 777, 601, ie16g, 3);
      setup = [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(16); };
      break;
    case Source::Float:
      MakePicture(b, 777, 601, ie32f, 3);
      setup = [](TIOParams& p) { p.SetSamplesPerPixel(1), p.SetBitsPerSample(32); };
      break;
    case Source::Bilevel:
      MakePicture(b, 777, 601, ie1g, 3);
      setup = Bilevel;
      break;
  }
  if (s == Source::RGBA) {
    TIEBitmap* a = b.AlphaChannel();
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) a->Scanline(y)[x] = uint8_t((x * 5 + y * 3) & 255);
    setup = [](TIOParams& p) { p.SetSamplesPerPixel(4); };
  }
  if (s == Source::Palette) setup = [](TIOParams& p) { p.SetSamplesPerPixel(1); };
  ASSERT_TRUE(SaveTiff(file, b, setup));
}

TEST(TiffSharedDecode, PagesDecodeAlikeOnOneThreadAndTwoAndInLibtiff) {
  if (!HaveLibtiffTools() || !testutil::HaveTool("tiffset")) GTEST_SKIP() << "libtiff's tools are needed";
  testutil::TempDir dir;
  const struct {
    const char* options;  // tiffcp's
    Source source;
    int tolerance;          // against libtiff's decoding (JPEG: the two decoders' rounding)
    bool tag32946 = false;  // Deflate marked with the older tag
  } cases[] = {
      {"-c none -r 3", Source::RGB, 0},
      {"-c lzw:2 -r 5", Source::RGB, 0},
      {"-c zip -r 4", Source::RGB, 0},
      {"-c zip -r 4", Source::RGB, 0, true},
      {"-c zip:2 -r 4", Source::RGB, 0},
      {"-c zip:2 -r 4", Source::RGB, 0, true},
      {"-c packbits -r 2", Source::RGB, 0},
      {"-c lzw:2 -r 4", Source::RGBA, 0},
      {"-c zip -r 7", Source::RGBA, 0},
      {"-c lzw -r 3", Source::Palette, 0},
      {"-c packbits -r 3", Source::Palette, 0},
      {"-c zip:2 -r 5", Source::Grey, 0},
      {"-c none -r 2", Source::Grey, 0},
      {"-c lzw:2 -r 4", Source::RGB48, 0},
      {"-c zip:2 -r 6", Source::Grey16, 0},
      {"-t -w 32 -l 16 -c zip:2", Source::RGB, 0},
      {"-t -w 48 -l 32 -c lzw:2", Source::RGB48, 0},
      {"-t -w 32 -l 16 -c packbits", Source::RGBA, 0},
      {"-t -w 64 -l 16 -c none", Source::Grey, 0},
      {"-p separate -c lzw:2 -r 6", Source::RGB, 0},
      {"-t -w 32 -l 16 -p separate -c packbits", Source::RGBA, 0},
      {"-B -c lzw:2 -r 4", Source::RGB48, 0},
      {"-B -c zip -r 4", Source::Float, 0},
      {"-r 16 -c jpeg", Source::RGB, 2},
      {"-t -w 64 -l 16 -c jpeg", Source::RGB, 2},
      {"-c g4 -r 5", Source::Bilevel, 0},
      {"-c g3:2d -r 3", Source::Bilevel, 0},
      {"-c packbits -r 3", Source::Bilevel, 0},
      {"-t -w 48 -l 16 -c zip", Source::Bilevel, 0},
  };
  std::map<Source, std::string> sources;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " source " + std::to_string(int(c.source)) +
                 (c.tag32946 ? " tag 32946" : ""));
    if (!sources.count(c.source)) {
      sources[c.source] = dir.file("source" + std::to_string(int(c.source)) + ".tif");
      WriteSource(c.source, sources[c.source]);
    }
    const std::string f = dir.file("case" + std::to_string(n++) + ".tif");
    ASSERT_TRUE(Shell("tiffcp " + std::string(c.options) + " " + sources[c.source] + " " + f));
    if (c.tag32946) {
      ASSERT_TRUE(Shell("tiffset -s 259 32946 " + f));
    }
    const Decoded one = Decode(f, 1), two = Decode(f, 2);
    ASSERT_TRUE(two.ok) << two.message;
    EXPECT_EQ(c.source == Source::RGBA, !two.pixels.alpha.empty())
        << "alpha read where there is none, or lost";
    EXPECT_EQ(c.source == Source::Palette, two.photometric == ioTIFF_RGBPALETTE);
    ExpectSameOutcome(one, two);
    // libtiff's decoding, written out uncompressed and in one strip.
    const std::string plain = f + ".plain.tif";
    ASSERT_TRUE(Shell("tiffcp -c none -r 100000 " + f + " " + plain));
    const Decoded lib = Decode(plain, 1);
    ASSERT_TRUE(lib.ok) << lib.message;
    EXPECT_LE(Compare(lib.pixels, two.pixels).max, c.tolerance);
    EXPECT_TRUE(lib.pixels.alpha == two.pixels.alpha) << "alpha differs from libtiff's";
  }
}

// ---------------------------------------------------------------------------------------------
// Damage

constexpr int kStrips = 40;

// A page of kStrips strips of 4 rows as our writer writes it, and its strips' places.
struct StripFile {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> offsets, counts;
  uint64_t offsetsAt = 0;  // where the strip offsets are stored (little-endian longs)
  Rgb truth;
};

StripFile WriteStrips(const std::string& file, TIOTIFFCompression compression) {
  StripFile s;
  TIEBitmap b;
  MakePicture(b, 2400, 4 * kStrips, ie24RGB, 7);
  s.truth = FromBitmap(b);
  EXPECT_TRUE(SaveTiff(file, b, [&](TIOParams& p) {
    p.SetTIFF_Compression(compression);
    p.SetTIFF_StripCount(kStrips);
  }));
  s.bytes = ReadAll(file);
  TMemoryStream ms(s.bytes.data(), int64_t(s.bytes.size()));
  TIETIFFHeader h;
  EXPECT_TRUE(IETIFFReadHeader(ms, 0, h));
  TIETIFFIFDReader r(ms, 0, h);
  EXPECT_TRUE(r.ReadIFD(h.FirstIFD));
  EXPECT_TRUE(r.ReadArrayIntegers(TIFFTAG_STRIPOFFSETS, s.offsets, 1000));
  EXPECT_TRUE(r.ReadArrayIntegers(TIFFTAG_STRIPBYTECOUNTS, s.counts, 1000));
  EXPECT_EQ(size_t(kStrips), s.offsets.size());
  s.offsetsAt = r.Find(TIFFTAG_STRIPOFFSETS)->Offset;
  return s;
}

void Save(const std::string& file, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_TRUE(f);
  ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
}

// Rows of strips other than those listed are the source's.
void ExpectRowsIntactBut(const Rgb& truth, const Rgb& got, std::initializer_list<int> damagedStrips) {
  ASSERT_EQ(truth.w, got.w);
  ASSERT_EQ(truth.h, got.h);
  int wrong = 0;
  for (int y = 0; y < truth.h; ++y) {
    const int strip = y / 4 + 1;
    if (std::find(damagedStrips.begin(), damagedStrips.end(), strip) != damagedStrips.end()) continue;
    if (std::memcmp(truth.at(0, y), got.at(0, y), size_t(truth.w) * 3) != 0) ++wrong;
  }
  EXPECT_EQ(0, wrong) << "rows of intact strips differ";
}

TEST(TiffSharedDecode, FirstDamagedStripInFileOrderIsReported) {
  testutil::TempDir dir;
  // Two damaged strips far apart, so that each thread is likely to meet one: the message names the
  // first in the file every time, whichever thread found it first.
  enum Damage { Garbage, Outside };
  const struct {
    TIOTIFFCompression compression;
    Damage at9, at30;
    const char* message;
  } cases[] = {
      {ioTIFF_LZW, Garbage, Outside, "the compressed data of TIFF strip 9 of 40 is damaged"},
      {ioTIFF_LZW, Outside, Garbage, "TIFF strip 9 of 40 points outside the file (offset 4000000000)"},
      {ioTIFF_DEFLATE, Garbage, Outside, "the compressed data of TIFF strip 9 of 40 is damaged"},
      {ioTIFF_PACKBITS, Outside, Outside, "TIFF strip 9 of 40 points outside the file (offset 4000000000)"},
      {ioTIFF_UNCOMPRESSED, Outside, Outside,
       "TIFF strip 9 of 40 points outside the file (offset 4000000000)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string f = dir.file("damaged" + std::to_string(n++) + ".tif");
    StripFile s = WriteStrips(f, c.compression);
    for (const auto& [strip, damage] : {std::pair{9, c.at9}, std::pair{30, c.at30}}) {
      const size_t i = size_t(strip - 1);
      if (damage == Garbage) {
        std::fill_n(s.bytes.begin() + int64_t(s.offsets[i]), s.counts[i], uint8_t(0xFF));
      } else {
        const uint32_t outside = 4000000000u;
        std::memcpy(&s.bytes[s.offsetsAt + 4 * i], &outside, 4);
      }
    }
    Save(f, s.bytes);
    const Decoded one = Decode(f, 1);
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(TIEFailureKind::Corrupt, one.kind);
    EXPECT_EQ(c.message, one.message);
    ExpectRowsIntactBut(s.truth, one.pixels, {9, 30});
    for (int k = 0; k < 5; ++k) ExpectSameOutcome(one, Decode(f, 2));
  }
}

// The directory first, then the strips, which move by `shift` bytes: a file cut short keeps its
// directory and loses strips.
std::vector<uint8_t> DirectoryFirst(const StripFile& s, int64_t& shift) {
  TMemoryStream in(s.bytes.data(), int64_t(s.bytes.size()));
  TIETIFFHeader h;
  EXPECT_TRUE(IETIFFReadHeader(in, 0, h));
  TIETIFFIFDReader r(in, 0, h);
  EXPECT_TRUE(r.ReadIFD(h.FirstIFD));
  auto directory = [&](int64_t shift) { return CopyDirectory(r, &s.offsets, shift); };
  // The strips sit between the header and the old directory; they move behind the new one.
  const uint64_t dataEnd = h.FirstIFD;
  shift = int64_t(directory(0).ByteSize() + 8) & ~int64_t(1);
  TMemoryStream out;
  const uint8_t header[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  out.WriteBuffer(header, 8);
  directory(shift).Write(out, 0);
  while (out.Size() < 8 + shift) out.WriteBuffer("", 1);
  EXPECT_EQ(8 + shift, out.Size());
  out.WriteBuffer(s.bytes.data() + 8, int64_t(dataEnd - 8));
  return out.Data();
}

TEST(TiffSharedDecode, FileCutShortKeepsItsRowsAndNamesTheStrip) {
  testutil::TempDir dir;
  for (auto compression : {ioTIFF_LZW, ioTIFF_DEFLATE, ioTIFF_UNCOMPRESSED}) {
    SCOPED_TRACE(int(compression));
    const std::string f = dir.file("cut" + std::to_string(int(compression)) + ".tif");
    StripFile s = WriteStrips(f, compression);
    int64_t shift = 0;
    std::vector<uint8_t> whole = DirectoryFirst(s, shift);
    Save(f, whole);
    const Decoded full = Decode(f, 2);
    ASSERT_TRUE(full.ok) << full.message;
    ASSERT_EQ(0, Compare(s.truth, full.pixels).max);
    // Cut inside strip 23: strips 24 to 40 are gone.
    whole.resize(size_t(int64_t(s.offsets[22] + s.counts[22] / 2) + shift));
    Save(f, whole);
    const Decoded one = Decode(f, 1);
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(TIEFailureKind::CutShort, one.kind);
    EXPECT_EQ("the TIFF file is cut short inside strip 23 of 40", one.message);
    Rgb kept = s.truth, got = one.pixels;
    kept.h = got.h = 22 * 4;
    kept.px.resize(size_t(kept.w) * kept.h * 3);
    got.px.resize(kept.px.size());
    EXPECT_EQ(0, Compare(kept, got).max) << "the rows before the cut";
    for (int k = 0; k < 3; ++k) ExpectSameOutcome(one, Decode(f, 2));
  }
}

// ---------------------------------------------------------------------------------------------
// Progress and stop

TEST(TiffSharedDecode, StopInTheProgressHandlerEndsBothThreads) {
  testutil::TempDir dir;
  const std::string f = dir.file("stop.tif");
  WriteStrips(f, ioTIFF_DEFLATE);
  ReadThreads scope(2);
  const std::thread::id caller = std::this_thread::get_id();
  // The reports of one load; `stopAt`: the handler asks to stop from that per cent on.
  auto load = [&](int stopAt, std::vector<int>& reports, std::vector<int>& afterStop, int& elsewhere) {
    TIEBitmap b;
    TIEIO io;
    io.SetAttachedIEBitmap(&b);
    bool stopped = false;
    io.OnProgress = [&](void*, int percent) {
      if (std::this_thread::get_id() != caller) ++elsewhere;
      (stopped ? afterStop : reports).push_back(percent);
      if (percent >= stopAt) {
        stopped = true;
        io.SetAborting(true);
      }
    };
    return io.LoadFromFile(f, ftTIFF);
  };
  std::vector<int> reports, afterStop;
  int elsewhere = 0;
  EXPECT_FALSE(load(30, reports, afterStop, elsewhere));
  EXPECT_EQ(0, elsewhere) << "progress must be reported on the calling thread";
  ASSERT_FALSE(reports.empty());
  EXPECT_GE(reports.back(), 30);
  EXPECT_LT(reports.back(), 100);
  // Only the load's own closing report follows the stop: the reader reported nothing more.
  EXPECT_EQ(std::vector<int>{100}, afterStop);
  // Without a stop the reader's reports rise to 100 per cent, and the load's closing 100 follows.
  reports.clear();
  afterStop.clear();
  EXPECT_TRUE(load(1000, reports, afterStop, elsewhere));
  EXPECT_EQ(0, elsewhere);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(2, std::count(reports.begin(), reports.end(), 100));
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](int p) { return p > 0 && p < 100; }))
      << "progress while the rows are decoded";
}

}  // namespace
