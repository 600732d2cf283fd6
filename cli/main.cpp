// rgbchan: the image engine of RGB Channels from the command line.
#include <iostream>
#include <string>
#include <vector>

#include "cli/clicore.h"
#include "cli/commands.h"
#include "formats/formats.h"

namespace {
// Printed to stdout for the help forms; printed to stderr with exit status 2 when no command is
// given or the command is unknown.
const char* kUsage =
    "usage: rgbchan [--quiet] COMMAND [ARGS...]\n"
    "       rgbchan --version\n"
    "\n"
    "Commands:\n"
    "  info FILE...                      what each file holds, as JSON (one object per line)\n"
    "  convert IN OUT [options]          load IN and save it in the format OUT's extension names\n"
    "  dump IN OUT.pam [--index N]       the decoded picture as a PAM file (8-bit RGB or RGB_ALPHA)\n"
    "  formats                           the format registry as a table\n"
    "  channels ...                      the channel workflow of the window (see rgbchan channels --help)\n"
    "  align IN OUT [options]            bring the colour channels into register (see rgbchan align --help)\n"
    "\n"
    "Options:\n"
    "  -q, --quiet                       no progress line (shown on a terminal for work over 0.5 s)\n"
    "  --version                         the version of rgbchan and of the image libraries\n"
    "\n"
    "rgbchan COMMAND --help describes a command.\n"
    "Exit status: 0 success, 1 a load or save failed (reason on stderr), 2 usage error.\n";
}  // namespace

int main(int argc, char** argv) {
  // The format registry is filled before any command runs.
  IERegisterFormats();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options of rgbchan itself come before the command; --quiet is taken after it too, where a
  // user adding it to a command line would put it.
  while (!args.empty() && (args.front() == "-q" || args.front() == "--quiet")) {
    cli::SetProgressQuiet(true);
    args.erase(args.begin());
  }
  // std::erase removes every remaining "--quiet" wherever it stands, e.g. "info a.png --quiet"
  // becomes "info a.png". Only the long form is removed, so a "-q" after the command name stays in
  // the command's arguments.
  if (std::erase(args, std::string("--quiet")) > 0) cli::SetProgressQuiet(true);
  // --version is honoured only in first place, after any leading quiet options.
  if (!args.empty() && args.front() == "--version") {
    std::cout << cli::VersionText();
    return 0;
  }
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Copied before the front element is erased, so the name survives for the messages below.
  const std::string cmd = args.front();
  args.erase(args.begin());
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::cout << kUsage;
    return 0;
  }
  // An exception from any command is reported as "rgbchan CMD: message" with status 1.
  try {
    if (cmd == "info") return RunInfoCommand(args);
    if (cmd == "convert") return RunConvertCommand(args);
    if (cmd == "dump") return RunDumpCommand(args);
    if (cmd == "formats") return RunFormatsCommand(args);
    if (cmd == "channels") return RunChannelsCommand(args);
    if (cmd == "align") return RunAlignCommand(args);
  } catch (const std::exception& e) {
    std::cerr << "rgbchan " << cmd << ": " << e.what() << "\n";
    return 1;
  }
  // Reached only when no command name matched.
  std::cerr << "rgbchan: unknown command \"" << cmd << "\"\n" << kUsage;
  return 2;
}
