// The state and statistics record (corbel/state_stats.h): what CommonDrv_GetStateAndStats asks of
// the options, the component registry, the token and association stores and the active
// configuration, and how it lays the answers out in the caller's buffer.
//
// Kernel mode, PASSIVE_LEVEL, on the caller's thread. The options are read without a lock (the
// string options through their own references); the configuration through a reference of its own.

#include "corbel/state_stats.h"

#include <cstddef>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/utils.h"
#include "corbel/access_tokens.h"
#include "corbel/components.h"
#include "corbel/options.h"
#include "corbel/vconn_helper.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"
#include "km/time.h"
#include "policy/associations/association_table.h"
#include "policy/config/config_store.h"
#include "policy/rules/access_rules.h"
#include "policy/rules/auth_rules.h"
#include "sd87/record_layout.h"
#include "state_stats_internal.h"

namespace {

// The per-item counters are counted into a block of their own before they go into the record.
const VarAlloc gItemCountersAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tASt"), NormalPoolPriority, 0};

// Component 6 reads the request as its VConnHelperRequest, the block as the request's arguments.
static_assert(offsetof(VConnHelperRequest, code) == offsetof(StateStatsStatusRequest, code) &&
              offsetof(VConnHelperRequest, arguments) == offsetof(StateStatsStatusRequest, block) &&
              sizeof(VConnHelperRequest) == sizeof(StateStatsStatusRequest));

constexpr ComponentDescriptor kVConnHelper = {COMPONENT_VCONN_HELPER, 0, 0};
constexpr ComponentDescriptor kNetPktControl = {COMPONENT_NETPKTDRV_CONTROL, 0, 0};
constexpr ComponentDescriptor kAuthSvcService = {COMPONENT_AUTH_SVC_SERVICE, 0, 0};

// The learning-mode settings in the server policy: the block from 110, its flags byte (of which
// the record keeps bits 0 to 2), the u64 after it and the end time.
constexpr ULONG kServerPolicyLearningModeOffset = 110;
constexpr ULONG kServerPolicyLearningModeFlagsOffset = 126;
constexpr UCHAR kLearningModeFlagsKept = 0x07;
constexpr ULONG kServerPolicyLearningModeValue127Offset = 127;
constexpr ULONG kServerPolicyLearningModeEndTimeOffset = 135;

// The option strings the status slots take their texts from, held from the start of the call.
enum SlotText { kText12, kText15, kText17, kText19, kSlotTexts };
constexpr ULONG kSlotTextOptions[kSlotTexts] = {OPTION_STRING_12, OPTION_STRING_15, OPTION_STRING_17, OPTION_STRING_19};

// The variable part as it fills.
struct VariablePart {
  UCHAR* base;
  ULONG64 room;  // at most 0xFFFFFFFF, so every offset and length fits its u32
  ULONG64 used;
};

// What one call holds until its end, and the record it builds.
struct StateQuery {
  StateStatsRecord record;
  VariablePart variable;
  OptionString* texts[kSlotTexts];
  AuthModCfg* cfg;
};

ULONG saturated(ULONG64 count) { return count > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(count); }

// Appends `length` bytes and points `ref` at them; FALSE, nothing written, when they do not fit.
// Nothing leaves the reference empty.
BOOLEAN append(VariablePart* part, const VOID* data, ULONG64 length, StateStatsRef* ref) {
  if (length > part->room - part->used) return FALSE;
  if (length == 0) return TRUE;
  RtlCopyMemory(part->base + part->used, data, length);
  ref->length = static_cast<ULONG>(length);
  ref->offset = static_cast<ULONG>(part->used);
  part->used += length;
  return TRUE;
}

NTSTATUS mark_component(const ComponentDescriptor* descriptor, PVOID context) {
  auto* components = static_cast<UCHAR*>(context);
  if (descriptor->number < sizeof(StateStatsRecord::components)) components[descriptor->number] = 1;
  return STATUS_SUCCESS;
}

ULONG64 access_token_count() {
  ULONG64 total = 0;
  EnumAllAccessTokens(0, nullptr, nullptr, &total);  // STATUS_BUFFER_OVERFLOW as soon as one exists
  return total;
}

ULONG64 association_count() {
  const KIRQL irql = AssociationTable_Lock();
  const LONG count = ReadNoFence(&gAssociationsByAddresses.count);
  AssociationTable_Unlock(irql);
  return count > 0 ? static_cast<ULONG64>(count) : 0;
}

// Calls `visit` with the record of each entry of a list.
template <typename RecordOf, typename Visit>
VOID for_each_listed(LIST_ENTRY* head, RecordOf record_of, Visit visit) {
  for (LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) visit(record_of(link));
}

// Each rule's record copy: the access rules in evaluation order, the auth rules in blob order.
constexpr auto kAccessRules = [](const AuthModCfg* cfg, auto visit) {
  AccessRulesPart* part = AccessRules_Part(cfg);
  if (part == nullptr) return;
  for_each_listed(
      &part->rules,
      [](LIST_ENTRY* link) { return AccessRule_Record(CONTAINING_RECORD(link, AccessRule, snapshot_link)); }, visit);
};
constexpr auto kAuthRules = [](const AuthModCfg* cfg, auto visit) {
  AuthRulesPart* part = AuthRules_Part(cfg);
  if (part == nullptr) return;
  for_each_listed(
      &part->rules, [](LIST_ENTRY* link) { return AuthRule_Record(CONTAINING_RECORD(link, AuthRuleEntry, link)); },
      visit);
};

// The rules of an item: those whose u32 at `offset` is its id; every rule for an id of 0.
template <typename ForEach>
ULONG rules_of_item(const AuthModCfg* cfg, ForEach for_each, ULONG offset, ULONG id) {
  ULONG64 count = 0;
  for_each(cfg, [&](const UCHAR* record) {
    if (id == 0 || read_le32(record + offset) == id) ++count;
  });
  return saturated(count);
}

// Calls `visit` with the id of each item of the ConfigInformation copy that gets counters.
template <typename Visit>
VOID for_each_counted_item(const AuthModCfg* cfg, Visit visit) {
  BlobArrayRef items = {};
  if (!RecordLayout_GetArray(cfg->config_information, cfg->config_information_size, &kLayoutConfigInformation,
                             CONFIG_INFORMATION_ITEMS_REF, &items)) {
    return;
  }
  for (ULONG n = 0; n < items.count; ++n) {
    const UCHAR* item = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetArrayItem(cfg->config_information, cfg->config_information_size, &kLayoutConfigInformation,
                                   CONFIG_INFORMATION_ITEMS_REF, n, &item, &length) ||
        length < kStateStatsItemMinimumSize) {
      continue;
    }
    visit(read_le32(item));
  }
}

