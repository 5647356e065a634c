// Connection tracking's bound: a table of kConnTrackMaxFlows records, what a new flow evicts from
// it (flows that never answered, those a peer opened before those of this host, then closed
// connections, never an assured open flow), the packets that pass untracked when nothing can go
// (counted, warned of once per period) while the first-packet check holds with room, and new flows
// on several processors taking the last places.

#include <atomic>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "conn_track_full_table_test_support.h"
#include "conn_track_internal.h"
#include "km/irql.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace full_table_testing;

TEST_F(FullTableTest, KnownFlowsAndTheirRepliesAreFoundWhenFull) {
  track(kTrackOn);
  fill_table(false, Seen::Opened);
  for (LONG index : {LONG{0}, kConnTrackMaxFlows / 2, kConnTrackMaxFlows - 1}) {
    const std::vector<Packet> packets = exchange(false, filler(index), true);
    const Tracked answer = process_linear(packets[1]);
    EXPECT_EQ(answer.status, STATUS_SUCCESS) << index;
    EXPECT_TRUE(answer.recorded) << index;
    EXPECT_EQ(answer.is_new, 0) << index;
    EXPECT_EQ(answer.direction, 1u) << index;
    const Tracked again = process_linear(packets[2]);
    EXPECT_TRUE(again.recorded) << index;
    EXPECT_EQ(again.direction, 0u) << index;
  }
  EXPECT_EQ(record_count(), kMaxFlows);
  EXPECT_EQ(ConnTrack_UntrackedPackets(), 0);
  EXPECT_EQ(tracked_from(kFillers, kConnTrackMaxFlows), kConnTrackMaxFlows);
}

// A spoofed request that this host answers never makes its flow assured: a table full of them
// leaves room for a real connection, whose every packet passes tracked, as one of them goes.
struct SpoofedFillCase {
  const char* name;
  bool tcp;
};

const SpoofedFillCase kSpoofedFillCases[] = {{"Syns", true}, {"UdpRequests", false}};

class SpoofedFillTest : public FullTableTest, public ::testing::WithParamInterface<SpoofedFillCase> {};

TEST_P(SpoofedFillTest, ANewConnectionCompletesThroughATableFullOfAnsweredSpoofedRequests) {
  const bool tcp = GetParam().tcp;
  track(kTrackOn | kTrackStrict);
  fill_table(tcp, Seen::Answered);
  std::vector<UCHAR> results;
  std::vector<ULONG> states;
  EXPECT_TRUE(filtered(exchange(tcp, Peer{kNewFlows, 443}, false), &results, &states));
  EXPECT_EQ(results, std::vector<UCHAR>(3, kTrackingChecked)) << "every packet tracked and valid";
  if (tcp) EXPECT_EQ(states.back(), kTcpStateEstablished);
  EXPECT_EQ(tracking_error_lines(), 0u);
  EXPECT_EQ(ConnTrack_UntrackedPackets(), 0);
  EXPECT_EQ(record_count(), kMaxFlows);
  EXPECT_EQ(tracked_from(kFillers, kConnTrackMaxFlows), kConnTrackMaxFlows - 1);
  EXPECT_EQ(tracked_from(kNewFlows, 1), 1);
}

INSTANTIATE_TEST_SUITE_P(Fills, SpoofedFillTest, ::testing::ValuesIn(kSpoofedFillCases),
                         [](const ::testing::TestParamInfo<SpoofedFillCase>& named) { return named.param.name; });

