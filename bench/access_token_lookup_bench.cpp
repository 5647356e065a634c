// Access-token lookups: how many LookupAccessTokenByID and ReleaseAccessTokenRef pairs per second the
// token store serves with 10^2, 10^3 and 10^4 tokens, on 1, 2 and 8 threads at once. This is the
// path every checked connection and packet of an authenticated peer takes.
//
// Every lookup takes the table's one lock (and raises to DISPATCH_LEVEL under it) and changes the
// token's count, so threads share the store rather than multiply its rate. There is no outside
// reference: each iteration runs the same number of lookups on one thread and then spread over the
// threads, and "ratio_to_one_thread" is the threads' rate over one thread's (1: the threads together
// do what one does; above 1 they gain; below 1 contention costs more than they bring). The reported
// time is the threads' pass (bench/threaded_lookups.h).

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_corbel.h"
#include "corbel/access_tokens.h"
#include "km/status.h"
#include "records/access_tokens.h"
#include "threaded_lookups.h"

namespace {

constexpr int kLookupsPerThread = 5000;

bool look_up_token(ULONG64 id) {
  const AccessTokenRecord* record = nullptr;
  AccessToken* token = nullptr;
  if (LookupAccessTokenByID(id, &record, &token) != STATUS_SUCCESS) return false;
  benchmark::DoNotOptimize(record->level);
  ReleaseAccessTokenRef(token);
  return true;
}

void BM_AccessTokenLookup(benchmark::State& state) {
  const auto tokens = static_cast<size_t>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  const access_token_records::Bytes record = access_token_records::RecordBuilder()
                                                 .user_name(u"CONTOSO\\bench")
                                                 .level(1)
                                                 .user_sid(access_token_records::sid_bytes(5, {21, 1, 2, 3, 1001}))
                                                 .build();
  std::vector<ULONG64> ids(tokens);
  for (ULONG64& id : ids) {
    if (CreateNewAccessToken(reinterpret_cast<const AccessTokenRecord*>(record.data()), &id) != STATUS_SUCCESS) {
      DeleteAllAccessTokens();
      state.SkipWithError("a token could not be created");
      return;
    }
  }

  const bool sound = bench_support::time_one_then_spread(
      state, threads, kLookupsPerThread, "lookups", [&](int pass_threads, int per_thread, double* seconds) {
        return bench_support::run_lookup_pass(ids, look_up_token, pass_threads, per_thread, seconds);
      });
  DeleteAllAccessTokens();
  if (!sound) state.SkipWithError("a thread did not start or a lookup missed");
}

BENCHMARK(BM_AccessTokenLookup)
    ->ArgNames({"tokens", "threads"})
    ->ArgsProduct({{100, 1000, 10000}, {1, 2, 8}})
    ->UseManualTime();

}  // namespace

// Corbel runs in a stand-in kernel of its own, started as the system starts it (its allocators and
// the token table are set up by its module table); it must leave nothing behind.
int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  if (!bench_support::run_benchmarks(argc, argv)) return 1;
  return bench_support::stop_corbel_and_kernel();
}
