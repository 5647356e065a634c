// The runs of a packet's bytes, as its own memory holds them, and the net buffer lists the custom
// send builds over them: nothing is copied, each run is described by an MDL of its own.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"

// One contiguous run of a packet's bytes, in the packet's own buffers.
struct DataChunk {
  PUCHAR data;
  ULONG length;
};

// A list of runs. Collecting into it starts on a caller's array (owned 0) and moves to an array of
// its own ("tban", owned 1) when that is full. The same record serves as a consuming cursor over a
// list: capacity 0, `entries` the current entry, `count` the entries left, owned 0; consuming
// bytes changes the entries in place.
struct DataChunks {
  ULONG64 capacity;
  DataChunk* entries;
  ULONG64 count;
  UCHAR owned;
};

// The packet's runs from offset 0 to its total size, appended in order (get block, slot 3, for
// reading). STATUS_NOT_IMPLEMENTED when the packet has no slot 3; the packet's status when a run
// cannot be had; STATUS_INVALID_PARAMETER when the packet answers an empty run below its size; the
// allocator's status when the list cannot grow. The entries, count and owned flag are stored back
// on every path, so the caller frees an owned array (DataChunks_Free) also after a failure.
NTSTATUS DataChunks_Collect(PVOID packet, DataChunks* chunks);
// Frees the entries array when the list owns it.
VOID DataChunks_Free(DataChunks* chunks);

// Consumes n bytes at the cursor; an entry whose bytes are all consumed is left behind. TRUE when
// the entries held all n bytes.
BOOLEAN DataChunks_Skip(DataChunks* cursor, ULONG64 n);

// A net buffer list of `length` bytes: the first chunk (when given), then the cursor's entries from
// the current one, each piece an MDL over its own bytes (NdisAllocateMdl on the driver's NDIS
// generic object), one net buffer from the driver's net buffer list pool. The cursor is not moved.
// STATUS_INVALID_PARAMETER when the entries end before `length`; STATUS_INSUFFICIENT_RESOURCES when
// an MDL cannot be had; the platform's status for the list. On failure nothing is left.
NTSTATUS DataChunks_PrepareMDLAndNBL(const DataChunk* first, const DataChunks* cursor, ULONG64 length, PMDL* mdl_chain,
                                     PNET_BUFFER_LIST* net_buffer_list);
// Frees every MDL of a chain DataChunks_PrepareMDLAndNBL built.
VOID DataChunks_FreeMdlChain(PMDL chain);
