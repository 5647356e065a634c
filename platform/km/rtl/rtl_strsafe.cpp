// The safe zero-terminated string routines: each narrow and wide, counted in characters or bytes,
// over one implementation per operation. Any IRQL.
#include <cstdint>
#include <span>

#include "km/kformat.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// The copy, cat and printf routines check their destination here first. A null buffer, a zero
// count or a count above NTSTRSAFE_MAX_CCH is refused before any character is written.
template <typename Char>
bool valid_size(const Char* buffer, size_t cch) {
  return buffer != nullptr && cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

// The byte count as characters; a byte count too large for the character limit maps past it so
// that valid_size refuses it.
template <typename Char>
size_t cch_of(size_t cb) {
  // For WCHAR, 8 bytes give 4 characters and an odd 9 bytes round down to 4. A single byte gives 0
  // characters, which valid_size refuses.
  return cb > NTSTRSAFE_MAX_CCH * sizeof(Char) ? size_t{NTSTRSAFE_MAX_CCH} + 1 : cb / sizeof(Char);
}

// This can never be a found length, because every caller limits cch_max to NTSTRSAFE_MAX_CCH and a
// found length is below cch_max.
constexpr size_t kNoTerminator = SIZE_MAX;

// The length up to the terminator, or kNoTerminator when there is none within cch_max: the text
// is never read past cch_max.
template <typename Char>
size_t bounded_length(const Char* text, size_t cch_max) {
  size_t n = 0;
  while (n < cch_max && text[n] != 0) ++n;
  // n reaching cch_max means the scan ran out of room, not that a terminator sat at cch_max. With
  // cch_max 0 the answer is always kNoTerminator.
  return n < cch_max ? n : kNoTerminator;
}

template <typename Char>
NTSTATUS string_length(const Char* text, size_t cch_max, size_t* cch_length) {
  size_t found = kNoTerminator;
  // A null text and an oversized limit both leave found at kNoTerminator, so they fail the same
  // way as a missing terminator.
  if (text != nullptr && cch_max <= NTSTRSAFE_MAX_CCH) found = bounded_length(text, cch_max);
  // On any failure the caller's length is set to 0 rather than left as it was. A null length
  // pointer is allowed, and then only the status is returned.
  if (cch_length != nullptr) *cch_length = found == kNoTerminator ? 0 : found;
  return found == kNoTerminator ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Copies src after the first `used` characters of dest, cutting it to leave room for the
// terminator.
template <typename Char>
NTSTATUS copy_at(Char* dest, size_t cch_dest, size_t used, const Char* src) {
  size_t i = used;
  // One slot is always kept for the terminator. With cch_dest 4, used 0 and src "abcd", it copies
  // "abc", stops at i 3 and terminates there.
  for (; i + 1 < cch_dest && *src != 0; ++i) dest[i] = *src++;
  dest[i] = 0;
  // The status is success only if all of src was consumed. A cut result is still terminated but
  // reports STATUS_BUFFER_OVERFLOW.
  return *src == 0 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

template <typename Char>
NTSTATUS string_copy(Char* dest, size_t cch_dest, const Char* src) {
  if (!valid_size(dest, cch_dest)) return STATUS_INVALID_PARAMETER;
  // dest has already passed valid_size, so a null source can still leave it empty and terminated.
  if (src == nullptr) {
    dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  return copy_at(dest, cch_dest, 0, src);
}

template <typename Char>
NTSTATUS string_cat(Char* dest, size_t cch_dest, const Char* src) {
  if (!valid_size(dest, cch_dest) || src == nullptr) return STATUS_INVALID_PARAMETER;
  // The existing text must end inside the buffer. That makes used smaller than cch_dest, which
  // keeps every write in copy_at within the buffer.
  size_t used = bounded_length(dest, cch_dest);
  if (used == kNoTerminator) return STATUS_INVALID_PARAMETER;
  return copy_at(dest, cch_dest, used, src);
}

template <typename Char>
NTSTATUS format_into(Char* dest, size_t cch_dest, const Char* format, va_list arguments) {
  if (!valid_size(dest, cch_dest)) return STATUS_INVALID_PARAMETER;
  if (format == nullptr) {
    dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // The whole buffer goes to kformat_to as a span, and truncated reports whether the output was
  // cut. The tests expect a cut result to still end in a terminator.
  km::FormatResult result = km::kformat_to(std::span(dest, cch_dest), format, arguments);
  return result.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS RtlStringCchLengthA(PCSTR psz, size_t cch_max, size_t* pcch_length) {
  return string_length(psz, cch_max, pcch_length);
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cch_max, size_t* pcch_length) {
  return string_length(psz, cch_max, pcch_length);
}

NTSTATUS RtlStringCbLengthA(PCSTR psz, size_t cb_max, size_t* pcb_length) {
  // For char a byte is a character, so the character length comes back unchanged as the byte
  // length.
  return string_length(psz, cch_of<char>(cb_max), pcb_length);
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cb_max, size_t* pcb_length) {
  NTSTATUS status = string_length(psz, cch_of<WCHAR>(cb_max), pcb_length);
  // The character count becomes a byte count, so 3 characters report 6. After a failure the count
  // was set to 0 and stays 0.
  if (pcb_length != nullptr) *pcb_length *= sizeof(WCHAR);
  return status;
}

NTSTATUS RtlStringCchCopyA(PSTR dest, size_t cch_dest, PCSTR src) { return string_copy(dest, cch_dest, src); }

NTSTATUS RtlStringCchCopyW(PWSTR dest, size_t cch_dest, PCWSTR src) { return string_copy(dest, cch_dest, src); }

NTSTATUS RtlStringCbCopyA(PSTR dest, size_t cb_dest, PCSTR src) {
  // The Cb forms differ from the Cch forms only in the cch_of conversion. A byte count too large
  // for the limit is refused later by valid_size.
  return string_copy(dest, cch_of<char>(cb_dest), src);
}

NTSTATUS RtlStringCbCopyW(PWSTR dest, size_t cb_dest, PCWSTR src) {
  return string_copy(dest, cch_of<WCHAR>(cb_dest), src);
}

NTSTATUS RtlStringCchCatA(PSTR dest, size_t cch_dest, PCSTR src) { return string_cat(dest, cch_dest, src); }

NTSTATUS RtlStringCchCatW(PWSTR dest, size_t cch_dest, PCWSTR src) { return string_cat(dest, cch_dest, src); }

NTSTATUS RtlStringCbCatA(PSTR dest, size_t cb_dest, PCSTR src) { return string_cat(dest, cch_of<char>(cb_dest), src); }

NTSTATUS RtlStringCbCatW(PWSTR dest, size_t cb_dest, PCWSTR src) {
  return string_cat(dest, cch_of<WCHAR>(cb_dest), src);
}

NTSTATUS RtlStringCchVPrintfA(PSTR dest, size_t cch_dest, PCSTR format, va_list arguments) {
  return format_into(dest, cch_dest, format, arguments);
}

NTSTATUS RtlStringCchVPrintfW(PWSTR dest, size_t cch_dest, PCWSTR format, va_list arguments) {
  return format_into(dest, cch_dest, format, arguments);
}

NTSTATUS RtlStringCbVPrintfA(PSTR dest, size_t cb_dest, PCSTR format, va_list arguments) {
  return format_into(dest, cch_of<char>(cb_dest), format, arguments);
}

NTSTATUS RtlStringCbVPrintfW(PWSTR dest, size_t cb_dest, PCWSTR format, va_list arguments) {
  return format_into(dest, cch_of<WCHAR>(cb_dest), format, arguments);
}

NTSTATUS RtlStringCchPrintfA(PSTR dest, size_t cch_dest, PCSTR format, ...) {
  va_list arguments;
  // The variadic forms start their va_list once and share format_into with the VPrintf forms.
  // format_into always returns, so va_end runs on every path.
  va_start(arguments, format);
  NTSTATUS status = format_into(dest, cch_dest, format, arguments);
  va_end(arguments);
  return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR dest, size_t cch_dest, PCWSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = format_into(dest, cch_dest, format, arguments);
  va_end(arguments);
  return status;
}

NTSTATUS RtlStringCbPrintfA(PSTR dest, size_t cb_dest, PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = format_into(dest, cch_of<char>(cb_dest), format, arguments);
  va_end(arguments);
  return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cb_dest, PCWSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = format_into(dest, cch_of<WCHAR>(cb_dest), format, arguments);
  va_end(arguments);
  return status;
}

}  // extern "C"
