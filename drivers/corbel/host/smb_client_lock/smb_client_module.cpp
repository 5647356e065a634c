// The module "SMBClient": the three intervals from the configuration, the start and stop of the
// locking, and the expiry of contexts nobody has used for the context lifetime
// (`daCleanupExpiredContexts`, every 2 s).
//
// Kernel mode: start, stop and the configuration callback at PASSIVE_LEVEL; the expiry on its own
// thread at PASSIVE_LEVEL.

#include <iterator>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/deferred_actions.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/utils.h"
#include "corbel/config.h"
#include "km/dispatcher.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/status.h"
#include "smb_client_context.h"

namespace {

// The server policy's intervals, in milliseconds, with the defaults that apply without a policy.
struct Interval {
  ULONG policy_offset;
  ULONG default_ms;
  LONG64 ticks;  // what is in use
};
// Owner idle time: a non-owner may take over a lock whose owner has been idle longer.
constexpr ULONG kOwnerIdleIndex = 0;
// Context and name lifetime: a released context goes after it; a name's address is checked again
// when older.
constexpr ULONG kLifetimeIndex = 1;
// Lock renewal time: an access asks user mode to renew the lock (or the unlocked state) older.
constexpr ULONG kRenewalIndex = 2;
Interval gIntervals[] = {{37, 30000, 0}, {41, 300000, 0}, {45, 30000, 0}};

constexpr LONG64 kCleanupPeriod = 20000000;  // 2 s in 100-ns units
// How long a pass waits for a context's mutex at PASSIVE_LEVEL or APC_LEVEL before it leaves the
// context to the next pass: 50 ms, relative.
constexpr LONG64 kMutexWait = -500000;

ULONG64 interval_ticks(ULONG index) { return static_cast<ULONG64>(ReadNoFence64(&gIntervals[index].ticks)); }

VOID set_interval(ULONG index, ULONG milliseconds) {
  WriteNoFence64(&gIntervals[index].ticks,
                 static_cast<LONG64>(TicksFromInterval(static_cast<ULONG64>(milliseconds) * 10000)));
}

VOID set_default_intervals() {
  for (ULONG index = 0; index < std::size(gIntervals); ++index) set_interval(index, gIntervals[index].default_ms);
}

// A snapshot without a server-policy copy (the store not started) leaves the intervals as they are.
VOID SMBClientOnCfgUpdated(AuthModCfg* cfg) {
  const UCHAR* policy = nullptr;
  if (!NT_SUCCESS(Config_Get_Current_Server_Policy(cfg, &policy))) return;
  for (ULONG index = 0; index < std::size(gIntervals); ++index) {
    set_interval(index, read_le32(policy + gIntervals[index].policy_offset));
  }
}

// Under the list lock: released, and not acquired again for longer than the lifetime.
bool expired(const SMBClientContext* context, ULONG64 now) {
  return context->released_time != 0 && now - context->released_time > SMBClient_LifetimeTicks();
}

struct ExpiryWalk {
  ULONG64 now;
  LIST_ENTRY collected;
};

NTSTATUS collect_if_expired(PVOID entry, PVOID argument) {
  auto* context = static_cast<SMBClientContext*>(entry);
  auto* walk = static_cast<ExpiryWalk*>(argument);
  if (!expired(context, walk->now)) return STATUS_SUCCESS;
  if (obj_addref(context) < 2) return STATUS_SUCCESS;
  LOG_DBG("SMBClient: context expired for ServerIP=0x%08X - scheduling cleanup", context->server_ip);
  InsertTailList(&walk->collected, &context->cleanup_link);
  return STATUS_SUCCESS;
}

NTSTATUS FnCleanupItem(SMBClientContext* context) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = KeGetCurrentIrql() >= DISPATCH_LEVEL ? 0 : kMutexWait;
  NTSTATUS status = KeWaitForSingleObject(&context->mutex, Executive, KernelMode, FALSE, &timeout);
  if (status == STATUS_TIMEOUT) return STATUS_SUCCESS;  // busy: the next pass looks again
  if (status != STATUS_SUCCESS) {
    if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
    LOG_FAILED("KeWaitForSingleObject", status);
    return status;
  }
  BOOLEAN removed = FALSE;
  SMBClient_LockList();
  // Acquired again while the pass waited: in use, or released later than the walk saw.
  if (SMBClient_IsListed(context) && expired(context, CurrentTickCount())) {
    HashListRemoveEntry(&gSmbClientContexts, context);  // drops the list's reference; the pass holds one
    removed = TRUE;
    LOG_DBG3("SMBClient: Session lock removed for ServerIP=0x%08x", context->server_ip);
  }
  SMBClient_UnlockList();
  if (removed) {
    status = ReportLockContextCleanup(context->server_ip);
    if (!NT_SUCCESS(status)) LOG_FAILED("ReportLockContextCleanup", status);
  }
  KeReleaseMutex(&context->mutex, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS DACleanupExpiredContexts(PVOID) {
  ExpiryWalk walk;
  walk.now = CurrentTickCount();
  InitializeListHead(&walk.collected);
  NTSTATUS status = hash_list_for_each_item(&gSmbClientContexts, collect_if_expired, &walk, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("DACleanupExpiredContexts", status);

  NTSTATUS pass = STATUS_SUCCESS;
  while (!IsListEmpty(&walk.collected)) {
    auto* context = CONTAINING_RECORD(RemoveHeadList(&walk.collected), SMBClientContext, cleanup_link);
    // After a failing item the pass only gives back what it collected.
    if (NT_SUCCESS(pass)) {
      pass = FnCleanupItem(context);
      if (!NT_SUCCESS(pass)) {
        LOG_FAILED("FnCleanupItem", pass);
        LOG_FAILED("Remove expired SmbContext items", pass);
      }
    }
    SMBClient_Release(context);
  }
  return NT_SUCCESS(status) ? pass : status;
}

NTSTATUS Initialize_SMBClientLockSupport();
VOID Cleanup_SMBClientLockSupport();

UCHAR gSubscribed = 0;

}  // namespace

DEFERRED_ACTION(daCleanupExpiredContexts, "daCleanupExpiredContexts", kCleanupPeriod, DACleanupExpiredContexts, nullptr,
                0);

GVI_MODULE("Initialize_SMBClientLockSupport", nullptr, Initialize_SMBClientLockSupport, "Cleanup_SMBClientLockSupport",
           Cleanup_SMBClientLockSupport);

ULONG64 SMBClient_OwnerIdleTicks() { return interval_ticks(kOwnerIdleIndex); }
ULONG64 SMBClient_LifetimeTicks() { return interval_ticks(kLifetimeIndex); }
ULONG64 SMBClient_RenewalTicks() { return interval_ticks(kRenewalIndex); }

VOID SMBClientRemoveAllLocks() {
  LOG_DBG("SMBClientRemoveAllLocks");
  PVOID entry = nullptr;
  NTSTATUS status;
  // Popping hands out a reference and drops the list's; a context still held elsewhere lives on,
  // unlisted, until its holder lets go.
  while (NT_SUCCESS(status = HashListPopEntry(&gSmbClientContexts, &entry, TRUE))) obj_release(entry);
  if (status != STATUS_NOT_FOUND) LOG_FAILED("SMBClientRemoveAllLocks", status);
}

namespace {

NTSTATUS Initialize_SMBClientLockSupport() {
  LOG_DBG("Initialize_SMBClientLockSupport");
  set_default_intervals();
  // Called at once with the active configuration under the subscribers' lock, so a refresh
  // between reading the intervals and subscribing cannot be missed.
  NTSTATUS status = Config_Subscribe_Cfg_Updated(SMBClientOnCfgUpdated, TRUE);
  if (NT_SUCCESS(status)) {
    gSubscribed = 1;
    status = DeferredActionsThreadManualStart(&daCleanupExpiredContexts);
  }
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Initialize_SMBClientLockSupport", status);
    Cleanup_SMBClientLockSupport();
  }
  return status;
}

VOID Cleanup_SMBClientLockSupport() {
  LOG_DBG("Cleanup_SMBClientLockSupport");
  if (gSubscribed != 0) Config_Unsubscribe_Cfg_Updated(SMBClientOnCfgUpdated);
  gSubscribed = 0;
  const NTSTATUS status = DeferredActionsThreadManualShutdown(&daCleanupExpiredContexts);
  if (!NT_SUCCESS(status)) LOG_FAILED("DeferredActionsThreadManualShutdown(daCleanupExpiredContexts)", status);
  SMBClientRemoveAllLocks();
}

}  // namespace
