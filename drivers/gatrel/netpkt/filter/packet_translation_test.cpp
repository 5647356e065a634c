// The translation of prepared (and then linearised) packets: addresses, ports and MAC addresses
// rewritten from the TranslationTarget, the checksums recomputed (checked here and by tshark), the
// log lines, and what is left alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "expr_test_support.h"
#include "netpkt/filter/packet_translation.h"
#include "packet_filter_internal.h"
#include "testing/captures/tshark.h"
#include "testing/captures/tshark_fields.h"

namespace packet_filter_testing {
namespace {

// Checks how a prepared IPv4 packet is rewritten from a TranslationTarget. Addresses, TCP and UDP
// ports and MAC addresses change only where a record is flagged and the value differs. The IP and
// transport checksums must stay valid, a log line must name each change, and ICMP bytes or a
// record of another family must be left alone. The fixture's translate prepares a frame whose
// buffers break inside the transport header, linearises it, puts the target into the context, runs
// TranslateIPPacketAddress (and optionally TranslateMacAddresses) and copies the frame out. Every
// result is kept so that tshark can check them all in one capture.
FilterTranslationRecord address_record(uint32_t address, uint16_t port, USHORT family = kNetAddrFamilyIPv4) {
  FilterTranslationRecord record = {};
  record.address_valid = 1;
  // The middle argument of ipv4_address is the protocol, left 0: a record here only gives an
  // address and a port.
  record.address = ipv4_address(address, 0, port);
  // Set after ipv4_address so that a case can name another family (IPv6, or 0) and show that such
  // a record is not applied.
  record.address.family = family;
  return record;
}

// The one's-complement sum of the words (network order) with the pseudo-header: 0xFFFF when the
// stored checksum is right.
uint16_t transport_sum(const Bytes& frame, size_t ip) {
  // The IHL counts 32-bit words, so 0x45 gives a 20-byte header.
  const size_t header = (frame[ip] & 0x0F) * 4u;
  // Total length minus the header, so Ethernet padding behind the datagram is not summed: a
  // 20-byte header with a total length of 51 gives 31.
  const size_t length = ((frame[ip + 2] << 8) | frame[ip + 3]) - header;
  uint32_t sum = 0;
  // Source and destination addresses (header bytes 12 to 19) as four big-endian words, then the
  // protocol and the transport length. This pseudo-header is passed as the starting sum, so one
  // call folds it in with the segment and its stored checksum.
  for (size_t i = 0; i < 8; i += 2) sum += (uint32_t{frame[ip + 12 + i]} << 8) | frame[ip + 13 + i];
  sum += frame[ip + 9];
  sum += static_cast<uint32_t>(length);
  return static_cast<uint16_t>(~internet_checksum(frame.data() + ip + header, length, sum));
}

// Sums the whole header with its stored checksum, so a correct header also gives 0xFFFF;
// transport_sum and header_sum check results without the code under test.
uint16_t header_sum(const Bytes& frame, size_t ip) {
  return static_cast<uint16_t>(~internet_checksum(frame.data() + ip, (frame[ip] & 0x0F) * 4u));
}

constexpr uint32_t kTranslatedIp = 0x0A010203;  // 10.1.2.3
// The IPv4 header sits behind the 14-byte Ethernet header: kIp + 12 and kIp + 16 are the source
// and destination addresses, and kIp + 20 is the first transport byte.
constexpr size_t kIp = 14;

class PacketTranslationTest : public PacketFilterTest {
 protected:
  // Prepares the frame, linearises it as the translation step does, fills the records and
  // translates; the frame as it is afterwards.
  Bytes translate(const Bytes& frame, bool inbound, const TranslationTarget& target, bool with_mac = false) {
    // The list gives the offsets where the packet's buffers break, 38 and 44, both inside the
    // transport header. The linearising below is therefore what lets the headers be written in one
    // piece.
    auto test_packet = packet(frame, inbound, {38, 44});
    test_packet->mark_for_filtering();
    Prepared prepared = prepare(*test_packet);
    EXPECT_EQ(prepared.status, STATUS_SUCCESS);
    // A failed preparation returns an empty frame, which the callers' size assertion then reports.
    if (prepared.filtering == nullptr) return {};
    EXPECT_EQ(ExternalPacketSetNewPayloadSize(test_packet->get(), 0, nullptr), STATUS_SUCCESS);
    // Set by hand as preparation would after a rule matched; no rule is published in these tests.
    prepared.filtering->translation = target;
    prepared.filtering->translation_found = 1;
    // Taken from the packet after linearising, as the step suite below also expects of the
    // context's ipv4_header.
    PUCHAR ip = ExternalPacketGetIPv4Header(test_packet->get());
    EXPECT_NE(ip, nullptr);
    if (ip != nullptr) {
      // Run only when the header was found; a null pointer is reported by the EXPECT above rather
      // than dereferenced.
      EXPECT_EQ(TranslateIPPacketAddress(ip, prepared.filtering), STATUS_SUCCESS);
    }
    // MAC rewriting is a separate call, made only on request, and its result is kept in
    // mac_changed.
    if (with_mac) mac_changed = TranslateMacAddresses(ExternalPacketGetMacHeader(test_packet->get()), &target);
    // Copied out before the context is released; the tests then assert that the size equals the
    // original frame's.
    Bytes after(ExternalPacketGetPayloadSize(test_packet->get()));
    EXPECT_EQ(ExternalPacketCopyPayload(test_packet->get(), 0, after.size(), after.data()), STATUS_SUCCESS);
    FilteringContext_Release(prepared.filtering);
    // Kept so that expect_tshark_clean checks every frame this test translated.
    translated.push_back(after);
    return after;
  }

