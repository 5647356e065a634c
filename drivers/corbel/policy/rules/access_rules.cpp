// CfgAccessRules: building rule objects from type-2 records, inserting them into a new snapshot,
// and the per-service index the checks walk, as the snapshot's piece "AccessRules".
//
// Kernel mode. Loading at PASSIVE_LEVEL on a snapshot private to the refreshing thread; the
// destructors up to DISPATCH_LEVEL, as the last reference to a snapshot may go there.

#include "policy/rules/access_rules.h"

#include <algorithm>
#include <cstddef>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/rtl.h"
#include "km/status.h"
#include "policy/lang/expression.h"
#include "rule_text.h"
#include "sd87/record_layout.h"

namespace {

// Rule objects, entry arrays and the piece come straight from non-paged pool under their own tag:
// they are freed with the snapshot, possibly at DISPATCH_LEVEL, and their tag shows what a
// configuration costs.
const VarAlloc access_rule_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAar"), NormalPoolPriority, 0};

// Blocks come zeroed, so a new group's entries and entry_count start as nullptr and 0;
// Config_AccessRule_LoadFinished relies on a nullptr entries pointer to pick out groups whose
// entries are still to be built.
FixedAlloc group_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(AccessRuleGroup), km::pool_tag("tAag"),
                           kFixedAllocZero};

// The record copy lives in the same variable-size body as the rule, so only the deserialized
// expression needs its own release here.
VOID destruct_rule(PVOID body) {
  auto* rule = static_cast<AccessRule*>(body);
  if (rule->expression != nullptr) obj_release(rule->expression);
}

// Rules use variable-size objects because each one carries its record copy after the AccessRule
// struct.
const ObjClass rule_class = {kObjClassSignature, nullptr, destruct_rule,
                             obj_free_variable,  nullptr, &access_rule_alloc};

// A rule has one group link per kind, laid out in order in group_links, so the link for a kind
// lies kind LIST_ENTRYs past the array start; for kind 1 the rule starts offsetof(group_links)
// plus one LIST_ENTRY before the link.
AccessRule* rule_from_group_link(PLIST_ENTRY link, ULONG kind) {
  return reinterpret_cast<AccessRule*>(reinterpret_cast<UCHAR*>(link) - offsetof(AccessRule, group_links) -
                                       kind * sizeof(LIST_ENTRY));
}

AccessRule* rule_from_snapshot_link(PLIST_ENTRY link) { return CONTAINING_RECORD(link, AccessRule, snapshot_link); }

AccessRuleGroup* group_from_snapshot_link(PLIST_ENTRY link) {
  return CONTAINING_RECORD(link, AccessRuleGroup, snapshot_link);
}

// Each link is reset after removal so that link_in_use reports it free, then the reference the
// group took in Config_AccessRule_LoadFinished is dropped.
VOID destruct_group(PVOID body) {
  auto* group = static_cast<AccessRuleGroup*>(body);
  while (!IsListEmpty(&group->rules)) {
    PLIST_ENTRY link = RemoveHeadList(&group->rules);
    InitializeListHead(link);  // the link is free again
    obj_release(rule_from_group_link(link, group->kind));
  }
  if (group->entries != nullptr) mem_free_n(&access_rule_alloc, group->entries);
}

// Groups have a fixed size, so they come from group_blocks rather than the variable allocator.
const ObjClass group_class = {kObjClassSignature, nullptr, destruct_group, obj_free_fixed, &group_blocks, nullptr};

// Only meaningful because every link is set to point at itself when the rule is created and again
// when a group lets it go.
bool link_in_use(const LIST_ENTRY* link) { return link->Flink != link; }

// ---- Reading the record copy

// A BlobRef's item inside the copy; the copy passed the layout, so it lies in the variable part.
const UCHAR* item(const AccessRule* rule, ULONG ref_offset, ULONG* length) {
  // BlobRef offsets count from the start of the variable part, not from the start of the record.
  const BlobRef ref = ReadBlobRef(AccessRule_Record(rule) + ref_offset);
  *length = ref.length;
  return AccessRule_Record(rule) + kAccessRuleVariablePartOffset + ref.offset;
}

