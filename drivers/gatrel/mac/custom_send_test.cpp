// The MAC-layer custom send with Gatrel running: whole packets over their own runs, IPv4 fragments,
// the refusals, paused adapters, the platform without MAC injection, and the request's life across
// the injections' completions.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "km/control/modules.h"
#include "km/irql.h"
#include "mac/custom_send.h"
#include "mac_test_support.h"
#include "wfp/control/transport_injection.h"
#include "wfp/layers.h"

namespace mac_testing {
namespace {

using wfp::control::CompletionMode;
using wfp::control::EngineCall;
using wfp::control::MacDirection;

// The Ethernet header in front of every test frame.
constexpr size_t kEthernet = 14;

// The Internet checksum of a header as this test computes it: the complement of the folded sum of
// its words, the checksum word left out.
USHORT header_checksum(const UCHAR* header, size_t length) {
  ULONG sum = 0;
  for (size_t i = 0; i < length; i += 2) {
    // Offset 10 is the checksum word, so it is skipped and any value already there is left out of
    // the sum.
    if (i == 10) continue;
    USHORT word;
    // Words are summed in memory order. The ones' complement sum does not depend on byte order, so
    // the checksum can be stored back the same way.
    std::memcpy(&word, header + i, sizeof word);
    sum += word;
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<USHORT>(~sum);
}

// What fragment `index` must carry: the frame's Ethernet header (unless bare IP), its IPv4 header
// with that fragment's offset, total length, more-fragments flag and checksum, then its data.
Bytes expected_fragment(const Bytes& frame, size_t ip_header_bytes, size_t data_offset, size_t data_length, bool more,
                        bool ethernet) {
  Bytes out;
  if (ethernet) out.assign(frame.begin(), frame.begin() + kEthernet);
  Bytes header(frame.begin() + kEthernet, frame.begin() + kEthernet + ip_header_bytes);
  const size_t total = ip_header_bytes + data_length;
  // The fragment's total length is its IP header plus its data, written in network byte order.
  header[2] = static_cast<UCHAR>(total >> 8);
  header[3] = static_cast<UCHAR>(total);
  // Only the top two flag bits of the original are kept. More-fragments is set when another
  // fragment follows, and the offset is counted in 8-byte units; for example, a data offset of
  // 1480 gives 185.
  const uint16_t flags_and_offset =
      static_cast<uint16_t>(((header[6] << 8) & 0xC000) | (more ? 0x2000 : 0) | (data_offset / 8));
  header[6] = static_cast<UCHAR>(flags_and_offset >> 8);
  header[7] = static_cast<UCHAR>(flags_and_offset);
  // The checksum is computed after the length and offset have changed, since it covers both.
  const USHORT checksum = header_checksum(header.data(), header.size());
  std::memcpy(header.data() + 10, &checksum, sizeof checksum);
  out.insert(out.end(), header.begin(), header.end());
  // A fragment's data starts past the original IP header, `data_offset` bytes into the payload.
  const auto data = frame.begin() + static_cast<ptrdiff_t>(kEthernet + ip_header_bytes + data_offset);
  out.insert(out.end(), data, data + static_cast<ptrdiff_t>(data_length));
  return out;
}

// What a send is measured against: the driver's small blocks in use and the adapter's references.
struct Baseline {
  LONG64 blocks;
  LONG references;
};

class CustomSendTest : public MacLayerTest {
 protected:
  // Taken once the driver's own threads wait again: they take and free small blocks of their own,
  // and one still running after the load or an adapter's arrival would count in the measurement.
  Baseline baseline(const WFPAdapt* adapter) const {
    // Measured only after the driver's threads are idle again, so their own blocks do not count in
    // the baseline.
    run_until_idle();
    return {size_class_blocks_in_use(), references(adapter)};
  }

  // Nothing of the send is left: its request and lists are gone, the packet is no longer used and
  // the adapter has its references back.
  void expect_nothing_left(const Baseline& before, const WFPAdapt* adapter, const TestPacket& packet) const {
    // The requests and fragment headers come from size-class allocators, so a leak shows as more
    // blocks in use.
    EXPECT_EQ(size_class_blocks_in_use(), before.blocks) << "request, headers and run arrays freed";
    EXPECT_EQ(references(adapter), before.references);
    EXPECT_EQ(packet.uses(), 0);
    // The ledger records the lists and MDLs still allocated.
    EXPECT_TRUE(ndis::control::ledger().empty()) << "lists and MDLs freed";
  }

  // Every small allocation so far; each size-class block taken counts, since a send at
  // PASSIVE_LEVEL takes every block from the lookaside lists.
  static LONG64 size_class_allocations() {
    LONG64 taken = 0;
    // TotalAllocates only grows, so comparing two sums shows whether any size-class block was
    // taken in between, even if it was freed again.
    for (const char* name : {"tb01", "tb02", "tb05", "tb10", "tb20", "tb40"}) {
      taken += mem_testing::lookaside_of(mem_testing::registered_fixed_alloc(name)).TotalAllocates;
    }
    return taken;
  }
};

// ---- Fragments

struct FragmentCase {
  const char* name;
  // The adapter's link MTU.
  ULONG mtu;
  size_t payload;
  // IP option bytes, which lengthen every fragment's header.
  Bytes options;
  bool bare_ip;
  // How many even runs the frame is split into; 1 keeps it in a single run.
  size_t runs;
  // Each fragment's data bytes, in order.
  std::vector<size_t> data_lengths;
  // The fragment offset field expected in each fragment's header.
  std::vector<size_t> offset_units;
};

class FragmentTest : public CustomSendTest, public ::testing::WithParamInterface<FragmentCase> {};

TEST_P(FragmentTest, EachFragmentCarriesItsHeadersAndItsShareOfTheData) {
  const FragmentCase& c = GetParam();
  WFPAdapt* target = adapter(c.bare_ip ? wireless_wan_nic(c.mtu) : ethernet_nic(c.mtu));
  const Bytes ip = ipv4_packet(c.payload, c.options);
  // A wireless WAN adapter's packet starts with a synthetic Ethernet header, which the send cuts
  // off.
  const Bytes frame =
      c.bare_ip ? synthetic_frame(frames::kEtherTypeIpv4, ip) : ethernet_frame(frames::kEtherTypeIpv4, ip);
  TestPacket packet(frame, c.runs > 1 ? frames::even_runs(frame.size(), c.runs) : std::vector<ULONG>{});
  const Baseline before = baseline(target);
  // The IP header is 20 bytes plus the options.
  const size_t ip_header_bytes = 20 + c.options.size();

  // Fragmenting happens only with kCustomSendMayFragment set.
  ASSERT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), kCustomSendMayFragment, nullptr), STATUS_SUCCESS);

