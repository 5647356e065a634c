// Events, semaphores and the waits on dispatcher objects.

#include <algorithm>
#include <mutex>
#include <span>

#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/status.h"
#include "processes/kthread.h"
#include "wait_timeout.h"

namespace {

using platform::scheduler;

void check_wait_irql(const PLARGE_INTEGER timeout, const char* routine) {
  bool waits = timeout == nullptr || timeout->QuadPart != 0;
  KIRQL irql = KeGetCurrentIrql();
  if (waits && irql >= DISPATCH_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, routine, irql);
  }
}

constexpr int kAlerted = -2;

NTSTATUS wait_status(int result, NTSTATUS first) {
  if (result == kAlerted) return STATUS_ALERTED;
  return result == platform::kWaitTimedOut ? STATUS_TIMEOUT : first + result;
}

// Takes the thread's user-mode alert; false when it has none.
bool take_user_alert(KTHREAD& thread) {
  std::lock_guard lock(thread.apc_mutex);
  if (!thread.user_alerted) return false;
  thread.user_alerted = false;
  scheduler().reset(thread.alert_event);
  return true;
}

// A wait first runs the APCs queued to the thread (when it is at PASSIVE_LEVEL). An alertable one
// ends alerted once the thread is terminating; when it waits for any object at PASSIVE_LEVEL it
// also wakes for APCs queued meanwhile, runs them and waits on to the same deadline. An alertable
// user-mode wait also ends alerted when the thread is alerted, but only after its objects were
// found not signalled, as on Windows. A wait for all objects takes APCs and alerts only as it
// begins: the scheduler waits for all objects or for any, not both. Returns kAlerted,
// kWaitTimedOut or the scheduler's index.
int wait_objects(KTHREAD& thread, std::span<DISPATCHER_HEADER* const> objects, platform::WaitType type,
                 platform::Timeout timeout, KPROCESSOR_MODE mode, BOOLEAN alertable, const char* what) {
  const bool takes_apcs = alertable && thread.irql == PASSIVE_LEVEL;
  const bool takes_alerts = alertable && mode == UserMode;
  if (type == platform::WaitType::All || timeout.is_poll() || (!takes_apcs && !takes_alerts)) {
    km::deliver_apcs(thread);
    if (alertable && thread.terminating.load()) return kAlerted;
    if (takes_alerts) {
      const int result = scheduler().wait(objects, type, platform::Timeout::poll(), what);
      if (result != platform::kWaitTimedOut) return result;
      if (take_user_alert(thread)) return kAlerted;
      if (timeout.is_poll()) return platform::kWaitTimedOut;
    }
    if (objects.empty() && !timeout.is_poll()) {
      scheduler().sleep_until(timeout.deadline(), what);  // a delay
      return platform::kWaitTimedOut;
    }
    return scheduler().wait(objects, type, timeout, what);
  }
  // The thread's own events follow the objects, so that signalled objects come first.
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS + 2];
  std::copy(objects.begin(), objects.end(), headers);
  int count = static_cast<int>(objects.size());
  const int apc_index = count;
  if (takes_apcs) headers[count++] = &thread.apc_event;
  const int alert_index = count;
  if (takes_alerts) headers[count++] = &thread.alert_event;
  for (;;) {
    km::deliver_apcs(thread);
    if (thread.terminating.load()) return kAlerted;
    const int result = scheduler().wait({headers, static_cast<size_t>(count)}, platform::WaitType::Any, timeout, what);
    if (takes_apcs && result == apc_index) continue;
    if (takes_alerts && result == alert_index) {
      if (take_user_alert(thread)) return kAlerted;
      continue;
    }
    return result;
  }
}

// A wait as the thread's mutexes shape it: a mutex the thread owns is available to it, so a wait
// for any object that reaches one only polls the objects before it, and a wait for all leaves it
// to the end. The mutexes a satisfied wait took become the thread's, counted once more for those
// it owned.
int kernel_wait(std::span<DISPATCHER_HEADER* const> objects, platform::WaitType type, platform::Timeout timeout,
                KPROCESSOR_MODE mode, BOOLEAN alertable, const char* what) {
  KTHREAD& thread = km::current_thread();
  DISPATCHER_HEADER* others[MAXIMUM_WAIT_OBJECTS];
  size_t other_count = 0;
  size_t first_owned = objects.size();
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!km::owns_mutex(*objects[i], thread)) {
      others[other_count++] = objects[i];
    } else if (first_owned == objects.size()) {
      first_owned = i;
    }
  }
  int result = 0;
  if (first_owned == objects.size()) {
    result = wait_objects(thread, objects, type, timeout, mode, alertable, what);
  } else if (type == platform::WaitType::Any) {
    result = wait_objects(thread, objects.first(first_owned), type, platform::Timeout::poll(), mode, FALSE, what);
    if (result == platform::kWaitTimedOut) result = static_cast<int>(first_owned);
  } else if (other_count == 0) {
    km::deliver_apcs(thread);
  } else {
    result = wait_objects(thread, {others, other_count}, type, timeout, mode, alertable, what);
  }
  if (result < 0) return result;
  if (type == platform::WaitType::Any) {
    km::note_satisfied(*objects[static_cast<size_t>(result)], thread);
  } else {
    for (DISPATCHER_HEADER* object : objects) km::note_satisfied(*object, thread);
  }
  return result;
}

}  // namespace

