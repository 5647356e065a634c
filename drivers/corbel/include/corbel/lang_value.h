// Typed values: the small immutable values that the filter-expression language of access rules
// computes with (64-bit integers, UTF-16 strings, MAC addresses, 32-bit integers, byte strings):
// constants of stored expression trees, intermediate results, and the packet facts the packet
// pipeline hands in. Their types, their layout and the one exported creator; Corbel's own
// readings, comparison and conversions are in policy/lang/lang_value_ops.h.
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL: values come from non-paged memory, never change
// after creation, and are shared by reference (objex_assign to keep one, obj_release to drop it).
#pragma once

#include "common/export.h"
#include "km/types.h"

enum LangValueType : ULONG {
  LangTypeInt64 = 1,   // 8 bytes, signed, little-endian
  LangTypeString = 2,  // UTF-16 code units; a trailing zero unit is not part of the text
  LangTypeMac = 3,     // 6 bytes, the address reversed: read little-endian they give the 48-bit MAC number
  LangTypeInt32 = 4,   // 4 bytes, unsigned, little-endian; IPv4 addresses with the first octet most significant
  LangTypeBytes = 5,   // any bytes
};
// Types 0 and above 5 have no meaning; the table has rows and columns 0 to 5.
constexpr ULONG kLangTypeTableSize = 6;

// The data sizes of the fixed-size types.
constexpr ULONG kLangInt64Bytes = 8;
constexpr ULONG kLangMacBytes = 6;
constexpr ULONG kLangInt32Bytes = 4;

// The body of a value object; `length` data bytes follow at `offset` after this header.
struct LangValue {
  ULONG type;
  ULONG length;    // data bytes
  ULONG offset;    // of the data, from the end of this header; 0 for every value made here
  ULONG capacity;  // data bytes the body holds: max(length, 4)
};
static_assert(sizeof(LangValue) == 16);

extern "C" {

// Every creator stores a new value with one reference in *out and leaves *out untouched on failure
// (the allocator's status; STATUS_INVALID_PARAMETER for a null out pointer or missing octets).

// A value of any type number from `length` bytes, or `length` zero bytes when `bytes` is null.
// The packet pipeline makes its values through this one.
DRIVER_EXPORT NTSTATUS LangValue_Create(ULONG type, const VOID* bytes, ULONG length, LangValue** out);

}  // extern "C"
