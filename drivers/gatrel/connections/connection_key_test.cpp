/*
 * Checks ConnListBucketKey against fixed keys for IPv4, IPv6 and several protocols. It also checks
 * ConnectionMatchesInfo by changing one thing at a time in a copy of the object's description. The
 * match compares the port, protocol byte, family and the family's address bytes of both ends. It
 * compares the direction or the TCP flag only when the key's flags ask for them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "connections/connection_lists_test_support.h"

namespace {

using conn_lists_testing::connection_info;
using conn_lists_testing::ipv4;
using conn_lists_testing::ipv6;
using conn_lists_testing::kTcp;
using conn_lists_testing::kUdp;

// IP protocol numbers, beside the TCP and UDP ones of the support header.
constexpr UCHAR kIcmp = 1;
constexpr UCHAR kGre = 47;

constexpr UCHAR kV6Remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0x00, 0x01};
// The same address with another first word.
constexpr UCHAR kV6RemoteOtherPrefix[16] = {0x20, 0x01, 0x0d, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0x00, 0x01};
constexpr UCHAR kV6Local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};

// A description, the bucket key it must give, and the reason, which SCOPED_TRACE prints on a
// failure.
struct KeyCase {
  const char* why;
  ConnectionInfo info;
  ULONG key;
};

// Cases that differ only in the local address, the high half of an IPv4 address or an IPv6 prefix
// expect the same key as their partner case.
TEST(ConnListBucketKeyTest, SpreadsTheAddressPairOverTheBucketsAndMarksTheProtocol) {
  const KeyCase cases[] = {
      {"TCP to 10.0.0.1:80 from port 50000", connection_info(ipv4(0, 0, 0, 0, 50000), ipv4(10, 0, 0, 1, 80)), 900},
      {"UDP to port 53 sets bit 0", connection_info(ipv4(0, 0, 0, 0, 50000, kUdp), ipv4(10, 0, 0, 1, 53, kUdp)), 847},
      {"the local address does not count",
       connection_info(ipv4(192, 0, 2, 9, 50000), ipv4(10, 0, 0, 1, 80)), 900},
      {"only the low half of the IPv4 word counts",
       connection_info(ipv4(0, 0, 0, 0, 50000), ipv4(203, 0, 0, 1, 80)), 900},
      {"IPv6 takes the last word", connection_info(ipv6(kV6Local, 50000), ipv6(kV6Remote, 443)), 670},
      {"an IPv6 prefix does not count", connection_info(ipv6(kV6Local, 50000), ipv6(kV6RemoteOtherPrefix, 443)), 670},
      {"TCP without ports", connection_info(ipv4(0, 0, 0, 0, 0), ipv4(10, 0, 0, 1, 0)), 2},
      {"ICMP ORs 1", connection_info(ipv4(0, 0, 0, 0, 0, kIcmp), ipv4(10, 0, 0, 1, 0, kIcmp)), 3},
      {"GRE ORs 47 over the spread bits", connection_info(ipv4(0, 0, 0, 0, 0, kGre), ipv4(10, 0, 0, 1, 0, kGre)), 47},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ConnListBucketKey(&c.info), c.key);
  }
}

// The object's description against keys that differ from it in one thing.
struct MatchCase {
  const char* why;
  std::function<void(ConnectionInfo&)> change_key;
  bool matches;
};

class ConnectionMatchesInfoTest : public ::testing::Test {
 protected:
  // Builds an object whose info is object_info and a key copied from it, so the key differs only
  // by what change_key alters.
  static bool matches(const ConnectionInfo& object_info, const std::function<void(ConnectionInfo&)>& change_key) {
    // make_unique value-initializes the object, so its fields other than info start at zero.
    auto object = std::make_unique<ConnObj>();
    object->info = object_info;
    ConnectionInfo key = object_info;
    change_key(key);
    return ConnectionMatchesInfo(object.get(), &key) != FALSE;
  }
};

TEST_F(ConnectionMatchesInfoTest, ComparesBothEndsAndTheDirectionAndTcpOnlyWhenTheKeySaysSo) {
  // Only the object's fields are set here; every case changes the key instead.
  const ConnectionInfo object = connection_info(ipv4(192, 0, 2, 10, 50000), ipv4(198, 51, 100, 7, 443), 1);
  // For IPv4 only four address bytes count, and the top-level protocol field is never compared, so
  // changes to either still match.
  const MatchCase cases[] = {
      {"the same pair", [](ConnectionInfo&) {}, true},
      {"remote port", [](ConnectionInfo& k) { k.remote.port = 444; }, false},
      {"remote protocol byte", [](ConnectionInfo& k) { k.remote.protocol = kUdp; }, false},
      {"remote family", [](ConnectionInfo& k) { k.remote.family = kNetAddrFamilyIPv6; }, false},
      {"remote IPv4 address", [](ConnectionInfo& k) { k.remote.address[3] = 199; }, false},
      {"bytes past an IPv4 address", [](ConnectionInfo& k) { k.remote.address[4] = 1; }, true},
      {"local port", [](ConnectionInfo& k) { k.local.port = 50001; }, false},
      {"local protocol byte", [](ConnectionInfo& k) { k.local.protocol = kUdp; }, false},
      {"local family", [](ConnectionInfo& k) { k.local.family = kNetAddrFamilyUnset; }, false},
      {"local IPv4 address", [](ConnectionInfo& k) { k.local.address[0] = 11; }, false},
      {"the object's own protocol field", [](ConnectionInfo& k) { k.protocol = kUdp; }, true},
      {"direction, unknown to the key", [](ConnectionInfo& k) { k.outbound = 0; }, true},
      {"direction, known to the key",
       [](ConnectionInfo& k) {
         // The direction differs and the key says it knows the direction, so the match fails.
         k.outbound = 0;
         k.flags = kConnInfoDirectionKnown;
       },
       false},
      {"same direction, known", [](ConnectionInfo& k) { k.flags = kConnInfoDirectionKnown; }, true},
      {"TCP-ness, not filled", [](ConnectionInfo& k) { k.not_tcp = 1; }, true},
      {"TCP-ness, filled",
       [](ConnectionInfo& k) {
         // not_tcp is compared only when kConnInfoFilled is set.
         k.not_tcp = 1;
         k.flags = kConnInfoFilled;
       },
       false},
      {"same TCP-ness, filled", [](ConnectionInfo& k) { k.flags = kConnInfoFilled; }, true},
      {"filled and direction known, direction differs",
       [](ConnectionInfo& k) {
         // With both flags set, the direction check fails first, whatever not_tcp holds.
         k.outbound = 0;
         k.flags = kConnInfoFilled | kConnInfoDirectionKnown;
       },
       false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(matches(object, c.change_key), c.matches);
  }
}

TEST_F(ConnectionMatchesInfoTest, ComparesAllSixteenBytesOfAnIPv6AddressAndNoneOfAnUnknownFamily) {
  // IPv6 compares kNetAddrBytes of each address, so a flip at either end of the array is seen.
  const ConnectionInfo v6 = connection_info(ipv6(kV6Local, 50000), ipv6(kV6Remote, 443));
  EXPECT_TRUE(matches(v6, [](ConnectionInfo&) {}));
  EXPECT_FALSE(matches(v6, [](ConnectionInfo& k) { k.remote.address[15] ^= 1; })) << "the last byte";
  EXPECT_FALSE(matches(v6, [](ConnectionInfo& k) { k.local.address[0] ^= 1; })) << "the first byte";

  // With family 99, address_bytes returns 0, so RtlEqualMemory compares no bytes. Addresses that
  // differ still match, as long as the families themselves agree.
  ConnectionInfo unknown_family = v6;
  // Both ends get the unknown family, and the key is copied from the object, so the family checks
  // pass.
  unknown_family.remote.family = 99;
  unknown_family.local.family = 99;
  EXPECT_TRUE(matches(unknown_family, [](ConnectionInfo& k) {
    k.remote.address[0] ^= 1;
    k.local.address[15] ^= 1;
  }));
}

}  // namespace
