// Work on several system threads at once, for the benchmarks: one pass runs a routine on each of N
// threads, which start together at a gate, and times it from the gate's opening until the last
// thread finished. The lookup passes of Corbel's tables run a lookup routine a given number of times
// on each thread, each walking the keys from its own starting point with a stride of 7, so
// consecutive lookups land in different buckets.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "km/dispatcher.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"

namespace bench_support {

// One lookup and its release; false when the key was not found.
using LookupRoutine = bool (*)(ULONG64 key);

// What one thread of a pass does, given its index (0 to N - 1); false when something failed.
using ThreadWork = std::function<bool(int thread)>;

namespace threaded_lookups_detail {

using Clock = std::chrono::steady_clock;

constexpr size_t kStride = 7;  // prime to every table size measured

struct Pass {
  const ThreadWork* work;
  KEVENT gate;
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
};

struct Worker {
  Pass* pass;
  int index;
  Clock::time_point finished;
};

inline VOID run_worker(PVOID context) {
  auto* worker = static_cast<Worker*>(context);
  Pass* pass = worker->pass;
  pass->ready.fetch_add(1);
  KeWaitForSingleObject(&pass->gate, Executive, KernelMode, FALSE, nullptr);
  const bool done = (*pass->work)(worker->index);
  worker->finished = Clock::now();
  if (!done) pass->failed.fetch_add(1);
}

}  // namespace threaded_lookups_detail

// Seconds from the opening of the gate until the last of `threads` threads finished its work;
// false when a thread could not be started or its work failed.
inline bool run_threaded_pass(int threads, const ThreadWork& work, double* seconds) {
  using namespace threaded_lookups_detail;
  Pass pass;
  pass.work = &work;
  KeInitializeEvent(&pass.gate, NotificationEvent, FALSE);
  std::vector<Worker> workers(threads);
  std::vector<PVOID> objects;
  bool started = true;
  for (int n = 0; n < threads; ++n) {
    workers[n] = {&pass, n, {}};
    HANDLE handle;
    if (!NT_SUCCESS(
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run_worker, &workers[n]))) {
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
  return started && pass.failed.load() == 0;
}

// The counters of a benchmark that timed the same `items` on one thread and spread over threads:
// "<unit>_per_second" (spread), "one_thread_<unit>_per_second" and "ratio_to_one_thread" (the
// threads' rate over one thread's), and the items processed.
inline void report_spread_rates(benchmark::State& state, const std::string& unit, double items,
                                double one_thread_seconds, double threads_seconds) {
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters[unit + "_per_second"] = threads_seconds > 0 ? items / threads_seconds : 0;
  state.counters["one_thread_" + unit + "_per_second"] = one_thread_seconds > 0 ? items / one_thread_seconds : 0;
  state.counters["ratio_to_one_thread"] = threads_seconds > 0 ? one_thread_seconds / threads_seconds : 0;
}

// `lookups_per_thread` lookups on each of `threads` threads; false when one missed.
inline bool run_lookup_pass(const std::vector<ULONG64>& keys, LookupRoutine lookup, int threads, int lookups_per_thread,
                            double* seconds) {
  using threaded_lookups_detail::kStride;
  return run_threaded_pass(
      threads,
      [&](int thread) {
        size_t index = keys.size() * static_cast<size_t>(thread) / static_cast<size_t>(threads);
        bool found = true;
        for (int n = 0; n < lookups_per_thread; ++n) {
          found = lookup(keys[index]) && found;
          index = (index + kStride) % keys.size();
        }
        return found;
      },
      seconds);
}

}  // namespace bench_support
