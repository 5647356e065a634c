// The serialized fast-match automaton, as the IDS signature base carries it: what the policy
// service writes (and the test compiler builds) and FM_CreateObj checks.
//
// Read-only constants: any IRQL; plain C++ as well.
#pragma once

#include "km/types.h"

// ---- The header: all integers little-endian u32, no alignment.
//
//   u32 kind (1 to 6), u32 total size (the header included), u32 flags (bit 0 case-insensitive;
//   0 or 1), u32 node count (at least 1), then the node area: the nodes back to back, the root
//   first. A node is named by its offset in the node area, so the root is 0.
constexpr ULONG kFastMatchKindOffset = 0;
constexpr ULONG kFastMatchSizeOffset = 4;
constexpr ULONG kFastMatchFlagsOffset = 8;
constexpr ULONG kFastMatchNodeCountOffset = 12;
constexpr ULONG kFastMatchHeaderSize = 16;

constexpr ULONG kFastMatchCaseInsensitive = 1;
constexpr ULONG kFastMatchKindFirst = 1;
constexpr ULONG kFastMatchKindLast = 6;

// ---- Symbols
//
// A case-sensitive automaton reads each byte as its symbol. A case-insensitive one folds: bytes up
// to 0x60 stay, a to z become A to Z, and 0x7B to 0xFF close the gap the small letters left
// (0x61 to 0xE5). Only ASCII letters fold: bytes above 0x7F stand for themselves.
constexpr ULONG kFastMatchSymbols = 256;
constexpr ULONG kFastMatchFoldedSymbols = 230;

constexpr UCHAR FastMatch_FoldByte(UCHAR byte) {
  if (byte <= 0x60) return byte;
  if (byte <= 0x7A) return static_cast<UCHAR>(byte - 0x20);
  return static_cast<UCHAR>(byte - 0x1A);
}

constexpr ULONG FastMatch_SymbolCount(BOOLEAN case_insensitive) {
  return case_insensitive ? kFastMatchFoldedSymbols : kFastMatchSymbols;
}

// ---- Nodes (u32 fields unless said; "outputs" is u32 n then n u32 signature indices)
//
//   kind 1     next[symbols], output link, outputs
//   kind 2     outputs, fail, u16 m, u8 symbols[m] (a balanced search tree in pre-order: the root,
//              then m >> 1 smaller symbols as its left subtree, then the rest as its right, each
//              subtree laid out the same way), targets[m]
//   kinds 3, 4 u8 map[16 or 15], fail, outputs, blocks
//   kinds 5, 6 u8 map[16 or 15], fail, output link, outputs, blocks
//
// A two-level map: map[h] is 0 when no symbol with high nibble h has a transition, else k for the
// k-th block (the non-zero entries in order are 1, 2, 3...); a block holds 16 targets, symbol s
// taking entry s & 15 of block map[s >> 4]. A case-insensitive map has 15 entries, and the block of
// entry 14 (symbols 0xE0 to 0xE5) has 6 targets. A target of 0 is no transition.
constexpr ULONG kFastMatchBlockTargets = 16;
constexpr ULONG kFastMatchLastFoldedBlockTargets = 6;
constexpr ULONG kFastMatchMaxTreeSymbols = 256;

constexpr ULONG FastMatch_MapEntries(BOOLEAN case_insensitive) { return case_insensitive ? 15 : 16; }

// The fixed part of a node: everything before its variable parts (outputs, tree, blocks), with n,
// and for kind 2 m, counted in.
constexpr ULONG FastMatch_NodeFixedSize(ULONG kind, BOOLEAN case_insensitive) {
  switch (kind) {
    case 1:
      return FastMatch_SymbolCount(case_insensitive) * 4 + 8;
    case 2:
      return 10;
    case 3:
    case 4:
      return FastMatch_MapEntries(case_insensitive) + 8;
    case 5:
    case 6:
      return FastMatch_MapEntries(case_insensitive) + 12;
    default:
      return 0;
  }
}

// Kinds 3 to 6 keep two-level maps; kinds 2 to 4 report along fail links, 1, 5 and 6 along output
// links.
constexpr bool FastMatch_KindHasMap(ULONG kind) { return kind >= 3 && kind <= 6; }
constexpr bool FastMatch_KindHasOutputLink(ULONG kind) { return kind == 1 || kind == 5 || kind == 6; }
constexpr bool FastMatch_KindHasFail(ULONG kind) { return kind >= 2 && kind <= 6; }
