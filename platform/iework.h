#pragma once
// Hooks of long engine work outside the codecs (the channel build, the channel composite, the channel
// registration): progress in per cent and a stop request. The routines consult them once per row or
// band, never per pixel, and work without them when none are given. A routine that stops returns early
// and says so in its own way (an empty result, a failure); what it was given is left as it was.
#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>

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

// Runs work(band, onCaller) for bands 0..count-1 on the calling thread and, when `shared`, on one helper
// thread as well. Each thread takes the next band nobody has taken yet, so a helper held up on a busy
// core leaves its share to the caller instead of making it wait at the end. work returns false to stop:
// no band is started after that. True when every band ran. When no thread can be started the caller
// runs every band. work must not throw: a helper thread has nobody to hand an exception to.
template <typename Work>
bool IEShareBands(int count, bool shared, Work&& work) {
  std::atomic<int> next{0};
  std::atomic<bool> stopped{false};
  auto take = [&](bool onCaller) {
    for (int band; !stopped.load(std::memory_order_relaxed) && (band = next.fetch_add(1)) < count;)
      if (!work(band, onCaller)) stopped = true;
  };
  if (shared && count > 1) {
    std::thread helper;
    try {
      helper = std::thread([&] { take(false); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller takes every band.
    }
    take(true);
    if (helper.joinable()) helper.join();
  } else {
    take(true);
  }
  return !stopped;
}
