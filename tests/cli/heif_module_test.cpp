// HEIF and AVIF live in a module the program loads on first use: a run that reads no HEIF or AVIF
// file never loads libheif, one that does finds the module, and a missing or broken module makes
// HEIF and AVIF fail with the loader's reason while every other format keeps working.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli/run_rgbchan.h"
#include "test_util.h"

namespace {

using clitest::Result;
using clitest::RunTool;

class HeifModule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(std::string(RGBCHAN_BINARY_DIR) + "/cli/rgbchan"))
      GTEST_SKIP() << "rgbchan has not been built";
    // A small picture, and an AVIF made from it by the program itself.
    std::ofstream(dir.file("tiny.ppm"), std::ios::binary) << "P6\n4 2\n255\n" << std::string(24, '\x5a');
    ASSERT_EQ(RunTool(dir, "convert " + dir.file("tiny.ppm") + " " + dir.file("tiny.bmp")).status, 0);
    const Result avif = RunTool(dir, "convert " + dir.file("tiny.ppm") + " " + dir.file("tiny.avif"));
    if (avif.status != 0) GTEST_SKIP() << "this machine's libheif writes no AVIF: " << avif.err;
  }
  testutil::TempDir dir;
};

// The dynamic loader's record of the files a run opened.
std::string LoadedFiles(const testutil::TempDir& dir, const std::string& args) {
  return RunTool(dir, args, "LD_DEBUG=files").err;
}

TEST_F(HeifModule, LoadedOnlyByRunsThatNeedIt) {
  for (const std::string& args :
       {"info " + dir.file("tiny.bmp"), "convert " + dir.file("tiny.bmp") + " " + dir.file("copy.png"),
        std::string("--help")}) {
    SCOPED_TRACE(args);
    const std::string files = LoadedFiles(dir, args);
    EXPECT_NE(files.find("libc.so"), std::string::npos) << "LD_DEBUG reported nothing";
    for (const char* lib : {"librgbchan-heif", "libheif", "libde265", "libx265", "libdav1d", "libaom"})
      EXPECT_EQ(files.find(lib), std::string::npos) << lib << " was loaded";
  }
  // Reading the AVIF loads the module and libheif with it.
  const std::string files = LoadedFiles(dir, "info " + dir.file("tiny.avif"));
  EXPECT_NE(files.find("librgbchan-heif.so"), std::string::npos);
  EXPECT_NE(files.find("libheif"), std::string::npos);
}

TEST_F(HeifModule, WithoutTheModuleHeifFailsWithTheReasonAndOtherFormatsWork) {
  // An AVIF under a name that says nothing: detection by content needs no module.
  ASSERT_EQ(std::system(("cp " + dir.file("tiny.avif") + " " + dir.file("tiny.bin")).c_str()), 0);
  const struct {
    std::string module;  // what RGBCHAN_HEIF_MODULE names
    std::string reason;  // what the message must say about it
  } cases[] = {
      {dir.file("absent.so"), "absent.so"},                    // no such file
      {dir.file("tiny.bmp"), "invalid ELF header"},            // not a shared object
      {"libc.so.6", "libc.so.6 is not the HEIF/AVIF module"},  // a library without the table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string env = "RGBCHAN_HEIF_MODULE=" + c.module;
    const std::string unavailable = "HEIF/AVIF support is not available: ";
    for (const std::string& args : {"info " + dir.file("tiny.avif"), "info " + dir.file("tiny.bin"),
                                    "convert " + dir.file("tiny.bmp") + " " + dir.file("out.avif"),
                                    "convert " + dir.file("tiny.bmp") + " " + dir.file("out.heic")}) {
      SCOPED_TRACE(args);
      const Result r = RunTool(dir, args, env);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(unavailable), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::ifstream(dir.file("out.avif"))) << "a failed save left a file";
    // Every other format works.
    EXPECT_EQ(RunTool(dir, "convert " + dir.file("tiny.bmp") + " " + dir.file("out.png"), env).status, 0);
    EXPECT_EQ(RunTool(dir, "info " + dir.file("out.png"), env).status, 0);
    // The format list and --version say why.
    const Result formats = RunTool(dir, "formats", env);
    ASSERT_EQ(formats.status, 0);
    const size_t row = formats.out.find("AV1 Image File");
    ASSERT_NE(row, std::string::npos) << formats.out;
    const std::string avifRow = formats.out.substr(row, formats.out.find('\n', row) - row);
    EXPECT_NE(avifRow.find(unavailable), std::string::npos) << avifRow;
    EXPECT_NE(avifRow.find(" no    no "), std::string::npos) << avifRow;
    const Result version = RunTool(dir, "--version", env);
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("\n" + unavailable), std::string::npos) << version.out;
  }
}

}  // namespace
