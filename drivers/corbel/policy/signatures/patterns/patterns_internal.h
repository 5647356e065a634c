// What the tree's build and the stream search share: reading units of patterns and data.
#pragma once

#include "policy/signatures/patterns/patterns.h"

// The unit at `at`, little-endian by the alphabet's width.
ULONG pattern_read_unit(const PatternAlphabet* alphabet, const UCHAR* at);
// The pattern's length in units.
ULONG64 pattern_units(const PatternAlphabet* alphabet, const PatternDesc* desc);
// The unit the tree groups the pattern by at `depth`: 0 past its end, the wildcard unit for a "?"
// of a wildcard pattern, else the unit folded for the pattern.
ULONG pattern_unit_at(const PatternAlphabet* alphabet, const PatternDesc* desc, ULONG64 depth);

// The byte alphabet's match (pattern_match_bytes), inline for the walk, which confirms patterns at
// every position of a stream.
inline BOOLEAN pattern_match_byte_window(const PatternDesc* pattern, const UCHAR* data, ULONG64 length,
                                         ULONG64 offset) {
  if (pattern->length > length) return FALSE;
  BOOLEAN insensitive = (pattern->flags & kPatternCaseInsensitive) != 0;
  BOOLEAN wildcard = (pattern->flags & kPatternWildcard) != 0;
  for (ULONG64 i = offset; i < pattern->length; ++i) {
    UCHAR expected = pattern->pattern[i];
    if (wildcard && expected == kPatternWildcardByte) continue;
    UCHAR actual = data[i];
    if (insensitive) {
      expected = pattern_lower_byte(expected);
      actual = pattern_lower_byte(actual);
    }
    if (expected != actual) return FALSE;
  }
  return TRUE;
}
