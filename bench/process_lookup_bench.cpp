// Process lookups: how many ProcessMon_LookupProcessByPID and ProcessMon_ReleaseProcess pairs per
// second the process monitor serves with 10^2, 10^3 and 10^4 running processes, on 1, 2 and 8
// threads at once. This is the path of every connection that Gatrel's stream handlers and
// intrusion-detection analyzers attribute to a process.
//
// Every lookup takes the table's one lock and changes the object's count. "ratio_to_smallest" is
// each case's rate (lookups of all its threads per second) over the rate of the smallest case
// (10^2 processes, one thread), which runs first: how the rate holds as the table grows (64
// buckets, so chains lengthen) and as threads contend for the lock. The processes are the stand-in
// kernel's, each notified to the monitor as the system notifies it; the cases grow the set in
// turn.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_corbel.h"
#include "corbel/process_monitor.h"
#include "km/control/process.h"
#include "km/object.h"
#include "km/status.h"
#include "threaded_lookups.h"

namespace {

constexpr int kLookupsPerThread = 5000;

std::vector<PEPROCESS> gProcesses;  // running, referenced
double gSmallestRate = 0;           // lookups per second of the first case

bool look_up_process(ULONG64 pid) {
  ProcessMonInfo* process = nullptr;
  if (ProcessMon_LookupProcessByPID(pid, &process) != STATUS_SUCCESS) return false;
  ULONG64 id = 0;
  benchmark::DoNotOptimize(ProcessMonInfo_GetProcessID(process, &id));
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&process));
  return true;
}

// Exactly `count` processes run besides the kernel's own; false when one cannot be started.
bool run_processes(size_t count) {
  while (gProcesses.size() > count) {
    km::control::end_process(gProcesses.back(), STATUS_SUCCESS);
    ObDereferenceObject(gProcesses.back());
    gProcesses.pop_back();
  }
  while (gProcesses.size() < count) {
    // No image file: the benchmark's kernel has no file sandbox, and lookups never read the paths.
    // The monitor takes the extended notification, so the record is built at creation; the image
    // load, which would run on a thread of the process, adds nothing here.
    km::control::ProcessSpec spec;
    spec.load_image_at_creation = false;
    PEPROCESS process = km::control::create_process(spec);
    if (process == nullptr) return false;
    gProcesses.push_back(process);
  }
  return true;
}

void BM_ProcessLookup(benchmark::State& state) {
  const auto processes = static_cast<size_t>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  if (!run_processes(processes)) {
    state.SkipWithError("a process could not be started");
    return;
  }
  std::vector<ULONG64> pids;
  for (PEPROCESS process : gProcesses) pids.push_back(km::control::process_id(process));

  double rate = 0;
  if (!bench_support::time_lookup_passes(state, pids, look_up_process, threads, kLookupsPerThread, &rate)) {
    state.SkipWithError("a thread did not start or a lookup missed");
    return;
  }
  if (gSmallestRate == 0) gSmallestRate = rate;
  state.counters["lookups_per_second"] = rate;
  state.counters["ratio_to_smallest"] = gSmallestRate > 0 ? rate / gSmallestRate : 0;
}

// The thread counts inside the table sizes, so the set of processes only grows.
void process_cases(benchmark::internal::Benchmark* benchmark) {
  for (int64_t processes : {100, 1000, 10000}) {
    for (int64_t threads : {1, 2, 8}) benchmark->Args({processes, threads});
  }
}

BENCHMARK(BM_ProcessLookup)->ArgNames({"processes", "threads"})->Apply(process_cases)->UseManualTime();

}  // namespace

// Corbel runs in a stand-in kernel of its own, started as the system starts it; the processes end
// before it unloads, and it must leave nothing behind.
int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  const bool ran = bench_support::run_benchmarks(argc, argv);
  run_processes(0);
  if (!ran) return 1;
  return bench_support::stop_corbel_and_kernel();
}
