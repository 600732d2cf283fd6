#include "codecs/codec_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path ProgramDir() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Whether path is dir or lies inside it (both made canonical as far as they exist).
bool Inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec || d.empty()) return false;
  const std::string p = path.string(), root = d.string();
  return p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/');
}

// Where the module may be, most specific first.
std::vector<fs::path> Candidates(const char* fileName) {
  std::vector<fs::path> out;
  const fs::path dir = ProgramDir();
  if (dir.empty()) return out;
  out.push_back((dir / RGBCHAN_MODULE_INSTALL_RELDIR / fileName).lexically_normal());
  // A build tree's programs (the command-line tool, the window, tests, benchmarks and fuzz
  // targets) sit in several folders; the modules stay where the build put them. An installed
  // program never looks there.
  if (Inside(dir, RGBCHAN_MODULE_BUILD_ROOT)) out.push_back(fs::path(RGBCHAN_MODULE_BUILD_DIR) / fileName);
  out.push_back(dir / fileName);
  return out;
}

std::string DlError() {
  const char* e = dlerror();
  return e ? e : "unknown dynamic loader error";
}

}  // namespace

void* IEOpenCodecModule(const char* fileName, const char* envVar, std::string& why) {
  std::string file;
  // secure_getenv: a program running with raised privileges never loads code a variable names.
  const char* forced = secure_getenv(envVar);
  if (forced && *forced) {
    file = forced;
  } else {
    std::string looked;
    for (const fs::path& c : Candidates(fileName)) {
      std::error_code ec;
      if (fs::exists(c, ec)) {
        file = c.string();
        break;
      }
      looked += (looked.empty() ? "" : ", ") + c.string();
    }
    if (file.empty()) {
      why = std::string(fileName) + " is not installed (looked for " + looked + ")";
      return nullptr;
    }
  }
  // RTLD_NOW: a missing library or symbol shows here, not at the first call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) why = DlError();
  return handle;
}
