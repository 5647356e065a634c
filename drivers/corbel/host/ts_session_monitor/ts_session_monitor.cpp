// The terminal-session monitor: the transitions of each session's state, their reports to
// `spTSSessionsMonitor` and the user-mode client, the handlers that feed them, the start-up scan,
// the module steps and the exports.
//
// Every check-then-change sequence runs under the item's transition lock after re-reading the
// current snapshot, so concurrent events of one session change it one at a time, each from the
// state the previous one left.
//
// Kernel mode, PASSIVE_LEVEL (see ts_session_monitor.h).

#include "ts_session_monitor.h"

#include <algorithm>
#include <cstring>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "corbel/process_monitor.h"
#include "corbel/ts_sessions.h"
#include "framework/kmtoum_send.h"
#include "host/process_helpers/process_helpers.h"
#include "km/status.h"

// The subscription point each reported change is published to, with the change record as the
// notification data.
SUBSCRIPTION_POINT(spTSSessionsMonitor, "spTSSessionsMonitor");

namespace {

// Process ids that both process walks skip.
constexpr ULONG64 kIdleProcessId = 0;
constexpr ULONG64 kSystemProcessId = 4;

// Ends the walk for another process of the session: the stopping one is not the last.
constexpr NTSTATUS kAnotherProcessFound = static_cast<NTSTATUS>(0xE0000001);

// The change messages, one block each.
const VarAlloc message_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAtm"), NormalPoolPriority, kVarAllocZero};

// Records which start-up steps took effect, so Cleanup_TSSessionMonitor undoes only those, both
// after a failed start and at unload.
struct TSSessionMonitorState {
  ULONG64 process_events;    // the spProcesMonitor subscription; 0 when none
  UCHAR routine_registered;  // the logon-session termination routine
};

TSSessionMonitorState gMonitor = {};

// Names for log lines only; a value outside the three states logs as unknown.
const char* state_name(ULONG state) {
  switch (state) {
    case etsssSessionNotExists:
      return "etsssSessionNotExists";
    case etsssNoWinUserLoggedOn:
      return "etsssNoWinUserLoggedOn";
    case etsssWinUserLoggedOn:
      return "etsssWinUserLoggedOn";
    default:
      return "unknown";
  }
}

const char* action_name(ULONG action) {
  switch (action) {
    case etssetSessionCreated:
      return "etssetSessionCreated";
    case etssetWinUserLoggedOn:
      return "etssetWinUserLoggedOn";
    case etssetWinUserLoggedOff:
      return "etssetWinUserLoggedOff";
    case etssetSessionDeleted:
      return "etssetSessionDeleted";
    default:
      return "unknown";
  }
}

// Bytes of one snapshot copied into a message: the fixed part plus both SIDs, raised to the
// minimum size. A missing snapshot gives 0, so it adds nothing to the message.
ULONG body_size(const TSSessionInfo* info) {
  if (info == nullptr) return 0;
  return std::max(kTSSessionInfoFixedSize + info->user_sid_length + info->logon_sid_length, kTSSessionInfoMinimumSize);
}

// The message of one change: head, then the TSSessionStateChange record with both snapshot bodies.
NTSTATUS build_change_message(ULONG action, const TSSessionInfo* old_info, const TSSessionInfo* new_info,
                              TSSessionChangeMessage** built) {
  // Bodies follow the record's fixed part, with offsets counted from there: the old body at 0 and
  // the new body right after it. For example, an old body of 40 bytes and a new one of 60 put the
  // new body at offset 40 and make the record the fixed size plus 100.
  const ULONG old_length = body_size(old_info);
  const ULONG new_length = body_size(new_info);
  const ULONG record_size =
      std::max(kTSSessionStateChangeFixedSize + old_length + new_length, kTSSessionStateChangeMinimumSize);
  const ULONG payload_length = std::max(record_size, kTSSessionStateChangeMinimumSize);
  const ULONG total_size =
      std::max<ULONG>(payload_length + sizeof(TSSessionChangeMessage), sizeof(TSSessionChangeMessage) + 1);
  PVOID block = nullptr;
  // On failure nothing is built and the caller reports nothing.
  const NTSTATUS status = mem_alloc_n(&message_alloc, total_size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* message = static_cast<TSSessionChangeMessage*>(block);
  message->header.size = total_size;
  message->header.type = KMTOUM_MSG_TS_SESSION_CHANGE;
  message->payload_length = payload_length;
  message->payload_offset = 0;
  message->variable_size = total_size - sizeof(TSSessionChangeMessage);
  auto* record = reinterpret_cast<TSSessionStateChange*>(message + 1);
  record->action = action;
  record->old_length = old_length;
  record->old_offset = 0;
  record->new_length = new_length;
  record->new_offset = old_length;
  record->variable_size = record_size - kTSSessionStateChangeFixedSize;
  UCHAR* copies = reinterpret_cast<UCHAR*>(record) + kTSSessionStateChangeFixedSize;
  if (old_length != 0) std::memcpy(copies, old_info, old_length);
  if (new_length != 0) std::memcpy(copies + old_length, new_info, new_length);
  *built = message;
  return STATUS_SUCCESS;
}

// Publishes the record to spTSSessionsMonitor, then sends the whole message to the user-mode
// client and waits for its validated reply. The message is freed after both, and the status
// returned is the client's.
NTSTATUS ReportTSSessionStateChange(ULONG action, const TSSessionInfo* old_info, const TSSessionInfo* new_info) {
  TSSessionChangeMessage* message = nullptr;
  NTSTATUS status = build_change_message(action, old_info, new_info, &message);
  if (!NT_SUCCESS(status)) return status;
  // message + 1 is the record that follows the head.
  SubscriptionPointNotify(&spTSSessionsMonitor, message + 1);
  UCHAR response[kTSSessionChangeResponseSize] = {};
  status = KmToUmGetValidatedClientResponse(&message->header, response, sizeof response);
  mem_free_n(&message_alloc, message);
  return status;
}

// Only a change to state 2 needs facts: a logon id and two SIDs, both valid. Changes to states 0
// and 1 pass even with all three null, as every caller here passes them.
bool valid_change(ULONG state, const LUID* logon_id, PSID user_sid, PSID logon_sid) {
  if (state != etsssWinUserLoggedOn) return true;
  return logon_id != nullptr && user_sid != nullptr && logon_sid != nullptr && RtlValidSid(user_sid) &&
         RtlValidSid(logon_sid);
}

// Takes the session's transition lock for the length of a scope.
class TransitionLock {
 public:
  // The destructor releases the lock on every return path, so the helpers' early returns never
  // leave it held.
  explicit TransitionLock(TSSessionItem* item) : item_(item) { recursive_waitlock_acquire(&item_->transition_lock); }
  ~TransitionLock() { recursive_waitlock_release(&item_->transition_lock); }
  TransitionLock(const TransitionLock&) = delete;
  TransitionLock& operator=(const TransitionLock&) = delete;

 private:
  TSSessionItem* item_;
};

// The strong self-reference, under the transition lock.
void set_strong_self(TSSessionItem* item) {
  // At most one self-reference: a second call while the session exists adds nothing.
  if (item->self != nullptr) return;
  // This reference keeps the item alive while its session exists, even when no handler holds it.
  obj_addref(item);
  item->self = item;
}

// Releases the self-reference and nulls the field, so a later set_strong_self takes a new one.
void drop_strong_self(TSSessionItem* item) { obj_release_and_clear(reinterpret_cast<PVOID*>(&item->self)); }

// Callers pass sequence 0, which keeps the current sequence, except delete_session.
NTSTATUS change_logged(TSSessionItem* item, ULONG64 sequence, ULONG state, const LUID* logon_id, PSID user_sid,
                       PSID logon_sid, BOOLEAN report, ULONG action) {
  const NTSTATUS status = ChangeTSSessionState(item, sequence, state, logon_id, user_sid, logon_sid, report, action);
  if (!NT_SUCCESS(status)) LOG_FAILED("ChangeTSSessionState", status);
  return status;
}

// A missing SID on either side never matches, so a snapshot without a user counts as a different
// user.
bool same_sid(PSID recorded, PSID sid) { return recorded != nullptr && sid != nullptr && RtlEqualSid(recorded, sid); }

// What a handler knows of a process: its session's item and current snapshot, referenced.
struct ProcessSession {
  ULONG64 pid = 0;
  ULONG session = 0;
  TSSessionItem* item = nullptr;
  TSSessionInfo* info = nullptr;

  // Drops both references when the handler returns, on whichever path it takes.
  ~ProcessSession() {
    obj_release(info);
    obj_release(item);
  }
  // The helpers call this again after taking the lock and after each change, since another thread
  // may have changed the item in between.
  NTSTATUS reread() { return TSSessionItem_GetInfo(item, &info); }
};

// Fills the session, pid, referenced item and snapshot in that order, logging whichever step
// fails. Whatever was already taken stays in `found` for its destructor.
NTSTATUS look_up_session(PEPROCESS process, const char* event, ProcessSession* found) {
  NTSTATUS status = GetProcessSessionId(process, &found->session);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("GetProcessSessionId", status);
    return status;
  }
  status = ProcHlp_GetProcessId(process, &found->pid);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ProcHlp_GetProcessId", status);
    return status;
  }
  LOG_DBG3("%s: pid=%p session=%u", event, reinterpret_cast<PVOID>(found->pid), found->session);
  // Passed TRUE here, while the exports pass FALSE and handle a null item.
  status = TSSessionsList_GetItem(found->session, TRUE, &found->item);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("TSSessionsList_GetItem", status);
    return status;
  }
  status = found->reread();
  if (!NT_SUCCESS(status)) LOG_FAILED("TSSessionItem_GetInfo", status);
  return status;
}

