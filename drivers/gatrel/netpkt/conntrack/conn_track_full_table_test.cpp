// Connection tracking's bound: a table of kConnTrackMaxFlows records, what a new flow evicts from
// it (flows that never answered, then closed connections, never an assured open flow), the packets
// that pass untracked when nothing can go (counted, warned of once per period) while the
// first-packet check holds with room, and new flows on several processors taking the last places.

#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "conn_track_internal.h"
#include "km/irql.h"
#include "netpkt/filter/conn_track_test_support.h"
#include "netpkt/payload.h"
#include "testing/kernel/background_thread.h"

namespace {

using conn_track_testing::ConnTrackStageTest;
using conn_track_testing::kAck;
using conn_track_testing::kFin;
using conn_track_testing::kRst;
using conn_track_testing::kSyn;
using conn_track_testing::kTestTimeIncrement;
using conn_track_testing::kTrackOn;
using conn_track_testing::kTrackStrict;
using conn_track_testing::Peer;
using conn_track_testing::segment_frame;
using conn_track_testing::Tracked;
using conn_track_testing::udp_frame;

constexpr ULONG64 kMaxFlows = static_cast<ULONG64>(kConnTrackMaxFlows);

// The remote addresses of each kind of flow.
constexpr uint32_t kFillers = 0x0A000000;   // 10.0.0.0 up
constexpr uint32_t kNewFlows = 0x0B000000;  // 11.0.0.0 up
constexpr uint32_t kRacers = 0x0C000000;    // 12.0.0.0 up
constexpr uint32_t kSubjects = 0x0D000000;  // 13.0.0.0 up

// Searches enough to examine every record of a full table: each examines at least 64.
constexpr uint32_t kWholeRound = static_cast<uint32_t>(kConnTrackMaxFlows / 64 + 1);

// How far a flow has gone: the opener's first packet (a SYN or a datagram), the other side's
// answer, the opener's next packet (the handshake's ACK).
enum class Seen { Opened = 1, Answered = 2, Followed = 3 };

struct Packet {
  frames::Bytes frame;
  bool inbound;
};

// The packets of a flow between this host and `peer`, opened by the peer (inbound) or by this host.
std::vector<Packet> exchange(bool tcp, Peer peer, bool opened_inbound, Seen seen = Seen::Followed) {
  const bool in = opened_inbound;
  std::vector<Packet> packets;
  packets.push_back({tcp ? segment_frame(in, kSyn, 100, 0, 0, peer) : udp_frame(in, peer), in});
  if (seen >= Seen::Answered) {
    packets.push_back({tcp ? segment_frame(!in, kSyn | kAck, 900, 101, 0, peer) : udp_frame(!in, peer), !in});
  }
  if (seen >= Seen::Followed) packets.push_back({tcp ? segment_frame(in, kAck, 101, 901, 0, peer) : udp_frame(in, peer), in});
  return packets;
}

// A full table, its fillers opened from remote addresses 10.0.0.0 up (requests to this host).
class FullTableTest : public ConnTrackStageTest {
 protected:
  static Peer filler(LONG index) { return Peer{kFillers + static_cast<uint32_t>(index), 53}; }

  // Opens fillers `first` to `first + count - 1`, each gone as far as `seen`; each must be new.
  static void fill(LONG first, LONG count, bool tcp, Seen seen) {
    LONG not_new = 0;
    for (LONG i = first; i < first + count; ++i) {
      const std::vector<Packet> packets = exchange(tcp, filler(i), true, seen);
      if (process_linear(packets[0]).is_new == 0) ++not_new;
      for (size_t step = 1; step < packets.size(); ++step) process_linear(packets[step]);
    }
    EXPECT_EQ(not_new, 0);
  }
  static void fill_table(bool tcp, Seen seen) {
    fill(0, kConnTrackMaxFlows, tcp, seen);
    ASSERT_EQ(record_count(), kMaxFlows);
  }

  // Tracks the frame in a linear packet without an adapter: the fixture's packets cost too much
  // to make by the ten thousand.
  static Tracked process_linear(const Packet& packet) {
    LinearDataBufferPacket* linear = linear_packet(packet.frame);
    if (linear == nullptr) return {};
    const Tracked result = process(linear, packet.frame, packet.inbound);
    ExternalPacketRelease(linear, 0, 0);
    return result;
  }
  static LinearDataBufferPacket* linear_packet(const frames::Bytes& frame) {
    LinearDataBufferPacket* linear = nullptr;
    EXPECT_EQ(LinearDataBufferPacketWrapper_Create(0, frame.size(), frame.size(), nullptr, nullptr, &linear),
              STATUS_SUCCESS);
    if (linear != nullptr) std::memcpy(linear->data, frame.data(), frame.size());
    return linear;
  }

  // The remote addresses of the tracked flows, from a snapshot.
  static std::multiset<uint32_t> remotes() {
    ConnTrackSnapshotRecord* out = nullptr;
    ULONG64 written = 0;
    ULONG64 total = 0;
    EXPECT_EQ(ConnTrack_Snapshot(0, nullptr, 0, &out, &written, &total), STATUS_SUCCESS);
    std::multiset<uint32_t> addresses;
    for (ULONG64 i = 0; i < written; ++i) {
      uint32_t remote;
      std::memcpy(&remote, out[i].remote.address, sizeof remote);
      addresses.insert(remote);
    }
    ConnTrack_SnapshotFree(out);
    return addresses;
  }
  // How many of the remote addresses `first` to `first + count - 1` have a tracked flow.
  static LONG tracked_from(uint32_t first, LONG count) {
    const std::multiset<uint32_t> tracked = remotes();
    return static_cast<LONG>(std::distance(tracked.lower_bound(first), tracked.lower_bound(first + count)));
  }

