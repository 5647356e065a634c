// Kernel mutexes: a synchronization object of the scheduler, which hands a free mutex to exactly
// one waiter, and an owner with a count, which the owner's own waits consult (wait.cpp).
//
// The scheduler hands the mutex over under its lock, so what the last owner wrote is seen by the
// next; the owner and count fields themselves are written by the owner alone, and read by
// others only to learn that the mutex is not theirs (or for KeReadStateMutex), so they are
// atomic without ordering of their own.

#include <algorithm>
#include <atomic>

#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "processes/kthread.h"

namespace {

using platform::scheduler;

constexpr uint8_t kMutantObject = 2;  // the dispatcher's type number of a mutex

std::atomic_ref<KTHREAD*> owner_of(PRKMUTEX mutex) { return std::atomic_ref<KTHREAD*>(mutex->OwnerThread); }

std::atomic_ref<LONG> count_of(PRKMUTEX mutex) { return std::atomic_ref<LONG>(mutex->OwnerCount); }

PRKMUTEX as_mutex(DISPATCHER_HEADER& header) {
  return header.type == kMutantObject ? reinterpret_cast<PRKMUTEX>(&header) : nullptr;
}

}  // namespace

namespace km {

bool owns_mutex(DISPATCHER_HEADER& header, const KTHREAD& thread) {
  PRKMUTEX mutex = as_mutex(header);
  return mutex != nullptr && owner_of(mutex).load(std::memory_order_relaxed) == &thread;
}

void note_satisfied(DISPATCHER_HEADER& header, KTHREAD& thread) {
  PRKMUTEX mutex = as_mutex(header);
  if (mutex == nullptr) return;
  if (owner_of(mutex).load(std::memory_order_relaxed) == &thread) {
    count_of(mutex).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  count_of(mutex).store(1, std::memory_order_relaxed);
  owner_of(mutex).store(&thread, std::memory_order_relaxed);
}

}  // namespace km

extern "C" {

VOID KeInitializeMutex(PRKMUTEX mutex, ULONG) {
  platform::init_waitable(mutex->Header, platform::WaitableKind::Synchronization, 1);
  mutex->Header.type = kMutantObject;
  mutex->OwnerThread = nullptr;
  mutex->OwnerCount = 0;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
  if (platform::Scheduler::read_state(mutex->Header) > 0) return 1;
  // Just handed over, the mutex has an owner before the owner has counted itself.
  return 1 - std::max<LONG>(count_of(mutex).load(std::memory_order_relaxed), 1);
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  km::require_irql_at_most(DISPATCH_LEVEL, "KeReleaseMutex above DISPATCH_LEVEL");
  KTHREAD& self = km::current_thread();
  KTHREAD* owner = owner_of(mutex).load(std::memory_order_relaxed);
  if (owner != &self) {
    km::bugcheck(THREAD_NOT_MUTEX_OWNER, "kernel mutex released by a thread that does not own it",
                 reinterpret_cast<ULONG_PTR>(mutex), reinterpret_cast<ULONG_PTR>(owner));
  }
  const LONG held = count_of(mutex).load(std::memory_order_relaxed);
  if (held > 1) {
    count_of(mutex).store(held - 1, std::memory_order_relaxed);
    return 1 - held;
  }
  count_of(mutex).store(0, std::memory_order_relaxed);
  owner_of(mutex).store(nullptr, std::memory_order_relaxed);
  scheduler().set(mutex->Header);
  return 0;
}

}  // extern "C"
