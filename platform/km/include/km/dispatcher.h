// Dispatcher objects: what KeWaitForSingleObject and KeWaitForMultipleObjects wait on.
#pragma once

#include "base/scheduler.h"
#include "km/types.h"

// Every waitable kernel object begins with this header; the scheduler's waitable is the header.
using DISPATCHER_HEADER = platform::Waitable;

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON { Executive = 0, FreePage = 1, PageIn = 2, UserRequest = 6, WrQueue = 15 };

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

struct KTHREAD;

// A kernel mutex: signalled while no thread owns it. A wait it satisfies makes the waiting thread
// its owner, and its owner may wait for it again, each time counted, as long as it releases it
// as often; only the owner releases it. Holding one here holds off no APCs.
struct KMUTEX {
  DISPATCHER_HEADER Header;
  // The owner, null while free. Only the owner writes it (as it takes the mutex and before it
  // gives it back); other threads read it only to learn that the mutex is not theirs.
  KTHREAD* OwnerThread;
  // How often the owner holds it; the owner's alone, atomic for KeReadStateMutex.
  LONG OwnerCount;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

struct KWAIT_BLOCK {
  // The stand-in keeps its own wait blocks; callers only provide room, as on Windows.
  ULONG_PTR Reserved[6];
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1

extern "C" {
VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
VOID KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// The level is not checked, as on Windows. The state: 1 while free, else 1 minus the number of
// times the owner holds it.
VOID KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReadStateMutex(PRKMUTEX mutex);
// Up to DISPATCH_LEVEL, by the owner only (another thread stops the system with
// THREAD_NOT_MUTEX_OWNER); returns the state before the release, 0 when this one frees it. The
// last release hands the mutex to the longest waiter. `wait` changes nothing here.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);

// Time-outs: NULL waits forever, a negative value is relative (100 ns units), a positive value is
// an absolute system time, zero tests the objects without waiting. Above APC_LEVEL only a zero
// time-out is allowed. An alertable wait ends with STATUS_ALERTED, without its objects, when its
// thread is terminating, and, in user mode, when the thread is alerted (km/control/process.h)
// while it waits or was before; objects signalled at the start take precedence over an alert,
// which then waits for the next such wait.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK wait_blocks);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
}
