// Connection tracking's records: expiry on the virtual clock (with an 11 ms tick), the snapshot
// for user mode, the spread of one host's flows over the buckets, and one flow's packets on
// several processors while expiry and policy updates run.

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conn_track_internal.h"
#include "corbel/components.h"
#include "corbel/local_addresses.h"
#include "gatrel/netpkt_control.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "netpkt/filter/conn_track_test_support.h"
#include "records/local_addresses.h"
#include "testing/kernel/background_thread.h"

namespace {

using conn_track_testing::ConnTrackTest;
using conn_track_testing::host_condition;
using conn_track_testing::kAck;
using conn_track_testing::kLocalIp;
using conn_track_testing::kLocalPort;
using conn_track_testing::kRemoteIp;
using conn_track_testing::kRemotePort;
using conn_track_testing::kRst;
using conn_track_testing::kSyn;
using conn_track_testing::kTestTimeIncrement;
using conn_track_testing::kTrackList;
using conn_track_testing::kTrackOn;
using conn_track_testing::kTrackStrict;
using conn_track_testing::Peer;
using conn_track_testing::segment_frame;
using conn_track_testing::Tracked;
using conn_track_testing::udp_frame;

// ---- Expiry

enum class Flow { UdpOneWay, UdpBothWays, TcpOneWay, TcpHandshake, TcpClosed, TcpEstablished };

// One expiry scenario: the name becomes the test's suffix, flow picks the packets that put the
// record in a given state, and timeout is the constant that state should expire by.
struct ExpiryCase {
  const char* name;
  Flow flow;
  LONG64 timeout;  // 100-nanosecond units
};

// Each TCP state has its own timeout, so each case's packets stop in a different state: SYN only,
// SYN then SYN-ACK, a RST after the SYN-ACK, or the full three-way handshake.
const ExpiryCase kExpiryCases[] = {
    {"UdpOneWay", Flow::UdpOneWay, kConnTrackOneWayTimeout},
    {"UdpBothWays", Flow::UdpBothWays, kConnTrackBothWaysTimeout},
    {"TcpOneWay", Flow::TcpOneWay, kConnTrackOneWayTcpTimeout},
    {"TcpBeforeEstablished", Flow::TcpHandshake, kConnTrackHandshakeTimeout},
    {"TcpClosed", Flow::TcpClosed, kConnTrackClosedTimeout},
    {"TcpEstablished", Flow::TcpEstablished, kConnTrackTcpTimeout},
};

class ExpiryTest : public ConnTrackTest, public ::testing::WithParamInterface<ExpiryCase> {
 protected:
  // In the frame helpers and in process, true marks a packet coming in and false one going out.
  // The SYN-ACK acknowledges 101, one past the SYN's 100, and the last ACK acknowledges 901, one
  // past the SYN-ACK's 900, so the tracker accepts each step.
  void start_flow(Flow flow) {
    switch (flow) {
      case Flow::UdpOneWay:
        process(udp_frame(true), true);
        break;
      case Flow::UdpBothWays:
        process(udp_frame(true), true);
        process(udp_frame(false), false);
        break;
      case Flow::TcpOneWay:
        process(segment_frame(false, kSyn, 100, 0), false);
        break;
      case Flow::TcpHandshake:
        process(segment_frame(false, kSyn, 100, 0), false);
        EXPECT_EQ(process(segment_frame(true, kSyn | kAck, 900, 101), true).state, kTcpStateSynAckSeen);
        break;
      case Flow::TcpClosed:
        process(segment_frame(false, kSyn, 100, 0), false);
        process(segment_frame(true, kSyn | kAck, 900, 101), true);
        EXPECT_EQ(process(segment_frame(false, kRst, 101, 0), false).state, kTcpStateClosed);
        break;
      case Flow::TcpEstablished:
        process(segment_frame(false, kSyn, 100, 0), false);
        process(segment_frame(true, kSyn | kAck, 900, 101), true);
        EXPECT_EQ(process(segment_frame(false, kAck, 101, 901), false).state, kTcpStateEstablished);
        break;
    }
  }
};

// The virtual clock is stepped to exactly one tick before and then exactly at the timeout, and
// expiry is run by hand each time, so the boundary is checked to the tick.
TEST_P(ExpiryTest, AFlowGoesAtItsTimeoutAndNotBefore) {
  const ExpiryCase& expiry = GetParam();
  // The tick count below is worked out with kTestTimeIncrement, so the platform's increment must
  // be that same 11 ms, which is 110000 units of 100 ns.
  ASSERT_EQ(KeQueryTimeIncrement(), kTestTimeIncrement);
  track(kTrackOn | kTrackStrict);
  start_flow(expiry.flow);
  ASSERT_EQ(record_count(), 1u);
  // start_flow never advances the clock, so the flow's last packet was seen on the current tick.
  const LONG64 last_seen = ticks_now();
  // Rounded up: a timeout that is not a whole number of ticks takes one tick more.
  const LONG64 timeout_ticks = (expiry.timeout + kTestTimeIncrement - 1) / kTestTimeIncrement;
  // For example, a 30 s timeout is 300000000 units, which is 2727.27 ticks of 110000, so it
  // becomes 2728. The record must still be there at 2727 and gone at 2728.
  advance_to_tick(last_seen + timeout_ticks - 1);
  ConnTrack_ExpireConnections(nullptr);
  EXPECT_EQ(record_count(), 1u) << "one tick before its timeout";
  advance_to_tick(last_seen + timeout_ticks);
  ConnTrack_ExpireConnections(nullptr);
  EXPECT_EQ(record_count(), 0u) << "at its timeout";
}

INSTANTIATE_TEST_SUITE_P(Flows, ExpiryTest, ::testing::ValuesIn(kExpiryCases),
                         [](const ::testing::TestParamInfo<ExpiryCase>& named) { return named.param.name; });

// Here expiry is never called by hand. Advancing the clock alone has to run the periodic checker,
// which finds the record 2 s past its one-way timeout.
TEST_F(ConnTrackTest, TheCheckerExpiresFlowsByItself) {
  track(kTrackOn);
  process(udp_frame(true), true);
  advance(kConnTrackOneWayTimeout - platform::seconds(2));
  EXPECT_EQ(record_count(), 1u);
  advance(platform::seconds(4));
  EXPECT_EQ(record_count(), 0u);
}

// The record's age counts from its latest packet. At 50 s after the first packet, 25 s after the
// second, it is still kept, and at 32 s after the second it is gone.
TEST_F(ConnTrackTest, ALaterPacketKeepsTheFlow) {
  track(kTrackOn);
  process(udp_frame(true), true);
  advance(platform::seconds(25));
  process(udp_frame(true), true);
  advance(platform::seconds(25));
  EXPECT_EQ(record_count(), 1u);
  advance(platform::seconds(7));
  EXPECT_EQ(record_count(), 0u);
}

// Three records from two UDP peers and one outgoing SYN. Once tracking is off, 1.4 s of clock is
// enough for the checker to drop them all, though none of them has timed out.
TEST_F(ConnTrackTest, SwitchingTrackingOffRemovesEveryRecord) {
  track(kTrackOn);
  process(udp_frame(true), true);
  process(udp_frame(true, Peer{0xC6336408, 53}), true);
  process(segment_frame(false, kSyn, 100, 0), false);
  ASSERT_EQ(record_count(), 3u);
  track(0);
  advance(platform::milliseconds(1400));
  EXPECT_EQ(record_count(), 0u);
}

// ---- The bucket

TEST_F(ConnTrackTest, OneHostsFlowsSpreadOverTheBuckets) {
  // Many flows from one host and port to one local address: only the local port differs.
  std::set<ULONG64> buckets;
  // Only destination_port changes across the loop, so any spread comes from the two port bytes
  // alone. The ports are written high byte first.
  ConnTrackKey key = {};
  key.ether_type = 0x0800;
  key.kind = kConnTrackKeyIPv4;
  key.protocol = 6;
  const UCHAR source[4] = {198, 51, 100, 7};
  const UCHAR destination[4] = {192, 0, 2, 10};
  std::memcpy(key.source, source, 4);
  std::memcpy(key.destination, destination, 4);
  key.source_port[0] = 0x01;
  key.source_port[1] = 0xBB;
  for (unsigned port = 0; port < 1000; ++port) {
    key.destination_port[0] = static_cast<UCHAR>(port >> 8);
    key.destination_port[1] = static_cast<UCHAR>(port);
    const ULONG64 bucket = ConnTrack_KeyBucket(&key);
    // Every bucket index must fall below 4096.
    EXPECT_LT(bucket, 4096u);
    buckets.insert(bucket);
  }
  // More than 800 distinct buckets out of 1000 keys means keys that differ in one port hardly ever
  // pile into the same bucket.
  EXPECT_GT(buckets.size(), 800u);
}

// ---- Snapshot

struct SnapshotResult {
  NTSTATUS status;
  std::vector<ConnTrackSnapshotRecord> records;
  ULONG64 count;
  ULONG64 total;
};

// Runs the caller-buffer path of ConnTrack_Snapshot. A capacity of 0 still gets a one-element
// vector, so the pointer passed is never null and the call does not switch to allocating its own
// buffer. The records are cut down to the count it reports.
SnapshotResult snapshot(ULONG flags, ULONG64 capacity) {
  SnapshotResult result;
  std::vector<ConnTrackSnapshotRecord> buffer(capacity == 0 ? 1 : capacity);
  ConnTrackSnapshotRecord* out = nullptr;
  result.status = ConnTrack_Snapshot(flags, buffer.data(), capacity, &out, &result.count, &result.total);
  // On the caller-buffer path the output pointer must be the caller's own buffer.
  EXPECT_EQ(out, buffer.data());
  buffer.resize(result.count);
  result.records = buffer;
  return result;
}


// Three UDP flows differ only in the remote address. Two slots give success with 2 written, and
// zero slots give none written, while total still reports all 3 flows both times.
TEST_F(ConnTrackTest, ASnapshotBelowTheFlowsGivesWhatFitsAndTheTotal) {
  track(kTrackOn);
  for (uint32_t i = 0; i < 3; ++i) process(udp_frame(true, Peer{kRemoteIp + i, 53}), true);
  const SnapshotResult partial = snapshot(0, 2);
  EXPECT_EQ(partial.status, STATUS_SUCCESS);
  EXPECT_EQ(partial.count, 2u);
  EXPECT_EQ(partial.total, 3u);
  const SnapshotResult none = snapshot(0, 0);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.total, 3u);
}

