// The live relay (`nphost relay`, docs/relay.md): megabytes per second a client uploads through the
// relay to a server on loopback, with no inspection, in 64 KiB writes and in 1-byte writes, against
// a plain socket-to-socket copy loop between the same client and server: `ratio_to_copy_loop`, the
// relay's rate over the loop's.
//
// One nphost relay runs for the whole program (a child process: it loads the drivers), listening
// on a port the system picks; the copy loop is a thread of this program, which copies each accepted
// client to the server and back, 64 KiB a read. Each iteration sends the same bytes once through
// each; the server reads to the end and closes, the client reads to the end. Its time is wall time
// (the relay's work is the child's). A relay that does not start, a transfer whose server does not
// get every byte, or a relay that does not end cleanly fails the benchmark and the program.

#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_relay.h"
#include "bench_run.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench_relay::connect_to;
using bench_relay::drain;
using bench_relay::kCopyChunk;
using bench_relay::listen_on_loopback;
using bench_relay::write_all;

// Copies `from` to `to` until its end, then shuts `to`'s sending down.
void copy(int from, int to) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !write_all(to, buffer.data(), static_cast<size_t>(got))) break;
  }
  shutdown(to, SHUT_WR);
}

// The plain copy loop: each accepted client copied to the server and back.
struct CopyLoop {
  int listener = -1;
  uint16_t port = 0;
  uint16_t server_port = 0;
  std::thread thread;

  void start(uint16_t to) {
    server_port = to;
    listener = listen_on_loopback(&port);
    thread = std::thread([this] {
      for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const int server = connect_to(server_port);
        if (server >= 0) {
          std::thread back([&] { copy(server, client); });
          copy(client, server);
          back.join();
          close(server);
        }
        close(client);
      }
    });
  }
  void stop() {
    shutdown(listener, SHUT_RDWR);
    thread.join();
    close(listener);
  }
};

bench_relay::Server gServer;
CopyLoop gCopyLoop;
bench_relay::Relay gRelay;

// Sends `total` bytes to `port` in writes of `write_size`; its wall time, or nothing when the
// server did not read them all.
std::optional<double> upload(uint16_t port, size_t write_size, size_t total, const std::vector<char>& bytes) {
  const Clock::time_point start = Clock::now();
  const int client = connect_to(port);
  if (client < 0) return std::nullopt;
  const int yes = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  gServer.last_read = -1;
  bool sent = true;
  for (size_t at = 0; sent && at < total; at += write_size) sent = write_all(client, bytes.data() + at, write_size);
  shutdown(client, SHUT_WR);
  const long long back = drain(client);
  close(client);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!sent || back != 0 || gServer.last_read != static_cast<long long>(total)) return std::nullopt;
  return seconds;
}

void BM_Upload(benchmark::State& state) {
  const size_t write_size = static_cast<size_t>(state.range(0));
  const size_t total = static_cast<size_t>(state.range(1));
  const std::vector<char> bytes(total, 'r');
  double relayed = 0;
  double copied = 0;
  for (auto _ : state) {
    const std::optional<double> through_relay = upload(gRelay.port, write_size, total, bytes);
    const std::optional<double> through_loop = upload(gCopyLoop.port, write_size, total, bytes);
    if (!through_relay || !through_loop) return state.SkipWithError("the server did not get every byte");
    relayed += *through_relay;
    copied += *through_loop;
  }
  const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(total) / 1e6;
  state.counters["relayed_MB_per_second"] = megabytes / relayed;
  state.counters["copy_loop_MB_per_second"] = megabytes / copied;
  state.counters["ratio_to_copy_loop"] = copied / relayed;
}
// {write size, bytes}: 64 KiB writes of 32 MiB, 1-byte writes of 256 KiB; the check runs the
// small sizes.
BENCHMARK(BM_Upload)
    ->ArgNames({"write", "bytes"})
    ->Args({64 << 10, 32 << 20})
    ->Args({1, 256 << 10})
    ->Args({64 << 10, 1 << 20})
    ->Args({1, 4 << 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char directory[] = "/tmp/relay_bench.XXXXXX";
  if (::mkdtemp(directory) == nullptr) return 1;
  gServer.start();
  gCopyLoop.start(gServer.port);
  bool passed = gServer.listener >= 0 && gCopyLoop.listener >= 0;
  if (passed && !gRelay.start(directory, gServer.port)) {
    std::fprintf(stderr, "nphost relay did not start\n");
    passed = false;
  }
  if (passed) passed = bench_support::run_benchmarks(argc, argv);
  if (!gRelay.stop()) {
    std::fprintf(stderr, "nphost relay did not end cleanly\n");
    passed = false;
  }
  gCopyLoop.stop();
  gServer.stop();
  fs::remove_all(directory);
  return passed ? 0 : 1;
}
