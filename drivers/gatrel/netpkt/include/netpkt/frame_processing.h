// The packet pipeline's door for the frames of the MAC-frame callouts. For one classify the core:
// takes a processing context (NetPktProcessingContext_Init), asks the fast check whether the frame
// needs filtering at all (FastMatch_CheckNetBufferList), clones the frame, makes a record with one
// packet per NET_BUFFER of the clone, has the pipeline process them (NetPkt_ProcessPackets), reads
// the verdicts, and gives the context back (NetPktProcessingContext_Cleanup). Once every packet of
// a record is complete the pipeline calls the record's host routine 0, where the core re-injects
// what survived; when the record's last reference goes, routines 1 and 2 let the core restore and
// free its clone.
//
// What the other stages of the pipeline use of it: the context's references held until the end of
// the classify (NetPktProcessingContext_HoldReference) and the association statistics summed per
// classify (NetPktProcessingContext_GetAssocStats, NetPktAssocStats_Touch).
//
// Kernel mode, up to DISPATCH_LEVEL. A context belongs to one classification; records and packets
// may complete on any processor.
#pragma once

#include "corbel/associations.h"
#include "corbel/components.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "ndis/ndis.h"
#include "netpkt/packets.h"
#include "support/mem_arena.h"

// ---- Fast-match facts of one packet

// FastMatchPacketInfo.flags.
constexpr UCHAR kFastMatchInbound = 1;
constexpr UCHAR kFastMatchIPv4 = 2;   // protocol and addresses are filled
constexpr UCHAR kFastMatchPorts = 4;  // the ports are filled (TCP or UDP, no fragment)

#pragma pack(push, 1)
// What the fast check looks at: addresses and ports in host order.
struct FastMatchPacketInfo {
  UCHAR flags;
  UCHAR protocol;
  ULONG source_address;
  ULONG destination_address;
  USHORT source_port;
  USHORT destination_port;
};
#pragma pack(pop)
static_assert(sizeof(FastMatchPacketInfo) == 14);

// ---- Processing context

// NetPktProcessingContext.flags.
constexpr ULONG kNetPktContextConfigurationHeld = 1;   // active_configuration holds a reference
constexpr ULONG kNetPktContextBatchedReferences = 2;   // batch_adapter holds batch_references
constexpr ULONG kNetPktContextAssocStatsPending = 4;   // assoc_stats has an association
constexpr ULONG kNetPktContextFastMatchCached = 0x10;  // fast_match_info and fast_match_answer
constexpr ULONG kNetPktContextQueryCached = 0x20;      // the connection-query cache
constexpr ULONG kNetPktContextArenaInUse = 0x40;       // arena is set up
constexpr ULONG kNetPktContextLearningMode = 0x200;    // the configuration is in learning mode
constexpr ULONG kNetPktContextComponentHeld = 0x400;   // component_use holds a use

// A chunk of the reference list: `capacity` object pointers follow the head.
struct NetPktReferenceChunk {
  NetPktReferenceChunk* next;  // the chunk made before this one
  ULONG capacity;
  ULONG count;
};
constexpr ULONG kNetPktInlineReferences = 8;
constexpr ULONG kNetPktChunkReferences = 30;

// An association's counters summed over one classify.
struct NetPktAssocStats {
  SecurityAssociation* association;  // held through the reference list
  ULONG touched;
  ULONG bytes_sent;
  ULONG bytes_validated;
  ULONG bytes_received;
  ULONG packets_sent;
  ULONG packets_received;
  ULONG unsigned_messages;
  ULONG invalid_signatures;
  ULONG duplicate_packets;
};

// NetPktAssocStats.touched: which counter each bit feeds when the record is flushed.
constexpr ULONG kAssocStatsLastSent = 0x1;           // last-sent time := now
constexpr ULONG kAssocStatsBytesSent = 0x2;          // bytes sent += bytes_sent
constexpr ULONG kAssocStatsPacketsSent = 0x4;        // packets sent += packets_sent
constexpr ULONG kAssocStatsLastReceived = 0x8;       // last-received time := now
constexpr ULONG kAssocStatsBytesValidated = 0x10;    // bytes validated += bytes_validated
constexpr ULONG kAssocStatsBytesReceived = 0x20;     // bytes received += bytes_received
constexpr ULONG kAssocStatsPacketsReceived = 0x40;   // packets received += packets_received
constexpr ULONG kAssocStatsUnsignedMessages = 0x80;  // unsigned messages += unsigned_messages
constexpr ULONG kAssocStatsInvalidSignatures = 0x100;
constexpr ULONG kAssocStatsDuplicatePackets = 0x200;

