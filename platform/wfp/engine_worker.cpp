// The engine's worker thread, woken through a stand-in event so that it runs on the virtual clock.

#include "engine_worker.h"

#include <deque>
#include <mutex>

#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"

namespace wfp {
namespace {

struct Worker {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  KEVENT wake;  // synchronization: a job is queued, or the thread should end
  PETHREAD thread = nullptr;
  bool stopping = false;
};

Worker& worker() {
  static Worker* instance = new Worker;
  return *instance;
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
void start_thread(Worker& w) {
  KeInitializeEvent(&w.wake, SynchronizationEvent, FALSE);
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

void run_on_engine_thread(std::function<void()> job) {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  if (w.thread == nullptr) start_thread(w);
  w.jobs.push_back(std::move(job));
  KeSetEvent(&w.wake, 0, FALSE);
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
    KeSetEvent(&w.wake, 0, FALSE);
  }
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  return dropped;
}

}  // namespace wfp
