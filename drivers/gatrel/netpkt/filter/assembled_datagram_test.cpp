// Reassembled datagrams through the per-frame processing with the packet filter: the fragments are
// held until their datagram is complete, the datagram is filtered as one packet, and what becomes of
// it reaches every fragment. IPv4: denied, allowed, an inbound datagram of an association
// (verified, restored, the plaintext written back into the fragments), an outbound one that its
// association signs (sent whole, its fragments dropped), translated ones (each fragment rewritten;
// one failure drops them all). IPv6: filtered whole, never sent whole. The fragments of a datagram
// never assembled (incomplete, or too long) pass unfiltered.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "defragmentators_fixture.h"
#include "fragment_sets/fragment_sets.h"
#include "netpkt/defrag/defragmentation.h"
#include "netpkt/packet_signing.h"
#include "testing/captures/tshark.h"
#include "transform_test_support.h"

namespace packet_filter_testing {
namespace {

namespace fs = fragment_sets;

// An IP protocol no dissector knows: tshark shows the datagram's payload as data.
constexpr uint8_t kOpaqueProtocol = 253;
constexpr uint32_t kTranslatedAddress = 0xCB007105;  // translation_rule's 203.0.113.5
constexpr size_t kDataPerFragment = 512;

// A datagram from the local host to the remote one (inbound: the other way) of `protocol` with
// `payload` bytes counting up.
Bytes datagram_of(bool inbound, uint8_t protocol, size_t payload, uint32_t local = kLocalIp) {
  Ipv4Fields fields;
  fields.source = inbound ? kRemoteIp : local;
  fields.destination = inbound ? local : kRemoteIp;
  fields.protocol = protocol;
  fields.identification = 0x4321;
  if (protocol == kIpProtocolTcp) {
    fields.transport = inbound ? tcp(kRemotePort, kLocalPort, kAck, 1000, payload)
                               : tcp(kLocalPort, kRemotePort, kAck, 1000, payload);
  } else {
    for (size_t i = 0; i < payload; ++i) fields.transport.push_back(static_cast<uint8_t>(i * 7 + 1));
  }
  return ipv4(fields);
}

Bytes without_mac(const Bytes& frame) { return Bytes(frame.begin() + kMac, frame.end()); }

std::string hex(const uint8_t* bytes, size_t length) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

class AssembledDatagramTest : public WithDefragmentators<PacketTransformTest> {
 protected:
  void TearDown() override {
    fragments_.clear();
    WithDefragmentators::TearDown();
  }

  // The outbound translation (translation_rule) and the adapter that has its hardware address.
  void publish_outbound_translation() {
    sd87::writer::ContainerBuilder container;
    container.add(translation_rule(false));
    publish(container);
    translation_adapter_.mac = {0, 0, 0, 0, 0, 9};
    mac_adapters.push_back(&translation_adapter_);
  }

  // Each fragment (a bare IP packet) in an Ethernet frame of its direction through the per-frame
  // processing, as a frame's record hands it over; the last one completes the datagram. Marked: the
  // fast check sent the fragments to filtering; else the filter's own fast match decides.
  void feed(const fs::FragmentSet& set, bool inbound, bool ipv6 = false, bool marked = true) {
    offer(set, inbound, ipv6, marked);
    expect_released();
  }
  // The fragments through the per-frame processing, each answered with `last_status` when it is the
  // last one and with success otherwise; those of an incomplete datagram stay held.
  void offer(const fs::FragmentSet& set, bool inbound, bool ipv6 = false, bool marked = true,
             NTSTATUS last_status = STATUS_SUCCESS) {
    fragments_.clear();
    for (size_t i = 0; i < set.size(); ++i) {
      fragments_.push_back(packet(ethernet(set[i], ipv6 ? frames::kEtherTypeIpv6 : frames::kEtherTypeIpv4, inbound), inbound));
      if (marked) fragments_.back()->mark_for_filtering();
      ExternalPacket* fragment = fragments_.back()->get();
      fragment->ops->AddRef(fragment);
      EXPECT_EQ(NetPkt_ProcessPacket(fragment, &defragmentators_, &context()),
                i + 1 == set.size() ? last_status : STATUS_SUCCESS)
          << i;
      fragment->ops->Release(fragment, 0, 0, 0);
    }
  }
  void expect_released() const {
    for (size_t i = 0; i < fragments_.size(); ++i) EXPECT_EQ(fragments_[i]->get()->use_count, 0) << "released " << i;
  }