// The packet filter's last connection query and its answer (kNetPktContextQueryCached).
struct NetPktConnectionQueryCache {
  NetAddr local;
  NetAddr remote;
  UCHAR inbound;
  NTSTATUS status;
  ULONG direction;  // 1 outgoing, 0 incoming
  ConnClientInfo clients[2];
};

// The host's blocks for contexts: 512 bytes, not zeroed (Init writes every field it reads).
constexpr SIZE_T kNetPktProcessingContextBlockSize = 512;

// One classification's context. The core touches only the batch of adapter references: it takes
// 100 references of a frame's adapter at once, uses one and leaves the rest here for later frames
// of that adapter; the clean-up gives back those not used.
struct NetPktProcessingContext {
  ULONG flags;
  UCHAR mode;                  // bit 0: the classify runs at DISPATCH_LEVEL
  PVOID active_configuration;  // AuthModCfg*
  PVOID batch_adapter;
  ULONG64 batch_references;
  NetPktReferenceChunk* references;  // the newest chunk; first_chunk at first
  struct {
    NetPktReferenceChunk head;
    PVOID objects[kNetPktInlineReferences];
  } first_chunk;
  MemArena arena;
  FastMatchPacketInfo fast_match_info;
  UCHAR fast_match_answer;
  NetPktAssocStats assoc_stats;
  PVOID component_use;  // the connection query's component use
  ComponentUserControlFn query_routine;
  NetPktConnectionQueryCache query_cache;
};
static_assert(sizeof(NetPktProcessingContext) <= kNetPktProcessingContextBlockSize);
static_assert(offsetof(decltype(NetPktProcessingContext::first_chunk), objects) == sizeof(NetPktReferenceChunk));

// Clears the flags, records whether the caller is at DISPATCH_LEVEL, empties the reference list and
// takes the active configuration (noting its learning mode). Always paired with
// NetPktProcessingContext_Cleanup.
VOID NetPktProcessingContext_Init(NetPktProcessingContext* context, UCHAR at_dispatch);
// Flushes the pending association statistics, releases the configuration, gives back the batched
// adapter references not used, releases every held object (newest first), frees the arena and
// ends the component use; the flags are cleared.
VOID NetPktProcessingContext_Cleanup(NetPktProcessingContext* context);

// Puts `object` (a common-library object) on the reference list with a new reference, unless it is
// null or listed already; the arena's status when no chunk can be had.
NTSTATUS NetPktProcessingContext_HoldReference(NetPktProcessingContext* context, PVOID object);
// The statistics record of `association`: switching from another association flushes that one's
// first; a new association is held on the reference list. Null when the list cannot grow (the
// statistics of that packet go uncounted).
NetPktAssocStats* NetPktProcessingContext_GetAssocStats(NetPktProcessingContext* context,
                                                        SecurityAssociation* association);
// Adds `flags` to the touched bits, zeroing the counters of bits not touched before; answers the
// bits that are new.
ULONG NetPktAssocStats_Touch(NetPktAssocStats* stats, ULONG flags);

// ---- Fast check

// The fast-match facts of one NET_BUFFER: the inbound flag; for IPv4 the protocol and addresses,
// and for TCP and UDP outside fragments the ports. `bare_ip`: the frame starts with the IP header.
// FALSE when the bytes are not there.
BOOLEAN FastMatch_ReadNetBufferHeaders(PNET_BUFFER net_buffer, UCHAR inbound, UCHAR bare_ip, FastMatchPacketInfo* info);

// Whether the frame must be filtered: TRUE at the first NET_BUFFER whose headers cannot be read or
// that FastMatch sends to filtering, with its position (from 0) in *index; FALSE when every
// NET_BUFFER passes, *index then being the last one's. An empty list answers TRUE with index -1.
// `adapter_flags` bit 1: the adapter's frames are bare IP.
BOOLEAN FastMatch_CheckNetBufferList(PNET_BUFFER_LIST net_buffer_list, UCHAR incoming, ULONG adapter_flags,
                                     NetPktProcessingContext* context, ULONG64* index);

