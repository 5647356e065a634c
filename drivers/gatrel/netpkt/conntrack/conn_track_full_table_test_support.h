// The fixture of the tests of connection tracking's full table: a table filled with flows of
// remote addresses 10.0.0.0 up, gone as far as a test needs, packets tracked as linear packets or
// run through the filter, the tracked flows read from a snapshot.
#pragma once

#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include "netpkt/filter/conn_track_test_support.h"
#include "netpkt/payload.h"

namespace full_table_testing {

using namespace conn_track_testing;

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
inline std::vector<Packet> exchange(bool tcp, Peer peer, bool opened_inbound, Seen seen = Seen::Followed) {
  const bool in = opened_inbound;
  std::vector<Packet> packets;
  packets.push_back({tcp ? segment_frame(in, kSyn, 100, 0, 0, peer) : udp_frame(in, peer), in});
  if (seen >= Seen::Answered) {
    packets.push_back({tcp ? segment_frame(!in, kSyn | kAck, 900, 101, 0, peer) : udp_frame(!in, peer), !in});
  }
  if (seen >= Seen::Followed)
    packets.push_back({tcp ? segment_frame(in, kAck, 101, 901, 0, peer) : udp_frame(in, peer), in});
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

  // Lets every flow idle for 60 s go: fillers gone both ways, handshakes, one-way TCP.
  static void let_idle_flows_expire() {
    advance_to_tick(ticks_now() + ticks_of(kConnTrackBothWaysTimeout) + 1);
    ConnTrack_ExpireConnections(nullptr);
  }

  static LONG64 ticks_of(LONG64 period) { return (period + kTestTimeIncrement - 1) / kTestTimeIncrement; }
};

}  // namespace full_table_testing