  ASSERT_EQ(seen().size(), c.data_lengths.size());
  size_t data_offset = 0;
  for (size_t k = 0; k < seen().size(); ++k) {
    SCOPED_TRACE(k);
    const SeenInjection& fragment = seen()[k];
    EXPECT_EQ(fragment.direction, MacDirection::kSend);
    EXPECT_EQ(fragment.layer_id, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE);
    EXPECT_EQ(fragment.interface_index, target->if_index);
    // Port 0 because no reference packet is given.
    EXPECT_EQ(fragment.port, 0u);
    EXPECT_EQ(fragment.flags, 0u);
    EXPECT_EQ(fragment.injection_context, nullptr);
    // Each fragment is injected as its own list, with no list after it.
    EXPECT_TRUE(fragment.alone);
    // The frame's protocol is neither TCP nor UDP, so only the IPv4 flag is set.
    EXPECT_EQ(fragment.nbl_flags, static_cast<ULONG>(NDIS_NBL_FLAGS_IS_IPV4));
    const bool more = k + 1 < seen().size();
    EXPECT_EQ(fragment.data,
              expected_fragment(frame, ip_header_bytes, data_offset, c.data_lengths[k], more, !c.bare_ip));
    const size_t ip_at = c.bare_ip ? 0 : kEthernet;
    ASSERT_GE(fragment.data.size(), ip_at + ip_header_bytes);
    EXPECT_EQ(fragment.data.size(), ip_at + ip_header_bytes + c.data_lengths[k]);
    // The low 13 bits of bytes 6 and 7 hold the offset.
    EXPECT_EQ(((fragment.data[ip_at + 6] & 0x1F) << 8 | fragment.data[ip_at + 7]), c.offset_units[k]);
    // 0x20 in byte 6 is more-fragments, set on all but the last fragment.
    EXPECT_EQ((fragment.data[ip_at + 6] & 0x20) != 0, more);
    // Only the headers are copies: every MDL behind the first lies in the packet's own bytes.
    ASSERT_FALSE(fragment.mdl_addresses.empty());
    // The first MDL is the copied fragment header, so it must not point into the packet.
    EXPECT_FALSE(packet.holds(fragment.mdl_addresses[0]));
    for (size_t m = 1; m < fragment.mdl_addresses.size(); ++m) {
      EXPECT_TRUE(packet.holds(fragment.mdl_addresses[m])) << m;
    }
    // The next fragment's data starts where this one's ended.
    data_offset += c.data_lengths[k];
  }
  expect_nothing_left(before, target, packet);
}

