// The preparation: the parse of every kind of frame with its stop codes and lines, the addresses,
// the translation rule, the direction and a failing stage's clean-up.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "netpkt/filter/filter_test_support.h"
#include "sd87/access_rule_writer.h"
#include "sd87/translation_rule_writer.h"
#include "testing/sd87/net_addr.h"

namespace packet_filter_testing {
namespace {

using sd87_testing::ConditionBuilder;

// Checks how prepare turns a packet into a FilteringContext. It covers the parse of ARP, IPv4 and
// IPv6 frames with the status, stop code and log line each ends with, local and remote addresses
// that are the same in both directions, and an inbound IP option that sets the authentication
// level. It also covers a transport header split across buffers, a published translation rule
// applied both ways, and the direction found when the connection query fails or is answered from
// its cache. A case that fails must leave no context, and every context must give its use of the
// packet back when released.
Bytes ipv4_frame(const Ipv4Fields& fields) { return ethernet(ipv4(fields)); }

// A TCP segment from kRemotePort to kLocalPort; the default Ipv4Fields addresses also run from
// remote to local.
Ipv4Fields tcp_fields(uint8_t flags = kAck) {
  Ipv4Fields fields;
  fields.transport = tcp(kRemotePort, kLocalPort, flags);
  return fields;
}

// 2001:db8:: with the given last byte, so 7 and 10 are logged as 2001:db8::7 and 2001:db8::a.
frames::Ipv6Address ipv6_address(uint8_t last) {
  frames::Ipv6Address address{0x20, 0x01, 0x0d, 0xb8};
  address[15] = last;
  return address;
}

// The extensions are placed between the fixed header and the payload in the order given; the
// default payload is a UDP datagram from remote to local.
Bytes ipv6_frame(std::vector<frames::ExtensionHeader> extensions, Bytes payload = udp(kRemotePort, kLocalPort)) {
  frames::Ipv6 ip;
  ip.source = ipv6_address(7);
  ip.destination = ipv6_address(10);
  ip.extensions = std::move(extensions);
  ip.payload = std::move(payload);
  return ethernet(ip.bytes(), frames::kEtherTypeIpv6);
}

struct ParseCase {
  const char* name;
  std::function<Bytes()> frame;
  NTSTATUS status;
  ULONG stop_code;
  const char* line;  // a line of the case, or ""
};

// Each frame is built fresh by its lambda on every run. The malformed stop codes come with a
// failing status, while not-interesting and fragment stops succeed but end the parse.
const ParseCase kParseCases[] = {
    {"Arp",
     [] {
       frames::Arp arp;
       arp.sender_mac = kRemoteMac;
       arp.sender_ip = kRemoteIp;
       arp.target_ip = kLocalIp;
       return ethernet(arp.bytes(), frames::kEtherTypeArp);
     },
     STATUS_SUCCESS, kFilterStopNone, ""},
    {"TcpSegment", [] { return ipv4_frame(tcp_fields()); }, STATUS_SUCCESS, kFilterStopNone,
     "Parsing incoming IP packet"},
    {"BadHeaderChecksum",
     [] {
       Ipv4Fields fields = tcp_fields();
       // The stored header checksum does not match, and the line shows the stored value in hex.
       fields.checksum = 0x1234;
       return ipv4_frame(fields);
     },
     STATUS_NOT_IMPLEMENTED, kFilterStopMalformedHeader, "Received malformed packet: invalid IP Hdr checksum 1234"},
    {"ZeroHeaderChecksumIsNotChecked",
     [] {
       Ipv4Fields fields = tcp_fields();
       // A stored 0 is not checked, so the same frame parses.
       fields.checksum = 0;
       return ipv4_frame(fields);
     },
     STATUS_SUCCESS, kFilterStopNone, ""},
    {"HeaderLengthBelowFiveWords",
     [] {
       Ipv4Fields fields = tcp_fields();
       // Version 4 with an IHL of 4 words, 16 bytes, below the 20-byte minimum.
       fields.version_ihl = 0x44;
       return ipv4_frame(fields);
     },
     STATUS_NOT_IMPLEMENTED, kFilterStopMalformedHeader, ""},
    {"VersionNotFour",
     [] {
       Ipv4Fields fields = tcp_fields();
       // Version 5 is not malformed: it is passed over as not interesting, with success.
       fields.version_ihl = 0x55;
       return ipv4_frame(fields);
     },
     STATUS_SUCCESS, kFilterStopNotInteresting, ""},
    {"TotalLengthPastTheFrame",
     [] {
       Ipv4Fields fields = tcp_fields();
       // More bytes than the frame holds.
       fields.total_length = 200;
       return ipv4_frame(fields);
     },
     STATUS_INSUFFICIENT_RESOURCES, kFilterStopMalformedLength, ""},
    {"TotalLengthBelowTheHeader",
     [] {
       Ipv4Fields fields = tcp_fields();
       // One byte less than the 20-byte header.
       fields.total_length = 19;
       return ipv4_frame(fields);
     },
     STATUS_INSUFFICIENT_RESOURCES, kFilterStopMalformedLength, ""},
    {"TotalLengthBelowTheHeaderWithOptions",
     [] {
       Ipv4Fields fields = tcp_fields();
       // IHL 6 makes a 24-byte header, so a total length of 22 is too short even though it passes
       // 20.
       fields.version_ihl = 0x46;
       fields.total_length = 22;
       return ipv4_frame(fields);
     },
     STATUS_INSUFFICIENT_RESOURCES, kFilterStopMalformedLength, ""},
    {"MoreFragments",
     [] {
       Ipv4Fields fields = tcp_fields();
       // Only the more-fragments flag is set, so a first fragment already counts as a fragment.
       fields.flags_and_offset = 0x2000;
       return ipv4_frame(fields);
     },
     STATUS_SUCCESS, kFilterStopIPv4Fragment, "Flags: [<MF>]"},
    {"FragmentOffset",
     [] {
       Ipv4Fields fields = tcp_fields();
       // DF with an offset of 3 units of 8 bytes, logged as Ofs: 24; the offset alone makes the
       // packet a fragment despite DF.
       fields.flags_and_offset = 0x4000 | 3;
       return ipv4_frame(fields);
     },
     STATUS_SUCCESS, kFilterStopIPv4Fragment, "Ofs: 24; Flags: [<DF>]"},
    {"ShortTcpHeader",
     [] {
       Ipv4Fields fields;
       // The protocol stays at its default, 6, with only 12 bytes behind the IP header.
       fields.transport = Bytes(12, 0);
       return ipv4_frame(fields);
     },
     STATUS_INSUFFICIENT_RESOURCES, kFilterStopMalformedHeader,
     "Received malformed packet: packet of protocol 6 is too short: 12 (expected at least 20)"},
    {"ShortUdpHeader",
     [] {
       Ipv4Fields fields;
       fields.protocol = 17;
       // UDP needs 8 bytes and gets 6.
       fields.transport = Bytes(6, 0);
       return ipv4_frame(fields);
     },
     STATUS_INSUFFICIENT_RESOURCES, kFilterStopMalformedHeader, "packet of protocol 17 is too short: 6 (expected at least 8)"},
    {"Ipv6Udp", [] { return ipv6_frame({}); }, STATUS_SUCCESS, kFilterStopNone,
     "Src:[2001:db8::7]; Dst:[2001:db8::a]; NextHdr: 17; Len: 16"},
    {"Ipv6FragmentAfterHopByHop",
     [] {
       // The fragment header is found as the second extension, behind hop-by-hop.
       return ipv6_frame({{frames::kHopByHop, Bytes(6, 0)}, {frames::kFragment, frames::fragment_data(0, true, 9)}});
     },
     STATUS_SUCCESS, kFilterStopIPv6Fragment, ""},
    {"Ipv6ExtensionHeaderPastTheFrame",
     [] {
       Bytes frame = ipv6_frame({{frames::kDestinationOptions, Bytes(6, 0)}}, Bytes{});
       // The fixed IPv6 header is 40 bytes, so byte 41 is the first extension's length field,
       // counted in 8-byte units beyond its first 8.
       frame[frames::kEthernetHeaderBytes + 41] = 4;  // 40 bytes of options in an 8-byte packet
       return frame;
     },
     STATUS_INSUFFICIENT_RESOURCES, kFilterStopMalformedLength, ""},
    {"Ipv6PayloadLengthPastTheFrame",
     [] {
       Bytes frame = ipv6_frame({});
       // The IPv6 payload length field (header offset 4) is set to 400, far more than the bytes
       // that follow.
       put16(frame, frames::kEthernetHeaderBytes + 4, 400);
       return frame;
     },
     STATUS_INSUFFICIENT_RESOURCES, kFilterStopMalformedLength, ""},
};

class ParseTest : public PacketFilterTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTest, EndsWithItsStopCodeAndLine) {
  auto test_packet = packet(GetParam().frame(), true);
  test_packet->mark_for_filtering();
  // Lines from building the packet are dropped, so that lines_with counts only this preparation.
  clear_debug_lines();
  Prepared prepared = prepare(*test_packet);
  EXPECT_EQ(prepared.status, GetParam().status);
  EXPECT_EQ(prepared.stop_code, GetParam().stop_code);
  // An empty string means the case checks no line.
  if (*GetParam().line != 0) {
    EXPECT_EQ(lines_with(GetParam().line), 1u);
  }
  if (NT_SUCCESS(GetParam().status)) {
    ASSERT_NE(prepared.filtering, nullptr);
    // parsed is only checked when nothing stopped the parse.
    if (prepared.stop_code == kFilterStopNone) {
      EXPECT_EQ(prepared.filtering->parsed, 1);
    }
  } else {
    // A failed stage is finalized (which drops it) and released at once.
    EXPECT_EQ(prepared.filtering, nullptr);
    EXPECT_EQ(lines_with("auth information is not valid failed: 0xC0000001"), 1u);
  }
  FilteringContext_Release(prepared.filtering);
  // A context holds a use of the packet until it is released, so the count must be back to 0
  // whether the case failed or not.
  EXPECT_EQ(test_packet->get()->use_count, 0) << "the context gave its use back";
}

INSTANTIATE_TEST_SUITE_P(Frames, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& param_info) { return param_info.param.name; });

