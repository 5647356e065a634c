// The decision on an access to a remote server: the access check over the context's lock state
// (IntCheckIsAccessAllowed), the negotiation with the user-mode client around it
// (SMBClientOnAccess) and the owner's activity (SMBClientUpdateLastAccess).
//
// Kernel mode: SMBClientOnAccess below DISPATCH_LEVEL (it may wait for the context's mutex), asking
// user mode only at PASSIVE_LEVEL; the check and the activity up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/utils.h"
#include "corbel/logon_sessions.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "smb_client_context.h"

namespace {

bool same_identity(const SessionIdentity& first, const SessionIdentity& second) {
  return RtlEqualMemory(&first, &second, sizeof first);
}

// Two sessions of one user: neither has a logon-session record (a record pushed late must not
// make its session block), or both have one with the same user name, byte for byte.
bool same_user(const LogonSessionInfo* owner, const LogonSessionInfo* accessing) {
  if (owner == nullptr || accessing == nullptr) return owner == accessing;
  const UNICODE_STRING& first = owner->user_name;
  const UNICODE_STRING& second = accessing->user_name;
  return first.Length == second.Length &&
         (first.Length == 0 || RtlEqualMemory(first.Buffer, second.Buffer, first.Length));
}

// How much a session weighs against another for holding a lock: a named user's ordinary session
// most, a service's next, an ordinary session without a known user least.
ULONG rank_of(const SessionIdentity& identity, const LogonSessionInfo* info) {
  if (identity.kind != kSessionKindUser) return 2;
  return info != nullptr && info->user_name.Length != 0 ? 3 : 1;
}

// Under the list lock and the context's spin lock.
bool associated(const SMBClientContext* context, const SessionIdentity& accessing) {
  for (ULONG64 index = 0; index < context->association_count; ++index) {
    if (same_identity(context->associations[index], accessing)) return true;
  }
  return false;
}

// Under the list lock: "<who>: existing SMBClientContext: [...]", the state a decision starts from.
VOID log_state(const char* who, const SMBClientContext* context) {
  LOG_DBG("%s: existing SMBClientContext: [ServerIP=0x%08X Locked=%u sessionid=[%d-%u] WeakLock=%u BlockNonOwner=%u]",
          who, context->server_ip, context->locked, SMBClient_KindOf(context->owner), context->owner.session,
          context->weak_lock, context->block_non_owner);
}

// The non-owner's part of the check, under the list lock: the sessions' logon records first.
NTSTATUS check_non_owner(SMBClientContext* context, const SessionIdentity& accessing, BOOLEAN system_access,
                         ULONG* decision, LogonSessionInfo** owner_info, LogonSessionInfo** accessing_info) {
  NTSTATUS status = LogonSession_QueryInfo(&context->owner, owner_info);
  if (NT_SUCCESS(status)) status = LogonSession_QueryInfo(&accessing, accessing_info);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("LogonSession_QueryInfo", status);
    return status;
  }
  if (system_access) {
    LOG_DBG("SMBClient: non-owner session access [%d-%u] by system - skipping", SMBClient_KindOf(accessing),
            accessing.session);
    return STATUS_SUCCESS;
  }
  if (context->association_mode != 0) {
    recursive_spinlock_acquire(&context->lock);
    const bool listed = associated(context, accessing);
    recursive_spinlock_release(&context->lock);
    if (listed) {
      LOG_DBG("SMBClient: non-owner session access [%d-%u] by user with association", SMBClient_KindOf(accessing),
              accessing.session);
    } else {
      LOG_DBG("SMBClient: non-owner session access [%d-%u] by user without association", SMBClient_KindOf(accessing),
              accessing.session);
      *decision |= kSmbDecisionAskUM;
    }
    return STATUS_SUCCESS;
  }
  if (same_user(*owner_info, *accessing_info)) {
    LOG_DBG("SMBClient: non-owner session access [%d-%u] by the same user", SMBClient_KindOf(accessing),
            accessing.session);
    return STATUS_SUCCESS;
  }
  if (context->block_non_owner != 0) {
    *decision |= kSmbDecisionBlock;
    if (rank_of(context->owner, *owner_info) < rank_of(accessing, *accessing_info)) *decision |= kSmbDecisionAskUM;
  }
  LOG_DBG("SMBClient: non-owner session access [%d-%u] - %s%s", SMBClient_KindOf(accessing), accessing.session,
          (*decision & kSmbDecisionBlock) != 0 ? "need to block" : "dont need to block",
          (*decision & kSmbDecisionAskUM) != 0 ? " + UM request to relock" : "");
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IntCheckIsAccessAllowed(SMBClientContext* context, const SessionIdentity& accessing, BOOLEAN system_access,
                                 ULONG* decision_out, SMBClientDataToReport** report) {
  ULONG decision = 0;
  if (report != nullptr) *report = nullptr;
  LogonSessionInfo* owner_info = nullptr;
  LogonSessionInfo* accessing_info = nullptr;
  NTSTATUS status = STATUS_SUCCESS;

  SMBClient_LockList();
  const ULONG64 now = CurrentTickCount();
  log_state("SMBClient", context);
  if (context->locked == 0) {
    LOG_DBG("SMBClient: access to unlocked SMB session from [%d-%u]", SMBClient_KindOf(accessing), accessing.session);
    if (now - context->lock_state_time > SMBClient_RenewalTicks()) decision |= kSmbDecisionAskUM;
  } else if (same_identity(accessing, context->owner)) {
    LOG_DBG("SMBClient: owner session access [%d-%u]", SMBClient_KindOf(accessing), accessing.session);
    decision |= kSmbDecisionOwner;
    if (now - context->lock_state_time > SMBClient_RenewalTicks()) decision |= kSmbDecisionAskUM;
  } else {
    const bool stale = context->weak_lock != 0 || now - context->owner_activity_time > SMBClient_OwnerIdleTicks();
    decision |= stale ? kSmbDecisionNonOwner | kSmbDecisionStale | kSmbDecisionAskUM : kSmbDecisionNonOwner;
    status = check_non_owner(context, accessing, system_access, &decision, &owner_info, &accessing_info);
    if (NT_SUCCESS(status) && (decision & kSmbDecisionBlock) != 0 && report != nullptr) {
      SMBClientDataToReport* data = SMBClient_NewDataToReport();
      if (data != nullptr) {
        data->owner = context->owner;
        data->owner_info = owner_info;
        data->accessing = accessing;
        data->accessing_info = accessing_info;
        owner_info = accessing_info = nullptr;  // the data holds their references now
        *report = data;
      } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }
  SMBClient_UnlockList();

  LogonSession_ReleaseInfo(owner_info);
  LogonSession_ReleaseInfo(accessing_info);
  if (NT_SUCCESS(status)) *decision_out = decision;
  return status;
}

namespace {

VOID set_update_pending(SMBClientContext* context, UCHAR pending) {
  SMBClient_LockList();
  WriteUCharNoFence(&context->update_pending, pending);
  SMBClient_UnlockList();
}

// Drops the data of a check that a later one replaces; `report` is null when none is wanted.
VOID drop_report(SMBClientDataToReport** report) {
  if (report == nullptr) return;
  SMBClientReleaseDataToReport(*report);
  *report = nullptr;
}

// With the mutex: the check again and, when it still asks and the thread may wait for user mode,
// the lock intention and the check on the state user mode left. `report` (null when none is
// wanted) holds the data of the last check.
NTSTATUS negotiate(SMBClientContext* context, const SessionIdentity& accessing, BOOLEAN system_access, KIRQL irql,
                   ULONG* decision, SMBClientDataToReport** report) {
  drop_report(report);
  LOG_DBG("SMBClientOnAccess: Checking access with mutex acquired");
  NTSTATUS status = IntCheckIsAccessAllowed(context, accessing, system_access, decision, report);
  if (!NT_SUCCESS(status) || (*decision & kSmbDecisionAskUM) == 0 || irql != PASSIVE_LEVEL) return status;

  // Accesses that come meanwhile wait for the outcome even when they would not ask themselves.
  set_update_pending(context, (*decision & kSmbDecisionNonOwner) != 0 ? 1 : 0);
  constexpr ULONG kChangeOwner = kSmbDecisionNonOwner | kSmbDecisionStale;
  const NTSTATUS sent = ReportLockIntentionToUM(context->server_ip, &accessing, system_access,
                                                (*decision & kChangeOwner) == kChangeOwner);
  if (!NT_SUCCESS(sent)) LOG_FAILED("ReportLockIntentionToUM", sent);
  drop_report(report);
  LOG_DBG("SMBClientOnAccess: Checking access after notificating to UM");
  status = IntCheckIsAccessAllowed(context, accessing, system_access, decision, report);
  set_update_pending(context, 0);
  return status;
}

enum class MutexWait { not_taken, owned, failed };

// The wait for the context's mutex, without a time-out. A user-mode request waits alertably, on
// behalf of its user-mode caller: an alerted wait ends without the mutex, and the access is then
// decided on the first check.
MutexWait wait_for_mutex(SMBClientContext* context, UCHAR request_mode, NTSTATUS* status) {
  const bool user = request_mode == SMBCLIENT_USER_MODE;
  NTSTATUS wait =
      KeWaitForSingleObject(&context->mutex, Executive, user ? UserMode : KernelMode, user ? TRUE : FALSE, nullptr);
  if (wait == STATUS_SUCCESS) return MutexWait::owned;
  if (wait == STATUS_ALERTED || wait == STATUS_USER_APC) return MutexWait::not_taken;
  if (NT_SUCCESS(wait)) wait = STATUS_UNSUCCESSFUL;
  LOG_FAILED("KeWaitForSingleObject", wait);
  *status = wait;
  return MutexWait::failed;
}

}  // namespace

extern "C" NTSTATUS SMBClientOnAccess(SMBClientContext* context, const SessionIdentity* accessing, UCHAR request_mode,
                                      UCHAR* block, SMBClientDataToReport** report) {
  if (context == nullptr || accessing == nullptr || block == nullptr ||
      (request_mode != SMBCLIENT_KERNEL_MODE && request_mode != SMBCLIENT_USER_MODE)) {
    return STATUS_INVALID_PARAMETER;
  }
  const BOOLEAN system_access = request_mode == SMBCLIENT_KERNEL_MODE && accessing->kind == kSessionKindService;
  if (report != nullptr) *report = nullptr;
  LOG_DBG3("SMBClientOnAccess (ServerIP=0x%08X sessionid=[%d-%u] requestMode=%s bSystemAccess=%u)", context->server_ip,
           SMBClient_KindOf(*accessing), accessing->session,
           request_mode == SMBCLIENT_KERNEL_MODE ? "KernelMode" : "UserMode", system_access);

  SMBClient_LockList();
  const BOOLEAN listed = SMBClient_IsListed(context);
  SMBClient_UnlockList();
  SMBClientContext* current = nullptr;
  NTSTATUS status;
  if (!listed) {
    LOG_WARN("Removed lock context (%p) specified - acquiring current", context);
    status = SMBClientAcquireCtxByServerIP(context->server_ip, &current);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("SMBClientAcquireCtxByServerIP", status);
      return status;
    }
    context = current;
  }

  const KIRQL irql = KeGetCurrentIrql();
  ULONG decision = 0;
  SMBClientDataToReport* data = nullptr;
  SMBClientDataToReport** wanted = report != nullptr ? &data : nullptr;
  status = IntCheckIsAccessAllowed(context, *accessing, system_access, &decision, wanted);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("IntCheckIsAccessAllowed", status);
    SMBClient_Release(current);
    return status;
  }
  if ((decision & kSmbDecisionAskUM) != 0) {
    LOG_DBG("SMBClientOnAccess: Lock updating required, ChangeOwner=%d CanContactToUM=%u",
            (decision & kSmbDecisionNonOwner) != 0 ? 1 : 0, irql == PASSIVE_LEVEL ? 1u : 0u);
  }

