// The host description a replay reads (nphost replay --host, docs/replay.md): the protected host's
// NICs, the peers its recorded conversations' other ends become, the ports it serves and their new
// numbers, the processes owning its endpoints, the UDP idle time and the inspectors' scripts.
//
// One item a line, words separated by blanks, "#" starts a comment (not in a process line, whose
// image path is the rest of the line):
//
//   nic <interface index> mac <aa-bb-cc-dd-ee-ff> address <IPv4|IPv6> [address <IPv4|IPv6>]
//   peer <recorded address> as <address> mac <aa-bb-cc-dd-ee-ff>
//   serve tcp|udp <recorded port>
//   map tcp|udp <recorded port> to <port>
//   process <ID> <image path>
//   endpoint tcp|udp <local port after mapping>|* process <ID>
//   udp-idle <n>ms|<n>s
//   conversation tcp <host port after mapping>|*
//     user-mode ... / inspect ... / give-back ... / consumer ...   as a life gives them
//   end
//   relay in|out listen <loopback address> <port> server <loopback address> <port>
//   stream-handler permit | stream-handler replace in|out <text>
//   association <recorded address> user <user name> sid <SID>...
//   transform <recorded address> icmp|tcp <host port> <peer port>|udp <host port> <peer port>
//     out <SPI> in <SPI> sign <scope> <digest>|encrypt <cipher> <digest>|mark <setting> <mode>
//     [key <hex>] [key2 <hex>]
//
// The relay (nphost relay, docs/relay.md) takes the relay lines; the replay passes them over.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostsim/life.h"
#include "hostsim/life_text.h"
#include "inputs/access_check_list.h"
#include "inputs/inspection_script.h"
#include "inputs/user_mode_answers.h"
#include "netio/control/interfaces.h"
#include "netio/control/nics.h"
#include "records/associations.h"

namespace nphost {

// A NIC of the protected host: at most one address of each family, at least one.
struct HostNic {
  NET_IFINDEX index = 0;
  netio::control::Mac mac{};
  std::optional<hostsim::Address> ipv4;
  std::optional<hostsim::Address> ipv6;

  const std::optional<hostsim::Address>& address(USHORT family) const {
    return family == hostsim::kFamilyV4 ? ipv4 : ipv6;
  }
};

// The other end of the conversations recorded with `recorded`: it becomes `address` (of the same
// family), behind `mac`.
struct HostPeer {
  hostsim::Address recorded;
  hostsim::Address address;
  netio::control::Mac mac{};
};

// A port of a protocol.
using HostPort = std::pair<hostsim::Protocol, USHORT>;

// The process owning the host's endpoints of a protocol: of one local port (after mapping), or
// with no port (`*`) of every port no other line names.
struct HostEndpoint {
  hostsim::Protocol protocol = hostsim::Protocol::kTcp;
  std::optional<USHORT> port;
  ULONG_PTR process_id = 0;
};

// How the stream inspector of TCP conversations answers: those whose host port (after mapping) is
// `port`, or with no port (`*`) every other.
struct ConversationScript {
  std::optional<USHORT> port;
  InspectionScript inspection;
  // How component 1 replies to the conversation's new-connection notice when it asks for a reply.
  std::optional<UserModeAnswer> user_mode;
};

// A live relay's listener (nphost relay): clients that connect to `listen` (loopback; port 0: one
// the system picks) reach the real server at `server` (loopback) through the drivers, as TCP
// connections of the protected host: inbound when it serves them (the real server plays its
// application, a client the peer), outbound when it connects (the client plays its application,
// the server the peer). The peer's simulated end is the peer line of its real address (the
// server's for an outbound relay, the listener's for an inbound one); the server port maps as a
// map line says.
struct RelayLine {
  hostsim::Direction direction = hostsim::Direction::kOutbound;
  hostsim::Endpoint listen;
  hostsim::Endpoint server;
  size_t line = 0;  // in the file

