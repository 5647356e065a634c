// The fast-match object and the reading of a checked description's nodes, shared by the check and
// the matcher of this folder.
//
// Kernel mode, any IRQL: the object is non-paged and immutable once made.
#pragma once

#include "common/bytes.h"
#include "corbel/fast_match.h"
#include "km/types.h"
#include "sd87/fast_match_format.h"

// A variable-size refcounted object: this part, the signature array, then the description.
struct FastMatchObject {
  IDSSignature** signatures;  // 0 to the greatest output, each holding a reference
  ULONG64 signature_count;
  const UCHAR* description;
  // Never reused, so a state that ran on a freed object cannot take its successor at the same
  // address for it.
  ULONG64 number;
  ULONG length;
  ULONG reserved;
};
static_assert(sizeof(FastMatchObject) % 8 == 0, "the signature array follows");

inline const UCHAR* FastMatch_NodeArea(const FastMatchObject* object) {
  return object->description + kFastMatchHeaderSize;
}

// Where the fields of a node of one kind and case lie. Every routine trusts its node to be whole:
// the check reads a node through them only after its bytes were counted, the matcher only reads
// checked descriptions. Offsets are from the node's first byte.
template <ULONG kKind, bool kFolded>
struct FastMatchNode {
  static constexpr ULONG kMapEntries = FastMatch_MapEntries(kFolded);
  static constexpr ULONG kSymbols = FastMatch_SymbolCount(kFolded);

  // Kind 1: next[symbols] first; the others: the map first.
  static constexpr ULONG kOutputLink = kKind == 1 ? kSymbols * 4 : kMapEntries + 4;
  static constexpr ULONG kMapFail = kMapEntries;
  static constexpr ULONG kMapOutputs = kKind >= 5 ? kMapEntries + 8 : kMapEntries + 4;

  // The u32 n that the outputs follow.
  static const UCHAR* outputs(const UCHAR* node) {
    if constexpr (kKind == 1) return node + kSymbols * 4 + 4;
    if constexpr (kKind == 2) return node;
    return node + kMapOutputs;
  }
  static ULONG output_count(const UCHAR* node) { return read_le32(outputs(node)); }
  static const UCHAR* past_outputs(const UCHAR* node) { return outputs(node) + 4 + 4 * ULONG64{output_count(node)}; }

  static ULONG fail(const UCHAR* node) {
    if constexpr (kKind == 2) return read_le32(past_outputs(node));
    return read_le32(node + kMapFail);
  }
  static ULONG output_link(const UCHAR* node) { return read_le32(node + kOutputLink); }

  // Kind 2: the u16 m that the symbols and targets follow.
  static const UCHAR* transitions(const UCHAR* node) { return past_outputs(node) + 4; }

  // Kinds 3 to 6: the blocks.
  static const UCHAR* blocks(const UCHAR* node) { return past_outputs(node); }

  // The target of `symbol`, 0 for none.
  static ULONG target(const UCHAR* node, ULONG symbol) {
    if constexpr (kKind == 1) {
      return read_le32(node + 4 * symbol);
    } else if constexpr (kKind == 2) {
      return tree_target(transitions(node), symbol);
    } else {
      const UCHAR block = node[symbol >> 4];
      if (block == 0) return 0;
      return read_le32(blocks(node) + (block - 1) * (kFastMatchBlockTargets * 4) + 4 * (symbol & 15));
    }
  }

  // Kind 2: a search down the pre-order tree at `transitions` (u16 m, symbols, targets). Which way
  // a byte of data turns is not predictable, so each turn is taken by mask, not by branch.
  static ULONG tree_target(const UCHAR* transitions, ULONG symbol) {
    const ULONG m = read_le16(transitions);
    const UCHAR* symbols = transitions + 2;
    ULONG start = 0;
    ULONG size = m;
    while (size != 0) {
      const ULONG root = symbols[start];
      if (symbol == root) return read_le32(symbols + m + 4 * start);
      const ULONG left = size >> 1;
      const ULONG right = 0U - static_cast<ULONG>(symbol > root);
      start += 1 + (left & right);
      size = (left & ~right) | ((size - 1 - left) & right);
    }
    return 0;
  }
};
