// The walk over outbound lists: what one net buffer's header gives, how packets join groups, where a
// malformed packet stops the walk, and the fuzz target's seeds.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "ip_packets/ip_packet_layers.h"
#include "ip_packets_test_support.h"
#include "km/control/mdl.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/corbel/corbel_fixture.h"
#include "packets/outbound_packets.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/support/fuzz_seeds.h"
#include "wfp/layers.h"

namespace {

using packet_lists::OutboundPacket;
using packet_lists::tcp_packet;
using packet_lists::udp_packet;
using ip_packets_cases::destination_of;
using ip_packets_cases::kLocal;
using ip_packets_cases::kPeerA;
using ip_packets_cases::kPeerB;
using ip_packets_cases::source_of;
using ip_packets_cases::to_a;
using ip_packets_cases::to_b;

// One call of the walk: its status and, on success, the group.
struct Step {
  // The status FillPacketIDInfo returned; every other field keeps its zero default on a failed
  // step, and expect_steps compares all of them, so a failure must be expected with zeros.
  NTSTATUS status;
  uint16_t first = 0;
  uint16_t last = 0;
  uint64_t packets = 0;
  NetAddr local{};
  NetAddr remote{};
};

// The expected step for one successful group. Its addresses come from the packet's source and
// destination, and its identification is ignored, which is why the cases pass to_a(0) or to_b(0).
Step group(uint16_t first, uint16_t last, uint64_t packets, const OutboundPacket& of) {
  return {STATUS_SUCCESS, first, last, packets, source_of(of), destination_of(of)};
}
// Only the status is set, so the range, count and both addresses stay zero.
Step failure(NTSTATUS status) { return {status}; }

class PacketIdWalkTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Only error lines pass while a test runs; the previous mask is kept so that TearDown can
    // restore it.
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR);
  }
  void TearDown() override {
    common_testing::set_log_mask(saved_mask_);
    // Mapping failures are switched off here so that a test which turned them on cannot carry them
    // into the next test.
    km::control::fail_mdl_mappings(false);
    KernelTest::TearDown();
  }

  // Every call of the walk over the list until it fails or nothing follows.
  static std::vector<Step> walk(const std::vector<OutboundPacket>& packets, std::optional<uint32_t> header_size = 20,
                                USHORT layer = FWPS_LAYER_OUTBOUND_IPPACKET_V4, bool mapped = true) {
    // One net buffer list, with a net buffer per packet in list order; `mapped` marks each
    // buffer's memory as mapped or not, and the unmapped case is what lets the mapping-failure
    // test reach the MDL mapping.
    ndis::control::NetBufferListShape shape;
    for (const OutboundPacket& packet : packets) {
      shape.net_buffers.push_back(packet.shape());
      shape.net_buffers.back().mapped = mapped;
    }
    ndis::control::BuiltLists lists({shape});
    FWPS_INCOMING_METADATA_VALUES0 metadata{};
    // With no header size, currentMetadataValues stays 0, so the metadata does not carry the IP
    // header size at all.
    if (header_size) {
      metadata.currentMetadataValues = FWPS_METADATA_FIELD_IP_HEADER_SIZE;
      metadata.ipHeaderSize = *header_size;
    }
    std::vector<Step> steps;
    NET_BUFFER* current = NET_BUFFER_LIST_FIRST_NB(lists.first());
    // The walk is called until it reports that nothing follows or it fails. Each successful call
    // moves `current` to the first net buffer that is not in the group it returned.
    for (BOOLEAN more = TRUE; more;) {
      PacketIdRange range{};
      NET_BUFFER* before = current;
      const NTSTATUS status = FillPacketIDInfo(layer, &metadata, &current, &range, &more);
      if (!NT_SUCCESS(status)) {
        // A failing call must leave the caller's position where it was.
        EXPECT_EQ(current, before) << "a failure moves nothing";
        steps.push_back(failure(status));
        break;
      }
      steps.push_back(
          {status, range.first_identification, range.last_identification, range.packets, range.local, range.remote});
      // `more` must be set exactly when `current` still points to a net buffer, on every
      // successful call.
      EXPECT_EQ(more != FALSE, current != nullptr);
    }
    return steps;
  }

 private:
  ULONG saved_mask_ = 0;
};

void expect_steps(const std::vector<Step>& actual, const std::vector<Step>& expected) {
  // The ASSERT stops the comparison when the counts differ, so the index loop never reads past
  // either vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].status, expected[i].status);
    EXPECT_EQ(actual[i].first, expected[i].first);
    EXPECT_EQ(actual[i].last, expected[i].last);
    EXPECT_EQ(actual[i].packets, expected[i].packets);
    // The addresses are compared byte for byte.
    EXPECT_EQ(std::memcmp(&actual[i].local, &expected[i].local, sizeof(NetAddr)), 0);
    EXPECT_EQ(std::memcmp(&actual[i].remote, &expected[i].remote, sizeof(NetAddr)), 0);
  }
}

// The packet is taken by value, so each constant below is a changed copy and the helper it starts
// from stays as it was.
OutboundPacket with(OutboundPacket packet, void (*change)(OutboundPacket&)) {
  change(packet);
  return packet;
}

