// Endpoint snapshots (module NSIConnectionsMonitor): the local endpoints of the TCP and UDP tables
// at one moment, one sorted entry per owning process, protocol and local socket address, and the
// ordering subscribers search them with.
//
// Kernel mode: snapshots are taken at PASSIVE_LEVEL; entries are compared and searched at any
// IRQL.
#pragma once

#include "endpoints/nsi_tables.h"
#include "km/types.h"

// One local endpoint: zero before it is filled, so the bytes past the family's socket address (8
// bytes for IPv4, 24 for IPv6) stay 0.
struct NsiEndpointEntry {
  ULONG process_id;
  ULONG protocol;                          // 6 or 17
  UCHAR local[kNsiSocketAddressBytes];     // u16 family, u16 port (network order), then the address
};
static_assert(sizeof(NsiEndpointEntry) == 36);

// The positions of an entry's fields in its 36 bytes.
constexpr ULONG kNsiEntryFamilyOffset = 8;
constexpr ULONG kNsiEntryPortOffset = 10;
constexpr ULONG kNsiEntryIPv4Offset = 12;  // network order
constexpr ULONG kNsiEntryIPv6Offset = 16;  // after the u32 flow information
constexpr ULONG kNsiEntryIPv6ScopeOffset = 32;

// A reference-counted object of the common library; its destructor releases both tables and frees
// the entries.
struct NsiSnapshot {
  NsiTable* tcp;
  NsiTable* udp;
  NsiEndpointEntry* entries;  // ascending in memory order, no two alike
  ULONG64 count;
  // The endpoint sequence number taken before the tables were read: an owner record with a higher
  // number was made after the read, so this snapshot cannot know its endpoint.
  ULONG64 sequence;
};

// The next endpoint sequence number (the first is 1). Snapshots and owner records share the
// counter, so their numbers order them.
ULONG64 NsiNextEndpointSequence();

// Reads both tables into a new snapshot, handed out with a reference. A failed read or allocation
// ends with its status ("NSIEnumTCPConnections failed: 0x%08X", "NSIEnumUDPConnections failed:
// 0x%08X").
NTSTATUS TakeCurrentSnapshot(NsiSnapshot** snapshot);

// Whether the address bytes are all zero: a socket bound to every address of its port.
inline bool IsAnyAddress(const UCHAR* address, ULONG length) {
  for (ULONG i = 0; i < length; ++i) {
    if (address[i] != 0) return false;
  }
  return true;
}

// Orders entries in memory order, except that an all-zero address matches any address of the same
// process, protocol, family and port: <0, 0 or >0.
int CompareNsiEndpointEntry(const NsiEndpointEntry* a, const NsiEndpointEntry* b);
// The entry of the sorted array that CompareNsiEndpointEntry calls equal to `key`, by bisection;
// null when there is none.
const NsiEndpointEntry* FindNsiEndpointEntry(const NsiEndpointEntry* entries, ULONG64 count,
                                             const NsiEndpointEntry* key);
