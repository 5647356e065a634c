// The packet helpers the transforms share: the effective size, the writable range and the piece
// list.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "netpkt/packet_pieces.h"

#include "common/memory.h"
#include "corbel/access_checks.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/payload.h"

namespace {

// Smallest IPv4 header: the total-length field is trusted only when at least this many bytes
// follow the MAC header.
constexpr ULONG kIPv4MinHeader = 20;
// Fixed IPv6 header size. The IPv6 payload-length field leaves it out, so it is added back when
// the datagram's end is computed.
constexpr ULONG kIPv6Header = 40;

// Used only for piece arrays that have outgrown the caller's initial array. That initial array is
// never freed here.
const VarAlloc gPieceListAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tPpl"), NormalPoolPriority, 0};

// The 2-byte field at `offset` of the packet, copied when it straddles two runs.
bool read_field(PVOID packet, ULONG64 offset, USHORT* value) {
  // The field goes through ExternalPacketCopyPayload, so a field split across two runs still reads
  // whole. On failure `*value` is left unchanged.
  UCHAR bytes[2];
  if (!NT_SUCCESS(ExternalPacketCopyPayload(packet, offset, sizeof bytes, bytes))) return false;
  *value = static_cast<USHORT>(bytes[0] << 8 | bytes[1]);
  return true;
}

}  // namespace

// `initial` and `initial_capacity` are kept so that Free can return a grown list to the caller's
// own array.
VOID PacketPieceList_Init(PacketPieceList* list, PacketPiece* initial, ULONG capacity) {
  list->entries = initial;
  list->count = 0;
  list->capacity = capacity;
  list->initial = initial;
  list->initial_capacity = capacity;
}

// Returns the next unfilled slot, growing the list by kPacketPieceListGrowth when it is full. For
// example, a full list of capacity 4 moves to 4 + growth entries, keeping the existing entries. If
// the allocation fails it returns nullptr and leaves the list as it was.
PacketPiece* PacketPieceList_Append(PacketPieceList* list) {
  if (list->count == list->capacity) {
    const ULONG capacity = list->capacity + kPacketPieceListGrowth;
    PVOID block = nullptr;
    if (!NT_SUCCESS(mem_alloc_n(&gPieceListAlloc, capacity * sizeof(PacketPiece), &block))) return nullptr;
    auto* entries = static_cast<PacketPiece*>(block);
    if (list->count != 0) RtlCopyMemory(entries, list->entries, list->count * sizeof(PacketPiece));
    // The caller's initial array is never freed; only a block that an earlier growth made is
    // released here.
    if (PacketPieceList_Grown(list)) mem_free_n(&gPieceListAlloc, list->entries);
    list->entries = entries;
    list->capacity = capacity;
  }
  return &list->entries[list->count++];
}

// Count drops to 0 either way, so the list can be refilled after a failed collection.
VOID PacketPieceList_Free(PacketPieceList* list) {
  if (PacketPieceList_Grown(list)) {
    mem_free_n(&gPieceListAlloc, list->entries);
    list->entries = list->initial;
    list->capacity = list->initial_capacity;
  }
  list->count = 0;
}

// Trims Ethernet padding by ending the payload where the IP datagram says it ends. For example, a
// 60-byte frame with a 14-byte MAC header and an IPv4 total length of 28 gives 42. Without a MAC
// header, with another EtherType, on a short packet or on a failed read, the full payload size is
// returned.
ULONG64 ExternalPacketGetEffectiveSize(PVOID packet) {
  const ULONG64 total = ExternalPacketGetPayloadSize(packet);
  if (!ExternalPacketHasMacHeader(packet)) return total;
  const ULONG64 mac = ExternalPacketGetMacHeaderSize(packet);
  ULONG64 datagram_end = total;
  USHORT length = 0;
  const USHORT ether_type = ExternalPacketGetEtherType(packet);
  if (ether_type == kEtherTypeIPv4) {
    // The IPv4 total length at offset 2 counts its own header. The IPv6 payload length at offset 4
    // does not.
    if (total >= mac + kIPv4MinHeader && read_field(packet, mac + 2, &length)) datagram_end = mac + length;
  } else if (ether_type == kEtherTypeIPv6) {
    if (total >= mac + kIPv6Header && read_field(packet, mac + 4, &length)) datagram_end = mac + kIPv6Header + length;
  }
  // The result never exceeds the payload, even when a length field claims more than is there.
  return datagram_end < total ? datagram_end : total;
}

// Returns at once if a writable block at `offset` already covers `length`. Otherwise it uses the
// packet's own MakeWritable slot, or falls back to MakeContinuous with writable set. `extra` asks
// for growth room in both cases.
NTSTATUS ExternalPacketMakeWritable(PVOID packet, ULONG64 offset, ULONG64 length, ULONG64 extra) {
  PUCHAR data = nullptr;
  ULONG64 available = 0;
  if (NT_SUCCESS(ExternalPacketGetPayloadBlock(packet, kPacketBlockWrite, offset, &data, &available)) &&
      available >= length) {
    return STATUS_SUCCESS;
  }
  const ExternalPacketOps* ops = ExternalPacketOpsOf(packet);
  if (ops->MakeWritable != nullptr) return ops->MakeWritable(packet, offset, length, 0, 0, extra);
  return ExternalPacketMakeContinuous(packet, offset, length, TRUE, 0, extra);
}

// Appends read-only runs covering [offset, offset+length) to the list and does not clear it first.
// For example, runs of 30 and 50 bytes with offset 10 and length 40 give two pieces of 20 bytes
// each. A length of 0 appends nothing. On any failure the list is freed and the status is
// returned.
NTSTATUS ExternalPacketCollectPieces(PVOID packet, ULONG64 offset, ULONG64 length, PacketPieceList* list) {
  if (!NetPktRangeWithin(offset, length, ExternalPacketGetPayloadSize(packet))) {
    PacketPieceList_Free(list);
    return STATUS_INVALID_PARAMETER;
  }
  for (ULONG64 done = 0; done < length;) {
    PUCHAR data = nullptr;
    ULONG64 run = 0;
    NTSTATUS status = ExternalPacketGetPayloadBlock(packet, kPacketBlockRead, offset + done, &data, &run);
    // A zero-length run would never advance `done`, so it is treated as a failure.
    if (NT_SUCCESS(status) && run == 0) status = STATUS_UNSUCCESSFUL;
    PacketPiece* piece = NT_SUCCESS(status) ? PacketPieceList_Append(list) : nullptr;
    if (piece == nullptr) {
      PacketPieceList_Free(list);
      // A failed Append reports STATUS_INSUFFICIENT_RESOURCES; a failed block lookup keeps its own
      // status.
      return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    const ULONG64 left = length - done;
    const ULONG64 take = run < left ? run : left;
    piece->data = data;
    piece->length = static_cast<ULONG>(take);
    done += take;
  }
  return STATUS_SUCCESS;
}
