// Typed values: the small immutable values that the filter-expression language of access rules
// computes with (64-bit integers, UTF-16 strings, MAC addresses, 32-bit integers, byte strings):
// constants of stored expression trees, intermediate results, and the packet facts the packet
// pipeline hands in. How they are made, read, compared and converted between types.
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL: values come from non-paged memory, never change
// after creation, and are shared by reference (objex_assign to keep one, obj_release to drop it).
// The conversion table is constant.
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

// A conversion of the table: a new value of the column's type from a value of the row's type.
using LangConversionRoutine = NTSTATUS (*)(const LangValue* value, LangValue** out);

// Indexed [source type][target type]. Row 0, column 0 and the diagonal are empty (null).
extern const LangConversionRoutine LangConversionTable[kLangTypeTableSize][kLangTypeTableSize];

extern "C" {

// Every creator stores a new value with one reference in *out and leaves *out untouched on failure
// (the allocator's status; 0xC000000D for a null out pointer or missing octets).

// A value of any type number from `length` bytes, or `length` zero bytes when `bytes` is null.
// The packet pipeline makes its values through this one.
DRIVER_EXPORT NTSTATUS LangValue_Create(ULONG type, const VOID* bytes, ULONG length, LangValue** out);

NTSTATUS LangValue_FromInt64(ULONG64 number, LangValue** out);
NTSTATUS LangValue_FromInt32(ULONG number, LangValue** out);
// Four octets in network order; the first becomes the most significant byte.
NTSTATUS LangValue_FromIPv4Octets(const UCHAR* octets, LangValue** out);
// Six octets in wire order.
NTSTATUS LangValue_FromMacOctets(const UCHAR* octets, LangValue** out);
// The low 48 bits of the number are the MAC number.
NTSTATUS LangValue_FromMacNumber(ULONG64 number, LangValue** out);
// Types 1, 3 and 4 through the creators above; any other type 0xC0000002.
NTSTATUS LangValue_FromNumber(ULONG type, ULONG64 number, LangValue** out);

// Readings never fail: a null value or one of an unexpected type reads as 0, or as no text.
// The data, or null when the value has none.
const UCHAR* LangValue_GetData(const LangValue* value);
// Type 1 signed, type 3 the MAC number, type 4 zero-extended, type 5 its first min(length, 8)
// bytes little-endian; 0 for other types. No reading goes past the value's length: a shorter
// value reads as its bytes zero-extended.
LONG64 LangValue_GetNumber(const LangValue* value);
// Type 3 only: its 6 data bytes as a little-endian number.
ULONG64 LangValue_GetMacNumber(const LangValue* value);
// Type 2 only: the text and its character count (a trailing zero unit not counted).
PCWSTR LangValue_GetString(const LangValue* value, ULONG* characters);

// Negative, 0 or positive as a orders before, with or after b; only the sign means anything.
// Integers (types 1, 3, 4) by value, strings by code unit then length, bytes by byte then length.
// 0xC000000D for values of different types (or a null argument), 0xC0000002 for a type outside
// 1 to 5; *result is then not written.
NTSTATUS LangValue_Compare(const LangValue* a, const LangValue* b, LONG* result);

// A new value of the target type through the table. 0xC0000002 for a type outside 0 to 5 on
// either side or an empty entry (the same type included); 0xC000000D for a null argument.
NTSTATUS LangValue_Convert(const LangValue* value, ULONG target_type, LangValue** out);

}  // extern "C"