TEST_F(FullTableTest, AnOutboundHandshakeSurvivesASpoofedSynFloodThatTurnsTheTableOver) {
  // Spoofed SYNs this host answers fill the table; twice as many again turn it over while a
  // connection this host opened is in its handshake. Each evicts a flow a peer opened, never the
  // connection, whose every packet passes tracked during the flood and after it.
  track(kTrackOn | kTrackStrict);
  fill_table(true, Seen::Answered);
  advance_to_tick(ticks_now() + 1);
  const Peer server = {kSubjects, 443};
  const std::vector<Packet> handshake = exchange(true, server, false);
  std::vector<UCHAR> results;
  std::vector<ULONG> states;
  EXPECT_TRUE(filtered({handshake[0], handshake[1]}, &results, &states));
  advance_to_tick(ticks_now() + 1);
  fill(kConnTrackMaxFlows, 2 * kConnTrackMaxFlows, true, Seen::Answered);
  EXPECT_EQ(tracked_from(kFillers, kConnTrackMaxFlows), 0) << "the table turned over";

  const std::vector<Packet> rest = {
      handshake[2],
      {segment_frame(false, kAck, 101, 901, 100, server), false},
      {segment_frame(true, kAck, 901, 201, 50, server), true},
  };
  EXPECT_TRUE(filtered(rest, &results, &states));
  let_idle_flows_expire();
  EXPECT_EQ(record_count(), 1u) << "the flood's flows are gone";
  EXPECT_TRUE(filtered({{segment_frame(false, kAck, 201, 951, 10, server), false}}, &results, &states));
  EXPECT_EQ(results, std::vector<UCHAR>(6, kTrackingChecked)) << "every packet tracked and valid";
  EXPECT_EQ(states, (std::vector<ULONG>{kTcpStateSynSeen, kTcpStateSynAckSeen, kTcpStateEstablished,
                                        kTcpStateEstablished, kTcpStateEstablished, kTcpStateEstablished}));
  EXPECT_EQ(tracking_error_lines(), 0u);
  EXPECT_EQ(ConnTrack_UntrackedPackets(), 0);
}

TEST_F(FullTableTest, AFullTableOfAssuredFlowsRefusesANewConnectionButPassesEachOfItsPackets) {
  track(kTrackOn | kTrackStrict);
  fill(0, kConnTrackMaxFlows - 1, true, Seen::Followed);
  // With room the first-packet check holds: a first segment without SYN is invalid, makes no record.
  const Packet stray = {segment_frame(true, kAck, 5000, 7000, 0, Peer{kNewFlows + 1, 80}), true};
  const Tracked with_room = process_linear(stray);
  EXPECT_EQ(with_room.status, STATUS_SUCCESS);
  EXPECT_EQ(with_room.invalid, 1);
  EXPECT_FALSE(with_room.recorded);
  fill(kConnTrackMaxFlows - 1, 1, true, Seen::Followed);
  ASSERT_EQ(record_count(), kMaxFlows);
  EXPECT_EQ(ConnTrack_UntrackedPackets(), 0);

  // Nothing can go: the connection's SYN is refused, untracked and counted.
  std::vector<Packet> packets = exchange(true, Peer{kNewFlows, 443}, false);
  const Tracked refused = process_linear(packets[0]);
  EXPECT_EQ(refused.status, kConnTrackNotTracked);
  EXPECT_FALSE(refused.recorded);
  EXPECT_EQ(refused.is_new, 0);
  EXPECT_EQ(refused.invalid, 0);
  EXPECT_EQ(ConnTrack_UntrackedPackets(), 1);
  EXPECT_EQ(lines_with("Connection tracking table full (32768 flows): 1 packets of new flows not tracked"), 1u);

  // Through the filter each packet passes untracked: the SYN again, the answer that a first-packet
  // check would find invalid, the ACK, and now the stray segment too.
  packets.push_back(stray);
  std::vector<UCHAR> results;
  EXPECT_TRUE(filtered(packets, &results));
  EXPECT_EQ(results, std::vector<UCHAR>(4, 0)) << "none tracked";
  EXPECT_EQ(tracking_error_lines(), 0u);
  EXPECT_EQ(ConnTrack_UntrackedPackets(), 5);
  EXPECT_EQ(lines_with("Connection tracking table full"), 1u) << "one line per period";
  EXPECT_EQ(record_count(), kMaxFlows);
  EXPECT_EQ(tracked_from(kFillers, kConnTrackMaxFlows), kConnTrackMaxFlows);
}

