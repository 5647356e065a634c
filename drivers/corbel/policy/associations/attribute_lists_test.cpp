// Address attribute lists: the bytes a NetAddr becomes, their bucket, and the comparison rules the
// look-ups apply.
#include "attribute_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "associations_test_support.h"
#include "common/bytes.h"

namespace associations_testing {
namespace {

using association_records::AttributeListBuilder;

// The header and the body bytes a conversion wrote, or an empty vector when it refused; `capacity`
// lets a test shrink the room the header claims.
std::vector<uint8_t> converted(const NetAddr& address, uint32_t capacity = kAddrAttrListBufferCapacity) {
  AddrAttrListBuffer buffer;
  buffer.header.capacity = capacity;
  if (!AddrAttrList_FromNetAddr(&address, &buffer.header)) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&buffer);
  return {bytes, bytes + sizeof(AddressAttributeList) + buffer.header.total};
}

// Reads the vector's bytes as a list, so the vector must outlive the call that uses it, as the
// temporaries of one full expression do.
const AddressAttributeList* as_list(const Bytes& bytes) {
  return reinterpret_cast<const AddressAttributeList*>(bytes.data());
}

TEST(AddrAttrListTest, AnIPv4AddressBecomesItsAddressProtocolAndPortEntries) {
  // The index entries hold body offsets 24, 32 and 37 and lengths 8, 5 and 6, each length counting
  // the 4-byte type.
  const std::vector<uint8_t> expected = {
      43, 0, 0, 0,  0, 0, 0, 0,  3, 0, 0, 0,  129, 0, 0, 0,  // total 24 + 8 + 5 + 6, index at 0, 3 entries
      24, 0, 0, 0,  8, 0, 0, 0,                              // the address entry
      32, 0, 0, 0,  5, 0, 0, 0,                              // the protocol entry
      37, 0, 0, 0,  6, 0, 0, 0,                              // the port entry
      0x02, 0x02, 0, 0,  1, 0, 0, 10,                        // 0x202, 10.0.0.1 in host order
      0x01, 0x03, 0, 0,  6,                                  // 0x301, TCP
      0x02, 0x03, 0, 0,  80, 0,                              // 0x302, port 80
  };
  EXPECT_EQ(converted(ipv4(kHostB, 80, kTcp)), expected);
}

TEST(AddrAttrListTest, AnIPv6AddressTakesTheLongerEntryAndOtherFamiliesNone) {
  const std::vector<uint8_t> list = converted(ipv6(1, 500, 17));
  // A 16-byte header and a 24-byte index, then entries of 4 + 16, 4 + 1 and 4 + 2 bytes: 71 bytes
  // in all.
  ASSERT_EQ(list.size(), 16u + 24 + 20 + 5 + 6);
  // Offset 20 is the first index entry's length field; 40, right after the index, is the first
  // entry's type, and its 16 value bytes run from 44 to 60.
  EXPECT_EQ(read_le32(list.data() + 16 + 4), 20u) << "the address entry's length";
  EXPECT_EQ(read_le32(list.data() + 40), kAddrAttrIPv6Address);
  const NetAddr address = ipv6(1);
  EXPECT_EQ(Bytes(list.begin() + 44, list.begin() + 60), Bytes(address.address, address.address + 16));

  NetAddr unset = ipv4(kHostB);
  unset.family = kNetAddrFamilyUnset;
  EXPECT_TRUE(converted(unset).empty());
  // The capacity counts the body only, so 55 bytes fit exactly and 54 are refused.
  EXPECT_TRUE(converted(ipv6(1), 24 + 20 + 5 + 6 - 1).empty()) << "one byte short of the capacity";
  EXPECT_FALSE(converted(ipv6(1), 24 + 20 + 5 + 6).empty());
}

// The fold rotates before each whole word and adds the remaining bytes one by one: IPv4 lists have
// one word, IPv6 lists four, so only they show the rotation.
TEST(AddrAttrListTest, TheHashFoldsTheValuesIntoTenBits) {
  // 0x0A000001 + 6 + 0x50 + 0, folded: (0x0A00 + 0x0A000057) & 0x3FF.
  EXPECT_EQ(AddrAttrList_Hash(as_list(converted(ipv4(kHostB, 80, kTcp)))), 0x257u);
  // Words 0x120, 0, 0, 0x01000000 give 0x01024000; + 17 + 0xF4 + 0x01 = 0x01024106, folded 0x208.
  EXPECT_EQ(AddrAttrList_Hash(as_list(converted(ipv6(1, 500, 17)))), 0x208u);
  // The layout does not count, only the values in index order.
  EXPECT_EQ(AddrAttrList_Hash(as_list(AttributeListBuilder().ipv4(kHostB).protocol(kTcp).port(80).gap(5).index_last()
                                          .build())),
            0x257u);
}

TEST(AddrAttrListTest, ListsMatchByCountTypesLengthsAndTheValuesTheRuleCompares) {
  const ULONG ipv4_type[] = {kAddrAttrIPv4Address};
  const ULONG port_type[] = {kAddrAttrPort};
  const Bytes own = converted(ipv4(kHostB, 80, kTcp));
  // With the IPv4 type in `compared`, only the address value is checked; with it in `value_free`,
  // every value but the address is checked; the port in both lists leaves its value unchecked,
  // since value_free wins.
  struct Case {
    const char* what;
    Bytes query;
    AddrAttrValueRule rule;
    bool matches;
  };
  // Count, types and lengths are always compared, so another family, another order, a missing
  // entry or a 5-byte port entry fail whatever the rule says.
  const Case cases[] = {
      {"the same list", converted(ipv4(kHostB, 80, kTcp)), {}, true},
      {"the same entries laid out otherwise",
       AttributeListBuilder().ipv4(kHostB).protocol(kTcp).port(80).gap(1).index_last().build(), {}, true},
      {"another port", converted(ipv4(kHostB, 81, kTcp)), {}, false},
      {"another port, only addresses compared", converted(ipv4(kHostB, 81, 17)), {ipv4_type, {}}, true},
      {"another address, only addresses compared", converted(ipv4(kHostA, 80, kTcp)), {ipv4_type, {}}, false},
      {"another address, its value free", converted(ipv4(0, 80, kTcp)), {{}, ipv4_type}, true},
      {"another port, the address's value free", converted(ipv4(0, 81, kTcp)), {{}, ipv4_type}, false},
      {"another port, its value free", converted(ipv4(kHostB, 81, kTcp)), {port_type, port_type}, true},
      {"another family", converted(ipv6(1, 80, kTcp)), {ipv4_type, {}}, false},
      {"the entries in another order", AttributeListBuilder().protocol(kTcp).ipv4(kHostB).port(80).build(), {}, false},
      {"one entry fewer", AttributeListBuilder().ipv4(kHostB).protocol(kTcp).build(), {}, false},
      {"a port entry of another length", AttributeListBuilder().ipv4(kHostB).protocol(kTcp).entry(0x302, {80}).build(),
       {ipv4_type, {}}, false},
  };
  for (const Case& c : cases) {
    // Names the failing case in the assertion output.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AddrAttrList_Match(as_list(own), as_list(c.query), c.rule), c.matches);
  }
  // Either list being null gives false before any entry is read.
  EXPECT_FALSE(AddrAttrList_Match(nullptr, as_list(own), {})) << "a missing list matches nothing";
}

TEST(AddrAttrListTest, OnlyTheFirstIPv4EntryTellsAnUnspecifiedAddress) {
  EXPECT_TRUE(AddrAttrList_HasUnspecifiedIPv4(as_list(converted(ipv4(0, 80)))));
  EXPECT_FALSE(AddrAttrList_HasUnspecifiedIPv4(as_list(converted(ipv4(kHostA, 80)))));
  // An IPv6 list, even one that is all zero, has no IPv4 entry and so gives false.
  EXPECT_FALSE(AddrAttrList_HasUnspecifiedIPv4(as_list(converted(ipv6(0)))));
  EXPECT_FALSE(AddrAttrList_HasUnspecifiedIPv4(as_list(AttributeListBuilder().ipv4(kHostA).ipv4(0).build())));
  EXPECT_TRUE(AddrAttrList_HasUnspecifiedIPv4(as_list(AttributeListBuilder().port(1).ipv4(0).build())));
}

}  // namespace
}  // namespace associations_testing
