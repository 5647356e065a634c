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

// Whether the alphabet's routines are the byte alphabet's own, whatever its item descriptor.
BOOLEAN pattern_is_byte_alphabet(const PatternAlphabet* alphabet);

// The start filter's bit of a gram of three or four bytes packed big-endian (a multiplicative hash).
inline ULONG pattern_start_hash(ULONG gram) { return (gram * 0x9E3779B1u) >> (32 - 16); }
static_assert(kPatternStartFilterBits == 1 << 16, "the hash gives 16 bits");

// Whether the tree's patterns may start at `at`, which is followed by a whole gram.
inline BOOLEAN pattern_may_start(const PatternTree* tree, const UCHAR* at) {
  ULONG gram = (static_cast<ULONG>(at[0]) << 16) | (static_cast<ULONG>(at[1]) << 8) | at[2];
  if (tree->start_gram == 4) gram = (gram << 8) | at[3];
  const ULONG bit = pattern_start_hash(gram);
  return (tree->start_filter[bit / 8] >> (bit % 8)) & 1;
}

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
