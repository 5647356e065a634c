// What the packet filter and connection tracking read alike of a packet: the transport headers'
// sizes, and an address (with its protocol and port) as the policy engine's attribute list.
//
// Kernel mode, any IRQL.
#pragma once

#include "corbel/associations.h"
#include "corbel/net_addr.h"
#include "km/types.h"

constexpr ULONG kTcpMinimumHeader = 20;
constexpr ULONG kUdpHeader = 8;

// An attribute list with room for an IPv6 address's three attributes.
#pragma pack(push, 1)
struct NetAddrAttrList {
  AddressAttributeList header{0, 0, 0, 64};
  UCHAR body[64];
};
#pragma pack(pop)

// The address as the policy engine's attribute list (address, protocol, port) within the buffer's
// capacity (its header's capacity field); FALSE for another family or too little room.
BOOLEAN NetAddrToAttributeList(const NetAddr* address, AddressAttributeList* list);
// Same count and, entry by entry, the same type, size and value.
BOOLEAN AttributeListsEqual(const AddressAttributeList* first, const AddressAttributeList* second);