// Counts the rules per item and appends the counters. FALSE when they do not fit or cannot be
// allocated: the filling stops.
BOOLEAN append_item_counters(StateQuery* query) {
  const AuthModCfg* cfg = query->cfg;
  ULONG64 item_count = 0;
  for_each_counted_item(cfg, [&](ULONG) { ++item_count; });
  if (item_count == 0) return TRUE;
  const ULONG64 length = item_count * sizeof(StateStatsItemCounters);
  if (length > query->variable.room - query->variable.used) return FALSE;

  PVOID block = nullptr;
  if (!NT_SUCCESS(mem_alloc_n(&gItemCountersAlloc, length, &block))) return FALSE;
  auto* counters = static_cast<StateStatsItemCounters*>(block);
  ULONG64 n = 0;
  for_each_counted_item(cfg, [&](ULONG id) {
    StateStatsItemCounters& entry = counters[n++];
    entry.id = id;
    entry.access_rules = rules_of_item(cfg, kAccessRules, kAccessRuleGroupIdOffset, id);
    entry.auth_rules = rules_of_item(cfg, kAuthRules, kAuthRuleGroupIdOffset, id);
  });
  const BOOLEAN appended = append(&query->variable, counters, length, &query->record.item_counters);
  mem_free_n(&gItemCountersAlloc, block);
  return appended;
}

// Step by step from the active configuration. FALSE when the record is cut.
BOOLEAN fill_from_configuration(StateQuery* query) {
  StateStatsRecord& record = query->record;
  const AuthModCfg* cfg = query->cfg;
  record.config_read = 1;

  ULONG64 access_rules = 0;
  kAccessRules(cfg, [&](const UCHAR*) { ++access_rules; });
  // The rules from the packet-signature base sit among the configuration's own.
  const ULONG64 own_access_rules =
      access_rules > cfg->pkt_signature_rule_count ? access_rules - cfg->pkt_signature_rule_count : 0;
  record.access_rule_count = saturated(own_access_rules);
  ULONG64 auth_rules = 0;
  kAuthRules(cfg, [&](const UCHAR*) { ++auth_rules; });
  record.auth_rule_count = saturated(auth_rules);
  record.pkt_signature_base_word = cfg->pkt_signature_base_word;
  record.pkt_signature_rule_count = cfg->pkt_signature_rule_count;

  if (!append(&query->variable, cfg->config_information, cfg->config_information_size, &record.config_information)) {
    return FALSE;
  }
  if (!append_item_counters(query)) return FALSE;

  const UCHAR* policy = nullptr;
  if (NT_SUCCESS(Config_Get_Current_Server_Policy(query->cfg, &policy))) {
    RtlCopyMemory(record.learning_mode_head, policy + kServerPolicyLearningModeOffset,
                  sizeof record.learning_mode_head);
    // The learning-mode engine may clear its on bit in the active snapshot meanwhile.
    record.learning_mode_flags =
        static_cast<UCHAR>(ReadUCharNoFence(policy + kServerPolicyLearningModeFlagsOffset) & kLearningModeFlagsKept);
    record.learning_mode_value127 = read_le64(policy + kServerPolicyLearningModeValue127Offset);
    record.learning_mode_end_time = read_le64(policy + kServerPolicyLearningModeEndTimeOffset);
  }
  return TRUE;
}

