// The ordering of endpoint entries and the search of a sorted snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "endpoints/nsi_snapshot.h"
#include "endpoints_test_support.h"

namespace {

using endpoints_testing::in_memory_order;
using endpoints_testing::nsi_v4_entry;
using endpoints_testing::nsi_v6_entry;

// The zero IPv6 address is the wildcard; the two others differ only in their last byte (1 and 2),
// so they neither match each other nor the zero one by rule.
constexpr std::array<UCHAR, 16> kZeroV6 = {};
constexpr std::array<UCHAR, 16> kDocV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<UCHAR, 16> kDocV6Other = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// One pair of entries and the expected sign; `name` becomes the test's suffix through the lambda
// of the instantiation.
struct CompareCase {
  const char* name;
  NsiEndpointEntry a;
  NsiEndpointEntry b;
  int expected;  // the sign of CompareNsiEndpointEntry(a, b)
};

// CompareNsiEndpointEntry returns a byte difference, such as 8 - 12 = -4 for OtherProcess, so only
// its sign is compared.
int sign(int value) { return (value > 0) - (value < 0); }

class NsiEndpointCompareTest : public ::testing::TestWithParam<CompareCase> {};

// Both argument orders are checked: the wildcard rule tests whichever entry has the smaller byte
// at the first difference, so AnyAddressMatchesOne gives 0 either way, its zero at byte 12 being
// below 192.
TEST_P(NsiEndpointCompareTest, OrdersLikeMemoryWithZeroAddressesAsWildcards) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(sign(CompareNsiEndpointEntry(&c.a, &c.b)), c.expected);
  EXPECT_EQ(sign(CompareNsiEndpointEntry(&c.b, &c.a)), -c.expected) << "the order is symmetric";
}

// OtherProcess, OtherPort, OtherProtocol and OtherFamily differ before byte 12, so a zero address
// never makes them equal.
INSTANTIATE_TEST_SUITE_P(
    Entries, NsiEndpointCompareTest,
    ::testing::Values(
        CompareCase{"Same", nsi_v4_entry(8, 17, {192, 168, 1, 5}, 53), nsi_v4_entry(8, 17, {192, 168, 1, 5}, 53), 0},
        // A socket bound to every address of the port is the same endpoint as one address of it.
        CompareCase{"AnyAddressMatchesOne", nsi_v4_entry(8, 17, {0, 0, 0, 0}, 53),
                    nsi_v4_entry(8, 17, {192, 168, 1, 5}, 53), 0},
        CompareCase{"OtherAddress", nsi_v4_entry(8, 17, {192, 168, 1, 5}, 53),
                    nsi_v4_entry(8, 17, {192, 168, 1, 6}, 53), -1},
        CompareCase{"OtherProcess", nsi_v4_entry(8, 17, {0, 0, 0, 0}, 53), nsi_v4_entry(12, 17, {192, 168, 1, 5}, 53),
                    -1},
        CompareCase{"OtherPort", nsi_v4_entry(8, 17, {0, 0, 0, 0}, 53), nsi_v4_entry(8, 17, {192, 168, 1, 5}, 54), -1},
        CompareCase{"OtherProtocol", nsi_v4_entry(8, 6, {0, 0, 0, 0}, 53), nsi_v4_entry(8, 17, {192, 168, 1, 5}, 53),
                    -1},
        CompareCase{"OtherFamily", nsi_v4_entry(8, 17, {0, 0, 0, 0}, 53), nsi_v6_entry(8, 17, kZeroV6, 53), -1},
        CompareCase{"AnyIPv6AddressMatchesOne", nsi_v6_entry(8, 6, kZeroV6, 443), nsi_v6_entry(8, 6, kDocV6, 443), 0},
        CompareCase{"OtherIPv6Address", nsi_v6_entry(8, 6, kDocV6, 443), nsi_v6_entry(8, 6, kDocV6Other, 443), -1}),
    [](const ::testing::TestParamInfo<CompareCase>& param_info) { return std::string(param_info.param.name); });

TEST(NsiEndpointSearchTest, FindsExactAndWildcardEntriesOfASortedSnapshot) {
  std::vector<NsiEndpointEntry> entries = {
      nsi_v4_entry(8, 17, {0, 0, 0, 0}, 53),        nsi_v4_entry(8, 6, {10, 0, 0, 5}, 80),
      nsi_v4_entry(12, 6, {10, 0, 0, 5}, 443),      nsi_v6_entry(8, 6, kDocV6, 443),
      nsi_v4_entry(8, 6, {192, 168, 1, 5}, 49152),
  };
  // FindNsiEndpointEntry bisects, so the array must be in the same memory order the snapshots
  // keep.
  std::sort(entries.begin(), entries.end(), in_memory_order);
  for (const NsiEndpointEntry& entry : entries) {
    // Pointer equality: each key must find its own element, not just an equal one.
    EXPECT_EQ(FindNsiEndpointEntry(entries.data(), entries.size(), &entry), &entry);
  }
  // An address of the port the wildcard socket holds, and the wildcard key of an address entry.
  const NsiEndpointEntry one_address = nsi_v4_entry(8, 17, {192, 168, 1, 5}, 53);
  const NsiEndpointEntry any_address = nsi_v4_entry(8, 6, {0, 0, 0, 0}, 80);
  EXPECT_NE(FindNsiEndpointEntry(entries.data(), entries.size(), &one_address), nullptr);
  EXPECT_NE(FindNsiEndpointEntry(entries.data(), entries.size(), &any_address), nullptr);

  const NsiEndpointEntry other_process = nsi_v4_entry(9, 6, {10, 0, 0, 5}, 80);
  const NsiEndpointEntry other_port = nsi_v4_entry(12, 6, {10, 0, 0, 5}, 444);
  EXPECT_EQ(FindNsiEndpointEntry(entries.data(), entries.size(), &other_process), nullptr);
  EXPECT_EQ(FindNsiEndpointEntry(entries.data(), entries.size(), &other_port), nullptr);
  // With a count of 0 the bisection never runs and nothing is found.
  EXPECT_EQ(FindNsiEndpointEntry(entries.data(), 0, &other_port), nullptr);
}

}  // namespace
