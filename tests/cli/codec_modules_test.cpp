// HEIF/AVIF (libheif) and WebP (libwebp) live in modules the program loads on first use: a run that
// reads none of those files never loads their libraries, one that does finds the module, and a
// missing or broken module makes that format fail with the loader's reason while every other
// format keeps working.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli/run_rgbchan.h"
#include "test_util.h"

namespace {

using clitest::Result;
using clitest::RunTool;

class CodecModules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(std::string(RGBCHAN_BINARY_DIR) + "/cli/rgbchan"))
      GTEST_SKIP() << "rgbchan has not been built";
    // A small picture, and an AVIF and a WebP made from it by the program itself.
    std::ofstream(dir.file("tiny.ppm"), std::ios::binary) << "P6\n4 2\n255\n" << std::string(24, '\x5a');
    for (const char* ext : {"bmp", "webp"})
      ASSERT_EQ(RunTool(dir, "convert " + dir.file("tiny.ppm") + " " + dir.file("tiny.") + ext).status, 0)
          << ext;
    const Result avif = RunTool(dir, "convert " + dir.file("tiny.ppm") + " " + dir.file("tiny.avif"));
    if (avif.status != 0) GTEST_SKIP() << "this machine's libheif writes no AVIF: " << avif.err;
  }
  testutil::TempDir dir;
};

// The dynamic loader's record of the files a run opened.
std::string LoadedFiles(const testutil::TempDir& dir, const std::string& args) {
  return RunTool(dir, args, "LD_DEBUG=files").err;
}

TEST_F(CodecModules, LoadedOnlyByRunsThatNeedThem) {
  const char* heifLibs[] = {"librgbchan-heif", "libheif", "libde265", "libx265", "libdav1d", "libaom"};
  const char* webpLibs[] = {"librgbchan-webp", "libwebp"};
  for (const std::string& args :
       {"info " + dir.file("tiny.bmp"), "convert " + dir.file("tiny.bmp") + " " + dir.file("copy.png"),
        std::string("--help")}) {
    SCOPED_TRACE(args);
    const std::string files = LoadedFiles(dir, args);
    EXPECT_NE(files.find("libc.so"), std::string::npos) << "LD_DEBUG reported nothing";
    for (const char* lib : heifLibs) EXPECT_EQ(files.find(lib), std::string::npos) << lib << " was loaded";
    for (const char* lib : webpLibs) EXPECT_EQ(files.find(lib), std::string::npos) << lib << " was loaded";
  }
  // Reading an AVIF loads the HEIF module and libheif, reading a WebP the WebP module and libwebp.
  const std::string avif = LoadedFiles(dir, "info " + dir.file("tiny.avif"));
  EXPECT_NE(avif.find("librgbchan-heif.so"), std::string::npos);
  EXPECT_NE(avif.find("libheif"), std::string::npos);
  EXPECT_EQ(avif.find("libwebp"), std::string::npos);
  const std::string webp = LoadedFiles(dir, "info " + dir.file("tiny.webp"));
  EXPECT_NE(webp.find("librgbchan-webp.so"), std::string::npos);
  EXPECT_NE(webp.find("libwebpdemux"), std::string::npos);
  EXPECT_EQ(webp.find("libheif"), std::string::npos);
}

// The format list's row of a format, from its name to the end of the line.
std::string RowOf(const std::string& table, const std::string& name) {
  const size_t at = table.find(name);
  return at == std::string::npos ? std::string() : table.substr(at, table.find('\n', at) - at);
}

TEST_F(CodecModules, WithoutTheHeifModuleHeifFailsWithTheReasonAndOtherFormatsWork) {
  // An AVIF under a name that says nothing: detection by content needs no module.
  ASSERT_EQ(std::system(("cp " + dir.file("tiny.avif") + " " + dir.file("tiny.bin")).c_str()), 0);
  const struct {
    std::string module;  // what RGBCHAN_HEIF_MODULE names
    std::string reason;  // what the message must say about it
  } cases[] = {
      {dir.file("absent.so"), "absent.so"},                    // no such file
      {dir.file("tiny.bmp"), "invalid ELF header"},            // not a shared object
      {"libc.so.6", "undefined symbol: rgbchan_heif_module"},  // a library without the table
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
    for (const char* ext : {"png", "webp"})
      EXPECT_EQ(RunTool(dir, "convert " + dir.file("tiny.bmp") + " " + dir.file("out.") + ext, env).status,
                0);
    EXPECT_EQ(RunTool(dir, "info " + dir.file("out.webp"), env).status, 0);
    // The format list and --version say why.
    const Result formats = RunTool(dir, "formats", env);
    ASSERT_EQ(formats.status, 0);
    const std::string avifRow = RowOf(formats.out, "AV1 Image File");
    EXPECT_NE(avifRow.find(unavailable), std::string::npos) << avifRow;
    EXPECT_NE(avifRow.find(" no    no "), std::string::npos) << avifRow;
    EXPECT_NE(RowOf(formats.out, "WebP").find("yes   yes"), std::string::npos) << formats.out;
    const Result version = RunTool(dir, "--version", env);
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("\n" + unavailable), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("\nlibwebp "), std::string::npos) << version.out;
  }
}

TEST_F(CodecModules, WithoutTheWebpModuleWebpFailsWithTheReasonAndOtherFormatsWork) {
  const struct {
    std::string module;  // what RGBCHAN_WEBP_MODULE names
    std::string reason;
  } cases[] = {
      {dir.file("absent.so"), "absent.so"},
      {"libc.so.6", "the module does not bring libwebp"},  // loads, but without libwebp
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string env = "RGBCHAN_WEBP_MODULE=" + c.module;
    for (const std::string& args :
         {"info " + dir.file("tiny.webp"), "convert " + dir.file("tiny.bmp") + " " + dir.file("out.webp")}) {
      SCOPED_TRACE(args);
      const Result r = RunTool(dir, args, env);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("WebP support is not available: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::ifstream(dir.file("out.webp"))) << "a failed save left a file";
    EXPECT_EQ(RunTool(dir, "convert " + dir.file("tiny.bmp") + " " + dir.file("out.png"), env).status, 0);
    EXPECT_EQ(RunTool(dir, "info " + dir.file("tiny.avif"), env).status, 0);
    const Result version = RunTool(dir, "--version", env);
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("\nWebP support is not available: "), std::string::npos) << version.out;
  }
}

}  // namespace
