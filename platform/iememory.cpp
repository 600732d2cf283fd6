#include "iememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {
std::mutex gHookMutex;
TIEAllocFailureHook gFailureHook;
uint64_t gPhysOverride = 0;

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

void* IEAlloc(size_t size, TIEAllocSource source) {
  if (size == 0 || ShouldFail(size, source)) return nullptr;
  if (source == TIEAllocSource::System) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Picture stores are written once from end to end right after allocation; faulting them in as
    // huge pages costs a fraction of faulting 4 KiB pages (a 72 MB decode target: ~40 ms less).
    if (size >= (size_t(4) << 20)) ::madvise(p, size, MADV_HUGEPAGE);
    return p;
  }
  return std::malloc(size);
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
