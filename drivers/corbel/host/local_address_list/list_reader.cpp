// The readers of a checked list of local addresses.
//
// Kernel mode, any IRQL at which the list may be touched.

#include "local_address_list/list_reader.h"

#include <cstddef>

#include "association_record/attribute_list_check.h"
#include "common/bytes.h"
#include "common/indexed_container.h"
#include "corbel/local_addresses.h"

// Reads only the total field, which is why one routine serves both lists and attribute lists: both
// begin with an AddressAttributeList header.
BOOLEAN LocalAddrList_HoldsNothing(const UCHAR* list) {
  return read_le32(list + offsetof(AddressAttributeList, total)) == 0;
}

ULONG64 LocalAddrList_Count(const UCHAR* list) {
  return LocalAddrList_HoldsNothing(list) ? 0 : IndexedContainer_Count(list);
}

const UCHAR* LocalAddrList_Attributes(const UCHAR* list, ULONG64 n) {
  // Item offsets count from the byte after the header. `n` is not checked here; the caller keeps
  // it below LocalAddrList_Count.
  return list + sizeof(AddressAttributeList) + IndexedContainer_Item(list, n).offset;
}

const UCHAR* LocalAddrAttr_FirstValue(const UCHAR* attributes, ULONG type) {
  // A total of 0 hides every entry, even when the index still lists some.
  return LocalAddrList_HoldsNothing(attributes) ? nullptr : AddrAttrList_FirstValue(attributes, type);
}

LocalAddress LocalAddrAttr_Address(const UCHAR* attributes) {
  // IPv4 is tried first, so an attribute list with both families stands for its IPv4 address
  // whatever the entry order.
  if (const UCHAR* ipv4 = LocalAddrAttr_FirstValue(attributes, kAddrAttrIPv4Address)) return {kNetAddrFamilyIPv4, ipv4};
  if (const UCHAR* ipv6 = LocalAddrAttr_FirstValue(attributes, kAddrAttrIPv6Address)) return {kNetAddrFamilyIPv6, ipv6};
  return {kNetAddrFamilyUnset, nullptr};
}
