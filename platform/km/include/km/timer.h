// Timers and deferred procedure calls.
#pragma once

#include "km/dispatcher.h"
#include "km/types.h"

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using KDEFERRED_ROUTINE = VOID(KDPC* dpc, PVOID deferred_context, PVOID system_argument1, PVOID system_argument2);
using PKDEFERRED_ROUTINE = KDEFERRED_ROUTINE*;

enum KDPC_IMPORTANCE { LowImportance = 0, MediumImportance = 1, HighImportance = 2, MediumHighImportance = 3 };

struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  BOOLEAN Queued;
  BOOLEAN HasTarget;
  ULONG TargetProcessor;  // processor index, when HasTarget
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
};

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
  DISPATCHER_HEADER Header;
  ULONGLONG DueTime;  // interrupt time of the next expiry
  LONG Period;        // milliseconds, 0 = one-shot
  PKDPC Dpc;
  ULONG64 ScheduleId;  // the pending expiry, 0 when the timer is not set
};
using PKTIMER = KTIMER*;

extern "C" {
VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
VOID KeInitializeThreadedDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
VOID KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number);
NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER number);
VOID KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);
// Waits until every DPC queued so far has run.
VOID KeFlushQueuedDpcs();

VOID KeInitializeTimer(PKTIMER timer);
VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Due time: negative is relative (100 ns units), positive an absolute system time.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);
}
