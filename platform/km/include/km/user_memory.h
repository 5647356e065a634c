// Reading a process's user memory from kernel code: attaching to the process whose memory is
// meant, checking that an address range lies in the user memory of the process the thread is in
// (attached or its own), and copying from it with a fault returned as a status.
//
// On Windows a driver reads user memory inside __try / __except, after ProbeForRead, because the
// memory may be gone or the address may point anywhere. The stand-in has no structured exceptions,
// so KmProbeForRead and KmCopyFromUser are its own routines: KmProbeForRead is ProbeForRead's check
// answered as a status, and KmCopyFromUser stands for the whole guarded block
//
//   __try { ProbeForRead(source, length, alignment); RtlCopyMemory(destination, source, length); }
//   __except (EXCEPTION_EXECUTE_HANDLER) { status = GetExceptionCode(); }
//
// A process's user memory holds its PEB, its process parameters and their strings
// (km/process.h); tests make ranges of it fault (km/control/process.h).
#pragma once

#include "km/list.h"
#include "km/thread.h"
#include "km/types.h"

// Where KeStackAttachProcess keeps what KeUnstackDetachProcess restores; the caller owns it (on
// its stack) for the length of the attachment.
struct KAPC_STATE {
  LIST_ENTRY ApcListHead[2];
  PKPROCESS Process;  // the process attached before, or 1 when the attach changed nothing
  UCHAR InProgressFlags;
  BOOLEAN KernelApcPending;
  BOOLEAN UserApcPending;
};
using PKAPC_STATE = KAPC_STATE*;
using PRKAPC_STATE = KAPC_STATE*;
using PRKPROCESS = KPROCESS*;

static_assert(offsetof(KAPC_STATE, Process) == 0x20);
static_assert(sizeof(KAPC_STATE) == 0x30);

extern "C" {

// Makes `process` the calling thread's current process (PsGetCurrentProcess, the user memory the
// routines below read) until KeUnstackDetachProcess with the same state. Attachments nest;
// attaching to the process the thread is in already changes nothing. Up to APC_LEVEL. The caller
// keeps the process referenced meanwhile.
VOID KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apc_state);
// Undoes the latest attachment; a state that is not the latest one's is an
// INVALID_PROCESS_DETACH_ATTEMPT bug check.
VOID KeUnstackDetachProcess(PRKAPC_STATE apc_state);

// ProbeForRead's check: STATUS_SUCCESS for a length of 0, STATUS_DATATYPE_MISALIGNMENT when
// `address` is not a multiple of `alignment` (1, 2, 4, 8 or 16), STATUS_ACCESS_VIOLATION unless
// the whole range lies in the user memory of the thread's current process. Any IRQL up to
// APC_LEVEL.
NTSTATUS KmProbeForRead(const VOID* address, SIZE_T length, ULONG alignment);

// The guarded copy: KmProbeForRead, then the copy; STATUS_ACCESS_VIOLATION when any byte of the
// range faults (a range tests made fault), with `destination` then holding an undefined part of
// the bytes. Up to APC_LEVEL.
NTSTATUS KmCopyFromUser(PVOID destination, const VOID* source, SIZE_T length, ULONG alignment);

}  // extern "C"
