// The check and the match of the telemetry DNS lists' name tries. See sd87/name_trie.h.
//
// Sums of offsets and lengths are taken in 64 bits, so that no 32-bit wrap brings a part back
// inside the record.
//
// Kernel mode, any IRQL at which the record may be touched.

#include "sd87/name_trie.h"

namespace {

struct TrieEntry {
  UCHAR character;
  UCHAR kind;
  ULONG length;
  ULONG offset;
};

TrieEntry read_entry(const UCHAR* node, ULONG index) {
  const UCHAR* entry = node + kNameTrieNodeHeaderSize + ULONG64{index} * kNameTrieEntrySize;
  return {entry[0], entry[1], read_le32(entry + 2), read_le32(entry + 6)};
}

bool is_terminal(const TrieEntry& entry) { return entry.character == 0 && entry.kind != kNameTrieKindNode; }

// Rule 1 for the node behind `ref` at `depth` (at most kNameTrieMaxDepth).
NameTrieVerdict enter_node(const NameTrie& trie, BlobRef ref, ULONG depth, NameTrieFrame* frame) {
  if (ref.length < kNameTrieNodeHeaderSize) return NAME_TRIE_NODE_TOO_SHORT;
  // The reference lies inside the variable part (the layout or rule 3 saw to it), so its count
  // field can be read.
  const ULONG count = read_le32(trie.variable_part + ref.offset);
  const ULONG64 entries_end = kNameTrieNodeHeaderSize + ULONG64{count} * kNameTrieEntrySize;
  const ULONG64 needed = entries_end > kNameTrieNodeFirstEntryEnd ? entries_end : kNameTrieNodeFirstEntryEnd;
  if (ULONG64{ref.offset} + needed > trie.room) return NAME_TRIE_NODE_OUTSIDE_RECORD;
  if (ULONG64{count} * kNameTrieEntrySize > ref.length - kNameTrieNodeHeaderSize) {
    return NAME_TRIE_ENTRIES_BEYOND_NODE;
  }
  if (count == 0 && depth > 0) return NAME_TRIE_EMPTY_NODE;
  *frame = {ref.offset, count, 0};
  return NAME_TRIE_SOUND;
}

// Rule 4 for a tail entry whose part lies inside the variable part; `scanned` counts the tail
// bytes read so far.
NameTrieVerdict check_tail(const NameTrie& trie, const TrieEntry& entry, ULONG64* scanned) {
  if (entry.length < 2) return NAME_TRIE_TAIL_TOO_SHORT;
  const UCHAR* part = trie.variable_part + entry.offset;
  if (entry.character == 0 && part[0] != 0) return NAME_TRIE_TERMINAL_NOT_EMPTY;
  ULONG zero = 0;
  while (zero < entry.length && part[zero] != 0) ++zero;
  *scanned += zero + ULONG64{1};
  if (*scanned > trie.variable_length) return NAME_TRIE_TOO_MANY_VISITS;
  // The flags byte must follow the zero inside the part.
  if (ULONG64{zero} + 1 >= entry.length) return NAME_TRIE_TAIL_UNTERMINATED;
  return NAME_TRIE_SOUND;
}

// The flags of a tail string that passed the check: the byte after its zero.
UCHAR tail_flags(const UCHAR* part, ULONG length, ULONG zero) { return zero + 1 < length ? part[zero + 1] : 0; }

bool flags_accept(UCHAR flags, bool whole_name) { return (flags & (whole_name ? kNameTrieExact : kNameTrieEnd)) != 0; }

// Into *found the entry of the node whose character is `character`; false when there is none.
bool find_entry(const UCHAR* node, ULONG count, UCHAR character, TrieEntry* found) {
  ULONG low = 0;
  ULONG high = count;
  while (low < high) {
    const ULONG middle = low + (high - low) / 2;
    const TrieEntry entry = read_entry(node, middle);
    if (entry.character == character) {
      *found = entry;
      return true;
    }
    if (entry.character < character) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

}  // namespace

NameTrieVerdict NameTrie_Check(const NameTrie* trie, NameTrieScratch* scratch, ULONG* names) {
  NameTrieFrame* frames = scratch->frames;
  *names = 0;
  const ULONG64 visit_limit = trie->variable_length / kNameTrieEntrySize;
  ULONG64 visits = 0;
  ULONG64 scanned = 0;
  ULONG counted = 0;
  NameTrieVerdict verdict = enter_node(*trie, trie->root, 0, &frames[0]);
  ULONG depth = 0;
  while (verdict == NAME_TRIE_SOUND) {
    NameTrieFrame& frame = frames[depth];
    if (frame.next_entry == frame.entry_count) {
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (++visits > visit_limit) return NAME_TRIE_TOO_MANY_VISITS;
    const UCHAR* node = trie->variable_part + frame.node_offset;
    const ULONG index = frame.next_entry++;
    const TrieEntry entry = read_entry(node, index);
    if (index > 0) {
      const UCHAR previous = read_entry(node, index - 1).character;
      if (previous != 0 && entry.character <= previous) return NAME_TRIE_OUT_OF_ORDER;
    }
    if (ULONG64{entry.offset} + entry.length > trie->variable_length) return NAME_TRIE_PART_OUTSIDE;
    if (entry.kind != kNameTrieKindNode) {
      verdict = check_tail(*trie, entry, &scanned);
      ++counted;
    } else if (depth == kNameTrieMaxDepth) {
      verdict = NAME_TRIE_TOO_DEEP;
    } else {
      verdict = enter_node(*trie, {entry.length, entry.offset}, depth + 1, &frames[depth + 1]);
      if (verdict == NAME_TRIE_SOUND) ++depth;
    }
  }
  if (verdict == NAME_TRIE_SOUND) *names = counted;
  return verdict;
}

BOOLEAN NameTrie_Match(const NameTrie* trie, const UCHAR* name, ULONG64 length) {
  if (name == nullptr || length == 0) return FALSE;
  ULONG64 remaining = length;  // the name's characters not yet walked: name[0 .. remaining)
  BlobRef node_ref = trie->root;
  for (ULONG depth = 0; depth <= kNameTrieMaxDepth; ++depth) {
    const UCHAR* node = trie->variable_part + node_ref.offset;
    const ULONG count = read_le32(node);
    if (count != 0) {
      const TrieEntry first = read_entry(node, 0);
      if (is_terminal(first)) {
        const UCHAR* part = trie->variable_part + first.offset;
        if (flags_accept(tail_flags(part, first.length, 0), remaining == 0)) return TRUE;
      }
    }
    if (remaining == 0) return FALSE;
    // A zero character would find the terminal entry, which ends a stored name and is no character.
    const UCHAR character = name[remaining - 1];
    TrieEntry entry = {};
    if (character == 0 || !find_entry(node, count, character, &entry)) return FALSE;
    --remaining;
    if (entry.kind == kNameTrieKindNode) {
      node_ref = {entry.length, entry.offset};
      continue;
    }
    const UCHAR* part = trie->variable_part + entry.offset;
    ULONG at = 0;
    for (; at < entry.length && part[at] != 0; ++at) {
      if (remaining == 0 || part[at] != name[remaining - 1]) return FALSE;
      --remaining;
    }
    if (at == entry.length) return FALSE;
    return flags_accept(tail_flags(part, entry.length, at), remaining == 0) ? TRUE : FALSE;
  }
  return FALSE;
}
