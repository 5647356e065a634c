// Packet objects over one NET_BUFFER of a cloned frame ("tLpd" objects): the payload is a short
// table of blocks, read-only over the NET_BUFFER's mapped MDLs for a frame of up to five of them,
// else one copy the packet owns; a frame of an adapter that delivers bare IP gets a synthetic
// Ethernet header in front. Edits rearrange the blocks (payload_table.cpp) and copy only what they
// must. Before the host re-injects a changed packet, its blocks are described by MDLs from the
// owner record's arena.
//
// Kernel mode, up to DISPATCH_LEVEL. A packet is used by one thread at a time; only its counts
// may move on several, and only after EnableSharedReferences.

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "corbel/access_checks.h"
#include "km/irql.h"
#include "km/mdl.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/frame_processing.h"
#include "netpkt/payload.h"
#include "netpkt/shared_counting.h"
#include "payload_table.h"
#include "support/library_extensions.h"

namespace {

constexpr ULONG kMacHeaderSize = 14;
constexpr ULONG kIPv4MinHeaderSize = 20;
constexpr ULONG kPacketIPv6HeaderSize = 40;
// A frame over more MDLs than this is copied into one block.
constexpr ULONG64 kMaxReferencedPieces = 5;
// Spare bytes behind a copied frame, for headers an edit inserts at its end.
constexpr ULONG kCopyTailroom = 62;

// ExternalPacket.header_cache_flags.
constexpr UCHAR kMacHeaderCached = 1;
constexpr UCHAR kIPv4HeaderCached = 2;

// One fixed-size allocation holds the object header followed by the ExternalPacket body. It is
// requested with kFixedAllocZero and kFixedAllocPerCpu.
FixedAlloc packet_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(ExternalPacket), km::pool_tag("tLpd"),
                            kFixedAllocZero | kFixedAllocPerCpu};

// Incremented in construct_packet and decremented in destroy_packet. NetPkt_LivePackets reads it.
std::atomic<LONG> live_packets{0};

ExternalPacket* as_packet(PVOID body) { return static_cast<ExternalPacket*>(body); }

// ---- Blocks

// `length` bytes at `offset` when one block holds them, else null.
PUCHAR contiguous_at(ExternalPacket* packet, ULONG64 offset, ULONG64 length) {
  // Example: blocks of 10 and 30 bytes, offset 12. PayloadTable_Find gives the second block with
  // inside 2, leaving 28 bytes in it. Length 14 returns data + 2; length 29 returns null.
  ULONG64 inside = 0;
  PayloadBlock* block = PayloadTable_Find(&packet->payload, offset, &inside);
  return block != nullptr && block->length - inside >= length ? block->data + inside : nullptr;
}

// ---- The NET_BUFFER's MDLs

PUCHAR map_mdl(PMDL mdl) {
  // Null when the mapping fails. Every caller turns that into STATUS_INSUFFICIENT_RESOURCES.
  return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingFlags()));
}

