// IP range tables: overlap trimming (which range keeps an overlap, the IPv6 carry across the 64-bit
// halves), the ends of the address spaces, dropped families, the tree layout, random tables held to
// a linear search, the record limit, enumerator and allocation failures, and tables over lists.

#include "policy/bases/ip_ranges/ip_range_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "common/bytes.h"
#include "common/objects.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using Address = std::array<UCHAR, kNetAddrBytes>;

// Writes the value as NetAddr's host-order IPv4 field, a little-endian u32 in bytes 0 to 3 with
// the rest zero, which is what the table reads with read_le32; v4(0x0A000001) gives the bytes 01
// 00 00 0A.
Address v4(ULONG value) {
  Address address = {};
  write_le32(address.data(), value);
  return address;
}

// The first octet goes in the most significant byte, so v4(10, 0, 0, 128) is the number 0x0A000080
// and octet order is numeric order.
Address v4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) { return v4((ULONG{a} << 24) | (ULONG{b} << 16) | (c << 8) | d); }

// Lays the halves out big-endian, high in bytes 0 to 7, which is the network order the table
// compares IPv6 in; v6(1, 0) sets only byte 7, to 1.
Address v6(ULONG64 high, ULONG64 low) {
  Address address = {};
  for (int i = 0; i < 8; ++i) {
    address[i] = static_cast<UCHAR>(high >> (56 - 8 * i));
    address[8 + i] = static_cast<UCHAR>(low >> (56 - 8 * i));
  }
  return address;
}

// Copies all 16 bytes of each address; for IPv4 the table reads only the first 4.
IPRangeRecord record(USHORT family, const Address& first, const Address& last, ULONG64 tag) {
  IPRangeRecord made = {};
  made.family = family;
  std::memcpy(made.first, first.data(), kNetAddrBytes);
  std::memcpy(made.last, last.data(), kNetAddrBytes);
  made.tag = tag;
  return made;
}

IPRangeRecord v4_range(ULONG first, ULONG last, ULONG64 tag) {
  return record(kNetAddrFamilyIPv4, v4(first), v4(last), tag);
}

IPRangeRecord v6_range(const Address& first, const Address& last, ULONG64 tag) {
  return record(kNetAddrFamilyIPv6, first, last, tag);
}

// Hands out a vector's records; counts the calls of each pass.
struct VectorEnumerator {
  std::vector<IPRangeRecord> records;
  // Index of the record the next call hands out; a call with `first` set puts it back to 0, so
  // each pass starts over.
  size_t next = 0;
  // Both counts include the closing STATUS_NO_MORE_ENTRIES call, so a full pass over k records
  // makes k + 1 calls.
  size_t count_calls = 0;
  size_t fill_calls = 0;
  size_t restarts = 0;

  // Tells the passes apart by the record pointer: null when counting, the record to fill when
  // filling.
  static NTSTATUS call(PVOID context, BOOLEAN first, IPRangeRecord* record) {
    auto* self = static_cast<VectorEnumerator*>(context);
    if (first) {
      self->next = 0;
      ++self->restarts;
    }
    ++(record == nullptr ? self->count_calls : self->fill_calls);
    if (self->next == self->records.size()) return STATUS_NO_MORE_ENTRIES;
    if (record != nullptr) *record = self->records[self->next];
    ++self->next;
    return STATUS_SUCCESS;
  }
};

struct Release {
  void operator()(IPRangeTable* table) const { obj_release(table); }
};
using TablePtr = std::unique_ptr<IPRangeTable, Release>;

// The enumerator can live on this frame because the build calls it only while it runs; a failed
// build is reported by the EXPECT and leaves the returned pointer null.
TablePtr build(const std::vector<IPRangeRecord>& records) {
  VectorEnumerator enumerator{records};
  IPRangeTable* table = nullptr;
  EXPECT_EQ(IPRangeTable_Build(&VectorEnumerator::call, &enumerator, kIPRangeTableRecordLimit, &table), STATUS_SUCCESS);
  return TablePtr(table);
}

// The tag the table answers for an address, or nothing.
std::optional<ULONG64> lookup(const IPRangeTable* table, USHORT family, const Address& address) {
  // Preset to a value no case uses, so the check below sees the lookup clear the tag to 0 on a
  // miss.
  ULONG64 tag = 0x5A5A;
  if (IPRangeTable_Lookup(table, family, address.data(), &tag)) return tag;
  EXPECT_EQ(tag, 0u);
  return std::nullopt;
}

class IPRangeTableTest : public testing_support::KernelTest {};

// Given B first, the sort still puts A first by its lower first address; B starts inside A and
// ends past it, so it is trimmed to the one number 0x0A000100 and keeps its tag there.
TEST_F(IPRangeTableTest, AnOverlapStaysWithTheRangeThatStartsFirst) {
  // 10.0.0.0-10.0.0.255 (list A) and 10.0.0.128-10.0.1.0 (list B).
  const auto table = build({v4_range(0x0A000080, 0x0A000100, 'B'), v4_range(0x0A000000, 0x0A0000FF, 'A')});
  struct Case {
    Address address;
    std::optional<ULONG64> tag;
  } cases[] = {
      {v4(10, 0, 0, 0), 'A'}, {v4(10, 0, 0, 127), 'A'}, {v4(10, 0, 0, 128), 'A'},   {v4(10, 0, 0, 255), 'A'},
      {v4(10, 0, 1, 0), 'B'}, {v4(10, 0, 1, 1), {}},    {v4(9, 255, 255, 255), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, c.address), c.tag) << read_le32(c.address.data());
  }
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_RANGES].count, 2u);
}

