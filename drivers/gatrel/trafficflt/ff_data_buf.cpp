// The linear item: a "trdM" object over a singly linked list of "trdm" chunks, whose bytes come
// from "trda". Handlers fill it chunk by chunk (ff_data_buf_alloc_back); the pieces it hands out
// are its chunks' bytes, with no release routine.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/memory.h"
#include "common/objects.h"
#include "km/status.h"
#include "trafficflt/ff_data.h"
#include "trafficflt_internal.h"

namespace {

// Fixed-size blocks, each an object header followed by the item's body; the chunk objects get
// their own allocator the same way.
FixedAlloc buf_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(FFDataBuf), km::pool_tag("trdM"), 0};
FixedAlloc chunk_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(FFDataBufChunk), km::pool_tag("trdm"), 0};
// Chunk bytes vary in size, so they come from a variable allocator with a tag of their own.
const VarAlloc chunk_bytes = {kVarAllocDefaultNonPaged, km::pool_tag("trda"), NormalPoolPriority, 0};

// ff_data_buf_alloc_back refuses any size at or above this, checked on the full 64-bit value, so
// the cast into the ULONG length word drops no bits.
constexpr ULONG64 kChunkSizeLimit = ULONG64{1} << 31;

ULONG64 chunk_length(const FFDataBufChunk* chunk) { return chunk->length_word & kFFDataBufChunkLengthMask; }

// The bytes may be missing: ff_data_buf_alloc_back clears data first and releases the chunk if
// their allocation fails.
VOID destroy_chunk(PVOID body) {
  auto* chunk = static_cast<FFDataBufChunk*>(body);
  if (chunk->data != nullptr) mem_free_n(&chunk_bytes, chunk->data);
  chunk->data = nullptr;
}

const ObjClass chunk_class = {kObjClassSignature, nullptr, destroy_chunk, obj_free_fixed, &chunk_blocks, nullptr};

VOID destroy_buf(PVOID body) { ff_release_list(static_cast<FFDataBuf*>(body)->first); }

const ObjClass buf_class = {kObjClassSignature, nullptr, destroy_buf, obj_free_fixed, &buf_blocks, nullptr};

// Walks every chunk on each call; no total is kept.
ULONG64 buf_size(FFDataItem* item) {
  ULONG64 size = 0;
  for (const FFDataBufChunk* chunk = reinterpret_cast<FFDataBuf*>(item)->first; chunk != nullptr; chunk = chunk->next) {
    size += chunk_length(chunk);
  }
  return size;
}

ULONG buf_flags(FFDataItem* item) { return reinterpret_cast<FFDataBuf*>(item)->flags; }

// Subtracts each chunk's length from the offset until it falls inside one, so an empty chunk is
// never chosen. Offset 5 over chunks of 3, 0, 6 and 1 becomes 2 inside the six-byte chunk. The
// release record is left untouched.
NTSTATUS buf_piece_at(FFDataItem* item, ULONG64 offset, PUCHAR* data, ULONG64* length, FFPieceRelease*) {
  for (const FFDataBufChunk* chunk = reinterpret_cast<FFDataBuf*>(item)->first; chunk != nullptr; chunk = chunk->next) {
    const ULONG64 in_chunk = chunk_length(chunk);
    if (offset < in_chunk) {
      *data = chunk->data + offset;
      *length = in_chunk - offset;
      return STATUS_SUCCESS;
    }
    offset -= in_chunk;
  }
  return STATUS_FF_END_OF_DATA;
}

const FFDataItemOps buf_ops = {ff_item_release, ff_item_add_ref, buf_size, buf_flags, buf_piece_at, ff_item_share};

}  // namespace

GVI_FIXED_ALLOC("trdM", buf_blocks);
GVI_FIXED_ALLOC("trdm", chunk_blocks);

NTSTATUS ff_data_buf_create(FFDataItem** item) {
  NTSTATUS status = ff_item_create(&buf_class, sizeof(FFDataBuf), &buf_ops, item);
  if (NT_SUCCESS(status)) reinterpret_cast<FFDataBuf*>(*item)->flags = kFFDataAllFlags;
  return status;
}

NTSTATUS ff_data_buf_alloc_back(FFDataItem* item, ULONG64 size, PUCHAR* data) {
  // A matching operation table is the only proof of a linear item, so a composite is refused here.
  if (item == nullptr || item->ops != &buf_ops || size >= kChunkSizeLimit || data == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  PVOID body;
  NTSTATUS status = obj_create(&chunk_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* chunk = static_cast<FFDataBufChunk*>(body);
  chunk->data = nullptr;
  chunk->next = nullptr;
  chunk->length_word = static_cast<ULONG>(size);
  PVOID bytes;
  status = mem_alloc_n(&chunk_bytes, static_cast<SIZE_T>(size), &bytes);
  if (!NT_SUCCESS(status)) {
    obj_release(chunk);
    return status;
  }
  chunk->data = static_cast<PUCHAR>(bytes);

  // The chunk joins only after both allocations succeeded, so a failure leaves the list as it was;
  // the tail is found by walking the whole list.
  FFDataBufChunk** tail = &reinterpret_cast<FFDataBuf*>(item)->first;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = chunk;
  *data = chunk->data;
  return STATUS_SUCCESS;
}
