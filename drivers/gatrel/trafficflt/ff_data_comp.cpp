// The composite item: a "trdC" object over a singly linked list of "trdc" pieces, each a range of
// another item holding one reference on it. It hands out its pieces' items' own pieces, clipped to
// the range, with their release records, finding them from the piece the last look-up found when
// the offset lies at or after it. Its flags are the AND of its pieces' flags, computed when asked
// and cached until a shrink.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/memory.h"
#include "common/objects.h"
#include "km/status.h"
#include "trafficflt/ff_data.h"
#include "trafficflt_internal.h"

namespace {

FixedAlloc comp_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(FFDataComp), km::pool_tag("trdC"), 0};
FixedAlloc piece_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(FFDataCompPiece), km::pool_tag("trdc"), 0};

VOID destroy_piece(PVOID body) {
  auto* piece = static_cast<FFDataCompPiece*>(body);
  piece->item->ops->release(piece->item);
  piece->item = nullptr;
}

const ObjClass piece_class = {kObjClassSignature, nullptr, destroy_piece, obj_free_fixed, &piece_blocks, nullptr};

VOID destroy_comp(PVOID body) { ff_release_list(static_cast<FFDataComp*>(body)->first); }

const ObjClass comp_class = {kObjClassSignature, nullptr, destroy_comp, obj_free_fixed, &comp_blocks, nullptr};

FFDataComp* as_comp(FFDataItem* item) { return reinterpret_cast<FFDataComp*>(item); }

// An item without a flags operation counts as having none of them.
ULONG flags_of(FFDataItem* item) { return item->ops->flags != nullptr ? item->ops->flags(item) : 0; }

ULONG64 comp_size(FFDataItem* item) { return as_comp(item)->size; }

ULONG comp_flags(FFDataItem* item) {
  FFDataComp* comp = as_comp(item);
  if (comp->cached_flags == kFFDataFlagsStale) {
    ULONG flags = kFFDataAllFlags;
    for (FFDataCompPiece* piece = comp->first; piece != nullptr; piece = piece->next) flags &= flags_of(piece->item);
    comp->cached_flags = flags;
  }
  return comp->cached_flags;
}

// The piece that holds *offset, which becomes the offset within that piece; null past the last
// piece. The walk starts at the cursor when the offset lies at or after it, else at the head, and
// leaves the cursor on the piece found.
FFDataCompPiece* comp_seek(FFDataComp* comp, ULONG64* offset) {
  const ULONG64 wanted = *offset;
  FFDataCompPiece* piece = comp->first;
  ULONG64 start = 0;
  if (comp->cursor != nullptr && comp->cursor_start <= wanted) {
    piece = comp->cursor;
    start = comp->cursor_start;
  }
  for (; piece != nullptr; piece = piece->next) {
    const ULONG64 length = piece->length;
    if (wanted - start < length) {
      comp->cursor = piece;
      comp->cursor_start = start;
      *offset = wanted - start;
      return piece;
    }
    start += length;
  }
  return nullptr;
}

// After pieces left the list or shrank: what was derived from it is worked out again.
VOID comp_list_changed(FFDataComp* comp) {
  comp->cached_flags = kFFDataFlagsStale;
  comp->cursor = nullptr;
}

NTSTATUS comp_piece_at(FFDataItem* item, ULONG64 offset, PUCHAR* data, ULONG64* length, FFPieceRelease* release) {
  FFDataCompPiece* piece = comp_seek(as_comp(item), &offset);
  if (piece == nullptr) return STATUS_FF_END_OF_DATA;
  FFDataItem* source = piece->item;
  if (source->ops->piece_at == nullptr) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = source->ops->piece_at(source, piece->offset + offset, data, length, release);
  if (NT_SUCCESS(status) && *length > piece->length - offset) *length = piece->length - offset;
  return status;
}

const FFDataItemOps comp_ops = {ff_item_release, ff_item_add_ref, comp_size, comp_flags, comp_piece_at, ff_item_share};

}  // namespace