// One enable byte per direction code follows the enables offset; any nonzero byte turns the code
// on.
bool direction_enabled(const AccessRule* rule, ULONG code) {
  return AccessRule_Record(rule)[kAccessRuleDirectionEnablesOffset + code] != 0;
}

// The object-name bits: "|" separates alternatives, each a wildcard pattern; an alternative of "*"
// only (empty ones do not count) matches every name.
ULONG object_name_flags(const AccessRule* rule) {
  // Traced for "a*|*": "|" inside the text sets ALTERNATIVES, both stars set WILDCARDS, and the
  // last alternative "*" is all stars, so ANY is set as well; "||" gives only ALTERNATIVES,
  // because empty alternatives are skipped.
  ULONG length = 0;
  const UCHAR* text = item(rule, kAccessRuleObjectNamesRef, &length);
  const ULONG units = static_cast<ULONG>(RuleText_Units(text, length));
  if (units == 0) return ACCESS_RULE_OBJECT_NAME_EMPTY;
  ULONG flags = 0;
  ULONG alternative_length = 0;
  bool only_stars = true;
  // The loop runs one step past the text and reads a sentinel "|" there, so the last alternative
  // is closed by the same code as the others, but without setting ALTERNATIVES.
  for (ULONG i = 0; i <= units; ++i) {
    const WCHAR unit = i < units ? read_le16(text + i * sizeof(WCHAR)) : u'|';
    if (unit == u'|') {
      if (i < units) flags |= ACCESS_RULE_OBJECT_NAME_ALTERNATIVES;
      if (alternative_length != 0 && only_stars) flags |= ACCESS_RULE_OBJECT_NAME_ANY;
      alternative_length = 0;
      only_stars = true;
      continue;
    }
    if (unit == u'*' || unit == u'?') flags |= ACCESS_RULE_OBJECT_NAME_WILDCARDS;
    only_stars = only_stars && unit == u'*';
    ++alternative_length;
  }
  return flags;
}

// The most whole UTF-16 units a counted string's 16-bit Length holds.
constexpr ULONG kMaxCountedBytes = 0xFFFE;

// The user-name patterns as a counted string over the copy. Patterns a counted string cannot hold
// are kept as never matching rather than cut or wrapped into other patterns.
VOID set_user_names(AccessRule* rule) {
  ULONG length = 0;
  const UCHAR* text = item(rule, kAccessRuleUserNamesRef, &length);
  // The length is measured in whole UTF-16 units, so an odd trailing byte is dropped.
  const ULONG bytes = static_cast<ULONG>(RuleText_Units(text, length) * sizeof(WCHAR));
  rule->user_name_patterns = UNICODE_STRING{};
  if (bytes == 0) return;
  rule->flags |= ACCESS_RULE_USER_NAMES;
  // For example, 32768 units make 65536 bytes, which is more than 0xFFFE, so the rule keeps the
  // USER_NAMES flag but gets no buffer to match against.
  if (bytes > kMaxCountedBytes) {
    rule->flags |= ACCESS_RULE_USER_NAMES_UNMATCHABLE;
    return;
  }
  // The counted string points into the rule's own record copy, so it stays valid for as long as
  // the rule does.
  rule->user_name_patterns.Buffer = reinterpret_cast<PWCH>(const_cast<UCHAR*>(text));
  rule->user_name_patterns.Length = static_cast<USHORT>(bytes);
  rule->user_name_patterns.MaximumLength = static_cast<USHORT>(bytes);
}

VOID set_subject_identifiers(AccessRule* rule) {
  ULONG length = 0;
  const UCHAR* identifiers = item(rule, kAccessRuleSubjectIdentifiersRef, &length);
  // Integer division drops trailing bytes that are too few to form a whole identifier.
  rule->subject_identifier_count = length / kSubjectIdentifierSize;
  rule->subject_identifiers = rule->subject_identifier_count != 0 ? identifiers : nullptr;
  if (rule->subject_identifier_count != 0) rule->flags |= ACCESS_RULE_SUBJECT_IDENTIFIERS;
}

