/*
 * Helpers shared by the rgbchan commands: loading with a one-line reason, messages for unwritable
 * extensions and failed saves, a progress bar on stderr, JSON string quoting and argument parsing.
 * Load and the save message read TIEIO's recorded failure, and ProgressBar hooks TIEIO's
 * OnProgress callback for the length of its own life. One flag, set by SetProgressQuiet, is read
 * by each ProgressBar as it is built.
 */
#include "cli/clicore.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "io/ieformatrecord.h"
#include "io/ieioformats.h"
#include "layers/iefailurereason.h"
#include "platform/ieexception.h"

namespace cli {

bool Load(TIEIO& io, const std::string& file, int index, bool native, std::string& reason) {
  std::error_code ec;
  // The error_code overloads never throw; a path whose status cannot be read is reported as
  // missing.
  if (!std::filesystem::exists(file, ec)) {
    reason = "cannot open \"" + file + "\": no such file";
    return false;
  }
  if (std::filesystem::is_directory(file, ec)) {
    reason = "cannot open \"" + file + "\": is a folder";
    return false;
  }
  io.Params().SetNativePixelFormat(native);
  // A negative index leaves the image index that io's parameters already hold.
  if (index >= 0) io.Params().SetImageIndex(index);
  bool ok = false;
  try {
    ok = io.LoadFromFile(file, true);
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
  if (ok) return true;
  reason = "cannot load \"" + file + "\": " + IELoadFailureReason(io, file);
  return false;
}

std::string WritableExtensions() {
  std::string out;
  for (const TIEFormatListing& format : IEWritableFormats())
    for (const std::string& ext : format.Extensions) out += (out.empty() ? "." : ", .") + ext;
  return out;
}

std::string UnwritableExtensionMessage(const std::string& file) {
  // Only the file name part is examined, so a dot in a folder name such as "v1.2/out" does not
  // count as an extension.
  const bool hasExtension = !IEExtractFileExt(std::filesystem::path(file).filename().string()).empty();
  if (!hasExtension || SaveTypeFromExtension(file) != ftUnknown) return "";
  return "no format has the extension of \"" + file + "\"; writable extensions: " + WritableExtensions();
}

std::string SaveFailureReason(TIEIO& io, const std::string& file) {
  const TIEFailure& failure = io.LastFailure();
  // When the writer recorded no failure, a fixed text takes the place of its reason.
  return "cannot save \"" + file +
         "\": " + (failure.Failed() ? IEFailureText(failure) : "the writer gave no reason") +
         "; nothing was changed";
}

void PrintWarning(TIEIO& io, const std::string& command, const std::string& file) {
  const std::string& warning = io.LastFailure().Warning;
  if (!warning.empty())
    std::cerr << "rgbchan " << command << ": warning: \"" << file << "\": " << warning << "\n";
}

namespace {
// Read only when a ProgressBar is constructed, so SetProgressQuiet must run before the first bar
// is built.
bool gProgressQuiet = false;
}  // namespace

void SetProgressQuiet(bool quiet) { gProgressQuiet = quiet; }

ProgressBar::ProgressBar(TIEIO& io, std::string label)
    : fIO(io),
      fLabel(std::move(label)),
      fTerminal(!gProgressQuiet && isatty(STDERR_FILENO) == 1),
      fStart(std::chrono::steady_clock::now()) {
  // The callback captures this, so the bar must stay in place while io works; Finish removes the
  // callback again.
  if (fTerminal) fIO.OnProgress = [this](void*, int per) { Show(per); };
}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Finish() {
  // Cleared before the bar goes away, so io never calls into a destroyed bar.
  if (fTerminal) fIO.OnProgress = nullptr;
  if (fShown) {
    // Returns to column 0 and erases the line, so whatever is printed next starts on a clean line.
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    fShown = false;
  }
}

void ProgressBar::Show(int percent) {
  using namespace std::chrono;
  // Nothing is drawn during the first half second; once the bar has been drawn, every later call
  // redraws it.
  if (!fShown && steady_clock::now() - fStart < milliseconds(500)) return;
  percent = std::max(0, std::min(100, percent));
  constexpr int kWidth = 30;
  // For example, 50 % gives 15 '#' and 15 spaces, and 7 % gives 2 '#'.
  const int filled = percent * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), ' ');
  std::fprintf(stderr, "\r[%s] %3d%% %s", bar.c_str(), percent, fLabel.c_str());
  std::fflush(stderr);
  fShown = true;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool ParseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // errno is reset first so that only an overflow from this strtol counts.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // *end rejects trailing text such as "12px", and the range check keeps long values that do not
  // fit an int out; strtol itself skips leading white space and accepts a sign.
  if (errno || !end || *end || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool WantsHelp(const std::vector<std::string>& args) {
  // Any position counts, also one where an option expects its value.
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

}  // namespace cli
