// Rejects of denied inbound packets: a TCP reset to a SYN, ICMP "communication administratively
// prohibited" otherwise, their bytes and checksums (tshark reads them too), and the packets that
// get none.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "netpkt/filter/filter_test_support.h"
#include "sd87/access_rule_writer.h"
#include "testing/captures/tshark.h"
#include "testing/sd87/net_addr.h"

namespace packet_filter_testing {
namespace {

using sd87_testing::ConditionBuilder;

// Reads a big-endian 16-bit field at byte offset `at`, the byte order of the IPv4 and TCP headers
// the rejects carry.
uint16_t read16(const Bytes& bytes, size_t at) { return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]); }
// Joins two big-endian 16-bit reads into a 32-bit value, as needed for addresses and sequence
// numbers.
uint32_t read32(const Bytes& bytes, size_t at) { return (uint32_t{read16(bytes, at)} << 16) | read16(bytes, at + 2); }

// A frame going from the remote host to this one by default, so the rule's denial of an inbound
// packet is what gets tested; the reject cases change only the protocol and transport bytes, and
// the no-reject cases change the addresses.
Bytes frame_of(uint8_t protocol, Bytes transport, uint32_t source = kRemoteIp, uint32_t destination = kLocalIp) {
  Ipv4Fields fields;
  fields.protocol = protocol;
  fields.source = source;
  fields.destination = destination;
  fields.transport = std::move(transport);
  return ethernet(ipv4(fields));
}

class RejectTest : public PacketFilterTest {
 protected:
  // Publishes one NDIS_Sys rule that matches every direction and any address on both sides, with
  // action 2 (the denying action, as level_rule's allow?1:2 shows) and a RuleActions block flagged
  // kReject, so every filtered packet is denied with a reject requested.
  void SetUp() override {
    PacketFilterTest::SetUp();
    sd87::writer::AccessRuleRecord rule;
    rule.service(u"NDIS_Sys")
        .directions({0, 1, 2, 3})
        .local(ConditionBuilder::any())
        .remote(ConditionBuilder::any())
        .action(2)
        .actions(sd87::writer::RuleActionsRecord().flags(kReject));
    sd87::writer::ContainerBuilder container;
    container.add(rule);
    publish(container);
  }

  // Filters the frame (which the rule denies) and answers what was sent.
  std::vector<SendCall> denied(const Bytes& frame, bool inbound = true) {
    // The packet must be marked for filtering, or the rule is never consulted and nothing is
    // denied.
    auto test_packet = packet(frame, inbound);
    test_packet->mark_for_filtering();
    EXPECT_EQ(filter(*test_packet), STATUS_UNSUCCESSFUL);
    // Moving out leaves `sends` in a valid but unspecified state, so the clear that follows makes
    // the next call start empty.
    std::vector<SendCall> sent = std::move(sends);
    sends.clear();
    for (const SendCall& call : sent) {
      EXPECT_EQ(call.adapter, &adapter());
      EXPECT_EQ(call.send, 1);
      EXPECT_EQ(call.related, test_packet->get());
    }
    // A send takes a reference on the adapter; it must be released by the time filtering returns,
    // even when the send fails.
    EXPECT_EQ(adapter().references, 0) << "the adapter reference went back";
    return sent;
  }

  // tshark's problems with the frames (none expected); skipped without tshark.
  void expect_tshark_clean(const std::vector<Bytes>& frames) {
    const std::filesystem::path file = sandbox_root() / "rejects.pcap";
    captures::CaptureWriter writer(file);
    // Timestamps start at 1 and rise by one per frame, so the capture's records are in order.
    UINT64 time = 1;
    for (const Bytes& frame : frames) writer.write(time++, frame);
    writer.close();
    const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(file);
    // tshark_problems gives no value when tshark is missing, and the test is skipped rather than
    // failed; checks made before this call have already run.
    if (!problems) {
      GTEST_SKIP() << capture_builders::kNoTshark;
    }
    EXPECT_THAT(*problems, ::testing::IsEmpty());
  }
};

