#pragma once
// Runs the rgbchan program as a user would, with stdout and stderr kept in files of a test folder.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_util.h"

namespace clitest {

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string Slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// env: variable settings for the program ("NAME=value ..."), or "".
inline Result RunTool(const testutil::TempDir& dir, const std::string& args, const std::string& env = "") {
  const std::string exe = std::string(RGBCHAN_BINARY_DIR) + "/cli/rgbchan";
  const std::string cmd = (env.empty() ? "" : "env " + env + " ") + exe + " " + args + " >" +
                          dir.file("out.txt") + " 2>" + dir.file("err.txt") + " </dev/null";
  const int raw = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(dir.file("out.txt"));
  r.err = Slurp(dir.file("err.txt"));
  return r;
}

}  // namespace clitest