// Sorted, the two 100-200 ranges come first in enumeration order and 150-160 after them; both
// later ranges end inside the first and are dropped, leaving one.
TEST_F(IPRangeTableTest, ARangeInsideAnEarlierOneNeverAnswers) {
  const auto table =
      build({v4_range(100, 200, 1), v4_range(150, 160, 2), v4_range(100, 200, 3), v4_range(200, 200, 4)});
  // 200 also equals the single address tagged 4, but ranges are searched first, so the range's tag
  // 1 answers.
  for (ULONG address : {100u, 150u, 155u, 160u, 200u}) {
    EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(address)), 1u) << address;
  }
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_RANGES].count, 1u);
}

TEST_F(IPRangeTableTest, EqualRangesKeepTheTagOfTheOneEnumeratedFirst) {
  // The sort's last key is enumeration order, so tag 7's copy sorts first; the equal copies after
  // it end inside it and are dropped.
  const auto table = build({v4_range(5, 9, 7), v4_range(5, 9, 3), v4_range(5, 9, 8)});
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(6)), 7u);
}

TEST_F(IPRangeTableTest, TrimmedRangesStartRightAfterTheRangeBefore) {
  // Sorted: 10-19 (1), 15-25 (3) trimmed to 20-25, 20-29 (2) to 26-29, 25-40 (4) to 30-40; 50-59 (5)
  // and 60-69 (6) touch and stay as they are.
  const auto table = build({v4_range(10, 19, 1), v4_range(20, 29, 2), v4_range(15, 25, 3), v4_range(25, 40, 4),
                            v4_range(60, 69, 6), v4_range(50, 59, 5)});
  const std::pair<ULONG, std::optional<ULONG64>> cases[] = {
      {9, {}}, {10, 1},  {19, 1},  {20, 3}, {25, 3}, {26, 2}, {29, 2}, {30, 4},
      {40, 4}, {41, {}}, {49, {}}, {50, 5}, {59, 5}, {60, 6}, {69, 6}, {70, {}},
  };
  for (const auto& [address, tag] : cases)
    EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(address)), tag) << address;
}

TEST_F(IPRangeTableTest, AnIPv6OverlapIsTrimmedAcrossTheHalves) {
  // A ends at the top of the low half; B, overlapping it, is trimmed to start at the next high half.
  const auto table = build({v6_range(v6(0, 0), v6(0, ~0ull), 'A'), v6_range(v6(0, 1ull << 63), v6(1, 5), 'B')});
  const auto* elements = static_cast<const IPRangeV6RangeElement*>(table->groups[IP_RANGE_GROUP_IPV6_RANGES].elements);
  // Trimmed B still reaches past A, so both stay; with n = 2 the middle m = 0 + 2 / 2 = 1 is B,
  // laid out at element 0.
  ASSERT_EQ(table->groups[IP_RANGE_GROUP_IPV6_RANGES].count, 2u);
  // Two entries: B at the root, A its left child.
  const Address trimmed = v6(1, 0);
  EXPECT_EQ(std::memcmp(elements[0].first, trimmed.data(), kNetAddrBytes), 0);
  // (0, 2^63), where B began, now answers A, since B begins at (1, 0) after the trim.
  const std::pair<Address, std::optional<ULONG64>> cases[] = {
      {v6(0, 0), 'A'}, {v6(0, 1ull << 63), 'A'}, {v6(0, ~0ull), 'A'}, {v6(1, 0), 'B'}, {v6(1, 5), 'B'}, {v6(1, 6), {}},
  };
  for (const auto& [address, tag] : cases) EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv6, address), tag);
}

TEST_F(IPRangeTableTest, TheEndsOfTheAddressSpacesMatchWithoutWrapping) {
  const Address all_ones = v6(~0ull, ~0ull);
  const auto table = build({
      v4_range(0, 0, 1),                    // the first IPv4 address, single
      v4_range(0xFFFFFF00, 0xFFFFFFFF, 2),  // a range ending at all ones
      v4_range(0xFFFFFFF0, 0xFFFFFFFF, 3),  // inside it: dropped, nothing wraps
      v6_range(v6(0, 0), v6(0, 0xFF), 4),
      v6_range(v6(~0ull, ~0ull - 0xFF), all_ones, 5),
      v6_range(v6(~0ull, ~0ull - 0x0F), all_ones, 6),
  });
  // 1 misses because address 0 was given as a single address, not as a range from 0.
  const std::pair<ULONG, std::optional<ULONG64>> v4_cases[] = {
      {0, 1}, {1, {}}, {0xFFFFFEFF, {}}, {0xFFFFFF00, 2}, {0xFFFFFFF0, 2}, {0xFFFFFFFF, 2},
  };
  for (const auto& [address, tag] : v4_cases) {
    EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(address)), tag) << address;
  }
  const std::pair<Address, std::optional<ULONG64>> v6_cases[] = {
      {v6(0, 0), 4}, {v6(0, 0xFF), 4}, {v6(0, 0x100), {}}, {v6(~0ull, ~0ull - 0x100), {}}, {v6(~0ull, ~0ull - 0xFF), 5},
      {all_ones, 5},
  };
  for (const auto& [address, tag] : v6_cases) EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv6, address), tag);
  // 0xFFFFFFF0-0xFFFFFFFF ends inside the range before it and is dropped before any last + 1 is
  // computed; tag 6's IPv6 range is dropped the same way, leaving tags 4 and 5.
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_RANGES].count, 1u);
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV6_RANGES].count, 2u);
}

