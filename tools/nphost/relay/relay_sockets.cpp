// The relay's sockets: its listeners, the connections accepted and made, the bytes read and
// written. See relay.h.

#include "relay.h"

namespace nphost {

// Manages the relay's sockets: it announces the listeners, accepts clients up to a limit, connects
// each client's server without blocking, and moves bytes both ways. Reads do not write to the
// other socket directly; each read becomes a simulator step passed to play. Outgoing bytes wait in
// r.toward, guarded by r.mutex, and write_to drains that queue. A connection moves from
// accept_from to connect_server (phase kConnecting), then to connected (phase kRelaying). A
// Descriptor owns one file descriptor, with -1 meaning none; abort closes it with a reset instead
// of an orderly close.
void Descriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Descriptor::abort() {
  if (fd_ >= 0) {
    // A linger of {on, 0 seconds} makes the close in reset discard unsent data and send the peer a
    // reset instead of a FIN.
    const linger now{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  reset();
}

}  // namespace nphost

namespace nphost::relaying {

void Relay::listen() {
  for (size_t i = 0; i < host_.relays.size(); ++i) {
    const RelayLine& line = host_.relays[i];
    // Listener i pairs with relays[i], and at() throws if there are fewer listeners than relay
    // lines; numbers shown to the user start at 1.
    Listener listener{std::move(inputs_.listeners.at(i)), &line, i + 1};
    sockaddr_storage address;
    socklen_t length = sizeof address;
    // getsockname reports the address the socket is actually bound to, and that address is what
    // gets printed.
    getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    say("nphost: relay %zu listening on %s for %s (tcp %s)\n", listener.number, endpoint_of(address).text().c_str(),
        line.server.text().c_str(), line.direction == hostsim::Direction::kOutbound ? "out" : "in");
    listeners_.push_back(std::move(listener));
  }
  std::fflush(stdout);
}

size_t Relay::waiting(Relayed& r, Side side) {
  std::lock_guard lock(r.mutex);
  return r.toward[side].waiting;
}

bool Relay::has_output(Relayed& r, Side side) {
  std::lock_guard lock(r.mutex);
  const Outgoing& out = r.toward[side];
  // A FIN queued but not yet turned into a shutdown still counts as output, so the write side is
  // polled until write_to shuts it.
  return out.waiting != 0 || (out.fin && !out.shut);
}

void Relay::accept_from(const Listener& listener) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  Descriptor client(
      accept4(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
  // A failed accept, such as EAGAIN when no client is waiting, leaves nothing behind.
  if (!client) return;
  const hostsim::Endpoint from = endpoint_of(address);
  no_delay(client.get());
  // The limit counts open_ entries; with a limit of 2 and two open, a third client is reset at
  // once rather than queued.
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
  // The host port selects the inspection script and user mode answer, and both are set before
  // simulator_->open so they apply to this connection; a port without an entry gets an empty
  // script or the default answer.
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
    // On failure the run is marked failed, the client is reset, and the Relayed is dropped without
    // ever entering open_.
    ok_ = report(false, r.life.name + ": " + error.what());
    r.sockets[r.client_side()].abort();
    return;
  }
  open_.push_back(std::move(relayed));
}

void Relay::connect_server(Relayed& r) {
  const hostsim::Endpoint& server = r.line->server;
  Descriptor server_socket(socket(server.address.family == hostsim::kFamilyV4 ? AF_INET : AF_INET6,
                                  SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_storage address;
  const socklen_t length = socket_address(server, &address);
  // A non-blocking connect normally returns EINPROGRESS and finishes later; any other error, or a
  // failed socket(), ends the connection at once with errno's text.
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

void Relay::connected(Relayed& r) {
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR holds the outcome of the pending connect, where 0 means connected.
  getsockopt(r.sockets[r.server_side()].get(), SOL_SOCKET, SO_ERROR, &error, &length);
  r.phase = Phase::kRelaying;
  r.last_activity = now();
  if (error != 0) {
    // errno is set so that errno_text describes the connect's own error.
    errno = error;
    end(r, errno_text("the server cannot be reached"), true, r.server_side());
  }
}

void Relay::read_from(Relayed& r, Side side) {
  std::vector<UINT8> buffer(kRelayReadChunk);
  const ssize_t got = ::read(r.sockets[side].get(), buffer.data(), buffer.size());
  // Nothing to read or an interrupted read changes no state, not even last_activity.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  r.last_activity = now();
  const bool app = side == kApp;
  if (got < 0) {
    end(r, std::string("the ") + name_of(r, side) + " reset the connection", true, side);
    return;
  }
  // A zero read means the peer stopped sending: kFin from the app side, kPeerFin from the server
  // side.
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
  // In single-byte mode each byte becomes its own step, so a 3-byte read plays three steps and
  // stops early once r.done is set.
  for (ssize_t i = 0; i < got && !r.done; ++i) play(r, {kind, 0, {buffer[static_cast<size_t>(i)]}});
}

void Relay::write_to(Relayed& r, Side side) {
  for (;;) {
    std::vector<UINT8> piece;
    bool injected = false;
    bool shut = false;
    {
      std::lock_guard lock(r.mutex);
      Outgoing& out = r.toward[side];
      if (out.pieces.empty()) {
        // The shutdown happens only after every piece is drained, and out.shut keeps later calls
        // from repeating it.
        shut = out.fin && !out.shut;
        out.shut = out.shut || shut;
      } else {
        const Outgoing::Piece& front = out.pieces.front();
        // The unsent remainder of the front piece is copied so that send runs outside the lock.
        piece.assign(front.bytes.begin() + static_cast<std::ptrdiff_t>(out.offset), front.bytes.end());
        injected = front.injected;
      }
    }
    if (shut) shutdown(r.sockets[side].get(), SHUT_WR);
    if (piece.empty()) return;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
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
      // With a 10-byte piece, offset 4 and 6 bytes sent, offset reaches 10, so the piece is popped
      // and offset returns to 0.
      if (out.offset == out.pieces.front().bytes.size()) {
        out.pieces.pop_front();
        out.offset = 0;
      }
    }
    // Injected bytes are reported as a running total after the lock is released.
    if (injected) wfp::control::complete_taken_stream_injections(r.flow, direction_toward(side), injected_written);
    // A short send means the socket buffer is full, so the rest waits for the next writable event.
    if (static_cast<size_t>(sent) < piece.size()) return;
  }
}

}  // namespace nphost::relaying
