// Security associations: how many Config_Association_LookupByAddresses calls (and the release of
// the record found) per second Corbel serves with 10 to 10^4 associations, spread over the 1024
// buckets of the address list or all in one bucket, on 1 and 4 threads at once; and what
// Config_Association_StorePacketsID costs for ranges of 1 to 65536 identifications. The look-up is
// the path of every connection checked for a peer user, the store that of every outbound packet
// group of an authenticated pair.
//
// There is no outside reference: "ratio_to_smallest" is each case's rate over that of the
// smallest case of its benchmark (10 associations spread, one thread; a range of one
// identification), which runs first: how the rate holds as buckets fill and threads contend for
// the associations' one lock, and how a store grows with its range. The associations have
// settled (they are 10 s old), so a look-up stops at its match; in one bucket it walks past the
// associations added after it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_corbel.h"
#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "km/km.h"
#include "km/status.h"
#include "records/associations.h"
#include "threaded_lookups.h"

namespace {

constexpr int kLookupsPerThread = 2000;
constexpr UCHAR kInbound = 1;

double gSmallestLookupRate = 0;
double gSmallestStoreTime = 0;

NetAddr ipv4(ULONG host_order, USHORT port) { return association_records::ipv4_endpoint(host_order, port, 6); }

// Association n of a table: spread, its remote address differs (and so its bucket, mostly); in one
// bucket, only its local port does, which the bucket does not depend on.
NetAddr local_of(ULONG64 n, bool spread) { return ipv4(0x0A000002, static_cast<USHORT>(spread ? 49152 : 1024 + n)); }
NetAddr remote_of(ULONG64 n, bool spread) { return ipv4(spread ? 0x0B000000 + static_cast<ULONG>(n) : 0x0B000000, 80); }

bool gSpread = true;

bool look_up_association(ULONG64 n) {
  const NetAddr local = local_of(n, gSpread);
  const NetAddr remote = remote_of(n, gSpread);
  SecurityAssociation* record = nullptr;
  ULONG result = 0;
  if (Config_Association_LookupByAddresses(0, kInbound, &local, &remote, 0, nullptr, &result, &record) !=
          STATUS_SUCCESS ||
      record == nullptr) {
    return false;
  }
  benchmark::DoNotOptimize(record->access_token_id);
  ReleaseAccessTokenRef(reinterpret_cast<AccessToken*>(record));
  return true;
}

// Adds the table's associations and lets them settle; false when one is refused.
bool add_associations(size_t count, bool spread) {
  for (ULONG64 n = 0; n < count; ++n) {
    const association_records::Bytes record = association_records::RecordBuilder()
                                                  .direction(kInbound)
                                                  .cookie(n)
                                                  .spi(static_cast<ULONG>(n + 1))
                                                  .access_token_id(n)
                                                  .local(local_of(n, spread))
                                                  .remote(remote_of(n, spread))
                                                  .build();
    if (Config_Association_Add(association_records::as_record(record)) != STATUS_SUCCESS) return false;
  }
  LARGE_INTEGER settle;
  settle.QuadPart = -11 * 10'000'000LL;  // virtual time
  KeDelayExecutionThread(KernelMode, FALSE, &settle);
  return true;
}

void BM_AssociationLookup(benchmark::State& state) {
  const auto associations = static_cast<size_t>(state.range(0));
  gSpread = state.range(1) != 0;
  const auto threads = static_cast<int>(state.range(2));
  if (!add_associations(associations, gSpread)) {
    Config_Association_Clear();
    state.SkipWithError("an association was refused");
    return;
  }
  std::vector<ULONG64> keys(associations);
  for (size_t n = 0; n < associations; ++n) keys[n] = n;

  double rate = 0;
  const bool sound =
      bench_support::time_lookup_passes(state, keys, look_up_association, threads, kLookupsPerThread, &rate);
  Config_Association_Clear();
  if (!sound) {
    state.SkipWithError("a thread did not start or a look-up missed");
    return;
  }
  // The library runs a case more than once (a short trial first): its last run counts.
  if (associations == 10 && gSpread && threads == 1) gSmallestLookupRate = rate;
  state.counters["lookups_per_second"] = rate;
  state.counters["ratio_to_smallest"] = gSmallestLookupRate > 0 ? rate / gSmallestLookupRate : 0;
}

BENCHMARK(BM_AssociationLookup)
    ->ArgNames({"associations", "spread", "threads"})
    ->ArgsProduct({{10, 100, 1000, 10000}, {1, 0}, {1, 4}})
    ->UseManualTime();

void BM_StorePacketsID(benchmark::State& state) {
  const auto ids = static_cast<ULONG>(state.range(0));
  const NetAddr local = local_of(0, true);
  const NetAddr remote = remote_of(0, true);
  if (!add_associations(1, true)) {
    Config_Association_Clear();
    state.SkipWithError("the association was refused");
    return;
  }
  bool sound = true;
  double total = 0;
  USHORT first = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    sound = Config_Association_StorePacketsID(0, kInbound, &local, &remote, first,
                                              static_cast<USHORT>(first + ids - 1)) == STATUS_SUCCESS &&
            sound;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);
    total += seconds;
    first = static_cast<USHORT>(first + 7);
  }
  Config_Association_Clear();
  if (!sound) {
    state.SkipWithError("a store failed");
    return;
  }
  const double per_store = state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
  if (ids == 1) gSmallestStoreTime = per_store;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ids);
  state.counters["ns_per_store"] = per_store * 1e9;
  state.counters["ratio_to_smallest"] = gSmallestStoreTime > 0 ? per_store / gSmallestStoreTime : 0;
}

BENCHMARK(BM_StorePacketsID)->ArgNames({"ids"})->Arg(1)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks_in_corbel(argc, argv); }
