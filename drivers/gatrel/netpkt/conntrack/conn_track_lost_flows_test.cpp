// The flows a full table lost: a connection whose packets passed untracked while nothing could be
// evicted, or whose record was evicted past its first packet, is taken up where it is once the
// table has room (its first packet's direction kept, the TCP checks restarting from the segment),
// not refused as a first packet would be; every other flow keeps the first-packet check; the set
// keeps at most kConnTrackLostFlows keys, the one seen longest ago going first.

#include <vector>

#include "conn_track_full_table_test_support.h"

namespace {

using namespace full_table_testing;

// The local side's sequence numbers start at 101 and the server's at 901, as exchange() makes them.
Packet out(UCHAR flags, uint32_t sequence, uint32_t acknowledgement, size_t payload, Peer peer) {
  return {segment_frame(false, flags, sequence, acknowledgement, payload, peer), false};
}
Packet in(UCHAR flags, uint32_t sequence, uint32_t acknowledgement, size_t payload, Peer peer) {
  return {segment_frame(true, flags, sequence, acknowledgement, payload, peer), true};
}

using LostFlowsTest = FullTableTest;

TEST_F(LostFlowsTest, AConnectionOpenedWhileTheTableWasFullKeepsPassingOnceItHasRoom) {
  // The table is full of assured flows: the connection opens, completes and carries data
  // untracked; when the fillers have gone it is taken up, tracked and valid to its close.
  track(kTrackOn | kTrackStrict);
  fill_table(false, Seen::Followed);
  const Peer server = {kNewFlows, 443};
  std::vector<Packet> during = exchange(true, server, false);
  during.push_back(out(kAck, 101, 901, 100, server));
  during.push_back(in(kAck, 901, 201, 0, server));
  std::vector<UCHAR> results;
  EXPECT_TRUE(filtered(during, &results));
  EXPECT_EQ(results, std::vector<UCHAR>(5, 0)) << "none tracked";
  EXPECT_EQ(ConnTrack_LostFlowCount(), 1);

  let_idle_flows_expire();
  ASSERT_EQ(record_count(), 0u);
  const std::vector<Packet> after = {
      out(kAck, 201, 901, 50, server),       out(kAck, 251, 901, 0, server),       in(kAck, 901, 251, 80, server),
      out(kFin | kAck, 251, 981, 0, server), in(kFin | kAck, 981, 252, 0, server), out(kAck, 252, 982, 0, server),
  };
  results.clear();
  std::vector<ULONG> states;
  EXPECT_TRUE(filtered(after, &results, &states));
  EXPECT_EQ(results, std::vector<UCHAR>(after.size(), kTrackingChecked)) << "every packet tracked and valid";
  EXPECT_EQ(states, (std::vector<ULONG>{kTcpStateEstablished, kTcpStateEstablished, kTcpStateEstablished, 6,
                                        kTcpStateClosed, kTcpStateClosed}));
  EXPECT_EQ(tracking_error_lines(), 0u);
  EXPECT_EQ(ConnTrack_LostFlowCount(), 0) << "a record holds the flow again";
}

TEST_F(LostFlowsTest, OnlyFlowsEvictedPastTheirFirstPacketAreTakenUp) {
  // Three unassured flows in a table otherwise full of assured flows, evicted for new ones in
  // turn: a connection a peer opened and this host answered, the SYN of one this host opened,
  // and a connection this host opened that the server answered (its ACK then passes untracked).
  // With room, the first and the last are taken up as they were; the lone SYN's flow and a flow
  // never seen are judged as ever: a first segment without SYN is invalid and makes no record.
  track(kTrackOn | kTrackStrict);
  const Peer client = {kSubjects, 50001};
  const Peer lone = {kSubjects + 1, 443};
  const Peer server = {kSubjects + 2, 443};
  fill(0, kConnTrackMaxFlows - 3, false, Seen::Followed);
  for (const Packet& packet : exchange(true, client, true, Seen::Answered)) process_linear(packet);
  process_linear(exchange(true, lone, false, Seen::Opened)[0]);
  for (const Packet& packet : exchange(true, server, false, Seen::Answered)) process_linear(packet);
  ASSERT_EQ(record_count(), kMaxFlows);
  uint32_t next = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admit_new_flow(&next)) << i;
  EXPECT_EQ(tracked_from(kSubjects, 3), 0);
  // Besides the two, the new flows refused on the way, each untracked while nothing could go.
  const LONG refused = static_cast<LONG>(ConnTrack_UntrackedPackets());
  EXPECT_EQ(ConnTrack_LostFlowCount(), 2 + refused);
  EXPECT_EQ(process_linear(out(kAck, 101, 901, 0, server)).status, kConnTrackNotTracked);

  let_idle_flows_expire();
  ASSERT_EQ(record_count(), 0u);
  const Tracked answered = process_linear(in(kAck, 101, 901, 0, client));
  EXPECT_EQ(answered.invalid, 0);
  EXPECT_TRUE(answered.recorded);
  EXPECT_EQ(answered.state, kTcpStateEstablished);
  EXPECT_EQ(answered.direction, 0u);
  EXPECT_EQ(answered.flags, kConnTrackIncoming) << "opened by the peer";
  const Tracked opened = process_linear(out(kAck, 101, 901, 20, server));
  EXPECT_EQ(opened.invalid, 0);
  EXPECT_TRUE(opened.recorded);
  EXPECT_EQ(opened.state, kTcpStateEstablished);
  EXPECT_EQ(opened.flags, 0u) << "opened by this host";
  for (const Peer peer : {lone, Peer{kSubjects + 3, 443}}) {
    const Tracked first = process_linear(in(kSyn | kAck, 901, 101, 0, peer));
    EXPECT_EQ(first.status, STATUS_SUCCESS) << peer.address;
    EXPECT_EQ(first.invalid, 1) << peer.address;
    EXPECT_FALSE(first.recorded) << peer.address;
  }
  EXPECT_EQ(ConnTrack_LostFlowCount(), refused);
}