  // Prepares each packet with the filter and finalizes it: true when every one passed.
  bool filtered(const std::vector<Packet>& packets, std::vector<UCHAR>* tracking_results,
                std::vector<ULONG>* states = nullptr) {
    bool passed = true;
    for (const Packet& packet : packets) {
      FilteringContext* filtering = prepared(packet.frame, packet.inbound);
      if (filtering == nullptr) return false;
      tracking_results->push_back(filtering->tracking_result);
      const auto* record = static_cast<const ConnTrackInfo*>(filtering->conn_track_info);
      if (states != nullptr) states->push_back(record != nullptr ? record->tcp.state : 0);
      passed = FilterFinalize(filtering) == STATUS_SUCCESS && passed;
      FilteringContext_Release(filtering);
    }
    return passed;
  }

  // Lines any refusal of a packet by tracking would write.
  ULONG64 tracking_error_lines() {
    return lines_with("ConnTrackMgr_ProcessPacket failed") + lines_with("ConnTrack :: invalid packet") +
           lines_with("ConnTrack validation failed");
  }

  static LONG64 ticks_of(LONG64 period) { return (period + kTestTimeIncrement - 1) / kTestTimeIncrement; }
};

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
    const Tracked result = process_linear({segment_frame(true, kAck, 5000, 7000, 0, Peer{kNewFlows + index, 80}), true});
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
// (the first is the one last seen longest ago), each gone as far as `seen` and then sent `then` by
// its opener. The searches that reach the bucket evict them in the order `evicted` (0: never).
struct Subject {
  const char* name;
  bool tcp;
  Seen seen;
  UCHAR then;  // TCP flags of a segment from the opener, 0 for none
  int evicted;
};

const Subject kEvictionSubjects[] = {
    {"TcpClosedAfterItsHandshake", true, Seen::Followed, kRst, 5},
    {"UdpRequestAnswered", false, Seen::Answered, 0, 1},
    {"TcpSynAnswered", true, Seen::Answered, 0, 2},
    {"UdpRequestUnanswered", false, Seen::Opened, 0, 3},
    {"TcpResetInItsHandshake", true, Seen::Answered, kRst, 4},
    {"UdpAnsweredAndFollowed", false, Seen::Followed, 0, 0},
    {"TcpEstablished", true, Seen::Followed, 0, 0},
    {"TcpClosing", true, Seen::Followed, kFin | kAck, 0},
};
constexpr int kEvictableSubjects = 5;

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
        const ULONG64 found = bucket_of(exchange(subject.tcp, peer, true, Seen::Opened)[0]);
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

  // Offers new outbound UDP flows until one takes a place, for at most a whole round of searches;
  // that one is answered and followed at once, so that it is assured and stays.
  static bool admit_new_flow(uint32_t* next) {
    for (uint32_t tries = 0; tries < kWholeRound; ++tries) {
      const std::vector<Packet> packets = exchange(false, Peer{kNewFlows + (*next)++, 53}, false);
      if (process_linear(packets[0]).is_new == 0) continue;
      process_linear(packets[1]);
      process_linear(packets[2]);
      return true;
    }
    return false;
  }
};

TEST_F(EvictionOrderTest, UnassuredFlowsGoLongestIdleFirstThenClosedConnectionsAndNoOtherAssuredFlow) {
  track(kTrackOn);
  const std::vector<Peer> peers = peers_in_one_bucket();
  ASSERT_EQ(peers.size(), std::size(kEvictionSubjects));
  std::multiset<uint32_t> left;
  for (size_t i = 0; i < peers.size(); ++i) {
    const Subject& subject = kEvictionSubjects[i];
    advance_to_tick(ticks_now() + 1);
    for (const Packet& packet : exchange(subject.tcp, peers[i], true, subject.seen)) {
      EXPECT_EQ(process_linear(packet).status, STATUS_SUCCESS) << subject.name;
    }
    if (subject.then != 0) process_linear({segment_frame(true, subject.then, 101, 901, 0, peers[i]), true});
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
    EXPECT_EQ(tracked.count(peers[i].address), kEvictionSubjects[i].evicted == 0 ? 1u : 0u) << kEvictionSubjects[i].name;
  }
  EXPECT_EQ(tracked_from(kNewFlows, static_cast<LONG>(next)), kEvictableSubjects);
  EXPECT_EQ(tracked_from(kFillers, fillers), fillers);
  EXPECT_EQ(record_count(), kMaxFlows);
}

TEST_F(FullTableTest, NewFlowsOnSeveralProcessorsFillTheLastPlacesAndNoMore) {
  // The rest of the table holds assured flows, so once it is full a new flow can only take the
  // place of another new flow (they never answer): whichever they are, exactly the last places'
  // worth of them stay, and every other packet is counted as untracked.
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
  EXPECT_EQ(lines_with("Connection tracking table full"), refused.load() != 0 ? 1u : 0u);
}

}  // namespace
