// Loading of stored filter expressions: the blob an access rule record carries becomes a tree of
// reference-counted nodes with their constants, after every offset, length and index in it has been checked.
// The blob comes from outside the driver, so a malformed one is refused whole and nothing of it is kept.
//
// Kernel mode. Runs when rules are loaded from a new configuration snapshot (PASSIVE_LEVEL), but needs no
// more than DISPATCH_LEVEL: everything comes from non-paged memory. Trees are read-only once loaded, and
// released (possibly at DISPATCH_LEVEL) with the rule that owns them.

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/rtl.h"
#include "km/status.h"
#include "policy/lang/expression.h"

namespace {

FixedAlloc tree_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(LangExpressionTree), km::pool_tag("teet"),
                          kFixedAllocZero};
FixedAlloc node_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(LangExpressionNode), km::pool_tag("teeo"),
                          kFixedAllocZero};

VOID destruct_tree(PVOID body) { obj_release(static_cast<LangExpressionTree*>(body)->root); }

VOID destruct_node(PVOID body) {
  auto* node = static_cast<LangExpressionNode*>(body);
  for (LangExpressionNode* child : node->children) obj_release(child);
  obj_release(node->constant);
}

const ObjClass tree_class = {kObjClassSignature, nullptr, destruct_tree, obj_free_fixed, &tree_blocks, nullptr};
const ObjClass node_class = {kObjClassSignature, nullptr, destruct_node, obj_free_fixed, &node_blocks, nullptr};

// Child fields are 16 bits wide, so no node index above this can ever be reached.
constexpr ULONG64 kReachableNodes = 0x10000;

// Offsets within the constant image.
constexpr ULONG kImageLength = 4;
constexpr ULONG kImageOffset = 8;
constexpr ULONG kImageCapacity = 12;

struct TreeLoad {
  const UCHAR* offsets;  // the node offset table
  const UCHAR* area;     // the node area
  ULONG64 area_size;
  ULONG64 node_count;
  UCHAR* reached;  // one bit per node index that can be reached
};

// Every size below is computed in 64 bits from 32-bit (or narrower) fields, so no sum can wrap.
NTSTATUS load_constant(const TreeLoad* load, ULONG64 image_start, ULONG64 declared_length, LangValue** constant) {
  // The capacity field must be readable before the image size can be known.
  if (image_start + kImageCapacity + sizeof(ULONG) > load->area_size) return STATUS_INVALID_PARAMETER;
  const UCHAR* image = load->area + image_start;
  const ULONG64 capacity = read_le32(image + kImageCapacity);
  const ULONG64 image_size =
      capacity + sizeof(LangValue) > kLangConstantMinImage ? capacity + sizeof(LangValue) : kLangConstantMinImage;
  if (declared_length < image_size) return STATUS_INVALID_PARAMETER;
  if (image_start + image_size > load->area_size) return STATUS_INVALID_PARAMETER;
  const ULONG64 data_length = read_le32(image + kImageLength);
  const ULONG64 data_offset = read_le32(image + kImageOffset);
  if (data_offset + data_length > capacity) return STATUS_INVALID_PARAMETER;

  // A body of the image size from the typed values' own class (so it is released like any other value), then
  // the image verbatim over it, header included. The image size is at most L, a 16-bit field, so it fits the
  // 32-bit length.
  LangValue* value;
  NTSTATUS status = LangValue_Create(0, nullptr, static_cast<ULONG>(image_size - sizeof(LangValue)), &value);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(value, image, image_size);
  *constant = value;
  return STATUS_SUCCESS;
}

// Loads node `index` and its subtree into *slot. The slot holds the node as soon as it exists, so on failure
// the partly built subtree goes with whoever owns the slot.
NTSTATUS load_node(TreeLoad* load, ULONG64 index, ULONG depth, LangExpressionNode** slot) {
  if (index >= load->node_count) return STATUS_INVALID_PARAMETER;
  // A node reached a second time is shared or part of a cycle: either would make the release of the tree drop
  // it twice, and a cycle would never end.
  UCHAR* reached = &load->reached[index / 8];
  const UCHAR bit = static_cast<UCHAR>(1u << (index % 8));
  if ((*reached & bit) != 0) return STATUS_INVALID_PARAMETER;
  *reached |= bit;
  if (depth > kLangTreeMaxDepth) return STATUS_INVALID_PARAMETER;

  const ULONG64 start = read_le32(load->offsets + 4 * index);
  if (start + kLangNodeFixedSize > load->area_size) return STATUS_INVALID_PARAMETER;
  const UCHAR* stored = load->area + start;

  PVOID body;
  NTSTATUS status = obj_create(&node_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* node = static_cast<LangExpressionNode*>(body);
  *slot = node;
  node->kind = static_cast<signed char>(stored[0]);
  node->operator_id = static_cast<signed char>(stored[1]);

  const ULONG64 constant_length = read_le16(stored + 8);
  if (constant_length != 0) {
    status = load_constant(load, start + kLangNodeFixedSize, constant_length, &node->constant);
    if (!NT_SUCCESS(status)) return status;
  }

  for (ULONG k = 0; k < kLangNodeChildren; ++k) {
    const ULONG64 child = read_le16(stored + 2 + 2 * k);
    if (child == 0) continue;
    status = load_node(load, child, depth + 1, &node->children[k]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

GVI_FIXED_ALLOC("teet", tree_blocks);
GVI_FIXED_ALLOC("teeo", node_blocks);

NTSTATUS DeserializeExpressionTree(const VOID* blob, ULONG length, LangExpressionTree** tree) {
  if (tree == nullptr) return STATUS_INVALID_PARAMETER;
  if (blob == nullptr || length == 0) {
    *tree = nullptr;
    return STATUS_SUCCESS;
  }
  const auto* bytes = static_cast<const UCHAR*>(blob);
  if (length < kLangTreeHeaderSize || read_le32(bytes) != kLangTreeMagic) return STATUS_INVALID_PARAMETER;
  const ULONG64 node_count = read_le32(bytes + 4);
  const ULONG stack_capacity = read_le32(bytes + 8);
  const ULONG64 table_end = kLangTreeHeaderSize + 4 * node_count;
  if (length < table_end || stack_capacity > node_count) return STATUS_INVALID_PARAMETER;

  const ULONG64 reachable = node_count < kReachableNodes ? node_count : kReachableNodes;
  const ULONG64 bitmap_size = (reachable + 7) / 8;
  PVOID bitmap;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, bitmap_size, &bitmap);
  if (!NT_SUCCESS(status)) return status;
  RtlZeroMemory(bitmap, bitmap_size);

  PVOID body;
  status = obj_create(&tree_class, &body);
  if (NT_SUCCESS(status)) {
    auto* loaded = static_cast<LangExpressionTree*>(body);
    loaded->stack_capacity = stack_capacity;
    TreeLoad load = {bytes + kLangTreeHeaderSize, bytes + table_end, length - table_end, node_count,
                     static_cast<UCHAR*>(bitmap)};
    status = load_node(&load, 0, 1, &loaded->root);
    if (NT_SUCCESS(status)) {
      *tree = loaded;
    } else {
      obj_release(loaded);
    }
  }
  mem_free_n(&gTbanAlloc, bitmap);
  return status;
}
