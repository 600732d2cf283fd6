#pragma once
// Small helpers shared by the test suites.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testutil {

inline std::string SharedDir() { return RGBCHAN_SHARED_DIR; }
inline std::string CorpusDir(const std::string& sub) { return SharedDir() + "/corpus/" + sub; }
inline bool HaveCorpus(const std::string& sub) { return std::filesystem::is_directory(CorpusDir(sub)); }

// A fresh folder under the build tree for one test's files, removed at destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::string(RGBCHAN_BINARY_DIR) + "/testtmp-XXXXXX";
    std::filesystem::create_directories(RGBCHAN_BINARY_DIR);
    char* p = mkdtemp(tmpl.data());
    path_ = p ? p : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// True when a program is on the PATH (used to skip oracle comparisons cleanly).
inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The open descriptor (its /proc/self/fd path) of a temporary-file store created under name: the
// store removes its name at once, so the descriptor is all that holds it. "" when none is open.
inline std::string StoreDescriptor(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rc;
    if (std::filesystem::read_symlink(e.path(), rc).string() == name + " (deleted)") return e.path().string();
  }
  return "";
}

}  // namespace testutil

#define SKIP_WITHOUT_CORPUS(sub) \
  if (!testutil::HaveCorpus(sub)) GTEST_SKIP() << "../shared/corpus/" sub " is absent"
