// The processes as the access checks see them: a rule that names process SIDs or applications reads
// the record of the traffic's process, which the checks get through the routines handed to them.
// The process monitor hands its routines in when it starts and takes them back when it stops.
// Without routines every rule that needs a process fails, as for a process that cannot be found.
//
// Kernel mode. The routines are handed in and taken back at PASSIVE_LEVEL, while no check runs
// (the module steps); the checks call them on any thread up to DISPATCH_LEVEL.
#pragma once

#include "corbel/process_notify_record.h"
#include "km/types.h"

struct ProcessMonInfo;

struct AccessCheckProcessRoutines {
  // The process of `pid`, referenced, or null; the routine logs why it has none.
  ProcessMonInfo* (*find)(ULONG64 pid);
  // The record of a process `find` handed out; null while the process has none yet.
  const ProcessNotifyRecord* (*record)(ProcessMonInfo* process);
  // Drops the reference `find` handed out.
  VOID (*release)(ProcessMonInfo* process);
};

// Hands the checks the routines they use from then on; null takes them back. The table must
// outlive its use: the checks keep the pointer.
VOID AccessCheck_SetProcessRoutines(const AccessCheckProcessRoutines* routines);
