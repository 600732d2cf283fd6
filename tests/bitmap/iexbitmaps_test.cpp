// TIEBitmap storage: allocation and its fallbacks, row geometry and order, the temporary-file
// store, copying, the format check, the alpha channel, resizing.
#include "bitmap/iexBitmaps.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "platform/ieglobalsettings.h"
#include "platform/iememory.h"
#include "test_util.h"

namespace {

// Every test gets fresh settings, no allocation hook and its own temporary folder.
class BitmapTest : public ::testing::Test {
 protected:
  // The settings are saved before TempPath is pointed at this test's folder. TearDown then
  // restores them as they were, and every temporary file a bitmap makes lands where TempFiles can
  // list it.
  void SetUp() override {
    saved_ = IEGlobalSettings();
    IEGlobalSettings().TempPath = dir_.path();
  }
  // The hook and the memory override are undone before the settings are restored. A test that
  // fails halfway therefore cannot make allocations fail, or change MinFileSize, in the next test.
  void TearDown() override {
    IESetAllocFailureHook(nullptr);
    IESetPhysicalMemoryOverride(0);
    IEGlobalSettings() = saved_;
  }
  // Lists only the direct entries of the test folder; an empty list is how the tests show that a
  // file store keeps no name in the folder.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().string());
    return out;
  }
  testutil::TempDir dir_;
  TIEGlobalSettings saved_;
};

// The picture bytes of every row (padding excluded), read through Scanline.
std::vector<uint8_t> Dump(TIEBitmap& b) {
  std::vector<uint8_t> out;
  // The picture bytes of one row, rounded up to whole bytes: 10 pixels of ie1g give (10 + 7) / 8 =
  // 2, and 3 pixels of ie24RGB give 9. The alignment padding after them is left out, so two
  // bitmaps compare equal whatever their alignment, fragments or location. The product is formed
  // in 64 bits so that wide rows cannot overflow int.
  size_t used = static_cast<size_t>((int64_t(b.Width()) * b.BitCount() + 7) / 8);
  // Rows are visited by logical index through Scanline, so the result is in top-to-bottom order
  // whichever origin the bitmap stores.
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* p = b.Scanline(y);
    out.insert(out.end(), p, p + used);
  }
  return out;
}

// A recognisable pattern: every byte depends on its row and position.
void Pattern(TIEBitmap& b, int seed = 0) {
  size_t used = static_cast<size_t>((int64_t(b.Width()) * b.BitCount() + 7) / 8);
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* p = b.Scanline(y);
    // The value wraps to 8 bits: at y = 2, i = 5 and seed 3 it is 62 + 35 + 3 = 100. The seed lets
    // two pictures differ.
    for (size_t i = 0; i < used; ++i) p[i] = static_cast<uint8_t>(y * 31 + i * 7 + seed);
  }
}

// Makes every allocation of at least minSize bytes fail.
void FailAllocationsFrom(size_t minSize) {
  // A true answer from the hook makes that allocation fail. The hook applies to heap and system
  // requests alike, so the size alone decides.
  IESetAllocFailureHook([minSize](size_t size, TIEAllocSource) { return size >= minSize; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Allocation

TEST_F(BitmapTest, AllocateRejectsEmptyGeometryAndNoFormat) {
  struct Case {
    int w, h;
    TIEPixelFormat pf;
  } cases[] = {{0, 5, ie24RGB}, {5, 0, ie24RGB}, {5, 5, ieNull}, {-1, 5, ie8g}, {5, -3, ie1g}};
  // Each case starts from a valid 4x4 picture, so the checks below show that a rejected Allocate
  // also throws away the old picture instead of leaving it in place.
  for (const Case& c : cases) {
    TIEBitmap b(4, 4, ie24RGB);
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.pf)) << c.w << "x" << c.h << " " << kIEPixelFormatInfo[c.pf].Name;
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_TRUE(b.IsEmpty());
    // An empty bitmap answers Scanline with nullptr, even for row 0.
    EXPECT_EQ(b.Scanline(0), nullptr);
  }
}

TEST_F(BitmapTest, ReallocatingTheSameGeometryKeepsPixelsAndNotifies) {
  TIEBitmap b(5, 3, ie24RGB);
  Pattern(b);
  auto before = Dump(b);
  int changes = 0;
  b.OnChanged = [&](TIEBitmap*) { ++changes; };
  // Same width, height and format as before: the pixel bytes are expected to survive untouched,
  // while OnChanged still fires once and the bitmap counts as modified.
  EXPECT_TRUE(b.Allocate(5, 3, ie24RGB, -1, 255));
  EXPECT_EQ(Dump(b), before);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(b.Modified());
}

// RowLen is the row's bit count rounded up to the alignment, in bytes. For example, 33 pixels of
// ie1g are 33 bits, rounded to 64, so 8 bytes; 3 pixels of ie48RGB are 144 bits, rounded to 160,
// so 20; with 16-bit alignment, 9 pixels of ie1g round to 16 bits, so 2.
TEST_F(BitmapTest, RowLengthFollowsWidthDepthAndAlignment) {
  struct Case {
    int w;
    TIEPixelFormat pf;
    int align;
    int64_t rowLen;
  } cases[] = {
      {3, ie24RGB, 32, 12}, {1, ie1g, 32, 4},     {10, ie1g, 32, 4},    {33, ie1g, 32, 8},
      {3, ie8g, 32, 4},     {3, ie16g, 32, 8},    {3, ie48RGB, 32, 20}, {1, ieCMYK, 32, 4},
      {5, ie32f, 32, 20},   {2, ieCIELab, 32, 8}, {3, ie24RGB, 8, 9},   {3, ie1g, 8, 1},
      {5, ie16g, 16, 10},   {9, ie1g, 16, 2},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    // The alignment is set before Allocate because it shapes the rows being allocated.
    b.SetBitAlignment(c.align);
    ASSERT_TRUE(b.Allocate(c.w, 2, c.pf));
    EXPECT_EQ(b.RowLen(), c.rowLen) << c.w << " " << kIEPixelFormatInfo[c.pf].Name << " align " << c.align;
    EXPECT_EQ(b.BitCount(), IEBitsPerPixel(c.pf));
    EXPECT_EQ(b.ChannelCount(), IEChannelsOf(c.pf));
  }
}

TEST_F(BitmapTest, DefaultOriginStoresTheTopRowLast) {
  TIEBitmap b(3, 4, ie24RGB);
  ASSERT_EQ(b.Location(), ieMemory);
  // With the default bottom-left origin, row 3 (the bottom row) comes first in the block and row 0
  // comes three rows later, so the block starts at the last row's Scanline.
  EXPECT_EQ(b.Scanline(0), b.Scanline(3) + 3 * b.RowLen());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Scanline(3)) % 64, 0u);  // the block starts 64-byte aligned

  Pattern(b);
  auto picture = Dump(b);
  // Changing the origin reorders the stored rows, so Scanline(1) now lies one row after
  // Scanline(0). Dump, which reads by logical row, still sees the same picture.
  b.SetOrigin(ieboTOPLEFT);
  EXPECT_EQ(b.Scanline(1), b.Scanline(0) + b.RowLen());
  EXPECT_EQ(Dump(b), picture);
  b.SetOrigin(ieboBOTTOMLEFT);
  EXPECT_EQ(Dump(b), picture);
}

