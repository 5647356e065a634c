// The next-hop MTU of ICMP "fragmentation needed" messages: lowered by the transforms' room with a
// valid checksum (odd message lengths too, short-frame padding left out), left with a "warn" line
// when too small, and short messages left alone.

#include <gtest/gtest.h>

#include "netpkt/filter/filter_test_support.h"
#include "netpkt/filter/icmp_mtu.h"
#include "packet_filter_internal.h"

namespace packet_filter_testing {
namespace {

constexpr size_t kIcmp = 14 + 20;

// An ICMP destination-unreachable, fragmentation-needed message announcing `mtu`, quoting a header
// and `quoted` more bytes, with a valid checksum.
Bytes fragmentation_needed(uint16_t mtu, size_t quoted) {
  Ipv4Fields original;
  std::swap(original.source, original.destination);
  original.protocol = 17;
  original.transport = udp(kLocalPort, kRemotePort, 1400);
  Bytes message = {3, 4, 0, 0, 0, 0, 0, 0};
  put16(message, 6, mtu);
  const Bytes header = ipv4(original);
  message.insert(message.end(), header.begin(), header.begin() + 20 + static_cast<ptrdiff_t>(quoted));
  put16(message, 2, internet_checksum(message.data(), message.size()));
  Ipv4Fields fields;
  fields.protocol = 1;
  fields.transport = message;
  return ethernet(ipv4(fields));
}

struct MtuCase {
  const char* name;
  uint16_t mtu;
  size_t quoted;
  uint16_t expected;
  bool warned;
};

const MtuCase kMtuCases[] = {
    {"EthernetMtu", 1500, 8, 1438, false},
    {"OddLength", 1500, 9, 1438, false},
    {"JustAboveTheRoom", 63, 8, 1, false},
    {"TheRoomItself", 62, 8, 62, true},
    {"Sixty", 60, 8, 60, true},
    {"Zero", 0, 7, 0, true},
};

class IcmpMtuTest : public PacketFilterTest, public ::testing::WithParamInterface<MtuCase> {
 protected:
  // The frame after the rewrite, over an MDL split inside the message.
  Bytes rewrite(const Bytes& frame, NTSTATUS expected = STATUS_SUCCESS) {
    auto test_packet = packet(frame, true, {kIcmp + 5});
    EXPECT_EQ(UpdateICMPMtuOfNextHop(test_packet->get()), expected);
    Bytes after(ExternalPacketGetPayloadSize(test_packet->get()));
    EXPECT_EQ(ExternalPacketCopyPayload(test_packet->get(), 0, after.size(), after.data()), STATUS_SUCCESS);
    return after;
  }
};

TEST_P(IcmpMtuTest, TheMtuIsLoweredByTheRoomOrLeftWithAWarning) {
  const MtuCase& mtu_case = GetParam();
  const Bytes before = fragmentation_needed(mtu_case.mtu, mtu_case.quoted);
  const Bytes after = rewrite(before);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(field16(after, kIcmp + 6), mtu_case.expected);
  EXPECT_EQ(internet_checksum(after.data() + kIcmp, after.size() - kIcmp), 0u) << "the checksum holds";
  const std::string warning = "MTU of next hop is already too small (" + std::to_string(mtu_case.mtu) + ") to decrease";
  EXPECT_EQ(lines_with(warning), mtu_case.warned ? 1u : 0u);
  if (mtu_case.warned) {
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IcmpMtuTest, ::testing::ValuesIn(kMtuCases),
                         [](const ::testing::TestParamInfo<MtuCase>& param_info) { return param_info.param.name; });

using IcmpMtuEdgeTest = IcmpMtuTest;

TEST_F(IcmpMtuEdgeTest, PaddingBehindTheDatagramIsNoPartOfTheMessage) {
  Bytes before = fragmentation_needed(1500, 8);
  const size_t datagram_end = before.size();
  before.insert(before.end(), {0xA5, 0x5A, 0xFF});  // a short frame's padding, not zeros
  const Bytes after = rewrite(before);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(field16(after, kIcmp + 6), 1438u);
  EXPECT_EQ(internet_checksum(after.data() + kIcmp, datagram_end - kIcmp), 0u);
  EXPECT_TRUE(std::equal(before.begin() + static_cast<ptrdiff_t>(datagram_end), before.end(),
                         after.begin() + static_cast<ptrdiff_t>(datagram_end)));
}

TEST_F(IcmpMtuEdgeTest, AMessageShorterThanEightBytesIsLeftAlone) {
  Ipv4Fields fields;
  fields.protocol = 1;
  fields.transport = {3, 4, 0, 0, 0, 0, 0x05};
  const Bytes before = ethernet(ipv4(fields));
  EXPECT_EQ(rewrite(before), before);
  EXPECT_EQ(lines_with("MTU of next hop"), 0u);
}

TEST_F(IcmpMtuEdgeTest, APacketWithoutIpv4HeaderIsRefused) {
  const Bytes arp = frames::ethernet(kLocalMac, kRemoteMac, 0x0806, Bytes(28, 0));
  EXPECT_EQ(rewrite(arp, STATUS_INVALID_PARAMETER), arp);
  EXPECT_EQ(UpdateICMPMtuOfNextHop(nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace packet_filter_testing
