// The host's local addresses: the copy of the last sound list an outside driver pushed, replaced
// whole at every push, and the cache rebuilt with it under the same lock, so that the cache always
// stands for the current list. Queries ask the cache first and walk a referenced list only when it
// cannot decide; a push never changes a list anybody walks.
//
// Kernel mode, up to DISPATCH_LEVEL: lists are non-paged, the current pointer and the cache's
// rebuild are under a recursive spin lock, queries take no lock unless they walk.

#include "corbel/local_addresses.h"

#include "address_cache.h"
#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/current_obj.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/rtl.h"
#include "km/status.h"
#include "local_address_list/list_check.h"
#include "local_address_list/list_query.h"

namespace {

// The smallest list: a header of zeros and one byte more.
constexpr ULONG64 kSmallestListBytes = sizeof(AddressAttributeList) + 1;

const VarAlloc gListAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("TAal"), NormalPoolPriority, kVarAllocZero};
const ObjClass kListClass = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &gListAlloc};

CurrentObj gCurrent;  // a LocalAddrList, or null before the first push and after the clean-up
AddressCache gCache;

BOOLEAN is_local(const AddressQuery& query, BOOLEAN allow_loopback) {
  if (allow_loopback && AddressQuery_IsLoopback(query)) return TRUE;
  switch (AddressCache_Answer(&gCache, query)) {
    case ADDRESS_CACHE_LOCAL:
      return TRUE;
    case ADDRESS_CACHE_NOT_LOCAL:
      return FALSE;
    case ADDRESS_CACHE_UNDECIDED:
      break;
  }
  PVOID list = current_obj_get_referenced(&gCurrent);
  if (list == nullptr) return FALSE;
  const BOOLEAN local = LocalAddrList_Holds(static_cast<const UCHAR*>(list), query);
  obj_release(list);
  return local;
}

// The query of an address of family 2 or 23 (IPv4 as a host-order u32 in its first four bytes).
BOOLEAN is_local_of_family(USHORT family, const UCHAR* address, BOOLEAN allow_loopback) {
  switch (family) {
    case kNetAddrFamilyIPv4:
      return is_local(AddressQuery_IPv4(read_le32(address)), allow_loopback);
    case kNetAddrFamilyIPv6:
      return is_local(AddressQuery_IPv6(address), allow_loopback);
    default:
      return FALSE;
  }
}

NTSTATUS Initialize_AddrInfo() { return STATUS_SUCCESS; }

VOID Cleanup_AddrInfo() { IntAddrInfo_SetLocalAddressesObj(nullptr); }

}  // namespace

GVI_MODULE("Initialize_AddrInfo", nullptr, Initialize_AddrInfo, "Cleanup_AddrInfo", Cleanup_AddrInfo);

extern "C" {

NTSTATUS AddrInfo_SetLocalAddresses(const AddressAttributeList* buffer) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  // The copy is checked, not the caller's buffer, which may change meanwhile (a data size grown
  // after it was read makes the copy truncated); only the bytes the buffer holds are copied, the
  // rest of the smallest list stays zero.
  const ULONG64 copied = LocalAddrList_Size(reinterpret_cast<const UCHAR*>(buffer));
  const ULONG64 bytes = copied < kSmallestListBytes ? kSmallestListBytes : copied;
  PVOID list = nullptr;
  const NTSTATUS status = obj_create_n(&kListClass, static_cast<SIZE_T>(bytes), &list);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(list, buffer, static_cast<SIZE_T>(copied));
  const LocalAddrListVerdict verdict = LocalAddrList_Check(static_cast<const UCHAR*>(list), bytes);
  if (verdict != LOCAL_ADDR_LIST_SOUND) {
    LOG_ERR("Local addresses refused: %s", LocalAddrList_VerdictText(verdict));
    obj_release(list);
    return STATUS_INVALID_PARAMETER;
  }
  IntAddrInfo_SetLocalAddressesObj(static_cast<LocalAddrList*>(list));
  obj_release(list);
  return STATUS_SUCCESS;
}

NTSTATUS IntAddrInfo_SetLocalAddressesObj(LocalAddrList* list) {
  // The holder's reference; the caller holds one, so it cannot be refused.
  if (list != nullptr) obj_addref(list);
  recursive_spinlock_acquire(&gCurrent.lock);
  PVOID old = current_obj_exchange(&gCurrent, list);
  AddressCache_Rebuild(&gCache, reinterpret_cast<const UCHAR*>(list));
  recursive_spinlock_release(&gCurrent.lock);
  obj_release(old);
  return STATUS_SUCCESS;
}

BOOLEAN AddrInfo_IsLocalAddress_IPv4(const ULONG* host_order_address, BOOLEAN allow_loopback) {
  return host_order_address != nullptr && is_local(AddressQuery_IPv4(*host_order_address), allow_loopback);
}

BOOLEAN AddrInfo_IsLocalAddress_IPv6(const UCHAR* address, BOOLEAN allow_loopback) {
  return address != nullptr && is_local(AddressQuery_IPv6(address), allow_loopback);
}

BOOLEAN AddrInfo_IsLocalAddress_NA(const NetAddr* address, BOOLEAN allow_loopback) {
  return address != nullptr && is_local_of_family(address->family, address->address, allow_loopback);
}

BOOLEAN AddrInfo_IsLocalAddress_SNA(const ShortNetAddr* address, BOOLEAN allow_loopback) {
  return address != nullptr && is_local_of_family(address->family, address->address, allow_loopback);
}

BOOLEAN AddrInfo_IsLocalAddress_CA(const AddressAttributeList* list, BOOLEAN allow_loopback) {
  return list != nullptr && is_local(AddressQuery_OfAttributes(reinterpret_cast<const UCHAR*>(list)), allow_loopback);
}

BOOLEAN AddrInfo_IsLocalBroadcastAddress_CA(const AddressAttributeList* list) {
  if (list == nullptr) return FALSE;
  const AddressQuery query = AddressQuery_OfAttributes(reinterpret_cast<const UCHAR*>(list));
  if (!query.has_ipv4) return FALSE;
  if (query.ipv4 == 0xFFFFFFFF) return TRUE;
  PVOID current = current_obj_get_referenced(&gCurrent);
  if (current == nullptr) return FALSE;
  const BOOLEAN broadcast = LocalAddrList_HoldsBroadcast(static_cast<const UCHAR*>(current), query.ipv4);
  obj_release(current);
  return broadcast;
}

}  // extern "C"