// The flags of the record's conditions, and the snapshot bits they need: a schedule makes the
// checks read the time of day (0x40), applications and expressions need process and packet facts
// (0x80), connection lists the adapter connection identifiers (0x20).
ULONG set_flags(AccessRule* rule) {
  ULONG length = 0;
  ULONG snapshot_bits = AUTHMODCFG_FLAG_ACCESS_RULES;
  ULONG flags = 0;

  item(rule, kAccessRuleScheduleRef, &length);
  // A schedule shorter than one whole window counts as no schedule.
  if (length >= kScheduleWindowSize) {
    flags |= ACCESS_RULE_SCHEDULE;
    snapshot_bits |= AUTHMODCFG_FLAG_INTRUSION_DETECTION;
  }
  if (AccessRule_ArrayCount(rule, kAccessRuleApplicationIncludeRef) != 0 ||
      AccessRule_ArrayCount(rule, kAccessRuleApplicationExcludeRef) != 0 ||
      AccessRule_Field32(rule, kAccessRuleApplicationModeOffset) != 1) {
    flags |= ACCESS_RULE_APPLICATIONS;
    snapshot_bits |= AUTHMODCFG_FLAG_SIGNATURE_DETECTION;
  }
  ULONG include_length = 0;
  ULONG exclude_length = 0;
  item(rule, kAccessRuleConnectionIncludeRef, &include_length);
  item(rule, kAccessRuleConnectionExcludeRef, &exclude_length);
  // Likewise, any connection mode other than 1 counts, and a list counts only once it holds at
  // least one whole identifier.
  if (AccessRule_Field32(rule, kAccessRuleConnectionModeOffset) != 1 || include_length >= kSubjectIdentifierSize ||
      exclude_length >= kSubjectIdentifierSize) {
    flags |= ACCESS_RULE_CONNECTION_LISTS;
    snapshot_bits |= AUTHMODCFG_FLAG_CONNECTION_IDS;
  }
  if (rule->expression != nullptr) {
    flags |= ACCESS_RULE_EXPRESSION;
    snapshot_bits |= AUTHMODCFG_FLAG_SIGNATURE_DETECTION;
  }
  if (AccessRule_ArrayCount(rule, kAccessRulePayloadPatternsRef) != 0) flags |= ACCESS_RULE_PAYLOAD_PATTERNS;
  if (AccessRule_Field32(rule, kAccessRuleSubjectConditionOffset) == 1) {
    flags |= ACCESS_RULE_SUBJECT | ACCESS_RULE_POLICY_MODES;
  }
  if (read_le16(AccessRule_Record(rule) + kAccessRuleEtherTypeOffset) != 0) flags |= ACCESS_RULE_ETHER_TYPE;
  if (AccessRule_ArrayCount(rule, kAccessRuleUserSidsRef) != 0) flags |= ACCESS_RULE_USER_SIDS;
  if (AccessRule_ArrayCount(rule, kAccessRuleProcessSidsRef) != 0) flags |= ACCESS_RULE_PROCESS_SIDS;
  if ((AccessRule_Field32(rule, kAccessRuleLevelModeOffset) & 1) != 0) flags |= ACCESS_RULE_LEVEL;
  rule->flags = flags | object_name_flags(rule);
  set_user_names(rule);
  set_subject_identifiers(rule);
  return snapshot_bits;
}

// ---- The index

AccessRuleGroup** index_slot(AccessRulesPart* part, const ServiceIdEntry* service, ULONG kind) {
  // Services with ids from 1 to kAccessRuleIndexedServices get kAccessRuleGroupKinds consecutive
  // slots; id 3 with kind 1 uses slot 2*kAccessRuleGroupKinds+1. Any other id returns nullptr, and
  // AccessRules_FindGroup then walks the list instead.
  if (service->id < 1 || service->id > kAccessRuleIndexedServices) return nullptr;
  return &part->index[(service->id - 1) * kAccessRuleGroupKinds + kind];
}

NTSTATUS create_group(AccessRulesPart* part, ServiceIdEntry* service, ULONG kind) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&group_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* group = static_cast<AccessRuleGroup*>(body);
  group->kind = kind;
  group->service = service;
  InitializeListHead(&group->rules);
  InsertTailList(&part->groups, &group->snapshot_link);  // the list owns the reference now
  // The index slot borrows the pointer and holds no reference; the groups list keeps the group
  // alive.
  if (AccessRuleGroup** slot = index_slot(part, service, kind)) *slot = group;
  return STATUS_SUCCESS;
}

