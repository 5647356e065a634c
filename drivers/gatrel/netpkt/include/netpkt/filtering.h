// What the per-frame processing asks of the packet filter (netpkt/filter/): the fast match of a
// packet's headers, the preparation of one packet (which may stop it early with a stop code), the
// transform step and the final verdict.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.
#pragma once

#include "km/types.h"
#include "netpkt/frame_processing.h"

// The stop codes of the preparation.
constexpr ULONG kFilterStopNone = 0;
constexpr ULONG kFilterStopMalformedLength = 1;
constexpr ULONG kFilterStopIPv4Fragment = 2;
constexpr ULONG kFilterStopIPv6Fragment = 3;
constexpr ULONG kFilterStopNotInteresting = 4;
constexpr ULONG kFilterStopMalformedHeader = 5;

// One packet's filtering state, from its preparation to its release.
struct FilteringContext;

// TRUE: the packet `subject` (a NET_BUFFER or a packet, for the log) with these facts needs
// filtering.
BOOLEAN FastMatch(const FastMatchPacketInfo* info, PVOID subject, NetPktProcessingContext* context);

// Prepares the packet: on success *filtering is the packet's context (null when a stop code ends
// it early) and *stop_code says why preparation stopped (kFilterStopNone: go on). A failure is the
// packet's drop status; nothing is handed out then.
NTSTATUS FilterPrepare(ExternalPacket* packet, UCHAR outgoing, NetPktProcessingContext* context,
                       FilteringContext** filtering, ULONG* stop_code);

// The transform step between preparation and verdict: an incoming packet of an association loses
// its transform, an outgoing one gets it. Nothing happens to a packet whose preparation did not
// reach the association stage. *modified tells whether the packet was changed; a failure drops the
// packet (the verdict is still asked for).
NTSTATUS ProcessPacketTransformStep(FilteringContext* filtering, UCHAR* modified);

// The verdict on a prepared packet: success lets it go, a failure drops it.
NTSTATUS FilterFinalize(FilteringContext* filtering);

// Gives the context back (null does nothing).
VOID FilteringContext_Release(FilteringContext* filtering);
