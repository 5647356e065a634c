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

#include <map>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "hostsim/life.h"
#include "km/status.h"
#include "km/types.h"
#include "netio/control/interfaces.h"

namespace hostsim {

// The order in which a closed life leaves the layers.
enum class CloseOrder {
  kFlowFirst,      // flow deletion, endpoint closure, resource release
  kEndpointFirst,  // endpoint closure, flow deletion, resource release
};

// The host's NIC unless a configuration names others: an Ethernet adapter, interface index 3,
// with IPv4 and IPv6 interfaces and no addresses.
netio::control::Nic default_nic();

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
  // The host's NICs, at least one. The simulator adds those NETIO.SYS does not have yet (by LUID)
  // to its interfaces, where they stay until the kernel stops. A life plays on one of them
  // (LifeScript::nic): its index is the classifications' interface and sub-interface index.
  std::vector<netio::control::Nic> nics{default_nic()};
  // The processor of group 0 the classifications run on.
  ULONG processor = 0;
  // The transport endpoint handle of the first life; each next life's is 8 more. Simulators that
  // play at once need ranges of their own.
  UINT64 first_endpoint_handle = 0x1000;
};

// A socket bound by hand (Simulator::bind), apart from any life.
struct SocketResult {
  UINT64 endpoint_handle = 0;  // names it for Simulator::close
  // Whether its resource assignment was permitted; a socket refused there is not bound.
  bool bound = false;
  std::vector<TraceEntry> trace;
};

class HeldPackets;
class NetworkThread;
struct BoundSocket;

// The kernel and the engine run for as long as a simulator lives: it keeps a System thread. A
// simulator plays one life at a time, one life at a time in a process; several simulators may play
// at once on threads of their own, each with its own processes and endpoint handles
// (HostConfig::first_endpoint_handle). While lives play, the simulators hold the engine's observers
// of re-authorizations and transport injections. Sockets are bound and closed between lives, by the
// thread that plays them; those still bound when the simulator goes leave the tables unclassified.
class Simulator {
 public:
  // Throws std::invalid_argument for no NIC, or one NETIO.SYS refuses (netio/control/interfaces.h).
  explicit Simulator(HostConfig config = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Plays the life to its end; one whose engine work did not settle says so in its result
  // (LifeResult::unsettled). Throws std::invalid_argument for a script that cannot be played
  // (no such process, mixed address families, a port of 0, SYN retries of a life that sends no
  // SYN to the host). The life's endpoint is in the endpoint tables while it lives: a UDP one
  // from its resource assignment to its release, a TCP one (established, with its remote) from the
  // flow's establishment to its close.
  LifeResult run(const LifeScript& life);

  // Binds a socket of the process, as a listener or an unconnected UDP socket would be: its
  // resource assignment on the process's thread 0 with a new endpoint handle; when permitted, a
  // UDP socket enters the UDP table, a listening TCP one the TCP table (listening, with a zero
  // remote); a TCP socket that does not listen is in no table. Throws std::invalid_argument for no
  // running process or a port of 0.
  SocketResult bind(ULONG_PTR process_id, Protocol protocol, const Endpoint& local, bool listening);
  // Closes a socket bind() bound: endpoint closure then resource release (layers the OS profile
  // lacks passed over) on the process's thread 0, on the System thread once the process has ended;
  // then it leaves its table. Answers the classifications. Throws std::invalid_argument for a
  // handle that names no socket still bound.
  std::vector<TraceEntry> close(UINT64 endpoint_handle);
  // Ends the process (km::control::end_process: its exit notifications first), then closes the
  // sockets it still has bound, as the system does when it runs its handles down. Answers the
  // closes' classifications. Throws std::invalid_argument for no running process.
  std::vector<TraceEntry> end_process(ULONG_PTR process_id, NTSTATUS exit_status = STATUS_SUCCESS);

  // Changes of the host's NICs, each notified by NETIO.SYS with its type to the drivers that
  // registered for interface and address changes (add: its IP interfaces then addresses;
  // set_nic_row: a parameter change of each IP interface; remove: its addresses then IP
  // interfaces, deleted). Throw std::invalid_argument for what NETIO.SYS refuses. Lives may play
  // on a NIC added here; a removed NIC's lives cannot be played.
  void add_nic(const netio::control::Nic& nic);
  void set_nic_row(const MIB_IF_ROW2& row);
  void remove_nic(NET_LUID luid);

  const HostConfig& config() const { return config_; }

 private:
  UINT64 take_endpoint_handle();
  // The interface index of the NIC a life plays on; throws std::invalid_argument for none.
  NET_IFINDEX interface_index(const LifeScript& life) const;

  HostConfig config_;
  UINT64 next_endpoint_handle_;
  std::unique_ptr<NetworkThread> network_;
  // Packets of finished lives that a callout still holds (a clone or a reference).
  std::unique_ptr<HeldPackets> held_;
  // By endpoint handle.
  std::map<UINT64, std::unique_ptr<BoundSocket>> sockets_;
};

}  // namespace hostsim
