// What the benchmarks of the live relay (`nphost relay`, docs/relay.md) share: loopback sockets, a
// server that reads each client to its end, and the relay as a child process, its standard output
// read by a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_relay {

constexpr size_t kCopyChunk = 64 << 10;

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on a port the system picks; its port.
inline int listen_on_loopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

inline int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

inline bool write_all(int fd, const char* data, size_t size) {
  for (size_t at = 0; at < size;) {
    const ssize_t sent = send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

// Reads to the end; the bytes read, or -1 on an error.
inline long long drain(int fd) {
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

// The server: each of its threads accepts a client, reads it to the end and closes it.
struct Server {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<long long> last_read{-1};
  std::atomic<long long> total_read{0};
  std::vector<std::thread> threads;

  void start(int thread_count = 1) {
    listener = listen_on_loopback(&port);
    for (int i = 0; i < thread_count; ++i) {
      threads.emplace_back([this] {
        for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          const long long read = drain(client);
          last_read = read;
          if (read > 0) total_read += read;
          close(client);
        }
      });
    }
  }
  void stop() {
    shutdown(listener, SHUT_RDWR);
    for (std::thread& thread : threads) thread.join();
    close(listener);
  }
};

// nphost relay, one relay line towards `server_port`, from its start to its end: its standard
// output read by a thread of its own, which finds the listening port and keeps the last line.
struct Relay {
  pid_t child = 0;
  uint16_t port = 0;
  std::thread reader;
  std::string tail;

  bool start(const std::filesystem::path& directory, uint16_t server_port,
             const std::vector<std::string>& options = {}) {
    const std::filesystem::path host = directory / "host.txt";
    std::ofstream(host) << "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                           "peer 127.0.0.1 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                           "process 3100 C:\\Windows\\System32\\curl.exe\n"
                           "endpoint tcp * process 3100\n"
                           "relay out listen 127.0.0.1 0 server 127.0.0.1 "
                        << server_port << "\n";
    std::vector<std::string> words{NPHOST_PATH,   "relay",      "--host",
                                   host.string(), "--registry", std::string(EXAMPLES_DIR) + "/registry/base.reg"};
    words.insert(words.end(), options.begin(), options.end());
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

  // Waits for the relay's end, after SIGTERM when `terminate`; whether it ended cleanly. Its peak
  // resident memory in kilobytes goes to `peak_kilobytes` when given.
  bool stop(bool terminate = true, long* peak_kilobytes = nullptr) {
    if (child == 0) return false;
    if (terminate) kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    pid_t waited = 0;
    do {
      waited = wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    child = 0;
    if (reader.joinable()) reader.join();
    if (peak_kilobytes != nullptr) *peak_kilobytes = usage.ru_maxrss;
    return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && tail == "nphost: done\n";
  }
};

}  // namespace bench_relay