TEST_F(BitmapTest, MinFileSizeComesFromTheSettings) {
  IEGlobalSettings().DefMinFileSize = 1234;
  EXPECT_EQ(TIEBitmap().MinFileSize(), 1234);
  IEGlobalSettings().DefMinFileSize = -1;
  // With a negative DefMinFileSize, the limit no longer comes from the setting but from the
  // physical memory figure, forced here to 11000 through the override.
  IESetPhysicalMemoryOverride(11000);
  EXPECT_EQ(TIEBitmap().MinFileSize(), 10000);
}

TEST_F(BitmapTest, AutomaticAllocatorUsesTheSystemForLargeBlocks) {
  std::vector<std::pair<size_t, TIEAllocSource>> calls;
  // The hook only records each request and lets it succeed, so the list shows which allocator each
  // bitmap asked.
  IESetAllocFailureHook([&](size_t size, TIEAllocSource src) {
    calls.emplace_back(size, src);
    return false;
  });
  TIEBitmap small(10, 10, ie24RGB), large(1024, 400, ie24RGB);
  // There is exactly one request per bitmap: the 10x10 picture goes to the heap and the 1024x400
  // one to the system allocator.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, TIEAllocSource::Heap);
  EXPECT_EQ(calls[1].second, TIEAllocSource::System);
  EXPECT_EQ(calls[1].first, size_t(1024 * 3 * 400 + 128));  // 128 bytes of slack for the alignment

  // A heap failure falls back to the system allocator.
  calls.clear();
  // Every heap request now fails while system requests go through, so the small bitmap can only
  // get its block from the second request.
  IESetAllocFailureHook([&](size_t size, TIEAllocSource src) {
    calls.emplace_back(size, src);
    return src == TIEAllocSource::Heap;
  });
  TIEBitmap fallback(10, 10, ie24RGB);
  EXPECT_FALSE(fallback.IsEmpty());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, TIEAllocSource::System);
}

TEST_F(BitmapTest, NoSingleBlockGivesFourFragmentsThatHoldEveryRow) {
  // Each row is 100 × 3 = 300 bytes with no padding, so the whole block is 11,100 bytes. The
  // threshold is exactly that size, so the single block fails while fragments of at most 10 rows
  // (3,000 bytes) are granted; the last fragment holds the remaining 7 rows.
  const int w = 100, h = 37;  // RowLen 300: 4 fragments of 10 rows
  FailAllocationsFrom(300 * 37);
  TIEBitmap b(w, h, ie24RGB);
  ASSERT_FALSE(b.IsEmpty());
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_EQ(b.FragmentsCount(), 4);
  Pattern(b, 3);
  auto picture = Dump(b);
  // The hook is removed before the copy, so the destination gets one ordinary block;
  // FragmentsCount 0 shows that Assign does not carry the fragment layout over.
  IESetAllocFailureHook(nullptr);
  TIEBitmap copy;
  copy.Assign(&b);
  EXPECT_EQ(copy.FragmentsCount(), 0);
  EXPECT_EQ(Dump(copy), picture);
  // The origin change is checked across fragments too: the picture read by logical row stays the
  // same.
  b.SetOrigin(ieboTOPLEFT);
  EXPECT_EQ(Dump(b), picture);
}

