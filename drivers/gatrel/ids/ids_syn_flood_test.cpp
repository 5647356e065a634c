#include "ids_syn_flood.h"

#include "ids_test_support.h"
#include "km/control/pool.h"
#include "km/pool.h"

namespace {

using namespace ids_testing;

constexpr UCHAR kFin = 0x01;
constexpr UCHAR kSyn = 0x02;
constexpr UCHAR kRst = 0x04;
constexpr UCHAR kAck = 0x10;
constexpr UCHAR kSynAck = kSyn | kAck;
// The outbound packets of a connection the remote host opened.
constexpr ULONG kAnswer = 2;

class IdsSynFloodTest : public IdsTest {
 protected:
  // SYN flood alone, threshold 3 unless given, the action drops the packet.
  void publish_syn_flood(ULONG lifetime_ms, ULONG threshold = 3) {
    publish(detection_on()
                .detector_enable_bits(kIdsDetectSynFlood)
                .half_open_lifetime_ms(lifetime_ms)
                .syn_flood_threshold_connections(threshold)
                .syn_flood_actions(kIdsActionDrop));
  }

  // True when the packet of the connection from remote port `remote_port` to `local` was dropped.
  bool send(UCHAR flags, ULONG direction, USHORT remote_port, const NetAddr& local = kLocal) {
    NetAddr remote = kRemote;
    remote.port = remote_port;
    return analyze(Probe{local, remote, direction, flags, nullptr}).allowed == 0;
  }

  // The half-open connections the host holds (0 without a state).
  static ULONG half_open() {
    IDSRemoteHost* host = host_of(kRemote);
    if (host == nullptr) return 0;
    const auto* state = static_cast<SynFloodState*>(host->states[kIdsEventSynFlood].load());
    const ULONG count = state != nullptr ? state->entries.count.load() : 0;
    obj_release(host);
    return count;
  }
};

TEST_F(IdsSynFloodTest, ASynFromAHostHoldingTheThresholdActsUntilOneCompletes) {
  publish_syn_flood(60000);
  for (USHORT port = 1; port <= 3; ++port) {
    EXPECT_FALSE(send(kSyn, kInbound, port)) << "SYN " << port;
    EXPECT_FALSE(send(kSynAck, kAnswer, port));
  }
  EXPECT_EQ(half_open(), 3u);
  EXPECT_TRUE(send(kSyn, kInbound, 4));
  EXPECT_EQ(half_open(), 3u) << "a SYN adds no entry";
  EXPECT_FALSE(send(kAck, kInbound, 2));
  EXPECT_EQ(half_open(), 2u);
  EXPECT_FALSE(send(kSyn, kInbound, 5));
}

TEST_F(IdsSynFloodTest, TheBlockActionReportsAndBlocksTheHost) {
  publish(detection_on()
              .detector_enable_bits(kIdsDetectSynFlood)
              .half_open_lifetime_ms(60000)
              .syn_flood_threshold_connections(1)
              .syn_flood_actions(kIdsActionReport | kIdsActionBlockHost));
  send(kSynAck, kAnswer, 1);
  EXPECT_TRUE(reports(u"N_IPS_SYNFlood").empty());
  EXPECT_TRUE(send(kSyn, kInbound, 2));
  const std::vector<Report> found = reports(u"N_IPS_SYNFlood");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].binary.empty()) << "a SYN-flood event carries no data";
  EXPECT_EQ(IDSBlockedHostsNow(), 1u);
  EXPECT_TRUE(send(kAck, kInbound, 1)) << "every packet of a blocked host is dropped";
}

