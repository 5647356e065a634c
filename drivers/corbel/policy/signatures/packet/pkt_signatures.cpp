// PktSignatures: the packet-signature base, its loader and its content-base descriptor. The module
// steps, the reload and the load-finished step are the content-base module's
// (policy/config/content_base.h).
//
// Kernel mode. The loader at PASSIVE_LEVEL under the reload lock. The base's array and blob are paged: a base is
// released at PASSIVE_LEVEL (by a reload, by the configuration load that took it, or at unload).

#include "policy/signatures/packet/pkt_signatures.h"

#include <algorithm>
#include <cstddef>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "policy/config/sd87_report.h"
#include "policy/rules/access_rules.h"
#include "sd87/record_layout.h"

namespace {

FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(PktSignatures), km::pool_tag("tpsb"),
                          kFixedAllocZero};
const VarAlloc rule_array_alloc = {PagedPool, km::pool_tag("tbap"), NormalPoolPriority, 0};

VOID destruct_base(PVOID body) {
  auto* base = static_cast<PktSignatures*>(body);
  if (base->rules != nullptr) mem_free_n(&rule_array_alloc, base->rules);
  ustr_free(&base->name);
  obj_release(base->blob);
}

const ObjClass base_class = {kObjClassSignature, nullptr, destruct_base, obj_free_fixed, &base_blocks, nullptr};

NTSTATUS append_rule(PktSignatures* base, UCHAR* record) {
  if (base->rule_count == base->rule_capacity) {
    const ULONG64 needed = base->rule_count + 1;
    const ULONG64 capacity = needed + 20 + needed / 3;
    PVOID rules = base->rules;
    NTSTATUS status =
        mem_realloc_n(&rule_array_alloc, base->rule_capacity * sizeof(UCHAR*), capacity * sizeof(UCHAR*), &rules);
    if (!NT_SUCCESS(status)) return status;
    base->rules = static_cast<UCHAR**>(rules);
    base->rule_capacity = capacity;
  }
  base->rules[base->rule_count++] = record;
  return STATUS_SUCCESS;
}

BOOLEAN read_access_rule(PktSignatures* base, const UCHAR* payload, ULONG64 size) {
  if (!RecordLayout_Validate(payload, size, &kLayoutAccessRule)) return FALSE;
  UCHAR* actions = nullptr;
  ULONG actions_length = 0;
  if (!PktSignatures_RuleActions(payload, &actions, &actions_length) || actions_length == 0 ||
      !RecordLayout_Validate(actions, actions_length, &kLayoutRuleActions)) {
    return FALSE;
  }
  actions[kRuleActionsFlagsOffset] |= kRuleActionsFlagPktSignature;
  // The blob is the base's own copy of the value: its records are written in place.
  return NT_SUCCESS(append_rule(base, const_cast<UCHAR*>(payload)));
}

BOOLEAN read_summary(PktSignatures* base, const UCHAR* payload, ULONG64 size) {
  BlobArrayRef items = {};
  if (!RecordLayout_Validate(payload, size, &kLayoutPktSignatureSummary) ||
      !RecordLayout_GetArray(payload, size, &kLayoutPktSignatureSummary, kPktSignatureSummaryItemsRef, &items)) {
    return FALSE;
  }
  for (ULONG n = 0; n < items.count; ++n) {
    const UCHAR* item = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetArrayItem(payload, size, &kLayoutPktSignatureSummary, kPktSignatureSummaryItemsRef, n, &item,
                                   &length)) {
      return FALSE;
    }
    if (length >= kPktSignatureSummaryCountedItemSize) {
      base->signature_total += read_le32(item + kPktSignatureSummaryCountOffset);
    }
  }
  return TRUE;
}

BOOLEAN read_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  auto* base = static_cast<PktSignatures*>(context);
  switch (type) {
    case PKT_SIGNATURE_ACCESS_RULE:
      return read_access_rule(base, payload, size);
    case PKT_SIGNATURE_SUMMARY:
      return read_summary(base, payload, size);
    default:
      return FALSE;
  }
}

// The loader: the base keeps the blob, whose access-rule records it lists (and marks) in place.
NTSTATUS load_rules(PVOID body, ULONG, PVOID blob, ULONG64 blob_size) {
  auto* base = static_cast<PktSignatures*>(body);
  obj_addref(blob);
  base->blob = blob;
  return SD87_DeserializeAndReport(SD87_CONTAINER_PKT_SIGNATURES, blob, blob_size, read_record, base, nullptr);
}

ContentBaseModule gModule;  // the current PktSignatures; empty until the first reload that installs one

}  // namespace

// The snapshots keep no piece: the load-finished step hands the rules over from the current base,
// whose records the snapshot's rules copy.
constexpr ContentBaseDescriptor kPktSignaturesBase = {
    .early_initialize_name = "EarlyInitialize_PktSignatures",
    .late_cleanup_name = "LateCleanup_PktSignatures",
    .initialize_name = "Initialize_PktSignatures",
    .cleanup_name = "Cleanup_PktSignatures",
    .reload_name = "PktSignatures_Reload",
    .part_name = "PktSignatures",
    .value_count = 1,
    .pointer_names = {u"USN-PKTSIG"},
    .name_offsets = {offsetof(PktSignatures, name)},
    .non_paged_blob = FALSE,
    .empty_base_when_none = TRUE,
    .base_class = &base_class,
    .piece_tag = 0,
    .module = &gModule,
    .load = load_rules,
    .carry_over = nullptr,
    .enabled = PktSignatures_SnapshotEnables,
    .hand_over = PktSignatures_HandOver,
};

const ConfigPartHooks kPktSignaturesPart = ContentBaseEntries<kPktSignaturesBase>::kPart;

GVI_FIXED_ALLOC("tpsb", base_blocks);
GVI_CONTENT_BASE(kPktSignaturesBase, kPktSignaturesPart);

BOOLEAN PktSignatures_RuleActions(const UCHAR* record, UCHAR** actions, ULONG* length) {
  // What the layout has checked: the minimum size, and the variable part after its length field.
  const ULONG64 size =
      std::max<ULONG64>(kAccessRuleVariablePartOffset + ULONG64{read_le32(record + kAccessRuleVariableLengthOffset)},
                        kAccessRuleMinimumSize);
  const UCHAR* block = nullptr;
  if (!RecordLayout_GetBlob(record, size, &kLayoutAccessRule, ACCESS_RULE_RULE_ACTIONS_REF, &block, length)) {
    return FALSE;
  }
  *actions = const_cast<UCHAR*>(block);
  return TRUE;
}

NTSTATUS PktSignatures_Reload(BOOLEAN enabled) { return ContentBase_Reload(&kPktSignaturesBase, &enabled); }

PktSignatures* PktSignatures_GetCurrent() {
  return static_cast<PktSignatures*>(ContentBase_GetCurrent(&kPktSignaturesBase));
}
