// What the process monitor's tests reach besides its interface: the routines it registers with the
// system, so that a test can notify what the stand-in never sends (PID 0, a PID created twice),
// its table, and the pool that sends the records of stopped processes, so that a test can wait
// for it.
#pragma once

#include "common/hash_list.h"
#include "common/thread_pool.h"
#include "km/km.h"

VOID ProcMon_CreateProcessNotifyEx(PEPROCESS process, HANDLE pid, PPS_CREATE_NOTIFY_INFO creation_info);
VOID ProcMon_CreateProcessNotify(HANDLE parent_pid, HANDLE pid, BOOLEAN create);
VOID ProcMon_LoadImageNotify(PUNICODE_STRING image_name, HANDLE pid, PIMAGE_INFO image_info);

extern HashList hlProcessesByPID;
extern SystemThreadPool tpProcMonUMNotifies;
