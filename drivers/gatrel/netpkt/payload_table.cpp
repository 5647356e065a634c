// The block table of an ExternalPacket and replace-range.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "payload_table.h"

#include <limits>

#include "common/memory.h"
#include "km/status.h"
#include "netpkt/payload.h"

namespace {

// The allocation descriptor shared by PayloadTable_AllocateMemory and PayloadTable_FreeMemory, so
// every buffer the packet owns is freed with the settings it was allocated with.
const VarAlloc packet_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tLpd"), NormalPoolPriority, 0};

// Buffer records and block lengths are ULONG, so headroom + length + tailroom must fit a ULONG;
// PayloadTable_NewOwnedBlock checks against this bound before narrowing.
constexpr ULONG64 kMaxBufferSize = std::numeric_limits<ULONG>::max();

}  // namespace

NTSTATUS PayloadTable_AllocateMemory(ULONG64 size, PUCHAR* memory) {
  PVOID block = nullptr;
  // `*memory` is written only on success; on failure the caller's pointer keeps its value.
  NTSTATUS status = mem_alloc_n(&packet_memory, static_cast<SIZE_T>(size), &block);
  if (NT_SUCCESS(status)) *memory = static_cast<PUCHAR>(block);
  return status;
}

VOID PayloadTable_FreeMemory(PUCHAR memory) { mem_free_n(&packet_memory, memory); }

PayloadBuffer* PayloadTable_TakeBuffer(PayloadBlockTable* table, PUCHAR base, ULONG size, USHORT kind) {
  PayloadBuffer* buffer = nullptr;
  // First fit over the records in use: a record marked free by PayloadTable_UnreferenceBuffer is
  // reused before the array grows. buffer_count only grows here, so the record pointers held by
  // blocks stay valid.
  for (ULONG64 i = 0; i < table->buffer_count && buffer == nullptr; ++i) {
    if ((table->buffers[i].flags & kPayloadBufferFree) != 0) buffer = &table->buffers[i];
  }
  if (buffer == nullptr) {
    // All records are used: the caller still owns `base` and must free it.
    if (table->buffer_count == table->buffer_capacity) return nullptr;
    // The record is overwritten whole. Its flags become `kind`, which drops the free mark, and the
    // count starts at 1 for the block the caller builds over it.
    buffer = &table->buffers[table->buffer_count++];
  }
  *buffer = {base, size, kind, 1};
  return buffer;
}

VOID PayloadTable_UnreferenceBuffer(PayloadBuffer* buffer) {
  // Only the last block reference frees anything. Memory is freed only for owned buffers, and the
  // record returns to the free state that PayloadTable_TakeBuffer looks for.
  if (--buffer->block_references != 0) return;
  if ((buffer->flags & kPayloadBufferOwned) != 0) PayloadTable_FreeMemory(buffer->base);
  *buffer = {nullptr, 0, kPayloadBufferFree, 0};
}

VOID PayloadTable_ReleaseAll(PayloadBlockTable* table) {
  for (ULONG64 i = 0; i < table->block_count; ++i) {
    // Each block drops one reference. Two pieces of a split buffer drop two, so the shared buffer
    // goes at the second. buffer_count is left alone, so the records stay for reuse.
    if (table->blocks[i].buffer != nullptr) PayloadTable_UnreferenceBuffer(table->blocks[i].buffer);
    table->blocks[i] = {};
  }
  table->block_count = 0;
  table->payload_size = 0;
}

NTSTATUS PayloadTable_NewOwnedBlock(PayloadBlockTable* table, ULONG64 headroom, ULONG64 length, ULONG64 tailroom,
                                    PayloadBlock* block) {
  // The checks are ordered so that no sum can wrap. Example: with length 0xFFFF0000 and headroom
  // 0x10000, headroom is greater than 0xFFFFFFFF - 0xFFFF0000 = 0xFFFF, so the call is refused.
  if (length == 0 || length > kMaxBufferSize || headroom > kMaxBufferSize - length ||
      tailroom > kMaxBufferSize - length - headroom) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG64 size = headroom + length + tailroom;
  PUCHAR memory = nullptr;
  NTSTATUS status = PayloadTable_AllocateMemory(size, &memory);
  if (!NT_SUCCESS(status)) return status;
  // The size cast is exact because of the bound checked above.
  PayloadBuffer* buffer = PayloadTable_TakeBuffer(table, memory, static_cast<ULONG>(size), kPayloadBufferOwned);
  if (buffer == nullptr) {
    // No record is free: the fresh memory goes back at once, so nothing leaks.
    PayloadTable_FreeMemory(memory);
    return STATUS_NOT_IMPLEMENTED;
  }
  *block = {memory + headroom, static_cast<ULONG>(length), buffer, nullptr};
  return STATUS_SUCCESS;
}

PayloadBlock* PayloadTable_Find(PayloadBlockTable* table, ULONG64 offset, ULONG64* inside) {
  // Walks the blocks and subtracts their lengths, skipping blocks without a buffer. Example: with
  // lengths 10 and 20, offset 25 becomes 15 in the second block. The offset equal to the payload
  // size finds nothing.
  for (ULONG64 i = 0; i < table->block_count; ++i) {
    PayloadBlock* block = &table->blocks[i];
    if (block->buffer == nullptr) continue;
    if (offset < block->length) {
      *inside = offset;
      return block;
    }
    offset -= block->length;
  }
  return nullptr;
}

