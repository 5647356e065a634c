// The learning-mode reports of connections: who talked to whom, and whether the rules of the
// access levels "NDIS_Norm" and "NDIS_Sys" would have matched, for user mode to propose rules.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "corbel/learning_mode.h"

#include <cstring>

#include "common/log.h"
#include "km/status.h"
#include "vconn_check_support.h"

namespace {

// A matched rule record's 16-byte identifier.
constexpr ULONG kAccessRuleIdentifierOffset = 284;
constexpr ULONG kAccessRuleIdentifierBytes = 16;

// The access levels asked, with the result bits they set: the check ran, and a rule with an
// identifier matched.
struct LevelCheck {
  const WCHAR* service;
  UCHAR checked;
  UCHAR matched;
};
constexpr LevelCheck kLevelChecks[] = {
    {u"NDIS_Norm", 0x08, 0x10},
    {u"NDIS_Sys", 0x20, 0x40},
};

bool HasIdentifier(const UCHAR* rule) {
  if (rule == nullptr) return false;
  for (ULONG i = 0; i < kAccessRuleIdentifierBytes; ++i) {
    if (rule[kAccessRuleIdentifierOffset + i] != 0) return true;
  }
  return false;
}

// The process slot of the connection's client: the first for outbound, the second for inbound.
VOID FillProcess(LearningModeProcess* slot, const ConnClientInfo* client) {
  if (client->filled != 1) return;
  slot->flags = kLearningModeProcessPresent;
  slot->process_id = client->process_id;
}

UCHAR CheckLevels(ULONG direction, const NetAddr* local, const NetAddr* remote, ULONG64 token_id) {
  const AccessTokenRecord* record = nullptr;
  AccessToken* token = nullptr;
  if (token_id != 0) {
    const NTSTATUS status = LookupAccessTokenByID(token_id, &record, &token);
    if (!NT_SUCCESS(status)) LOG_FAILED("LookupAccessTokenByID", status);
  }
  const AccessCheckRequest request = VconnCheckRequest(local, remote);
  UCHAR flags = 0;
  for (const LevelCheck& level : kLevelChecks) {
    UCHAR allowed = 1;
    ULONG result = 0;
    const UCHAR* rule = nullptr;
    CfgReleaseClosure closure = {};
    const NTSTATUS status = Config_AccessRule_CheckEx(level.service, nullptr, VconnInboundFlag(direction), &request,
                                                      record, nullptr, &allowed, &result, &rule, nullptr, &closure);
    if (NT_SUCCESS(status)) {
      flags |= level.checked;
      if (HasIdentifier(rule)) flags |= level.matched;
    } else {
      LOG_FAILED("Config_AccessRule_CheckEx", status);
    }
    CfgReleaseClosure_Run(&closure);
  }
  if (token != nullptr) ReleaseAccessTokenRef(token);
  return flags;
}

}  // namespace

VOID VconnReportLearningMode(ULONG direction, const NetAddr* local, const NetAddr* remote, const ConnClientInfo* client,
                             ULONG64 token_id, UCHAR result_flags) {
  LearningModeMessage message;
  std::memset(&message, 0, sizeof(message));
  message.version = 1;
  message.direction = direction == kVconnInbound ? 1 : 0;
  message.remote = *remote;
  message.local = *local;
  // The client is the source of an outbound connection and the destination of an inbound one.
  FillProcess(direction == kVconnInbound ? &message.destination : &message.source, client);
  message.flags = result_flags | CheckLevels(direction, local, remote, token_id);
  Report_Learning_Mode_Message(&message);
}
