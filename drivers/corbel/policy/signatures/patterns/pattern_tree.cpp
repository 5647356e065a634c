// The byte alphabet, descriptor arrays and the pattern tree: its build over sorted descriptors and
// its release.
//
// Kernel mode: built at PASSIVE_LEVEL while a configuration loads; released with its snapshot.

#include <algorithm>
#include <iterator>

#include "common/memory.h"
#include "km/pool.h"
#include "km/status.h"
#include "policy/signatures/patterns/patterns.h"
#include "patterns_internal.h"

namespace {

const VarAlloc kDescAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tspi"), NormalPoolPriority, 0};
const VarAlloc kUnitAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tsps"), NormalPoolPriority, 0};
const VarAlloc kNodeAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tspg"), NormalPoolPriority, kVarAllocZero};

constexpr ULONG64 kFirstDescCapacity = 16;

// One run of descriptors that share the unit at a node's depth.
struct PatternGroup {
  ULONG64 first;
  ULONG64 end;
  ULONG unit;
};

// Finds the next group at or after *cursor, skipping the descriptors that end at the depth.
BOOLEAN next_group(const PatternAlphabet* alphabet, const PatternDescArray* descs, ULONG64 depth, ULONG64 end,
                   ULONG64* cursor, PatternGroup* group) {
  ULONG64 index = *cursor;
  while (index < end && pattern_units(alphabet, &descs->items[index]) <= depth) ++index;
  if (index >= end) {
    *cursor = end;
    return FALSE;
  }
  group->first = index;
  group->unit = pattern_unit_at(alphabet, &descs->items[index], depth);
  ++index;
  while (index < end && pattern_units(alphabet, &descs->items[index]) > depth &&
         pattern_unit_at(alphabet, &descs->items[index], depth) == group->unit) {
    ++index;
  }
  group->end = index;
  *cursor = index;
  return TRUE;
}

// The grams a pattern's start stands for, past which the filter is not worth it.
constexpr ULONG64 kStartFilterMaxGrams = 1024;
constexpr ULONG64 kLongestGram = 4;

// The bytes of the stream that byte `index` of the pattern matches: itself, every byte that folds
// like it for a case-insensitive pattern, any byte for a wildcard or past the pattern's end.
ULONG64 start_bytes(const PatternDesc* desc, ULONG64 index, UCHAR* bytes) {
  const UCHAR expected = index < desc->length ? desc->pattern[index] : 0;
  if (index >= desc->length || ((desc->flags & kPatternWildcard) != 0 && expected == kPatternWildcardByte)) {
    for (ULONG value = 0; value < 256; ++value) bytes[value] = static_cast<UCHAR>(value);
    return 256;
  }
  if ((desc->flags & kPatternCaseInsensitive) == 0) {
    bytes[0] = expected;
    return 1;
  }
  ULONG64 count = 0;
  for (ULONG value = 0; value < 256; ++value) {
    if (pattern_lower_byte(static_cast<UCHAR>(value)) == pattern_lower_byte(expected)) {
      bytes[count++] = static_cast<UCHAR>(value);
    }
  }
  return count;
}

// The bytes each of the first `gram` bytes of the pattern matches, and how many grams they make;
// 0 when they are more than the filter takes.
ULONG64 start_grams(const PatternDesc* desc, ULONG64 gram, UCHAR (&bytes)[kLongestGram][256],
                    ULONG64 (&counts)[kLongestGram]) {
  if (desc->length == 0) return 0;
  ULONG64 grams = 1;
  for (ULONG64 i = 0; i < gram; ++i) {
    counts[i] = start_bytes(desc, i, bytes[i]);
    grams *= counts[i];
    if (grams > kStartFilterMaxGrams) return 0;
  }
  return grams;
}

// Sets the bits of every gram the pattern can start with.
VOID add_to_start_filter(PatternTree* tree, const PatternDesc* desc, ULONG64 gram) {
  UCHAR bytes[kLongestGram][256];
  ULONG64 counts[kLongestGram];
  const ULONG64 grams = start_grams(desc, gram, bytes, counts);
  for (ULONG64 n = 0; n < grams; ++n) {
    // Gram n, its bytes' indices as the digits of n in the mixed radix of the counts.
    ULONG packed = 0;
    for (ULONG64 i = 0, rest = n; i < gram; rest /= counts[i], ++i) packed = (packed << 8) | bytes[i][rest % counts[i]];
    const ULONG bit = pattern_start_hash(packed);
    tree->start_filter[bit / 8] |= static_cast<UCHAR>(1u << (bit % 8));
  }
}

// Whether every pattern's first `gram` bytes stand for few enough grams.
BOOLEAN grams_fit(const PatternTree* tree, ULONG64 gram) {
  UCHAR bytes[kLongestGram][256];
  ULONG64 counts[kLongestGram];
  for (ULONG64 i = 0; i < tree->descs.count; ++i) {
    if (start_grams(&tree->descs.items[i], gram, bytes, counts) == 0) return FALSE;
  }
  return TRUE;
}

// Four bytes tell more positions apart than three (a thousand literals or more put a large share
// of the triples of their letters up), where every pattern allows them.
VOID build_start_filter(PatternTree* tree, const PatternAlphabet* alphabet) {
  std::fill(std::begin(tree->start_filter), std::end(tree->start_filter), UCHAR{0});
  tree->start_gram = 0;
  if (!pattern_is_byte_alphabet(alphabet)) return;
  for (ULONG64 gram = kLongestGram; gram >= 3 && tree->start_gram == 0; --gram) {
    if (grams_fit(tree, gram)) tree->start_gram = static_cast<UCHAR>(gram);
  }
  for (ULONG64 i = 0; tree->start_gram != 0 && i < tree->descs.count; ++i) {
    add_to_start_filter(tree, &tree->descs.items[i], tree->start_gram);
  }
}

}  // namespace

