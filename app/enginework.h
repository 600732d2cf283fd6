#pragma once
// TEngineWork runs engine work (a load, a save, channel processing) on a worker thread while the
// window's event loop goes on, so that the window repaints, resizes and answers Cancel. Work that
// runs longer than kShowAfter shows a TStatusProgress fed by the engine's progress events; Cancel (or
// Escape, or closing the window) asks the engine to stop through its stop request, the abort flag
// that codecs check after each row. Until the work ends, other input to the program is held back so
// that no second command starts on the objects the work is using.
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/iework.h"

class TIEIO;
class TIEProc;
class TStatusProgress;

// What the work sees of the runner. Report, StopRequested and the handlers Watch installs are called
// on the worker thread; everything here is safe to use from there.
class TEngineWorkControl {
 public:
  // Progress of the current stage in per cent.
  void Report(int percent);
  // Work in several steps (three channels, say) reports each step's 0..100 into its share of the bar.
  void SetStage(int index, int count);
  bool StopRequested() const { return fStop.load(); }
  int Percent() const { return fPercent.load(); }

  // Feeds io's progress events to the bar and turns a stop request into io's abort flag. io's own
  // handler keeps being called and is put back when the work ends, after the work function returned:
  // io must outlive the work function (declare it outside).
  void Watch(TIEIO& io);
  // Feeds proc's progress events to the bar (a processing step is not interruptible; the work checks
  // StopRequested between steps). proc must outlive the work function, as for io.
  void Watch(TIEProc& proc);
  // Hooks for engine routines that take them (the channel build, the channel composite, the
  // registration): their progress goes to the bar (through also first, when given) and their stop
  // request is this work's.
  TIEWorkHooks Hooks(std::function<void(int percent)> also = {});

 private:
  friend class TEngineWork;
  void RequestStop() { fStop = true; }
  void RestoreHandlers();

  std::atomic<int> fPercent{0};
  std::atomic<bool> fStop{false};
  std::atomic<int> fStage{0};
  std::atomic<int> fStageCount{1};
  std::vector<std::function<void()>> fRestore;
};

enum class TEngineWorkOutcome { Finished, Cancelled };

class TEngineWork {
 public:
  static constexpr std::chrono::milliseconds kShowAfter{300};

  // progress may be null (no bar, Escape still cancels).
  explicit TEngineWork(TStatusProgress* progress) : fProgress(progress) {}

  // Runs work on a worker thread and waits for it with the event loop running. The work answers
  // whether it completed. The outcome is Cancelled when a stop was requested and the work did not
  // complete; the caller then keeps everything as it was. An exception of the work is raised again
  // here, on the caller's thread.
  TEngineWorkOutcome Run(const QString& task, const std::function<bool(TEngineWorkControl&)>& work);

  // Whether some Run is under way in this program.
  static bool Busy();

 private:
  TStatusProgress* fProgress;
};