TEST_F(IPRangeTableTest, SingleAddressesAreSearchedAfterTheRanges) {
  // 50 is both a single address and inside 40-60; 70 is only a single address.
  const auto table =
      build({v4_range(50, 50, 1), v4_range(40, 60, 2), v4_range(70, 70, 3), v6_range(v6(0, 9), v6(0, 9), 4)});
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(50)), 2u);
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(70)), 3u);
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(71)), std::nullopt);
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv6, v6(0, 9)), 4u);
  // Single addresses are kept as given, duplicates too.
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_ADDRESSES].count, 2u);
  // No IPv6 range was given, so its presence bit stays clear: 1 | 2 | 8.
  EXPECT_EQ(table->presence, kIPRangePresentIPv4Ranges | kIPRangePresentIPv4Addresses | kIPRangePresentIPv6Addresses);
  EXPECT_EQ(table->non_empty, 1u);
}

TEST_F(IPRangeTableTest, AnInvertedRangeMatchesNothingAndHidesNothing) {
  // Sorted: 10-40 (2), 30-20 (1), 35-50 (3); the inverted one starts at 30 and its last 20 is at
  // most 40, so it is dropped, and 35-50 is trimmed to 41-50.
  const auto table = build({v4_range(30, 20, 1), v4_range(10, 40, 2), v4_range(35, 50, 3)});
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(25)), 2u);
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(45)), 3u);
  // Kept alone, 30-20 steers the search left below 30 and right from 30 on, since no key is both
  // at least 30 and at most 20.
  const auto alone = build({v4_range(30, 20, 1)});
  for (ULONG address : {19u, 20u, 25u, 30u, 31u})
    EXPECT_EQ(lookup(alone.get(), kNetAddrFamilyIPv4, v4(address)), std::nullopt);
}

TEST_F(IPRangeTableTest, OtherFamiliesAreDroppedAndNeverMatch) {
  // Families 0, 5 and 24 map to no group, so all three records are dropped.
  const auto table = build({record(0, v4(1), v4(9), 1), record(5, v4(1), v4(9), 2), record(24, v4(1), v4(1), 3)});
  EXPECT_EQ(table->non_empty, 0u);
  EXPECT_EQ(table->presence, 0u);
  const auto mixed = build({v4_range(1, 9, 1), v6_range(v6(0, 1), v6(0, 9), 2)});
  EXPECT_EQ(lookup(mixed.get(), 0, v4(5)), std::nullopt);
  EXPECT_EQ(lookup(mixed.get(), 24, v4(5)), std::nullopt);
  // Each family is looked up in its own groups only.
  EXPECT_EQ(lookup(mixed.get(), kNetAddrFamilyIPv4, v4(5)), 1u);
  EXPECT_EQ(lookup(mixed.get(), kNetAddrFamilyIPv6, v6(0, 5)), 2u);
  // Covers every IPv6 address, yet an IPv4 lookup searches only the empty IPv4 groups.
  const auto v6_only = build({v6_range(v6(0, 0), v6(~0ull, ~0ull), 2)});
  EXPECT_EQ(lookup(v6_only.get(), kNetAddrFamilyIPv4, v4(5)), std::nullopt);
}

TEST_F(IPRangeTableTest, AnEmptyTableMatchesNothing) {
  VectorEnumerator enumerator;
  IPRangeTable* table = nullptr;
  ASSERT_EQ(IPRangeTable_Build(&VectorEnumerator::call, &enumerator, kIPRangeTableRecordLimit, &table), STATUS_SUCCESS);
  const TablePtr held(table);
  EXPECT_EQ(table->non_empty, 0u);
  EXPECT_EQ(table->presence, 0u);
  for (const IPRangeGroup& group : table->groups) EXPECT_EQ(group.count, 0u);
  EXPECT_EQ(lookup(table, kNetAddrFamilyIPv4, v4(0)), std::nullopt);
  EXPECT_EQ(lookup(table, kNetAddrFamilyIPv6, v6(0, 0)), std::nullopt);
  // One counting call and one filling call would be needed for a record; none is made for none.
  EXPECT_EQ(enumerator.count_calls, 1u);
  // With a count of 0, fill_items returns before allocating or calling the enumerator.
  EXPECT_EQ(enumerator.fill_calls, 0u);
}

TEST_F(IPRangeTableTest, NullArgumentsAreRefusedAndMatchNothing) {
  VectorEnumerator enumerator;
  IPRangeTable* table = nullptr;
  EXPECT_EQ(IPRangeTable_Build(nullptr, &enumerator, kIPRangeTableRecordLimit, &table), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IPRangeTable_Build(&VectorEnumerator::call, &enumerator, kIPRangeTableRecordLimit, nullptr),
            STATUS_INVALID_PARAMETER);
  ULONG64 tag = 9;
  EXPECT_FALSE(IPRangeTable_Lookup(nullptr, kNetAddrFamilyIPv4, v4(1).data(), &tag));
  // The lookup clears the tag before checking its arguments, so even a null table leaves 0.
  EXPECT_EQ(tag, 0u);
  const auto built = build({v4_range(0, 9, 1)});
  EXPECT_FALSE(IPRangeTable_Lookup(built.get(), kNetAddrFamilyIPv4, nullptr, nullptr));
  // A null tag is allowed; only the match is reported.
  EXPECT_TRUE(IPRangeTable_Lookup(built.get(), kNetAddrFamilyIPv4, v4(1).data(), nullptr));
}

