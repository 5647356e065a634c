// What a test or program sets about threads, COM joins, child processes and dumps (um/synch.h,
// um/objbase.h, um/launch.h, um/dbghelp.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "um/types.h"

namespace um::control {

// One scripted CoInitializeEx: the call first waits `delay_ms` (on the scheduler's clock), then
// answers `result` when it is a failure (the thread does not join) or joins as usual.
struct ComJoin {
  DWORD delay_ms = 0;
  HRESULT result = S_OK;
};
// The next CoInitializeEx calls of any thread take these in order; an empty list stops scripting.
void script_com_joins(std::vector<ComJoin> joins);
// The joins the calling thread holds (successful CoInitializeEx calls not yet taken back).
unsigned com_joins_of_current_thread();
// Threads of the process holding at least one join.
unsigned threads_in_com();

// The `nth` _beginthreadex call from now on (1: the next one) fails with EAGAIN (and the last error
// ERROR_NOT_ENOUGH_MEMORY), starting no
// thread; 0 takes a failure back.
void fail_thread_start(unsigned nth);

// Drops the calling thread's message queue (um/winuser.h) with what it holds, as the thread's end
// would: a test thread leaves none to the next test.
void forget_message_queue();

// The next MiniDumpWriteDump calls fail with this Win32 error; ERROR_SUCCESS lets them succeed.
void fail_minidumps(DWORD error);

// The priority SetThreadPriority last recorded for a thread by its ID, in order of the calls:
// every value set, so a test sees a raised priority that was later set back.
std::vector<int> priorities_set(DWORD thread_id);
void forget_priorities();

// What CreateProcessW was asked, per process started, in order.
struct LaunchedProcess {
  std::u16string application;
  std::u16string command_line;
  bool inherit_handles = false;
  DWORD creation_flags = 0;
};
std::vector<LaunchedProcess> launched_processes();
void forget_launched_processes();

// For a program started by CreateProcessW: tells the parent that it is idle (it waits for nothing
// the parent's clock must wait for), so the parent's waits on it may time out on the virtual clock.
// Nothing when the program was not started that way.
void report_idle();

}  // namespace um::control
