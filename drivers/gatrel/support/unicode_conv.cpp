// OEM text to UTF-16: the system's conversion where it may run, the module's table above it.

#include "support/unicode_conv.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "common/string_buffers.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// Only bytes 0x80 to 0xFF need the table, because lower bytes map to the same code unit.
constexpr ULONG kUpperHalfBytes = 128;

// Entry i: the character of OEM byte 0x80 + i.
WCHAR upper_half_table[kUpperHalfBytes];

// No conversion of a longer text fits a UNICODE_STRING: every character takes two bytes there and
// at most two bytes here.
constexpr SIZE_T kLongestText = 0xFFFF;

NTSTATUS convert_with_table(PCCH text, SIZE_T length, UNICODE_STRING* converted) {
  // This takes two bytes a character, plus room for one more character.
  NTSTATUS status = ustr_init_alloc_n(converted, static_cast<ULONG>(length) * sizeof(WCHAR) + sizeof(WCHAR));
  if (!NT_SUCCESS(status)) return status;
  for (SIZE_T i = 0; i < length; ++i) {
    const auto byte = static_cast<UCHAR>(text[i]);
    // Below 0x80 each byte maps straight to its code unit, for example 'A' to u'A'.
    converted->Buffer[i] = byte < 0x80 ? WCHAR{byte} : upper_half_table[byte - 0x80];
  }
  // The extra character is not counted in Length.
  converted->Length = static_cast<USHORT>(length * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS convert_with_system(PCCH text, SIZE_T length, UNICODE_STRING* converted) {
  const OEM_STRING oem = {static_cast<USHORT>(length), static_cast<USHORT>(length), const_cast<PCHAR>(text)};
  // The system's measure is used, because on a multibyte page two bytes may make one character.
  const ULONG size = RtlxOemStringToUnicodeSize(&oem);
  NTSTATUS status = ustr_init_alloc_n(converted, size + sizeof(WCHAR));
  if (!NT_SUCCESS(status)) return status;
  ULONG written = 0;
  status = RtlOemToUnicodeN(converted->Buffer, size, &written, text, static_cast<ULONG>(length));
  if (!NT_SUCCESS(status)) {
    // The buffer is freed here, so a failed conversion takes no memory.
    ustr_free(converted);
    return status;
  }
  // Length is the number of bytes the system wrote, not twice the text's length.
  converted->Length = static_cast<USHORT>(written);
  return STATUS_SUCCESS;
}

}  // namespace

GVI_MODULE("Initialize_UnicodeConv", nullptr, Initialize_UnicodeConv, "Cleanup_UnicodeConv", Cleanup_UnicodeConv);

NTSTATUS Initialize_UnicodeConv() {
  // Every entry starts as '?', and an entry the system does not fill keeps it.
  for (WCHAR& unit : upper_half_table) unit = u'?';
  // On a multibyte OEM page, single bytes cannot be mapped on their own, so the table stays all
  // '?'.
  if (*NlsMbOemCodePageTag) return STATUS_SUCCESS;
  CHAR upper_half[kUpperHalfBytes];
  for (ULONG i = 0; i < kUpperHalfBytes; ++i) upper_half[i] = static_cast<CHAR>(0x80 + i);
  WCHAR units[kUpperHalfBytes];
  ULONG written = 0;
  NTSTATUS status = RtlOemToUnicodeN(units, sizeof units, &written, upper_half, sizeof upper_half);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("RtlOemToUnicodeN", status);
    LOG_FAILED("Initialize_UnicodeConv", status);
    // A failure is logged but does not stop the module. The table then stays all '?'.
    return STATUS_SUCCESS;
  }
  // This copies only the bytes the system wrote.
  RtlCopyMemory(upper_half_table, units, written);
  return STATUS_SUCCESS;
}

VOID Cleanup_UnicodeConv() {}

// The result goes into *converted only on success, so a failure leaves the caller's string as it
// was.
NTSTATUS conv_oem_to_ustr_n(PCCH text, SIZE_T length, UNICODE_STRING* converted) {
  if (converted == nullptr || (text == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  // This refuses before any cast to 32 or 16 bits could wrap the length.
  if (length > kLongestText) return STATUS_NAME_TOO_LONG;
  UNICODE_STRING result;
  // Above APC_LEVEL the table is used: it keeps the code page from start-up, and the system is not
  // called.
  const NTSTATUS status = KeGetCurrentIrql() > APC_LEVEL ? convert_with_table(text, length, &result)
                                                         : convert_with_system(text, length, &result);
  if (!NT_SUCCESS(status)) return status;
  *converted = result;
  return STATUS_SUCCESS;
}
