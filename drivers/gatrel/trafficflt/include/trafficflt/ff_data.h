// Stream data items: the reference-counted, piecewise byte sequences in which stream handlers see a
// connection's data. An item is reached through its table of operations; the linear item is made
// of pool chunks ("trdM", chunks "trdm" with their bytes from "trda"), the composite item
// concatenates ranges of other items ("trdC", pieces "trdc") so that a handler can hold data across
// chunks without copying it.
//
// Kernel mode, up to DISPATCH_LEVEL. Items are not locked: a stream's items are used by one handler
// call at a time; references are atomic, so an item may be shared between a composite and its owner.
#pragma once

#include "km/status.h"
#include "km/types.h"

// End of data, throughout the traffic filter: an offset at or past the end of an item. Callers take
// it as a request for more data or as a protocol error; it is not logged.
constexpr NTSTATUS STATUS_FF_END_OF_DATA = NTSTATUS_VALUE(0xE0010001);

// The capability mask every item is created with; a composite's is the AND of its pieces'. Only
// ever combined.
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
  LONG (*release)(FFDataItem* item);      // drops one reference
  NTSTATUS (*add_ref)(FFDataItem* item);  // STATUS_INVALID_PARAMETER for a null item
  ULONG64 (*size)(FFDataItem* item);
  ULONG (*flags)(FFDataItem* item);
  // The byte at `offset` and the number of contiguous bytes there; STATUS_FF_END_OF_DATA at or past
  // the end. The caller clears `release` first.
  NTSTATUS (*piece_at)(FFDataItem* item, ULONG64 offset, PUCHAR* data, ULONG64* length, FFPieceRelease* release);
  // The same item with one more reference; always 0.
  NTSTATUS (*share)(FFDataItem* item, PVOID unused, FFDataItem** shared);
};

// What every item begins with.
struct FFDataItem {
  const FFDataItemOps* ops;
};

// ---- The linear item

// Bits of FFDataBufChunk.length_word.
constexpr ULONG kFFDataBufChunkLengthMask = 0x7FFFFFFF;

// One chunk of a linear item ("trdm"); its bytes come from "trda".
struct FFDataBufChunk {
  ULONG length_word;  // the length in the low 31 bits
  PUCHAR data;
  FFDataBufChunk* next;
};

// A linear item ("trdM").
struct FFDataBuf {
  FFDataItem header;
  FFDataBufChunk* first;
  ULONG flags;  // kFFDataAllFlags
};

// An empty linear item, one reference for the caller. *item is cleared first;
// STATUS_INVALID_PARAMETER without it; an allocation failure is returned.
NTSTATUS ff_data_buf_create(FFDataItem** item);

// Appends a chunk of `size` bytes (below 2^31) and hands its bytes to the caller to fill.
// STATUS_INVALID_PARAMETER for an item that is not linear, a size of 2^31 or more, or without
// `data`; an allocation failure is returned and leaves the item as it was.
NTSTATUS ff_data_buf_alloc_back(FFDataItem* item, ULONG64 size, PUCHAR* data);

// ---- The composite item

// The cached flags' value that asks for them to be computed again.
constexpr ULONG kFFDataFlagsStale = 0xFFFFFFFF;

// One range of another item ("trdc"), holding one reference on it.
struct FFDataCompPiece {
  ULONG64 offset;  // into `item`
  ULONG64 length;
  FFDataItem* item;
  FFDataCompPiece* next;
};

// A composite item ("trdC").
struct FFDataComp {
  FFDataItem header;
  FFDataCompPiece* first;
  ULONG64 size;
  ULONG cached_flags;     // kFFDataFlagsStale: to be computed again
  FFDataCompPiece* last;  // the tail piece, null while there is none
  // The piece the last look-up found and its offset in the item: a look-up at or after it starts
  // there, so reading forward piece by piece does not walk the list from the head each time. Null
  // after a change that may have moved or freed it. A look-up writes it, which the rule of one
  // call at a time per item covers.
  FFDataCompPiece* cursor;
  ULONG64 cursor_start;
};

// An empty composite item, one reference for the caller. *item is cleared first;
// STATUS_INVALID_PARAMETER without it; an allocation failure is returned.
NTSTATUS ff_data_comp_create(FFDataItem** item);

// Appends the range [offset, offset + length) of `item`, taking a reference on it.
// STATUS_INVALID_PARAMETER when `composite` is not a composite item or `item` is null,
// STATUS_NOT_SUPPORTED when `item` has no add-reference operation; an allocation failure is
// returned. On failure the composite and the item are as they were.
NTSTATUS ff_data_comp_push_back(FFDataItem* composite, FFDataItem* item, ULONG64 offset, ULONG64 length);

// Appends the range [offset, offset + length) of `item` as ff_data_comp_push_back does, but when
// `item` is itself a composite item, appends the ranges of the items beneath it instead, so the new
// pieces never depend on a composite that its owner may shrink later; and a range that continues the
// tail piece's range of the same item lengthens that piece. The same statuses, and
// STATUS_FF_END_OF_DATA for a range past the end of a composite `item`; on failure the composite is
// as it was.
NTSTATUS ff_data_comp_push_range(FFDataItem* composite, FFDataItem* item, ULONG64 offset, ULONG64 length);

// Drops the leading pieces, whole ones only, while each fits into what is left of `size`;
// *dropped (optional) receives the bytes dropped. STATUS_INVALID_PARAMETER when `composite` is not a
// composite item.
NTSTATUS ff_data_comp_shrink_front(FFDataItem* composite, ULONG64 size, ULONG64* dropped);

// ---- What every handler uses

// Copies `size` bytes from `offset` on into `destination`, or only checks that they exist when it
// is null. The destination is zeroed first, so on failure it holds the bytes read so far followed
// by zeros. STATUS_FF_END_OF_DATA when the item ends first (a piece of length 0),
// STATUS_NOT_SUPPORTED for an item without a piece operation, else the first failure of the item's
// operations. *next_offset (optional) receives offset + size once every byte was read.
NTSTATUS ff_data_read(FFDataItem* item, ULONG64 offset, PVOID destination, ULONG64 size, ULONG64* next_offset);

// Overwrites `size` bytes of the item from `offset` on with the source, or with zeros when it is
// null. The same statuses as ff_data_read; the bytes before a failure stay written. The flags are
// not consulted.
NTSTATUS ff_data_write(FFDataItem* item, ULONG64 offset, const VOID* source, ULONG64 size);

// The first of the positions offset, offset + step, offset + 2·step, ... at which `pattern` matches
// with the whole match inside [offset, offset + range); a range that reaches past 2^64 means "to
// the end of the item". An empty pattern matches at `offset`. STATUS_NOT_FOUND when the range is 0
// or exhausted, STATUS_INVALID_PARAMETER for a step of 0 or without `position`; a compared byte
// past the end of the item gives STATUS_FF_END_OF_DATA, and a failure of the item's operations is
// returned.
NTSTATUS ff_data_find(FFDataItem* item, ULONG64 offset, ULONG64 range, const VOID* pattern, ULONG64 pattern_length,
                      ULONG64 step, ULONG64* position);
