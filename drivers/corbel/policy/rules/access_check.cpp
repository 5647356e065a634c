// CfgAccessRules: the access checks. A check walks the group of one (service, direction kind) in
// evaluation order and stops at the first rule whose tests all pass; the tests run cheapest first,
// and the facts that cost something (process, payload, accessors) are fetched only when a rule
// needs them, each at most once per check.
//
// Rules come from outside: every item a test reads (SID items, pattern items, array elements) is
// checked against its array, its item and the variable part first, and one that does not fit
// never matches. Users' records are the token store's validated copies and processes' records are
// Corbel's own; both are read as they are.
//
// Kernel mode, any thread, up to DISPATCH_LEVEL: the snapshot is read-only, nothing allocates
// (filter expressions excepted), and the state of one check lives on its stack.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "policy/rules/access_check_processes.h"
#include "policy/rules/access_rules.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/wildcard.h"
#include "corbel/access_checks.h"
#include "corbel/components.h"
#include "corbel/options.h"
#include "corbel/vconn_helper.h"
#include "km/status.h"
#include "km/time.h"
#include "km/time_fields.h"
#include "policy/config/config_store.h"
#include "policy/lang/expression.h"
#include "rule_text.h"
#include "sd87/record_layout.h"

namespace {

// sid_of_item reads the SID's length at byte 1 and its offset at byte 5, and the SID itself starts
// at this head size plus that offset; the u32 at byte 9 is skipped.
constexpr ULONG kSidItemHeadSize = 13;  // u8 kind, u32 length, u32 offset, u32 not read
constexpr UCHAR kRuleUserSid = 1;
constexpr UCHAR kRuleProcessSid = 2;
// pattern_matches treats byte 0 as the wide flag and the u32 at byte 4 as the character count; the
// characters follow the 8-byte head, two bytes each when wide.
constexpr ULONG kPatternItemHeadSize = 8;  // u8 kind, 3 bytes, u32 length in characters
constexpr ULONG kIdentifierSize = 16;

// A path longer than a counted string holds is matched by its first 65534 bytes.
constexpr ULONG kMaxPathBytes = 0xFFFE;

// Passed to the user-name match, while the narrow payload match below uses the table-backed option
// with its first field set.
constexpr StrCaseOptionW kCaseSensitiveW = {FALSE, nullptr};
constexpr StrCaseOptionA kCaseInsensitive1251 = {TRUE, &g_CaseTable1251};

// The two identifiers every anonymous subject holds, in ascending order.
constexpr UCHAR kBuiltInIdentifiers[2 * kIdentifierSize] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Three states so that a fetch which failed is remembered and not retried by later rules of the
// same check.
enum class Fact : UCHAR { Unknown, Known, Failed };

// One check: its arguments and the facts it fetched.
struct CheckState {
  // The snapshot the rules are read from; CheckEx2 holds a reference on it for the whole check.
  const AuthModCfg* cfg;
  const ServiceIdEntry* service;
  PCUNICODE_STRING object;
  // The direction value as the caller passed it: it indexes each rule's direction-enable bytes
  // and, reduced by kAccessRuleGroupKinds, selects the group.
  ULONG code;
  const AccessCheckRequest* request;
  const AccessTokenRecord* user;
  AccessCheckCallbacks* callbacks;
  ULONG policy_mode;
  // Filled only when the snapshot has the intrusion-detection flag; otherwise it stays zero from
  // `CheckState state = {}`, so the schedule test then sees weekday 0 at minute 0.
  TIME_FIELDS now;
  // Starts as Unknown because the state is zero-initialised and Unknown is the first enumerator.
  Fact process;
  ULONG64 process_id;
};

// A run of bytes inside a rule's variable part.
struct Span {
  const UCHAR* data;
  ULONG length;
};

// ---- Reading the rule

const UCHAR* record_of(const AccessRule* rule) { return AccessRule_Record(rule); }

const UCHAR* variable_part(const AccessRule* rule) { return record_of(rule) + kAccessRuleVariablePartOffset; }

// The declared length is clipped to what the record actually holds. For example, with record_size
// 200, a variable part at 64 and a declared length of 500, the result is 136.
ULONG variable_length(const AccessRule* rule) {
  return static_cast<ULONG>(std::min<ULONG64>(read_le32(record_of(rule) + kAccessRuleVariableLengthOffset),
                                              rule->record_size - kAccessRuleVariablePartOffset));
}

// Written as `length <= limit - offset` so that offset + length cannot overflow. For example,
// offset 10 and length 5 against limit 12 fails, because 5 > 2.
bool fits(ULONG64 offset, ULONG64 length, ULONG64 limit) { return offset <= limit && length <= limit - offset; }

// The item of a BlobRef; false when it does not lie in the variable part.
bool blob(const AccessRule* rule, ULONG ref_offset, Span* span) {
  // Reference offsets are relative to the variable part, so every item a BlobRef names is bounded
  // by variable_length.
  const BlobRef ref = ReadBlobRef(record_of(rule) + ref_offset);
  if (!fits(ref.offset, ref.length, variable_length(rule))) return false;
  *span = {variable_part(rule) + ref.offset, ref.length};
  return true;
}

// Item `index` of a BlobArrayRef: its element must lie in the array's element table, and the
// item it locates inside the array's bytes.
bool array_item(const AccessRule* rule, ULONG ref_offset, ULONG index, Span* span) {
  // Element offsets, like array offsets, count from the start of the variable part. An element at
  // 120 with length 16, in an array at 100 with length 40, lies 20 bytes in and ends at 36, which
  // is within 40.
  const BlobArrayRef array = ReadBlobArrayRef(record_of(rule) + ref_offset);
  if (index >= array.count || !fits(array.offset, array.length, variable_length(rule))) return false;
  const ULONG64 element_offset = ULONG64{index} * BLOB_ARRAY_ELEMENT_SIZE;
  // The element table itself must also fit inside the array's bytes, so a count larger than the
  // table yields false instead of a read past the array.
  if (!fits(element_offset, BLOB_ARRAY_ELEMENT_SIZE, array.length)) return false;
  const UCHAR* array_data = variable_part(rule) + array.offset;
  const BlobArrayElement element = ReadBlobArrayElement(array_data + element_offset);
  if (element.offset < array.offset || !fits(element.offset - array.offset, element.length, array.length)) {
    return false;
  }
  *span = {variable_part(rule) + element.offset, element.length};
  return true;
}

// The SID of a SID item of `kind`; false for another kind, an empty SID or one outside its item.
bool sid_of_item(Span item, UCHAR kind, Span* sid) {
  // The kind byte keeps a user-SID item from matching in a process-SID array, and the reverse.
  if (item.length < kSidItemHeadSize || item.data[0] != kind) return false;
  const ULONG length = read_le32(item.data + 1);
  const ULONG offset = read_le32(item.data + 5);
  // A zero length is refused here, so an empty SID never equals an empty one elsewhere.
  if (length == 0 || !fits(ULONG64{kSidItemHeadSize} + offset, length, item.length)) return false;
  *sid = {item.data + kSidItemHeadSize + offset, length};
  return true;
}

bool same_bytes(const UCHAR* first, ULONG64 first_length, const UCHAR* second, ULONG64 second_length) {
  // Lengths are compared first, so memcmp never reads past the shorter run.
  return first_length == second_length && std::memcmp(first, second, first_length) == 0;
}

// Whether two ascending sets of 16-byte identifiers share one.
bool identifiers_intersect(const UCHAR* first, ULONG64 first_count, const UCHAR* second, ULONG64 second_count) {
  // This is a merge walk that advances the smaller side and runs in first_count + second_count
  // steps. Both sets must be in ascending memcmp order; otherwise a shared identifier can be
  // stepped over.
  ULONG64 i = 0;
  ULONG64 j = 0;
  while (i < first_count && j < second_count) {
    const int order = std::memcmp(first + i * kIdentifierSize, second + j * kIdentifierSize, kIdentifierSize);
    if (order == 0) return true;
    if (order < 0) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// ---- Facts of the check

ULONG policy_mode(const AuthModCfg* cfg) {
  // The result is a bit set matched against a rule's policy modes. Bit 0 comes from the base
  // field, and bits 1–3 come from mode values 1–3. For example, a base of 1 with mode 2 gives 0x5.
  // Mode 0, and a zero Status14, give 1 alone.
  if (GetFastOptionsTablePtr()->Status14 == 0) return 1;
  ULONG mode = read_le32(cfg->server_policy_fixed + kServerPolicyModeBaseOffset) == 1 ? 1 : 0;
  switch (read_le32(cfg->server_policy_fixed + kServerPolicyModeOffset)) {
    case 0:
      return 1;
    case 1:
      return mode | 0x2;
    case 2:
      return mode | 0x4;
    case 3:
      return mode | 0x8;
    default:
      return mode;
  }
}

bool process_id_from_callbacks(AccessCheckCallbacks* callbacks, ULONG64* pid) {
  // The prepare routine is asked only when the process is not yet ready. Without one, process_id
  // is read as it stands.
  if (callbacks->process_ready == 0 && callbacks->prepare != nullptr &&
      !callbacks->prepare(AccessCheckFillProcessId, callbacks)) {
    LOG_ERR("Error accessing packet process information");
    return false;
  }
  *pid = callbacks->process_id;
  return true;
}

// Asks the connection helper for the clients of the request's address pair.
bool process_id_from_connections(const AccessCheckRequest* request, ULONG64* pid) {
  // The helper component is looked up on every call, since this path runs only when no callbacks
  // were given.
  const ComponentDescriptor helper = {COMPONENT_VCONN_HELPER, 0, 0};
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  NTSTATUS status = Component_Get_User_Control_Fn(&helper, &component, &routine);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("Getting connections query routine failed: 0x%08X", static_cast<ULONG>(status));
    return false;
  }
  ConnInfoByAddressesRequest arguments = {};
  arguments.local = request->local;
  arguments.remote = request->remote;
  arguments.direction_hint = kVConnHelperNoDirectionHint;
  VConnHelperRequest query = {kVConnHelperConnectionInfoByAddresses, &arguments};
  status = routine(&helper, &query);
  // `arguments` lives on this stack, so its clients are read after the component is unlocked.
  Component_Unlock(&component);
  // The records of a failed query are not trusted.
  if (NT_SUCCESS(status)) {
    // The first client record marked filled supplies the process; any later clients are ignored.
    for (const ConnClientInfo& client : arguments.clients) {
      if (client.filled == 0) continue;
      *pid = client.process_id;
      return true;
    }
  }
  LOG_ERR("Unable to retrieve process information");
  return false;
}

// The process of the traffic: asked once per check, a failure included.
bool process_id(CheckState* state, ULONG64* pid) {
  // Both sources are tried once per check: the callbacks when present, otherwise the connection
  // helper for the address pair.
  if (state->process == Fact::Unknown) {
    const bool known = state->callbacks != nullptr ? process_id_from_callbacks(state->callbacks, &state->process_id)
                                                   : process_id_from_connections(state->request, &state->process_id);
    state->process = known ? Fact::Known : Fact::Failed;
  }
  *pid = state->process_id;
  return state->process == Fact::Known;
}

// The routines the checks find processes with; null while none are handed in.
std::atomic<const AccessCheckProcessRoutines*> process_routines{nullptr};

// The process object of the traffic, referenced, with the routines that found it; null (logged)
// when it cannot be had.
ProcessMonInfo* find_process(CheckState* state, const AccessCheckProcessRoutines** routines) {
  ULONG64 pid = 0;
  if (!process_id(state, &pid)) return nullptr;
  *routines = process_routines.load(std::memory_order_acquire);
  // The object comes back referenced, and the caller must hand it to `routines->release` from the
  // same table.
  ProcessMonInfo* process = *routines != nullptr ? (*routines)->find(pid) : nullptr;
  if (process == nullptr) LOG_ERR("Error looking for process(%#p) information", reinterpret_cast<PVOID>(pid));
  return process;
}

// ---- The tests

bool ether_type_passes(const AccessRule* rule, USHORT ether_type) {
  // A condition of 0x05FF matches any ether type up to 0x05FF, for example 0x0400. Every other
  // condition needs an exact match.
  const USHORT condition = read_le16(record_of(rule) + kAccessRuleEtherTypeOffset);
  return condition == ether_type || (condition == 0x05FF && ether_type <= 0x05FF);
}

bool addresses_pass(const AccessRule* rule, const AccessCheckRequest* request) {
  NetAddrCondition condition;
  // The conditions are copied out of the record rather than cast, so the record's bytes need no
  // particular alignment.
  std::memcpy(&condition, record_of(rule) + kAccessRuleLocalConditionOffset, sizeof condition);
  if (!Matching_MatchNetAddr(&condition, request->local)) return false;
  std::memcpy(&condition, record_of(rule) + kAccessRuleRemoteConditionOffset, sizeof condition);
  return Matching_MatchNetAddr(&condition, request->remote) != 0;
}

bool object_passes(const AccessRule* rule, PCUNICODE_STRING object) {
  // A null string or a null buffer both count as an empty object name.
  const ULONG object_units = object != nullptr && object->Buffer != nullptr ? object->Length / sizeof(WCHAR) : 0;
  // EMPTY is tested before ANY, so a rule carrying both flags matches only an empty name.
  if ((rule->flags & ACCESS_RULE_OBJECT_NAME_EMPTY) != 0) return object_units == 0;
  if ((rule->flags & ACCESS_RULE_OBJECT_NAME_ANY) != 0) return true;
  Span names;
  if (!blob(rule, kAccessRuleObjectNamesRef, &names)) return false;
  // The names blob holds '|'-separated alternatives matched case-insensitively. An empty object is
  // passed as a null pointer with zero units.
  return RuleText_MatchAlternatives(reinterpret_cast<const UCHAR*>(object_units != 0 ? object->Buffer : nullptr),
                                    object_units, names.data, RuleText_Units(names.data, names.length), u'|',
                                    &kRuleTextCaseInsensitive);
}

// Mode bit 0x2 admits a level equal to the threshold, 0x4 a lower level and 0x8 a higher one. With
// threshold 3 and mode 0x6, levels 3 and 2 pass and level 4 fails.
bool level_passes(const AccessRule* rule, ULONG level) {
  const ULONG mode = AccessRule_Field32(rule, kAccessRuleLevelModeOffset);
  const ULONG threshold = AccessRule_Field32(rule, kAccessRuleLevelOffset);
  if (level == threshold) return (mode & 0x2) != 0;
  if (level < threshold) return (mode & 0x4) != 0;
  return (mode & 0x8) != 0;
}

bool user_name_matches(const AccessRule* rule, const AccessTokenRecord* user) {
  // The UNMATCHABLE flag makes the name test fail outright, even when patterns are present.
  if ((rule->flags & ACCESS_RULE_USER_NAMES) == 0 || (rule->flags & ACCESS_RULE_USER_NAMES_UNMATCHABLE) != 0) {
    return false;
  }
  const UCHAR* name = AccessTokenRecord_VariablePart(user) + user->user_name_offset;
  const ULONG64 units = RuleText_Units(name, user->user_name_length);
  // An empty user name never matches, not even a pattern that would accept anything.
  if (units == 0) return false;
  // The patterns are ';'-separated, and their unit count is the counted string's byte length
  // divided by two.
  return RuleText_MatchAlternatives(name, units, reinterpret_cast<const UCHAR*>(rule->user_name_patterns.Buffer),
                                    rule->user_name_patterns.Length / sizeof(WCHAR), u';', &kCaseSensitiveW);
}

// Whether one of the rule's SID items of `kind` in the array at `ref_offset` equals the SID.
bool sid_listed(const AccessRule* rule, ULONG ref_offset, UCHAR kind, const UCHAR* sid, ULONG length) {
  // Items that fall outside their array, or that are of another kind, are skipped; they do not end
  // the scan.
  if (length == 0) return false;
  const ULONG count = AccessRule_ArrayCount(rule, ref_offset);
  for (ULONG i = 0; i < count; ++i) {
    Span item;
    Span rule_sid;
    if (array_item(rule, ref_offset, i, &item) && sid_of_item(item, kind, &rule_sid) &&
        same_bytes(sid, length, rule_sid.data, rule_sid.length)) {
      return true;
    }
  }
  return false;
}

// Whether one of the user's SID items equals one of the rule's user-SID items.
bool user_sid_matches(const AccessRule* rule, const AccessTokenRecord* user) {
  if ((rule->flags & ACCESS_RULE_USER_SIDS) == 0) return false;
  const UCHAR* variable = AccessTokenRecord_VariablePart(user);
  for (ULONG i = 0; i < user->item_count; ++i) {
    // Each index entry begins with the u32 offset of its item within the user's variable part.
    const UCHAR* entry = variable + user->items_index_offset + ULONG64{i} * kAccessTokenIndexEntrySize;
    const UCHAR* item = variable + read_le32(entry);
    // Only items of the user-SID kind are compared; the user's other items are passed over.
    if (item[kAccessTokenItemKindOffset] != kAccessTokenItemUserSid) continue;
    const UCHAR* sid = item + kAccessTokenItemHeadSize + read_le32(item + kAccessTokenItemDataOffsetOffset);
    if (sid_listed(rule, kAccessRuleUserSidsRef, kRuleUserSid, sid,
                   read_le32(item + kAccessTokenItemDataLengthOffset))) {
      return true;
    }
  }
  return false;
}

bool subject_passes(const CheckState* state, const AccessRule* rule) {
  const AccessTokenRecord* user = state->user;
  ULONG level = 0;
  // An anonymous subject takes part only if the rule lists one of the two built-in identifiers.
  // Its level is the peer's when the request asks for it or when the rule's level mode has bit
  // 0x10; otherwise it is 0.
  if (user == nullptr) {
    if (!identifiers_intersect(rule->subject_identifiers, rule->subject_identifier_count, kBuiltInIdentifiers, 2)) {
      return false;
    }
    if (state->request->use_peer_level != 0 || (AccessRule_Field32(rule, kAccessRuleLevelModeOffset) & 0x10) != 0) {
      level = state->request->peer_level;
    }
  } else {
    // A named user matches by name patterns, identifiers or SIDs, tried in that order, and the
    // first hit stops the rest.
    const bool named = user_name_matches(rule, user) ||
                       identifiers_intersect(rule->subject_identifiers, rule->subject_identifier_count,
                                             AccessTokenRecord_VariablePart(user) + user->identifiers_offset,
                                             user->identifiers_length / kAccessTokenIdentifierSize) ||
                       user_sid_matches(rule, user);
    if (!named) return false;
    level = user->level;
  }
  // The level is compared only when the rule carries the level flag.
  return (rule->flags & ACCESS_RULE_LEVEL) == 0 || level_passes(rule, level);
}

bool process_sid_passes(CheckState* state, const AccessRule* rule) {
  const AccessCheckProcessRoutines* routines = nullptr;
  ProcessMonInfo* process = find_process(state, &routines);
  if (process == nullptr) return false;
  bool passes = false;
  // When the process has no record, the test fails but the reference is still released below.
  if (const ProcessNotifyRecord* record = routines->record(process)) {
    const UCHAR* variable = ProcessNotifyRecord_VariablePart(record);
    passes = sid_listed(rule, kAccessRuleProcessSidsRef, kRuleProcessSid, variable + record->user_sid.offset,
                        record->user_sid.length);
    // The process's user SID is tried first, then each group SID until one matches.
    for (ULONG i = 0; !passes && i < record->groups.count; ++i) {
      const UCHAR* entry = variable + record->groups.index_offset + ULONG64{i} * sizeof(ProcessNotifyGroupIndexEntry);
      passes = sid_listed(rule, kAccessRuleProcessSidsRef, kRuleProcessSid, variable + read_le32(entry),
                          read_le32(entry + 4));
    }
  }
  routines->release(process);
  return passes;
}

// The decided field lets a second identifier be consulted when the first appeared in neither list.
struct ListVerdict {
  bool result;
  bool decided;  // the identifier was found in a list
};

bool listed(Span list, const UCHAR* identifier) {
  // Trailing bytes shorter than one identifier are ignored.
  for (ULONG64 n = 0; n < list.length / kIdentifierSize; ++n) {
    if (std::memcmp(list.data + n * kIdentifierSize, identifier, kIdentifierSize) == 0) return true;
  }
  return false;
}

// Mode bit 0x1 makes an empty include list (under 16 bytes) count as a hit, and 0x2 does the same
// for an empty exclude list. Bit 0x4 switches from "included and not excluded" to "included or not
// excluded". With mode 0x1, an empty include list and an exclude list of {X}, X fails and Y
// passes.
ListVerdict evaluate_lists(ULONG mode, Span include, Span exclude, const UCHAR* identifier) {
  const bool found_include = listed(include, identifier);
  const bool found_exclude = listed(exclude, identifier);
  const bool in_include = (include.length < kIdentifierSize && (mode & 0x1) != 0) || found_include;
  const bool in_exclude = (exclude.length < kIdentifierSize && (mode & 0x2) != 0) || found_exclude;
  const bool result = (mode & 0x4) != 0 ? in_include || !in_exclude : in_include && !in_exclude;
  return {result, found_include || found_exclude};
}

bool connection_lists_pass(const CheckState* state, const AccessRule* rule) {
  Span include;
  Span exclude;
  // A list reference that falls outside the variable part fails the test.
  if (!blob(rule, kAccessRuleConnectionIncludeRef, &include) ||
      !blob(rule, kAccessRuleConnectionExcludeRef, &exclude)) {
    return false;
  }
  const ULONG mode = AccessRule_Field32(rule, kAccessRuleConnectionModeOffset);
  // The connection identifier decides when it appears in either list. Otherwise the interface
  // identifier decides, and when neither appears, the connection verdict from the mode defaults
  // stands.
  const ListVerdict connection = evaluate_lists(mode, include, exclude, state->request->connection_id);
  if (connection.decided) return connection.result;
  const ListVerdict interface = evaluate_lists(mode, include, exclude, state->request->interface_id);
  return interface.decided ? interface.result : connection.result;
}

bool schedule_passes(const CheckState* state, const AccessRule* rule) {
  Span schedule;
  if (!blob(rule, kAccessRuleScheduleRef, &schedule)) return false;
  // The time is the system time as KeQuerySystemTime returns it, converted to fields without any
  // local-time adjustment.
  const ULONG now = static_cast<ULONG>(state->now.Hour) * 60 + static_cast<ULONG>(state->now.Minute);
  // A trailing piece shorter than one window is ignored.
  for (ULONG offset = 0; offset + kScheduleWindowSize <= schedule.length; offset += kScheduleWindowSize) {
    const UCHAR* window = schedule.data + offset;
    const ULONG day = read_le16(window);
    // Weekday counts from 0 for Sunday, so window day 0 is Monday and day 6 is Sunday.
    if (day + 1 != static_cast<ULONG>(state->now.Weekday) && !(day == 6 && state->now.Weekday == 0)) continue;
    // Hours and minutes sit in bytes 2–5 and both ends are inclusive. For example, day 0 from
    // 08:00 to 17:30 gives 480..1050, and Monday at 17:30 (1050) passes.
    const ULONG start = ULONG{window[2]} * 60 + window[3];
    const ULONG end = ULONG{window[4]} * 60 + window[5];
    if (now >= start && now <= end) return true;
  }
  return false;
}

// Whether one of the application patterns of the array matches the path.
bool application_listed(const AccessRule* rule, ULONG ref_offset, const UCHAR* path, ULONG64 path_units) {
  const ULONG count = AccessRule_ArrayCount(rule, ref_offset);
  // Items that fall outside their array are skipped, and the first pattern that matches ends the
  // scan.
  for (ULONG i = 0; i < count; ++i) {
    Span pattern;
    if (array_item(rule, ref_offset, i, &pattern) &&
        str_wildcard_match_le16(path, path_units, pattern.data, RuleText_Units(pattern.data, pattern.length),
                                &kRuleTextCaseInsensitive)) {
      return true;
    }
  }
  return false;
}

bool applications_pass(CheckState* state, const AccessRule* rule) {
  const ULONG mode = AccessRule_Field32(rule, kAccessRuleApplicationModeOffset);
  const ULONG include_count = AccessRule_ArrayCount(rule, kAccessRuleApplicationIncludeRef);
  const ULONG exclude_count = AccessRule_ArrayCount(rule, kAccessRuleApplicationExcludeRef);
  // With no lists and mode 1 the rule passes without the process being looked up at all.
  if (include_count == 0 && exclude_count == 0 && mode == 1) return true;
  const AccessCheckProcessRoutines* routines = nullptr;
  ProcessMonInfo* process = find_process(state, &routines);
  if (process == nullptr) return false;
  bool passes = false;
  const ProcessNotifyRecord* record = routines->record(process);
  if (record == nullptr) {
    LOG_ERR("Error looking for process(%#p) path information", reinterpret_cast<PVOID>(state->process_id));
  } else {
    const UCHAR* path = ProcessNotifyRecord_VariablePart(record) + record->normalized_path.offset;
    const ULONG path_length = record->normalized_path.length;  // packed: read by value
    // Paths longer than a counted string holds are matched only by their first 0xFFFE bytes.
    const ULONG64 units = RuleText_Units(path, std::min(path_length, kMaxPathBytes));
    // Emptiness here is judged by item count, and there is no OR mode as in evaluate_lists. With
    // mode 0x1, no include items and an exclude item matching the path, the process fails.
    const bool in_include = (include_count == 0 && (mode & 0x1) != 0) ||
                            application_listed(rule, kAccessRuleApplicationIncludeRef, path, units);
    const bool in_exclude = (exclude_count == 0 && (mode & 0x2) != 0) ||
                            application_listed(rule, kAccessRuleApplicationExcludeRef, path, units);
    passes = in_include && !in_exclude;
  }
  routines->release(process);
  return passes;
}

// Whether a payload pattern item matches the whole window.
bool pattern_matches(Span item, const UCHAR* window, ULONG length) {
  if (item.length < kPatternItemHeadSize) return false;
  const bool wide = item.data[0] != 0;
  const ULONG64 characters = read_le32(item.data + 4);
  // The count is a 64-bit value taken from a u32, so doubling it cannot overflow. The subtraction
  // is safe because the head size was checked just above.
  if (characters * (wide ? sizeof(WCHAR) : 1) > item.length - kPatternItemHeadSize) return false;
  const UCHAR* pattern = item.data + kPatternItemHeadSize;
  if (!wide) {
    // Narrow patterns are compared byte by byte through the 1251 case table.
    return str_wildcard_match_a(reinterpret_cast<PCSTR>(window), length, reinterpret_cast<PCSTR>(pattern), characters,
                                &kCaseInsensitive1251);
  }
  if (str_wildcard_match_le16(window, length / sizeof(WCHAR), pattern, characters, &kRuleTextCaseInsensitive))
    return true;
  // Text that starts at an odd byte of the packet.
  return length != 0 && str_wildcard_match_le16(window + 1, (length - 1) / sizeof(WCHAR), pattern, characters,
                                                &kRuleTextCaseInsensitive);
}

bool payload_passes(const CheckState* state, const AccessRule* rule) {
  AccessCheckCallbacks* callbacks = state->callbacks;
  if (callbacks == nullptr) return false;
  // A null window with a nonzero length means the payload exists but has not been fetched yet, so
  // only the first payload rule of a check asks for it.
  if (callbacks->payload_window == nullptr && callbacks->payload_window_length != 0) {
    if (callbacks->prepare != nullptr && !callbacks->prepare(AccessCheckFetchPayload, callbacks)) {
      LOG_ERR("Error accessing packet data");
      // The length is zeroed in the caller's callbacks, so later rules, and later checks that
      // reuse the same callbacks, see an empty window instead of asking again.
      callbacks->payload_window_length = 0;
    } else if (callbacks->payload_window == nullptr) {
      callbacks->payload_window_length = 0;  // a routine that answered without a window
    }
  }
  const UCHAR* window = callbacks->payload_window;
  // With no window, the patterns are matched against an empty run.
  const ULONG length = window != nullptr ? callbacks->payload_window_length : 0;
  const ULONG count = AccessRule_ArrayCount(rule, kAccessRulePayloadPatternsRef);
  for (ULONG i = 0; i < count; ++i) {
    Span item;
    if (array_item(rule, kAccessRulePayloadPatternsRef, i, &item) && pattern_matches(item, window, length)) return true;
  }
  return false;
}

// A rule with none of these flags is decided as soon as the early tests pass.
constexpr ULONG kLateTests = ACCESS_RULE_SCHEDULE | ACCESS_RULE_APPLICATIONS | ACCESS_RULE_CONNECTION_LISTS |
                             ACCESS_RULE_EXPRESSION | ACCESS_RULE_PAYLOAD_PATTERNS;

// The tests after the pre-filter, cheapest first.
bool rule_passes(CheckState* state, const AccessRule* rule) {
  const ULONG flags = rule->flags;
  // first_match has already bounded the code, so this byte lies within the rule's direction-enable
  // table.
  if (record_of(rule)[kAccessRuleDirectionEnablesOffset + state->code] == 0) return false;
  // A rule restricted to policy modes fails unless it shares a bit with the check's mode, or its
  // class is 1. For example, check mode 0x5 against rule modes 0x2 fails unless the class is 1.
  if ((flags & ACCESS_RULE_POLICY_MODES) != 0 &&
      (state->policy_mode & AccessRule_Field32(rule, kAccessRulePolicyModesOffset)) == 0 &&
      AccessRule_Field32(rule, kAccessRuleClassOffset) != 1) {
    return false;
  }
  if ((flags & ACCESS_RULE_ETHER_TYPE) != 0 && !ether_type_passes(rule, state->request->ether_type)) return false;
  // The address and object tests apply to every rule, whatever its flags.
  if (!addresses_pass(rule, state->request)) return false;
  if (!object_passes(rule, state->object)) return false;
  if ((flags & ACCESS_RULE_SUBJECT) != 0 && !subject_passes(state, rule)) return false;
  // This is the first test that may fetch the process; later process tests reuse the cached
  // identifier.
  if ((flags & ACCESS_RULE_PROCESS_SIDS) != 0 && !process_sid_passes(state, rule)) return false;
  if ((flags & kLateTests) == 0) return true;
  if ((flags & ACCESS_RULE_CONNECTION_LISTS) != 0 && !connection_lists_pass(state, rule)) return false;
  if ((flags & ACCESS_RULE_SCHEDULE) != 0 && !schedule_passes(state, rule)) return false;
  if ((flags & ACCESS_RULE_APPLICATIONS) != 0 && !applications_pass(state, rule)) return false;
  // The expression receives the callbacks pointer, which may be null when the check was made
  // without callbacks.
  if ((flags & ACCESS_RULE_EXPRESSION) != 0 && !LangExpressionEvaluateTree(rule->expression, state->callbacks)) {
    return false;
  }
  return (flags & ACCESS_RULE_PAYLOAD_PATTERNS) == 0 || payload_passes(state, rule);
}

const AccessRule* first_match(CheckState* state) {
  // Codes at or beyond the table size match nothing, so the caller gets the defaults.
  if (state->code >= kAccessRuleDirectionCodes) return nullptr;
  const AccessRulesPart* part = AccessRules_Part(state->cfg);
  if (part == nullptr) return nullptr;
  // Codes that differ by a multiple of kAccessRuleGroupKinds share one group.
  const AccessRuleGroup* group = AccessRules_FindGroup(part, state->service, state->code % kAccessRuleGroupKinds);
  if (group == nullptr) return nullptr;
  // Odd codes are inbound: their groups hold the local conditions.
  const NetAddr* address = (state->code & 1) != 0 ? state->request->local : state->request->remote;
  // Entries are tried in group order, so the first rule that passes wins even when a later one
  // would also pass.
  for (ULONG64 n = 0; n < group->entry_count; ++n) {
    const AccessRuleGroupEntry& entry = group->entries[n];
    if (Matching_MatchNetAddr(&entry.condition, address) && rule_passes(state, entry.rule)) return entry.rule;
  }
  return nullptr;
}

// The RuleActions block of the record, or null when its reference is empty.
const UCHAR* actions_of(const AccessRule* rule) {
  Span actions;
  // An empty reference counts the same as one that does not fit: no actions block is handed out.
  if (!blob(rule, ACCESS_RULE_RULE_ACTIONS_REF, &actions) || actions.length == 0) return nullptr;
  return actions.data;
}

}  // namespace

VOID AccessCheck_SetProcessRoutines(const AccessCheckProcessRoutines* routines) {
  // Storing null is allowed. Process lookups then fail, and so do the process-SID and application
  // tests that need them.
  process_routines.store(routines, std::memory_order_release);
}

extern "C" {

NTSTATUS Config_AccessRule_CheckEx2(AuthModCfg* cfg, const ServiceIdEntry* service, PCUNICODE_STRING object,
                                    ULONG direction, const AccessCheckRequest* request, const AccessTokenRecord* user,
                                    AccessCheckCallbacks* callbacks, UCHAR* allowed, ULONG* result,
                                    const UCHAR** record, const UCHAR** actions, CfgReleaseClosure* closure) {
  // The outputs are reset before any validation, so every return, including errors and no match,
  // leaves allowed at 1 and result at 0.
  if (allowed != nullptr) *allowed = 1;
  if (result != nullptr) *result = 0;
  if (record != nullptr) *record = nullptr;
  if (actions != nullptr) *actions = nullptr;
  if (closure != nullptr) *closure = CfgReleaseClosure{};
  // Record and actions point into the snapshot, so handing them out requires a closure to carry
  // its reference.
  if ((record != nullptr || actions != nullptr) && closure == nullptr) return STATUS_INVALID_PARAMETER;
  if (allowed == nullptr || service == nullptr || request == nullptr || request->local == nullptr ||
      request->remote == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }

  AuthModCfg* held = nullptr;  // the reference this check took
  // With no snapshot given, the active one is referenced here and released before returning unless
  // it is handed to the closure.
  if (cfg == nullptr) {
    NTSTATUS status = AuthModCfgGetActive(&held);
    if (!NT_SUCCESS(status) || held == nullptr) return STATUS_INVALID_PARAMETER;
    cfg = held;
  }

  CheckState state = {};
  state.cfg = cfg;
  state.service = service;
  state.object = object;
  state.code = direction;
  state.request = request;
  state.user = user;
  state.callbacks = callbacks;
  state.policy_mode = policy_mode(cfg);
  // A window that cannot be fetched is made empty once here, instead of being retried by each
  // payload rule.
  if (callbacks != nullptr && callbacks->payload_window_length != 0 && callbacks->payload_window == nullptr &&
      callbacks->prepare == nullptr) {
    callbacks->payload_window_length = 0;
  }
  if ((cfg->flags & AUTHMODCFG_FLAG_INTRUSION_DETECTION) != 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    RtlTimeToTimeFields(&now, &state.now);
  }

  if (const AccessRule* rule = first_match(&state)) {
    const UCHAR* block = actions_of(rule);
    bool handed_out = false;
    if (actions != nullptr && block != nullptr) {
      *actions = block;
      handed_out = true;
    }
    if (record != nullptr) {
      *record = record_of(rule);
      handed_out = true;
    }
    // The reference moves to the closure only when it was taken here. When the caller supplied
    // cfg, the closure stays empty and the caller's own reference must keep the pointers alive.
    if (handed_out && held != nullptr) {
      *closure = CfgReleaseClosure{Config_ReleaseCfgRoutine, held};
      held = nullptr;  // the caller's now
    }
    *allowed = AccessRule_Field32(rule, kAccessRuleActionOffset) == 1 ? 1 : 0;
    if (result != nullptr) *result = AccessRule_Field32(rule, kAccessRuleResultOffset);
  }
  // This runs with `held` null when the caller supplied cfg or when the reference moved to the
  // closure.
  Config_ReleaseCfgRef(held);
  return STATUS_SUCCESS;
}

NTSTATUS Config_AccessRule_CheckEx(PCWSTR service_name, PCUNICODE_STRING object, ULONG direction,
                                   const AccessCheckRequest* request, const AccessTokenRecord* user,
                                   AccessCheckCallbacks* callbacks, UCHAR* allowed, ULONG* result, const UCHAR** record,
                                   const UCHAR** actions, CfgReleaseClosure* closure) {
  // An unknown service name fails before any snapshot is referenced, and the outputs are left
  // untouched.
  const ServiceIdEntry* service = Config_LookupDicServiceID(service_name);
  if (service == nullptr) return STATUS_UNSUCCESSFUL;
  return Config_AccessRule_CheckEx2(nullptr, service, object, direction, request, user, callbacks, allowed, result,
                                    record, actions, closure);
}

NTSTATUS Config_AccessRule_Check(PCWSTR service_name, PCUNICODE_STRING object, ULONG direction, const NetAddr* local,
                                 const NetAddr* remote, ULONG64 token_id, AccessCheckCallbacks* callbacks,
                                 AccessCheckVerdict* verdict) {
  // Nothing can be reported without a verdict, so this is checked before the token is looked up.
  if (verdict == nullptr) return STATUS_INVALID_PARAMETER;
  *verdict = AccessCheckVerdict{0, 1};
  const AccessTokenRecord* user = nullptr;
  AccessToken* token = nullptr;
  if (token_id != 0) {
    NTSTATUS status = LookupAccessTokenByID(token_id, &user, &token);
    // A token that is not found is checked as anonymous. Any other lookup failure returns at once,
    // leaving the verdict at its defaults.
    if (status == STATUS_NOT_FOUND) {
      LOG_WARN("ACCESS_CHECK: AccessToken %llu not found - processing as anonymous", token_id);
      user = nullptr;
    } else if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  AccessCheckRequest request = {};
  request.local = local;
  request.remote = remote;
  // The ether type follows the local address's family, with IPv4 for anything else, including a
  // null local address, which CheckEx2 then rejects.
  request.ether_type = local != nullptr && local->family == kNetAddrFamilyIPv6 ? kEtherTypeIPv6 : kEtherTypeIPv4;

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  const UCHAR* actions = nullptr;
  CfgReleaseClosure closure = {};
  if (const ServiceIdEntry* service = Config_LookupDicServiceID(service_name)) {
    status = Config_AccessRule_CheckEx2(nullptr, service, object, direction, &request, user, callbacks,
                                        &verdict->allowed, nullptr, nullptr, &actions, &closure);
    if (NT_SUCCESS(status) && actions != nullptr) {
      // The report bit is read before the closure runs below, because the block lives in the
      // snapshot that the closure releases.
      verdict->report = actions[kRuleActionsFlagsOffset] & kRuleActionsReport;
    }
  }
  // The token is released on every path past the lookup, including an unknown service name.
  if (token != nullptr) ReleaseAccessTokenRef(token);
  CfgReleaseClosure_Run(&closure);
  return status;
}

// Answers whether the active snapshot holds any group for the named service, in any direction
// kind. Zero is returned for an unknown name, for no active snapshot, and for a snapshot without
// access rules.
UCHAR Config_AccessRule_CheckThereAreRulesWithSuchSvcID(PCWSTR service_name) {
  const ServiceIdEntry* service = Config_LookupDicServiceID(service_name);
  if (service == nullptr) return 0;
  AuthModCfg* cfg = nullptr;
  if (!NT_SUCCESS(AuthModCfgGetActive(&cfg)) || cfg == nullptr) return 0;
  UCHAR found = 0;
  if (const AccessRulesPart* part = AccessRules_Part(cfg)) {
    // The scan stops at the first group of the service and does not evaluate any rules.
    for (PLIST_ENTRY link = part->groups.Flink; link != &part->groups && found == 0; link = link->Flink) {
      if (CONTAINING_RECORD(link, AccessRuleGroup, snapshot_link)->service == service) found = 1;
    }
  }
  Config_ReleaseCfgRef(cfg);
  return found;
}

}  // extern "C"
