// IPv4 and IPv6 defragmentation: what the per-frame processing hands the defragmentators of a
// packet's adapter and direction (packets its preparation stopped as fragments), what they hand
// back (a reassembled datagram for the settings' completion routines, whose verdict and target
// adapter reach every fragment), and the copying of a changed datagram back into its fragments.
// The defragmentators themselves are made and destroyed with their adapter (netpkt/adapter_host.h).
//
// Kernel mode, up to DISPATCH_LEVEL. Each defragmentator has a spin lock over its chains; the
// completion routines run under it.
#pragma once

#include "km/types.h"
#include "netpkt/adapter_host.h"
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

// The defragmentators of one adapter and direction, as the per-frame processing uses them.
struct NetPktDefragmentators {
  IPv4Defragmentator* ipv4;
  IPv6Defragmentator* ipv6;
};

// Takes an IPv4 fragment (the packet in shared mode, EnableSharedReferences) into its chain with a
// use of its own; a chain that becomes complete is assembled and handed to the completion routine.
// A failure means the fragment is not held and must be dropped:
// STATUS_INVALID_PARAMETER for a packet that is not IPv4 or is truncated, STATUS_NOT_SUPPORTED for
// one that is not a fragment, STATUS_DEVICE_NOT_CONNECTED once destroy has begun,
// STATUS_INSUFFICIENT_RESOURCES at a limit (128 fragments a chain, 1024 chains and 4 MiB of held
// frames a defragmentator) or without memory, STATUS_DATA_ERROR for bytes that differ from bytes the
// chain already holds at the same place (the chain is then dropped with all its fragments), and the
// failure of the assembly (a datagram above 65535 bytes: STATUS_INVALID_PARAMETER).
NTSTATUS IPv4Defragmentator_InputFragment(IPv4Defragmentator* defragmentator, PVOID packet,
                                          NetPktProcessingContext* context);
// The same for IPv6 fragments (a fragment header in the extension-header chain); a payload above
// 65534 bytes is not assembled.
NTSTATUS IPv6Defragmentator_InputFragment(IPv6Defragmentator* defragmentator, PVOID packet,
                                          NetPktProcessingContext* context);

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
