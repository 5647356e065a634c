// The rewrite of a packet that a translation rule matched: the IPv4 destination and source
// addresses, the TCP or UDP ports and the Ethernet MAC addresses, from the FilteringContext's
// TranslationTarget, with the checksums these changes need. The pipeline's translation step makes
// the packet contiguous first and calls these on its headers.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.
#pragma once

#include "km/types.h"
#include "netpkt/filter/packet_filter.h"

// Writes each side's new IPv4 address (flagged, family 2) into the header's destination or source
// field; TRUE when one was written. Sides of another family are left alone. The header checksum
// is not touched.
BOOLEAN TranslateIPAddresses(PUCHAR ipv4_header, const TranslationTarget* target);

// The addresses, then for TCP and UDP (their header right behind the IPv4 header, the context's
// transport length of bytes) the ports that are flagged, nonzero and differ from the packet's, with
// the IPv4 header checksum when an address changed and the transport checksum when an address or a
// port changed (UDP's also when it was 0). Always success, except STATUS_INVALID_PARAMETER for a
// null argument.
NTSTATUS TranslateIPPacketAddress(PUCHAR ipv4_header, FilteringContext* filtering);

// Copies each side's flagged MAC address over the header's destination or source address; TRUE when
// one was copied.
BOOLEAN TranslateMacAddresses(PUCHAR mac_header, const TranslationTarget* target);

// The translation step of a packet whose translation rule matched: linearises it, rewrites its IPv4
// addresses and ports (TranslateIPPacketAddress) unless `fragment` is set (a fragment of a
// translated datagram, whose own headers are not the datagram's), its MAC addresses, and, when the
// record of the packet's direction (inbound: the destination side, outbound: the source side) has a
// MAC address, sends it through the adapter that has that address (ExternalAdaptFindByMacAddress).
// Each failure is logged and returned. Translating the context's own packet refreshes the context's
// header pointers, which the linearisation may have moved.
NTSTATUS TranslatePacketAddressAndAdapter(PVOID packet, FilteringContext* filtering, BOOLEAN fragment);
