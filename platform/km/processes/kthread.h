// The kernel's record of a thread (the body of a thread object) and of the virtual processors.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/security.h"
#include "km/thread.h"

struct KTHREAD {
  ~KTHREAD();

  DISPATCHER_HEADER Header;  // signalled when the thread ends; waits take the object's address
  ULONG_PTR thread_id = 0;
  // The created process the thread belongs to, referenced (km::control::create_process); null for
  // system threads (the System process's) and adopted threads (the host process's).
  KPROCESS* process = nullptr;
  bool system = false;         // created by PsCreateSystemThread, or one of the kernel's own
  bool kernel_worker = false;  // the kernel's own (DPC threads): never reported as left running
  std::string name;
  KIRQL irql = PASSIVE_LEVEL;
  ULONG processor = 0;           // index of the current processor
  bool holds_processor = false;  // at DISPATCH_LEVEL or above
  GROUP_AFFINITY affinity{};
  GROUP_AFFINITY user_affinity{};
  LONG spin_locks_held = 0;
  KPRIORITY priority = 8;
  PKSTART_ROUTINE start_routine = nullptr;
  PVOID start_context = nullptr;
  NTSTATUS exit_status = 0;
  // The process the thread is attached to (KeStackAttachProcess), which PsGetCurrentProcess
  // reports and whose user memory the thread reads; null when not attached. Only the thread
  // itself changes it.
  KPROCESS* attached_process = nullptr;
  // Critical and guarded regions entered and not yet left (km/critical_region.h): kernel APCs
  // are held off while critical_regions (normal ones) or guarded_regions (all) is not 0.
  LONG critical_regions = 0;
  LONG guarded_regions = 0;
  // The token the thread impersonates, referenced, and how; under the impersonation lock
  // (impersonation.cpp), since any thread may ask another's.
  PACCESS_TOKEN impersonation_token = nullptr;
  SECURITY_IMPERSONATION_LEVEL impersonation_level = SecurityAnonymous;
  BOOLEAN copy_on_open = FALSE;
  BOOLEAN effective_only = FALSE;
  // Kernel APCs queued to the thread (apc.cpp), linked through their ApcListEntry, and what
  // decides their fate; under apc_mutex. apc_pending says the queue is not empty, for the IRQL
  // fast path to test without the lock; apc_event is set while it is, or while the thread is
  // terminating, to wake an alertable wait.
  std::mutex apc_mutex;
  LIST_ENTRY apc_queue{};
  std::atomic<bool> apc_pending{false};
  DISPATCHER_HEADER apc_event{};
  bool apc_refused = false;              // the thread is exiting: insertions fail
  bool running_body = false;             // a process thread running a body (run_as_thread)
  std::atomic<bool> terminating{false};  // its process is ending: alertable waits end alerted
  // A test marked the thread terminating (km::control::mark_thread_terminating): only
  // PsIsThreadTerminating sees it, so the thread keeps running bodies and taking APCs.
  std::atomic<bool> marked_terminating{false};
  // Alerted for user mode (km::control::alert_thread) and not yet taken by an alertable user-mode
  // wait; under apc_mutex, alert_event set exactly while it is, to wake such a wait.
  bool user_alerted = false;
  DISPATCHER_HEADER alert_event{};
};

namespace km {

// Everything here serves the kernel's own files alone: hidden, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace detail {
// The calling thread's record once the kernel has seen the thread. Initial-exec: the library is
// loaded with the program (or with a driver that needs it, from the static TLS reserve), so
// reaching the record is one load from the thread pointer rather than a call into the loader.
extern constinit thread_local KTHREAD* current_thread_record [[gnu::tls_model("initial-exec")]];

// Adopts the calling thread as a thread of the host's user process.
KTHREAD& adopt_calling_thread();
}  // namespace detail

// The calling thread's record; a thread the kernel has not seen yet (a test's or a program's
// own thread) is adopted as a thread of the host's user process.
inline KTHREAD& current_thread() {
  KTHREAD* thread = detail::current_thread_record;
  return thread != nullptr ? *thread : detail::adopt_calling_thread();
}

// require_irql_at_most inline, for the per-packet routines: the thread's IRQL is one load away,
// and the routine with its bug check is called only when the rule is broken.
inline void check_irql_at_most(KIRQL limit, const char* what) {
  if (current_thread().irql > limit) [[unlikely]] require_irql_at_most(limit, what);
}

// Creates a thread of the kernel's own that runs `body`; returns the thread object with one
// reference for the caller.
KTHREAD* start_kernel_worker(std::string name, ULONG processor, void (*body)(void*), void* context);

// A thread record with one reference for the caller, not running: a thread of a created process.
// `thread_id` is one reserved with reserve_client_id.
KTHREAD* new_process_thread(KPROCESS* process, ULONG_PTR thread_id);
// Starts `body` on a new scheduler-known thread that acts as `thread` and returns at once; once the
// body has finished and left the thread, `after` (when given) runs on it, then `finished` is set as
// the thread retires, so a thread waiting for it runs again before the clock can move.
void start_as_thread(KTHREAD& thread, std::function<void()> body, std::function<void()> after,
                     platform::Waitable& finished);
// Runs `body` on a new scheduler-known thread that acts as `thread`, and returns once it has
// finished; the caller waits through the scheduler meanwhile.
void run_as_thread(KTHREAD& thread, const std::function<void()>& body);

