// FastMatch: FM_CreateObj with its pre-check and two-pass full check of a description, and the
// object it makes.
//
// Kernel mode. FM_CreateObj at PASSIVE_LEVEL; the object's release up to DISPATCH_LEVEL.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "policy/signatures/fastmatch/fast_match.h"
#include "fast_match_internal.h"
#include "km/status.h"

namespace {

// Matched at DISPATCH_LEVEL, so non-paged.
const VarAlloc object_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tIfm"), NormalPoolPriority, 0};

VOID destroy_object(PVOID body) {
  auto* object = static_cast<FastMatchObject*>(body);
  for (ULONG64 i = 0; i < object->signature_count; ++i) obj_release(object->signatures[i]);
}

const ObjClass object_class = {kObjClassSignature, nullptr, destroy_object, obj_free_variable, nullptr, &object_alloc};

std::atomic<ULONG64> last_object_number{0};

// ---- The full check

// One entry of the node-offset table; `mark` serves the fail-link walk.
struct NodeEntry {
  ULONG offset;
  ULONG mark;
};

enum NodeMark : ULONG {
  kUnvisited = 0,
  kOnWalk = 1,
  kReachesRoot = 2,
};

struct CheckInput {
  const UCHAR* area;
  ULONG64 area_size;
  ULONG node_count;
  ULONG64 signature_count;
  NodeEntry* nodes;
};

struct CheckResult {
  BOOLEAN has_output;
  ULONG greatest_output;
};

// Index of the node at `offset`, or node_count when no node starts there.
ULONG node_index(const CheckInput& input, ULONG offset) {
  const NodeEntry* begin = input.nodes;
  const NodeEntry* end = begin + input.node_count;
  const NodeEntry* found =
      std::lower_bound(begin, end, offset, [](const NodeEntry& entry, ULONG value) { return entry.offset < value; });
  return found != end && found->offset == offset ? static_cast<ULONG>(found - begin) : input.node_count;
}

bool is_node(const CheckInput& input, ULONG offset) { return node_index(input, offset) != input.node_count; }

// Symbols of a subtree lie strictly between low and high, so the tree is a search tree of distinct
// symbols inside the alphabet.
bool tree_in_order(const UCHAR* symbols, ULONG size, LONG low, LONG high) {
  if (size == 0) return true;
  const LONG root = symbols[0];
  if (root <= low || root >= high) return false;
  const ULONG left = size >> 1;
  return tree_in_order(symbols + 1, left, low, root) && tree_in_order(symbols + 1 + left, size - 1 - left, root, high);
}

template <ULONG kKind, bool kFolded>
struct NodeCheck {
  using Node = FastMatchNode<kKind, kFolded>;

  // The bytes of the node at `node` (`remaining` bytes left in the area), 0 when it does not fit or
  // its outputs, map or tree are refused.
  static ULONG64 measure(const UCHAR* node, ULONG64 remaining, ULONG64 signature_count, CheckResult* result) {
    ULONG64 size = FastMatch_NodeFixedSize(kKind, kFolded);
    if (size > remaining) return 0;
    const ULONG outputs = Node::output_count(node);
    size += 4 * ULONG64{outputs};
    if (size > remaining) return 0;
    if constexpr (kKind == 2) {
      const ULONG m = read_le16(Node::transitions(node));
      if (m > kFastMatchMaxTreeSymbols) return 0;
      size += 5 * ULONG64{m};
      if (size > remaining) return 0;
      if (!tree_in_order(Node::transitions(node) + 2, m, -1, static_cast<LONG>(Node::kSymbols))) return 0;
    }
    if constexpr (FastMatch_KindHasMap(kKind)) {
      UCHAR expected = 1;
      for (ULONG h = 0; h < Node::kMapEntries; ++h) {
        if (node[h] == 0) continue;
        if (node[h] != expected) return 0;
        ++expected;
        size += 4 * block_targets(h);
      }
      if (size > remaining) return 0;
    }
    const UCHAR* list = Node::outputs(node) + 4;
    for (ULONG i = 0; i < outputs; ++i) {
      const ULONG output = read_le32(list + 4 * i);
      if (output >= signature_count) return 0;
      if (!result->has_output || output > result->greatest_output) result->greatest_output = output;
      result->has_output = TRUE;
    }
    return size;
  }

