/*
 * Implements the two code-page conversions by treating every accepted code page (ANSI, OEM, thread
 * ANSI, UTF-8) as UTF-8, since the code page is only validated and never steers the conversion.
 * Each call runs the shared checks in valid_request, then its own flag and argument checks. It
 * then views the source, taking the terminator too when the size is -1, and rejects malformed
 * input only if asked. It converts with the platform helpers and hands the result out through
 * deliver's measure-or-copy protocol. Every failure returns 0 with the last error set and writes
 * nothing to the destination.
 */
#include "um/text.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "um/last_error.h"

namespace {

// Any numbered code page, such as 1252 or 437, is refused as an invalid parameter.
bool known_code_page(UINT code_page) {
  return code_page == CP_ACP || code_page == CP_OEMCP || code_page == CP_THREAD_ACP || code_page == CP_UTF8;
}

// The checks both directions share; false with the last error set.
bool valid_request(UINT code_page, const void* source, int source_size, const void* dest, int dest_size) {
  // A size of -1 means zero-terminated, while 0 and anything below -1 are refused; a null
  // destination is allowed only with size 0, which means measuring.
  if (!known_code_page(code_page) || source == nullptr || source_size == 0 || source_size < -1 || dest_size < 0 ||
      (dest == nullptr && dest_size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Hands `converted` out by the size protocol: its length when measuring, else copied when it fits.
template <typename Char>
int deliver(const std::basic_string<Char>& converted, Char* dest, int dest_size) {
  // Counts are in the target's units, so UTF-16 units for the wide direction and bytes for the
  // multibyte one; needing 4 with a size of 3 fails, and nothing is copied.
  const int needed = static_cast<int>(converted.size());
  if (dest_size == 0) return needed;
  if (needed > dest_size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // No terminator is added: the output holds one only when the counted source included it.
  std::copy(converted.begin(), converted.end(), dest);
  return needed;
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_bytes, LPWSTR dest, int dest_units) {
  if (!valid_request(code_page, source, source_bytes, dest, dest_units)) return 0;
  if ((flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the terminating zero is converted and counted, so "abc" yields 4.
  const std::string_view text(source, source_bytes == -1 ? std::strlen(source) + 1 : static_cast<size_t>(source_bytes));
  if ((flags & MB_ERR_INVALID_CHARS) != 0 && !platform::is_valid_utf8(text)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return deliver(platform::to_utf16(text), dest, dest_units);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_units, LPSTR dest, int dest_bytes,
                        LPCSTR default_char, BOOL* used_default_char) {
  if (!valid_request(code_page, source, source_units, dest, dest_bytes)) return 0;
  // For UTF-8 both default-character arguments must be null, and this is checked before the flags.
  if (code_page == CP_UTF8 && (default_char != nullptr || used_default_char != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const std::u16string_view text(
      source, source_units == -1 ? std::char_traits<char16_t>::length(source) + 1 : static_cast<size_t>(source_units));
  if ((flags & WC_ERR_INVALID_CHARS) != 0 && !platform::is_valid_utf16(text)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Reported as FALSE because the conversion never substitutes the default character.
  if (used_default_char != nullptr) *used_default_char = FALSE;
  return deliver(platform::to_utf8(text), dest, dest_bytes);
}

}  // extern "C"
