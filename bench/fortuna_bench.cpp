// Gatrel's random generator as the payload encryption draws its IVs: 16-byte requests through the
// random table (Fortuna: a reseed check, AES-256 in counter mode and a rekey under its spin lock)
// at DISPATCH_LEVEL, against OpenSSL's RAND_bytes for the same 16 bytes.
//
// Every iteration runs a batch of 1000 requests of each, so both see the machine alike.
// "fortuna_ns_per_request" and "rand_bytes_ns_per_request" give the times; "ratio_to_rand_bytes"
// is Fortuna's time over RAND_bytes's (below 1: Fortuna is faster).

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <chrono>

#include "bench_modules.h"
#include "crypto/rand.h"
#include "km/irql.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
constexpr SIZE_T kIvSize = 16;

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

void BM_IvRequests(benchmark::State& state) {
  const RandMethods* methods = Rand_GetMethods();
  UCHAR iv[kIvSize];
  bool right = true;
  double fortuna = 0;
  double rand_bytes = 0;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      right = methods->bytes(iv, kIvSize) == 1 && right;
      benchmark::DoNotOptimize(iv);
    }
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      right = RAND_bytes(iv, kIvSize) == 1 && right;
      benchmark::DoNotOptimize(iv);
    }
    const Clock::time_point end = Clock::now();
    const double ours = seconds_between(start, middle);
    state.SetIterationTime(ours);
    fortuna += ours;
    rand_bytes += seconds_between(middle, end);
  }
  KeLowerIrql(irql);

  if (!right) state.SkipWithError("a request failed");
  const double requests = static_cast<double>(state.iterations()) * kBatch;
  if (requests > 0 && fortuna > 0) {
    state.counters["fortuna_ns_per_request"] = fortuna * 1e9 / requests;
    state.counters["rand_bytes_ns_per_request"] = rand_bytes * 1e9 / requests;
    state.counters["ratio_to_rand_bytes"] = rand_bytes > 0 ? fortuna / rand_bytes : 0;
  }
}
BENCHMARK(BM_IvRequests)->UseManualTime();

}  // namespace

// The memory module (the gathering's process list takes a block), then the generator.
int main(int argc, char** argv) { return bench_support::run_with_memory_module(argc, argv, {}, {"Initialize_Rand"}); }
