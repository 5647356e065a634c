// The host simulator: plays connection lives through the filtering engine on the stand-in's
// processes and threads, the way the network stack would drive the ALE, flow and stream layers.
//
// Outbound: resource assignment and the connect run on the application's thread (which runs
// its queued APCs when it waits for a pended connect); the peer's answers and inbound data are
// indicated on a System thread. Inbound: the receive-accept classification carries the first
// packet (IP and transport headers before the data offset) on a System thread. The first UDP
// datagram of each peer is the ALE layer data. A pended authorization waits for its
// re-authorization (a connect, and an accept for the re-injection of its packet, on the
// connection's thread of the application). The layers the engine's OS profile lacks are passed
// over. The kernel and the engine must be running; every wait is a stand-in wait, so lives play on
// the virtual clock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"
#include "hostsim/connection.h"
#include "hostsim/life.h"
#include "km/dispatcher.h"
#include "km/status.h"
#include "km/types.h"
#include "ndis/control/shapes.h"
#include "netio/control/interfaces.h"
#include "wfp/control/engine.h"
#include "wfp/control/injection.h"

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

// Frames a NIC sends or receives in one net buffer list, one net buffer each (any MDL layout;
// frames start at their data offset). Ethernet NICs carry Ethernet frames, wireless WAN NICs
// bare IP packets, whose L2 flags then also carry the raw IPv4 or IPv6 framing of the first
// frame's version.
struct FrameBatch {
  NET_IFINDEX nic = 0;  // 0: the host's first NIC
  std::vector<ndis::control::NetBufferShape> frames;
  UINT32 l2_flags = 0;         // FWPS_L2_INCOMING_FLAG_*
  NDIS_PORT_NUMBER ndis_port = 0;
  ULONG nbl_flags = 0;         // the list's NblFlags
  ULONG_PTR checksum_info = 0;  // its TcpIpChecksumNetBufferListInfo
};

// Where frames went. Wire and stack: passed by the MAC layer (or injected there, FrameRecord
// says which); blocked; absorbed: taken by a callout, which may inject frames again later.
enum class FrameFate { kWire, kStack, kBlocked, kAbsorbed };

// One list of frames in a NIC's log: a batch's verdict, or an injection a callout made.
struct FrameRecord {
  NET_IFINDEX nic = 0;
  FrameFate fate = FrameFate::kWire;
  bool injected = false;  // came through FwpsInjectMacSendAsync0 / FwpsInjectMacReceiveAsync0
  NDIS_PORT_NUMBER ndis_port = 0;
  // The data of each net buffer of the list (of each list, for an injected chain).
  std::vector<std::vector<UCHAR>> frames;
};

// The classification of a batch and where it went.
struct FrameResult {
  FrameFate fate = FrameFate::kWire;
  // Empty (FWP_ACTION_NONE_NO_MATCH) when the OS profile lacks the MAC-frame layers.
  wfp::control::ClassifyVerdict verdict;
};

class HeldPackets;
class NetworkThread;
struct BoundSocket;

