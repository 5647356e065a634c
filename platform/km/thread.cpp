// Threads: system threads made by PsCreateSystemThread, the kernel's own workers, and the
// threads of tests and programs, which the kernel adopts the first time they call it.

#include "km/thread.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

#include "km/bugcheck.h"
#include "km/status.h"
#include "kthread.h"
#include "object_manager.h"

namespace {

// The object type given to every thread record. PsThreadType exports a pointer to
// thread_type_pointer, which in turn points here, so callers get the POBJECT_TYPE* shape the
// export declares.
OBJECT_TYPE thread_type = km::make_object_type<KTHREAD>("Thread");
POBJECT_TYPE thread_type_pointer = &thread_type;

// Process id given to system threads and kernel workers. Adopted host threads take
// user_process_id() instead.
constexpr ULONG_PTR kSystemProcessId = 4;

// Thread ids start at 0x104 and step by 4, so the first record gets 0x104 and the next 0x108. The
// counter is atomic because records can be made on several threads at once.
std::atomic<ULONG_PTR> next_thread_id{0x104};

// Gives an adopted thread's reference back when the thread exits.
struct AdoptedThreadRelease {
  // This runs at the exit of a thread that constructed tls_adopted_release. If end_thread has
  // already cleared the record, it does nothing. Otherwise it retires the record from the
  // scheduler and drops the reference that new_thread_record's object creation gave.
  ~AdoptedThreadRelease() {
    KTHREAD* thread = km::detail::current_thread_record;
    if (thread == nullptr) return;
    km::detail::current_thread_record = nullptr;
    platform::scheduler().retire_current_thread(&thread->Header);
    ObDereferenceObject(thread);
  }
};
// A thread_local with a destructor runs that destructor only on threads where it was constructed.
// adopt_calling_thread forces the construction, so only adopted threads get this exit hook.
thread_local AdoptedThreadRelease tls_adopted_release;

// Guards live_system_threads. That set holds each PsCreateSystemThread thread from its creation
// until end_thread; kernel workers never enter it.
std::mutex live_mutex;
std::set<KTHREAD*> live_system_threads;

// Thrown by PsTerminateSystemThread and caught where the thread began.
struct ThreadExit {
  // Unwinds the start routine's stack back to the try in run_system_thread, carrying the status to
  // record.
  NTSTATUS status;
};

// The header starts as an unsignaled notification object (state 0), so waiters on the thread block
// until it is retired. Affinity covers every processor in the group of the round-robin pick, and
// user_affinity starts as a copy of it.
KTHREAD* new_thread_record(ULONG_PTR process_id, bool system) {
  KTHREAD* thread = km::create_object<KTHREAD>(&thread_type);
  platform::init_waitable(thread->Header, platform::WaitableKind::Notification, 0);
  thread->process_id = process_id;
  thread->thread_id = next_thread_id.fetch_add(4);
  thread->system = system;
  thread->processor = km::next_processor_round_robin();
  thread->affinity = km::all_processors_of_group(km::processor_number(thread->processor).Group);
  thread->user_affinity = thread->affinity;
  return thread;
}

// Returns the symbol name when dladdr finds one. Otherwise it returns the address as the stream
// prints it.
std::string routine_name(const void* routine) {
  Dl_info info{};
  if (dladdr(routine, &info) != 0 && info.dli_sname != nullptr) return info.dli_sname;
  std::ostringstream text;
  text << routine;
  return text.str();
}

// Ends the calling thread's life in the kernel: checks what it still holds, then signals its
// object and leaves the scheduler in one step.
void end_thread(KTHREAD* thread) {
  if (thread->irql != PASSIVE_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "a thread ended above PASSIVE_LEVEL", thread->irql);
  }
  // Kernel workers were never inserted into the set, so they skip the erase.
  if (thread->system && !thread->kernel_worker) {
    std::lock_guard lock(live_mutex);
    live_system_threads.erase(thread);
  }
  // Cleared before retiring, so an AdoptedThreadRelease destructor on this thread later finds
  // nullptr and does not retire or dereference a second time.
  km::detail::current_thread_record = nullptr;
  platform::scheduler().retire_current_thread(&thread->Header);
  ObDereferenceObject(thread);  // the running thread's own reference
}

void run_system_thread(KTHREAD* thread) {
  // Set before the routine runs, so the routine's calls into the kernel find this record.
  km::detail::current_thread_record = thread;
  try {
    thread->start_routine(thread->start_context);
  } catch (const ThreadExit& exit) {
    // A routine that simply returns leaves exit_status as it was at creation.
    thread->exit_status = exit.status;
  }
  end_thread(thread);
}

}  // namespace

