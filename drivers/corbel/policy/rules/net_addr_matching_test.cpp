// Address matching: each step of Matching_MatchNetAddr at its bounds, the range test on its own, and
// the unspecified-address variant of authentication rules.

#include "net_addr_matching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/sd87/net_addr.h"

namespace {

using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;

// These are the IP protocol numbers of TCP and UDP, as the protocol fields carry them.
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// One table row: `why` is printed when the row fails, and `matches` is the expected outcome.
struct MatchCase {
  std::string why;
  NetAddrCondition condition;
  NetAddr address;
  bool matches;
};

// Rows are grouped by the step of Matching_MatchNetAddr they reach. Most conditions take every
// port and protocol, so only the step under test can decide.
std::vector<MatchCase> match_cases() {
  // This ANY condition is limited to IPv4 and is used where an address without a family must be
  // refused.
  const auto v4_any = ConditionBuilder::any(kNetAddrFamilyIPv4);
  // The port rows come first because the port test runs first. The row whose address equals the
  // condition but whose port 3 lies outside 1 to 2 shows that an address match cannot make up for
  // a port miss.
  return {
      // Ports, tested first whatever the kind.
      {"port 0 within 0 to 80", ConditionBuilder::any().ports(0, 80), net_addr("10.0.0.1", 0), true},
      {"port 80 within 0 to 80", ConditionBuilder::any().ports(0, 80), net_addr("10.0.0.1", 80), true},
      {"port 81 beyond 0 to 80", ConditionBuilder::any().ports(0, 80), net_addr("10.0.0.1", 81), false},
      {"inverted range 80 to 0 holds no port", ConditionBuilder::any().ports(80, 0), net_addr("10.0.0.1", 80), false},
      {"inverted range 80 to 0, port 0", ConditionBuilder::any().ports(80, 0), net_addr("10.0.0.1", 0), false},
      {"0 to 0 holds every port", ConditionBuilder::any().ports(0, 0), net_addr("10.0.0.1", 65535), true},
      {"a single port", ConditionBuilder::any().ports(445, 445), net_addr("10.0.0.1", 445), true},
      {"a single port, its neighbour", ConditionBuilder::any().ports(445, 445), net_addr("10.0.0.1", 446), false},
      {"the port test comes before the family's", ConditionBuilder::exact("10.0.0.1").ports(1, 2),
       net_addr("10.0.0.1", 3), false},

      // Kind 3.
      {"any address of family 0 takes IPv4", ConditionBuilder::any(), net_addr("10.0.0.1"), true},
      {"any address of family 0 takes IPv6", ConditionBuilder::any(), net_addr("2001:db8::1"), true},
      {"any address of family 0 takes no family", ConditionBuilder::any(), net_addr(""), true},
      {"any IPv6 address refuses IPv4", ConditionBuilder::any(kNetAddrFamilyIPv6), net_addr("10.0.0.1"), false},
      {"any IPv6 address takes IPv6", ConditionBuilder::any(kNetAddrFamilyIPv6), net_addr("::1"), true},
      {"any IPv4 address refuses no family", v4_any, net_addr(""), false},

      // Kind 0.
      {"exact of family 0 takes an address without a family", ConditionBuilder::exact(""), net_addr(""), true},
      {"exact of family 0 refuses IPv4", ConditionBuilder::exact(""), net_addr("0.0.0.0"), false},
      {"exact of family 0 still tests the port", ConditionBuilder::exact("").ports(1, 1), net_addr("", 2), false},
      {"exact of family 0 still tests the protocol", ConditionBuilder::exact("").protocol(kTcp), net_addr("", 0, kUdp),
       false},
      {"exact IPv4, equal", ConditionBuilder::exact("192.168.1.1"), net_addr("192.168.1.1"), true},
      {"exact IPv4, other", ConditionBuilder::exact("192.168.1.1"), net_addr("192.168.1.2"), false},
      {"exact IPv4 refuses IPv6", ConditionBuilder::exact("0.0.0.1"), net_addr("::1"), false},
      {"exact IPv6, equal", ConditionBuilder::exact("2001:db8::7"), net_addr("2001:db8::7"), true},
      {"exact IPv6, last byte differs", ConditionBuilder::exact("2001:db8::7"), net_addr("2001:db8::8"), false},
      {"exact of an unknown family", ConditionBuilder::exact("10.0.0.1").family(5),
       [] {
         // Both sides get family 5, so the equal-family test passes and the row reaches
         // exact_passes, whose default case refuses a family it does not know even when the bytes
         // are equal.
         NetAddr address = net_addr("10.0.0.1");
         address.family = 5;
         return address;
       }(),
       false},

      // Kind 1.
      {"IPv4 /24 inside", ConditionBuilder::masked("10.1.2.0", "255.255.255.0"), net_addr("10.1.2.200"), true},
      {"IPv4 /24 outside", ConditionBuilder::masked("10.1.2.0", "255.255.255.0"), net_addr("10.1.3.1"), false},
      {"IPv4 mask 0 takes every IPv4 address", ConditionBuilder::masked("1.2.3.4", "0.0.0.0"), net_addr("200.1.1.1"),
       true},
      {"IPv6 /32 inside", ConditionBuilder::masked("2001:db8::", "ffff:ffff::"), net_addr("2001:db8:5::9"), true},
      {"IPv6 /32 outside", ConditionBuilder::masked("2001:db8::", "ffff:ffff::"), net_addr("2001:db9::"), false},
      {"IPv6 mask over the low half", ConditionBuilder::masked("::1:0", "::ffff:ffff:ffff:0"), net_addr("::1:5"), true},
      {"IPv6 mask over the low half, other", ConditionBuilder::masked("::1:0", "::ffff:ffff:ffff:0"), net_addr("::2:5"),
       false},
      {"masked of family 0", ConditionBuilder::masked("10.0.0.0", "255.0.0.0").family(0), net_addr(""), false},

      // Kind 2.
      {"IPv4 range, inside", ConditionBuilder::range("10.0.0.0", "10.0.0.255"), net_addr("10.0.0.7"), true},
      {"IPv4 range, one past", ConditionBuilder::range("10.0.0.0", "10.0.0.255"), net_addr("10.0.1.0"), false},
      {"IPv4 range, lower bound", ConditionBuilder::range("10.0.0.0", "10.0.0.255"), net_addr("10.0.0.0"), true},
      {"IPv4 range compares numbers, not bytes", ConditionBuilder::range("9.255.255.255", "10.0.0.1"),
       net_addr("10.0.0.0"), true},
      {"IPv4 range inverted", ConditionBuilder::range("10.0.0.255", "10.0.0.0"), net_addr("10.0.0.7"), false},
      {"IPv6 range, equal high halves, low half inside", ConditionBuilder::range("2001:db8::10", "2001:db8::20"),
       net_addr("2001:db8::15"), true},
      {"IPv6 range, equal high halves, low half above", ConditionBuilder::range("2001:db8::10", "2001:db8::20"),
       net_addr("2001:db8::21"), false},
      {"IPv6 range, equal high halves, low half below", ConditionBuilder::range("2001:db8::10", "2001:db8::20"),
       net_addr("2001:db8::f"), false},
      {"IPv6 range across high halves, low half beyond the upper's",
       ConditionBuilder::range("2001:db8::ffff", "2001:db9::1"), net_addr("2001:db8:0:1::"), true},
      {"IPv6 range, high half above", ConditionBuilder::range("2001:db8::", "2001:db8::ffff"), net_addr("2001:db9::"),
       false},
      {"IPv6 range inverted", ConditionBuilder::range("2001:db8::20", "2001:db8::10"), net_addr("2001:db8::15"), false},
      {"IPv6 range refuses IPv4", ConditionBuilder::range("::", "ffff::"), net_addr("10.0.0.1"), false},

      {"an unknown kind", ConditionBuilder::any().kind(4), net_addr("10.0.0.1"), false},

      // Protocol, tested last.
      {"TCP refuses UDP", ConditionBuilder::any().protocol(kTcp), net_addr("10.0.0.1", 0, kUdp), false},
      {"TCP takes TCP", ConditionBuilder::any().protocol(kTcp), net_addr("10.0.0.1", 0, kTcp), true},
      {"protocol 0 takes TCP", ConditionBuilder::any(), net_addr("10.0.0.1", 0, kTcp), true},
      {"protocol 0 takes UDP", ConditionBuilder::any(), net_addr("10.0.0.1", 0, kUdp), true},
  };
}

// Each row is checked on its own, and the row's text names the failing case.
TEST(NetAddrMatchingTest, MatchNetAddrFollowsEachStep) {
  for (const MatchCase& c : match_cases()) {
    // The function returns a UCHAR, so the expectation is the integer 1 or 0 rather than a bool.
    EXPECT_EQ(Matching_MatchNetAddr(&c.condition, &c.address), c.matches ? 1 : 0) << c.why;
  }
}

// The same bytes are tried under three families. The bounds are read by the `family` argument
// alone, and the address's own IPv4 family plays no part.
TEST(NetAddrMatchingTest, TheRangeTestReadsTheBoundsAsTheFamilyItIsGiven) {
  const NetAddr lower = net_addr("10.0.0.0");
  const NetAddr upper = net_addr("10.0.0.255");
  const NetAddr beyond = net_addr("10.0.1.0");
  // Read as IPv4 numbers, 0x0A000100 lies above the upper bound 0x0A0000FF, so the address falls
  // outside.
  EXPECT_FALSE(Matching_MatchNetAddrRange(&beyond, lower.address, upper.address, kNetAddrFamilyIPv4));
  // The same bytes as 128-bit big-endian numbers: 00 01 00 0a... lies between 00 00 00 0a... and
  // ff 00 00 0a...
  EXPECT_TRUE(Matching_MatchNetAddrRange(&beyond, lower.address, upper.address, kNetAddrFamilyIPv6));
  // An unset family is neither IPv4 nor IPv6, so the range fails whatever the bytes hold.
  EXPECT_FALSE(Matching_MatchNetAddrRange(&beyond, lower.address, upper.address, kNetAddrFamilyUnset));
}

// Matching_MatchNetAddrOrUnspecified drops the address test for addresses that are all zero or
// have no family, but it keeps the port and protocol tests.
TEST(NetAddrMatchingTest, AnUnspecifiedAddressIsTestedForPortAndProtocolOnly) {
  // Two exact IPv4 conditions that differ only in their single port, 445 and 139.
  const auto smb = ConditionBuilder::exact("192.168.1.1").ports(445, 445);
  const auto netbios = ConditionBuilder::exact("192.168.1.1").ports(139, 139);
  // The rows that expect true for an all-zero or family-less address would fail
  // Matching_MatchNetAddr, whose address test refuses them. Here only ports and protocol decide.
  const MatchCase cases[] = {
      {"0.0.0.0 on the condition's port", smb, net_addr("0.0.0.0", 445), true},
      {"0.0.0.0 on another port", netbios, net_addr("0.0.0.0", 445), false},
      {":: on the condition's port", smb, net_addr("::", 445), true},
      {"no family on the condition's port", smb, net_addr("", 445), true},
      {"0.0.0.0 with another protocol", ConditionBuilder::exact("192.168.1.1").protocol(kTcp),
       net_addr("0.0.0.0", 445, kUdp), false},
      {"0.0.0.0 against an IPv6 condition", ConditionBuilder::exact("2001:db8::1"), net_addr("0.0.0.0"), true},
      {"a specified address is matched as usual", smb, net_addr("192.168.1.2", 445), false},
      {"a specified address that matches", smb, net_addr("192.168.1.1", 445), true},
  };
  for (const MatchCase& c : cases) {
    // EXPECT_EQ compares the BOOLEAN result with the bool as integers, so TRUE must be exactly 1.
    EXPECT_EQ(Matching_MatchNetAddrOrUnspecified(&c.condition, &c.address), c.matches) << c.why;
  }
}

}  // namespace
