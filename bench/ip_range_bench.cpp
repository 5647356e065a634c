// IPRangeTable_Lookup over tables of 10^3, 10^5 and 10^6 disjoint IPv4 or IPv6 entries (three
// ranges of 8 addresses to one single address), against std::upper_bound over a sorted vector of
// the same entries (each single address a range of one), and IPRangeTable_Build of 10^3 and 10^6
// records given in random order, against std::sort of the same entries as numbers.
//
// Each lookup run probes the same addresses, half of them in an entry (range starts, range ends
// and single addresses) and half in the gaps between entries, and reports lookups per second,
// "ratio_to_upper_bound" (the table's time over the vector's) and the share of hits; a run whose
// answers differ from the vector's stops with an error. The build run reports records per second
// and "ratio_to_sort" (its time over std::sort's of a copy of the entries by first and last
// address). Tables are built once per size and family and shared by the runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bench_corbel.h"
#include "common/bytes.h"
#include "common/objects.h"
#include "km/status.h"
#include "policy/bases/ip_ranges/ip_range_table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kProbes = 4096;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// An address as the number it compares as.
struct Key {
  uint64_t high;
  uint64_t low;
  friend bool operator<(const Key& a, const Key& b) { return a.high < b.high || (a.high == b.high && a.low < b.low); }
};

using Bytes16 = std::array<UCHAR, kNetAddrBytes>;

Bytes16 bytes_of(const Key& key, USHORT family) {
  Bytes16 bytes = {};
  if (family == kNetAddrFamilyIPv4) {
    write_le32(bytes.data(), static_cast<ULONG>(key.low));
    return bytes;
  }
  write_be32(bytes.data(), static_cast<ULONG>(key.high >> 32));
  write_be32(bytes.data() + 4, static_cast<ULONG>(key.high));
  write_be32(bytes.data() + 8, static_cast<ULONG>(key.low >> 32));
  write_be32(bytes.data() + 12, static_cast<ULONG>(key.low));
  return bytes;
}

// Entry i starts at slot i x 16: IPv4 from 1.0.0.0 upward; IPv6 under 2001:db8::/32, the slots
// spread over both halves (the high half takes i's low two bits).
Key slot(size_t i, USHORT family, uint64_t offset) {
  if (family == kNetAddrFamilyIPv4) return {0, 0x01000000u + i * 16 + offset};
  return {0x20010db800000000ull + (i & 3), (i >> 2) * 16 + offset};
}

struct Entry {
  Key first;
  Key last;
  uint64_t tag;
};

// Entries of one family: every fourth a single address, the others 8-address ranges.
std::vector<Entry> entries(size_t count, USHORT family) {
  std::vector<Entry> all;
  all.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const Key first = slot(i, family, 0);
    all.push_back({first, i % 4 == 3 ? first : slot(i, family, 7), i + 1});
  }
  return all;
}

IPRangeRecord record_of(const Entry& entry, USHORT family) {
  IPRangeRecord record = {};
  record.family = family;
  const Bytes16 first = bytes_of(entry.first, family);
  const Bytes16 last = bytes_of(entry.last, family);
  std::memcpy(record.first, first.data(), kNetAddrBytes);
  std::memcpy(record.last, last.data(), kNetAddrBytes);
  record.tag = entry.tag;
  return record;
}

struct VectorEnumerator {
  const std::vector<IPRangeRecord>* records;
  size_t next;

  static NTSTATUS call(PVOID context, BOOLEAN first, IPRangeRecord* record) {
    auto* self = static_cast<VectorEnumerator*>(context);
    if (first) self->next = 0;
    if (self->next == self->records->size()) return STATUS_NO_MORE_ENTRIES;
    if (record != nullptr) *record = (*self->records)[self->next];
    ++self->next;
    return STATUS_SUCCESS;
  }
};

// The records of the entries in a fixed random order, so that the build's sort has work to do.
std::vector<IPRangeRecord> shuffled_records(const std::vector<Entry>& all, USHORT family) {
  std::vector<IPRangeRecord> records;
  records.reserve(all.size());
  for (const Entry& entry : all) records.push_back(record_of(entry, family));
  std::shuffle(records.begin(), records.end(), std::mt19937_64(42));
  return records;
}

struct Release {
  void operator()(IPRangeTable* table) const { obj_release(table); }
};

// One table and its reference, built once.
struct Fixture {
  std::vector<Entry> sorted;  // the reference: entries by first address
  std::unique_ptr<IPRangeTable, Release> table;
  std::vector<Bytes16> probes;
  std::vector<Key> probe_keys;
};

// Emptied before Corbel stops, so that the tables go while their allocator is there.
std::map<std::pair<size_t, USHORT>, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::pair<size_t, USHORT>, std::unique_ptr<Fixture>> built;
  return built;
}

