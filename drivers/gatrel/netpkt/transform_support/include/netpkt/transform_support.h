// What the packet transforms (header signing, payload encryption, marking) share beside the packet
// helpers: big-endian fields of their wire headers, the hexadecimal text of an ICV in their log
// lines, the constant-time comparison of ICVs, the IPv4 header checksum written in place, the parse
// of a transform header, the start and end of a transform header's removal, and the one routine
// that hands out an association's outgoing sequence numbers.
//
// Kernel mode, up to DISPATCH_LEVEL. The sequence routine may run on any number of processors at
// once for one association.
#pragma once

#include "corbel/associations.h"
#include "km/types.h"

struct FilteringContext;

// The last sequence number handed out: a peer's receive window keeps its top as a multiple of 8
// in 32 bits, so no peer accepts a number past it.
constexpr ULONG kTransformLastSequence = 0xFFFFFFF8;

// The association's next outgoing sequence number (the first is 1), taken by compare-exchange so
// that senders on one association never share a number. STATUS_UNSUCCESSFUL, with the counter
// left as it is, once kTransformLastSequence was handed out: the association must be renewed.
NTSTATUS PacketTransform_NextSequence(SecurityAssociation* association, ULONG* sequence);

inline USHORT TransformReadBe16(const UCHAR* bytes) { return static_cast<USHORT>(bytes[0] << 8 | bytes[1]); }
inline ULONG TransformReadBe32(const UCHAR* bytes) {
  return static_cast<ULONG>(bytes[0]) << 24 | static_cast<ULONG>(bytes[1]) << 16 | static_cast<ULONG>(bytes[2]) << 8 |
         bytes[3];
}
inline VOID TransformWriteBe16(UCHAR* bytes, ULONG value) {
  bytes[0] = static_cast<UCHAR>(value >> 8);
  bytes[1] = static_cast<UCHAR>(value);
}
inline VOID TransformWriteBe32(UCHAR* bytes, ULONG value) {
  TransformWriteBe16(bytes, value >> 16);
  TransformWriteBe16(bytes + 2, value);
}

// The first at most kTransformLoggedIcvBytes bytes in upper-case hexadecimal.
constexpr ULONG kTransformLoggedIcvBytes = 20;
struct TransformHexText {
  char text[2 * kTransformLoggedIcvBytes + 1];
};
TransformHexText TransformHexOf(const UCHAR* bytes, ULONG length);

// Whether the two ranges are equal, in a time that does not depend on where they differ.
bool TransformEqualInConstantTime(const UCHAR* first, const UCHAR* second, ULONG length);

// Recomputes the checksum of the IPv4 header (its length field says how long) and stores it.
VOID TransformStoreIPv4Checksum(UCHAR* ip_header);

// Where a transform keeps its SPI and sequence number in its header.
struct TransformHeaderShape {
  const char* name;  // "AH" or "ESP", in the line of a short transport
  UCHAR protocol;    // the IP protocol
  ULONG read;        // the fixed bytes read
  ULONG minimum;     // the shortest transport accepted
  ULONG spi_offset;
  ULONG sequence_offset;
};
// Locates the header at the context's transport offset (its fixed bytes, copied into the context's
// scratch buffer when not contiguous) and records where it and its SPI and sequence fields are. A
// transport shorter than the shape's minimum: "<name>: Received malformed packet: too short %u,
// expected at least %Iu" at "warn", stop code 5 and STATUS_NOT_IMPLEMENTED.
NTSTATUS PacketTransform_ParseHeader(FilteringContext* filtering, const TransformHeaderShape& shape, ULONG* stop_code);

// The start of a transform header's removal from a received packet: where its IPv4 header is and
// whether it carries the transform.
struct TransformOuterHeader {
  ULONG64 mac;          // the MAC header's size: the IPv4 header's offset
  ULONG header_length;  // the IPv4 header's, as its first byte says
  bool carried;         // whether the IPv4 header names the transform's protocol
};
// Reads the fixed IPv4 header after the MAC header. STATUS_UNSUCCESSFUL when the context has no
// association; a header naming another protocol is STATUS_SUCCESS with `carried` false: nothing to
// remove.
NTSTATUS PacketTransform_ReadOuterHeader(PVOID packet, const FilteringContext* filtering, UCHAR protocol,
                                         TransformOuterHeader* outer);
// The end of a removal once the `removed` bytes of the transform header are gone: the IPv4 header
// names the protocol the transform carried and the shorter total length, with its checksum again,
// and the context's transport and payload offsets move back.
VOID PacketTransform_FinishRemoval(FilteringContext* filtering, UCHAR* ip_header, UCHAR next_protocol,
                                   ULONG total_length, ULONG removed);