ULONG pattern_read_unit(const PatternAlphabet* alphabet, const UCHAR* at) {
  switch (alphabet->unit_width) {
    case 2:
      return static_cast<ULONG>(at[0]) | (static_cast<ULONG>(at[1]) << 8);
    case 4:
      return static_cast<ULONG>(at[0]) | (static_cast<ULONG>(at[1]) << 8) | (static_cast<ULONG>(at[2]) << 16) |
             (static_cast<ULONG>(at[3]) << 24);
    default:
      return at[0];
  }
}

ULONG64 pattern_units(const PatternAlphabet* alphabet, const PatternDesc* desc) {
  return desc->length / alphabet->unit_width;
}

ULONG pattern_unit_at(const PatternAlphabet* alphabet, const PatternDesc* desc, ULONG64 depth) {
  if (pattern_units(alphabet, desc) <= depth) return 0;
  ULONG unit = pattern_read_unit(alphabet, desc->pattern + depth * alphabet->unit_width);
  if ((desc->flags & kPatternWildcard) != 0 && unit == kPatternWildcardByte) return kPatternWildcardUnit;
  return alphabet->fold(unit, desc->flags);
}

LONG pattern_compare_bytes(const PatternDesc* a, const PatternDesc* b) {
  ULONG64 shorter = std::min(a->length, b->length);
  for (ULONG64 i = 0; i < shorter; ++i) {
    ULONG unit_a = pattern_unit_at(&gBytePatternAlphabet, a, i);
    ULONG unit_b = pattern_unit_at(&gBytePatternAlphabet, b, i);
    if (unit_a == unit_b) continue;
    if (unit_a == kPatternWildcardUnit) return -1;
    if (unit_b == kPatternWildcardUnit) return 1;
    return unit_a < unit_b ? -1 : 1;
  }
  if (a->length == b->length) return 0;
  return a->length < b->length ? -1 : 1;
}

BOOLEAN pattern_match_bytes(const PatternDesc* pattern, const UCHAR* data, ULONG64 length, ULONG64 offset) {
  return pattern_match_byte_window(pattern, data, length, offset);
}

ULONG pattern_fold_byte(ULONG unit, ULONG pattern_flags) {
  return (pattern_flags & kPatternCaseInsensitive) != 0 ? pattern_lower_unit(unit) : unit;
}

ULONG pattern_lower_unit(ULONG unit) { return pattern_lower_byte(static_cast<UCHAR>(unit)); }

ULONG pattern_upper_unit(ULONG unit) { return pattern_upper_byte(static_cast<UCHAR>(unit)); }

BOOLEAN pattern_is_byte_alphabet(const PatternAlphabet* alphabet) {
  return alphabet->unit_width == 1 && alphabet->compare == pattern_compare_bytes &&
         alphabet->match == pattern_match_bytes && alphabet->fold == pattern_fold_byte &&
         alphabet->lower == pattern_lower_unit;
}