TEST_F(ConnTrackTest, ASnapshotRecordHoldsTheFlowsBytes) {
  track(kTrackOn);
  process(segment_frame(false, kSyn, 100, 0), false);
  process(segment_frame(true, kSyn | kAck, 900, 101), true);
  process(udp_frame(true, Peer{0xC6336408, 53}), true);
  const SnapshotResult result = snapshot(0, 4);
  ASSERT_EQ(result.count, 2u);

  // The expected records are built field by field and compared whole with memcmp, so any field the
  // snapshot sets and the test leaves unset fails the match.
  ConnTrackSnapshotRecord tcp = {};
  tcp.valid_fields = 0xBD;
  tcp.established = 0;  // state 4
  tcp.protocol = 6;
  tcp.outgoing = 1;
  tcp.local = packet_filter_testing::ipv4_address(kLocalIp, 6, kLocalPort);
  tcp.remote = packet_filter_testing::ipv4_address(kRemoteIp, 6, kRemotePort);
  // Only the SYN and SYN-ACK were seen, so the TCP flow is not established yet.
  tcp.tcp_state = kTcpStateSynAckSeen;
  ConnTrackSnapshotRecord udp = {};
  udp.valid_fields = 0x3D;
  udp.established = 1;
  udp.protocol = 17;
  udp.outgoing = 0;
  udp.local = packet_filter_testing::ipv4_address(kLocalIp, 17, kLocalPort);
  udp.remote = packet_filter_testing::ipv4_address(0xC6336408, 17, 53);
  int matched = 0;
  for (const ConnTrackSnapshotRecord& record : result.records) {
    // The snapshot's record order is not relied on. Each record is matched by its protocol, 6 for
    // TCP and 17 for UDP.
    const ConnTrackSnapshotRecord& expected = record.protocol == 6 ? tcp : udp;
    EXPECT_EQ(0, std::memcmp(&record, &expected, sizeof record)) << "protocol " << int{record.protocol};
    ++matched;
  }
  EXPECT_EQ(matched, 2);
}

