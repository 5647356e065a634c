// VconnIsConnectionAllowed: the verdict on a connection before it has a vconn, from the access
// rules of "TDI&WFP" and, for an outbound connection, the telemetry address base. Once the verdict
// is written, a failed report is only logged: the verdict stands and the call succeeds.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/ip_addr_text.h"
#include "common/log.h"
#include "common/string_buffers.h"
#include "corbel/audit.h"
#include "corbel/config.h"
#include "corbel/telemetry_bases.h"
#include "km/status.h"
#include "support/unicode_conv.h"
#include "vconn_check_support.h"

namespace {

// What one check holds, given back by ReleaseCheck whatever step it reached.
struct Check {
  AuthModCfg* cfg;
  VconnPairCheck pair;
};

VOID ReleaseCheck(Check* check) {
  VconnReleasePairCheck(&check->pair);
  Config_Release_Cfg(&check->cfg);
}

VOID ReportOrLog(const WCHAR* service, ULONG flags, const NetAddr* local, const NetAddr* remote,
                 const UNICODE_STRING* user_name, UCHAR verdict, const AuditOptionalData* data, const UCHAR* actions) {
  const NTSTATUS status =
      Report_Access(service, nullptr, flags, local, remote, VconnSubjectName(user_name), verdict, 0, data, actions);
  if (!NT_SUCCESS(status)) LOG_FAILED("Report_Access", status);
}

// The telemetry base's verdict on an outbound connection the rules allow; reported, with the name
// of the list that holds the address, when the hit asks for audit.
UCHAR CheckTelemetry(Check& check, const NetAddr* local, const NetAddr* remote, ULONG flags) {
  ULONG action = 0;
  ULONG64 entry = 0;
  if (WinTMBases_CheckAddrEx(check.cfg, remote->family, remote, &action, &entry)) return 1;
  const UCHAR allowed = (action & kTelemetryActionBlock) == 0 ? 1 : 0;
  const bool audit = (action & kTelemetryActionAudit) != 0;
  if (LOG_ENABLED(LOG_LEVEL_DBG)) {
    char text[kIPAddrTextChars];
    IPAddrToStringA(remote->address, remote->family, text);
    LOG_DBG("Detected WinTM address access %s. Action: %s%sAudit", text, allowed ? "Pass" : "Block", audit ? "+" : "-");
  }
  if (audit) {
    // The list's name is 8-bit text; the report carries UTF-16. Without it the hit is still reported.
    UNICODE_STRING detail = {};
    const ANSI_STRING* list = WinTMBases_EntryName(entry);
    if (list != nullptr && list->Length != 0) {
      const NTSTATUS status = conv_oem_to_ustr_n(list->Buffer, list->Length, &detail);
      if (!NT_SUCCESS(status)) LOG_FAILED("conv_oem_to_ustr_n", status);
    }
    const AuditOptionalData data = {detail.Buffer, detail.Length, nullptr, 0};
    ReportOrLog(u"WinTMIP", flags, local, remote, &check.pair.user_name, allowed, &data, nullptr);
    ustr_free(&detail);
  }
  return allowed;
}

NTSTATUS RunCheck(Check& check, const NetAddr* local, const NetAddr* remote, ULONG direction,
                  const ConnClientInfo* client, UCHAR* allowed) {
  NTSTATUS status = Config_Get_Active_Cfg(&check.cfg);
  if (!NT_SUCCESS(status)) return status;

  ULONG result = kSaLookupNone;
  status = VconnLookupPairAssociation(direction, local, remote, &result, &check.pair.association);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Association_LookupByAddresses", status);
    return status;
  }
  ULONG64 token_id = check.pair.association != nullptr ? check.pair.association->access_token_id : 0;
  if (check.pair.association != nullptr && (check.pair.association->async_flags & kSaAsynchronous) != 0) {
    LOG_WARN("ACCESS_CHECK: SA (SPI=0x%08X) is asynchronous - processing as anonymous", check.pair.association->spi);
    token_id = 0;
  }
  status = VconnLookupSubject(&token_id, &check.pair.subject);
  if (!NT_SUCCESS(status)) return status;
  VconnCopyUserName(check.pair.subject.record, &check.pair.user_name);

  const UCHAR inbound = VconnInboundFlag(direction);
  const AccessCheckRequest request = VconnCheckRequest(local, remote);
  AccessCheckCallbacks callbacks = VconnClientCallbacks(client);
  UCHAR verdict = 1;
  ULONG rule_result = 0;
  status =
      Config_AccessRule_CheckEx2(check.cfg, VconnServiceTdiWfp(), nullptr, inbound, &request, check.pair.subject.record,
                                 &callbacks, &verdict, &rule_result, nullptr, &check.pair.actions, &check.pair.closure);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_AccessRule_CheckEx", status);
    return status;
  }

  const ULONG flags = inbound ? kAuditInbound : 0;
  if (!inbound && verdict != 0) verdict = CheckTelemetry(check, local, remote, flags);
  *allowed = verdict;

  if (VconnRuleAudits(check.pair.actions)) {
    const AuditOptionalData data = {verdict != 0 ? u"Connection allowed" : u"Connection dropped", kAuditTextMeasure,
                                    nullptr, 0};
    ReportOrLog(kVconnAuditService, flags, local, remote, &check.pair.user_name, verdict, &data, check.pair.actions);
  }
  if (verdict == 0 && VconnLearningModeOn()) {
    VconnReportLearningMode(direction, local, remote, client, token_id, 0);
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VconnIsConnectionAllowed(const NetAddr* local, const NetAddr* remote, ULONG direction,
                                  const ConnClientInfo* client, UCHAR* allowed) {
  if (local == nullptr || remote == nullptr || client == nullptr || allowed == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *allowed = 1;
  Check check = {};
  const NTSTATUS status = RunCheck(check, local, remote, direction, client, allowed);
  ReleaseCheck(&check);
  return status;
}