TEST_F(IdsSynFloodTest, AResentSynAckRefreshesItsEntry) {
  publish_syn_flood(1000);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(send(kSynAck, kAnswer, 1));
  EXPECT_EQ(half_open(), 1u);
  EXPECT_FALSE(send(kSyn, kInbound, 2));
  // Resent 0.8 s later, the entry outlives the first SYN+ACK's lifetime.
  advance(platform::milliseconds(800));
  send(kSynAck, kAnswer, 1);
  advance(platform::milliseconds(400));
  send(kSynAck, kAnswer, 3);
  EXPECT_EQ(half_open(), 2u);
  advance(platform::milliseconds(1100));
  send(kSynAck, kAnswer, 3);
  EXPECT_EQ(half_open(), 1u) << "the entry of port 1 expired, that of port 3 was refreshed";
}

// Lifetime 1 s: expiry passes come with SYN+ACKs at least 0.2 s apart.
TEST_F(IdsSynFloodTest, ExpiryPassesAreAtLeastAFifthOfASecondApart) {
  publish_syn_flood(1000);
  send(kSynAck, kAnswer, 1);  // t = 0, a pass
  advance(platform::milliseconds(950));
  send(kSynAck, kAnswer, 2);  // a pass: port 1 is not older than the lifetime yet
  EXPECT_EQ(half_open(), 2u);
  advance(platform::milliseconds(100));
  send(kSynAck, kAnswer, 3);  // 0.1 s after the last pass: none
  EXPECT_EQ(half_open(), 3u);
  advance(platform::milliseconds(99));
  send(kSynAck, kAnswer, 4);
  EXPECT_EQ(half_open(), 4u);
  advance(platform::milliseconds(1));
  send(kSynAck, kAnswer, 5);  // 0.2 s after the last pass: port 1 goes
  EXPECT_EQ(half_open(), 4u);
}

TEST_F(IdsSynFloodTest, TheCleanUpExpiresEntriesOfSilentHosts) {
  publish_syn_flood(5000);
  send(kSynAck, kAnswer, 1);
  send(kSynAck, kAnswer, 2);
  advance(platform::milliseconds(11234) + platform::milliseconds(1));
  EXPECT_EQ(half_open(), 0u);
}

// Many connections of one host, past several growths of its index: a resent SYN+ACK still finds
// its own entry, an ACK or RST removes its own and no other.
TEST_F(IdsSynFloodTest, EveryConnectionKeepsItsOwnEntryAsTheHostsEntriesGrow) {
  publish_syn_flood(60000, 1000);
  constexpr USHORT kConnections = 100;
  for (int round = 0; round < 2; ++round) {
    for (USHORT port = 1; port <= kConnections; ++port) send(kSynAck, kAnswer, port);
  }
  EXPECT_EQ(half_open(), kConnections) << "resent SYN+ACKs add nothing";
  for (int round = 0; round < 2; ++round) {
    for (USHORT port = 1; port <= kConnections; port += 2) send(kAck, kInbound, port);
    EXPECT_EQ(half_open(), kConnections / 2u) << "round " << round;
  }
  for (USHORT port = 2; port <= kConnections; port += 2) send(kRst, kInbound, port);
  EXPECT_EQ(half_open(), 0u);
}

struct BucketFailureCase {
  const char* name;
  uint64_t failing;  // the allocation of "tpho" that fails: entries and the index's buckets
  USHORT connections;
  ULONG kept;
  size_t failures;  // logged
};

class IdsSynFloodBucketFailureTest : public IdsSynFloodTest,
                                     public ::testing::WithParamInterface<BucketFailureCase> {};

// The first entry of a host needs the index's buckets: without them the SYN+ACK fails as when the
// entry cannot be had, and nothing is kept. A growth of the index that fails keeps the buckets it
// had, and every entry is still found.
TEST_P(IdsSynFloodBucketFailureTest, EntriesStayFoundWhenTheIndexCannotGrow) {
  const BucketFailureCase& c = GetParam();
  publish_syn_flood(60000);
  km::control::fail_nth_allocation(km::pool_tag("tpho"), c.failing);
  for (USHORT port = 1; port <= c.connections; ++port) send(kSynAck, kAnswer, port);
  EXPECT_EQ(half_open(), c.kept);
  EXPECT_EQ(count_lines_containing("| err  | SynFlood Detector failed: 0xC000009A"), c.failures);
  for (USHORT port = 1; port <= c.connections; ++port) send(kAck, kInbound, port);
  EXPECT_EQ(half_open(), 0u);
}

