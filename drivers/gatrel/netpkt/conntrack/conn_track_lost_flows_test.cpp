// The flows a full table lost: a connection whose packets passed untracked while nothing could be
// evicted, or whose record was evicted past its first packet, is taken up where it is once the
// table has room (its first packet's direction kept, the TCP checks restarting from the segment),
// not refused as a first packet would be, and assured only if it had gone both ways; every other
// flow keeps the first-packet check; the set keeps at most kConnTrackLostFlows keys, the one seen
// longest ago going first, each until its flow idles for its timeout or tracking goes off.

#include <algorithm>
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

TEST_F(LostFlowsTest, ATakenUpFlowIsAssuredOnlyIfItHadGoneBothWays) {
  // Two inbound UDP flows, unassured in a table otherwise full of assured flows, evicted late in
  // the fillers' life and kept as lost: a request sent twice and never answered, and a request
  // answered. Once the fillers have gone, the request's next packet takes each up; only the
  // answered one is assured, so in a full table again a new flow evicts the repeated request.
  track(kTrackOn);
  const Peer repeated = {kSubjects, 53};
  const Peer answered = {kSubjects + 1, 53};
  const LONG64 filled = ticks_now();
  fill(0, kConnTrackMaxFlows - 2, false, Seen::Followed);
  advance_to_tick(filled + ticks_of(kConnTrackBothWaysTimeout) - ticks_of(kConnTrackOneWayTimeout) / 2);
  const Packet request = {udp_frame(true, repeated), true};
  process_linear(request);
  process_linear(request);
  for (const Packet& packet : exchange(false, answered, true, Seen::Answered)) process_linear(packet);
  ASSERT_EQ(record_count(), kMaxFlows);
  uint32_t next = 0;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(admit_new_flow(&next)) << i;
  ASSERT_EQ(tracked_from(kSubjects, 2), 0);

  advance_to_tick(filled + ticks_of(kConnTrackBothWaysTimeout));
  ConnTrack_ExpireConnections(nullptr);
  ASSERT_EQ(tracked_from(kFillers, kConnTrackMaxFlows), 0);
  const LONG lost = ConnTrack_LostFlowCount();
  const Tracked taken_repeated = process_linear(request);
  const Tracked taken_answered = process_linear({udp_frame(true, answered), true});
  EXPECT_EQ(ConnTrack_LostFlowCount(), lost - 2) << "both taken up";
  EXPECT_TRUE(taken_repeated.recorded);
  EXPECT_EQ(taken_repeated.last_seen[1], 0) << "never answered";
  EXPECT_TRUE(taken_answered.recorded);
  EXPECT_NE(taken_answered.last_seen[1], 0);

  fill(0, kConnTrackMaxFlows - static_cast<LONG>(record_count()), false, Seen::Followed);
  ASSERT_EQ(record_count(), kMaxFlows);
  EXPECT_TRUE(admit_new_flow(&next)) << "the repeated request can go";
  EXPECT_EQ(tracked_from(kSubjects, 1), 0);
  EXPECT_FALSE(admit_new_flow(&next)) << "the answered one is assured";
  EXPECT_EQ(tracked_from(kSubjects + 1, 1), 1);
}

// A flow lost while the table was full, its next packet coming once the table has room one tick
// before its timeout (taken up) or at it (judged as a first packet): a TCP connection this host
// opened, its answer lost too or not (any TCP flow keeps the established connection's timeout), a
// UDP request from a peer, answered or not (probed with this host's datagram).
struct IdleCase {
  const char* name;
  bool tcp;
  bool answered;
  LONG64 timeout;
};

const IdleCase kIdleCases[] = {
    {"UdpUnanswered", false, false, kConnTrackOneWayTimeout},
    {"UdpAnswered", false, true, kConnTrackBothWaysTimeout},
    {"TcpSynAlone", true, false, kConnTrackTcpTimeout},
    {"TcpAnswered", true, true, kConnTrackTcpTimeout},
};

TEST_F(LostFlowsTest, ALostFlowIsForgottenOnceIdleForItsTimeout) {
  track(kTrackOn | kTrackStrict);
  const LONG64 filled = ticks_now();
  fill_table(false, Seen::Followed);
  // Lost just before the fillers expire, so that the table has room for the probes.
  const LONG64 lost_at = filled + ticks_of(kConnTrackBothWaysTimeout) - 1;
  advance_to_tick(lost_at);
  const auto peer = [](size_t index, bool within) {
    return Peer{kSubjects + static_cast<uint32_t>(2 * index + (within ? 0 : 1)), 443};
  };
  struct Probe {
    LONG64 tick;
    size_t index;
    bool within;
  };
  std::vector<Probe> probes;
  for (size_t i = 0; i < std::size(kIdleCases); ++i) {
    const IdleCase& idle = kIdleCases[i];
    for (const bool within : {true, false}) {
      const Seen seen = idle.answered ? Seen::Answered : Seen::Opened;
      for (const Packet& packet : exchange(idle.tcp, peer(i, within), !idle.tcp, seen)) {
        EXPECT_EQ(process_linear(packet).status, kConnTrackNotTracked) << idle.name;
      }
      probes.push_back({lost_at + ticks_of(idle.timeout) - (within ? 1 : 0), i, within});
    }
  }
  EXPECT_EQ(ConnTrack_LostFlowCount(), static_cast<LONG>(probes.size()));
  advance_to_tick(filled + ticks_of(kConnTrackBothWaysTimeout));
  ConnTrack_ExpireConnections(nullptr);
  ASSERT_EQ(record_count(), 0u);

  std::stable_sort(probes.begin(), probes.end(), [](const Probe& a, const Probe& b) { return a.tick < b.tick; });
  for (const Probe& probe : probes) {
    const IdleCase& idle = kIdleCases[probe.index];
    advance_to_tick(probe.tick);
    const Peer remote = peer(probe.index, probe.within);
    const Tracked next =
        process_linear(idle.tcp ? out(kAck, 101, 901, 0, remote) : Packet{udp_frame(false, remote), false});
    const char* when = probe.within ? " within its timeout" : " at its timeout";
    if (idle.tcp) {
      EXPECT_EQ(next.invalid, probe.within ? 0 : 1) << idle.name << when;
      EXPECT_EQ(next.recorded, probe.within) << idle.name << when;
    } else {
      EXPECT_EQ(next.direction, probe.within ? 1u : 0u) << idle.name << when;
      EXPECT_EQ(next.flags, probe.within ? kConnTrackIncoming : 0u) << idle.name << when << ": the opener";
    }
  }
  EXPECT_EQ(ConnTrack_LostFlowCount(), 0) << "taken up or dropped";
}

TEST_F(LostFlowsTest, TurningTrackingOffForgetsTheLostFlows) {
  track(kTrackOn | kTrackStrict);
  fill_table(false, Seen::Followed);
  const Peer server = {kNewFlows, 443};
  for (const Packet& packet : exchange(true, server, false)) {
    EXPECT_EQ(process_linear(packet).status, kConnTrackNotTracked);
  }
  EXPECT_EQ(ConnTrack_LostFlowCount(), 1);
  track(0);
  ConnTrack_ExpireConnections(nullptr);
  EXPECT_EQ(record_count(), 0u);
  EXPECT_EQ(ConnTrack_LostFlowCount(), 0);

  track(kTrackOn | kTrackStrict);
  const Tracked next = process_linear(out(kAck, 101, 901, 0, server));
  EXPECT_EQ(next.invalid, 1) << "judged as a first packet";
  EXPECT_FALSE(next.recorded);
}

}  // namespace
