// The Windows kernel's printf formatting, shared by the debug print routines and the safe-string
// printf routines. Any IRQL, any thread; no state.
//
// What differs from the C library's printf, because drivers are written against these meanings:
// - `l` is 32 bits (long is 32 bits on Windows): %lu, %ld and %lx take a ULONG or LONG. 64-bit
//   values need %ll, %I64 or %L; %z, %t, %j and %I take a pointer-sized (64-bit) value; %I32 is
//   32 bits.
// - Text width: in a narrow format %s and %c take narrow text and %S and %C UTF-16; in a wide
//   format the other way round. `h` forces narrow, `l` and `w` force UTF-16 (%ws, %ls, %hs).
//   %Z takes a PANSI_STRING and %wZ a PUNICODE_STRING, whose Length counts bytes and whose buffer
//   need not be zero-terminated.
// - %p prints 16 upper-case hex digits, as on 64-bit Windows.
// - %n writes nothing (it consumes its pointer so later arguments stay in place).
// - A NULL string, or a counted string with no buffer, prints "(null)".
// - Anything that is not a known conversion is copied to the output as written.
// - No floating point: kernel code does not print it, and such a conversion is copied as written.
//
// UTF-16 text printed into narrow output becomes UTF-8; narrow text printed into wide output is
// widened byte by byte. Width and precision count units of the argument's own text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <span>
#include <string>

namespace km {

struct FormatResult {
  size_t length;   // units written, without the terminating zero
  bool truncated;  // the whole text did not fit
};

// Formats into dest, always zero-terminating it; an empty dest receives nothing and reports
// truncation.
FormatResult kformat_to(std::span<char> dest, const char* format, va_list args);
FormatResult kformat_to(std::span<char16_t> dest, const char16_t* format, va_list args);

// Formats with no length limit.
std::string vkformat(const char* format, va_list args);
std::string kformat(const char* format, ...);

}  // namespace km