// Keeps `table` (built from entries(count, family) in any order) as the fixture of its size and
// family, with the reference and the probes; null when there is none.
const Fixture* adopt(size_t count, USHORT family, IPRangeTable* table) {
  if (table == nullptr) return nullptr;
  auto made = std::make_unique<Fixture>();
  made->table.reset(table);
  made->sorted = entries(count, family);
  std::sort(made->sorted.begin(), made->sorted.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::mt19937_64 random(7);
  for (size_t p = 0; p < kProbes; ++p) {
    const size_t i = random() % count;
    // Hits at a range's start and end and at single addresses; misses in the gap after the entry.
    const uint64_t offsets[] = {0, 7, 10, 12};
    const Key key = slot(i, family, i % 4 == 3 && p % 4 == 1 ? 0 : offsets[p % 4]);
    made->probe_keys.push_back(key);
    made->probes.push_back(bytes_of(key, family));
  }
  auto& slot_of = fixtures()[{count, family}];
  slot_of = std::move(made);
  return slot_of.get();
}

IPRangeTable* build(const std::vector<IPRangeRecord>& records) {
  VectorEnumerator enumerator{&records, 0};
  IPRangeTable* table = nullptr;
  return IPRangeTable_Build(&VectorEnumerator::call, &enumerator, kIPRangeTableRecordLimit, &table) == STATUS_SUCCESS
             ? table
             : nullptr;
}

// The fixture of a size and family: the one a build run left, or a new one.
const Fixture* fixture(size_t count, USHORT family) {
  const auto found = fixtures().find({count, family});
  if (found != fixtures().end()) return found->second.get();
  return adopt(count, family, build(shuffled_records(entries(count, family), family)));
}

// The tag of the entry holding the key, or 0.
uint64_t upper_bound_lookup(const std::vector<Entry>& sorted, const Key& key) {
  const auto after = std::upper_bound(sorted.begin(), sorted.end(), key,
                                      [](const Key& k, const Entry& entry) { return k < entry.first; });
  if (after == sorted.begin()) return 0;
  const Entry& entry = *(after - 1);
  return key < entry.first || entry.last < key ? 0 : entry.tag;
}

void BM_Lookup(benchmark::State& state) {
  const USHORT family = state.range(0) == 4 ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
  const auto count = static_cast<size_t>(state.range(1));
  const Fixture* built = fixture(count, family);
  if (built == nullptr) {
    state.SkipWithError("the table did not build");
    return;
  }
  double table_total = 0;
  double reference_total = 0;
  size_t hits = 0;
  for (auto _ : state) {
    uint64_t table_sum = 0;
    uint64_t reference_sum = 0;
    hits = 0;
    auto start = Clock::now();
    for (const Bytes16& probe : built->probes) {
      ULONG64 tag = 0;
      hits += IPRangeTable_Lookup(built->table.get(), family, probe.data(), &tag) ? 1 : 0;
      table_sum += tag;
    }
    const double table_time = seconds(Clock::now() - start);
    start = Clock::now();
    for (const Key& key : built->probe_keys) reference_sum += upper_bound_lookup(built->sorted, key);
    const double reference_time = seconds(Clock::now() - start);
    benchmark::DoNotOptimize(table_sum);
    benchmark::DoNotOptimize(reference_sum);
    if (table_sum != reference_sum) {
      state.SkipWithError("the table and the vector gave different answers");
      break;
    }
    state.SetIterationTime(table_time);
    table_total += table_time;
    reference_total += reference_time;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kProbes));
  state.counters["ratio_to_upper_bound"] = reference_total > 0 ? table_total / reference_total : 0;
  state.counters["hit_share"] = static_cast<double>(hits) / kProbes;
}

void BM_Build(benchmark::State& state) {
  const USHORT family = state.range(0) == 4 ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
  const auto count = static_cast<size_t>(state.range(1));
  std::vector<Entry> all = entries(count, family);
  std::shuffle(all.begin(), all.end(), std::mt19937_64(42));
  const std::vector<IPRangeRecord> records = shuffled_records(all, family);
  const auto by_address = [](const Entry& a, const Entry& b) {
    return a.first < b.first || (!(b.first < a.first) && a.last < b.last);
  };
  double build_total = 0;
  double sort_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    IPRangeTable* table = build(records);
    const double build_time = seconds(Clock::now() - start);
    if (table == nullptr) {
      state.SkipWithError("the table did not build");
      break;
    }
    // The lookup runs of the same size take the table rather than build it again.
    if (fixtures().contains({count, family})) {
      obj_release(table);
    } else {
      adopt(count, family, table);
    }
    std::vector<Entry> copy = all;
    start = Clock::now();
    std::sort(copy.begin(), copy.end(), by_address);
    const double sort_time = seconds(Clock::now() - start);
    benchmark::DoNotOptimize(copy.data());
    state.SetIterationTime(build_time);
    build_total += build_time;
    sort_total += sort_time;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
  state.counters["ratio_to_sort"] = sort_total > 0 ? build_total / sort_total : 0;
}

// The builds first: the lookups of their size then take their tables.
BENCHMARK(BM_Build)->ArgNames({"ipv", "records"})->ArgsProduct({{4, 6}, {1000, 1000000}})->UseManualTime();
BENCHMARK(BM_Lookup)->ArgNames({"ipv", "entries"})->ArgsProduct({{4, 6}, {1000, 100000, 1000000}})->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  const bool ran = bench_support::run_benchmarks(argc, argv);
  fixtures().clear();
  const int stopped = bench_support::stop_corbel_and_kernel();
  return ran ? stopped : 1;
}
