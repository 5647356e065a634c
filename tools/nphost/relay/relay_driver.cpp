// The relay. See relay_driver.h and docs/relay.md.
//
// One thread (the host run's) drives the host simulator and every socket: it polls the listeners,
// the sockets and a wake-up descriptor. The stream sinks run on the threads the engine delivers
// on; they only queue what a receiver got and wake the loop, which writes it to the socket of that
// receiver. Stream injections complete once their bytes are written.

#include "relay/relay_driver.h"

#include "relay.h"

namespace nphost::relaying {
namespace {

// SIGINT and SIGTERM, while it lives, write a byte to a pipe the loop polls.
int relay_stop_pipe = -1;  // its writing end, for the handler

// Does nothing but write one byte, so the handler only wakes the loop's poll; run reads the stop
// from the pipe's other end.
extern "C" void on_relay_stop_signal(int) {
  const char byte = 1;
  if (write(relay_stop_pipe, &byte, 1) < 0) {
    // full: a stop is waiting already
  }
}

// Installs the stop handler for its lifetime and restores the handlers it replaced when it goes;
// it cannot be copied because a copy would restore them a second time.
class StopSignals {
 public:
  StopSignals() {
    int ends[2];
    // O_NONBLOCK lets the handler's write on a full pipe return instead of blocking the thread it
    // interrupted.
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error(errno_text("no pipe for the signals"));
    read_ = Descriptor(ends[0]);
    write_ = Descriptor(ends[1]);
    // Set before sigaction installs the handler, so a signal arriving right afterwards already
    // finds the pipe.
    relay_stop_pipe = write_.get();
    struct sigaction action {};
    action.sa_handler = on_relay_stop_signal;
    // sa_flags stays zero, with no SA_RESTART, so a signal interrupts the loop's poll with EINTR.
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_[0]);
    sigaction(SIGTERM, &action, &previous_[1]);
  }
  // Restores the handlers before the members close the pipe, so no handler writes to a descriptor
  // after it is closed.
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

}  // namespace

// Reads errno when it is called, so call it straight after the call that failed.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Any family other than V4 is written as IPv6. The storage is zeroed first, so the fields not set
// stay zero. Returns the length that bind and connect take.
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

// Every family other than AF_INET is read as IPv6.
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

// The setsockopt result is ignored: a socket that refuses the option still carries its bytes, only
// with Nagle's delay.
void no_delay(int socket_fd) {
  const int yes = 1;
  setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Wall-clock nanoseconds since the epoch, unlike now(), which is the scheduler's interrupt time.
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

Side other(Side side) { return side == kApp ? kPeer : kApp; }

// The side facing the real server is named "server": the peer side when the line is outbound, the
// app side when it is inbound.
const char* name_of(const Relayed& r, Side side) { return side == r.server_side() ? "server" : "client"; }

// Bytes bound for the peer leave the host, so they are outbound; bytes bound for the app arrive,
// so they are inbound.
FWP_DIRECTION direction_toward(Side side) { return side == kPeer ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND; }

platform::Time now() { return platform::scheduler().interrupt_time(); }

bool Relay::run() {
  // The simulator, the signals and the block reasons live only for this call, so connections still
  // open are ended below while they all exist.
  ScriptProcesses processes(host_.processes);
  hostsim::HostConfig config;
  config.nics = description_nics(host_);
  hostsim::Simulator simulator(config);
  simulator_ = &simulator;
  // The sockets get every byte; the logs need not keep them.
  wfp::control::set_stream_bytes_kept(false);
  StopSignals signals;
  BlockReasons block_reasons;
  block_reasons_ = &block_reasons;
  // Starts from the messages already there, so only the relay's own connections' messages are
  // printed.
  if (session_.component1 != nullptr) notices_ = session_.component1->messages().size();
  wake_ = Descriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // If no eventfd can be made, the run ends before anything is taken over or listened on.
  bool ok = wake_ ? true : report(false, errno_text("no wake-up descriptor"));
  if (ok) listen();
  while (ok && !stopping_) ok = round(signals.fd());
  // Connections left when the loop stops are ended with an RST on their sockets; only those
  // already relaying play an RST from the app's side in the simulator.
  for (const std::unique_ptr<Relayed>& relayed : open_) {
    end(*relayed, "the relay stopped", true,
        relayed->phase == Phase::kRelaying ? std::optional<Side>(kApp) : std::nullopt);
  }
  open_.clear();
  listeners_.clear();
  block_reasons_ = nullptr;
  wfp::control::set_stream_bytes_kept(true);
  simulator_ = nullptr;
  say("nphost: relayed %zu connection(s)\n", closed_);
  if (!inputs_.out.empty()) ok &= write_outputs();
  return ok && ok_;
}

// polled is laid out as [0] the stop pipe, [1] the wake-up eventfd, then one entry per listener,
// then one per owners entry in the same order; the index arithmetic below depends on that layout.
bool Relay::round(int stop_fd) {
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
      // This is the backpressure: a side is read only while the bytes waiting for the other side
      // are at most kRelayWaitingBound. For example, 1,048,577 bytes waiting for the server pause
      // reading the client, and the pause is printed only once per side.
      if (!r.read_ended[side] && ahead <= kRelayWaitingBound) events |= POLLIN;
      if (!r.read_ended[side] && ahead > kRelayWaitingBound && !r.paused[side]) {
        r.paused[side] = true;
        say("nphost: relay connection %zu: %zu byte(s) wait for the %s: reading the %s pauses\n", r.number, ahead,
            name_of(r, other(side)), name_of(r, side));
        std::fflush(stdout);
      }
      if (has_output(r, side)) events |= POLLOUT;
      // An owners entry is added only together with its pollfd, which keeps the two aligned.
      if (events == 0) continue;
      polled.push_back({r.sockets[side].get(), events, 0});
      owners.emplace_back(&r, side);
    }
  }
  // The openings run on threads of their own: looked at again every few milliseconds while some run.
  const int timeout_ms = opening ? 5 : static_cast<int>(std::min<platform::Time>(idle_wait(), 1000));
  // After EINTR every revents is still zero, so this round does nothing and the next poll sees the
  // signal's byte in the pipe.
  if (poll(polled.data(), polled.size(), timeout_ms) < 0 && errno != EINTR) {
    return report(false, errno_text("poll"));
  }
  // A stop wins over everything else: the round returns without accepting or moving bytes, and run
  // ends what is open.
  if (polled[0].revents != 0) {
    stopping_ = true;
    return true;
  }
  // Draining the counter keeps the next poll from returning at once; the next round's has_output
  // then asks for POLLOUT on the sockets the sinks fed.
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
    // Skips a connection that an earlier entry of this same round already ended.
    if (p.revents == 0 || relayed->done) continue;
    // Any event on a connecting socket, writable or error, means the connect has finished; sorting
    // out which one is left to connected.
    if (relayed->phase == Phase::kConnecting) {
      connected(*relayed);
      continue;
    }
    if ((p.revents & POLLOUT) != 0) write_to(*relayed, side);
    // Requiring POLLIN among the requested events keeps a side that is paused, or whose FIN was
    // played, from being read just because POLLHUP or POLLERR is reported anyway.
    if (!relayed->done && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p.events & POLLIN) != 0) {
      read_from(*relayed, side);
    }
  }
  // Openings, resets, drops and idleness show up on no descriptor, so every connection is checked
  // on every round.
  for (const std::unique_ptr<Relayed>& relayed : open_) {
    if (!relayed->done) look_at(*relayed);
  }
  // Ended connections are freed only here, after the owners loop, whose raw pointers refer to
  // them.
  std::erase_if(open_, [](const std::unique_ptr<Relayed>& r) { return r->done; });
  // A connection's reports come after its accept and are taken at its end: one that names no open
  // connection now is of none the relay will print.
  block_reasons_->keep_only([this](const BlockReason& reason) {
    return std::ranges::any_of(open_, [&](const std::unique_ptr<Relayed>& r) {
      return reason.names(r->life.local, r->life.remote);
    });
  });
  // A limit of 0 means none; closed_ counts refused connections as well.
  if (inputs_.connections != 0 && closed_ >= inputs_.connections) stopping_ = true;
  return true;
}

