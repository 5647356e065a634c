// The next-hop MTU of inbound ICMP "fragmentation needed" messages, lowered by the room that the
// packet transforms may add to outbound packets, so that the sender's datagrams still fit once
// signed or encrypted.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.
#pragma once

#include "km/types.h"

// The bytes the transforms may add to an outbound packet.
constexpr USHORT kTransformRoom = 62;

// Linearises the packet and, in the ICMP message behind its MAC and IPv4 headers (up to the end of
// the datagram, bounded by the packet), lowers the next-hop MTU (bytes 6 and 7) by kTransformRoom
// and recomputes the ICMP checksum; an MTU of kTransformRoom or less stays, with a "warn" line. A
// message shorter than 8 bytes is left alone. STATUS_INVALID_PARAMETER for a packet without an IPv4
// header; the linearisation's status.
NTSTATUS UpdateICMPMtuOfNextHop(PVOID packet);
