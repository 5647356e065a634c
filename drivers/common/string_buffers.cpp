// Buffers of counted strings, from the string owners "tUSn" and "tASn". Kernel mode, up to
// DISPATCH_LEVEL.

#include "common/string_buffers.h"

#include "km/rtl.h"
#include "km/status.h"

// Zero-filled (flag 1) and served from the size classes (flag 2): most strings are short.
const VarAlloc gUnicodeStringAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tUSn"), NormalPoolPriority,
                                      kVarAllocZero | kVarAllocSizeClasses};
const VarAlloc gAnsiStringAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tASn"), NormalPoolPriority,
                                   kVarAllocZero | kVarAllocSizeClasses};

namespace {

// The string a failed call leaves: safe to free, safe to read as empty.
template <typename CountedString>
NTSTATUS leave_empty(CountedString* string, NTSTATUS status) {
  string->Length = 0;
  string->MaximumLength = 0;
  string->Buffer = nullptr;
  return status;
}

}  // namespace

NTSTATUS ustr_init_alloc_n(UNICODE_STRING* string, SIZE_T size) {
  if (size > kUnicodeStringMaxBytes) return leave_empty(string, STATUS_NAME_TOO_LONG);
  PVOID buffer;
  NTSTATUS status = mem_alloc_n(&gUnicodeStringAlloc, size, &buffer);
  if (!NT_SUCCESS(status)) return leave_empty(string, status);
  string->Length = 0;
  string->MaximumLength = static_cast<USHORT>(size);
  string->Buffer = static_cast<PWCH>(buffer);
  return STATUS_SUCCESS;
}

VOID ustr_free(UNICODE_STRING* string) {
  if (string->Buffer != nullptr) mem_free_n(&gUnicodeStringAlloc, string->Buffer);
  leave_empty(string, STATUS_SUCCESS);
}

NTSTATUS ustr_dup(const UNICODE_STRING* source, UNICODE_STRING* target) {
  // Read before the target is written: the two may be one string.
  const USHORT length = source != nullptr ? static_cast<USHORT>(source->Length & ~1u) : 0;
  const WCHAR* characters = source != nullptr ? source->Buffer : nullptr;
  // The terminator must fit a MaximumLength too: 65534 bytes of text leave it no room.
  NTSTATUS status = ustr_init_alloc_n(target, SIZE_T{length} + sizeof(WCHAR));
  if (!NT_SUCCESS(status)) return status;
  if (length != 0) RtlCopyMemory(target->Buffer, characters, length);
  target->Buffer[length / sizeof(WCHAR)] = u'\0';
  target->Length = length;
  return STATUS_SUCCESS;
}

NTSTATUS astr_dup(const STRING* source, STRING* target) {
  const USHORT length = source != nullptr ? source->Length : 0;
  const CHAR* characters = source != nullptr ? source->Buffer : nullptr;
  if (length > kAnsiStringMaxLength) return leave_empty(target, STATUS_NAME_TOO_LONG);
  PVOID buffer;
  NTSTATUS status = mem_alloc_n(&gAnsiStringAlloc, SIZE_T{length} + 1, &buffer);
  if (!NT_SUCCESS(status)) return leave_empty(target, status);
  auto* text = static_cast<PCHAR>(buffer);
  if (length != 0) RtlCopyMemory(text, characters, length);
  text[length] = '\0';
  target->Length = length;
  target->MaximumLength = static_cast<USHORT>(length + 1);
  target->Buffer = text;
  return STATUS_SUCCESS;
}