struct WalkCase {
  const char* name;
  std::vector<OutboundPacket> packets;
  std::vector<Step> expected;
  // 20 is the smallest IPv4 header; std::nullopt leaves the header size out of the metadata.
  std::optional<uint32_t> header_size = 20;
};

class PacketIdGroupTest : public PacketIdWalkTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(PacketIdGroupTest, FollowsTheIdentificationsOfOnePair) {
  // Every case runs at the outbound IPv4 packet layer over mapped buffers.
  expect_steps(walk(GetParam().packets, GetParam().header_size), GetParam().expected);
}

const OutboundPacket kOptions = with(udp_packet(kLocal, 53000, kPeerB, 53, 9), [](OutboundPacket& p) {
  // The expected group takes its addresses from kOptions itself, so the UDP ports sit after the
  // options.
  p.packet.header_words = 15;  // 40 bytes of options before the UDP header
});
// Another protocol has no ports.
const OutboundPacket kIcmp = with(to_b(9), [](OutboundPacket& p) {
  p.packet.protocol = packet_lists::kIcmp;
  p.packet.source_port = 0;
  p.packet.destination_port = 0;
});
// Fourteen 0xEE bytes come before the IP header, and the header is cut across several MDLs. The
// case with to_a(10) and to_a(12) around it still expects one group of 10 to 12, so the fields
// must read the same as from one contiguous buffer.
const OutboundPacket kSplit = with(to_a(11), [](OutboundPacket& p) {
  p.before = packet_lists::Bytes(14, 0xEE);
  p.mdl_splits = {3, 13, 20, 22, 39};  // through the addresses, the ports and the end of the TCP header
});
// Of 39 bytes, 20 are the IP header, which leaves 19 of the 20 bytes a TCP header needs.
const OutboundPacket kTruncatedTcp = with(to_a(11), [](OutboundPacket& p) { p.truncated_to = 39; });
// One byte short of the smallest IPv4 header.
const OutboundPacket kTruncatedIp = with(to_a(11), [](OutboundPacket& p) { p.truncated_to = 19; });
const OutboundPacket kIpv6 = with(to_a(11), [](OutboundPacket& p) { p.packet.version = 6; });
// Four 32-bit words make a 16-byte header, below the 20-byte minimum.
const OutboundPacket kShortHeader = with(to_a(11), [](OutboundPacket& p) { p.packet.header_words = 4; });
// Fifteen words make a 60-byte header, but only 56 bytes are present.
const OutboundPacket kHeaderPastData = with(to_a(11), [](OutboundPacket& p) {
  p.packet.header_words = 15;
  p.truncated_to = 56;
});

// A group grows while each packet's identification extends its range by one at either end and the
// addresses and ports stay the same. For example, 11, 12, 10, 13 gives 10 to 13 with 4 packets,
// and 0xFFFE, 0xFFFF, 0 wraps to first 0xFFFE and last 0. A gap, a repeat or another port starts a
// new group. A malformed packet after a group ends that group, and the next call fails on the
// malformed packet.
const WalkCase kWalkCases[] = {
    {"ten to twelve to A then seven to B",
     {to_a(10), to_a(11), to_a(12), to_b(7)},
     {group(10, 12, 3, to_a(0)), group(7, 7, 1, to_b(0))}},
    {"twelve down to ten", {to_a(12), to_a(11), to_a(10)}, {group(10, 12, 3, to_a(0))}},
    {"both ways", {to_a(11), to_a(12), to_a(10), to_a(13)}, {group(10, 13, 4, to_a(0))}},
    {"past 0xFFFF", {to_a(0xFFFE), to_a(0xFFFF), to_a(0)}, {group(0xFFFE, 0, 3, to_a(0))}},
    {"a gap", {to_a(10), to_a(12)}, {group(10, 10, 1, to_a(0)), group(12, 12, 1, to_a(0))}},
    {"a repeat", {to_a(10), to_a(10)}, {group(10, 10, 1, to_a(0)), group(10, 10, 1, to_a(0))}},
    {"another port of the same peer",
     {to_a(10), tcp_packet(kLocal, 49154, kPeerA, 80, 11)},
     {group(10, 10, 1, to_a(0)), group(11, 11, 1, tcp_packet(kLocal, 49154, kPeerA, 80, 0))}},
    {"UDP after IP options, then ICMP without ports",
     {kOptions, kIcmp},
     {group(9, 9, 1, kOptions), group(9, 9, 1, kIcmp)}},
    {"headers across MDLs after a link header", {to_a(10), kSplit, to_a(12)}, {group(10, 12, 3, to_a(0))}},
    {"truncated TCP header first", {kTruncatedTcp, to_a(12)}, {failure(STATUS_UNSUCCESSFUL)}},
    {"truncated TCP header ends the group",
     {to_a(10), kTruncatedTcp, to_a(12)},
     {group(10, 10, 1, to_a(0)), failure(STATUS_UNSUCCESSFUL)}},
    {"truncated IP header", {kTruncatedIp}, {failure(STATUS_UNSUCCESSFUL)}},
    {"not IPv4", {to_a(10), kIpv6}, {group(10, 10, 1, to_a(0)), failure(STATUS_UNSUCCESSFUL)}},
    {"header length below 20", {kShortHeader}, {failure(STATUS_UNSUCCESSFUL)}},
    {"header length past the data", {kHeaderPastData}, {failure(STATUS_UNSUCCESSFUL)}},
    {"no header size in the metadata", {to_a(10)}, {failure(STATUS_UNSUCCESSFUL)}, std::nullopt},
    {"a header size below 20", {to_a(10)}, {failure(STATUS_UNSUCCESSFUL)}, 19},
};

