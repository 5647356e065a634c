// The texts that rule records carry in their variable parts: UTF-16LE lists of wildcard patterns,
// alternatives separated by one character, that may start at any byte of the record copy.
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL. Pure functions of their arguments.
#pragma once

#include "common/wildcard.h"
#include "km/types.h"

// Case-insensitive comparison with the library's UTF-16 case table.
inline constexpr StrCaseOptionW kRuleTextCaseInsensitive = {TRUE, &g_CaseTableUnicode};

// The UTF-16 units of a text item of `length` bytes, without a trailing zero unit (an odd last
// byte is no unit).
ULONG64 RuleText_Units(const UCHAR* text, ULONG64 length);

// Whether the text (`text_length` units) matches one of the list's alternatives (`list_length`
// units, `separator` between alternatives); an empty alternative matches only an empty text.
bool RuleText_MatchAlternatives(const UCHAR* text, ULONG64 text_length, const UCHAR* list, ULONG64 list_length,
                                WCHAR separator, const StrCaseOptionW* option);