TEST_F(BitmapTest, FragmentCountDoublesWhileFragmentsStayLarge) {
  // About 100 MiB (untouched, so nothing is really committed): 4 fragments of 25 MiB fail, 8 of
  // 12.5 MiB succeed.
  const int w = 10240, h = 3414;
  // Each row is 10240 × 3 = 30,720 bytes, so the picture is 104,878,080 bytes. Four fragments of
  // 854 rows are 26,234,880 bytes each, above the 20 MiB threshold, so they fail. Eight fragments
  // of 427 rows are 13,117,440 bytes each, so they succeed.
  FailAllocationsFrom(20u << 20);
  TIEBitmap b(w, h, ie24RGB);
  ASSERT_FALSE(b.IsEmpty());
  EXPECT_EQ(b.FragmentsCount(), 8);
  // Rows 426 and 427 are the last row of the first fragment and the first row of the second.
  // Writing 16 bytes to them, to the first row and to the last checks the row lookup on both sides
  // of a fragment boundary while touching almost no memory.
  for (int y : {0, 426, 427, h - 1}) std::memset(b.Scanline(y), y & 0xFF, 16);
  for (int y : {0, 426, 427, h - 1}) EXPECT_EQ(b.Scanline(y)[15], y & 0xFF);
}

TEST_F(BitmapTest, FragmentsBelowTenMebibytesAreNotTriedSoTheFileTakesOver) {
  // 30 MiB: 4 fragments of 7.5 MiB fail; 8 fragments would be under 10 MiB, so the temporary
  // file is next.
  FailAllocationsFrom(5u << 20);
  TIEBitmap b(10240, 1024, ie24RGB);
  ASSERT_FALSE(b.IsEmpty());
  EXPECT_EQ(b.FragmentsCount(), 0);
  EXPECT_EQ(b.Location(), ieFile);
  // StoreDescriptor turns the store's name into a path that stat can open. The tests read a
  // non-empty answer as the store still being open and an empty one as the store being closed.
  EXPECT_FALSE(testutil::StoreDescriptor(b.TempFileName()).empty());
  EXPECT_TRUE(TempFiles().empty());  // the store keeps no name in the folder
}

TEST_F(BitmapTest, FallbacksFollowTheSettings) {
  // Every allocation of one byte or more fails, so only the temporary file can hold a picture
  // here. Each block below keeps the settings changed by the blocks before it.
  FailAllocationsFrom(1);
  {
    IEGlobalSettings().AutoFragmentBitmap = false;
    TIEBitmap b(100, 37, ie24RGB);
    EXPECT_EQ(b.Location(), ieFile);  // straight to the file, no fragments
    EXPECT_EQ(b.FragmentsCount(), 0);
  }
  {
    IEGlobalSettings().AutoLocateOnDisk = false;
    TIEBitmap b;
    // Now the file fallback is off as well, so Allocate fails with nothing left to try and leaves
    // neither a picture nor a file behind.
    EXPECT_FALSE(b.Allocate(100, 37, ie24RGB));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_TRUE(TempFiles().empty());
  }
  {
    // The file cannot be created either.
    IEGlobalSettings().AutoLocateOnDisk = true;
    // The path names a folder that does not exist, so creating the file fails after memory has
    // already failed, and the bitmap stays empty.
    IEGlobalSettings().TempPath = dir_.file("missing-folder");
    TIEBitmap b;
    EXPECT_FALSE(b.Allocate(100, 37, ie24RGB));
    EXPECT_TRUE(b.IsEmpty());
  }
}

TEST_F(BitmapTest, AFileThatCannotBeCreatedFallsBackToMemory) {
  IEGlobalSettings().TempPath = dir_.file("missing-folder");
  TIEBitmap b;
  // A limit of 0 would send even this 20x20 picture to a file. The folder is missing, so the file
  // store cannot be made, and Allocate still succeeds in memory because no hook is failing
  // allocations.
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(20, 20, ie24RGB));
  EXPECT_EQ(b.Location(), ieMemory);
}

TEST_F(BitmapTest, OperatingSystemBitmapLocationRefusesWideFormats) {
  // The ieTBitmap location rejects each of these four formats, and the bitmap stays at width 0.
  for (TIEPixelFormat f : {ie32f, ieCMYK, ie48RGB, ieCIELab}) {
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    EXPECT_FALSE(b.Allocate(4, 4, f)) << kIEPixelFormatInfo[f].Name;
    EXPECT_EQ(b.Width(), 0);
  }
  TIEBitmap g;
  g.SetLocation(ieTBitmap);
  ASSERT_TRUE(g.Allocate(4, 4, ie16g));
  // ie16g is accepted, but the test expects it to be stored as ie8g in this location.
  EXPECT_EQ(g.PixelFormat(), ie8g);
  EXPECT_EQ(g.Location(), ieTBitmap);
}

TEST_F(BitmapTest, NoColourFillIsWhiteWithATransparentAlphaChannel) {
  // The loop walks the enum from ie1g to ie32RGB, covering every format declared between them.
  for (int f = ie1g; f <= ie32RGB; ++f) {
    TIEBitmap b;
    // With clNone as the colour, the fifth argument does not reach the alpha: every format is
    // expected to be white, with alpha 0 at the last pixel.
    ASSERT_TRUE(b.Allocate(3, 2, static_cast<TIEPixelFormat>(f), clNone, 255));
    ASSERT_TRUE(b.HasAlphaChannel()) << kIEPixelFormatInfo[f].Name;
    EXPECT_EQ(b.Alpha(2, 1), 0);
    EXPECT_EQ(b.GetPixelRGB(2, 1), (TRGB{255, 255, 255})) << kIEPixelFormatInfo[f].Name;
  }
  TIEBitmap half;
  // With a real colour and an alpha of 128, both the colour and the alpha value are applied.
  ASSERT_TRUE(half.Allocate(3, 2, ie24RGB, 0, 128));
  EXPECT_EQ(half.Alpha(1, 1), 128);
  EXPECT_EQ(half.Pixels_ie24RGB(1, 1), (TRGB{0, 0, 0}));
}