// The logon facts of a process's token; the SIDs are the caller's to free.
struct LogonFacts {
  UCHAR interactive = 0;
  LUID logon_id = {0, 0};
  PSID user_sid = nullptr;
  PSID logon_sid = nullptr;

  // The SIDs filled by ProcHlp_GetProcessLogonInfo are freed with gTbanAlloc when the handler
  // returns.
  ~LogonFacts() {
    if (user_sid != nullptr) mem_free_n(&gTbanAlloc, user_sid);
    if (logon_sid != nullptr) mem_free_n(&gTbanAlloc, logon_sid);
  }
};

// 0 -> 1 for the first process of a session.
NTSTATUS create_session(ProcessSession& ps, BOOLEAN report) {
  // The state is read again under the lock. If another thread created the session first, it is no
  // longer 0 and this call changes nothing, so two first processes make only one creation.
  TransitionLock lock(ps.item);
  NTSTATUS status = ps.reread();
  if (!NT_SUCCESS(status) || ps.info->state != etsssSessionNotExists) return status;
  // Remembered so that a failed change drops only a self-reference this call took.
  const bool was_held = ps.item->self != nullptr;
  set_strong_self(ps.item);
  LOG_DBG("TSSession %u: created", ps.session);
  status = change_logged(ps.item, 0, etsssNoWinUserLoggedOn, nullptr, nullptr, nullptr, report, etssetSessionCreated);
  if (!NT_SUCCESS(status)) {
    // The session still does not exist: nothing should keep its item alive.
    if (!was_held) drop_strong_self(ps.item);
    return status;
  }
  // Reread so the caller sees state 1 when it decides on the logon.
  return ps.reread();
}