// System threads created through PsCreateSystemThread that have not ended.
size_t live_system_thread_count();
std::string describe_live_system_threads();
// The IDs of the running system threads (the kernel's own included) or, with `system` false, of
// the running adopted threads, in increasing order.
std::vector<ULONG_PTR> running_thread_ids(bool system);

// The process the thread belongs to, by ID.
ULONG_PTR process_id_of(const KTHREAD& thread);

// The running system or adopted thread with that ID, referenced; null when there is none.
KTHREAD* reference_live_thread(ULONG_PTR thread_id);

// Process and thread IDs: multiples of 4 from one table, as on Windows, so no process has the ID
// of a live thread. IDs are handed out from the start again at each kernel start, skipping those
// still in use.
ULONG_PTR allocate_client_id();
// False when the ID is 0, not a multiple of 4 or in use.
bool reserve_client_id(ULONG_PTR id);
void release_client_id(ULONG_PTR id);
void restart_client_ids();

// The thread's exit as its APCs see it (apc.cpp): new insertions fail, and each APC still queued
// is run down. Returns how many were.
size_t run_down_apcs_at_exit(KTHREAD& thread);
// Runs down the APCs queued to a thread that lives on (the test's own thread at kernel stop);
// returns how many were.
size_t run_down_queued_apcs(KTHREAD& thread);
// Marks a thread of an ending process terminating: alertable waits end with STATUS_ALERTED, and
// a thread not running a body exits at once (its APCs are run down).
void terminate_thread(KTHREAD& thread);
// Alerts the thread for user mode (wait.cpp): its alertable user-mode wait in progress, or its
// next one, ends with STATUS_ALERTED.
void alert_thread(KTHREAD& thread);
// Kernel mutexes as the waits see them (mutex.cpp): a mutex its owner waits for is available to
// it; a wait satisfied by a mutex makes the thread its owner, or counts once more for the owner
// (nothing for other objects).
bool owns_mutex(DISPATCHER_HEADER& header, const KTHREAD& thread);
void note_satisfied(DISPATCHER_HEADER& header, KTHREAD& thread);
// A process thread starts or ends running a body; ending one while terminating is its exit.
void enter_body(KTHREAD& thread);
void leave_body(KTHREAD& thread);

// Ends the thread's impersonation, dropping the token (impersonation.cpp); false when it did not
// impersonate.
bool end_impersonation(KTHREAD& thread);

// --- virtual processors
struct ProcessorLayout {
  ULONG total = 0;
  USHORT groups = 0;
  UCHAR per_group[16] = {};
};
void configure_processors(const UCHAR* per_group, USHORT groups);
const ProcessorLayout& processor_layout();
ULONG processor_index(USHORT group, UCHAR number);
PROCESSOR_NUMBER processor_number(ULONG index);
// Takes a processor the thread may run on, exclusively; parks while all of them are held.
void claim_processor(KTHREAD& thread);
void release_processor(KTHREAD& thread);
// `thread`, the calling thread, below DISPATCH_LEVEL, bound to processor `index` of group 0 (one the
// caller knows exists) until unpin_thread gives it back the affinity it had: what
// KeSetSystemAffinityThreadEx and KeRevertToUserAffinityThreadEx do for a single processor, as
// plain stores to the thread's record.
GROUP_AFFINITY pin_thread(KTHREAD& thread, ULONG index);
void unpin_thread(KTHREAD& thread, const GROUP_AFFINITY& previous);

// IRQL changes of `thread`, the calling thread, with their checks: what KfRaiseIrql and
// KfLowerIrql do once they know the thread. Inline, so that the spin locks' raise and lower cost
// no more than the processor's claim and release.
inline void change_irql(KTHREAD& thread, KIRQL new_irql) {
  const KIRQL old_irql = thread.irql;
  if (old_irql < DISPATCH_LEVEL && new_irql >= DISPATCH_LEVEL) claim_processor(thread);
  if (old_irql >= DISPATCH_LEVEL && new_irql < DISPATCH_LEVEL) {
    if (thread.spin_locks_held > 0) {
      bugcheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL lowered below DISPATCH_LEVEL while a spin lock is held",
               thread.spin_locks_held, new_irql);
    }
    release_processor(thread);
  }
  thread.irql = new_irql;
}

inline KIRQL raise_irql(KTHREAD& thread, KIRQL new_irql) {
  const KIRQL old_irql = thread.irql;
  if (new_irql < old_irql) {
    bugcheck(IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql to a lower IRQL", old_irql, new_irql);
  }
  change_irql(thread, new_irql);
  return old_irql;
}

// Runs the kernel APCs queued to `thread`, the calling thread, when it is at PASSIVE_LEVEL: each
// kernel routine at APC_LEVEL, then its normal routine, if it leaves one, at PASSIVE_LEVEL.
void deliver_apcs(KTHREAD& thread);

inline void lower_irql(KTHREAD& thread, KIRQL new_irql) {
  if (new_irql > thread.irql) {
    bugcheck(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to a higher IRQL", thread.irql, new_irql);
  }
  change_irql(thread, new_irql);
  if (new_irql == PASSIVE_LEVEL && thread.apc_pending.load(std::memory_order_relaxed)) deliver_apcs(thread);
}

// Gives an unbound thread its starting processor.
ULONG next_processor_round_robin();
GROUP_AFFINITY all_processors_of_group(USHORT group);

ULONG_PTR user_process_id();

#pragma GCC visibility pop

}  // namespace km
