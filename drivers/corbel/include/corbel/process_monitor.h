// The process monitor: Corbel's model of the running processes, one reference-counted
// `ProcessMonInfo` per process, found by process ID, each carrying its process record
// (corbel/process_notify_record.h) once built. Subscribers learn of each process three times:
// created, ready (record built) and stopped.
//
// Kernel mode. Lookups, accessors and releases run up to DISPATCH_LEVEL; subscribing at
// PASSIVE_LEVEL.
#pragma once

#include "common/export.h"
#include "corbel/session_identity.h"
#include "km/types.h"

// A process as the monitor knows it: a reference-counted object of the common library, read
// through the accessors below.
struct ProcessMonInfo;

// ProcessMonEvent.event.
constexpr ULONG kProcessMonCreated = 0;
constexpr ULONG kProcessMonReady = 1;
constexpr ULONG kProcessMonStopped = 2;

// What a subscriber receives, valid during the call only. A process found when Corbel started has
// no created or ready event; a stop of a process the monitor never knew comes with a fresh unique
// PID, parent fields 0 and no object.
struct ProcessMonEvent {
  ULONG event;
  ULONG64 pid;
  ULONG64 unique_pid;
  ULONG64 parent_pid;
  ULONG64 parent_unique_pid;
  ProcessMonInfo* process;  // may be null
};

// The callback gets a ProcessMonEvent*.
using ProcessMonCallback = VOID (*)(PVOID event_data, PVOID context);

extern "C" {

// Clears `*handle`, then subscribes; the handle serves ProcessMon_Unsubscribe_Events.
DRIVER_EXPORT NTSTATUS ProcessMon_Subscribe_Events(ProcessMonCallback callback, PVOID context, ULONG64* handle);
DRIVER_EXPORT NTSTATUS ProcessMon_Unsubscribe_Events(ULONG64 handle);

// The process of `pid`, referenced. STATUS_INVALID_PARAMETER for a null out; STATUS_NOT_FOUND
// (out null) for a process the monitor does not hold.
DRIVER_EXPORT NTSTATUS ProcessMon_LookupProcessByPID(ULONG64 pid, ProcessMonInfo** process);

// Clears `*process` and drops its reference; a null pointer or object is ignored. The same
// routine as ReleaseAccessToken: it releases any object of the common library.
DRIVER_EXPORT VOID ProcessMon_ReleaseProcess(PVOID* process);

// STATUS_INVALID_PARAMETER for a null argument.
DRIVER_EXPORT NTSTATUS ProcessMonInfo_GetProcessID(ProcessMonInfo* process, ULONG64* pid);
DRIVER_EXPORT NTSTATUS ProcessMonInfo_GetParentProcessID(ProcessMonInfo* process, ULONG64* pid);
DRIVER_EXPORT NTSTATUS ProcessMonInfo_GetUniquePID(ProcessMonInfo* process, ULONG64* unique_pid);
DRIVER_EXPORT NTSTATUS ProcessMonInfo_GetParentUniquePID(ProcessMonInfo* process, ULONG64* unique_pid);

// From the process record: STATUS_INVALID_PARAMETER for a null argument, STATUS_INVALID_DEVICE_STATE (the
// record is not built yet). The paths are views into the record, valid while the caller holds
// its reference: a trailing zero character is dropped, Length = MaximumLength (at most 65534),
// Buffer null for an empty path.
DRIVER_EXPORT NTSTATUS ProcessMonInfo_GetProcessSessionID(ProcessMonInfo* process, SessionIdentity* identity);
DRIVER_EXPORT NTSTATUS ProcessMonInfo_GetProcessDOSPath(ProcessMonInfo* process, UNICODE_STRING* path);
DRIVER_EXPORT NTSTATUS ProcessMonInfo_GetProcessNormalizedDOSPath(ProcessMonInfo* process, UNICODE_STRING* path);

// Sends the records of the running processes to the user-mode client again, each marked
// kProcessNotifyResent; does nothing until the first configuration has been delivered.
DRIVER_EXPORT NTSTATUS ProcessMon_ResendUMNotifications();

}  // extern "C"
