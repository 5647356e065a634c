// nphost relay run as a child process, with a server and clients of the test's own on loopback
// ports the system picks: bytes both ways for each size, half-closes and resets each way, a
// connection the policy refuses, one held for component 1's answer, one the inspector double
// disconnects, absorbs from and injects into, a reader slower than its server, and a stop with
// connections open. Nothing waits on time: each step waits for the bytes or lines it needs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/nphost/nphost_child_test_support.h"
#include "testing/nphost/output_capture_test_support.h"
#include "testing/support/scratch.h"

namespace relay_run_test {

using nphost_child::Outcome;
using nphost_child::RunningNphost;

const std::string kExamples = NPHOST_EXAMPLES_DIR;

// A loopback socket, closed when it goes.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes it with an RST.
  void abort() {
    const linger now{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close();
  }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The test's server: listening on a port of its own.
struct Server {
  Server() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(0);
    EXPECT_EQ(bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(socket.fd(), 16), 0);
    socklen_t length = sizeof address;
    getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  Socket accept_one() const { return Socket(accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC)); }
  // Whether a connection waits to be accepted.
  bool contacted() const {
    pollfd listening{socket.fd(), POLLIN, 0};
    return poll(&listening, 1, 0) != 0;
  }

  Socket socket;
  std::uint16_t port = 0;
};

Socket connect_to(std::uint16_t port) {
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  EXPECT_EQ(connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  return client;
}

void write_all(const Socket& socket, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t sent = send(socket.fd(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(sent, 0) << strerror(errno);
    at += static_cast<size_t>(sent);
  }
}

// What a socket reads: up to `most` bytes (until its end without), and how it ended.
struct Read {
  std::string bytes;
  bool reset = false;
};
Read read_from(const Socket& socket, size_t most = std::string::npos) {
  Read read;
  std::vector<char> buffer(64 << 10);
  while (read.bytes.size() < most) {
    const ssize_t got = recv(socket.fd(), buffer.data(), std::min(buffer.size(), most - read.bytes.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read.reset = errno == ECONNRESET;
    if (got <= 0) break;
    read.bytes.append(buffer.data(), static_cast<size_t>(got));
  }
  return read;
}

std::string pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 97 + i / 9973);
  return bytes;
}

// The protected host: a web client (3100) connecting out to 198.51.100.80, a web server (3200)
// serving port 80; its relay line and `more` lines after them.
std::string host_file(const testing_support::ScratchDir& scratch, bool inbound, std::uint16_t server_port,
                      const std::string& more = "", const std::string& peer = "198.51.100.80") {
  const std::filesystem::path file = scratch / "host.txt";
  std::ofstream(file) << "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                         "peer 127.0.0.1 as " +
                             peer +
                             " mac 02-00-00-00-00-80\n"
                             "map tcp " +
                             std::to_string(server_port) +
                             " to 80\n"
                             "process 3100 C:\\Windows\\System32\\curl.exe\n"
                             "process 3200 C:\\Program Files\\Web Server\\httpd.exe\n"
                             "endpoint tcp 80 process 3200\n"
                             "endpoint tcp * process 3100\n"
                             "relay " +
                             (inbound ? "in" : "out") + " listen 127.0.0.1 0 server 127.0.0.1 " +
                             std::to_string(server_port) + "\n" + more;
  return file.string();
}

// The first relayed connection's event in the events file.
nlohmann::json conversation_event(const std::filesystem::path& events) {
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json event = nlohmann::json::parse(line);
    if (event.value("event", "") == "conversation") return event;
  }
  ADD_FAILURE() << "no conversation event in " << events;
  return nlohmann::json::object();
}

std::vector<std::string> relay_arguments(const std::string& host, size_t connections,
                                         std::vector<std::string> more = {}) {
  std::vector<std::string> arguments{"relay",
                                     "--host",
                                     host,
                                     "--registry",
                                     kExamples + "/registry/base.reg",
                                     "--connections",
                                     std::to_string(connections)};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// The port the relay listens on, from its line.
std::uint16_t relay_port(RunningNphost& nphost) {
  const std::string prefix = "nphost: relay 1 listening on 127.0.0.1:";
  const std::string line = nphost.line(prefix);
  return line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

void expect_clean_end(const Outcome& outcome) {
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
}

// A client that reads nothing at first, and the relay's line saying it stopped reading the server.
struct LaggingClient {
  Socket client;
  std::string paused;
};

// A test's scratch folder and server, and the relay it starts.
class RelayRunTest : public ::testing::Test {
 protected:
  ~RelayRunTest() override {
    if (serving_.joinable()) serving_.join();
  }

  // Starts nphost with `arguments`; the port its relay listens on, 0 when it did not say.
  std::uint16_t start(const std::vector<std::string>& arguments) {
    nphost_.emplace(scratch_, arguments);
    return relay_port(*nphost_);
  }

  // Starts a relay for `connections` connections whose inspector double passes every byte
  // (injecting it again) and connects a client that reads nothing, while the server, on
  // `serving_`, sends `response` and its end, then reads to the client's end; answers once the
  // relay has stopped reading the server.
  LaggingClient lagging_client(size_t connections, const std::string& response) {
    const std::uint16_t port = start(relay_arguments(
        host_file(scratch_, false, server_.port, "conversation tcp *\n  inspect pass\nend\n"), connections));
    if (port == 0) {
      ADD_FAILURE() << "the relay did not listen";
      return LaggingClient{Socket(), ""};
    }
    LaggingClient lagging{connect_to(port), {}};
    serving_ = std::thread([this, response] {
      const Socket accepted = server_.accept_one();
      write_all(accepted, response);
      shutdown(accepted.fd(), SHUT_WR);
      EXPECT_EQ(read_from(accepted).bytes, "");
    });
    lagging.paused = nphost_->line("nphost: relay connection 1: ", "reading the server pauses");
    return lagging;
  }

  const testing_support::ScratchDir scratch_;
  const Server server_;
  std::optional<RunningNphost> nphost_;
  std::thread serving_;
};

struct Exchange {
  const char* name;
  bool inbound;
  size_t request;   // client to server
  size_t response;  // server to client
  bool single_bytes;
  bool client_closes_first;
};

class RelayExchangeTest : public RelayRunTest, public ::testing::WithParamInterface<Exchange> {};

// The client sends, the server answers; the side that closes first shuts its sending down and
// still takes what the other sends after.
TEST_P(RelayExchangeTest, BytesBothWaysArriveWhole) {
  const Exchange& c = GetParam();
  std::vector<std::string> more;
  if (c.single_bytes) more.push_back("--single-bytes");
  const std::uint16_t port = start(relay_arguments(host_file(scratch_, c.inbound, server_.port), 1, more));
  ASSERT_NE(port, 0);
  const std::string request = pattern(c.request, 'a');
  const std::string response = pattern(c.response, 'A');
  Read at_server;
  std::thread serving([&] {
    const Socket accepted = server_.accept_one();
    if (c.client_closes_first) {
      at_server = read_from(accepted);
      write_all(accepted, response);
      shutdown(accepted.fd(), SHUT_WR);
      EXPECT_EQ(read_from(accepted).bytes, "");
    } else {
      write_all(accepted, response);
      shutdown(accepted.fd(), SHUT_WR);
      at_server = read_from(accepted);
    }
  });
  const Socket client = connect_to(port);
  Read at_client;
  if (c.client_closes_first) {
    write_all(client, request);
    shutdown(client.fd(), SHUT_WR);
    at_client = read_from(client);
  } else {
    at_client = read_from(client);
    write_all(client, request);
    shutdown(client.fd(), SHUT_WR);
  }
  serving.join();
  EXPECT_TRUE(at_server.bytes == request) << at_server.bytes.size() << " of " << request.size();
  EXPECT_TRUE(at_client.bytes == response) << at_client.bytes.size() << " of " << response.size();
  const std::string line = nphost_->line("nphost: relay connection 1: ");
  const size_t to_peer = c.inbound ? c.response : c.request;
  const size_t to_app = c.inbound ? c.request : c.response;
  EXPECT_NE(line.find(std::string(c.inbound ? "tcp in 192.0.2.5:80 <- 198.51.100.80:" : "tcp out 192.0.2.5:")),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(": closed; held "), std::string::npos) << line;
  EXPECT_NE(line.find("; to the peer " + std::to_string(to_peer) + " byte(s), FIN; to the application " +
                      std::to_string(to_app) + " byte(s), FIN; "),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("; both ends closed")) << line;
  expect_clean_end(nphost_->finish());
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayExchangeTest,
                         ::testing::Values(Exchange{"OneByteOut", false, 1, 1, false, true},
                                           Exchange{"FourMibOut", false, 4 << 20, 4 << 20, false, true},
                                           Exchange{"FourMibInServerClosesFirst", true, 4 << 20, 300'000, false, false},
                                           Exchange{"OneByteInServerClosesFirst", true, 1, 1, false, false},
                                           Exchange{"SingleBytesOut", false, 1500, 700, true, true},
                                           Exchange{"SingleBytesInServerClosesFirst", true, 900, 1200, true, false}),
                         [](const ::testing::TestParamInfo<Exchange>& exchange) {
                           return std::string(exchange.param.name);
                         });

// An RST from either end: the other end is reset too, and the drivers see the RST.
TEST_F(RelayRunTest, AResetFromEitherEndResetsTheOther) {
  for (const bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "the client resets" : "the server resets");
    const std::uint16_t port = start(relay_arguments(host_file(scratch_, false, server_.port), 1));
    ASSERT_NE(port, 0);
    Socket client = connect_to(port);
    Socket accepted = server_.accept_one();
    write_all(client, "hello");
    EXPECT_EQ(read_from(accepted, 5).bytes, "hello");
    (client_resets ? client : accepted).abort();
    EXPECT_TRUE(read_from(client_resets ? accepted : client).reset);
    const std::string line = nphost_->line("nphost: relay connection 1: ");
    EXPECT_NE(line.find(": reset; "), std::string::npos) << line;
    EXPECT_TRUE(
        line.ends_with(client_resets ? "; the client reset the connection" : "; the server reset the connection"))
        << line;
    expect_clean_end(nphost_->finish());
  }
}

// The bundled policy denies outbound connections to 198.51.100.7: the client is reset, the server
// never contacted, the line names the rule as the audit does, and the event says why.
TEST_F(RelayRunTest, ARefusedConnectionResetsItsClientAndNeverReachesTheServer) {
  const std::string policy = nphost_child::compiled_example_policy(scratch_);
  ASSERT_FALSE(policy.empty());
  const std::uint16_t port =
      start(relay_arguments(host_file(scratch_, false, server_.port, "", "198.51.100.7"), 1,
                            {"--policy", policy, "--events", (scratch_ / "events.jsonl").string()}));
  ASSERT_NE(port, 0);
  const Socket client = connect_to(port);
  EXPECT_TRUE(read_from(client).reset);
  const std::string line = nphost_->line("nphost: relay connection 1: ");
  EXPECT_NE(line.find("-> 198.51.100.7:80 "), std::string::npos) << line;
  EXPECT_NE(line.find(": blocked (access rule {9C7E5A3B-1F2D-4C6E-8B0A-2D4F6A8C0E1B}); held "), std::string::npos)
      << line;
  EXPECT_NE(line.find("; to the peer 0 byte(s); to the application 0 byte(s); "), std::string::npos) << line;
  const Outcome outcome = nphost_->finish();
  expect_clean_end(outcome);
  EXPECT_FALSE(server_.contacted());
  EXPECT_NE(outcome.out.find("  audit: Loc=192.0.2.5:"), std::string::npos) << outcome.out;
  const nlohmann::json event = conversation_event(scratch_ / "events.jsonl");
  EXPECT_EQ(event.value("blocked_by", ""), "access rule") << event.dump();
  EXPECT_EQ(event.value("block_report", ""), "{9C7E5A3B-1F2D-4C6E-8B0A-2D4F6A8C0E1B}") << event.dump();
}

// With Gatrel holding inbound connections until the virtual-connection manager answers, which
// asks component 1: the client waits for the double's answer, then its bytes pass.
TEST_F(RelayRunTest, AHeldConnectionPassesOnceComponent1Answers) {
  const std::uint16_t port =
      start(relay_arguments(host_file(scratch_, true, server_.port, "conversation tcp 80\n  user-mode allow\nend\n"), 1,
                            {"--component1", "--registry", kExamples + "/registry/hold_inbound.reg"}));
  ASSERT_NE(port, 0);
  const Socket client = connect_to(port);
  write_all(client, "ping");
  shutdown(client.fd(), SHUT_WR);
  const Socket accepted = server_.accept_one();
  EXPECT_EQ(read_from(accepted).bytes, "ping");
  write_all(accepted, "pong");
  shutdown(accepted.fd(), SHUT_WR);
  EXPECT_EQ(read_from(client).bytes, "pong");
  const std::string line = nphost_->line("nphost: relay connection 1: ");
  EXPECT_NE(line.find(": closed; held "), std::string::npos) << line;
  const Outcome outcome = nphost_->finish();
  expect_clean_end(outcome);
  // The hold asked component 1, which answered.
  const size_t notice = outcome.out.find(" (new connection, reply wanted) ");
  ASSERT_NE(notice, std::string::npos) << outcome.out;
  const size_t start = outcome.out.rfind('\n', notice) + 1;
  const std::string notice_line = outcome.out.substr(start, outcome.out.find('\n', notice) - start);
  EXPECT_TRUE(notice_line.starts_with("  user mode got 0x")) << notice_line;
  EXPECT_NE(notice_line.find("inbound, 192.0.2.5 tcp 80 <- 198.51.100.80 tcp "), std::string::npos) << notice_line;
  EXPECT_TRUE(notice_line.ends_with("; reply: allow")) << notice_line;
}

// The inspector double disconnects the connection at its first data: both ends are reset, and the
// drivers' drop is said as their block.
TEST_F(RelayRunTest, AForcedDisconnectResetsBothEnds) {
  const std::uint16_t port = start(
      relay_arguments(host_file(scratch_, false, server_.port, "conversation tcp *\n  inspect disconnect\nend\n"), 1));
  ASSERT_NE(port, 0);
  const Socket client = connect_to(port);
  const Socket accepted = server_.accept_one();
  write_all(client, "hello");
  EXPECT_TRUE(read_from(client).reset);
  const Read at_server = read_from(accepted);
  EXPECT_TRUE(at_server.reset);
  EXPECT_EQ(at_server.bytes, "");
  const std::string line = nphost_->line("nphost: relay connection 1: ");
  EXPECT_NE(line.find(": blocked; reset; "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("; dropped by the drivers")) << line;
  expect_clean_end(nphost_->finish());
}

// The inspector double accepts the request, absorbs the reply and injects it again, absorbs the
// client's next bytes for good and passes the ends: the client reads the injected reply, the
// server never reads the absorbed bytes, and the output capture shows what each end got.
TEST_F(RelayRunTest, AbsorbedBytesStayAndInjectedOnesArriveInOrder) {
  const std::filesystem::path out = scratch_ / "out";
  const std::uint16_t port = start(relay_arguments(
      host_file(scratch_, false, server_.port, "conversation tcp *\n  inspect accept pass absorb pass\nend\n"), 1,
      {"--out", out.string()}));
  ASSERT_NE(port, 0);
  const Socket client = connect_to(port);
  const Socket accepted = server_.accept_one();
  write_all(client, "hello");
  EXPECT_EQ(read_from(accepted, 5).bytes, "hello");
  const std::string reply = "an injected reply";
  write_all(accepted, reply);
  EXPECT_EQ(read_from(client, reply.size()).bytes, reply);
  write_all(client, "secret");
  shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(read_from(accepted).bytes, "") << "the absorbed bytes never reach the server";
  shutdown(accepted.fd(), SHUT_WR);
  EXPECT_EQ(read_from(client).bytes, "");
  const std::string line = nphost_->line("nphost: relay connection 1: ");
  EXPECT_NE(line.find("; to the peer 5 byte(s), FIN; to the application 17 byte(s), FIN; "), std::string::npos) << line;
  const Outcome outcome = nphost_->finish();
  expect_clean_end(outcome);
  EXPECT_NE(outcome.out.find("nphost: relay output: 3 frame(s) to " + (out / "relay.stack.pcap").string() + ", 4 to " +
                             (out / "relay.wire.pcap").string() + "\n"),
            std::string::npos)
      << outcome.out;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t client_port = ntohs(address.sin_port);
  EXPECT_EQ(output_capture_test::payload_between(out / "relay.wire.pcap", client_port, 80), "hello");
  EXPECT_EQ(output_capture_test::payload_between(out / "relay.stack.pcap", 80, client_port), reply);
  for (const char* output : {"relay.stack.pcap", "relay.wire.pcap"}) {
    output_capture_test::expect_clean_for_tshark(out / output);
  }
}

// A client that reads nothing until the relay stops reading its server: what waits stays under
// the bound and a read's chunk, the injected bytes' completions follow the writing, and every byte
// arrives once the client reads.
TEST_F(RelayRunTest, ASlowReaderPausesItsServer) {
  const std::string response = pattern(24 << 20, 'z');
  const LaggingClient lagging = lagging_client(1, response);
  ASSERT_GE(lagging.client.fd(), 0);
  EXPECT_NE(lagging.paused.find("byte(s) wait for the client"), std::string::npos) << lagging.paused;
  const Read at_client = read_from(lagging.client);
  shutdown(lagging.client.fd(), SHUT_WR);
  serving_.join();
  EXPECT_TRUE(at_client.bytes == response) << at_client.bytes.size() << " of " << response.size();
  const std::string line = nphost_->line("nphost: relay connection 1: ", "; most waiting ");
  const size_t at = line.find("; most waiting ");
  ASSERT_NE(at, std::string::npos) << line;
  const size_t most = std::stoul(line.substr(at + std::string("; most waiting ").size()));
  EXPECT_GT(most, size_t{1} << 20) << line;
  EXPECT_LE(most, (size_t{1} << 20) + (size_t{64} << 10)) << line;
  expect_clean_end(nphost_->finish());
}

// A connection that ends while another's injected bytes still wait for its slow reader: the
// injections the relay holds wait for that reader, not for the engine, so the ending connection
// settles, and both end cleanly.
TEST_F(RelayRunTest, AConnectionEndsCleanlyWhileAnothersReaderLags) {
  const std::string response = pattern(8 << 20, 'q');
  const LaggingClient lagging = lagging_client(2, response);
  ASSERT_GE(lagging.client.fd(), 0);
  const Socket quiet = connect_to(relay_port(*nphost_));
  const Socket quiet_served = server_.accept_one();
  shutdown(quiet.fd(), SHUT_WR);
  EXPECT_EQ(read_from(quiet_served).bytes, "");
  shutdown(quiet_served.fd(), SHUT_WR);
  EXPECT_EQ(read_from(quiet).bytes, "");
  const std::string quiet_line = nphost_->line("nphost: relay connection 2: ", "; most waiting ");
  EXPECT_TRUE(quiet_line.ends_with("; both ends closed")) << quiet_line;
  const Read at_slow = read_from(lagging.client);
  shutdown(lagging.client.fd(), SHUT_WR);
  serving_.join();
  EXPECT_TRUE(at_slow.bytes == response) << at_slow.bytes.size() << " of " << response.size();
  const Outcome outcome = nphost_->finish();
  expect_clean_end(outcome);
  EXPECT_EQ(outcome.out.find(" did not settle"), std::string::npos) << outcome.out;
}

// SIGTERM with two connections relaying: both are reset and closed, the drivers unload and nothing
// is left behind.
TEST_F(RelayRunTest, SigtermWithConnectionsOpenLeavesNothingBehind) {
  const std::uint16_t port = start(
      {"relay", "--host", host_file(scratch_, false, server_.port), "--registry", kExamples + "/registry/base.reg"});
  ASSERT_NE(port, 0);
  std::vector<Socket> clients;
  std::vector<Socket> served;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(connect_to(port));
    served.push_back(server_.accept_one());
    write_all(clients.back(), "up");
    EXPECT_EQ(read_from(served.back(), 2).bytes, "up");
  }
  nphost_->signal(SIGTERM);
  for (const Socket& client : clients) EXPECT_TRUE(read_from(client).reset);
  for (const Socket& accepted : served) EXPECT_TRUE(read_from(accepted).reset);
  const Outcome outcome = nphost_->finish();
  expect_clean_end(outcome);
  EXPECT_NE(outcome.out.find("nphost: relayed 2 connection(s)\n"), std::string::npos) << outcome.out;
  size_t stopped = 0;
  for (size_t at = outcome.out.find("; the relay stopped\n"); at != std::string::npos;
       at = outcome.out.find("; the relay stopped\n", at + 1)) {
    ++stopped;
  }
  EXPECT_EQ(stopped, 2u) << outcome.out;
}

// With a limit of one connection, a second client is reset at once while the first relays.
TEST_F(RelayRunTest, AClientBeyondTheLimitIsReset) {
  const std::uint16_t port = start(relay_arguments(host_file(scratch_, false, server_.port), 1, {"--limit", "1"}));
  ASSERT_NE(port, 0);
  const Socket first = connect_to(port);
  const Socket accepted = server_.accept_one();
  write_all(first, "first");
  EXPECT_EQ(read_from(accepted, 5).bytes, "first");
  const Socket second = connect_to(port);
  EXPECT_TRUE(read_from(second).reset);
  const std::string refused = nphost_->line("nphost: relay 1: the client 127.0.0.1:");
  EXPECT_TRUE(refused.ends_with(" reset: 1 connection(s) open, the limit")) << refused;
  shutdown(first.fd(), SHUT_WR);
  EXPECT_EQ(read_from(accepted).bytes, "");
  shutdown(accepted.fd(), SHUT_WR);
  EXPECT_EQ(read_from(first).bytes, "");
  EXPECT_TRUE(nphost_->line("nphost: relay connection 1: ").ends_with("; both ends closed"));
  expect_clean_end(nphost_->finish());
}

// A connection silent for its idle time is reset at both ends.
TEST_F(RelayRunTest, ASilentConnectionIsResetOnceIdle) {
  const std::uint16_t port = start(relay_arguments(host_file(scratch_, false, server_.port), 1, {"--idle", "50ms"}));
  ASSERT_NE(port, 0);
  const Socket client = connect_to(port);
  const Socket accepted = server_.accept_one();
  EXPECT_TRUE(read_from(client).reset);
  EXPECT_TRUE(read_from(accepted).reset);
  const std::string line = nphost_->line("nphost: relay connection 1: ");
  EXPECT_NE(line.find(": reset; "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("; idle")) << line;
  expect_clean_end(nphost_->finish());
}

// Usage errors, faulty relay lines and a port in use (the server's): exit 2 before the kernel starts,
// the fault on standard error.
TEST_F(RelayRunTest, RefusalsExitBeforeTheKernelStarts) {
  const std::string bad = (scratch_ / "bad.txt").string();
  std::ofstream(bad)
      << "nic 1 mac 02-00-00-00-00-01 address 192.0.2.5\nrelay out listen 10.0.0.1 80 server 127.0.0.1 81\n";
  const std::string in_use = std::to_string(server_.port);
  const std::string taken =
      host_file(scratch_, false, server_.port, "relay out listen 127.0.0.1 " + in_use + " server 127.0.0.1 " + in_use + "\n");
  const struct {
    std::vector<std::string> arguments;
    std::string err_start;
  } cases[] = {
      {{"relay", "--bogus"}, "nphost: unknown option --bogus\nusage: nphost relay"},
      {{"relay", "--host", bad, "--registry", kExamples + "/registry/base.reg"},
       "nphost: " + bad + ": line 2: a relay stays on loopback"},
      {{"relay", "--host", taken, "--registry", kExamples + "/registry/base.reg"},
       "nphost: " + taken + ": line 9: cannot listen on 127.0.0.1:" + in_use + ": Address already in use\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = nphost_child::run_nphost(scratch_, c.arguments);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with(c.err_start)) << outcome.err;
  }
}

// The example HTTP policy black-lists http://blocked.example/private: curl through the relay gets
// the 403 with the block page as its body and ends, and the server never gets the request.
TEST_F(RelayRunTest, CurlGetsTheBlockPageAndTheServerNeverTheRequest) {
  if (std::system("command -v curl > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string policy = nphost_child::compiled_example_policy(scratch_, "http_gate.json");
  ASSERT_FALSE(policy.empty());
  const std::uint16_t port = start(relay_arguments(host_file(scratch_, false, server_.port), 1, {"--policy", policy}));
  ASSERT_NE(port, 0);
  std::optional<Socket> accepted;
  std::thread server([&] { accepted.emplace(server_.accept_one()); });
  const std::filesystem::path body = scratch_ / "body.html";
  const std::filesystem::path code = scratch_ / "code.txt";
  const std::string command = "curl --silent --max-time 30 --noproxy '*' -H 'Host: blocked.example' -o " +
                              body.string() + " -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                              "/private/page.html > " + code.string();
  const int curl = std::system(command.c_str());
  server.join();
  ASSERT_TRUE(accepted.has_value());
  // The client's end reaches the server, nothing before it.
  EXPECT_EQ(read_from(*accepted).bytes, "");
  accepted->close();
  const std::string line = nphost_->line("nphost: relay connection 1: ");
  const Outcome outcome = nphost_->finish();
  EXPECT_EQ(curl, 0);
  EXPECT_EQ(nphost_child::file_text(code), "403");
  const std::string page = nphost_child::file_text(body);
  EXPECT_TRUE(page.starts_with("<html><head><title>Blocked</title></head><body><h1>Access denied</h1>")) << page;
  EXPECT_NE(page.find("blocked.example"), std::string::npos) << page;
  EXPECT_NE(line.find("; to the peer 0 byte(s), FIN; to the application 0 byte(s), block page of 330 byte(s), FIN; "),
            std::string::npos)
      << line;
  expect_clean_end(outcome);
  EXPECT_NE(outcome.out.find("| NDIS_SigIDS | Obj= | Subj=anonymous | Access=Denied | OptNumData=2048 "),
            std::string::npos)
      << outcome.out;
}

// The example HTTP policy black-lists http://blocked.example/private: the drivers answer the
// request with the block page and end the client's stream; the server's own FIN after that end
// changes nothing for the client. The connection closes cleanly, the server never gets the
// request, its line and event say why as the replay's do, the page counted apart, and the output
// capture carries the page to the client.
TEST_F(RelayRunTest, TheServersFinAfterTheBlockPageEndsCleanly) {
  const std::string policy = nphost_child::compiled_example_policy(scratch_, "http_gate.json");
  ASSERT_FALSE(policy.empty());
  const std::filesystem::path out = scratch_ / "out";
  const std::uint16_t port = start(relay_arguments(host_file(scratch_, false, server_.port), 1,
                                                   {"--policy", policy, "--out", out.string(), "--events",
                                                    (scratch_ / "events.jsonl").string()}));
  ASSERT_NE(port, 0);
  const Socket client = connect_to(port);
  const Socket accepted = server_.accept_one();
  write_all(client, "GET /private/page.html HTTP/1.1\r\nHost: blocked.example\r\n\r\n");
  const Read answer = read_from(client);
  EXPECT_FALSE(answer.reset);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 403 ")) << answer.bytes;
  EXPECT_NE(answer.bytes.find("<h1>Access denied</h1>"), std::string::npos) << answer.bytes;
  shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(read_from(accepted).bytes, "");
  shutdown(accepted.fd(), SHUT_WR);
  const std::string line = nphost_->line("nphost: relay connection 1: ");
  EXPECT_NE(line.find(": blocked (URL black list: http://blocked.example/private/page.html, entry "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("); closed; held "), std::string::npos) << line;
  EXPECT_NE(line.find("; to the peer 0 byte(s), FIN; to the application 0 byte(s), block page of " +
                      std::to_string(answer.bytes.size()) + " byte(s), FIN; "),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("; both ends closed")) << line;
  expect_clean_end(nphost_->finish());
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t client_port = ntohs(address.sin_port);
  EXPECT_EQ(output_capture_test::payload_between(out / "relay.stack.pcap", 80, client_port), answer.bytes);
  EXPECT_EQ(output_capture_test::payload_between(out / "relay.wire.pcap", client_port, 80), "");
  for (const char* output : {"relay.stack.pcap", "relay.wire.pcap"}) {
    output_capture_test::expect_clean_for_tshark(out / output);
  }
  const nlohmann::json event = conversation_event(scratch_ / "events.jsonl");
  EXPECT_EQ(event.value("blocked_by", ""), "URL black list") << event.dump();
  EXPECT_EQ(event.at("to_application").value("block_page", 0u), answer.bytes.size()) << event.dump();
  EXPECT_EQ(event.at("to_application").at("delivered"), answer.bytes.size()) << event.dump();
}

}  // namespace relay_run_test
