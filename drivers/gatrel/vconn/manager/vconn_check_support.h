// What the connection decisions share: the security association and access token of an address
// pair, the facts of an access check of service "TDI&WFP", the audit lines of a connection's life
// and the learning-mode reports.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/access_checks.h"
#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "vconn/manager/vconn_obj.h"

// The service of every connection-level check and audit.
inline constexpr WCHAR kVconnAuditService[] = u"TDI&WFP";

// The inbound flag of access checks, associations and audits for a direction word.
inline UCHAR VconnInboundFlag(ULONG direction) { return direction == kVconnInbound ? 1 : 0; }

// The association of the pair, referenced, or null (*association is cleared first), with the
// look-up's result word; the look-up mode follows the direction.
NTSTATUS VconnLookupPairAssociation(ULONG direction, const NetAddr* local, const NetAddr* remote, ULONG* result,
                                    SecurityAssociation** association);
// Gives an association reference back and clears the pointer; null is ignored.
VOID VconnReleaseAssociation(SecurityAssociation** association);

// The subject of a check: the token record of an ID and its reference. An unknown ID is logged
// and checked as anonymous: success with *token_id set to 0 and no record.
struct VconnSubject {
  const AccessTokenRecord* record;
  AccessToken* token;
};
NTSTATUS VconnLookupSubject(ULONG64* token_id, VconnSubject* subject);
VOID VconnReleaseSubject(VconnSubject* subject);

// The record's user name (read by its length, one trailing zero character dropped) as a new
// zero-terminated string; an empty string when it has none. The name only labels reports, so a copy
// that fails is logged and leaves it empty (the reports then name no user): no verdict depends on it.
VOID VconnCopyUserName(const AccessTokenRecord* record, UNICODE_STRING* name);
// What an audit takes as subject: the name's characters, or null when it is empty.
inline const WCHAR* VconnSubjectName(const UNICODE_STRING* name) { return name->Length != 0 ? name->Buffer : nullptr; }

// The facts of a check of the pair; the EtherType follows the remote family.
AccessCheckRequest VconnCheckRequest(const NetAddr* local, const NetAddr* remote);
// Callbacks whose preparation answers the client's process ID (when the client record is filled)
// from `client`, which must outlive the check.
AccessCheckCallbacks VconnClientCallbacks(const ConnClientInfo* client);
// Whether a matched rule's RuleActions ask for audit (a block may lack the flag).
inline BOOLEAN VconnRuleAudits(const UCHAR* actions) {
  return actions != nullptr && (actions[kRuleActionsFlagsOffset] & kRuleActionsReport) != 0;
}

// The creation access check, once per vconn: its association, user and "TDI&WFP" rule into the
// vconn; the established audit when the rule asks for audit and `state` is established. It never
// refuses; its failures are returned for the caller to log.
NTSTATUS DoConnObjectAccessCheckOnCreation(VconnObj* vconn, ULONG state);

// "Connection established", marking the vconn so that "Connection closed" follows at its close.
VOID VconnAuditEstablished(VconnObj* vconn);

// The learning-mode report of a connection: `result_flags` gives bits 0 and 1 (allowed or
// notified, established); the checks of "NDIS_Norm" and "NDIS_Sys" add bits 3 to 6.
constexpr UCHAR kLearningResultNotified = 0x01;
constexpr UCHAR kLearningResultAllowed = 0x01;
constexpr UCHAR kLearningResultEstablished = 0x02;
VOID VconnReportLearningMode(ULONG direction, const NetAddr* local, const NetAddr* remote, const ConnClientInfo* client,
                             ULONG64 token_id, UCHAR result_flags);