  static ULONG block_targets(ULONG map_entry) {
    return kFolded && map_entry == 14 ? kFastMatchLastFoldedBlockTargets : kFastMatchBlockTargets;
  }

  // The node's links and targets, once every node's offset is known.
  static bool links_hold(const CheckInput& input, ULONG offset) {
    const UCHAR* node = input.area + offset;
    if constexpr (kKind == 1) {
      for (ULONG s = 0; s < Node::kSymbols; ++s) {
        if (!is_node(input, Node::target(node, s))) return false;
      }
    } else if constexpr (kKind == 2) {
      const UCHAR* transitions = Node::transitions(node);
      const ULONG m = read_le16(transitions);
      for (ULONG i = 0; i < m; ++i) {
        if (!is_node(input, read_le32(transitions + 2 + m + 4 * i))) return false;
      }
    } else {
      const UCHAR* block = Node::blocks(node);
      for (ULONG h = 0; h < Node::kMapEntries; ++h) {
        if (node[h] == 0) continue;
        bool any = false;
        for (ULONG i = 0; i < block_targets(h); ++i) {
          const ULONG target = read_le32(block + 4 * i);
          if (!is_node(input, target)) return false;
          any = any || target != 0;
        }
        if (!any) return false;
        block += 4 * kFastMatchBlockTargets;
      }
    }
    if constexpr (FastMatch_KindHasFail(kKind)) {
      const ULONG fail = Node::fail(node);
      if (fail != 0 && !is_node(input, fail)) return false;
      if constexpr (FastMatch_KindHasOutputLink(kKind)) {
        if (fail != 0 && fail >= offset) return false;
        const ULONG link = Node::output_link(node);
        if (link != 0 && (!is_node(input, link) || link > fail)) return false;
      }
    } else {
      const ULONG link = Node::output_link(node);
      if (link != 0 && (!is_node(input, link) || link >= offset)) return false;
    }
    return true;
  }

  // Every node's fail links lead back to the root: the matcher follows them at DISPATCH_LEVEL until
  // it gets there. Each walk marks the nodes it passes; meeting its own mark is a cycle, and a walk
  // that ends marks its nodes as reaching the root, so every node is walked once.
  static bool fails_reach_root(const CheckInput& input) {
    input.nodes[0].mark = kReachesRoot;
    for (ULONG i = 1; i < input.node_count; ++i) {
      ULONG j = i;
      while (input.nodes[j].mark != kReachesRoot) {
        if (input.nodes[j].mark == kOnWalk) return false;
        input.nodes[j].mark = kOnWalk;
        j = node_index(input, Node::fail(input.area + input.nodes[j].offset));
      }
      for (j = i; input.nodes[j].mark == kOnWalk;) {
        input.nodes[j].mark = kReachesRoot;
        j = node_index(input, Node::fail(input.area + input.nodes[j].offset));
      }
    }
    return true;
  }

  static bool run(const CheckInput& input, CheckResult* result) {
    ULONG64 offset = 0;
    ULONG count = 0;
    while (offset < input.area_size) {
      if (count == input.node_count) return false;
      const ULONG64 size = measure(input.area + offset, input.area_size - offset, input.signature_count, result);
      if (size == 0) return false;
      input.nodes[count++] = {static_cast<ULONG>(offset), kUnvisited};
      offset += size;
    }
    if (count != input.node_count) return false;
    for (ULONG i = 0; i < count; ++i) {
      if (!links_hold(input, input.nodes[i].offset)) return false;
    }
    if constexpr (FastMatch_KindHasFail(kKind)) return fails_reach_root(input);
    return true;
  }
};

using CheckRoutine = bool (*)(const CheckInput& input, CheckResult* result);

// By kind 1 to 6, then case-insensitive.
constexpr CheckRoutine kChecks[6][2] = {
    {NodeCheck<1, false>::run, NodeCheck<1, true>::run}, {NodeCheck<2, false>::run, NodeCheck<2, true>::run},
    {NodeCheck<3, false>::run, NodeCheck<3, true>::run}, {NodeCheck<4, false>::run, NodeCheck<4, true>::run},
    {NodeCheck<5, false>::run, NodeCheck<5, true>::run}, {NodeCheck<6, false>::run, NodeCheck<6, true>::run},
};

// The header alone. Besides what the header must say of itself, a node count the bytes could not
// hold even at the smallest node size is refused here, so a corrupt count never sizes the
// node-offset table.
bool pre_check(const UCHAR* description, ULONG64 length) {
  if (description == nullptr || length < kFastMatchHeaderSize) return false;
  const ULONG kind = read_le32(description + kFastMatchKindOffset);
  const ULONG flags = read_le32(description + kFastMatchFlagsOffset);
  const ULONG node_count = read_le32(description + kFastMatchNodeCountOffset);
  if (read_le32(description + kFastMatchSizeOffset) > length || node_count == 0 || flags > 1) return false;
  if (kind < kFastMatchKindFirst || kind > kFastMatchKindLast) return false;
  const ULONG smallest = FastMatch_NodeFixedSize(kind, flags == kFastMatchCaseInsensitive);
  return ULONG64{node_count} * smallest <= length - kFastMatchHeaderSize;
}

bool full_check(const UCHAR* description, ULONG64 length, ULONG64 signature_count, NodeEntry* nodes,
                CheckResult* result) {
  if (read_le32(description + kFastMatchSizeOffset) != length) return false;
  const CheckInput input = {description + kFastMatchHeaderSize, length - kFastMatchHeaderSize,
                            read_le32(description + kFastMatchNodeCountOffset), signature_count, nodes};
  const ULONG kind = read_le32(description + kFastMatchKindOffset);
  const ULONG flags = read_le32(description + kFastMatchFlagsOffset);
  return kChecks[kind - 1][flags](input, result);
}

}  // namespace

