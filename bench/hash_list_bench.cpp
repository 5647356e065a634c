// Hash lists against std::unordered_map: inserting, finding (by key, in the key's bucket) and
// removing N entries, N = 10^3, 10^4 and 10^5, in a list of 1024 buckets (the size of the drivers'
// large connection lists) and in one of N buckets (one entry per bucket on average).
//
// The reported time is the hash list's (manual time per iteration); the same work on an
// std::unordered_map with the same hash function is timed in the same iteration, and the counter
// "ratio_to_unordered_map" is hash-list time / map time (below 1: the hash list is faster). With
// locked:1 the list locks itself, as most of the drivers' lists do, so every operation takes the
// recursive spin lock and raises to DISPATCH_LEVEL and back; locked:0 shows the container alone,
// as the map has no lock either. The list's entries embed their links, so it allocates nothing
// per entry, where the map allocates a node per insert.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_kernel.h"
#include "common/hash_list.h"
#include "common/memory.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/status.h"

namespace {

struct Entry {
  ULONG64 key;
  LIST_ENTRY link;
};

// Fibonacci hashing; the map uses it too, so both spread the keys alike.
ULONG64 mix(ULONG64 key) { return key * 0x9E3779B97F4A7C15ull; }
struct Mix {
  size_t operator()(ULONG64 key) const { return mix(key); }
};

// Benchmarks run one at a time; each sets the bucket count its list was made with.
ULONG64 gBucketCount = 1;
ULONG64 bucket_of_key(ULONG64 key) { return (mix(key) >> 32) % gBucketCount; }
ULONG64 bucket_of(PVOID entry) { return bucket_of_key(static_cast<Entry*>(entry)->key); }

NTSTATUS match_key(PVOID entry, PVOID key) {
  return static_cast<Entry*>(entry)->key == *static_cast<ULONG64*>(key) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

using Clock = std::chrono::steady_clock;
using Map = std::unordered_map<ULONG64, Entry*, Mix>;

// N entries with distinct random keys, the order in which finds visit them, the hash list and the
// map.
class Workload {
 public:
  Workload(size_t entries, ULONG64 buckets, ULONG flags) : entries_(entries), find_order_(entries) {
    std::mt19937_64 random(entries);
    for (size_t i = 0; i < entries; ++i) entries_[i].key = (random() << 20) | i;  // distinct
    std::iota(find_order_.begin(), find_order_.end(), 0);
    std::shuffle(find_order_.begin(), find_order_.end(), random);
    gBucketCount = buckets;
    list_ = HASH_LIST_RECORD("hlBench", buckets, flags, Entry, link, bucket_of);
    ok_ = HashListInitialize(&list_) == STATUS_SUCCESS;
    map_.reserve(entries);  // rehashing is no part of what is compared
  }
  ~Workload() { HashListCleanup(&list_); }
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  bool ok() const { return ok_; }
  size_t size() const { return entries_.size(); }

  void list_insert() {
    for (Entry& entry : entries_) HashListInsertHead(&list_, &entry);
  }
  void list_find() {
    for (size_t i : find_order_) {
      ULONG64 key = entries_[i].key;
      PVOID found;
      HashListFindEntryInBucket(&list_, bucket_of_key(key), match_key, &key, nullptr, &found);
      benchmark::DoNotOptimize(found);
    }
  }
  void list_remove() {
    for (Entry& entry : entries_) HashListRemoveEntry(&list_, &entry);
  }

  void map_insert() {
    for (Entry& entry : entries_) map_.emplace(entry.key, &entry);
  }
  void map_find() {
    for (size_t i : find_order_) {
      auto found = map_.find(entries_[i].key);
      benchmark::DoNotOptimize(found);
    }
  }
  // Unlinks known elements, as the list's removal does: by iterator, not by key.
  void map_remove() {
    for (Map::iterator element : map_elements_) map_.erase(element);
  }
  void map_note_elements() {
    map_elements_.clear();
    for (auto element = map_.begin(); element != map_.end(); ++element) map_elements_.push_back(element);
  }
  void map_clear() { map_.clear(); }

 private:
  std::vector<Entry> entries_;
  std::vector<size_t> find_order_;
  HashList list_{};
  Map map_;
  std::vector<Map::iterator> map_elements_;
  bool ok_ = false;
};

enum class Operation { kInsert, kFind, kRemove };

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One pass of `operation` on the list and on the map; each container is filled or emptied
// outside the timed part as the operation needs. Returns {list seconds, map seconds}.
std::pair<double, double> run_once(Workload& work, Operation operation) {
  if (operation != Operation::kInsert) work.list_insert();
  Clock::time_point start = Clock::now();
  switch (operation) {
    case Operation::kInsert:
      work.list_insert();
      break;
    case Operation::kFind:
      work.list_find();
      break;
    case Operation::kRemove:
      work.list_remove();
      break;
  }
  double list_time = seconds(Clock::now() - start);
  if (operation != Operation::kRemove) work.list_remove();

  if (operation != Operation::kInsert) work.map_insert();
  if (operation == Operation::kRemove) work.map_note_elements();
  start = Clock::now();
  switch (operation) {
    case Operation::kInsert:
      work.map_insert();
      break;
    case Operation::kFind:
      work.map_find();
      break;
    case Operation::kRemove:
      work.map_remove();
      break;
  }
  double map_time = seconds(Clock::now() - start);
  work.map_clear();
  return {list_time, map_time};
}

void BM_HashList(benchmark::State& state, Operation operation) {
  const auto entries = static_cast<size_t>(state.range(0));
  const auto buckets = static_cast<ULONG64>(state.range(1));
  const ULONG flags = state.range(2) != 0 ? kHashListOwnLock : 0;
  Workload work(entries, buckets, flags);
  if (!work.ok()) {
    state.SkipWithError("the bucket array could not be allocated");
    return;
  }
  double list_total = 0;
  double map_total = 0;
  for (auto _ : state) {
    auto [list_time, map_time] = run_once(work, operation);
    state.SetIterationTime(list_time);
    list_total += list_time;
    map_total += map_time;
  }
  const double operations = static_cast<double>(state.iterations()) * static_cast<double>(entries);
  state.SetItemsProcessed(static_cast<int64_t>(operations));
  state.counters["hash_list_ns_per_op"] = list_total * 1e9 / operations;
  state.counters["unordered_map_ns_per_op"] = map_total * 1e9 / operations;
  state.counters["ratio_to_unordered_map"] = map_total > 0 ? list_total / map_total : 0;
}

void entry_counts(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"entries", "buckets", "locked"});
  for (int64_t entries : {1000, 10000, 100000}) {
    for (int64_t locked : {0, 1}) {
      benchmark->Args({entries, 1024, locked});
      benchmark->Args({entries, entries, locked});
    }
  }
  benchmark->UseManualTime();
}

BENCHMARK_CAPTURE(BM_HashList, insert, Operation::kInsert)->Apply(entry_counts);
BENCHMARK_CAPTURE(BM_HashList, find, Operation::kFind)->Apply(entry_counts);
BENCHMARK_CAPTURE(BM_HashList, remove, Operation::kRemove)->Apply(entry_counts);

}  // namespace

// The library runs in a stand-in kernel of its own; it must leave nothing behind.
int main(int argc, char** argv) {
  bench_support::start_kernel();
  InitializeMemUtils();

  if (!bench_support::run_benchmarks(argc, argv)) return 1;

  return bench_support::stop_kernel();
}