class PrepareTest : public PacketFilterTest {};

TEST_F(PrepareTest, AnArpFrameHasNoIpHeaderAndZeroAddresses) {
  frames::Arp arp;
  // Only the sender IP is set, yet the context's addresses must stay zero.
  arp.sender_ip = kRemoteIp;
  auto test_packet = packet(ethernet(arp.bytes(), frames::kEtherTypeArp), true);
  Prepared prepared = prepare(*test_packet);
  ASSERT_EQ(prepared.status, STATUS_SUCCESS);
  ASSERT_NE(prepared.filtering, nullptr);
  EXPECT_EQ(prepared.filtering->ether_type, frames::kEtherTypeArp);
  EXPECT_EQ(prepared.filtering->ipv4_header, nullptr);
  // Marked as filled while both families stay 0.
  EXPECT_EQ(prepared.filtering->addresses_filled, 1);
  EXPECT_EQ(prepared.filtering->local.family, 0);
  EXPECT_EQ(prepared.filtering->remote.family, 0);
  EXPECT_EQ(prepared.filtering->association_stage_done, 1);
  FilteringContext_Release(prepared.filtering);
}

TEST_F(PrepareTest, APacketFastMatchPassesStopsAsNotInterestingWithoutAContext) {
  // Not marked for filtering, unlike the other TCP packets here.
  auto test_packet = packet(tcp_frame(true, kAck), true);
  Prepared prepared = prepare(*test_packet);
  EXPECT_EQ(prepared.status, STATUS_SUCCESS);
  EXPECT_EQ(prepared.stop_code, kFilterStopNotInteresting);
  EXPECT_EQ(prepared.filtering, nullptr);
}

