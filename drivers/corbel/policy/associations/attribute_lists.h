// Address attribute lists: an endpoint as typed entries. Built from a NetAddr for look-ups, hashed
// to pick a bucket, and compared entry by entry against an association's own lists.
//
// Kernel mode, any IRQL. The lists read here are sound: built by AddrAttrList_FromNetAddr, passed
// by a kernel caller, or inside a record that passed the record checks.
#pragma once

#include <span>

#include "corbel/associations.h"
#include "corbel/net_addr.h"
#include "km/types.h"

// A list with the room the look-ups give a converted address.
constexpr ULONG kAddrAttrListBufferCapacity = 129;
#pragma pack(push, 1)
struct AddrAttrListBuffer {
  AddressAttributeList header{0, 0, 0, kAddrAttrListBufferCapacity};
  UCHAR body[kAddrAttrListBufferCapacity];
};
#pragma pack(pop)

// Writes the address, protocol and port entries of an IPv4 or IPv6 address into `list`, within the
// capacity its header gives. False for another family or too little room (the list is then not
// written).
bool AddrAttrList_FromNetAddr(const NetAddr* address, AddressAttributeList* list);

// The list's bucket among 1024: its entries' values folded into 32 bits, then into 10.
ULONG AddrAttrList_Hash(const AddressAttributeList* list);

// The value of the first IPv4 address entry is 0.
bool AddrAttrList_HasUnspecifiedIPv4(const AddressAttributeList* list);

// Which entries' values a comparison looks at: with `compared` non-empty only those types', and
// never those of the `value_free` types. Types and lengths are always compared.
struct AddrAttrValueRule {
  std::span<const ULONG> compared;
  std::span<const ULONG> value_free;
};

// The same entry count, and entry by entry in index order the same type, length and (as the rule
// says) value. A null list matches nothing.
bool AddrAttrList_Match(const AddressAttributeList* own, const AddressAttributeList* query, AddrAttrValueRule rule);
