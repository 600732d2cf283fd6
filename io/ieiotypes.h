#pragma once
// The contract between TIEIO and the codecs: format ids, the progress record handed to every codec,
// and the reader and writer signatures. A format's record (ieformatrecord.h) names its reader and
// writer; the I/O subsystem cannot depend on codecs/, so the records are installed from above.
#include <cstdint>
#include <functional>
#include <string>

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
// HEIF files coded with AV1, kept apart from ftHEIF (HEVC) because each has its own coder plug-in.
constexpr TIOFileType ftAVIF = 35;
constexpr TIOFileType ftOtherWIC = 99;
constexpr TIOFileType ftArchive = 8292;

// Why a load or save failed. A reader or writer that gives up names the kind and says in a
// sentence what is wrong ("the file is cut short in strip 3 of 12"); TIEIO keeps the last one so
// that rgbchan and the window can show it instead of guessing.
enum class TIEFailureKind {
  None,
  CutShort,     // the data ends before the picture does
  Corrupt,      // the bytes contradict the format
  Unsupported,  // a valid variant this build does not read or write
  OverBudget,   // the declared size exceeds the decode budget or what the bytes can describe
  SystemError,  // the operating system refused a read, write, create or allocation
  NoCodec,      // no reader or writer for this format, or the format was not recognised
  Cancelled,    // the caller asked the work to stop
};

// A short English name of the kind ("the file is cut short", "corrupt data", ...).
const char* IEFailureKindName(TIEFailureKind kind);

struct TIEFailure {
  TIEFailureKind Kind = TIEFailureKind::None;
  std::string Message;  // what is wrong, naming the file's part where known
  // A load that produced part of the picture (a truncated but decodable file) succeeds and says so
  // here; empty when the picture is whole.
  std::string Warning;

  bool Failed() const { return Kind != TIEFailureKind::None; }
  void Clear() { *this = TIEFailure(); }
};

// The sentence a user sees for a failure, the same in rgbchan and in the window: the message when the
// codec gave one, else the kind's name.
std::string IEFailureText(const TIEFailure& failure);

// Progress record handed by reference to every codec. A codec reports rows done through
// OnProgress (only when the percentage changes) and signals failure with Fail (which sets
// *Aborting and keeps the reason), or by setting *Aborting alone where it has nothing to add.
struct TProgressRec {
  std::function<void(void* sender, int per)> OnProgress;
  void* Sender = nullptr;
  int val = 0;
  int tot = 0;
  double per1 = 0;
  double per2 = 0;
  bool* Aborting = nullptr;
  TIEFailure* Failure = nullptr;  // where Fail and Warn leave their reason; may be null

  bool Aborted() const { return Aborting && *Aborting; }
  // Hands per to the handler, when there is one; false when the handler raised (which is swallowed:
  // a failing progress display must not end the work).
  bool Report(int per) {
    if (!OnProgress) return true;
    try {
      OnProgress(Sender, per);
    } catch (...) {
      return false;
    }
    return true;
  }
  void Abort() {
    if (Aborting) *Aborting = true;
  }
  // Aborts with a reason. The first reason given wins: a codec that fails deep inside a helper
  // knows more than the caller that notices the abort flag afterwards.
  void Fail(TIEFailureKind kind, std::string message) {
    Abort();
    if (Failure && !Failure->Failed()) {
      Failure->Kind = kind;
      Failure->Message = std::move(message);
    }
  }
  // The load goes on with what it has; the picture is partial.
  void Warn(std::string message) {
    if (Failure && Failure->Warning.empty()) Failure->Warning = std::move(message);
  }
};

// Steps a codec takes once per row or block: reports per when it changed since last (an exception
// from the handler is swallowed) and answers whether to go on (not Aborting).
bool ProgressStep(TProgressRec& progress, int per, int& last);

using TIEReadImageStream = void (*)(TStream& stream, TIEBitmap* bitmap, TIOParams& ioParams,
                                    TProgressRec& progress, bool paramsOnly);

// State a reader keeps between the loads of one caller (the GIF reader's composed frame, so that
// stepping through an animation decodes one frame per step). The caller owns it; each codec derives
// its own type from this base.
class TIEReaderState {
 public:
  virtual ~TIEReaderState() = default;
};

// What a reader that needs more than the stream learns from its caller, and what it asks the caller
// to do with the picture besides taking its pixels.
struct TIEReadContext {
  std::string FileName;             // the file being read; empty for a stream
  int64_t FileTime = -1;            // its modification time in nanoseconds; -1 when unknown
  TIEReaderState* State = nullptr;  // the caller's state for this format, or null
  bool PlaceAt = false;             // the picture belongs at (X, Y) of the view's canvas
  int X = 0, Y = 0;
  bool SetsBackground = false;  // the file names the colour behind the picture
  TColor Background = 0;
};
using TIEReadImageInContext = void (*)(TStream& stream, TIEBitmap* bitmap, TIOParams& ioParams,
                                       TProgressRec& progress, TIEReadContext& context);
using TIEWriteImageStream = void (*)(TStream& stream, TIEBitmap* bitmap, TIOParams& ioParams,
                                     TProgressRec& progress);