// Takes two passes over the list: one counts the rules, the other copies each rule's address
// condition next to a rule pointer that holds no reference of its own. Odd kinds copy the local
// condition and even kinds the remote one.
NTSTATUS fill_entries(AccessRuleGroup* group) {
  ULONG64 count = 0;
  for (PLIST_ENTRY link = group->rules.Flink; link != &group->rules; link = link->Flink) ++count;
  // An empty group keeps a nullptr entries pointer, so every later Config_AccessRule_LoadFinished
  // call tries it again.
  if (count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&access_rule_alloc, count * sizeof(AccessRuleGroupEntry), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* entries = static_cast<AccessRuleGroupEntry*>(block);
  const ULONG condition_offset =
      (group->kind & 1) != 0 ? kAccessRuleLocalConditionOffset : kAccessRuleRemoteConditionOffset;
  ULONG64 n = 0;
  for (PLIST_ENTRY link = group->rules.Flink; link != &group->rules; link = link->Flink, ++n) {
    AccessRule* rule = rule_from_group_link(link, group->kind);
    RtlCopyMemory(&entries[n].condition, AccessRule_Record(rule) + condition_offset, sizeof(NetAddrCondition));
    entries[n].rule = rule;
  }
  group->entries = entries;
  group->entry_count = count;
  return STATUS_SUCCESS;
}

// ---- The snapshot's piece

NTSTATUS create_access_rules_part(AuthModCfg*, PVOID* piece) {
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&access_rule_alloc, sizeof(AccessRulesPart), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* part = static_cast<AccessRulesPart*>(block);
  InitializeListHead(&part->rules);
  InitializeListHead(&part->groups);
  // Clearing the index makes any slot without a group read as nullptr in AccessRules_FindGroup.
  std::fill(std::begin(part->index), std::end(part->index), nullptr);
  *piece = part;
  return STATUS_SUCCESS;
}

// Groups first: each releases the rules it lists and frees their links, so the rules go last.
VOID destroy_access_rules_part(AuthModCfg* cfg, PVOID piece) {
  auto* part = static_cast<AccessRulesPart*>(piece);
  while (!IsListEmpty(&part->groups)) obj_release(group_from_snapshot_link(RemoveHeadList(&part->groups)));
  while (!IsListEmpty(&part->rules)) obj_release(rule_from_snapshot_link(RemoveHeadList(&part->rules)));
  mem_free_n(&access_rule_alloc, part);
  // Clears the bits that AccessRule_Insert ORed into the snapshot flags for the rules this piece
  // held.
  cfg->flags &= ~(AUTHMODCFG_FLAG_ACCESS_RULES | AUTHMODCFG_FLAG_CONNECTION_IDS | AUTHMODCFG_FLAG_INTRUSION_DETECTION |
                  AUTHMODCFG_FLAG_SIGNATURE_DETECTION);
}

// A record that passed the AccessRule layout; its RuleActions block, when it has one, must pass
// its own before the rule is built.
BOOLEAN read_access_rule_record(AuthModCfg* cfg, PVOID, UCHAR, const UCHAR* payload, ULONG64 size) {
  const UCHAR* actions = nullptr;
  ULONG actions_length = 0;
  // A record without a RuleActions blob gets length 0 and skips the second check.
  if (!RecordLayout_GetBlob(payload, size, &kLayoutAccessRule, ACCESS_RULE_RULE_ACTIONS_REF, &actions,
                            &actions_length)) {
    return FALSE;
  }
  if (actions_length != 0 && !RecordLayout_Validate(actions, actions_length, &kLayoutRuleActions)) return FALSE;
  // The payload pointer is passed as a one-element record array; a nullptr before appends the rule
  // at the tail.
  return NT_SUCCESS(Config_AccessRule_Load(cfg, 1, &payload, nullptr));
}

NTSTATUS access_rules_load_finished(AuthModCfg* cfg, PVOID) {
  NTSTATUS status = Config_AccessRule_LoadFinished(cfg);
  if (!NT_SUCCESS(status)) LOG_FAILED("Config_AccessRule_LoadFinished", status);
  return status;
}

}  // namespace

// Registers the group allocator under its tag.
GVI_FIXED_ALLOC("tAag", group_blocks);

