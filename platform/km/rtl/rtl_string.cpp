// Counted-string routines: initialisation, copy and append, comparison, case mapping, ANSI
// conversion and integer conversion. Any IRQL except where a routine allocates (paged pool).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "ansi_code_page.h"
#include "base/text.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// The longest counted text: an even byte count below 0xFFFF that leaves room for a terminator.
constexpr size_t kMaxUnicodeBytes = 0xFFFC;
// The longest ANSI text whose MaximumLength, with one byte for the terminator (0xFFFE + 1 =
// 0xFFFF), still fits in a USHORT.
constexpr size_t kMaxAnsiBytes = 0xFFFE;

// Only whole units are viewed. An odd Length of 7 bytes gives 3 units.
std::u16string_view units_of(const UNICODE_STRING& s) { return {s.Buffer, s.Length / sizeof(WCHAR)}; }

// Appends a text to a counted string that has room for it, terminating it when it still can.
NTSTATUS append_units(UNICODE_STRING& destination, std::u16string_view text) {
  // The append is all or nothing. If the units do not fit, neither the text nor Length changes.
  size_t bytes = text.size() * sizeof(WCHAR);
  if (destination.Length + bytes > destination.MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  if (bytes != 0) {
    // memmove rather than memcpy, so a source that overlaps the destination's buffer is still
    // copied correctly.
    std::memmove(destination.Buffer + destination.Length / sizeof(WCHAR), text.data(), bytes);
  }
  destination.Length = static_cast<USHORT>(destination.Length + bytes);
  // A terminator is written only when a unit of room is left. A string filled to MaximumLength
  // stays unterminated.
  if (destination.Length + sizeof(WCHAR) <= destination.MaximumLength) {
    destination.Buffer[destination.Length / sizeof(WCHAR)] = u'\0';
  }
  return STATUS_SUCCESS;
}

// At the first differing unit, the result is the difference of the two units after optional
// folding. If one text is a prefix of the other, the result is the difference of their byte
// lengths: "ab" against "abc" gives 4 − 6 = −2.
LONG compare_units(std::u16string_view a, std::u16string_view b, bool case_insensitive) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    WCHAR x = case_insensitive ? platform::fold_case(a[i]) : a[i];
    WCHAR y = case_insensitive ? platform::fold_case(b[i]) : b[i];
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  return static_cast<LONG>(a.size() * sizeof(WCHAR)) - static_cast<LONG>(b.size() * sizeof(WCHAR));
}

