// Attaching to processes and reading their user memory.

#include "km/user_memory.h"

#include "km/status.h"

extern "C" {

VOID KeStackAttachProcess(PRKPROCESS, PRKAPC_STATE) {}

VOID KeUnstackDetachProcess(PRKAPC_STATE) {}

NTSTATUS KmProbeForRead(const VOID*, SIZE_T, ULONG) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS KmCopyFromUser(PVOID, const VOID*, SIZE_T, ULONG) { return STATUS_NOT_IMPLEMENTED; }

}  // extern "C"
