// Threads: system threads made by PsCreateSystemThread, the kernel's own workers, and the
// threads of tests and programs, which the kernel adopts the first time they call it.

#include "km/thread.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "km/bugcheck.h"
#include "km/control/process.h"
#include "km/status.h"
#include "kprocess.h"
#include "kthread.h"
#include "kernel/object_manager.h"

namespace {

// Every thread record made in this file is created with this type, and PsThreadType leads to it,
// so a handle lookup against *PsThreadType accepts these records.
OBJECT_TYPE thread_type = km::make_object_type<KTHREAD>("Thread");
// PsThreadType is a pointer to a POBJECT_TYPE, so it needs this variable to point at rather than
// the type itself.
POBJECT_TYPE thread_type_pointer = &thread_type;

// The first ID handed out at each kernel start, well above the System process's.
constexpr ULONG_PTR kFirstClientId = 0x104;

// This table and the next are never destroyed: adopted threads leave them from their thread-exit
// hooks, which may run while the process runs its exit handlers.
struct ClientIds {
  std::mutex mutex;
  std::set<ULONG_PTR> in_use;
  // This is the next ID to try. allocate_client_id skips any that are in use and steps by 4, so
  // every allocated ID stays a multiple of 4.
  ULONG_PTR next = kFirstClientId;
};

// The function-local static is initialized once, on first use, even if several threads arrive
// together. The object is reached through a pointer that is never deleted, so no destructor runs
// for it at exit.
ClientIds& client_ids() {
  static ClientIds* ids = new ClientIds;
  return *ids;
}

// Threads that run: system threads, the kernel's own and adopted threads.
struct LiveThreads {
  std::mutex mutex;
  std::set<KTHREAD*> threads;
};

LiveThreads& live() {
  static LiveThreads* threads = new LiveThreads;
  return *threads;
}

// Each path that starts or adopts a thread calls this before the thread's body runs, so lookups by
// ID can find the thread while it runs. Only leave_kernel removes it again.
void add_live_thread(KTHREAD* thread) {
  std::lock_guard lock(live().mutex);
  live().threads.insert(thread);
}

// This runs on the ending thread's own record after its body has finished. Any of the three
// conditions stops the kernel with the matching bug check and the offending value.
void check_thread_end(const KTHREAD& thread) {
  if (thread.irql != PASSIVE_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "a thread ended above PASSIVE_LEVEL", thread.irql);
  }
  if (thread.critical_regions != 0 || thread.guarded_regions != 0) {
    km::bugcheck(KERNEL_APC_PENDING_DURING_EXIT, "a thread ended inside a critical or guarded region",
                 static_cast<ULONG_PTR>(thread.critical_regions), static_cast<ULONG_PTR>(thread.guarded_regions));
  }
  if (thread.attached_process != nullptr) {
    km::bugcheck(INVALID_PROCESS_ATTACH_ATTEMPT, "a thread ended attached to another process",
                 reinterpret_cast<ULONG_PTR>(thread.attached_process));
  }
}

// Ends the calling thread's life in the kernel: drops what it still holds, then signals its
// object and leaves the scheduler in one step.
void leave_kernel(KTHREAD* thread) {
  // Impersonation and APCs are given up while the record is still current and still listed.
  km::end_impersonation(*thread);
  km::run_down_apcs_at_exit(*thread);
  {
    // The record is erased under the lock before the running thread's reference is dropped. This
    // is what lets reference_live_thread take a reference to any record it finds in the set.
    std::lock_guard lock(live().mutex);
    live().threads.erase(thread);
  }
  // Clearing the record makes release_adopted_thread a no-op afterwards, so a thread whose
  // body-end hook and thread-exit hook both fire leaves only once.
  km::detail::current_thread_record = nullptr;
  platform::scheduler().retire_current_thread(&thread->Header);
  ObDereferenceObject(thread);  // the running thread's own reference
}

// Gives an adopted thread's reference back when the thread exits, or when the body of a
// scheduler worker that adopted itself after its own thread left ends.
void release_adopted_thread() {
  // Both the thread_local destructor and the scheduler's body-end hook call this. Whichever runs
  // first leaves the kernel, and the other finds nullptr.
  KTHREAD* thread = km::detail::current_thread_record;
  if (thread != nullptr) leave_kernel(thread);
}

