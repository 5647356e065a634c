// The configuration load's packet-signature step, the snapshot piece "PktSignatures": the switches
// that enable the base, and the hand-over of its rules to the new snapshot once the content-base
// module has reloaded it.
//
// Kernel mode, PASSIVE_LEVEL, on the refreshing thread (refreshes run one at a time, so the
// action fields written into the base's records are never written by two loads at once).

#include "common/bytes.h"
#include "km/status.h"
#include "policy/signatures/packet/pkt_signatures.h"
#include "policy/rules/access_rules.h"
#include "sd87/record_layout.h"

namespace {

// Where the IDSConfig switches packet signatures on: signature detection, the packet-signature
// switch, and an action word that blocks.
constexpr ULONG kIDSConfigSignatureDetectionOffset = 129;
constexpr ULONG kIDSConfigPktSignaturesOffset = 202;
constexpr ULONG kIDSConfigPktSignatureActionsOffset = 203;
constexpr ULONG kPktSignatureActionAudit = 0x1;
constexpr ULONG kPktSignatureActionsBlock = 0x6;

constexpr ULONG kAccessRuleActionAllow = 1;
constexpr ULONG kAccessRuleActionBlock = 2;

bool enabled_by(const UCHAR* ids_config) {
  return ids_config != nullptr && (ids_config[kIDSConfigSignatureDetectionOffset] & 1) != 0 &&
         (ids_config[kIDSConfigPktSignaturesOffset] & 1) != 0 &&
         (read_le32(ids_config + kIDSConfigPktSignatureActionsOffset) & kPktSignatureActionsBlock) != 0;
}

// The action word decides each rule's verdict and whether it reports.
VOID apply_actions(PktSignatures* base, ULONG action_word) {
  const ULONG action = (action_word & kPktSignatureActionsBlock) != 0 ? kAccessRuleActionBlock : kAccessRuleActionAllow;
  for (ULONG64 n = 0; n < base->rule_count; ++n) {
    UCHAR* record = base->rules[n];
    write_le32(record + kAccessRuleActionOffset, action);
    UCHAR* actions = nullptr;
    ULONG length = 0;
    if (!PktSignatures_RuleActions(record, &actions, &length) || length < kLayoutRuleActions.minimum_size) continue;
    actions[kRuleActionsFlagsOffset] = static_cast<UCHAR>((actions[kRuleActionsFlagsOffset] & ~kRuleActionsReport) |
                                                          (action_word & kPktSignatureActionAudit));
  }
}

NTSTATUS stop_at_class_zero(const UCHAR* record, PVOID context) {
  if (read_le32(record + kAccessRuleClassOffset) != 0) return STATUS_SUCCESS;
  *static_cast<const UCHAR**>(context) = record;
  return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS take_rules(AuthModCfg* cfg, PktSignatures* base, ULONG action_word) {
  apply_actions(base, action_word);
  const UCHAR* before = nullptr;
  Config_AccessRule_ForEach(cfg, stop_at_class_zero, &before);
  NTSTATUS status = Config_AccessRule_Load(cfg, base->rule_count, base->rules, before);
  if (!NT_SUCCESS(status)) return status;
  cfg->pkt_signature_rule_count = static_cast<ULONG>(base->rule_count);
  // The base's first word: the low half of its signature total.
  cfg->pkt_signature_base_word = static_cast<ULONG>(base->signature_total);
  return STATUS_SUCCESS;
}

}  // namespace

VOID PktSignatures_SnapshotEnables(const AuthModCfg* cfg, BOOLEAN* enabled) {
  enabled[0] = enabled_by(cfg->ids_config);
}

// The snapshot's rules copy the records they are built from, so the base goes as soon as they are in.
NTSTATUS PktSignatures_HandOver(AuthModCfg* cfg, PVOID base) {
  if (!enabled_by(cfg->ids_config)) return STATUS_SUCCESS;
  return take_rules(cfg, static_cast<PktSignatures*>(base),
                    read_le32(cfg->ids_config + kIDSConfigPktSignatureActionsOffset));
}
