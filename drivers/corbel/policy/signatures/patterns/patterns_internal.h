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
