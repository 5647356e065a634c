// The host's own IP addresses, as an outside driver of the product last pushed them: Corbel keeps a
// copy of the whole pushed list, replaces it at every push, and answers whether an address is one
// of them for connection handling, the SMB checks, packet filtering and intrusion detection.
// Answers come from a small cache of up to 30 addresses per family when it holds them all, and
// from the list itself otherwise; before the first push no address is local.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "corbel/associations.h"
#include "corbel/net_addr.h"
#include "km/types.h"

// ---- The pushed buffer (little-endian): an indexed container in the form of an address attribute
// list (corbel/associations.h) whose entries are attribute lists, one per local address. In its
// header `total` is 0 for a list without addresses (whatever the count says) and `capacity` is the
// data size: the bytes after the header, all of which are copied. The address of an attribute list
// is its first IPv4 address entry (0x202), or when it has none its first IPv6 one (0x205); an IPv4
// list may carry its subnet's broadcast address (0x204). An attribute list whose `total` is 0 has
// no entries.

// A copy of a pushed buffer, a reference-counted object ("TAal"); the current list is replaced,
// never changed.
struct LocalAddrList {
  AddressAttributeList header;
  // `header.capacity` bytes follow
};

#pragma pack(push, 1)

// An address in its short form: IPv4 as a host-order u32 in the first four address bytes.
struct ShortNetAddr {
  USHORT family;  // kNetAddrFamilyIPv4 or kNetAddrFamilyIPv6; any other is no address
  UCHAR address[kNetAddrBytes];
};

#pragma pack(pop)

static_assert(sizeof(ShortNetAddr) == 18 && offsetof(ShortNetAddr, address) == 2);

extern "C" {

// Replaces the current list with a copy of `buffer` and rebuilds the cache. A list whose index,
// attribute lists or entries do not lie within it, or with an address entry of another length, is
// refused with STATUS_INVALID_PARAMETER and "Local addresses refused: <what>" logged; a copy that
// cannot be made fails with the allocation's status; either way the current list stays. The buffer
// is only read. STATUS_INVALID_PARAMETER for a null buffer.
DRIVER_EXPORT NTSTATUS AddrInfo_SetLocalAddresses(const AddressAttributeList* buffer);

// Whether the address is one of the host's. With `allow_loopback` 127.x.x.x and ::1 count as local
// too. A null address, or a family other than IPv4 and IPv6, is not local.
DRIVER_EXPORT BOOLEAN AddrInfo_IsLocalAddress_IPv4(const ULONG* host_order_address, BOOLEAN allow_loopback);
DRIVER_EXPORT BOOLEAN AddrInfo_IsLocalAddress_IPv6(const UCHAR* address /* 16 bytes */, BOOLEAN allow_loopback);
DRIVER_EXPORT BOOLEAN AddrInfo_IsLocalAddress_NA(const NetAddr* address, BOOLEAN allow_loopback);
DRIVER_EXPORT BOOLEAN AddrInfo_IsLocalAddress_SNA(const ShortNetAddr* address, BOOLEAN allow_loopback);
// Whether the list's first IPv4 address entry or its first IPv6 one is local.
DRIVER_EXPORT BOOLEAN AddrInfo_IsLocalAddress_CA(const AddressAttributeList* list, BOOLEAN allow_loopback);
// Whether the list's first IPv4 address entry is 255.255.255.255 or the broadcast address of one of
// the host's IPv4 addresses.
DRIVER_EXPORT BOOLEAN AddrInfo_IsLocalBroadcastAddress_CA(const AddressAttributeList* list);

// Makes `list` (one AddrInfo_SetLocalAddresses made) the current list with a reference of its own,
// the caller keeping its reference; null leaves no list. Success.
DRIVER_EXPORT NTSTATUS IntAddrInfo_SetLocalAddressesObj(LocalAddrList* list);

}  // extern "C"
