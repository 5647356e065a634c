// The multi-pattern automaton (module StrPrefixList): the byte alphabet and its case tables,
// pattern descriptors and their order, the sorted trie built over them, and the stream search
// that finds, at every byte of a stream, the patterns starting there, including those that run
// across the border between two chunks.
//
// The owner of the patterns (the IDS signatures) supplies them, a report routine and an
// enumerator of extra patterns it may change while a search runs; what a hit means is its own.
//
// Kernel mode. A tree is built on the thread that loads a configuration, before the snapshot is
// published, and is only read afterwards: any number of searches may walk it at once, up to
// DISPATCH_LEVEL. A StreamTailState belongs to one stream direction and is used by one thread at
// a time. Everything is non-paged.
#pragma once

#include "km/types.h"

// ---- Case tables and folding

// Builds the two case tables from the system's ANSI code page (the module step
// "Initialize_StrPrefixList"). Until it runs they hold the Windows-1251 mapping.
NTSTATUS Initialize_StrPrefixList();
VOID Cleanup_StrPrefixList();

// A byte below 0x80 folds by the ASCII rule only; one of 0x80 or more through the tables.
UCHAR pattern_lower_byte(UCHAR value);
UCHAR pattern_upper_byte(UCHAR value);

// ---- Descriptors

constexpr ULONG kPatternCaseInsensitive = 1;  // PatternDesc.flags
constexpr ULONG kPatternWildcard = 2;         // PatternDesc.flags: "?" matches any unit
constexpr UCHAR kPatternWildcardByte = '?';
constexpr ULONG kPatternWildcardUnit = 0xFFFFFFFF;  // the unit "?" of a wildcard pattern groups under

struct PatternDesc {
  const UCHAR* pattern;
  ULONG64 length;  // bytes
  ULONG flags;
  PVOID item;  // the owner's item the pattern belongs to
};

// The operations over pattern units. The byte routines below fill every slot but the item
// descriptor, which the owner supplies in its own table.
struct PatternAlphabet {
  ULONG unit_width;  // bytes; 1 is the only width in use
  VOID (*describe)(PVOID item, PatternDesc* out);
  // Negative, 0 or positive as `a` sorts before, with or after `b`.
  LONG (*compare)(const PatternDesc* a, const PatternDesc* b);
  // Whether `pattern` matches the window {data, length} from byte `offset` of the pattern on.
  BOOLEAN (*match)(const PatternDesc* pattern, const UCHAR* data, ULONG64 length, ULONG64 offset);
  ULONG (*fold)(ULONG unit, ULONG pattern_flags);  // lower-cased for a case-insensitive pattern
  ULONG (*lower)(ULONG unit);
  ULONG (*upper)(ULONG unit);
};

// The byte alphabet's operations. Descriptors sort by the units the tree groups them by: a
// wildcard "?" first, then by the unit's value after the pattern's folding, a pattern before its
// extensions.
LONG pattern_compare_bytes(const PatternDesc* a, const PatternDesc* b);
BOOLEAN pattern_match_bytes(const PatternDesc* pattern, const UCHAR* data, ULONG64 length, ULONG64 offset);
ULONG pattern_fold_byte(ULONG unit, ULONG pattern_flags);
ULONG pattern_lower_unit(ULONG unit);
ULONG pattern_upper_unit(ULONG unit);

// The byte alphabet without an item descriptor; an owner copies it and sets `describe`.
extern const PatternAlphabet gBytePatternAlphabet;

// ---- The tree

struct PatternDescArray {
  ULONG64 capacity;
  ULONG64 count;
  PatternDesc* items;  // pool tag "tspi"
};

// Adds one descriptor, growing the array (from pattern_tree_alloc) as needed.
NTSTATUS pattern_desc_append(PatternDescArray* array, const PatternDesc* desc);
VOID pattern_desc_array_free(PatternDescArray* array);

constexpr UCHAR kPatternNodeCaseInsensitive = 1;  // PatternTreeNode.flags, over non-wildcard children
constexpr UCHAR kPatternNodeCaseSensitive = 2;

