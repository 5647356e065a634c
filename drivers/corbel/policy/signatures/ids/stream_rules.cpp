// Stream filtration rules (configuration records of type 6): the rule objects a snapshot keeps and
// their conversion into IDS signatures of the raw-stream parser.
//
// Kernel mode. PASSIVE_LEVEL while a snapshot loads; the release up to DISPATCH_LEVEL.

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/split.h"
#include "policy/signatures/ids/ids_signatures.h"
#include "ids_signatures_internal.h"
#include "km/rtl.h"
#include "km/status.h"
#include "sd87/record_layout.h"

namespace {

// Rule objects come from non-paged pool, so releasing them with the snapshot works up to
// DISPATCH_LEVEL.
const VarAlloc rule_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAsr"), NormalPoolPriority, 0};
// Each rule object is one variable-size block: a StreamRule header followed directly by its record
// copy, freed through obj_free_variable.
const ObjClass rule_class = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &rule_alloc};

// Caps the pattern text so its length fits the USHORT Length of an ANSI_STRING.
constexpr ULONG kMaxWholePattern = 0xFFFF;

// The copy size is the variable part's offset plus the record's declared variable length, but
// never below kStreamRuleMinimumSize, so a short record is copied into a zero-padded block of the
// minimum size.
ULONG64 rule_size(const UCHAR* rule) {
  return std::max<ULONG64>(kStreamRuleVariablePartOffset + ULONG64{read_le32(rule + kStreamRuleVariableLengthOffset)},
                           kStreamRuleMinimumSize);
}

// An item of the rule copy (which passed its layout).
const UCHAR* rule_item(const UCHAR* rule, ULONG ref_offset, ULONG* length) {
  // Item offsets are relative to the variable part and are not bounds-checked here; the copy's
  // layout must already have been checked.
  const BlobRef ref = ReadBlobRef(rule + ref_offset);
  *length = ref.length;
  return rule + kStreamRuleVariablePartOffset + ref.offset;
}

// A side's conditions, whole records only, and the mode they give it: 0 when all are "any
// address", 1 (external) when none has ports, which wins; 3 otherwise. In modes 0 and 1 the copies
// become "any address" without ports.
struct SideConditions {
  const UCHAR* bytes;
  ULONG count;
  UCHAR mode;
};

// The count is length / kSigConditionSize, so a trailing partial condition is dropped: a length of
// two and a half conditions gives count 2. An empty list keeps both flags true and gets mode 1,
// but the caller rejects empty lists.
SideConditions side_conditions(const UCHAR* rule, ULONG ref_offset) {
  ULONG length = 0;
  const UCHAR* bytes = rule_item(rule, ref_offset, &length);
  SideConditions side = {bytes, length / kSigConditionSize, IDS_SIGNATURE_ADDRESS_CONDITION_LIST};
  bool all_any = true;
  bool no_ports = true;
  for (ULONG i = 0; i < side.count; ++i) {
    NetAddrCondition condition;
    std::memcpy(&condition, bytes + i * kSigConditionSize, kSigConditionSize);
    all_any = all_any && condition.kind == NET_ADDR_ANY;
    no_ports = no_ports && condition.lowest_port == 0 && condition.highest_port == 0;
  }
  // no_ports is tested first, so a side whose conditions are all "any address" without ports gets
  // mode 1, not 0; mode 0 needs all "any" with at least one port set.
  if (no_ports) {
    side.mode = IDS_SIGNATURE_ADDRESS_EXTERNAL;
  } else if (all_any) {
    side.mode = IDS_SIGNATURE_ADDRESS_CONDITIONS;
  }
  return side;
}

VOID write_side(UCHAR* out, const SideConditions& side) {
  for (ULONG i = 0; i < side.count; ++i) {
    NetAddrCondition condition;
    std::memcpy(&condition, side.bytes + i * kSigConditionSize, kSigConditionSize);
    // In modes 0 and 1 the conditions themselves no longer matter, so each copy is rewritten as
    // "any address" without ports.
    if (side.mode != IDS_SIGNATURE_ADDRESS_CONDITION_LIST) {
      condition.kind = NET_ADDR_ANY;
      condition.lowest_port = 0;
      condition.highest_port = 0;
    }
    std::memcpy(out + i * kSigConditionSize, &condition, kSigConditionSize);
  }
}

// The pattern text without a final zero byte.
ANSI_STRING pattern_text(const UCHAR* rule) {
  ULONG length = 0;
  const UCHAR* text = rule_item(rule, kStreamRulePatternRef, &length);
  // The final zero is dropped before the cap is applied.
  if (length != 0 && text[length - 1] == 0) --length;
  ANSI_STRING string;
  string.Buffer = const_cast<PCHAR>(reinterpret_cast<const CHAR*>(text));
  string.Length = static_cast<USHORT>(std::min<ULONG>(length, kMaxWholePattern));
  string.MaximumLength = string.Length;
  return string;
}

