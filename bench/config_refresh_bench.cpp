// Config_Refresh over a 10 MB configuration blob, in milliseconds per MB of blob, against the floor
// of any refresh: one plain memcpy of the blob. "ratio_to_memcpy" is how many times longer a
// refresh takes.
//
// A refresh reads the blob out of the registry, checks the container (the checksum runs over every
// byte), validates each record and copies what the snapshot keeps, then swaps the snapshot in and
// frees the one it replaces. Two shapes of 10 MB: one server policy whose variable part holds
// nearly all of it (one large copy), and about ten thousand ConfigInformation records of 1 KB
// each (a small allocation, copy and free per record).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/registry.h"
#include "bench_corbel.h"
#include "common/log.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "sd87/writer.h"

namespace {

using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;

constexpr size_t kBlobBytes = size_t{10} << 20;
constexpr double kBytesPerMB = 1 << 20;

Bytes one_large_policy() {
  const size_t header_and_records = 1024;
  return ContainerBuilder()
      .add(ConfigInformationRecord().active_features(1))
      .add(CurrentServerPolicyRecord().internal_addresses(Bytes(kBlobBytes - header_and_records, 0x5A)))
      .build();
}

Bytes many_small_records() {
  ContainerBuilder blob;
  const Bytes item(1024 - 48 - 5, 0x3C);  // with the fixed part and the record head: 1 KB a record
  for (size_t bytes = 0; bytes + 1024 <= kBlobBytes; bytes += 1024) {
    ConfigInformationRecord record;
    record.active_features(static_cast<uint32_t>(bytes)).blob(0, item);
    blob.add(record);
  }
  return blob.build();
}

// Nanoseconds of one memcpy of `size` bytes, the best of a few runs.
double memcpy_ns(size_t size) {
  std::vector<uint8_t> from(size, 1), to(size);
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

void refresh_blob(benchmark::State& state, const Bytes& blob) {
  platform::registry().put_binary(kCorbelParametersKeyUtf8, "{00000000-0000-0000-0000-000000000001}", blob);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", "{00000000-0000-0000-0000-000000000001}");

  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (Config_Refresh() != STATUS_SUCCESS) {
      state.SkipWithError("Config_Refresh failed");
      break;
    }
  }
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;

  const auto iterations = static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(blob.size()) / kBytesPerMB;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blob.size()));
  state.counters["ms_per_MB"] = elapsed.count() / 1e6 / (iterations * megabytes);
  state.counters["ratio_to_memcpy"] = (elapsed.count() / iterations) / memcpy_ns(blob.size());
}

void BM_RefreshOneLargeServerPolicy(benchmark::State& state) { refresh_blob(state, one_large_policy()); }
BENCHMARK(BM_RefreshOneLargeServerPolicy)->Unit(benchmark::kMillisecond);

void BM_RefreshManySmallRecords(benchmark::State& state) { refresh_blob(state, many_small_records()); }
BENCHMARK(BM_RefreshManySmallRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  if (!bench_support::run_benchmarks(argc, argv)) return 1;
  return bench_support::stop_corbel_and_kernel();
}
