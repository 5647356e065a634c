// The periodic clean-up daCleanupAndUnblock: flushes the period's events, ends blocks that lasted
// their time, removes idle hosts and ages the detectors' states. It runs exactly while intrusion
// detection is on; the clean-up control starts and stops it.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "km/types.h"

VOID IDSCleanup_Start();
VOID IDSCleanup_Stop();
bool IDSCleanup_IsRunning();

// The action's routine (also run by tests on the virtual clock).
NTSTATUS IDSCleanupAndUnblock(PVOID argument);