struct AdoptedThreadRelease {
  ~AdoptedThreadRelease() { release_adopted_thread(); }
};
// Its destructor runs when the thread exits, but only on threads where it was constructed.
// adopt_calling_thread forces that by taking its address.
thread_local AdoptedThreadRelease tls_adopted_release;

// Thrown by PsTerminateSystemThread and caught where the thread began.
struct ThreadExit {
  // run_system_thread copies this into the record's exit_status.
  NTSTATUS status;
};

// Each record starts with its own object and both events unsignaled as notification waitables. It
// sits on a round-robin processor with affinity for all processors of that processor's group.
// Callers then fill in the name, the routine and what else they need.
KTHREAD* new_thread_record(bool system, ULONG_PTR thread_id) {
  KTHREAD* thread = km::create_object<KTHREAD>(&thread_type);
  platform::init_waitable(thread->Header, platform::WaitableKind::Notification, 0);
  thread->thread_id = thread_id;
  thread->system = system;
  thread->processor = km::next_processor_round_robin();
  thread->affinity = km::all_processors_of_group(km::processor_number(thread->processor).Group);
  thread->user_affinity = thread->affinity;
  InitializeListHead(&thread->apc_queue);
  platform::init_waitable(thread->apc_event, platform::WaitableKind::Notification, 0);
  platform::init_waitable(thread->alert_event, platform::WaitableKind::Notification, 0);
  return thread;
}

