// The packet transforms on the pipeline's road: an outgoing packet of an association leaves
// transformed, the same bytes coming in at the peer's side are verified, screened for replays and
// unwrapped, and what fails is audited with its reason; foreign AH, trailing bytes, the
// statistics of each path, unsigned sending and transformed rejects.
//
// Both sides live in one Corbel: this host's outbound association (its address to the peer's) and
// the peer's inbound one (the same SPI and keys, the sides swapped), each with a cookie of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "corbel/options.h"
#include "netpkt/filter/packet_transform.h"
#include "netpkt/filtering.h"
#include "netpkt/packet_encryption.h"
#include "netpkt/packet_signing.h"
#include "testing/associations/associations.h"
#include "testing/associations/esp_packets.h"
#include "testing/captures/tshark.h"
#include "transform_test_support.h"

namespace packet_filter_testing {
namespace {

class HeaderSigningRoundTrip : public PacketTransformTest,
                               public ::testing::WithParamInterface<association_testing::NamedSettings> {};

// The sent frame must grow, and its IPv4 protocol byte (offset 9 past the kMac bytes of MAC
// header) must name AH. After a 20-byte IPv4 header, the AH header holds the SPI at offset 4 and
// the sequence at offset 8. The receiver must then hand back the original frame byte for byte and
// write no NDIS_Auth audit line.
TEST_P(HeaderSigningRoundTrip, TheReceiverUnwrapsWhatTheSenderSigned) {
  add_pair(GetParam().settings, GetParam().settings);
  const Bytes original = segment();
  const Bytes wire = sent(original);
  ASSERT_GT(wire.size(), original.size());
  EXPECT_EQ(wire[kMac + 9], kIpProtocolAH);
  EXPECT_EQ(be32_at(wire, kMac + 20 + 4), kPairSpi);
  EXPECT_EQ(be32_at(wire, kMac + 20 + 8), 1u) << "the first packet carries 1";
  const Processed received = process(wire, true);
  EXPECT_EQ(received.status, STATUS_SUCCESS);
  EXPECT_EQ(received.bytes, original);
  EXPECT_TRUE(audit_lines_with({"NDIS_Auth"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, HeaderSigningRoundTrip, ::testing::ValuesIn(association_testing::header_settings()),
                         [](const auto& info) { return info.param.name; });

class PayloadEncryptionRoundTrip : public PacketTransformTest,
                                   public ::testing::WithParamInterface<association_testing::NamedSettings> {};

// The same round trip through ESP, whose header starts with the SPI at offset 0 and the sequence
// at offset 4. Passing the accepted wire a second time must stop as replayed, because its sequence
// 1 is already in the receiver's window.
TEST_P(PayloadEncryptionRoundTrip, TheReceiverDecryptsWhatTheSenderEncrypted) {
  add_pair(GetParam().settings, GetParam().settings);
  const Bytes original = segment();
  const Bytes wire = sent(original);
  ASSERT_GT(wire.size(), original.size());
  EXPECT_EQ(wire[kMac + 9], kIpProtocolESP);
  EXPECT_EQ(be32_at(wire, kMac + 20), kPairSpi);
  EXPECT_EQ(be32_at(wire, kMac + 24), 1u);
  const Processed received = process(wire, true);
  EXPECT_EQ(received.status, STATUS_SUCCESS);
  EXPECT_EQ(received.bytes, original);
  EXPECT_EQ(process(wire, true).stop_code, kFilterStopReplayed) << "the same packet again";
}

INSTANTIATE_TEST_SUITE_P(Settings, PayloadEncryptionRoundTrip,
                         ::testing::ValuesIn(association_testing::payload_settings()),
                         [](const auto& info) { return info.param.name; });

// ESP as a peer builds it (OpenSSL's cipher and digests, not the driver's encryptor): verified,
// decrypted and unwrapped to the peer's datagram.
TEST_F(PacketTransformTest, APeersEspFrameIsAcceptedAndUnwrapped) {
  // Three encrypting settings; the scoped trace names each one by its cipher and payload digest,
  // so a failure shows which one broke.
  for (const TransformSettings& settings :
       {association_testing::encrypting(1, 1, 2), association_testing::encrypting(1, 1, 1),
        association_testing::encrypting(1, 0, 0)}) {
    SCOPED_TRACE(std::to_string(settings.cipher) + "/" + std::to_string(settings.payload_digest));
    // The associations are cleared on each pass, so the pair added next is the only one holding
    // kPairSpi.
    Config_Association_Clear();
    add_pair(settings, settings, kSaFlagExactLocalAddress, 17);
    // The frame is built by the test's own ESP builder as a peer would build it, with sequence 7
    // and a UDP payload whose next header is 17.
    association_testing::EspFrame spec;
    spec.outer.source = kLocalIp;
    spec.outer.destination = kRemoteIp;
    spec.spi = kPairSpi;
    spec.sequence = 7;
    spec.payload = udp(kLocalPort, kRemotePort, 37);
    spec.next_header = 17;
    const Bytes wire = association_testing::esp_frame(settings, spec);
    const Processed received = process(wire, true);
    EXPECT_EQ(received.status, STATUS_SUCCESS);
    // The result must be the MAC header, a plain 20-byte IPv4 header and the payload, with no ESP
    // wrapping left.
    ASSERT_EQ(received.bytes.size(), kMac + 20 + spec.payload.size());
    EXPECT_EQ(received.bytes[kMac + 9], 17);
    // The IPv4 total length must be rewritten to 20 plus the payload. A header with a correct
    // checksum sums to 0xFFFF in ones' complement, which the next check relies on.
    EXPECT_EQ(association_testing::get16(received.bytes, kMac + 2), 20 + spec.payload.size());
    EXPECT_EQ(association_testing::ones_complement_sum(received.bytes.data() + kMac, 20), 0xFFFFu);
    EXPECT_TRUE(std::equal(spec.payload.begin(), spec.payload.end(), received.bytes.begin() + kMac + 20));
  }
}

TEST_F(PacketTransformTest, AMarkedPacketLosesItsMarkAtTheReceiver) {
  // SCOPED_TRACE tags each failure with the marking mode that produced it.
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    Config_Association_Clear();
    TransformSettings marking;
    marking.marking = 1;
    marking.marking_mode = mode;
    // The sender's record is added first; the receiver's record below has its inbound protection
    // relaxed.
    add(record(marking, 0, kSenderCookie, true));
    // The receiver does not require its inbound packets protected: a mark without the peer's token
    // proves no level.
    add(record(marking, 1, kReceiverCookie, false).protection_mode(kSaProtectOutbound));
    const Bytes original = segment();
    const Bytes wire = sent(original);
    // The low nibble is the IHL in 32-bit words. Mode 0 gives 6, a 24-byte header with 4 option
    // bytes. Mode 1 gives 8, a 32-byte header with 12 option bytes.
    EXPECT_EQ(wire[kMac] & 0x0F, mode == 0 ? 6 : 8) << "the header grew by the option";
    // The first option byte is 0x82, which is type 130, the same type tshark reports for marked
    // frames in the capture test below.
    EXPECT_EQ(wire[kMac + 20], 0x82);
    const Processed received = process(wire, true);
    EXPECT_EQ(received.status, STATUS_SUCCESS);
    EXPECT_EQ(received.bytes, original);
  }
}

TEST_F(PacketTransformTest, TcpUdpAndIcmpRoundTrip) {
  Ipv4Fields icmp;
  icmp.source = kLocalIp;
  icmp.destination = kRemoteIp;
  icmp.protocol = kIpProtocolIcmp;
  // An ICMP echo request (type 8, code 0) with identifier 0 and sequence 1. Its checksum is
  // ~(0x0800 + 0x0001) = ~0x0801 = 0xF7FE.
  icmp.transport = Bytes{8, 0, 0xF7, 0xFE, 0, 1, 0, 0};
  const struct {
    uint8_t protocol;
    Bytes frame;
  } cases[] = {{kIpProtocolTcp, segment()}, {17, udp_frame(false, 100)}, {kIpProtocolIcmp, ethernet(ipv4(icmp), frames::kEtherTypeIpv4, false)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.protocol});
    Config_Association_Clear();
    // Each case's pair is bound to that case's protocol, so only that protocol's traffic is
    // signed.
    add_pair(kSigned, kSigned, kSaFlagExactLocalAddress, c.protocol);
    const Bytes wire = sent(c.frame);
    EXPECT_EQ(wire[kMac + 9], kIpProtocolAH);
    // The AH header's first byte is its next header, so it must name the protocol that was
    // wrapped.
    EXPECT_EQ(wire[kMac + 20], c.protocol);
    const Processed received = process(wire, true);
    EXPECT_EQ(received.status, STATUS_SUCCESS);
    EXPECT_EQ(received.bytes, c.frame);
  }
}

TEST_F(PacketTransformTest, EachPathCountsItsTrafficInItsAssociation) {
  add_pair(kSigned, kSigned);
  const Bytes wire = sent();
  ASSERT_EQ(process(wire, true).status, STATUS_SUCCESS);
  // The classification is ended before the records are held and their counters read.
  end_classify();
  Held sender;
  Held receiver;
  hold(0, kSenderCookie, &sender);
  hold(1, kReceiverCookie, &receiver);
  EXPECT_EQ(sender.record->packets_sent, 1u);
  EXPECT_EQ(sender.record->bytes_sent, wire.size());
  EXPECT_NE(sender.record->last_sent_time, 0u);
  EXPECT_EQ(sender.record->packets_received, 0u);
  // Send counters cover the whole wire frame, MAC header included. Receive and validate counters
  // cover only the IP datagram: wire.size() minus kMac.
  const size_t datagram = wire.size() - kMac;
  EXPECT_EQ(receiver.record->packets_received, 1u);
  EXPECT_EQ(receiver.record->bytes_received, datagram);
  EXPECT_EQ(receiver.record->bytes_validated, datagram);
  EXPECT_NE(receiver.record->last_received_time, 0u);
  EXPECT_EQ(receiver.record->packets_sent, 0u);
}

TEST_F(PacketTransformTest, ASecondPassIsADuplicateAndAFlippedByteAnInvalidSignature) {
  add_pair(kSigned, kSigned);
  const Bytes first = sent();
  ASSERT_EQ(process(first, true).status, STATUS_SUCCESS);
  clear_debug_lines();
  const Processed again = process(first, true);
  EXPECT_EQ(again.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(again.stop_code, kFilterStopReplayed);
  // A refused packet must come back unchanged, so the caller can still drop or pass it as it
  // stands.
  EXPECT_EQ(again.bytes, first) << "a refused packet is left as it came";
  EXPECT_EQ(lines_with("Replayed packet detected, SPI=0x0BADF00D, sequence: 1"), 1u);
  EXPECT_EQ(audited("Duplicate Packet"), 1u);

  // A fresh signed packet with its last byte's low bit flipped. The signature no longer matches,
  // so it is refused as an invalid signature rather than as a replay.
  Bytes flipped = sent();
  flipped.back() ^= 0x01;
  EXPECT_EQ(process(flipped, true).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(audited("Invalid Signature"), 1u);

  // Neither refusal keeps the next genuine packet from being accepted. The receiver's counters
  // below record one duplicate and one bad signature.
  EXPECT_EQ(process(sent(), true).status, STATUS_SUCCESS) << "the next genuine packet";
  end_classify();
  Held receiver;
  hold(1, kReceiverCookie, &receiver);
  EXPECT_EQ(receiver.record->duplicate_packets, 1u);
  EXPECT_EQ(receiver.record->invalid_signatures, 1u);
}

// A packet whose transform is not its association's: refused before the window moves.
struct MismatchCase {
  // Names the parameterised case.
  std::string name;
  // Settings used for both the sender's and the receiver's record.
  TransformSettings receiver;
  UCHAR protocol;  // what the forged packet says it carries
  // The status processing must return for the forged packet.
  NTSTATUS status;
};

class TransformMismatchTest : public PacketTransformTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(TransformMismatchTest, IsRefusedAndAuditedWithTheWindowUnchanged) {
  add_pair(GetParam().receiver, GetParam().receiver);
  Held receiver;
  hold(1, kReceiverCookie, &receiver);
  SaDriverContext* window = Config_Association_Get_Driver_Context(receiver.record);
  // Window top is set to 16 so the check after processing can tell whether the forged sequence
  // moved it.
  window->window_top = 16;

  // The receiver's SPI and a sequence near the end, over a body of 48 bytes.
  Ipv4Fields fields;
  fields.source = kLocalIp;
  fields.destination = kRemoteIp;
  fields.protocol = GetParam().protocol;
  fields.transport = Bytes(48, 0x5C);
  fields.transport[0] = 6;  // an AH header's next header
  fields.transport[1] = 4;  // and its length: 24 bytes
  // In AH the SPI sits at offset 4 and the sequence at offset 8; in ESP they sit at 0 and 4.
  // Sequence 0xFFFFFFF0 lies far past window top 16, so accepting it would visibly move the
  // window.
  put32(fields.transport, GetParam().protocol == kIpProtocolAH ? 4 : 0, kPairSpi);
  put32(fields.transport, GetParam().protocol == kIpProtocolAH ? 8 : 4, 0xFFFFFFF0);
  const Processed forged = process(ethernet(ipv4(fields)), true);
  EXPECT_EQ(forged.status, GetParam().status);
  EXPECT_EQ(window->window_top, 16u) << "the window did not move";
  // Only the refused cases write an audit line. The marking case returns STATUS_NOT_IMPLEMENTED
  // and is not checked for one.
  if (GetParam().status == STATUS_UNSUCCESSFUL) EXPECT_EQ(audited("Invalid Signature"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformMismatchTest,
    ::testing::Values(MismatchCase{"EspForASigningSpi", association_testing::signing(3, 2), kIpProtocolESP,
                                   STATUS_UNSUCCESSFUL},
                      MismatchCase{"AhForAnEncryptingSpi", association_testing::encrypting(1, 1, 2), kIpProtocolAH,
                                   STATUS_UNSUCCESSFUL},
                      MismatchCase{"AhForAMarkingAssociation", [] {
                                     TransformSettings marking;
                                     marking.marking = 1;
                                     return marking;
                                   }(),
                                   kIpProtocolAH, STATUS_NOT_IMPLEMENTED}),
    [](const auto& info) { return info.param.name; });

TEST_F(PacketTransformTest, AfterAForgedEspPacketTheSendersTrafficStillPasses) {
  add_pair(kSigned, kSigned);
  Ipv4Fields fields;
  fields.source = kLocalIp;
  fields.destination = kRemoteIp;
  fields.protocol = kIpProtocolESP;
  fields.transport = Bytes(64, 0);
  // A forged ESP packet on the signing pair's SPI, with sequence 0xFFFFFFF0. It is refused, and
  // the three genuine AH packets after it, with low sequences, must still pass.
  put32(fields.transport, 0, kPairSpi);
  put32(fields.transport, 4, 0xFFFFFFF0);
  EXPECT_EQ(process(ethernet(ipv4(fields)), true).status, STATUS_UNSUCCESSFUL);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(process(sent(), true).status, STATUS_SUCCESS) << i;
}

TEST_F(PacketTransformTest, AForeignSpiPassesAsPlainTraffic) {
  add_pair(kSigned, kSigned);
  Bytes wire = sent();
  // The SPI is overwritten with one no association holds. The packet is then passed unchanged as
  // foreign AH/ESP, logged once and never audited.
  put32(wire, kMac + 20 + 4, 0x0F0F0F0F);
  clear_debug_lines();
  const Processed processed = process(wire, true);
  EXPECT_EQ(processed.status, STATUS_SUCCESS);
  EXPECT_EQ(processed.bytes, wire) << "left as it came";
  EXPECT_EQ(lines_with("AH/ESP packet with unknown SPI=0x0F0F0F0F - PROCESSING AS FOREIGN AH/ESP"), 1u);
  EXPECT_TRUE(audit_lines_with({"NDIS_Auth"}).empty());
}

TEST_F(PacketTransformTest, TrailingBytesAreCutBeforeValidation) {
  add_pair(kSigned, kSigned);
  const Bytes original = segment();
  Bytes padded = sent(original);
  // Six bytes are appended after the datagram. The IPv4 total length does not count them, so they
  // are logged as an unexpected size (wire minus kMac against that minus 6) and cut before
  // validation.
  padded.insert(padded.end(), 6, 0xEE);
  clear_debug_lines();
  const Processed received = process(padded, true);
  EXPECT_EQ(received.status, STATUS_SUCCESS);
  EXPECT_EQ(received.bytes, original);
  EXPECT_EQ(lines_with("Unexpected packet size: " + std::to_string(padded.size() - kMac) + " (expected: " +
                       std::to_string(padded.size() - kMac - 6) + " bytes)"),
            1u);
}

TEST_F(PacketTransformTest, AnUnrecordedIdentificationLeavesUnsignedUnlessOptionZeroIsSet) {
  // The pair is added with no exact-local-address flag, and option NoSAPacketIds is set to 0. With
  // no recorded packet identification, the frame leaves unsigned and unchanged and the log names
  // its PktID.
  add_pair(kSigned, kSigned, 0);
  GetFastOptionsTablePtr()->NoSAPacketIds = 0;
  const Bytes original = segment();
  clear_debug_lines();
  EXPECT_EQ(sent(original), original);
  EXPECT_EQ(lines_with("PKTID not found: SENDING UNSIGNED (PktID:4660)"), 1u);
  // With the option set to 1, the same frame leaves signed as AH.
  GetFastOptionsTablePtr()->NoSAPacketIds = 1;
  const Bytes wire = sent(original);
  EXPECT_EQ(wire[kMac + 9], kIpProtocolAH);
}

TEST_F(PacketTransformTest, WithoutAnAssociationNothingIsTransformed) {
  FilteringContext filtering = {};
  auto test_packet = packet(segment(), false);
  filtering.packet = test_packet->get();
  filtering.processing = &context();
  // With no association, no method row is chosen and the three entry points each fail with their
  // own log line.
  EXPECT_EQ(PacketTransform_GetMethods(&filtering), nullptr);
  clear_debug_lines();
  EXPECT_EQ(TransformPacket(test_packet->get(), &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(lines_with("TransformPacket: SA required, but not present"), 1u);
  EXPECT_EQ(RestoreTransformedPacket(test_packet->get(), &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(lines_with("RestoreTransformedPacket: AH/ESP required, but no SA present"), 1u);
  ULONG stop_code = kFilterStopNone;
  EXPECT_EQ(PreprocessTransformedPacket(test_packet->get(), &filtering, &stop_code), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(lines_with("PreprocessTransformedPacket: AH/ESP required, but no SA present"), 1u);
  // Protection taken from the connection selects the marking methods even with no association.
  filtering.protection_flags = kProtectionFromConnection;
  EXPECT_EQ(PacketTransform_GetMethods(&filtering), &kPacketMarkingMethods);
}

TEST_F(PacketTransformTest, TheMethodRowFollowsTheAssociationsSettings) {
  const struct {
    TransformSettings settings;
    const PacketTransformMethods* row;
  } cases[] = {
      {association_testing::signing(3, 2), &kHeaderSigningMethods},
      {association_testing::encrypting(1, 1, 2), &kPayloadEncryptionMethods},
      {[] {
         TransformSettings both = association_testing::encrypting(1, 1, 2);
         both.marking = 1;
         return both;
       }(),
       &kPacketMarkingMethods},
  };
  // Each case gets a new cookie, so hold finds that case's record and not an earlier one.
  uint64_t cookie = 0x900;
  for (const auto& c : cases) {
    add(record(c.settings, 0, ++cookie, true));
    Held held;
    hold(0, cookie, &held);
    FilteringContext filtering = {};
    filtering.association = held.record;
    EXPECT_EQ(PacketTransform_GetMethods(&filtering), c.row) << cookie;
  }
}

TEST_F(PacketTransformTest, TheRejectOfADeniedSignedPacketLeavesSignedByTheReceiversOutboundSide) {
  add_pair(kSigned, kSigned);
  // The receiver's own outbound side of the pair shares its inbound side's cookie.
  add(record(association_testing::signing(3, 0), 0, kReceiverCookie, false));
  const Bytes syn = sent(tcp_frame(false, kSyn));
  sd87::writer::AccessRuleRecord rule;
  rule.service(u"NDIS_Sys")
      .directions({0, 1, 2, 3})
      .local(sd87_testing::ConditionBuilder::any())
      .remote(sd87_testing::ConditionBuilder::any())
      .action(2)
      .actions(sd87::writer::RuleActionsRecord().flags(kReject));
  sd87::writer::ContainerBuilder container;
  container.add(rule);
  // The published rule rejects all NDIS_Sys traffic in every direction, so the SYN is refused and
  // a reset goes out.
  publish(container);

  EXPECT_EQ(process(syn, true).status, STATUS_UNSUCCESSFUL);
  ASSERT_EQ(sends.size(), 1u);
  const Bytes& reject = sends[0].bytes;
  // The reject is the MAC header, a 20-byte IPv4 header, an AH header with a 16-byte ICV and a
  // 20-byte TCP header.
  ASSERT_EQ(reject.size(), kMac + 20 + kAHHeaderIcv16Bytes + 20);
  EXPECT_EQ(reject[kMac + 9], kIpProtocolAH);
  EXPECT_EQ(reject[kMac + 20], kIpProtocolTcp) << "the AH header's next header";
  EXPECT_EQ(be32_at(reject, kMac + 20 + 4), kPairSpi);
  EXPECT_EQ(be32_at(reject, kMac + 20 + 8), 1u);
  // Byte 13 of the TCP header holds the flags: 0x14 is RST (0x04) plus ACK (0x10).
  EXPECT_EQ(reject[kMac + 20 + kAHHeaderIcv16Bytes + 13], 0x14) << "RST and ACK";
}

// The frame with its TCP or UDP checksum filled.
Bytes with_transport_checksum(Bytes frame) {
  const uint8_t* ip = frame.data() + kMac;
  const size_t ihl = (ip[0] & 0x0Fu) * 4u;
  // The transport length is the IPv4 total length minus the header length. For example, a total of
  // 60 with IHL 5 leaves 60 - 20 = 40 bytes.
  const size_t length = (size_t{ip[2]} << 8 | ip[3]) - ihl;
  // The TCP checksum sits at offset 16; any other protocol is treated as UDP, at offset 6.
  const size_t at = ip[9] == kIpProtocolTcp ? 16 : 6;
  const USHORT checksum = TransportChecksum(ip, ip[9], frame.data() + kMac + ihl, static_cast<ULONG>(length),
                                            static_cast<ULONG>(at));
  // The value is stored byte for byte as TransportChecksum returns it, just as
  // packet_translation.cpp stores it.
  std::memcpy(frame.data() + kMac + ihl + at, &checksum, sizeof checksum);
  return frame;
}

// tshark's fields of each frame, tab-separated, one line a frame.
std::vector<std::string> tshark_fields(const std::filesystem::path& capture, const std::string& fields) {
  // Checksum checks are switched on, so a wrong inner checksum shows up. The path is single-quoted
  // for the shell, and stderr is discarded.
  const std::string command = "tshark -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE -n -r '" +
                              capture.string() + "' -T fields " + fields + " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen gives an empty list, which fails any check that expects lines.
  if (pipe == nullptr) return lines;
  char line[512];
  // Each fgets reads at most 511 characters; the trailing newline is stripped from each line.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

TEST_F(PacketTransformTest, TsharkDissectsSignedAndMarkedFramesAndTheirInnerChecksums) {
  TransformSettings marking;
  marking.marking = 1;
  const Bytes tcp_plain = with_transport_checksum(segment());
  const Bytes udp_plain = with_transport_checksum(udp_frame(false, 100));
  std::vector<Bytes> wire;
  // Each settings pass adds one TCP pair and one UDP pair, and sends one frame through each. That
  // yields four frames: signed TCP, signed UDP, marked TCP, marked UDP.
  for (const TransformSettings& settings : {kSigned, marking}) {
    Config_Association_Clear();
    add_pair(settings, settings, kSaFlagExactLocalAddress, kIpProtocolTcp);
    add_pair(settings, settings, kSaFlagExactLocalAddress, 17);
    wire.push_back(sent(tcp_plain));
    wire.push_back(sent(udp_plain));
  }
  const std::filesystem::path file = sandbox_root() / "transforms.pcap";
  captures::CaptureWriter writer(file);
  UINT64 time = 1;
  for (const Bytes& frame : wire) writer.write(time++, frame);
  writer.close();
  const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(file);
  // Without tshark, the frames are written but the test is skipped.
  if (!problems) GTEST_SKIP() << capture_builders::kNoTshark;
  EXPECT_THAT(*problems, ::testing::IsEmpty());
  // Signed frames show the shared SPI and sequence 1, since each frame is its association's first
  // send. Marked frames show option type 130 followed by 0, the end-of-options type. The transport
  // source port of the inner packet stays readable in every frame.
  EXPECT_THAT(tshark_fields(file, "-e ah.spi -e ah.sequence -e ip.opt.type -e tcp.srcport -e udp.srcport"),
              ::testing::ElementsAre("0x0badf00d\t1\t\t50000\t", "0x0badf00d\t1\t\t\t50000",
                                     "\t\t130,0\t50000\t", "\t\t130,0\t\t50000"));
}

}  // namespace
}  // namespace packet_filter_testing