NTSTATUS FM_CreateObj(const UCHAR* description, ULONG64 length, IDSSignature* const* signatures,
                      ULONG64 signature_count, FastMatchObject** object) {
  if (object == nullptr || (signatures == nullptr && signature_count != 0)) return STATUS_INVALID_PARAMETER;
  if (!pre_check(description, length)) {
    LOG_FAILED("AhoCorasickPreCheck", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG node_count = read_le32(description + kFastMatchNodeCountOffset);
  PVOID table = nullptr;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, SIZE_T{node_count} * sizeof(NodeEntry), &table);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("AhoCorasickFullCheck Preallocation", status);
    return status;
  }
  CheckResult result = {};
  const bool checked = full_check(description, length, signature_count, static_cast<NodeEntry*>(table), &result);
  mem_free_n(&gTbanAlloc, table);
  if (!checked) {
    LOG_FAILED("AhoCorasickFullCheck", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }

  // The outputs are below signature_count, so the array holds every signature they name; an empty
  // entry among them would be handed to the callback.
  const ULONG64 referenced = result.has_output ? ULONG64{result.greatest_output} + 1 : 0;
  for (ULONG64 i = 0; i < referenced; ++i) {
    if (signatures[i] == nullptr) return STATUS_INVALID_PARAMETER;
  }
  PVOID body = nullptr;
  status = obj_create_n(&object_class, sizeof(FastMatchObject) + referenced * sizeof(IDSSignature*) + length, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* made = static_cast<FastMatchObject*>(body);
  made->signatures = reinterpret_cast<IDSSignature**>(made + 1);
  made->signature_count = referenced;
  auto* copy = reinterpret_cast<UCHAR*>(made->signatures + referenced);
  std::memcpy(copy, description, length);
  made->description = copy;
  made->number = last_object_number.fetch_add(1, std::memory_order_relaxed) + 1;
  made->length = static_cast<ULONG>(length);
  made->reserved = 0;
  for (ULONG64 i = 0; i < referenced; ++i) {
    obj_addref(signatures[i]);
    made->signatures[i] = signatures[i];
  }
  *object = made;
  return STATUS_SUCCESS;
}

ULONG FM_Kind(const FastMatchObject* object) { return read_le32(object->description + kFastMatchKindOffset); }

BOOLEAN FM_CaseInsensitive(const FastMatchObject* object) {
  return read_le32(object->description + kFastMatchFlagsOffset) == kFastMatchCaseInsensitive;
}

ULONG FM_NodeCount(const FastMatchObject* object) { return read_le32(object->description + kFastMatchNodeCountOffset); }

ULONG64 FM_SignatureCount(const FastMatchObject* object) { return object->signature_count; }

IDSSignature* FM_Signature(const FastMatchObject* object, ULONG64 index) {
  return index < object->signature_count ? object->signatures[index] : nullptr;
}
