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

// A pass of `per_thread` items on each of `threads` threads: its seconds, false when it failed.
using SpreadPass = std::function<bool(int threads, int per_thread, double* seconds)>;

// Each iteration runs `per_thread * threads` items on one thread and then `per_thread` on each of
// `threads` threads, whose pass is the iteration's time. Then the counters: "<unit>_per_second"
// (spread over the threads), "one_thread_<unit>_per_second" and "ratio_to_one_thread" (the
// threads' rate over one thread's). False, with no counters, when a pass failed.
inline bool time_one_then_spread(benchmark::State& state, int threads, int per_thread, const std::string& unit,
                                 const SpreadPass& pass) {
  double one_thread_total = 0;
  double threads_total = 0;
  bool sound = true;
  for (auto _ : state) {
    double one_thread = 0;
    double spread = 0;
    sound = pass(1, per_thread * threads, &one_thread) && sound;
    sound = pass(threads, per_thread, &spread) && sound;
    state.SetIterationTime(spread);
    one_thread_total += one_thread;
    threads_total += spread;
  }
  if (!sound) return false;
  const double items = static_cast<double>(state.iterations()) * per_thread * threads;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters[unit + "_per_second"] = threads_total > 0 ? items / threads_total : 0;
  state.counters["one_thread_" + unit + "_per_second"] = one_thread_total > 0 ? items / one_thread_total : 0;
  state.counters["ratio_to_one_thread"] = threads_total > 0 ? one_thread_total / threads_total : 0;
  return true;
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

// Each iteration is one pass of `lookups_per_thread` lookups on each of `threads` threads, timed
// as the iteration's time; the rate of the lookups of all threads per second goes to *rate. False
// when a pass failed.
inline bool time_lookup_passes(benchmark::State& state, const std::vector<ULONG64>& keys, LookupRoutine lookup,
                               int threads, int lookups_per_thread, double* rate) {
  double total = 0;
  bool sound = true;
  for (auto _ : state) {
    double seconds = 0;
    sound = run_lookup_pass(keys, lookup, threads, lookups_per_thread, &seconds) && sound;
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double lookups = static_cast<double>(state.iterations()) * lookups_per_thread * threads;
  state.SetItemsProcessed(static_cast<int64_t>(lookups));
  *rate = total > 0 ? lookups / total : 0;
  return sound;
}

}  // namespace bench_support
