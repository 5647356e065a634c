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

// A pattern reached at byte depth k through lower-cased units is checked again from its start
// unless it folds its case itself.
BOOLEAN confirmed(const PatternSearchRun* run, const PatternDesc* pattern, ULONG64 depth) {
  const PatternAlphabet* alphabet = run->context->alphabet;
  ULONG64 length = window_length(run);
  if (!alphabet->match(pattern, run->start, length, depth)) return FALSE;
  if (depth == 0 || (pattern->flags & kPatternCaseInsensitive) != 0) return TRUE;
  return alphabet->match(pattern, run->start, length, 0);
}

VOID report_tree_pattern(PatternSearchRun* run, const PatternDesc* pattern) {
  run->context->report(run->context->context, pattern->item, run->offset, FALSE, &run->changed);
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

// Recursion follows the tree, whose depth the build bounds.
VOID walk(PatternSearchRun* run, const PatternTreeNode* node, ULONG64 depth) {
  const PatternAlphabet* alphabet = run->context->alphabet;
  const PatternDesc* descs = run->tree->descs.items;
  ULONG width = alphabet->unit_width;
  for (;;) {
    ULONG64 length = window_length(run);
    if (depth > length) return;
    for (ULONG64 i = node->first; i < node->split; ++i) {
      const PatternDesc* pattern = &descs[i];
      if ((pattern->flags & kPatternCaseInsensitive) == 0 && !confirmed(run, pattern, 0)) continue;
      if (!skipped(run, pattern)) report_tree_pattern(run, pattern);
    }
    if (node->child_count == 0 || depth + width > length) break;
    ULONG64 low = 0;
    if (node->child_units[0] == kPatternWildcardUnit) {
      walk(run, &node->children[0], depth + width);
      low = 1;
    }
    if (low == node->child_count) return;
    ULONG unit = pattern_read_unit(alphabet, run->start + depth);
    if ((node->unit_mask & unit) == unit) {
      ULONG64 found = find_child(node->child_units, low, node->child_count, unit);
      if (found != node->child_count) walk(run, &node->children[found], depth + width);
    }
    if ((node->flags & kPatternNodeCaseInsensitive) == 0) return;
    ULONG lower = alphabet->lower(unit);
    if (lower == unit || (node->unit_mask & lower) != lower) return;
    ULONG64 found = find_child(node->child_units, low, node->child_count, lower);
    if (found == node->child_count) return;
    node = &node->children[found];
    depth += width;
  }
  for (ULONG64 i = node->split; i < node->end; ++i) {
    const PatternDesc* pattern = &descs[i];
    if (confirmed(run, pattern, depth) && !skipped(run, pattern)) report_tree_pattern(run, pattern);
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

// A search reads the tail while it runs, so a larger tail is made only between chunks.
VOID search_position(PatternSearchRun* run, const UCHAR* start, const UCHAR* end, ULONG64 offset, ULONG64 skip) {
  run->start = start;
  run->end = end;
  run->offset = offset;
  run->skip = skip;
  walk(run, &run->tree->root, 0);
  if (run->extra_mask != 0 && run->context->enumerate != nullptr) check_extra_patterns(run);
  if (run->changed != 0) {
    survey_extra_patterns(run);
    run->changed = 0;
  }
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

  ULONG64 capacity = state->tail_capacity;
  ULONG64 position = state->position;
  ULONG64 valid = std::min(state->valid, capacity);
  if (valid > 0) {
    // A full tail never starts at index 0: a pattern starting there lies wholly in old data.
    UCHAR* buffer = state->buffer;
    ULONG64 copied = std::min(length, capacity - 1);
    std::memcpy(buffer + capacity, data, copied);
    for (ULONG64 i = std::max<ULONG64>(capacity - valid, 1); i < capacity; ++i) {
      search_position(&run, buffer + i, buffer + capacity + copied, position - (capacity - i), capacity - i);
    }
  }
  for (ULONG64 j = 0; j < length; ++j) search_position(&run, data + j, data + length, position + j, 0);

  status = grow_tail(state, run.wanted_capacity);
  if (!NT_SUCCESS(status)) return status;
  capacity = state->tail_capacity;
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