// The component's status block into `block` (left as it is on failure); TRUE when it answered.
BOOLEAN ask_status_block(const ComponentDescriptor* descriptor, ULONG code, const char* name, UCHAR* block) {
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  NTSTATUS status = Component_Get_User_Control_Fn(descriptor, &component, &routine);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("Getting %s query routine failed: 0x%08X", name, static_cast<ULONG>(status));
    return FALSE;
  }
  // A failed answer must not leave half a block behind: it is taken only on success.
  UCHAR answer[kStateStatsStatusBlockSize] = {};
  StateStatsStatusRequest request = {code, 0, answer};
  status = routine(descriptor, &request);
  Component_Unlock(&component);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("Getting %s stats failed: 0x%08X", name, static_cast<ULONG>(status));
    return FALSE;
  }
  RtlCopyMemory(block, answer, sizeof answer);
  return TRUE;
}

// Whether the user-mode service counts as alive; logs why not when it does not.
BOOLEAN service_alive() {
  ComponentStatusEx service = {};
  Component_Mgmt_Get_StatusEx(&kAuthSvcService, &service);  // zeroed when it is not registered
  LARGE_INTEGER now;
  KeQueryTickCount(&now);
  const ULONG increment = KeQueryTimeIncrement();
  const ULONG64 since_report = StateStats_ElapsedMs(service.activation_tick_count, now.QuadPart, increment);
  const ULONG64 since_start = StateStats_ElapsedMs(GetDriverStartTickCount(), now.QuadPart, increment);
  const BOOLEAN reported = since_report < kStateStatsAliveWindowMs;
  const BOOLEAN starting = since_start < kStateStatsAliveWindowMs;
  if (reported || starting) return TRUE;
  LOG_DBG(
      "AuthSvc live status: status: %d; LastAliveTimeReportedAt: %I64u; LastAliveTimeReportedAtTicks: %I64d; "
      "ElapsedFromLastReportMS: %I64d; ElapsedFromDriverStart: %I64d; ActiveAndAlive: %u; WaitingForStart: %u",
      static_cast<LONG>(service.status), service.activation_system_time,
      static_cast<LONG64>(service.activation_tick_count), static_cast<LONG64>(since_report),
      static_cast<LONG64>(since_start), static_cast<ULONG>(reported), static_cast<ULONG>(starting));
  return FALSE;
}

// Gives the slot its status, flags and the option's text. FALSE when the text does not fit.
BOOLEAN fill_slot(StateQuery* query, ULONG slot, ULONG status, ULONG flags, const OptionString* text) {
  StateStatsSlot& target = query->record.slots[slot];
  target.status = status;
  target.flags = flags;
  if (text == nullptr) return TRUE;
  return append(&query->variable, text->text.Buffer, text->text.Length, &target.text);
}

// Slots 1 and 2 as copies of slot 0, each with its own copy of the text.
BOOLEAN copy_first_slot(StateQuery* query, const OptionString* text) {
  const StateStatsSlot first = query->record.slots[0];
  for (ULONG slot = 1; slot < 3; ++slot) {
    if (!fill_slot(query, slot, first.status, first.flags, text)) return FALSE;
  }
  return TRUE;
}