// The mask selects the access-rule record type, and the hooks make the piece, read each record,
// finish the load and destroy the piece.
const ConfigPartHooks kAccessRulesPart = {1u << AUTHMODCFG_ACCESS_RULE,
                                          create_access_rules_part,
                                          destroy_access_rules_part,
                                          read_access_rule_record,
                                          access_rules_load_finished,
                                          nullptr,
                                          nullptr};

GVI_CONFIG_PART("AccessRules", kAccessRulesPart);

// For an indexed service the slot's value is final, even when it is nullptr, so the list walk only
// happens for services outside the index; create_group fills the slot for that reason.
AccessRuleGroup* AccessRules_FindGroup(const AccessRulesPart* part, const ServiceIdEntry* service, ULONG kind) {
  if (AccessRuleGroup** slot = index_slot(const_cast<AccessRulesPart*>(part), service, kind)) return *slot;
  for (PLIST_ENTRY link = part->groups.Flink; link != &part->groups; link = link->Flink) {
    AccessRuleGroup* group = group_from_snapshot_link(link);
    if (group->kind == kind && group->service == service) return group;
  }
  return nullptr;
}

// On success the caller owns the one reference to the new rule. snapshot_bits is ORed into rather
// than set, so the caller must start it at zero. The size is max(variable offset + declared
// variable length, minimum size), so a record that declares a length of 0 still gets
// kAccessRuleMinimumSize bytes copied, and the source must span that many.
NTSTATUS AccessRule_CreateFromRecord(const UCHAR* record, AccessRule** rule, ULONG* snapshot_bits) {
  if (record == nullptr || rule == nullptr || snapshot_bits == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG size = std::max(kAccessRuleVariablePartOffset + read_le32(record + kAccessRuleVariableLengthOffset),
                              kAccessRuleMinimumSize);
  PVOID body = nullptr;
  NTSTATUS status = obj_create_n(&rule_class, sizeof(AccessRule) + SIZE_T{size}, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* made = static_cast<AccessRule*>(body);
  for (LIST_ENTRY& link : made->group_links) InitializeListHead(&link);
  InitializeListHead(&made->snapshot_link);
  made->expression = nullptr;
  made->service = nullptr;
  made->record_size = size;
  RtlCopyMemory(AccessRule_Record(made), record, size);
  // At most 15 characters: the last unit of the field is its terminator.
  write_le16(AccessRule_Record(made) + kAccessRuleServiceNameOffset + (kAccessRuleServiceNameUnits - 1) * sizeof(WCHAR),
             0);

  // The service name is read from the copy, which was just given a terminator, and the returned
  // entry is kept on the rule for grouping.
  status = Config_RegisterDicServiceID(reinterpret_cast<PCWSTR>(AccessRule_Record(made) + kAccessRuleServiceNameOffset),
                                       &made->service);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_RegisterDicServiceID", status);
    // This is the only reference, so releasing it frees the rule; no expression has been attached
    // yet.
    obj_release(made);
    return status;
  }
  ULONG expression_length = 0;
  const UCHAR* expression = item(made, kAccessRuleExpressionRef, &expression_length);
  // A zero-length expression leaves expression as nullptr, so set_flags sets neither
  // ACCESS_RULE_EXPRESSION nor its snapshot bit.
  if (expression_length != 0) {
    status = DeserializeExpressionTree(expression, expression_length, &made->expression);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("DeserializeExpressionTree", status);
      obj_release(made);
      return status;
    }
  }
  *snapshot_bits |= set_flags(made);
  *rule = made;
  return STATUS_SUCCESS;
}

NTSTATUS AccessRule_Insert(AuthModCfg* cfg, ULONG snapshot_bits, AccessRule* rule, AccessRule* before) {
  AccessRulesPart* part = AccessRules_Part(cfg);
  if (part == nullptr || rule == nullptr) return STATUS_INVALID_PARAMETER;
  // Taking code modulo kAccessRuleGroupKinds makes codes that differ by kAccessRuleGroupKinds
  // share one group. Groups are only made here; rules are linked into them later, in
  // Config_AccessRule_LoadFinished.
  for (ULONG code = 0; code < kAccessRuleDirectionCodes; ++code) {
    const ULONG kind = code % kAccessRuleGroupKinds;
    if (!direction_enabled(rule, code) || AccessRules_FindGroup(part, rule->service, kind) != nullptr) continue;
    NTSTATUS status = create_group(part, rule->service, kind);
    if (!NT_SUCCESS(status)) return status;
  }
  // The caller's creation reference is a separate one, and Config_AccessRule_Load drops it after
  // this call.
  obj_addref(rule);  // the snapshot's list holds it
  // Putting the rule at the tail of a list headed at before's link places it just ahead of before.
  InsertTailList(before != nullptr ? &before->snapshot_link : &part->rules, &rule->snapshot_link);
  cfg->flags |= snapshot_bits;
  return STATUS_SUCCESS;
}

