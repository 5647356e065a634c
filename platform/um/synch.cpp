/*
 * Implements Win32 events, waits, sleeps, critical sections and threads on top of the platform
 * scheduler, so every wait and timeout follows its virtual clock. Events and threads are
 * SyncObjects held in one handle table: a wait looks up each handle, calls before_wait on each
 * object, and hands their Waitables to the scheduler through killable_wait. Threads started by
 * _beginthreadex are adopted by the scheduler and record their object in tls_thread. This lets
 * TerminateThread set a kill Waitable or wake a parked critical-section wait, after which the
 * target calls stop_for_good at its next wait or enter_stand_in_call. The um::control functions
 * let tests read recorded priorities and make a chosen thread start fail.
 */
#include "um/synch.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "service_manager.h"
#include "sync_objects.h"
#include "um/control/threads.h"
#include "um/last_error.h"
#include "um/module.h"
#include "um/winsvc.h"

namespace um {
namespace {

// Adds nothing to SyncObject; the distinct type makes find_sync_object<EventObject> refuse thread
// handles in SetEvent and ResetEvent.
struct EventObject : SyncObject {};

// The mutex guards ended, exit_code and priority; terminated is atomic because the park predicate
// and terminated() read it without that lock.
struct ThreadObject : SyncObject {
  std::mutex mutex;
  bool ended = false;
  std::atomic<bool> terminated{false};
  // Stays STILL_ACTIVE until the routine returns or TerminateThread stores its code.
  DWORD exit_code = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  // Written by the new thread before the handshake's known flag and read by the creator after it.
  DWORD thread_id = 0;
  // Set by TerminateThread: every wait of the thread includes it.
  platform::Waitable kill{};
  // The critical section the thread parks on, for TerminateThread to wake it.
  std::atomic<const void*> parked_on{nullptr};
};

// The thread object of the calling thread when _beginthreadex started it.
thread_local ThreadObject* tls_thread = nullptr;

// Threads not started by _beginthreadex have no object here, so they count as never terminated.
bool terminated(ThreadObject* thread) {
  return thread != nullptr && thread->terminated.load();
}

// A terminated thread leaves the scheduler and blocks for good, running nothing of the program's
// again: it cannot be unwound safely, as on Windows.
[[noreturn]] void stop_for_good() {
  platform::scheduler().retire_current_thread();
  // Both objects are heap-allocated and never freed, so exit-time destruction cannot tear them
  // down under a thread blocked on them; the loop absorbs spurious wakeups.
  static std::mutex* const mutex = new std::mutex;
  static std::condition_variable* const never = new std::condition_variable;
  std::unique_lock lock(*mutex);
  for (;;) never->wait(lock);
}

struct Priorities {
  std::mutex mutex;
  // Every successful SetThreadPriority appends to the list of its thread ID, so tests see the full
  // history, not only the last value.
  std::map<DWORD, std::vector<int>> by_thread;
};
Priorities& priorities() {
  static Priorities* const all = new Priorities;
  return *all;
}

// INFINITE and 0 map to an endless wait and a poll; any other value becomes an absolute deadline
// on the interrupt clock, e.g. 500 at time T waits until T plus 500 ms.
platform::Timeout timeout_of(DWORD milliseconds) {
  if (milliseconds == INFINITE) return platform::Timeout::infinite();
  if (milliseconds == 0) return platform::Timeout::poll();
  return platform::Timeout::at(platform::scheduler().interrupt_time() + platform::milliseconds(milliseconds));
}

// A stand-in wait that a termination of the calling thread ends for good.
int killable_wait(std::vector<platform::Waitable*> objects, platform::WaitType type, DWORD milliseconds,
                  const char* what) {
  // Because kill_index is the original size, an appended kill Waitable gets exactly that index; an
  // All wait gets none, since it would then also need the kill.
  const size_t kill_index = objects.size();
  if (tls_thread != nullptr && type == platform::WaitType::Any) objects.push_back(&tls_thread->kill);
  const int result = platform::scheduler().wait(objects, type, timeout_of(milliseconds), what);
  // Checking against kWaitTimedOut keeps a timeout from ever being read as the kill firing.
  if (static_cast<size_t>(result) == kill_index && result != platform::kWaitTimedOut) stop_for_good();
  // Also catches a termination that happened while an All wait or a wait that ended for another
  // reason was in progress.
  if (terminated(tls_thread)) stop_for_good();
  return result;
}

}  // namespace

HandleTable<std::shared_ptr<SyncObject>>& sync_objects() {
  // Never freed, so handles stay valid for threads still running at exit.
  static auto* const table = new HandleTable<std::shared_ptr<SyncObject>>;
  return *table;
}

ULONG_PTR insert_sync_object(std::shared_ptr<SyncObject> object) { return sync_objects().insert(std::move(object)); }

bool close_sync_object(HANDLE handle) {
  // True only when the handle was in the table; a wait already holding the shared object keeps it
  // alive after removal.
  return sync_objects().remove(reinterpret_cast<ULONG_PTR>(handle)).has_value();
}

void enter_stand_in_call() {
  // Threads the scheduler does not know, such as the test's main thread, are adopted on their
  // first call so they can wait.
  if (!platform::scheduler().current_thread_known()) platform::scheduler().adopt_current_thread("um thread");
  if (terminated(tls_thread)) stop_for_good();
}

// The thread starts still to go before the one that fails (0: none fails).
std::atomic<unsigned> failing_thread_start{0};

bool take_thread_start_failure() {
  unsigned left = failing_thread_start.load();
  // The compare-exchange loop decrements unless the value is 0, retrying when another thread
  // changed it. With fail_thread_start(2), the first start takes 2 and returns false, the second
  // takes 1 and returns true, and later ones see 0.
  while (left != 0 && !failing_thread_start.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

}  // namespace um

namespace um::control {

std::vector<int> priorities_set(DWORD thread_id) {
  std::lock_guard lock(um::priorities().mutex);
  auto found = um::priorities().by_thread.find(thread_id);
  // Returns a copy taken under the lock, empty for an ID that never had a priority set.
  return found == um::priorities().by_thread.end() ? std::vector<int>{} : found->second;
}

void forget_priorities() {
  std::lock_guard lock(um::priorities().mutex);
  um::priorities().by_thread.clear();
}

// nth counts from the next start; 0 turns failures off.
void fail_thread_start(unsigned nth) { um::failing_thread_start.store(nth); }

void forget_message_queue() { um::forget_message_queue(); }

}  // namespace um::control

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES /*security*/, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  um::enter_stand_in_call();
  // Named events are refused with ERROR_NOT_SUPPORTED.
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto event = std::make_shared<um::EventObject>();
  // Manual reset maps to a Notification waitable, which stays signalled for every wait, and auto
  // reset to a Synchronization one, which one wait consumes, as EventTest shows.
  platform::init_waitable(event->waitable,
                          manual_reset ? platform::WaitableKind::Notification : platform::WaitableKind::Synchronization,
                          initial_state ? 1 : 0);
  return reinterpret_cast<HANDLE>(um::insert_sync_object(std::move(event)));
}

BOOL SetEvent(HANDLE event) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::EventObject> object = um::find_sync_object<um::EventObject>(event);
  if (!object) return FALSE;
  // Setting an already signalled auto-reset event still leaves a single signal.
  platform::scheduler().set(object->waitable);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::EventObject> object = um::find_sync_object<um::EventObject>(event);
  if (!object) return FALSE;
  platform::scheduler().reset(object->waitable);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // A single handle is an Any wait, so a result is always WAIT_OBJECT_0, WAIT_TIMEOUT or
  // WAIT_FAILED.
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  um::enter_stand_in_call();
  // A null array or a count of 0 or more than MAXIMUM_WAIT_OBJECTS fails before any handle is
  // looked up.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    um::fail_with(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Holding the shared objects keeps their Waitables alive through the wait even if a handle is
  // closed meanwhile.
  std::vector<std::shared_ptr<um::SyncObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<um::SyncObject> object = um::find_sync_object<um::SyncObject>(handles[i]);
    // find_sync_object has set ERROR_INVALID_HANDLE; nothing has been waited on yet, because every
    // handle is resolved before any before_wait.
    if (!object) return WAIT_FAILED;
    objects.push_back(std::move(object));
  }
  for (const auto& object : objects) object->before_wait();
  std::vector<platform::Waitable*> waitables;
  for (const auto& object : objects) waitables.push_back(&object->waitable);
  const int result = um::killable_wait(std::move(waitables),
                                       wait_all ? platform::WaitType::All : platform::WaitType::Any, milliseconds,
                                       "WaitForMultipleObjects");
  // The scheduler's index maps straight to WAIT_OBJECT_0 plus that index.
  return result == platform::kWaitTimedOut ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(result);
}