VOID fill_slots(StateQuery* query, BOOLEAN vconn_helper, BOOLEAN netpkt_control, BOOLEAN alive,
                BOOLEAN file_system_filter) {
  const FastOptionsTable* options = GetFastOptionsTablePtr();
  if (vconn_helper && netpkt_control && alive && file_system_filter) {
    const ULONG status_a = options->Status6;
    if (status_a != 0) {
      if (fill_slot(query, 0, status_a, STATE_STATS_SLOT_OPTION_STATUS, query->texts[kText12])) {
        copy_first_slot(query, query->texts[kText12]);
      }
      return;
    }
    const struct {
      ULONG status;
      SlotText text;
    } words[3] = {{options->Status14, kText15}, {options->Status16, kText17}, {options->Status18, kText19}};
    for (ULONG slot = 0; slot < 3; ++slot) {
      if (words[slot].status == 0) continue;
      if (!fill_slot(query, slot, words[slot].status, STATE_STATS_SLOT_OPTION_STATUS, query->texts[words[slot].text])) {
        return;
      }
    }
    return;
  }

  const ULONG flags = (alive ? 0 : STATE_STATS_SLOT_SERVICE_NOT_ALIVE) |
                      (vconn_helper ? 0 : STATE_STATS_SLOT_NO_VCONN_HELPER) |
                      (netpkt_control ? 0 : STATE_STATS_SLOT_NO_NETPKT_CONTROL) |
                      (file_system_filter ? 0 : STATE_STATS_SLOT_NO_FILE_SYSTEM_FILTER);
  fill_slot(query, 0, kStateStatsEmergencyStatus, flags, nullptr);
  LOG_DBG("Emergency status because component is not active: %s%s%s%s", vconn_helper ? "" : "[WFP]",
          netpkt_control ? "" : "[LWF]", file_system_filter ? "" : "[FSFLT]", alive ? "" : "[AUTHSVC]");
  copy_first_slot(query, nullptr);
}

VOID fill(StateQuery* query) {
  StateStatsRecord& record = query->record;
  const FastOptionsTable* options = GetFastOptionsTablePtr();
  record.option13 = static_cast<UCHAR>(options->Option13 & 1);
  for (ULONG n = 0; n < kSlotTexts; ++n) Option_Get_Value_Obj(kSlotTextOptions[n], &query->texts[n]);
  record.option10 = static_cast<UCHAR>(options->Option10 & 1);
  record.option11 = options->Option11;

  const NTSTATUS status = Component_Mgmt_Enum_Components(mark_component, record.components);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Mgmt_Enum_Components", status);

  record.access_token_count = saturated(access_token_count());
  record.association_count = saturated(association_count());

  const NTSTATUS cfg_status = AuthModCfgGetActive(&query->cfg);
  if (!NT_SUCCESS(cfg_status)) {
    LOG_FAILED("Config_Get_Active_Cfg", cfg_status);
  } else if (!fill_from_configuration(query)) {
    return;
  }

  const BOOLEAN vconn_helper =
      ask_status_block(&kVConnHelper, kVConnHelperStatusSnapshot, "WFP", record.vconn_helper_status);
  const BOOLEAN netpkt_control =
      ask_status_block(&kNetPktControl, kNetPktControlIdsStatus, "LWF", record.netpkt_control_status);

  const BOOLEAN file_system_filter = Component_Mgmt_Is_Component_Loaded(COMPONENT_FILE_SYSTEM_FILTER);
  const BOOLEAN alive = service_alive();
  record.components[kStateStatsAliveByte] = alive ? 1 : 0;

  fill_slots(query, vconn_helper, netpkt_control, alive, file_system_filter);
}

}  // namespace

ULONG StateStats_VariablePartLength(ULONG64 buffer_size) { return saturated(buffer_size - sizeof(StateStatsRecord)); }

ULONG64 StateStats_ElapsedMs(ULONG64 from_tick, ULONG64 now_tick, ULONG increment) {
  // Unsigned: a stamp after now reads as long ago, never as recent.
  const ULONG64 ticks = now_tick - from_tick;
  if (increment != 0 && ticks > ~0ULL / increment) return ~0ULL;
  return ticks * increment / 10000;
}

extern "C" {

NTSTATUS CommonDrv_GetStateAndStats(PVOID buffer, ULONG64 buffer_size, PULONG64 size) {
  if (buffer == nullptr || size == nullptr || buffer_size < kStateStatsMinimumSize) return STATUS_BUFFER_TOO_SMALL;
  auto* bytes = static_cast<UCHAR*>(buffer);
  RtlZeroMemory(bytes, buffer_size);
  *size = buffer_size;

  StateQuery query = {};
  query.record.variable_length = StateStats_VariablePartLength(buffer_size);
  query.variable = {bytes + sizeof(StateStatsRecord), query.record.variable_length, 0};
  fill(&query);
  RtlCopyMemory(bytes, &query.record, sizeof query.record);

  for (OptionString*& text : query.texts) {
    if (text != nullptr) obj_release(text);
  }
  Config_ReleaseCfgRef(query.cfg);
  return STATUS_SUCCESS;
}

}  // extern "C"