namespace km {

platform::Timeout to_timeout(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return platform::Timeout::infinite();
  LONGLONG value = timeout->QuadPart;
  if (value == 0) return platform::Timeout::poll();
  platform::Time now = scheduler().interrupt_time();
  if (value < 0) return platform::Timeout::at(now - value);
  platform::Time from_now = value - scheduler().system_time();
  return from_now <= 0 ? platform::Timeout::poll() : platform::Timeout::at(now + from_now);
}

void alert_thread(KTHREAD& thread) {
  std::lock_guard lock(thread.apc_mutex);
  thread.user_alerted = true;
  scheduler().set(thread.alert_event);
}

}  // namespace km

extern "C" {

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  platform::init_waitable(
      event->Header,
      type == SynchronizationEvent ? platform::WaitableKind::Synchronization : platform::WaitableKind::Notification,
      state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) { return scheduler().set(event->Header); }

LONG KeResetEvent(PRKEVENT event) { return scheduler().reset(event->Header); }

VOID KeClearEvent(PRKEVENT event) { scheduler().reset(event->Header); }

LONG KeReadStateEvent(PRKEVENT event) { return platform::Scheduler::read_state(event->Header); }

VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  platform::init_waitable(semaphore->Header, platform::WaitableKind::Semaphore, count);
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  LONG state = platform::Scheduler::read_state(semaphore->Header);
  if (adjustment <= 0 || state + adjustment > semaphore->Limit) {
    km::bugcheck(0x80 /* STATUS_SEMAPHORE_LIMIT_EXCEEDED */, "semaphore released beyond its limit",
                 reinterpret_cast<ULONG_PTR>(semaphore), static_cast<ULONG_PTR>(adjustment));
  }
  return scheduler().release_semaphore(semaphore->Header, adjustment);
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) { return platform::Scheduler::read_state(semaphore->Header); }

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
  check_wait_irql(timeout, "KeWaitForSingleObject with a non-zero time-out at DISPATCH_LEVEL or above");
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  int result = kernel_wait({&header, 1}, platform::WaitType::Any, km::to_timeout(timeout), mode, alertable,
                           "KeWaitForSingleObject");
  return wait_status(result, STATUS_WAIT_0);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE mode,
                                  BOOLEAN alertable, PLARGE_INTEGER timeout, PKWAIT_BLOCK wait_blocks) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && wait_blocks == nullptr)) {
    km::bugcheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, "too many objects for the wait blocks given", count);
  }
  check_wait_irql(timeout, "KeWaitForMultipleObjects with a non-zero time-out at DISPATCH_LEVEL or above");
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
  for (ULONG i = 0; i < count; ++i) headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
  int result = kernel_wait({headers, count}, type == WaitAll ? platform::WaitType::All : platform::WaitType::Any,
                           km::to_timeout(timeout), mode, alertable, "KeWaitForMultipleObjects");
  return wait_status(result, type == WaitAll ? STATUS_SUCCESS : STATUS_WAIT_0);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
  if (interval == nullptr) return STATUS_INVALID_PARAMETER;
  check_wait_irql(interval, "KeDelayExecutionThread at DISPATCH_LEVEL or above");
  platform::Timeout timeout = km::to_timeout(interval);
  KTHREAD& thread = km::current_thread();
  if (timeout.is_poll()) {
    km::deliver_apcs(thread);
    if (alertable && thread.terminating.load()) return STATUS_ALERTED;
    return alertable && mode == UserMode && take_user_alert(thread) ? STATUS_ALERTED : STATUS_SUCCESS;
  }
  return wait_objects(thread, {}, platform::WaitType::Any, timeout, mode, alertable, "KeDelayExecutionThread") ==
                 kAlerted
             ? STATUS_ALERTED
             : STATUS_SUCCESS;
}

}  // extern "C"