TEST_F(BitmapTest, FillReadsTheValueByFormat) {
  TIEBitmap c(2, 2, ie24RGB);
  c.Fill(0x00332211);  // 0x00BBGGRR
  EXPECT_EQ(c.Pixels_ie24RGB(1, 1), CreateRGB(0x11, 0x22, 0x33));
  TIEBitmap g(2, 2, ie16g);
  // The value is converted per format: for ie16g, 40000.7 is cut down to 40000, not rounded up.
  g.Fill(40000.7);
  EXPECT_EQ(g.Pixels_ie16g(0, 1), 40000);
  TIEBitmap f(2, 2, ie32f);
  f.Fill(0.25);
  EXPECT_FLOAT_EQ(f.Pixels_ie32f(1, 0), 0.25f);
  TIEBitmap one(9, 1, ie1g);
  // In a 9-pixel ie1g row, pixel 8 is the only one in the second byte, so Fill has to cover that
  // partial last byte as well.
  one.Fill(1);
  EXPECT_TRUE(one.Pixels_ie1g(8, 0));
  TIEBitmap a(2, 2, ie8g);
  a.Fill(255);
  // Full holds once every byte of the ie8g picture is 255, and no longer holds once they are 254.
  EXPECT_TRUE(a.Full());
  a.Fill(254);
  EXPECT_FALSE(a.Full());
}

// ---------------------------------------------------------------------------------------------
// The temporary-file store

TEST_F(BitmapTest, LargeBitmapLivesInAPrivateTemporaryFileUntilFreed) {
  // The name is kept outside the block so the store can still be checked after the bitmap is
  // destroyed.
  std::string name;
  {
    TIEBitmap b;
    b.SetMinFileSize(100);
    // RowLen is 60 bytes (480 bits, already 32-bit aligned), 600 bytes in all, which is above the
    // limit of 100, so the picture goes to a file.
    ASSERT_TRUE(b.Allocate(20, 10, ie24RGB));  // 600 bytes
    EXPECT_EQ(b.Location(), ieFile);
    name = b.TempFileName();
    // The name is the temporary folder, then IMG-, eight upper-case hexadecimal digits and .tmp.
    EXPECT_TRUE(std::regex_match(name, std::regex(dir_.path() + "/IMG-[0-9A-F]{8}\\.tmp"))) << name;
    // Owner-only, the picture's size, and already without a name: only the descriptor holds it.
    const std::string fd = testutil::StoreDescriptor(name);
    ASSERT_FALSE(fd.empty());
    struct stat st {};
    ASSERT_EQ(::stat(fd.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds exactly RowLen × Height bytes, here 600, with nothing before them.
    EXPECT_EQ(st.st_size, b.RowLen() * b.Height());
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_TRUE(TempFiles().empty());

    // Smaller than the limit: memory again, and the old file goes with the old store.
    ASSERT_TRUE(b.Allocate(5, 5, ie24RGB));
    // 5x5 ie24RGB rows are 16 bytes (120 bits rounded to 128), 80 bytes in all, below the limit of
    // 100, so the reallocated store is in memory.
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_TRUE(testutil::StoreDescriptor(name).empty());
    // Growing again opens a new file, so the name is read anew before the check.
    ASSERT_TRUE(b.Allocate(20, 10, ie24RGB));
    name = b.TempFileName();
    EXPECT_FALSE(testutil::StoreDescriptor(name).empty());
  }
  // Once the bitmap is destroyed its store is no longer open, and the folder is still empty.
  EXPECT_TRUE(testutil::StoreDescriptor(name).empty());
  EXPECT_TRUE(TempFiles().empty());
}

// The same operations on a bitmap in memory and on one in a temporary file give the same pictures.
class FileAndMemory : public BitmapTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A bitmap in the location under test (a file when the parameter says so).
  std::unique_ptr<TIEBitmap> Make(int w, int h, TIEPixelFormat pf) {
    auto b = std::make_unique<TIEBitmap>();
    // A limit of 0 sends any picture to a temporary file. EXPECT rather than ASSERT lets Make
    // return the bitmap even when the location is wrong.
    if (GetParam()) b->SetMinFileSize(0);
    EXPECT_TRUE(b->Allocate(w, h, pf));
    EXPECT_EQ(b->Location(), GetParam() ? ieFile : ieMemory);
    return b;
  }
};

TEST_P(FileAndMemory, RowsReadBackAndSeveralRowsCanBeHeld) {
  // 7 pixels of ie24RGB are 21 picture bytes per row, so in Dump's output row r starts at byte 21
  // × r.
  auto b = Make(7, 5, ie24RGB);
  Pattern(*b);
  auto picture = Dump(*b);
  // Two rows at once through GetRow: swap rows 1 and 3.
  uint8_t* r1 = b->GetRow(1);
  // Both row pointers stay in use until the two FreeRow calls, so the store has to serve two rows
  // at the same time.
  uint8_t* r3 = b->GetRow(3);
  std::vector<uint8_t> tmp(r1, r1 + 21);
  std::memcpy(r1, r3, 21);
  std::memcpy(r3, tmp.data(), 21);
  // Each GetRow is matched by a FreeRow of the same row after the writes; Dump then reads the
  // swapped rows through Scanline.
  b->FreeRow(1);
  b->FreeRow(3);
  auto swapped = Dump(*b);
  // Row 1 of the result (bytes 21 to 41) must equal the original row 3 (bytes 63 to 83), and the
  // other way round.
  EXPECT_EQ(std::vector<uint8_t>(swapped.begin() + 21, swapped.begin() + 42),
            std::vector<uint8_t>(picture.begin() + 63, picture.begin() + 84));
  EXPECT_EQ(std::vector<uint8_t>(swapped.begin() + 63, swapped.begin() + 84),
            std::vector<uint8_t>(picture.begin() + 21, picture.begin() + 42));
  // Per-pixel access goes through the same rows.
  b->Pixels_ie24RGB(6, 4) = TRGB{1, 2, 3};
  EXPECT_EQ(b->Pixels_ie24RGB(6, 4), (TRGB{1, 2, 3}));
}

TEST_P(FileAndMemory, AssignCopiesToEitherLocation) {
  auto b = Make(9, 6, ie24RGB);
  Pattern(*b, 9);
  // Dump leaves the alpha channel out, so the alpha fill is checked separately after each copy.
  b->AlphaChannel()->Fill(77);
  auto picture = Dump(*b);
  for (bool toFile : {false, true}) {
    TIEBitmap d;
    // The destination's own limit decides where the copy lives, whatever the source's location.
    if (toFile) d.SetMinFileSize(0);
    d.Assign(b.get());
    EXPECT_EQ(d.Location(), toFile ? ieFile : ieMemory);
    EXPECT_EQ(Dump(d), picture);
    ASSERT_TRUE(d.HasAlphaChannel());
    EXPECT_EQ(d.Alpha(8, 5), 77);
  }
}

TEST_P(FileAndMemory, ResizeKeepsTheTopLeftAndClearsTheRest) {
  auto b = Make(6, 4, ie8g);
  Pattern(*b, 1);
  auto before = Dump(*b);
  b->AlphaChannel()->Fill(9);
  // Both sides grow, from 6x4 to 9x7, so the new columns and rows must read 0 and the alpha
  // channel must grow with the picture.
  b->Resize(9, 7);
  ASSERT_EQ(b->Width(), 9);
  ASSERT_EQ(b->Height(), 7);
  EXPECT_EQ(b->Location(), GetParam() ? ieFile : ieMemory);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      // Dump of 6-pixel ie8g rows holds 6 bytes per row, so the old value of (x, y) is at y × 6 +
      // x.
      uint8_t want = (x < 6 && y < 4) ? before[static_cast<size_t>(y * 6 + x)] : 0;
      EXPECT_EQ(b->Pixels_ie8(x, y), want) << x << "," << y;
    }
  ASSERT_TRUE(b->HasAlphaChannel());
  EXPECT_EQ(b->AlphaChannel()->Width(), 9);
  // A point inside the old area keeps its alpha of 9 after the resize.
  EXPECT_EQ(b->Alpha(5, 3), 9);
  // Shrinking through SetWidth and SetHeight keeps the top-left part, so pixel (1, 2) still holds
  // its first value, found at 2 × 6 + 1.
  b->SetWidth(2);
  b->SetHeight(3);
  EXPECT_EQ(b->Pixels_ie8(1, 2), before[2 * 6 + 1]);
}

