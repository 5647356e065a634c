// The name tries of the telemetry DNS lists (record type 82 of "USN-WINTM"): the check a trie
// passes before its list is kept, and the match of a host name against a kept one.
//
// A trie holds the list's names reversed, last character first, inside the record's variable part.
// A node, reached through a BlobRef {u32 length, u32 offset} into the variable part, is a u32
// entry count n and n 10-byte entries in ascending order of their character:
//
//   u8 character (0 in the first entry marks a terminal: a name ends at this node)
//   u8 kind      0: the part is a child node; otherwise the part is a tail string
//   u32 length, u32 offset of the part in the variable part
//
// A tail string holds the rest of one name (continuing leftwards, so still reversed), a zero
// byte, then the name's flags: kNameTrieExact, kNameTrieEnd. A terminal's tail string is {0,
// flags}. Terminals and tails are the names of the list.
//
// Kernel mode, any IRQL at which the record may be touched. Pure: reads only the record, nothing
// beyond what the check proved to lie inside it, and allocates nothing.
#pragma once

#include "sd87/record_layout.h"

constexpr ULONG kNameTrieNodeHeaderSize = 4;
constexpr ULONG kNameTrieEntrySize = 10;
// The bytes of a node up to the end of its first entry, which must lie inside the record even for
// a node without entries.
constexpr ULONG kNameTrieNodeFirstEntryEnd = kNameTrieNodeHeaderSize + kNameTrieEntrySize;
// The root is at depth 0; a node deeper than this is refused.
constexpr ULONG kNameTrieMaxDepth = 256;

constexpr UCHAR kNameTrieKindNode = 0;
constexpr UCHAR kNameTrieKindTail = 1;  // what the writer stores; any non-zero kind is a tail

// A name's flags, the byte after its tail string's zero.
constexpr UCHAR kNameTrieExact = 0x01;  // the name matches itself
constexpr UCHAR kNameTrieEnd = 0x02;    // the name matches the end of a longer name (no dot needed)

// One trie inside its record.
struct NameTrie {
  const UCHAR* variable_part;
  ULONG variable_length;  // V
  ULONG64 room;           // bytes of the record from the start of the variable part (at least V)
  BlobRef root;
};

// Why a trie was refused.
enum NameTrieVerdict : ULONG {
  NAME_TRIE_SOUND = 0,
  NAME_TRIE_TOO_DEEP,             // a node deeper than kNameTrieMaxDepth
  NAME_TRIE_NODE_TOO_SHORT,       // a node reference shorter than its count field
  NAME_TRIE_NODE_OUTSIDE_RECORD,  // a node's first 14 bytes or its entries run past the record
  NAME_TRIE_ENTRIES_BEYOND_NODE,  // 10 x n does not fit in the reference's length - 4
  NAME_TRIE_EMPTY_NODE,           // a node without entries below the root
  NAME_TRIE_OUT_OF_ORDER,         // a character not above the previous one (unless that one is 0)
  NAME_TRIE_PART_OUTSIDE,         // a part not inside the variable part
  NAME_TRIE_TAIL_TOO_SHORT,       // a tail string shorter than 2 bytes
  NAME_TRIE_TERMINAL_NOT_EMPTY,   // a terminal's string does not start with its zero
  NAME_TRIE_TAIL_UNTERMINATED,    // a tail string without its zero, or without the flags byte after it
  NAME_TRIE_TOO_MANY_VISITS,      // more entries or tail bytes than the variable part holds: shared parts
};

// Where the check stands at one depth.
struct NameTrieFrame {
  ULONG node_offset;
  ULONG entry_count;
  ULONG next_entry;
};

// The check's memory, one frame per depth, which the caller provides: the walk keeps no stack of
// its own, so a deep trie costs the caller's memory (about 3 KB), not the kernel stack.
struct NameTrieScratch {
  NameTrieFrame frames[kNameTrieMaxDepth + 1];
};

// Checks every node and entry reachable from the root, depth first:
//   1. depth at most 256; the reference at least 4 bytes; the node's first 14 bytes and its n
//      entries inside the record; 10 x n within the reference's length - 4; n = 0 only at the root;
//   2. each character above the previous entry's, unless that one is 0;
//   3. each part inside the variable part;
//   4. a tail at least 2 bytes long, a terminal's starting with its zero; every tail holding its
//      zero and the flags byte after it inside its part; each tail counts one name;
//   5. each child a valid node one level deeper.
// The walk examines no more entries than the variable part can hold (V / 10) and no more tail
// bytes than it has (V): a sound trie has neither shared nodes nor shared tails, and parts shared
// many times over would otherwise make one record cost an exponential walk. *names gets the number
// of names of a sound trie.
NameTrieVerdict NameTrie_Check(const NameTrie* trie, NameTrieScratch* scratch, ULONG* names);

// Whether `name` (8-bit, compared byte for byte) is in a trie that passed the check: the walk takes
// the name's characters from the last one leftwards through the nodes, and every name it passes
// is tried: one the name ends on needs kNameTrieExact, one that covers only the name's end needs
// kNameTrieEnd. An empty name matches nothing.
BOOLEAN NameTrie_Match(const NameTrie* trie, const UCHAR* name, ULONG64 length);