  // The loopback address whose peer line names the peer's simulated end.
  const hostsim::Address& peer_address() const {
    return direction == hostsim::Direction::kOutbound ? server.address : listen.address;
  }
};

// nphost's own sub-handler of Gatrel's stream framework (stream_handlers.h), one a stream-handler
// line, registered in file order while the replay runs: it takes every TCP stream and lets all
// through, or replaces every byte of one direction with its text (injected once per stream, ahead
// of them).
struct StreamHandlerLine {
  enum class Kind { kPermit, kReplace };
  Kind kind = Kind::kPermit;
  bool inbound = false;  // kReplace: the direction to the application (else to the peer)
  std::string text;      // kReplace: at least one byte
  size_t line = 0;       // in the file
};

// The security association of each conversation with the peer of `recorded`: the host-authentication
// double pushes it as the peer's (authenticated, its peer user an access token of the user name and
// SIDs) when the conversation opens; they go when the capture has played.
struct HostAssociation {
  hostsim::Address recorded;
  std::u16string user_name;
  std::vector<CheckSid> sids;
};

// The transform of one flow with the peer of `recorded` (ports after mapping, none for ICMP): while a
// capture plays, the host-authentication double holds its two associations, the outbound one with
// SPI `spi_out` and the inbound one with `spi_in`, both protecting their packets with the settings
// and keys (the peer's description names the same flow with the SPIs swapped). Their peer user is
// the association line's of that peer, when there is one.
struct HostTransform {
  hostsim::Address recorded;
  UCHAR protocol = 0;  // 1 ICMP, 6 TCP, 17 UDP
  USHORT host_port = 0;
  USHORT peer_port = 0;
  ULONG spi_out = 0;
  ULONG spi_in = 0;
  association_records::TransformSettings settings;
  std::vector<UCHAR> key1;  // the header digest's and the cipher's
  std::vector<UCHAR> key2;  // the payload digest's
};

inline constexpr ULONG kDefaultUdpIdleMs = 30'000;

struct HostDescription {
  std::vector<HostNic> nics;  // in file order, at least one
  std::vector<HostPeer> peers;
  std::vector<HostPort> served;         // recorded port numbers, in file order
  std::map<HostPort, USHORT> port_map;  // a recorded server port to its new number
  std::vector<hostsim::ProcessLine> processes;
  std::vector<HostEndpoint> endpoints;
  ULONG udp_idle_ms = kDefaultUdpIdleMs;
  std::vector<ConversationScript> scripts;
  std::vector<RelayLine> relays;  // in file order
  std::vector<StreamHandlerLine> stream_handlers;  // in file order
  std::vector<HostAssociation> associations;       // one a peer, in file order
  std::vector<HostTransform> transforms;           // in file order

  // Whether conversations to that recorded port are inbound.
  bool serves(hostsim::Protocol protocol, USHORT recorded_port) const;
  // A recorded server port's number in the replay: its map line's, else itself.
  USHORT mapped(hostsim::Protocol protocol, USHORT recorded_port) const;
  // The association line of that recorded peer address; null for none.
  const HostAssociation* association(const hostsim::Address& recorded) const;
  // The transform line of the flow with the peer of `recorded` (ports after mapping); null for none.
  const HostTransform* transform(const hostsim::Address& recorded, UCHAR protocol, USHORT host_port,
                                 USHORT peer_port) const;
  // The peer line of that recorded address; null for none.
  const HostPeer* peer(const hostsim::Address& recorded) const;
  // The NIC the host's conversations of that family take: the first with an address of it; null
  // for none.
  const HostNic* nic_for(USHORT family) const;
  // The process owning the host's endpoint: its endpoint line's, else the `*` line of its protocol;
  // nullopt for neither.
  std::optional<ULONG_PTR> process_of(hostsim::Protocol protocol, USHORT local_port) const;
  // The script of a TCP conversation of that host port (after mapping): its conversation block's,
  // else the `*` block's; null for neither.
  const InspectionScript* inspection_of(USHORT host_port) const;
  // The user-mode answer for a TCP conversation of that host port: its block's, else the `*` block's;
  // null for neither.
  const UserModeAnswer* user_mode_of(USHORT host_port) const;
  // Whether a script has inspector answers (which takes Gatrel's hosted image).
  bool inspected() const;
};

// The description in `text`; hostsim::LifeTextError ("line <n>: <fault>") at the first faulty
// line, std::runtime_error for a description without a NIC. An association or transform line is
// refused when no peer line has its address. A relay line is refused when an
// address is not loopback, two listen on one port, or the host has no NIC address of its family, no
// peer line of its peer's address, or no process owning its endpoint.
HostDescription parse_host_description(std::string_view text);

// The file's description; std::runtime_error "<file>: <fault>" (the fault as above) when it cannot
// be read or is refused.
HostDescription read_host_description(const std::filesystem::path& file);

// The NICs for the network stack (netio/control/interfaces.h): Ethernet, up and connected, MTU
// 1500, the MAC as current and permanent address, an IP interface for each family with an address
// and that address as its unicast address (IPv4 /24, IPv6 /64), in the description's order.
std::vector<netio::control::Nic> description_nics(const HostDescription& description);

}  // namespace nphost
