// Stream data items: the reference-counted, piecewise byte sequences in which stream handlers see a
// connection's data. An item is reached through its table of operations; the linear item is made
// of pool chunks, the composite item concatenates ranges of other items.
//
// Kernel mode, up to DISPATCH_LEVEL. Items are not locked: a stream's items are used by one handler
// call at a time; references are atomic.
#pragma once

#include "km/status.h"
#include "km/types.h"

// End of data, throughout the traffic filter: an offset at or past the end of an item.
constexpr NTSTATUS STATUS_FF_END_OF_DATA = NTSTATUS_VALUE(0xE0010001);

// The capability mask of a linear item; a composite's is the AND of its pieces'.
constexpr ULONG kFFDataAllFlags = 0xFF;

struct FFDataItem;

// What a piece look-up hands back with its bytes: the caller calls `routine(context)` when done
// with them, if the item set a routine.
struct FFPieceRelease {
  VOID (*routine)(PVOID context);
  PVOID context;
};

// The operations, in slot order. An item may leave any of them null.
struct FFDataItemOps {
  LONG (*release)(FFDataItem* item);
  NTSTATUS (*add_ref)(FFDataItem* item);  // STATUS_INVALID_PARAMETER for a null item
  ULONG64 (*size)(FFDataItem* item);
  ULONG (*flags)(FFDataItem* item);
  // The byte at `offset` and the number of contiguous bytes there; STATUS_FF_END_OF_DATA at or past
  // the end. `release` is cleared first.
  NTSTATUS (*piece_at)(FFDataItem* item, ULONG64 offset, PUCHAR* data, ULONG64* length, FFPieceRelease* release);
  // The same item with one more reference; always 0.
  NTSTATUS (*share)(FFDataItem* item, PVOID unused, FFDataItem** shared);
};

// What every item begins with.
struct FFDataItem {
  const FFDataItemOps* ops;
};
