// The processor's feature flags the library chooses by.
#pragma once

#include "km/types.h"

// ECX of CPUID leaf 1 (bit 9: SSSE3).
ULONG crypto_cpuid_leaf1_ecx();