// With MTU 1500 and a 20-byte header, each fragment holds 1480 bytes of data, so a 3000-byte
// payload gives 1480, 1480 and 40 bytes at offsets 0, 185 and 370. With MTU 576 and a 24-byte
// header, each holds 552 bytes (69 units), so 1200 bytes give 552, 552 and 96. A 1481-byte payload
// makes a 1515-byte frame, one byte over 1500 + 14, so it splits into 1480 and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FragmentTest,
    ::testing::Values(
        FragmentCase{"Mtu1500Payload3000", 1500, 3000, {}, false, 1, {1480, 1480, 40}, {0, 185, 370}},
        FragmentCase{
            "OptionsAreCopiedIntoEveryFragment", 576, 1200, {0x94, 0x04, 0, 0}, false, 1, {552, 552, 96}, {0, 69, 138}},
        FragmentCase{
            "WirelessWanFragmentsCarryNoEthernetHeader", 1500, 3000, {}, true, 1, {1480, 1480, 40}, {0, 185, 370}},
        FragmentCase{"SixteenRuns", 1500, 3000, {}, false, 16, {1480, 1480, 40}, {0, 185, 370}},
        FragmentCase{"OneByteBeyondTheLink", 1500, 1481, {}, false, 6, {1480, 1}, {0, 185}}),
    [](const ::testing::TestParamInfo<FragmentCase>& param_info) { return std::string(param_info.param.name); });

// ---- Whole packets

class WholePacketTest : public CustomSendTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(WholePacketTest, OneListOfAnMdlPerRunOverThePacketsOwnBytes) {
  const size_t runs = GetParam();
  WFPAdapt* target = adapter(ethernet_nic());
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(1000, {}, 0, packet_lists::kUdp));
  TestPacket packet(frame, runs > 1 ? frames::even_runs(frame.size(), runs) : std::vector<ULONG>{});
  const Baseline before = baseline(target);

  ASSERT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), 0, nullptr), STATUS_SUCCESS);

  ASSERT_EQ(seen().size(), 1u);
  // The whole frame goes out unchanged, Ethernet header included.
  EXPECT_EQ(seen()[0].data, frame);
  EXPECT_EQ(seen()[0].nbl_flags, static_cast<ULONG>(NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_UDP));
  // There is one MDL per run, and each points into the packet's own bytes, so nothing is copied.
  ASSERT_EQ(seen()[0].mdl_addresses.size(), runs);
  for (const void* address : seen()[0].mdl_addresses) EXPECT_TRUE(packet.holds(address));
  // EnableSharedReferences runs once, when the request takes its use of the packet.
  EXPECT_EQ(packet.shared_calls(), 1) << "the packet is shared with the completions";
  expect_nothing_left(before, target, packet);
}

// Five runs fill the on-stack array of kLocalChunks entries in the prepare step exactly; 6 and 16
// go past it.
INSTANTIATE_TEST_SUITE_P(Runs, WholePacketTest, ::testing::Values(1, 5, 6, 16),
                         [](const ::testing::TestParamInfo<size_t>& param_info) {
                           return std::to_string(param_info.param) + "Runs";
                         });

TEST_F(CustomSendTest, APacketOfTheLinkMtuAndItsEthernetHeaderGoesOutWhole) {
  WFPAdapt* target = adapter(ethernet_nic(1500));
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(1480));
  // The frame is 1514 bytes, exactly the MTU plus the Ethernet header; the size check accepts that
  // with <=, so the frame is not fragmented even with the flag.
  ASSERT_EQ(frame.size(), 1500u + kEthernet);
  TestPacket packet(frame);
  ASSERT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), kCustomSendMayFragment, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].data, frame);
}

