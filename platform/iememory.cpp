#include "iememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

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
    // in here, in one call, instead of page by page as it is written. No huge pages are asked for:
    // each fresh 2 MB page must be found and zeroed whole inside the fault, and on a busy machine
    // (a virtual one above all) those faults made the same picture take anything from one to five
    // times as long; small pages keep every run near the median. Kernels before 5.14 do not know
    // the request and fault on first touch as before.
    if (faultIn && size >= (size_t(4) << 20)) ::madvise(p, size, kPopulateWrite);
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
  if (source == TIEAllocSource::System)
    ::munmap(p, size);
  else
    std::free(p);
}

void IESetAllocFailureHook(TIEAllocFailureHook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gFailureHook = std::move(hook);
}

void IESetPhysicalMemoryOverride(uint64_t bytes) { gPhysOverride = bytes; }
