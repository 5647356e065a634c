// Interrupt request levels (per thread) and the virtual processors they run on.
#pragma once

#include "km/types.h"

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

extern "C" {
KIRQL KeGetCurrentIrql();
// Raising to DISPATCH_LEVEL or above claims the thread's current processor exclusively.
VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
VOID KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();
KIRQL KfRaiseIrql(KIRQL new_irql);
VOID KfLowerIrql(KIRQL new_irql);

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number);
ULONG KeGetCurrentProcessorNumber();
USHORT KeQueryActiveGroupCount();
USHORT KeQueryMaximumGroupCount();
ULONG KeQueryActiveProcessorCountEx(USHORT group_number);
ULONG KeQueryActiveProcessorCount(PKAFFINITY active_processors);
KAFFINITY KeQueryActiveProcessors();
KAFFINITY KeQueryGroupAffinity(USHORT group_number);
ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER number);
NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PPROCESSOR_NUMBER number);

// Thread affinity within group 0, and by group.
KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY affinity);
VOID KeRevertToUserAffinityThreadEx(KAFFINITY affinity);
VOID KeSetSystemGroupAffinityThread(PGROUP_AFFINITY affinity, PGROUP_AFFINITY previous);
VOID KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY previous);
}

namespace km {
// A routine's IRQL rule: above `limit` the stand-in stops (IRQL_NOT_LESS_OR_EQUAL), `what` naming
// the fault, where Windows would not always catch it at once.
void require_irql_at_most(KIRQL limit, const char* what);
}  // namespace km