// before must be the address of a record copy already held in the snapshot, compared by pointer;
// if none matches, nothing is changed. The new records each go just ahead of that rule, so they
// keep their given order. If a record fails, the ones before it stay inserted.
NTSTATUS Config_AccessRule_Load(AuthModCfg* cfg, ULONG64 count, const UCHAR* const* records, const UCHAR* before) {
  if (count == 0) return STATUS_SUCCESS;
  AccessRulesPart* part = AccessRules_Part(cfg);
  if (part == nullptr || records == nullptr) return STATUS_INVALID_PARAMETER;
  AccessRule* insertion_point = nullptr;
  if (before != nullptr) {
    for (PLIST_ENTRY link = part->rules.Flink; link != &part->rules && insertion_point == nullptr; link = link->Flink) {
      AccessRule* rule = rule_from_snapshot_link(link);
      if (AccessRule_Record(rule) == before) insertion_point = rule;
    }
    if (insertion_point == nullptr) return STATUS_INVALID_PARAMETER;
  }
  for (ULONG64 n = 0; n < count; ++n) {
    AccessRule* rule = nullptr;
    ULONG snapshot_bits = 0;
    NTSTATUS status = AccessRule_CreateFromRecord(records[n], &rule, &snapshot_bits);
    if (!NT_SUCCESS(status)) return status;
    status = AccessRule_Insert(cfg, snapshot_bits, rule, insertion_point);
    // The creation reference is dropped whatever the insert returned; if the insert failed, this
    // frees the rule.
    obj_release(rule);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Rules are linked in snapshot-list order, so each group's order follows rule order. A link
// already in use is skipped, which covers repeated calls and codes that share a kind.
NTSTATUS Config_AccessRule_LoadFinished(AuthModCfg* cfg) {
  AccessRulesPart* part = AccessRules_Part(cfg);
  if (part == nullptr) return STATUS_INVALID_PARAMETER;
  for (PLIST_ENTRY link = part->rules.Flink; link != &part->rules; link = link->Flink) {
    AccessRule* rule = rule_from_snapshot_link(link);
    for (ULONG code = 0; code < kAccessRuleDirectionCodes; ++code) {
      const ULONG kind = code % kAccessRuleGroupKinds;
      if (!direction_enabled(rule, code) || link_in_use(&rule->group_links[kind])) continue;
      AccessRuleGroup* group = AccessRules_FindGroup(part, rule->service, kind);
      if (group == nullptr) return STATUS_INTERNAL_ERROR;  // AccessRule_Insert made every group a rule needs
      obj_addref(rule);                                    // the group's list holds it
      InsertTailList(&group->rules, &rule->group_links[kind]);
    }
  }
  for (PLIST_ENTRY link = part->groups.Flink; link != &part->groups; link = link->Flink) {
    AccessRuleGroup* group = group_from_snapshot_link(link);
    // Groups that already have entries are left as they are.
    if (group->entries != nullptr) continue;
    NTSTATUS status = fill_entries(group);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Config_AccessRule_ForEach(AuthModCfg* cfg, AccessRuleRecordCallback callback, PVOID context) {
  if (cfg == nullptr || callback == nullptr) return STATUS_INVALID_PARAMETER;
  AccessRulesPart* part = AccessRules_Part(cfg);
  NTSTATUS status = STATUS_SUCCESS;
  // With no piece, nothing is visited and the result is success.
  if (part == nullptr) return status;
  for (PLIST_ENTRY link = part->rules.Flink; link != &part->rules; link = link->Flink) {
    status = callback(AccessRule_Record(rule_from_snapshot_link(link)), context);
    // The first failing status stops the walk and is returned.
    if (!NT_SUCCESS(status)) break;
  }
  return status;
}
