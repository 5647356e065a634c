// The manager's state and lists: the vconn list and its live hash lists under the manager lock,
// and hlPendedRemovingVConnByAddr with its own lock; the search by address pair.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/objects.h"
#include "km/list.h"
#include "km/rtl.h"
#include "km/status.h"
#include "vconn/address_pair_key.h"
#include "vconn_manager.h"

VconnManagerState gVconnManager = {
    .lock = {},
    .vconns = {&gVconnManager.vconns, &gVconnManager.vconns},
    .expiring_lifetime = kVconnDefaultExpiringLifetime,
    .policy_lock = {},
    .policy_block = {},
    .tdi_wfp = nullptr,
    .ndis_norm = nullptr,
    .ndis_sys = nullptr,
};

namespace {

constexpr ULONG kAddressBuckets = 1024;
constexpr ULONG kCookieBuckets = 256;

ULONG64 address_bucket(PVOID entry) {
  const auto* vconn = static_cast<const VconnObj*>(entry);
  return AddressPairBucketKey(vconn->protocol, &vconn->local, &vconn->remote);
}

ULONG64 cookie_bucket(PVOID entry) { return static_cast<const VconnObj*>(entry)->cookie & 0xFF; }

ULONG64 user_context_bucket(PVOID entry) {
  const ULONG64 context = static_cast<const VconnObj*>(entry)->user_context;
  ULONG64 sum = 0;
  for (int byte = 0; byte < 4; ++byte) sum += (context >> (8 * byte)) & 0xFF;
  return sum & 0xFF;
}

bool family_has_bytes(USHORT family, SIZE_T* bytes) {
  switch (family) {
    case kNetAddrFamilyIPv4:
      *bytes = 4;
      return true;
    case kNetAddrFamilyIPv6:
      *bytes = kNetAddrBytes;
      return true;
    default:
      *bytes = 0;
      return false;
  }
}

// Family 0, or an all-zero IPv4 or IPv6 address.
bool unspecified(const NetAddr& address) {
  if (address.family == kNetAddrFamilyUnset) return true;
  SIZE_T bytes = 0;
  if (!family_has_bytes(address.family, &bytes)) return false;
  for (SIZE_T i = 0; i < bytes; ++i) {
    if (address.address[i] != 0) return false;
  }
  return true;
}

bool same_address(const NetAddr& a, const NetAddr& b) {
  if (a.family != b.family) return false;
  if (a.family == kNetAddrFamilyUnset) return true;
  SIZE_T bytes = 0;
  return family_has_bytes(a.family, &bytes) && RtlEqualMemory(a.address, b.address, bytes);
}

NTSTATUS match_addresses(PVOID entry, PVOID context) {
  const auto* vconn = static_cast<const VconnObj*>(entry);
  const auto* key = static_cast<const VconnAddressKey*>(context);
  if ((key->flags & kVconnMatchKind) != 0 && vconn->kind != key->kind) return STATUS_NOT_FOUND;
  if (vconn->protocol != key->protocol || vconn->local.port != key->local->port ||
      vconn->remote.port != key->remote->port || vconn->remote.family != key->remote->family) {
    return STATUS_NOT_FOUND;
  }
  if (vconn->remote.family != kNetAddrFamilyUnset) {
    SIZE_T bytes = 0;
    if (!family_has_bytes(vconn->remote.family, &bytes) ||
        !RtlEqualMemory(vconn->remote.address, key->remote->address, bytes)) {
      return STATUS_NOT_FOUND;
    }
  }
  // An unspecified local end (a socket bound to any address) stands for every local address.
  if (same_address(vconn->local, *key->local) || unspecified(vconn->local) || unspecified(*key->local)) {
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_FOUND;
}

}  // namespace

// The live lists hold no references and no lock of their own: the manager lock and the list's
// reference cover them.
HASH_LIST(hlVConnByAddr, "hlVConnByAddr", kAddressBuckets, 0, VconnObj, address_link, address_bucket);
HASH_LIST(hlVConnByContext, "hlVConnByContext", kCookieBuckets, 0, VconnObj, cookie_link, cookie_bucket);
HASH_LIST(hlVConnByUserCtx, "hlVConnByUserCtx", kCookieBuckets, 0, VconnObj, user_ctx_link, user_context_bucket);
HASH_LIST(hlPendedRemovingVConnByAddr, "hlPendedRemovingVConnByAddr", kAddressBuckets,
          kHashListOwnLock | kHashListReferences | kHashListOrderList, VconnObj, removal_link, address_bucket);

VOID VconnListsReset() {
  recursive_spinlock_acquire(&gVconnManager.lock);
  InitializeListHead(&gVconnManager.vconns);
  recursive_spinlock_release(&gVconnManager.lock);
}

VOID VconnLinkLocked(VconnObj* vconn) {
  InsertHeadList(&gVconnManager.vconns, &vconn->list_link);
  HashListInsertHead(&hlVConnByAddr, vconn);
  HashListInsertHead(&hlVConnByContext, vconn);
  HashListInsertHead(&hlVConnByUserCtx, vconn);
}

BOOLEAN VconnUnlinkLocked(VconnObj* vconn) {
  // The hash link says it: the list link is reused by private lists once unlinked.
  if (vconn->cookie_link.Flink == nullptr) return FALSE;
  RemoveEntryList(&vconn->list_link);
  vconn->list_link.Flink = nullptr;
  vconn->list_link.Blink = nullptr;
  HashListRemoveEntry(&hlVConnByAddr, vconn);
  HashListRemoveEntry(&hlVConnByContext, vconn);
  HashListRemoveEntry(&hlVConnByUserCtx, vconn);
  return TRUE;
}

NTSTATUS VconnFindByAddresses(const VconnAddressKey* key, VconnList which, VconnObj** vconn) {
  *vconn = nullptr;
  const ULONG bucket = AddressPairBucketKey(key->protocol, key->local, key->remote);
  PVOID entry = nullptr;
  if (which == VCONN_LIST_PENDING_REMOVAL) {
    // The list's own lock; it hands the entry out with a reference.
    NTSTATUS status = HashListFindEntryInBucket(&hlPendedRemovingVConnByAddr, bucket, match_addresses,
                                                const_cast<VconnAddressKey*>(key), nullptr, &entry);
    if (NT_SUCCESS(status)) *vconn = static_cast<VconnObj*>(entry);
    return status;
  }
  recursive_spinlock_acquire(&gVconnManager.lock);
  NTSTATUS status = HashListFindEntryInBucket(&hlVConnByAddr, bucket, match_addresses,
                                              const_cast<VconnAddressKey*>(key), nullptr, &entry);
  if (NT_SUCCESS(status)) {
    obj_addref(entry);
    *vconn = static_cast<VconnObj*>(entry);
  }
  recursive_spinlock_release(&gVconnManager.lock);
  return status;
}
