// The user-mode client's answers: a lock set on a server (its owner, whether other sessions are
// blocked, whether it is weak, the associated sessions), a lock removed, every lock removed.
//
// Kernel mode, up to DISPATCH_LEVEL: only spin locks are taken.

#include "common/hash_list.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/utils.h"
#include "km/rtl.h"
#include "km/status.h"
#include "smb_client_context.h"

namespace {

// Under the list lock and the context's spin lock. The array is replaced only when the count
// changes; one that cannot be allocated leaves the context without associations.
NTSTATUS replace_associations(SMBClientContext* context, ULONG count, const SessionIdentity* associations) {
  if (context->association_count != count) {
    if (context->associations != nullptr) mem_free_n(&gSmbClientAlloc, context->associations);
    context->associations = nullptr;
    context->association_count = 0;
    if (count != 0) {
      // 64-bit, so no count wraps the size: too large a size fails as memory short does.
      const ULONG64 size = ULONG64{count} * sizeof(SessionIdentity);
      PVOID block = nullptr;
      const NTSTATUS status = mem_alloc_n(&gSmbClientAlloc, size, &block);
      if (!NT_SUCCESS(status)) return status;
      context->associations = static_cast<SessionIdentity*>(block);
    }
    context->association_count = count;
  }
  if (count != 0) RtlCopyMemory(context->associations, associations, ULONG64{count} * sizeof(SessionIdentity));
  return STATUS_SUCCESS;
}

NTSTATUS IntSMBClientLockAccess(SMBClientContext* context, const SessionIdentity& owner, UCHAR association_mode,
                                ULONG association_count, const SessionIdentity* associations, UCHAR block_non_owner,
                                UCHAR weak_lock) {
  SMBClient_LockList();
  context->lock_state_time = CurrentTickCount();
  context->weak_lock = weak_lock;
  context->locked = 1;
  context->owner = owner;
  context->association_mode = association_mode;
  context->block_non_owner = block_non_owner;
  recursive_spinlock_acquire(&context->lock);
  const NTSTATUS status = replace_associations(context, association_count, associations);
  recursive_spinlock_release(&context->lock);
  if (NT_SUCCESS(status)) {
    LOG_DBG("SMBClient: new lock [ServerIP=0x%08X Locked=%u sessionid=[%d-%u] BlockNonOwner=%u]", context->server_ip,
            context->locked, SMBClient_KindOf(context->owner), context->owner.session, context->block_non_owner);
  }
  SMBClient_UnlockList();
  return status;
}

NTSTATUS unlock_each(PVOID entry, PVOID) {
  IntSMBClientUnlockAccess(static_cast<SMBClientContext*>(entry));
  return STATUS_SUCCESS;
}

}  // namespace

VOID IntSMBClientUnlockAccess(SMBClientContext* context) {
  SMBClient_LockList();
  context->lock_state_time = CurrentTickCount();
  context->locked = 0;
  context->weak_lock = 0;
  context->owner = {};
  context->block_non_owner = 0;
  LOG_DBG("SMBClient: session lock canceled [ServerIP=0x%08X]", context->server_ip);
  SMBClient_UnlockList();
}

extern "C" NTSTATUS SMBClientLockAccess(ULONG server_ip, const SessionIdentity* owner, UCHAR association_mode,
                                        ULONG association_count, const SessionIdentity* associations,
                                        UCHAR block_non_owner, UCHAR weak_lock) {
  if (owner == nullptr || (association_count != 0 && associations == nullptr)) return STATUS_INVALID_PARAMETER;
  LOG_DBG("SMBClientLockAccess (ServerIP=0x%08X sessionid=[%d-%u] BlockNonOwner=%u WeakLock=%u)", server_ip,
          SMBClient_KindOf(*owner), owner->session, block_non_owner, weak_lock);
  SMBClientContext* context = nullptr;
  NTSTATUS status = SMBClientAcquireCtxByServerIP(server_ip, &context);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SMBClientAcquireCtxByServerIP", status);
    return status;
  }
  status = IntSMBClientLockAccess(context, *owner, association_mode, association_count, associations, block_non_owner,
                                  weak_lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("IntSMBClientLockAccess", status);
  SMBClient_Release(context);
  return status;
}

extern "C" NTSTATUS SMBClientUnlockAccess(ULONG server_ip) {
  LOG_DBG("SMBClientUnlockAccess (ServerIP=0x%08X)", server_ip);
  SMBClientContext* context = nullptr;
  const NTSTATUS status = SMBClientAcquireCtxByServerIP(server_ip, &context);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("SMBClientAcquireCtxByServerIP", status);
    return status;
  }
  IntSMBClientUnlockAccess(context);
  SMBClient_Release(context);
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS SMBClientUnlockAll() {
  LOG_DBG("SMBClientUnlockAll");
  // The walk holds the list lock throughout, so every context is unlocked in one step.
  SMBClient_LockList();
  hash_list_for_each_item(&gSmbClientContexts, unlock_each, nullptr, nullptr);
  SMBClient_UnlockList();
  return STATUS_SUCCESS;
}
