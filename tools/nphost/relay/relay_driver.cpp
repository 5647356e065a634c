// The relay. See relay_driver.h and docs/relay.md.
//
// One thread (the host run's) drives the host simulator and every socket: it polls the listeners,
// the sockets and a wake-up descriptor. The stream sinks run on the threads the engine delivers
// on; they only queue what a receiver got and wake the loop, which writes it to the socket of that
// receiver. Stream injections complete once their bytes are written.

#include "relay/relay_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/scheduler.h"
#include "captures/frame.h"
#include "host/connection_notices.h"
#include "host/simulated_host.h"
#include "hostsim/simulator.h"
#include "output/report.h"
#include "output/run_events.h"
#include "output/run_output.h"
#include "replay/replay_outputs.h"
#include "replay/tcp_rebuilder.h"
#include "wfp/control/flows.h"

namespace nphost {
namespace {

// A descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes a socket with an RST rather than a FIN.
  void abort() {
    if (fd_ >= 0) {
      const linger now{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    reset();
  }

 private:
  int fd_ = -1;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

socklen_t socket_address(const hostsim::Endpoint& end, sockaddr_storage* address) {
  *address = {};
  if (end.address.family == hostsim::kFamilyV4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(end.port);
    std::memcpy(&v4->sin_addr, end.address.bytes.data(), 4);
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(end.port);
  std::memcpy(&v6->sin6_addr, end.address.bytes.data(), 16);
  return sizeof *v6;
}

hostsim::Endpoint endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    const auto* b = reinterpret_cast<const UINT8*>(&v4->sin_addr);
    return {hostsim::Address::v4(b[0], b[1], b[2], b[3]), ntohs(v4->sin_port)};
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
  std::array<UINT8, 16> bytes{};
  std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
  return {hostsim::Address::v6(bytes), ntohs(v6->sin6_port)};
}

// What the stream layer delivers goes on at once, as the network stack would send it: small
// writes do not wait for the acknowledgement of earlier ones.
void no_delay(int socket_fd) {
  const int yes = 1;
  setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// SIGINT and SIGTERM, while it lives, write a byte to a pipe the loop polls.
int relay_stop_pipe = -1;  // its writing end, for the handler

extern "C" void on_relay_stop_signal(int) {
  const char byte = 1;
  if (write(relay_stop_pipe, &byte, 1) < 0) {
    // full: a stop is waiting already
  }
}

class StopSignals {
 public:
  StopSignals() {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error(errno_text("no pipe for the signals"));
    read_ = Descriptor(ends[0]);
    write_ = Descriptor(ends[1]);
    relay_stop_pipe = write_.get();
    struct sigaction action {};
    action.sa_handler = on_relay_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_[0]);
    sigaction(SIGTERM, &action, &previous_[1]);
  }
  ~StopSignals() {
    sigaction(SIGINT, &previous_[0], nullptr);
    sigaction(SIGTERM, &previous_[1], nullptr);
    relay_stop_pipe = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int fd() const { return read_.get(); }

 private:
  Descriptor read_;
  Descriptor write_;
  struct sigaction previous_[2]{};
};

UINT64 wall_ns() {
  return static_cast<UINT64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

captures::Address captures_address(const hostsim::Address& address) {
  if (address.family == hostsim::kFamilyV4) {
    return captures::Address::v4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
  }
  return captures::Address::v6(address.bytes);
}

// What the output capture needs of a connection: its ends and its segments rebuilt from what each
// receiver got, as the replay rebuilds its connections.
struct Rebuilt {
  Rebuilt(bool v4, bool host_is_client)
      : rebuilder(v4 ? replay::IpVersion::kV4 : replay::IpVersion::kV6),
        host_side(host_is_client ? replay::TcpSide::kClient : replay::TcpSide::kServer) {}
  replay::TcpSide sender(bool from_host) const {
    return from_host == (host_side == replay::TcpSide::kClient) ? replay::TcpSide::kClient : replay::TcpSide::kServer;
  }

  replay::TcpRebuilder rebuilder;
  replay::TcpSide host_side;
  captures::EndAddressing host;
  captures::EndAddressing peer;
  std::string fault;  // the first segment that could not be rebuilt
};

// The two sockets of a relayed connection: the application's (the client of an outbound relay,
// the server of an inbound one) and the peer's.
enum Side : size_t { kApp = 0, kPeer = 1 };
Side other(Side side) { return side == kApp ? kPeer : kApp; }

// What the stream layer delivered to one side's receiver, waiting to be written to its socket.
struct Outgoing {
  struct Piece {
    std::vector<UINT8> bytes;
    bool injected;
  };
  std::deque<Piece> pieces;
  size_t offset = 0;  // written of the first piece
  size_t waiting = 0;
  size_t most_waiting = 0;
  UINT64 written = 0;
  UINT64 injected_written = 0;
  bool fin = false;  // the receiver got a FIN: its socket's sending shuts once the bytes are written
  bool shut = false;
};

enum class Phase { kOpening, kConnecting, kRelaying };

struct Relayed {
  size_t number = 0;
  const RelayLine* line = nullptr;
  hostsim::Endpoint client;
  std::array<Descriptor, 2> sockets;  // by Side; the server's once connected
  hostsim::LifeScript life;
  std::unique_ptr<hostsim::Connection> connection;
  Phase phase = Phase::kOpening;
  platform::Time accepted_at = 0;
  platform::Time decided_at = 0;
  platform::Time last_activity = 0;
  UINT64 flow = 0;
  std::array<bool, 2> read_ended{};  // by Side: its FIN played
  std::array<bool, 2> paused{};      // by Side: its reading paused once (printed)
  bool done = false;

  std::mutex mutex;                // the sink's, for what follows
  std::array<Outgoing, 2> toward;  // by Side
  bool reset = false;              // an RST reached a receiver
  std::optional<Rebuilt> rebuilt;  // with an output capture, once opened

  bool outbound() const { return line->direction == hostsim::Direction::kOutbound; }
  Side server_side() const { return outbound() ? kPeer : kApp; }
  Side client_side() const { return other(server_side()); }
};

const char* name_of(const Relayed& r, Side side) { return side == r.server_side() ? "server" : "client"; }

// The data direction whose receiver is that side.
FWP_DIRECTION direction_toward(Side side) { return side == kPeer ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND; }

platform::Time now() { return platform::scheduler().interrupt_time(); }

class Relay {
 public:
  Relay(HostSession& session, const RelayInputs& inputs) : session_(session), inputs_(inputs), host_(inputs.host) {}

  bool run() {
    ScriptProcesses processes(host_.processes);
    hostsim::HostConfig config;
    config.nics = description_nics(host_);
    hostsim::Simulator simulator(config);
    simulator_ = &simulator;
    // The sockets get every byte; the logs need not keep them.
    wfp::control::set_stream_bytes_kept(false);
    StopSignals signals;
    if (session_.component1 != nullptr) notices_ = session_.component1->messages().size();
    wake_ = Descriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    bool ok = wake_ ? listen() : report(false, errno_text("no wake-up descriptor"));
    while (ok && !stopping_) ok = round(signals.fd());
    for (const std::unique_ptr<Relayed>& relayed : open_) {
      end(*relayed, "the relay stopped", true,
          relayed->phase == Phase::kRelaying ? std::optional<Side>(kApp) : std::nullopt);
    }
    open_.clear();
    listeners_.clear();
    wfp::control::set_stream_bytes_kept(true);
    simulator_ = nullptr;
    say("nphost: relayed %zu connection(s)\n", closed_);
    if (!inputs_.out.empty()) ok &= write_outputs();
    return ok && ok_;
  }

 private:
  bool write_outputs() {
    const std::filesystem::path stack = inputs_.out / "relay.stack.pcap";
    const std::filesystem::path wire = inputs_.out / "relay.wire.pcap";
    try {
      const std::pair<size_t, size_t> written = outputs_.write(stack, wire);
      say("nphost: relay output: %zu frame(s) to %s, %zu to %s\n", written.first, stack.string().c_str(),
          written.second, wire.string().c_str());
    } catch (const std::exception& error) {
      return report(false, error.what());
    }
    return true;
  }

  struct Listener {
    Descriptor socket;
    const RelayLine* line;
    size_t number;
  };

  bool listen() {
    for (const RelayLine& line : host_.relays) {
      Listener listener{Descriptor(socket(line.listen.address.family == hostsim::kFamilyV4 ? AF_INET : AF_INET6,
                                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
                        &line, listeners_.size() + 1};
      if (!listener.socket) return report(false, errno_text("no socket to listen on"));
      const int yes = 1;
      setsockopt(listener.socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (line.listen.address.family == hostsim::kFamilyV6) {
        setsockopt(listener.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
      }
      sockaddr_storage address;
      const socklen_t length = socket_address(line.listen, &address);
      if (bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
          ::listen(listener.socket.get(), SOMAXCONN) != 0) {
        return report(false, errno_text(("cannot listen on " + line.listen.text()).c_str()));
      }
      socklen_t bound_length = sizeof address;
      getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &bound_length);
      say("nphost: relay %zu listening on %s for %s (tcp %s)\n", listener.number, endpoint_of(address).text().c_str(),
          line.server.text().c_str(), line.direction == hostsim::Direction::kOutbound ? "out" : "in");
      listeners_.push_back(std::move(listener));
    }
    std::fflush(stdout);
    return true;
  }

  // One poll of every descriptor, and what it found done.
  bool round(int stop_fd) {
    std::vector<pollfd> polled{{stop_fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (const Listener& listener : listeners_) polled.push_back({listener.socket.get(), POLLIN, 0});
    std::vector<std::pair<Relayed*, Side>> owners;
    bool opening = false;
    for (const std::unique_ptr<Relayed>& relayed : open_) {
      Relayed& r = *relayed;
      opening |= r.phase == Phase::kOpening;
      if (r.phase == Phase::kConnecting) {
        polled.push_back({r.sockets[r.server_side()].get(), POLLOUT, 0});
        owners.emplace_back(&r, r.server_side());
      }
      if (r.phase != Phase::kRelaying) continue;
      for (Side side : {kApp, kPeer}) {
        short events = 0;
        const size_t ahead = waiting(r, other(side));
        if (!r.read_ended[side] && ahead <= kRelayWaitingBound) events |= POLLIN;
        if (!r.read_ended[side] && ahead > kRelayWaitingBound && !r.paused[side]) {
          r.paused[side] = true;
          say("nphost: relay connection %zu: %zu byte(s) wait for the %s: reading the %s pauses\n", r.number, ahead,
              name_of(r, other(side)), name_of(r, side));
          std::fflush(stdout);
        }
        if (has_output(r, side)) events |= POLLOUT;
        if (events == 0) continue;
        polled.push_back({r.sockets[side].get(), events, 0});
        owners.emplace_back(&r, side);
      }
    }
    // The openings run on threads of their own: looked at again every few milliseconds while some run.
    const int timeout_ms = opening ? 5 : static_cast<int>(std::min<platform::Time>(idle_wait(), 1000));
    if (poll(polled.data(), polled.size(), timeout_ms) < 0 && errno != EINTR) {
      return report(false, errno_text("poll"));
    }
    if (polled[0].revents != 0) {
      stopping_ = true;
      return true;
    }
    if (polled[1].revents != 0) {
      eventfd_t count = 0;
      eventfd_read(wake_.get(), &count);
    }
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (polled[2 + i].revents != 0) accept_from(listeners_[i]);
    }
    for (size_t i = 0; i < owners.size(); ++i) {
      const pollfd& p = polled[2 + listeners_.size() + i];
      auto [relayed, side] = owners[i];
      if (p.revents == 0 || relayed->done) continue;
      if (relayed->phase == Phase::kConnecting) {
        connected(*relayed);
        continue;
      }
      if ((p.revents & POLLOUT) != 0) write_to(*relayed, side);
      if (!relayed->done && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p.events & POLLIN) != 0) {
        read_from(*relayed, side);
      }
    }
    for (const std::unique_ptr<Relayed>& relayed : open_) {
      if (!relayed->done) look_at(*relayed);
    }
    std::erase_if(open_, [](const std::unique_ptr<Relayed>& r) { return r->done; });
    if (inputs_.connections != 0 && closed_ >= inputs_.connections) stopping_ = true;
    return true;
  }

  // Milliseconds until the first connection falls idle.
  platform::Time idle_wait() const {
    const platform::Time idle = platform::milliseconds(inputs_.idle_ms);
    platform::Time first = idle;
    for (const std::unique_ptr<Relayed>& r : open_) {
      const platform::Time left = r->last_activity + idle - std::min(now(), r->last_activity + idle);
      first = std::min(first, left);
    }
    return first / platform::kTimeUnitsPerMillisecond + 1;
  }

  size_t waiting(Relayed& r, Side side) {
    std::lock_guard lock(r.mutex);
    return r.toward[side].waiting;
  }

  bool has_output(Relayed& r, Side side) {
    std::lock_guard lock(r.mutex);
    const Outgoing& out = r.toward[side];
    return out.waiting != 0 || (out.fin && !out.shut);
  }

  void accept_from(const Listener& listener) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    Descriptor client(
        accept4(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) return;
    const hostsim::Endpoint from = endpoint_of(address);
    no_delay(client.get());
    if (open_.size() >= inputs_.limit) {
      say("nphost: relay %zu: the client %s reset: %zu connection(s) open, the limit\n", listener.number,
          from.text().c_str(), open_.size());
      std::fflush(stdout);
      client.abort();
      return;
    }
    auto relayed = std::make_unique<Relayed>();
    Relayed& r = *relayed;
    r.number = ++accepted_;
    r.line = listener.line;
    r.client = from;
    r.sockets[r.client_side()] = std::move(client);
    r.accepted_at = r.last_activity = now();
    r.life = life_of(r);
    const USHORT host_port = r.life.local.port;
    const InspectionScript* inspection = host_.inspection_of(host_port);
    if (session_.inspectors != nullptr) session_.inspectors->script(inspection ? *inspection : InspectionScript{});
    if (session_.component1 != nullptr) {
      const UserModeAnswer* answer = host_.user_mode_of(host_port);
      session_.component1->answer_connections(answer ? *answer : default_user_mode_answer());
    }
    try {
      r.connection = simulator_->open(r.life);
    } catch (const std::exception& error) {
      ok_ = report(false, r.life.name + ": " + error.what());
      r.sockets[r.client_side()].abort();
      return;
    }
    open_.push_back(std::move(relayed));
  }

  // The connection as the simulator plays it: the protected host's end on its NIC, the peer's as
  // its peer line says, the real client's port as the client port.
  hostsim::LifeScript life_of(Relayed& r) {
    const RelayLine& line = *r.line;
    const USHORT family = line.peer_address().family;
    const HostNic& nic = *host_.nic_for(family);
    const hostsim::Address host = *nic.address(family);
    const hostsim::Address peer = host_.peer(line.peer_address())->address;
    const USHORT server_port = host_.mapped(hostsim::Protocol::kTcp, line.server.port);
    hostsim::LifeScript life;
    life.name = "relay connection " + std::to_string(r.number);
    life.protocol = hostsim::Protocol::kTcp;
    life.direction = line.direction;
    life.nic = nic.index;
    if (r.outbound()) {
      life.local = {host, r.client.port};
      life.remote = {peer, server_port};
    } else {
      life.local = {host, server_port};
      life.remote = {peer, r.client.port};
    }
    life.process_id = *host_.process_of(hostsim::Protocol::kTcp, life.local.port);
    Relayed* target = &r;
    life.stream_sink = [this, target](hostsim::Direction direction, const wfp::control::StreamChunk& chunk) {
      delivered(*target, direction, chunk);
    };
    return life;
  }

  // The stream sink (under the engine's lock): queues what the receiver got and wakes the loop.
  void delivered(Relayed& r, hostsim::Direction direction, const wfp::control::StreamChunk& chunk) {
    {
      std::lock_guard lock(r.mutex);
      Outgoing& out = r.toward[direction == hostsim::Direction::kOutbound ? kPeer : kApp];
      // A receiver whose stream the drivers ended (an injected answer with its end) takes the
      // sender's own FIN after it as nothing more: its end came once.
      const bool end_again = chunk.event == wfp::control::StreamEvent::kFin && out.fin;
      if (r.rebuilt && !end_again) rebuild(r, direction == hostsim::Direction::kOutbound, chunk);
      switch (chunk.event) {
        case wfp::control::StreamEvent::kDelivered:
        case wfp::control::StreamEvent::kInjected:
          out.pieces.push_back(
              {{chunk.bytes.begin(), chunk.bytes.end()}, chunk.event == wfp::control::StreamEvent::kInjected});
          out.waiting += chunk.bytes.size();
          out.most_waiting = std::max(out.most_waiting, out.waiting);
          break;
        case wfp::control::StreamEvent::kFin:
          out.fin = true;
          break;
        case wfp::control::StreamEvent::kReset:
          r.reset = true;
          break;
        default:
          break;
      }
    }
    eventfd_write(wake_.get(), 1);
  }

  // What a receiver got, as segments of the output capture. Caller holds r.mutex.
  void rebuild(Relayed& r, bool from_host, const wfp::control::StreamChunk& chunk) {
    Rebuilt& rebuilt = *r.rebuilt;
    const replay::TcpSide sender = rebuilt.sender(from_host);
    std::vector<replay::RebuiltSegment> segments;
    try {
      switch (chunk.event) {
        case wfp::control::StreamEvent::kDelivered:
        case wfp::control::StreamEvent::kInjected:
          segments = rebuilt.rebuilder.data(sender, chunk.bytes);
          break;
        case wfp::control::StreamEvent::kFin:
          segments.push_back(rebuilt.rebuilder.fin(sender));
          break;
        case wfp::control::StreamEvent::kReset:
          segments.push_back(rebuilt.rebuilder.reset(sender));
          break;
        default:
          return;
      }
    } catch (const std::logic_error& error) {
      if (rebuilt.fault.empty()) rebuilt.fault = error.what();
      return;
    }
    outputs_.add_segments(from_host, wall_ns(), rebuilt.host, r.life.local.port, rebuilt.peer, r.life.remote.port,
                          segments);
  }

  // The opened connection's handshake in the output capture: the client's SYN, the server's
  // SYN-ACK and the client's ACK, each announcing an Ethernet MSS.
  void open_output(Relayed& r) {
    static constexpr UINT8 kMss1460[] = {2, 4, 0x05, 0xB4};
    const std::vector<UINT8> mss(std::begin(kMss1460), std::end(kMss1460));
    const USHORT family = r.life.local.address.family;
    const HostNic& nic = *host_.nic_for(family);
    std::lock_guard lock(r.mutex);
    Rebuilt& rebuilt = r.rebuilt.emplace(family == hostsim::kFamilyV4, r.outbound());
    rebuilt.host = {captures_address(r.life.local.address), nic.mac};
    rebuilt.peer = {captures_address(r.life.remote.address), host_.peer(r.line->peer_address())->mac};
    const UINT32 client_isn = static_cast<UINT32>(r.number) * 0x01000193u;
    const UINT32 server_isn = ~client_isn;
    const struct {
      replay::TcpSide sender;
      replay::TcpHeaderFields header;
    } handshake[] = {
        {replay::TcpSide::kClient, {client_isn, 0, captures::kTcpSyn, 65535, mss}},
        {replay::TcpSide::kServer,
         {server_isn, client_isn + 1, static_cast<UINT8>(captures::kTcpSyn | captures::kTcpAck), 65535, mss}},
        {replay::TcpSide::kClient, {client_isn + 1, server_isn + 1, captures::kTcpAck, 65535, {}}},
    };
    for (const auto& segment : handshake) {
      const bool from_host = segment.sender == rebuilt.host_side;
      outputs_.add_segments(from_host, wall_ns(), rebuilt.host, r.life.local.port, rebuilt.peer, r.life.remote.port,
                            {rebuilt.rebuilder.handshake(segment.sender, segment.header)});
    }
  }

  // An opening that ended: a permitted one connects to the real server, a refused one resets its
  // client, which the server never sees.
  void look_at(Relayed& r) {
    if (r.phase == Phase::kOpening) {
      const hostsim::ConnectionState state = r.connection->state();
      if (state == hostsim::ConnectionState::kOpening) return;
      r.decided_at = now();
      if (state != hostsim::ConnectionState::kOpen) {
        end(r, "refused", true, std::nullopt);
        return;
      }
      r.flow = r.connection->flow_id();
      if (!inputs_.out.empty()) open_output(r);
      for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
        wfp::control::hold_stream_injection_completions(r.flow, direction);
      }
      connect_server(r);
      return;
    }
    if (r.phase != Phase::kRelaying) return;
    bool reset = false;
    {
      std::lock_guard lock(r.mutex);
      reset = r.reset;
    }
    if (reset) {
      end(r, "reset in the stream", true, std::nullopt);
    } else if (!flow_lives(r)) {
      end(r, "dropped by the drivers", true, std::nullopt);
    } else if (r.read_ended[kApp] && r.read_ended[kPeer] && !has_output(r, kApp) && !has_output(r, kPeer)) {
      end(r, "both ends closed", false, std::nullopt);
    } else if (now() - r.last_activity >= platform::milliseconds(inputs_.idle_ms)) {
      end(r, "idle", true, kApp);
    }
  }

  bool flow_lives(const Relayed& r) const {
    const std::vector<UINT64> flows = wfp::control::live_flows();
    return std::find(flows.begin(), flows.end(), r.flow) != flows.end();
  }

  void connect_server(Relayed& r) {
    const hostsim::Endpoint& server = r.line->server;
    Descriptor server_socket(socket(server.address.family == hostsim::kFamilyV4 ? AF_INET : AF_INET6,
                                    SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_storage address;
    const socklen_t length = socket_address(server, &address);
    if (!server_socket ||
        (::connect(server_socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS)) {
      r.phase = Phase::kRelaying;
      end(r, errno_text("the server cannot be reached"), true, r.server_side());
      return;
    }
    no_delay(server_socket.get());
    r.sockets[r.server_side()] = std::move(server_socket);
    r.phase = Phase::kConnecting;
  }

  void connected(Relayed& r) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(r.sockets[r.server_side()].get(), SOL_SOCKET, SO_ERROR, &error, &length);
    r.phase = Phase::kRelaying;
    r.last_activity = now();
    if (error != 0) {
      errno = error;
      end(r, errno_text("the server cannot be reached"), true, r.server_side());
    }
  }

  // Plays a step; false when the drivers dropped the connection on it.
  void play(Relayed& r, hostsim::Step step) {
    try {
      r.connection->play(step);
    } catch (const std::exception& error) {
      ok_ = report(false, r.life.name + ": " + error.what());
      end(r, "the step could not be played", true, std::nullopt);
    }
  }

  // What the side's socket has: its bytes in its direction, its FIN, or its error as its RST.
  void read_from(Relayed& r, Side side) {
    std::vector<UINT8> buffer(kRelayReadChunk);
    const ssize_t got = ::read(r.sockets[side].get(), buffer.data(), buffer.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    r.last_activity = now();
    const bool app = side == kApp;
    if (got < 0) {
      end(r, std::string("the ") + name_of(r, side) + " reset the connection", true, side);
      return;
    }
    if (got == 0) {
      r.read_ended[side] = true;
      play(r, {app ? hostsim::Step::Kind::kFin : hostsim::Step::Kind::kPeerFin, 0, {}});
      return;
    }
    const hostsim::Step::Kind kind = app ? hostsim::Step::Kind::kSend : hostsim::Step::Kind::kReceive;
    if (!inputs_.single_bytes) {
      buffer.resize(static_cast<size_t>(got));
      play(r, {kind, 0, std::move(buffer)});
      return;
    }
    for (ssize_t i = 0; i < got && !r.done; ++i) play(r, {kind, 0, {buffer[static_cast<size_t>(i)]}});
  }

  // Writes what waits for the side's socket; its injected bytes' injections complete once written.
  void write_to(Relayed& r, Side side) {
    for (;;) {
      std::vector<UINT8> piece;
      bool injected = false;
      bool shut = false;
      {
        std::lock_guard lock(r.mutex);
        Outgoing& out = r.toward[side];
        if (out.pieces.empty()) {
          shut = out.fin && !out.shut;
          out.shut = out.shut || shut;
        } else {
          const Outgoing::Piece& front = out.pieces.front();
          piece.assign(front.bytes.begin() + static_cast<std::ptrdiff_t>(out.offset), front.bytes.end());
          injected = front.injected;
        }
      }
      if (shut) shutdown(r.sockets[side].get(), SHUT_WR);
      if (piece.empty()) return;
      const ssize_t sent = send(r.sockets[side].get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        end(r, std::string("the ") + name_of(r, side) + " reset the connection", true, side);
        return;
      }
      r.last_activity = now();
      UINT64 injected_written = 0;
      {
        std::lock_guard lock(r.mutex);
        Outgoing& out = r.toward[side];
        out.offset += static_cast<size_t>(sent);
        out.waiting -= static_cast<size_t>(sent);
        out.written += static_cast<size_t>(sent);
        if (injected) out.injected_written += static_cast<size_t>(sent);
        injected_written = out.injected_written;
        if (out.offset == out.pieces.front().bytes.size()) {
          out.pieces.pop_front();
          out.offset = 0;
        }
      }
      if (injected) wfp::control::complete_taken_stream_injections(r.flow, direction_toward(side), injected_written);
      if (static_cast<size_t>(sent) < piece.size()) return;
    }
  }

  // Ends the connection: the injections still held complete, the simulator closes it (an RST from
  // `reset_from` first, when it was open), its sockets close (with an RST when `reset`), and its
  // line is printed.
  void end(Relayed& r, const std::string& why, bool reset, std::optional<Side> reset_from) {
    if (r.done) return;
    r.done = true;
    if (r.phase == Phase::kOpening) r.decided_at = now();
    if (reset_from && r.connection->state() == hostsim::ConnectionState::kOpen && flow_lives(r)) {
      try {
        r.connection->play(
            {*reset_from == kApp ? hostsim::Step::Kind::kReset : hostsim::Step::Kind::kPeerReset, 0, {}});
      } catch (const std::exception& error) {
        ok_ = report(false, r.life.name + ": " + error.what());
      }
    }
    const auto release = [&] {
      if (r.flow == 0) return;
      for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
        wfp::control::complete_taken_stream_injections(r.flow, direction, 0, true);
      }
    };
    release();
    hostsim::LifeResult result;
    try {
      result = r.connection->close();
    } catch (const std::exception& error) {
      ok_ = report(false, r.life.name + ": " + error.what());
    }
    release();
    for (Descriptor& each : r.sockets) reset ? each.abort() : each.reset();
    print(r, result, why);
    {
      std::lock_guard lock(r.mutex);
      if (r.rebuilt && !r.rebuilt->fault.empty()) {
        ok_ = report(false, r.life.name + ": its segments cannot be rebuilt: " + r.rebuilt->fault);
      }
    }
    if (session_.component1 != nullptr) {
      notices_ = print_connection_notices(*session_.component1, notices_, &first_cookie_);
      std::fflush(stdout);
    }
    if (result.unsettled) ok_ = report(false, r.life.name + " did not settle");
    ++closed_;
  }

  // The connection's line, said to the terminal, and its event (run_events.h).
  void print(Relayed& r, const hostsim::LifeResult& result, const std::string& why) {
    const bool outbound = r.outbound();
    std::lock_guard lock(r.mutex);
    const Outgoing& to_peer = r.toward[kPeer];
    const Outgoing& to_app = r.toward[kApp];
    const platform::Time held = r.decided_at - r.accepted_at;
    const char* verdict = hostsim::outcome_text(result.outcome);
    say("nphost: relay connection %zu: tcp %s %s %s %s (client %s, server %s), process %lu: %s; held %s; to the "
        "peer %llu byte(s)%s; to the application %llu byte(s)%s; most waiting %zu byte(s); %s\n",
        r.number, outbound ? "out" : "in", r.life.local.text().c_str(), outbound ? "->" : "<-",
        r.life.remote.text().c_str(), r.client.text().c_str(), r.line->server.text().c_str(),
        static_cast<unsigned long>(r.life.process_id), verdict, seconds_text(held).c_str(),
        static_cast<unsigned long long>(to_peer.written), to_peer.shut ? ", FIN" : "",
        static_cast<unsigned long long>(to_app.written), to_app.shut ? ", FIN" : "",
        std::max(to_peer.most_waiting, to_app.most_waiting), why.c_str());
    record_event(Event{{"event", "conversation"},
                       {"relay", r.number},
                       {"transport", "tcp"},
                       {"direction", outbound ? "out" : "in"},
                       {"local", r.life.local.text()},
                       {"remote", r.life.remote.text()},
                       {"process", r.life.process_id},
                       {"verdict", verdict},
                       {"held_ms", held / platform::kTimeUnitsPerMillisecond},
                       {"to_peer", {{"delivered", to_peer.written}, {"end", to_peer.shut ? "FIN" : ""}}},
                       {"to_application", {{"delivered", to_app.written}, {"end", to_app.shut ? "FIN" : ""}}},
                       {"why", why}});
  }

  HostSession& session_;
  const RelayInputs& inputs_;
  const HostDescription& host_;
  hostsim::Simulator* simulator_ = nullptr;
  Descriptor wake_;
  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Relayed>> open_;
  size_t accepted_ = 0;
  size_t closed_ = 0;
  replay::ReplayOutputs outputs_;  // with --out
  size_t notices_ = 0;             // component 1's messages printed so far
  ULONG64 first_cookie_ = 0;
  bool stopping_ = false;
  bool ok_ = true;
};

}  // namespace

bool run_relay(HostSession& session, const RelayInputs& inputs) {
  try {
    return Relay(session, inputs).run();
  } catch (const std::exception& error) {
    return report(false, std::string("the relay: ") + error.what());
  }
}

}  // namespace nphost
