// Events, semaphores and the waits on dispatcher objects.

#include <algorithm>
#include <span>

#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/status.h"
#include "kthread.h"
#include "wait_timeout.h"

namespace {

using platform::scheduler;

void check_wait_irql(const PLARGE_INTEGER timeout, const char* routine) {
  // A null time-out (infinite) or a non-zero one counts as a real wait. Only a zero time-out, a
  // poll, is allowed at DISPATCH_LEVEL or above.
  bool waits = timeout == nullptr || timeout->QuadPart != 0;
  KIRQL irql = KeGetCurrentIrql();
  if (waits && irql >= DISPATCH_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, routine, irql);
  }
}

// Returned by kernel_wait when an alertable wait ends because the thread is terminating.
constexpr int kAlerted = -2;

// An object index is added to the base status. With base STATUS_WAIT_0, index 2 gives
// STATUS_WAIT_0 + 2.
NTSTATUS wait_status(int result, NTSTATUS first) {
  if (result == kAlerted) return STATUS_ALERTED;
  return result == platform::kWaitTimedOut ? STATUS_TIMEOUT : first + result;
}

// A wait first runs the APCs queued to the thread (when it is at PASSIVE_LEVEL). An alertable one
// ends alerted once the thread is terminating, and, when it waits for any object at PASSIVE_LEVEL,
// also wakes for APCs queued meanwhile, runs them and waits on to the same deadline. A wait for
// all objects takes APCs only as it begins: the scheduler waits for all objects or for any, not
// both. Returns kAlerted, kWaitTimedOut or the scheduler's index.
int kernel_wait(std::span<DISPATCHER_HEADER* const> objects, platform::WaitType type, platform::Timeout timeout,
                BOOLEAN alertable, const char* what) {
  KTHREAD& thread = km::current_thread();
  if (!alertable || type == platform::WaitType::All || timeout.is_poll() || thread.irql != PASSIVE_LEVEL) {
    km::deliver_apcs(thread);
    if (alertable && thread.terminating.load()) return kAlerted;
    // No objects means a delay from KeDelayExecutionThread, which filters out polls before
    // calling.
    if (!objects.empty()) return scheduler().wait(objects, type, timeout, what);
    scheduler().sleep_until(timeout.deadline(), what);  // a delay: never a poll here
    return platform::kWaitTimedOut;
  }
  // One slot beyond the most a caller may pass, kept for the thread's APC event.
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS + 1];
  std::copy(objects.begin(), objects.end(), headers);
  const size_t apc_index = objects.size();
  headers[apc_index] = &thread.apc_event;
  for (;;) {
    km::deliver_apcs(thread);
    if (thread.terminating.load()) return kAlerted;
    // The timeout is an absolute deadline, so waiting again after an APC does not push the end
    // later.
    int result = scheduler().wait({headers, apc_index + 1}, platform::WaitType::Any, timeout, what);
    // Only the APC event's index loops back to deliver APCs. An object index or a time-out ends
    // the wait.
    if (result != static_cast<int>(apc_index)) return result;
  }
}

}  // namespace

namespace km {

// Null waits forever and zero polls. A negative value is relative: -500 gives the current
// interrupt time plus 500. A positive value is an absolute system time, turned into an
// interrupt-time deadline by how far ahead it lies; if that time has already passed, the result is
// a poll.
platform::Timeout to_timeout(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return platform::Timeout::infinite();
  LONGLONG value = timeout->QuadPart;
  if (value == 0) return platform::Timeout::poll();
  platform::Time now = scheduler().interrupt_time();
  if (value < 0) return platform::Timeout::at(now - value);
  platform::Time from_now = value - scheduler().system_time();
  return from_now <= 0 ? platform::Timeout::poll() : platform::Timeout::at(now + from_now);
}

}  // namespace km