TEST_P(FileAndMemory, FormatLocationAndOriginChangesKeepThePicture) {
  auto b = Make(11, 5, ie24RGB);
  Pattern(*b, 4);
  auto picture = Dump(*b);
  b->SetPixelFormat(ie48RGB);
  // A round trip through ie48RGB and back is expected to give the very same 8-bit values.
  b->SetPixelFormat(ie24RGB);
  EXPECT_EQ(Dump(*b), picture);
  b->SetOrigin(ieboTOPLEFT);
  EXPECT_EQ(Dump(*b), picture);
  // The bitmap moves to the opposite location and back, so the two parameter values between them
  // test both directions of the move.
  b->SetLocation(GetParam() ? ieMemory : ieFile);
  EXPECT_EQ(b->Location(), GetParam() ? ieMemory : ieFile);
  EXPECT_EQ(Dump(*b), picture);
  b->SetLocation(GetParam() ? ieFile : ieMemory);
  EXPECT_EQ(Dump(*b), picture);
}

// Names the two instances InMemory and InTempFile instead of by their boolean values.
INSTANTIATE_TEST_SUITE_P(Locations, FileAndMemory, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InTempFile" : "InMemory"; });

// ---------------------------------------------------------------------------------------------
// When a new store cannot be had, the bitmap ends up empty and nothing is written anywhere.

TEST_F(BitmapTest, CopiesAndChangesWithoutAStoreLeaveTheBitmapEmpty) {
  // Both fallbacks are off and every allocation will fail, so any operation that needs a new store
  // has nowhere to put the picture.
  IEGlobalSettings().AutoLocateOnDisk = false;
  IEGlobalSettings().AutoFragmentBitmap = false;
  TIEBitmap src(40, 30, ie24RGB);
  Pattern(src);
  FailAllocationsFrom(1);
  {
    TIEBitmap d(5, 5, ie8g);
    // The destination already held a 5x5 picture; the failed copy empties it instead of keeping
    // the old pixels.
    d.Assign(&src);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(d.Width(), 0);
  }
  {
    // The hook is lifted just long enough to build the bitmap, then rearmed so that only the
    // format change's allocation fails.
    IESetAllocFailureHook(nullptr);
    TIEBitmap d(40, 30, ie24RGB);
    FailAllocationsFrom(1);
    d.SetPixelFormat(ie48RGB);
    EXPECT_TRUE(d.IsEmpty());
    IESetAllocFailureHook(nullptr);
    TIEBitmap e(40, 30, ie24RGB);
    FailAllocationsFrom(1);
    // Resizing to a larger size needs a new store, so it fails the same way.
    e.Resize(80, 60);
    EXPECT_TRUE(e.IsEmpty());
    // AssignImage onto the already empty bitmap, with allocation still failing, leaves it empty.
    e.AssignImage(&src);
    EXPECT_TRUE(e.IsEmpty());
  }
}

// ---------------------------------------------------------------------------------------------
// Copying

TEST_F(BitmapTest, AssignCopiesAdjustmentsPaletteAndAlpha) {
  TIEBitmap src(4, 3, ie8p);
  src.SetPalette(5, TRGB{1, 2, 3});
  src.SetPaletteUsed(17);
  src.SetChannelOffset(iecRed, 50);
  src.SetChannelOffset(iecBlue, -7);
  src.SetContrast(12);
  src.SetBlackValue(3);
  src.SetWhiteValue(99);
  src.AlphaChannel()->Fill(10);
  TIEBitmap d(2, 2, ie24RGB);
  // The destination gets an alpha channel of its own first, so the expected alpha of 10 shows that
  // the source's channel replaced it.
  d.AlphaChannel();
  d.Assign(&src);
  EXPECT_EQ(d.PixelFormat(), ie8p);
  EXPECT_EQ(d.GetPalette(5), (TRGB{1, 2, 3}));
  EXPECT_EQ(d.GetPaletteUsed(), 17);
  EXPECT_EQ(d.GetChannelOffset(iecRed), 50);
  EXPECT_EQ(d.GetChannelOffset(iecBlue), -7);
  // Copying non-zero offsets also turns channel offsets on in the destination.
  EXPECT_TRUE(d.EnableChannelOffset());
  EXPECT_EQ(d.Contrast(), 12);
  EXPECT_EQ(d.WhiteValue(), 99);
  EXPECT_EQ(d.Alpha(3, 2), 10);

  // A source without alpha removes the destination's; nullptr changes nothing.
  TIEBitmap plain(4, 3, ie24RGB);
  d.Assign(&plain);
  EXPECT_FALSE(d.HasAlphaChannel());
  Pattern(d);
  auto picture = Dump(d);
  d.Assign(nullptr);
  EXPECT_EQ(Dump(d), picture);
}

TEST_F(BitmapTest, AssignImageTakesPixelsOnlyAndKeepsItsAlphaChannel) {
  TIEBitmap src(6, 5, ie24RGB);
  Pattern(src);
  src.SetChannelOffset(iecGreen, 30);
  src.SetContrast(5);
  TIEBitmap d(3, 2, ie24RGB);
  // The destination's own adjustments are set first. AssignImage is expected to keep its red
  // offset of -4 and not take the source's green offset or contrast.
  d.SetChannelOffset(iecRed, -4);
  d.AlphaChannel()->Fill(66);
  d.AssignImage(&src);
  EXPECT_EQ(Dump(d), Dump(src));
  EXPECT_EQ(d.GetChannelOffset(iecRed), -4);
  EXPECT_EQ(d.GetChannelOffset(iecGreen), 0);
  EXPECT_EQ(d.Contrast(), 0);
  ASSERT_TRUE(d.HasAlphaChannel());
  // The kept alpha channel follows the new size: the old part stays, the new part is opaque.
  EXPECT_EQ(d.AlphaChannel()->Width(), 6);
  EXPECT_EQ(d.AlphaChannel()->Height(), 5);
  // (2, 1) lies in the old 3x2 area and keeps its 66; (5, 4) lies in the added part.
  EXPECT_EQ(d.Alpha(2, 1), 66);
  EXPECT_EQ(d.Alpha(5, 4), 255);
}

TEST_F(BitmapTest, AssignFromItsOwnAlphaChannel) {
  TIEBitmap b(4, 4, ie24RGB);
  b.AlphaChannel()->Fill(42);
  // AlphaChannelOpt returns the channel here because its values are 42, not all opaque. The bitmap
  // copies from its own alpha channel and ends up as an ie8g picture of those values, with no
  // alpha channel.
  b.Assign(b.AlphaChannelOpt());
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_EQ(b.Pixels_ie8(3, 3), 42);
  EXPECT_FALSE(b.HasAlphaChannel());
}

// ---------------------------------------------------------------------------------------------
// Format check

TEST_F(BitmapTest, FormatCheckFollowsThePreferenceTable) {
  const TIEPixelFormats rgb = IEPixelFormatSet(ie24RGB), rgbs = IEPixelFormatSet(ie24RGB, ie32RGB);
  // Each case gives the starting format, the allowed set, whether conversion may happen, the
  // expected result and the format afterwards. An empty set allows any format, and a disallowed
  // format without conversion returns false and stays as it was.
  struct Case {
    TIEPixelFormat from;
    TIEPixelFormats allowed;
    bool autoConvert, result;
    TIEPixelFormat after;
  } cases[] = {
      {ie8p, rgb, true, true, ie24RGB},
      {ie8p, rgb, false, false, ie8p},
      {ie8p, 0, false, true, ie8p},
      {ie32RGB, rgbs, true, true, ie32RGB},
      {ie48RGB, rgbs, true, true, ie24RGB},
      {ie24RGB, IEPixelFormatSet(ie32RGB), true, true, ie32RGB},  // past the table, from ie32RGB down
      {ie1g, IEPixelFormatSet(ie16g, ie24RGB), true, true, ie16g},
      {ie8g, IEPixelFormatSet(ie32f, ie48RGB), true, true, ie32f},
      {ie16g, IEPixelFormatSet(ie8g, ie32f), true, true, ie32f},
      {ie24RGB, IEPixelFormatSet(ie8g, ie16g, ie8p), true, true, ie8p},
      {ie32f, IEPixelFormatSet(ieCIELab, ie48RGB), true, true, ie48RGB},
      {ieCMYK, IEPixelFormatSet(ie1g), true, true, ie1g},
      {ieCIELab, IEPixelFormatSet(ie8g, ieCMYK), true, true, ieCMYK},
      {ie32RGB, IEPixelFormatSet(ie8g, ie8p), true, true, ie8g},
  };
  // Every format from ie1g to ie32RGB converts to ie24RGB when that is the only format allowed.
  for (int f = ie1g; f <= ie32RGB; ++f) {
    TIEBitmap b(3, 2, static_cast<TIEPixelFormat>(f));
    EXPECT_TRUE(b.CheckFormat(rgb, true));
    EXPECT_EQ(b.PixelFormat(), ie24RGB) << kIEPixelFormatInfo[f].Name;
  }
  for (const Case& c : cases) {
    TIEBitmap b(3, 2, c.from);
    EXPECT_EQ(b.CheckFormat(c.allowed, c.autoConvert), c.result) << kIEPixelFormatInfo[c.from].Name;
    EXPECT_EQ(b.PixelFormat(), c.after) << kIEPixelFormatInfo[c.from].Name;
    // Conversion never changes the width.
    EXPECT_EQ(b.Width(), 3);
  }
  TIEBitmap empty;
  // With no pixels and no restriction, the check succeeds without converting.
  EXPECT_TRUE(empty.CheckFormat(0, false));
}

// ---------------------------------------------------------------------------------------------
// Alpha channel

TEST_F(BitmapTest, OpaqueAlphaChannelIsDroppedWhenValidated) {
  TIEBitmap b(5, 4, ie24RGB);
  // AlphaChannel creates the channel on first use, as an ie8g bitmap marked as alpha with every
  // value at 255.
  TIEBitmap* a = b.AlphaChannel();
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_TRUE(b.HasAlphaChannel(false));
  // Validation looks at the values: while all of them are 255, HasAlphaChannel(true) is false and
  // AlphaChannelOpt is null, but the unvalidated question still sees the channel.
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  // One value below 255 is enough for the channel to count again.
  b.Alpha(4, 3) = 254;
  EXPECT_TRUE(b.HasAlphaChannel(true));
}

TEST_F(BitmapTest, RemovingAlphaMixesTowardsTheBackground) {
  TIEBitmap b(2, 1, ie24RGB);
  b.Pixels_ie24RGB(0, 0) = TRGB{200, 200, 200};
  b.Pixels_ie24RGB(1, 0) = TRGB{0, 0, 0};
  b.Alpha(0, 0) = 128;
  b.Alpha(1, 0) = 64;
  // The copy is taken before the alpha is removed, so both backgrounds are mixed from the same
  // pixels and alpha values.
  TIEBitmap white;
  white.Assign(&b);
  b.RemoveAlphaChannel(true, clBlack);
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{100, 100, 100}));  // 200 * 128 / 256
  EXPECT_FALSE(b.HasAlphaChannel());
  white.RemoveAlphaChannel(true, clWhite);
  EXPECT_EQ(white.Pixels_ie24RGB(1, 0), (TRGB{191, 191, 191}));  // 255 + floor(-255 * 64 / 256)
}

