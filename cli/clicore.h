#pragma once
// What the rgbchan commands share: loading with a reason on failure, the progress bar, argument
// helpers and JSON text.
#include <chrono>
#include <string>
#include <vector>

#include "io/ieio.h"

namespace cli {

// Loads file into io's bitmap with content detection on. index >= 0 selects a page or frame.
// On failure answers false and a one-line reason: the one the reader or TIEIO gave.
bool Load(TIEIO& io, const std::string& file, int index, bool native, std::string& reason);

// Explains a failed save of io to file, by the reason the writer or TIEIO gave.
std::string SaveFailureReason(TIEIO& io, const std::string& file);
// The extensions of every format this build writes, ", "-separated (".bmp, .png, ...").
std::string WritableExtensions();
// "" when FILE's extension names a writable format or FILE has no extension; otherwise the usage
// message that says so and lists the writable extensions. Checked before any work, so that an
// unknown extension never gets a picture written in some other format.
std::string UnwritableExtensionMessage(const std::string& file);

// Prints on stderr the warning of a load that produced only part of the picture, if any.
void PrintWarning(TIEIO& io, const std::string& command, const std::string& file);

// Shows a progress bar on stderr for work that takes longer than half a second, when stderr is a
// terminal and progress is not switched off (SetProgressQuiet); attach before the work, destroy (or
// Finish) after it.
class ProgressBar {
 public:
  ProgressBar(TIEIO& io, std::string label);
  ~ProgressBar();
  void Finish();

 private:
  void Show(int percent);
  TIEIO& fIO;
  std::string fLabel;
  bool fTerminal;
  bool fShown = false;
  std::chrono::steady_clock::time_point fStart;
};

// --quiet: no progress bar, also on a terminal.
void SetProgressQuiet(bool quiet);

// What rgbchan --version prints: the program's version, then one line per image library.
std::string VersionText();

std::string JsonString(const std::string& s);
// "123" -> 123; false for anything else.
bool ParseInt(const std::string& s, int& out);
// Whether args holds -h or --help.
bool WantsHelp(const std::vector<std::string>& args);

}  // namespace cli
