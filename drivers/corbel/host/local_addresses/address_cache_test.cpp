// The cache against the walk it stands in for: on the lists it holds whole it decides every query
// as the walk answers; beyond 30 addresses of a family, and while a rebuild runs, it decides
// nothing of that family.
#include "address_cache.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/bytes.h"
#include "local_address_list/list_check.h"
#include "records/local_addresses.h"

namespace {

using association_records::Bytes;
using association_records::ipv6_address;
using association_records::LocalAddressesBuilder;

// 10.1.0.1 up to 10.1.0.<n>, and 2001:db8::1:1 up to 2001:db8::1:<n>.
LocalAddressesBuilder numbered(uint32_t ipv4_count, uint32_t ipv6_count) {
  LocalAddressesBuilder builder;
  for (uint32_t n = 1; n <= ipv4_count; ++n) builder.ipv4(0x0A010000 + n);
  for (uint32_t n = 1; n <= ipv6_count; ++n) builder.ipv6(ipv6_address(1, static_cast<uint8_t>(n)));
  return builder;
}

// The cache rebuilt from a checked list it keeps.
class CacheOf {
 public:
  explicit CacheOf(Bytes list) : list_(std::move(list)), cache_(std::make_unique<AddressCache>()) {
    EXPECT_EQ(LocalAddrList_Check(list_.data(), list_.size()), LOCAL_ADDR_LIST_SOUND);
    AddressCache_Rebuild(cache_.get(), list_.data());
  }

  AddressCacheAnswer answer(const AddressQuery& query) const { return AddressCache_Answer(cache_.get(), query); }
  BOOLEAN walk(const AddressQuery& query) const { return LocalAddrList_Holds(list_.data(), query); }
  AddressCache& cache() const { return *cache_; }

