/*
 * Tests the checker and readers of local-address lists on lists made by the record builder. Sound
 * lists of many shapes must pass, and the size computed from their header must equal their byte
 * count. Each builder fault, applied to three layouts, must give the one verdict for what it
 * breaks, and truncation and the 64-bit size sum are tried directly. The reader tests walk a list
 * in index order, checking the address each attribute list stands for, broadcast lookups and what
 * a total of 0 hides. A last test keeps the fuzz seeds equal to the builder's samples.
 */
#include "local_address_list/list_check.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "local_address_list/list_reader.h"
#include "records/local_addresses.h"
#include "testing/records/faults.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using association_records::AttributeListBuilder;
using association_records::Bytes;
using association_records::ipv6_address;
using association_records::LocalAddressesBuilder;
using association_testing::all_local_addresses_faults;
using association_testing::LocalAddressesFault;

// Checks exactly the built bytes, so a list claiming more data than it carries comes out
// truncated.
LocalAddrListVerdict check(const Bytes& list) { return LocalAddrList_Check(list.data(), list.size()); }

// 192.168.10.5 with its broadcast address, 2001:db8::5, 10.0.0.2.
LocalAddressesBuilder both_families() {
  return LocalAddressesBuilder().ipv4(0xC0A80A05, 0xC0A80AFF).ipv6(ipv6_address(0, 5)).ipv4(0x0A000002);
}

TEST(LocalAddressListCheck, SoundListsOfEveryShapePass) {
  Bytes header_without_data(sizeof(AddressAttributeList));
  // The capacity stays 0, so the list's size is its header alone and no index or attribute list is
  // read.
  write_le32(header_without_data.data(), 1);  // a total, but no index and no data
  struct Case {
    const char* what;
    Bytes list;
  };
  const Case cases[] = {
      {"no addresses: data size 0", LocalAddressesBuilder().build()},
      {"a total without data or count", header_without_data},
      {"both families, a broadcast address", both_families().build()},
      {"attribute lists at odd offsets, the index after them", both_families().gap(3).index_last().build()},
      {"a total of 0 holds nothing, whatever its count says", both_families().zero_total().build()},
      {"entries of other types, the address last, an attribute list without an address",
       LocalAddressesBuilder()
           .attributes(AttributeListBuilder().port(80).entry(0x999, {1, 2, 3}).ipv4(1).gap(1).index_last().build())
           .attributes(AttributeListBuilder().protocol(6).build())
           .build()},
      {"an attribute list of its header alone",
       LocalAddressesBuilder().attributes(AttributeListBuilder().build()).build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.list), LOCAL_ADDR_LIST_SOUND);
    // The builder and LocalAddrList_Size must agree: each sound list's computed size equals its
    // byte count.
    EXPECT_EQ(LocalAddrList_Size(c.list.data()), c.list.size());
  }
}