  // How many fragments were dropped.
  size_t dropped() const {
    return static_cast<size_t>(std::count_if(fragments_.begin(), fragments_.end(),
                                             [](const auto& fragment) { return fragment->get()->dropped != 0; }));
  }
  Bytes frame_of(size_t i) const { return payload_of(fragments_[i]->get()); }

  // The IPv4 datagram the fragments that pass carry now, put together by their offsets (its header
  // the first fragment's, with the whole length).
  Bytes carried_datagram() const {
    std::map<size_t, Bytes> pieces;
    Bytes header;
    for (size_t i = 0; i < fragments_.size(); ++i) {
      if (fragments_[i]->get()->dropped != 0) continue;
      const Bytes ip = without_mac(frame_of(i));
      const size_t header_length = (ip[0] & 0x0Fu) * 4u;
      const size_t offset = (field16(ip, 6) & 0x1FFFu) * 8u;
      if (offset == 0) header.assign(ip.begin(), ip.begin() + static_cast<ptrdiff_t>(header_length));
      pieces[offset].assign(ip.begin() + static_cast<ptrdiff_t>(header_length),
                            ip.begin() + static_cast<ptrdiff_t>(field16(ip, 2)));
    }
    Bytes datagram = header;
    for (const auto& [offset, data] : pieces) {
      EXPECT_EQ(datagram.size() - header.size(), offset) << "no hole, no overlap";
      datagram.insert(datagram.end(), data.begin(), data.end());
    }
    if (!header.empty()) put16(datagram, 2, static_cast<uint16_t>(datagram.size()));
    return datagram;
  }

  // The frames that pass, as one capture.
  std::filesystem::path capture_of_passing(const std::string& name) const {
    const std::filesystem::path file = sandbox_root() / name;
    captures::CaptureWriter writer(file);
    UINT64 time = 1;
    for (size_t i = 0; i < fragments_.size(); ++i) {
      if (fragments_[i]->get()->dropped == 0) writer.write(time++, frame_of(i));
    }
    writer.close();
    return file;
  }