VOID log_unconvertible(const UCHAR* rule) {
  ANSI_STRING text = pattern_text(rule);
  // %Z prints a counted ANSI_STRING, so the text needs no terminating zero.
  LOG_WARN("Unable to convert rule filter to signature: %Z", &text);
}

// The signature record of the rule with its pieces; *record from gTbanAlloc.
NTSTATUS build_record(const UCHAR* rule, const ANSI_STRING* pieces, ULONG count, const SideConditions sides[2],
                      UCHAR** record, ULONG64* size) {
  // Each content takes one blob-array element plus its fixed part, its pattern and one more byte.
  // For pieces of lengths 3 and 5 that is 2*BLOB_ARRAY_ELEMENT_SIZE + (3+F+1) + (5+F+1), where F
  // is kIDSSigContentVariablePartOffset.
  const UCHAR options = rule[kStreamRuleOptionsOffset];
  ULONG64 contents_length = ULONG64{count} * BLOB_ARRAY_ELEMENT_SIZE;
  for (ULONG k = 0; k < count; ++k) contents_length += ULONG64{pieces[k].Length} + kIDSSigContentVariablePartOffset + 1;
  const ULONG64 side_lengths[2] = {ULONG64{sides[0].count} * kSigConditionSize,
                                   ULONG64{sides[1].count} * kSigConditionSize};
  const ULONG64 variable_length = contents_length + side_lengths[0] + side_lengths[1];
  // The size is checked against the layout limit before anything is allocated, and the ULONG casts
  // below rely on this.
  if (variable_length >= RECORD_LAYOUT_LIMIT) return STATUS_INVALID_PARAMETER;
  *size = kIDSSignatureVariablePartOffset + variable_length + (variable_length == 0 ? 1 : 0);
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, *size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* out = static_cast<UCHAR*>(block);
  std::memset(out, 0, *size);

  std::memcpy(out + kIDSSignatureIdOffset, rule + kStreamRuleIdOffset, 16);
  // Parser kind 1 is the raw-stream parser; the action byte is 2 for a blocking rule and 0 for any
  // other action.
  out[kIDSSignatureParserKindOffset] = 1;
  out[kIDSSignatureActionOffset] = read_le32(rule + kStreamRuleActionOffset) == kStreamRuleActionBlock ? 2 : 0;
  const UCHAR* enabled = rule + kStreamRuleDirectionEnablesOffset;
  // Enables 1 and 2 form one group and 0 and 3 the other: both groups give 3 and only the first
  // gives 1. Every other case gives 2, which relies on the caller having rejected a rule with no
  // enable.
  const bool g1 = enabled[1] != 0 || enabled[2] != 0;
  const bool g0 = enabled[0] != 0 || enabled[3] != 0;
  out[kIDSSignatureRuleDirectionsOffset] = g1 && g0 ? 3 : (g1 ? 1 : 2);
  // Each enabled kind adds its mask to the from-rule bit; enables 0 and 2 give 0x28|0x41 = 0x69.
  USHORT directions = kIDSSignatureFromRule;
  for (ULONG kind = 0; kind < kSigDirectionKinds; ++kind) {
    if (enabled[kind] != 0) directions |= kIDSSignatureDirectionMasks[kind];
  }
  write_le16(out + kIDSSignatureDirectionBitsOffset, directions);
  out[kIDSSignatureSide0ModeOffset] = sides[0].mode;
  out[kIDSSignatureSide1ModeOffset] = sides[1].mode;
  write_le32(out + kIDSSignatureVariableLengthOffset, static_cast<ULONG>(variable_length));

  UCHAR* variable = out + kIDSSignatureVariablePartOffset;
  // The element table starts at offset 0 of the variable part and the contents follow it, so the
  // first content sits at count * BLOB_ARRAY_ELEMENT_SIZE.
  WriteBlobArrayRef(out + kIDSSignatureContentsRef, {static_cast<ULONG>(contents_length), 0, count});
  ULONG offset = count * BLOB_ARRAY_ELEMENT_SIZE;
  for (ULONG k = 0; k < count; ++k) {
    const ULONG length = pieces[k].Length;
    const ULONG content_size = length + kIDSSigContentVariablePartOffset + 1;
    WriteBlobArrayElement(variable + k * BLOB_ARRAY_ELEMENT_SIZE, {offset, content_size});
    UCHAR* content = variable + offset;
    write_le32(content + kIDSSigContentPatternLengthOffset, length);
    UCHAR content_options = (options & kStreamRuleOptionCaseInsensitive) != 0 ? kIDSSigContentOptionCaseInsensitive : 0;
    if ((options & kStreamRuleOptionAnyByte) == 0) content_options |= kIDSSigContentOptionLiteralQuestionMark;
    content[kIDSSigContentOptionsOffset] = content_options;
    // The declared length is one above the pattern so that the zeroed byte after it counts as a
    // terminator.
    write_le32(content + kIDSSigContentVariableLengthOffset, length + 1);
    std::memcpy(content + kIDSSigContentVariablePartOffset, pieces[k].Buffer, length);
    offset += content_size;
  }
  // The two condition lists follow the contents, side 0 first, each at the running offset.
  const ULONG refs[2] = {kIDSSignatureSide0ConditionsRef, kIDSSignatureSide1ConditionsRef};
  for (ULONG side = 0; side < 2; ++side) {
    WriteBlobRef(out + refs[side], {static_cast<ULONG>(side_lengths[side]), offset});
    write_side(variable + offset, sides[side]);
    offset += static_cast<ULONG>(side_lengths[side]);
  }
  *record = out;
  return STATUS_SUCCESS;
}

}  // namespace

