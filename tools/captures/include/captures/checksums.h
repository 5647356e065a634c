// The Internet checksum (the ones'-complement sum of 16-bit words, complemented) over an IPv4
// header and over a TCP, UDP or ICMPv6 message with its pseudo-header, for IPv4 and IPv6: what the
// frame builders fill in and the tests verify. Over bytes that hold a correct checksum it answers 0.
#pragma once

#include <span>

#include "captures/frame.h"
#include "km/types.h"

namespace captures {

UINT16 internet_checksum(std::span<const UINT8> bytes);
// Over the pseudo-header (both addresses, the protocol, the message's length) and the message.
UINT16 transport_checksum(const Address& source, const Address& destination, UINT8 protocol,
                          std::span<const UINT8> message);

// A checksum updated for 16-bit words that changed from `before` to `after` (as long as each other
// and of an even length), without the rest of the bytes it covers.
UINT16 adjusted_checksum(UINT16 checksum, std::span<const UINT8> before, std::span<const UINT8> after);

// Where each protocol keeps its checksum in its header, or nullopt for one without (or none known).
std::optional<size_t> checksum_offset(UINT8 protocol);

// Fills the checksum field of the IPv4 header (`header` is exactly its bytes, options included).
void fill_ipv4_header_checksum(std::span<UINT8> header);
// Fills the checksum field of the TCP, UDP or ICMPv6 message (a UDP sum of 0 is sent as 0xFFFF,
// since 0 means none); nothing for another protocol or a message too short to hold the field.
void fill_transport_checksum(const Address& source, const Address& destination, UINT8 protocol,
                             std::span<UINT8> message);

}  // namespace captures