platform::Time Relay::idle_wait() const {
  const platform::Time idle = platform::milliseconds(inputs_.idle_ms);
  platform::Time first = idle;
  for (const std::unique_ptr<Relayed>& r : open_) {
    // The time left before this connection goes idle, clamped at zero once the deadline has
    // passed. For example, with a 100 ms idle limit and the last activity 40 ms ago, 60 ms are
    // left.
    const platform::Time left = r->last_activity + idle - std::min(now(), r->last_activity + idle);
    first = std::min(first, left);
  }
  // Adding 1 rounds up, so poll does not wake just before the deadline: 60 ms gives 61.
  return first / platform::kTimeUnitsPerMillisecond + 1;
}

hostsim::LifeScript Relay::life_of(Relayed& r) {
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
  // Outbound, the host's end is the client and keeps the real client's port; inbound, the host
  // serves on the mapped server port and the peer takes the client's port.
  if (r.outbound()) {
    life.local = {host, r.client.port};
    life.remote = {peer, server_port};
  } else {
    life.local = {host, server_port};
    life.remote = {peer, r.client.port};
  }
  life.process_id = *host_.process_of(hostsim::Protocol::kTcp, life.local.port);
  // The sink keeps a raw pointer; the Relayed sits in a unique_ptr and end closes the connection
  // before round erases it.
  Relayed* target = &r;
  life.stream_sink = [this, target](hostsim::Direction direction, const wfp::control::StreamChunk& chunk) {
    delivered(*target, direction, chunk);
  };
  return life;
}

