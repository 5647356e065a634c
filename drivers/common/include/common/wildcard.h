// Wildcard matching of names against patterns from configuration: "*" stands for any run of
// characters (also none), "?" for exactly one character; there is no escape. The whole text must
// match the whole pattern; an empty pattern matches only an empty text.
//
// Patterns come from configuration and texts from traffic, so a match takes time bounded by
// text length × pattern length whatever the pattern, and allocates nothing.
//
// Kernel mode, any IRQL.
#pragma once

#include "common/case_tables.h"
#include "km/types.h"

struct StrCaseOptionW {
  BOOLEAN case_insensitive;
  const CaseTableW* table;  // used when case_insensitive is set
};

struct StrCaseOptionA {
  BOOLEAN case_insensitive;
  const CaseTableA* table;
};

// Bit 0 of the flags of str_wildcard_match_ex_w: compare without regard to case.
#define STR_WILDCARD_CASE_INSENSITIVE 0x1

// Lengths in characters. A null text or pattern is taken as empty; a null option, or one without
// a table, compares case-sensitively.
bool str_wildcard_match_w(PCWCH text, SIZE_T text_length, PCWCH pattern, SIZE_T pattern_length,
                          const StrCaseOptionW* option);
// The same over UTF-16LE text and pattern that may start at any byte (network data, record items):
// lengths in characters, units read two bytes at a time.
bool str_wildcard_match_le16(const UCHAR* text, SIZE_T text_length, const UCHAR* pattern, SIZE_T pattern_length,
                             const StrCaseOptionW* option);
// The same as str_wildcard_match_w with the library's UTF-16 case table, case-insensitive when flag bit 0 is set.
bool str_wildcard_match_ex_w(PCWCH text, SIZE_T text_length, PCWCH pattern, SIZE_T pattern_length, ULONG flags);
// 8-bit text, with an 8-bit case table (g_CaseTable1251 for code page 1251).
bool str_wildcard_match_a(PCSTR text, SIZE_T text_length, PCSTR pattern, SIZE_T pattern_length,
                          const StrCaseOptionA* option);
