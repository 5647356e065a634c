// The walk of the pattern tree at one start position, the extra patterns, and the stream search
// over a chunk with the tail of the stream kept between chunks.
//
// Kernel mode, up to DISPATCH_LEVEL; one thread at a time per stream direction. A search allocates
// only when a tail is first created or must grow.

#include <algorithm>
#include <cstring>

#include "common/auto_init.h"
#include "common/memory.h"
#include "km/pool.h"
#include "km/status.h"
#include "policy/signatures/patterns/patterns.h"
#include "patterns_internal.h"

namespace {

const VarAlloc kTailBufferAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tspb"), NormalPoolPriority, 0};

FixedAlloc tail_blocks = {NonPagedPool, sizeof(StreamTailState), km::pool_tag("tspc"), kFixedAllocZero};

// The state of one search call.
struct PatternSearchRun {
  const PatternTree* tree;
  const PatternSearchContext* context;
  const UCHAR* start;  // the current window
  const UCHAR* end;
  ULONG64 offset;  // stream offset of the window's start
  ULONG64 skip;    // patterns no longer than this lie wholly in bytes already searched
  ULONG64 extra_length;
  ULONG extra_mask;
  UCHAR changed;
  ULONG64 wanted_capacity;  // the tail the extra patterns need, grown once the chunk is done
};

ULONG64 window_length(const PatternSearchRun* run) { return static_cast<ULONG64>(run->end - run->start); }

BOOLEAN skipped(const PatternSearchRun* run, const PatternDesc* pattern) {
  return run->skip != 0 && pattern->length <= run->skip;
}

// The index of `unit` among units [low, high), or `high` when it is missing.
ULONG64 find_child(const ULONG* units, ULONG64 low, ULONG64 high, ULONG unit) {
  ULONG64 miss = high;
  while (low < high) {
    ULONG64 middle = low + (high - low) / 2;
    LONG difference = static_cast<LONG>(unit - units[middle]);
    if (difference == 0) return middle;
    if (difference < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return miss;
}

// The child of `node` that `unit` leads to among children [low, child_count), past the unit mask;
// child_count when there is none.
ULONG64 search_child(const PatternTreeNode* node, ULONG64 low, ULONG unit) {
  if ((node->unit_mask & unit) != unit) return node->child_count;
  return find_child(node->child_units, low, node->child_count, unit);
}

// The operations of the walk over units and patterns: through the alphabet's table...
struct AlphabetUnits {
  const PatternAlphabet* alphabet;

  ULONG width() const { return alphabet->unit_width; }
  ULONG read(const UCHAR* at) const { return pattern_read_unit(alphabet, at); }
  BOOLEAN match(const PatternDesc* pattern, const UCHAR* data, ULONG64 length, ULONG64 offset) const {
    return alphabet->match(pattern, data, length, offset);
  }
  ULONG lower(ULONG unit) const { return alphabet->lower(unit); }
  ULONG64 child(const PatternTreeNode* node, ULONG64, ULONG64 low, ULONG unit) const {
    return search_child(node, low, unit);
  }
};

// ... or, when they are the byte alphabet's own routines, called directly, with the root's children
// looked up by byte: the walk starts at the root at every position of a stream, where a call
// through the table or a search among the root's children costs more than the rest of the walk.
struct ByteUnits {
  // by_byte[u] is search_child(root, low, u), when the root's children are indexed: their count
  // fits a byte (and their units ascend below 0x100, as the build makes them).
  UCHAR by_byte[256];
  bool indexed;

  static ULONG width() { return 1; }
  static ULONG read(const UCHAR* at) { return at[0]; }
  static BOOLEAN match(const PatternDesc* pattern, const UCHAR* data, ULONG64 length, ULONG64 offset) {
    return pattern_match_byte_window(pattern, data, length, offset);
  }
  static ULONG lower(ULONG unit) { return pattern_lower_unit(unit); }
  // Only the root lies at depth 0. Elsewhere the units ascend, so the halving needs no early exit
  // and takes its bounds by mask: which half a byte of the stream leads to is not predictable.
  ULONG64 child(const PatternTreeNode* node, ULONG64 depth, ULONG64 low, ULONG unit) const {
    if (depth == 0 && indexed) return by_byte[unit];
    const ULONG64 count = node->child_count;
    if ((node->unit_mask & unit) != unit) return count;
    const ULONG* units = node->child_units;
    ULONG64 first = low;
    for (ULONG64 size = count - low; size > 1;) {
      const ULONG64 half = size / 2;
      const ULONG64 above = 0 - static_cast<ULONG64>(units[first + half] <= unit);
      first += half & above;
      size -= half;
    }
    return units[first] == unit ? first : count;
  }
};

VOID index_root(const PatternTreeNode* root, ByteUnits* units) {
  units->indexed = false;
  const ULONG64 count = root->child_count;
  if (count == 0 || count > 0xFF) return;
  const ULONG64 low = root->child_units[0] == kPatternWildcardUnit ? 1 : 0;
  std::memset(units->by_byte, static_cast<UCHAR>(count), sizeof(units->by_byte));
  for (ULONG64 i = low; i < count; ++i) {
    const ULONG unit = root->child_units[i];
    if (unit > 0xFF || (i > low && unit <= root->child_units[i - 1])) return;
    units->by_byte[unit] = static_cast<UCHAR>(i);
  }
  units->indexed = true;
}

// A pattern reached at byte depth k through lower-cased units is checked again from its start
// unless it folds its case itself.
template <typename Units>
BOOLEAN confirmed(const Units& units, const PatternSearchRun* run, const PatternDesc* pattern, ULONG64 depth) {
  ULONG64 length = window_length(run);
  if (!units.match(pattern, run->start, length, depth)) return FALSE;
  if (depth == 0 || (pattern->flags & kPatternCaseInsensitive) != 0) return TRUE;
  return units.match(pattern, run->start, length, 0);
}

VOID report_tree_pattern(PatternSearchRun* run, const PatternDesc* pattern) {
  run->context->report(run->context->context, pattern->item, run->offset, FALSE, &run->changed);
}

// Recursion follows the tree, whose depth the build bounds; a child whose walk is the last thing
// its parent does is walked in the same loop.
template <typename Units>
VOID walk(const Units& units, PatternSearchRun* run, const PatternTreeNode* node, ULONG64 depth) {
  const PatternDesc* descs = run->tree->descs.items;
  const ULONG width = units.width();
  const ULONG64 length = window_length(run);
  for (;;) {
    if (depth > length) return;
    for (ULONG64 i = node->first; i < node->split; ++i) {
      const PatternDesc* pattern = &descs[i];
      if ((pattern->flags & kPatternCaseInsensitive) == 0 && !confirmed(units, run, pattern, 0)) continue;
      if (!skipped(run, pattern)) report_tree_pattern(run, pattern);
    }
    if (node->child_count == 0 || depth + width > length) break;
    ULONG64 low = 0;
    if (node->child_units[0] == kPatternWildcardUnit) {
      walk(units, run, &node->children[0], depth + width);
      low = 1;
    }
    if (low == node->child_count) return;
    const ULONG unit = units.read(run->start + depth);
    ULONG64 found = units.child(node, depth, low, unit);
    if ((node->flags & kPatternNodeCaseInsensitive) == 0) {
      if (found == node->child_count) return;
      node = &node->children[found];
      depth += width;
      continue;
    }
    if (found != node->child_count) walk(units, run, &node->children[found], depth + width);
    ULONG lower = units.lower(unit);
    if (lower == unit) return;
    found = units.child(node, depth, low, lower);
    if (found == node->child_count) return;
    node = &node->children[found];
    depth += width;
  }
  for (ULONG64 i = node->split; i < node->end; ++i) {
    const PatternDesc* pattern = &descs[i];
    if (confirmed(units, run, pattern, depth) && !skipped(run, pattern)) report_tree_pattern(run, pattern);
  }
}

VOID check_extra_patterns(PatternSearchRun* run) {
  const PatternSearchContext* context = run->context;
  ULONG64 length = window_length(run);
  ULONG unit = length >= context->alphabet->unit_width ? pattern_read_unit(context->alphabet, run->start) : 0;
  if ((run->extra_mask & unit) != unit) return;
  PVOID token = nullptr;
  PatternDesc pattern{};
  for (BOOLEAN more = context->enumerate(context->context, &token, FALSE, &pattern); more;
       more = context->enumerate(context->context, &token, TRUE, &pattern)) {
    if (!context->alphabet->match(&pattern, run->start, length, 0) || skipped(run, &pattern)) continue;
    context->report(context->context, token, run->offset, TRUE, &run->changed);
  }
}

ULONG extra_unit_mask(const PatternAlphabet* alphabet, const PatternDesc* pattern) {
  if (pattern_units(alphabet, pattern) == 0) return 0;
  ULONG unit = pattern_read_unit(alphabet, pattern->pattern);
  if ((pattern->flags & kPatternWildcard) != 0 && unit == kPatternWildcardByte) return kPatternWildcardUnit;
  if ((pattern->flags & kPatternCaseInsensitive) == 0) return unit;
  unit = alphabet->lower(unit);
  return unit | alphabet->upper(unit) | alphabet->lower(unit);
}

// Recomputes the greatest extra length and the extra unit mask, and the tail they need.
VOID survey_extra_patterns(PatternSearchRun* run) {
  const PatternSearchContext* context = run->context;
  run->extra_length = 0;
  run->extra_mask = 0;
  if (context->enumerate != nullptr) {
    PVOID token = nullptr;
    PatternDesc pattern{};
    for (BOOLEAN more = context->enumerate(context->context, &token, FALSE, &pattern); more;
         more = context->enumerate(context->context, &token, TRUE, &pattern)) {
      run->extra_length = std::max(run->extra_length, pattern.length);
      run->extra_mask |= extra_unit_mask(context->alphabet, &pattern);
    }
  }
  run->wanted_capacity = std::max(run->wanted_capacity, std::max(run->tree->max_length, run->extra_length));
}

// Whether a tree pattern may start at `start`: the start filter decides where the window holds
// its gram and the filter was built (for the byte alphabet alone).
BOOLEAN may_start(const AlphabetUnits&, const PatternTree*, const UCHAR*, const UCHAR*) { return TRUE; }
BOOLEAN may_start(const ByteUnits&, const PatternTree* tree, const UCHAR* start, const UCHAR* end) {
  return tree->start_gram == 0 || end - start < tree->start_gram || pattern_may_start(tree, start);
}

// A search reads the tail while it runs, so a larger tail is made only between chunks.
template <typename Units>
VOID search_position(const Units& units, PatternSearchRun* run, const UCHAR* start, const UCHAR* end, ULONG64 offset,
                     ULONG64 skip) {
  run->start = start;
  run->end = end;
  run->offset = offset;
  run->skip = skip;
  if (may_start(units, run->tree, start, end)) walk(units, run, &run->tree->root, 0);
  if (run->extra_mask != 0 && run->context->enumerate != nullptr) check_extra_patterns(run);
  if (run->changed != 0) {
    survey_extra_patterns(run);
    run->changed = 0;
  }
}

// The positions of a chunk: those of the tail's boundary region (when it holds stream bytes), then
// the chunk's own.
template <typename Units>
VOID search_positions(const Units& units, PatternSearchRun* run, const StreamTailState* state, const UCHAR* data,
                      ULONG64 length) {
  ULONG64 capacity = state->tail_capacity;
  ULONG64 position = state->position;
  ULONG64 valid = std::min(state->valid, capacity);
  if (valid > 0) {
    // A full tail never starts at index 0: a pattern starting there lies wholly in old data.
    UCHAR* buffer = state->buffer;
    ULONG64 copied = std::min(length, capacity - 1);
    std::memcpy(buffer + capacity, data, copied);
    for (ULONG64 i = std::max<ULONG64>(capacity - valid, 1); i < capacity; ++i) {
      search_position(units, run, buffer + i, buffer + capacity + copied, position - (capacity - i), capacity - i);
    }
  }
  for (ULONG64 j = 0; j < length; ++j) search_position(units, run, data + j, data + length, position + j, 0);
}

// Makes the tail hold `capacity` bytes, keeping its valid bytes right-aligned.
NTSTATUS grow_tail(StreamTailState* state, ULONG64 capacity) {
  if (state->tail_capacity >= capacity) return STATUS_SUCCESS;
  PVOID buffer = nullptr;
  NTSTATUS status = mem_alloc_n(&kTailBufferAlloc, 2 * capacity, &buffer);
  if (!NT_SUCCESS(status)) return status;
  auto* bytes = static_cast<UCHAR*>(buffer);
  if (state->buffer != nullptr) {
    std::memcpy(bytes + capacity - state->valid, state->buffer + state->tail_capacity - state->valid, state->valid);
    mem_free_n(&kTailBufferAlloc, state->buffer);
  }
  state->buffer = bytes;
  state->buffer_size = 2 * capacity;
  state->tail_capacity = capacity;
  return STATUS_SUCCESS;
}

}  // namespace

GVI_FIXED_ALLOC("tspc", tail_blocks);

NTSTATUS pattern_stream_search(const PatternTree* tree, const UCHAR* data, ULONG64 length,
                               const PatternSearchContext* context) {
  if (data == nullptr || length == 0) return STATUS_SUCCESS;
  StreamTailState* state = *context->tail;
  if (tree->max_length == 0) {
    // The tail no longer ends at the stream's newest byte: none of it stays valid.
    if (state != nullptr) {
      state->position += length;
      state->valid = 0;
    }
    return STATUS_SUCCESS;
  }
  if (state == nullptr) {
    state = static_cast<StreamTailState*>(fixed_alloc(&tail_blocks));
    if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *context->tail = state;
  }
  PatternSearchRun run{};
  run.tree = tree;
  run.context = context;
  survey_extra_patterns(&run);
  NTSTATUS status = grow_tail(state, run.wanted_capacity);
  if (!NT_SUCCESS(status)) return status;

  ULONG64 position = state->position;
  if (pattern_is_byte_alphabet(context->alphabet)) {
    ByteUnits units;
    index_root(&tree->root, &units);
    search_positions(units, &run, state, data, length);
  } else {
    search_positions(AlphabetUnits{context->alphabet}, &run, state, data, length);
  }

  status = grow_tail(state, run.wanted_capacity);
  if (!NT_SUCCESS(status)) return status;
  ULONG64 capacity = state->tail_capacity;
  ULONG64 taken = std::min(length, capacity);
  ULONG64 kept = std::min(state->valid, capacity - taken);
  UCHAR* tail_end = state->buffer + capacity;
  std::memmove(tail_end - taken - kept, tail_end - kept, kept);
  std::memcpy(tail_end - taken, data + length - taken, taken);
  state->valid = kept + taken;
  state->position = position + length;
  return STATUS_SUCCESS;
}

VOID stream_tail_free(StreamTailState* state) {
  if (state == nullptr) return;
  if (state->buffer != nullptr) mem_free_n(&kTailBufferAlloc, state->buffer);
  fixed_free(&tail_blocks, state);
}
