// A connection the host simulator plays a step at a time (Simulator::open): its opening runs on a
// thread of its own in the application's process, so a held authorization stops no other
// connection and not the thread that drives them.
#pragma once

#include <memory>

#include "hostsim/life.h"
#include "km/types.h"

namespace hostsim {

enum class ConnectionState {
  kOpening,  // its ALE authorization runs or is held (pended)
  kOpen,     // opened: its steps may be played
  kEnded,    // not opened (blocked, refused, timed out, never re-authorized), or closed
};

class Simulator;

// Made by Simulator::open; it must go before its simulator does. The thread that drives the
// simulator calls it.
class Connection {
 public:
  // Closes it when close() has not (waiting for its opening to end first).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnectionState state() const;
  // The flow an open TCP connection's opening established (for the engine's stream controls,
  // wfp/control/flows.h); 0 unless it is kOpen.
  UINT64 flow_id() const;
  // Plays one step after its delay, on the thread the network stack would use: the application's
  // (send, FIN, RST) or the System thread (the peer's). TCP: at the stream layer, as Simulator::run
  // does; what comes after the connection ended is counted in the result (DirectionLog::after_close).
  // UDP: a datagram straight to the other side (sends and receives only: std::invalid_argument
  // else). Throws std::logic_error unless it is kOpen, and for a UDP connection that no datagram
  // opened.
  void play(const Step& step);
  // Closes it (flow deletion, endpoint closure and resource release in the configured order),
  // waiting for its opening to end first, and answers the whole life's result, as Simulator::run
  // does; it is kEnded after. Throws std::logic_error when it was closed already.
  LifeResult close();

 private:
  friend class Simulator;
  struct Playing;
  explicit Connection(std::unique_ptr<Playing> playing);
  // Waits until the opening has ended and its thread is free again; rethrows what the opening threw.
  void wait_opened();

  std::unique_ptr<Playing> playing_;
};

}  // namespace hostsim