TEST_F(RejectTest, ADeniedSynGetsAResetAcknowledgingItsSequence) {
  Ipv4Fields fields;
  // Sequence 0x7FFFFFFF makes the expected acknowledgment 0x7FFFFFFF + 1 = 0x80000000, because a
  // SYN counts as one sequence number.
  fields.transport = tcp(kRemotePort, kLocalPort, kSyn, 0x7FFFFFFF);
  fields.identification = 0x4321;
  const std::vector<SendCall> sent = denied(ethernet(ipv4(fields)));
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& reset = sent[0].bytes;
  // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP with no options and no payload: 54.
  ASSERT_EQ(reset.size(), 54u);
  EXPECT_TRUE(std::equal(kRemoteMac.begin(), kRemoteMac.end(), reset.begin())) << "back to the sender";
  EXPECT_TRUE(std::equal(kLocalMac.begin(), kLocalMac.end(), reset.begin() + 6));
  EXPECT_EQ(read16(reset, 12), 0x0800);
  EXPECT_EQ(reset[14], 0x45);
  // The IPv4 total length is 20 + 20 = 40, and the identification at offset 18 is the one copied
  // from the SYN.
  EXPECT_EQ(read16(reset, 16), 40);
  EXPECT_EQ(read16(reset, 18), 0x4321);
  EXPECT_EQ(read16(reset, 20), 0) << "no fragment bits";
  EXPECT_EQ(reset[22], 128);
  EXPECT_EQ(reset[23], 6);
  EXPECT_EQ(read32(reset, 26), kLocalIp);
  EXPECT_EQ(read32(reset, 30), kRemoteIp);
  // Summing a header that holds a correct checksum gives 0; this checks the header checksum
  // without knowing its value.
  EXPECT_EQ(internet_checksum(reset.data() + 14, 20), 0);
  EXPECT_EQ(read16(reset, 34), kLocalPort);
  EXPECT_EQ(read16(reset, 36), kRemotePort);
  EXPECT_EQ(read32(reset, 38), 0u);
  // The reset's own sequence is 0 and it acknowledges the SYN's sequence plus one.
  EXPECT_EQ(read32(reset, 42), 0x80000000u);
  // 0x50 is a data offset of five 32-bit words, which is a 20-byte header.
  EXPECT_EQ(reset[46], 0x50);
  EXPECT_EQ(reset[47], kRst | kAck);
  // TCP pseudo-header: the reset's source and destination addresses (bytes 26 to 33), a zero byte,
  // protocol 6 and TCP length 20, followed by the segment, so that a correct TCP checksum sums to
  // 0.
  Bytes pseudo = {reset[26], reset[27], reset[28], reset[29], reset[30], reset[31], reset[32], reset[33], 0, 6, 0, 20};
  pseudo.insert(pseudo.end(), reset.begin() + 34, reset.end());
  EXPECT_EQ(internet_checksum(pseudo.data(), pseudo.size()), 0);
  expect_tshark_clean({reset});
}

struct IcmpCase {
  const char* name;
  std::function<Bytes()> frame;
  // The case's expected count of transport bytes after the quoted IP header: 8 for UDP and 20 for
  // TCP, whatever their payload; for other protocols the length rounded down to even, so 7 gives 6
  // and 3 gives 2.
  size_t quoted;  // transport bytes quoted
};

const IcmpCase kIcmpCases[] = {
    {"Udp", [] { return frame_of(17, udp(kRemotePort, kLocalPort, 30)); }, 8},
    {"TcpWithoutSyn", [] { return frame_of(6, tcp(kRemotePort, kLocalPort, kAck, 5, 30)); }, 20},
    {"OddLengthRoundsDown", [] { return frame_of(47, Bytes(7, 0x11)); }, 6},
    {"ShortTransport", [] { return frame_of(47, Bytes(3, 0x11)); }, 2},
};

class IcmpRejectTest : public RejectTest, public ::testing::WithParamInterface<IcmpCase> {};

TEST_P(IcmpRejectTest, QuotesTheHeaderAndTheFirstTransportBytes) {
  const Bytes frame = GetParam().frame();
  const std::vector<SendCall> sent = denied(frame);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& message = sent[0].bytes;
  const size_t quoted = GetParam().quoted;
  // Ethernet 14, reply IPv4 header 20, ICMP header 8, quoted IP header 20, then the quoted bytes;
  // for UDP that is 14 + 20 + 8 + 20 + 8 = 70.
  ASSERT_EQ(message.size(), 14 + 20 + 8 + 20 + quoted);
  EXPECT_EQ(read16(message, 16), 28 + 20 + quoted);
  // The reply's protocol is 1 (ICMP), and its ICMP type 3 with code 13 at bytes 34 and 35 make the
  // "administratively prohibited" unreachable.
  EXPECT_EQ(message[23], 1);
  EXPECT_EQ(internet_checksum(message.data() + 14, 20), 0);
  EXPECT_EQ(message[34], 3);
  EXPECT_EQ(message[35], 13);
  // The ICMP checksum covers everything from the ICMP header to the end of the frame.
  EXPECT_EQ(internet_checksum(message.data() + 34, message.size() - 34), 0);
  // Compares from the start of the quoted header to the message's end against the original's IP
  // header onward, so exactly the header and the first `quoted` transport bytes must match.
  EXPECT_TRUE(std::equal(message.begin() + 42, message.end(), frame.begin() + 14)) << "the IP header and bytes";
  expect_tshark_clean({message});
}