// Runs on the engine's threads and touches only what r.mutex guards; the wake-up is written after
// the lock is released.
void Relay::delivered(Relayed& r, hostsim::Direction direction, const wfp::control::StreamChunk& chunk) {
  {
    std::lock_guard lock(r.mutex);
    // A chunk delivered outbound waits for the peer's socket, and any other chunk waits for the
    // app's.
    Outgoing& out = r.toward[direction == hostsim::Direction::kOutbound ? kPeer : kApp];
    // A receiver whose stream the drivers ended (an injected answer with its end) takes the
    // sender's own FIN after it as nothing more: its end came once.
    const bool end_again = chunk.event == wfp::control::StreamEvent::kFin && out.fin;
    if (r.rebuilt && !end_again) rebuild(r, direction == hostsim::Direction::kOutbound, chunk);
    switch (chunk.event) {
      case wfp::control::StreamEvent::kDelivered:
      case wfp::control::StreamEvent::kInjected:
        out.block_page.add(chunk.event, chunk.bytes);
        out.pieces.push_back(
            {{chunk.bytes.begin(), chunk.bytes.end()}, chunk.event == wfp::control::StreamEvent::kInjected});
        out.waiting += chunk.bytes.size();
        // most_waiting records the largest backlog this direction ever held.
        out.most_waiting = std::max(out.most_waiting, out.waiting);
        break;
      case wfp::control::StreamEvent::kFin:
        out.fin = true;
        break;
      case wfp::control::StreamEvent::kReset:
        // Only flagged here; look_at ends the connection on the loop's thread.
        r.reset = true;
        break;
      default:
        break;
    }
  }
  eventfd_write(wake_.get(), 1);
}

void Relay::look_at(Relayed& r) {
  // The opening's state is polled each round until it leaves kOpening.
  if (r.phase == Phase::kOpening) {
    const hostsim::ConnectionState state = r.connection->state();
    if (state == hostsim::ConnectionState::kOpening) return;
    r.decided_at = now();
    if (state != hostsim::ConnectionState::kOpen) {
      // A refused opening resets its client; no server socket has been opened for it.
      end(r, "refused", true, std::nullopt);
      return;
    }
    r.flow = r.connection->flow_id();
    if (!inputs_.out.empty()) open_output(r);
    for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
      // Completions are held in both directions, so an injection completes only once write_to has
      // written its bytes.
      wfp::control::hold_stream_injection_completions(r.flow, direction);
    }
    connect_server(r);
    return;
  }
  // A connecting connection is handled in round when its socket polls.
  if (r.phase != Phase::kRelaying) return;
  bool reset = false;
  {
    std::lock_guard lock(r.mutex);
    reset = r.reset;
  }
  // The checks run in order: reset, drop, both ends closed, idle. Only the idle end plays an RST
  // from the app's side in the simulator.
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

