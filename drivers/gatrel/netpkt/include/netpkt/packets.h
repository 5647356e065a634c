// The packet pipeline's packet objects as the filter driver core sees them: a reference-counted
// object whose first field is its operation table, a view over one NET_BUFFER of a frame the core
// cloned. The core creates one per NET_BUFFER, reads its verdict and target adapter, and before it
// re-injects a changed packet has the pipeline describe the packet's payload blocks with MDLs.
//
// Kernel mode, up to DISPATCH_LEVEL. A packet's use count is plain until EnableSharedReferences
// (slot 24) makes it and its owner record's counting interlocked.
#pragma once

#include "km/mdl.h"
#include "km/types.h"
#include "ndis/ndis.h"

struct NetPktNblRecord;

// Flags of GetPayloadBlock (slot 3).
constexpr ULONG kPacketBlockRead = 1;
constexpr ULONG kPacketBlockWrite = 2;

// The operations of a packet, in slot order. Every packet kind has this layout; a kind may leave a
// slot empty (callers test for null and fall back, or fail with STATUS_NOT_IMPLEMENTED).
struct ExternalPacketOps {
  // 0: one use less; the last runs the completion routine with (packet, owner, v1, v2) and drops
  // the packet's object reference. `unused` is not read.
  VOID (*Release)(PVOID packet, ULONG_PTR unused, ULONG_PTR v1, ULONG_PTR v2);
  // 1: one use more.
  VOID (*AddRef)(PVOID packet);
  // 2: bytes of payload, MAC header included.
  ULONG64 (*GetPayloadSize)(PVOID packet);
  // 3: the contiguous run at `offset` (never empty below the payload size). Writing a read-only
  // block: STATUS_ACCESS_DENIED.
  NTSTATUS (*GetPayloadBlock)(PVOID packet, ULONG flags, ULONG64 offset, PUCHAR* data, ULONG64* length);
  // 4: copies `length` bytes from `offset` into `destination`.
  NTSTATUS (*CopyPayload)(PVOID packet, ULONG64 offset, ULONG64 length, PVOID destination);
  // 5 to 7: write, resize and make a range contiguous (with head- and tailroom).
  NTSTATUS (*WritePayload)(PVOID packet, ULONG64 offset, ULONG64 length, const VOID* source);
  NTSTATUS (*SetPayloadSize)(PVOID packet, ULONG64 size);
  NTSTATUS (*MakeContinuous)
  (PVOID packet, ULONG64 offset, ULONG64 length, BOOLEAN for_writing, ULONG64 headroom, ULONG64 tailroom);
  // 8: whether slot 10 gives a header.
  BOOLEAN (*HasMacHeader)(PVOID packet);
  // 9: no operation; answers 0.
  ULONG64 (*Reserved9)(PVOID packet);
  // 10 to 12: the 14-byte MAC header when contiguous at offset 0 (else null), its EtherType in
  // host order (0 without one) and its size (14).
  PUCHAR (*GetMacHeader)(PVOID packet);
  USHORT (*GetEtherType)(PVOID packet);
  ULONG (*GetMacHeaderSize)(PVOID packet);
  // 13 to 16: the IP header behind the MAC header, when the packet carries one and it is
  // contiguous; null otherwise.
  BOOLEAN (*IsIPv4)(PVOID packet);
  PUCHAR (*GetIPv4Header)(PVOID packet);
  BOOLEAN (*IsIPv6)(PVOID packet);
  PUCHAR (*GetIPv6Header)(PVOID packet);
  // 17: permit nonzero keeps the packet, 0 drops it.
  NTSTATUS (*SetVerdict)(PVOID packet, BOOLEAN permit);
  // 18: the adapter to send through instead of the source one (a reference is kept).
  NTSTATUS (*SetTargetAdapter)(PVOID packet, PVOID adapter);
  // 19: with `source` the adapter the packet came from, else its target adapter or, without one,
  // the source; handed out with a new reference.
  NTSTATUS (*GetAdapter)(PVOID packet, BOOLEAN source, PVOID* adapter);
  // 20: the packet's 8-byte private area.
  PVOID (*GetPrivateContext)(PVOID packet);
  // 21 to 23: insert, delete and make a range writable.
  NTSTATUS (*InsertPayload)(PVOID packet, ULONG64 offset, ULONG64 length, PUCHAR* inserted);
  NTSTATUS (*DeletePayload)(PVOID packet, ULONG64 offset, ULONG64 length);
  NTSTATUS (*MakeWritable)
  (PVOID packet, ULONG64 offset, ULONG64 length, ULONG64 ignored, ULONG64 headroom, ULONG64 tailroom);
  // 24: interlocked counting from now on, for the packet and its owner record.
  VOID (*EnableSharedReferences)(PVOID packet);
};
static_assert(sizeof(ExternalPacketOps) == 25 * sizeof(PVOID));