INSTANTIATE_TEST_SUITE_P(Packets, IcmpRejectTest, ::testing::ValuesIn(kIcmpCases),
                         [](const ::testing::TestParamInfo<IcmpCase>& param_info) { return param_info.param.name; });

struct NoRejectCase {
  const char* name;
  std::function<Bytes()> frame;
  bool inbound;
};

// Overwrites the first six bytes, which hold the Ethernet destination, and keeps everything else
// of the frame.
Bytes to_mac(const frames::Mac& destination, Bytes frame) {
  std::copy(destination.begin(), destination.end(), frame.begin());
  return frame;
}

// Each case is still denied by the rule (denied() checks STATUS_UNSUCCESSFUL) but must cause no
// send. These are protocols 0, ICMP, ESP and AH; an outbound packet; broadcast or multicast
// destinations at the Ethernet or IP layer; and loopback, this-network or multicast sources, which
// hold even for a TCP SYN.
const NoRejectCase kNoRejectCases[] = {
    {"ProtocolZero", [] { return frame_of(0, Bytes(8, 0)); }, true},
    {"Icmp", [] { return frame_of(1, Bytes{8, 0, 0, 0, 0, 0, 0, 0}); }, true},
    {"Esp", [] { return frame_of(50, Bytes(16, 0)); }, true},
    {"Ah", [] { return frame_of(51, Bytes(16, 0)); }, true},
    {"Outbound", [] { return udp_frame(false); }, false},
    {"BroadcastMac",
     [] { return to_mac(frames::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, frame_of(17, udp(kRemotePort, kLocalPort))); },
     true},
    {"MulticastMac",
     [] { return to_mac(frames::Mac{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, frame_of(17, udp(kRemotePort, kLocalPort))); },
     true},
    {"MulticastDestination", [] { return frame_of(17, udp(kRemotePort, kLocalPort), kRemoteIp, 0xE0000001); }, true},
    {"LimitedBroadcastDestination",
     [] { return frame_of(17, udp(kRemotePort, kLocalPort), kRemoteIp, 0xFFFFFFFF); }, true},
    {"LoopbackSource", [] { return frame_of(17, udp(kRemotePort, kLocalPort), 0x7F000001); }, true},
    {"ThisNetworkSource", [] { return frame_of(17, udp(kRemotePort, kLocalPort), 0x00010203); }, true},
    {"MulticastSource", [] { return frame_of(6, tcp(kRemotePort, kLocalPort, kSyn), 0xE0000005); }, true},
};

class NoRejectTest : public RejectTest, public ::testing::WithParamInterface<NoRejectCase> {};

TEST_P(NoRejectTest, IsDroppedWithoutAnAnswer) {
  EXPECT_TRUE(denied(GetParam().frame(), GetParam().inbound).empty());
}

INSTANTIATE_TEST_SUITE_P(Packets, NoRejectTest, ::testing::ValuesIn(kNoRejectCases),
                         [](const ::testing::TestParamInfo<NoRejectCase>& param_info) { return param_info.param.name; });

TEST_F(RejectTest, AFailedSendChangesNothingButTheLog) {
  // Every later send reports this status; the reject is still attempted once and the verdict stays
  // a denial.
  send_status = STATUS_INSUFFICIENT_RESOURCES;
  clear_debug_lines();
  EXPECT_EQ(denied(udp_frame(true)).size(), 1u);
  // The failure shows only in the log, which carries the status code that was set.
  EXPECT_EQ(lines_with("SendRejectPacket failed: 0xC000009A"), 1u);
}

TEST(ReplyHeaderTest, ALengthAboveSixteenBitsIsRefused) {
  UCHAR request[20] = {0x45};
  UCHAR header[20];
  // 0x10000 is one more than the 16-bit total-length field can hold, and 0xFFFF, its largest
  // value, is accepted.
  EXPECT_EQ(BuildIPv4ReplyHeader(header, request, 0x10000, 6), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BuildIPv4ReplyHeader(header, request, 0xFFFF, 6), STATUS_SUCCESS);
}

TEST(TransportChecksumTest, AResultOfZeroIsGivenAsAllOnes) {
  // Data whose sum with the pseudo-header is 0xFFFF: its checksum 0 goes out as 0xFFFF.
  UCHAR ip[20] = {0x45};
  UCHAR data[4] = {0xFF, 0xEA, 0, 0};  // with protocol 17 and length 4 (0x0015): 0xFFFF
  const USHORT checksum = TransportChecksum(ip, 17, data, sizeof data, 2);
  // A computed checksum of 0 is sent as 0xFFFF, because a UDP checksum of 0 would mean no checksum
  // at all.
  EXPECT_EQ(checksum, 0xFFFF);
}

}  // namespace
}  // namespace packet_filter_testing