TEST_F(CustomSendTest, AWirelessWanAdapterGetsThePacketWithoutItsFirst14Bytes) {
  WFPAdapt* target = adapter(wireless_wan_nic());
  ASSERT_EQ(target->flags & kWFPAdaptWirelessWan, kWFPAdaptWirelessWan);
  const Bytes ip = ipv4_packet(300);
  // Split at 10 and 100: the 14 bytes cut off cover the first run and 4 bytes of the second.
  TestPacket packet(synthetic_frame(frames::kEtherTypeIpv4, ip), {10, 100});
  const Baseline before = baseline(target);
  ASSERT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), 0, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].data, ip);
  EXPECT_EQ(seen()[0].mdl_addresses.size(), 2u) << "the first run held only synthetic header bytes";
  expect_nothing_left(before, target, packet);
}

TEST_F(CustomSendTest, TheReceivePathHandsThePacketUpTheStack) {
  WFPAdapt* target = adapter(ethernet_nic());
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(200));
  TestPacket packet(frame);
  // send = 0 injects on the receive path at the inbound MAC layer.
  ASSERT_EQ(CustomSendReceive_Send(target, 0, packet.handle(), 0, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].direction, MacDirection::kReceive);
  EXPECT_EQ(seen()[0].layer_id, FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE);
  EXPECT_EQ(seen()[0].data, frame);
}

TEST_F(CustomSendTest, ANullAdapterOrPacketIsRefused) {
  WFPAdapt* target = adapter(ethernet_nic());
  TestPacket packet(ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(20)));
  EXPECT_EQ(CustomSendReceive_Send(nullptr, 1, packet.handle(), 0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CustomSendReceive_Send(target, 1, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
  // Both are refused before anything reaches the platform.
  EXPECT_TRUE(seen().empty());
}

// ---- Packet-type flags

Bytes ipv6_frame(uint8_t protocol, std::vector<frames::ExtensionHeader> extensions = {}, size_t payload = 40) {
  frames::Ipv6 ip;
  ip.protocol = protocol;
  ip.extensions = std::move(extensions);
  // 0x5A fills the payload.
  ip.payload = Bytes(payload, 0x5A);
  return ethernet_frame(frames::kEtherTypeIpv6, ip.bytes());
}

Bytes ipv4_frame_of(uint8_t protocol) {
  return ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(30, {}, 0, protocol));
}

struct TypeCase {
  const char* name;
  Bytes frame;
  ULONG flags;
  // Passed to TestPacket to shape the packet object the send sees.
  Slots slots = {};
};

class PacketTypeTest : public CustomSendTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(PacketTypeTest, EveryListCarriesThePacketsType) {
  const TypeCase& c = GetParam();
  WFPAdapt* target = adapter(ethernet_nic());
  TestPacket packet(c.frame, {}, c.slots);
  ASSERT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), 0, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].nbl_flags, c.flags);
}

constexpr ULONG kV4 = NDIS_NBL_FLAGS_IS_IPV4;
constexpr ULONG kV6 = NDIS_NBL_FLAGS_IS_IPV6;
constexpr ULONG kTcp = NDIS_NBL_FLAGS_IS_TCP;
constexpr ULONG kUdp = NDIS_NBL_FLAGS_IS_UDP;

// ICMP, IPv6 protocol 58 and ARP get no transport flag, and ARP, being neither IPv4 nor IPv6, gets
// no flag at all. TCP behind two extension headers is still found. When the extension-header walk
// fails, the protocol counts as 0, so only the IPv6 flag remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketTypeTest,
    ::testing::Values(TypeCase{"Ipv4Tcp", ipv4_frame_of(packet_lists::kTcp), kV4 | kTcp},
                      TypeCase{"Ipv4Udp", ipv4_frame_of(packet_lists::kUdp), kV4 | kUdp},
                      TypeCase{"Ipv4Icmp", ipv4_frame_of(packet_lists::kIcmp), kV4},
                      TypeCase{"Ipv6Tcp", ipv6_frame(packet_lists::kTcp), kV6 | kTcp},
                      TypeCase{"Ipv6Udp", ipv6_frame(packet_lists::kUdp), kV6 | kUdp},
                      TypeCase{"Ipv6Other", ipv6_frame(58), kV6},
                      TypeCase{"Ipv6TcpBehindExtensionHeaders",
                               ipv6_frame(packet_lists::kTcp, {{frames::kHopByHop, Bytes(6, 0)},
                                                               {frames::kDestinationOptions, Bytes(6, 0)}}),
                               kV6 | kTcp},
                      TypeCase{"Ipv6WhoseWalkFails", ipv6_frame(packet_lists::kTcp, {{frames::kHopByHop, Bytes(6, 0)}}),
                               kV6, Slots{.copy = false}},
                      TypeCase{"Arp", ethernet_frame(frames::kEtherTypeArp, frames::Arp{}.bytes()), 0}),
    [](const ::testing::TestParamInfo<TypeCase>& param_info) { return std::string(param_info.param.name); });