GVI_FIXED_ALLOC("trdC", comp_blocks);
GVI_FIXED_ALLOC("trdc", piece_blocks);

NTSTATUS ff_data_comp_create(FFDataItem** item) {
  NTSTATUS status = ff_item_create(&comp_class, sizeof(FFDataComp), &comp_ops, item);
  if (NT_SUCCESS(status)) as_comp(*item)->cached_flags = kFFDataAllFlags;
  return status;
}

NTSTATUS ff_data_comp_push_back(FFDataItem* composite, FFDataItem* item, ULONG64 offset, ULONG64 length) {
  if (composite == nullptr || composite->ops != &comp_ops || item == nullptr) return STATUS_INVALID_PARAMETER;
  if (item->ops->add_ref == nullptr) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = item->ops->add_ref(item);
  if (!NT_SUCCESS(status)) return status;
  PVOID body;
  status = obj_create(&piece_class, &body);
  if (!NT_SUCCESS(status)) {
    item->ops->release(item);
    return status;
  }
  auto* piece = static_cast<FFDataCompPiece*>(body);
  piece->offset = offset;
  piece->length = length;
  piece->item = item;  // the piece holds the reference taken above
  piece->next = nullptr;

  FFDataComp* comp = as_comp(composite);
  (comp->last != nullptr ? comp->last->next : comp->first) = piece;
  comp->last = piece;
  comp->size += length;
  if (comp->cached_flags != kFFDataFlagsStale) comp->cached_flags &= flags_of(item);
  return STATUS_SUCCESS;
}

NTSTATUS ff_data_comp_push_range(FFDataItem* composite, FFDataItem* item, ULONG64 offset, ULONG64 length) {
  if (composite == nullptr || composite->ops != &comp_ops || item == nullptr) return STATUS_INVALID_PARAMETER;
  FFDataComp* comp = as_comp(composite);
  FFDataCompPiece* last = comp->last;
  if (item->ops != &comp_ops) {
    if (last != nullptr && last->item == item && last->offset + last->length == offset) {
      last->length += length;
      comp->size += length;
      return STATUS_SUCCESS;
    }
    return ff_data_comp_push_back(composite, item, offset, length);
  }
  const ULONG64 last_length = last != nullptr ? last->length : 0;
  const ULONG64 size_before = comp->size;
  NTSTATUS status = STATUS_SUCCESS;
  FFDataCompPiece* piece = comp_seek(as_comp(item), &offset);
  for (; piece != nullptr && length > 0 && NT_SUCCESS(status); piece = piece->next) {
    if (offset >= piece->length) {
      offset -= piece->length;
      continue;
    }
    const ULONG64 take = piece->length - offset < length ? piece->length - offset : length;
    status = ff_data_comp_push_range(composite, piece->item, piece->offset + offset, take);
    offset = 0;
    length -= take;
  }
  if (NT_SUCCESS(status) && length > 0) status = STATUS_FF_END_OF_DATA;
  if (!NT_SUCCESS(status)) {
    // Gives back what this call appended.
    FFDataCompPiece*& appended = last != nullptr ? last->next : comp->first;
    ff_release_list(appended);
    if (last != nullptr) last->length = last_length;
    comp->last = last;
    comp->size = size_before;
    comp_list_changed(comp);
  }
  return status;
}

NTSTATUS ff_data_comp_shrink_front(FFDataItem* composite, ULONG64 size, ULONG64* dropped) {
  if (composite == nullptr || composite->ops != &comp_ops) return STATUS_INVALID_PARAMETER;
  FFDataComp* comp = as_comp(composite);
  ULONG64 taken = 0;
  while (comp->first != nullptr && comp->first->length <= size - taken) {
    FFDataCompPiece* piece = comp->first;
    comp->first = piece->next;
    taken += piece->length;
    obj_release(piece);
  }
  if (comp->first == nullptr) comp->last = nullptr;
  comp->size -= taken;
  comp_list_changed(comp);
  if (dropped != nullptr) *dropped = taken;
  return STATUS_SUCCESS;
}