TEST_F(IPRangeTableTest, ATableWithoutTagsAnswersAllOnes) {
  const auto table = build({v4_range(0, 9, 1)});
  // With the group's tags gone, lookup_group answers all ones for a match in place of a stored
  // tag.
  table->groups[IP_RANGE_GROUP_IPV4_RANGES].tags = nullptr;
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(3)), ~ULONG64{0});
}

// Walks a group's tree in order, checking each link against the subtree it heads; the addresses
// (as IPv4 numbers) in the order visited.
void walk_in_order(const IPRangeV4AddressElement* elements, ULONG index, ULONG end, std::vector<ULONG>* out) {
  // ASSERT_LT returns from this function on failure, so a bad link ends the walk instead of
  // reading past the group.
  ASSERT_LT(index, end);
  const ULONG link = elements[index].link;
  // The left child, when there is one, is the element right after its parent.
  if ((link & kIPRangeLinkNoLeft) == 0) walk_in_order(elements, index + 1, end, out);
  out->push_back(elements[index].address);
  if ((link & kIPRangeLinkNoRight) == 0) walk_in_order(elements, link & kIPRangeLinkIndexMask, end, out);
}

TEST_F(IPRangeTableTest, TheTreeIsLaidOutInPreOrderAroundTheMiddles) {
  for (ULONG n = 1; n <= 40; ++n) {
    std::vector<IPRangeRecord> records;
    // Records come in descending order, address 3i with tag i, so only the build's sort puts them
    // in order.
    for (ULONG i = n; i > 0; --i) records.push_back(v4_range(i * 3, i * 3, i));
    const auto table = build(records);
    const IPRangeGroup& group = table->groups[IP_RANGE_GROUP_IPV4_ADDRESSES];
    ASSERT_EQ(group.count, n);
    const auto* elements = static_cast<const IPRangeV4AddressElement*>(group.elements);
    // The root is the middle entry, and every element carries its own tag.
    EXPECT_EQ(elements[0].address, (n / 2 + 1) * 3) << n;
    // Tag i belongs to address 3i, so tag times 3 equal to the address shows each tag sits at its
    // element's index.
    for (ULONG i = 0; i < n; ++i) EXPECT_EQ(group.tags[i] * 3, elements[i].address);
    std::vector<ULONG> visited;
    walk_in_order(elements, 0, n, &visited);
    ASSERT_EQ(visited.size(), n);
    // An in-order walk of a correct search tree visits the sorted entries in ascending order: 3,
    // 6, 9 and on.
    for (ULONG i = 0; i < n; ++i) EXPECT_EQ(visited[i], (i + 1) * 3) << n;
  }
  // Three entries: the middle one, then the left and the right leaf.
  const auto three = build({v4_range(3, 3, 0), v4_range(1, 1, 0), v4_range(2, 2, 0)});
  const auto* elements =
      static_cast<const IPRangeV4AddressElement*>(three->groups[IP_RANGE_GROUP_IPV4_ADDRESSES].elements);
  // The root's right child is at 0 + 1 + 1 = 2, after a one-element left subtree; with both
  // children present no flag is set.
  EXPECT_EQ(elements[0].link, 2u);
  EXPECT_EQ(elements[1].link, kIPRangeLinkNoLeft | kIPRangeLinkNoRight);
  EXPECT_EQ(elements[2].link, kIPRangeLinkNoLeft | kIPRangeLinkNoRight);
}

// ---- Random tables against a linear search

// The answer the table must give: the range that sorts first (first address, last address, then
// enumeration order) among those holding the address; else the tag of one equal single address.
struct Model {
  std::vector<IPRangeRecord> records;

  // memcmp of network-order bytes orders IPv6 as the big-endian number; IPv4 is compared as the
  // u32 the table reads.
  static int compare(const UCHAR* a, const UCHAR* b, USHORT family) {
    if (family == kNetAddrFamilyIPv6) return std::memcmp(a, b, kNetAddrBytes);
    const ULONG x = read_le32(a);
    const ULONG y = read_le32(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }

  bool is_single(const IPRangeRecord& r) const { return compare(r.first, r.last, r.family) == 0; }

  // Empty when no range or single address holds it; the accepted tags otherwise.
  std::vector<ULONG64> answers(USHORT family, const Address& address) const {
    const IPRangeRecord* best = nullptr;
    for (const IPRangeRecord& r : records) {
      // Only a true range can answer first; single addresses count only when no range holds the
      // address.
      if (r.family != family || is_single(r)) continue;
      if (compare(r.first, address.data(), family) > 0 || compare(address.data(), r.last, family) > 0) continue;
      // Strict comparisons keep the earliest-enumerated of equal ranges, as the build's last sort
      // key does.
      if (best == nullptr || compare(r.first, best->first, family) < 0 ||
          (compare(r.first, best->first, family) == 0 && compare(r.last, best->last, family) < 0)) {
        best = &r;
      }
    }
    if (best != nullptr) return {best->tag};
    // Duplicate single addresses may carry different tags and the tree may meet any of them first,
    // so every such tag is accepted.
    std::vector<ULONG64> tags;
    for (const IPRangeRecord& r : records) {
      if (r.family == family && is_single(r) && compare(r.first, address.data(), family) == 0) tags.push_back(r.tag);
    }
    return tags;
  }
};

// Addresses bunched so that ranges overlap, touch and nest; IPv6 ones straddle the 64-bit halves.
class RandomRecords {
 public:
  explicit RandomRecords(uint64_t seed) : random_(seed) {}