// One per distinct prefix shared by at least two patterns.
struct PatternTreeNode {
  ULONG64 first;  // descriptors first .. end-1 lie under this node
  ULONG64 end;
  ULONG64 split;    // descriptors first .. split-1 end at this node's depth (a leaf: split == first)
  ULONG unit_mask;  // OR of the non-wildcard child units
  ULONG64 child_count;
  ULONG* child_units;         // ascending, the wildcard unit first when present (pool tag "tsps")
  PatternTreeNode* children;  // same order (pool tag "tspg")
  UCHAR flags;
};

// Past this depth a node is a leaf and its patterns are confirmed by comparison, so build and walk
// keep a bounded stack whatever the patterns share.
constexpr ULONG64 kPatternTreeMaxDepth = 64;

// The start filter of a tree over the byte alphabet: one bit per hash of a few bytes (the filter's
// gram, four where the patterns allow it, else three), set for every gram a pattern of the tree can
// start with. A position whose next gram hashes to a clear bit starts none of the tree's patterns,
// and the search does not walk the tree there.
constexpr ULONG64 kPatternStartFilterBits = 1 << 16;

struct PatternTree {
  PatternDescArray descs;  // sorted before the build
  ULONG64 max_length;      // bytes, over the descriptors; 0 when empty
  PatternTreeNode root;
  // The start filter's gram in bytes, set by a rebuild over the byte alphabet: 4 when every
  // pattern's first four bytes stand for few enough grams, else 3 when its first three do (a short
  // pattern, a wildcard or case folding there stands for many); 0 when the tree has no filter.
  UCHAR start_gram;
  UCHAR start_filter[kPatternStartFilterBits / 8];
};

// Builds the node over descriptors first .. end-1 of the sorted array at `depth` units. A build
// that fails leaves the nodes built so far (released by pattern_tree_release); a failed node keeps
// no children.
NTSTATUS pattern_tree_build(ULONG64 first, ULONG64 end, ULONG64 depth, const PatternAlphabet* alphabet,
                            const PatternDescArray* descs, PatternTreeNode* node);
// Releases the subtree below `node`; with `clear` the node is zeroed afterwards.
VOID pattern_tree_release(PatternTreeNode* node, BOOLEAN clear);

// Releases the old tree, sorts the descriptors by the alphabet's order, sets the maximum length
// and the start filter, and builds the tree from its root.
NTSTATUS pattern_tree_rebuild(PatternTree* tree, const PatternAlphabet* alphabet);

// ---- The stream search

// The newest bytes of a stream direction, kept between chunks (a block of pool tag "tspc").
struct StreamTailState {
  ULONG64 position;     // bytes of the stream passed to the search so far
  ULONG64 buffer_size;  // 2 * tail_capacity
  ULONG64 tail_capacity;
  UCHAR* buffer;  // pool tag "tspb": the newest bytes right-aligned in the first tail_capacity
                  // bytes, then scratch room for the start of the next chunk
  ULONG64 valid;  // how many of the tail's bytes are stream bytes (the rest were never seen)
};

// The owner's report of one occurrence starting at stream offset `offset`: `item` is the
// descriptor's item for a tree pattern, the enumerator's token for an extra one. When it adds or
// removes extra patterns it sets *changed to 1. The enumeration goes on from the token it was
// handed, so it must not free that pattern then: it marks it, and the enumerator frees what is
// marked when it is next started from the first, which the search does right after the
// enumeration whenever *changed is set.
using PatternReportRoutine = VOID (*)(PVOID context, PVOID item, ULONG64 offset, BOOLEAN extra, UCHAR* changed);
// The owner's extra patterns: `next` false starts at the first, true continues after *token;
// false when there are no more. The descriptor's item is left 0.
using PatternEnumerateRoutine = BOOLEAN (*)(PVOID context, PVOID* token, BOOLEAN next, PatternDesc* out);

struct PatternSearchContext {
  const PatternAlphabet* alphabet;
  PatternReportRoutine report;
  PatternEnumerateRoutine enumerate;  // may be null
  PVOID context;
  StreamTailState** tail;  // where the caller keeps its state (null until the first search)
};

// Reports every occurrence whose start lies in the stream and whose end lies within the bytes seen
// so far, each once. STATUS_INSUFFICIENT_RESOURCES when the tail cannot be created or grown; the
// tail is then as it was before the chunk.
NTSTATUS pattern_stream_search(const PatternTree* tree, const UCHAR* data, ULONG64 length,
                               const PatternSearchContext* run);
// Frees the tail buffer and the state; null does nothing.
VOID stream_tail_free(StreamTailState* state);