// 1 -> 2 (or 2 -> 1 -> 2 for another user) for an interactive user's process.
NTSTATUS log_user_on(ProcessSession& ps, LogonFacts& facts, BOOLEAN report) {
  TransitionLock lock(ps.item);
  NTSTATUS status = ps.reread();
  if (!NT_SUCCESS(status)) return status;
  // A different user recorded in state 2 is first logged off, reported as 2 -> 1, so the new
  // user's logon starts from state 1.
  if (ps.info->state == etsssWinUserLoggedOn && !same_sid(TSSessionInfo_UserSid(ps.info), facts.user_sid)) {
    LOG_WARN("TSSession %u: new user logged on (luid=%d-%u) before previous user (luid=%d-%u) logoff detected",
             ps.session, facts.logon_id.HighPart, facts.logon_id.LowPart, ps.info->logon_id.HighPart,
             ps.info->logon_id.LowPart);
    status =
        change_logged(ps.item, 0, etsssNoWinUserLoggedOn, nullptr, nullptr, nullptr, report, etssetWinUserLoggedOff);
    if (!NT_SUCCESS(status)) return status;
    status = ps.reread();
    if (!NT_SUCCESS(status)) return status;
  }
  // State 0 (deleted meanwhile) or state 2 with the same user: nothing to change.
  if (ps.info->state != etsssNoWinUserLoggedOn) return STATUS_SUCCESS;
  // Marked before the change, so that TSSessionMon_LogonSessionTerminated is called when this
  // logon session ends. If marking fails, the session stays in state 1.
  status = SeMarkLogonSessionForTerminationNotification(&facts.logon_id);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SeMarkLogonSessionForTerminationNotification", status);
    return status;
  }
  return change_logged(ps.item, 0, etsssWinUserLoggedOn, &facts.logon_id, facts.user_sid, facts.logon_sid, report,
                       etssetWinUserLoggedOn);
}

