// The engine's worker thread, woken by a kernel timer due one clock unit from now: the wake-up is a
// deadline of the stand-in's clock of its own, so the thread runs alone, once every other thread
// waits for a later time.

#include "engine_worker.h"

#include <deque>
#include <mutex>

#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"
#include "km/timer.h"

namespace wfp {
namespace {

struct Worker {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  KTIMER wake;  // synchronization timer, set due now when there is work or the thread should end
  PETHREAD thread = nullptr;
  bool stopping = false;
};

Worker& worker() {
  static Worker* instance = new Worker;
  return *instance;
}

void wake_soon(Worker& w) {
  LARGE_INTEGER next_unit;
  next_unit.QuadPart = -1;
  KeSetTimer(&w.wake, next_unit, nullptr);
}

VOID worker_thread(PVOID) {
  Worker& w = worker();
  for (;;) {
    KeWaitForSingleObject(&w.wake, Executive, KernelMode, FALSE, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(w.mutex);
        if (w.stopping) return;
        if (w.jobs.empty()) break;
        job = std::move(w.jobs.front());
        w.jobs.pop_front();
      }
      job();
    }
  }
}

// Caller holds the mutex.
void start_locked(Worker& w) {
  if (w.thread != nullptr) return;
  if (KIRQL irql = KeGetCurrentIrql(); irql != PASSIVE_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "the filtering engine's thread started above PASSIVE_LEVEL", irql);
  }
  KeInitializeTimerEx(&w.wake, SynchronizationTimer);
  w.stopping = false;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, SYNCHRONIZE, &attributes, nullptr, nullptr, worker_thread, nullptr);
  PVOID thread = nullptr;
  if (NT_SUCCESS(status)) {
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
  }
  if (!NT_SUCCESS(status)) km::bugcheck(MANUALLY_INITIATED_CRASH, "the filtering engine could not start its thread");
  w.thread = static_cast<PETHREAD>(thread);
}

}  // namespace

void start_engine_thread() {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  start_locked(w);
}

void run_on_engine_thread(std::function<void()> job) {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  start_locked(w);
  w.jobs.push_back(std::move(job));
  wake_soon(w);
}

size_t stop_engine_thread() {
  Worker& w = worker();
  PETHREAD thread;
  size_t dropped;
  {
    std::lock_guard lock(w.mutex);
    thread = w.thread;
    w.thread = nullptr;
    dropped = w.jobs.size();
    w.jobs.clear();
    if (thread == nullptr) return dropped;
    w.stopping = true;
    wake_soon(w);
  }
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  KeCancelTimer(&w.wake);
  return dropped;
}

}  // namespace wfp