extern "C" {

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  platform::init_waitable(
      event->Header,
      type == SynchronizationEvent ? platform::WaitableKind::Synchronization : platform::WaitableKind::Notification,
      state ? 1 : 0);
}

// The priority increment and wait flag are ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) { return scheduler().set(event->Header); }

LONG KeResetEvent(PRKEVENT event) { return scheduler().reset(event->Header); }

// Same reset as KeResetEvent, with the previous state discarded.
VOID KeClearEvent(PRKEVENT event) { scheduler().reset(event->Header); }

LONG KeReadStateEvent(PRKEVENT event) { return platform::Scheduler::read_state(event->Header); }

VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  platform::init_waitable(semaphore->Header, platform::WaitableKind::Semaphore, count);
  // The limit lives outside the scheduler's header and is checked only by KeReleaseSemaphore.
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  LONG state = platform::Scheduler::read_state(semaphore->Header);
  // Checked against the state read just before. For example, with state 2 and limit 3, an
  // adjustment of 2 reaches 4, which is over the limit, so it bugchecks; an adjustment of 0 or
  // less also bugchecks.
  if (adjustment <= 0 || state + adjustment > semaphore->Limit) {
    km::bugcheck(0x80 /* STATUS_SEMAPHORE_LIMIT_EXCEEDED */, "semaphore released beyond its limit",
                 reinterpret_cast<ULONG_PTR>(semaphore), static_cast<ULONG_PTR>(adjustment));
  }
  return scheduler().release_semaphore(semaphore->Header, adjustment);
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) { return platform::Scheduler::read_state(semaphore->Header); }

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  check_wait_irql(timeout, "KeWaitForSingleObject with a non-zero time-out at DISPATCH_LEVEL or above");
  // The object must begin with a DISPATCHER_HEADER for the scheduler to wait on it.
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  int result =
      kernel_wait({&header, 1}, platform::WaitType::Any, km::to_timeout(timeout), alertable, "KeWaitForSingleObject");
  return wait_status(result, STATUS_WAIT_0);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN alertable, PLARGE_INTEGER timeout, PKWAIT_BLOCK wait_blocks) {
  // More than THREAD_WAIT_OBJECTS objects require caller wait blocks. The blocks are only checked
  // for presence; the wait itself does not use them.
  if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && wait_blocks == nullptr)) {
    km::bugcheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, "too many objects for the wait blocks given", count);
  }
  check_wait_irql(timeout, "KeWaitForMultipleObjects with a non-zero time-out at DISPATCH_LEVEL or above");
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
  for (ULONG i = 0; i < count; ++i) headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
  int result = kernel_wait({headers, count}, type == WaitAll ? platform::WaitType::All : platform::WaitType::Any,
                           km::to_timeout(timeout), alertable, "KeWaitForMultipleObjects");
  // For WaitAll, success returns STATUS_SUCCESS rather than an object index.
  return wait_status(result, type == WaitAll ? STATUS_SUCCESS : STATUS_WAIT_0);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN alertable, PLARGE_INTEGER interval) {
  if (interval == nullptr) return STATUS_INVALID_PARAMETER;
  check_wait_irql(interval, "KeDelayExecutionThread at DISPATCH_LEVEL or above");
  platform::Timeout timeout = km::to_timeout(interval);
  // A zero interval does not sleep. It only runs pending APCs and reports alerted if the thread is
  // terminating and the wait is alertable.
  if (timeout.is_poll()) {
    km::deliver_apcs(km::current_thread());
    return alertable && km::current_thread().terminating.load() ? STATUS_ALERTED : STATUS_SUCCESS;
  }
  // With no objects, kernel_wait sleeps to the deadline. Any result other than kAlerted counts as
  // a completed delay.
  return kernel_wait({}, platform::WaitType::Any, timeout, alertable, "KeDelayExecutionThread") == kAlerted
             ? STATUS_ALERTED
             : STATUS_SUCCESS;
}

}  // extern "C"
