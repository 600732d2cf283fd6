#include "codecs/heif/heif_module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleFile = "librgbchan-heif.so";

struct LoadState {
  std::once_flag once;
  std::atomic<bool> loaded{false};
  const rgbchan_heif_api* api = nullptr;
  std::string problem;
};

LoadState& State() {
  static LoadState state;
  return state;
}

fs::path ProgramDir() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Whether path lies inside dir (both made canonical as far as they exist).
bool Inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec || d.empty()) return false;
  const std::string p = path.string(), root = d.string();
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

// Where the module may be, most specific first.
std::vector<fs::path> Candidates() {
  std::vector<fs::path> out;
  const fs::path dir = ProgramDir();
  if (dir.empty()) return out;
  out.push_back((dir / RGBCHAN_HEIF_INSTALL_RELDIR / kModuleFile).lexically_normal());
  // A build tree's programs (the command-line tool, the window, tests, benchmarks and fuzz
  // targets) sit in several folders; the module stays where the build put it. An installed
  // program never looks there.
  if (Inside(dir, RGBCHAN_HEIF_BUILD_ROOT)) out.push_back(RGBCHAN_HEIF_BUILD_MODULE);
  out.push_back(dir / kModuleFile);
  return out;
}

std::string DlError() {
  const char* e = dlerror();
  return e ? e : "unknown dynamic loader error";
}

// Opens one module file and checks its table; the reason when that fails.
const rgbchan_heif_api* OpenModule(const std::string& file, std::string& why) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    why = DlError();
    return nullptr;
  }
  // The module stays loaded for the rest of the process: libheif keeps its plug-ins registered.
  auto entry = reinterpret_cast<rgbchan_heif_entry_fn>(dlsym(handle, RGBCHAN_HEIF_ENTRY));
  if (!entry) {
    why = file + " is not the HEIF/AVIF module: " + DlError();
    return nullptr;
  }
  const rgbchan_heif_api* api = entry();
  if (!api || api->abi_version != RGBCHAN_HEIF_ABI_VERSION) {
    why = file + " was built for interface version " + std::to_string(api ? api->abi_version : 0) +
          ", this program needs " + std::to_string(RGBCHAN_HEIF_ABI_VERSION);
    return nullptr;
  }
  return api;
}

void Load(LoadState& state) {
  std::string why;
  const char* forced = std::getenv("RGBCHAN_HEIF_MODULE");
  if (forced && *forced) {
    state.api = OpenModule(forced, why);
  } else {
    const std::vector<fs::path> candidates = Candidates();
    std::string looked;
    for (const fs::path& c : candidates) {
      std::error_code ec;
      if (!fs::exists(c, ec)) {
        looked += (looked.empty() ? "" : ", ") + c.string();
        continue;
      }
      state.api = OpenModule(c.string(), why);
      break;
    }
    if (!state.api && why.empty())
      why = std::string(kModuleFile) + " is not installed (looked for " + looked + ")";
  }
  if (state.api)
    state.loaded = true;
  else
    state.problem = "HEIF/AVIF support is not available: " + why;
}

}  // namespace

const rgbchan_heif_api* IEHeifModule() {
  LoadState& state = State();
  std::call_once(state.once, Load, std::ref(state));
  return state.api;
}

std::string IEHeifModuleProblem() {
  IEHeifModule();
  return State().problem;
}

bool IEHeifModuleLoaded() { return State().loaded; }