NTSTATUS PayloadTable_ReplaceRange(ExternalPacket* packet, ULONG64 offset, ULONG64 length, PayloadBlock* new_block,
                                   bool mark_modified) {
  PayloadBlockTable* table = &packet->payload;
  const ULONG64 end = offset + length;
  // The new table is laid out aside and put in place only when it fits: a refusal changes nothing.
  PayloadBlock result[kPayloadBlockCapacity] = {};
  // Buffers of blocks lying wholly inside the range. Each drops one reference, but only after the
  // commit.
  PayloadBuffer* released[kPayloadBlockCapacity] = {};
  // Buffers of blocks the range falls strictly inside. Such a block becomes a front piece and a
  // back piece, so its buffer needs one more reference.
  PayloadBuffer* split[kPayloadBlockCapacity] = {};
  ULONG64 count = 0;
  ULONG64 released_count = 0;
  ULONG64 split_count = 0;
  bool fits = true;
  // Without a new block this counts as already inserted, so a pure deletion never emits one.
  bool inserted = new_block == nullptr;
  ULONG64 position = 0;
  // Overflow only clears `fits` rather than stopping the walk, so the size check at the end still
  // runs.
  auto emit = [&](const PayloadBlock& block) {
    if (count == kPayloadBlockCapacity) {
      fits = false;
      return;
    }
    result[count++] = block;
  };
  NTSTATUS status = STATUS_SUCCESS;
  if (!NetPktRangeWithin(offset, length, table->payload_size)) status = STATUS_INVALID_PARAMETER;
  for (ULONG64 i = 0; NT_SUCCESS(status) && i < table->block_count; ++i) {
    const PayloadBlock& block = table->blocks[i];
    if (block.buffer == nullptr) continue;
    const ULONG64 block_end = position + block.length;
    // front is the bytes of this block before `offset`, capped at its length. back is the bytes
    // from the range's end to the block's end. Example: a block at 100 of length 50, with range
    // 120+10, gives front 20, back_start 130 and back 20.
    const ULONG64 front = offset > position ? (offset - position < block.length ? offset - position : block.length) : 0;
    const ULONG64 back_start = end > position ? end : position;
    const ULONG64 back = block_end > back_start ? block_end - back_start : 0;
    // This also catches blocks after a later range start: with offset 160, front = min(60, 50) =
    // 50.
    if (front == block.length) {
      emit(block);  // wholly before the range: untouched, its MDL still good
    } else {
      if (front != 0) emit({block.data, static_cast<ULONG>(front), block.buffer, nullptr});
      // The new block goes in at the first block the range touches, after that block's front
      // piece. With a zero-length range at a block boundary, front is 0 and back is the whole
      // block, so it is inserted before the block.
      if (!inserted) {
        emit(*new_block);
        inserted = true;
      }
      if (back == block.length) {
        emit(block);  // wholly behind the range
      } else if (back != 0) {
        emit({block.data + (back_start - position), static_cast<ULONG>(back), block.buffer, nullptr});
        // Cut on both sides: the buffer now backs two blocks. A block cut only at its tail keeps
        // its single reference.
        if (front != 0) split[split_count++] = block.buffer;
      } else if (front == 0) {
        released[released_count++] = block.buffer;
      }
    }
    position = block_end;
  }
  // The walked lengths must sum to the recorded size.
  if (NT_SUCCESS(status) && position != table->payload_size) status = STATUS_UNSUCCESSFUL;
  // The range starts at the payload's end, so no block took the new block: it goes last.
  if (NT_SUCCESS(status) && !inserted) {
    emit(*new_block);  // at the payload's end
    inserted = true;
  }
  if (NT_SUCCESS(status) && !fits) status = STATUS_NOT_IMPLEMENTED;
  if (!NT_SUCCESS(status)) {
    // On failure the caller's block is consumed. The table is untouched because `result` is local.
    if (new_block != nullptr) PayloadTable_UnreferenceBuffer(new_block->buffer);
    return status;
  }
  // Increments come before releases, so a buffer split in one block and released in another never
  // reaches zero in between.
  for (ULONG64 i = 0; i < split_count; ++i) ++split[i]->block_references;
  for (ULONG64 i = 0; i < released_count; ++i) PayloadTable_UnreferenceBuffer(released[i]);
  // Every slot is rewritten, so slots beyond the new count are cleared.
  for (ULONG64 i = 0; i < kPayloadBlockCapacity; ++i) table->blocks[i] = i < count ? result[i] : PayloadBlock{};
  table->block_count = count;
  // Example: 100 - 10 + 36 = 126.
  table->payload_size = table->payload_size - length + (new_block != nullptr ? new_block->length : 0);
  // Offsets into the payload may have moved, so cached header positions are dropped.
  packet->header_cache_flags = 0;
  if (mark_modified) packet->state_flags |= kPacketModified;
  return STATUS_SUCCESS;
}
