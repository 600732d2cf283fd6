/*
 * Loads the HEIF/AVIF module on first request and keeps, for the rest of the process, either its
 * checked function table or a sentence explaining why it is unavailable. IEHeifModule runs Load
 * under call_once, so concurrent first callers all wait for the same result. IEHeifModuleProblem
 * forces that load before reading the reason.
 */
#include "codecs/heif/heif_module_loader.h"

#include <dlfcn.h>

#include <mutex>

#include "codecs/codec_module.h"

namespace {

struct LoadState {
  std::once_flag once;
  const rgbchan_heif_api* api = nullptr;
  std::string problem;
};

LoadState& State() {
  static LoadState state;
  return state;
}

// Opens the module and checks its table; the reason when that fails.
const rgbchan_heif_api* OpenModule(std::string& why) {
  void* handle = IEOpenCodecModule("librgbchan-heif.so", "RGBCHAN_HEIF_MODULE", why);
  if (!handle) return nullptr;
  // The module stays loaded for the rest of the process: libheif keeps its plug-ins registered.
  auto entry = reinterpret_cast<rgbchan_heif_entry_fn>(dlsym(handle, RGBCHAN_HEIF_ENTRY));
  if (!entry) {
    const char* e = dlerror();
    why = std::string("the file is not the HEIF/AVIF module: ") + (e ? e : RGBCHAN_HEIF_ENTRY " is missing");
    return nullptr;
  }
  const rgbchan_heif_api* api = entry();
  // A module that returns no table is reported as interface version 0.
  if (!api || api->abi_version != RGBCHAN_HEIF_ABI_VERSION) {
    why = "the module was built for interface version " + std::to_string(api ? api->abi_version : 0) +
          ", this program needs " + std::to_string(RGBCHAN_HEIF_ABI_VERSION);
    return nullptr;
  }
  return api;
}

void Load(LoadState& state) {
  std::string why;
  state.api = OpenModule(why);
  if (!state.api) state.problem = "HEIF/AVIF support is not available: " + why;
}

}  // namespace

const rgbchan_heif_api* IEHeifModule() {
  LoadState& state = State();
  std::call_once(state.once, Load, std::ref(state));
  return state.api;
}

// Returns "" when the module loaded, since problem is set only on failure.
std::string IEHeifModuleProblem() {
  IEHeifModule();
  return State().problem;
}