TEST_F(FullTableTest, UntrackedPacketsAreWarnedOfOncePerPeriodWithTheirCount) {
  // Segments without SYN of unknown flows under strict checking: in a full table they take no
  // place, so they evict none of the fillers (which never answered) and pass untracked.
  track(kTrackOn | kTrackStrict);
  fill_table(false, Seen::Opened);
  const LONG64 start = ticks_now();
  const LONG64 period = ticks_of(kConnTrackFullWarningPeriod);
  const auto stray = [](uint32_t index) {
    const Tracked result =
        process_linear({segment_frame(true, kAck, 5000, 7000, 0, Peer{kNewFlows + index, 80}), true});
    EXPECT_EQ(result.status, kConnTrackNotTracked) << index;
    EXPECT_EQ(result.invalid, 0) << index;
  };
  stray(0);
  stray(1);
  advance_to_tick(start + period - 1);
  stray(2);
  EXPECT_EQ(lines_with("Connection tracking table full"), 1u);
  advance_to_tick(start + period);
  stray(3);
  EXPECT_EQ(lines_with("Connection tracking table full"), 2u);
  EXPECT_EQ(lines_with("Connection tracking table full (32768 flows): 3 packets of new flows not tracked"), 1u);
  EXPECT_EQ(ConnTrack_UntrackedPackets(), 4);
  EXPECT_EQ(tracked_from(kFillers, kConnTrackMaxFlows), kConnTrackMaxFlows);
}

// Flows in one bucket of a table otherwise full of assured flows, made in this order a tick apart
// (the first is the one last seen longest ago), opened by a peer or by this host, each gone as far
// as `seen` and then sent `then` by its opener. The searches that reach the bucket evict them in
// the order `evicted` (0: never): a flow this host opened goes after every unassured one a peer
// opened, whatever their ages.
struct Subject {
  const char* name;
  bool tcp;
  bool opened_inbound;
  Seen seen;
  UCHAR then;  // TCP flags of a segment from the opener, 0 for none
  int evicted;
};

const Subject kEvictionSubjects[] = {
    {"OutboundTcpSynAnswered", true, false, Seen::Answered, 0, 5},
    {"TcpClosedAfterItsHandshake", true, true, Seen::Followed, kRst, 7},
    {"UdpRequestAnswered", false, true, Seen::Answered, 0, 1},
    {"OutboundUdpRequestUnanswered", false, false, Seen::Opened, 0, 6},
    {"TcpSynAnswered", true, true, Seen::Answered, 0, 2},
    {"UdpRequestUnanswered", false, true, Seen::Opened, 0, 3},
    {"TcpResetInItsHandshake", true, true, Seen::Answered, kRst, 4},
    {"UdpAnsweredAndFollowed", false, true, Seen::Followed, 0, 0},
    {"TcpEstablished", true, true, Seen::Followed, 0, 0},
    {"TcpClosing", true, true, Seen::Followed, kFin | kAck, 0},
    {"OutboundTcpEstablished", true, false, Seen::Followed, 0, 0},
};
constexpr int kEvictableSubjects = 7;

class EvictionOrderTest : public FullTableTest {
 protected:
  // Peers from 13.0.0.0 up, one per subject, whose flows all lie in one bucket.
  static std::vector<Peer> peers_in_one_bucket() {
    std::vector<Peer> peers;
    ULONG64 bucket = ~ULONG64{0};
    uint32_t candidate = kSubjects;
    for (const Subject& subject : kEvictionSubjects) {
      for (uint32_t tries = 0; tries < 1'000'000; ++tries) {
        const Peer peer = {candidate++, 53};
        const ULONG64 found = bucket_of(exchange(subject.tcp, peer, subject.opened_inbound, Seen::Opened)[0]);
        if (bucket == ~ULONG64{0}) bucket = found;
        if (found != bucket) continue;
        peers.push_back(peer);
        break;
      }
    }
    EXPECT_EQ(peers.size(), std::size(kEvictionSubjects));
    return peers;
  }
  static ULONG64 bucket_of(const Packet& opening) {
    LinearDataBufferPacket* linear = linear_packet(opening.frame);
    ConnTrackTransportInfo transport = {1, opening.frame[14 + 9], 14 + 20, nullptr};
    ConnTrackKey key = {};
    TcpSegmentInfo segment = {};
    EXPECT_EQ(ConnTrack_BuildKey(linear, &transport, &key, &segment), STATUS_SUCCESS);
    ExternalPacketRelease(linear, 0, 0);
    return ConnTrack_KeyBucket(&key);
  }
};

