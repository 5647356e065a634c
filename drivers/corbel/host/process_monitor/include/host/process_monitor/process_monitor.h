// What Corbel's other modules use of the process monitor: the process object itself with its
// record, and the lookup that logs its failures. The access checks get them through the routines
// the monitor hands them at start (policy/rules/access_check_processes.h).
#pragma once

#include "corbel/process_monitor.h"
#include "corbel/process_notify_record.h"
#include "km/km.h"

// One process. The record pointer is set once by an atomic exchange and read with
// ReadPointerAcquire; after publication the record changes only in its running flag, exit status
// (at stop) and flags (during a resend). Readers hold a reference on the object.
struct ProcessMonInfo {
  LIST_ENTRY by_pid;  // bucket link of hlProcessesByPID
  LIST_ENTRY order;   // its order link, which must follow the bucket link
  ULONG64 pid;
  ULONG64 parent_pid;         // 0 for processes found at start
  ULONG64 unique_pid;         // drawn by the constructor from the monitor's counter
  ULONG64 parent_unique_pid;  // 0 when the parent was unknown, and for processes found at start
  UCHAR image_seen;           // the plain-routine path handled the first image load
  UCHAR stopped;
  UCHAR ready_sent;
  ProcessNotifyRecord* record;  // null until built; freed by the destructor
};

// The process of `pid`, referenced (release with obj_release), or null; every failure, the
// plain not-found case included, is logged as an error.
ProcessMonInfo* ProcessMon_FindProcessByPID(ULONG64 pid);
