// Collecting a packet's runs and consuming them through a cursor (see data_chunks.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "data_chunks.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/memory.h"
#include "km/rtl.h"
#include "km/status.h"
#include "packet_access.h"

namespace {

// Room for 10 more entries in an array of the list's own.
constexpr ULONG64 kChunkGrowth = 10;

NTSTATUS grow_chunks(DataChunks* chunks) {
  const ULONG64 capacity = chunks->count + kChunkGrowth;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, capacity * sizeof(DataChunk), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* entries = static_cast<DataChunk*>(block);
  RtlCopyMemory(entries, chunks->entries, chunks->count * sizeof(DataChunk));
  DataChunks_Free(chunks);
  chunks->entries = entries;
  chunks->capacity = capacity;
  chunks->owned = 1;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DataChunks_Collect(PVOID packet, DataChunks* chunks) {
  const ExternalPacketOps* ops = packet_ops(packet);
  if (ops->GetPayloadBlock == nullptr) return STATUS_NOT_IMPLEMENTED;
  const ULONG64 total = ops->GetPayloadSize(packet);
  for (ULONG64 offset = 0; offset < total;) {
    PUCHAR data = nullptr;
    ULONG64 run = 0;
    NTSTATUS status = ops->GetPayloadBlock(packet, kPacketBlockRead, offset, &data, &run);
    if (!NT_SUCCESS(status)) return status;
    // A packet must give a run for every offset below its size; an empty one would never reach the
    // end.
    if (run == 0) {
      LOG_WARN("Empty data block at offset %I64u (packet length: %I64u)", offset, total);
      return STATUS_INVALID_PARAMETER;
    }
    if (chunks->count == chunks->capacity) {
      status = grow_chunks(chunks);
      if (!NT_SUCCESS(status)) return status;
    }
    const auto length = static_cast<ULONG>(std::min<ULONG64>({run, total - offset, std::numeric_limits<ULONG>::max()}));
    chunks->entries[chunks->count++] = {data, length};
    offset += length;
  }
  return STATUS_SUCCESS;
}

VOID DataChunks_Free(DataChunks* chunks) {
  if (chunks->owned) mem_free_n(&gTbanAlloc, chunks->entries);
  chunks->owned = 0;
}

BOOLEAN DataChunks_Skip(DataChunks* cursor, ULONG64 n) {
  while (n > 0 && cursor->count > 0) {
    DataChunk* entry = cursor->entries;
    const auto m = static_cast<ULONG>(std::min<ULONG64>(n, entry->length));
    entry->data += m;
    entry->length -= m;
    n -= m;
    if (entry->length == 0) {
      ++cursor->entries;
      --cursor->count;
    }
  }
  return n == 0;
}
