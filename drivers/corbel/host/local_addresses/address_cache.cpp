// The fast cache of local addresses and its version counter (a sequence lock: the writer makes the
// counter odd, writes, makes it even; readers check it before and after).
//
// Kernel mode, any IRQL.

#include "address_cache.h"

#include "common/bytes.h"
#include "corbel/net_addr.h"
#include "local_address_list/list_reader.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// An address as the cache keeps it: two words and the byte its bitmap is keyed by.
struct CacheKey {
  // IPv4 keeps the host-order u32 in word 0 with word 1 zero. IPv6 keeps its 16 bytes as two
  // little-endian words.
  ULONG64 words[2];
  UCHAR last_byte;
};

CacheKey ipv4_key(ULONG host_order_address) {
  return {{host_order_address, 0}, static_cast<UCHAR>(host_order_address)};
}

CacheKey ipv6_key(const UCHAR* address) { return {{read_le64(address), read_le64(address + 8)}, address[15]}; }

// A cleared family is complete, with no slots and no bits, so every query of it answers not local
// until an add.
void clear(CachedFamily& family) {
  for (auto& word : family.last_bytes) word.store(0, kRelaxed);
  for (auto& slot : family.addresses) {
    slot[0].store(0, kRelaxed);
    slot[1].store(0, kRelaxed);
  }
  family.count.store(0, kRelaxed);
  family.complete.store(1, kRelaxed);
}

void add(CachedFamily& family, const CacheKey& key) {
  const ULONG64 n = family.count.load(kRelaxed);
  // The count keeps rising past the slots so the family is known incomplete. Addresses beyond the
  // thirtieth get no slot but still set their bitmap bit.
  family.count.store(n + 1, kRelaxed);
  if (n < kAddressCacheSlots) {
    family.addresses[n][0].store(key.words[0], kRelaxed);
    family.addresses[n][1].store(key.words[1], kRelaxed);
  } else {
    family.complete.store(0, kRelaxed);
  }
  // The bitmap word is last_byte / 64 and the bit is last_byte % 64, so byte 200 sets bit 8 of
  // word 3.
  std::atomic<ULONG64>& bits = family.last_bytes[key.last_byte / 64];
  bits.store(bits.load(kRelaxed) | ULONG64{1} << (key.last_byte % 64), kRelaxed);
}

AddressCacheAnswer family_answer(const CachedFamily& family, const CacheKey& key) {
  const ULONG64 count = family.count.load(kRelaxed);
  // The count bounds the slots read even when a racing rebuild left it above them.
  if (family.complete.load(kRelaxed) == 0 || count > kAddressCacheSlots) return ADDRESS_CACHE_UNDECIDED;
  // A clear bit proves no address of the family ends in that byte, which decides not local without
  // scanning the slots.
  if ((family.last_bytes[key.last_byte / 64].load(kRelaxed) >> (key.last_byte % 64) & 1) == 0) {
    return ADDRESS_CACHE_NOT_LOCAL;
  }
  // A set bit only narrows the search: the slots are still compared whole, both words.
  for (ULONG64 n = 0; n < count; ++n) {
    if (family.addresses[n][0].load(kRelaxed) == key.words[0] &&
        family.addresses[n][1].load(kRelaxed) == key.words[1]) {
      return ADDRESS_CACHE_LOCAL;
    }
  }
  return ADDRESS_CACHE_NOT_LOCAL;
}

}  // namespace

VOID AddressCache_Rebuild(AddressCache* cache, const UCHAR* list) {
  // With one writer the plain load and store suffice; the odd value marks the rebuild for readers.
  const ULONG64 version = cache->version.load(kRelaxed);
  cache->version.store(version + 1, kRelaxed);
  // Orders the odd version before the clearing stores, so a reader that reads any rebuilt word
  // then sees the version moved when it checks again.
  std::atomic_thread_fence(std::memory_order_release);
  clear(cache->ipv4);
  clear(cache->ipv6);
  // A null list leaves both families empty and complete, so every query answers not local until
  // the next rebuild.
  const ULONG64 count = list == nullptr ? 0 : LocalAddrList_Count(list);
  for (ULONG64 n = 0; n < count; ++n) {
    const LocalAddress address = LocalAddrAttr_Address(LocalAddrList_Attributes(list, n));
    // Each attribute list adds at most one address, the one it stands for; one holding both
    // families adds only IPv4.
    if (address.family == kNetAddrFamilyIPv4) add(cache->ipv4, ipv4_key(read_le32(address.value)));
    if (address.family == kNetAddrFamilyIPv6) add(cache->ipv6, ipv6_key(address.value));
  }
  // Publishing the even version with release makes every finished field visible to a reader that
  // acquires it.
  cache->version.store(version + 2, std::memory_order_release);
}

AddressCacheAnswer AddressCache_Answer(AddressCache* cache, const AddressQuery& query) {
  const ULONG64 version = cache->version.load(std::memory_order_acquire);
  // An odd version means a rebuild is running now.
  if (version % 2 != 0) return ADDRESS_CACHE_UNDECIDED;
  const AddressCacheAnswer ipv4 =
      query.has_ipv4 ? family_answer(cache->ipv4, ipv4_key(query.ipv4)) : ADDRESS_CACHE_NOT_LOCAL;
  const AddressCacheAnswer ipv6 =
      query.has_ipv6 ? family_answer(cache->ipv6, ipv6_key(query.ipv6)) : ADDRESS_CACHE_NOT_LOCAL;
  std::atomic_thread_fence(std::memory_order_acquire);
  // An unchanged version after the fence means no rebuild overlapped the reads; otherwise the two
  // answers may mix old and new contents.
  if (cache->version.load(kRelaxed) != version) return ADDRESS_CACHE_UNDECIDED;
  // A match in either family decides the answer even when the other family is undecided. For
  // example, a query's IPv4 address is found while the IPv6 family is incomplete, and the answer
  // is local.
  if (ipv4 == ADDRESS_CACHE_LOCAL || ipv6 == ADDRESS_CACHE_LOCAL) return ADDRESS_CACHE_LOCAL;
  if (ipv4 == ADDRESS_CACHE_UNDECIDED || ipv6 == ADDRESS_CACHE_UNDECIDED) return ADDRESS_CACHE_UNDECIDED;
  return ADDRESS_CACHE_NOT_LOCAL;
}