  Address address(USHORT family) {
    if (family == kNetAddrFamilyIPv4) {
      const ULONG bases[] = {0, 0x0A000000, 0xFFFFFF00};
      return v4(bases[pick(3)] + static_cast<ULONG>(pick(256)));
    }
    const ULONG64 high = pick(3);
    // Low halves near 0 or near all ones under high halves 0 to 2, so ranges often cross into the
    // next high half; one address in 50 sits at the top of the IPv6 space.
    const ULONG64 low = pick(2) == 0 ? pick(200) : ~0ull - pick(200);
    return pick(50) == 0 ? v6(~0ull, ~0ull - pick(4)) : v6(high, low);
  }

  IPRangeRecord next(ULONG64 tag) {
    const USHORT family = pick(2) == 0 ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
    Address first = address(family);
    // One record in four is a single address; the swap keeps every random range's first at or
    // below its last.
    Address last = pick(4) == 0 ? first : address(family);
    if (Model::compare(last.data(), first.data(), family) < 0) std::swap(first, last);
    return record(family, first, last, tag);
  }

  uint64_t pick(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_); }

 private:
  std::mt19937_64 random_;
};

// Each address and its neighbours on both sides.
std::vector<Address> probes_around(const Address& address, USHORT family) {
  std::vector<Address> probes = {address};
  if (family == kNetAddrFamilyIPv4) {
    // The u32 arithmetic wraps at the ends: below 0 is 0xFFFFFFFF and above all ones is 0.
    const ULONG value = read_le32(address.data());
    probes.push_back(v4(value - 1));
    probes.push_back(v4(value + 1));
    return probes;
  }
  Address below = address;
  // Decrements with borrow: the loop moves up a byte only while the byte was 0 before its
  // decrement, so ...01 00 becomes ...00 FF.
  for (int i = kNetAddrBytes - 1; i >= 0 && below[i]-- == 0; --i) {
  }
  Address above = address;
  // Increments with carry, moving up a byte only while the byte wrapped to 0.
  for (int i = kNetAddrBytes - 1; i >= 0 && ++above[i] == 0; --i) {
  }
  probes.push_back(below);
  probes.push_back(above);
  return probes;
}

TEST_F(IPRangeTableTest, RandomTablesAnswerAsALinearSearch) {
  for (uint64_t seed : {1u, 2u, 3u, 17u, 4242u}) {
    SCOPED_TRACE(seed);
    RandomRecords random(seed);
    Model model;
    const size_t count = 1 + random.pick(300);
    // Tags 1 to count are distinct, so a wrong answer names a different record.
    for (size_t i = 0; i < count; ++i) model.records.push_back(random.next(i + 1));
    const auto table = build(model.records);
    std::vector<std::pair<USHORT, Address>> probes;
    // Probes at and beside every range end, where trimming moves boundaries and off-by-one errors
    // would show.
    for (const IPRangeRecord& r : model.records) {
      for (const UCHAR* end : {r.first, r.last}) {
        Address address;
        std::memcpy(address.data(), end, kNetAddrBytes);
        for (const Address& probe : probes_around(address, r.family)) probes.emplace_back(r.family, probe);
      }
    }
    for (int i = 0; i < 500; ++i) {
      const USHORT family = random.pick(2) == 0 ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
      probes.emplace_back(family, random.address(family));
    }
    for (const auto& [family, address] : probes) {
      const std::vector<ULONG64> expected = model.answers(family, address);
      const std::optional<ULONG64> got = lookup(table.get(), family, address);
      if (expected.empty()) {
        EXPECT_EQ(got, std::nullopt);
      } else {
        // Asserted so that *got below is never read from an empty optional.
        ASSERT_TRUE(got.has_value());
        EXPECT_NE(std::find(expected.begin(), expected.end(), *got), expected.end()) << *got;
      }
    }
  }
}

// ---- Limits and failures

// Answers every call with a record; counts the calls.
struct EndlessEnumerator {
  ULONG64 calls = 0;
  // Never returns STATUS_NO_MORE_ENTRIES, so only the record limit ends the counting pass.
  static NTSTATUS call(PVOID context, BOOLEAN, IPRangeRecord* record) {
    ++static_cast<EndlessEnumerator*>(context)->calls;
    if (record != nullptr) *record = v4_range(1, 1, 1);
    return STATUS_SUCCESS;
  }
};

TEST_F(IPRangeTableTest, TheCountingPassRefusesTooManyRecordsBeforeAllocating) {
  // The count is refused once it reaches the limit, so a limit of 1 fails on the first call and
  // admits no record.
  for (const ULONG64 limit : {ULONG64{1}, ULONG64{2}, ULONG64{1000}}) {
    SCOPED_TRACE(limit);
    const auto records_before = km::control::pool_stats(km::pool_tag("tilt")).allocations;
    const auto tables_before = km::control::pool_stats(km::pool_tag("tist")).allocations;
    EndlessEnumerator enumerator;
    IPRangeTable* table = nullptr;
    EXPECT_EQ(IPRangeTable_Build(&EndlessEnumerator::call, &enumerator, limit, &table), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(table, nullptr);
    // Exactly `limit` counting calls are made; the filling pass never starts and nothing is
    // allocated.
    EXPECT_EQ(enumerator.calls, limit);
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("tilt")).allocations, records_before);
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("tist")).allocations, tables_before);
  }
}

