// The driver's strong random numbers: a table of random operations that callers reach through one
// replaceable pointer, behind which the Fortuna generator (fortuna.h) runs unless another table
// was installed. Module "Initialize_Rand" / "Cleanup_Rand".
//
// Kernel mode: the module's steps, the table's init, status and stop at PASSIVE_LEVEL; bytes,
// pseudo-random bytes, seed and add up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"

// The operations of a generator, in the order of the table.
struct RandMethods {
  VOID (*seed)(const VOID* data, SIZE_T length);
  // 1 with `length` bytes written, 0 with nothing written (the generator is not ready).
  ULONG (*bytes)(UCHAR* out, SIZE_T length);
  VOID (*cleanup)();
  VOID (*add)(const VOID* data, SIZE_T length);
  ULONG (*pseudo_random_bytes)(UCHAR* out, SIZE_T length);
  // 1 when the generator is ready.
  ULONG (*status)();
  // 1 when the generator is ready after it.
  ULONG (*init)();
  VOID (*stop)();
};

// The table callers use: the one installed, or the Fortuna table, installed by this first use.
const RandMethods* Rand_GetMethods();
// Installs `methods` in place of the current table; null goes back to the Fortuna table at the
// next use. The caller keeps the table alive while it is installed.
VOID Rand_SetMethods(const RandMethods* methods);

// Installs the table if none is and runs its init: STATUS_UNSUCCESSFUL when that answers 0.
NTSTATUS Initialize_Rand();
// Runs the table's stop, then its clean-up, so a later start finds the generator as a new image
// would.
VOID Cleanup_Rand();
