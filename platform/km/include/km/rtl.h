// Run-time library routines drivers call on memory and strings: the memory helpers, counted
// strings (UNICODE_STRING, ANSI_STRING), case mapping, ANSI conversion, integer conversion and
// the safe zero-terminated string routines. Any IRQL unless noted; the routines that allocate do
// so from paged pool, so only at PASSIVE_LEVEL or APC_LEVEL.
//
// Counted-string lengths are bytes. A counted string's buffer need not be zero-terminated; the
// routines that write one add a terminator when the buffer has room for it after the text.
#pragma once

#include <cstdarg>
#include <cstring>

#include "km/types.h"

// --- Memory ---------------------------------------------------------------------------------
// A zero length never touches the pointers, so drivers may pass NULL with it (the C library's
// functions may not be given NULL even then).

inline VOID RtlCopyMemory(PVOID destination, const VOID* source, SIZE_T length) {
  if (length != 0) std::memcpy(destination, source, length);
}
// For overlapping ranges.
inline VOID RtlMoveMemory(PVOID destination, const VOID* source, SIZE_T length) {
  if (length != 0) std::memmove(destination, source, length);
}
inline VOID RtlFillMemory(PVOID destination, SIZE_T length, UCHAR fill) {
  if (length != 0) std::memset(destination, fill, length);
}
inline VOID RtlZeroMemory(PVOID destination, SIZE_T length) { RtlFillMemory(destination, length, 0); }
// Clears memory even when the compiler could prove the bytes are never read again (keys,
// passwords).
inline PVOID RtlSecureZeroMemory(PVOID destination, SIZE_T length) {
  volatile UCHAR* bytes = static_cast<volatile UCHAR*>(destination);
  for (SIZE_T i = 0; i < length; ++i) bytes[i] = 0;
  return destination;
}
inline BOOLEAN RtlEqualMemory(const VOID* first, const VOID* second, SIZE_T length) {
  return length == 0 || std::memcmp(first, second, length) == 0;
}
// The number of leading bytes that are equal (length when all are).
inline SIZE_T RtlCompareMemory(const VOID* first, const VOID* second, SIZE_T length) {
  const UCHAR* a = static_cast<const UCHAR*>(first);
  const UCHAR* b = static_cast<const UCHAR*>(second);
  SIZE_T same = 0;
  while (same < length && a[same] == b[same]) ++same;
  return same;
}

extern "C" {

// --- Counted strings ----------------------------------------------------------------------------

// Points the string at a zero-terminated text: Length without the terminator, MaximumLength with
// it. NULL gives an empty string with no buffer. A text too long for a USHORT length is cut to
// the longest that fits, as Windows cuts it.
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
VOID RtlInitString(PSTRING destination, PCSTR source);
VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source);

// Copies as much of the source as the destination's MaximumLength holds; a NULL source empties
// the destination.
VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Both append the whole source or nothing: STATUS_BUFFER_TOO_SMALL when it does not fit. A NULL
// source appends nothing.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// Negative, zero or positive as string1 orders before, with or after string2: by the first unit
// that differs (both upper-cased when case_insensitive), else by length.
LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN case_insensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN case_insensitive);
// TRUE when string1 is a prefix of string2.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN case_insensitive);

// Case mapping of one unit as Windows compares names: ASCII, Latin-1, Latin Extended-A, basic
// Greek and Cyrillic letters; anything else maps to itself.
WCHAR RtlUpcaseUnicodeChar(WCHAR source_character);
WCHAR RtlDowncaseUnicodeChar(WCHAR source_character);
// Maps the whole source into the destination (which may be the source itself), or into a new
// buffer of exactly source->Length bytes (not terminated) when allocate is TRUE; free that with
// RtlFreeUnicodeString. STATUS_BUFFER_OVERFLOW when the destination is too small,
// STATUS_NO_MEMORY when allocation fails.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                BOOLEAN allocate_destination_string);
NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                  BOOLEAN allocate_destination_string);

// --- ANSI conversion (the system's ANSI code page, see km/control/system.h) -----------------
// One byte per unit both ways; a unit the code page lacks becomes '?'. The result is always
// zero-terminated: with allocate TRUE the new buffer (from paged pool; free it with
// RtlFreeAnsiString / RtlFreeUnicodeString) has room for the terminator; otherwise the
// destination's MaximumLength must hold the text and its terminator, or the call returns
// STATUS_BUFFER_OVERFLOW and changes nothing. STATUS_NO_MEMORY when allocation fails;
// STATUS_INVALID_PARAMETER_2 when an ANSI text is too long for its UTF-16 form to be counted.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate_destination_string);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate_destination_string);
// Bytes needed for the converted text with its terminator.
ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING source);
ULONG RtlxAnsiStringToUnicodeSize(PCANSI_STRING source);
// Frees a buffer that an Rtl routine allocated and empties the string; no buffer, no effect.
VOID RtlFreeUnicodeString(PUNICODE_STRING string);
VOID RtlFreeAnsiString(PANSI_STRING string);

// --- OEM conversion (the system's OEM code page, see km/control/system.h) -------------------
// Up to APC_LEVEL: the code page's tables are paged memory. A single-byte page maps every byte to
// one unit; on a multi-byte page a byte from 0x80 is a lead byte that takes the byte after it
// into one character, which the stand-in converts to '?'.

