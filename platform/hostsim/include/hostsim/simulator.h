// The host simulator: plays connection lives through the filtering engine on the stand-in's
// processes and threads, the way the network stack would drive the ALE, flow and stream layers.
//
// Outbound: resource assignment and the connect run on the application's thread (which runs
// its queued APCs when it waits for a pended connect); the peer's answers and inbound data are
// indicated on a System thread. Inbound: the receive-accept classification carries the first
// packet (IP and transport headers before the data offset) on a System thread. The first UDP
// datagram of each peer is the ALE layer data. A pended authorization waits for its
// re-authorization (a connect on the application's thread, an accept for the re-injection of its
// packet). The layers the engine's OS profile lacks are passed over. The kernel and the engine must
// be running; every wait is a stand-in wait, so lives play on the virtual clock.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "hostsim/life.h"
#include "km/types.h"

namespace hostsim {

// The order in which a closed life leaves the layers.
enum class CloseOrder {
  kFlowFirst,      // flow deletion, endpoint closure, resource release
  kEndpointFirst,  // endpoint closure, flow deletion, resource release
};

struct HostConfig {
  CloseOrder close_order = CloseOrder::kFlowFirst;
  // How long a silent peer is waited for (the SYN retries of the system's TCP).
  platform::Time connect_timeout = platform::seconds(21);
  // How long a pended ALE classification may stay pended before the life gives up on it.
  platform::Time pend_timeout = platform::seconds(120);
  // How long an inbound peer waits for its SYN to be answered before it sends it again
  // (LifeScript::syn_retries).
  platform::Time syn_retry_interval = platform::seconds(3);
  ULONG compartment_id = 1;
  ULONG interface_index = 3;
  ULONG sub_interface_index = 3;
  // The processor of group 0 the classifications run on.
  ULONG processor = 0;
  // The transport endpoint handle of the first life; each next life's is 8 more. Simulators that
  // play at once need ranges of their own.
  UINT64 first_endpoint_handle = 0x1000;
};

class HeldPackets;
class NetworkThread;

// The kernel and the engine run for as long as a simulator lives: it keeps a System thread. A
// simulator plays one life at a time, one life at a time in a process; several simulators may play
// at once on threads of their own, each with its own processes and endpoint handles
// (HostConfig::first_endpoint_handle). While lives play, the simulators hold the engine's observers
// of re-authorizations and transport injections.
class Simulator {
 public:
  explicit Simulator(HostConfig config = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Plays the life to its end. Throws std::invalid_argument for a script that cannot be played
  // (no such process, mixed address families, a port of 0, SYN retries of a life that sends no
  // SYN to the host).
  LifeResult run(const LifeScript& life);

  const HostConfig& config() const { return config_; }

 private:
  HostConfig config_;
  UINT64 next_endpoint_handle_;
  std::unique_ptr<NetworkThread> network_;
  // Packets of finished lives that a callout still holds (a clone or a reference).
  std::unique_ptr<HeldPackets> held_;
};

}  // namespace hostsim
