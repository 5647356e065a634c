// Closing: the release that runs the close step when only the list's reference is left, the
// transport's close, and the close of every live vconn a routine picks.
//
// A closing vconn moves from the live lists to hlPendedRemovingVConnByAddr under the manager lock
// at once, so an address look-up (live lists first, then that one) always finds it; the rest of
// the close step (the close audit and notice, the log line) runs after the lock, on a reference
// of its own: a holder whose release raced with the close may drop the last other one meanwhile.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/list.h"
#include "km/status.h"
#include "vconn_manager.h"

namespace {

// Under the manager lock: from the live lists (when still there: whether it was) to the pending
// removal, its 5 s counted from now.
BOOLEAN move_to_pending_removal_locked(VconnObj* vconn, NTSTATUS* insert_status) {
  WriteUCharNoFence(&vconn->closed, 1);
  const BOOLEAN unlinked = VconnUnlinkLocked(vconn);
  VconnStampActivity(vconn);
  *insert_status = HashListInsertHead(&hlPendedRemovingVConnByAddr, vconn);
  return unlinked;
}

// On a vconn just closed, with a reference of the caller's.
VOID close_step(VconnObj* vconn, NTSTATUS insert_status) {
  if (ReadUCharNoFence(&vconn->established_audited) != 0) VconnAuditClose(vconn);
  if (ReadUCharNoFence(&vconn->close_notice_due) != 0) {
    NTSTATUS status = SendUserNotification(kVconnNoticeClosed, vconn, nullptr, kVconnWaitNormal, nullptr, nullptr);
    if (!NT_SUCCESS(status)) LOG_FAILED("SendUserNotification", status);
  }
  VconnLogNotification("Close connection", vconn);
  if (!NT_SUCCESS(insert_status)) LOG_FAILED("HashListInsertHead(&hlPendedRemovingVConnByAddr)", insert_status);
}

}  // namespace

VOID VconnRelease(VconnObj** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  VconnObj* vconn = *slot;
  *slot = nullptr;
  if (ReadUCharNoFence(&vconn->closed) != 0) {
    obj_release(vconn);
    return;
  }
  recursive_spinlock_acquire(&gVconnManager.lock);
  if (ReadUCharNoFence(&vconn->closed) != 0) {  // closed while this thread waited for the lock
    recursive_spinlock_release(&gVconnManager.lock);
    obj_release(vconn);
    return;
  }
  if (obj_release(vconn) != 1) {
    recursive_spinlock_release(&gVconnManager.lock);
    return;
  }
  obj_addref(vconn);  // the close step's
  NTSTATUS insert_status = STATUS_SUCCESS;
  const BOOLEAN unlinked = move_to_pending_removal_locked(vconn, &insert_status);
  recursive_spinlock_release(&gVconnManager.lock);

  close_step(vconn, insert_status);
  if (unlinked) obj_release(vconn);  // the list's
  obj_release(vconn);
}

VOID VconnCloseConnection(ULONG64 cookie) {
  VconnObj* vconn = nullptr;
  if (!NT_SUCCESS(VconnGetConnectionStrongPtrByCookie(cookie, &vconn))) return;
  VconnDetachTransport(vconn);
  VconnObj* owner = vconn;
  VconnRelease(&vconn);
  VconnRelease(&owner);
}

VOID VconnCloseMatching(VconnMatchRoutine match, PVOID context) {
  // Each moved vconn keeps the list's reference, which its release below gives back.
  LIST_ENTRY moved;
  InitializeListHead(&moved);
  recursive_spinlock_acquire(&gVconnManager.lock);
  for (LIST_ENTRY *link = gVconnManager.vconns.Flink, *next = link->Flink; link != &gVconnManager.vconns;
       link = next, next = link->Flink) {
    VconnObj* vconn = CONTAINING_RECORD(link, VconnObj, list_link);
    if (match != nullptr && !match(vconn, context)) continue;
    VconnUnlinkLocked(vconn);
    InsertTailList(&moved, &vconn->list_link);
  }
  recursive_spinlock_release(&gVconnManager.lock);

  while (!IsListEmpty(&moved)) {
    VconnObj* vconn = CONTAINING_RECORD(RemoveHeadList(&moved), VconnObj, list_link);
    VconnRelease(&vconn);
  }
}