  // Only a thread that may wait takes part in a negotiation: one at DISPATCH_LEVEL decides on the
  // state it found.
  MutexWait mutex = MutexWait::not_taken;
  const bool asks = (decision & kSmbDecisionAskUM) != 0 && irql == PASSIVE_LEVEL;
  if (irql < DISPATCH_LEVEL && (asks || ReadUCharNoFence(&context->update_pending) != 0)) {
    mutex = wait_for_mutex(context, request_mode, &status);
  }
  if (mutex == MutexWait::owned) {
    status = negotiate(context, *accessing, system_access, irql, &decision, wanted);
    if (!NT_SUCCESS(status)) LOG_FAILED("IntCheckIsAccessAllowed", status);
  }
  if (NT_SUCCESS(status)) {
    *block = (decision & kSmbDecisionBlock) != 0 ? 1 : 0;
    if (*block != 0) {
      LOG_DBG("SMBClientOnAccess: blocking access [ServerIP=0x%08X sessionid=[%d-%u]]", context->server_ip,
              SMBClient_KindOf(*accessing), accessing->session);
      if (report != nullptr) {
        *report = data;
        data = nullptr;
      }
    }
  }
  SMBClientReleaseDataToReport(data);
  if (mutex == MutexWait::owned) KeReleaseMutex(&context->mutex, FALSE);
  SMBClient_Release(current);
  return status;
}

extern "C" NTSTATUS SMBClientUpdateLastAccess(SMBClientContext* context, const SessionIdentity* accessing) {
  if (context == nullptr || accessing == nullptr) return STATUS_INVALID_PARAMETER;
  SMBClient_LockList();
  log_state("SMBClientUpdateLastAccess", context);
  if (context->locked == 0) {
    LOG_DBG("SMBClientUpdateLastAccess: access to unlocked SMB session from [%d-%u]", SMBClient_KindOf(*accessing),
            accessing->session);
    context->owner_activity_time = CurrentTickCount();
  } else if (same_identity(*accessing, context->owner)) {
    LOG_DBG("SMBClientUpdateLastAccess: owner session access [%d-%u]", SMBClient_KindOf(*accessing),
            accessing->session);
    context->owner_activity_time = CurrentTickCount();
  }
  SMBClient_UnlockList();
  return STATUS_SUCCESS;
}
