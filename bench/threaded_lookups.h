// Lookups on several system threads at once, for the benchmarks of Corbel's tables: one pass runs
// a lookup routine a given number of times on each of N threads, which start together at a gate,
// and times it from the gate's opening until the last thread finished. Each thread walks the keys
// from its own starting point with a stride of 7, so consecutive lookups land in different
// buckets.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "km/dispatcher.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"

namespace bench_support {

// One lookup and its release; false when the key was not found.
using LookupRoutine = bool (*)(ULONG64 key);

namespace threaded_lookups_detail {

using Clock = std::chrono::steady_clock;

constexpr size_t kStride = 7;  // prime to every table size measured

struct Pass {
  const std::vector<ULONG64>* keys;
  LookupRoutine lookup;
  int lookups_per_thread;
  KEVENT gate;
  std::atomic<int> ready{0};
  std::atomic<int> missed{0};
};

struct Worker {
  Pass* pass;
  size_t start;
  Clock::time_point finished;
};

inline VOID look_up(PVOID context) {
  auto* worker = static_cast<Worker*>(context);
  Pass* pass = worker->pass;
  const std::vector<ULONG64>& keys = *pass->keys;
  pass->ready.fetch_add(1);
  KeWaitForSingleObject(&pass->gate, Executive, KernelMode, FALSE, nullptr);
  size_t index = worker->start;
  int missed = 0;
  for (int n = 0; n < pass->lookups_per_thread; ++n) {
    if (!pass->lookup(keys[index])) ++missed;
    index = (index + kStride) % keys.size();
  }
  worker->finished = Clock::now();
  pass->missed.fetch_add(missed);
}

}  // namespace threaded_lookups_detail

// Seconds from the opening of the gate until the last thread finished; false when a thread could
// not be started or a lookup missed.
inline bool run_lookup_pass(const std::vector<ULONG64>& keys, LookupRoutine lookup, int threads, int lookups_per_thread,
                            double* seconds) {
  using namespace threaded_lookups_detail;
  Pass pass;
  pass.keys = &keys;
  pass.lookup = lookup;
  pass.lookups_per_thread = lookups_per_thread;
  KeInitializeEvent(&pass.gate, NotificationEvent, FALSE);
  std::vector<Worker> workers(threads);
  std::vector<PVOID> objects;
  bool started = true;
  for (int n = 0; n < threads; ++n) {
    workers[n] = {&pass, keys.size() * n / threads, {}};
    HANDLE handle;
    if (!NT_SUCCESS(
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, look_up, &workers[n]))) {
      started = false;
      break;
    }
    PVOID object = nullptr;
    const NTSTATUS referenced =
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(referenced)) {
      started = false;
      break;
    }
    objects.push_back(object);
  }
  while (pass.ready.load() < static_cast<int>(objects.size())) std::this_thread::yield();
  const Clock::time_point opened = Clock::now();
  KeSetEvent(&pass.gate, IO_NO_INCREMENT, FALSE);
  Clock::time_point last = opened;
  for (size_t n = 0; n < objects.size(); ++n) {
    KeWaitForSingleObject(objects[n], Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(objects[n]);
    if (workers[n].finished > last) last = workers[n].finished;
  }
  *seconds = std::chrono::duration<double>(last - opened).count();
  return started && pass.missed.load() == 0;
}

}  // namespace bench_support