// The kernel and the engine run for as long as a simulator lives: it keeps a System thread. One
// thread drives a simulator; it plays lives to their end (run) or several connections at once, a
// step at a time (open), each on a thread of its own of its process: the lowest-numbered thread no
// other open connection of the simulator holds, one added to the process when each is held. Several
// simulators may play at once on threads of their own, each with its own processes and endpoint
// handles (HostConfig::first_endpoint_handle). While lives play, the simulators hold the engine's
// observers of re-authorizations and transport injections. Sockets are bound and closed by the
// driving thread, on a thread of the process no open connection holds; those still bound when the
// simulator goes leave the tables unclassified.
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

  // Opens a connection of the life and returns at once, kOpening: the resource assignment, the
  // connect or accept and the flow's establishment (or the peer's refusal or silence) follow on the
  // connection's thread of the process, where a held (pended) authorization waits for its
  // re-authorization (an accept for the re-injection of its packet) while the driving thread and
  // other connections go on. TCP: `life.steps` is empty. UDP: it holds at most the datagram that
  // opens the flow, which plays after its delay; later datagrams are Connection::play's. A TCP
  // life's stream sink is installed on its flow once it is established. Throws as run does, and
  // std::invalid_argument for steps a connection does not open with.
  std::unique_ptr<Connection> open(const LifeScript& life);
  // Waits (a stand-in wait: virtual time moves) until some connection of the simulator leaves
  // kOpening, or until the interrupt time `deadline` (at once when it has passed). True when one
  // left it since the last call returned, at once when one already had; false at the deadline.
  // `news`, an event of the caller's (a synchronization event), ends the wait too, true: what the
  // caller learns on another thread meanwhile (a frame a callout injected toward the stack).
  bool wait_for_opening(platform::Time deadline, PRKEVENT news = nullptr);

  // Binds a socket of the process, as a listener or an unconnected UDP socket would be: its
  // resource assignment on a thread of the process no open connection holds (thread 0 when none)
  // with a new endpoint handle; when permitted, a UDP socket enters the UDP table, a listening TCP
  // one the TCP table (listening, with a zero remote); a TCP socket that does not listen is in no
  // table. Throws std::invalid_argument for no running process or a port of 0.
  SocketResult bind(ULONG_PTR process_id, Protocol protocol, const Endpoint& local, bool listening);
  // Closes a socket bind() bound: endpoint closure then resource release (layers the OS profile
  // lacks passed over) on a thread of the process no open connection holds, on the System thread
  // once the process has ended; then it leaves its table. Answers the classifications. Throws
  // std::invalid_argument for a handle that names no socket still bound.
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

  // A NIC's frames at the native MAC-frame layer of their direction (send: outbound, receive:
  // inbound), classified on the System thread at DISPATCH_LEVEL; permitted, they reach the wire or
  // the stack. The MAC injections callouts make reach the wire (send) or the stack (receive) of
  // the NIC of their interface index, at any time while the simulator lives: the newest simulator
  // carries them (set_mac_injection_observer) until it goes. Throws std::invalid_argument for no
  // such NIC, no frame, an empty frame or, on a wireless WAN NIC, a frame that is not IPv4 or IPv6.
  FrameResult send_frames(const FrameBatch& batch);
  FrameResult receive_frames(const FrameBatch& batch);
  // Whether the MAC injections this simulator carries are classified again before they reach the
  // wire or the stack, as the stack classifies an injected frame again; off by default. The
  // classification runs at the injection's layer (the native MAC-frame layers; an injection at
  // another layer is carried unclassified), inside the injecting call on its thread, with the values
  // of the frames of the NIC of its interface index, the injection's NDIS port, no L2 flags but a
  // wireless WAN NIC's raw framing, and the injected lists as layer data: they count as injected by
  // self until their completion. A permit (or no decision) delivers them, a block drops them, logged
  // as blocked (absorbed when the deciding callout absorbed them). An injection of an interface
  // index no NIC has, or without the MAC-frame layers in the OS profile, is carried unclassified.
  void set_mac_injections_reclassified(bool reclassified);
  // What reached each NIC's wire and stack, was blocked or absorbed, in order; injections of an
  // interface index no NIC has are logged under that index.
  std::vector<FrameRecord> frame_log(NET_IFINDEX nic) const;
  // Called with each record as it is logged, on the thread that made it (inside the injection for
  // injected frames); an empty function removes the NIC's sink.
  void set_frame_sink(NET_IFINDEX nic, std::function<void(const FrameRecord&)> sink);

  const HostConfig& config() const { return config_; }

 private:
  friend class Connection;

  UINT64 take_endpoint_handle();
  // The lowest-numbered thread of the process that no open connection holds, added to the process
  // when each is held; `hold` keeps it for a connection until release_thread. Throws
  // std::runtime_error when the process takes no thread.
  ULONG free_thread(PEPROCESS process, bool hold);
  void release_thread(ULONG_PTR process_id, ULONG index);
  FrameResult classify_frames(const FrameBatch& batch, bool inbound);
  // The MAC injection observer: the injection to the NIC's wire or stack, classified again first
  // when set_mac_injections_reclassified says so.
  void carry_injection(const wfp::control::MacInjection& injection);
  void log_frames(FrameRecord record);
  // The interface index of the NIC a life plays on; throws std::invalid_argument for none.
  NET_IFINDEX interface_index(const LifeScript& life) const;

  HostConfig config_;
  UINT64 next_endpoint_handle_;
  std::unique_ptr<NetworkThread> network_;
  // Packets of finished lives that a callout still holds (a clone or a reference).
  std::unique_ptr<HeldPackets> held_;
  // By endpoint handle.
  std::map<UINT64, std::unique_ptr<BoundSocket>> sockets_;
  // The frame logs and sinks by interface index; injections reach them from any thread.
  mutable std::mutex frames_mutex_;
  std::map<NET_IFINDEX, std::vector<FrameRecord>> frame_logs_;
  std::map<NET_IFINDEX, std::function<void(const FrameRecord&)>> frame_sinks_;
  std::atomic<bool> mac_injections_reclassified_{false};
  // The threads open connections hold, by process ID.
  std::map<ULONG_PTR, std::set<ULONG>> held_threads_;
  KEVENT opened_;  // synchronization: a connection left kOpening
};

}  // namespace hostsim
