// IPv4 and IPv6 defragmentation: the defragmentators each adapter owns for each direction, made
// and destroyed with their adapter; what they hand back (a reassembled datagram for the settings'
// completion routines, whose verdict and target adapter reach every fragment); and the copying of a
// changed datagram back into its fragments. What the per-frame processing hands them is
// netpkt/defragmenting.h's.
//
// Kernel mode, up to DISPATCH_LEVEL: the create at PASSIVE_LEVEL. Each defragmentator has a spin
// lock over its chains; the completion routines run under it.
#pragma once

#include "km/types.h"
#include "netpkt/defragmenting.h"
#include "netpkt/frame_processing.h"
#include "netpkt/payload.h"

// The routines a reassembled datagram is handed to, one per IP version. The datagram carries a use
// for the call only.
struct DefragmentatorCompletion {
  // (settings' owner adapter, datagram, processing context)
  VOID (*ipv4)(PVOID owner_adapter, LinearDataBufferPacket* datagram, NetPktProcessingContext* context);
  // (the defragmentator, datagram, processing context)
  VOID (*ipv6)(IPv6Defragmentator* defragmentator, LinearDataBufferPacket* datagram, NetPktProcessingContext* context);
};

// Copied into every defragmentator at its creation.
struct DefragmentatorSettings {
  ULONG check_period_ms;    // period of the chain-expiry check: 1000
  ULONG chain_lifetime_ms;  // 2000
  ULONG spare_capacity;     // room behind a reassembled datagram: 62 outgoing, 60 incoming
  ULONG reserved;           // 0
  const DefragmentatorCompletion* completion;
  PVOID owner_adapter;  // the host's adapter (no reference held)
};
static_assert(sizeof(DefragmentatorSettings) == 32);

// Zeroes *settings and fills it for the adapter and direction (`outgoing` nonzero: outgoing).
VOID DefragmentatorSettings_Init(PVOID owner_adapter, BOOLEAN outgoing, DefragmentatorSettings* settings);

// Creates a defragmentator with a copy of the settings, lists it (the list holds one reference)
// and stores the caller's reference into *slot. STATUS_INVALID_PARAMETER for a null argument or
// while the list is not active; an allocation failure is returned with *slot untouched.
NTSTATUS IPv4Defragmentator_Create(IPv4Defragmentator** slot, const DefragmentatorSettings* settings);
// Takes the defragmentator out of *slot (a null slot or value does nothing), stops it accepting
// fragments, drops its pending chains, unlists it and releases both references.
VOID IPv4Defragmentator_Destroy(IPv4Defragmentator** slot);
NTSTATUS IPv6Defragmentator_Create(IPv6Defragmentator** slot, const DefragmentatorSettings* settings);
VOID IPv6Defragmentator_Destroy(IPv6Defragmentator** slot);

// The first fragment header behind the fixed IPv6 header, through hop-by-hop, routing and
// destination options headers, within the frame and the payload length: its offset from the start
// of the frame and its length (8).
BOOLEAN IPv6FindFragmentHeader(PVOID packet, ULONG64* offset, ULONG64* length);

// Copies a changed reassembled datagram (its IPv4 header, the data behind it in the same buffer)
// back into one of its fragments: addresses, protocol or the whole header, and the fragment's share
// of the data. A fragment wholly behind the datagram's new end is dropped (verdict 0); the one in
// which the datagram now ends becomes the last. The resize's failure is returned.
NTSTATUS SynchronizeFragmentPacketDataWithModifiedFullIPPacket(PVOID fragment, const UCHAR* full_header);
// The IPv6 counterpart; `unfragmentable_length` is the datagram's headers before its data.
NTSTATUS SynchronizeFragmentPacketDataWithModifiedFullIPv6Packet(PVOID fragment, const UCHAR* full_header,
                                                                 ULONG64 unfragmentable_length);

// The private area in front of a reassembled datagram's data: the header pointer, the
// unfragmentable length (IPv6; 0 for IPv4), then one packet per fragment in arrival order, each with
// a use.
struct DefragDatagramArea {
  PUCHAR ip_header;
  ULONG64 unfragmentable_length;
  ULONG64 fragment_count;
  PVOID* fragments;
};
inline DefragDatagramArea* DefragDatagram_Area(LinearDataBufferPacket* datagram) {
  return reinterpret_cast<DefragDatagramArea*>(LinearDataBufferPacketPrivateArea(datagram));
}

// The completion pair, the packet filter's (netpkt/filter/): the datagram is filtered as one packet
// (preparation, the transform step, the verdict); its verdict reaches every fragment, and what the
// transform step changed is written back into the fragments (inbound IPv4, and IPv6) or sent as one
// datagram in their place (outbound IPv4). Under the calling defragmentator's spin lock.
VOID ProcessAssembledIPv4Packet(PVOID owner_adapter, LinearDataBufferPacket* datagram,
                                NetPktProcessingContext* context);
VOID ProcessAssembledIPv6Packet(IPv6Defragmentator* defragmentator, LinearDataBufferPacket* datagram,
                                NetPktProcessingContext* context);
