// The temporary-file store and its naming; the memory services.
#include "platform/ietempfile.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "platform/ieexception.h"
#include "platform/iememory.h"
#include "test_util.h"

TEST(TempFolder, GivenPathOrTheSystemFolderWithATrailingSlash) {
  EXPECT_EQ(IEGetTempFolder("/some/where"), "/some/where/");
  EXPECT_EQ(IEGetTempFolder("/some/where/"), "/some/where/");
  std::string sys = IEGetTempFolder("");
  ASSERT_FALSE(sys.empty());
  EXPECT_EQ(sys.back(), '/');
  const char* env = std::getenv("TMPDIR");
  EXPECT_EQ(sys.rfind(env && *env ? env : "/tmp/", 0), 0u) << sys;
}

TEST(TempFolder, UniqueFilesAreNewAndPrivate) {
  testutil::TempDir dir;
  std::string folder = dir.path() + "/";
  std::string a, b;
  int fa = IECreateUniqueTempFile(folder, "IMG", ".tmp", a);
  int fb = IECreateUniqueTempFile(folder, "~ietemp", ".tmp", b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex(folder + "IMG-[0-9A-F]{8}\\.tmp")));
  EXPECT_TRUE(std::regex_match(b, std::regex(folder + "~ietemp-[0-9A-F]{8}\\.tmp")));
  struct stat st {};
  ASSERT_EQ(::fstat(fa, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fa);
  ::close(fb);
  std::string none;
  EXPECT_EQ(IECreateUniqueTempFile(dir.file("missing") + "/", "IMG", ".tmp", none), -1);
}

