// Stream data items: the routines every handler reads, writes and searches them with, walking the
// item's contiguous pieces and giving each back as soon as it is done with it; and the reference
// operations the component's items share.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "trafficflt/ff_data.h"

#include <cstring>

#include "common/objects.h"
#include "km/status.h"
#include "trafficflt_internal.h"

namespace {

VOID give_back(const FFPieceRelease& release) {
  if (release.routine != nullptr) release.routine(release.context);
}

// Hands `visit(bytes, count, done)` the item's bytes [offset, offset + size) piece by piece, until
// it answers false.
template <typename Visit>
NTSTATUS walk_pieces(FFDataItem* item, ULONG64 offset, ULONG64 size, Visit visit) {
  for (ULONG64 done = 0; done < size;) {
    if (item->ops->piece_at == nullptr) return STATUS_NOT_SUPPORTED;
    PUCHAR data = nullptr;
    ULONG64 length = 0;
    FFPieceRelease release = {};
    NTSTATUS status = item->ops->piece_at(item, offset + done, &data, &length, &release);
    if (!NT_SUCCESS(status)) return status;
    if (length == 0) {
      give_back(release);
      return STATUS_FF_END_OF_DATA;
    }
    const ULONG64 count = length < size - done ? length : size - done;
    const bool more = visit(data, count, done);
    done += count;
    give_back(release);
    if (!more) break;
  }
  return STATUS_SUCCESS;
}

// The piece a search holds while its candidates lie in it.
struct HeldPiece {
  ULONG64 start = 0;
  PUCHAR data = nullptr;
  ULONG64 length = 0;
  FFPieceRelease release = {};

  bool holds(ULONG64 offset) const { return data != nullptr && offset >= start && offset - start < length; }
  NTSTATUS take(FFDataItem* item, ULONG64 offset) {
    drop();
    NTSTATUS status = item->ops->piece_at(item, offset, &data, &length, &release);
    if (NT_SUCCESS(status) && length == 0) status = STATUS_FF_END_OF_DATA;
    if (!NT_SUCCESS(status)) {
      drop();
      return status;
    }
    start = offset;
    return STATUS_SUCCESS;
  }
  VOID drop() {
    give_back(release);
    release = {};
    data = nullptr;
    length = 0;
  }
};

// Whether the pattern lies at `position`, whose first bytes `held` holds: compared as far as they
// agree, fetching the pieces after the held one only while they do. A match goes on STATUS_SUCCESS,
// a mismatch on STATUS_NOT_FOUND.
NTSTATUS matches_at(FFDataItem* item, const HeldPiece& held, ULONG64 position, const UCHAR* pattern,
                    ULONG64 pattern_length) {
  const ULONG64 in_held = held.length - (position - held.start);
  const ULONG64 first = in_held < pattern_length ? in_held : pattern_length;
  if (std::memcmp(held.data + (position - held.start), pattern, first) != 0) return STATUS_NOT_FOUND;
  bool same = true;
  NTSTATUS status =
      walk_pieces(item, position + first, pattern_length - first, [&](PUCHAR data, ULONG64 count, ULONG64 done) {
        same = std::memcmp(data, pattern + first + done, count) == 0;
        return same;  // a mismatch fetches nothing further
      });
  if (!NT_SUCCESS(status)) return status;
  return same ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

}  // namespace

NTSTATUS ff_item_create(const ObjClass* object_class, SIZE_T body_size, const FFDataItemOps* ops, FFDataItem** item) {
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  *item = nullptr;
  PVOID body;
  NTSTATUS status = obj_create(object_class, &body);
  if (!NT_SUCCESS(status)) return status;
  std::memset(body, 0, body_size);
  *item = static_cast<FFDataItem*>(body);
  (*item)->ops = ops;
  return STATUS_SUCCESS;
}

LONG ff_item_release(FFDataItem* item) { return obj_release(item); }

NTSTATUS ff_item_add_ref(FFDataItem* item) {
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  obj_addref(item);
  return STATUS_SUCCESS;
}

NTSTATUS ff_item_share(FFDataItem* item, PVOID, FFDataItem** shared) {
  obj_addref(item);
  *shared = item;
  return STATUS_SUCCESS;
}

NTSTATUS ff_data_read(FFDataItem* item, ULONG64 offset, PVOID destination, ULONG64 size, ULONG64* next_offset) {
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  auto* bytes = static_cast<PUCHAR>(destination);
  if (bytes != nullptr) std::memset(bytes, 0, size);
  NTSTATUS status = walk_pieces(item, offset, size, [&](PUCHAR data, ULONG64 count, ULONG64 done) {
    if (bytes != nullptr) std::memcpy(bytes + done, data, count);
    return true;
  });
  if (NT_SUCCESS(status) && next_offset != nullptr) *next_offset = offset + size;
  return status;
}

NTSTATUS ff_data_write(FFDataItem* item, ULONG64 offset, const VOID* source, ULONG64 size) {
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* bytes = static_cast<const UCHAR*>(source);
  return walk_pieces(item, offset, size, [&](PUCHAR data, ULONG64 count, ULONG64 done) {
    if (bytes != nullptr) {
      std::memcpy(data, bytes + done, count);
    } else {
      std::memset(data, 0, count);
    }
    return true;
  });
}

NTSTATUS ff_data_find(FFDataItem* item, ULONG64 offset, ULONG64 range, const VOID* pattern, ULONG64 pattern_length,
                      ULONG64 step, ULONG64* position) {
  // A step of 0 would try the same position for ever.
  if (item == nullptr || position == nullptr || step == 0 || (pattern == nullptr && pattern_length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (range == 0) return STATUS_NOT_FOUND;
  if (pattern_length == 0) {
    *position = offset;
    return STATUS_SUCCESS;
  }
  if (item->ops->piece_at == nullptr) return STATUS_NOT_SUPPORTED;
  // A range past the end of the 64-bit space reaches the end of the item, which comes first.
  const ULONG64 end = range > ~offset ? ~ULONG64{0} : offset + range;
  const auto* wanted = static_cast<const UCHAR*>(pattern);

  HeldPiece held;
  NTSTATUS status = STATUS_NOT_FOUND;
  ULONG64 candidate = offset;
  while (pattern_length <= end - candidate) {
    if (!held.holds(candidate)) {
      status = held.take(item, candidate);
      if (!NT_SUCCESS(status)) break;
    }
    if (step == 1) {
      // Every position of the held piece is a candidate: skip to the next one that starts right.
      const ULONG64 last = end - pattern_length;
      const ULONG64 in_held = held.length - (candidate - held.start);
      const ULONG64 span = last - candidate < in_held ? last - candidate + 1 : in_held;
      const PUCHAR from = held.data + (candidate - held.start);
      const auto* hit = static_cast<const UCHAR*>(std::memchr(from, wanted[0], span));
      if (hit == nullptr) {
        status = STATUS_NOT_FOUND;
        candidate += span;
        continue;
      }
      candidate += static_cast<ULONG64>(hit - from);
    }
    status = matches_at(item, held, candidate, wanted, pattern_length);
    if (status != STATUS_NOT_FOUND) break;
    if (step > end - candidate) break;
    candidate += step;
  }
  held.drop();
  if (status == STATUS_SUCCESS) *position = candidate;
  return status;
}
