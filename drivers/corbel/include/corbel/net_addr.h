// Network addresses and the address conditions of rules. `NetAddr` is one endpoint of a connection
// or packet: the drivers pass it by pointer, store it inside their own records and send it to user
// mode inside messages, so its layout is fixed (21 bytes, packed). `NetAddrCondition` is the
// condition a rule record stores (45 bytes, packed); `Matching_MatchNetAddr` is the one test of an
// address against it, exported for the packet pipeline.
//
// An IPv4 address is a 32-bit number in host order in bytes 0 to 3 (byte 3 holds the first
// octet), bytes 4 to 15 zero, and compares, masks and ranges as that number; an IPv6 address is in
// network byte order and compares as a 128-bit big-endian number.
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "km/types.h"

constexpr USHORT kNetAddrFamilyUnset = 0;
constexpr USHORT kNetAddrFamilyIPv4 = 2;
constexpr USHORT kNetAddrFamilyIPv6 = 23;

constexpr ULONG kNetAddrBytes = 16;

// IP protocol numbers (NetAddr::protocol) the drivers tell apart.
constexpr UCHAR kIpProtocolIcmp = 1;
constexpr UCHAR kIpProtocolTcp = 6;
constexpr UCHAR kIpProtocolUdp = 17;
constexpr UCHAR kIpProtocolIcmpV6 = 58;

#pragma pack(push, 1)

struct NetAddr {
  UCHAR address[kNetAddrBytes];
  UCHAR protocol;  // IP protocol number; 0 when not given
  USHORT port;     // host order; 0 when none
  USHORT family;   // kNetAddrFamily*
};

// NetAddrCondition.kind.
enum NetAddrConditionKind : ULONG {
  NET_ADDR_EXACT = 0,   // family 0: only an address of family 0 matches, with no address test
  NET_ADDR_MASKED = 1,  // address AND mask
  NET_ADDR_RANGE = 2,   // lower bound in `address`, upper bound in `mask`, both inclusive
  NET_ADDR_ANY = 3,     // family 0: any family
};

struct NetAddrCondition {
  ULONG kind;
  USHORT family;
  UCHAR address[kNetAddrBytes];  // the address, or the range's lower bound
  UCHAR mask[kNetAddrBytes];     // the mask, or the range's upper bound
  UCHAR protocol;                // 0: any
  UCHAR reserved[2];
  USHORT lowest_port;  // lowest and highest both 0: any port
  USHORT highest_port;
};

#pragma pack(pop)

static_assert(sizeof(NetAddr) == 21);
static_assert(offsetof(NetAddr, protocol) == 16 && offsetof(NetAddr, port) == 17 && offsetof(NetAddr, family) == 19);
static_assert(sizeof(NetAddrCondition) == 45);
static_assert(offsetof(NetAddrCondition, family) == 4 && offsetof(NetAddrCondition, address) == 6 &&
              offsetof(NetAddrCondition, mask) == 22 && offsetof(NetAddrCondition, protocol) == 38 &&
              offsetof(NetAddrCondition, lowest_port) == 41 && offsetof(NetAddrCondition, highest_port) == 43);

extern "C" {

// 1 when the address satisfies the condition: its port lies in the condition's port range (when
// the range is not 0 to 0), its family and address pass the condition's kind, and its protocol is
// the condition's (when that is not 0); else 0. A kind or family the condition cannot have never
// matches. Both pointers must be valid.
DRIVER_EXPORT UCHAR Matching_MatchNetAddr(const NetAddrCondition* condition, const NetAddr* address);

}  // extern "C"