TEST(FileBuffer, MapsRowsWithTheAccessAsked) {
  testutil::TempDir dir;
  TIEFileBuffer f;
  f.AllocateFile(dir.path(), 300);
  ASSERT_TRUE(f.IsAllocated());
  // The name is gone at once: only the descriptor keeps the file, so nothing can outlive the
  // process, however it ends.
  EXPECT_FALSE(std::filesystem::exists(f.FileName()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Written back on unmap when the access holds write.
  auto* w = static_cast<uint8_t*>(f.Map(100, 50, iedWrite));
  std::memset(w, 7, 50);
  f.UnMap(w);
  uint8_t buf[50];
  ASSERT_TRUE(f.ReadAt(100, buf, 50));
  EXPECT_EQ(buf[49], 7);

  // Read-only mappings are filled from the file and never written back.
  auto* r = static_cast<uint8_t*>(f.Map(100, 50, iedRead));
  EXPECT_EQ(r[0], 7);
  std::memset(r, 9, 50);
  f.UnMap(r);
  ASSERT_TRUE(f.ReadAt(100, buf, 50));
  EXPECT_EQ(buf[0], 7);

  // Several mappings at once; UnMapAll writes every writable one.
  auto* a = static_cast<uint8_t*>(f.Map(0, 10, iedRead | iedWrite));
  auto* b = static_cast<uint8_t*>(f.Map(290, 10, iedRead | iedWrite));
  a[0] = 1;
  b[9] = 2;
  f.UnMapAll();
  ASSERT_TRUE(f.ReadAt(0, buf, 1));
  EXPECT_EQ(buf[0], 1);
  ASSERT_TRUE(f.ReadAt(299, buf, 1));
  EXPECT_EQ(buf[0], 2);

  EXPECT_TRUE(f.Error().empty());
  f.DeAllocate();
  EXPECT_FALSE(f.IsAllocated());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A write the system refuses (here: beyond the file-size limit of the process, as a full disk
// would refuse it) is not lost silently: the store keeps the reason, and a load into a bitmap kept
// on disk fails with it.
TEST(FileBuffer, RefusedWritesAreReported) {
  testutil::TempDir dir;
  TIEFileBuffer f;
  f.AllocateFile(dir.path(), 3 << 20);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = saved;
  low.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  auto* w = static_cast<uint8_t*>(f.Map(2 << 20, 4096, iedWrite));
  ASSERT_NE(w, nullptr);
  std::memset(w, 7, 4096);
  f.UnMap(w);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_NE(f.Error().find("could not be written"), std::string::npos) << f.Error();
}

TEST(FileBuffer, CopiesAnotherStoreBlockByBlock) {
  testutil::TempDir dir;
  const int64_t size = (5 << 20) / 2 + 17;  // two full blocks of 1 MiB and a part
  TIEFileBuffer a, b;
  a.AllocateFile(dir.path(), size);
  b.AllocateFile(dir.path(), size);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  ASSERT_TRUE(a.WriteAt(0, data.data(), size));
  ASSERT_TRUE(b.CopyFrom(a));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(b.ReadAt(0, back.data(), size));
  EXPECT_EQ(back, data);
}

TEST(FileBuffer, AFolderThatCannotTakeTheFileRaises) {
  testutil::TempDir dir;
  TIEFileBuffer f;
  try {
    f.AllocateFile(dir.file("missing"), 10);
    FAIL() << "must raise";
  } catch (const EIEException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to create ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(f.IsAllocated());
}

TEST(Memory, AllocatorsAndTheFailureHook) {
  EXPECT_GT(IEPhysicalMemory(), 0u);
  IESetPhysicalMemoryOverride(12345);
  EXPECT_EQ(IEPhysicalMemory(), 12345u);
  IESetPhysicalMemoryOverride(0);
  EXPECT_NE(IEPhysicalMemory(), 12345u);

  for (TIEAllocSource src : {TIEAllocSource::Heap, TIEAllocSource::System}) {
    void* p = IEAlloc(4096, src);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 4096);
    IEFree(p, 4096, src);
  }
  EXPECT_EQ(IEAlloc(0, TIEAllocSource::Heap), nullptr);
  int asked = 0;
  IESetAllocFailureHook([&](size_t size, TIEAllocSource) {
    ++asked;
    return size > 1000;
  });
  EXPECT_EQ(IEAlloc(2000, TIEAllocSource::System), nullptr);
  void* small = IEAlloc(10, TIEAllocSource::Heap);
  EXPECT_NE(small, nullptr);
  IEFree(small, 10, TIEAllocSource::Heap);
  EXPECT_EQ(asked, 2);
  IESetAllocFailureHook(nullptr);
  IEFree(nullptr, 10, TIEAllocSource::Heap);  // harmless
}

// Large system blocks are faulted in by the caller and a helper thread, which may still be at its
// last piece when the caller writes: whatever the caller writes stays, every other byte reads zero,
// and a block released at once comes back clean the next time.
TEST(Memory, LargeBlocksFaultedInWithAHelperKeepWhatTheCallerWrites) {
  const size_t kMiB = size_t(1) << 20;
  for (size_t size : {4 * kMiB - 1, 4 * kMiB, 9 * kMiB + 123, 72 * kMiB}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<uint8_t*>(IEAlloc(size, TIEAllocSource::System));
    ASSERT_NE(p, nullptr);
    // Written at once, at both ends and in the middle, while the helper may be at its last piece.
    const size_t marks[] = {0, size / 2, size - 1};
    for (size_t m : marks) p[m] = 0xA5;
    size_t nonZero = 0;
    for (size_t i = 0; i < size; i += 512) nonZero += p[i] != 0;
    for (size_t m : marks) EXPECT_EQ(p[m], 0xA5);
    std::memset(p + size / 4, 0x5A, kMiB);
    for (size_t i = size / 4; i < size / 4 + kMiB; i += 4093) ASSERT_EQ(p[i], 0x5A);
    EXPECT_LE(nonZero, 3u);
    IEFree(p, size, TIEAllocSource::System);
  }
  // Released at once, many times over; each fresh block is still zero.
  for (int round = 0; round < 20; ++round) {
    const size_t size = 16 * kMiB;
    auto* p = static_cast<uint8_t*>(IEAlloc(size, TIEAllocSource::System));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[size - 1], 0);
    EXPECT_EQ(p[0], 0);
    p[size - 1] = 1;
    IEFree(p, size, TIEAllocSource::System);
  }
}

namespace {

// Pages of [p, p + size) that are in memory.
size_t ResidentPages(void* p, size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGE_SIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  if (::mincore(p, size, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// Whether the kernel takes requests to fault pages in for writing (Linux 5.14 and later).
bool KernelPopulatesForWriting() {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGE_SIZE));
  void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool ok = ::madvise(p, page, 23 /* MADV_POPULATE_WRITE */) == 0;
  ::munmap(p, page);
  return ok;
}

}  // namespace

// A large block is handed out before it is faulted in: the helper brings its pages in behind the
// caller's back, and a block asked for unfaulted is left to its writer.
TEST(Memory, LargeBlocksAreFaultedInBehindTheCallerUnlessAskedNotTo) {
  if (!KernelPopulatesForWriting()) GTEST_SKIP() << "the kernel cannot fault pages in on request";
  const size_t size = size_t(16) << 20;
  auto* p = static_cast<uint8_t*>(IEAlloc(size, TIEAllocSource::System));
  ASSERT_NE(p, nullptr);
  const size_t pages = size / static_cast<size_t>(::sysconf(_SC_PAGE_SIZE));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ResidentPages(p, size) < pages && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(ResidentPages(p, size), pages);
  IEFree(p, size, TIEAllocSource::System);

  auto* q = static_cast<uint8_t*>(IEAlloc(size, TIEAllocSource::System, false));
  ASSERT_NE(q, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ResidentPages(q, size), 0u);
  q[size - 1] = 1;  // the writer's own touch brings its page in
  EXPECT_EQ(ResidentPages(q, size), 1u);
  IEFree(q, size, TIEAllocSource::System);
}

// Released while the helper is still faulting it in (at once, or part-way through a piece, which the
// helper finishes before it unmaps the block itself), a block's range is given back soon and never
// touched again: a fresh mapping put at the same place stays untouched.
TEST(Memory, AReleasedBlockIsGivenBackAndNotFaultedInAfterwards) {
  if (!KernelPopulatesForWriting()) GTEST_SKIP() << "the kernel cannot fault pages in on request";
  const size_t size = size_t(64) << 20;
  int checked = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    void* p = IEAlloc(size, TIEAllocSource::System);
    ASSERT_NE(p, nullptr);
    if (round % 4) std::this_thread::sleep_for(std::chrono::microseconds(50 << (round % 4 * 2)));
    IEFree(p, size, TIEAllocSource::System);
    // While the helper finishes its piece the range is still mapped (EEXIST); then it is free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    void* again = MAP_FAILED;
    while ((again = ::mmap(p, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                           -1, 0)) == MAP_FAILED &&
           errno == EEXIST && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_NE(again, MAP_FAILED) << "the released range stays mapped";
    if (again != p) {  // kernels before 4.17 take the address as a hint only
      ::munmap(again, size);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ResidentPages(again, size), 0u);
    ::munmap(again, size);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}
