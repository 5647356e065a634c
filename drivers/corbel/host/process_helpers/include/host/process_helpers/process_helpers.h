// Routines about processes and their primary tokens that the process monitor and the
// terminal-session monitor share: a snapshot of the system's process list, optionally limited to
// one terminal session, walked entry by entry; the PID and the terminal-session ID of a process
// object; and whether a process's primary token belongs to an interactive Windows user, with that
// user's authentication LUID, user SID and logon SID.
//
// Kernel mode, PASSIVE_LEVEL (the system's process list and the token queries need it).
#pragma once

#include "common/memory.h"
#include "km/security.h"
#include "km/system.h"
#include "km/thread.h"
#include "km/types.h"

// The fixed part of a process entry of the system's process list; its thread entries follow it.
// An entry shorter than this is malformed.
constexpr ULONG kProcessEntryFixedSize = 256;

// Gets each entry of a walk with its size in bytes: the entry's next-entry offset, or for the last
// entry the rest of the snapshot. A negative result ends the walk and becomes its result.
using ProcHlpEntryCallback = NTSTATUS (*)(PSYSTEM_PROCESS_INFORMATION entry, ULONG size, PVOID context);

// The module step "Initialize_ProcessHelpers": resolves PsGetProcessSessionId and PsGetProcessId
// (either may be missing) and makes the LOCAL and INTERACTIVE SIDs. A failure to make a SID runs
// the clean-up and fails the start.
NTSTATUS Initialize_ProcessHelpers();
// Frees the SIDs and forgets the routines.
VOID Cleanup_ProcessHelpers();

// Walks a fresh snapshot of the system's processes, of the session `session_id` points to or of
// all sessions when it is null. Returns the first negative callback result, else 0; a malformed
// entry (under 256 bytes or past the end) ends the walk with STATUS_DATA_ERROR after the entries
// before it were handed out.
NTSTATUS ProcHlp_ForEachProcess(const ULONG* session_id, ProcHlpEntryCallback callback, PVOID context);

// Fills `buffer` with the system's process entries (of one session when `session_id` is given)
// and hands out the first entry (null when there is none) and the size of the entries in bytes.
// The buffer grows as the system asks; its block stays the caller's (membuf_free), also on failure.
NTSTATUS QueryProcessesSnapToMemBuf(const ULONG* session_id, MemBuf* buffer, PSYSTEM_PROCESS_INFORMATION* first,
                                    ULONG* size);

NTSTATUS ProcHlp_GetProcessId(PEPROCESS process, ULONG64* process_id);
NTSTATUS GetProcessSessionId(PEPROCESS process, ULONG* session_id);

// Whether the process's primary token is an interactive Windows user's: enabled LOCAL and
// INTERACTIVE groups and an enabled logon SID. When it is, *interactive is 1 and the requested
// outputs (any of the last three may be null) get the authentication LUID and new "tban" blocks
// with the user SID and the logon SID, which the caller frees (mem_free_n); when it is not, the
// call succeeds with 0, a zero LUID and null SIDs. On failure nothing is written.
NTSTATUS ProcHlp_GetProcessLogonInfo(PEPROCESS process, UCHAR* interactive, PLUID authentication_id, PSID* user_sid,
                                     PSID* logon_sid);
