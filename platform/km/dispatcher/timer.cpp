// Kernel timers: each set timer is one scheduler deadline. At expiry the timer is signalled, its
// DPC queued, and a periodic timer scheduled again one period after its previous due time.

#include "km/timer.h"

#include <mutex>
#include <set>

#include "dpc_queue.h"
#include "processes/kthread.h"

namespace km {
namespace {

using platform::scheduler;

// Timers set and not yet expired or cancelled, guarded by the scheduler lock: a timer still set
// when its driver is gone would fire into freed memory, so shutdown reports them.
std::set<const KTIMER*> armed_timers;

void fire(void* context, const platform::Locked& locked);

void arm(KTIMER& timer, platform::Time due, const platform::Locked& locked) {
  timer.DueTime = static_cast<ULONGLONG>(due);
  timer.ScheduleId = scheduler().schedule(due, fire, &timer, locked);
  armed_timers.insert(&timer);
}

bool disarm(KTIMER& timer, const platform::Locked& locked) {
  if (timer.ScheduleId == 0) return false;
  scheduler().cancel(timer.ScheduleId, locked);
  timer.ScheduleId = 0;
  armed_timers.erase(&timer);
  return true;
}

void fire(void* context, const platform::Locked& locked) {
  auto& timer = *static_cast<KTIMER*>(context);
  timer.ScheduleId = 0;
  armed_timers.erase(&timer);
  scheduler().set(timer.Header, locked);
  if (timer.Dpc != nullptr) {
    platform::Time system_time = scheduler().system_time_locked(locked);
    insert_dpc(*timer.Dpc, reinterpret_cast<PVOID>(system_time & 0xFFFFFFFF),
               reinterpret_cast<PVOID>(system_time >> 32), timer.Dpc->TargetProcessor, locked);
  }
  if (timer.Period > 0) {
    arm(timer, static_cast<platform::Time>(timer.DueTime) + platform::milliseconds(timer.Period), locked);
  }
}

platform::Time due_interrupt_time(LARGE_INTEGER due_time, const platform::Locked& locked) {
  platform::Time now = scheduler().interrupt_time();
  if (due_time.QuadPart <= 0) return now - due_time.QuadPart;
  platform::Time from_now = due_time.QuadPart - scheduler().system_time_locked(locked);
  return from_now > 0 ? now + from_now : now;
}

}  // namespace

size_t armed_timer_count() {
  return scheduler().with_lock([](const platform::Locked&) { return armed_timers.size(); });
}

}  // namespace km

extern "C" {

VOID KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  *timer = KTIMER{};
  platform::init_waitable(
      timer->Header,
      type == SynchronizationTimer ? platform::WaitableKind::Synchronization : platform::WaitableKind::Notification, 0);
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) { return KeSetTimerEx(timer, due_time, 0, dpc); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc) {
  if (dpc != nullptr) {
    // Without a target the DPC runs where the timer was set; fix that now, as expiry happens
    // under the scheduler lock, where no worker can be started.
    ULONG processor = km::dpc_processor(*dpc);
    if (!dpc->HasTarget) dpc->TargetProcessor = processor;
    km::ensure_dpc_worker(processor);
  }
  return platform::scheduler().with_lock([&](const platform::Locked& locked) -> BOOLEAN {
    bool was_set = km::disarm(*timer, locked);
    platform::scheduler().reset(timer->Header, locked);
    timer->Period = period_ms;
    timer->Dpc = dpc;
    km::arm(*timer, km::due_interrupt_time(due_time, locked), locked);
    return was_set ? TRUE : FALSE;
  });
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  return platform::scheduler().with_lock(
      [&](const platform::Locked& locked) -> BOOLEAN { return km::disarm(*timer, locked) ? TRUE : FALSE; });
}

BOOLEAN KeReadStateTimer(PKTIMER timer) { return platform::Scheduler::read_state(timer->Header) != 0 ? TRUE : FALSE; }

}  // extern "C"