  // tshark's problems with every frame translated (none expected); skipped without tshark.
  void expect_tshark_clean() {
    const std::filesystem::path file = sandbox_root() / "translated.pcap";
    capture_builders::write_frames(file, translated);
    const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(file);
    // No value means tshark is not available. Since the helper is called last, the skip comes
    // after the test's other checks have run.
    if (!problems) GTEST_SKIP() << capture_builders::kNoTshark;
    EXPECT_THAT(*problems, ::testing::IsEmpty());
  }

  // Every frame translate returned in this test, in order, for the capture file.
  std::vector<Bytes> translated;
  // Whether the last TranslateMacAddresses call reported a change.
  BOOLEAN mac_changed = FALSE;
};

// Builds a TCP segment with options, a payload of the given size and correct checksums. An
// outbound frame swaps addresses and ports, so the local side is the source when outbound and the
// destination when inbound.
Bytes tcp_checksummed_frame(bool inbound, size_t payload) {
  Ipv4Fields fields;
  if (!inbound) std::swap(fields.source, fields.destination);
  const uint16_t source_port = inbound ? kRemotePort : kLocalPort;
  const uint16_t destination_port = inbound ? kLocalPort : kRemotePort;
  fields.transport = tcp_with_options(source_port, destination_port, kAck, fields.source, fields.destination, payload);
  return ethernet(ipv4(fields), frames::kEtherTypeIpv4, inbound);
}

TEST_F(PacketTranslationTest, ADestinationAddressAloneRewritesTheAddressAndBothChecksums) {
  const Bytes before = tcp_checksummed_frame(true, 11);
  TranslationTarget target = {};
  // The port equals the packet's destination port, so only the address changes and no port line is
  // written.
  target.destination = address_record(kTranslatedIp, kLocalPort);
  const Bytes after = translate(before, true, target);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(field32(after, kIp + 16), kTranslatedIp);
  EXPECT_EQ(field32(after, kIp + 12), kRemoteIp);
  EXPECT_EQ(field16(after, kIp + 20), kRemotePort);
  EXPECT_EQ(field16(after, kIp + 22), kLocalPort);
  EXPECT_EQ(header_sum(after, kIp), 0xFFFF);
  EXPECT_EQ(transport_sum(after, kIp), 0xFFFF);
  // The TCP checksum field (transport byte 16) must differ from before, because an address in its
  // pseudo-header changed.
  EXPECT_NE(field16(after, kIp + 20 + 16), field16(before, kIp + 20 + 16));
  EXPECT_EQ(lines_with("Translating packet destination IP address from 192.0.2.10 to 10.1.2.3"), 1u);
  EXPECT_EQ(lines_with("port from"), 0u);
  expect_tshark_clean();
}

// Ports: rewritten when flagged, nonzero and different; otherwise left without a line.
struct TranslationPortCase {
  const char* name;
  uint8_t protocol;
  uint16_t destination_port;  // of the destination side's record
  uint16_t source_port;       // of the source side's record
  const char* line;           // expected, or null for none
};
// In the expected lines, 50000 and 443 are the packet's kLocalPort and kRemotePort. A record port
// of 0, or one equal to the packet's, leaves the port as it was.
const TranslationPortCase kTranslationPortCases[] = {
    {"TcpDestinationPort", 6, 8080, 0, "Translating packet destination TCP port from 50000 to 8080"},
    {"TcpSourcePort", 6, 0, 4443, "Translating packet source TCP port from 443 to 4443"},
    {"UdpDestinationPort", 17, 40001, 0, "Translating packet destination UDP port from 50000 to 40001"},
    {"UdpSourcePort", 17, 0, 40002, "Translating packet source UDP port from 443 to 40002"},
    {"SamePortsKept", 6, kLocalPort, kRemotePort, nullptr},
    {"ZeroPortsKept", 17, 0, 0, nullptr},
};

class TranslationPortTest : public PacketTranslationTest,
                            public ::testing::WithParamInterface<TranslationPortCase> {};

TEST_P(TranslationPortTest, PortsFollowTheirRecords) {
  const TranslationPortCase& port_case = GetParam();
  Ipv4Fields fields;
  fields.protocol = port_case.protocol;
  // TCP with a 5-byte payload or UDP with a 9-byte one, both from the remote to the local port.
  fields.transport = port_case.protocol == 6
                         ? tcp_with_options(kRemotePort, kLocalPort, kAck, kRemoteIp, kLocalIp, 5)
                         : udp(kRemotePort, kLocalPort, 9);
  const Bytes before = ethernet(ipv4(fields));
  TranslationTarget target = {};
  // Both sides flagged with the packet's own addresses: only the ports can change.
  target.destination = address_record(kLocalIp, port_case.destination_port);
  target.source = address_record(kRemoteIp, port_case.source_port);
  const Bytes after = translate(before, true, target);
  ASSERT_EQ(after.size(), before.size());
  // A record port of 0 keeps the packet's, so ZeroPortsKept expects kLocalPort and kRemotePort
  // unchanged.
  const uint16_t destination = port_case.destination_port != 0 ? port_case.destination_port : kLocalPort;
  const uint16_t source = port_case.source_port != 0 ? port_case.source_port : kRemotePort;
  EXPECT_EQ(field16(after, kIp + 20), source);
  EXPECT_EQ(field16(after, kIp + 22), destination);
  EXPECT_EQ(field32(after, kIp + 12), kRemoteIp);
  EXPECT_EQ(field32(after, kIp + 16), kLocalIp);
  EXPECT_EQ(header_sum(after, kIp), 0xFFFF);
  EXPECT_EQ(transport_sum(after, kIp), 0xFFFF) << "the addresses were written, so the checksum was too";
  // Exactly one port line when the case names one, and none otherwise, for either protocol.
  EXPECT_EQ(lines_with("port from"), port_case.line != nullptr ? 1u : 0u);
  if (port_case.line != nullptr) {
    EXPECT_EQ(lines_with(port_case.line), 1u);
  }
  expect_tshark_clean();
}

// Each case's name becomes its test name, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Ports, TranslationPortTest, ::testing::ValuesIn(kTranslationPortCases),
                         [](const ::testing::TestParamInfo<TranslationPortCase>& param_info) {
                           return param_info.param.name;
                         });

TEST_F(PacketTranslationTest, AnIcmpPacketGetsOnlyItsAddressesAndHeaderChecksum) {
  Ipv4Fields fields;
  fields.protocol = 1;
  fields.transport = icmp_echo(6);
  const Bytes before = ethernet(ipv4(fields));
  TranslationTarget target = {};
  // The ports in both records are ignored for ICMP: no port line is expected.
  target.destination = address_record(kTranslatedIp, 8080);
  target.source = address_record(0x0A090807, 53);
  const Bytes after = translate(before, true, target);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(field32(after, kIp + 16), kTranslatedIp);
  EXPECT_EQ(field32(after, kIp + 12), 0x0A090807u);
  EXPECT_EQ(header_sum(after, kIp), 0xFFFF);
  // Everything behind the 20-byte IP header stays, so the ICMP checksum, which has no
  // pseudo-header, is still right.
  EXPECT_TRUE(std::equal(before.begin() + kIp + 20, before.end(), after.begin() + kIp + 20)) << "the ICMP bytes kept";
  EXPECT_EQ(lines_with("Translating packet source IP address from 198.51.100.7 to 10.9.8.7"), 1u);
  EXPECT_EQ(lines_with("port from"), 0u);
  expect_tshark_clean();
}

TEST_F(PacketTranslationTest, ARecordOfAnotherFamilyChangesNothing) {
  const Bytes before = tcp_checksummed_frame(true, 3);
  TranslationTarget target = {};
  // IPv6 for the destination and family 0 for the source: neither is applied, so the whole frame
  // must come back byte for byte.
  target.destination = address_record(kTranslatedIp, 8080, kNetAddrFamilyIPv6);
  target.source = address_record(kTranslatedIp, 0, 0);
  EXPECT_EQ(translate(before, true, target), before);
  EXPECT_EQ(lines_with("Translating packet"), 0u);
  std::vector<UCHAR> header(before.begin() + kIp, before.begin() + kIp + 20);
  // Called directly on a copy of the header, the function reports through its result that no
  // address changed.
  EXPECT_FALSE(TranslateIPAddresses(header.data(), &target));
}

TEST_F(PacketTranslationTest, MacAddressesOfBothSidesAreCopied) {
  const Bytes before = tcp_checksummed_frame(false, 0);
  TranslationTarget target = {};
  // Only the MAC fields are set and the address records stay unflagged, so only the Ethernet
  // header may change.
  target.destination.mac_valid = 1;
  const UCHAR destination[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const UCHAR source[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  std::memcpy(target.destination.mac, destination, 6);
  target.source.mac_valid = 1;
  std::memcpy(target.source.mac, source, 6);
  const Bytes after = translate(before, false, target, true);
  EXPECT_TRUE(mac_changed);
  ASSERT_EQ(after.size(), before.size());
  // The destination MAC is the frame's first six bytes and the source MAC the next six.
  EXPECT_TRUE(std::equal(destination, destination + 6, after.begin()));
  EXPECT_TRUE(std::equal(source, source + 6, after.begin() + 6));
  EXPECT_TRUE(std::equal(before.begin() + 12, before.end(), after.begin() + 12)) << "nothing else changes";
  EXPECT_EQ(lines_with("Translating packet destination MAC address from 02:00:00:00:00:02 to 00:11:22:33:44:55"), 1u);
  EXPECT_EQ(lines_with("Translating packet source MAC address from 02:00:00:00:00:01 to 0A:0B:0C:0D:0E:0F"), 1u);
  // With no MAC flagged, the call returns FALSE and the copy of the header is left as it was.
  TranslationTarget none = {};
  std::vector<UCHAR> header(before.begin(), before.begin() + 14);
  EXPECT_FALSE(TranslateMacAddresses(header.data(), &none));
  EXPECT_TRUE(std::equal(header.begin(), header.end(), before.begin()));
}

TEST_F(PacketTranslationTest, UdpWithAnOddPayloadAndNoChecksumGetsOne) {
  Ipv4Fields fields;
  fields.protocol = 17;
  // Outbound UDP: the local address is the source, and the ports run local to remote.
  std::swap(fields.source, fields.destination);
  // 13 payload bytes make the datagram 8 + 13 = 21 bytes long, an odd length whose last byte the
  // checksum must pad.
  fields.transport = udp(kLocalPort, kRemotePort, 13);
  const Bytes before = ethernet(ipv4(fields), frames::kEtherTypeIpv4, false);
  // A UDP checksum of 0 (transport byte 6) means none was computed; the test needs that starting
  // point.
  ASSERT_EQ(field16(before, kIp + 26), 0u);
  TranslationTarget target = {};
  target.source = address_record(kTranslatedIp, 40000);
  const Bytes after = translate(before, false, target);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(field32(after, kIp + 12), kTranslatedIp);
  EXPECT_EQ(field16(after, kIp + 20), 40000u);
  // The rewrite writes a checksum where there was none, and transport_sum confirms that it is
  // right.
  EXPECT_NE(field16(after, kIp + 26), 0u);
  EXPECT_EQ(transport_sum(after, kIp), 0xFFFF);
  EXPECT_EQ(header_sum(after, kIp), 0xFFFF);
  expect_tshark_clean();
}

// ---- The translation step of a packet

const frames::Mac kTranslatedMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// What the step should do with the packet's adapter: move it to the adapter found by MAC, keep it,
// or fail the lookup.
enum class Retarget { None, ToTheAdapter, NotFound };

// One run of the whole translation step. Which side's MAC may move the packet to another adapter
// depends on the direction.
struct StepCase {
  const char* name;
  bool inbound;
  bool destination_mac;  // the destination side's record names kTranslatedMac
  bool source_mac;       // the source side's record does
  bool adapter_listed;   // an adapter has kTranslatedMac
  bool fragment;
  Retarget retarget;
};

// The MAC that chooses the adapter is the destination's for an inbound packet and the source's for
// an outbound one. A MAC on the other side is still written into the frame but keeps the adapter.
// A fragment keeps its IP addresses yet still gets its MACs and its new adapter.
const StepCase kStepCases[] = {
    {"InboundSentThroughTheDestinationsAdapter", true, true, false, true, false, Retarget::ToTheAdapter},
    {"OutboundSentThroughTheSourcesAdapter", false, false, true, true, false, Retarget::ToTheAdapter},
    {"InboundWithOnlyTheSourcesMacKeepsItsAdapter", true, false, true, true, false, Retarget::None},
    {"OutboundWithOnlyTheDestinationsMacKeepsItsAdapter", false, true, false, true, false, Retarget::None},
    {"NoAdapterWithTheMac", true, true, false, false, false, Retarget::NotFound},
    {"AFragmentKeepsItsAddresses", true, true, false, true, true, Retarget::ToTheAdapter},
};

class TranslationStepTest : public PacketTranslationTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(TranslationStepTest, TheStepRewritesThePacketAndChoosesItsAdapter) {
  const StepCase& step = GetParam();
  FakeAdapter translated_adapter;
  translated_adapter.mac = kTranslatedMac;
  // Only adapters on mac_adapters can be found by MAC; NoAdapterWithTheMac leaves the list empty,
  // so the lookup fails.
  if (step.adapter_listed) mac_adapters.push_back(&translated_adapter);
  const Bytes before = tcp_checksummed_frame(step.inbound, 7);
  auto test_packet = packet(before, step.inbound, {38, 44});
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_EQ(prepared.status, STATUS_SUCCESS);
  ASSERT_NE(prepared.filtering, nullptr);
  TranslationTarget target = {};
  (step.inbound ? target.destination : target.source) = address_record(kTranslatedIp, 0);
  const std::pair<bool, FilterTranslationRecord*> sides[] = {{step.destination_mac, &target.destination},
                                                             {step.source_mac, &target.source}};
  // Both records hold kTranslatedMac but only the named sides are flagged, so an unflagged
  // record's MAC bytes must be ignored.
  for (const auto& [named, record] : sides) {
    record->mac_valid = named ? 1 : 0;
    std::copy(kTranslatedMac.begin(), kTranslatedMac.end(), record->mac);
  }
  prepared.filtering->translation = target;
  prepared.filtering->translation_found = 1;

  // The last argument tells the step that the packet is a fragment.
  const NTSTATUS status = TranslatePacketAddressAndAdapter(test_packet->get(), prepared.filtering, step.fragment);
  EXPECT_EQ(status, step.retarget == Retarget::NotFound ? STATUS_NOT_FOUND : STATUS_SUCCESS);
  // The failed lookup is logged with the same status, STATUS_NOT_FOUND, that the step returns.
  EXPECT_EQ(lines_with("GetFilterByMAC failed: 0xC0000225"), step.retarget == Retarget::NotFound ? 1u : 0u);
  EXPECT_EQ(prepared.filtering->ipv4_header, ExternalPacketGetIPv4Header(test_packet->get()))
      << "the context points at the linearised header";

  Bytes after(ExternalPacketGetPayloadSize(test_packet->get()));
  ASSERT_EQ(ExternalPacketCopyPayload(test_packet->get(), 0, after.size(), after.data()), STATUS_SUCCESS);
  ASSERT_EQ(after.size(), before.size());
  const size_t address_at = kIp + (step.inbound ? 16 : 12);
  // A fragment's address keeps its old value; otherwise the translated side holds kTranslatedIp.
  EXPECT_EQ(field32(after, address_at), step.fragment ? field32(before, address_at) : kTranslatedIp);
  // Both checksums are right in every case, including the fragment whose addresses were not
  // touched.
  EXPECT_EQ(header_sum(after, kIp), 0xFFFF);
  EXPECT_EQ(transport_sum(after, kIp), 0xFFFF);
  EXPECT_EQ(std::equal(kTranslatedMac.begin(), kTranslatedMac.end(), after.begin()), step.destination_mac);
  EXPECT_EQ(std::equal(kTranslatedMac.begin(), kTranslatedMac.end(), after.begin() + 6), step.source_mac);

  PVOID target_adapter = nullptr;
  // FALSE asks for the adapter the packet now goes to; the reference taken here is given back
  // below.
  ASSERT_EQ(ExternalPacketGetAdapter(test_packet->get(), FALSE, &target_adapter), STATUS_SUCCESS);
  // Retarget::None and Retarget::NotFound both leave the packet on the fixture's own adapter.
  EXPECT_EQ(target_adapter, step.retarget == Retarget::ToTheAdapter ? static_cast<PVOID>(&translated_adapter)
                                                                    : static_cast<PVOID>(&adapter()));
  gExternalAdaptOps.ExternalAdaptRelease(&target_adapter);
  FilteringContext_Release(prepared.filtering);
  // The packet is destroyed before the count is read, because it may hold a reference on the
  // adapter it was moved to.
  test_packet.reset();
  EXPECT_EQ(translated_adapter.references, 0) << "every reference on the found adapter was given back";
  translated.push_back(after);
  expect_tshark_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, TranslationStepTest, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace packet_filter_testing
