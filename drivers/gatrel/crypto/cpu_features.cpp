// The CPUID query, on the processor the code runs on.

#include "cpu_features.h"

#include <cpuid.h>

ULONG crypto_cpuid_leaf1_ecx() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  return ecx;
}