  std::vector<std::unique_ptr<TestPacket>> fragments_;
  FakeAdapter translation_adapter_;
};

// The remote address is denied.
sd87::writer::ContainerBuilder deny_remote() {
  sd87::writer::ContainerBuilder container;
  sd87::writer::AccessRuleRecord rule;
  rule.service(u"NDIS_Sys")
      .directions({0, 1, 2, 3})
      .local(sd87_testing::ConditionBuilder::any())
      .remote(sd87_testing::ConditionBuilder::exact("198.51.100.7"))
      .action(2);
  container.add(rule);
  return container;
}

// The fragments' fast check sends them to filtering (the fragments carry no ports), and the
// datagram takes the first fragment's answer: with nothing to deny it, every fragment passes.
TEST_F(AssembledDatagramTest, ADeniedDatagramDropsEveryFragmentAndAnAllowedOneLetsThemAllPass) {
  const Bytes datagram = datagram_of(true, 17, 1500);
  feed(fs::shuffled(fs::ipv4_fragments(datagram, kDataPerFragment), 5), true, false, false);
  EXPECT_EQ(dropped(), 0u);
  EXPECT_EQ(lines_with("Assembled full IP packet (payload size: 1500)"), 1u);
  EXPECT_EQ(without_mac(frame_of(0)), fs::shuffled(fs::ipv4_fragments(datagram, kDataPerFragment), 5)[0]) << "as it came";

  publish(deny_remote());
  feed(fs::shuffled(fs::ipv4_fragments(datagram, kDataPerFragment), 5), true);
  EXPECT_EQ(dropped(), fragments_.size());
  EXPECT_TRUE(sends.empty());
}

// A known limit: fragments are judged only as their assembled datagram, so the fragments of a
// datagram not complete 2 s after its first fragment pass unfiltered, as do those of one too long
// to assemble (all but the one that would complete it), though the policy denies the datagram.
TEST_F(AssembledDatagramTest, FragmentsOfADatagramNeverAssembledPassUnfiltered) {
  publish(deny_remote());
  struct Case {
    const char* name;
    size_t data;      // the datagram's data bytes
    bool last_comes;  // its last fragment is sent
    size_t dropped;   // ~0: every fragment
  };
  const Case cases[] = {
      {"without its last fragment", 20000, false, 0},
      {"one byte over 65535", 65535 - 20 + 1, true, 1},
      {"of 65535 bytes, assembled and denied", 65535 - 20, true, ~size_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::FragmentSet set = fs::ipv4_fragments(fs::ipv4_datagram({}, c.data), 8192);
    if (!c.last_comes) set.pop_back();
    offer(set, true, false, true,
          c.data > 65535 - 20 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    if (!c.last_comes) {
      advance(platform::milliseconds(1900));
      EXPECT_EQ(dropped(), 0u);
      EXPECT_NE(fragments_[0]->get()->use_count, 0) << "held";
      advance(platform::milliseconds(1200));  // a check after the 2 s
    }
    expect_released();
    EXPECT_EQ(dropped(), c.dropped == ~size_t{0} ? fragments_.size() : c.dropped);
  }
}

// The peer signed a datagram larger than the path's MTU and the network cut it: the receiver
// verifies the whole, removes the transform and writes the plaintext back into the fragments.
TEST_F(AssembledDatagramTest, AnInboundDatagramOfAnAssociationIsVerifiedRestoredAndWrittenBack) {
  add_pair(kSigned, kSigned, kSaFlagExactLocalAddress, kOpaqueProtocol);
  const Bytes plaintext = datagram_of(false, kOpaqueProtocol, 3000);
  const Bytes wire = without_mac(sent(ethernet(plaintext, frames::kEtherTypeIpv4, false)));
  ASSERT_EQ(wire[9], kIpProtocolAH);

  feed(fs::shuffled(fs::ipv4_fragments(wire, kDataPerFragment), 7), true);
  EXPECT_EQ(lines_with("AH: Packet auth checked"), 1u) << "the datagram, once";
  EXPECT_TRUE(sends.empty());
  const Bytes carried = carried_datagram();
  ASSERT_EQ(carried.size(), plaintext.size());
  EXPECT_TRUE(std::equal(plaintext.begin() + 20, plaintext.end(), carried.begin() + 20)) << "the plaintext's data";
  EXPECT_EQ(carried[9], kOpaqueProtocol);
  EXPECT_EQ(field16(carried, 2), plaintext.size());

  const std::filesystem::path capture = capture_of_passing("restored.pcap");
  const std::optional<std::vector<std::string>> reassembled = capture_builders::tshark_data_after_reassembly(capture);
  if (!reassembled) GTEST_SKIP() << capture_builders::kNoTshark;
  ASSERT_EQ(reassembled->size(), 1u);
  EXPECT_EQ(reassembled->front(), hex(plaintext.data() + 20, plaintext.size() - 20));
  const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(capture);
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
}

TEST_F(AssembledDatagramTest, AForgedInboundDatagramDropsEveryFragment) {
  add_pair(kSigned, kSigned, kSaFlagExactLocalAddress, kOpaqueProtocol);
  Bytes wire = without_mac(sent(ethernet(datagram_of(false, kOpaqueProtocol, 3000), frames::kEtherTypeIpv4, false)));
  wire[wire.size() - 1] ^= 0x5A;
  feed(fs::ipv4_fragments(wire, kDataPerFragment), true);
  EXPECT_EQ(dropped(), fragments_.size());
}

struct OutboundCase {
  const char* name;
  NTSTATUS send_status;
};

class OutboundDatagramTest : public AssembledDatagramTest, public ::testing::WithParamInterface<OutboundCase> {};

// The local host's datagram to the peer, cut by its stack: signed whole, it leaves whole through the
// adapter that owns the defragmentator, and the fragments never leave, whatever the send answered.
TEST_P(OutboundDatagramTest, ASignedDatagramLeavesWholeInPlaceOfItsFragments) {
  add_pair(kSigned, kSigned, kSaFlagExactLocalAddress, kOpaqueProtocol);
  send_status = GetParam().send_status;
  const Bytes plaintext = datagram_of(false, kOpaqueProtocol, 3000);
  const fs::FragmentSet set = fs::shuffled(fs::ipv4_fragments(plaintext, kDataPerFragment), 3);
  feed(set, false);

  EXPECT_EQ(dropped(), fragments_.size());
  ASSERT_EQ(sends.size(), 1u);
  const SendCall& call = sends[0];
  EXPECT_EQ(call.adapter, &adapter());
  EXPECT_EQ(call.send, 1);
  EXPECT_EQ(call.flags, 9u);
  EXPECT_EQ(call.related, fragments_[0]->get()) << "the first fragment to arrive";
  EXPECT_EQ(lines_with("ExternalAdaptSendPacketEx failed: 0xC0000001"), NT_SUCCESS(send_status) ? 0u : 1u);
  ASSERT_GT(call.bytes.size(), kMac + 20);
  EXPECT_EQ(call.bytes[kMac + 9], kIpProtocolAH);
  EXPECT_EQ(field16(call.bytes, kMac + 6) & 0x3FFFu, 0u) << "one datagram";

  // The peer's pipeline accepts it and unwraps the plaintext.
  const Processed received = process(call.bytes, true);
  EXPECT_EQ(received.status, STATUS_SUCCESS);
  EXPECT_EQ(without_mac(received.bytes), plaintext);
}

INSTANTIATE_TEST_SUITE_P(Sends, OutboundDatagramTest,
                         ::testing::Values(OutboundCase{"Sent", STATUS_SUCCESS}, OutboundCase{"Refused", STATUS_UNSUCCESSFUL}),
                         [](const ::testing::TestParamInfo<OutboundCase>& param_info) { return param_info.param.name; });

// Inbound to the translated address: every fragment comes out addressed to the local host, its
// header checksum valid, and the segment's checksum follows in the fragment that carries it.
TEST_F(AssembledDatagramTest, AnInboundTranslatedDatagramIsWrittenBackIntoEveryFragment) {
  sd87::writer::ContainerBuilder container;
  container.add(translation_rule(true));
  publish(container);
  const Bytes datagram = datagram_of(true, kIpProtocolTcp, 2000, kTranslatedAddress);
  feed(fs::ipv4_fragments(datagram, kDataPerFragment), true);
  EXPECT_EQ(dropped(), 0u);
  for (size_t i = 0; i < fragments_.size(); ++i) {
    const Bytes ip = without_mac(frame_of(i));
    EXPECT_EQ(field32(ip, 16), kLocalIp) << i;
    EXPECT_EQ(internet_checksum(ip.data(), 20), 0u) << i;
  }
  const Bytes carried = carried_datagram();
  ASSERT_EQ(carried.size(), datagram.size());
  EXPECT_EQ(field32(carried, 16), kLocalIp);
  EXPECT_NE(field16(carried, 20 + 16), field16(datagram, 20 + 16)) << "the segment's checksum followed";
}

// Outbound from the local host: the datagram's source is translated and it leaves whole; each
// fragment got the translation's hardware address and adapter before it was dropped.
TEST_F(AssembledDatagramTest, AnOutboundTranslatedDatagramRewritesEveryFragmentAndLeavesWhole) {
  publish_outbound_translation();
  feed(fs::ipv4_fragments(datagram_of(false, kIpProtocolTcp, 2000), kDataPerFragment), false);

  EXPECT_EQ(dropped(), fragments_.size());
  for (size_t i = 0; i < fragments_.size(); ++i) EXPECT_EQ(frame_of(i)[11], 9) << i;
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(field32(sends[0].bytes, kMac + 12), kTranslatedAddress);
  EXPECT_EQ(sends[0].adapter, &adapter());
  fragments_.clear();
  EXPECT_EQ(translation_adapter_.references, 0) << "every look-up's reference given back";
}

TEST_F(AssembledDatagramTest, OneFragmentsFailedTranslationDropsThemAll) {
  publish_outbound_translation();
  mac_lookups_left = 2;  // the datagram's and the first fragment's
  feed(fs::ipv4_fragments(datagram_of(false, kIpProtocolTcp, 2000), kDataPerFragment), false);

  EXPECT_EQ(dropped(), fragments_.size());
  EXPECT_EQ(lines_with("TranslatePacketAddressAndAdapter(Fragment) failed: 0xC0000225"), 1u);
  EXPECT_TRUE(sends.empty());
  EXPECT_EQ(frame_of(2)[11], kLocalMac[5]) << "no later fragment translated";
  fragments_.clear();
  EXPECT_EQ(translation_adapter_.references, 0);
}

// An outbound IPv6 datagram is filtered whole under the same rules that translate and transform
// IPv4 (no stage changes IPv6): its fragments pass as they came, and it never leaves whole.
TEST_F(AssembledDatagramTest, AnIpv6DatagramIsFilteredWholeAndNeverSentWhole) {
  sd87::writer::ContainerBuilder container;
  container.add(translation_rule(false));
  publish(container);
  add_pair(kSigned, kSigned, kSaFlagExactLocalAddress, 17);
  fs::Datagram facts;
  std::swap(facts.ipv6_source, facts.ipv6_destination);
  const fs::FragmentSet set = fs::ipv6_fragments(fs::ipv6_datagram(facts, 1500), kDataPerFragment, 77);
  clear_debug_lines();
  feed(set, false, true);
  EXPECT_EQ(lines_with("Assembled full IPv6 packet (payload size: 1500)"), 1u);
  EXPECT_EQ(lines_with("Translating packet"), 0u);
  EXPECT_EQ(dropped(), 0u);
  EXPECT_TRUE(sends.empty());
  for (size_t i = 0; i < set.size(); ++i) EXPECT_EQ(without_mac(frame_of(i)), set[i]) << i;
}

}  // namespace
}  // namespace packet_filter_testing
