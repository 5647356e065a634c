// The process records' builder, used by the monitor: at creation (the extended notification's
// creation info and process object), at the first image load (the image's name) and for processes
// found at start (nothing).
#pragma once

#include "host/process_monitor/process_monitor.h"
#include "km/km.h"

struct ProcessNotifySources {
  PCUNICODE_STRING image_name;           // may be null
  PPS_CREATE_NOTIFY_INFO creation_info;  // may be null
  PEPROCESS process;                     // may be null
};

// Builds the record of `process` and attaches it: STATUS_INVALID_PARAMETER for a null object;
// success without work when a record is present, and when the caller is above PASSIVE_LEVEL or
// has kernel APCs disabled (the object then stays without record).
NTSTATUS ProcMon_BuildNotifyRecord(ProcessMonInfo* process, const ProcessNotifySources& sources);

// The builder proper: a new record in `*record` (from the "tpei" allocator), or the failing step's
// status and no record.
NTSTATUS ProcessNotifyRecord_Create(const ProcessMonInfo* process, const ProcessNotifySources& sources,
                                    ProcessNotifyRecord** record);
// Gives a record of ProcessNotifyRecord_Create back to "tpei"; null is ignored.
VOID ProcessNotifyRecord_Free(ProcessNotifyRecord* record);
