// Gathering connections into a caller-owned array: the inline items first, then a "tban" array
// that doubles whenever it is full.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/memory.h"
#include "connections/connection_lists.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

NTSTATUS grow(GatheredConnections* gathered) {
  const ULONG64 capacity = gathered->capacity * 2;
  const SIZE_T bytes = static_cast<SIZE_T>(capacity) * sizeof(ConnObj*);
  if (bytes == 0) return STATUS_INVALID_PARAMETER;
  PVOID block = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (gathered->items == gathered->inline_items) {
    status = mem_alloc_n(&gTbanAlloc, bytes, &block);
    if (NT_SUCCESS(status)) RtlCopyMemory(block, gathered->inline_items, sizeof(gathered->inline_items));
  } else {
    block = gathered->items;
    status = mem_realloc_n(&gTbanAlloc, static_cast<SIZE_T>(gathered->capacity) * sizeof(ConnObj*), bytes, &block);
  }
  if (!NT_SUCCESS(status)) return status;
  gathered->items = static_cast<ConnObj**>(block);
  gathered->capacity = capacity;
  return STATUS_SUCCESS;
}

}  // namespace

BOOLEAN GatherConnectionsFn(ConnObj* connection, GatheredConnections* gathered) {
  if (gathered->count + 1 > gathered->capacity) {
    NTSTATUS status = grow(gathered);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("GatherConnectionsFn", status);
      return FALSE;
    }
  }
  ConnObj** slot = &gathered->items[gathered->count];
  *slot = nullptr;  // the inline items start undefined, and UseConnObj releases what a slot holds
  NTSTATUS status = UseConnObj(connection, slot);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("UseConnObj", status);
    return FALSE;
  }
  ++gathered->count;
  return TRUE;
}

VOID FreeGatheredConnections(GatheredConnections* gathered) {
  for (ULONG64 i = 0; i < gathered->count; ++i) obj_release(gathered->items[i]);
  if (gathered->items != gathered->inline_items) mem_free_n(&gTbanAlloc, gathered->items);
  InitializeGatheredConnections(gathered);
}
