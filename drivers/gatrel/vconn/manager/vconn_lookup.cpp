// Look-ups: a live vconn by cookie, its inspector and control, and a vconn's direction and client
// by address pair, closed ones included until their removal. Every vconn reference taken here is
// given back through VconnRelease, so a close that waited for it runs then.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <cstring>

#include "common/objects.h"
#include "km/status.h"
#include "vconn_manager.h"

namespace {

NTSTATUS match_cookie(PVOID entry, PVOID key) {
  return static_cast<const VconnObj*>(entry)->cookie == *static_cast<const ULONG64*>(key) ? STATUS_SUCCESS
                                                                                          : STATUS_NOT_FOUND;
}

}  // namespace

// The bucket cookie & 0xFF matches cookie_bucket. The search and the obj_addref happen under the
// manager lock, so the list's reference still covers the entry when the new one is taken. A
// missing cookie returns the search status unchanged.
NTSTATUS VconnGetConnectionStrongPtrByCookie(ULONG64 cookie, VconnObj** vconn) {
  recursive_spinlock_acquire(&gVconnManager.lock);
  PVOID entry = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(&hlVConnByContext, cookie & 0xFF, match_cookie, &cookie, nullptr, &entry);
  if (NT_SUCCESS(status)) {
    // A null out-pointer with a found cookie answers STATUS_INVALID_PARAMETER and takes no
    // reference.
    if (vconn == nullptr) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      obj_addref(entry);
      *vconn = static_cast<VconnObj*>(entry);
    }
  }
  recursive_spinlock_release(&gVconnManager.lock);
  return status;
}

NTSTATUS VconnGetConnectionDataInspector(ULONG64 cookie, VconnDataInspector** inspector) {
  if (inspector == nullptr) return STATUS_INVALID_PARAMETER;
  *inspector = nullptr;
  VconnObj* vconn = nullptr;
  NTSTATUS status = VconnGetConnectionStrongPtrByCookie(cookie, &vconn);
  if (!NT_SUCCESS(status)) return status;
  // The inspector is read and add-ref'd under the vconn's lock, the same lock VconnDetachTransport
  // takes it out under. A close therefore leaves either a referenced inspector or none.
  recursive_spinlock_acquire(&vconn->lock);
  if (vconn->inspector != nullptr) {
    vconn->inspector->ops->add_ref(vconn->inspector);
    *inspector = vconn->inspector;
  } else {
    status = STATUS_VCONN_NO_INSPECTOR;
  }
  recursive_spinlock_release(&vconn->lock);
  VconnRelease(&vconn);
  return status;
}

// Works on a vconn the caller already holds. The control is null once the transport is detached,
// and then the answer is STATUS_NOT_FOUND.
NTSTATUS VconnObjGetVConnControl(VconnObj* vconn, VConnControl** control) {
  if (vconn == nullptr || control == nullptr) return STATUS_INVALID_PARAMETER;
  *control = nullptr;
  NTSTATUS status = STATUS_NOT_FOUND;
  recursive_spinlock_acquire(&vconn->lock);
  if (vconn->control != nullptr) {
    vconn->control->ops->add_ref(vconn->control);
    *control = vconn->control;
    status = STATUS_SUCCESS;
  }
  recursive_spinlock_release(&vconn->lock);
  return status;
}

NTSTATUS VconnGetConnectionInfoByAddresses(const NetAddr* local, const NetAddr* remote, ULONG* direction,
                                           ConnClientInfo info[2]) {
  // Both records are zeroed before the parameters are checked, so every failure still leaves them
  // cleared.
  if (info != nullptr) std::memset(info, 0, 2 * sizeof(ConnClientInfo));
  if (local == nullptr || remote == nullptr) return STATUS_INVALID_PARAMETER;
  // Flags of 0 leave the vconn's kind out of the match, and the protocol is taken from the remote
  // address.
  const VconnAddressKey key = {0, remote->protocol, local, remote, 0};
  VconnObj* vconn = nullptr;
  NTSTATUS status = VconnFindByAddresses(&key, VCONN_LIST_LIVE, &vconn);
  // Only on a miss in the live list is the removal list searched, so a live vconn on the pair
  // always wins over a closed one.
  if (!NT_SUCCESS(status)) status = VconnFindByAddresses(&key, VCONN_LIST_PENDING_REMOVAL, &vconn);
  if (!NT_SUCCESS(status)) return status;
  if (direction != nullptr) *direction = vconn->direction;
  if (info != nullptr) {
    info[0] = vconn->client;
    // Only an inbound vconn fills the second record; an outbound one leaves it zeroed.
    if (vconn->direction == kVconnInbound) info[1] = vconn->client;
  }
  VconnRelease(&vconn);
  return STATUS_SUCCESS;
}