// ---- Refusals before anything is injected

struct RefusalCase {
  const char* name;
  Bytes frame;
  ULONG flags;
  ULONG mtu;
  NTSTATUS status;
  // The log line the refusal must write, exactly once.
  const char* line;
  // The split points of the packet's runs; empty means a single run.
  std::vector<ULONG> splits = {};
  bool bare_ip = false;
  // When set, the packet answers with an empty run at this offset.
  std::optional<ULONG64> empty_run_at = std::nullopt;  // refused while the runs are collected
};

// An IPv4 frame of 3000 bytes of payload whose header bytes at `at` are changed to `value`.
Bytes ipv4_frame_with(size_t at, std::vector<UCHAR> value, size_t payload = 3000) {
  Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(payload));
  // The bytes are overwritten at `at` counted from the start of the IP header, after the 14
  // Ethernet bytes.
  std::copy(value.begin(), value.end(), frame.begin() + static_cast<ptrdiff_t>(kEthernet + at));
  return frame;
}

class RefusalTest : public CustomSendTest, public ::testing::WithParamInterface<RefusalCase> {};

// Refused with its line before anything is injected; before anything is allocated, too, unless
// the runs were being collected (the fragment headers and the run array are freed then).
TEST_P(RefusalTest, RefusedWithItsLineAndNothingLeft) {
  const RefusalCase& c = GetParam();
  WFPAdapt* target = adapter(c.bare_ip ? wireless_wan_nic(c.mtu) : ethernet_nic(c.mtu));
  TestPacket packet(c.frame, c.splits);
  if (c.empty_run_at) packet.answer_empty_run_at(*c.empty_run_at);
  const Baseline before = baseline(target);
  // Refusals before the runs are collected must take no size-class block at all.
  const LONG64 allocations = size_class_allocations();
  EXPECT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), c.flags, nullptr), c.status);
  EXPECT_EQ(count_lines(c.line), 1u) << c.line;
  // With an empty run, the fragment headers and the run array have already been taken, so only
  // their release is checked.
  if (!c.empty_run_at) {
    EXPECT_EQ(size_class_allocations(), allocations);
  }
  // The request was never created, so the packet was never shared.
  EXPECT_EQ(packet.shared_calls(), 0);
  EXPECT_TRUE(seen().empty());
  expect_nothing_left(before, target, packet);
}