INSTANTIATE_TEST_SUITE_P(Lists, PacketIdGroupTest, ::testing::ValuesIn(kWalkCases), [](const auto& param_info) {
  std::string name = param_info.param.name;
  // Test names may hold only letters, digits and underscores, so every other character becomes
  // '_'; for example "a gap" becomes "a_gap".
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST_F(PacketIdWalkTest, TakesOnlyTheOutboundIPv4PacketLayer) {
  // Both other layers are refused with STATUS_NOT_SUPPORTED, and walk still checks that nothing
  // moved.
  expect_steps(walk({to_a(10)}, 20, FWPS_LAYER_OUTBOUND_IPPACKET_V6), {failure(STATUS_NOT_SUPPORTED)});
  expect_steps(walk({to_a(10)}, 20, FWPS_LAYER_INBOUND_IPPACKET_V4), {failure(STATUS_NOT_SUPPORTED)});
}

TEST_F(PacketIdWalkTest, AnMdlThatCannotBeMappedStopsTheWalk) {
  km::control::fail_mdl_mappings(true);
  // The buffer is unmapped and every mapping fails, so reading the header fails with
  // STATUS_INSUFFICIENT_RESOURCES.
  expect_steps(walk({to_a(10)}, 20, FWPS_LAYER_OUTBOUND_IPPACKET_V4, false), {failure(STATUS_INSUFFICIENT_RESOURCES)});
  // The failure is logged exactly once with that status's code; the error-only log mask still lets
  // this line through.
  EXPECT_EQ(corbel_testing::count_lines_containing(debug_lines(), "MDLChain_GetDataBuffered failed: 0xC000009A"), 1u);
}

// ---- The fuzz target's input

TEST_F(PacketIdWalkTest, WalkInputsCarryTheirShapesWhole) {
  // Each sample must survive a decode followed by an encode byte for byte, and must decode to at
  // least one net buffer.
  for (const auto& [name, bytes] : packet_lists::sample_walk_inputs()) {
    SCOPED_TRACE(name);
    const packet_lists::WalkInput decoded = packet_lists::decode_walk_input(bytes);
    EXPECT_EQ(packet_lists::encode_walk_input(decoded), bytes);
    EXPECT_FALSE(decoded.net_buffers.empty());
  }
}

// Any bytes decode into net buffers that build.
TEST_F(PacketIdWalkTest, AnyBytesDecodeIntoListsThatBuild) {
  // Short and inconsistent inputs: the decoder must still give shapes that keep the invariants
  // checked below.
  const packet_lists::Bytes inputs[] = {
      {},
      {0x01, 0x14},                                                                 // a header size cut short
      {0x00, 0x10, 0x00, 0x30, 0x03, 0x09, 0x00, 0x02, 0x00, 0x09, 0x00, 1, 2, 3},  // offset past, splits repeated
      {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x45},                                         // a length past the end
  };
  for (const packet_lists::Bytes& input : inputs) {
    const packet_lists::WalkInput decoded = packet_lists::decode_walk_input(input);
    // Each decoded buffer's data offset lies within its bytes, and its MDL splits rise strictly,
    // each above 0 and below the byte count.
    for (const ndis::control::NetBufferShape& nb : decoded.net_buffers) {
      EXPECT_LE(nb.data_offset, nb.bytes.size());
      for (size_t i = 0; i < nb.mdl_splits.size(); ++i) {
        EXPECT_GT(nb.mdl_splits[i], 0u);
        EXPECT_LT(nb.mdl_splits[i], nb.bytes.size());
        if (i > 0) {
          EXPECT_GT(nb.mdl_splits[i], nb.mdl_splits[i - 1]);
        }
      }
    }
    // The empty input may decode to no net buffers, and a list is built only when there is at
    // least one.
    if (!decoded.net_buffers.empty()) {
      EXPECT_NO_THROW(ndis::control::BuiltLists({ndis::control::NetBufferListShape{decoded.net_buffers}}));
    }
  }
}

TEST(PacketWalkSeedsTest, SeedsAreTheSamples) {
  // The seed files with the .walk extension in PACKET_WALK_SEED_DIR are compared against
  // sample_walk_inputs(); the named environment variable is passed to the helper together with
  // them.
  testing_support::expect_seeds_are_samples(PACKET_WALK_SEED_DIR, ".walk", "NP_UPDATE_PACKET_WALK_SEEDS",
                                            packet_lists::sample_walk_inputs());
}

}  // namespace
