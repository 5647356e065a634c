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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "km/dispatcher.h"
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
  // The image's file name as the process list shows it (u"svchost.exe"); when empty and
  // image_file is given, the last component of image_file.
  std::u16string image_file_name;
  // The image file, a DOS path in the sandbox (u"C:\\Program Files\\App\\app.exe") or a share's
  // (u"\\\\srv\\share\\x.exe"), made empty when missing; empty for a process without one. Its
  // file object is the one PsReferenceProcessFilePointer and the creation info give, its names
  // the ones ProcessImageFileName and ProcessImageFileNameWin32 answer.
  std::u16string image_file;
  // Loads the image (load_image with the image file's native name, else image_path when not
  // empty) right after the creation routines ran; false leaves that to the test.
  bool load_image_at_creation = true;
  // What the process parameters in its PEB hold. image_path, when empty, is image_file.
  std::u16string image_path;
  std::u16string command_line;
  std::vector<std::u16string> environment;  // "NAME=value" each
  // Where the parameters' strings (image path, command line) point: into user memory as
  // addresses (normalized parameters, Flags bit 0 set), as offsets from the parameters
  // (Flags bit 0 clear), or at kernel memory outside the process's user memory.
  enum class ParameterStrings { Addresses, Offsets, OutsideUserMemory };
  ParameterStrings parameter_strings = ParameterStrings::Addresses;
  // Threads, with IDs the kernel chooses (none for a process without threads, as the process list
  // may show one that is being made or ending); or, when thread_ids is not empty, one thread for each
  // ID given (multiples of 4 not in use).
  ULONG thread_count = 1;
  std::vector<ULONG_PTR> thread_ids;
};

// A new running process, in the process list, with one reference for the caller
// (ObDereferenceObject); nullptr when the spec is refused (an ID taken or not a multiple of 4, a
// token that is not a token object, an image file the sandbox refuses). The creation routines
// run on the calling thread (taken as the creator's) at PASSIVE_LEVEL, each extended one with the
// creation info; then the image load (ProcessSpec::load_image_at_creation).
PEPROCESS create_process(const ProcessSpec& spec);

// Ends the process: its exit status becomes `exit_status`, the exit notifications run on a
// thread of the process (the plain routines with create FALSE, the extended ones with NULL
// info; PsGetCurrentProcess is the process there), then it leaves the process list and its
// threads end (dropping any impersonation). Ending an ended process changes nothing.
void end_process(PEPROCESS process, NTSTATUS exit_status);

// Runs the image-load routines on a thread of the process for an image of that name, passed to
// them as given (native or DOS). False for an ended process.
bool load_image(PEPROCESS process, std::u16string_view image_name);

// Hooks for start-up races, run on the calling thread: `hook` runs right after
// ZwQuerySystemInformation took its snapshot of the process list (before it answers), or right
// after ZwOpenProcess found (or missed) the process, with the ID asked for. A test creates or ends
// processes there. An empty function removes the hook; a kernel start removes both.
void set_process_list_hook(std::function<void()> hook);
void set_open_process_hook(std::function<void(ULONG_PTR process_id)> hook);
// Runs `hook` on each system thread PsCreateSystemThread makes while it is set, before the
// thread's start routine: a test holds a new thread there (a timed wait lets the clock move) to see
// what its creator does before the thread gets going. An empty function removes the hook; a kernel
// start removes it.
void set_system_thread_start_hook(std::function<void()> hook);

// User memory. The PEB's process parameters (nullptr for a process without user memory).
PRTL_USER_PROCESS_PARAMETERS process_parameters(PEPROCESS process);
// Makes reading [address, address + length) of the process's user memory fault: a guarded copy
// (KmCopyFromUser) that touches it returns STATUS_ACCESS_VIOLATION. False when the range is not
// in the process's user memory.
bool fault_user_memory(PEPROCESS process, const void* address, SIZE_T length);

// The process's ID.
ULONG_PTR process_id(PEPROCESS process);
// The ID of the process's thread `index`, 0 when it has no such thread (or the process ended).
ULONG_PTR process_thread_id(PEPROCESS process, ULONG index);

// Marks the process's thread `index` terminating (PsIsThreadTerminating answers TRUE) while the
// process runs on, as a thread that is exiting is seen by others. False when there is no such
// thread.
bool mark_thread_terminating(PEPROCESS process, ULONG index);

// Alerts the process's thread `index` for user mode, as KeAlertThread does: its alertable
// user-mode wait in progress, or else its next one, ends with STATUS_ALERTED without taking its
// objects (a wait whose objects are signalled as it begins takes them and leaves the alert
// pending); kernel-mode waits do not see the alert, and alerts do not add up. A wait for all
// objects sees only an alert made before it began. False when the process has ended or has no
// such thread.
bool alert_thread(PEPROCESS process, ULONG index);

// Runs `body` on the process's thread `index` and returns when it has finished; the calling
// thread waits through the scheduler meanwhile, so virtual time and stand-in waits work inside.
// There, PsGetCurrentProcess and PsGetCurrentThreadId report that process and thread, and
// SeCaptureSubjectContext captures its primary token. `body` must return at PASSIVE_LEVEL. False,
// running nothing, when the process has ended, has no such thread, or the thread is already
// running a body.
bool run_in_process(PEPROCESS process, const std::function<void()>& body, ULONG thread_index = 0);

// Starts `body` on the process's thread `index` as run_in_process runs it, but returns at once: the
// thread is free again, and then `finished` (an event the caller initialized, which must outlive the
// body) is set, as the body ends; a thread waiting for the event runs again before the clock can
// move. False, starting nothing, where run_in_process would be.
bool start_in_process(PEPROCESS process, std::function<void()> body, PKEVENT finished, ULONG thread_index = 0);

// Adds a thread to the running process, as the process makes one for work of its own (a
// connection, say), with an ID the kernel chooses: answers its index for the calls above. Nullopt
// for an ended process.
std::optional<ULONG> add_process_thread(PEPROCESS process);

}  // namespace km::control