// Rejections based on directions or side lists happen before any allocation and are not logged;
// only an empty pattern is logged. The split array is freed on every path once build_record
// returns. The temporary record is freed after IDSSignature_Create has taken its copy, but the
// signature keeps pointing at `rule`, so the rule copy must outlive it.
NTSTATUS ConvertStreamFiltrationRuleToSignature(const UCHAR* rule, IDSSignature** signature) {
  if (rule == nullptr || signature == nullptr) return STATUS_INVALID_PARAMETER;
  const UCHAR* enabled = rule + kStreamRuleDirectionEnablesOffset;
  const SideConditions sides[2] = {side_conditions(rule, kStreamRuleSide0ConditionsRef),
                                   side_conditions(rule, kStreamRuleSide1ConditionsRef)};
  if ((enabled[0] == 0 && enabled[1] == 0 && enabled[2] == 0 && enabled[3] == 0) || sides[0].count == 0 ||
      sides[1].count == 0) {
    return STATUS_INVALID_PARAMETER;
  }

  ANSI_STRING whole = pattern_text(rule);
  ULONG count = 1;
  PANSI_STRING pieces = &whole;
  // With the star option the pattern is split, and `pieces` then points at an array from
  // gTbanAlloc that this function frees.
  if ((rule[kStreamRuleOptionsOffset] & kStreamRuleOptionStarPieces) != 0) {
    NTSTATUS status = astr_split_by_star(&whole, &count, &pieces);
    if (!NT_SUCCESS(status)) return status;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (count == 0 || (count == 1 && pieces[0].Length == 0)) {
    log_unconvertible(rule);
    status = STATUS_INVALID_PARAMETER;
  }
  UCHAR* record = nullptr;
  ULONG64 size = 0;
  if (NT_SUCCESS(status)) status = build_record(rule, pieces, count, sides, &record, &size);
  if (pieces != &whole) mem_free_n(&gTbanAlloc, pieces);
  if (!NT_SUCCESS(status)) return status;
  status = IDSSignature_Create(record, size, IDS_SIGNATURE_FROM_RULE, rule, signature);
  mem_free_n(&gTbanAlloc, record);
  return status;
}

// records_seen counts a record even when the object cannot be allocated. The rule copy is kept in
// the list even when conversion or adding fails, because a converted signature points into that
// copy. Only STATUS_INVALID_PARAMETER goes unlogged, but every status is returned.
NTSTATUS SigIDS_ReadStreamRule(AuthModCfg* cfg, IDSSignaturesPart* part, const UCHAR* record, ULONG64 size) {
  ++part->records_seen;
  const ULONG64 copy_size = rule_size(record);
  PVOID body = nullptr;
  NTSTATUS status = obj_create_n(&rule_class, sizeof(StreamRule) + copy_size, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* rule = static_cast<StreamRule*>(body);
  rule->record_size = copy_size;
  auto* copy = reinterpret_cast<UCHAR*>(rule + 1);
  std::memset(copy, 0, copy_size);
  std::memcpy(copy, record, std::min(size, copy_size));

  IDSSignature* signature = nullptr;
  status = ConvertStreamFiltrationRuleToSignature(copy, &signature);
  if (NT_SUCCESS(status)) {
    // Config_SigIDS_AddEx takes its own reference, so the one handed out by the conversion is
    // released right after.
    status = Config_SigIDS_AddEx(cfg, &signature, 1, nullptr, 0);
    obj_release(signature);
  } else if (status != STATUS_INVALID_PARAMETER) {
    LOG_FAILED("ConvertStreamFiltrationRuleToSignature", status);
  }
  InsertTailList(&part->rules, &rule->link);
  ++part->rules_kept;
  cfg->flags |= AUTHMODCFG_FLAG_STREAM_RULES;
  return status;
}

// Drops the list's reference to every rule and resets rules_kept; records_seen is left as it is.
VOID SigIDS_ReleaseStreamRules(IDSSignaturesPart* part) {
  while (!IsListEmpty(&part->rules)) obj_release(CONTAINING_RECORD(RemoveHeadList(&part->rules), StreamRule, link));
  part->rules_kept = 0;
}