// established goes from 0 to 1 only once the final ACK of the handshake moves tcp_state to
// established.
TEST_F(ConnTrackTest, AnEstablishedConnectionCountsAsEstablished) {
  track(kTrackOn);
  process(segment_frame(false, kSyn, 100, 0), false);
  const SnapshotResult syn_seen = snapshot(0, 1);
  ASSERT_EQ(syn_seen.count, 1u);
  EXPECT_EQ(syn_seen.records[0].established, 0u);
  EXPECT_EQ(syn_seen.records[0].tcp_state, kTcpStateSynSeen);
  process(segment_frame(true, kSyn | kAck, 900, 101), true);
  process(segment_frame(false, kAck, 101, 901), false);
  const SnapshotResult established = snapshot(0, 1);
  EXPECT_EQ(established.records[0].established, 1u);
  EXPECT_EQ(established.records[0].tcp_state, kTcpStateEstablished);
}

// Both flows are tracked, but only the first peer's address is on the enabled list.
// kConnTrackSnapshotListedOnly narrows both count and total to that one flow.
TEST_F(ConnTrackTest, TheSnapshotKeepsListedFlowsWhenAsked) {
  const Peer listed = {0xC6336408, 53};
  track(kTrackOn | kTrackList, 0, {host_condition(listed.address)});
  process(udp_frame(true, listed), true);
  process(udp_frame(true, Peer{0xC6336409, 53}), true);
  const SnapshotResult all = snapshot(0, 4);
  EXPECT_EQ(all.total, 2u);
  const SnapshotResult only_listed = snapshot(kConnTrackSnapshotListedOnly, 4);
  EXPECT_EQ(only_listed.total, 1u);
  ASSERT_EQ(only_listed.count, 1u);
  const NetAddr remote = packet_filter_testing::ipv4_address(listed.address, 17, 53);
  EXPECT_EQ(0, std::memcmp(&only_listed.records[0].remote, &remote, sizeof remote));
  // Without an enabled list the flag keeps every flow.
  track(kTrackOn);
  EXPECT_EQ(snapshot(kConnTrackSnapshotListedOnly, 4).total, 2u);
}

