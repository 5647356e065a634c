// The terminal-session monitor (module "TSSessionMonitor"): follows each terminal session's state
// from process creations and stops (the process monitor's events), the system's logon-session
// termination notification, a scan of the running processes at start and the logoff hint an
// outside driver pushes (corbel/ts_sessions.h). Every change is published on
// `spTSSessionsMonitor` and sent to the user-mode client, both under the session's transition
// lock, so one session's changes reach user mode in order.
//
// Kernel mode: the module steps and the event handlers at PASSIVE_LEVEL (process events on the
// threads of the processes concerned, the termination routine on a system thread).
#pragma once

#include "common/subscription_points.h"
#include "km/km.h"
#include "ts_sessions_list.h"

// Notified with each change's TSSessionStateChange record (valid during the call only).
extern SubscriptionPoint spTSSessionsMonitor;

NTSTATUS Initialize_TSSessionMonitor();
VOID Cleanup_TSSessionMonitor();

// Changes the item's state: a new snapshot (the sequence given, or the current one's when 0) swapped
// in, logged, and with `report` published and sent; a failed report keeps the change.
// STATUS_INVALID_PARAMETER, nothing changed, for state 2 without the LUID and both SIDs.
NTSTATUS ChangeTSSessionState(TSSessionItem* item, ULONG64 sequence, ULONG state, const LUID* logon_id, PSID user_sid,
                              PSID logon_sid, BOOLEAN report, ULONG action);

// What the module registers with the system and the process monitor.
NTSTATUS TSSessionMon_LogonSessionTerminated(PLUID logon_id);
VOID TSSessionMon_ProcMonEventHandler(PVOID event_data, PVOID context);

// The handling of one process's creation (or discovery at start, without reports) and stop.
NTSTATUS TSSessionMonitor_OnProcessCreated(PEPROCESS process, BOOLEAN report);
NTSTATUS TSSessionMonitor_OnProcessStop(PEPROCESS process);
NTSTATUS FillInTSSessions();
