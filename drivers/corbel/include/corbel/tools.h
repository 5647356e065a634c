// Small services Corbel exports to the other drivers: the session identity of a token, a process,
// the current thread or its client; a speaker beep that stops by itself; and allocations from two
// of Corbel's allocators ("tAtp" paged and zero-filled, "tAtn" non-paged).
//
// Kernel mode. The session queries need PASSIVE_LEVEL (STATUS_INVALID_LEVEL above it), except a
// process the process monitor knows; the beep and the _n allocations work up to DISPATCH_LEVEL,
// the paged allocations up to APC_LEVEL.
#pragma once

#include "common/export.h"
#include "corbel/session_identity.h"
#include "km/security.h"
#include "km/types.h"

extern "C" {

DRIVER_EXPORT NTSTATUS Tools_GetTokenSessionID(PACCESS_TOKEN token, SessionIdentity* identity);
DRIVER_EXPORT NTSTATUS Tools_GetProcessSessionID(HANDLE process_id, SessionIdentity* identity);
// The identity of the current process's primary token.
DRIVER_EXPORT NTSTATUS Tools_GetCurrentSessionID(SessionIdentity* identity);
// The identity of the current thread's impersonation token; without one, the primary token's when
// `allow_primary` is set, else STATUS_NO_IMPERSONATION_TOKEN.
DRIVER_EXPORT NTSTATUS Tools_GetCurrentClientSessionID(BOOLEAN allow_primary, SessionIdentity* identity);

// Sounds `frequency` Hz for `duration_ms` milliseconds, replacing a beep still sounding; a
// duration of 0 silences the speaker. STATUS_NOT_SUPPORTED on a system without a speaker routine,
// STATUS_INVALID_PARAMETER when the system refuses the frequency.
DRIVER_EXPORT NTSTATUS Tools_Beep(ULONG frequency, ULONG duration_ms);

// Paged, zero-filled blocks; a null block is ignored by the free.
DRIVER_EXPORT NTSTATUS Tools_mem_alloc(SIZE_T size, PVOID* block);
DRIVER_EXPORT VOID Tools_mem_free(PVOID block);
// Non-paged blocks, zeroed or not; a null block is ignored by the free.
DRIVER_EXPORT NTSTATUS Tools_mem_alloc_n(SIZE_T size, PVOID* block);
DRIVER_EXPORT NTSTATUS Tools_mem_alloc_n_nozero(SIZE_T size, PVOID* block);
DRIVER_EXPORT VOID Tools_mem_free_n(PVOID block);

}  // extern "C"
