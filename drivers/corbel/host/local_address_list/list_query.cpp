// The walks over a checked list of local addresses.
//
// Kernel mode, any IRQL at which the list may be touched.

#include "local_address_list/list_query.h"

#include "common/bytes.h"
#include "corbel/local_addresses.h"
#include "km/rtl.h"
#include "local_address_list/list_reader.h"

namespace {

// ::1 as its 16 bytes in network order.
constexpr UCHAR kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Compares an attribute list's address with the query's address of the same family. An attribute
// list with no address never matches. The IPv4 value is read as the host-order u32 the query
// keeps.
bool answers(const LocalAddress& address, const AddressQuery& query) {
  switch (address.family) {
    case kNetAddrFamilyIPv4:
      return query.has_ipv4 && read_le32(address.value) == query.ipv4;
    case kNetAddrFamilyIPv6:
      return query.has_ipv6 && RtlEqualMemory(address.value, query.ipv6, sizeof query.ipv6);
    default:
      return false;
  }
}

}  // namespace

AddressQuery AddressQuery_IPv4(ULONG host_order_address) {
  AddressQuery query = {};
  query.has_ipv4 = TRUE;
  query.ipv4 = host_order_address;
  return query;
}

AddressQuery AddressQuery_IPv6(const UCHAR* address) {
  AddressQuery query = {};
  query.has_ipv6 = TRUE;
  RtlCopyMemory(query.ipv6, address, sizeof query.ipv6);
  return query;
}

// A family the attribute list lacks keeps its flag FALSE. An attribute list with neither address
// yields a query that no list holds.
AddressQuery AddressQuery_OfAttributes(const UCHAR* attributes) {
  AddressQuery query = {};
  if (const UCHAR* ipv4 = LocalAddrAttr_FirstValue(attributes, kAddrAttrIPv4Address)) {
    query.has_ipv4 = TRUE;
    query.ipv4 = read_le32(ipv4);
  }
  if (const UCHAR* ipv6 = LocalAddrAttr_FirstValue(attributes, kAddrAttrIPv6Address)) {
    query.has_ipv6 = TRUE;
    RtlCopyMemory(query.ipv6, ipv6, sizeof query.ipv6);
  }
  return query;
}

BOOLEAN AddressQuery_IsLoopback(const AddressQuery& query) {
  return (query.has_ipv4 && query.ipv4 >> 24 == 127) ||
         (query.has_ipv6 && RtlEqualMemory(query.ipv6, kIPv6Loopback, sizeof kIPv6Loopback));
}

// Walks the attribute lists in index order and stops at the first match; a list whose total is 0
// has count 0 and gives FALSE. Only the address each attribute list stands for is compared, so one
// holding both families matches only on its IPv4 address.
BOOLEAN LocalAddrList_Holds(const UCHAR* list, const AddressQuery& query) {
  const ULONG64 count = LocalAddrList_Count(list);
  for (ULONG64 n = 0; n < count; ++n) {
    if (answers(LocalAddrAttr_Address(LocalAddrList_Attributes(list, n)), query)) return TRUE;
  }
  return FALSE;
}

BOOLEAN LocalAddrList_HoldsBroadcast(const UCHAR* list, ULONG host_order_address) {
  const ULONG64 count = LocalAddrList_Count(list);
  for (ULONG64 n = 0; n < count; ++n) {
    // Only the first broadcast entry of each attribute list is compared; later ones are ignored.
    const UCHAR* broadcast = LocalAddrAttr_FirstValue(LocalAddrList_Attributes(list, n), kAddrAttrIPv4Broadcast);
    if (broadcast != nullptr && read_le32(broadcast) == host_order_address) return TRUE;
  }
  return FALSE;
}
