// rgbchan's progress line: shown on stderr when stderr is a terminal and the work takes a while, never
// when stderr is a pipe or a file (scripts see no change), and never with --quiet; --version names the
// program and its libraries.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "io/ieio.h"
#include "test_util.h"

namespace {

const std::string kTool = std::string(RGBCHAN_BINARY_DIR) + "/cli/rgbchan";

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what the program wrote to its terminal (stdout and stderr share it)
};

// Runs rgbchan with args on a new pseudo-terminal and collects everything it writes there.
TerminalRun RunOnTerminal(const std::vector<std::string>& args) {
  TerminalRun r;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kTool.c_str(), argv.data());
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.terminal.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the program has exited and closed its side
  }
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string Slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RgbchanProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(kTool)) GTEST_SKIP() << "rgbchan has not been built";
    // Samples of 0 and 1 give zlib's strongest level endless candidate matches to weigh: a small
    // picture whose interlaced PNG save (zlib through libpng, row by row) takes seconds on any
    // machine, well past the half second before the bar.
    TIEBitmap b(600, 500, ie24RGB);
    std::mt19937 rng(7);
    for (int y = 0; y < b.Height(); ++y) {
      uint8_t* row = static_cast<uint8_t*>(b.Scanline(y));
      for (int x = 0; x < b.Width() * 3; ++x) row[x] = static_cast<uint8_t>(rng() & 1);
    }
    auto io = TIEIO::CreateFromBitmap(&b);
    io->SaveToFile(dir.file("in.bmp"));
    ASSERT_FALSE(io->Aborting());
  }
  std::vector<std::string> SlowSave(const std::string& out) {
    return {"convert",           dir.file("in.bmp"), dir.file(out),        "--param",
            "PNG_Compression=9", "--param",          "PNG_Interlaced=true"};
  }
  testutil::TempDir dir;
};

TEST_F(RgbchanProgress, ShownOnATerminal) {
  const TerminalRun r = RunOnTerminal(SlowSave("out.png"));
  EXPECT_EQ(r.status, 0) << r.terminal;
  EXPECT_NE(r.terminal.find("% saving "), std::string::npos) << "no progress line in: " << r.terminal;
  EXPECT_NE(r.terminal.find("\r["), std::string::npos);
  // The line is wiped when the work ends, so the prompt comes back on a clean line.
  EXPECT_NE(r.terminal.rfind("\r\033[K"), std::string::npos);
}

// A conversion in bands of rows shows one bar, for the writer's rows; the whole picture's load
// and save show their own.
TEST_F(RgbchanProgress, ConversionInBandsShowsOneBar) {
  // Noise of 0 and 1 takes the strongest compression long enough to show the bar.
  TIEBitmap b(1200, 900, ie24RGB);
  std::mt19937 rng(11);
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* row = static_cast<uint8_t*>(b.Scanline(y));
    for (int x = 0; x < b.Width() * 3; ++x) row[x] = static_cast<uint8_t>(rng() & 1);
  }
  auto io = TIEIO::CreateFromBitmap(&b);
  io->SaveToFile(dir.file("big.bmp"));
  ASSERT_FALSE(io->Aborting());
  const std::vector<std::string> args = {"convert", dir.file("big.bmp"), dir.file("bands.png"), "--param",
                                         "PNG_Compression=9"};
  const TerminalRun bands = RunOnTerminal(args);
  EXPECT_EQ(bands.status, 0) << bands.terminal;
  EXPECT_NE(bands.terminal.find("% converting "), std::string::npos)
      << "no progress line in: " << bands.terminal;
  EXPECT_EQ(bands.terminal.find("% saving "), std::string::npos) << bands.terminal;
  EXPECT_NE(bands.terminal.rfind("\r\033[K"), std::string::npos);
  ::setenv("RGBCHAN_WHOLE_PICTURE", "1", 1);
  const TerminalRun whole = RunOnTerminal(args);
  ::unsetenv("RGBCHAN_WHOLE_PICTURE");
  EXPECT_NE(whole.terminal.find("% saving "), std::string::npos) << "no progress line in: " << whole.terminal;
  EXPECT_EQ(whole.terminal.find("% converting "), std::string::npos) << whole.terminal;
}

TEST_F(RgbchanProgress, QuietOnATerminalWithQuiet) {
  for (const bool before : {true, false}) {
    std::vector<std::string> args = SlowSave("quiet.png");
    if (before)
      args.insert(args.begin(), "--quiet");
    else
      args.push_back("--quiet");
    const TerminalRun r = RunOnTerminal(args);
    EXPECT_EQ(r.status, 0) << r.terminal;
    EXPECT_EQ(r.terminal, "") << (before ? "--quiet before the command" : "--quiet after it");
  }
}

TEST_F(RgbchanProgress, NothingWhenStderrIsNotATerminal) {
  const std::string cmd = kTool + " convert " + dir.file("in.bmp") + " " + dir.file("piped.png") +
                          " --param PNG_Compression=9 2>&1 </dev/null | cat >" + dir.file("piped.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(Slurp(dir.file("piped.txt")), "");
  const std::string toFile = kTool + " convert " + dir.file("in.bmp") + " " + dir.file("file.png") +
                             " --param PNG_Compression=9 2>" + dir.file("err.txt") + " </dev/null";
  ASSERT_EQ(std::system(toFile.c_str()), 0);
  EXPECT_EQ(Slurp(dir.file("err.txt")), "");
  // Both saves wrote the picture; only the terminal output differs.
  EXPECT_EQ(Slurp(dir.file("piped.png")), Slurp(dir.file("file.png")));
}

TEST(RgbchanVersion, NamesTheProgramAndItsLibraries) {
  if (!std::ifstream(kTool)) GTEST_SKIP() << "rgbchan has not been built";
  testutil::TempDir dir;
  const std::string cmd = kTool + " --version >" + dir.file("v.txt") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string v = Slurp(dir.file("v.txt"));
  EXPECT_EQ(v.rfind("rgbchan ", 0), 0u) << v;
  for (const char* lib : {"\nlibjpeg", "\nlibpng 1.", "\nzlib 1."})
    EXPECT_NE(v.find(lib), std::string::npos) << v;
  // The versions the libraries report are those of the ones this build found.
  EXPECT_NE(v.find("\nlibwebp " RGBCHAN_EXPECTED_WEBP "\n"), std::string::npos) << v;
  EXPECT_NE(v.find("\nlibheif " RGBCHAN_EXPECTED_HEIF "\n"), std::string::npos) << v;
}

}  // namespace
