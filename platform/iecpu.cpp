/*
 * Reports SSSE3 and AVX2 support, read through CPUID once on first query and kept in a
 * function-local static. On non-x86 builds both answers are false.
 */
#include "platform/iecpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

struct Features {
  bool ssse3 = false;
  bool avx2 = false;
};

Features Ask() {
  Features f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // If leaf 1 is unavailable, both features stay false.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
    // The YMM registers are usable only when the system saves them (XCR0 bits 1 and 2).
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // AVX2 is read from leaf 7, subleaf 0, register EBX, and only after XCR0 confirms the YMM
    // state is saved.
    if ((lo & 6) == 6 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) f.avx2 = (b & bit_AVX2) != 0;
  }
#endif
  return f;
}

const Features& Cpu() {
  // C++ guarantees this initialiser runs once, even with concurrent first callers.
  static const Features features = Ask();
  return features;
}

}  // namespace

bool IECpuHasSsse3() { return Cpu().ssse3; }
bool IECpuHasAvx2() { return Cpu().avx2; }
