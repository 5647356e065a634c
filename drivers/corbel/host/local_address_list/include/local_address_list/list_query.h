// The questions asked of a list of local addresses, answered by walking it: whether an address is
// one of the list's, and whether an IPv4 address is the broadcast address of one of them. The
// cache in front of the walk answers the same questions faster when it can; the walk is the
// answer it must agree with.
//
// Pure: no state, no kernel routine. Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// One query: an IPv4 address, an IPv6 address or both (the two of an attribute list).
struct AddressQuery {
  BOOLEAN has_ipv4;
  BOOLEAN has_ipv6;
  ULONG ipv4;  // host order
  UCHAR ipv6[16];
};

AddressQuery AddressQuery_IPv4(ULONG host_order_address);
AddressQuery AddressQuery_IPv6(const UCHAR* address);
// An attribute list's first IPv4 address entry and its first IPv6 one, those it has.
AddressQuery AddressQuery_OfAttributes(const UCHAR* attributes);

// Whether the query asks of 127.x.x.x or ::1.
BOOLEAN AddressQuery_IsLoopback(const AddressQuery& query);

// Whether an address the query asks of is the address some attribute list of the checked list
// stands for (LocalAddrAttr_Address): an IPv4 one for an IPv4 address, an IPv6 one for an IPv6.
BOOLEAN LocalAddrList_Holds(const UCHAR* list, const AddressQuery& query);

// Whether some attribute list of the checked list carries `host_order_address` as its first IPv4
// broadcast entry.
BOOLEAN LocalAddrList_HoldsBroadcast(const UCHAR* list, ULONG host_order_address);
