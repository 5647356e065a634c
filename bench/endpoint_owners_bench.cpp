// Gatrel's endpoint owners: a snapshot's prune of 10^4 owner records against a snapshot of 10^4
// endpoints (every record's key searched in the sorted snapshot by bisection, under the store
// lock; none missing, so nothing is removed), and owner queries per second with 10^2, 10^3 and
// 10^4 records (FindWfpResClientInfo: the port's bucket of 256, walked with the wildcard address
// comparison).
//
// Both compare with a search of the same keys in a sorted std::vector (std::lower_bound):
// "ratio_to_sorted_array" is our time over the reference's, so it shows what the store's lock,
// hash list and records cost over the plain search. The records are those of a first snapshot of
// UDP endpoints 10.<i>:<1024 + i> of one process (the store fills itself from it); an empty
// publication empties it between cases.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_corbel.h"
#include "bench_modules.h"
#include "common/auto_init.h"
#include "endpoints/endpoint_owners.h"
#include "endpoints/nsi_monitor.h"
#include "km/status.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kOwnerPid = 1000;
constexpr size_t kQuerySample = 100;  // queries per iteration

// What the store and the monitor's subscription point need of the library, and their steps, in the
// driver's order.
constexpr const char* kTable[] = {
    "Initialize_Utils_Early",  "InitializeMemUtils",           "gvMemUtilsFixedAllocs",
    "tWrs",                    "tWNS",                         "tb01",
    "tb20",                    "tb10",                         "tb02",
    "tbtf",                    "tb05",                         "tb40",
    "tbsi",                    "gvHashLists",                  "hlWfpResAddressesByLocalAddr",
    "hlWfpResAddressesByEndpoint", "hlWfpResAddressesByPID",   "gvDeferredThreads",
    "daNSINetMonitor",         "gvSubscriptionPoints",         "spNSILocalEndpointsMonitor",
    "Initialize_Utils",        "Initialize_NSIInternals",      "Initialize_NSIConnectionsMonitor",
    "Initialize_ALEResourceMonitor"};

// UDP endpoint i of the owner: 10.0.<i / 256>.<i % 256>:<1024 + i>.
NsiEndpointEntry endpoint(size_t i) {
  NsiEndpointEntry entry{};
  entry.process_id = kOwnerPid;
  entry.protocol = 17;
  entry.local[0] = 2;  // family, little-endian
  const USHORT port = static_cast<USHORT>(1024 + i);
  entry.local[2] = static_cast<UCHAR>(port >> 8);
  entry.local[3] = static_cast<UCHAR>(port);
  entry.local[4] = 10;
  entry.local[6] = static_cast<UCHAR>(i / 256);
  entry.local[7] = static_cast<UCHAR>(i % 256);
  return entry;
}

// The same endpoint as a query's local address (IPv4 in host order).
NetAddr local_address(size_t i) {
  NetAddr address{};
  const ULONG ip = (10u << 24) | (static_cast<ULONG>(i / 256) << 8) | static_cast<ULONG>(i % 256);
  std::memcpy(address.address, &ip, sizeof ip);
  address.protocol = 17;
  address.port = static_cast<USHORT>(1024 + i);
  address.family = kNetAddrFamilyIPv4;
  return address;
}

bool in_memory_order(const NsiEndpointEntry& a, const NsiEndpointEntry& b) {
  return std::memcmp(&a, &b, sizeof(NsiEndpointEntry)) < 0;
}

// The snapshot of `count` endpoints, sorted as the monitor sorts it.
std::vector<NsiEndpointEntry> snapshot_of(size_t count) {
  std::vector<NsiEndpointEntry> entries;
  for (size_t i = 0; i < count; ++i) entries.push_back(endpoint(i));
  std::sort(entries.begin(), entries.end(), in_memory_order);
  return entries;
}