struct AnotherProcessSearch {
  ULONG64 stopping_pid;
};

// The walk over the stopping process's session: any other live process ends it.
NTSTATUS FnFindAnotherProcess(PSYSTEM_PROCESS_INFORMATION entry, ULONG size, PVOID context) {
  const auto* search = static_cast<AnotherProcessSearch*>(context);
  const auto* bytes = reinterpret_cast<const UCHAR*>(entry);
  const ULONG64 pid = read_le64(bytes + offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId));
  // The idle and system processes and the stopping process itself never keep the session alive.
  if (pid == kIdleProcessId || pid == kSystemProcessId || pid == search->stopping_pid) return STATUS_SUCCESS;
  const ULONG threads = read_le32(bytes + offsetof(SYSTEM_PROCESS_INFORMATION, NumberOfThreads));
  if (threads == 0) {
    LOG_DBG3("  found process with no threads: pid=%#p - skipping", reinterpret_cast<PVOID>(pid));
    return STATUS_SUCCESS;
  }
  // A process whose single thread is terminating is on its way out and is skipped. The size check
  // keeps the thread entry that is read inside this process's entry.
  if (threads == 1 && size >= kProcessEntryFixedSize + sizeof(SYSTEM_THREAD_INFORMATION)) {
    const ULONG64 tid = read_le64(bytes + kProcessEntryFixedSize + offsetof(SYSTEM_THREAD_INFORMATION, ClientId) +
                                  offsetof(CLIENT_ID, UniqueThread));
    PETHREAD thread = nullptr;
    const NTSTATUS status = PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(tid), &thread);
    // A thread that cannot be looked up is not known to be terminating, so its process counts as
    // live.
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("PsLookupThreadByThreadId", status);
    } else {
      const bool terminating = PsIsThreadTerminating(thread) != FALSE;
      // Dereferenced right after the check; only the flag is kept.
      ObDereferenceObject(thread);
      if (terminating) {
        LOG_DBG3("  process has the last thread being terminated: pid=%#p tid=%#p - skipping",
                 reinterpret_cast<PVOID>(pid), reinterpret_cast<PVOID>(tid));
        return STATUS_SUCCESS;
      }
    }
  }
  LOG_DBG3("  found process in current session: pid=%#p", reinterpret_cast<PVOID>(pid));
  return kAnotherProcessFound;
}