TEST_F(EvictionOrderTest, UnassuredFlowsGoPeersFirstEachLongestIdleFirstThenClosedConnectionsAndNoOtherAssuredFlow) {
  track(kTrackOn);
  const std::vector<Peer> peers = peers_in_one_bucket();
  ASSERT_EQ(peers.size(), std::size(kEvictionSubjects));
  std::multiset<uint32_t> left;
  for (size_t i = 0; i < peers.size(); ++i) {
    const Subject& subject = kEvictionSubjects[i];
    advance_to_tick(ticks_now() + 1);
    for (const Packet& packet : exchange(subject.tcp, peers[i], subject.opened_inbound, subject.seen)) {
      EXPECT_EQ(process_linear(packet).status, STATUS_SUCCESS) << subject.name;
    }
    if (subject.then != 0) {
      process_linear(
          {segment_frame(subject.opened_inbound, subject.then, 101, 901, 0, peers[i]), subject.opened_inbound});
    }
    left.insert(peers[i].address);
  }
  advance_to_tick(ticks_now() + 1);
  const LONG fillers = kConnTrackMaxFlows - static_cast<LONG>(peers.size());
  fill(0, fillers, true, Seen::Followed);
  ASSERT_EQ(record_count(), kMaxFlows);

  uint32_t next = 0;
  for (int order = 1; order <= kEvictableSubjects; ++order) {
    ASSERT_TRUE(admit_new_flow(&next)) << "no place made for eviction " << order;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (kEvictionSubjects[i].evicted == order) left.erase(peers[i].address);
    }
    const std::multiset<uint32_t> tracked = remotes();
    for (size_t i = 0; i < peers.size(); ++i) {
      EXPECT_EQ(tracked.count(peers[i].address), left.count(peers[i].address))
          << kEvictionSubjects[i].name << " after eviction " << order;
    }
  }
  // Only assured open flows are left: a whole round of searches refuses every new flow.
  const LONG64 untracked = ConnTrack_UntrackedPackets();
  EXPECT_FALSE(admit_new_flow(&next));
  EXPECT_EQ(ConnTrack_UntrackedPackets() - untracked, kWholeRound);
  const std::multiset<uint32_t> tracked = remotes();
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(tracked.count(peers[i].address), kEvictionSubjects[i].evicted == 0 ? 1u : 0u)
        << kEvictionSubjects[i].name;
  }
  EXPECT_EQ(tracked_from(kNewFlows, static_cast<LONG>(next)), kEvictableSubjects);
  EXPECT_EQ(tracked_from(kFillers, fillers), fillers);
  EXPECT_EQ(record_count(), kMaxFlows);
}

TEST_F(FullTableTest, NewFlowsOnSeveralProcessorsFillTheLastPlacesAndNoMore) {
  // The rest of the table holds assured flows, so once it is full a new flow can only take the
  // place of another new flow (they never answer): whichever they are, exactly the last places'
  // worth of them stay, and every other packet is counted as untracked and its flow kept as lost.
  track(kTrackOn);
  constexpr LONG kPlaces = 50;
  constexpr int kThreads = 4;
  fill(0, kConnTrackMaxFlows - kPlaces, false, Seen::Followed);
  std::atomic<LONG> tracked{0};
  std::atomic<LONG> refused{0};
  std::atomic<LONG> other{0};
  std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<testing_support::BackgroundThread>([&, t] {
      KeSetSystemAffinityThreadEx(KAFFINITY{1} << t);
      for (LONG i = 0; i < kPlaces; ++i) {
        const Tracked arrival =
            process_linear({udp_frame(false, Peer{kRacers + static_cast<uint32_t>(t * kPlaces + i), 53}), false});
        if (arrival.status == STATUS_SUCCESS && arrival.is_new != 0) {
          ++tracked;
        } else if (arrival.status == kConnTrackNotTracked) {
          ++refused;
        } else {
          ++other;
        }
      }
    }));
  }
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(tracked.load() + refused.load(), kThreads * kPlaces);
  EXPECT_GE(tracked.load(), kPlaces);
  EXPECT_EQ(record_count(), kMaxFlows);
  EXPECT_EQ(tracked_from(kRacers, kThreads * kPlaces), kPlaces);
  EXPECT_EQ(tracked_from(kFillers, kConnTrackMaxFlows - kPlaces), kConnTrackMaxFlows - kPlaces);
  EXPECT_EQ(ConnTrack_UntrackedPackets(), refused.load());
  EXPECT_EQ(ConnTrack_LostFlowCount(), refused.load()) << "each refused flow kept as lost";
  EXPECT_EQ(lines_with("Connection tracking table full"), refused.load() != 0 ? 1u : 0u);
}

}  // namespace