// Allocations in order: 8 buckets, entries 1 to 8, 16 buckets and entry 9.
INSTANTIATE_TEST_SUITE_P(
    Allocations, IdsSynFloodBucketFailureTest,
    ::testing::Values(BucketFailureCase{"FirstBuckets", 1, 1, 0, 1}, BucketFailureCase{"Growth", 10, 9, 9, 0}),
    [](const ::testing::TestParamInfo<BucketFailureCase>& info) { return std::string(info.param.name); });

struct EndingCase {
  const char* name;
  UCHAR flags;
};

class IdsSynFloodEndingTest : public IdsSynFloodTest, public ::testing::WithParamInterface<EndingCase> {};

// Threshold 1: the inbound packet that ends the half-open connection never counts as a new SYN.
TEST_P(IdsSynFloodEndingTest, AnInboundFinRstOrAckRemovesTheEntry) {
  publish_syn_flood(60000, 1);
  send(kSynAck, kAnswer, 1);
  send(kSynAck, kAnswer, 2);
  EXPECT_FALSE(send(GetParam().flags, kInbound, 1));
  EXPECT_EQ(half_open(), 1u);
  EXPECT_FALSE(send(GetParam().flags, kInbound, 3)) << "no entry of its own";
  EXPECT_EQ(half_open(), 1u);
  EXPECT_TRUE(send(kSyn, kInbound, 4));
}

INSTANTIATE_TEST_SUITE_P(Flags, IdsSynFloodEndingTest,
                         ::testing::Values(EndingCase{"Ack", kAck}, EndingCase{"Fin", kFin}, EndingCase{"Rst", kRst},
                                           EndingCase{"SynAck", kSynAck}, EndingCase{"SynRst", kSyn | kRst}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// The address with bytes set past its four, which IPv4 compares leave out.
NetAddr past_ipv4(NetAddr address) {
  for (size_t i = 4; i < sizeof address.address; ++i) address.address[i] = static_cast<UCHAR>(i);
  return address;
}

struct MatchCase {
  const char* name;
  USHORT remote_port;
  NetAddr local;
  bool removed;
};

class IdsSynFloodMatchTest : public IdsSynFloodTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(IdsSynFloodMatchTest, AnEntryIsTheConnectionsPortsAndLocalAddress) {
  const MatchCase& c = GetParam();
  publish_syn_flood(60000);
  send(kSynAck, kAnswer, 1000);
  send(kAck, kInbound, c.remote_port, c.local);
  EXPECT_EQ(half_open(), c.removed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Connections, IdsSynFloodMatchTest,
                         ::testing::Values(MatchCase{"Same", 1000, kLocal, true},
                                           MatchCase{"SameWithBytesPastTheIPv4Address", 1000, past_ipv4(kLocal), true},
                                           MatchCase{"OtherRemotePort", 1001, kLocal, false},
                                           MatchCase{"OtherLocalPort", 1000, ipv4(192, 0, 2, 10, 81), false},
                                           MatchCase{"OtherLocalAddress", 1000, ipv4(192, 0, 2, 11, 80), false}),
                         [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST_F(IdsSynFloodTest, PacketsOfConnectionsThisHostOpenedAreNotWatched) {
  publish_syn_flood(60000, 1);
  send(kSynAck, kOutbound, 1);
  send(kSynAck, 3, 2);
  EXPECT_EQ(half_open(), 0u);
  EXPECT_FALSE(send(kSyn, kInbound, 3));
  EXPECT_FALSE(send(kSynAck, kInbound, 3)) << "an inbound SYN+ACK is never a new SYN";
}

}  // namespace