// The last live process of the session stops: 2 -> 1, then 1 -> 0.
NTSTATUS delete_session(ProcessSession& ps) {
  // The state is reread under the lock. A session already at 0, deleted by another stop, is left
  // alone and success is returned.
  TransitionLock lock(ps.item);
  NTSTATUS status = ps.reread();
  if (!NT_SUCCESS(status)) return status;
  // A user still recorded is logged off first, so the client sees 2 -> 1 before 1 -> 0; both
  // changes are always reported.
  if (ps.info->state == etsssWinUserLoggedOn) {
    LOG_DBG("TSSession %u: have not detected user logoff (luid=%d-%u)", ps.session, ps.info->logon_id.HighPart,
            ps.info->logon_id.LowPart);
    status = change_logged(ps.item, 0, etsssNoWinUserLoggedOn, nullptr, nullptr, nullptr, TRUE, etssetWinUserLoggedOff);
    if (!NT_SUCCESS(status)) return status;
    status = ps.reread();
    if (!NT_SUCCESS(status)) return status;
  }
  if (ps.info->state != etsssNoWinUserLoggedOn) return STATUS_SUCCESS;
  // The self-reference goes before the change; ps still holds the item, and the entry leaves the
  // list at a later walk.
  drop_strong_self(ps.item);
  LOG_DBG("TSSession %u: deleted", ps.session);
  // Only deletion draws a new sequence number; the other changes keep the current one.
  return change_logged(ps.item, TSSession_DrawSequence(), etsssSessionNotExists, nullptr, nullptr, nullptr, TRUE,
                       etssetSessionDeleted);
}

// 2 -> 1 under the transition lock, when the item still records what `still_applies` checks;
// `announce` logs why.
template <typename Check, typename Announce>
NTSTATUS log_user_off(TSSessionItem* item, Check still_applies, Announce announce) {
  // The check and the change both run under the lock and see the same snapshot. A snapshot no
  // longer in state 2, or no longer passing the check, is left unchanged.
  TransitionLock lock(item);
  TSSessionInfo* info = nullptr;
  NTSTATUS status = TSSessionItem_GetInfo(item, &info);
  if (NT_SUCCESS(status) && info->state == etsssWinUserLoggedOn && still_applies(info)) {
    announce(info);
    status = change_logged(item, 0, etsssNoWinUserLoggedOn, nullptr, nullptr, nullptr, TRUE, etssetWinUserLoggedOff);
  }
  obj_release(info);
  return status;
}

// Each existing process goes through the creation handler with report FALSE, so the start-up scan
// builds the states without sending changes. Failures are logged and the walk goes on.
NTSTATUS FnAddExistingProcess(PSYSTEM_PROCESS_INFORMATION entry, ULONG, PVOID) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(entry);
  const ULONG64 pid = read_le64(bytes + offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId));
  if (pid == kIdleProcessId || pid == kSystemProcessId) return STATUS_SUCCESS;
  PEPROCESS process = nullptr;
  NTSTATUS status = PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(pid), &process);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("GetProcessByPid", status);
    return STATUS_SUCCESS;
  }
  status = TSSessionMonitor_OnProcessCreated(process, FALSE);
  if (!NT_SUCCESS(status)) LOG_FAILED("TSSessionMonitor_OnProcessCreated", status);
  ObDereferenceObject(process);
  return STATUS_SUCCESS;
}

// Taken under the lock so the drain does not interleave with a handler's transition.
VOID drop_item_strong_ref(TSSessionItem* item) {
  TransitionLock lock(item);
  drop_strong_self(item);
}

struct SessionNumbers {
  ULONG* array;
  ULONG64 capacity;  // elements
  ULONG64 count;     // sessions in a state other than 0
};