 private:
  Bytes list_;
  std::unique_ptr<AddressCache> cache_;
};

AddressQuery ipv6_query(uint8_t high, uint8_t low) { return AddressQuery_IPv6(ipv6_address(high, low).data()); }

// Hits and misses of both families, the misses also of addresses that share a hit's last byte:
// 10.1.0.0 onwards, 10.2.0.x, 2001:db8::1:x and 2001:db8::2:x.
std::vector<AddressQuery> probes() {
  std::vector<AddressQuery> queries;
  for (uint32_t n = 0; n <= 1100; ++n) queries.push_back(AddressQuery_IPv4(0x0A010000 + n));
  for (uint32_t n = 0; n <= 255; ++n) {
    queries.push_back(AddressQuery_IPv4(0x0A020000 + n));
    queries.push_back(ipv6_query(1, static_cast<uint8_t>(n)));
    queries.push_back(ipv6_query(2, static_cast<uint8_t>(n)));
  }
  return queries;
}

TEST(AddressCacheTest, ThirtyAddressesOfAFamilyAreDecidedAsTheWalkAnswersAndThirtyOneAreNot) {
  struct Case {
    const char* what;
    uint32_t ipv4_count;
    uint32_t ipv6_count;
  };
  const Case cases[] = {{"none", 0, 0},
                        {"one of each", 1, 1},
                        {"30 of each", 30, 30},
                        {"31 IPv4, 30 IPv6", 31, 30},
                        {"30 IPv4, 31 IPv6", 30, 31},
                        {"1000 IPv4", 1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CacheOf cache(numbered(c.ipv4_count, c.ipv6_count).build());
    size_t hits = 0;
    for (const AddressQuery& query : probes()) {
      const bool complete = query.has_ipv4 ? c.ipv4_count <= 30 : c.ipv6_count <= 30;
      const BOOLEAN walked = cache.walk(query);
      hits += walked;
      const AddressCacheAnswer expected = !complete ? ADDRESS_CACHE_UNDECIDED
                                          : walked  ? ADDRESS_CACHE_LOCAL
                                                    : ADDRESS_CACHE_NOT_LOCAL;
      ASSERT_EQ(cache.answer(query), expected) << (query.has_ipv4 ? query.ipv4 : query.ipv6[15]);
    }
    EXPECT_EQ(hits, c.ipv4_count + c.ipv6_count) << "the probes reach every address";
  }
}

// A query of both families is local when either is; not local only when both families decided.
TEST(AddressCacheTest, AQueryOfBothFamiliesNeedsBothDecidedForNotLocal) {
  auto both = [](uint32_t ipv4, uint8_t ipv6_low) {
    AddressQuery query = AddressQuery_IPv4(ipv4);
    const AddressQuery ipv6 = ipv6_query(1, ipv6_low);
    query.has_ipv6 = TRUE;
    std::copy(std::begin(ipv6.ipv6), std::end(ipv6.ipv6), query.ipv6);
    return query;
  };
  const CacheOf complete(numbered(3, 3).build());
  EXPECT_EQ(complete.answer(both(0x0A010002, 9)), ADDRESS_CACHE_LOCAL);
  EXPECT_EQ(complete.answer(both(0x0A010009, 2)), ADDRESS_CACHE_LOCAL);
  EXPECT_EQ(complete.answer(both(0x0A010009, 9)), ADDRESS_CACHE_NOT_LOCAL);

  const CacheOf many_ipv4(numbered(31, 3).build());
  EXPECT_EQ(many_ipv4.answer(both(0x0A010009, 2)), ADDRESS_CACHE_LOCAL) << "the IPv6 side decides";
  EXPECT_EQ(many_ipv4.answer(both(0x0A010009, 9)), ADDRESS_CACHE_UNDECIDED);
  EXPECT_EQ(many_ipv4.answer(AddressQuery{}), ADDRESS_CACHE_NOT_LOCAL) << "a query of nothing";
}

TEST(AddressCacheTest, NothingIsDecidedBeforeTheFirstRebuildOrWhileOneRuns) {
  auto cache = std::make_unique<AddressCache>();
  EXPECT_EQ(AddressCache_Answer(cache.get(), AddressQuery_IPv4(1)), ADDRESS_CACHE_UNDECIDED);
  AddressCache_Rebuild(cache.get(), nullptr);
  EXPECT_EQ(AddressCache_Answer(cache.get(), AddressQuery_IPv4(1)), ADDRESS_CACHE_NOT_LOCAL) << "no list: empty";
  EXPECT_EQ(cache->version.load(), 2u);

  const CacheOf held(numbered(2, 0).build());
  held.cache().version.fetch_add(1);  // as a rebuild in progress leaves it
  EXPECT_EQ(held.answer(AddressQuery_IPv4(0x0A010001)), ADDRESS_CACHE_UNDECIDED);
  EXPECT_EQ(held.answer(AddressQuery_IPv4(0x0A010009)), ADDRESS_CACHE_UNDECIDED);
}

// Lists whose attribute lists are not plain addresses: the cache keys each by the address it
// stands for (IPv4 before IPv6), and a list that holds nothing leaves the families empty.
TEST(AddressCacheTest, EachAttributeListCountsForTheAddressItStandsFor) {
  const Bytes odd = LocalAddressesBuilder()
                        .attributes(association_records::AttributeListBuilder()
                                        .ipv6(ipv6_address(1, 7))
                                        .port(1)
                                        .ipv4(0x0A010007)
                                        .gap(1)
                                        .index_last()
                                        .build())
                        .attributes(association_records::AttributeListBuilder().protocol(6).build())
                        .gap(3)
                        .build();
  const CacheOf cache(odd);
  EXPECT_EQ(cache.answer(AddressQuery_IPv4(0x0A010007)), ADDRESS_CACHE_LOCAL);
  EXPECT_EQ(cache.answer(ipv6_query(1, 7)), ADDRESS_CACHE_NOT_LOCAL) << "the list stands for its IPv4 address";
  EXPECT_EQ(cache.cache().ipv4.count.load(), 1u);
  EXPECT_EQ(cache.cache().ipv6.count.load(), 0u);

  const CacheOf nothing(numbered(3, 3).zero_total().build());
  EXPECT_EQ(nothing.answer(AddressQuery_IPv4(0x0A010001)), ADDRESS_CACHE_NOT_LOCAL);
  EXPECT_EQ(nothing.cache().ipv4.count.load(), 0u);
}

}  // namespace
