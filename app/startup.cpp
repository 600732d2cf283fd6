/*
 * Turns the command line into a TStartupRequest with QCommandLineParser. A parse error, --help or
 * --version gives a request that does not open the window. Otherwise the first positional name is
 * the file to open, and any further names go into the refusal text.
 */
#include "app/startup.h"

#include <QCommandLineParser>

#ifndef RGBCHAN_VERSION
#define RGBCHAN_VERSION "unknown"
#endif

TStartupRequest ParseStartupArguments(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "RGB Color Channels: split a picture into its red, green and blue channels, move and combine them.");
  const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
  const QCommandLineOption version({"v", "version"}, "Show the version and exit.");
  parser.addOption(help);
  parser.addOption(version);
  parser.addPositionalArgument("file", "The picture to open instead of girl.jpg (one file).", "[FILE]");

  TStartupRequest r;
  if (!parser.parse(arguments)) {
    // Exit code 2 marks a usage error, and the help text follows the parser's message.
    r = {false, 2, "rgbchannels: " + parser.errorText() + "\n" + parser.helpText(), {}, {}};
    return r;
  }
  if (parser.isSet(help)) return {false, 0, parser.helpText(), {}, {}};
  if (parser.isSet(version)) return {false, 0, QString("rgbchannels %1\n").arg(RGBCHAN_VERSION), {}, {}};
  const QStringList files = parser.positionalArguments();
  if (!files.isEmpty()) r.fileName = files.front();
  if (files.size() > 1) {
    QStringList rest = files.mid(1);
    for (QString& f : rest) f = "\"" + f + "\"";
    // For a.jpg b.jpg c.jpg, this reads: It opened "a.jpg"; "b.jpg", "c.jpg" were not opened.
    r.refusal = QString("RGB Channels opens one picture at a time. It opened \"%1\"; %2 %3 not opened.")
                    .arg(files.front(), rest.join(", "), rest.size() == 1 ? "was" : "were");
  }
  return r;
}
