// The creation access check of a vconn (its association, user and rule of "TDI&WFP") and the audit
// lines of its life. The check never refuses: VconnIsConnectionAllowed, which the transport asks
// before it creates the vconn, does.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/string_buffers.h"
#include "corbel/audit.h"
#include "km/status.h"
#include "vconn_check_support.h"

namespace {

// Audit event numbers of a connection's life.
constexpr ULONG kAuditEventEstablished = 1;
// Written only for a vconn whose established audit was written; the tests find no close line
// otherwise.
constexpr ULONG kAuditEventClosed = 2;

// Writes one "TDI&WFP" line from the vconn's addresses, direction and user; a failed audit is only
// logged and never changes the vconn.
VOID AuditLife(VconnObj* vconn, const WCHAR* text, ULONG event) {
  const AuditOptionalData data = {text, kAuditTextMeasure, nullptr, 0};
  const NTSTATUS status =
      Audit_Access(kVconnAuditService, nullptr, VconnInboundFlag(vconn->direction) ? kAuditInbound : 0, &vconn->local,
                   &vconn->remote, VconnSubjectName(&vconn->user_name), 1, event, &data);
  if (!NT_SUCCESS(status)) LOG_FAILED("Audit_Access", status);
}

// The association of the pair and its user into the vconn.
NTSTATUS FindUser(VconnObj* vconn, VconnSubject* subject) {
  // The association, user and token of an earlier lookup are dropped first, so none of them
  // survive a lookup that fails.
  VconnReleaseAssociation(&vconn->association);
  ustr_free(&vconn->user_name);
  vconn->token_id = 0;

  ULONG result = kSaLookupNone;
  NTSTATUS status =
      VconnLookupPairAssociation(vconn->direction, &vconn->local, &vconn->remote, &result, &vconn->association);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Association_LookupByAddresses", status);
    return status;
  }
  // The vconn counts as authenticated only when the lookup reports a match and also returned an
  // association.
  vconn->authenticated = (result & kSaLookupFound) != 0 && vconn->association != nullptr ? 1 : 0;
  if (vconn->authenticated) vconn->token_id = vconn->association->access_token_id;

  // The subject lookup may replace the token: an unknown token comes back as 0 and the vconn
  // becomes anonymous.
  ULONG64 token_id = vconn->token_id;
  status = VconnLookupSubject(&token_id, subject);
  if (!NT_SUCCESS(status)) return status;
  vconn->token_id = token_id;
  VconnCopyUserName(subject->record, &vconn->user_name);
  return STATUS_SUCCESS;
}

}  // namespace

// The flag is set first, so the check below will not audit the same vconn as established a second
// time.
VOID VconnAuditEstablished(VconnObj* vconn) {
  vconn->established_audited = 1;
  AuditLife(vconn, u"Connection established", kAuditEventEstablished);
}

VOID VconnAuditClose(VconnObj* vconn) { AuditLife(vconn, u"Connection closed", kAuditEventClosed); }

NTSTATUS DoConnObjectAccessCheckOnCreation(VconnObj* vconn, ULONG state) {
  // The check runs once per vconn; a later call returns success without looking anything up again.
  if (vconn->access_checked) return STATUS_SUCCESS;
  vconn->access_checked = 1;
  // The vconn stays allowed when a lookup fails or the rule check returns an error.
  vconn->allowed = 1;

  VconnSubject subject = {};
  NTSTATUS status = FindUser(vconn, &subject);
  if (!NT_SUCCESS(status)) {
    VconnReleaseSubject(&subject);
    return status;
  }

  const AccessCheckRequest request = VconnCheckRequest(&vconn->local, &vconn->remote);
  AccessCheckCallbacks callbacks = VconnClientCallbacks(&vconn->client);
  UCHAR allowed = 1;
  ULONG result = 0;
  const UCHAR* actions = nullptr;
  CfgReleaseClosure closure = {};
  status =
      Config_AccessRule_CheckEx2(nullptr, VconnServiceTdiWfp(), nullptr, VconnInboundFlag(vconn->direction), &request,
                                 subject.record, &callbacks, &allowed, &result, nullptr, &actions, &closure);
  if (NT_SUCCESS(status)) {
    vconn->allowed = allowed;
    vconn->audit = VconnRuleAudits(actions);
    // A denial is only logged: the vconn already exists and nothing here disconnects it.
    if (allowed == 0) LOG_ERR("Error: created connection, that should be denied");
    if (vconn->audit && state == kVconnStateEstablished && !vconn->established_audited) VconnAuditEstablished(vconn);
  } else {
    LOG_FAILED("Config_AccessRule_CheckEx2", status);
  }

  // Both releases run whether the rule check failed or not.
  VconnReleaseSubject(&subject);
  CfgReleaseClosure_Run(&closure);
  return status;
}