// 3034 is 3000 bytes of payload, a 20-byte IP header and 14 Ethernet bytes; the non-IP frame is
// 3014. The IHL cases write 0x44 and 0x42 into the version byte. MTU 27 leaves 7 bytes of data
// after a 20-byte header, under the 8-byte unit. Splitting at 6 and 14 breaks the Ethernet header
// across runs. Ten bytes are fewer than the 14 that a wireless WAN packet must lose.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"DontFragment", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000, {}, 0x4000)),
                    kCustomSendMayFragment, 1500, STATUS_NOT_IMPLEMENTED,
                    "IPv4 fragmentation is not allowed (DF Flag)"},
        RefusalCase{"Ipv6", ipv6_frame(packet_lists::kUdp, {}, 3000), kCustomSendMayFragment, 1500,
                    STATUS_NOT_IMPLEMENTED, "IPv6 fragmentation is not supported"},
        RefusalCase{"NoFragmentationFlag", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000)), 0, 1500,
                    STATUS_INVALID_PARAMETER,
                    "Packet is too big to fit in this adapter (Packet length: 3034; MTU: 1500)"},
        RefusalCase{"OnlyBit3AllowsFragmentation", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000)),
                    ~kCustomSendMayFragment, 1500, STATUS_INVALID_PARAMETER,
                    "Packet is too big to fit in this adapter (Packet length: 3034; MTU: 1500)"},
        RefusalCase{"OneByteBeyondTheLinkWithoutTheFlag", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(1481)), 0,
                    1500, STATUS_INVALID_PARAMETER,
                    "Packet is too big to fit in this adapter (Packet length: 1515; MTU: 1500)"},
        RefusalCase{"NotIp", ethernet_frame(0x88B5, Bytes(3000, 1)), kCustomSendMayFragment, 1500,
                    STATUS_INVALID_PARAMETER,
                    "Packet is too big to fit in this adapter (Packet length: 3014; MTU: 1500)"},
        // A header the fragmenter cannot cut.
        RefusalCase{"IhlBelowFive", ipv4_frame_with(0, {0x44}), kCustomSendMayFragment, 1500, STATUS_INVALID_PARAMETER,
                    "IPv4 packet can't be fragmented (IHL: 4; Total length: 3020; MTU: 1500)"},
        RefusalCase{"IhlOfTwo", ipv4_frame_with(0, {0x42}), kCustomSendMayFragment, 1500, STATUS_INVALID_PARAMETER,
                    "IPv4 packet can't be fragmented (IHL: 2; Total length: 3020; MTU: 1500)"},
        RefusalCase{"TotalLengthBelowTheHeader", ipv4_frame_with(2, {0, 19}), kCustomSendMayFragment, 1500,
                    STATUS_INVALID_PARAMETER, "IPv4 packet can't be fragmented (IHL: 5; Total length: 19; MTU: 1500)"},
        RefusalCase{"LinkMtuWithoutRoomFor8Bytes", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(100)),
                    kCustomSendMayFragment, 27, STATUS_INVALID_PARAMETER,
                    "IPv4 packet can't be fragmented (IHL: 5; Total length: 120; MTU: 27)"},
        RefusalCase{"LinkMtuZero", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(100)), kCustomSendMayFragment, 0,
                    STATUS_INVALID_PARAMETER, "IPv4 packet can't be fragmented (IHL: 5; Total length: 120; MTU: 0)"},
        RefusalCase{"MacHeaderAcrossRuns",
                    ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000)),
                    kCustomSendMayFragment,
                    1500,
                    STATUS_INVALID_PARAMETER,
                    "Can't fragment a packet whose MAC header is not contiguous",
                    {6, 14}},
        RefusalCase{"WirelessWanPacketShorterThanTheSyntheticHeader",
                    Bytes(10, 0x45),
                    0,
                    1500,
                    STATUS_INVALID_PARAMETER,
                    "Not enough data to cut ETH header",
                    {},
                    true},
        // A packet must give a run for every offset below its size.
        RefusalCase{"EmptyRun", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000)), kCustomSendMayFragment, 1500,
                    STATUS_INVALID_PARAMETER, "Empty data block at offset 2655 (packet length: 3034)",
                    frames::even_runs(3034, 8), false, 2655}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) { return std::string(param_info.param.name); });

// ---- Failures while the lists are built

struct BuildFailureCase {
  const char* name;
  Bytes frame;
  // The pool tag whose nth allocation fails; 0 with nth 0 injects no failure.
  ULONG failing_tag;
  uint64_t nth;
  NTSTATUS status;
};

class BuildFailureTest : public CustomSendTest, public ::testing::WithParamInterface<BuildFailureCase> {};

TEST_P(BuildFailureTest, NothingHalfBuiltIsInjected) {
  const BuildFailureCase& c = GetParam();
  WFPAdapt* target = adapter(ethernet_nic());
  // Four runs, so each fragment's data spans more than one MDL.
  TestPacket packet(c.frame, frames::even_runs(c.frame.size(), 4));
  const Baseline before = baseline(target);
  if (c.nth != 0) km::control::fail_nth_allocation(c.failing_tag, c.nth);
  EXPECT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), kCustomSendMayFragment, nullptr), c.status);
  // Reset before the checks, so that no injected failure carries into the next case.
  km::control::reset_pool_failures();
  // C000000D is STATUS_INVALID_PARAMETER and C000009A is STATUS_INSUFFICIENT_RESOURCES; either way
  // the list builder logs exactly one failure.
  EXPECT_EQ(count_lines("DataChunks_PrepareMDLAndNBL failed: 0x" + std::string(c.status == STATUS_INVALID_PARAMETER
                                                                                  ? "C000000D"
                                                                                  : "C000009A")),
            1u);
  EXPECT_TRUE(seen().empty());
  // The lists built before the failure are freed with the request, and none were injected.
  expect_nothing_left(before, target, packet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildFailureTest,
    ::testing::Values(
        // Fragment 1 takes the header's MDL and two runs' MDLs; the second fragment's header MDL fails.
        BuildFailureCase{"MdlOfTheSecondFragment", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000)),
                         km::pool_tag("Mdl "), 4, STATUS_INSUFFICIENT_RESOURCES},
        BuildFailureCase{"ListOfTheThirdFragment", ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000)),
                         km::pool_tag("tWNP"), 3, STATUS_INSUFFICIENT_RESOURCES},
        BuildFailureCase{"TotalLengthBeyondThePacket", ipv4_frame_with(2, {0x0F, 0xFF}), 0, 0,
                         STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<BuildFailureCase>& param_info) { return std::string(param_info.param.name); });