TEST_F(BitmapTest, AlphaMovesBetweenChannelAndFourthBytes) {
  TIEBitmap b(3, 2, ie24RGB);
  Pattern(b);
  b.Alpha(2, 1) = 12;
  // Moving the alpha into the fourth byte turns the picture into ie32RGB and leaves no separate
  // channel.
  b.SetAlphaLocation(iaRGBA);
  EXPECT_EQ(b.PixelFormat(), ie32RGB);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.Pixels_ie32RGB(2, 1).a, 12);
  // A pixel whose alpha was never set carries 255 in its fourth byte.
  EXPECT_EQ(b.Pixels_ie32RGB(0, 0).a, 255);
  EXPECT_EQ(b.AlphaChannel()->Pixels_ie8(2, 1), 12);  // reading the channel moves it back
  EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);
}

TEST_F(BitmapTest, PaletteWritesOutsideThePaletteAreIgnored) {
  TIEBitmap b(2, 2, ie8p);
  EXPECT_EQ(b.GetPaletteLen(), 256);
  int changes = 0;
  b.OnChanged = [&](TIEBitmap*) { ++changes; };
  // Indices 256 and -1 are out of range and are ignored without firing OnChanged, so only the
  // write to entry 255 counts.
  b.SetPalette(256, TRGB{1, 1, 1});
  b.SetPalette(-1, TRGB{1, 1, 1});
  b.SetPalette(255, TRGB{9, 8, 7});
  EXPECT_EQ(b.GetPalette(255), (TRGB{9, 8, 7}));
  EXPECT_EQ(changes, 1);
  TIEBitmap rgb(2, 2, ie24RGB);
  // Copying the palette of an ie24RGB bitmap leaves the destination with a palette length of 0,
  // while GetPaletteUsed reports 256.
  rgb.CopyPaletteTo(&b);
  EXPECT_EQ(b.GetPaletteLen(), 0);
  EXPECT_EQ(b.GetPaletteUsed(), 256);
}

