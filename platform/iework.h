#pragma once
// Hooks of long engine work outside the codecs (the channel build, the channel composite, the channel
// registration): progress in per cent and a stop request. The routines consult them once per row or
// band, never per pixel, and work without them when none are given. A routine that stops returns early
// and says so in its own way (an empty result, a failure); what it was given is left as it was.
#include <cstdint>
#include <functional>

struct TIEWorkHooks {
  // Progress in per cent; called on the thread that called the routine, when the value changed.
  std::function<void(int percent)> OnProgress;
  // Whether the caller wants the work to stop; may also be called from the routine's helper threads.
  std::function<bool()> StopRequested;
};

// How a routine uses optional hooks: it reports done of total (mapped into the share [from, to] of
// the whole work that this step takes) and asks whether to stop.
class TIEWorkMeter {
 public:
  explicit TIEWorkMeter(const TIEWorkHooks* hooks, int from = 0, int to = 100)
      : fHooks(hooks), fFrom(from), fTo(to) {}

  // The meter of a part of this step: [from, to] in per cent of this step.
  TIEWorkMeter Part(int from, int to) const { return TIEWorkMeter(fHooks, Scaled(from), Scaled(to)); }

  void Report(int64_t done, int64_t total) {
    if (!fHooks || !fHooks->OnProgress || total <= 0) return;
    const int percent = Scaled(static_cast<int>(done * 100 / total));
    if (percent == fLast) return;
    fLast = percent;
    fHooks->OnProgress(percent);
  }
  void Done() { Report(1, 1); }

  bool Stopped() const { return fHooks && fHooks->StopRequested && fHooks->StopRequested(); }

 private:
  int Scaled(int percent) const { return fFrom + (fTo - fFrom) * percent / 100; }
  const TIEWorkHooks* fHooks;
  int fFrom, fTo;
  int fLast = -1;
};