TEST(LocalAddressListCheck, EachFaultOfTheBuilderIsRefusedForWhatItBreaks) {
  struct Case {
    LocalAddressesFault fault;
    LocalAddrListVerdict verdict;
  };
  const Case cases[] = {
      {LocalAddressesFault::IndexBeyondEnd, LOCAL_ADDR_LIST_INDEX_OUTSIDE},
      {LocalAddressesFault::IndexCountWraps, LOCAL_ADDR_LIST_INDEX_OUTSIDE},
      {LocalAddressesFault::ListBeyondEnd, LOCAL_ADDR_LIST_ENTRY_OUTSIDE},
      {LocalAddressesFault::ListOffsetWraps, LOCAL_ADDR_LIST_ENTRY_OUTSIDE},
      {LocalAddressesFault::ListShorterThanHeader, LOCAL_ADDR_LIST_ENTRY_TOO_SHORT},
      {LocalAddressesFault::AttrIndexBeyondEnd, LOCAL_ADDR_LIST_ATTR_INDEX_OUTSIDE},
      {LocalAddressesFault::AttrIndexCountWraps, LOCAL_ADDR_LIST_ATTR_INDEX_OUTSIDE},
      {LocalAddressesFault::AttrEntryBeyondEnd, LOCAL_ADDR_LIST_ATTR_ENTRY_OUTSIDE},
      {LocalAddressesFault::AttrEntryShorterThanType, LOCAL_ADDR_LIST_ATTR_ENTRY_TOO_SHORT},
      {LocalAddressesFault::AddressOfAnotherLength, LOCAL_ADDR_LIST_ATTR_ENTRY_WRONG_SIZE},
  };
  // Keeps the table in step with the builder's faults, so a fault added without a case fails here
  // instead of going untried.
  ASSERT_EQ(std::size(cases), all_local_addresses_faults().size()) << "every fault has its case";
  // An IPv6 attribute list first shifts the later offsets, so the faults are also tried where the
  // first attribute list is not IPv4.
  const LocalAddressesBuilder ipv6_first = LocalAddressesBuilder().ipv6(ipv6_address(0, 9)).ipv4(7);
  for (const Case& c : cases) {
    // Each fault is tried on three layouts: the index first, the index after a one-byte gap, and
    // IPv6 first. The verdict must not depend on the layout.
    for (const LocalAddressesBuilder& builder : {both_families(), both_families().gap(1).index_last(), ipv6_first}) {
      SCOPED_TRACE(static_cast<int>(c.fault));
      const LocalAddrListVerdict verdict = check(association_testing::broken(builder, c.fault));
      EXPECT_EQ(verdict, c.verdict) << LocalAddrList_VerdictText(verdict);
    }
  }
}

// An attribute list is judged within the bytes the index gives it: one whose entry runs into the
// next attribute list, though inside the data, is outside.
TEST(LocalAddressListCheck, AnEntryReachingIntoTheNextAttributeListIsOutside) {
  Bytes list = LocalAddressesBuilder().ipv4(1).ipv4(2).build();
  // Where the first attribute list starts: after the list's header and its two-entry index.
  const size_t first = sizeof(AddressAttributeList) + 2 * sizeof(AddrAttrIndexEntry);
  // Past that attribute list's header sits its first index entry; this points at that entry's
  // length field.
  const size_t first_entry_length = first + sizeof(AddressAttributeList) + offsetof(AddrAttrIndexEntry, length);
  // Adding 4 keeps the entry inside the list's data but carries it past its own attribute list,
  // into the second one.
  write_le32(list.data() + first_entry_length, read_le32(list.data() + first_entry_length) + 4);
  EXPECT_EQ(check(list), LOCAL_ADDR_LIST_ATTR_ENTRY_OUTSIDE);
}

TEST(LocalAddressListCheck, FewerBytesThanTheHeaderAndItsDataAreTruncated) {
  const Bytes list = both_families().build();
  // One byte short of the full size is enough to be refused.
  EXPECT_EQ(LocalAddrList_Check(list.data(), list.size() - 1), LOCAL_ADDR_LIST_TRUNCATED);
  // Fewer bytes than the header are refused before the capacity field is read.
  EXPECT_EQ(LocalAddrList_Check(list.data(), sizeof(AddressAttributeList) - 1), LOCAL_ADDR_LIST_TRUNCATED);
  // A null buffer is refused whatever size is claimed.
  EXPECT_EQ(LocalAddrList_Check(nullptr, 4096), LOCAL_ADDR_LIST_TRUNCATED);
  // A data size near 2^32 is summed whole: in 32 bits the list's size would wrap to 15 bytes.
  Bytes wrapping(sizeof(AddressAttributeList));
  write_le32(wrapping.data() + offsetof(AddressAttributeList, capacity), 0xFFFFFFFF);
  EXPECT_EQ(LocalAddrList_Size(wrapping.data()), 0x10000000FULL);
  // Only the 16 header bytes exist against a size of 0x10000000F, so the list is truncated.
  EXPECT_EQ(check(wrapping), LOCAL_ADDR_LIST_TRUNCATED);
}

// ---- Readers

