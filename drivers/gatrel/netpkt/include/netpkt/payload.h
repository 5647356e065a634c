// What the packet pipeline does with any packet object through its operation table: read, write,
// move, insert and delete payload bytes, make ranges contiguous, and the packets it builds itself in
// one linear buffer (reassembled datagrams, reject packets, ARP requests). The ExternalPacket*
// wrappers call one slot each and answer STATUS_NOT_IMPLEMENTED (or null, 0, FALSE) for a slot the
// packet's kind leaves empty.
//
// Kernel mode, up to DISPATCH_LEVEL; a packet is used by one thread at a time. Offsets and lengths
// are checked in 64 bits without wrap-around. A failed edit leaves the payload as it was.
#pragma once

#include "km/status.h"
#include "km/types.h"
#include "netpkt/packets.h"

// Every packet kind begins with its operation table.
inline const ExternalPacketOps* ExternalPacketOpsOf(PVOID packet) {
  return *static_cast<const ExternalPacketOps* const*>(packet);
}

// Whether [offset, offset + length) lies within `size` bytes.
inline bool NetPktRangeWithin(ULONG64 offset, ULONG64 length, ULONG64 size) {
  return offset <= size && length <= size - offset;
}

// ---- Payload operations

// `length` bytes at `offset`: in place when one block holds them and (for kPacketBlockWrite) may
// be written (*in_place 1, *available the contiguous length), else copied into `buffer` (*in_place
// 0, *available = length). STATUS_BUFFER_TOO_SMALL when the copy does not fit; STATUS_NOT_IMPLEMENTED
// without slots 3 and 4.
NTSTATUS PayloadBlockAccessEx(PVOID packet, ULONG64 offset, ULONG64 length, ULONG access_flags, PVOID buffer,
                              ULONG64 buffer_size, PUCHAR* data, ULONG64* available, UCHAR* in_place);
// `length` readable bytes at `offset` in one run, made contiguous (slot 7) when they are not; success
// with a null pointer when the range reaches past the payload. "Fail" and STATUS_UNSUCCESSFUL when
// still not contiguous; STATUS_NOT_IMPLEMENTED without slot 3, or without slot 7 when it is needed.
NTSTATUS ExternalPacketGetContinuousPayload(PVOID packet, ULONG64 offset, ULONG64 length, PUCHAR* data,
                                            ULONG64* contiguous);
// Makes the payload one writable block (slot 7, with `change` bytes of tailroom when growing) and
// sets its size to the old size + `change` (slot 6); grown, it is one block still (made again when
// the growth needed a block of its own; when that fails the size is put back). A change of 0 only
// linearises.
NTSTATUS ExternalPacketSetNewPayloadSize(PVOID packet, LONG64 change, ULONG64* old_size);
// Copies `length` bytes from `source` over the payload at `offset` through writable blocks.
// STATUS_INVALID_PARAMETER past the payload; a read-only block changes nothing (its status).
NTSTATUS ExternalPacketWritePayload(PVOID packet, ULONG64 offset, ULONG64 length, const VOID* source);
// Copies `length` bytes from `source_offset` to `destination_offset` (overlapping ranges either
// way); a destination that is not writable linearises the packet once. STATUS_INVALID_PARAMETER
// when either range reaches past the payload.
NTSTATUS ExternalPacketMovePayload(PVOID packet, ULONG64 source_offset, ULONG64 length, ULONG64 destination_offset);
// Inserts `length` uninitialised bytes at `offset` (slot 21, else grow and move up).
NTSTATUS ExternalPacketInsertPayload(PVOID packet, ULONG64 offset, ULONG64 length);
// Deletes `length` bytes at `offset` (slot 22, else linearise, move down and shrink).
NTSTATUS ExternalPacketSafeDeleteData(PVOID packet, ULONG64 offset, ULONG64 length);
// Replaces `old_length` bytes at `offset` with `new_length` uninitialised ones; *data (optional)
// points at them for writing (null for none). A deletion that fails takes the insertion back.
NTSTATUS ExternalPacketReplacePayload(PVOID packet, ULONG64 offset, ULONG64 old_length, ULONG64 new_length,
                                      PUCHAR* data);

// ---- Linear packets

// LinearDataBufferPacket.format.
constexpr ULONG kLinearPacketEthernet = 0;
constexpr ULONG kLinearPacketIPv4 = 1;
constexpr ULONG kLinearPacketIPv6 = 2;

struct LinearDataBufferPacket;
using LinearPacketFinalRelease = VOID (*)(LinearDataBufferPacket* packet, ULONG_PTR v1, ULONG_PTR v2);

// A packet in one allocation ("tppb", NdisAllocateMemoryWithTag): this header, the creator's
// private area (zeroed), then the data area of `capacity` bytes (not zeroed). Its verdict, target
// adapter and adapter slots are forwarded to the owner table, whose slot 0 runs at the last release.
struct LinearDataBufferPacket {
  const ExternalPacketOps* ops;  // gLinearDataBufferPacketOps
  ULONG64 allocation_size;
  PUCHAR data;
  ULONG64 data_length;
  ULONG64 capacity;
  ULONG format;  // kLinearPacket*, set by the creator
  LinearPacketFinalRelease final_release;
  const ExternalPacketOps* owner_ops;  // slots 0, 17, 18 and 19 are read; may be null
  LONG use_count;                      // always interlocked
  UCHAR private_tag[8];
};

