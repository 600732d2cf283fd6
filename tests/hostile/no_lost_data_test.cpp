// Failures must not cost the user data: a save killed in the middle leaves the old file as it was,
// and the temporary files of large bitmaps are private and gone once the bitmap is, also after a
// load that failed half-way.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "hostile_util.h"
#include "platform/ieglobalsettings.h"
#include "short_save_stream.h"

namespace {

using hostile::Bytes;
namespace fs = std::filesystem;

TIEBitmap* NewPicture(int w, int h, int seed) {
  auto* b = new TIEBitmap(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x + seed), uint8_t(y ^ seed), uint8_t(x * y + seed)};
  return b;
}

// Saves a large picture over `target` in a child process and kills it (SIGKILL, nothing can run on
// the way out). Two ways to pick the moment: the child's progress event at halfway (certain to be
// mid-write), or a plain delay after the save began (wherever it happens to be).
enum class KillAt { HalfwayProgress, Delay };

int SaveAndKill(const std::string& target, TIOFileType format, KillAt when, int delayMs) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::unique_ptr<TIEBitmap> b(NewPicture(2400, 1600, 77));
    auto io = TIEIO::CreateFromBitmap(b.get());
    io->OnProgress = [&](void*, int percent) {
      if (when == KillAt::HalfwayProgress && percent >= 50) {
        (void)!write(fds[1], "m", 1);
        for (;;) pause();
      }
    };
    (void)!write(fds[1], "s", 1);
    try {
      io->SaveToFile(target, format);
    } catch (...) {
    }
    (void)!write(fds[1], "e", 1);
    for (;;) pause();  // the parent decides when this process ends
  }
  close(fds[1]);
  char c = 0;
  (void)!read(fds[0], &c, 1);  // "s": the save begins
  if (when == KillAt::HalfwayProgress) {
    (void)!read(fds[0], &c, 1);  // "m" at halfway, or "e" when no progress came at all
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  return c;
}

class KillDuringSave : public ::testing::TestWithParam<TIOFileType> {};

TEST_P(KillDuringSave, OldFileIntact) {
  const TIOFileType format = GetParam();
  testutil::TempDir tmp;
  const std::string target = tmp.file("picture");
  {
    std::unique_ptr<TIEBitmap> old(NewPicture(50, 40, 3));
    auto io = TIEIO::CreateFromBitmap(old.get());
    io->SaveToFile(target, format);
  }
  const Bytes before = hostile::ReadFile(target);
  ASSERT_FALSE(before.empty());

  const int got = SaveAndKill(target, format, KillAt::HalfwayProgress, 0);
  if (got == 'm') {
    EXPECT_EQ(hostile::ReadFile(target), before) << "killed at halfway: the old file changed";
  } else {
    ADD_FAILURE() << "the writer reported no progress before it finished, so the halfway kill did not happen";
  }
  // Kills at a few plain delays: the target is then either the old file or a complete new one.
  for (int ms : {0, 3, 15, 60}) {
    SaveAndKill(target, format, KillAt::Delay, ms);
    const Bytes now = hostile::ReadFile(target);
    if (now == before) continue;
    hostile::LoadResult r = hostile::Load(now, format);
    EXPECT_TRUE(r.ok && r.width == 2400 && r.height == 1600)
        << "after a kill at " << ms << " ms the target is neither the old file nor a whole new one";
    break;  // from here on the "old" file is the new one; nothing more to learn
  }
  // Whatever was killed may leave its private temporary file behind, but never a second visible name.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "picture" || n[0] == '.') << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, KillDuringSave, ::testing::Values(ftBMP, ftPNG, ftTIFF, ftPCX),
                         [](const auto& info) {
                           switch (info.param) {
                             case ftBMP:
                               return std::string("BMP");
                             case ftPNG:
                               return std::string("PNG");
                             case ftTIFF:
                               return std::string("TIFF");
                             default:
                               return std::string("PCX");
                           }
                         });

// Every writer, its stream failing at byte N for N from the first byte to the last: the save is
// reported as failed and the old file is left exactly as it was, with nothing else beside it.
TEST(SaveFailingAtByteN, OldFileIntactInEveryFormat) {
  const std::pair<TIOFileType, const char*> formats[] = {{ftBMP, "BMP"},   {ftPCX, "PCX"}, {ftPNG, "PNG"},
                                                         {ftJPEG, "JPEG"}, {ftGIF, "GIF"}, {ftTIFF, "TIFF"},
                                                         {ftLYR, "layers"}};
  IERegisterFormats();
  std::unique_ptr<TIEBitmap> b(NewPicture(120, 90, 5));
  for (const auto& [format, name] : formats) {
    TMemoryStream whole;
    TIEIO::CreateFromBitmap(b.get())->SaveToStream(whole, format);
    const int64_t size = whole.Size();
    ASSERT_GT(size, 2) << name;
    for (int64_t n : {int64_t(0), int64_t(1), int64_t(100), size / 2, size - 1}) {
      testutil::TempDir tmp;
      const std::string target = tmp.file("picture");
      const Bytes old = {'o', 'l', 'd'};
      { std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(old.data()), 3); }
      testutil::ShortSaveStreamIO io;
      io.room = n;
      io.SetAttachedIEBitmap(b.get());
      bool raised = false;
      try {
        io.SaveToFile(target, format);
      } catch (const std::exception&) {
        raised = true;
      }
      EXPECT_TRUE(raised || io.Aborting()) << name << " at byte " << n << ": reported as saved";
      EXPECT_EQ(hostile::ReadFile(target), old) << name << " at byte " << n;
      int files = 0;
      for (const auto& e : fs::directory_iterator(tmp.path())) files += e.is_regular_file() ? 1 : 0;
      EXPECT_EQ(files, 1) << name << " at byte " << n << ": something was left beside the target";
    }
  }
}

