// The address records the network stack's interfaces share (ws2def.h, ws2ipdef.h, ifdef.h): the
// address family, interface index and LUID, the scope of an IPv6 address, and the socket address
// union with its prefix, in the platform's x64 layout.
#pragma once

#include "km/types.h"

using ADDRESS_FAMILY = USHORT;
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

using NET_IFINDEX = ULONG;
using IF_INDEX = NET_IFINDEX;
using SCOPE_ID = ULONG;  // the zone in bits 0-27, the level in bits 28-31

// An interface's locally unique identifier: its type (IF_TYPE_*) in the top 16 bits, an index
// among the interfaces of that type in the 24 below.
union NET_LUID {
  ULONG64 Value;
  struct {
    ULONG64 Reserved : 24;
    ULONG64 NetLuidIndex : 24;
    ULONG64 IfType : 16;
  } Info;
};
using IF_LUID = NET_LUID;
using PNET_LUID = NET_LUID*;
static_assert(sizeof(NET_LUID) == 8);

// An IPv4 or IPv6 socket address, family first.
union SOCKADDR_INET {
  struct {
    USHORT sin_family;
    USHORT sin_port;
    UCHAR sin_addr[4];
    CHAR sin_zero[8];
  } Ipv4;
  struct {
    USHORT sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    UCHAR sin6_addr[16];
    ULONG sin6_scope_id;
  } Ipv6;
  USHORT si_family;
};
static_assert(sizeof(SOCKADDR_INET) == 28);

struct IP_ADDRESS_PREFIX {
  SOCKADDR_INET Prefix;
  UINT8 PrefixLength;
};
static_assert(sizeof(IP_ADDRESS_PREFIX) == 32);