TEST_F(IPRangeTableTest, OneRecordUnderTheLimitIsBuilt) {
  const std::vector<IPRangeRecord> records = {v4_range(1, 1, 1), v4_range(2, 2, 2), v4_range(3, 3, 3)};
  VectorEnumerator under{records};
  IPRangeTable* table = nullptr;
  // With a limit of 4, the three records count to 3, below it, and the fourth call ends the pass.
  ASSERT_EQ(IPRangeTable_Build(&VectorEnumerator::call, &under, records.size() + 1, &table), STATUS_SUCCESS);
  const TablePtr held(table);
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_ADDRESSES].count, 3u);

  VectorEnumerator at{records};
  IPRangeTable* refused = nullptr;
  // With a limit of 3 the third record brings the count to 3, equal to the limit, so the build is
  // refused.
  EXPECT_EQ(IPRangeTable_Build(&VectorEnumerator::call, &at, records.size(), &refused), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(refused, nullptr);
}

// The limit can be no larger than what a tree link indexes; the builds over lists take that
// largest limit.
TEST_F(IPRangeTableTest, ALimitOfZeroOrPastWhatALinkIndexesIsRefusedBeforeEnumerating) {
  // Counts stay below the limit, so every element index fits in the link's 30-bit index field.
  static_assert(kIPRangeTableRecordLimit == kIPRangeLinkIndexMask);
  for (const ULONG64 limit : {ULONG64{0}, kIPRangeTableRecordLimit + 1, ~ULONG64{0}}) {
    SCOPED_TRACE(limit);
    VectorEnumerator enumerator{{v4_range(1, 1, 1)}};
    IPRangeTable* table = nullptr;
    EXPECT_EQ(IPRangeTable_Build(&VectorEnumerator::call, &enumerator, limit, &table), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(table, nullptr);
    // The limit is checked before the counting pass, so the enumerator is never called.
    EXPECT_EQ(enumerator.count_calls + enumerator.fill_calls, 0u);
  }
  VectorEnumerator enumerator{{v4_range(1, 1, 1)}};
  IPRangeTable* table = nullptr;
  ASSERT_EQ(IPRangeTable_Build(&VectorEnumerator::call, &enumerator, kIPRangeTableRecordLimit, &table), STATUS_SUCCESS);
  const TablePtr held(table);
  EXPECT_EQ(lookup(table, kNetAddrFamilyIPv4, v4(1)), 1u);
}

// Fails with `status` at call `fail_at` of the pass that `in_fill` names.
struct FailingEnumerator {
  VectorEnumerator inner;
  bool in_fill;
  size_t fail_at;
  NTSTATUS status;
  size_t calls = 0;

  static NTSTATUS call(PVOID context, BOOLEAN first, IPRangeRecord* record) {
    auto* self = static_cast<FailingEnumerator*>(context);
    // Counts only the calls of the chosen pass, told apart by whether a record is given; `first`
    // restarts the count.
    if ((record != nullptr) == self->in_fill) {
      if (first) self->calls = 0;
      // Call fail_at of that pass, counted from 0, returns the status without reaching the inner
      // enumerator.
      if (self->calls++ == self->fail_at) return self->status;
    }
    return VectorEnumerator::call(&self->inner, first, record);
  }
};

TEST_F(IPRangeTableTest, AnEnumeratorFailureFailsTheBuild) {
  const std::vector<IPRangeRecord> records = {v4_range(1, 5, 1), v4_range(7, 7, 2), v4_range(9, 12, 3)};
  const struct {
    bool in_fill;
    size_t fail_at;
    NTSTATUS status;
  } cases[] = {
      {false, 0, STATUS_INSUFFICIENT_RESOURCES},
      {false, 2, STATUS_UNSUCCESSFUL},
      {true, 0, STATUS_INVALID_PARAMETER},
      {true, 1, STATUS_UNSUCCESSFUL},
  };
  // Counting failures end the build before anything is allocated; filling failures come after the
  // items are allocated, which the build frees before returning.
  for (const auto& c : cases) {
    FailingEnumerator enumerator{{records}, c.in_fill, c.fail_at, c.status};
    IPRangeTable* table = nullptr;
    // The enumerator's status, STATUS_INVALID_PARAMETER included, is the build's result unchanged.
    EXPECT_EQ(IPRangeTable_Build(&FailingEnumerator::call, &enumerator, kIPRangeTableRecordLimit, &table), c.status);
    EXPECT_EQ(table, nullptr);
  }
}

// Gives `fill_count` records in its filling pass whatever it counted.
struct ShiftingEnumerator {
  std::vector<IPRangeRecord> records;
  size_t count_count;
  size_t fill_count;
  size_t next = 0;

  static NTSTATUS call(PVOID context, BOOLEAN first, IPRangeRecord* record) {
    auto* self = static_cast<ShiftingEnumerator*>(context);
    if (first) self->next = 0;
    if (self->next == (record == nullptr ? self->count_count : self->fill_count)) return STATUS_NO_MORE_ENTRIES;
    if (record != nullptr) *record = self->records[self->next];
    ++self->next;
    return STATUS_SUCCESS;
  }
};

TEST_F(IPRangeTableTest, AFillingPassTakesNoMoreThanWasCounted) {
  const std::vector<IPRangeRecord> records = {v4_range(1, 1, 1), v4_range(2, 2, 2), v4_range(3, 3, 3)};
  // Counts 2 but offers 3: fill_items asks for only the counted 2, so record 3 is never taken.
  ShiftingEnumerator more{records, 2, 3};
  IPRangeTable* table = nullptr;
  ASSERT_EQ(IPRangeTable_Build(&ShiftingEnumerator::call, &more, kIPRangeTableRecordLimit, &table), STATUS_SUCCESS);
  TablePtr held(table);
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_ADDRESSES].count, 2u);
  EXPECT_EQ(lookup(table, kNetAddrFamilyIPv4, v4(3)), std::nullopt);

  // Counts 3 but gives 1: the filling pass ends early and the table is sized from the one item
  // taken.
  ShiftingEnumerator fewer{records, 3, 1};
  ASSERT_EQ(IPRangeTable_Build(&ShiftingEnumerator::call, &fewer, kIPRangeTableRecordLimit, &table), STATUS_SUCCESS);
  held.reset(table);
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_ADDRESSES].count, 1u);
  EXPECT_EQ(lookup(table, kNetAddrFamilyIPv4, v4(1)), 1u);
  EXPECT_EQ(lookup(table, kNetAddrFamilyIPv4, v4(2)), std::nullopt);
}

