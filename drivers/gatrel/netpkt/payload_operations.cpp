// The payload operations every part of the pipeline uses on any packet object, through its table.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/log.h"
#include "km/status.h"
#include "netpkt/payload.h"

namespace {

// Runs payload operations on any packet through its ExternalPacketOps table: borrowing or copying
// runs, making a range contiguous, resizing, writing, moving, inserting, deleting and replacing
// bytes. Where the table lacks an operation, it is built from others: insertion grows the size and
// then moves the tail up, and deletion moves the tail down and then shrinks. Writes and moves
// first ask for every destination run for writing, so a refusal comes before any byte changes.
// When a move is refused with STATUS_ACCESS_DENIED, the payload is coalesced by a resize of zero
// and the move is tried once more.
const ExternalPacketOps* ops_of(PVOID packet) { return ExternalPacketOpsOf(packet); }

// The run at `offset` for reading or writing.
NTSTATUS run_at(PVOID packet, ULONG flags, ULONG64 offset, PUCHAR* data, ULONG64* length) {
  // `length` receives the bytes available from `offset` to the end of that run.
  return ops_of(packet)->GetPayloadBlock(packet, flags, offset, data, length);
}

// The run of the payload that holds the byte before `end`, found from `from` on: where it starts
// (not before `from`) and its bytes there.
NTSTATUS run_ending_at(PVOID packet, ULONG64 from, ULONG64 end, ULONG64* start, PUCHAR* data) {
  // Each pass starts at the beginning of a run. Example: runs 0..99 and 100..149, from=0, end=120:
  // 120-0 > 100, so position becomes 100; then 20 <= 50, so start=100.
  for (ULONG64 position = from; position < end;) {
    PUCHAR run = nullptr;
    ULONG64 length = 0;
    NTSTATUS status = run_at(packet, kPacketBlockRead, position, &run, &length);
    if (!NT_SUCCESS(status)) return status;
    // A zero-length run would never advance position and would loop forever.
    if (length == 0) return STATUS_UNSUCCESSFUL;
    if (end - position <= length) {
      *start = position;
      *data = run;
      return STATUS_SUCCESS;
    }
    position += length;
  }
  // Reached only when from >= end, so there is no byte before `end` to find.
  return STATUS_INVALID_PARAMETER;
}

// One pass of the move, front to back when the destination lies before the source, else back to
// front, so overlapping bytes are read before they are overwritten. Every destination run is asked
// for writing first: STATUS_ACCESS_DENIED (or another refusal) before any byte moved.
NTSTATUS move_runs(PVOID packet, ULONG64 source, ULONG64 length, ULONG64 destination) {
  // The checking pass keeps only each run's length, which advances `done`; the pointers are
  // fetched again when copying.
  PUCHAR data = nullptr;
  ULONG64 run = 0;
  for (ULONG64 done = 0; done < length; done += run) {
    NTSTATUS status = run_at(packet, kPacketBlockWrite, destination + done, &data, &run);
    if (!NT_SUCCESS(status)) return status;
  }
  // Forward copy: with the destination at or before the source, each source byte is read before a
  // later step can overwrite it.
  if (destination <= source) {
    for (ULONG64 done = 0; done < length;) {
      PUCHAR from = nullptr;
      PUCHAR to = nullptr;
      ULONG64 from_run = 0;
      ULONG64 to_run = 0;
      NTSTATUS status = run_at(packet, kPacketBlockRead, source + done, &from, &from_run);
      if (NT_SUCCESS(status)) status = run_at(packet, kPacketBlockWrite, destination + done, &to, &to_run);
      if (!NT_SUCCESS(status)) return status;
      // The step is the smallest of the bytes left, the source run and the destination run, so
      // each memmove stays inside both runs.
      ULONG64 step = length - done;
      if (from_run < step) step = from_run;
      if (to_run < step) step = to_run;
      std::memmove(to, from, step);
      done += step;
    }
    return STATUS_SUCCESS;
  }
  // `left` counts the bytes still to move from the front of the range; each pass moves the tail of
  // what remains.
  for (ULONG64 left = length; left != 0;) {
    ULONG64 from_start = 0;
    ULONG64 to_start = 0;
    PUCHAR from = nullptr;
    PUCHAR to = nullptr;
    NTSTATUS status = run_ending_at(packet, source, source + left, &from_start, &from);
    if (NT_SUCCESS(status)) status = run_ending_at(packet, destination, destination + left, &to_start, &to);
    if (!NT_SUCCESS(status)) return status;
    // Example: source=10, destination=30, left=50, source run starts at 40, destination run at 70:
    // from_step=20, to_step=10, step=10, so bytes 50..59 go to 70..79.
    const ULONG64 from_step = source + left - from_start;
    const ULONG64 to_step = destination + left - to_start;
    const ULONG64 step = from_step < to_step ? from_step : to_step;
    std::memmove(to + (to_step - step), from + (from_step - step), step);
    left -= step;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Gives `length` bytes at `offset` either in place (in_place=1, available is the whole run,
// possibly more than length) or copied into the caller's buffer (in_place=0, available=length).
// Both table entries are required even when the in-place path alone would serve.
NTSTATUS PayloadBlockAccessEx(PVOID packet, ULONG64 offset, ULONG64 length, ULONG access_flags, PVOID buffer,
                              ULONG64 buffer_size, PUCHAR* data, ULONG64* available, UCHAR* in_place) {
  if (packet == nullptr || data == nullptr || available == nullptr || in_place == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const ExternalPacketOps* ops = ops_of(packet);
  if (ops->GetPayloadBlock == nullptr || ops->CopyPayload == nullptr) return STATUS_NOT_IMPLEMENTED;
  PUCHAR run = nullptr;
  ULONG64 run_length = 0;
  NTSTATUS status = ops->GetPayloadBlock(packet, access_flags, offset, &run, &run_length);
  if (NT_SUCCESS(status) && run_length >= length) {
    *data = run;
    *available = run_length;
    *in_place = 1;
    return STATUS_SUCCESS;
  }
  // A read-only block asked for writing counts as not contiguous.
  if (!NT_SUCCESS(status) && status != STATUS_ACCESS_DENIED) return status;
  // Reached with a run shorter than `length` or a write refused with STATUS_ACCESS_DENIED; the
  // buffer must hold all `length` bytes.
  if (buffer == nullptr || buffer_size < length) return STATUS_BUFFER_TOO_SMALL;
  status = ops->CopyPayload(packet, offset, length, buffer);
  if (!NT_SUCCESS(status)) return status;
  *data = static_cast<PUCHAR>(buffer);
  *available = length;
  *in_place = 0;
  return STATUS_SUCCESS;
}

// Gives a read pointer to `length` contiguous bytes at `offset`, merging runs with MakeContinuous
// when the first run is too short; `contiguous` receives the whole run length.
NTSTATUS ExternalPacketGetContinuousPayload(PVOID packet, ULONG64 offset, ULONG64 length, PUCHAR* data,
                                            ULONG64* contiguous) {
  if (packet == nullptr || data == nullptr) return STATUS_INVALID_PARAMETER;
  const ExternalPacketOps* ops = ops_of(packet);
  if (ops->GetPayloadBlock == nullptr) return STATUS_NOT_IMPLEMENTED;
  *data = nullptr;
  // A range outside the payload is not an error: the call succeeds with *data null, so callers
  // must check the pointer.
  if (!NetPktRangeWithin(offset, length, ops->GetPayloadSize(packet))) return STATUS_SUCCESS;
  PUCHAR run = nullptr;
  ULONG64 run_length = 0;
  NTSTATUS status = ops->GetPayloadBlock(packet, kPacketBlockRead, offset, &run, &run_length);
  if (!NT_SUCCESS(status)) return status;
  if (run_length < length) {
    if (ops->MakeContinuous == nullptr) return STATUS_NOT_IMPLEMENTED;
    status = ops->MakeContinuous(packet, offset, length, FALSE, 0, 0);
    // The run is fetched again after merging, since the earlier pointer and length describe the
    // run as it was before.
    if (NT_SUCCESS(status)) status = ops->GetPayloadBlock(packet, kPacketBlockRead, offset, &run, &run_length);
    if (!NT_SUCCESS(status)) return status;
    if (run_length < length) {
      LOG_ERR("Fail");
      return STATUS_UNSUCCESSFUL;
    }
  }
  *data = run;
  if (contiguous != nullptr) *contiguous = run_length;
  return STATUS_SUCCESS;
}

// Applies a signed size change and reports the size before it in `old_size`, even when the change
// is then refused. The payload is first coalesced into one block, with `magnitude` spare bytes
// asked for when growing; a change of zero only coalesces.
NTSTATUS ExternalPacketSetNewPayloadSize(PVOID packet, LONG64 change, ULONG64* old_size) {
  if (packet == nullptr) return STATUS_INVALID_PARAMETER;
  const ExternalPacketOps* ops = ops_of(packet);
  const ULONG64 size = ops->GetPayloadSize(packet);
  if (old_size != nullptr) *old_size = size;
  // Negation is done in unsigned arithmetic, so even the most negative LONG64 yields its magnitude
  // without overflow; change=-5 gives 5.
  const ULONG64 magnitude = change < 0 ? 0 - static_cast<ULONG64>(change) : static_cast<ULONG64>(change);
  if (change < 0 && magnitude > size) return STATUS_INVALID_PARAMETER;
  // Growth must keep size + magnitude within ULONG64.
  if (change > 0 && magnitude > ~ULONG64{0} - size) return STATUS_INVALID_PARAMETER;
  if (ops->MakeContinuous != nullptr && size != 0) {
    NTSTATUS status = ops->MakeContinuous(packet, 0, size, TRUE, 0, change > 0 ? magnitude : 0);
    // A table that cannot coalesce (STATUS_NOT_IMPLEMENTED) still gets resized.
    if (!NT_SUCCESS(status) && status != STATUS_NOT_IMPLEMENTED) return status;
  }
  if (change == 0) return STATUS_SUCCESS;
  if (ops->SetPayloadSize == nullptr) return STATUS_NOT_IMPLEMENTED;
  const ULONG64 new_size = change < 0 ? size - magnitude : size + magnitude;
  NTSTATUS status = ops->SetPayloadSize(packet, new_size);
  // Shrinking, a failed resize or no MakeContinuous ends here with the resize's own status.
  if (!NT_SUCCESS(status) || change < 0 || ops->MakeContinuous == nullptr) return status;
  // A block that held the payload already had no room asked for, so the growth may have gone into a
  // block of its own: made one again. When that cannot be, the growth is taken back.
  status = ops->MakeContinuous(packet, 0, new_size, TRUE, 0, 0);
  if (!NT_SUCCESS(status) && status != STATUS_NOT_IMPLEMENTED) {
    ops->SetPayloadSize(packet, size);
    return status;
  }
  return STATUS_SUCCESS;
}

// Overwrites bytes inside the payload without changing its size; the range must lie within the
// payload.
NTSTATUS ExternalPacketWritePayload(PVOID packet, ULONG64 offset, ULONG64 length, const VOID* source) {
  if (packet == nullptr || (source == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  const ExternalPacketOps* ops = ops_of(packet);
  if (ops->GetPayloadBlock == nullptr) return STATUS_NOT_IMPLEMENTED;
  if (!NetPktRangeWithin(offset, length, ops->GetPayloadSize(packet))) return STATUS_INVALID_PARAMETER;
  // Every run is asked for writing before the first byte is copied: a read-only one changes nothing.
  PUCHAR data = nullptr;
  ULONG64 run = 0;
  for (ULONG64 done = 0; done < length; done += run) {
    NTSTATUS status = ops->GetPayloadBlock(packet, kPacketBlockWrite, offset + done, &data, &run);
    if (!NT_SUCCESS(status)) return status;
  }
  const auto* bytes = static_cast<const UCHAR*>(source);
  for (ULONG64 done = 0; done < length; done += run) {
    NTSTATUS status = ops->GetPayloadBlock(packet, kPacketBlockWrite, offset + done, &data, &run);
    if (!NT_SUCCESS(status)) return status;
    // The last run may reach past the range; it is clipped so only the remaining bytes are copied.
    if (run > length - done) run = length - done;
    std::memcpy(data, bytes + done, run);
  }
  return STATUS_SUCCESS;
}

// Both ranges must lie within the payload and may overlap. Only STATUS_ACCESS_DENIED, which
// move_runs reports before moving anything, leads to coalescing and one retry; any other status is
// returned as is.
NTSTATUS ExternalPacketMovePayload(PVOID packet, ULONG64 source_offset, ULONG64 length, ULONG64 destination_offset) {
  if (packet == nullptr) return STATUS_INVALID_PARAMETER;
  const ExternalPacketOps* ops = ops_of(packet);
  if (ops->GetPayloadBlock == nullptr) return STATUS_NOT_IMPLEMENTED;
  const ULONG64 size = ops->GetPayloadSize(packet);
  if (!NetPktRangeWithin(destination_offset, length, size) || !NetPktRangeWithin(source_offset, length, size)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Checked after the range tests, so an empty move at a bad offset is still refused.
  if (length == 0 || source_offset == destination_offset) return STATUS_SUCCESS;
  NTSTATUS status = move_runs(packet, source_offset, length, destination_offset);
  if (status != STATUS_ACCESS_DENIED) return status;
  status = ExternalPacketSetNewPayloadSize(packet, 0, nullptr);
  return NT_SUCCESS(status) ? move_runs(packet, source_offset, length, destination_offset) : status;
}

// Opens `length` bytes at `offset`, shifting the tail up. The table's own InsertPayload is tried
// first; only STATUS_NOT_IMPLEMENTED leads to the fallback, whose gap is not cleared.
NTSTATUS ExternalPacketInsertPayload(PVOID packet, ULONG64 offset, ULONG64 length) {
  if (packet == nullptr) return STATUS_INVALID_PARAMETER;
  const ExternalPacketOps* ops = ops_of(packet);
  NTSTATUS status =
      ops->InsertPayload != nullptr ? ops->InsertPayload(packet, offset, length, nullptr) : STATUS_NOT_IMPLEMENTED;
  if (status != STATUS_NOT_IMPLEMENTED) return status;
  const ULONG64 size = ops->GetPayloadSize(packet);
  // offset == size is accepted and appends at the end.
  if (length == 0 || offset > size) return STATUS_INVALID_PARAMETER;
  // The length must fit a LONG64, since it is passed as a signed change.
  if (length > 0x7FFFFFFFFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  status = ExternalPacketSetNewPayloadSize(packet, static_cast<LONG64>(length), nullptr);
  if (!NT_SUCCESS(status)) return status;
  // Example: size 10, offset 4, length 3: the payload grows to 13 and 6 bytes move from 4 to 7,
  // leaving 4..6 with their old bytes.
  status = ExternalPacketMovePayload(packet, offset, size - offset, offset + length);
  // On a failed move the growth is undone; the result of that shrink is ignored.
  if (!NT_SUCCESS(status)) ExternalPacketSetNewPayloadSize(packet, -static_cast<LONG64>(length), nullptr);
  return status;
}

// Removes `length` bytes at `offset`, shifting the tail down. Example for the fallback: size 10,
// offset 2, length 3: 5 bytes move from 5 to 2 and the size becomes 7.
NTSTATUS ExternalPacketSafeDeleteData(PVOID packet, ULONG64 offset, ULONG64 length) {
  if (packet == nullptr) return STATUS_INVALID_PARAMETER;
  const ExternalPacketOps* ops = ops_of(packet);
  const ULONG64 size = ops->GetPayloadSize(packet);
  if (!NetPktRangeWithin(offset, length, size)) return STATUS_INVALID_PARAMETER;
  NTSTATUS status =
      ops->DeletePayload != nullptr ? ops->DeletePayload(packet, offset, length) : STATUS_NOT_IMPLEMENTED;
  if (status != STATUS_NOT_IMPLEMENTED) return status;
  if (ops->SetPayloadSize == nullptr) return STATUS_NOT_IMPLEMENTED;
  status = ExternalPacketSetNewPayloadSize(packet, 0, nullptr);
  if (NT_SUCCESS(status)) status = ExternalPacketMovePayload(packet, offset + length, size - offset - length, offset);
  if (NT_SUCCESS(status)) status = ops->SetPayloadSize(packet, size - length);
  return status;
}

// New bytes are inserted just after the old range and the old range is then deleted, so the new
// bytes start at `offset`. Their contents are not set here.
NTSTATUS ExternalPacketReplacePayload(PVOID packet, ULONG64 offset, ULONG64 old_length, ULONG64 new_length,
                                      PUCHAR* data) {
  if (packet == nullptr) return STATUS_INVALID_PARAMETER;
  if (data != nullptr) *data = nullptr;
  const ExternalPacketOps* ops = ops_of(packet);
  if (!NetPktRangeWithin(offset, old_length, ops->GetPayloadSize(packet))) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  if (new_length != 0) status = ExternalPacketInsertPayload(packet, offset + old_length, new_length);
  if (!NT_SUCCESS(status)) return status;
  if (old_length != 0) {
    status = ExternalPacketSafeDeleteData(packet, offset, old_length);
    if (!NT_SUCCESS(status)) {
      // Undoes the insertion, which now sits right after the still-present old range; the result
      // is ignored.
      if (new_length != 0) ExternalPacketSafeDeleteData(packet, offset + old_length, new_length);
      return status;
    }
  }
  if (new_length == 0 || data == nullptr) return STATUS_SUCCESS;
  ULONG64 run = 0;
  // The run length is thrown away, so the caller gets only a write pointer at `offset`, and that
  // run may be shorter than new_length.
  return ExternalPacketGetPayloadBlock(packet, kPacketBlockWrite, offset, data, &run);
}