// ---- Paused adapters and a platform without MAC injection

TEST_F(CustomSendTest, APausedAdapterTakesNothingAndTheSendSucceeds) {
  adapters_testing::Nic nic = ethernet_nic();
  nic.paused = true;
  WFPAdapt* target = adapter(nic);
  ASSERT_EQ(target->paused, 1);
  // The paused adapter is tried with a whole packet and with one that needs three fragments.
  for (const Bytes& frame : {ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(100)),
                             ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000))}) {
    TestPacket packet(frame);
    const Baseline before = baseline(target);
    // No list is injected, so the send itself gives back every list and frees the request.
    EXPECT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), kCustomSendMayFragment, nullptr), STATUS_NDIS_PAUSED);
    // STATUS_NDIS_PAUSED passes NT_SUCCESS, so callers that check only for success treat it as
    // one.
    EXPECT_TRUE(NT_SUCCESS(STATUS_NDIS_PAUSED));
    EXPECT_TRUE(seen().empty());
    expect_nothing_left(before, target, packet);
  }
}

// The system's FWPKCLNT.SYS without the MAC injection routines.
class NoMacInjectionTest : public CustomSendTest {
 protected:
  void before_load() override {
    // Both exports are null before the driver loads.
    ASSERT_TRUE(km::control::set_module_export("FWPKCLNT.SYS", "FwpsInjectMacSendAsync0", nullptr));
    ASSERT_TRUE(km::control::set_module_export("FWPKCLNT.SYS", "FwpsInjectMacReceiveAsync0", nullptr));
  }
};

TEST_F(NoMacInjectionTest, TheFirstRefusedInjectionEndsTheSend) {
  WFPAdapt* target = adapter(ethernet_nic());
  // The check runs once on the send path and once on the receive path.
  for (const UCHAR send : {UCHAR{1}, UCHAR{0}}) {
    TestPacket packet(ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000)));
    const Baseline before = baseline(target);
    // Cleared on each pass so that each direction's line is counted once.
    clear_debug_lines();
    EXPECT_EQ(CustomSendReceive_Send(target, send, packet.handle(), kCustomSendMayFragment, nullptr),
              STATUS_NOT_SUPPORTED);
    // Three fragment lists are built, but the send stops at the first refused one and frees all
    // three.
    EXPECT_EQ(count_lines("FwpsInjectMacSendReceiveAsync failed: 0xC00000BB"), 1u) << "one of three lists tried";
    EXPECT_TRUE(seen().empty());
    expect_nothing_left(before, target, packet);
  }
}

// ---- The request across the completions

struct CompletionCase {
  const char* name;
  CompletionMode mode;
  bool at_dispatch;
  // Without it, every fragment goes out.
  bool refuse_second;  // the platform refuses fragment 2 of 3
};