// A non-alertable wait is a plain WaitForSingleObject; an alertable one loops, running due service
// notices before each wait slice.
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  if (!alertable) return WaitForSingleObject(handle, milliseconds);
  um::enter_stand_in_call();
  const std::shared_ptr<um::SyncObject> object = um::find_sync_object<um::SyncObject>(handle);
  if (!object) return WAIT_FAILED;
  platform::Scheduler& scheduler = platform::scheduler();
  const bool forever = milliseconds == INFINITE;
  // For an INFINITE wait the deadline is never read.
  const platform::Time deadline = scheduler.interrupt_time() + platform::milliseconds(forever ? 0 : milliseconds);
  for (;;) {
    bool pending = false;
    const std::vector<std::function<void()>> due = um::take_due_service_notices(pending);
    if (!due.empty()) {
      for (const std::function<void()>& call : due) call();
      // All due notices run, then the wait ends as WAIT_IO_COMPLETION even if the object is
      // signalled.
      return WAIT_IO_COMPLETION;
    }
    object->before_wait();
    const platform::Time now = scheduler.interrupt_time();
    // A zero timeout skips this check, so a poll still waits once below.
    if (!forever && now >= deadline && milliseconds != 0) return WAIT_TIMEOUT;
    // While notices are pending, the table is looked at again after each poll period.
    DWORD slice =
        forever ? INFINITE
                : static_cast<DWORD>((deadline - now + platform::milliseconds(1) - 1) / platform::milliseconds(1));
    if (pending && (slice == INFINITE || slice > kServiceNoticePollMs)) slice = kServiceNoticePollMs;
    const int result = um::killable_wait({&object->waitable}, platform::WaitType::Any, slice, "WaitForSingleObjectEx");
    // A signal ends the wait; a timed-out slice loops to recheck notices and the deadline, except
    // for a poll.
    if (result != platform::kWaitTimedOut) return WAIT_OBJECT_0;
    if (milliseconds == 0) return WAIT_TIMEOUT;
  }
}

