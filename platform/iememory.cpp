#include "iememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
// The block is handed out at once and a helper thread faults it in behind the caller's back, 2 MB at a
// time, while the caller starts writing: with a free core the cost leaves the caller's path. A helper
// held up on a busy core leaves the caller to fault its own pages as it writes them, as without the
// helper. Releasing the block cancels the pieces not yet started; a piece under way is finished and
// the helper then unmaps the block itself, so the caller never waits for a helper that a busy machine
// holds up, and no piece ever touches memory after it is unmapped (the range could already belong to
// another block).
constexpr size_t kPopulatePiece = size_t(2) << 20;
constexpr size_t kPopulateShared = size_t(4) << 20;

struct TPopulateJob {
  uint8_t* Base = nullptr;
  size_t Size = 0;
  // Pieces Low..High-1 are still to do; the others are faulted in or being written. Guarded by Mutex,
  // like everything below.
  size_t Low = 0, High = 0;
  enum { Unknown, FromStart, FromEnd } Writer = Unknown;  // the end the writer has been seen at
  size_t Taken = 0;                                       // pieces the helper took so far
  bool Cancelled = false;        // the block is being released: no further piece starts, nothing is looked at
  bool InPiece = false;          // the helper is faulting in a piece right now
  bool UnmapAfterPiece = false;  // released during that piece: the helper unmaps the block after it
  std::mutex Mutex;
};

std::mutex gJobsMutex;
std::unordered_map<void*, std::shared_ptr<TPopulateJob>>& Jobs() {
  static auto* jobs = new std::unordered_map<void*, std::shared_ptr<TPopulateJob>>();  // lives to exit
  return *jobs;
}

// Whether the page holding p is in memory (the writer has been there, as the helper had not).
bool PageResident(const uint8_t* p) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGE_SIZE));
  unsigned char in = 0;
  return ::mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1)), 1, &in) == 0 &&
         (in & 1);
}

// The next piece to fault in, or false when none is left. A picture store keeps its top row last:
// most decoders fill it from the end backwards, a bottom-up BMP from the start. Until the writer shows
// up the pieces come from both ends in turn, the end first; from then on they follow the writer, and
// pieces it has reached already (it outran the helper, or started before the helper got a core) are
// left to it, so the helper works just ahead of it instead of behind.
bool NextPiece(TPopulateJob& job, size_t& piece) {
  const auto firstByte = [&](size_t k) { return job.Base + k * kPopulatePiece; };
  const auto lastByte = [&](size_t k) { return job.Base + std::min((k + 1) * kPopulatePiece, job.Size) - 1; };
  while (job.Low < job.High && PageResident(firstByte(job.Low))) {
    ++job.Low;
    job.Writer = TPopulateJob::FromStart;
  }
  while (job.Low < job.High && PageResident(lastByte(job.High - 1))) {
    --job.High;
    job.Writer = TPopulateJob::FromEnd;
  }
  if (job.Low >= job.High) return false;
  const bool fromEnd =
      job.Writer == TPopulateJob::FromEnd || (job.Writer == TPopulateJob::Unknown && job.Taken % 2 == 0);
  piece = fromEnd ? --job.High : job.Low++;
  ++job.Taken;
  return true;
}

void RunHelper(const std::shared_ptr<TPopulateJob>& job) {
  std::unique_lock<std::mutex> lock(job->Mutex);
  for (size_t piece; !job->Cancelled && NextPiece(*job, piece);) {
    const size_t start = piece * kPopulatePiece;
    const size_t length = std::min(kPopulatePiece, job->Size - start);
    job->InPiece = true;
    lock.unlock();
    // Kernels before 5.14 refuse the request; the writer then faults pages on first touch as before.
    const bool refused = ::madvise(job->Base + start, length, kPopulateWrite) != 0;
    lock.lock();
    job->InPiece = false;
    if (refused) job->Cancelled = true;
    if (job->UnmapAfterPiece) {
      lock.unlock();
      ::munmap(job->Base, job->Size);
      return;
    }
  }
}

void PopulateBehind(void* p, size_t size) {
  auto job = std::make_shared<TPopulateJob>();
  job->Base = static_cast<uint8_t*>(p);
  job->Size = size;
  job->High = (size + kPopulatePiece - 1) / kPopulatePiece;
  // Registered before the helper starts, so that a release right after this finds it.
  {
    std::lock_guard<std::mutex> lock(gJobsMutex);
    Jobs()[p] = job;
  }
  try {
    std::thread(RunHelper, job).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the writer faults its pages as it goes.
    std::lock_guard<std::mutex> lock(gJobsMutex);
    Jobs().erase(p);
  }
}

// Stops the helper of block p: no piece starts after this. True when a piece is under way: the helper
// then unmaps the block once it is done with it, and the caller must not.
bool HelperUnmaps(void* p) {
  std::shared_ptr<TPopulateJob> job;
  {
    std::lock_guard<std::mutex> lock(gJobsMutex);
    auto it = Jobs().find(p);
    if (it == Jobs().end()) return false;
    job = std::move(it->second);
    Jobs().erase(it);
  }
  std::unique_lock<std::mutex> lock(job->Mutex);
  job->Cancelled = true;
  job->UnmapAfterPiece = job->InPiece;
  return job->UnmapAfterPiece;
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
    // in by a helper thread in a few calls while the caller writes, rather than page by page by the
    // writer. No huge pages are asked for: each fresh 2 MB page must be found and zeroed whole
    // inside the fault, and on a busy machine (a virtual one above all) those faults made the same
    // picture take anything from one to five times as long; small pages keep every run near the
    // median.
    if (faultIn && size >= kPopulateShared) PopulateBehind(p, size);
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
    if (size >= kPopulateShared && HelperUnmaps(p)) return;
    ::munmap(p, size);
  } else
    std::free(p);
}

void IESetAllocFailureHook(TIEAllocFailureHook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gFailureHook = std::move(hook);
}

void IESetPhysicalMemoryOverride(uint64_t bytes) { gPhysOverride = bytes; }
