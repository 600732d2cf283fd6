#pragma once
// What the command line of rgbchannels asks for: the picture to open instead of girl.jpg (as a file
// manager's "Open with" passes it), help, or the version. The window opens one picture at a time, so
// further names are refused with a message rather than silently dropped.
#include <QString>
#include <QStringList>

struct TStartupRequest {
  bool run = true;   // false: print output and end with exitCode, without a window
  int exitCode = 0;  // 0 for --help and --version, 2 for a usage error
  QString output;    // help or version text (stdout), or the usage error (stderr)
  QString fileName;  // the picture to open at start; empty for girl.jpg
  QString refusal;   // the message for names after the first; empty when there were none
};

// arguments as QCoreApplication::arguments() gives them (program name first, Qt's own options taken).
TStartupRequest ParseStartupArguments(const QStringList& arguments);