VOID Sleep(DWORD milliseconds) {
  um::enter_stand_in_call();
  // Sleep(0) returns at once without touching the clock.
  if (milliseconds == 0) return;
  // With no objects this waits only on the kill Waitable, if any, so a terminated sleeping thread
  // stops there.
  um::killable_wait({}, platform::WaitType::Any, milliseconds, "Sleep");
}

// An owner of null, a LockCount of -1 and a RecursionCount of 0 mark the section as free.
VOID InitializeCriticalSection(LPCRITICAL_SECTION section) { *section = CRITICAL_SECTION{nullptr, -1, 0, nullptr, nullptr, 0}; }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
  InitializeCriticalSection(section);
  section->SpinCount = spin_count;
  return TRUE;
}

VOID EnterCriticalSection(LPCRITICAL_SECTION section) {
  um::enter_stand_in_call();
  platform::Scheduler& scheduler = platform::scheduler();
  // The scheduler's thread ID, cast to HANDLE, is what OwningThread stores.
  const auto me = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(scheduler.current_thread_id()));
  um::ThreadObject* const thread = um::tls_thread;
  for (;;) {
    // The check-and-take runs under the scheduler lock, the same lock the park predicate and
    // LeaveCriticalSection rely on; the owner re-entering only raises RecursionCount.
    const bool entered = scheduler.with_lock([&](const platform::Locked&) {
      if (section->OwningThread != nullptr && section->OwningThread != me) return false;
      section->OwningThread = me;
      section->LockCount = 0;
      ++section->RecursionCount;
      return true;
    });
    if (entered) return;
    // Recorded so that TerminateThread can wake this park.
    if (thread != nullptr) thread->parked_on = section;
    scheduler.park(
        section,
        [section, me, thread] {
          // Parked while another thread owns the section and this one is not terminated; after
          // waking, the loop tries to enter again.
          return section->OwningThread != nullptr && section->OwningThread != me &&
                 (thread == nullptr || !thread->terminated);
        },
        "EnterCriticalSection");
    if (thread != nullptr) thread->parked_on = nullptr;
    // A thread terminated while parked stops without ever taking the section.
    if (um::terminated(thread)) um::stop_for_good();
  }
}

VOID LeaveCriticalSection(LPCRITICAL_SECTION section) {
  platform::Scheduler& scheduler = platform::scheduler();
  const auto me = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(scheduler.current_thread_id()));
  const bool released = scheduler.with_lock([&](const platform::Locked&) {
    // A non-owner leaves the section unchanged; the owner releases it only when RecursionCount
    // drops to 0, e.g. two enters need two leaves.
    if (section->OwningThread != me || --section->RecursionCount > 0) return false;
    section->OwningThread = nullptr;
    section->LockCount = -1;
    return true;
  });
  // Every parked waiter wakes and retries; only one of them can enter.
  if (released) scheduler.unpark_all(section);
}

VOID DeleteCriticalSection(LPCRITICAL_SECTION section) { *section = CRITICAL_SECTION{}; }