bool Relay::flow_lives(const Relayed& r) const {
  // Does a linear search of all live flows, once per relaying connection per round.
  const std::vector<UINT64> flows = wfp::control::live_flows();
  return std::find(flows.begin(), flows.end(), r.flow) != flows.end();
}

void Relay::play(Relayed& r, hostsim::Step step) {
  try {
    r.connection->play(step);
  } catch (const std::exception& error) {
    // A step that throws fails the whole run and ends the connection with RSTs on its sockets.
    ok_ = report(false, r.life.name + ": " + error.what());
    end(r, "the step could not be played", true, std::nullopt);
  }
}

void Relay::end(Relayed& r, const std::string& why, bool reset, std::optional<Side> reset_from) {
  // Guarded by done, so a second end does nothing and closed_ counts each connection once.
  if (r.done) return;
  r.done = true;
  if (r.phase == Phase::kOpening) r.decided_at = now();
  // An RST is played only into an open connection whose flow still lives; a dropped flow cannot
  // take it.
  if (reset_from && r.connection->state() == hostsim::ConnectionState::kOpen && flow_lives(r)) {
    try {
      r.connection->play({*reset_from == kApp ? hostsim::Step::Kind::kReset : hostsim::Step::Kind::kPeerReset, 0, {}});
    } catch (const std::exception& error) {
      ok_ = report(false, r.life.name + ": " + error.what());
    }
  }
  const auto release = [&] {
    // A refused connection has flow 0 and holds nothing.
    if (r.flow == 0) return;
    for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
      wfp::control::complete_taken_stream_injections(r.flow, direction, 0, true);
    }
  };
  // Releases before and after the close, so injections taken while closing also complete.
  release();
  hostsim::LifeResult result;
  try {
    result = r.connection->close();
  } catch (const std::exception& error) {
    ok_ = report(false, r.life.name + ": " + error.what());
  }
  release();
  // Read before the flow is forgotten below.
  const bool dropped = dropped_by_the_drivers(r.flow);
  // Its result is read: the engine need not keep its ended flow, nor the operations its
  // authorization pended once re-authorized, for the rest of the relay's run.
  if (r.flow != 0) wfp::control::forget_flow(r.flow);
  for (const hostsim::TraceEntry& entry : result.trace) {
    if (entry.verdict.pended_operation != 0) wfp::control::forget_pended_operation(entry.verdict.pended_operation);
  }
  // An abort sends an RST to the real sockets; a plain reset closes them with a FIN.
  for (Descriptor& each : r.sockets) reset ? each.abort() : each.reset();
  print(r, result, why, dropped);
  {
    // Taken under r.mutex because rebuild writes fault under that lock.
    std::lock_guard lock(r.mutex);
    if (r.rebuilt && !r.rebuilt->fault.empty()) {
      ok_ = report(false, r.life.name + ": its segments cannot be rebuilt: " + r.rebuilt->fault);
    }
  }
  if (session_.component1 != nullptr) {
    // notices_ moves forward, so each of component 1's messages is printed once, after the line of
    // the connection that caused it.
    notices_ = print_connection_notices(*session_.component1, notices_, &first_cookie_);
    std::fflush(stdout);
  }
  if (result.unsettled) ok_ = report(false, r.life.name + " did not settle");
  ++closed_;
}

}  // namespace nphost::relaying

namespace nphost {

using relaying::Relay;

// Exceptions from the Relay's construction or run, such as a failed signal pipe, become a failed
// report instead of escaping.
bool run_relay(HostSession& session, RelayInputs& inputs) {
  try {
    return Relay(session, inputs).run();
  } catch (const std::exception& error) {
    return report(false, std::string("the relay: ") + error.what());
  }
}

}  // namespace nphost
