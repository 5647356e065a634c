// What the library asks of the running system once, and keeps: the operating-system version, the
// tick count when the driver started, and the processor facts that decide whether per-processor
// allocator caches may be used. Two modules of the table set them: Initialize_Utils_Early (start
// facts) runs first in both drivers; Initialize_Utils (processor facts) runs later, or earlier
// when the fixed-size allocators' set-up needs the processor facts before its turn.
//
// Kernel mode. The set-ups run at PASSIVE_LEVEL during start-up; afterwards the facts never change
// and are read without locks at any IRQL. The clean-ups forget them, so a driver started again in
// the same process asks the system afresh.
#pragma once

#include "km/system.h"
#include "km/types.h"

// The module step "Initialize_Utils_Early": the tick count at driver start and the system version.
// Its clean-up, the last of an unload, forgets every fact of this header.
NTSTATUS Initialize_Utils_Early();
VOID Cleanup_Utils_Early();

// The module step "Initialize_Utils": the processor facts. Runs at most once per start; later calls
// return 0 at once, so the allocators' set-up may call it before the table reaches it. Its
// clean-up makes the next start ask again.
NTSTATUS Initialize_Utils();
VOID Cleanup_Utils();

// The kernel routine of that name (MmGetSystemRoutineAddress), or null when the system lacks it.
PVOID GetSystemRoutineByName(PCWSTR name);

// The system's version record, read with RtlGetVersion on first use and kept.
const RTL_OSVERSIONINFOW* GetOsVersionInfo();

// The system tick count when Initialize_Utils_Early ran: the driver's up-time starts there.
ULONG64 GetDriverStartTickCount();

// The system tick count now.
ULONG64 CurrentTickCount();
// An interval in 100-ns units as whole ticks, rounded up, so a deadline never comes early.
ULONG64 TicksFromInterval(ULONG64 interval);

// Processor facts, valid once Initialize_Utils has run.
USHORT GetActiveProcessorGroupCount();
// Active processors over all groups.
ULONG GetActiveProcessorCount();
// False when per-processor caches are disabled system-wide: more than one active processor group
// or more than 64 active processors, where a processor's number within its group no longer
// names it alone and the 64 cache slots of an allocator cannot cover every processor.
BOOLEAN PerCpuCachesAllowed();

// The current processor's number within its group, read from the processor control block. Only
// meaningful while the thread cannot move: at DISPATCH_LEVEL or above.
ULONG GetCurrentProcessorNumberInGroup();
