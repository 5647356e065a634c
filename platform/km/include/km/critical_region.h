// Regions of a thread in which kernel APCs are not delivered: a critical region holds off normal
// kernel APCs, a guarded region every APC, as raising to APC_LEVEL would. Each is a count per
// thread, so regions nest; leaving a region the thread is not in is a bug check, and so is a
// thread ending inside one. Any IRQL up to APC_LEVEL.
#pragma once

#include "km/types.h"

extern "C" {

VOID KeEnterCriticalRegion();
VOID KeLeaveCriticalRegion();
VOID KeEnterGuardedRegion();
VOID KeLeaveGuardedRegion();

// TRUE in a critical or a guarded region: normal kernel APCs are held off.
BOOLEAN KeAreApcsDisabled();
// TRUE in a guarded region or at APC_LEVEL or above: every APC is held off.
BOOLEAN KeAreAllApcsDisabled();

}  // extern "C"
