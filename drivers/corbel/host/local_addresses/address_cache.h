// The fast cache in front of the list of local addresses: per family, up to 30 addresses and a
// bitmap of their last bytes (an IPv4 address's last octet, an IPv6 address's byte 15). It decides
// a query of a family only while it holds all of that family's addresses; otherwise the caller
// walks the list.
//
// One writer at a time (the holder of the list's lock) and readers at any time, without a lock:
// the version counter is odd while a rebuild runs and even after; a reader that saw it odd, or saw
// it move while it read, leaves the query undecided. Every field is an atomic word, so a reader
// racing a rebuild reads words, never torn bytes, and then throws what it read away.
//
// Kernel mode, any IRQL; no allocation.
#pragma once

#include <atomic>

#include "km/types.h"
#include "local_address_list/list_query.h"

constexpr ULONG kAddressCacheSlots = 30;

struct CachedFamily {
  std::atomic<ULONG64> last_bytes[4];  // bit n: some address of the family ends in byte n
  std::atomic<ULONG64> complete;       // 1 when `addresses` holds every address of the family
  std::atomic<ULONG64> count;          // the family's addresses in the list, also beyond 30
  // IPv4: the host-order u32 and 0; IPv6: its 16 bytes.
  std::atomic<ULONG64> addresses[kAddressCacheSlots][2];
};

// All zero at start: nothing complete, so every query is undecided until the first rebuild.
struct AddressCache {
  std::atomic<ULONG64> version;
  CachedFamily ipv4;
  CachedFamily ipv6;
};

enum AddressCacheAnswer : ULONG {
  ADDRESS_CACHE_NOT_LOCAL = 0,
  ADDRESS_CACHE_LOCAL,
  ADDRESS_CACHE_UNDECIDED,
};

// Rebuilds the cache from a checked list, or empty for null. The caller holds the list's lock.
VOID AddressCache_Rebuild(AddressCache* cache, const UCHAR* list);

// Local when an address of the query is in the cache; not local when every family the query asks
// of is complete and holds none; otherwise (or during a rebuild) undecided.
AddressCacheAnswer AddressCache_Answer(AddressCache* cache, const AddressQuery& query);
