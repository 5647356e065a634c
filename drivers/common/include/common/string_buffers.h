// Buffers of counted strings: UNICODE_STRING buffers from the allocator "tUSn" and 8-bit copies
// from "tASn", both zero-filled and served from the size classes.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/memory.h"
#include "km/types.h"

// The owners of string buffers; a buffer goes back through mem_free_n on its own allocator
// (ustr_free does it for UNICODE_STRING buffers).
extern const VarAlloc gUnicodeStringAlloc;  // "tUSn"
extern const VarAlloc gAnsiStringAlloc;     // "tASn"

// The largest buffer a UNICODE_STRING can describe (its MaximumLength is a USHORT, kept even), and
// the longest 8-bit text that still has room for its terminating zero in such a buffer.
constexpr SIZE_T kUnicodeStringMaxBytes = 65534;
constexpr SIZE_T kAnsiStringMaxLength = 65533;

// An empty string (Length 0, MaximumLength = size) with a new buffer. Sizes above 65534 give
// STATUS_NAME_TOO_LONG. On failure the string is left empty, without a buffer.
NTSTATUS ustr_init_alloc_n(UNICODE_STRING* string, SIZE_T size);
// Frees the buffer, if any, and zeroes Length, MaximumLength and Buffer.
VOID ustr_free(UNICODE_STRING* string);
// A copy of the source's characters (its Length rounded down to even; none for a null source) in
// a new buffer with a terminating zero character (MaximumLength = Length + 2).
NTSTATUS ustr_dup(const UNICODE_STRING* source, UNICODE_STRING* target);
// The same for 8-bit text with a terminating zero byte; lengths above 65533 give
// STATUS_NAME_TOO_LONG.
NTSTATUS astr_dup(const STRING* source, STRING* target);