// Calls visit(mdl, offset, length) for the part of [data offset, data offset + data length) that
// each MDL of the chain holds, in chain order, MDLs without any of it skipped; stops at the first
// failure. STATUS_INVALID_PARAMETER when the chain ends before the range does.
template <typename Visit>
NTSTATUS for_each_piece(const NET_BUFFER* net_buffer, Visit&& visit) {
  // Example: MDLs of 100 and 200 bytes, DataOffset 120, DataLength 50. The first MDL is skipped
  // and skip becomes 20. visit gets (second, 20, 50), left reaches 0, and the loop stops.
  ULONG64 skip = net_buffer->DataOffset;
  ULONG64 left = net_buffer->DataLength;
  for (PMDL mdl = net_buffer->MdlChain; mdl != nullptr && left != 0; mdl = mdl->Next) {
    const ULONG64 count = mdl->ByteCount;
    if (skip >= count) {
      skip -= count;
      continue;
    }
    const ULONG64 length = count - skip < left ? count - skip : left;
    NTSTATUS status = visit(mdl, static_cast<ULONG>(skip), static_cast<ULONG>(length));
    if (!NT_SUCCESS(status)) return status;
    skip = 0;
    left -= length;
  }
  // A chain that runs out while bytes are still left means DataLength goes past the MDLs.
  return left == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The synthetic header for the IP version the frame's first byte gives, over an MDL of its own.
NTSTATUS put_synthetic_header(ExternalPacket* packet) {
  const NET_BUFFER* net_buffer = packet->net_buffer;
  PMDL mdl = net_buffer->CurrentMdl;
  // The first data byte must lie inside CurrentMdl, because its high nibble gives the IP version.
  if (mdl == nullptr || net_buffer->DataLength == 0 || net_buffer->CurrentMdlOffset >= mdl->ByteCount) {
    LOG_ERR("Invalid MDL format");
    return STATUS_INVALID_PARAMETER;
  }
  const PUCHAR mapped = map_mdl(mdl);
  if (mapped == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const ULONG version = mapped[net_buffer->CurrentMdlOffset] >> 4;
  USHORT type = 0;
  if (version == 4) {
    type = kEtherTypeIPv4;
  } else if (version == 6) {
    type = kEtherTypeIPv6;
  } else {
    LOG_ERR("Unsupported IP protocol version: %u", version);
    return STATUS_INVALID_PARAMETER;
  }
  ExternalPacketSyntheticHeader* header = &packet->synthetic_header;
  std::memset(header->bytes, 0, sizeof header->bytes);
  header->bytes[12] = static_cast<UCHAR>(type >> 8);
  header->bytes[13] = static_cast<UCHAR>(type);
  // The MDL is built in place over the header bytes inside the packet body. Its Next is set to the
  // start of the frame's chain.
  header->mdl = {};
  header->mdl.Size = static_cast<CSHORT>(MmSizeOfMdl(header->bytes, kSyntheticHeaderSize));
  header->mdl.StartVa = PAGE_ALIGN(header->bytes);
  header->mdl.ByteOffset = BYTE_OFFSET(header->bytes);
  header->mdl.ByteCount = kSyntheticHeaderSize;
  MmBuildMdlForNonPagedPool(&header->mdl);
  header->mdl.Next = net_buffer->MdlChain;
  // A nonzero header_size is the only mark of a synthetic header. for_each_packet_piece,
  // copy_frame and ExternalPacketBuildMdlChain all test it.
  packet->payload.header_size = kSyntheticHeaderSize;
  return STATUS_SUCCESS;
}

// for_each_piece over the packet's chain: the synthetic header's MDL whole first, when there is one.
template <typename Visit>
NTSTATUS for_each_packet_piece(ExternalPacket* packet, Visit&& visit) {
  if (packet->payload.header_size != 0) {
    NTSTATUS status = visit(&packet->synthetic_header.mdl, 0, kSyntheticHeaderSize);
    if (!NT_SUCCESS(status)) return status;
  }
  return for_each_piece(packet->net_buffer, visit);
}

VOID append_block(PayloadBlockTable* table, PUCHAR data, ULONG length, PayloadBuffer* buffer) {
  // The table is not checked for room; callers keep block_count within block_capacity.
  // payload_size grows by each block's length.
  table->blocks[table->block_count++] = {data, length, buffer, nullptr};
  table->payload_size += length;
}

// Each piece a read-only block over its mapped MDL (five at most, so records are there to take).
NTSTATUS refer_to_frame(ExternalPacket* packet) {
  PayloadBlockTable* table = &packet->payload;
  // Each piece takes a buffer record over its whole mapped MDL, flagged as MDL memory, and that
  // flag makes packet_payload_block refuse writes. The block itself covers only the piece's bytes.
  return for_each_packet_piece(packet, [table](PMDL mdl, ULONG offset, ULONG length) {
    const PUCHAR mapped = map_mdl(mdl);
    if (mapped == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PayloadBuffer* buffer = PayloadTable_TakeBuffer(table, mapped, mdl->ByteCount, kPayloadBufferMdlMemory);
    if (buffer == nullptr) return STATUS_NOT_IMPLEMENTED;
    append_block(table, mapped + offset, length, buffer);
    return STATUS_SUCCESS;
  });
}

// The pieces copied into one owned block, with spare bytes behind.
NTSTATUS copy_frame(ExternalPacket* packet) {
  PayloadBlockTable* table = &packet->payload;
  // The copy includes the synthetic header. Example: with no header and DataLength 1500, the block
  // is 1500 bytes with 62 spare bytes behind it.
  const ULONG64 length = table->header_size + packet->net_buffer->DataLength;
  PayloadBlock block = {};
  NTSTATUS status = PayloadTable_NewOwnedBlock(table, 0, length, kCopyTailroom, &block);
  if (!NT_SUCCESS(status)) return status;
  PUCHAR cursor = block.data;
  status = for_each_packet_piece(packet, [&cursor](PMDL mdl, ULONG offset, ULONG piece) {
    const PUCHAR mapped = map_mdl(mdl);
    if (mapped == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(cursor, mapped + offset, piece);
    cursor += piece;
    return STATUS_SUCCESS;
  });
  if (!NT_SUCCESS(status)) {
    // On a failed mapping the partly filled buffer is dropped and no block is appended.
    PayloadTable_UnreferenceBuffer(block.buffer);
    return status;
  }
  append_block(table, block.data, block.length, block.buffer);
  return STATUS_SUCCESS;
}

NTSTATUS build_payload(ExternalPacket* packet) {
  PayloadBlockTable* table = &packet->payload;
  // Both capacities are set before any block or buffer is taken.
  table->block_capacity = kPayloadBlockCapacity;
  table->buffer_capacity = kPayloadBlockCapacity;
  // Only a source adapter flagged as delivering bare IP gets the synthetic header. A packet
  // without a source adapter never gets one.
  if (packet->source_adapter != nullptr &&
      (gExternalAdaptOps.ExternalAdaptGetFlags(packet->source_adapter) & kAdapterBareIp) != 0) {
    NTSTATUS status = put_synthetic_header(packet);
    if (!NT_SUCCESS(status)) return status;
  }
  ULONG64 pieces = 0;
  // This first pass only counts pieces, so a bad chain fails before anything is mapped or
  // allocated. The synthetic header counts as one piece.
  NTSTATUS status = for_each_packet_piece(packet, [&pieces](PMDL, ULONG, ULONG) {
    ++pieces;
    return STATUS_SUCCESS;
  });
  if (!NT_SUCCESS(status)) {
    LOG_ERR("Invalid MDL format");
    return status;
  }
  // Example: a header plus five MDLs is six pieces, so the frame is copied. Four MDLs without a
  // header are referenced in place.
  status = pieces > kMaxReferencedPieces ? copy_frame(packet) : refer_to_frame(packet);
  // `initialized` is set only on success. ExternalPacketBuildMdlChain refuses a packet without it.
  if (NT_SUCCESS(status)) table->initialized = 1;
  return status;
}

// An MDL over non-paged memory from the owner record's arena.
NTSTATUS build_block_mdl(NetPktNblRecord* owner, PUCHAR data, ULONG length, PMDL* out) {
  const SIZE_T size = MmSizeOfMdl(data, length);
  // At DISPATCH_LEVEL or above, the arena is asked with kArenaAtDispatch.
  const ULONG flags = KeGetCurrentIrql() >= DISPATCH_LEVEL ? kArenaAtDispatch : 0;
  PVOID memory = nullptr;
  NTSTATUS status = arena_alloc(&owner->arena, size, flags, &memory);
  if (!NT_SUCCESS(status)) return status;
  auto* mdl = static_cast<PMDL>(memory);
  // Only the MDL header is zeroed. MmBuildMdlForNonPagedPool fills the page array behind it from
  // StartVa, ByteOffset and ByteCount.
  std::memset(mdl, 0, sizeof(MDL));
  mdl->Size = static_cast<CSHORT>(size);
  mdl->StartVa = PAGE_ALIGN(data);
  mdl->ByteOffset = BYTE_OFFSET(data);
  mdl->ByteCount = length;
  MmBuildMdlForNonPagedPool(mdl);
  *out = mdl;
  return STATUS_SUCCESS;
}

// ---- The class

NTSTATUS construct_packet(PVOID) {
  ++live_packets;
  return STATUS_SUCCESS;
}

VOID destroy_packet(PVOID body) {
  ExternalPacket* packet = as_packet(body);
  // Releases every buffer record and resets the count. Only the target adapter is released, since
  // creation stores the source adapter without taking a reference.
  PayloadTable_ReleaseAll(&packet->payload);
  packet->payload.buffer_count = 0;
  if (packet->target_adapter != nullptr) gExternalAdaptOps.ExternalAdaptRelease(&packet->target_adapter);
  --live_packets;
}

const ObjClass packet_class = {kObjClassSignature, construct_packet, destroy_packet,
                               obj_free_fixed,     &packet_blocks,   nullptr};

// ---- The operations

VOID packet_release(PVOID body, ULONG_PTR, ULONG_PTR v1, ULONG_PTR v2) {
  ExternalPacket* packet = as_packet(body);
  // use_count is separate from the object's own count, and counts_plainly picks the arithmetic the
  // packet currently uses. Only the release that takes it to 0 goes on.
  if (count_down(&packet->use_count, counts_plainly(body)) != 0) return;
  // Owner and routine are taken and cleared before the call, so the completion runs once, with v1
  // and v2 passed through. Then the object reference the first use took in packet_add_ref is
  // dropped.
  PVOID owner = packet->completion_owner;
  ExternalPacketCompletion routine = packet->completion_routine;
  packet->completion_owner = nullptr;
  packet->completion_routine = nullptr;
  if (routine != nullptr) routine(packet, owner, v1, v2);
  obj_release(packet);
}

VOID packet_add_ref(PVOID body) {
  // The first use holds the object too.
  if (count_up(&as_packet(body)->use_count, counts_plainly(body)) == 1) obj_addref(body);
}

ULONG64 packet_payload_size(PVOID body) { return as_packet(body)->payload.payload_size; }

NTSTATUS packet_payload_block(PVOID body, ULONG flags, ULONG64 offset, PUCHAR* data, ULONG64* length) {
  if (data == nullptr || length == nullptr) return STATUS_INVALID_PARAMETER;
  ExternalPacket* packet = as_packet(body);
  ULONG64 inside = 0;
  PayloadBlock* block = PayloadTable_Find(&packet->payload, offset, &inside);
  if (block == nullptr) return STATUS_UNSUCCESSFUL;
  // Blocks over MDL memory cannot be written. Granting a write marks the packet modified and
  // clears both header caches, because the caller may change those bytes.
  if ((flags & kPacketBlockWrite) != 0) {
    if ((block->buffer->flags & kPayloadBufferMdlMemory) != 0) return STATUS_ACCESS_DENIED;
    packet->state_flags |= kPacketModified;
    packet->header_cache_flags = 0;
  }
  *data = block->data + inside;
  *length = block->length - inside;
  return STATUS_SUCCESS;
}

NTSTATUS packet_copy_payload(PVOID body, ULONG64 offset, ULONG64 length, PVOID destination) {
  ExternalPacket* packet = as_packet(body);
  const ULONG64 size = packet->payload.payload_size;
  // Writing the check as length > size - offset keeps offset + length from overflowing. A zero
  // length succeeds without copying, even at offset == size.
  if (offset > size || length > size - offset) return STATUS_UNSUCCESSFUL;
  if (length != 0 && destination == nullptr) return STATUS_INVALID_PARAMETER;
  auto* out = static_cast<PUCHAR>(destination);
  while (length != 0) {
    ULONG64 inside = 0;
    const PayloadBlock* block = PayloadTable_Find(&packet->payload, offset, &inside);
    // The copy goes block by block. Example: blocks of 10 and 30 bytes, offset 8, length 6: 2
    // bytes come from the first block and 4 from the second.
    const ULONG64 run = block->length - inside < length ? block->length - inside : length;
    std::memcpy(out, block->data + inside, run);
    out += run;
    offset += run;
    length -= run;
  }
  return STATUS_SUCCESS;
}

ULONG64 packet_reserved(PVOID) { return 0; }

PUCHAR packet_mac_header(PVOID body) {
  ExternalPacket* packet = as_packet(body);
  // The lookup runs once and its result is kept, null included, until an edit clears
  // header_cache_flags. A MAC header split across blocks reads as absent.
  if ((packet->header_cache_flags & kMacHeaderCached) == 0) {
    packet->cached_mac_header = contiguous_at(packet, 0, kMacHeaderSize);
    packet->header_cache_flags |= kMacHeaderCached;
  }
  return packet->cached_mac_header;
}

BOOLEAN packet_has_mac_header(PVOID body) { return packet_mac_header(body) != nullptr; }

USHORT packet_ether_type(PVOID body) {
  const PUCHAR header = packet_mac_header(body);
  // The EtherType is read big-endian from bytes 12 and 13. Without a contiguous MAC header it is
  // 0.
  return header != nullptr ? static_cast<USHORT>(header[12] << 8 | header[13]) : 0;
}

ULONG packet_mac_header_size(PVOID) { return kMacHeaderSize; }

PUCHAR packet_ipv4_header(PVOID body) {
  ExternalPacket* packet = as_packet(body);
  if ((packet->header_cache_flags & kIPv4HeaderCached) == 0) {
    PUCHAR header = contiguous_at(packet, kMacHeaderSize, kIPv4MinHeaderSize);
    if (header != nullptr) {
      // The low nibble counts 32-bit words, so a first byte of 0x46 means 24 bytes, and then all
      // 24 must lie in one block. A length of 20 or less keeps the 20-byte lookup.
      const ULONG length = (header[0] & 0x0F) * 4u;
      if (length > kIPv4MinHeaderSize) header = contiguous_at(packet, kMacHeaderSize, length);
    }
    packet->cached_ipv4_header = header;
    packet->header_cache_flags |= kIPv4HeaderCached;
  }
  return packet->cached_ipv4_header;
}

BOOLEAN packet_is_ipv4(PVOID body) {
  return packet_ether_type(body) == kEtherTypeIPv4 && packet_ipv4_header(body) != nullptr;
}

// Unlike the MAC and IPv4 headers, this is not cached: it is looked up on every call.
PUCHAR packet_ipv6_header(PVOID body) { return contiguous_at(as_packet(body), kMacHeaderSize, kPacketIPv6HeaderSize); }

BOOLEAN packet_is_ipv6(PVOID body) {
  return packet_ether_type(body) == kEtherTypeIPv6 && packet_ipv6_header(body) != nullptr;
}

NTSTATUS packet_set_verdict(PVOID body, BOOLEAN permit) {
  as_packet(body)->dropped = permit ? 0 : 1;
  return STATUS_SUCCESS;
}

NTSTATUS packet_set_target_adapter(PVOID body, PVOID adapter) {
  if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
  ExternalPacket* packet = as_packet(body);
  PVOID referenced = nullptr;
  // The new adapter is referenced first, so on failure the old target and its reference stay as
  // they were.
  NTSTATUS status = gExternalAdaptOps.ExternalAdaptAddRef(adapter, &referenced);
  if (!NT_SUCCESS(status)) return status;
  if (packet->target_adapter != nullptr) gExternalAdaptOps.ExternalAdaptRelease(&packet->target_adapter);
  packet->target_adapter = referenced;
  return STATUS_SUCCESS;
}

NTSTATUS packet_get_adapter(PVOID body, BOOLEAN source, PVOID* adapter) {
  if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
  *adapter = nullptr;
  const ExternalPacket* packet = as_packet(body);
  // The target is returned only when it is set and the source was not asked for; otherwise the
  // source is returned. The caller gets its own reference.
  PVOID chosen = source || packet->target_adapter == nullptr ? packet->source_adapter : packet->target_adapter;
  return gExternalAdaptOps.ExternalAdaptAddRef(chosen, adapter);
}

PVOID packet_private_context(PVOID body) { return as_packet(body)->private_area; }

VOID packet_enable_shared_references(PVOID body) {
  ExternalPacket* packet = as_packet(body);
  // Plain counting is switched off on the packet and on its owner record. owner->shared is set
  // with an atomic store.
  obj_header(packet)->class_word &= ~kObjPlainCounting;
  if (packet->owner != nullptr) {
    obj_header(packet->owner)->class_word &= ~kObjPlainCounting;
    std::atomic_ref<UCHAR>(packet->owner->shared).store(1);
  }
}


// ---- Edits

// Slot 7 and, for writing, slot 23.
NTSTATUS packet_make_continuous(PVOID body, ULONG64 offset, ULONG64 length, BOOLEAN for_writing, ULONG64 headroom,
                                ULONG64 tailroom) {
  ExternalPacket* packet = as_packet(body);
  PayloadBlockTable* table = &packet->payload;
  // A zero length or a range past the payload is refused. If one block already holds the range,
  // and for writing that block is not MDL memory, nothing changes. Otherwise the range is copied
  // into a fresh owned block with the asked headroom and tailroom, which then replaces it.
  if (length == 0 || !NetPktRangeWithin(offset, length, table->payload_size)) return STATUS_INVALID_PARAMETER;
  ULONG64 inside = 0;
  const PayloadBlock* block = PayloadTable_Find(table, offset, &inside);
  if (block != nullptr && block->length - inside >= length &&
      (!for_writing || (block->buffer->flags & kPayloadBufferMdlMemory) == 0)) {
    return STATUS_SUCCESS;
  }
  PayloadBlock fresh = {};
  NTSTATUS status = PayloadTable_NewOwnedBlock(table, headroom, length, tailroom, &fresh);
  if (!NT_SUCCESS(status)) return status;
  status = packet_copy_payload(body, offset, length, fresh.data);
  if (!NT_SUCCESS(status)) {
    // The fresh buffer is dropped if the copy fails, leaving the table unchanged.
    PayloadTable_UnreferenceBuffer(fresh.buffer);
    return status;
  }
  return PayloadTable_ReplaceRange(packet, offset, length, &fresh, for_writing != 0);
}

NTSTATUS packet_make_writable(PVOID body, ULONG64 offset, ULONG64 length, ULONG64, ULONG64 headroom,
                              ULONG64 tailroom) {
  return packet_make_continuous(body, offset, length, TRUE, headroom, tailroom);
}

// The free bytes of an owned buffer between `from` and the nearest block of the same buffer (or the
// buffer's end) in the direction asked: behind `from` when `forward`, else before it.
ULONG64 free_bytes(const PayloadBlockTable* table, const PayloadBuffer* buffer, const UCHAR* from, bool forward) {
  // Example forward: a 100-byte buffer, from at byte 40, and another block of it starting at 70:
  // 30 bytes are free. Backward: blocks ending at 20 and 35, from at 40: 5 bytes are free.
  const UCHAR* limit = forward ? buffer->base + buffer->size : buffer->base;
  for (ULONG64 i = 0; i < table->block_count; ++i) {
    const PayloadBlock& other = table->blocks[i];
    if (other.buffer != buffer) continue;
    if (forward && other.data >= from && other.data < limit) limit = other.data;
    if (!forward && other.data + other.length <= from && other.data + other.length > limit) {
      limit = other.data + other.length;
    }
  }
  return static_cast<ULONG64>(forward ? limit - from : from - limit);
}

// Slot 21: grows the block that ends at `offset` or the one that starts there, in place, or puts a
// new block of exactly `length` bytes there.
NTSTATUS packet_insert_payload(PVOID body, ULONG64 offset, ULONG64 length, PUCHAR* inserted) {
  ExternalPacket* packet = as_packet(body);
  PayloadBlockTable* table = &packet->payload;
  // The length must fit a block's ULONG length. An offset equal to payload_size appends.
  if (length == 0 || length > ~ULONG{0} || offset > table->payload_size) return STATUS_INVALID_PARAMETER;
  PayloadBlock* ending = nullptr;
  PayloadBlock* starting = nullptr;
  ULONG64 position = 0;
  for (ULONG64 i = 0; i < table->block_count; ++i) {
    PayloadBlock* block = &table->blocks[i];
    if (block->buffer == nullptr || block->length == 0) continue;
    // Empty or bufferless blocks are skipped. `ending` keeps the last block that ends at offset;
    // `starting` keeps the first that begins there.
    if (position + block->length == offset) ending = block;
    if (position == offset && starting == nullptr) starting = block;
    position += block->length;
  }
  PUCHAR at = nullptr;
  auto owned = [](const PayloadBlock* block) { return (block->buffer->flags & kPayloadBufferOwned) != 0; };
  // Growing in place is possible only in an owned buffer, within the free bytes up to the
  // neighbouring block of that buffer. The block's MDL is dropped so ExternalPacketBuildMdlChain
  // builds a new one.
  if (ending != nullptr && owned(ending) && ending->length + length <= ~ULONG{0} &&
      free_bytes(table, ending->buffer, ending->data + ending->length, true) >= length) {
    at = ending->data + ending->length;
    ending->length += static_cast<ULONG>(length);
    ending->mdl = nullptr;
  } else if (starting != nullptr && owned(starting) && starting->length + length <= ~ULONG{0} &&
             free_bytes(table, starting->buffer, starting->data, false) >= length) {
    // Growing backward moves the block's start down into its buffer's free bytes, and the inserted
    // bytes come first.
    starting->data -= length;
    starting->length += static_cast<ULONG>(length);
    starting->mdl = nullptr;
    at = starting->data;
  } else {
    // Otherwise a new block of exactly `length` bytes goes in through PayloadTable_ReplaceRange,
    // replacing zero bytes at offset.
    PayloadBlock fresh = {};
    NTSTATUS status = PayloadTable_NewOwnedBlock(table, 0, length, 0, &fresh);
    if (!NT_SUCCESS(status)) return status;
    status = PayloadTable_ReplaceRange(packet, offset, 0, &fresh, true);
    if (!NT_SUCCESS(status)) return status;
    if (inserted != nullptr) *inserted = fresh.data;
    return STATUS_SUCCESS;
  }
  // After in-place growth, the size is updated here and both header caches are cleared, since
  // bytes may have moved under them.
  table->payload_size += length;
  packet->header_cache_flags = 0;
  if (inserted != nullptr) *inserted = at;
  return STATUS_SUCCESS;
}

// Slot 22.
NTSTATUS packet_delete_payload(PVOID body, ULONG64 offset, ULONG64 length) {
  ExternalPacket* packet = as_packet(body);
  if (!NetPktRangeWithin(offset, length, packet->payload.payload_size)) return STATUS_INVALID_PARAMETER;
  // A zero length within range succeeds and changes nothing.
  if (length == 0) return STATUS_SUCCESS;
  return PayloadTable_ReplaceRange(packet, offset, length, nullptr, true);
}

// Slot 6: the tail deleted, or uninitialised bytes appended.
NTSTATUS packet_set_payload_size(PVOID body, ULONG64 size) {
  ExternalPacket* packet = as_packet(body);
  const ULONG64 current = packet->payload.payload_size;
  NTSTATUS status = STATUS_SUCCESS;
  if (size < current) {
    // Shrinking deletes the tail, and growing appends uninitialised bytes through
    // packet_insert_payload. An equal size changes nothing but still marks the packet modified.
    status = PayloadTable_ReplaceRange(packet, size, current - size, nullptr, true);
  } else if (size > current) {
    status = packet_insert_payload(body, current, size - current, nullptr);
  }
  if (NT_SUCCESS(status)) packet->state_flags |= kPacketModified;
  return status;
}
}  // namespace

GVI_FIXED_ALLOC("tLpd", packet_blocks);

// Slot 5 (writing past the payload) is not offered: callers write through slot 3.
const ExternalPacketOps gExternalPacketOps = {
    packet_release,
    packet_add_ref,
    packet_payload_size,
    packet_payload_block,
    packet_copy_payload,
    nullptr,
    packet_set_payload_size,
    packet_make_continuous,
    packet_has_mac_header,
    packet_reserved,
    packet_mac_header,
    packet_ether_type,
    packet_mac_header_size,
    packet_is_ipv4,
    packet_ipv4_header,
    packet_is_ipv6,
    packet_ipv6_header,
    packet_set_verdict,
    packet_set_target_adapter,
    packet_get_adapter,
    packet_private_context,
    packet_insert_payload,
    packet_delete_payload,
    packet_make_writable,
    packet_enable_shared_references,
};

NTSTATUS ExternalPacketCreateFromNetBuffer(ExternalPacket** packet, PNET_BUFFER net_buffer, PVOID source_adapter,
                                           NetPktNblRecord* owner) {
  // On any failure, *packet is left unwritten.
  if (packet == nullptr || net_buffer == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&packet_class, &body);
  if (!NT_SUCCESS(status)) return status;
  // A new packet counts plainly until packet_enable_shared_references.
  obj_set_plain_counting(body);
  ExternalPacket* created = as_packet(body);
  created->net_buffer = net_buffer;
  created->source_adapter = source_adapter;
  created->owner = owner;
  // The NET_BUFFER's chain, current MDL and offsets are recorded before build_payload runs.
  created->saved_mdl_chain = net_buffer->MdlChain;
  created->saved_current_mdl = net_buffer->CurrentMdl;
  created->saved_current_mdl_offset = net_buffer->CurrentMdlOffset;
  created->saved_data_offset = net_buffer->DataOffset;
  created->saved_data_length = net_buffer->DataLength;
  status = build_payload(created);
  if (!NT_SUCCESS(status)) {
    // A failed payload build releases the object, and destroy_packet releases whatever buffers
    // were taken.
    obj_release(created);
    return status;
  }
  *packet = created;
  return STATUS_SUCCESS;
}

NTSTATUS ExternalPacketBuildMdlChain(ExternalPacket* packet) {
  if (packet == nullptr || packet->payload.initialized == 0 || packet->owner == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // A synthetic header never goes back to the stack: the chain begins behind it.
  ULONG64 skip = packet->payload.header_size;
  PMDL last = nullptr;
  for (ULONG64 i = 0; i < packet->payload.block_count; ++i) {
    PayloadBlock* block = &packet->payload.blocks[i];
    if (block->buffer == nullptr || block->length == 0) continue;
    // Example: a copied frame is one block of header_size + DataLength bytes. Skipping header_size
    // makes its MDL cover only the frame's bytes. A header block of its own is skipped whole.
    if (skip >= block->length) {
      skip -= block->length;
      continue;
    }
    // An MDL is built once per block and kept. Edits that change a block clear its mdl so it is
    // built again.
    if (block->mdl == nullptr) {
      NTSTATUS status = build_block_mdl(packet->owner, block->data + skip, static_cast<ULONG>(block->length - skip),
                                        &block->mdl);
      if (!NT_SUCCESS(status)) return status;
    }
    skip = 0;
    if (last != nullptr) last->Next = block->mdl;
    last = block->mdl;
  }
  // The last MDL ends the chain. An empty payload links nothing and still succeeds.
  if (last != nullptr) last->Next = nullptr;
  return STATUS_SUCCESS;
}

LONG NetPkt_LivePackets() { return live_packets.load(); }