// A null buffer with zero capacity asks the snapshot to allocate its own. With no flows it
// allocates nothing and resets count and total from their preset 1 to 0. With 5 flows it returns
// one record per flow, which the caller frees with ConnTrack_SnapshotFree.
TEST_F(ConnTrackTest, WithoutABufferTheSnapshotAllocatesOneForEveryFlow) {
  track(kTrackOn);
  ConnTrackSnapshotRecord* out = nullptr;
  ULONG64 count = 1;
  ULONG64 total = 1;
  ASSERT_EQ(ConnTrack_Snapshot(0, nullptr, 0, &out, &count, &total), STATUS_SUCCESS);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(total, 0u);
  for (uint32_t i = 0; i < 5; ++i) process(udp_frame(true, Peer{kRemoteIp + i, 53}), true);
  ASSERT_EQ(ConnTrack_Snapshot(0, nullptr, 0, &out, &count, &total), STATUS_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(total, 5u);
  std::set<uint32_t> remotes;
  for (ULONG64 i = 0; i < count; ++i) {
    uint32_t remote;
    // The five flows differ only in the remote address, so five distinct addresses show that no
    // record was written twice.
    std::memcpy(&remote, out[i].remote.address, sizeof remote);
    remotes.insert(remote);
  }
  EXPECT_EQ(remotes.size(), 5u);
  ConnTrack_SnapshotFree(out);
}

// Flows that come or go between the allocated snapshot's counting pass and its filling pass: the
// second pass fills at most what the first allocated and the count is what it wrote.
struct BetweenPassesCase {
  const char* name;
  uint32_t added;  // new flows between the passes
  bool tracking_off;  // every record removed between the passes
  ULONG64 count;
  ULONG64 total;
};

const BetweenPassesCase kBetweenPassesCases[] = {
    {"FlowsAdded", 2, false, 3, 5},
    {"FlowsRemoved", 0, true, 0, 0},
    {"NothingChanged", 0, false, 3, 3},
};

// The hook gConnTrackBetweenSnapshotPasses is set to a lambda without captures that calls the
// static between_. That is how an action capturing the test's locals reaches it. TearDown clears
// both, so the action cannot run in a later test.
class SnapshotBetweenPassesTest : public ConnTrackTest, public ::testing::WithParamInterface<BetweenPassesCase> {
 protected:
  void TearDown() override {
    gConnTrackBetweenSnapshotPasses = nullptr;
    between_ = {};
    ConnTrackTest::TearDown();
  }
  static void between_passes(std::function<void()> action) {
    between_ = std::move(action);
    gConnTrackBetweenSnapshotPasses = [] { between_(); };
  }

 private:
  static inline std::function<void()> between_;
};

// FlowsAdded: 3 slots were allocated for 3 flows, then 2 more flows arrive, so 3 are written and
// total is 5. FlowsRemoved: all records go, so 0 are written and total is 0, yet the buffer is
// still returned.
TEST_P(SnapshotBetweenPassesTest, TheSecondPassFillsAtMostWhatTheFirstAllocated) {
  const BetweenPassesCase& between = GetParam();
  track(kTrackOn);
  for (uint32_t i = 0; i < 3; ++i) process(udp_frame(true, Peer{kRemoteIp + i, 53}), true);
  int runs = 0;
  between_passes([&] {
    ++runs;
    // The flows added between the passes use remote addresses offset by 10, so they never collide
    // with the three flows made first.
    for (uint32_t i = 0; i < between.added; ++i) EXPECT_TRUE(process(udp_frame(true, Peer{kRemoteIp + 10 + i, 53}), true).is_new);
    if (between.tracking_off) {
      track(0);
      // Expiry is run by hand so the records are removed now, before the second pass, rather than
      // whenever the checker next runs.
      ConnTrack_ExpireConnections(nullptr);
    }
  });
  ConnTrackSnapshotRecord* out = nullptr;
  ULONG64 count = 0;
  ULONG64 total = 0;
  ASSERT_EQ(ConnTrack_Snapshot(0, nullptr, 0, &out, &count, &total), STATUS_SUCCESS);
  // The hook must run exactly once, between the single counting pass and the single filling pass.
  EXPECT_EQ(runs, 1);
  ASSERT_NE(out, nullptr) << "the buffer of the first pass is handed out, to be freed";
  EXPECT_EQ(count, between.count);
  EXPECT_EQ(total, between.total);
  std::set<uint32_t> remotes;
  for (ULONG64 i = 0; i < count; ++i) {
    uint32_t remote;
    std::memcpy(&remote, out[i].remote.address, sizeof remote);
    remotes.insert(remote);
    EXPECT_EQ(out[i].protocol, 17);
  }
  EXPECT_EQ(remotes.size(), count) << "each record written once";
  ConnTrack_SnapshotFree(out);
}

INSTANTIATE_TEST_SUITE_P(Flows, SnapshotBetweenPassesTest, ::testing::ValuesIn(kBetweenPassesCases),
                         [](const ::testing::TestParamInfo<BetweenPassesCase>& named) { return named.param.name; });

// Each of the three output pointers is required on its own. A null in any one of them is refused
// before anything else is checked.
TEST_F(ConnTrackTest, ASnapshotWithoutOutputsIsRefused) {
  ULONG64 count;
  ULONG64 total;
  ConnTrackSnapshotRecord* out;
  EXPECT_EQ(ConnTrack_Snapshot(0, nullptr, 0, nullptr, &count, &total), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ConnTrack_Snapshot(0, nullptr, 0, &out, nullptr, &total), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ConnTrack_Snapshot(0, nullptr, 0, &out, &count, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- The snapshot through the packet library's control component

// Requests 2 and 3 as another driver sends them through Corbel's component registry.
NTSTATUS send_control(ULONG64 code, PVOID data) {
  // The control component's user-control function receives the code and a pointer to that
  // request's own structure.
  NetPktControlRequest request = {code, data};
  return Component_Lock_And_Call_User_Control_Fn(&kNetPktDrvControlComponent, &request);
}

class ConnTrackControlTest : public ConnTrackTest {
 protected:
  // The component is registered after the base setup and unregistered before the base teardown, so
  // it exists only while the tracking state under it is set up.
  void SetUp() override {
    ConnTrackTest::SetUp();
    NetPktDrv_RegisterControlComponent();
  }
  void TearDown() override {
    NetPktDrv_UnregisterControlComponent();
    ConnTrackTest::TearDown();
  }
};

TEST_F(ConnTrackControlTest, RequestTwoTakesASnapshotAndRequestThreeFreesIt) {
  track(kTrackOn);
  for (uint32_t i = 0; i < 3; ++i) process(udp_frame(true, Peer{kRemoteIp + i, 53}), true);

  // Into the caller's buffer: what fits, and the total.
  std::vector<ConnTrackSnapshotRecord> buffer(2);
  PVOID out = nullptr;
  ULONG64 count = 0;
  ULONG64 total = 0;
  // The fields follow ConnTrack_Snapshot's parameters: flags, buffer, capacity, then pointers to
  // the output pointer, count and total.
  NetPktSnapshotRequest into_buffer = {0, buffer.data(), buffer.size(), &out, &count, &total};
  ASSERT_EQ(send_control(NETPKT_CONTROL_CONN_SNAPSHOT, &into_buffer), STATUS_SUCCESS);
  EXPECT_EQ(out, buffer.data());
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(total, 3u);

  // Without a buffer: one allocated for every flow, which request 3 frees (a leak fails the test).
  NetPktSnapshotRequest allocated = {0, nullptr, 0, &out, &count, &total};
  ASSERT_EQ(send_control(NETPKT_CONTROL_CONN_SNAPSHOT, &allocated), STATUS_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(count, 3u);
  auto* records = static_cast<ConnTrackSnapshotRecord*>(out);
  EXPECT_EQ(records[0].protocol, 17u);
  // The buffer the control request allocated is handed back through request 3 rather than freed
  // directly.
  NetPktSnapshotFreeRequest release = {0, out};
  EXPECT_EQ(send_control(NETPKT_CONTROL_FREE_SNAPSHOT, &release), STATUS_SUCCESS);

  // A null count pointer reaches the snapshot itself, and its STATUS_INVALID_PARAMETER comes back
  // unchanged through the control call.
  NetPktSnapshotRequest no_outputs = {0, nullptr, 0, &out, nullptr, &total};
  EXPECT_EQ(send_control(NETPKT_CONTROL_CONN_SNAPSHOT, &no_outputs), STATUS_INVALID_PARAMETER)
      << "the snapshot's own refusal";
}

// ---- Allocation failures

TEST_F(ConnTrackTest, AFlowWhoseRecordCannotBeMadeGoesOnUntracked) {
  // Only allocations with the tag the record uses are made to fail. The packet's call reports an
  // error but does not mark the packet invalid, and the failure is logged exactly once.
  track(kTrackOn);
  km::control::fail_allocations(km::pool_tag("tpct"), true);
  const Tracked failed = process(udp_frame(true), true);
  km::control::fail_allocations(km::pool_tag("tpct"), false);
  EXPECT_FALSE(NT_SUCCESS(failed.status));
  EXPECT_FALSE(failed.recorded);
  EXPECT_EQ(failed.invalid, 0);
  EXPECT_EQ(record_count(), 0u);
  EXPECT_EQ(lines_with("Create(ConnTrackInfo) failed: 0x"), 1u);
  // The next packet of the flow makes its record.
  EXPECT_TRUE(process(udp_frame(true), true).is_new);
  EXPECT_EQ(record_count(), 1u);
}

// count and total are preset to 7, so the test proves a failed allocation zeroes them, along with
// leaving the output pointer null.
TEST_F(ConnTrackTest, ASnapshotWhoseBufferCannotBeMadeGivesNothing) {
  track(kTrackOn);
  process(udp_frame(true), true);
  km::control::fail_allocations(km::pool_tag("tpcs"), true);
  ConnTrackSnapshotRecord* out = nullptr;
  ULONG64 count = 7;
  ULONG64 total = 7;
  const NTSTATUS status = ConnTrack_Snapshot(0, nullptr, 0, &out, &count, &total);
  km::control::fail_allocations(km::pool_tag("tpcs"), false);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(total, 0u);
}

// The second policy's list copy fails, so none of its settings take effect: not strict, not the
// 9000 window, not the new list. The first policy's 5000 window and its list remain.
TEST_F(ConnTrackTest, APolicyWhoseListCannotBeCopiedChangesNothing) {
  track(kTrackOn | kTrackList, 5000, {host_condition(kRemoteIp)});
  km::control::fail_allocations(km::pool_tag("tpcl"), true);
  track(kTrackOn | kTrackStrict | kTrackList, 9000, {host_condition(kLocalIp)});
  km::control::fail_allocations(km::pool_tag("tpcl"), false);
  const ConnTrackSettings settings = ConnTrack_GetSettings();
  EXPECT_EQ(settings.strict, 0);
  EXPECT_EQ(settings.window, 5000u);
  EXPECT_EQ(settings.address_list, 1);
  UCHAR checked = 0;
  ConnTrackKey key = {};
  key.kind = kConnTrackKeyIPv4;
  const UCHAR remote[4] = {198, 51, 100, 7};
  std::memcpy(key.source, remote, 4);
  // The first policy listed kRemoteIp and the failed one listed kLocalIp, so a match on this
  // source shows the earlier list is still in force.
  EXPECT_TRUE(ConnTrack_IsAddressListed(&key, &checked)) << "the list before stays";
}

// ---- Several processors

class ConnTrackConcurrencyTest : public ConnTrackTest {
 protected:
  void SetUp() override {
    ConnTrackTest::SetUp();
    // The stand-in adapter's count is not for threads: references are not counted here.
    gExternalAdaptOps.ExternalAdaptAddRef = [](PVOID adapter, PVOID* out) {
      *out = adapter;
      return STATUS_SUCCESS;
    };
    gExternalAdaptOps.ExternalAdaptRelease = [](PVOID* slot) { *slot = nullptr; };
  }
};

TEST_F(ConnTrackConcurrencyTest, OneFlowsPacketsOnSeveralProcessorsWithExpiryAndPolicyUpdates) {
  // Three policies to switch between while the packets run: strict with the address list, plain,
  // and tracking off.
  AuthModCfg* policies[3] = {};
  // The policies get windows of 2048, 4096 and 6144, and each lists the remote host.
  // Config_Get_Active_Cfg takes a reference to each one, and those references are released at the
  // end.
  const uint8_t tracking[3] = {kTrackOn | kTrackStrict | kTrackList, kTrackOn, 0};
  for (int i = 0; i < 3; ++i) {
    track(tracking[i], static_cast<uint32_t>(2048 * (i + 1)), {host_condition(kRemoteIp)});
    ASSERT_EQ(Config_Get_Active_Cfg(&policies[i]), STATUS_SUCCESS);
  }
  // Before the threads start, the active policy goes back to plain tracking.
  track(kTrackOn);
  constexpr int kThreads = 4;
  constexpr int kPackets = 400;
  // One TCP flow in both directions, carrying plain ACKs with no handshake. The second frame's
  // sequence and acknowledgment numbers are the first's swapped.
  const frames::Bytes frames[2] = {segment_frame(true, kAck, 1000, 2000), segment_frame(false, kAck, 2000, 1000)};
  const LONG64 processed_before = ConnTrack_ProcessedPackets();
  std::atomic<int> failures{0};
  std::atomic<int> running{kThreads};
  std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<testing_support::BackgroundThread>([&, t] {
      // Each thread is pinned to its own processor, numbered by its thread index.
      KeSetSystemAffinityThreadEx(KAFFINITY{1} << t);
      for (int i = 0; i < kPackets; ++i) {
        // Direction alternates per packet, and neighbouring threads start on opposite directions.
        // At any given i, threads 0 and 2 send one direction while threads 1 and 3 send the other.
        const bool inbound = ((i + t) & 1) == 0;
        auto test_packet = packet(frames[inbound ? 0 : 1], inbound);
        // The first field is 1 for incoming packets, and 6 is TCP.
        ConnTrackTransportInfo transport = {static_cast<UCHAR>(inbound ? 1 : 0), 6, 34, nullptr};
        UCHAR invalid = 0;
        ConnTrackInfo* record = nullptr;
        if (ConnTrackMgr_ProcessPacket(test_packet->get(), &transport, &invalid, &record, nullptr, nullptr) !=
            STATUS_SUCCESS) {
          ++failures;
        }
        // The record reference each call hands back is released on every iteration.
        obj_release(record);
      }
      --running;
    }));
  }
  // While any thread is still sending, the main thread cycles through the three policies in turn
  // and runs expiry after each switch.
  for (int round = 0; running.load() != 0; ++round) {
    ConnTrackMgr_OnCfgUpdated(policies[round % 3]);
    ConnTrack_ExpireConnections(nullptr);
  }
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(failures.load(), 0);
  // Every one of the 1600 packets must be counted, whatever policy was active when it went
  // through.
  EXPECT_EQ(ConnTrack_ProcessedPackets() - processed_before, kThreads * kPackets);
  // All packets belong to one flow, so at most one record can remain. It may be none if the
  // tracking-off policy or expiry removed it last.
  EXPECT_LE(record_count(), 1u);
  // Ending on the tracking-off policy and running expiry clears the record before the policies are
  // released.
  ConnTrackMgr_OnCfgUpdated(policies[2]);
  ConnTrack_ExpireConnections(nullptr);
  EXPECT_EQ(record_count(), 0u);
  for (AuthModCfg*& policy : policies) Config_Release_Cfg(&policy);
}

}  // namespace
