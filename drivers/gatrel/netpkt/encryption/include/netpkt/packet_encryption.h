// Payload encryption: the encapsulating security payload (IP protocol 50) an outgoing IPv4 packet
// of an encrypting association carries after its IPv4 header: the SPI, the next sequence number,
// a random IV (not with the null cipher), the payload encrypted together with its padding and
// trailer, and an ICV over all of it when the association has a payload digest; and, on incoming
// packets, the parse, the check and decryption, and the removal of that wrapping. The four
// operations are the encryption row of the packet transforms.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread; the sequence number comes from
// PacketTransform_NextSequence, so processors encrypting at once never share a number.
#pragma once

#include <cstddef>

#include "corbel/associations.h"
#include "km/types.h"

struct FilteringContext;

constexpr UCHAR kIpProtocolESP = 50;

#pragma pack(push, 1)
// The header on the wire (big-endian), read and written through the byte helpers. The IV is there
// only when the cipher is not the null cipher; the payload follows it.
struct ESPHeader {
  ULONG spi;
  ULONG sequence;
  UCHAR iv[16];
};
// What follows the padding, encrypted with the payload; the ICV (0, 16 or 20 bytes) comes after.
struct ESPTrailer {
  UCHAR pad_length;
  UCHAR next_header;  // the protocol the IPv4 header carried before
};
#pragma pack(pop)
static_assert(sizeof(ESPHeader) == 24 && offsetof(ESPHeader, sequence) == 4 && offsetof(ESPHeader, iv) == 8);
static_assert(sizeof(ESPTrailer) == 2);

// The header without its IV, and the shortest transport ESP_ParseHeader accepts.
constexpr ULONG kESPHeaderFixedBytes = 8;
constexpr ULONG kESPMinimumTransport = 10;

// The datagram's length after encryption: length + 8 + IV + padding + 2 + ICV, the payload being
// what follows the IPv4 header (whose length field says how long it is; a datagram shorter than
// its header counts an empty payload).
ULONG ESP_GetTransformedSize(const SecurityAssociation* association, const UCHAR* ipv4_header, ULONG datagram_length);

// Encrypts the outgoing packet with the context's association. STATUS_UNSUCCESSFUL without an
// association, for a packet that is not IPv4 and once the association's sequence numbers are used
// up; STATUS_INSUFFICIENT_RESOURCES for a frame that lacks part of its datagram;
// STATUS_INVALID_PARAMETER when the datagram would pass 65535 bytes; STATUS_NOT_IMPLEMENTED for a
// payload digest above 3. All these leave the packet untouched; a later failure of the cipher or
// the digest puts the packet back as it came (its size, header and payload).
NTSTATUS ESP_EncryptPacket(PVOID packet, FilteringContext* filtering);
// Checks the ICV of an incoming packet (before any decryption), checks the padding and trailer,
// decrypts the payload in place and moves the context on to the inner protocol (its IP protocol,
// transport offset and length). Every refusal leaves the packet's bytes as they were: a debug line
// and STATUS_UNSUCCESSFUL, or STATUS_NOT_IMPLEMENTED for a payload digest above 3.
NTSTATUS ESP_DecryptPacket(PVOID packet, FilteringContext* filtering);
// Takes the wrapping off a decrypted packet: the plaintext moves back behind the IPv4 header, which
// gets the inner protocol, its length and a new checksum; the packet is cut to the datagram and
// the context's transport offsets move back. A packet that is not protocol 50 is left as it is;
// a wrapping whose lengths do not fit: STATUS_UNSUCCESSFUL before anything moves.
NTSTATUS ESP_RemoveHeader(PVOID packet, FilteringContext* filtering);
// Locates the header at the context's transport offset (its 8 fixed bytes, copied into the
// context's scratch buffer when not contiguous) and records where it and its SPI and sequence
// fields are. A transport shorter than 10 bytes: stop code 5 and STATUS_NOT_IMPLEMENTED.
NTSTATUS ESP_ParseHeader(FilteringContext* filtering, ULONG* stop_code);
