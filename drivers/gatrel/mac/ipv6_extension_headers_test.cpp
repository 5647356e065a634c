// The walk over IPv6 extension headers: where it stops, what it reports, and the packets it
// cannot walk.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mac/custom_send.h"
#include "mac_test_support.h"

namespace mac_testing {
namespace {

using frames::ExtensionHeader;

// An extension header of `type` with data_bytes of zero data. In the expected offsets below, each
// counts data_bytes + 2 bytes, so 6 makes an 8-byte header.
ExtensionHeader options_header(uint8_t type, size_t data_bytes) { return {type, Bytes(data_bytes, 0)}; }
// The walk counts a fragment header as 8 bytes, whatever its fields hold.
ExtensionHeader fragment_header() { return {frames::kFragment, frames::fragment_data(0, true, 0x99)}; }

// One walk's case: the extension headers before the upper-layer protocol, then the expected
// status, the offset from the IPv6 header and the reported protocol. The optional fields bend the
// frame or empty operation slots.
struct WalkCase {
  const char* name;
  std::vector<ExtensionHeader> extensions;
  uint8_t protocol;
  NTSTATUS status;
  ULONG64 offset;
  UCHAR reported;
  Slots slots = {};
  std::optional<uint16_t> payload_length;  // instead of the packet's own
  std::optional<size_t> cut_to;            // the frame's first bytes only
  bool ipv4 = false;                       // an IPv4 frame instead
};

class Ipv6WalkTest : public ::testing::TestWithParam<WalkCase> {};

// Builds an Ethernet frame around the IPv6 packet, bends it as the case asks, and checks both
// outputs. The outputs start as sentinels, so a failing walk is seen to write nothing.
TEST_P(Ipv6WalkTest, ReportsTheUpperLayerHeader) {
  const WalkCase& c = GetParam();
  frames::Ipv6 ip;
  ip.protocol = c.protocol;
  ip.extensions = c.extensions;
  // The upper-layer data after the headers. It lets the packet's end lie beyond the walked headers
  // unless a case cuts the frame.
  ip.payload = Bytes(32, 0xAB);
  Bytes frame = c.ipv4 ? ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(32))
                       : ethernet_frame(frames::kEtherTypeIpv6, ip.bytes());
  // The IPv6 payload length is bytes 4 and 5 of the IPv6 header, which starts after the 14-byte
  // Ethernet header.
  if (c.payload_length) {
    frame[14 + 4] = static_cast<UCHAR>(*c.payload_length >> 8);
    frame[14 + 5] = static_cast<UCHAR>(*c.payload_length);
  }
  // A shorter frame means less packet data for the walk to read, whatever the payload length says.
  if (c.cut_to) frame.resize(*c.cut_to);
  // c.slots leaves empty the operation slots that a case names.
  TestPacket packet(frame, {}, c.slots);
  ULONG64 offset = 0xDEAD;
  UCHAR protocol = 0xEE;
  EXPECT_EQ(IPv6SkipExtensionHeaders(packet.handle(), &offset, &protocol), c.status);
  EXPECT_EQ(offset, c.offset);
  EXPECT_EQ(protocol, c.reported);
}

constexpr NTSTATUS kOk = STATUS_SUCCESS;
// These equal the values the test starts the outputs with, so they mean "not written".
constexpr ULONG64 kUntouched = 0xDEAD;
constexpr UCHAR kUntouchedProtocol = 0xEE;

// Worked numbers: hop-by-hop then fragment ends at 56. The walk stops after the fragment header
// even when destination options follow, and reports 60. ESP (50) and AH (51) are not walked.
// Payload length 8, or a frame cut to 62 bytes, stops after the first 8-byte header with 60
// reported. A frame cut one byte past the IPv6 header fails the two-byte copy. The header slot is
// checked before the copy slot, so both empty gives STATUS_INVALID_PARAMETER, and so does an IPv4
// frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6WalkTest,
    ::testing::Values(WalkCase{"NoExtensionHeaders", {}, packet_lists::kUdp, kOk, 40, 17},
                      WalkCase{"HopByHopFragmentTcp",
                               {options_header(frames::kHopByHop, 6), fragment_header()},
                               packet_lists::kTcp,
                               kOk,
                               56,
                               6},
                      WalkCase{"StopsAfterTheFragmentHeader",
                               {options_header(frames::kHopByHop, 6), fragment_header(),
                                options_header(frames::kDestinationOptions, 6)},
                               packet_lists::kUdp,
                               kOk,
                               56,
                               60},
                      WalkCase{"HopByHopThenEsp", {options_header(frames::kHopByHop, 14)}, 50, kOk, 40 + 16, 50},
                      WalkCase{"RoutingAndDestinationOptions",
                               {options_header(frames::kRouting, 22), options_header(frames::kDestinationOptions, 6)},
                               packet_lists::kTcp,
                               kOk,
                               72,
                               6},
                      WalkCase{
                          "AuthenticationHeaderEndsTheWalk", {options_header(frames::kHopByHop, 6)}, 51, kOk, 48, 51},
                      WalkCase{"UnknownNextHeader",
                               {options_header(frames::kDestinationOptions, 6)},
                               frames::kUnknownNextHeader,
                               kOk,
                               48,
                               frames::kUnknownNextHeader},
                      WalkCase{"PayloadLengthEndsTheWalk",
                               {options_header(frames::kHopByHop, 6), options_header(frames::kDestinationOptions, 6)},
                               packet_lists::kTcp,
                               kOk,
                               48,
                               60,
                               {},
                               8},
                      WalkCase{"PacketEndEndsTheWalk",
                               {options_header(frames::kHopByHop, 6), options_header(frames::kDestinationOptions, 6)},
                               packet_lists::kTcp,
                               kOk,
                               48,
                               60,
                               {},
                               std::nullopt,
                               14 + 48},
                      WalkCase{"CopyFailureIsReturned",
                               {options_header(frames::kHopByHop, 6)},
                               packet_lists::kTcp,
                               STATUS_UNSUCCESSFUL,
                               kUntouched,
                               kUntouchedProtocol,
                               {},
                               std::nullopt,
                               14 + 40 + 1},
                      WalkCase{"EmptyHeaderSlot",
                               {},
                               packet_lists::kUdp,
                               STATUS_INVALID_PARAMETER,
                               kUntouched,
                               kUntouchedProtocol,
                               Slots{.ipv6_header = false}},
                      WalkCase{"EmptyCopySlot",
                               {},
                               packet_lists::kUdp,
                               STATUS_NOT_IMPLEMENTED,
                               kUntouched,
                               kUntouchedProtocol,
                               Slots{.copy = false}},
                      WalkCase{"BothSlotsEmpty",
                               {},
                               packet_lists::kUdp,
                               STATUS_INVALID_PARAMETER,
                               kUntouched,
                               kUntouchedProtocol,
                               Slots{.copy = false, .ipv6_header = false}},
                      WalkCase{"NoIpv6Header",
                               {},
                               packet_lists::kUdp,
                               STATUS_INVALID_PARAMETER,
                               kUntouched,
                               kUntouchedProtocol,
                               {},
                               std::nullopt,
                               std::nullopt,
                               true}),
    [](const ::testing::TestParamInfo<WalkCase>& param_info) { return std::string(param_info.param.name); });

// Each output is written only when its pointer is non-null, so either or both may be left out and
// the status is unchanged.
TEST(Ipv6WalkOutputsTest, EitherOutputMayBeLeftOut) {
  frames::Ipv6 ip;
  ip.protocol = packet_lists::kTcp;
  ip.extensions = {options_header(frames::kHopByHop, 6)};
  TestPacket packet(ethernet_frame(frames::kEtherTypeIpv6, ip.bytes()));
  ULONG64 offset = 0;
  UCHAR protocol = 0;
  EXPECT_EQ(IPv6SkipExtensionHeaders(packet.handle(), nullptr, &protocol), STATUS_SUCCESS);
  EXPECT_EQ(protocol, packet_lists::kTcp);
  EXPECT_EQ(IPv6SkipExtensionHeaders(packet.handle(), &offset, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(offset, 48u);
  EXPECT_EQ(IPv6SkipExtensionHeaders(packet.handle(), nullptr, nullptr), STATUS_SUCCESS);
}

}  // namespace
}  // namespace mac_testing
