// The SMB1 string readers (see smb1_processing.h): OEM and UTF-16 strings of a message, each ending
// at its terminator, at the reader's maximum, or at the end of the data, whichever comes first.
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "smb1_processing.h"
#include "support/unicode_conv.h"

namespace {

// The bytes from `offset` that a reader may look at: the maximum, cut at the end of the item.
ULONG64 Smb1StringRange(FFDataItem* item, ULONG64 offset, ULONG64 maximum) {
  // The result is the smaller of `maximum` and the bytes left in the item after `offset`. For
  // example, size 100, offset 90 and maximum 64 give 10.
  const ULONG64 size = item->ops->size(item);
  // An offset at or past the end of the data leaves an empty range, so the reader yields an empty
  // string rather than failing.
  if (offset >= size) return 0;
  return maximum < size - offset ? maximum : size - offset;
}

// Where the string at `offset` ends: *length its text bytes, *next past its terminator (or past the
// text when there is none in the range).
NTSTATUS Smb1FindTerminator(FFDataItem* item, ULONG64 offset, ULONG64 maximum, ULONG64 unit, ULONG64* length,
                            ULONG64* next) {
  // Two zero bytes so one pattern serves both terminators: the search takes `unit` bytes of it,
  // one zero byte for OEM text and two for UTF-16.
  static const UCHAR kZeros[2] = {};
  const ULONG64 range = Smb1StringRange(item, offset, maximum);
  ULONG64 position = 0;
  // The position found is absolute in the item, which is why the text length is `position -
  // offset` and the next field starts one unit past it.
  const NTSTATUS status = ff_data_find(item, offset, range, kZeros, unit, unit, &position);
  if (NT_SUCCESS(status)) {
    *length = position - offset;
    *next = position + unit;
    return STATUS_SUCCESS;
  }
  // Only STATUS_NOT_FOUND means the range has no terminator; any other failure is passed up
  // unchanged.
  if (status != STATUS_NOT_FOUND) return status;
  *length = range - range % unit;
  *next = offset + *length;
  // Without a terminator the whole range is text, cut to whole units: range 7 with unit 2 gives
  // length 6 and next = offset + 6, and the odd trailing byte is left unread.
  return STATUS_SUCCESS;
}

}  // namespace

// On success `*text` is a zero-terminated copy from gAnsiStringAlloc that the caller frees with
// mem_free_n on that allocator; `*length` excludes the added zero, and `*next` lies past the wire
// terminator.
NTSTATUS Smb1_ParseStringOem(FFDataItem* item, ULONG64 offset, ULONG64 maximum, UCHAR** text, ULONG64* length,
                             ULONG64* next) {
  ULONG64 text_length = 0;
  ULONG64 after = 0;
  NTSTATUS status = Smb1FindTerminator(item, offset, maximum, 1, &text_length, &after);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_data_read(null-char)", status);
    return status;
  }
  // The limit is checked before allocating, so an oversized name costs no memory.
  if (text_length > kAnsiStringMaxLength) return STATUS_NAME_TOO_LONG;
  PVOID buffer = nullptr;
  // One byte more than the text, for the zero written after the read.
  status = mem_alloc_n(&gAnsiStringAlloc, text_length + 1, &buffer);
  if (!NT_SUCCESS(status)) return status;
  status = ff_data_read(item, offset, buffer, text_length, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_data_read(string)", status);
    // On a failed read the buffer is released and no output is written.
    mem_free_n(&gAnsiStringAlloc, buffer);
    return status;
  }
  static_cast<UCHAR*>(buffer)[text_length] = 0;
  *text = static_cast<UCHAR*>(buffer);
  *length = text_length;
  *next = after;
  return STATUS_SUCCESS;
}

// On success `*out` owns a buffer of text_length + 2 bytes, which the caller releases with
// ustr_free. Its Length counts only the text bytes read.
NTSTATUS Smb1_ParseStringUnicode(FFDataItem* item, ULONG64 offset, ULONG64 maximum, UNICODE_STRING* out,
                                 ULONG64* next) {
  ULONG64 text_length = 0;
  ULONG64 after = 0;
  NTSTATUS status = Smb1FindTerminator(item, offset, maximum, 2, &text_length, &after);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_data_search('\\0')", status);
    return status;
  }
  // Keeping the text two bytes under kUnicodeStringMaxBytes keeps the allocation of text_length +
  // 2 within that limit.
  if (text_length > kUnicodeStringMaxBytes - 2) return STATUS_NAME_TOO_LONG;
  UNICODE_STRING text = {};
  status = ustr_init_alloc_n(&text, text_length + 2);
  if (!NT_SUCCESS(status)) return status;
  status = ff_data_read(item, offset, text.Buffer, text_length, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ff_data_read(string)", status);
    ustr_free(&text);
    return status;
  }
  text.Length = static_cast<USHORT>(text_length);
  *out = text;
  *next = after;
  return STATUS_SUCCESS;
}

