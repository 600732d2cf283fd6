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
// The caller and a helper thread share that work before the block is handed out, each taking the
// next 2 MB piece until none is left, so that with a free core it takes half the time. When the
// helper gets no core the caller takes every piece itself, in the batched calls that cost less than
// faulting the pages one by one as the writer reaches them; it never waits for the helper, whose
// last piece, if still under way, is finished before the block can be released.
constexpr size_t kPopulatePiece = size_t(2) << 20;
constexpr size_t kPopulateShared = size_t(4) << 20;

struct TPopulateJob {
  uint8_t* Base = nullptr;
  size_t Size = 0;
  size_t Pieces = 0;
  std::atomic<size_t> Next{0};
  std::mutex Mutex;
  std::condition_variable Finished;
  bool Done = false;
};

std::mutex gJobsMutex;
std::unordered_map<void*, std::shared_ptr<TPopulateJob>>& Jobs() {
  static auto* jobs = new std::unordered_map<void*, std::shared_ptr<TPopulateJob>>();  // lives to exit
  return *jobs;
}

// Takes pieces until none is left. They are handed out from both ends inwards in turn: a picture
// store keeps its top row last and most decoders fill it from the top, a bottom-up BMP from the
// bottom, so the pieces a writer needs first are ready first.
void TakePieces(TPopulateJob& job) {
  for (size_t k = job.Next.fetch_add(1); k < job.Pieces; k = job.Next.fetch_add(1)) {
    const size_t piece = k % 2 == 0 ? job.Pieces - 1 - k / 2 : k / 2;
    const size_t start = piece * kPopulatePiece;
    const size_t length = std::min(kPopulatePiece, job.Size - start);
    // Kernels before 5.14 refuse the request; the writer then faults pages on first touch as before.
    if (::madvise(job.Base + start, length, kPopulateWrite) != 0) {
      job.Next.store(job.Pieces);
      return;
    }
  }
}

void RunHelper(const std::shared_ptr<TPopulateJob>& job) {
  TakePieces(*job);
  std::lock_guard<std::mutex> lock(job->Mutex);
  job->Done = true;
  job->Finished.notify_all();
}

void PopulateShared(void* p, size_t size) {
  auto job = std::make_shared<TPopulateJob>();
  job->Base = static_cast<uint8_t*>(p);
  job->Size = size;
  job->Pieces = (size + kPopulatePiece - 1) / kPopulatePiece;
  try {
    std::thread(RunHelper, job).detach();
  } catch (const std::system_error&) {
    ::madvise(p, size, kPopulateWrite);  // no thread to be had: the caller does it all, in one call
    return;
  }
  {
    std::lock_guard<std::mutex> lock(gJobsMutex);
    Jobs().emplace(p, job);
  }
  TakePieces(*job);
}

// A block is never unmapped while the helper works on it: the range could be handed out again.
void WaitForHelper(void* p) {
  std::shared_ptr<TPopulateJob> job;
  {
    std::lock_guard<std::mutex> lock(gJobsMutex);
    auto it = Jobs().find(p);
    if (it == Jobs().end()) return;
    job = std::move(it->second);
    Jobs().erase(it);
  }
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

void* IEAlloc(size_t size, TIEAllocSource source, bool faultIn) {
  if (size == 0 || ShouldFail(size, source)) return nullptr;
  if (source == TIEAllocSource::System) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Picture stores are written from end to end right after allocation, so a large one is faulted
    // in here, in a few calls shared with a helper thread, rather than page by page as it is
    // written. No huge pages are asked for: each fresh 2 MB page must be found and zeroed whole
    // inside the fault, and on a busy machine (a virtual one above all) those faults made the same
    // picture take anything from one to five times as long; small pages keep every run near the
    // median.
    if (faultIn && size >= kPopulateShared) PopulateShared(p, size);
    return p;
  }
  return std::malloc(size);
}

void IEFaultIn(void* p, size_t size) {
  if (!p || size == 0) return;
  // Whole pages only: the range is widened to the pages it touches, all of them inside the block.
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGE_SIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(first), end - first, kPopulateWrite);
}

void IEFree(void* p, size_t size, TIEAllocSource source) {
  if (!p) return;
  if (source == TIEAllocSource::System) {
    if (size >= kPopulateShared) WaitForHelper(p);
    ::munmap(p, size);
  } else
    std::free(p);
}

void IESetAllocFailureHook(TIEAllocFailureHook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gFailureHook = std::move(hook);
}

void IESetPhysicalMemoryOverride(uint64_t bytes) { gPhysOverride = bytes; }