class CompletionTest : public CustomSendTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, TheRequestLivesUntilTheLastListIsBack) {
  const CompletionCase& c = GetParam();
  WFPAdapt* target = adapter(ethernet_nic());
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(3000));
  TestPacket packet(frame, frames::even_runs(frame.size(), 6));
  const Baseline before = baseline(target);
  // This sets where the platform runs each injection's completion: inside the injecting call, on
  // its engine thread, or held until released.
  wfp::control::set_completion_mode(c.mode);
  if (c.refuse_second) {
    // Hooked on the injections so that the second of the three fragment injections is refused.
    on_injection([](const wfp::control::MacInjection&) {
      wfp::control::fail_call(EngineCall::kInjectMacSend, STATUS_INSUFFICIENT_RESOURCES, 1);
    });
  }

  KIRQL old_irql = PASSIVE_LEVEL;
  // The send must also work at DISPATCH_LEVEL, which the driver allows.
  if (c.at_dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  const NTSTATUS status = CustomSendReceive_Send(target, 1, packet.handle(), kCustomSendMayFragment, nullptr);
  if (c.at_dispatch) KeLowerIrql(old_irql);
  on_injection(nullptr);

  // With the second fragment refused, only the first went out; the send gives back the two lists
  // it never injected.
  const size_t delivered = c.refuse_second ? 1 : 3;
  EXPECT_EQ(status, c.refuse_second ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
  EXPECT_EQ(count_lines("FwpsInjectMacSendReceiveAsync failed: 0xC000009A"), c.refuse_second ? 1u : 0u);
  ASSERT_EQ(seen().size(), delivered);
  EXPECT_EQ(seen()[0].data, expected_fragment(frame, 20, 0, 1480, true, true)) << "fragment 1 went out";
  // Completions outside the call leave the request alive after the send returns, still holding the
  // packet and its blocks.
  if (c.mode != CompletionMode::kInsideCall) {
    EXPECT_EQ(packet.uses(), 1) << "the request still holds the packet";
    EXPECT_GT(size_class_blocks_in_use(), before.blocks);
    if (c.mode == CompletionMode::kHeld) {
      // Each held completion gives back one list; the packet stays in use until the last one.
      for (size_t left = delivered; left > 1; --left) {
        ASSERT_TRUE(wfp::control::release_held_completion(0));
        EXPECT_EQ(packet.uses(), 1) << left - 1 << " lists still out";
      }
      ASSERT_TRUE(wfp::control::release_held_completion(0));
    } else {
      // Advancing the clock lets the engine thread run the completions.
      advance(platform::milliseconds(1));
    }
  }
  // No list may still be with the platform.
  EXPECT_EQ(wfp::control::lists_in_flight(), 0u);
  expect_nothing_left(before, target, packet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionTest,
    ::testing::Values(CompletionCase{"InsideTheCall", CompletionMode::kInsideCall, false, false},
                      CompletionCase{"InsideTheCallAtDispatch", CompletionMode::kInsideCall, true, false},
                      CompletionCase{"OnTheEngineThread", CompletionMode::kEngineThread, true, false},
                      CompletionCase{"Held", CompletionMode::kHeld, false, false},
                      CompletionCase{"SecondRefusedInsideTheCall", CompletionMode::kInsideCall, false, true},
                      CompletionCase{"SecondRefusedAtDispatch", CompletionMode::kInsideCall, true, true},
                      CompletionCase{"SecondRefusedWhileTheFirstIsHeld", CompletionMode::kHeld, false, true}),
    [](const ::testing::TestParamInfo<CompletionCase>& param_info) { return std::string(param_info.param.name); });

// ---- The NDIS port

struct PortCase {
  const char* name;
  // Whether a reference packet is passed at all.
  bool reference;
  // Whether the reference reports the sending adapter or the other one.
  bool same_adapter;
  Slots slots;
};

class PortTest : public CustomSendTest, public ::testing::WithParamInterface<PortCase> {};

// Only a packet of a MAC-frame classification chooses a port; the tests' packets are not.
TEST_P(PortTest, APacketNotOfAMacFrameClassificationGivesPort0) {
  const PortCase& c = GetParam();
  WFPAdapt* target = adapter(ethernet_nic(1500, 7));
  WFPAdapt* other = adapter(ethernet_nic(1500, 8));
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(100));
  TestPacket packet(frame);
  // The reference reports `target` or `other` as its adapter.
  TestPacket reference(frame, {}, c.slots, c.same_adapter ? target : other);
  const Baseline before_other = baseline(other);
  const Baseline before = baseline(target);
  // Port 0 is expected in every case because these test packets are not the driver's own packet
  // objects with a MAC-frame record.
  ASSERT_EQ(CustomSendReceive_Send(target, 1, packet.handle(), 0, c.reference ? reference.handle() : nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].port, 0u);
  // The adapter the reference reported is released even though no port came of it.
  EXPECT_EQ(references(other), before_other.references) << "the reported adapter's reference went back";
  expect_nothing_left(before, target, packet);
  // The reference packet is only inspected, so it keeps no use once the send returns.
  EXPECT_EQ(reference.uses(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortTest,
                         ::testing::Values(PortCase{"NoReference", false, true, {}},
                                           PortCase{"SameAdapter", true, true, {}},
                                           PortCase{"OtherAdapter", true, false, {}},
                                           PortCase{"NoAdapterSlot", true, true, Slots{.get_adapter = false}}),
                         [](const ::testing::TestParamInfo<PortCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace mac_testing
