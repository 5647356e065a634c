// PktSignatures: the packet-signature base, its reload from the registry and its module steps.
//
// Kernel mode. The reload at PASSIVE_LEVEL under the reload lock; the current pointer under its
// holder's spin lock. The base's array and blob are paged: a base is released at PASSIVE_LEVEL (by
// a reload, by the configuration load that took it, or at unload).

#include "pkt_signatures.h"

#include <algorithm>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/current_obj.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "common/string_buffers.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/system.h"
#include "policy/config/sd87_report.h"
#include "policy/rules/access_rules.h"
#include "sd87/record_layout.h"

namespace {

constexpr WCHAR kPointerName[] = u"USN-PKTSIG";

FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(PktSignatures), km::pool_tag("tpsb"),
                          kFixedAllocZero};
const VarAlloc rule_array_alloc = {PagedPool, km::pool_tag("tbap"), NormalPoolPriority, 0};

struct PktSignaturesModule {
  CurrentObj current;  // a PktSignatures; empty until the first reload that installs one
  RecursiveWaitLock reload_lock;
};

PktSignaturesModule gModule;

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

// Steps 2 to 5 of the load, with `current` referenced by the caller.
NTSTATUS load_over(const PktSignatures* current, BOOLEAN enabled) {
  PVOID blob = nullptr;
  ULONG64 blob_size = 0;
  UNICODE_STRING name = {};
  BOOLEAN changed = FALSE;
  NTSTATUS status = Config_ReadBaseBlob(FALSE, kPointerName, current != nullptr ? &current->name : nullptr, enabled,
                                        &blob, &blob_size, &name, &changed);
  if (!NT_SUCCESS(status) || !changed) return status;

  PVOID body = nullptr;
  status = obj_create(&base_class, &body);
  if (!NT_SUCCESS(status)) {
    obj_release(blob);
    ustr_free(&name);
    return status;
  }
  auto* base = static_cast<PktSignatures*>(body);
  base->blob = blob;
  base->name = name;
  if (enabled) {
    status = SD87_DeserializeAndReport(SD87_CONTAINER_PKT_SIGNATURES, blob, blob_size, read_record, base, nullptr);
    if (!NT_SUCCESS(status)) {
      obj_release(base);
      return status;
    }
  }
  obj_release(current_obj_exchange(&gModule.current, base));
  return STATUS_SUCCESS;
}

NTSTATUS EarlyInitialize_PktSignatures() {
  gModule.current = {};
  recursive_waitlock_init(&gModule.reload_lock);
  return STATUS_SUCCESS;
}

VOID LateCleanup_PktSignatures() { obj_release(current_obj_exchange(&gModule.current, nullptr)); }

NTSTATUS Initialize_PktSignatures() {
  PktSignatures* current = PktSignatures_GetCurrent();
  if (current != nullptr) {
    obj_release(current);
    return STATUS_SUCCESS;
  }
  return PktSignatures_Reload(FALSE);
}

// Nothing to undo: the base lives until the late clean-up.
VOID Cleanup_PktSignatures() {}

}  // namespace

GVI_FIXED_ALLOC("tpsb", base_blocks);
GVI_MODULE("EarlyInitialize_PktSignatures", nullptr, EarlyInitialize_PktSignatures, "LateCleanup_PktSignatures",
           LateCleanup_PktSignatures);
GVI_MODULE("Initialize_PktSignatures", nullptr, Initialize_PktSignatures, "Cleanup_PktSignatures",
           Cleanup_PktSignatures);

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

NTSTATUS PktSignatures_Reload(BOOLEAN enabled) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (*InitSafeBootMode != 0) {
    LOG_INFO("We are in safe mode => all rules are turned off");
    return STATUS_SUCCESS;
  }
  recursive_waitlock_acquire(&gModule.reload_lock);
  PktSignatures* current = PktSignatures_GetCurrent();
  NTSTATUS status = load_over(current, enabled);
  // The reference to the base the load started from goes on every path.
  obj_release(current);
  recursive_waitlock_release(&gModule.reload_lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("PktSignatures_Reload", status);
  return status;
}

PktSignatures* PktSignatures_GetCurrent() {
  return static_cast<PktSignatures*>(current_obj_get_referenced(&gModule.current));
}
