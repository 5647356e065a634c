/*
 * Tests the manager's hash lists and the search by address pair. hlVConnByAddr and
 * hlPendedRemovingVConnByAddr both bucket through address_bucket, so each case expects one number
 * for the two; hlVConnByContext uses cookie & 0xFF, and hlVConnByUserCtx sums the low four bytes
 * of the user context. The match cases change one field of the key at a time against
 * match_addresses, which compares protocol, both ports and the remote family and address. It lets
 * an unspecified local end on either side match any local address.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vconn_manager_test_support.h"

namespace {

using namespace vconn_manager_testing;

constexpr UCHAR kV6Remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0x00, 0x01};
constexpr UCHAR kV6Local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
constexpr UCHAR kGre = 47;

class VconnListsTest : public VconnManagerTest {};

struct BucketCase {
  const char* why;
  NetAddr local;
  NetAddr remote;
  ULONG address_bucket;
};

// The unspecified-local case lands in the same bucket as the concrete one, so a vconn bound to any
// address shares a bucket with the pairs it stands for.
TEST_F(VconnListsTest, BothAddressListsBucketByTheSharedPairKeyTheOthersByCookieAndUserContext) {
  const BucketCase cases[] = {
      {"TCP over IPv4", ipv4(192, 0, 2, 10, 50000), ipv4(10, 0, 0, 1, 80), 900},
      {"another local port", ipv4(192, 0, 2, 10, 50001), ipv4(10, 0, 0, 1, 80), 902},
      {"UDP sets bit 0", ipv4(192, 0, 2, 10, 50000, kIpProtocolUdp), ipv4(10, 0, 0, 1, 53, kIpProtocolUdp), 847},
      {"another protocol ORs its number", ipv4(192, 0, 2, 10, 0, kGre), ipv4(10, 0, 0, 1, 0, kGre), 47},
      {"IPv6 takes the remote's last word", ipv6(kV6Local, 50000), ipv6(kV6Remote, 443), 670},
      {"UDP over IPv6", ipv6(kV6Local, 50000, kIpProtocolUdp), ipv6(kV6Remote, 443, kIpProtocolUdp), 671},
      {"an unspecified local address", NetAddr{.port = 50000}, ipv4(10, 0, 0, 1, 80), 900},
  };
  for (const BucketCase& c : cases) {
    SCOPED_TRACE(c.why);
    VconnObj* vconn = create_from_record(c.local, c.remote, kVconnOutbound);
    ASSERT_NE(vconn, nullptr);
    EXPECT_EQ(hlVConnByAddr.hash(vconn), c.address_bucket);
    EXPECT_EQ(hlPendedRemovingVConnByAddr.hash(vconn), c.address_bucket);
    EXPECT_EQ(hlVConnByContext.hash(vconn), vconn->cookie & 0xFF);
    close_record(&vconn);
  }
}

TEST_F(VconnListsTest, TheUserContextBucketAddsItsLowFourBytes) {
  VconnObj vconn = {};
  // Only bytes 0 to 3 are summed, so the high FFs are ignored: 0x01 + 0x02 + 0x03 + 0xF0 = 0xF6
  // (246), which stays under 0xFF.
  vconn.user_context = 0xFFFF'FFFF'0102'03F0ULL;
  EXPECT_EQ(hlVConnByUserCtx.hash(&vconn), (0x01 + 0x02 + 0x03 + 0xF0) & 0xFFu);
}

// A live vconn against address keys that differ from it in one thing.
struct MatchCase {
  const char* why;
  std::function<void(NetAddr& local, NetAddr& remote)> change_key;
  bool found;
};

// An IPv4 remote compares only 4 bytes, so changing address[4] still matches. A local family of 0
// and an all-zero IPv4 local both count as unspecified and match. A different concrete local
// address does not match.
TEST_F(VconnListsTest, TheAddressSearchComparesPortsProtocolAndRemoteAddressAndLetsAnUnspecifiedLocalEndMatch) {
  FakeControl control;
  const NetAddr local = ipv4(192, 0, 2, 10, 50000);
  const NetAddr remote = ipv4(198, 51, 100, 7, 443);
  const ULONG64 cookie = create(local, remote, kVconnOutbound, 10, control);
  const MatchCase cases[] = {
      {"the same pair", [](NetAddr&, NetAddr&) {}, true},
      {"remote port", [](NetAddr&, NetAddr& r) { r.port = 444; }, false},
      {"local port", [](NetAddr& l, NetAddr&) { l.port = 50001; }, false},
      {"protocol", [](NetAddr& l, NetAddr& r) { l.protocol = r.protocol = kIpProtocolUdp; }, false},
      {"remote address", [](NetAddr&, NetAddr& r) { r.address[0] = 8; }, false},
      {"bytes past an IPv4 remote address", [](NetAddr&, NetAddr& r) { r.address[4] = 1; }, true},
      {"remote family", [](NetAddr&, NetAddr& r) { r.family = kNetAddrFamilyIPv6; }, false},
      {"another local address", [](NetAddr& l, NetAddr&) { l.address[0] = 11; }, false},
      {"a local address of family 0", [](NetAddr& l, NetAddr&) { l.family = kNetAddrFamilyUnset; }, true},
      {"the IPv4 any address", [](NetAddr& l, NetAddr&) { std::memset(l.address, 0, 4); }, true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.why);
    NetAddr key_local = local;
    NetAddr key_remote = remote;
    c.change_key(key_local, key_remote);
    ULONG direction = 7;
    ConnClientInfo info[2];
    EXPECT_EQ(info_of(key_local, key_remote, &direction, info) == STATUS_SUCCESS, c.found);
  }
  VconnCloseConnection(cookie);
}

// The key still falls in the same bucket, so the miss comes from match_addresses comparing all
// kNetAddrBytes bytes of an IPv6 remote.
TEST_F(VconnListsTest, IPv6RemoteAddressesCompareAllSixteenBytes) {
  FakeControl control;
  const NetAddr local = ipv6(kV6Local, 50000);
  const NetAddr remote = ipv6(kV6Remote, 443);
  const ULONG64 cookie = create(local, remote, kVconnOutbound, 10, control);
  ULONG direction = 0;
  ConnClientInfo info[2];
  EXPECT_EQ(info_of(local, remote, &direction, info), STATUS_SUCCESS);
  NetAddr other = remote;
  other.address[0] ^= 1;  // outside the word the key hashes
  EXPECT_EQ(info_of(local, other, &direction, info), STATUS_NOT_FOUND);
  VconnCloseConnection(cookie);
}

// Both vconns sit in one bucket. HashListInsertHead puts the newer one first, and the search
// answers with the first match. Once second is closed it is off the live lists, and the look-up
// tries the live list before the removal list.
TEST_F(VconnListsTest, AnUnspecifiedLocalAddressStandsForAnyOfTheTwoVconnsOfOnePair) {
  FakeControl bound_to_any;
  FakeControl bound;
  const NetAddr remote = ipv4(198, 51, 100, 7, 443);
  NetAddr any_local = ipv4(0, 0, 0, 0, 50000);
  const NetAddr concrete_local = ipv4(192, 0, 2, 10, 50000);
  const ULONG64 first = create(any_local, remote, kVconnOutbound, 100, bound_to_any);
  const ULONG64 second = create(concrete_local, remote, kVconnInbound, 200, bound);

  ULONG direction = 7;
  ConnClientInfo info[2];
  // Another concrete address: only the vconn bound to any address answers.
  ASSERT_EQ(info_of(ipv4(192, 0, 2, 99, 50000), remote, &direction, info), STATUS_SUCCESS);
  EXPECT_EQ(ULONG{info[0].process_id}, 100u);
  EXPECT_EQ(direction, kVconnOutbound);
  // Its own address: the newer vconn, the concrete one, comes first.
  ASSERT_EQ(info_of(concrete_local, remote, &direction, info), STATUS_SUCCESS);
  EXPECT_EQ(ULONG{info[0].process_id}, 200u);
  EXPECT_EQ(direction, kVconnInbound);

  VconnCloseConnection(second);
  // Closed, the concrete vconn is searched after the live ones.
  ASSERT_EQ(info_of(concrete_local, remote, &direction, info), STATUS_SUCCESS);
  EXPECT_EQ(ULONG{info[0].process_id}, 100u);
  VconnCloseConnection(first);
}

}  // namespace