// Counts each session not in state 0 but writes its number only while there is room, so the count
// runs past capacity and sizes the buffer needed.
NTSTATUS add_session_number(TSSessionItem* item, PVOID context) {
  auto* numbers = static_cast<SessionNumbers*>(context);
  TSSessionInfo* info = nullptr;
  const NTSTATUS status = TSSessionItem_GetInfo(item, &info);
  if (!NT_SUCCESS(status)) return status;
  if (info->state != etsssSessionNotExists) {
    if (numbers->count < numbers->capacity) numbers->array[numbers->count] = item->session;
    ++numbers->count;
  }
  obj_release(info);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ChangeTSSessionState(TSSessionItem* item, ULONG64 sequence, ULONG state, const LUID* logon_id, PSID user_sid,
                              PSID logon_sid, BOOLEAN report, ULONG action) {
  // Checked before anything is read or created, so a refused change swaps nothing in.
  if (item == nullptr || !valid_change(state, logon_id, user_sid, logon_sid)) {
    LOG_FAILED("Validating params", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  TSSessionInfo* current = nullptr;
  NTSTATUS status = TSSessionItem_GetInfo(item, &current);
  if (!NT_SUCCESS(status)) return status;
  TSSessionInfo* created = nullptr;
  // A sequence of 0 keeps the current snapshot's sequence number.
  status = TSSessionInfo_Create(item->session, sequence != 0 ? sequence : current->sequence, state, logon_id, user_sid,
                                logon_sid, &created);
  obj_release(current);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("TSSessionInfo_Create", status);
    return status;
  }
  obj_addref(created);  // kept for the report: the item takes the creation reference
  // Returns the previous snapshot with a reference, released below after the log and the report.
  TSSessionInfo* replaced = TSSessionItem_SwapInfo(item, created);
  LOG_INFO("TSSession %u state changed: action=%s(%d) new_state=[%s(%d), luid=%d-%u] old_state=[%s(%d), luid=%d-%u]",
           item->session, action_name(action), static_cast<int>(action), state_name(created->state),
           static_cast<int>(created->state), created->logon_id.HighPart, created->logon_id.LowPart,
           state_name(replaced->state), static_cast<int>(replaced->state), replaced->logon_id.HighPart,
           replaced->logon_id.LowPart);
  // A failed report is only logged: the change is already made, so the call still succeeds.
  if (report) {
    status = ReportTSSessionStateChange(action, replaced, created);
    if (!NT_SUCCESS(status)) LOG_FAILED("ReportTSSessionStateChange", status);
  }
  obj_release(replaced);
  obj_release(created);
  return STATUS_SUCCESS;
}

// Takes a session in state 0 to state 1 and, for an interactive token, logs its user on unless the
// same user is already recorded. These checks use the snapshot read without the lock;
// create_session and log_user_on check again under it.
NTSTATUS TSSessionMonitor_OnProcessCreated(PEPROCESS process, BOOLEAN report) {
  ProcessSession ps;
  NTSTATUS status = look_up_session(process, "OnProcessCreated", &ps);
  if (!NT_SUCCESS(status)) return status;
  LogonFacts facts;
  status = ProcHlp_GetProcessLogonInfo(process, &facts.interactive, &facts.logon_id, &facts.user_sid, &facts.logon_sid);
  // On this and every later return, LogonFacts frees the SIDs.
  if (!NT_SUCCESS(status)) return status;
  if (ps.info->state == etsssSessionNotExists) {
    status = create_session(ps, report);
    if (!NT_SUCCESS(status)) return status;
  }
  // Non-interactive processes only create the session.
  if (!facts.interactive) return STATUS_SUCCESS;
  const bool other_user =
      ps.info->state == etsssWinUserLoggedOn && !same_sid(TSSessionInfo_UserSid(ps.info), facts.user_sid);
  if (ps.info->state != etsssNoWinUserLoggedOn && !other_user) return STATUS_SUCCESS;
  return log_user_on(ps, facts, report);
}

NTSTATUS TSSessionMonitor_OnProcessStop(PEPROCESS process) {
  ProcessSession ps;
  NTSTATUS status = look_up_session(process, "OnProcessStop", &ps);
  // A session already in state 0 needs no walk.
  if (!NT_SUCCESS(status) || ps.info->state == etsssSessionNotExists) return status;
  AnotherProcessSearch search = {ps.pid};
  // Walks only the processes of the stopping process's session.
  status = ProcHlp_ForEachProcess(&ps.session, FnFindAnotherProcess, &search);
  // Tested before NT_SUCCESS, because this value is not a success status and would otherwise be
  // logged as a failure.
  if (status == kAnotherProcessFound) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ProcHlp_ForEachProcess(FnFindAnotherProcess)", status);
    return status;
  }
  LOG_DBG("TSSession %u: last process is terminating", ps.session);
  return delete_session(ps);
}

// Finds the item recording the ended logon id and logs its user off only if, under the lock, the
// snapshot still holds that id. No matching item is success.
NTSTATUS TSSessionMon_LogonSessionTerminated(PLUID logon_id) {
  TSSessionItem* item = nullptr;
  NTSTATUS status = TSSessionsList_LookupByLogonId(logon_id, &item);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("TSSessionsList_LookupByLogonId", status);
    return status;
  }
  if (item == nullptr) return STATUS_SUCCESS;
  // Copied so the check compares against a value and not through the pointer.
  const LUID ended = *logon_id;
  status = log_user_off(
      item,
      [ended](const TSSessionInfo* info) {
        return info->logon_id.LowPart == ended.LowPart && info->logon_id.HighPart == ended.HighPart;
      },
      [](const TSSessionInfo* info) {
        LOG_DBG("TSSession %u: user logged off (luid=%d-%u)", info->session, info->logon_id.HighPart,
                info->logon_id.LowPart);
      });
  obj_release(item);
  return status;
}