VOID publish(const std::vector<NsiEndpointEntry>& entries) {
  NsiEndpointsChange change = {kNsiEndpointsChangeKind, nullptr, 0, entries.data(), entries.size(),
                               NsiNextEndpointSequence()};
  SubscriptionPointNotify(&spNSILocalEndpointsMonitor, &change);
}

// Empties the store (the monitor's stop), so that the next publication fills it again.
VOID empty_store() {
  NsiEndpointsChange change = {kNsiEndpointsChangeKind, nullptr, 0, nullptr, 0, kNsiNoNewSnapshot};
  SubscriptionPointNotify(&spNSILocalEndpointsMonitor, &change);
}

// The reference: each key searched in the sorted array.
template <typename Key, typename Less>
size_t sorted_array_finds(const std::vector<Key>& sorted, const std::vector<Key>& keys, Less less) {
  size_t found = 0;
  for (const Key& key : keys) {
    auto at = std::lower_bound(sorted.begin(), sorted.end(), key, less);
    found += at != sorted.end() && !less(key, *at);
  }
  return found;
}

void BM_Prune(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::vector<NsiEndpointEntry> entries = snapshot_of(count);
  empty_store();
  publish(entries);  // the first snapshot fills the store
  double ours = 0;
  double reference = 0;
  size_t found = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    publish(entries);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ours += seconds;
    start = Clock::now();
    found = sorted_array_finds(entries, entries, in_memory_order);
    reference += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(found);
    state.SetIterationTime(seconds);
  }
  if (found != count) state.SkipWithError("the reference missed a key");
  state.counters["prunes_per_second"] = ours > 0 ? static_cast<double>(state.iterations()) / ours : 0;
  state.counters["ratio_to_sorted_array"] = reference > 0 ? ours / reference : 0;
}

void BM_OwnerQuery(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  empty_store();
  publish(snapshot_of(count));
  std::vector<NetAddr> keys;
  std::vector<NetAddr> sorted;
  for (size_t i = 0; i < kQuerySample; ++i) keys.push_back(local_address(i * count / kQuerySample));
  for (size_t i = 0; i < count; ++i) sorted.push_back(local_address(i));
  auto less = [](const NetAddr& a, const NetAddr& b) { return CompareNetAddr(&a, &b, FALSE) < 0; };
  std::sort(sorted.begin(), sorted.end(), less);
  double ours = 0;
  double reference = 0;
  bool found_all = true;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (const NetAddr& key : keys) {
      ConnClientInfo outbound;
      ConnClientInfo inbound;
      UCHAR direction = 0;
      found_all = NT_SUCCESS(FindWfpResClientInfo(&key, 0, &outbound, &inbound, &direction)) && found_all;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ours += seconds;
    start = Clock::now();
    found_all = sorted_array_finds(sorted, keys, less) == keys.size() && found_all;
    reference += std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  if (!found_all) state.SkipWithError("a query missed");
  const double queries = static_cast<double>(state.iterations()) * kQuerySample;
  state.counters["queries_per_second"] = ours > 0 ? queries / ours : 0;
  state.counters["ratio_to_sorted_array"] = reference > 0 ? ours / reference : 0;
}

BENCHMARK(BM_Prune)->ArgName("records")->Arg(10000)->UseManualTime();
BENCHMARK(BM_OwnerQuery)->ArgName("records")->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

}  // namespace

// Corbel running (the store follows its process monitor), the store's module started by hand; its
// clean-up must leave nothing behind.
int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  std::vector<const AutoInitEntry*> table = bench_support::module_table(kTable);
  AutoInitArgs arguments{nullptr, nullptr};
  if (table.empty() || !NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, &arguments, FALSE))) {
    std::fprintf(stderr, "the endpoint owners did not start\n");
    return 1;
  }
  const bool ran = bench_support::run_benchmarks(argc, argv);
  empty_store();
  process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  const int result = bench_support::stop_corbel_and_kernel();
  return ran ? result : 1;
}
