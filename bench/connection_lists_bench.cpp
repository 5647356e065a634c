// Gatrel's connection lists: how many finds per second the connected list serves with 10^2, 10^3
// and 10^4 connected objects, by address pair (FindConnectionInConnectedList: the key's bucket of
// hlWFPConnConnected, 1024 buckets) and by flow cookie (FindConnectionInConnectedListByCookie: the
// cookie's bucket of the connected objects' index, 1024 buckets, as the stream callouts look up).
//
// There is no outside reference: "ratio_to_100" is each case's rate over that of the same find with
// 10^2 objects, which runs first, and shows what the longer chains cost. Each find hands out a reference, released at once. The objects are outgoing TCP
// connections from one address and consecutive ports to 250 servers; each find's cases grow the
// set in turn, and every iteration looks up each of a fixed sample of them once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_connections.h"
#include "bench_kernel.h"
#include "common/auto_init.h"
#include "connections/connection_lists.h"
#include "km/status.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSample = 100;  // finds per iteration

using Connected = bench_support::ConnectedSet::Connected;

bench_support::ConnectedSet gConnected;

// kSample objects spread over the set.
std::vector<const Connected*> sample() {
  const std::vector<Connected>& all = gConnected.connected();
  std::vector<const Connected*> picked;
  for (size_t i = 0; i < kSample; ++i) picked.push_back(&all[i * all.size() / kSample]);
  return picked;
}

template <typename Find>
void run_finds(benchmark::State& state, double* smallest_rate, Find find) {
  if (!gConnected.resize(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("a connection could not be made");
    return;
  }
  const std::vector<const Connected*> picked = sample();
  bool found_all = true;
  double total = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (const Connected* connected : picked) {
      ConnObj* connection = nullptr;
      found_all = NT_SUCCESS(find(*connected, &connection)) && found_all;
      obj_release(connection);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  if (!found_all) {
    state.SkipWithError("a find missed");
    return;
  }
  const double finds = static_cast<double>(state.iterations()) * kSample;
  const double rate = total > 0 ? finds / total : 0;
  if (*smallest_rate == 0) *smallest_rate = rate;
  state.SetItemsProcessed(static_cast<int64_t>(finds));
  state.counters["finds_per_second"] = rate;
  state.counters["ratio_to_100"] = *smallest_rate > 0 ? rate / *smallest_rate : 0;
}

void BM_FindByAddressPair(benchmark::State& state) {
  static double smallest_rate = 0;
  run_finds(state, &smallest_rate, [](const Connected& connected, ConnObj** connection) {
    return FindConnectionInConnectedList(&connected.info, connection);
  });
}

void BM_FindByCookie(benchmark::State& state) {
  static double smallest_rate = 0;
  run_finds(state, &smallest_rate, [](const Connected& connected, ConnObj** connection) {
    return FindConnectionInConnectedListByCookie(connected.flow_cookie, connection);
  });
}

BENCHMARK(BM_FindByAddressPair)->ArgName("objects")->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();
BENCHMARK(BM_FindByCookie)->ArgName("objects")->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

}  // namespace

// The lists' module started by hand in a stand-in kernel; its clean-up unlinks and frees every
// object, and nothing may be left behind.
int main(int argc, char** argv) {
  bench_support::start_kernel();
  std::vector<const AutoInitEntry*> table = bench_support::module_table(bench_support::kConnectionModules);
  AutoInitArgs arguments{nullptr, nullptr};
  if (table.empty() || !NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, &arguments, FALSE))) {
    std::fprintf(stderr, "the connection lists did not start\n");
    return 1;
  }
  const bool ran = bench_support::run_benchmarks(argc, argv);
  gConnected.resize(0);
  process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  const int result = bench_support::stop_kernel();
  return ran ? result : 1;
}
