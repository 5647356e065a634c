// Timing our operation against a reference in the same iterations: each runs a batch of ours and
// then a batch of the reference, so both see the machine in the same state. The reported time is
// ours (manual time per batch); "<ours>_ns_per_op" and "<reference>_ns_per_op" are the times of one
// operation, and "ratio_to_<reference>" is our time / the reference's.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace bench_support {

// `ours()` and `reference()` each run `batch` operations.
template <typename Ours, typename Reference>
void compare_batches(benchmark::State& state, int batch, const std::string& ours_name,
                     const std::string& reference_name, Ours ours, Reference reference) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration duration) { return std::chrono::duration<double>(duration).count(); };
  double ours_total = 0;
  double reference_total = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    ours();
    const Clock::time_point middle = Clock::now();
    reference();
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(seconds(middle - start));
    ours_total += seconds(middle - start);
    reference_total += seconds(end - middle);
  }
  const double operations = static_cast<double>(state.iterations()) * batch;
  state.SetItemsProcessed(static_cast<int64_t>(operations));
  state.counters[ours_name + "_ns_per_op"] = ours_total * 1e9 / operations;
  state.counters[reference_name + "_ns_per_op"] = reference_total * 1e9 / operations;
  state.counters["ratio_to_" + reference_name] = reference_total > 0 ? ours_total / reference_total : 0;
}

}  // namespace bench_support
