// The kernel's record of a process (the body of a process object) and the process list.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "km/process.h"
#include "km/security.h"

struct KPROCESS {
  ~KPROCESS();

  enum class Kind { Idle, System, Host, Created };

  Kind kind = Kind::Created;
  ULONG_PTR process_id = 0;
  bool holds_id = false;  // reserved in the ID table, to be released with the object
  ULONG_PTR parent_process_id = 0;
  ULONG session_id = 0;
  PACCESS_TOKEN token = nullptr;  // the primary token, referenced
  std::u16string image_file_name;
  LARGE_INTEGER create_time{};
  // The PEB, its process parameters and their strings, as one block of user memory; empty for
  // the idle and System processes, which have none.
  std::vector<ULONGLONG> user_memory;
  PPEB peb = nullptr;
  std::atomic<NTSTATUS> exit_status{0};

  // What changes when the process ends or a thread of it runs a body.
  std::mutex mutex;
  bool ended = false;
  struct Thread {
    KTHREAD* thread;  // referenced until the process ends
    bool running;     // running a body (km::control::run_in_process)
  };
  std::vector<Thread> threads;  // only a created process's
};

namespace km {

#pragma GCC visibility push(hidden)

inline constexpr ULONG_PTR kIdleProcessId = 0;
inline constexpr ULONG_PTR kSystemProcessId = 4;

// The calling thread's process: its created process, else the System process for system threads
// and the host process for adopted ones; null while the kernel is stopped.
KPROCESS* current_process();

// At kernel start: the idle, System and host processes. At stop: lists the created processes
// still running into `problems`, then ends every process and empties the list.
void start_processes();
void stop_processes(std::vector<std::string>& problems);

// One process as the process list shows it.
struct ProcessListEntry {
  ULONG_PTR process_id;
  ULONG_PTR parent_process_id;
  ULONG session_id;
  std::u16string image_file_name;
  LARGE_INTEGER create_time;
  KPRIORITY base_priority;
  std::vector<ULONG_PTR> thread_ids;
};

// The running processes in the order they started.
std::vector<ProcessListEntry> running_processes();

// Registers the process routines that drivers find by name only.
void register_process_routines();

#pragma GCC visibility pop

}  // namespace km
