// A captured frame moved onto other addresses, as an Ethernet frame whatever its link type: the
// protected host's end takes its NIC's address and MAC, the other end its peer's, the host's port
// is mapped where asked, and every checksum the change touches is computed again. ARP senders and
// targets and ICMPv6 neighbour targets and link-layer options follow the ends they name (an ARP
// sender's MAC stays when asked: another station's).
//
// Multicast and broadcast destinations stay (a solicited-node group follows its new target), and so
// do a zero ARP target MAC and a UDP over IPv4 checksum of 0 (none). The transport checksum of a
// first fragment covers bytes of later fragments, so there it is updated for the changed words
// rather than computed again.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "captures/frame.h"
#include "km/types.h"

namespace captures {

struct Readdressing {
  EndAddressing host;  // the protected host's NIC
  EndAddressing peer;  // the other end
  // {recorded, new}: the host's TCP or UDP port when it is the recorded one.
  std::optional<std::pair<UINT16, UINT16>> port_map;
  bool host_is_source = false;  // the frame goes from the host's end to the peer's
  // The same for the peer's port: a server port of the recording's that the replay renumbers.
  std::optional<std::pair<UINT16, UINT16>> peer_port_map;
  // ARP only: the sender keeps its recorded MAC (in the ARP packet and as the frame's source), as
  // another station claiming the source end's address would send it.
  bool keep_source_mac = false;
};

// The rewritten Ethernet frame, or nullopt with a short fault when the frame cannot be rewritten
// (neither ARP nor IP, or an end of the other IP family): the caller passes it unchanged.
std::optional<std::vector<UINT8>> readdress(const ParsedFrame& frame, const Readdressing& how,
                                            std::string* fault = nullptr);

}  // namespace captures
