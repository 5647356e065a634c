// The relay, a class of its own over three files: relay_driver.cpp drives the connections through the
// host's transport, relay_sockets.cpp listens, accepts, connects and moves the bytes on the sockets,
// relay_printing.cpp prints each connection's line and writes the outputs. See relay_driver.h and
// docs/relay.md.
#pragma once

// First: the stand-in's network types before the system's socket headers.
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
#include "relay/descriptor.h"
#include "replay/block_reasons.h"
#include "replay/drivers_answer.h"
#include "replay/replay_outputs.h"
#include "replay/tcp_rebuilder.h"
#include "wfp/control/flows.h"
#include "wfp/control/pend.h"

namespace nphost::relaying {

std::string errno_text(const char* what);

socklen_t socket_address(const hostsim::Endpoint& end, sockaddr_storage* address);

hostsim::Endpoint endpoint_of(const sockaddr_storage& address);

// What the stream layer delivers goes on at once, as the network stack would send it: small
// writes do not wait for the acknowledgement of earlier ones.
void no_delay(int socket_fd);

UINT64 wall_ns();

captures::Address captures_address(const hostsim::Address& address);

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
Side other(Side side);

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
  BlockPageCount block_page;  // of what the receiver got, the drivers' answer to a blocked request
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

const char* name_of(const Relayed& r, Side side);

// The data direction whose receiver is that side.
FWP_DIRECTION direction_toward(Side side);

platform::Time now();

class Relay {
 public:
  Relay(HostSession& session, RelayInputs& inputs) : session_(session), inputs_(inputs), host_(inputs.host) {}

  bool run();

 private:
  bool write_outputs();

  struct Listener {
    Descriptor socket;
    const RelayLine* line;
    size_t number;
  };

  // Takes over the listeners the inputs opened and prints each.
  void listen();

  // One poll of every descriptor, and what it found done.
  bool round(int stop_fd);

  // Milliseconds until the first connection falls idle.
  platform::Time idle_wait() const;

  size_t waiting(Relayed& r, Side side);

  bool has_output(Relayed& r, Side side);

  void accept_from(const Listener& listener);

  // The connection as the simulator plays it: the protected host's end on its NIC, the peer's as
  // its peer line says, the real client's port as the client port.
  hostsim::LifeScript life_of(Relayed& r);

  // The stream sink (under the engine's lock): queues what the receiver got and wakes the loop.
  void delivered(Relayed& r, hostsim::Direction direction, const wfp::control::StreamChunk& chunk);

  // What a receiver got, as segments of the output capture. Caller holds r.mutex.
  void rebuild(Relayed& r, bool from_host, const wfp::control::StreamChunk& chunk);

  // The opened connection's handshake in the output capture: the client's SYN, the server's
  // SYN-ACK and the client's ACK, each announcing an Ethernet MSS.
  void open_output(Relayed& r);

  // An opening that ended: a permitted one connects to the real server, a refused one resets its
  // client, which the server never sees.
  void look_at(Relayed& r);

  bool flow_lives(const Relayed& r) const;

  void connect_server(Relayed& r);

  void connected(Relayed& r);

  // Plays a step; false when the drivers dropped the connection on it.
  void play(Relayed& r, hostsim::Step step);

  // What the side's socket has: its bytes in its direction, its FIN, or its error as its RST.
  void read_from(Relayed& r, Side side);

  // Writes what waits for the side's socket; its injected bytes' injections complete once written.
  void write_to(Relayed& r, Side side);

  // Ends the connection: the injections still held complete, the simulator closes it (an RST from
  // `reset_from` first, when it was open), its sockets close (with an RST when `reset`), and its
  // line is printed.
  void end(Relayed& r, const std::string& why, bool reset, std::optional<Side> reset_from);

  // The connection's line, said to the terminal, and its event (run_events.h); `dropped`: a callout
  // dropped its flow.
  void print(Relayed& r, const hostsim::LifeResult& result, const std::string& why, bool dropped);

  HostSession& session_;
  RelayInputs& inputs_;
  const HostDescription& host_;
  hostsim::Simulator* simulator_ = nullptr;
  Descriptor wake_;
  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Relayed>> open_;
  size_t accepted_ = 0;
  size_t closed_ = 0;
  replay::ReplayOutputs outputs_;  // with --out
  BlockReasons* block_reasons_ = nullptr;  // while the relay runs
  size_t notices_ = 0;             // component 1's messages printed so far
  ULONG64 first_cookie_ = 0;
  bool stopping_ = false;
  bool ok_ = true;
};

}  // namespace nphost::relaying
