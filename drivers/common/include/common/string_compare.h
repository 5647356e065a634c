// Comparing names: case-insensitively through the library's UTF-16 case table, and byte for byte
// as the match routine of hash lists whose entries are keyed by a UNICODE_STRING.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// Lengths in characters. Different lengths are unequal and two empty texts equal; otherwise every
// pair of characters must be equal, or equal through the case table (common/case_tables.h).
bool str_equal_nocase_w(PCWCH text, SIZE_T length, PCWCH other, SIZE_T other_length);

// For entries whose third pointer-sized word starts a UNICODE_STRING: *matched is true when `key`
// is that very field, or when a key is given whose length and bytes equal the field's. Returns 0;
// STATUS_INVALID_PARAMETER, matching nothing, when `matched` is null.
NTSTATUS MatchEntryUnicodeName(PVOID entry, PCUNICODE_STRING key, BOOLEAN* matched);