// Security and stack size are ignored; any flags, such as a suspended start, are refused with
// EINVAL.
uintptr_t _beginthreadex(void* /*security*/, unsigned /*stack_size*/, unsigned (*start)(void*), void* argument,
                         unsigned flags, unsigned* thread_id) {
  um::enter_stand_in_call();
  if (flags != 0 || start == nullptr) {
    errno = EINVAL;
    return 0;
  }
  // A forced failure sets both errno and the last error.
  if (um::take_thread_start_failure()) {
    errno = EAGAIN;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto thread = std::make_shared<um::ThreadObject>();
  // A Notification waitable stays signalled once set, so every wait after the thread ends
  // succeeds.
  platform::init_waitable(thread->waitable, platform::WaitableKind::Notification, 0);
  platform::init_waitable(thread->kill, platform::WaitableKind::Notification, 0);
  // The creating thread stays running (as the scheduler sees it) until the new one is known, so
  // the clock cannot move in between; the routine starts once the ID is written for the creator.
  struct Handshake {
    std::mutex mutex;
    std::condition_variable signal;
    bool known = false;
    bool go = false;
  };
  // Shared: the new thread may still be waking from its wait when the creator has returned.
  auto shared_handshake = std::make_shared<Handshake>();
  // The lambda holds the ThreadObject, so it outlives a CloseHandle of the thread's handle.
  std::thread([thread, start, argument, shared_handshake] {
    Handshake& handshake = *shared_handshake;
    platform::scheduler().adopt_current_thread("um thread");
    um::tls_thread = thread.get();
    thread->thread_id = GetCurrentThreadId();
    {
      std::unique_lock lock(handshake.mutex);
      handshake.known = true;
      handshake.signal.notify_all();
      // The routine waits for go, which the creator sets only after copying the ID.
      handshake.signal.wait(lock, [&] { return handshake.go; });
    }
    const unsigned code = start(argument);
    // Done before the handle is signalled, so a waiter never sees an ended thread that still has a
    // queue.
    um::forget_message_queue();
    platform::Waitable* signal = nullptr;
    {
      std::lock_guard lock(thread->mutex);
      // If TerminateThread already ran, its exit code stays and the thread stops instead of
      // signalling; otherwise ended makes a later TerminateThread a no-op.
      if (!thread->terminated) {
        thread->ended = true;
        thread->exit_code = code;
        signal = &thread->waitable;
      }
    }
    // Terminated while its routine returned: it ends here like any terminated thread.
    if (signal == nullptr) um::stop_for_good();
    // Leaves the scheduler and sets the thread's waitable in one step.
    platform::scheduler().retire_current_thread(signal);
  }).detach();
  {
    Handshake& handshake = *shared_handshake;
    std::unique_lock lock(handshake.mutex);
    // This wait is not a scheduler wait, so the scheduler still counts the creator as running
    // while the new thread is adopted.
    handshake.signal.wait(lock, [&] { return handshake.known; });
    if (thread_id != nullptr) *thread_id = thread->thread_id;
    handshake.go = true;
    handshake.signal.notify_all();
  }
  // The handle exists only once the thread has started, and goes back as the uintptr_t
  // _beginthreadex returns.
  return um::insert_sync_object(std::move(thread));
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::ThreadObject> object = um::find_sync_object<um::ThreadObject>(thread);
  if (!object) return FALSE;
  // Checked after the lookup, so an unknown handle reports ERROR_INVALID_HANDLE first.
  if (exit_code == nullptr) return um::fail_with(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(object->mutex);
  *exit_code = object->exit_code;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::ThreadObject> object = um::find_sync_object<um::ThreadObject>(thread);
  if (!object) return FALSE;
  // THREAD_PRIORITY_IDLE (-15) to THREAD_PRIORITY_TIME_CRITICAL (15).
  if (priority < -15 || priority > 15) {
    return um::fail_with(ERROR_INVALID_PARAMETER);
  }
  {
    std::lock_guard lock(object->mutex);
    object->priority = priority;
  }
  std::lock_guard lock(um::priorities().mutex);
  // Keyed by the thread's ID, which stays 0 for a thread object whose ID was never written.
  um::priorities().by_thread[object->thread_id].push_back(priority);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::ThreadObject> object = um::find_sync_object<um::ThreadObject>(thread);
  // THREAD_PRIORITY_ERROR_RETURN marks an unknown handle.
  if (!object) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard lock(object->mutex);
  return object->priority;
}

BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::ThreadObject> object = um::find_sync_object<um::ThreadObject>(thread);
  if (!object) return FALSE;
  {
    std::lock_guard lock(object->mutex);
    // A thread that already ended or was terminated keeps its exit code, and the call still
    // succeeds.
    if (object->ended || object->terminated) return TRUE;
    object->terminated = true;
    object->exit_code = exit_code;
  }
  // The handle is signalled first so waiters wake; the kill wakes the target's Any wait and the
  // unpark wakes a critical-section park. Sections the target holds stay held.
  platform::scheduler().set(object->waitable);
  platform::scheduler().set(object->kill);
  if (const void* section = object->parked_on.load()) platform::scheduler().unpark_all(section);
  // A thread terminating itself stops right here.
  if (object.get() == um::tls_thread) um::stop_for_good();
  return TRUE;
}

}  // extern "C"
