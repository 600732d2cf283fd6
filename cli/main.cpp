// rgbchan: the image engine of RGB Channels from the command line.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "formats/formats.h"

namespace {
const char* kUsage =
    "usage: rgbchan COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  info FILE...                      what each file holds, as JSON (one object per line)\n"
    "  convert IN OUT [options]          load IN and save it in the format OUT's extension names\n"
    "  dump IN OUT.pam [--index N]       the decoded picture as a PAM file (8-bit RGB or RGB_ALPHA)\n"
    "  formats                           the format registry as a table\n"
    "  channels ...                      the channel workflow of the window (see rgbchan channels --help)\n"
    "\n"
    "rgbchan COMMAND --help describes a command.\n"
    "Exit status: 0 success, 1 a load or save failed (reason on stderr), 2 usage error.\n";
}  // namespace

int main(int argc, char** argv) {
  IERegisterFormats();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string cmd = args.front();
  args.erase(args.begin());
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::cout << kUsage;
    return 0;
  }
  try {
    if (cmd == "info") return RunInfoCommand(args);
    if (cmd == "convert") return RunConvertCommand(args);
    if (cmd == "dump") return RunDumpCommand(args);
    if (cmd == "formats") return RunFormatsCommand(args);
    if (cmd == "channels") return RunChannelsCommand(args);
  } catch (const std::exception& e) {
    std::cerr << "rgbchan " << cmd << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "rgbchan: unknown command \"" << cmd << "\"\n" << kUsage;
  return 2;
}