// The buffer a conversion writes into: a new one from pool, or the caller's when it holds
// `bytes`. Fills `buffer` and `maximum` only on success.
template <typename Char>
NTSTATUS destination_buffer(bool allocate, size_t bytes, Char*& buffer, USHORT& maximum) {
  // Without allocation, the caller's buffer is only checked against its MaximumLength. buffer and
  // maximum are left as they are.
  if (!allocate) return bytes > maximum ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
  // When allocating, the destination's old Buffer is not consulted.
  void* block = ExAllocatePoolWithTag(PagedPool, bytes, km::kRtlStringTag);
  if (block == nullptr) return STATUS_NO_MEMORY;
  buffer = static_cast<Char*>(block);
  maximum = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

template <WCHAR (*map_unit)(WCHAR)>
NTSTATUS map_case(PUNICODE_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate) {
  std::u16string_view units = units_of(*source);
  // The source's units_of view has already dropped any odd trailing byte.
  USHORT length = static_cast<USHORT>(units.size() * sizeof(WCHAR));  // whole units only
  PWCH buffer = destination->Buffer;
  USHORT maximum = destination->MaximumLength;
  // The result needs exactly the source's length, with no room for a terminator, and none is
  // written.
  NTSTATUS status = destination_buffer(allocate != FALSE, length, buffer, maximum);
  if (!NT_SUCCESS(status)) return status;
  // Unit by unit in place is safe: destination and source may be the same string.
  for (size_t i = 0; i < units.size(); ++i) buffer[i] = map_unit(units[i]);
  // The destination's fields change only after a successful buffer choice, so a failure leaves it
  // as it was.
  destination->Buffer = buffer;
  destination->MaximumLength = maximum;
  destination->Length = length;
  return STATUS_SUCCESS;
}

// Only these four bases are accepted when a base is given. Zero means "detect".
bool valid_base(ULONG base) { return base == 2 || base == 8 || base == 10 || base == 16; }

// Letters run all the way to 'z', so a letter beyond the base ends the number through the >= base
// test rather than being rejected here.
int digit_value(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

template <typename Char>
NTSTATUS text_to_integer(std::basic_string_view<Char> text, ULONG base, PULONG value) {
  size_t i = 0;
  while (i < text.size() && static_cast<char16_t>(text[i]) <= ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (base == 0) {
    base = 10;
    // A prefix needs two units. A lone "0" stays base 10.
    if (i + 1 < text.size() && text[i] == '0') {
      switch (text[i + 1]) {
        case 'x':
          base = 16;
          break;
        case 'o':
          base = 8;
          break;
        case 'b':
          base = 2;
          break;
      }
      // The two prefix units are skipped only when a prefix was recognised. "017" has none, so it
      // parses as decimal 17.
      if (base != 10) i += 2;
    }
  } else if (!valid_base(base)) {
    // An invalid base fails before *value is written.
    return STATUS_INVALID_PARAMETER;
  }
  ULONG total = 0;
  for (; i < text.size(); ++i) {
    int digit = digit_value(static_cast<char16_t>(text[i]));
    // The first non-digit ends the number without an error: "12ab" in base 10 gives 12, and text
    // with no digits gives 0.
    if (digit < 0 || static_cast<ULONG>(digit) >= base) break;
    // The total wraps modulo 2^32: "4294967296" gives 0. A leading minus then negates in 32 bits,
    // so "-1" gives 0xFFFFFFFF.
    total = total * base + static_cast<ULONG>(digit);
  }
  *value = negative ? 0u - total : total;
  return STATUS_SUCCESS;
}

NTSTATUS integer_to_string(ULONGLONG value, ULONG base, PUNICODE_STRING string) {
  // Base 0 means decimal here. There are no prefixes on output.
  if (base == 0) base = 10;
  if (!valid_base(base)) return STATUS_INVALID_PARAMETER;
  // 64 units hold the longest possible result, a ULONGLONG written in base 2.
  char16_t digits[64];
  size_t count = 0;
  do {
    // Digits come out least significant first and are reversed below. 255 in base 16 is collected
    // as "FF", and 5 in base 2 as "101" reversed.
    digits[count++] = u"0123456789ABCDEF"[value % base];
    value /= base;
  } while (value != 0);
  size_t bytes = count * sizeof(WCHAR);
  // The size is checked before anything is written, so an overflow leaves the string as it was.
  if (bytes > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  std::reverse(digits, digits + count);
  std::memcpy(string->Buffer, digits, bytes);
  string->Length = static_cast<USHORT>(bytes);
  // A terminator is added only if one more unit fits.
  if (bytes + sizeof(WCHAR) <= string->MaximumLength) string->Buffer[count] = u'\0';
  return STATUS_SUCCESS;
}

template <typename String>
void free_string(String* string) {
  // Only non-null buffers are freed. Clearing the fields afterwards makes a second free of the
  // same string do nothing.
  if (string->Buffer != nullptr) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = 0;
  string->MaximumLength = 0;
}

}  // namespace

extern "C" {

// The string points at the caller's text, which is not copied.
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t bytes = 0;
  if (source != nullptr) {
    // The length is cut at kMaxUnicodeBytes: 40000 units (80000 bytes) become 0xFFFC bytes, with
    // MaximumLength 0xFFFE.
    bytes = std::min(std::char_traits<char16_t>::length(source) * sizeof(WCHAR), kMaxUnicodeBytes);
  }
  destination->Buffer = const_cast<PWCH>(source);
  destination->Length = static_cast<USHORT>(bytes);
  // MaximumLength counts the terminator unit, and is 0 for a null source.
  destination->MaximumLength = static_cast<USHORT>(source != nullptr ? bytes + sizeof(WCHAR) : 0);
}

VOID RtlInitString(PSTRING destination, PCSTR source) {
  // A text longer than 0xFFFE bytes is cut to that length, with MaximumLength 0xFFFF.
  size_t bytes = source != nullptr ? std::min(std::strlen(source), kMaxAnsiBytes) : 0;
  destination->Buffer = const_cast<PCHAR>(source);
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(source != nullptr ? bytes + 1 : 0);
}

VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source) { RtlInitString(destination, source); }

VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  // Length is reset first, so a null source leaves an empty destination.
  destination->Length = 0;
  if (source == nullptr) return;
  size_t room_units = destination->MaximumLength / sizeof(WCHAR);
  // The source is cut to the whole units that fit, so append_units never refuses here. A
  // MaximumLength of 7 gives 3 units.
  append_units(*destination, units_of(*source).substr(0, room_units));
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  // A null source appends nothing and still succeeds.
  if (source == nullptr) return STATUS_SUCCESS;
  return append_units(*destination, std::u16string_view(source));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  return append_units(*destination, units_of(*source));
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN case_insensitive) {
  return compare_units(units_of(*string1), units_of(*string2), case_insensitive != FALSE);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN case_insensitive) {
  // Strings of different unit counts are unequal without comparing any units.
  if (string1->Length / sizeof(WCHAR) != string2->Length / sizeof(WCHAR)) return FALSE;
  return RtlCompareUnicodeString(string1, string2, case_insensitive) == 0;
}

// Checks whether string1 is a prefix of string2. An empty string1 is a prefix of any text.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN case_insensitive) {
  std::u16string_view prefix = units_of(*string1);
  std::u16string_view text = units_of(*string2);
  if (prefix.size() > text.size()) return FALSE;
  return compare_units(prefix, text.substr(0, prefix.size()), case_insensitive != FALSE) == 0;
}

