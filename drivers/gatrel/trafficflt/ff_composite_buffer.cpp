// The buffer of a composite sub-stream's direction: ranges of the chunks' own items in a composite
// item, small chunks copied into gathering items instead.

#include "common/log.h"
#include "ff_composite_internal.h"

namespace {

// Chunks up to this size are gathered; a gathering item holds kCSHGatherSize bytes.
constexpr ULONG64 kCSHGatherBelow = 512;
constexpr ULONG64 kCSHGatherSize = 8192;

// Copies a small chunk behind the block's gathered bytes, in a new gathering item when the current
// one is full, and appends the copy to the buffer (lengthening its tail piece when that is the
// gathered range before it).
NTSTATUS CSHGather(CSHDirection* direction, const FFDataChunk* chunk) {
  if (direction->gather == nullptr || kCSHGatherSize - direction->gather_used < chunk->size) {
    FFDataItem* gather = nullptr;
    PUCHAR data = nullptr;
    NTSTATUS status = ff_data_buf_create(&gather);
    if (NT_SUCCESS(status)) status = ff_data_buf_alloc_back(gather, kCSHGatherSize, &data);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("ff_data_buf_alloc_back", status);
      if (gather != nullptr) gather->ops->release(gather);
      return status;
    }
    if (direction->gather != nullptr) direction->gather->ops->release(direction->gather);
    direction->gather = gather;
    direction->gather_data = data;
    direction->gather_used = 0;
  }
  NTSTATUS status = ff_data_read(chunk->item, chunk->offset, direction->gather_data + direction->gather_used,
                                 chunk->size, nullptr);
  if (NT_SUCCESS(status)) {
    status = ff_data_comp_push_range(direction->chunk.item, direction->gather, direction->gather_used, chunk->size);
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_data_comp_push_back", status);
    return status;
  }
  direction->gather_used += chunk->size;
  direction->chunk.size += chunk->size;
  return STATUS_SUCCESS;
}

}  // namespace

VOID CSHReleaseDirection(CSHDirection* direction) {
  if (direction->chunk.item != nullptr) direction->chunk.item->ops->release(direction->chunk.item);
  direction->chunk.item = nullptr;
  if (direction->gather != nullptr) direction->gather->ops->release(direction->gather);
  direction->gather = nullptr;
}

VOID CSHConsume(CSHDirection* direction, ULONG64 bytes) {
  direction->chunk.offset += bytes;
  direction->chunk.size -= bytes;
  if (direction->chunk.item != nullptr) {
    ULONG64 dropped = 0;
    NTSTATUS status = ff_data_comp_shrink_front(direction->chunk.item, direction->chunk.offset, &dropped);
    if (!NT_SUCCESS(status)) LOG_FAILED("ff_data_comp_shrink_front", status);
    direction->chunk.offset -= dropped;
  }
  if (direction->chunk.size == 0) direction->chunk.flags = 0;
}

NTSTATUS CSHBuffer(CSHDirection* direction, const FFDataChunk* chunk) {
  if (direction->chunk.item == nullptr) {
    NTSTATUS status = ff_data_comp_create(&direction->chunk.item);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("ff_data_comp_create", status);
      return status;
    }
    direction->chunk.in = chunk->in;
  }
  if (chunk->size > 0 && chunk->size <= kCSHGatherBelow) {
    NTSTATUS status = CSHGather(direction, chunk);
    if (!NT_SUCCESS(status)) return status;
  } else if (chunk->size > 0) {
    NTSTATUS status = ff_data_comp_push_range(direction->chunk.item, chunk->item, chunk->offset, chunk->size);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("ff_data_comp_push_back", status);
      return status;
    }
    direction->chunk.size += chunk->size;
  }
  direction->chunk.flags |= chunk->flags;
  return STATUS_SUCCESS;
}