// A buffer that payload blocks point into.
constexpr USHORT kPayloadBufferOwned = 1;     // the packet's own memory ("tLpd")
constexpr USHORT kPayloadBufferMdlMemory = 2;  // the NET_BUFFER's mapped MDLs: read-only
constexpr USHORT kPayloadBufferFree = 4;
struct PayloadBuffer {
  PUCHAR base;
  ULONG size;
  USHORT flags;
  USHORT block_references;
};

// One contiguous run of the payload.
struct PayloadBlock {
  PUCHAR data;
  ULONG length;
  PayloadBuffer* buffer;  // null: an empty entry
  PMDL mdl;               // built by ExternalPacketBuildMdlChain
};

constexpr ULONG kPayloadBlockCapacity = 16;
struct PayloadBlockTable {
  UCHAR initialized;
  ULONG64 payload_size;
  ULONG64 block_count;
  ULONG64 block_capacity;  // kPayloadBlockCapacity
  ULONG64 header_size;     // 14 with a synthetic Ethernet header in front, else 0
  PayloadBlock blocks[kPayloadBlockCapacity];
  ULONG64 buffer_count;
  ULONG64 buffer_capacity;
  PayloadBuffer buffers[kPayloadBlockCapacity];
};

// Called once when a packet's use count falls to 0.
using ExternalPacketCompletion = VOID (*)(PVOID packet, PVOID owner, ULONG_PTR v1, ULONG_PTR v2);

// ExternalPacket.state_flags.
constexpr UCHAR kPacketModified = 1;  // payload changed since creation
constexpr UCHAR kPacketRewritten = 2;  // the host installed the rebuilt MDL chain

// The Ethernet header put in front of a bare-IP frame: its 14 bytes and the MDL over them, both
// inside the packet, so they go with it. The MDL is linked before the frame's own chain only in the
// packet's view; the NET_BUFFER never sees it.
constexpr ULONG kSyntheticHeaderSize = 14;
struct ExternalPacketSyntheticHeader {
  MDL mdl;
  PFN_NUMBER pages[2];  // the 14 bytes span two pages at most
  UCHAR bytes[kSyntheticHeaderSize];
};

// A view over one NET_BUFFER of a cloned frame (an object of the common library).
struct ExternalPacket {
  const ExternalPacketOps* ops;
  LONG use_count;
  PVOID completion_owner;
  ExternalPacketCompletion completion_routine;
  ULONG completed;
  ULONG dropped;
  NTSTATUS drop_status;
  UCHAR private_area[8];
  PNET_BUFFER net_buffer;
  PVOID source_adapter;  // not referenced by the packet
  PVOID target_adapter;  // referenced; null: the source adapter
  NetPktNblRecord* owner;
  // The NET_BUFFER's fields at creation, which the host puts back after a rewrite.
  PMDL saved_mdl_chain;
  PMDL saved_current_mdl;
  ULONG saved_current_mdl_offset;
  ULONG saved_data_offset;
  ULONG saved_data_length;
  UCHAR state_flags;
  UCHAR header_cache_flags;
  PUCHAR cached_mac_header;
  PUCHAR cached_ipv4_header;
  PayloadBlockTable payload;
  ExternalPacketSyntheticHeader synthetic_header;  // in use when payload.header_size is 14
};

// The private area the MAC-frame callouts give each packet.
constexpr UCHAR kPacketTagIncoming = 1;
constexpr UCHAR kPacketTagFastMatchKnown = 2;
constexpr UCHAR kPacketTagFastMatchFilter = 4;

// Wraps one NET_BUFFER of a clone as a packet with one object reference for the caller and use
// count 0. A frame of an adapter whose frames carry no MAC header (host flags bit 1) gets a
// synthetic 14-byte Ethernet header in front. STATUS_INVALID_PARAMETER for a malformed MDL chain or
// an IP version other than 4 and 6 (logged); STATUS_INSUFFICIENT_RESOURCES when an MDL cannot be
// mapped. Nothing is left on failure.
NTSTATUS ExternalPacketCreateFromNetBuffer(ExternalPacket** packet, PNET_BUFFER net_buffer, PVOID source_adapter,
                                           NetPktNblRecord* owner);

// MDLs for the payload blocks behind the synthetic header that have none (from the owner record's
// arena), linked in block order into one chain headed by the first non-empty block's MDL behind
// that header; a block straddling the header's end is described from that end on. The host then
// installs the chain with a data length of the payload size less the header size.
// STATUS_INVALID_PARAMETER for a packet never set up or without an owner record; the arena's status.
NTSTATUS ExternalPacketBuildMdlChain(ExternalPacket* packet);

// Packet objects alive now (made by ExternalPacketCreateFromNetBuffer, not yet destroyed).
LONG NetPkt_LivePackets();
