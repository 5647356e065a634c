// Every report Gatrel's hosted image makes (Report_Access, Audit_Access), told to one observer of nphost's with
// the data the report carries, which the audit line leaves out (a replay's reasons for a block).
// libgatrel.so has no such routine: the hosted image's wrappers around the two calls
// (hosted_packet_filter_wraps.cpp) tell it and forward the call unchanged.
#pragma once

#include "common/export.h"
#include "corbel/audit.h"
#include "corbel/net_addr.h"
#include "km/types.h"

struct HostedReportNote {
  const WCHAR* service;  // zero-terminated
  ULONG flags;           // the direction word
  const NetAddr* local;  // null: none
  const NetAddr* remote;
  UCHAR verdict;  // 1 allowed, 0 denied
  ULONG number;
  const AuditOptionalData* optional;  // null: none
  const UCHAR* rule_actions;          // the deciding rule's RuleActions block (its identifier first); null: none
};

// Called on the reporting thread, inside the report's call; the note and what it points to live until it
// returns.
using HostedReportObserverRoutine = VOID (*)(PVOID context, const HostedReportNote* note);

extern "C" {

// At PASSIVE_LEVEL with no report in flight: installs `routine` (null removes it) as the one
// observer of the image's reports.
DRIVER_EXPORT VOID HostedReportObserver(HostedReportObserverRoutine routine, PVOID context);

}  // extern "C"

// Tells the installed observer, if any.
VOID HostedReports_Tell(const HostedReportNote* note);
