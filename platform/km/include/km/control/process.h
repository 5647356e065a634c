// Making processes for tests and host programs, and running code in them, so a driver can be
// shown the processes and users it would meet on Windows. Any thread; not for driver code.
//
// At kernel start there are the idle process (ID 0), the System process (ID 4, whose threads are
// the system threads and the kernel's own) and the host process (KernelConfig::host_process_id,
// whose threads are those of tests and programs), the last two with the token of
// system_token_spec(), all in session 0. Processes a test creates and does not end are reported
// by stop_kernel as left behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "km/process.h"
#include "km/security.h"

namespace km::control {

struct ProcessSpec {
  // A multiple of 4 not in use by a process or thread; 0 lets the kernel choose.
  ULONG_PTR process_id = 0;
  ULONG_PTR parent_process_id = 0;
  ULONG session_id = 0;
  // The primary token, which the process references; NULL for a new token of
  // system_token_spec().
  PACCESS_TOKEN token = nullptr;
  // The image's file name as the process list shows it (u"svchost.exe").
  std::u16string image_file_name;
  // What the process parameters in its PEB hold.
  std::u16string image_path;
  std::u16string command_line;
  std::vector<std::u16string> environment;  // "NAME=value" each
  // Threads, with IDs the kernel chooses; or, when thread_ids is not empty, one thread for each
  // ID given (multiples of 4 not in use).
  ULONG thread_count = 1;
  std::vector<ULONG_PTR> thread_ids;
};

// A new running process, in the process list, with one reference for the caller
// (ObDereferenceObject); nullptr when the spec is refused (an ID taken or not a multiple of 4, a
// token that is not a token object).
PEPROCESS create_process(const ProcessSpec& spec);

// Ends the process: its exit status becomes `exit_status`, it leaves the process list and its
// threads end (dropping any impersonation). Ending an ended process changes nothing.
void end_process(PEPROCESS process, NTSTATUS exit_status);

// The process's ID.
ULONG_PTR process_id(PEPROCESS process);
// The ID of the process's thread `index`, 0 when it has no such thread (or the process ended).
ULONG_PTR process_thread_id(PEPROCESS process, ULONG index);

// Runs `body` on the process's thread `index` and returns when it has finished; the calling
// thread waits through the scheduler meanwhile, so virtual time and stand-in waits work inside.
// There, PsGetCurrentProcess and PsGetCurrentThreadId report that process and thread, and
// SeCaptureSubjectContext captures its primary token. `body` must return at PASSIVE_LEVEL. False,
// running nothing, when the process has ended, has no such thread, or the thread is already
// running a body.
bool run_in_process(PEPROCESS process, const std::function<void()>& body, ULONG thread_index = 0);

}  // namespace km::control