TEST_F(IPRangeTableTest, AllocationFailuresAreReturnedAndLeaveNothing) {
  const std::vector<IPRangeRecord> records = {v4_range(1, 5, 1), v6_range(v6(0, 1), v6(0, 1), 2)};
  // The sort's items, the table.
  const std::pair<ULONG, uint64_t> failures[] = {{km::pool_tag("tilt"), 1}, {km::pool_tag("tist"), 1}};
  for (const auto& [tag, nth] : failures) {
    SCOPED_TRACE(nth);
    // Fails the first allocation under that pool tag: fill_items' items for "tilt", create_table's
    // table for "tist".
    km::control::fail_nth_allocation(tag, nth);
    VectorEnumerator enumerator{records};
    IPRangeTable* table = nullptr;
    EXPECT_EQ(IPRangeTable_Build(&VectorEnumerator::call, &enumerator, kIPRangeTableRecordLimit, &table),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(table, nullptr);
    km::control::reset_pool_failures();
    // In the "tist" case the items were already allocated, so this shows the build freed them when
    // the table failed.
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("tilt")).live_blocks, 0u);
  }
}

TEST_F(IPRangeTableTest, TheTemporaryRecordsAreGoneAfterTheBuild) {
  const auto table = build({v4_range(1, 5, 1), v4_range(3, 9, 2)});
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tilt")).live_blocks, 0u);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tist")).live_blocks, 1u);
}

// ---- Tables over lists

// The arrays of one list as a record holds them.
struct ListBytes {
  std::vector<UCHAR> arrays[IP_RANGE_LIST_ARRAY_KINDS];

  ListBytes& v4_address(ULONG value) { return put_le32(IP_RANGE_LIST_IPV4_ADDRESSES, {value}); }
  ListBytes& v4_range(ULONG first, ULONG last) { return put_le32(IP_RANGE_LIST_IPV4_RANGES, {first, last}); }
  ListBytes& v6_address(const Address& address) { return put(IP_RANGE_LIST_IPV6_ADDRESSES, address); }
  // A range is its first then its last address, 32 bytes in all.
  ListBytes& v6_range(const Address& first, const Address& last) {
    put(IP_RANGE_LIST_IPV6_RANGES, first);
    return put(IP_RANGE_LIST_IPV6_RANGES, last);
  }

  // The view points into this object's vectors, so the ListBytes must outlive every use of the
  // view.
  IPRangeListArrays view(ULONG64 tag) const {
    IPRangeListArrays list = {};
    for (ULONG kind = 0; kind < IP_RANGE_LIST_ARRAY_KINDS; ++kind) {
      list.arrays[kind] = {arrays[kind].data(), static_cast<ULONG>(arrays[kind].size())};
    }
    list.tag = tag;
    return list;
  }

 private:
  ListBytes& put_le32(ULONG kind, std::initializer_list<ULONG> values) {
    for (ULONG value : values) {
      UCHAR bytes[4];
      write_le32(bytes, value);
      arrays[kind].insert(arrays[kind].end(), bytes, bytes + 4);
    }
    return *this;
  }
  ListBytes& put(ULONG kind, const Address& address) {
    arrays[kind].insert(arrays[kind].end(), address.begin(), address.end());
    return *this;
  }
};

TablePtr build_lists(const std::vector<IPRangeListArrays>& lists) {
  IPRangeTable* table = nullptr;
  EXPECT_EQ(IPRangeTable_BuildFromLists(lists.data(), lists.size(), &table), STATUS_SUCCESS);
  return TablePtr(table);
}

TEST_F(IPRangeTableTest, ListsAreTakenKindByKindWithTheirTags) {
  ListBytes a;
  a.v4_address(0x0A000001).v4_range(0x0A000010, 0x0A00001F).v6_address(v6(0, 1)).v6_range(v6(0, 0x10), v6(0, 0x1F));
  ListBytes b;
  b.v4_range(0x0A000010, 0x0A00001F).v4_range(0x0A000018, 0x0A000030).v6_range(v6(0, 0x10), v6(0, 0x1F));
  // Kind by kind: a's IPv4 address, then a's and b's IPv4 ranges, so a's 0x10-0x1F comes before
  // b's equal copy and keeps it.
  const auto table = build_lists({a.view('a'), b.view('b')});
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(10, 0, 0, 1)), 'a');
  // The same range in both lists: list a's, enumerated first, keeps it.
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(10, 0, 0, 0x18)), 'a');
  // b's 0x18-0x30 starts inside a's range and is trimmed to start at 0x20.
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(10, 0, 0, 0x20)), 'b');
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv6, v6(0, 1)), 'a');
  // b's IPv6 range equals a's and, enumerated after it, is dropped.
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv6, v6(0, 0x1F)), 'a');
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv6, v6(0, 0x20)), std::nullopt);
}

