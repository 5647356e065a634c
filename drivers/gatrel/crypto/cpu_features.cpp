// The CPUID query, on the processor the code runs on.

#include "cpu_features.h"

#include "km/system.h"

ULONG crypto_cpuid_leaf1_ecx() {
  int registers[4] = {};
  KmCpuid(registers, 1);
  return static_cast<ULONG>(registers[2]);
}
