#pragma once
// What the processor can do, asked once on first use. The compiler's own checks
// (__builtin_cpu_supports, target_clones) link a constructor that asks the processor at every
// program start, and each CPUID instruction traps to the hypervisor on a virtual machine: about a
// tenth of the start of a short rgbchan run. These ask only when a kernel that has a faster form
// first runs.
bool IECpuHasSsse3();
// AVX2 with the operating system saving the YMM registers.
bool IECpuHasAvx2();
