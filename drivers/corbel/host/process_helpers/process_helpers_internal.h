// The process helpers' testing hook. Not for the driver's modules.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "km/system.h"
#include "km/types.h"

using ProcHlpQueryRoutine = NTSTATUS (*)(SYSTEM_INFORMATION_CLASS information_class, PVOID information,
                                         ULONG information_length, PULONG return_length);

// Makes the snapshot ask `routine` instead of ZwQuerySystemInformation (null: the system again)
// and returns the routine it replaced, so a test can hand the helpers answers no system gives.
// Only while no snapshot is being taken.
ProcHlpQueryRoutine ProcHlp_SetQueryRoutineForTesting(ProcHlpQueryRoutine routine);