VOID TSSessionMon_ProcMonEventHandler(PVOID event_data, PVOID) {
  const auto* event = static_cast<const ProcessMonEvent*>(event_data);
  NTSTATUS status = STATUS_SUCCESS;
  // Creation events look the process up by pid and report the changes; stop events use the current
  // process; other event kinds are ignored.
  if (event->event == kProcessMonCreated) {
    PEPROCESS process = nullptr;
    status = PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(event->pid), &process);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("GetProcessByPid", status);
    } else {
      status = TSSessionMonitor_OnProcessCreated(process, TRUE);
      if (!NT_SUCCESS(status)) LOG_FAILED("TSSessionMonitor_OnProcessCreated", status);
      ObDereferenceObject(process);
    }
  } else if (event->event == kProcessMonStopped) {
    // Delivered on the exiting process's own thread.
    status = TSSessionMonitor_OnProcessStop(PsGetCurrentProcess());
    if (!NT_SUCCESS(status)) LOG_FAILED("TSSessionMonitor_OnProcessStop", status);
  }
  if (!NT_SUCCESS(status)) LOG_FAILED("TSSessionMon_ProcMonEventHandler", status);
}

NTSTATUS FillInTSSessions() {
  LOG_DBG("TSSessionMonitor::FillInTSSessions: processing");
  // A null session filter walks the processes of every session.
  const NTSTATUS status = ProcHlp_ForEachProcess(nullptr, FnAddExistingProcess, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("ProcHlp_ForEachProcess(FnAddExistingProcess)", status);
  return status;
}

// The steps run in order, each only if the ones before it succeeded. Any failure runs
// Cleanup_TSSessionMonitor, which undoes the steps that took effect, so a failed start leaves no
// registration, subscription or list behind.
NTSTATUS Initialize_TSSessionMonitor() {
  NTSTATUS status = SeRegisterLogonSessionTerminatedRoutine(TSSessionMon_LogonSessionTerminated);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SeRegisterLogonSessionTerminatedRoutine", status);
  } else {
    // Set before the list is initialized, so a failure in any later step still unregisters the
    // routine.
    gMonitor.routine_registered = 1;
    status = TSSessionsList_Initialize();
    if (!NT_SUCCESS(status)) LOG_FAILED("TSSessionsList_Initialize", status);
  }
  if (NT_SUCCESS(status)) {
    // A process seen both by an event and by the scan below goes through create_session twice; the
    // second pass finds state 1 and changes nothing.
    status = ProcessMon_Subscribe_Events(TSSessionMon_ProcMonEventHandler, nullptr, &gMonitor.process_events);
    if (!NT_SUCCESS(status)) LOG_FAILED("ProcessMon_Subscribe_Events", status);
  }
  if (NT_SUCCESS(status)) {
    status = FillInTSSessions();
    if (!NT_SUCCESS(status)) LOG_FAILED("FillInTSSessions", status);
  }
  if (!NT_SUCCESS(status)) Cleanup_TSSessionMonitor();
  return status;
}

