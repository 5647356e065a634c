// The records' name buffers and how a name changes. A buffer is a block of the string allocator
// whose header links the buffer it replaced, so that a name can grow while holders of the record
// still read the old buffer without a lock: nothing is freed before the record is.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "adapter_connections_internal.h"
#include "common/memory.h"
#include "common/string_buffers.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

struct NameBufferHeader {
  NameBufferHeader* replaced;  // the buffer this one took the place of, or null
};

NameBufferHeader* header_of(PWCH text) {
  return text != nullptr ? reinterpret_cast<NameBufferHeader*>(text) - 1 : nullptr;
}

PWCH text_of(NameBufferHeader* header) { return reinterpret_cast<PWCH>(header + 1); }

// A buffer of `size` bytes (zero-filled, as every block of the string allocator) following
// `replaced`.
NTSTATUS new_buffer(USHORT size, NameBufferHeader* replaced, PWCH* text) {
  PVOID block = nullptr;
  const NTSTATUS status = mem_alloc_n(&gUnicodeStringAlloc, sizeof(NameBufferHeader) + size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* header = static_cast<NameBufferHeader*>(block);
  header->replaced = replaced;
  *text = text_of(header);
  return STATUS_SUCCESS;
}

// Whole characters only: an odd last byte is no character.
USHORT whole_characters(USHORT length) { return static_cast<USHORT>(length & ~1u); }

// Buffer and MaximumLength before Length: a reader that reads Length first never takes a longer
// text than the buffer it then reads holds.
VOID store_string(PUNICODE_STRING to, const UNICODE_STRING& from) {
  WritePointerNoFence(reinterpret_cast<PVOID volatile*>(&to->Buffer), from.Buffer);
  WriteNoFence16(reinterpret_cast<SHORT volatile*>(&to->MaximumLength), static_cast<SHORT>(from.MaximumLength));
  WriteRelease16(reinterpret_cast<SHORT volatile*>(&to->Length), static_cast<SHORT>(from.Length));
}

}  // namespace

NTSTATUS adapter_name_alloc(PUNICODE_STRING name, USHORT size) {
  *name = UNICODE_STRING{};
  if (size > kAdapterNameBufferMaxBytes) return STATUS_NAME_TOO_LONG;
  PWCH text = nullptr;
  const NTSTATUS status = new_buffer(size, nullptr, &text);
  if (!NT_SUCCESS(status)) return status;
  *name = UNICODE_STRING{0, size, text};
  return STATUS_SUCCESS;
}

NTSTATUS adapter_name_dup(PCUNICODE_STRING source, PUNICODE_STRING name) {
  const USHORT length = whole_characters(source->Length);
  if (length > kAdapterNameMaxBytes) {
    *name = UNICODE_STRING{};
    return STATUS_NAME_TOO_LONG;
  }
  const NTSTATUS status = adapter_name_alloc(name, static_cast<USHORT>(length + sizeof(WCHAR)));
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(name->Buffer, source->Buffer, length);
  name->Length = length;
  return STATUS_SUCCESS;
}

VOID adapter_name_free(PUNICODE_STRING name) {
  for (NameBufferHeader* header = header_of(name->Buffer); header != nullptr;) {
    NameBufferHeader* replaced = header->replaced;
    mem_free_n(&gUnicodeStringAlloc, header);
    header = replaced;
  }
  *name = UNICODE_STRING{};
}

NTSTATUS UpdateAdapterConnection_US_Field(PUNICODE_STRING target, PCUNICODE_STRING source) {
  if (target == source) return STATUS_SUCCESS;
  const USHORT length = whole_characters(source->Length);
  if (target->Length == length && RtlEqualMemory(target->Buffer, source->Buffer, length)) return STATUS_SUCCESS;
  if (length > kAdapterNameMaxBytes) return STATUS_NAME_TOO_LONG;
  const ULONG needed = length + sizeof(WCHAR);

  if (target->MaximumLength >= needed) {
    RtlMoveMemory(target->Buffer, source->Buffer, length);
    target->Buffer[length / sizeof(WCHAR)] = u'\0';
    WriteRelease16(reinterpret_cast<SHORT volatile*>(&target->Length), static_cast<SHORT>(length));
    return STATUS_SUCCESS;
  }

  // Room for half as much again, so that a name growing by a little does not reallocate each time.
  ULONG size = needed + needed / 2;
  if (size > kAdapterNameBufferMaxBytes) size = kAdapterNameBufferMaxBytes;
  PWCH text = nullptr;
  const NTSTATUS status = new_buffer(static_cast<USHORT>(size), header_of(target->Buffer), &text);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(text, source->Buffer, length);  // the terminating zero is there already
  UNICODE_STRING grown = {length, static_cast<USHORT>(size), text};
  // The replaced buffer now hangs off the new one, for the record's destructor to free.
  SwapUnicodeStrings(target, &grown);
  return STATUS_SUCCESS;
}

extern "C" VOID SwapUnicodeStrings(PUNICODE_STRING first, PUNICODE_STRING second) {
  if (first == second) return;
  const UNICODE_STRING was_first = *first;
  store_string(first, *second);
  store_string(second, was_first);
}
