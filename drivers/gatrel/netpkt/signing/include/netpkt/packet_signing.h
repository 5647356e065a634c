// Header signing: the authentication header (IP protocol 51) an outgoing IPv4 packet of a signing
// association carries right after its IPv4 header and options, with the association's SPI, the
// next number of its outgoing counter and an ICV over the range the association covers (its
// header scope); and, on incoming packets, the parse, the check and the removal of that header.
// The four operations are the signing row of the packet transforms.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread; the sequence number comes from
// PacketTransform_NextSequence, so processors signing at once never share a number.
#pragma once

#include <cstddef>

#include "km/types.h"

struct FilteringContext;

constexpr UCHAR kIpProtocolAH = 51;

#pragma pack(push, 1)
// The header on the wire: big-endian but for the ICV length, which is little-endian. The ICV length,
// its reserved word and the ICV are there only when the association's scope uses an ICV.
struct AHHeader {
  UCHAR next_header;     // the protocol the IPv4 header carried before
  UCHAR payload_length;  // header length / 4 - 2: 1, 6 or 7
  USHORT reserved;
  ULONG spi;
  ULONG sequence;
  USHORT icv_length;  // 16 or 20
  USHORT icv_reserved;
  UCHAR icv[20];
};
#pragma pack(pop)
static_assert(sizeof(AHHeader) == 36 && offsetof(AHHeader, spi) == 4 && offsetof(AHHeader, sequence) == 8 &&
              offsetof(AHHeader, icv_length) == 12 && offsetof(AHHeader, icv) == 16);

// The header without an ICV, and with a 16- or 20-byte one.
constexpr ULONG kAHHeaderFixedBytes = 12;
constexpr ULONG kAHHeaderIcv16Bytes = 32;
constexpr ULONG kAHHeaderIcv20Bytes = 36;

// Signs the outgoing packet with the context's association. STATUS_UNSUCCESSFUL without an
// association or for a packet that is not IPv4; STATUS_INSUFFICIENT_RESOURCES for a frame that
// lacks part of its datagram; STATUS_INVALID_PARAMETER when the grown datagram would pass 65535
// bytes; STATUS_UNSUCCESSFUL once the association's sequence numbers are used up. A failure after
// the header was inserted takes it out again: the packet leaves as it came.
NTSTATUS AhSignIPPacket(PVOID packet, FilteringContext* filtering);
// Checks the parsed header of an incoming packet against the context's association and moves the
// context past it (its IP protocol, transport offset and length). The packet is not changed. Every
// refusal is STATUS_UNSUCCESSFUL with a debug line, a packet that is not protocol 51 included.
NTSTATUS AH_ValidateSignedPacket(PVOID packet, FilteringContext* filtering);
// Takes the header out of a validated packet: the IPv4 header gets back its protocol, its length and
// a new checksum, and the context's transport offsets move back. A packet that is not protocol 51
// is left as it is.
NTSTATUS AH_RemoveHeader(PVOID packet, FilteringContext* filtering);
// Locates the header at the context's transport offset (its 12 fixed bytes, copied into the
// context's scratch buffer when not contiguous) and records where it and its SPI and sequence
// fields are. A transport shorter than 12 bytes: stop code 5 and STATUS_NOT_IMPLEMENTED.
NTSTATUS AH_ParseHeader(FilteringContext* filtering, ULONG* stop_code);