// Each step is undone only if its flag or the list shows it took effect, and the flags are
// cleared, so a second call does nothing.
VOID Cleanup_TSSessionMonitor() {
  NTSTATUS status;
  if (gMonitor.routine_registered != 0) {
    status = SeUnregisterLogonSessionTerminatedRoutine(TSSessionMon_LogonSessionTerminated);
    if (!NT_SUCCESS(status)) LOG_FAILED("SeUnregisterLogonSessionTerminatedRoutine", status);
    gMonitor.routine_registered = 0;
  }
  if (gMonitor.process_events != 0) {
    status = ProcessMon_Unsubscribe_Events(gMonitor.process_events);
    if (!NT_SUCCESS(status)) LOG_FAILED("ProcessMon_Unsubscribe_Events", status);
    gMonitor.process_events = 0;
  }
  if (TSSessionsList_Exists()) {
    // Each item's self-reference is dropped under its lock before the list itself is released.
    TSSessionsList_Drain(drop_item_strong_ref);
    TSSessionsList_Release();
  }
}

GVI_MODULE("Initialize_TSSessionMonitor", nullptr, Initialize_TSSessionMonitor, "Cleanup_TSSessionMonitor",
           Cleanup_TSSessionMonitor);

// size is in bytes, and a null array is accepted only with room for less than one element, which
// asks for the size. For example, size 8 gives capacity 2: three sessions then fill both elements,
// set *needed to 12 and return STATUS_BUFFER_OVERFLOW.
NTSTATUS TSSessionMon_EnumSessionNums(ULONG* sessions, ULONG64 size, ULONG64* needed) {
  if (needed == nullptr || (sessions == nullptr && size >= sizeof(ULONG))) return STATUS_INVALID_PARAMETER;
  *needed = 0;
  // With room for one element, element 0 is set to 0 before the walk.
  if (size >= sizeof(ULONG)) sessions[0] = 0;
  SessionNumbers numbers = {sessions, size / sizeof(ULONG), 0};
  const NTSTATUS status = TSSessionsList_ForEachItem(add_session_number, &numbers);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("TSSessionsList_ForEachItem", status);
    return status;
  }
  *needed = numbers.count * sizeof(ULONG);
  return numbers.count > numbers.capacity ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS TSSessionMon_GetSessionInfo(ULONG session, TSSessionInfo** info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  *info = nullptr;
  TSSessionItem* item = nullptr;
  NTSTATUS status = TSSessionsList_GetItem(session, FALSE, &item);
  if (!NT_SUCCESS(status)) return status;
  // No item for the session is reported as STATUS_NOT_FOUND.
  if (item == nullptr) return STATUS_NOT_FOUND;
  // The snapshot's reference goes to the caller, who releases it.
  status = TSSessionItem_GetInfo(item, info);
  obj_release(item);
  return status;
}

// Only session 0 is touched: its user is logged off when the recorded user SID equals the hint.
NTSTATUS TSSessionMon_LogoffHint(PSID user_sid) {
  if (user_sid == nullptr || !RtlValidSid(user_sid)) return STATUS_INVALID_PARAMETER;
  TSSessionItem* item = nullptr;
  NTSTATUS status = TSSessionsList_GetItem(0, FALSE, &item);
  if (!NT_SUCCESS(status) || item == nullptr) return status;
  status = log_user_off(
      item, [user_sid](TSSessionInfo* info) { return same_sid(TSSessionInfo_UserSid(info), user_sid); },
      [](const TSSessionInfo*) { LOG_DBG("TSSession 0: logoff hint received"); });
  obj_release(item);
  return status;
}
