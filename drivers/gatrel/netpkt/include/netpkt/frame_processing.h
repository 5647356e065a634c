// The packet pipeline's door for the frames of the MAC-frame callouts. For one classify the core:
// takes a processing context (NetPktProcessingContext_Init), asks the fast check whether the frame
// needs filtering at all, clones the frame, makes a record with one packet per NET_BUFFER of the
// clone, has the pipeline process them (NetPkt_ProcessPackets), reads the verdicts, and gives the
// context back (NetPktProcessingContext_Cleanup). Once every packet of a record is complete the
// pipeline calls the record's host routine 0, where the core re-injects what survived; when the
// record's last reference goes, routines 1 and 2 let the core restore and free its clone.
//
// Kernel mode, up to DISPATCH_LEVEL. A context belongs to one classification; records and packets
// may complete on any processor.
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"
#include "netpkt/packets.h"
#include "support/mem_arena.h"

// ---- Processing context ----

// NetPktProcessingContext.flags that the core reads or sets.
constexpr ULONG kNetPktContextBatchedReferences = 2;  // batch_adapter holds batch_references

// One classification's context. The core provides the memory (fixed 512-byte blocks) and touches
// only the batch of adapter references: the core takes 100 references of a frame's adapter at
// once, uses one and leaves the rest here for later frames of that adapter; the clean-up gives
// back those not used.
struct NetPktProcessingContext {
  ULONG flags;
  UCHAR mode;  // bit 0: the classify runs at DISPATCH_LEVEL
  PVOID active_configuration;
  PVOID batch_adapter;
  ULONG64 batch_references;
  UCHAR pipeline_state[512 - 32];  // the pipeline's own
};
static_assert(sizeof(NetPktProcessingContext) == 512);

// Clears the context, records whether the caller is at DISPATCH_LEVEL and takes the active
// configuration. Always paired with NetPktProcessingContext_Cleanup.
VOID NetPktProcessingContext_Init(NetPktProcessingContext* context, UCHAR at_dispatch);
// Releases what the context gathered and gives back the batched adapter references not used.
VOID NetPktProcessingContext_Cleanup(NetPktProcessingContext* context);

// Whether the frame must be filtered: TRUE at the first NET_BUFFER that needs filtering or whose
// headers cannot be read, with its position (from 0) in *index; FALSE when every NET_BUFFER
// passes, *index then being the last one's. An empty list answers TRUE with index -1.
// `adapter_flags` bit 1: the adapter's frames are bare IP.
BOOLEAN FastMatch_CheckNetBufferList(PNET_BUFFER_LIST net_buffer_list, UCHAR incoming, ULONG adapter_flags,
                                     NetPktProcessingContext* context, ULONG64* index);

// ---- Per-frame record ----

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
  UCHAR completed;  // set once routine 0 ran: every packet has its verdict
  PNET_BUFFER_LIST clone;
  ULONG64 packet_count;
  ExternalPacket** packets;  // inline_packets, or an array from "tLpa"
  ExternalPacket* inline_packets[kNetPktRecordInlinePackets];
  ULONG pending;  // packets not yet complete
  PETHREAD owning_thread;
  UCHAR shared;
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

// The owner-release routine the pipeline binds to every packet of a record it processes.
VOID NetPkt_OnPacketReleased(PVOID packet, PVOID record, ULONG_PTR v1, ULONG_PTR v2);

// The operation table of packets made by ExternalPacketCreateFromNetBuffer.
extern const ExternalPacketOps gExternalPacketOps;

// Runs every packet of the record through the pipeline in order. Afterwards each packet is dropped
// (its dropped word set) or kept, possibly modified; record->completed says whether every packet
// got its verdict during the call.
VOID NetPkt_ProcessPackets(PVOID adapter, NetPktNblRecord* record, UCHAR outgoing, NetPktProcessingContext* context);