const PatternAlphabet gBytePatternAlphabet = {
    1, nullptr, pattern_compare_bytes, pattern_match_bytes, pattern_fold_byte, pattern_lower_unit, pattern_upper_unit,
};

NTSTATUS pattern_desc_append(PatternDescArray* array, const PatternDesc* desc) {
  if (array->count == array->capacity) {
    ULONG64 capacity = array->capacity == 0 ? kFirstDescCapacity : array->capacity * 2;
    PVOID items = array->items;
    NTSTATUS status =
        mem_realloc_n(&kDescAlloc, array->capacity * sizeof(PatternDesc), capacity * sizeof(PatternDesc), &items);
    if (!NT_SUCCESS(status)) return status;
    array->items = static_cast<PatternDesc*>(items);
    array->capacity = capacity;
  }
  array->items[array->count++] = *desc;
  return STATUS_SUCCESS;
}

VOID pattern_desc_array_free(PatternDescArray* array) {
  if (array->items != nullptr) mem_free_n(&kDescAlloc, array->items);
  *array = {};
}

NTSTATUS pattern_tree_build(ULONG64 first, ULONG64 end, ULONG64 depth, const PatternAlphabet* alphabet,
                            const PatternDescArray* descs, PatternTreeNode* node) {
  *node = {};
  node->first = first;
  node->end = end;
  node->split = first;

  ULONG64 groups = 0;
  ULONG64 grouped = 0;
  ULONG64 cursor = first;
  PatternGroup group;
  while (next_group(alphabet, descs, depth, end, &cursor, &group)) {
    if (groups == 0) node->split = group.first;
    ++groups;
    grouped += group.end - group.first;
  }
  // Past the depth bound the patterns left are confirmed by comparison, as at any leaf.
  if (groups == 0 || (groups == 1 && grouped == 1) || depth >= kPatternTreeMaxDepth) return STATUS_SUCCESS;

  PVOID units = nullptr;
  NTSTATUS status = mem_alloc_n(&kUnitAlloc, groups * sizeof(ULONG), &units);
  if (!NT_SUCCESS(status)) return status;
  PVOID children = nullptr;
  status = mem_alloc_n(&kNodeAlloc, groups * sizeof(PatternTreeNode), &children);
  if (!NT_SUCCESS(status)) {
    mem_free_n(&kUnitAlloc, units);
    return status;
  }
  node->child_units = static_cast<ULONG*>(units);
  node->children = static_cast<PatternTreeNode*>(children);
  node->child_count = groups;

  ULONG64 index = 0;
  cursor = first;
  while (next_group(alphabet, descs, depth, end, &cursor, &group)) {
    if (index == groups) return STATUS_INTERNAL_ERROR;
    if (group.unit != kPatternWildcardUnit) {
      for (ULONG64 i = group.first; i < group.end; ++i) {
        node->flags |= (descs->items[i].flags & kPatternCaseInsensitive) != 0 ? kPatternNodeCaseInsensitive
                                                                              : kPatternNodeCaseSensitive;
      }
      node->unit_mask |= group.unit;
    }
    node->child_units[index] = group.unit;
    status = pattern_tree_build(group.first, group.end, depth + 1, alphabet, descs, &node->children[index]);
    if (!NT_SUCCESS(status)) return status;
    ++index;
  }
  return STATUS_SUCCESS;
}

VOID pattern_tree_release(PatternTreeNode* node, BOOLEAN clear) {
  for (ULONG64 i = 0; i < node->child_count; ++i) pattern_tree_release(&node->children[i], FALSE);
  if (node->child_units != nullptr) mem_free_n(&kUnitAlloc, node->child_units);
  if (node->children != nullptr) mem_free_n(&kNodeAlloc, node->children);
  node->child_units = nullptr;
  node->children = nullptr;
  node->child_count = 0;
  if (clear) *node = {};
}

NTSTATUS pattern_tree_rebuild(PatternTree* tree, const PatternAlphabet* alphabet) {
  pattern_tree_release(&tree->root, TRUE);
  PatternDesc* items = tree->descs.items;
  ULONG64 count = tree->descs.count;
  std::sort(items, items + count,
            [alphabet](const PatternDesc& a, const PatternDesc& b) { return alphabet->compare(&a, &b) < 0; });
  tree->max_length = 0;
  for (ULONG64 i = 0; i < count; ++i) tree->max_length = std::max(tree->max_length, items[i].length);
  build_start_filter(tree, alphabet);
  return pattern_tree_build(0, count, 0, alphabet, &tree->descs, &tree->root);
}
