// What the packet pipeline's stand-ins share until the pipeline is built: the packet objects over a
// NET_BUFFER's MDLs, the per-frame record and the processing context of frame_processing.h, and the
// part of NetPkt_ProcessPackets that does not depend on what a packet's processing decides. The
// shipped library's interim answers (every frame filtered, every packet kept) and the tests' double
// of the pipeline (peers/packet_pipeline) are both built on it.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"
#include "netpkt/frame_processing.h"
#include "netpkt/packets.h"

// What the processing of one packet decides, called once per packet after its verdict was set to
// permit: keep the packet (success; the decision may drop it or change its payload meanwhile), or
// fail, which drops it with that status as its drop status.
using NetPktPacketDecision = NTSTATUS (*)(PVOID decision_context, PVOID adapter, ExternalPacket* packet,
                                          UCHAR outgoing, NetPktProcessingContext* context);

// NetPkt_ProcessPackets but for the decision: every packet of the record in order, an empty slot
// skipped, gets `ops` when it has no table, a use and a record reference, the record's completion
// bound in place of one already bound (which runs first), the verdict permit, the decision (none:
// keep), and its use dropped, which completes it unless the decision kept a use of its own.
VOID NetPktInterim_ProcessPackets(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing,
                                  NetPktProcessingContext* context, const ExternalPacketOps* ops,
                                  NetPktPacketDecision decide, PVOID decision_context);

// The interim fast check: TRUE for every frame, from its first NET_BUFFER (index 0), or with index -1
// for a frame without any (or none at all).
BOOLEAN NetPktInterim_FilterEveryFrame(PNET_BUFFER_LIST net_buffer_list, ULONG64* index);

// Replaces the whole payload (a synthetic header's 14 bytes included) with a copy of `length`
// bytes in one writable block of the packet's own (the packet's own edits: made writable, resized,
// written), and marks the packet modified. STATUS_INVALID_PARAMETER for no packet, a packet never
// set up, or no bytes; the allocator's status, the payload unchanged.
NTSTATUS ExternalPacketSetPayloadBytes(ExternalPacket* packet, const UCHAR* bytes, ULONG length);

// Records alive now (packets: NetPkt_LivePackets).
LONG NetPktInterim_LiveRecords();
