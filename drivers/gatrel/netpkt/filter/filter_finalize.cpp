// The packet filter's verdict on a prepared packet: authentication and tracking failures are
// audited and dropped; otherwise the four access levels decide, their verdicts and the packet's
// translation are reported, learning mode hears of the packet, and a denied inbound packet may be
// answered with a reject.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include <cstring>

#include "common/log.h"
#include "corbel/audit.h"
#include "corbel/config.h"
#include "corbel/learning_mode.h"
#include "ids/ids_analyzer.h"
#include "km/status.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/filter/expr_globals.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"
#include "packet_filter_internal.h"

namespace {

// The reasons of an authentication failure, in reason-number order.
struct AuthFailureReason {
  // The UTF-16 text that goes into the audit record.
  const WCHAR* text;
  // The narrow text that goes into the log.
  const char* line;
  // The association statistics counter raised for this reason; 0 raises none.
  ULONG counter;
};
// Indexed by the reason number that fail_authentication computes and passes to Audit_Access. The
// order must therefore stay: 0 unsigned, 1 invalid signature, 2 duplicate, 3 mandatory.
constexpr AuthFailureReason kAuthReasons[] = {
    {u"Unsigned Message", "Unsigned Message", kAssocStatsUnsignedMessages},
    {u"Invalid Signature", "Invalid Signature", kAssocStatsInvalidSignatures},
    {u"Duplicate Packet", "Duplicate Packet", kAssocStatsDuplicatePackets},
    {u"Auth Mandatory", "Auth Mandatory", 0},
};
constexpr ULONG kReasonAuthMandatory = 3;

constexpr WCHAR kConnTrackText[] = u"ConnTrack :: invalid packet for such connection state";

// The RuleActions flag that asks a denied packet to be rejected.
constexpr UCHAR kRuleActionsReject = 0x04;

// LearningModeMessage.flags.
constexpr UCHAR kLearningAllowed = 0x01;
constexpr UCHAR kLearningLevel0Evaluated = 0x08;
constexpr UCHAR kLearningLevel0Matched = 0x10;
constexpr UCHAR kLearningLevel1Evaluated = 0x20;
constexpr UCHAR kLearningLevel1Matched = 0x40;

constexpr ULONG kUserNameCharacters = 128;

// The access token's user name as a zero-terminated string (cut to fit), or null without token.
const WCHAR* subject_name(const FilteringContext* filtering, WCHAR (&name)[kUserNameCharacters]) {
  // user_name_length counts bytes, and a name shorter than one character gives null. Longer names
  // are cut to 127 characters so the terminator fits; for example, a 300-byte name has 150
  // characters and keeps 127.
  const AccessTokenRecord* record = filtering->access_token;
  if (record == nullptr || record->user_name_length < sizeof(WCHAR)) return nullptr;
  ULONG characters = record->user_name_length / sizeof(WCHAR);
  if (characters >= kUserNameCharacters) characters = kUserNameCharacters - 1;
  std::memcpy(name, AccessTokenRecord_VariablePart(record) + record->user_name_offset, characters * sizeof(WCHAR));
  name[characters] = 0;
  return name;
}

// Counts only when the packet has an association and the counter is nonzero. The statistics come
// from the processing context, and the pending flag marks them there. Any counter other than the
// first two raises duplicate_packets.
VOID count_failure(FilteringContext* filtering, ULONG counter) {
  if (filtering->association == nullptr || counter == 0) return;
  NetPktAssocStats* stats = NetPktProcessingContext_GetAssocStats(filtering->processing, filtering->association);
  if (stats == nullptr) return;
  NetPktAssocStats_Touch(stats, counter);
  switch (counter) {
    case kAssocStatsUnsignedMessages:
      ++stats->unsigned_messages;
      break;
    case kAssocStatsInvalidSignatures:
      ++stats->invalid_signatures;
      break;
    default:
      ++stats->duplicate_packets;
      break;
  }
  filtering->processing->flags |= kNetPktContextAssocStatsPending;
}

// Fails when mandatory authentication found no association, or when an applying association
// requires protection and the packet lacks any of the three proven bits. For example, Protected
// and SignatureValid without NotReplay fails.
bool authentication_failed(const FilteringContext* filtering) {
  constexpr UCHAR kProven = kAuthStateProtected | kAuthStateSignatureValid | kAuthStateNotReplay;
  return filtering->auth_mandatory != 0 ||
         (filtering->association_applies != 0 && (filtering->auth_state & kAuthStateNotRequired) == 0 &&
          (filtering->auth_state & kProven) != kProven);
}

// Always returns STATUS_UNSUCCESSFUL after logging and auditing. Outside the mandatory case, the
// reason is the first missing proof: no Protected gives 0, no SignatureValid gives 1, otherwise 2.
// The example above gives 2, Duplicate Packet. The mandatory case keeps reason 3, which counts
// nothing.
NTSTATUS fail_authentication(FilteringContext* filtering) {
  LOG_WARN("Invalid %s packet authentication data", filtering->incoming != 0 ? "received" : "outgoing");
  ULONG reason = kReasonAuthMandatory;
  if (filtering->auth_mandatory != 0) {
    LOG_WARN("Auth is mandatory, but there is no SA present");
  } else {
    reason = (filtering->auth_state & kAuthStateProtected) == 0        ? 0
             : (filtering->auth_state & kAuthStateSignatureValid) == 0 ? 1
                                                                       : 2;
    LOG_WARN("%s", kAuthReasons[reason].line);
    count_failure(filtering, kAuthReasons[reason].counter);
  }
  WCHAR name[kUserNameCharacters];
  const AuditOptionalData optional = {kAuthReasons[reason].text, kAuditTextMeasure, nullptr, 0};
  Audit_Access(kFilterAuthService, nullptr, filtering->direction, &filtering->local, &filtering->remote,
               subject_name(filtering, name), 0, reason, &optional);
  LOG_ERR("Auth validation failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
  return STATUS_UNSUCCESSFUL;
}

// Counts the failure as a duplicate packet, audits it with reason 0 under the connection tracking
// service, and always fails.
NTSTATUS fail_tracking(FilteringContext* filtering) {
  count_failure(filtering, kAssocStatsDuplicatePackets);
  LOG_WARN("ConnTrack :: invalid packet for such connection state");
  WCHAR name[kUserNameCharacters];
  const AuditOptionalData optional = {kConnTrackText, kAuditTextMeasure, nullptr, 0};
  Audit_Access(kFilterConnTrackService, nullptr, filtering->direction, &filtering->local, &filtering->remote,
               subject_name(filtering, name), 0, 0, &optional);
  LOG_ERR("ConnTrack validation failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
  return STATUS_UNSUCCESSFUL;
}

// The translation is reported unless an inbound packet was denied by the levels; an inbound packet
// with no verdict is still reported. Inbound reports the destination translation and outbound the
// source one, with the address before translation as local. Clearing translation_actions after
// running the closure makes a second call do nothing.
VOID report_translation(FilteringContext* filtering) {
  const bool shown = filtering->incoming == 0 || (filtering->verdict_flags & kVerdictGiven) == 0 ||
                     (filtering->verdict_flags & kVerdictAllowed) != 0;
  if (filtering->translation_found == 0 || filtering->translation_actions == nullptr || !shown) return;
  const NetAddr* translated = filtering->incoming != 0 ? &filtering->translation.destination.address
                                                       : &filtering->translation.source.address;
  WCHAR name[kUserNameCharacters];
  const AuditOptionalData optional = {nullptr, 0, reinterpret_cast<const UCHAR*>(translated), sizeof *translated};
  Report_Access(kFilterTranslationService, nullptr, filtering->direction,
                filtering->original_local_valid != 0 ? &filtering->original_local : &filtering->local,
                &filtering->remote, subject_name(filtering, name), 1, 0, &optional, filtering->translation_actions);
  CfgReleaseClosure_Run(&filtering->translation_closure);
  filtering->translation_actions = nullptr;
}

// Nothing is sent for replies, for packets without filled addresses, or for packets whose
// application is known.
VOID FilterSendLearningMessage(FilteringContext* filtering) {
  if ((filtering->direction & kFilterDirectionReply) != 0 || filtering->addresses_filled == 0 ||
      filtering->application != nullptr) {
    return;
  }
  LearningModeMessage message = {};
  message.version = 1;
  // Only the inbound bit of the direction is kept.
  message.direction = filtering->direction & kFilterDirectionInbound;
  message.remote = filtering->remote;
  message.local = filtering->local;
  const FilterApplicationInfo* sides[2] = {&filtering->source_application, &filtering->destination_application};
  LearningModeProcess* processes[2] = {&message.source, &message.destination};
  for (int i = 0; i < 2; ++i) {
    if (sides[i]->present == 0) continue;
    processes[i]->flags = kLearningModeProcessPresent;
    processes[i]->process_id = sides[i]->process_id;
  }
  AdapterConnInfo* connection = nullptr;
  if (NT_SUCCESS(FilteringContext_GetConnectionInfoNoRef(filtering, &connection))) {
    std::memcpy(message.adapter_connection_id, &connection->connection_guid, sizeof message.adapter_connection_id);
  }
  const UCHAR verdict = filtering->verdict_flags;
  // Marked allowed only when a verdict was given and it allowed; with no verdict the flag stays
  // clear.
  if ((verdict & (kVerdictGiven | kVerdictAllowed)) == (kVerdictGiven | kVerdictAllowed)) {
    message.flags |= kLearningAllowed;
  }
  if ((verdict & kVerdictLevel0Evaluated) != 0) {
    message.flags |= kLearningLevel0Evaluated;
    if ((verdict & kVerdictLevel0Matched) != 0) message.flags |= kLearningLevel0Matched;
  }
  if ((verdict & kVerdictLevel1Evaluated) != 0) {
    message.flags |= kLearningLevel1Evaluated;
    if ((verdict & kVerdictLevel1Matched) != 0) message.flags |= kLearningLevel1Matched;
  }
  Report_Learning_Mode_Message(&message);
}

// Level 3: the intrusion analyzer, with the packet's TCP header when it has one. It hands out no
// rule record and no action block.
NTSTATUS analyze_intrusions(FilteringContext* filtering, const AccessCheckRequest* request, AccessCheckCallbacks*,
                            UCHAR* allowed, ULONG* result, const UCHAR** actions, CfgReleaseClosure* closure) {
  *actions = nullptr;
  *closure = {};
  // A packet without a TCP header passes an empty block with no present flag.
  IDSTcpBlock tcp = {};
  tcp.header = FilterReadTransportHeader(filtering, kIpProtocolTcp, kTcpMinimumHeader);
  if (tcp.header != nullptr) tcp.flags = kIDSTcpPresent;
  // The analyzer's two extra outputs are not used here.
  ULONG64 value1 = 0;
  ULONG64 value2 = 0;
  return IDSAnalyzator_AnalyzePacket(static_cast<AuthModCfg*>(filtering->processing->active_configuration),
                                     filtering->packet, filtering->direction, request, &tcp, allowed, result, &value1,
                                     &value2);
}

// One level's outputs.
struct LevelOutcome {
  // Set once the level's check succeeded; report_levels skips levels left at zero.
  UCHAR evaluated;
  UCHAR allowed;
  // When bit 0 is set, FilterCheckAccess asks no further levels.
  ULONG result;
  // Non-null when a rule matched; learning mode records this for levels 0 and 1.
  const UCHAR* record;
  // The matched rule's action block. report_levels reports a level only when it has one, and reads
  // the reject flag from it.
  const UCHAR* actions;
  // FilterCheckAccess runs this for every level after reporting.
  CfgReleaseClosure closure;
};

// Level 0 applies only to TCP and UDP, level 3 only when the active configuration has the IDS
// flag, and every other level always.
bool level_enabled(const FilteringContext* filtering, ULONG level) {
  switch (level) {
    case 0:
      return filtering->ip_protocol == kIpProtocolTcp || filtering->ip_protocol == kIpProtocolUdp;
    case 3: {
      const auto* configuration = static_cast<const AuthModCfg*>(filtering->processing->active_configuration);
      return configuration != nullptr && (configuration->flags & kFilterIdsFlag) != 0;
    }
    default:
      return true;
  }
}

// Only level 0 receives the access token and the user name.
bool level_anonymous(ULONG level) { return level != 0; }

// Reports the evaluated levels (outbound 0 to 3, inbound 3 to 0) up to the first denial, which may
// send a reject.
VOID report_levels(FilteringContext* filtering, LevelOutcome (&levels)[kFilterLevelCount]) {
  // Every evaluated level sets the verdict, whether or not it is reported. The packet therefore
  // ends with the verdict of the first denying level or, when none denies, of the last evaluated
  // one. For example, an outbound packet allowed at levels 0 and 1 and denied at level 2 never
  // reaches level 3 here.
  WCHAR name[kUserNameCharacters];
  const WCHAR* subject = subject_name(filtering, name);
  for (ULONG step = 0; step < kFilterLevelCount; ++step) {
    const ULONG level = filtering->incoming != 0 ? kFilterLevelCount - 1 - step : step;
    const LevelOutcome& outcome = levels[level];
    if (outcome.evaluated == 0) continue;
    if (outcome.actions != nullptr) {
      Report_Access(kFilterLevelServices[level], nullptr, filtering->direction, &filtering->local, &filtering->remote,
                    level_anonymous(level) ? nullptr : subject, outcome.allowed, filtering->ether_type, nullptr,
                    outcome.actions);
    }
    filtering->verdict_flags = static_cast<UCHAR>((filtering->verdict_flags & ~kVerdictAllowed) | kVerdictGiven |
                                                  (outcome.allowed != 0 ? kVerdictAllowed : 0));
    if (outcome.allowed != 0) continue;
    const UCHAR protocol = filtering->ip_protocol;
    // A reject goes only to an inbound packet whose denying rule asks for it, and never to
    // protocol 0, ICMP, 50 or 51.
    if (outcome.actions != nullptr && (outcome.actions[kRuleActionsFlagsOffset] & kRuleActionsReject) != 0 &&
        filtering->incoming != 0 && protocol != 0 && protocol != kIpProtocolIcmp && protocol != 50 && protocol != 51) {
      SendRejectPacket(filtering);
    }
    break;
  }
}

}  // namespace

// The interim seams hold the same entries gPacketFilterSeams starts with. A conn_track_enabled of
// 0 leaves the decision to FilterConnTrackEnabled.
const PacketFilterSeams kPacketFilterInterimSeams = {FilterConnTrack, 0, analyze_intrusions};
PacketFilterSeams gPacketFilterSeams = {FilterConnTrack, 0, analyze_intrusions};

// Asks levels 0 to 3 in order, skipping disabled ones, until a level sets result bit 0 or a check
// fails. Any failure skips reporting, so the packet gets no verdict from this call, and that
// status is returned. Every closure is released either way.
NTSTATUS FilterCheckAccess(FilteringContext* filtering) {
  auto* configuration = static_cast<AuthModCfg*>(filtering->processing->active_configuration);
  AccessCheckRequest request = {};
  request.local = &filtering->local;
  request.remote = &filtering->remote;
  request.ether_type = filtering->ether_type;
  // The peer level counts only for an authenticated packet, and it is compared only when the
  // protection level matched.
  request.peer_level = filtering->authenticated != 0 ? filtering->auth_level : 0;
  request.use_peer_level = (filtering->protection_flags & kProtectionLevelMatches) != 0 ? 1 : 0;
  LevelOutcome levels[kFilterLevelCount] = {};
  const bool learning = (filtering->processing->flags & kNetPktContextLearningMode) != 0;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG level = 0; level < kFilterLevelCount; ++level) {
    if (!level_enabled(filtering, level)) continue;
    LevelOutcome& outcome = levels[level];
    AccessCheckCallbacks callbacks = {};
    callbacks.prepare = PacketFilteringExprEnvFn;
    callbacks.prepare_context = filtering;
    callbacks.payload_window_length = filtering->payload_length;
    // Level 3 needs the adapter connection; if it cannot be found, the whole check fails with the
    // lookup's status.
    if (level == 3) {
      AdapterConnInfo* connection = nullptr;
      status = FilteringContext_GetConnectionInfoNoRef(filtering, &connection);
      if (!NT_SUCCESS(status)) break;
      std::memcpy(request.connection_id, &connection->connection_guid, sizeof request.connection_id);
      std::memcpy(request.interface_id, &connection->interface_key, sizeof request.interface_id);
      status = gPacketFilterSeams.ids(filtering, &request, &callbacks, &outcome.allowed, &outcome.result,
                                      &outcome.actions, &outcome.closure);
    } else {
      status = Config_AccessRule_CheckEx2(configuration, FilterLevelService(level), nullptr, filtering->direction,
                                          &request, level_anonymous(level) ? nullptr : filtering->access_token,
                                          &callbacks, &outcome.allowed, &outcome.result, &outcome.record,
                                          &outcome.actions, &outcome.closure);
    }
    if (!NT_SUCCESS(status)) break;
    outcome.evaluated = 1;
    // In learning mode, levels 0 and 1 record that they were evaluated and whether a rule matched.
    if (learning && level < 2) {
      const UCHAR evaluated = level == 0 ? kVerdictLevel0Evaluated : kVerdictLevel1Evaluated;
      const UCHAR matched = level == 0 ? kVerdictLevel0Matched : kVerdictLevel1Matched;
      filtering->verdict_flags |= static_cast<UCHAR>(evaluated | (outcome.record != nullptr ? matched : 0));
    }
    if ((outcome.result & 1) != 0) break;
  }
  if (NT_SUCCESS(status)) report_levels(filtering, levels);
  for (LevelOutcome& outcome : levels) CfgReleaseClosure_Run(&outcome.closure);
  return status;
}

// The order matters: authentication and tracking failures are audited before anything else, and a
// packet whose association stage never finished fails without any access check. The result is
// success when no level gave a verdict or the last reported level allowed.
NTSTATUS FilterFinalize(FilteringContext* filtering) {
  if (filtering == nullptr) return STATUS_INVALID_PARAMETER;
  if (authentication_failed(filtering)) return fail_authentication(filtering);
  if ((filtering->tracking_result & (kTrackingChecked | kTrackingInvalid)) == (kTrackingChecked | kTrackingInvalid)) {
    return fail_tracking(filtering);
  }
  if (filtering->association_stage_done == 0) {
    LOG_ERR("auth information is not valid failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    return STATUS_UNSUCCESSFUL;
  }
  const NTSTATUS status = FilterCheckAccess(filtering);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("AccessCheck failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  report_translation(filtering);
  if ((filtering->processing->flags & kNetPktContextLearningMode) != 0) FilterSendLearningMessage(filtering);
  const UCHAR verdict = filtering->verdict_flags;
  return (verdict & kVerdictGiven) == 0 || (verdict & kVerdictAllowed) != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Answers the access rules' requests for packet data; returns FALSE for an unknown request or a
// missing context.
BOOLEAN PacketFilteringExprEnvFn(ULONG request, AccessCheckCallbacks* callbacks) {
  if (callbacks == nullptr) return FALSE;
  auto* filtering = static_cast<FilteringContext*>(callbacks->prepare_context);
  if (filtering == nullptr) return FALSE;
  switch (request) {
    case AccessCheckFetchPayload: {
      // The fetched flag is set even when the fetch fails; the window length is then 0.
      callbacks->payload_fetched = 1;
      PUCHAR data = nullptr;
      ULONG64 length = 0;
      // The payload must be nonempty and lie in one block at least payload_length long; the window
      // is cut to payload_length.
      if (filtering->payload_length == 0 ||
          !NT_SUCCESS(ExternalPacketGetPayloadBlock(filtering->packet, kPacketBlockRead, filtering->payload_offset,
                                                    &data, &length)) ||
          length < filtering->payload_length) {
        callbacks->payload_window_length = 0;
        return FALSE;
      }
      callbacks->payload_window = data;
      callbacks->payload_window_length = filtering->payload_length;
      return TRUE;
    }
    case AccessCheckFillAccessors:
      callbacks->accessors = {PacketFilteringGlobalVariablesAccessorFn, PacketFilteringGlobalFunctionsAccessorFn};
      callbacks->accessors_ready = 1;
      return TRUE;
    case AccessCheckFillAccessorContext:
      callbacks->accessor_context = filtering;
      callbacks->accessor_context_ready = 1;
      return TRUE;
    case AccessCheckFillProcessId:
      // Without a known application the process ID is 0.
      callbacks->process_id = filtering->application != nullptr ? filtering->application->process_id : 0;
      callbacks->process_ready = 1;
      return TRUE;
    default:
      return FALSE;
  }
}