// ---------------------------------------------------------------------------------------------
// TIEMask

TEST(Mask, BoundingBoxAndPixelsInBothDepths) {
  for (int bpp : {1, 8}) {
    TIEMask m;
    EXPECT_TRUE(m.IsEmpty());
    // An empty mask reports INT32_MAX for X1 here and, after Empty, for Y1 as well, with X2 at 0,
    // so any set pixel replaces them.
    EXPECT_EQ(m.X1(), INT32_MAX);
    m.Allocate(20, 10, bpp);
    EXPECT_TRUE(m.IsEmpty());
    // Mask rows are 32-bit aligned: 20 pixels at 1 bit are 20 bits, rounded to 32, so 4 bytes; at
    // 8 bits they are 20 bytes, already a multiple of 4.
    EXPECT_EQ(m.RowLen(), bpp == 1 ? 4 : 20);
    m.SetPixel(3, 7, 255);
    // SetPixel widens the bounding box, so after these two points it runs from (3, 2) to (12, 7).
    m.SetPixel(12, 2, 200);
    EXPECT_FALSE(m.IsEmpty());
    EXPECT_EQ((std::array<int, 4>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::array<int, 4>{3, 2, 12, 7}));
    EXPECT_TRUE(m.IsPointInside(12, 2));
    // (11, 2) lies inside the box but its pixel is 0, so IsPointInside reads the pixel, not just
    // the box.
    EXPECT_FALSE(m.IsPointInside(11, 2));
    EXPECT_FALSE(m.IsPointInside(-1, 2));
    EXPECT_FALSE(m.IsPointInside(3, 10));  // outside reads as 0
    // Rows are stored bottom-up; in a 1-bit mask the leftmost pixel is the top bit.
    EXPECT_EQ(m.Scanline(7), m.Scanline(9) + 2 * m.RowLen());
    // Pixel x = 3 in a 1-bit row is bit 0x80 >> 3 of the first byte, which is 0x10.
    if (bpp == 1) EXPECT_EQ(m.Scanline(7)[0], 0x10);
    m.SetPixel(12, 2, 0);
    // SyncRect recomputes the box from the pixels, so with (12, 2) cleared only (3, 7) remains.
    m.SyncRect();
    EXPECT_EQ((std::array<int, 4>{m.X1(), m.Y1(), m.X2(), m.Y2()}), (std::array<int, 4>{3, 7, 3, 7}));
    m.Empty();
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(m.Y1(), INT32_MAX);
    EXPECT_EQ(m.X2(), 0);
    EXPECT_FALSE(m.IsPointInside(3, 7));
    // Fill(1) sets every pixel, so (19, 9) in the far corner is inside and X2 reaches 19.
    m.Fill(1);
    EXPECT_TRUE(m.IsPointInside(19, 9));
    EXPECT_EQ(m.X2(), 19);
  }
}

