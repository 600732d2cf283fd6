#include <cstdio>
#include <iostream>

#include "cli/clicore.h"
#include "cli/commands.h"
#include "io/ieioformats.h"

namespace {
const char* kFormatsHelp =
    "usage: rgbchan formats\n"
    "\n"
    "Lists the format registry in its order: id, name, extensions, whether the format is readable\n"
    "and writable, and whether this build has the codec that does it.\n";
}  // namespace

int RunFormatsCommand(const std::vector<std::string>& args) {
  if (cli::WantsHelp(args)) {
    std::cout << kFormatsHelp;
    return 0;
  }
  if (!args.empty()) {
    std::cerr << "rgbchan formats: takes no arguments\n" << kFormatsHelp;
    return 2;
  }
  std::printf("%-5s %-30s %-5s %-5s %-6s %s\n", "ID", "NAME", "READ", "WRITE", "CODEC", "EXTENSIONS");
  for (int i = 0; i < IEFileFormatCount(); ++i) {
    const TIEFileFormatInfo* e = IEGetFileFormat(i);
    const TIOFileType ft = e->FileType;
    const bool builtIn = ft == ftBMP || ft == ftPCX;
    const bool codec = e->InternalFormat ? (builtIn || IEInstalledReader(ft) || IEInstalledWriter(ft))
                                         : (e->ReadFunction || e->WriteFunction);
    std::printf("%-5d %-30s %-5s %-5s %-6s %s\n", ft, e->FullName.c_str(), e->ReadFunction ? "yes" : "no",
                e->WriteFunction ? "yes" : "no", codec ? "yes" : "no", e->Extensions.c_str());
  }
  return 0;
}