TEST_F(PrepareTest, InboundAddressesAreSwappedSoThatLocalIsTheDestination) {
  for (bool inbound : {true, false}) {
    auto test_packet = packet(tcp_frame(inbound, kAck), inbound);
    test_packet->mark_for_filtering();
    Prepared prepared = prepare(*test_packet);
    ASSERT_NE(prepared.filtering, nullptr);
    // Whole structures, protocol 6 included, are compared byte for byte, so either direction's
    // frame must produce the same values.
    const NetAddr local = ipv4_address(kLocalIp, 6, kLocalPort);
    const NetAddr remote = ipv4_address(kRemoteIp, 6, kRemotePort);
    EXPECT_EQ(std::memcmp(&prepared.filtering->local, &local, sizeof local), 0) << inbound;
    EXPECT_EQ(std::memcmp(&prepared.filtering->remote, &remote, sizeof remote), 0) << inbound;
    EXPECT_EQ(prepared.filtering->direction & kFilterDirectionInbound, inbound ? 1u : 0u);
    FilteringContext_Release(prepared.filtering);
  }
}

TEST_F(PrepareTest, AnInboundMarkingOptionGivesTheLevelAndMalformedOptionsFailTheParse) {
  const struct {
    const char* name;
    bool inbound;
    Bytes options;
    NTSTATUS status;
    UCHAR authenticated;
  } cases[] = {
      // From a peer without an association: the option is believed from any sender.
      {"Marked", true, {0x82, 0x05, 0xAB, 0x91, 0x02, 0x00, 0x01, 0x01}, STATUS_SUCCESS, 1},
      {"OutboundIsNotRead", false, {0x82, 0x05, 0xAB, 0x91, 0x02, 0x00, 0x01, 0x01}, STATUS_SUCCESS, 0},
      {"OtherOptions", true, {0x94, 0x04, 0x00, 0x00}, STATUS_SUCCESS, 0},
      {"Malformed", true, {0x94, 0x00, 0x00, 0x00}, STATUS_INVALID_PARAMETER_1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv4Fields fields = tcp_fields();
    // Outbound frames swap the addresses, so the option sits in a packet sent from the local side.
    if (!c.inbound) std::swap(fields.source, fields.destination);
    fields.options = c.options;
    // The IHL grows with the options: 8 option bytes give (20 + 8) / 4 = 7 words, 0x47.
    fields.version_ihl = static_cast<uint8_t>(0x40 | (20 + c.options.size()) / 4);
    auto test_packet = packet(ipv4_frame(fields), c.inbound);
    test_packet->mark_for_filtering();
    clear_debug_lines();
    Prepared prepared = prepare(*test_packet);
    EXPECT_EQ(prepared.status, c.status);
    // A failing parse logs the case's own status (STATUS_INVALID_PARAMETER_1 is 0xC00000EF); a
    // success logs no such line.
    EXPECT_EQ(lines_with("parse incoming with no additional header failed: 0xC00000EF"), NT_SUCCESS(c.status) ? 0u : 1u);
    if (NT_SUCCESS(c.status)) {
      ASSERT_NE(prepared.filtering, nullptr);
      EXPECT_EQ(prepared.filtering->authenticated, c.authenticated);
      // A marked packet gets level 200.
      if (c.authenticated != 0) EXPECT_EQ(prepared.filtering->auth_level, 200u);
    }
    FilteringContext_Release(prepared.filtering);
  }
}

TEST_F(PrepareTest, ATcpHeaderSplitOverMdlsIsCopiedIntoTheHeaderBuffer) {
  const Bytes frame = tcp_frame(true, kAck, 10);
  // Splits at 34, 37 and so on up to 52. The TCP header starts at 34, and every later split falls
  // inside its 20 bytes.
  for (ULONG split = 34; split < 54; split += 3) {
    auto test_packet = packet(frame, true, {split});
    test_packet->mark_for_filtering();
    Prepared prepared = prepare(*test_packet);
    ASSERT_EQ(prepared.status, STATUS_SUCCESS) << split;
    ASSERT_NE(prepared.filtering, nullptr);
    FilteringContext* filtering = prepared.filtering;
    EXPECT_EQ(filtering->remote.port, kRemotePort) << split;
    EXPECT_EQ(filtering->local.port, kLocalPort) << split;
    EXPECT_EQ(filtering->payload_length, 10u);
    // Only a header that straddles two buffers is copied into header_buffer; at a split of 34 it
    // lies whole in one buffer and is read in place.
    EXPECT_EQ(filtering->copied_header, split == 34 ? nullptr : filtering->header_buffer) << split;
    // Byte 13 of the TCP header holds its flags, so this reads the header through whichever copy
    // the context chose.
    EXPECT_EQ(FilteringContext_GetTcpHeader(filtering)[13], kAck);
    // A TCP packet yields neither a UDP nor an ICMP header.
    EXPECT_EQ(FilteringContext_GetUdpHeader(filtering), nullptr);
    EXPECT_EQ(FilteringContext_GetIcmpHeader(filtering), nullptr);
    FilteringContext_Release(prepared.filtering);
  }
}

TEST_F(PrepareTest, TranslationRulesTranslateBothWaysKeepingAPortOfZero) {
  sd87::writer::ContainerBuilder container;
  // The published rule drives both packets below.
  container.add(translation_rule(true));
  publish(container);

  auto outbound = packet(tcp_frame(false, kAck), false);
  Prepared prepared = prepare(*outbound);
  ASSERT_EQ(prepared.status, STATUS_SUCCESS);
  ASSERT_NE(prepared.filtering, nullptr);
  FilteringContext* filtering = prepared.filtering;
  EXPECT_EQ(filtering->translation_found, 1);
  EXPECT_EQ(filtering->original_local_valid, 1);
  // The packet's own local endpoint is kept before local is overwritten with the translated one.
  EXPECT_EQ(filtering->original_local.port, kLocalPort);
  const ULONG translated = 0xCB007105;  // 203.0.113.5
  EXPECT_EQ(std::memcmp(filtering->local.address, &translated, 4), 0);
  EXPECT_EQ(filtering->local.port, kLocalPort) << "a rule's port 0 keeps the packet's";
  EXPECT_EQ(filtering->local.protocol, 6);
  // The rule flags the source side's MAC for an outbound packet.
  EXPECT_EQ(filtering->translation.source.mac_valid, 1);
  // The context points at the record it translated to and at the endpoint it came from.
  EXPECT_EQ(filtering->translated_address, &filtering->translation.source.address);
  EXPECT_EQ(filtering->untranslated_address, &filtering->original_local);
  FilteringContext_Release(filtering);

  Ipv4Fields fields = tcp_fields();
  fields.destination = 0xCB007105;  // 203.0.113.5
  // An inbound packet to the translated address, which the same rule maps back to kLocalIp and
  // kLocalPort.
  auto inbound = packet(ipv4_frame(fields), true);
  prepared = prepare(*inbound);
  ASSERT_NE(prepared.filtering, nullptr);
  filtering = prepared.filtering;
  EXPECT_EQ(filtering->translation_found, 1);
  EXPECT_EQ(filtering->translation.destination.address_valid, 1);
  EXPECT_EQ(std::memcmp(filtering->translation.destination.address.address, &kLocalIp, 4), 0);
  EXPECT_EQ(filtering->translation.destination.address.port, kLocalPort);
  // Inbound, local keeps the packet's own destination, so no original copy is made and
  // untranslated_address points at local itself.
  EXPECT_EQ(filtering->original_local_valid, 0);
  EXPECT_EQ(filtering->untranslated_address, &filtering->local);
  FilteringContext_Release(filtering);
}

struct DirectionCase {
  const char* name;
  bool inbound;
  uint8_t flags;
  ULONG direction;
};

// An outbound SYN+ACK or RST is taken as a reply to a connection the peer opened; a plain outbound
// SYN or ACK sets no bit.
const DirectionCase kDirectionCases[] = {
    {"InboundUnknown", true, kAck, kFilterDirectionInbound},
    {"OutboundUnknown", false, kAck, 0},
    {"OutboundSynAckAnswersAnInboundConnection", false, kSyn | kAck, kFilterDirectionReply},
    {"OutboundRstAnswersAnInboundConnection", false, kRst, kFilterDirectionReply},
    {"OutboundSyn", false, kSyn, 0},
};

class DirectionTest : public PacketFilterTest, public ::testing::WithParamInterface<DirectionCase> {};

// No connection of the pair is known, so the query fails.
TEST_P(DirectionTest, FollowsThePacketAndItsTcpFlagsWhenTheQueryFails) {
  auto test_packet = packet(tcp_frame(GetParam().inbound, GetParam().flags), GetParam().inbound);
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  EXPECT_EQ(prepared.filtering->direction, GetParam().direction);
  EXPECT_EQ(lines_with("Detected direction for packet"), 1u);
  FilteringContext_Release(prepared.filtering);
}

INSTANTIATE_TEST_SUITE_P(Packets, DirectionTest, ::testing::ValuesIn(kDirectionCases),
                         [](const ::testing::TestParamInfo<DirectionCase>& param_info) { return param_info.param.name; });

TEST_F(PrepareTest, TheConnectionQueryIsAskedOncePerPairAndDirection) {
  auto first = packet(tcp_frame(true, kAck), true);
  auto second = packet(tcp_frame(true, kAck), true);
  first->mark_for_filtering();
  second->mark_for_filtering();
  FilteringContext_Release(prepare(*first).filtering);
  // The first preparation stores the query's answer and keeps the hold shown by
  // kNetPktContextComponentHeld.
  ASSERT_NE(context().flags & kNetPktContextQueryCached, 0u);
  ASSERT_NE(context().flags & kNetPktContextComponentHeld, 0u);
  // A changed cache entry shows whether the second packet asked again.
  context().query_cache.status = STATUS_SUCCESS;
  context().query_cache.direction = 1;
  // A second query would overwrite the changed entry, so the direction below shows that the cache
  // was used instead.
  Prepared prepared = prepare(*second);
  ASSERT_NE(prepared.filtering, nullptr);
  EXPECT_EQ(prepared.filtering->direction, kFilterDirectionInbound | kFilterDirectionReply)
      << "answered from the cache: a known outgoing connection";
  FilteringContext_Release(prepared.filtering);
}

}  // namespace
}  // namespace packet_filter_testing
