// What the defragmentation tests share: fragments as linear packets whose owner table records the
// verdicts they get and their last release, both families' defragmentators of one direction with a
// completion pair that keeps what it was handed, and the frames of the fragment-set builders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "captures/capture_file.h"

#include "defrag_chains.h"
#include "fragment_sets/fragment_sets.h"
#include "km/status.h"
#include "netpkt/defrag/defragmentation.h"
#include "netpkt/netpkt_test_support.h"
#include "netpkt/payload.h"
#include "testing/captures/tshark.h"
#include "testing/frames/frames.h"

namespace defrag_testing {

using fragment_sets::Bytes;
using fragment_sets::FragmentSet;

inline const frames::Mac kLocalMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const frames::Mac kRemoteMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

enum class Family { kIPv4, kIPv6 };
inline const char* family_name(Family family) { return family == Family::kIPv4 ? "IPv4" : "IPv6"; }

// What happened to one fragment packet.
struct FragmentState {
  std::vector<int> verdicts;  // every SetVerdict, in order
  int target_adapters = 0;
  bool released = false;
  // The verdict it goes back with: the last one set, permit when none was (as the processing sets
  // permit before anything else).
  bool permitted() const { return verdicts.empty() || verdicts.back() != 0; }
};

inline FragmentState* state_of(PVOID packet) {
  FragmentState* state = nullptr;
  std::memcpy(&state, LinearDataBufferPacketPrivateArea(static_cast<LinearDataBufferPacket*>(packet)), sizeof state);
  return state;
}

// The fragments' owner table: verdicts and target adapters recorded, the adapter answered with the
// state itself.
inline const ExternalPacketOps kFragmentOwnerOps = {
    .Release = [](PVOID packet, ULONG_PTR, ULONG_PTR, ULONG_PTR) { state_of(packet)->released = true; },
    .SetVerdict =
        [](PVOID packet, BOOLEAN permit) {
          state_of(packet)->verdicts.push_back(permit != 0 ? 1 : 0);
          return STATUS_SUCCESS;
        },
    .SetTargetAdapter =
        [](PVOID packet, PVOID) {
          ++state_of(packet)->target_adapters;
          return STATUS_SUCCESS;
        },
    .GetAdapter =
        [](PVOID packet, BOOLEAN, PVOID* adapter) {
          *adapter = state_of(packet);
          return STATUS_SUCCESS;
        },
};

// Room behind a fragment's frame for the synchronisation to grow it.
constexpr ULONG64 kFragmentTailroom = 256;

// An Ethernet frame around a bare IP packet, inbound (remote to local).
inline Bytes frame_of(const Bytes& ip, Family family) {
  return frames::ethernet(kLocalMac, kRemoteMac, family == Family::kIPv4 ? frames::kEtherTypeIpv4 : frames::kEtherTypeIpv6,
                          ip);
}

inline std::string hex_of(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// What tshark makes of the frames once it reassembled their fragments: the data of each datagram
// whose protocol it does not know, in hex; nullopt without tshark.
inline std::optional<std::vector<std::string>> tshark_reassembles(const std::filesystem::path& file,
                                                                  const std::vector<Bytes>& frames) {
  captures::CaptureWriter writer(file);
  UINT64 time = 1;
  for (const Bytes& frame : frames) writer.write(time++, frame);
  writer.close();
  return capture_builders::tshark_data_after_reassembly(file);
}

// What a completion routine was handed.
struct Assembled {
  Bytes frame;  // the datagram's bytes, MAC header included
  ULONG64 fragment_count;
  ULONG64 unfragmentable_length;
  std::vector<FragmentState*> fragments;  // in the datagram's array order
  std::array<UCHAR, 8> private_tag;
};

// Both defragmentators of one direction, with a completion pair that records each datagram and
// then runs `on_datagram` (nothing by default: the fragments keep the verdict they had).
class DefragTest : public netpkt_testing::NetPktTest {
 protected:
  void SetUp() override {
    NetPktTest::SetUp();
    current_ = this;
    DefragmentatorSettings_Init(&owner_, FALSE, &settings_);
    settings_.completion = &kRecordingCompletion;
    ASSERT_EQ(IPv4Defragmentator_Create(&ipv4_, &settings_), STATUS_SUCCESS);
    ASSERT_EQ(IPv6Defragmentator_Create(&ipv6_, &settings_), STATUS_SUCCESS);
  }
  void TearDown() override {
    IPv4Defragmentator_Destroy(&ipv4_);
    IPv6Defragmentator_Destroy(&ipv6_);
    for (const FragmentState& state : states_) EXPECT_TRUE(state.released) << "a fragment was never released";
    current_ = nullptr;
    NetPktTest::TearDown();
  }

  // A fragment packet over the frame (the test holds no use of it once fed).
  LinearDataBufferPacket* make_packet(const Bytes& frame, UCHAR tag = kPacketTagIncoming) {
    const UCHAR private_tag[8] = {tag};
    LinearDataBufferPacket* packet = nullptr;
    EXPECT_EQ(LinearDataBufferPacketWrapper_Create(sizeof(FragmentState*), frame.size(), frame.size() + kFragmentTailroom,
                                                   &kFragmentOwnerOps, private_tag, &packet),
              STATUS_SUCCESS);
    if (packet == nullptr) return nullptr;
    std::memcpy(packet->data, frame.data(), frame.size());
    FragmentState* state = &states_.emplace_back();
    std::memcpy(LinearDataBufferPacketPrivateArea(packet), &state, sizeof state);
    return packet;
  }

  // Offers the frame to the family's defragmentator as the processing does, then gives the
  // packet's creation use back: the defragmentator's status.
  NTSTATUS feed(Family family, const Bytes& frame) {
    LinearDataBufferPacket* packet = make_packet(frame);
    if (packet == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = family == Family::kIPv4 ? IPv4Defragmentator_InputFragment(ipv4_, packet, nullptr)
                                                    : IPv6Defragmentator_InputFragment(ipv6_, packet, nullptr);
    if (!NT_SUCCESS(status)) ExternalPacketSetVerdict(packet, FALSE);  // as the processing drops it
    ExternalPacketRelease(packet, 0, 0);
    return status;
  }

  // Each fragment of the set as an inbound frame: the statuses, in order.
  std::vector<NTSTATUS> feed_set(Family family, const FragmentSet& set) {
    std::vector<NTSTATUS> statuses;
    for (const Bytes& ip : set) statuses.push_back(feed(family, frame_of(ip, family)));
    return statuses;
  }

  // The state of the n-th packet made.
  FragmentState& fragment(size_t index) { return states_.at(index); }
  size_t fragments_made() const { return states_.size(); }
  Defragmentator* defragmentator(Family family) {
    return family == Family::kIPv4 ? static_cast<Defragmentator*>(ipv4_) : static_cast<Defragmentator*>(ipv6_);
  }

  static DefragTest* current_;
  int owner_ = 0;
  DefragmentatorSettings settings_ = {};
  IPv4Defragmentator* ipv4_ = nullptr;
  IPv6Defragmentator* ipv6_ = nullptr;
  std::deque<FragmentState> states_;
  std::vector<Assembled> assembled_;
  std::function<void(LinearDataBufferPacket*)> on_datagram_;

 private:
  static void record(LinearDataBufferPacket* datagram) {
    DefragTest* test = current_;
    DefragDatagramArea* area = DefragDatagram_Area(datagram);
    Assembled assembled = {Bytes(datagram->data, datagram->data + datagram->data_length), area->fragment_count,
                           area->unfragmentable_length, {}, {}};
    for (ULONG64 i = 0; i < area->fragment_count; ++i) assembled.fragments.push_back(state_of(area->fragments[i]));
    std::memcpy(assembled.private_tag.data(), datagram->private_tag, 8);
    test->assembled_.push_back(std::move(assembled));
    if (test->on_datagram_) test->on_datagram_(datagram);
  }
  static inline const DefragmentatorCompletion kRecordingCompletion = {
      [](PVOID, LinearDataBufferPacket* datagram, NetPktProcessingContext*) { record(datagram); },
      [](IPv6Defragmentator*, LinearDataBufferPacket* datagram, NetPktProcessingContext*) { record(datagram); },
  };
};

inline DefragTest* DefragTest::current_ = nullptr;

}  // namespace defrag_testing