// This is the same mapping case-insensitive comparison uses.
WCHAR RtlUpcaseUnicodeChar(WCHAR source_character) { return platform::fold_case(source_character); }

WCHAR RtlDowncaseUnicodeChar(WCHAR source_character) { return platform::lower_case(source_character); }

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                BOOLEAN allocate_destination_string) {
  return map_case<RtlUpcaseUnicodeChar>(destination, source, allocate_destination_string);
}

NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                  BOOLEAN allocate_destination_string) {
  return map_case<RtlDowncaseUnicodeChar>(destination, source, allocate_destination_string);
}

// One byte per unit, plus one for the terminator. A 6-unit string gives 7.
ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING source) { return source->Length / sizeof(WCHAR) + 1; }

// Two bytes per character, plus a terminator unit: 6 characters give 14.
ULONG RtlxAnsiStringToUnicodeSize(PCANSI_STRING source) { return (source->Length + 1) * sizeof(WCHAR); }

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate_destination_string) {
  size_t size = RtlxUnicodeStringToAnsiSize(source);  // at most 0x8000: always fits
  PCHAR buffer = destination->Buffer;
  USHORT maximum = destination->MaximumLength;
  NTSTATUS status = destination_buffer(allocate_destination_string != FALSE, size, buffer, maximum);
  if (!NT_SUCCESS(status)) return status;
  std::u16string_view units = units_of(*source);
  // Each unit is mapped through km::unicode_to_ansi. The tests show the result follows the current
  // ANSI code page, and a unit that page lacks becomes '?'.
  for (size_t i = 0; i < units.size(); ++i) buffer[i] = static_cast<CHAR>(km::unicode_to_ansi(units[i]));
  // The terminator is always written, since size counts it.
  buffer[units.size()] = '\0';
  destination->Buffer = buffer;
  destination->MaximumLength = maximum;
  destination->Length = static_cast<USHORT>(units.size());
  return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate_destination_string) {
  size_t size = RtlxAnsiStringToUnicodeSize(source);
  // The size must fit a USHORT MaximumLength. A Length of 0x7FFF needs 0x10000 bytes and is
  // refused, while 0x7FFE needs 0xFFFE and is accepted.
  if (size > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  PWCH buffer = destination->Buffer;
  USHORT maximum = destination->MaximumLength;
  NTSTATUS status = destination_buffer(allocate_destination_string != FALSE, size, buffer, maximum);
  if (!NT_SUCCESS(status)) return status;
  for (size_t i = 0; i < source->Length; ++i) {
    buffer[i] = km::ansi_to_unicode(static_cast<UCHAR>(source->Buffer[i]));
  }
  // A terminator follows the last character.
  buffer[source->Length] = u'\0';
  destination->Buffer = buffer;
  destination->MaximumLength = maximum;
  destination->Length = static_cast<USHORT>(source->Length * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING string) { free_string(string); }

VOID RtlFreeAnsiString(PANSI_STRING string) { free_string(string); }

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
  return text_to_integer(units_of(*string), base, value);
}

NTSTATUS RtlCharToInteger(PCSTR string, ULONG base, PULONG value) {
  // The text is measured up to its NUL, so it must be terminated.
  return text_to_integer(std::string_view(string), base, value);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  // The ULONG is widened, so both routines share one path.
  return integer_to_string(value, base, string);
}

NTSTATUS RtlInt64ToUnicodeString(ULONGLONG value, ULONG base, PUNICODE_STRING string) {
  return integer_to_string(value, base, string);
}

}  // extern "C"
