// The readers of a list of local addresses that passed LocalAddrList_Check: its attribute lists in
// index order and the address each stands for. Attribute lists that callers pass to the queries are
// read the same way.
//
// Pure: no state, no kernel routine. Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// Whether a list or an attribute list holds nothing: its `total` is 0.
BOOLEAN LocalAddrList_HoldsNothing(const UCHAR* list);

// How many attribute lists the list holds: its count, or 0 when its `total` is 0.
ULONG64 LocalAddrList_Count(const UCHAR* list);

// Attribute list `n` (below LocalAddrList_Count), from its header on.
const UCHAR* LocalAddrList_Attributes(const UCHAR* list, ULONG64 n);

// The value of the attribute list's first entry of `type`, or null when it has none (an attribute
// list whose `total` is 0 has none).
const UCHAR* LocalAddrAttr_FirstValue(const UCHAR* attributes, ULONG type);

// The address an attribute list stands for: its first IPv4 address entry, or when it has none its
// first IPv6 one; family kNetAddrFamilyUnset and no value when it has neither.
struct LocalAddress {
  USHORT family;
  const UCHAR* value;  // 4 bytes (a host-order u32) or 16
};
LocalAddress LocalAddrAttr_Address(const UCHAR* attributes);