// ---- Per-frame record

// The host's routines, in slot order; `host_area` is the record's copy of the host's 32 bytes.
struct NetPktNblRecordHostOps {
  // 0: every packet of the record is complete (runs once).
  VOID (*AllPacketsComplete)(NetPktNblRecord* record, PVOID host_area);
  // 1: the record goes while ready.
  VOID (*RecordDestroyed)(NetPktNblRecord* record, PVOID host_area, ULONG_PTR v1, ULONG_PTR v2);
  // 2: the host area is released.
  VOID (*ReleaseHostArea)(PVOID host_area);
};

constexpr ULONG kNetPktRecordInlinePackets = 16;
constexpr ULONG kNetPktHostAreaSize = 32;

// The record that owns the packets of one classified frame (a reference-counted object, "tLpg").
struct NetPktNblRecord {
  UCHAR ready;  // set by the host once every packet is made
  const NetPktNblRecordHostOps* host_ops;
  PVOID source_adapter;
  UCHAR completed;  // set once routine 0 ran: every packet has its verdict (atomic)
  PNET_BUFFER_LIST clone;
  ULONG64 packet_count;
  ExternalPacket** packets;  // inline_packets, or an array from "tLpa"
  ExternalPacket* inline_packets[kNetPktRecordInlinePackets];
  ULONG pending;  // packets not yet complete (atomic: relaxed until shared)
  PETHREAD owning_thread;
  UCHAR shared;  // set by EnableSharedReferences
  MemArena arena;
  UCHAR host_area_present;
  alignas(8) UCHAR host_area[kNetPktHostAreaSize];
};

// A new record with one reference for the caller.
NTSTATUS NetPktNblRecord_Create(NetPktNblRecord** record);
// Room for `count` packets, all empty: inline up to kNetPktRecordInlinePackets, otherwise an array
// from "tLpa" that the record frees. Sets the packet count and the pending count (every packet
// still to complete). STATUS_INVALID_PARAMETER when the record has its packets already; the
// allocator's status on failure.
NTSTATUS NetPktNblRecord_AllocatePackets(NetPktNblRecord* record, ULONG64 count);

// Once per packet (a second call does nothing): the record's pending count goes down, and the
// last packet runs host routine 0 and marks the record completed.
VOID NetPkt_CompletePacket(ExternalPacket* packet, NetPktNblRecord* record);
// The completion routine the pipeline binds to every packet of a record it processes:
// NetPkt_CompletePacket, then the packet's record reference is released.
VOID NetPkt_OnPacketReleased(PVOID packet, PVOID record, ULONG_PTR v1, ULONG_PTR v2);

// The operation table of packets made by ExternalPacketCreateFromNetBuffer.
extern const ExternalPacketOps gExternalPacketOps;

// The adapter's defragmentators of one direction (netpkt/defragmenting.h).
struct NetPktDefragmentators;

// Runs every packet of the record through the pipeline in order, fragments through the
// `defragmentators` of the record's adapter and direction (null: the adapter has none). Afterwards
// each packet is dropped (its dropped word set) or kept, possibly modified; record->completed says
// whether every packet got its verdict during the call (a fragment a defragmentator holds gets it
// later).
VOID NetPkt_ProcessPackets(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing, NetPktProcessingContext* context,
                           const NetPktDefragmentators* defragmentators = nullptr);

// One packet: its verdict permit, then preparation and finalization by the filter (netpkt/filtering.h).
// Fragments (stop codes 2 and 3) go in shared mode to the IPv4 or IPv6 defragmentator, which holds
// them until their datagram is filtered; without that defragmentator STATUS_NOT_IMPLEMENTED. A
// failure sets the verdict drop and is returned.
NTSTATUS NetPkt_ProcessPacket(ExternalPacket* packet, const NetPktDefragmentators* defragmentators,
                              NetPktProcessingContext* context);

// Records alive now (packets: NetPkt_LivePackets).
LONG NetPkt_LiveRecords();
