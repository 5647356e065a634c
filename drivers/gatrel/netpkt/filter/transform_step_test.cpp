// The transform step between preparation and verdict: its four steps in order (restore, the next-hop
// MTU, translation, transform), the modified flag, and a failing step's line ending the step.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netpkt/packet_signing.h"
#include "transform_test_support.h"

namespace packet_filter_testing {
namespace {

constexpr size_t kIcmpAt = kMac + 20;
constexpr uint32_t kTranslationAddress = 0xCB007105;  // 203.0.113.5, translation_rule's address

// An ICMP "fragmentation needed" message announcing `mtu`: from the remote host to the local one when
// `inbound`, else the other way.
Bytes mtu_message(uint16_t mtu, bool inbound) {
  Bytes message = {3, 4, 0, 0, 0, 0, 0, 0};
  put16(message, 6, mtu);
  Ipv4Fields quoted;
  quoted.protocol = 17;
  quoted.transport = udp(kRemotePort, kLocalPort, 8);
  const Bytes header = ipv4(quoted);
  message.insert(message.end(), header.begin(), header.begin() + 28);
  put16(message, 2, internet_checksum(message.data(), message.size()));
  Ipv4Fields fields;
  if (!inbound) std::swap(fields.source, fields.destination);
  fields.protocol = kIpProtocolIcmp;
  fields.transport = message;
  return ethernet(ipv4(fields), frames::kEtherTypeIpv4, inbound);
}

class TransformStepTest : public PacketTransformTest {
 protected:
  // The index of the first debug line holding `part` (the count of lines when there is none).
  size_t line_of(std::string_view part) const {
    const std::vector<std::string> lines = debug_lines();
    return static_cast<size_t>(std::find_if(lines.begin(), lines.end(),
                                            [&](const std::string& line) { return line.find(part) != std::string::npos; }) -
                               lines.begin());
  }

  // The sender's association from the translated address to the remote one, signed, and the
  // adapter that has the translation's hardware address when `with_adapter`.
  void arrange_translated_sender(bool with_adapter) {
    sd87::writer::ContainerBuilder container;
    container.add(translation_rule(false));
    publish(container);
    add(record(kSigned, 0, kSenderCookie, true).local(ipv4_address(kTranslationAddress, kIpProtocolTcp, kLocalPort)));
    translation_adapter_.mac = {0, 0, 0, 0, 0, 9};
    if (with_adapter) mac_adapters.push_back(&translation_adapter_);
  }

  FakeAdapter translation_adapter_;
};

TEST_F(TransformStepTest, AnUntouchedPacketIsNotModified) {
  const Processed processed = process(tcp_frame(true, kAck, 10), true);
  EXPECT_EQ(processed.status, STATUS_SUCCESS);
  EXPECT_EQ(processed.modified, 0);
  EXPECT_EQ(processed.bytes, tcp_frame(true, kAck, 10));
}

// Restore, then the MTU: the message is read behind the removed header.
TEST_F(TransformStepTest, ASignedFragmentationNeededMessageIsRestoredThenGetsItsRoom) {
  add_pair(kSigned, kSigned, kSaFlagExactLocalAddress, kIpProtocolIcmp);
  const Bytes original = mtu_message(1500, false);
  const Bytes wire = sent(original);
  ASSERT_EQ(wire[kMac + 9], kIpProtocolAH);
  EXPECT_EQ(field16(wire, wire.size() - original.size() + kIcmpAt + 6), 1500u) << "the sender's own message stays";

  const Processed received = process(wire, true);
  EXPECT_EQ(received.status, STATUS_SUCCESS);
  EXPECT_EQ(received.modified, 1);
  ASSERT_EQ(received.bytes.size(), original.size());
  EXPECT_EQ(received.bytes[kMac + 9], kIpProtocolIcmp);
  EXPECT_EQ(field16(received.bytes, kIcmpAt + 6), 1438u);
  EXPECT_EQ(internet_checksum(received.bytes.data() + kIcmpAt, received.bytes.size() - kIcmpAt), 0u);
  Bytes expected = original;
  put16(expected, kIcmpAt + 6, 1438);
  put16(expected, kIcmpAt + 2, field16(received.bytes, kIcmpAt + 2));
  EXPECT_EQ(received.bytes, expected);
}

TEST_F(TransformStepTest, APlainFragmentationNeededMessageIsModifiedOnlyWhenTheMtuChanges) {
  for (const uint16_t mtu : {uint16_t{1500}, uint16_t{60}}) {
    SCOPED_TRACE(mtu);
    clear_debug_lines();
    const Processed processed = process(mtu_message(mtu, true), true);
    EXPECT_EQ(processed.status, STATUS_SUCCESS);
    EXPECT_EQ(field16(processed.bytes, kIcmpAt + 6), mtu == 1500 ? 1438u : 60u);
    EXPECT_EQ(internet_checksum(processed.bytes.data() + kIcmpAt, processed.bytes.size() - kIcmpAt), 0u);
    EXPECT_EQ(lines_with("MTU of next hop is already too small (60) to decrease"), mtu == 60 ? 1u : 0u);
    EXPECT_EQ(processed.modified, 1) << "the step ran";
  }
}

// Translation, then the transform: the signature covers the translated header.
TEST_F(TransformStepTest, AnOutgoingPacketIsTranslatedThenSigned) {
  arrange_translated_sender(true);
  clear_debug_lines();
  const Processed processed = process(segment(), false);
  EXPECT_EQ(processed.status, STATUS_SUCCESS);
  EXPECT_EQ(processed.modified, 1);
  EXPECT_EQ(processed.bytes[kMac + 9], kIpProtocolAH);
  EXPECT_EQ(field32(processed.bytes, kMac + 12), kTranslationAddress);
  EXPECT_EQ(processed.bytes[11], 9) << "the source hardware address";
  const size_t translated = line_of("Translating packet source IP address");
  const size_t signed_at = line_of("Digest Sent");
  EXPECT_LT(translated, signed_at);
  EXPECT_LT(signed_at, debug_lines().size());
  EXPECT_EQ(translation_adapter_.references, 0) << "the adapter given back";
}

TEST_F(TransformStepTest, AFailedTranslationEndsTheStepBeforeTheTransform) {
  arrange_translated_sender(false);
  clear_debug_lines();
  const Processed processed = process(segment(), false);
  EXPECT_EQ(processed.status, STATUS_NOT_FOUND);
  EXPECT_EQ(lines_with("GetFilterByMAC failed: 0xC0000225"), 1u);
  EXPECT_EQ(lines_with("TranslatePacketAddressAndAdapter failed: 0xC0000225"), 1u);
  EXPECT_EQ(lines_with("Digest Sent"), 0u);
  EXPECT_EQ(processed.bytes[kMac + 9], kIpProtocolTcp) << "left unsigned";
}

}  // namespace
}  // namespace packet_filter_testing
