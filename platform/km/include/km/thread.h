// System threads and the identity of the current thread and process.
#pragma once

#include "km/object.h"
#include "km/types.h"

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
struct KPROCESS;
using PEPROCESS = KPROCESS*;
using PKPROCESS = KPROCESS*;

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

using KSTART_ROUTINE = VOID(PVOID context);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

extern "C" {
// Threads created here belong to the System process (id 4). The handle must be closed with ZwClose;
// the thread object is signalled when the thread ends.
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access, POBJECT_ATTRIBUTES object_attributes,
                              HANDLE process_handle, PCLIENT_ID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context);
NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);

PETHREAD PsGetCurrentThread();
PKTHREAD KeGetCurrentThread();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetThreadId(PETHREAD thread);
HANDLE PsGetThreadProcessId(PETHREAD thread);
BOOLEAN PsIsSystemThread(PETHREAD thread);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
}