// TRUE while the OEM code page is a multi-byte one. Drivers read *NlsMbOemCodePageTag.
extern PBOOLEAN NlsMbOemCodePageTag;
// Converts OEM text into as many units as the buffer holds (no terminator); the bytes written go
// to *bytes_in_unicode_string when it is given. STATUS_BUFFER_OVERFLOW when the buffer ended
// before the text (what fits is written).
NTSTATUS RtlOemToUnicodeN(PWCH unicode_string, ULONG max_bytes_in_unicode_string, PULONG bytes_in_unicode_string,
                          PCCH oem_string, ULONG bytes_in_oem_string);
// Bytes needed for the converted text with a terminator.
ULONG RtlxOemStringToUnicodeSize(PCOEM_STRING oem_string);

// --- GUIDs --------------------------------------------------------------------------------------
// The registry's text of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters, Data1 to
// Data3 as numbers and Data4 as bytes in order.

// Parses exactly such a text, hex digits in either case; anything else (another length, a missing
// brace or dash, a character that is no hex digit) is STATUS_INVALID_PARAMETER with *guid untouched.
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING guid_string, GUID* guid);
// The text in upper case, in a new paged buffer (Length 76, MaximumLength 78, zero-terminated) that
// RtlFreeUnicodeString frees; STATUS_NO_MEMORY when it cannot be had. PASSIVE_LEVEL or APC_LEVEL.
NTSTATUS RtlStringFromGUID(const GUID& guid, PUNICODE_STRING guid_string);

// --- Integers -----------------------------------------------------------------------------------

// Leading blanks (any unit up to the space) are skipped, then an optional sign. Base 0 reads a
// prefix 0x (16), 0o (8) or 0b (2) and defaults to 10; otherwise the base must be 2, 8, 10 or 16
// (else STATUS_INVALID_PARAMETER). Digits are read up to the first that does not belong to the
// base; no digit gives 0. The value wraps at 32 bits and a minus sign negates it, as on Windows.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);
NTSTATUS RtlCharToInteger(PCSTR string, ULONG base, PULONG value);
// Writes the value's digits (upper-case for base 16) into the string's buffer, terminated when
// there is room; base 0 means 10. STATUS_BUFFER_OVERFLOW when the digits do not fit,
// STATUS_INVALID_PARAMETER for a base other than 0, 2, 8, 10 or 16.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTSTATUS RtlInt64ToUnicodeString(ULONGLONG value, ULONG base, PUNICODE_STRING string);

// --- Pseudo-random numbers ----------------------------------------------------------------------

// The next number of a multiplicative congruential sequence modulo 2^31 - 1 (multiplier 48271)
// from *seed, which it replaces: a number in [1, 0x7FFFFFFE], within Windows's [0, MAXLONG - 1].
// Every seed works: one that is 0 modulo 2^31 - 1 is taken as 1. The same seed gives the same
// number on every run. Up to APC_LEVEL, as on Windows.
ULONG RtlRandom(PULONG seed);

}  // extern "C"

#define RtlUnicodeStringToAnsiSize(source) RtlxUnicodeStringToAnsiSize(source)
#define RtlAnsiStringToUnicodeSize(source) RtlxAnsiStringToUnicodeSize(source)

// --- Safe zero-terminated strings ---------------------------------------------------------------
// Cch routines count characters, Cb routines bytes. Every routine that writes leaves the
// destination zero-terminated; when the result does not fit it is cut and the routine returns
// STATUS_BUFFER_OVERFLOW. A destination size of 0 or above NTSTRSAFE_MAX_CCH characters, a NULL
// pointer, or (for Cat and Length) a text with no terminator within the size gives
// STATUS_INVALID_PARAMETER. The printf routines use the kernel printf of km/kformat.h.

#define NTSTRSAFE_MAX_CCH 2147483647

extern "C" {

NTSTATUS RtlStringCchLengthA(PCSTR psz, size_t cch_max, size_t* pcch_length);
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cch_max, size_t* pcch_length);
NTSTATUS RtlStringCbLengthA(PCSTR psz, size_t cb_max, size_t* pcb_length);
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cb_max, size_t* pcb_length);

NTSTATUS RtlStringCchCopyA(PSTR dest, size_t cch_dest, PCSTR src);
NTSTATUS RtlStringCchCopyW(PWSTR dest, size_t cch_dest, PCWSTR src);
NTSTATUS RtlStringCbCopyA(PSTR dest, size_t cb_dest, PCSTR src);
NTSTATUS RtlStringCbCopyW(PWSTR dest, size_t cb_dest, PCWSTR src);

NTSTATUS RtlStringCchCatA(PSTR dest, size_t cch_dest, PCSTR src);
NTSTATUS RtlStringCchCatW(PWSTR dest, size_t cch_dest, PCWSTR src);
NTSTATUS RtlStringCbCatA(PSTR dest, size_t cb_dest, PCSTR src);
NTSTATUS RtlStringCbCatW(PWSTR dest, size_t cb_dest, PCWSTR src);

NTSTATUS RtlStringCchPrintfA(PSTR dest, size_t cch_dest, PCSTR format, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR dest, size_t cch_dest, PCWSTR format, ...);
NTSTATUS RtlStringCbPrintfA(PSTR dest, size_t cb_dest, PCSTR format, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cb_dest, PCWSTR format, ...);
NTSTATUS RtlStringCchVPrintfA(PSTR dest, size_t cch_dest, PCSTR format, va_list arguments);
NTSTATUS RtlStringCchVPrintfW(PWSTR dest, size_t cch_dest, PCWSTR format, va_list arguments);
NTSTATUS RtlStringCbVPrintfA(PSTR dest, size_t cb_dest, PCSTR format, va_list arguments);
NTSTATUS RtlStringCbVPrintfW(PWSTR dest, size_t cb_dest, PCWSTR format, va_list arguments);

}  // extern "C"