// dladdr gives a name only for symbols it can resolve. Otherwise the routine's address is printed
// as the stream formats a pointer.
std::string routine_name(const void* routine) {
  Dl_info info{};
  if (dladdr(routine, &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
  std::ostringstream text;
  text << routine;
  return text.str();
}

// km::control::set_system_thread_start_hook's hook.
std::mutex start_hook_mutex;
// PsCreateSystemThread copies this when the thread is created. A later
// set_system_thread_start_hook therefore affects only threads created after it.
std::function<void()> start_hook;

std::function<void()> current_start_hook() {
  std::lock_guard lock(start_hook_mutex);
  return start_hook;
}

// `hook`, when set, runs before the start routine.
void run_system_thread(KTHREAD* thread, const std::function<void()>& hook = {}) {
  // The record is set before the hook runs, so both the hook and the start routine see this thread
  // as current.
  km::detail::current_thread_record = thread;
  // PsTerminateSystemThread throws ThreadExit from inside the routine. Catching it here unwinds
  // the routine's frames and lets the end checks run on both ways out. When the routine simply
  // returns, exit_status keeps whatever the record already held.
  try {
    if (hook) hook();
    thread->start_routine(thread->start_context);
  } catch (const ThreadExit& exit) {
    thread->exit_status = exit.status;
  }
  check_thread_end(*thread);
  leave_kernel(thread);
}

}  // namespace

// The ID goes back to the pool so allocate_client_id or reserve_client_id can hand it out again.
// The process reference dropped here is the one new_process_thread took.
KTHREAD::~KTHREAD() {
  km::release_client_id(thread_id);
  if (process != nullptr) ObDereferenceObject(process);
}

namespace km {

namespace detail {

// The initial-exec model gives each access a fixed offset, with no lookup call. The value is
// nullptr on threads the kernel has not adopted and after leave_kernel.
constinit thread_local KTHREAD* current_thread_record [[gnu::tls_model("initial-exec")]] = nullptr;

// The scheduler learns of the thread before the record is made. The record is non-system and
// reports user_process_id() as its process. Its reference is given back by whichever of the two
// release hooks runs first.
KTHREAD& adopt_calling_thread() {
  platform::scheduler().adopt_current_thread("host thread");
  KTHREAD* thread = new_thread_record(false, allocate_client_id());
  thread->name = "host thread " + std::to_string(thread->thread_id);
  current_thread_record = thread;
  add_live_thread(thread);
  (void)&tls_adopted_release;  // constructs the thread-exit hook
  platform::scheduler().add_body_end_hook(&release_adopted_thread);
  return *thread;
}

}  // namespace detail

// The thread is pinned to one processor. For example, a processor whose Number within its group is
// 3 gets Mask 1 << 3 = 0x8. Being both system and kernel_worker, it is left out of
// live_system_thread_count and describe_live_system_threads. It gets no start hook.
KTHREAD* start_kernel_worker(std::string name, ULONG processor, void (*body)(void*), void* context) {
  KTHREAD* thread = new_thread_record(true, allocate_client_id());
  thread->kernel_worker = true;
  thread->name = std::move(name);
  thread->processor = processor;
  thread->affinity.Group = processor_number(processor).Group;
  thread->affinity.Mask = KAFFINITY{1} << processor_number(processor).Number;
  thread->user_affinity = thread->affinity;
  thread->start_routine = body;
  thread->start_context = context;
  // One reference belongs to the caller. The one the record was created with is the running
  // thread's, which leave_kernel drops.
  ObReferenceObject(thread);  // the caller's
  add_live_thread(thread);
  platform::scheduler().spawn(thread->name, [thread] { run_system_thread(thread); });
  return thread;
}

// The caller chooses the ID, so none is allocated here. The record is neither listed as live nor
// started; start_as_thread runs it.
KTHREAD* new_process_thread(KPROCESS* process, ULONG_PTR thread_id) {
  KTHREAD* thread = new_thread_record(false, thread_id);
  ObReferenceObject(process);
  // process must be set before the name is built, because process_id_of reads it.
  thread->process = process;
  thread->name = "process " + std::to_string(process_id_of(*thread)) + " thread " + std::to_string(thread_id);
  return thread;
}

// The thread and `finished` are captured by reference, so both must outlive the spawned thread.
// Unlike system threads, the record is not added to the live set and keeps its reference. `after`
// runs once the record is no longer current. `finished` is signaled instead of the record's own
// header.
void start_as_thread(KTHREAD& thread, std::function<void()> body, std::function<void()> after,
                     platform::Waitable& finished) {
  platform::scheduler().spawn(thread.name, [&thread, body = std::move(body), after = std::move(after), &finished] {
    detail::current_thread_record = &thread;
    enter_body(thread);
    body();
    check_thread_end(thread);
    leave_body(thread);
    detail::current_thread_record = nullptr;
    if (after) after();
    platform::scheduler().retire_current_thread(&finished);
  });
}

void run_as_thread(KTHREAD& thread, const std::function<void()>& body) {
  current_thread();  // the caller waits through the scheduler, so it must be known to it
  // `finished` lives on this stack, which is sound only because the wait below returns after the
  // spawned thread has signaled it.
  platform::Waitable finished;
  platform::init_waitable(finished, platform::WaitableKind::Notification, 0);
  // The lambda keeps a reference to `body`, which stays valid because this call does not return
  // before the thread ends.
  start_as_thread(thread, [&body] { body(); }, {}, finished);
  platform::Waitable* const objects[] = {&finished};
  platform::scheduler().wait(objects, platform::WaitType::All, platform::Timeout::infinite(), "run_in_process");
}

// Only threads from PsCreateSystemThread are counted: they are the only records both system and
// not kernel_worker.
size_t live_system_thread_count() {
  std::lock_guard lock(live().mutex);
  size_t count = 0;
  for (const KTHREAD* thread : live().threads) count += thread->system && !thread->kernel_worker ? 1 : 0;
  return count;
}

std::string describe_live_system_threads() {
  std::lock_guard lock(live().mutex);
  std::string text;
  for (const KTHREAD* thread : live().threads) {
    if (thread->system && !thread->kernel_worker) text += "  " + thread->name + "\n";
  }
  return text;
}

// The IDs are collected under the lock and sorted after it is released, so the lock is held only
// for the copy.
std::vector<ULONG_PTR> running_thread_ids(bool system) {
  std::vector<ULONG_PTR> ids;
  {
    std::lock_guard lock(live().mutex);
    for (const KTHREAD* thread : live().threads) {
      if (thread->system == system) ids.push_back(thread->thread_id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The scan is linear. The reference is taken while the lock is held. Since leave_kernel erases a
// record under this lock before dropping its reference, a record found here cannot be freed in
// between.
KTHREAD* reference_live_thread(ULONG_PTR thread_id) {
  std::lock_guard lock(live().mutex);
  for (KTHREAD* thread : live().threads) {
    if (thread->thread_id == thread_id) {
      ObReferenceObject(thread);
      return thread;
    }
  }
  return nullptr;
}

// The owning process wins. Otherwise system threads report kSystemProcessId and the rest, adopted
// threads, report user_process_id().
ULONG_PTR process_id_of(const KTHREAD& thread) {
  if (thread.process != nullptr) return thread.process->process_id;
  return thread.system ? kSystemProcessId : user_process_id();
}

// For example, with next at 0x104 and both 0x104 and 0x108 already reserved, the loop moves to
// 0x10C, which is returned, and next becomes 0x110.
ULONG_PTR allocate_client_id() {
  ClientIds& ids = client_ids();
  std::lock_guard lock(ids.mutex);
  while (ids.in_use.contains(ids.next)) ids.next += 4;
  const ULONG_PTR id = ids.next;
  ids.next += 4;
  ids.in_use.insert(id);
  return id;
}

// Only nonzero multiples of 4 not already in use are accepted. next is not moved, because
// allocate_client_id skips reserved IDs on its own.
bool reserve_client_id(ULONG_PTR id) {
  if (id == 0 || id % 4 != 0) return false;
  ClientIds& ids = client_ids();
  std::lock_guard lock(ids.mutex);
  return ids.in_use.insert(id).second;
}

// Releasing an ID that is not in use changes nothing.
void release_client_id(ULONG_PTR id) {
  ClientIds& ids = client_ids();
  std::lock_guard lock(ids.mutex);
  ids.in_use.erase(id);
}

// Only the counter restarts. IDs still held stay in in_use and are skipped by the next
// allocations.
void restart_client_ids() {
  ClientIds& ids = client_ids();
  std::lock_guard lock(ids.mutex);
  ids.next = kFirstClientId;
}

}  // namespace km

namespace km::control {

// An empty function clears the hook.
void set_system_thread_start_hook(std::function<void()> hook) {
  std::lock_guard lock(start_hook_mutex);
  start_hook = std::move(hook);
}

}  // namespace km::control

extern "C" {

POBJECT_TYPE* PsThreadType = &thread_type_pointer;

// The object attributes and the process handle are ignored. SYNCHRONIZE is always added to the
// handle's access, so the handle can be waited on. The name comes out like "system thread 10c
// (routine)". The thread is listed as live before it is spawned, so it can be found from its first
// instruction.
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start_routine, PVOID start_context) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "PsCreateSystemThread above PASSIVE_LEVEL", KeGetCurrentIrql());
  }
  if (thread_handle == nullptr || start_routine == nullptr) return STATUS_INVALID_PARAMETER;
  KTHREAD* thread = new_thread_record(true, km::allocate_client_id());
  thread->start_routine = start_routine;
  thread->start_context = start_context;
  std::ostringstream name;
  name << "system thread " << std::hex << thread->thread_id << " ("
       << routine_name(reinterpret_cast<void*>(start_routine)) << ")";
  thread->name = name.str();
  *thread_handle = km::insert_handle(thread, desired_access | SYNCHRONIZE);
  if (client_id != nullptr) {
    client_id->UniqueProcess = reinterpret_cast<HANDLE>(km::process_id_of(*thread));
    client_id->UniqueThread = reinterpret_cast<HANDLE>(thread->thread_id);
  }
  add_live_thread(thread);
  platform::scheduler().spawn(thread->name,
                              [thread, hook = current_start_hook()] { run_system_thread(thread, hook); });
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status) {
  if (!km::current_thread().system) return STATUS_INVALID_PARAMETER;
  // This never returns on a system thread: run_system_thread catches the exception where the
  // thread began. Any other thread gets STATUS_INVALID_PARAMETER back.
  throw ThreadExit{exit_status};
}

PETHREAD PsGetCurrentThread() { return &km::current_thread(); }

PKTHREAD KeGetCurrentThread() { return &km::current_thread(); }

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(km::process_id_of(km::current_thread())); }

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(km::current_thread().thread_id); }

HANDLE PsGetThreadId(PETHREAD thread) { return reinterpret_cast<HANDLE>(thread->thread_id); }

HANDLE PsGetThreadProcessId(PETHREAD thread) { return reinterpret_cast<HANDLE>(km::process_id_of(*thread)); }

BOOLEAN PsIsThreadTerminating(PETHREAD thread) {
  // Either flag being set is enough for TRUE.
  return thread->terminating.load() || thread->marked_terminating.load() ? TRUE : FALSE;
}

BOOLEAN PsIsSystemThread(PETHREAD thread) { return thread->system ? TRUE : FALSE; }

// The value is stored as given, with no range check, and the old value is returned.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  KPRIORITY previous = thread->priority;
  thread->priority = priority;
  return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

}  // extern "C"