TEST_F(IPRangeTableTest, ListArraysAreReadInTheirStoredByteOrder) {
  // 10.1.2.3 is stored as the little-endian u32 0x0A010203; the lookup takes NetAddr's host order.
  const UCHAR v4_bytes[] = {0x03, 0x02, 0x01, 0x0A};
  const Address v6_bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  IPRangeListArrays list = {};
  list.arrays[IP_RANGE_LIST_IPV4_ADDRESSES] = {v4_bytes, sizeof(v4_bytes)};
  list.arrays[IP_RANGE_LIST_IPV6_ADDRESSES] = {v6_bytes.data(), kNetAddrBytes};
  list.tag = 5;
  const auto table = build_lists({list});
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(10, 1, 2, 3)), 5u);
  // The reversed octets are the number 0x0302010A, which the table does not hold.
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(3, 2, 1, 10)), std::nullopt);
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv6, v6(0x20010db800000000ull, 1)), 5u);
}

TEST_F(IPRangeTableTest, ATrailingPartShorterThanAnElementIsIgnored) {
  ListBytes list;
  list.v4_address(0x01020304).v4_address(0x05060708);
  // 6 bytes hold 6 / 4 = 1 whole address.
  list.arrays[IP_RANGE_LIST_IPV4_ADDRESSES].resize(6);  // one address and half of the next
  list.v4_range(100, 200);
  // 7 / 8 = 0 whole ranges, so the IPv4 range group stays empty.
  list.arrays[IP_RANGE_LIST_IPV4_RANGES].resize(7);  // not even one range
  list.v6_range(v6(0, 1), v6(0, 9));
  // Zero-padded to 40 bytes: 40 / 32 = 1 whole range; the 8 extra bytes are ignored.
  list.arrays[IP_RANGE_LIST_IPV6_RANGES].resize(40);
  const auto table = build_lists({list.view(1)});
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_ADDRESSES].count, 1u);
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV4_RANGES].count, 0u);
  EXPECT_EQ(table->groups[IP_RANGE_GROUP_IPV6_RANGES].count, 1u);
  EXPECT_EQ(lookup(table.get(), kNetAddrFamilyIPv4, v4(0x01020304)), 1u);
}

TEST_F(IPRangeTableTest, NoListsMakeAnEmptyTable) {
  IPRangeTable* table = nullptr;
  ASSERT_EQ(IPRangeTable_BuildFromLists(nullptr, 0, &table), STATUS_SUCCESS);
  const TablePtr held(table);
  EXPECT_EQ(table->non_empty, 0u);
  // A refused build leaves `table` as it was, still owned by `held`.
  EXPECT_EQ(IPRangeTable_BuildFromLists(nullptr, 1, &table), STATUS_INVALID_PARAMETER);
  const auto empty_lists = build_lists({ListBytes().view(1), ListBytes().view(2)});
  EXPECT_EQ(empty_lists->non_empty, 0u);
}

TEST_F(IPRangeTableTest, ListArraysComeFromTheRecordsReferences) {
  // A record of four references at 0, 8, 16 and 24 and its variable part after 36.
  static constexpr ULONG kRefs[] = {0, 8, 16, 24};
  static constexpr RecordLayout kLayout = {36, 32, 4, kRefs};
  std::vector<UCHAR> payload(36 + 12, 0);
  write_le32(&payload[32], 12);
  WriteBlobRef(&payload[0], {4, 0});    // one IPv4 address
  WriteBlobRef(&payload[8], {8, 4});    // one IPv4 range
  WriteBlobRef(&payload[16], {0, 12});  // none, ending the variable part
  WriteBlobRef(&payload[24], {0, 0});
  IPRangeListArrays list;
  // The four references are read 8 bytes apart from offset 0, and the tag is stored as given.
  ASSERT_TRUE(IPRangeListArrays_Read(payload.data(), payload.size(), &kLayout, 0, 77, &list));
  EXPECT_EQ(list.tag, 77u);
  EXPECT_EQ(list.arrays[IP_RANGE_LIST_IPV4_ADDRESSES].data, &payload[36]);
  EXPECT_EQ(list.arrays[IP_RANGE_LIST_IPV4_RANGES].length, 8u);
  // An empty array that ends where the variable part ends is accepted, its data pointing one past
  // the payload.
  EXPECT_EQ(list.arrays[IP_RANGE_LIST_IPV6_ADDRESSES].data, payload.data() + payload.size());
  WriteBlobRef(&payload[24], {1, 12});  // one byte past the variable part
  EXPECT_FALSE(IPRangeListArrays_Read(payload.data(), payload.size(), &kLayout, 0, 77, &list));
  // A failed read zeroes the whole list, so arrays read before the bad reference are cleared too.
  EXPECT_EQ(list.arrays[IP_RANGE_LIST_IPV4_RANGES].data, nullptr);
}

}  // namespace