namespace km {

namespace detail {

// constinit with initial-exec TLS needs no lazy-init guard, so reading it is cheap. nullptr means
// the thread has no record yet.
constinit thread_local KTHREAD* current_thread_record [[gnu::tls_model("initial-exec")]] = nullptr;

KTHREAD& adopt_calling_thread() {
  // The thread is registered with the scheduler before its record exists. The record then belongs
  // to the user process, not the system one, and is named by its decimal id, for example "host
  // thread 260" for id 0x104.
  platform::scheduler().adopt_current_thread("host thread");
  KTHREAD* thread = new_thread_record(user_process_id(), false);
  thread->name = "host thread " + std::to_string(thread->thread_id);
  current_thread_record = thread;
  (void)&tls_adopted_release;  // constructs the thread-exit hook
  return *thread;
}

}  // namespace detail

// A worker is pinned to one processor: the Mask holds only the bit for that processor's Number, so
// Number 3 gives 0x8. The extra reference keeps the returned pointer valid after the thread drops
// its own at the end.
KTHREAD* start_kernel_worker(std::string name, ULONG processor, void (*body)(void*), void* context) {
  KTHREAD* thread = new_thread_record(kSystemProcessId, true);
  thread->kernel_worker = true;
  thread->name = std::move(name);
  thread->processor = processor;
  thread->affinity.Group = processor_number(processor).Group;
  thread->affinity.Mask = KAFFINITY{1} << processor_number(processor).Number;
  thread->user_affinity = thread->affinity;
  thread->start_routine = body;
  thread->start_context = context;
  ObReferenceObject(thread);  // the caller's
  platform::scheduler().spawn(thread->name, [thread] { run_system_thread(thread); });
  return thread;
}

size_t live_system_thread_count() {
  std::lock_guard lock(live_mutex);
  return live_system_threads.size();
}

std::string describe_live_system_threads() {
  std::lock_guard lock(live_mutex);
  std::string text;
  for (const KTHREAD* thread : live_system_threads) text += "  " + thread->name + "\n";
  return text;
}

}  // namespace km

extern "C" {

POBJECT_TYPE* PsThreadType = &thread_type_pointer;

// The handle always carries SYNCHRONIZE besides what was asked, so it can be waited on. The thread
// joins live_system_threads before it is spawned, so the erase in end_thread always finds it.
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start_routine, PVOID start_context) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "PsCreateSystemThread above PASSIVE_LEVEL", KeGetCurrentIrql());
  }
  if (thread_handle == nullptr || start_routine == nullptr) return STATUS_INVALID_PARAMETER;
  KTHREAD* thread = new_thread_record(kSystemProcessId, true);
  thread->start_routine = start_routine;
  thread->start_context = start_context;
  std::ostringstream name;
  name << "system thread " << std::hex << thread->thread_id << " ("
       << routine_name(reinterpret_cast<void*>(start_routine)) << ")";
  thread->name = name.str();
  *thread_handle = km::insert_handle(thread, desired_access | SYNCHRONIZE);
  if (client_id != nullptr) {
    client_id->UniqueProcess = reinterpret_cast<HANDLE>(thread->process_id);
    client_id->UniqueThread = reinterpret_cast<HANDLE>(thread->thread_id);
  }
  {
    std::lock_guard lock(live_mutex);
    live_system_threads.insert(thread);
  }
  platform::scheduler().spawn(thread->name, [thread] { run_system_thread(thread); });
  return STATUS_SUCCESS;
}

// On a system thread this never returns; it throws to run_system_thread. Any other thread gets
// STATUS_INVALID_PARAMETER.
NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status) {
  if (!km::current_thread().system) return STATUS_INVALID_PARAMETER;
  throw ThreadExit{exit_status};
}

PETHREAD PsGetCurrentThread() { return &km::current_thread(); }

PKTHREAD KeGetCurrentThread() { return &km::current_thread(); }

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(km::current_thread().process_id); }

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(km::current_thread().thread_id); }

HANDLE PsGetThreadId(PETHREAD thread) { return reinterpret_cast<HANDLE>(thread->thread_id); }

HANDLE PsGetThreadProcessId(PETHREAD thread) { return reinterpret_cast<HANDLE>(thread->process_id); }

BOOLEAN PsIsSystemThread(PETHREAD thread) { return thread->system ? TRUE : FALSE; }

// The priority is only stored and reported back; the previous value is returned.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  KPRIORITY previous = thread->priority;
  thread->priority = priority;
  return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

}  // extern "C"
