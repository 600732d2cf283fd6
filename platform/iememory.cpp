#include "iememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {
std::mutex gHookMutex;
TIEAllocFailureHook gFailureHook;
uint64_t gPhysOverride = 0;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux's value, for older C library headers
#endif

bool ShouldFail(size_t size, TIEAllocSource source) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  return gFailureHook && gFailureHook(size, source);
}

// Faulting in a fresh block costs the kernel about a microsecond per 4 KB page (finding, zeroing and
// mapping it): some 20 ms for a 72 MB picture, a third of the time a quick decoder needs to fill it.
// A helper thread does that work beside the caller, in pieces taken from both ends of the block in
// turn: a picture store keeps its top row last, most decoders fill it from the top and a bottom-up
// BMP from the bottom, so either way the helper keeps ahead of the writer, which finds its pages
// ready. When the helper gets no core, the caller faults the pages it reaches itself, at the cost it
// had without the helper; nothing waits on the helper but a release of the block, which stops it
// after its current piece.
constexpr size_t kPopulatePiece = size_t(2) << 20;
constexpr size_t kPopulateInBackground = size_t(4) << 20;

struct TPopulateJob {
  uint8_t* Base = nullptr;
  size_t Size = 0;
  std::atomic<bool> Stop{false};
  std::mutex Mutex;
  std::condition_variable Finished;
  bool Done = false;
};

std::mutex gJobsMutex;
std::unordered_map<void*, std::shared_ptr<TPopulateJob>>& Jobs() {
  static auto* jobs = new std::unordered_map<void*, std::shared_ptr<TPopulateJob>>();  // lives to exit
  return *jobs;
}

void RunPopulateJob(const std::shared_ptr<TPopulateJob>& job) {
  size_t low = 0, high = job->Size;
  bool fromTop = true;
  while (low < high && !job->Stop.load(std::memory_order_relaxed)) {
    const size_t piece = std::min(kPopulatePiece, high - low);
    const size_t start = fromTop ? high - piece : low;
    // Kernels before 5.14 refuse the request; the caller then faults pages on first touch as before.
    if (::madvise(job->Base + start, piece, kPopulateWrite) != 0) break;
    if (fromTop)
      high -= piece;
    else
      low += piece;
    fromTop = !fromTop;
  }
  std::lock_guard<std::mutex> lock(job->Mutex);
  job->Done = true;
  job->Finished.notify_all();
}

void PopulateInBackground(void* p, size_t size) {
  auto job = std::make_shared<TPopulateJob>();
  job->Base = static_cast<uint8_t*>(p);
  job->Size = size;
  try {
    std::thread(RunPopulateJob, job).detach();
  } catch (const std::system_error&) {
    ::madvise(p, size, kPopulateWrite);  // no thread to be had: fault it in here, in one call
    return;
  }
  std::lock_guard<std::mutex> lock(gJobsMutex);
  Jobs().emplace(p, std::move(job));
}

// A block is never unmapped while the helper works on it: the range could be handed out again.
void StopPopulating(void* p) {
  std::shared_ptr<TPopulateJob> job;
  {
    std::lock_guard<std::mutex> lock(gJobsMutex);
    auto it = Jobs().find(p);
    if (it == Jobs().end()) return;
    job = std::move(it->second);
    Jobs().erase(it);
  }
  job->Stop.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(job->Mutex);
  job->Finished.wait(lock, [&] { return job->Done; });
}
}  // namespace

uint64_t IEPhysicalMemory() {
  if (gPhysOverride) return gPhysOverride;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

void* IEAlloc(size_t size, TIEAllocSource source) {
  if (size == 0 || ShouldFail(size, source)) return nullptr;
  if (source == TIEAllocSource::System) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Picture stores are written from end to end right after allocation, so a large one is faulted
    // in ahead of its writer by a helper thread rather than page by page inside the writer. No huge
    // pages are asked for: each fresh 2 MB page must be found and zeroed whole inside the fault, and
    // on a busy machine (a virtual one above all) those faults made the same picture take anything
    // from one to five times as long; small pages keep every run near the median.
    if (size >= kPopulateInBackground) PopulateInBackground(p, size);
    return p;
  }
  return std::malloc(size);
}

void IEFree(void* p, size_t size, TIEAllocSource source) {
  if (!p) return;
  if (source == TIEAllocSource::System) {
    if (size >= kPopulateInBackground) StopPopulating(p);
    ::munmap(p, size);
  } else
    std::free(p);
}

void IESetAllocFailureHook(TIEAllocFailureHook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gFailureHook = std::move(hook);
}

void IESetPhysicalMemoryOverride(uint64_t bytes) { gPhysOverride = bytes; }
