// The packet transforms' dispatcher: which transform (header signing, payload encryption or
// marking) an association's packets get, the five operations of each in the pipeline's order,
// the anti-replay window every association keeps in its driver context, and the counting of
// transformed traffic in the processing context's statistics.
//
// The filter calls in at three places: the parse stage of an incoming AH or ESP packet
// (ParseTransformedPacket, then PreprocessTransformedPacket), and the transform step after the
// verdict (RestoreTransformedPacket for incoming, TransformPacket for outgoing packets).
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread. One spin lock (AntiReplayLock)
// guards every association's window; it is held only for the bit work.
#pragma once

#include "km/types.h"
#include "netpkt/filter/packet_filter.h"

// The stop code of a replayed packet.
constexpr ULONG kFilterStopReplayed = 6;

// ParseTransformedPacket's success for an SPI no association has: the packet is foreign AH or ESP
// and goes on as plain traffic.
constexpr NTSTATUS kTransformForeignSpi = 0x10001;

// One transform's operations. Every operation returns an NTSTATUS.
struct PacketTransformMethods {
  // Adds the transform to an outgoing packet.
  NTSTATUS (*apply)(PVOID packet, FilteringContext* filtering);
  // Verifies (and decrypts) an incoming packet whose transform header was parsed.
  NTSTATUS (*validate)(PVOID packet, FilteringContext* filtering);
  // Strips the transform so that the packet reads as plain IPv4.
  NTSTATUS (*remove)(PVOID packet, FilteringContext* filtering);
  // Locates the transform header of an incoming packet.
  NTSTATUS (*parse)(FilteringContext* filtering, ULONG* stop_code);
  // The anti-replay check of the parsed sequence number.
  NTSTATUS (*check_sequence)(FilteringContext* filtering, ULONG* stop_code);
};

// The three rows: header signing (IP protocol 51), payload encryption (IP protocol 50) and
// marking (IPv4 option 130), whose validate answers STATUS_NOT_IMPLEMENTED.
extern const PacketTransformMethods kHeaderSigningMethods;
extern const PacketTransformMethods kPayloadEncryptionMethods;
extern const PacketTransformMethods kPacketMarkingMethods;

// The row of the packet's association (marking, else encryption, else signing); without an
// association the marking row when the protection mode came from the tracked connection, else
// null.
const PacketTransformMethods* PacketTransform_GetMethods(const FilteringContext* filtering);

// Applies the transform to an outgoing packet and counts it as sent; sets the authentication
// state's protected, signature-valid and not-replay bits. STATUS_UNSUCCESSFUL without an
// association (or a protection mode from the connection) and for a packet that is not IPv4; the
// transform's failure as it is.
NTSTATUS TransformPacket(PVOID packet, FilteringContext* filtering);

// Parses the AH (51) or ESP (50) header of an incoming IPv4 packet and finds its association by
// the addresses and the SPI (this host's side, the destination, first). Found: the protected bit,
// the association applies (unless its packets need no transform), the packet counted as
// received. kTransformForeignSpi when no association has the SPI; STATUS_NOT_IMPLEMENTED for
// another protocol; the parse's failure (stop code 5 for a short header) as it is.
NTSTATUS ParseTransformedPacket(FilteringContext* filtering, ULONG* stop_code);

// Cuts trailing bytes behind the IPv4 total length, validates the packet with its association's
// transform (which must be the one the packet carries: AH the signing row, ESP the encryption
// row), sets the signature-valid bit and checks the sequence (stop code 6 for a replay).
NTSTATUS PreprocessTransformedPacket(PVOID packet, FilteringContext* filtering, ULONG* stop_code);

// Removes the transform from an incoming packet; the context's IPv4 header is read again.
NTSTATUS RestoreTransformedPacket(PVOID packet, FilteringContext* filtering);

// The anti-replay check of the signing and encryption rows: the parsed sequence number against the
// association's window, which it moves. A replay (a number seen, below the window or above
// 0xFFFFFFF8, which no sender uses) clears the not-replay bit, sets stop code 6 and fails with
// STATUS_UNSUCCESSFUL; an association without replay checks accepts every number.
NTSTATUS CheckPacketSequence(FilteringContext* filtering, ULONG* stop_code);
