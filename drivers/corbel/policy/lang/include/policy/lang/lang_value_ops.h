// What Corbel's own modules do with typed values beyond the exported creator: the creators of
// each type, the readings, the comparison and the conversion table.
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL. The conversion table is constant.
#pragma once

#include "corbel/lang_value.h"
#include "km/types.h"

// A conversion of the table: a new value of the column's type from a value of the row's type.
using LangConversionRoutine = NTSTATUS (*)(const LangValue* value, LangValue** out);

// Indexed [source type][target type]. Row 0, column 0 and the diagonal are empty (null).
extern const LangConversionRoutine LangConversionTable[kLangTypeTableSize][kLangTypeTableSize];

extern "C" {

// Every creator stores a new value with one reference in *out and leaves *out untouched on failure
// (the allocator's status; STATUS_INVALID_PARAMETER for a null out pointer or missing octets).
NTSTATUS LangValue_FromInt64(ULONG64 number, LangValue** out);
NTSTATUS LangValue_FromInt32(ULONG number, LangValue** out);
// Four octets in network order; the first becomes the most significant byte.
NTSTATUS LangValue_FromIPv4Octets(const UCHAR* octets, LangValue** out);
// Six octets in wire order.
NTSTATUS LangValue_FromMacOctets(const UCHAR* octets, LangValue** out);
// The low 48 bits of the number are the MAC number.
NTSTATUS LangValue_FromMacNumber(ULONG64 number, LangValue** out);
// Types 1, 3 and 4 through the creators above; any other type STATUS_NOT_IMPLEMENTED.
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
// STATUS_INVALID_PARAMETER for values of different types (or a null argument),
// STATUS_NOT_IMPLEMENTED for a type outside 1 to 5; *result is then not written.
NTSTATUS LangValue_Compare(const LangValue* a, const LangValue* b, LONG* result);

// A new value of the target type through the table. STATUS_NOT_IMPLEMENTED for a type outside 0 to
// 5 on either side or an empty entry (the same type included); STATUS_INVALID_PARAMETER for a null
// argument.
NTSTATUS LangValue_Convert(const LangValue* value, ULONG target_type, LangValue** out);

}  // extern "C"

// The number of LangValue_GetNumber as its 64 bits, unsigned: what wrapping arithmetic and the
// narrowing conversions work on.
inline ULONG64 LangValue_GetBits(const LangValue* value) { return static_cast<ULONG64>(LangValue_GetNumber(value)); }
