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

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kCopyChunk = 64 << 10;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on a port the system picks; its port.
int listen_on_loopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool write_all(int fd, const char* data, size_t size) {
  for (size_t at = 0; at < size;) {
    const ssize_t sent = send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

// Reads to the end; the bytes read, or -1 on an error.
long long drain(int fd) {
  std::vector<char> buffer(kCopyChunk);
  long long total = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return total;
    total += got;
  }
}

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

// The server: accepts one client at a time, counts what it reads to the end, closes.
struct Server {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<long long> last_read{-1};
  std::thread thread;

  void start() {
    listener = listen_on_loopback(&port);
    thread = std::thread([this] {
      for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        last_read = drain(client);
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

// nphost relay, from its start to SIGTERM: its standard output read by a thread of its own, which
// finds the listening port and keeps the last lines.
struct Relay {
  pid_t child = 0;
  uint16_t port = 0;
  std::thread reader;
  std::string tail;

  bool start(const fs::path& directory, uint16_t server_port) {
    const fs::path host = directory / "host.txt";
    std::ofstream(host) << "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                           "peer 127.0.0.1 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                           "process 3100 C:\\Windows\\System32\\curl.exe\n"
                           "endpoint tcp * process 3100\n"
                           "relay out listen 127.0.0.1 0 server 127.0.0.1 "
                        << server_port << "\n";
    std::vector<std::string> words{NPHOST_PATH,   "relay",      "--host",
                                   host.string(), "--registry", std::string(EXAMPLES_DIR) + "/registry/base.reg"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&child, NPHOST_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
      close(ends[0]);
      return false;
    }
    // The port, from the first lines; the rest read and the last kept until the end.
    FILE* out = fdopen(ends[0], "r");
    const std::string prefix = "nphost: relay 1 listening on 127.0.0.1:";
    char line[4096];
    while (port == 0 && std::fgets(line, sizeof line, out) != nullptr) {
      if (std::string(line).starts_with(prefix)) port = static_cast<uint16_t>(std::stoi(line + prefix.size()));
    }
    reader = std::thread([this, out] {
      char rest[4096];
      while (std::fgets(rest, sizeof rest, out) != nullptr) tail = rest;
      std::fclose(out);
    });
    return port != 0;
  }

  // SIGTERM; whether it then ended cleanly.
  bool stop() {
    if (child == 0) return false;
    kill(child, SIGTERM);
    int status = 0;
    pid_t waited = 0;
    do {
      waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (reader.joinable()) reader.join();
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && tail == "nphost: done\n";
  }
};

Server gServer;
CopyLoop gCopyLoop;
Relay gRelay;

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
