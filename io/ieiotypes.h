#pragma once
// The contract between TIEIO and the codecs: format ids, the progress record handed to every codec,
// the reader and writer signatures, and the hook through which the codecs of codecs/ install their
// reader and writer for a built-in format (the I/O subsystem cannot depend on codecs/).
#include <cstdint>
#include <functional>

#include "bitmap/iexBitmaps.h"
#include "platform/iestreams.h"

class TIOParams;

using TIOFileType = int32_t;
constexpr TIOFileType ftUnknown = 0;
constexpr TIOFileType ftTIFF = 1;
constexpr TIOFileType ftGIF = 2;
constexpr TIOFileType ftJPEG = 3;
constexpr TIOFileType ftPCX = 4;
constexpr TIOFileType ftBMP = 5;
constexpr TIOFileType ftICO = 6;
constexpr TIOFileType ftCUR = 7;
constexpr TIOFileType ftPNG = 8;
constexpr TIOFileType ftWMF = 9;
constexpr TIOFileType ftEMF = 10;
constexpr TIOFileType ftTGA = 11;
constexpr TIOFileType ftPXM = 12;
constexpr TIOFileType ftJP2 = 13;
constexpr TIOFileType ftJ2K = 14;
constexpr TIOFileType ftAVI = 15;
constexpr TIOFileType ftWBMP = 16;
constexpr TIOFileType ftPS = 17;
constexpr TIOFileType ftPDF = 18;
constexpr TIOFileType ftDCX = 19;
constexpr TIOFileType ftRAW = 20;
constexpr TIOFileType ftBMPRAW = 21;
constexpr TIOFileType ftWMV = 22;
constexpr TIOFileType ftMPEG = 23;
constexpr TIOFileType ftPSD = 24;
constexpr TIOFileType ftIEV = 25;
constexpr TIOFileType ftLYR = 26;
constexpr TIOFileType ftALL = 27;
constexpr TIOFileType ftDICOM = 28;
constexpr TIOFileType ftHDP = 29;
constexpr TIOFileType ftSVG = 31;
constexpr TIOFileType ftDDS = 32;
constexpr TIOFileType ftHEIF = 33;
constexpr TIOFileType ftWEBP = 34;
constexpr TIOFileType ftOtherWIC = 99;
constexpr TIOFileType ftArchive = 8292;

// Progress record handed by reference to every codec. A codec reports rows done through
// OnProgress (only when the percentage changes) and signals failure by setting *Aborting.
struct TProgressRec {
  std::function<void(void* sender, int per)> OnProgress;
  void* Sender = nullptr;
  int val = 0;
  int tot = 0;
  double per1 = 0;
  double per2 = 0;
  bool* Aborting = nullptr;

  bool Aborted() const { return Aborting && *Aborting; }
  void Abort() {
    if (Aborting) *Aborting = true;
  }
};

using TIEReadImageStream = void (*)(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                                    bool ParamsOnly);
using TIEWriteImageStream = void (*)(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Installs the reader and writer of a built-in format (JPEG, PNG, GIF, TIFF live in codecs/).
void IEInstallCodec(TIOFileType fileType, TIEReadImageStream reader, TIEWriteImageStream writer);
// The installed reader / writer of a format, or nullptr.
TIEReadImageStream IEInstalledReader(TIOFileType fileType);
TIEWriteImageStream IEInstalledWriter(TIOFileType fileType);
