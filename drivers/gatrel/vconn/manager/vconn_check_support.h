// What the connection decisions share beside the subject of an address pair (access_subject.h):
// the service "TDI&WFP" and the client's callbacks of its access checks, the audit lines of a
// connection's life and the learning-mode reports.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/access_checks.h"
#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "vconn/access_subject.h"
#include "vconn/manager/vconn_obj.h"

// The service of every connection-level check and audit.
inline constexpr WCHAR kVconnAuditService[] = u"TDI&WFP";

// Callbacks whose preparation answers the client's process ID (when the client record is filled)
// from `client`, which must outlive the check.
AccessCheckCallbacks VconnClientCallbacks(const ConnClientInfo* client);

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
