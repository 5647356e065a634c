// The MAC-layer custom send (module "MACLayerCustomSendReceive"): how the packet pipeline puts a
// packet of its own (transformed, reassembled, an ARP request) on an adapter's wire, or hands it up
// the adapter's stack as if received. The packet becomes net buffer lists over its own memory, one
// per IPv4 fragment when it is larger than the adapter's link MTU, each injected on the MAC layer.
// The pipeline reaches it through the host operation ExternalAdaptSendPacketEx
// (mac/packet_processing.h). Also the walk over IPv6 extension headers, which the pipeline shares.
//
// Packets are the pipeline's packet objects (netpkt/packets.h): the first field is the operation
// table. Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"

// CustomSendReceive_Send's flags: the only bit read.
constexpr ULONG kCustomSendMayFragment = 8;

// Sends `packet` through `adapter` (a WFPAdapt): onto its wire when `send` is nonzero (run-time layer
// 59), else up its stack (layer 58). The packet may exceed the link MTU + 14 only as IPv4 without
// the don't-fragment flag and with kCustomSendMayFragment; its fragments then copy its Ethernet
// header (none on a bare-IP, wireless-WAN adapter, whose lists leave out the packet's first 14
// bytes) and IPv4 header. The lists go out on the NDIS port of the MAC-frame classification the
// reference packet (may be null) came from, when it came from this adapter, else on port 0.
// The request lives until the last list's completion, which may come inside this call.
// Results: STATUS_INVALID_PARAMETER for a null adapter or packet and the refusals of the request
// (mac/ custom_send_request.h), before anything is injected; STATUS_NDIS_PAUSED, nothing injected,
// on a paused adapter; the first refused injection's status (STATUS_NOT_SUPPORTED without the
// platform's MAC routines), which ends the send while the lists already injected go out; otherwise
// the last injection's.
NTSTATUS CustomSendReceive_Send(PVOID adapter, UCHAR send, PVOID packet, ULONG flags, PVOID reference_packet);

// The offset of the upper-layer header from the start of the IPv6 header (40 plus the hop-by-hop,
// routing, fragment and destination-options headers walked, within the packet and its payload
// length; the walk ends after a fragment header) and the protocol that follows the last header
// walked. Either output may be null. STATUS_INVALID_PARAMETER when the packet has no IPv6 header
// (slot 16 empty or null); STATUS_NOT_IMPLEMENTED without slot 4; a copy's failure is returned with
// nothing written.
NTSTATUS IPv6SkipExtensionHeaders(PVOID packet, ULONG64* offset, UCHAR* protocol);
