// FastMatch: the matcher. One step routine per kind and case, chosen when a state starts on an
// object; each runs a piece's bytes through the automaton and reports the outputs of every node it
// arrives at.
//
// Kernel mode, up to DISPATCH_LEVEL. No allocation: the routines touch only the description and the
// state. They trust the description (FM_CreateObj checked it): every fail chain ends at the root,
// so every loop below ends.

#include <array>
#include <cstring>

#include "fast_match_internal.h"

namespace {

constexpr std::array<UCHAR, 256> fold_table() {
  std::array<UCHAR, 256> table = {};
  for (ULONG byte = 0; byte < 256; ++byte) table[byte] = FastMatch_FoldByte(static_cast<UCHAR>(byte));
  return table;
}

constexpr std::array<UCHAR, 256> kFoldTable = fold_table();

// The internal report routine: output i is signature i of the object.
BOOLEAN report_output(FastMatchState* state, ULONG output) {
  const FastMatchCallbackFrame& frame = state->frame;
  return frame.callback(frame.object->signatures[output], frame.context, &state->frame, output);
}

template <ULONG kKind, bool kFolded>
struct Stepper {
  using Node = FastMatchNode<kKind, kFolded>;

  static ULONG symbol(UCHAR byte) {
    if constexpr (kFolded) return kFoldTable[byte];
    return byte;
  }

  static BOOLEAN report_own(FastMatchState* state, const UCHAR* node) {
    const UCHAR* list = Node::outputs(node);
    const ULONG count = read_le32(list);
    for (ULONG i = 0; i < count; ++i) {
      if (!state->report(state, read_le32(list + 4 + 4 * i))) return FALSE;
    }
    return TRUE;
  }

  // The node's outputs, then those of each node along its output links (kinds 1, 5, 6) or its fail
  // links (kinds 2 to 4), up to the root.
  static BOOLEAN report_arrival(FastMatchState* state, const UCHAR* area, const UCHAR* node) {
    if (!report_own(state, node)) return FALSE;
    for (ULONG link = next_reported(node); link != 0;) {
      const UCHAR* linked = area + link;
      if (!report_own(state, linked)) return FALSE;
      link = next_reported(linked);
    }
    return TRUE;
  }

  static ULONG next_reported(const UCHAR* node) {
    if constexpr (FastMatch_KindHasOutputLink(kKind)) return Node::output_link(node);
    return Node::fail(node);
  }

  // Kind 1: one lookup per byte.
  static BOOLEAN step_table(FastMatchState* state, const UCHAR* area, const UCHAR* data, ULONG length) {
    const UCHAR* node = state->position;
    BOOLEAN going = TRUE;
    for (ULONG i = 0; i < length && going; ++i) {
      node = area + Node::target(node, symbol(data[i]));
      going = report_arrival(state, area, node);
    }
    state->position = node;
    return going;
  }

  // Kind 2: the state holds the current node's transitions and fail offset, not the node.
  static BOOLEAN step_tree(FastMatchState* state, const UCHAR* area, const UCHAR* data, ULONG length) {
    const UCHAR* transitions = state->position;
    ULONG fail = state->fail;
    bool at_root = state->at_root != 0;
    BOOLEAN going = TRUE;
    for (ULONG i = 0; i < length && going; ++i) {
      const ULONG s = symbol(data[i]);
      ULONG target = 0;
      while ((target = Node::tree_target(transitions, s)) == 0 && !at_root) {
        const UCHAR* failed_to = area + fail;
        at_root = fail == 0;
        fail = Node::fail(failed_to);
        transitions = Node::transitions(failed_to);
      }
      if (target == 0) continue;
      const UCHAR* node = area + target;
      at_root = false;
      fail = Node::fail(node);
      transitions = Node::transitions(node);
      going = report_arrival(state, area, node);
    }
    state->position = transitions;
    state->fail = fail;
    state->at_root = at_root ? 1 : 0;
    return going;
  }

  // Kinds 3 to 6: two lookups per transition, fail links followed until one is found or the root
  // has none.
  static BOOLEAN step_map(FastMatchState* state, const UCHAR* area, const UCHAR* data, ULONG length) {
    const UCHAR* node = state->position;
    BOOLEAN going = TRUE;
    for (ULONG i = 0; i < length && going; ++i) {
      const ULONG s = symbol(data[i]);
      ULONG target = 0;
      while ((target = Node::target(node, s)) == 0 && node != area) node = area + Node::fail(node);
      if (target == 0) continue;
      node = area + target;
      going = report_arrival(state, area, node);
    }
    state->position = node;
    return going;
  }

  static BOOLEAN step(FastMatchState* state, const UCHAR* data, ULONG length) {
    const UCHAR* area = FastMatch_NodeArea(state->frame.object);
    if constexpr (kKind == 1) return step_table(state, area, data, length);
    if constexpr (kKind == 2) return step_tree(state, area, data, length);
    return step_map(state, area, data, length);
  }
};

// By kind 1 to 6, then case-insensitive.
constexpr FastMatchStepRoutine kSteps[6][2] = {
    {Stepper<1, false>::step, Stepper<1, true>::step}, {Stepper<2, false>::step, Stepper<2, true>::step},
    {Stepper<3, false>::step, Stepper<3, true>::step}, {Stepper<4, false>::step, Stepper<4, true>::step},
    {Stepper<5, false>::step, Stepper<5, true>::step}, {Stepper<6, false>::step, Stepper<6, true>::step},
};

VOID start_state(FastMatchState* state, const FastMatchObject* object) {
  std::memset(state, 0, sizeof(*state));
  state->marker = object->number;
  state->report = report_output;
  const ULONG kind = read_le32(object->description + kFastMatchKindOffset);
  const ULONG flags = read_le32(object->description + kFastMatchFlagsOffset);
  const UCHAR* root = FastMatch_NodeArea(object);
  state->step = kSteps[kind - 1][flags];
  if (kind == 2) {
    // The root's fail offset is never followed: the at-root flag stops the walk there. (Folding
    // does not change where a kind-2 node keeps its transitions.)
    state->position = FastMatchNode<2, false>::transitions(root);
    state->fail = 0;
    state->at_root = 1;
  } else {
    state->position = root;
  }
}

}  // namespace

VOID FM_MatchStateInit(FastMatchState* state) {
  if (state != nullptr) state->marker = 0;
}

VOID FM_MatchStateCleanup(FastMatchState*) {}

VOID FM_Match(FastMatchState* state, const FastMatchObject* object, const FastMatchChunk* chunks, ULONG64 count,
              FastMatchCallback callback, PVOID context) {
  if (state == nullptr || object == nullptr || chunks == nullptr || count == 0 || callback == nullptr) return;
  if (chunks[0].data == nullptr || chunks[0].length == 0) return;
  if (state->marker != object->number) start_state(state, object);
  state->frame = {object, callback, context};
  for (ULONG64 i = 0; i < count; ++i) {
    const FastMatchChunk chunk = chunks[i];
    if (chunk.data == nullptr || chunk.length == 0) continue;
    state->step(state, chunk.data, chunk.length);
  }
}