TEST(OneBitPixels, LeftmostPixelIsTheTopBit) {
  TIEBitmap b(10, 1, ie1g);
  b.Fill(0);
  b.SetPixels_ie1g(0, 0, true);
  b.SetPixels_ie1g(9, 0, true);
  // Pixel 9 is the second pixel of byte 1, so its bit is 0x80 >> 1, which is 0x40.
  EXPECT_EQ(b.Scanline(0)[0], 0x80);
  EXPECT_EQ(b.Scanline(0)[1], 0x40);
  b.SetPixels_ie1g(0, 0, false);
  EXPECT_FALSE(b.Pixels_ie1g(0, 0));
  EXPECT_TRUE(b.Pixels_ie1g(9, 0));
}

// Pictures no longer needed are emptied at once and their pixels released on a helper thread: the
// pages of a large store are given back to the system soon after, and the temporary file of a store
// on disk is closed; a bitmap made afterwards is unaffected.
TEST_F(BitmapTest, ReleasedInBackgroundTheBitmapsAreEmptiedAndTheirMemoryGivenBack) {
  // The large picture is 18,000,000 bytes and goes to the system allocator; the small one goes to
  // the heap. The third lives in a temporary file because its limit is 0.
  TIEBitmap large(3000, 2000, ie24RGB), small(10, 10, ie24RGB), onFile;
  onFile.SetMinFileSize(0);
  ASSERT_TRUE(onFile.Allocate(2000, 1000, ie24RGB));
  ASSERT_EQ(onFile.Location(), ieFile);
  const std::string file = onFile.TempFileName();
  ASSERT_FALSE(testutil::StoreDescriptor(file).empty());
  Pattern(large);
  // The first page of the large store's last row: the store ends there (rows are kept bottom-up).
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGE_SIZE));
  // Scanline(0) is the top row, stored last in a bottom-up block, so rounding its address down to
  // a page boundary gives a page at the block's end.
  void* lastPage = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(large.Scanline(0)) & ~(page - 1));

  // The list may hold nullptr. All three bitmaps are already empty when the call returns, as the
  // checks below expect.
  IEReleaseInBackground({&large, &small, nullptr, &onFile});
  for (TIEBitmap* b : {&large, &small, &onFile}) {
    EXPECT_TRUE(b->IsEmpty());
    EXPECT_EQ(b->Scanline(0), nullptr);
  }
  // This bitmap is built while the release may still be running. Its pixels are compared with an
  // identical bitmap at the end to show that the helper thread did not touch them.
  TIEBitmap next(64, 48, ie24RGB);  // small: on the heap, not in the range given back
  Pattern(next, 3);
  // mincore answers ENOMEM for a range that is no longer mapped.
  unsigned char resident = 0;
  // One shared deadline of 20 seconds bounds both waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::mincore(lastPage, page, &resident) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The call is repeated after the loop so that errno comes from a failing mincore. This also
  // shows that the loop ended because the page was unmapped, not because the deadline passed.
  EXPECT_EQ(::mincore(lastPage, page, &resident), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The helper thread closes the file store as well; the wait ends once its descriptor is gone.
  while (!testutil::StoreDescriptor(file).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(testutil::StoreDescriptor(file).empty());
  TIEBitmap expected(64, 48, ie24RGB);
  Pattern(expected, 3);
  EXPECT_EQ(Dump(next), Dump(expected));
}
