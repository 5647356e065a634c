// A plain wait of the calling thread, for the teardowns that retry at intervals.
//
// Kernel mode, up to APC_LEVEL.
#pragma once

#include "km/types.h"

// Waits that long (not alertable); STATUS_INVALID_LEVEL at once above APC_LEVEL.
NTSTATUS SleepMilliseconds(UINT32 milliseconds);