// The creator's private area, right behind the header.
inline PUCHAR LinearDataBufferPacketPrivateArea(LinearDataBufferPacket* packet) {
  return reinterpret_cast<PUCHAR>(packet + 1);
}

extern const ExternalPacketOps gLinearDataBufferPacketOps;

// A packet with use count 1, format Ethernet, `data_length` bytes in use (the caller fills them).
// STATUS_INVALID_PARAMETER without an out pointer, for a data length above the capacity or sizes
// one allocation cannot hold; the allocator's status ("NdisAllocateMemoryWithTag failed").
NTSTATUS LinearDataBufferPacketWrapper_Create(ULONG64 private_size, ULONG64 data_length, ULONG64 capacity,
                                              const ExternalPacketOps* owner_ops, const UCHAR* private_tag,
                                              LinearDataBufferPacket** packet);

// ---- Slot wrappers

inline VOID ExternalPacketRelease(PVOID packet, ULONG_PTR v1, ULONG_PTR v2) {
  ExternalPacketOpsOf(packet)->Release(packet, 0, v1, v2);
}
inline VOID ExternalPacketAddRef(PVOID packet) { ExternalPacketOpsOf(packet)->AddRef(packet); }
inline ULONG64 ExternalPacketGetPayloadSize(PVOID packet) { return ExternalPacketOpsOf(packet)->GetPayloadSize(packet); }
inline NTSTATUS ExternalPacketGetPayloadBlock(PVOID packet, ULONG flags, ULONG64 offset, PUCHAR* data,
                                              ULONG64* length) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->GetPayloadBlock != nullptr ? ops->GetPayloadBlock(packet, flags, offset, data, length)
                                         : STATUS_NOT_IMPLEMENTED;
}
inline NTSTATUS ExternalPacketCopyPayload(PVOID packet, ULONG64 offset, ULONG64 length, PVOID destination) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->CopyPayload != nullptr ? ops->CopyPayload(packet, offset, length, destination) : STATUS_NOT_IMPLEMENTED;
}
inline NTSTATUS ExternalPacketSetPayloadSize(PVOID packet, ULONG64 size) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->SetPayloadSize != nullptr ? ops->SetPayloadSize(packet, size) : STATUS_NOT_IMPLEMENTED;
}
inline NTSTATUS ExternalPacketMakeContinuous(PVOID packet, ULONG64 offset, ULONG64 length, BOOLEAN for_writing,
                                             ULONG64 headroom, ULONG64 tailroom) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->MakeContinuous != nullptr ? ops->MakeContinuous(packet, offset, length, for_writing, headroom, tailroom)
                                        : STATUS_NOT_IMPLEMENTED;
}
inline BOOLEAN ExternalPacketHasMacHeader(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->HasMacHeader != nullptr && ops->HasMacHeader(packet);
}
inline PUCHAR ExternalPacketGetMacHeader(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->GetMacHeader != nullptr ? ops->GetMacHeader(packet) : nullptr;
}
inline USHORT ExternalPacketGetEtherType(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->GetEtherType != nullptr ? ops->GetEtherType(packet) : 0;
}
inline ULONG ExternalPacketGetMacHeaderSize(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->GetMacHeaderSize != nullptr ? ops->GetMacHeaderSize(packet) : 0;
}
inline BOOLEAN ExternalPacketIsIPv4(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->IsIPv4 != nullptr && ops->IsIPv4(packet);
}
inline PUCHAR ExternalPacketGetIPv4Header(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->GetIPv4Header != nullptr ? ops->GetIPv4Header(packet) : nullptr;
}
inline BOOLEAN ExternalPacketIsIPv6(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->IsIPv6 != nullptr && ops->IsIPv6(packet);
}
inline PUCHAR ExternalPacketGetIPv6Header(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->GetIPv6Header != nullptr ? ops->GetIPv6Header(packet) : nullptr;
}
inline NTSTATUS ExternalPacketSetVerdict(PVOID packet, BOOLEAN permit) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->SetVerdict != nullptr ? ops->SetVerdict(packet, permit) : STATUS_NOT_IMPLEMENTED;
}
inline NTSTATUS ExternalPacketSetTargetAdapter(PVOID packet, PVOID adapter) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->SetTargetAdapter != nullptr ? ops->SetTargetAdapter(packet, adapter) : STATUS_NOT_IMPLEMENTED;
}
inline NTSTATUS ExternalPacketGetAdapter(PVOID packet, BOOLEAN source, PVOID* adapter) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->GetAdapter != nullptr ? ops->GetAdapter(packet, source, adapter) : STATUS_NOT_IMPLEMENTED;
}
inline PVOID ExternalPacketGetPrivateContext(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->GetPrivateContext != nullptr ? ops->GetPrivateContext(packet) : nullptr;
}
inline NTSTATUS ExternalPacketDeletePayload(PVOID packet, ULONG64 offset, ULONG64 length) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  return ops->DeletePayload != nullptr ? ops->DeletePayload(packet, offset, length) : STATUS_NOT_IMPLEMENTED;
}
inline VOID ExternalPacketEnableSharedReferences(PVOID packet) {
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  if (ops->EnableSharedReferences != nullptr) ops->EnableSharedReferences(packet);
}