// Reads an OEM string and converts it to UTF-16. `*next` is set only when both steps succeed.
NTSTATUS Smb1_ParseOemStringToUnicode(FFDataItem* item, ULONG64 offset, ULONG64 maximum, UNICODE_STRING* out,
                                      ULONG64* next) {
  UCHAR* text = nullptr;
  ULONG64 length = 0;
  ULONG64 after = 0;
  NTSTATUS status = Smb1_ParseStringOem(item, offset, maximum, &text, &length, &after);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Smb1_ParseStringOem", status);
    return status;
  }
  status = conv_oem_to_ustr_n(reinterpret_cast<PCCH>(text), length, out);
  // The OEM copy is freed before the status is checked, so it is released on both the success and
  // the failure path.
  mem_free_n(&gAnsiStringAlloc, text);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("conv_oem_to_ustr_n", status);
    return status;
  }
  *next = after;
  return STATUS_SUCCESS;
}

// Chooses OEM or UTF-16 from `flags` and the header's Flags2. A UTF-16 string is first padded to
// even alignment against `align_base`. With kSmb1StringTerminated, the string must end in a zero
// unit.
NTSTATUS ParseAnyStringToUnicode(const Smb1MsgCtx* msg, ULONG64 offset, ULONG64 maximum, ULONG flags, UCHAR align_base,
                                 UNICODE_STRING* out, ULONG64* next) {
  // No string reaches past its message.
  const ULONG64 message_end = msg->Offset + msg->Length;
  // Zero room when the string starts at or past the message end. With Offset 4 and Length 60 the
  // end is 64, so offset 70 gives maximum 0 and an empty string.
  const ULONG64 room = offset < message_end ? message_end - offset : 0;
  if (maximum > room) maximum = room;
  // Flags2 is assembled little-endian from its two header bytes.
  const USHORT flags2 = static_cast<USHORT>(msg->Header[kSmb1HdrFlags2] | (msg->Header[kSmb1HdrFlags2 + 1] << 8));
  // OEM when the caller forces it with kSmb1StringOem, or when the message lacks the Unicode bit
  // in Flags2; otherwise UTF-16.
  const BOOLEAN oem = (flags & kSmb1StringOem) != 0 || (flags2 & kSmb1Flags2Unicode) == 0;
  ULONG64 start = offset;
  ULONG64 after = 0;
  UNICODE_STRING text = {};
  NTSTATUS status = STATUS_SUCCESS;
  if (oem) {
    status = Smb1_ParseOemStringToUnicode(msg->Item, offset, maximum, &text, &after);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb1_ParseOemStringToUnicode", status);
      return status;
    }
  } else {
    // Only the low bit counts: offset 0x25 with align_base 0x04 gives (0x21 & 1) = 1, so the text
    // starts at 0x26; offset 0x24 gives no pad.
    const ULONG64 pad = (offset ^ align_base) & 1;
    // This can only happen with maximum 0 and pad 1. Treating it as malformed keeps `maximum -
    // pad` below from wrapping.
    if (maximum < pad) {
      LOG_FAILED("string offset validating", STATUS_FF_MALFORMED_DATA);
      return STATUS_FF_MALFORMED_DATA;
    }
    // `start` is where the text actually begins. The termination check below measures from here,
    // not from `offset`.
    start = offset + pad;
    status = Smb1_ParseStringUnicode(msg->Item, start, maximum - pad, &text, &after);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("Smb1_ParseStringUnicode", status);
      return status;
    }
  }
  // A terminated string's last unit taken is its zero terminator; an unterminated one ends in text.
  if ((flags & kSmb1StringTerminated) != 0) {
    const ULONG64 unit = oem ? 1 : 2;
    UCHAR last[2] = {1, 1};
    // `last` starts nonzero, so when no unit was taken the check below fails rather than reading
    // stale zeros.
    if (after - start >= unit) status = ff_data_read(msg->Item, after - unit, last, unit, nullptr);
    // An empty string (after == start) fails too, because a terminated string must at least carry
    // its terminator. The converted text is freed before returning.
    if (!NT_SUCCESS(status) || after - start < unit || (last[0] | (oem ? 0 : last[1])) != 0) {
      ustr_free(&text);
      LOG_FAILED("string null-termination check", STATUS_FF_MALFORMED_DATA);
      return STATUS_FF_MALFORMED_DATA;
    }
  }
  *out = text;
  *next = after;
  return STATUS_SUCCESS;
}
