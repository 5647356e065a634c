// Events, waits, critical sections and threads. Every wait is a wait of the stand-in's scheduler
// (base/scheduler.h) on the shared clock, so time-outs pass on the virtual clock in tests; a thread
// that waits here and was not known to the scheduler is adopted first.
#pragma once

#include "um/file.h"
#include "um/types.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;

inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Windows' layout; the stand-in keeps the owner (its scheduler thread id) and the recursion count.
struct CRITICAL_SECTION {
  void* DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

extern "C" {

// An event: manual reset stays signalled until ResetEvent; auto reset releases one waiter and
// resets. The name must be null (named events are ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on events, threads (signalled when they end) and processes (when they end). WAIT_OBJECT_0
// + the index of the object that satisfied the wait, WAIT_TIMEOUT, or WAIT_FAILED with
// ERROR_INVALID_HANDLE (an unknown handle) or ERROR_INVALID_PARAMETER (no object, more than 64).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
VOID Sleep(DWORD milliseconds);
// WaitForSingleObject; when `alertable`, the calling thread's queued APCs (the service notices of
// um/winsvc.h) run in the wait: each one due on entry or while the wait lasts runs, all of them,
// and the wait returns WAIT_IO_COMPLETION. APCs win: a wait that finds APCs due and the object
// signalled together runs the APCs and returns WAIT_IO_COMPLETION, leaving the object as it was
// (an auto-reset event stays signalled for the next wait).
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);

// Recursive locks; a thread waiting for one waits through the scheduler.
VOID InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count);
VOID EnterCriticalSection(LPCRITICAL_SECTION section);
VOID LeaveCriticalSection(LPCRITICAL_SECTION section);
VOID DeleteCriticalSection(LPCRITICAL_SECTION section);

// The C run-time's thread creation: a known thread of the scheduler running start(argument). The
// stack size is ignored; flags other than 0 (CREATE_SUSPENDED) give 0 with errno EINVAL. The
// handle is signalled when the routine returns, its value becoming the exit code.
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*), void* argument,
                         unsigned flags, unsigned* thread_id);
// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
// Recorded only (the host's scheduling is not changed).
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// Signals the handle at once with the exit code. The thread itself stops for good at its current
// or next stand-in call (a wait, a critical section, an event call) and never runs the program's
// code again: it is not unwound, so locks it holds stay held and objects it owns stay alive.
BOOL TerminateThread(HANDLE thread, DWORD exit_code);

}  // extern "C"
