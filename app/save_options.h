#pragma once
// The small options step of Save As: the JPEG quality or the PNG compression level, for the formats
// that have one, preset to what the view's I/O object would use anyway.
#include "io/ieio.h"

class QWidget;

struct TSaveOptions {
  TIOFileType Format = ftUnknown;
  int JpegQuality = 80;    // 1..100
  int PngCompression = 5;  // 0..9

  // The options of `format`, preset from io's parameters.
  static TSaveOptions From(TIEIO& io, TIOFileType format);
  // Whether the format has anything to choose.
  bool HasChoices() const { return Format == ftJPEG || Format == ftPNG; }
  void ApplyTo(TIEIO& io) const;
};

// Asks the user; false when the dialog was cancelled.
bool RunSaveOptionsDialog(QWidget* parent, TSaveOptions& options);
