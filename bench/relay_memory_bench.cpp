// The live relay's memory over a long run (`nphost relay`, docs/relay.md): its peak resident
// memory after carrying 100, 1,000, 10,000 and 100,000 connections, each a relay started for it
// that ends once it has carried them (`--connections`). Without component 1 every connection makes the
// drivers log several error lines, which the summary counts at the end (docs/nphost.md, "Expected
// error lines"): what the relay holds must not grow with them. There is no outside reference:
// `ratio_to_smallest` is the peak over that of the smallest run selected (1 when memory stays
// flat), and `grown_bytes_per_connection` what each connection past that run's added to the peak.
//
// Clients on four threads each connect, send 64 bytes, end their side and read to the end; the
// server reads each to its end. A relay that does not start or end cleanly, or a server that
// misses bytes, fails the benchmark and the program.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_relay.h"
#include "bench_run.h"

namespace {

namespace fs = std::filesystem;

constexpr int kClientThreads = 4;
constexpr size_t kRequestBytes = 64;

fs::path gDirectory;
bench_relay::Server gServer;
long gSmallestPeak = 0;  // kilobytes, of the first run
long gSmallestConnections = 0;

// `count` connections through the relay on `port`, shared out over the client threads; whether each
// connected, sent its bytes and read to the end.
bool carry(uint16_t port, long count) {
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  const std::string request(kRequestBytes, 'm');
  std::vector<std::thread> clients;
  for (int i = 0; i < kClientThreads; ++i) {
    clients.emplace_back([&] {
      while (!failed && next++ < count) {
        const int client = bench_relay::connect_to(port);
        bool done = client >= 0 && bench_relay::write_all(client, request.data(), request.size()) &&
                    shutdown(client, SHUT_WR) == 0 && bench_relay::drain(client) == 0;
        if (client >= 0) close(client);
        if (!done) failed = true;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  return !failed;
}

void BM_RelayPeakMemory(benchmark::State& state) {
  const long connections = state.range(0);
  long peak = 0;
  for (auto _ : state) {
    const long long read_before = gServer.total_read;
    bench_relay::Relay relay;
    if (!relay.start(gDirectory, gServer.port, {"--connections", std::to_string(connections)})) {
      relay.stop();
      return state.SkipWithError("nphost relay did not start");
    }
    const bool carried = carry(relay.port, connections);
    if (!relay.stop(!carried, &peak) || !carried)
      return state.SkipWithError("the relay did not carry every connection");
    if (gServer.total_read - read_before != connections * static_cast<long long>(kRequestBytes)) {
      return state.SkipWithError("the server did not get every byte");
    }
  }
  if (gSmallestPeak == 0) {
    gSmallestPeak = peak;
    gSmallestConnections = connections;
  }
  state.counters["peak_resident_MB"] = static_cast<double>(peak) / 1024;
  state.counters["ratio_to_smallest"] = static_cast<double>(peak) / static_cast<double>(gSmallestPeak);
  state.counters["grown_bytes_per_connection"] =
      connections == gSmallestConnections
          ? 0.0
          : static_cast<double>(peak - gSmallestPeak) * 1024 / static_cast<double>(connections - gSmallestConnections);
  state.counters["connections_per_second"] =
      benchmark::Counter(static_cast<double>(connections), benchmark::Counter::kIsRate);
}
// The check runs 100 and 1,000 connections.
BENCHMARK(BM_RelayPeakMemory)
    ->ArgName("connections")
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  char directory[] = "/tmp/relay_memory_bench.XXXXXX";
  if (::mkdtemp(directory) == nullptr) return 1;
  gDirectory = directory;
  gServer.start(kClientThreads);
  const bool passed = gServer.listener >= 0 && bench_support::run_benchmarks(argc, argv);
  gServer.stop();
  fs::remove_all(gDirectory);
  return passed ? 0 : 1;
}