std::vector<ULONG> ipv4_addresses(const Bytes& list) {
  std::vector<ULONG> seen;
  for (ULONG64 n = 0; n < LocalAddrList_Count(list.data()); ++n) {
    const LocalAddress address = LocalAddrAttr_Address(LocalAddrList_Attributes(list.data(), n));
    // An attribute list that stands for no IPv4 address records 0, so the positions stay aligned
    // with the index.
    seen.push_back(address.family == kNetAddrFamilyIPv4 ? read_le32(address.value) : 0);
  }
  return seen;
}

TEST(LocalAddressListReader, AttributeListsComeInIndexOrderWithTheAddressTheyStandFor) {
  const Bytes list =
      LocalAddressesBuilder()
          .ipv4(0xC0A80A05, 0xC0A80AFF)
          .ipv6(ipv6_address(0, 5))
          .attributes(AttributeListBuilder().ipv6(ipv6_address(0, 6)).port(1).ipv4(0x0A000002).ipv4(9).build())
          .attributes(AttributeListBuilder().protocol(6).build())
          .gap(1)
          .index_last()
          .build();
  ASSERT_EQ(check(list), LOCAL_ADDR_LIST_SOUND);
  // Four attribute lists: one each from ipv4() and ipv6(), and two passed whole. gap() and
  // index_last() change only the layout.
  ASSERT_EQ(LocalAddrList_Count(list.data()), 4u);
  // In the third list the IPv6 entry comes first, yet the list stands for its first IPv4 entry,
  // 0x0A000002, not for 9.
  EXPECT_EQ(ipv4_addresses(list), (std::vector<ULONG>{0xC0A80A05, 0, 0x0A000002, 0}))
      << "an IPv4 address stands for its list before an IPv6 one, the first before the next";

  const LocalAddress ipv6 = LocalAddrAttr_Address(LocalAddrList_Attributes(list.data(), 1));
  ASSERT_EQ(ipv6.family, kNetAddrFamilyIPv6);
  const auto expected = ipv6_address(0, 5);
  EXPECT_EQ(memcmp(ipv6.value, expected.data(), 16), 0);
  // The fourth list holds only a protocol entry, so it stands for no address.
  EXPECT_EQ(LocalAddrAttr_Address(LocalAddrList_Attributes(list.data(), 3)).family, kNetAddrFamilyUnset);

  const UCHAR* broadcast = LocalAddrAttr_FirstValue(LocalAddrList_Attributes(list.data(), 0), kAddrAttrIPv4Broadcast);
  ASSERT_NE(broadcast, nullptr);
  EXPECT_EQ(read_le32(broadcast), 0xC0A80AFFu);
  // The third list has IPv4 address entries but no broadcast entry.
  EXPECT_EQ(LocalAddrAttr_FirstValue(LocalAddrList_Attributes(list.data(), 2), kAddrAttrIPv4Broadcast), nullptr);
}

TEST(LocalAddressListReader, ATotalOf0HoldsNothing) {
  // The list keeps its count and attribute lists, yet the reader counts none.
  EXPECT_EQ(LocalAddrList_Count(both_families().zero_total().build().data()), 0u);
  Bytes attributes = AttributeListBuilder().ipv4(1).build();
  ASSERT_NE(LocalAddrAttr_FirstValue(attributes.data(), kAddrAttrIPv4Address), nullptr);
  // Zeroing the total hides the IPv4 entry that FirstValue found just above.
  write_le32(attributes.data() + offsetof(AddressAttributeList, total), 0);
  EXPECT_EQ(LocalAddrAttr_Address(attributes.data()).family, kNetAddrFamilyUnset);
}

// The fuzz target's seeds are the builder's samples. With NP_UPDATE_LOCAL_ADDRESS_SEEDS=1 in the
// environment the test writes them instead.
TEST(LocalAddressListSamples, TheFuzzSeedsAreTheSampleLists) {
  testing_support::expect_seeds_are_samples(LOCAL_ADDRESS_LIST_SEED_DIR, ".list", "NP_UPDATE_LOCAL_ADDRESS_SEEDS",
                                            association_testing::sample_local_addresses());
}

}  // namespace
