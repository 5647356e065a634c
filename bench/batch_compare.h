// Timing our operation against a reference in the same iterations: each runs a batch of ours and
// then a batch of the reference, so both see the machine in the same state. The reported time is
// ours (manual time per batch); "<ours>_ns_per_op" and "<reference>_ns_per_op" are the times of one
// operation, and "ratio_to_<reference>" is our time / the reference's.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace bench_support {

// `ours()` and `reference()` each run `batch` operations, each batch after its preparation, which
// is not timed (`prepare_ours()` before each of ours, `prepare_reference()` before each of the
// reference's): a batch that must start from a given state, an emptied container say.
template <typename PrepareOurs, typename Ours, typename PrepareReference, typename Reference>
void compare_prepared_batches(benchmark::State& state, int batch, const std::string& ours_name,
                              const std::string& reference_name, PrepareOurs prepare_ours, Ours ours,
                              PrepareReference prepare_reference, Reference reference) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration duration) { return std::chrono::duration<double>(duration).count(); };
  double ours_total = 0;
  double reference_total = 0;
  for (auto _ : state) {
    prepare_ours();
    const Clock::time_point ours_start = Clock::now();
    ours();
    const Clock::time_point ours_end = Clock::now();
    prepare_reference();
    const Clock::time_point reference_start = Clock::now();
    reference();
    const Clock::time_point reference_end = Clock::now();
    state.SetIterationTime(seconds(ours_end - ours_start));
    ours_total += seconds(ours_end - ours_start);
    reference_total += seconds(reference_end - reference_start);
  }
  const double operations = static_cast<double>(state.iterations()) * batch;
  state.SetItemsProcessed(static_cast<int64_t>(operations));
  state.counters[ours_name + "_ns_per_op"] = ours_total * 1e9 / operations;
  state.counters[reference_name + "_ns_per_op"] = reference_total * 1e9 / operations;
  state.counters["ratio_to_" + reference_name] = reference_total > 0 ? ours_total / reference_total : 0;
}

// The same without preparations.
template <typename Ours, typename Reference>
void compare_batches(benchmark::State& state, int batch, const std::string& ours_name,
                     const std::string& reference_name, Ours ours, Reference reference) {
  compare_prepared_batches(
      state, batch, ours_name, reference_name, [] {}, ours, [] {}, reference);
}

}  // namespace bench_support
