// A main for the fuzz targets outside libFuzzer (gcc builds, CI): feeds every file named on the
// command line, or found in a folder named there, to LLVMFuzzerTestOneInput once. A crash or a
// sanitizer report ends the process with a failure, so each target is one CTest test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int RunFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // An empty vector's data() may be null; libFuzzer never passes null, so neither do we.
  static const uint8_t kEmpty = 0;
  LLVMFuzzerTestOneInput(bytes.empty() ? &kEmpty : bytes.data(), bytes.size());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec))
        if (e.is_regular_file() && e.path().filename() != "README.md") files += RunFile(e.path());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      files += RunFile(p);
    } else {
      std::printf("skipping %s: absent\n", argv[i]);
    }
  }
  std::printf("%d inputs ran\n", files);
  return 0;
}
