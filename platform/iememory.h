#pragma once
// Memory services the bitmap store needs: the physical-memory query and two allocators (the
// ordinary heap, and the system allocator, which maps pages directly for blocks of 1 MiB and more).
// Tests can make allocations fail on demand to exercise the fragmented and temporary-file stores.
#include <cstddef>
#include <cstdint>
#include <functional>

enum class TIEAllocSource : uint8_t { Heap = 0, System = 1 };

// Total physical memory in bytes (0 when it cannot be read).
uint64_t IEPhysicalMemory();
// Allocates size bytes; nullptr on failure (never throws). A large system block is handed out at once
// and faulted in by a helper thread while the caller writes it, unless faultIn is false: then its pages
// arrive as they are first written, or through IEFaultIn.
void* IEAlloc(size_t size, TIEAllocSource source, bool faultIn = true);
// Faults in the pages of [p, p + size) inside a block of the system allocator before they are written:
// one call for the whole range instead of one fault per page, on the calling thread, so that workers
// filling different parts of a fresh block share the cost and each finds its part in the cache.
void IEFaultIn(void* p, size_t size);
// Releases a block obtained from IEAlloc with the same size and source. It never waits for the helper:
// a piece it is faulting in is finished first, and the helper then unmaps the block.
void IEFree(void* p, size_t size, TIEAllocSource source);

// When set, the hook is asked before every allocation; returning true makes that allocation fail.
using TIEAllocFailureHook = std::function<bool(size_t size, TIEAllocSource source)>;
void IESetAllocFailureHook(TIEAllocFailureHook hook);
// Overrides the physical-memory answer (0 restores the real query); for tests.
void IESetPhysicalMemoryOverride(uint64_t bytes);