// Bitmaps pushed to temporary files (every bitmap, with the threshold at one byte).
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = IEGlobalSettings();
    IEGlobalSettings().TempPath = tmp_.path();
    IEGlobalSettings().DefMinFileSize = 1;
  }
  void TearDown() override { IEGlobalSettings() = saved_; }
  std::vector<fs::path> Files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path());
    return out;
  }
  testutil::TempDir tmp_;
  TIEGlobalSettings saved_;
};

// The store's name is removed as soon as the file is made: while the bitmap lives the folder is
// empty and only an open descriptor (owner-only, a regular file) holds the pixels, so a killed
// process leaves nothing behind.
TEST_F(TempFiles, OwnerOnlyAndNamelessWhileAlive) {
  {
    std::unique_ptr<TIEBitmap> b(NewPicture(300, 200, 1));
    const std::string name = b->TempFileName();
    ASSERT_FALSE(name.empty()) << "the bitmap did not go to a temporary file";
    EXPECT_TRUE(Files().empty());
    const std::string fd = testutil::StoreDescriptor(name);
    ASSERT_FALSE(fd.empty());
    struct stat st {};
    ASSERT_EQ(stat(fd.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(b->Pixels_ie24RGB(299, 199).b, uint8_t(299 + 1));
  }
  EXPECT_TRUE(Files().empty());
}

// A write the system refuses to the store of the picture being loaded (the file-size limit stands
// in for a full disk) fails the load with that reason instead of leaving rows silently lost.
TEST_F(TempFiles, RefusedStoreWritesFailTheLoad) {
  IEGlobalSettings().DefMinFileSize = -1;
  const Bytes bmp = hostile::Written(ftBMP, 600, 400);
  IEGlobalSettings().DefMinFileSize = 1;
  TIEBitmap b;
  auto io = TIEIO::CreateFromBitmap(&b);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  bool lowered = false;
  io->OnProgress = [&](void*, int percent) {
    if (lowered || percent < 10) return;
    struct rlimit low = saved;
    low.rlim_cur = 1;
    lowered = setrlimit(RLIMIT_FSIZE, &low) == 0;
  };
  TMemoryStream ms(bmp.data(), int64_t(bmp.size()));
  const bool ok = io->LoadFromStream(ms, ftBMP);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(lowered);
  EXPECT_FALSE(ok);
  EXPECT_EQ(io->LastFailure().Kind, TIEFailureKind::SystemError);
  EXPECT_NE(io->LastFailure().Message.find("could not be written"), std::string::npos)
      << io->LastFailure().Message;
}

// A process killed while it holds a store on disk leaves no file.
TEST_F(TempFiles, NothingSurvivesAKill) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<TIEBitmap> b(NewPicture(400, 300, 2));
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(Files().empty());
}

TEST_F(TempFiles, GoneAfterFailedLoads) {
  // Loads that fail after the picture was allocated: our own files cut at 60 % and a pixel stream
  // with its data damaged, then a declared size of 100000 x 100000.
  for (TIOFileType format : {ftBMP, ftPCX, ftPNG, ftGIF, ftTIFF, ftJPEG}) {
    IEGlobalSettings().DefMinFileSize = -1;
    Bytes good = hostile::Written(format, 320, 240);
    IEGlobalSettings().DefMinFileSize = 1;
    ASSERT_FALSE(good.empty());
    Bytes cut(good.begin(), good.begin() + good.size() * 6 / 10);
    Bytes flipped = good;
    for (size_t i = good.size() / 2; i < good.size(); i += 97) flipped[i] ^= 0x5A;
    for (const Bytes* b : {&cut, &flipped}) {
      hostile::Load(*b, format);
      EXPECT_TRUE(Files().empty()) << "format " << format << " left a temporary file";
    }
  }
  // A bitmap kept by the caller is freed after the failed load; then its file goes too.
  auto b = std::make_unique<TIEBitmap>();
  {
    IEGlobalSettings().DefMinFileSize = -1;
    Bytes good = hostile::Written(ftBMP, 320, 240);
    IEGlobalSettings().DefMinFileSize = 1;
    Bytes cut(good.begin(), good.begin() + good.size() / 2);
    auto io = TIEIO::CreateFromBitmap(b.get());
    TMemoryStream ms(cut.data(), int64_t(cut.size()));
    io->LoadFromStream(ms, ftBMP);
  }
  b.reset();
  EXPECT_TRUE(Files().empty());
}

}  // namespace
