// The intrusion analyzer: access level 3 of the packet filter's access check. While the active
// configuration switches intrusion detection on, every packet that reaches the check runs the
// detector chain (IP black list, packet format, ARP spoofing, blocked hosts, port scan, SYN flood,
// DoS, DDoS); the chain's actions become the verdict (permit, drop, drop with a probability) and
// its detections become reported events.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread; packets are analysed concurrently.
#pragma once

#include "corbel/access_checks.h"
#include "corbel/config.h"
#include "km/types.h"
#include "netpkt/packets.h"

// The packet's TCP header, when it has one.
struct IDSTcpBlock {
  UCHAR flags;  // bit 0: `header` is the TCP header
  const UCHAR* header;
};
constexpr UCHAR kIDSTcpPresent = 0x01;

// The direction word of the packet filter: bit 0 inbound packet, bit 1 the packet goes against its
// connection's direction, bit 2 transit.
//
// Outputs as the other access levels give them: *allowed 1 (0 when the packet is to be dropped),
// *result, *value1 and *value2 0. The status of the last detector step that failed (the verdict
// stands), else 0.
NTSTATUS IDSAnalyzator_AnalyzePacket(AuthModCfg* cfg, ExternalPacket* packet, ULONG direction,
                                     const AccessCheckRequest* request, const IDSTcpBlock* tcp, UCHAR* allowed,
                                     ULONG* result, ULONG64* value1, ULONG64* value2);
