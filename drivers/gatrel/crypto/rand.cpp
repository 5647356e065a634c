// The random table's pointer and the module that starts and stops the generator behind it.

#include "crypto/rand.h"

#include "common/auto_init.h"
#include "fortuna.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

// The installed table; null until the first use installs the Fortuna table.
PVOID installed_rand_methods;

}  // namespace

const RandMethods* Rand_GetMethods() {
  PVOID methods = ReadPointerAcquire(&installed_rand_methods);
  if (methods != nullptr) return static_cast<const RandMethods*>(methods);
  methods =
      InterlockedCompareExchangePointer(&installed_rand_methods, const_cast<RandMethods*>(&gFortunaMethods), nullptr);
  return methods != nullptr ? static_cast<const RandMethods*>(methods) : &gFortunaMethods;
}

VOID Rand_SetMethods(const RandMethods* methods) {
  WritePointerRelease(&installed_rand_methods, const_cast<RandMethods*>(methods));
}

GVI_MODULE("Initialize_Rand", nullptr, Initialize_Rand, "Cleanup_Rand", Cleanup_Rand);

NTSTATUS Initialize_Rand() { return Rand_GetMethods()->init() != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }

VOID Cleanup_Rand() {
  const RandMethods* methods = Rand_GetMethods();
  methods->stop();
  methods->cleanup();
}