// The first packet of a lost connection this host opened (its SYN passed untracked) once the
// table has room, and the packet after it: the state each leaves, the record keeping the opener's
// direction.
struct TakeUpCase {
  const char* name;
  std::vector<Packet> (*packets)(Peer server);
  std::vector<ULONG> states;
  ULONG first_direction;
};

const TakeUpCase kTakeUpCases[] = {
    {"DataOut",
     [](Peer s) {
       return std::vector<Packet>{out(kAck, 5000, 9000, 10, s), in(kAck, 9000, 5010, 0, s)};
     },
     {kTcpStateEstablished, kTcpStateEstablished},
     0},
    {"DataIn",
     [](Peer s) {
       return std::vector<Packet>{in(kAck, 9000, 5000, 10, s), out(kAck, 5000, 9010, 0, s)};
     },
     {kTcpStateEstablished, kTcpStateEstablished},
     1},
    {"FinIn",
     [](Peer s) {
       return std::vector<Packet>{in(kFin | kAck, 9000, 5000, 0, s), out(kAck, 5000, 9001, 0, s)};
     },
     {7, 9},
     1},
    {"ResetOut", [](Peer s) { return std::vector<Packet>{out(kRst | kAck, 5000, 9000, 0, s)}; }, {kTcpStateClosed}, 0},
    {"HandshakeAnswer",
     [](Peer s) {
       return std::vector<Packet>{in(kSyn | kAck, 900, 101, 0, s), out(kAck, 101, 901, 0, s)};
     },
     {kTcpStateSynAckSeen, kTcpStateEstablished},
     1},
    {"NewHandshake",
     [](Peer s) {
       return std::vector<Packet>{out(kSyn, 7000, 0, 0, s), in(kSyn | kAck, 9000, 7001, 0, s)};
     },
     {kTcpStateSynSeen, kTcpStateSynAckSeen},
     0},
};

TEST_F(LostFlowsTest, ATakenUpConnectionRestartsItsChecksFromWhatItsSegmentShows) {
  track(kTrackOn | kTrackStrict);
  fill_table(false, Seen::Followed);
  for (uint32_t i = 0; i < std::size(kTakeUpCases); ++i) {
    EXPECT_EQ(process_linear(exchange(true, Peer{kNewFlows + i, 443}, false, Seen::Opened)[0]).status,
              kConnTrackNotTracked);
  }
  let_idle_flows_expire();
  ASSERT_EQ(record_count(), 0u);
  for (uint32_t i = 0; i < std::size(kTakeUpCases); ++i) {
    const TakeUpCase& taken = kTakeUpCases[i];
    const std::vector<Packet> packets = taken.packets(Peer{kNewFlows + i, 443});
    for (size_t step = 0; step < packets.size(); ++step) {
      const Tracked result = process_linear(packets[step]);
      EXPECT_EQ(result.invalid, 0) << taken.name << " " << step;
      EXPECT_TRUE(result.recorded) << taken.name << " " << step;
      EXPECT_EQ(result.state, taken.states[step]) << taken.name << " " << step;
      EXPECT_EQ(result.flags, 0u) << taken.name << " " << step << ": opened by this host";
      if (step == 0) EXPECT_EQ(result.direction, taken.first_direction) << taken.name;
    }
  }
  EXPECT_EQ(ConnTrack_LostFlowCount(), 0);
}

TEST_F(LostFlowsTest, KeepsAtMostItsBoundTheFlowSeenLongestAgoGoingFirst) {
  // One lost flow more than the set holds, the first seen again before the last comes: the
  // second goes, and with room its ACK is invalid while the others' are taken up.
  track(kTrackOn | kTrackStrict);
  fill_table(false, Seen::Followed);
  const auto server = [](uint32_t index) { return Peer{kNewFlows + index, 443}; };
  const auto lose = [&](uint32_t index) {
    EXPECT_EQ(process_linear(exchange(true, server(index), false, Seen::Opened)[0]).status, kConnTrackNotTracked);
  };
  constexpr uint32_t kBound = kConnTrackLostFlows;
  for (uint32_t i = 0; i < kBound; ++i) lose(i);
  EXPECT_EQ(ConnTrack_LostFlowCount(), static_cast<LONG>(kBound));
  lose(0);
  lose(kBound);
  EXPECT_EQ(ConnTrack_LostFlowCount(), static_cast<LONG>(kBound));

  let_idle_flows_expire();
  ASSERT_EQ(record_count(), 0u);
  const auto ack = [&](uint32_t index) { return process_linear(out(kAck, 101, 901, 0, server(index))); };
  EXPECT_EQ(ack(1).invalid, 1) << "seen longest ago";
  for (uint32_t index : {0u, 2u, kBound - 1, kBound}) {
    const Tracked taken = ack(index);
    EXPECT_EQ(taken.invalid, 0) << index;
    EXPECT_EQ(taken.state, kTcpStateEstablished) << index;
  }
  EXPECT_EQ(ConnTrack_LostFlowCount(), static_cast<LONG>(kBound) - 4);
}

}  // namespace
