// The kernel's record of a process (the body of a process object) and the process list.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "km/process.h"
#include "km/security.h"

namespace km {
struct FileObject;
}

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
  // Kernel memory holding the parameters' strings when a test placed them outside user memory.
  std::vector<ULONGLONG> outside_user_memory;
  // The image file, referenced; null for a process without one.
  km::FileObject* image_file = nullptr;
  std::atomic<NTSTATUS> exit_status{0};

  // What changes when the process ends or a thread of it runs a body.
  std::mutex mutex;
  bool ended = false;
  struct Thread {
    KTHREAD* thread;  // referenced until the process ends
    bool running;     // running a body (km::control::run_in_process)
  };
  std::vector<Thread> threads;  // only a created process's
  bool ending = false;          // end_process runs the exit notifications
  // Ranges of user memory that fault when read (km::control::fault_user_memory).
  std::vector<std::pair<ULONG_PTR, SIZE_T>> faulting_ranges;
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

// Runs `body` on a thread of the process and returns when it has finished: on the calling thread
// when it is one of the process's, else on one not running a body, else on a thread made for it.
void run_on_process_thread(KPROCESS& process, const std::function<void()>& body);

// The start-up race hooks (km::control::set_process_list_hook, set_open_process_hook).
void run_process_list_hook();

// Notifications (process_notify.cpp). The creation routines on the calling thread; the exit and
// image-load routines on the caller's thread, which must be one of the process's.
void notify_process_created(KPROCESS& process);
void notify_process_exit(KPROCESS& process);
void notify_image_load(KPROCESS& process, std::u16string_view image_name);
bool has_process_routines();
void register_process_notify_routines();
bool has_image_routines();
// At kernel stop: lists the routines still registered into `problems` and forgets them all.
void stop_process_notifications(std::vector<std::string>& problems);

// User memory (user_memory.cpp): whether [address, address + length) lies in the process's user
// memory.
bool in_user_memory(const KPROCESS& process, ULONG_PTR address, SIZE_T length);

#pragma GCC visibility pop

}  // namespace km
