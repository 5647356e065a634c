// RtlRandom: the minimal standard generator's step with the multiplier 48271.

#include "km/irql.h"
#include "km/rtl.h"

namespace {

constexpr ULONG64 kModulus = 0x7FFFFFFF;  // 2^31 - 1, a prime
constexpr ULONG64 kMultiplier = 48271;

}  // namespace

extern "C" ULONG RtlRandom(PULONG seed) {
  km::require_irql_at_most(APC_LEVEL, "RtlRandom above APC_LEVEL");
  ULONG64 value = *seed % kModulus;
  if (value == 0) value = 1;  // 0 would repeat itself for ever
  value = value * kMultiplier % kModulus;
  *seed = static_cast<ULONG>(value);
  return static_cast<ULONG>(value);
}
