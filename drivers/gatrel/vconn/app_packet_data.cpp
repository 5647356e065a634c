// The stream-data buffer of a virtual connection: a "tcvp" object whose bytes come from "tcpd", or
// the shared empty buffer while its capacity is 0.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/memory.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "vconn/vconn.h"

namespace {

// A packet a chunk of every inspected stream: the processors' caches keep the blocks at hand.
FixedAlloc packet_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(VconnAppPacketData), km::pool_tag("tcvp"),
                            kFixedAllocPerCpu};
const VarAlloc packet_bytes = {kVarAllocDefaultNonPaged, km::pool_tag("tcpd"), NormalPoolPriority, 0};

// What a packet of capacity 0 points to; never written (a write needs a length above 0, which
// needs a capacity above 0 first).
UCHAR empty_bytes[1];

// Driver-wide: every packet takes the next number.
LONG last_serial;

bool owns_bytes(const VconnAppPacketData* packet) { return packet->data != empty_bytes; }

VOID destroy_packet(PVOID body) {
  auto* packet = static_cast<VconnAppPacketData*>(body);
  if (owns_bytes(packet)) mem_free_n(&packet_bytes, packet->data);
  packet->data = empty_bytes;
}

LONG packet_release(VconnAppPacketData* packet) { return obj_release(packet); }
LONG packet_add_ref(VconnAppPacketData* packet) { return obj_addref(packet); }

NTSTATUS packet_block_at(VconnAppPacketData* packet, ULONG, ULONG64 offset, PUCHAR* data, ULONG64* available) {
  const bool inside = offset < packet->length;
  if (data != nullptr) *data = inside ? packet->data + offset : nullptr;
  if (available != nullptr) *available = inside ? packet->length - offset : 0;
  return STATUS_SUCCESS;
}

NTSTATUS packet_set_length(VconnAppPacketData* packet, ULONG64 length) {
  if (length <= packet->capacity) {
    packet->length = length;
    return STATUS_SUCCESS;
  }
  PVOID grown;
  NTSTATUS status = mem_alloc_n(&packet_bytes, length, &grown);
  if (!NT_SUCCESS(status)) return status;
  if (packet->length != 0) std::memcpy(grown, packet->data, packet->length);
  if (owns_bytes(packet)) mem_free_n(&packet_bytes, packet->data);
  packet->data = static_cast<PUCHAR>(grown);
  packet->length = length;
  packet->capacity = length;
  return STATUS_SUCCESS;
}

ULONG64 packet_length(VconnAppPacketData* packet) { return packet->length; }
ULONG* packet_flags(VconnAppPacketData* packet) { return &packet->flags; }
ULONG packet_kind(VconnAppPacketData*) { return kVconnAppPacketDataKind; }

const VconnAppPacketDataOps packet_ops = {packet_release, packet_add_ref, packet_block_at, packet_set_length,
                                          packet_length,  packet_flags,   packet_kind};

const ObjClass packet_class = {kObjClassSignature, nullptr, destroy_packet, obj_free_fixed, &packet_blocks, nullptr};

}  // namespace

GVI_FIXED_ALLOC("tcvp", packet_blocks);

NTSTATUS CreatePreallocatedVconnAppPacketData(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet) {
  if (packet == nullptr) return STATUS_INVALID_PARAMETER;
  *packet = nullptr;
  PVOID body;
  NTSTATUS status = obj_create(&packet_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<VconnAppPacketData*>(body);
  created->ops = &packet_ops;
  created->flags = inbound != 0 ? kVconnPacketInbound : 0;
  created->serial = static_cast<ULONG>(InterlockedIncrement(&last_serial));
  created->data = empty_bytes;
  created->length = 0;
  created->capacity = 0;
  status = packet_set_length(created, capacity);
  if (!NT_SUCCESS(status)) {
    obj_release(created);
    return status;
  }
  *packet = created;
  return STATUS_SUCCESS;
}
