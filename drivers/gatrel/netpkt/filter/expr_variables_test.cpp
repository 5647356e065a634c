// The filter expressions' variables over a mixed capture (TCP with options, UDP, ICMP, IPv6, ARP
// and a bare IP datagram through FilterIPPacket): every value against tshark's reading of the header
// fields and the builders' own values for the rest; the direction variables over every direction
// word; the fragment word; the adapter connection's variables; unknown variables; the number
// conversions of values.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "expr_test_support.h"
#include "testing/captures/tshark.h"
#include "testing/captures/tshark_fields.h"

namespace packet_filter_testing {
namespace {

// The tshark field of each variable that reads a header field, and how its text becomes the value.
enum class ExprReading { kNumber, kMac, kIPv4, kWords, kSwapped, kFlag };
// One row per variable that mirrors a header field: the variable's id, the tshark field whose text
// gives its expected value, and how that text is turned into a number. Two rows may name the same
// field, as tcp.hdr_len does for the header length in bytes and the data offset in words.
struct ExprTsharkVariable {
  ULONG id;
  const char* field;
  ExprReading reading;
};
// The test reads this table in order, building one tshark column per distinct field. The ICMP
// checksum is read swapped: the variable is expected to answer tshark's checksum with its two
// bytes exchanged.
constexpr ExprTsharkVariable kExprTsharkVariables[] = {
    {FilterVarDestinationMac, "eth.dst", ExprReading::kMac},
    {FilterVarSourceMac, "eth.src", ExprReading::kMac},
    {FilterVarEtherType, "eth.type", ExprReading::kNumber},
    {FilterVarIpVersion, "ip.version", ExprReading::kNumber},
    {FilterVarIpHeaderLength, "ip.hdr_len", ExprReading::kNumber},
    {FilterVarTypeOfService, "ip.dsfield", ExprReading::kNumber},
    {FilterVarIdentification, "ip.id", ExprReading::kNumber},
    {FilterVarTimeToLive, "ip.ttl", ExprReading::kNumber},
    {FilterVarIpChecksum, "ip.checksum", ExprReading::kNumber},
    {FilterVarSourceIp, "ip.src", ExprReading::kIPv4},
    {FilterVarDestinationIp, "ip.dst", ExprReading::kIPv4},
    {FilterVarMoreFragments, "ip.flags.mf", ExprReading::kFlag},
    {FilterVarDontFragment, "ip.flags.df", ExprReading::kFlag},
    {FilterVarTcpHeaderLength, "tcp.hdr_len", ExprReading::kNumber},
    {FilterVarTcpPayloadLength, "tcp.len", ExprReading::kNumber},
    {FilterVarTcpSourcePort, "tcp.srcport", ExprReading::kNumber},
    {FilterVarTcpDestinationPort, "tcp.dstport", ExprReading::kNumber},
    {FilterVarTcpSequence, "tcp.seq", ExprReading::kNumber},
    {FilterVarTcpAcknowledgement, "tcp.ack", ExprReading::kNumber},
    {FilterVarTcpDataOffset, "tcp.hdr_len", ExprReading::kWords},
    {FilterVarTcpFlags, "tcp.flags", ExprReading::kNumber},
    {FilterVarTcpFin, "tcp.flags.fin", ExprReading::kFlag},
    {FilterVarTcpSyn, "tcp.flags.syn", ExprReading::kFlag},
    {FilterVarTcpRst, "tcp.flags.reset", ExprReading::kFlag},
    {FilterVarTcpPsh, "tcp.flags.push", ExprReading::kFlag},
    {FilterVarTcpAck, "tcp.flags.ack", ExprReading::kFlag},
    {FilterVarTcpUrg, "tcp.flags.urg", ExprReading::kFlag},
    {FilterVarTcpWindow, "tcp.window_size_value", ExprReading::kNumber},
    {FilterVarTcpChecksum, "tcp.checksum", ExprReading::kNumber},
    {FilterVarTcpUrgentPointer, "tcp.urgent_pointer", ExprReading::kNumber},
    {FilterVarUdpSourcePort, "udp.srcport", ExprReading::kNumber},
    {FilterVarUdpDestinationPort, "udp.dstport", ExprReading::kNumber},
    {FilterVarUdpLength, "udp.length", ExprReading::kNumber},
    {FilterVarUdpChecksum, "udp.checksum", ExprReading::kNumber},
    {FilterVarIcmpType, "icmp.type", ExprReading::kNumber},
    {FilterVarIcmpCode, "icmp.code", ExprReading::kNumber},
    {FilterVarIcmpChecksum, "icmp.checksum", ExprReading::kSwapped},
};

// Turns one tshark field text into the number a variable must answer, according to the row's
// reading.
int64_t expr_reading_of(const std::string& text, ExprReading reading) {
  switch (reading) {
    case ExprReading::kMac: {
      int64_t number = 0;
      // Two hex digits every three characters, skipping the colons, so "00:11:22:33:44:55" becomes
      // 0x001122334455 with the first byte most significant.
      for (size_t i = 0; i < text.size(); i += 3) number = (number << 8) | std::stoll(text.substr(i, 2), nullptr, 16);
      return number;
    }
    case ExprReading::kIPv4: {
      int64_t number = 0;
      size_t at = 0;
      for (int octet = 0; octet < 4; ++octet) {
        size_t used = 0;
        number = (number << 8) | std::stoll(text.substr(at), &used, 10);
        at += used + 1;
      }
      return number;
    }
    case ExprReading::kFlag:
      // Either spelling of a set flag counts as 1; any other text counts as 0.
      return text == "1" || text == "True" ? 1 : 0;
    case ExprReading::kWords:
      // tcp.hdr_len is in bytes, and the data offset counts 32-bit words: 32 gives 8.
      return std::stoll(text, nullptr, 0) / 4;
    case ExprReading::kSwapped: {
      // Base 0 accepts tshark's 0x prefix. Exchanging the two bytes turns 0x1234 into 0x3412.
      const auto word = static_cast<uint16_t>(std::stoul(text, nullptr, 0));
      return static_cast<uint16_t>((word >> 8) | (word << 8));
    }
    default:
      // Base 0 parses both the hex fields (an eth.type of "0x0800") and the decimal ones (a ttl of
      // "64").
      return std::stoll(text, nullptr, 0);
  }
}

// A frame of the capture and what the builder knows of it.
struct ExprCaptureCase {
  // Shown by SCOPED_TRACE, so a failure names its frame.
  const char* name;
  // For a bare datagram this also chooses the direction argument of FilterIPPacket and the
  // incoming bit of the datagram's private byte.
  bool inbound;
  bool bare;  // a datagram without MAC header, through FilterIPPacket
  // The frame always carries a 14-byte Ethernet header, because the capture file needs one;
  // prepare_case strips it for bare cases.
  std::function<Bytes()> frame;
};

// version_ihl 0x46 gives an IPv4 header of 6 words (24 bytes), and flags_and_offset 0x4000 sets
// only DF. The TCP header is 32 bytes (data offset 8) and is followed by 10 payload bytes.
Bytes expr_tcp_options_frame() {
  Ipv4Fields fields;
  fields.version_ihl = 0x46;
  fields.flags_and_offset = 0x4000;
  // FIN 0x01, PSH 0x08, URG 0x20 and ACK 0x10 give a flags byte of 0x39.
  fields.transport = tcp_with_options(kRemotePort, kLocalPort, 0x01 | 0x08 | 0x20 | 0x10, kRemoteIp, kLocalIp, 10);
  return ethernet(ipv4(fields));
}

Bytes expr_udp_checksum_frame() {
  Ipv4Fields fields;
  fields.protocol = 17;
  // Exchanging the addresses the fields start with makes this frame run the other way from the
  // inbound frames.
  std::swap(fields.source, fields.destination);
  fields.transport = udp(kLocalPort, kRemotePort, 9);
  // Offset 6 of the UDP header is its checksum. It is overwritten after building, so the variable
  // must answer 0xBEEF exactly as tshark reads it, with no recomputation.
  put16(fields.transport, 6, 0xBEEF);
  return ethernet(ipv4(fields), frames::kEtherTypeIpv4, false);
}

Bytes expr_icmp_frame() {
  Ipv4Fields fields;
  fields.protocol = 1;
  fields.transport = icmp_echo();
  return ethernet(ipv4(fields));
}

// There is no IPv4 header here, so tshark leaves the ip.* fields empty and every IPv4 variable is
// expected to be 0, or kFilterVariableNoHeader for the offsets.
Bytes expr_ipv6_frame() {
  frames::Ipv6 packet;
  packet.source = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  packet.destination = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  packet.protocol = 6;
  packet.payload = tcp(kRemotePort, kLocalPort, kAck, 77, 5);
  return frames::ethernet(kLocalMac, kRemoteMac, frames::kEtherTypeIpv6, packet.bytes());
}

// ARP is sent to the broadcast MAC and has no IP layer, so only the MAC, EtherType and direction
// variables can be nonzero.
Bytes expr_arp_frame() {
  frames::Arp arp;
  arp.sender_mac = kRemoteMac;
  arp.sender_ip = kRemoteIp;
  arp.target_ip = kLocalIp;
  return frames::ethernet({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kRemoteMac, frames::kEtherTypeArp, arp.bytes());
}

// Written to the capture with its Ethernet header, so tshark can read it. The test hands only the
// IP datagram to FilterIPPacket.
Bytes expr_bare_udp_frame() {
  Ipv4Fields fields;
  fields.protocol = 17;
  fields.transport = udp(kRemotePort, kLocalPort, 30);
  return ethernet(ipv4(fields));
}

// The order of this array is the order of the frames in the pcap and of tshark's rows; frame_index
// pairs them.
const ExprCaptureCase kExprCaptureCases[] = {
    {"TcpWithOptions", true, false, expr_tcp_options_frame}, {"UdpOutbound", false, false, expr_udp_checksum_frame},
    {"IcmpEcho", true, false, expr_icmp_frame},              {"Ipv6Tcp", true, false, expr_ipv6_frame},
    {"Arp", true, false, expr_arp_frame},                    {"BareUdpDatagram", true, true, expr_bare_udp_frame},
};

class ExprVariablesTest : public PacketFilterTest {
 protected:
  // The packet of the case, prepared; the test releases the context.
  FilteringContext* prepare_case(const ExprCaptureCase& capture_case, const Bytes& frame,
                                 std::unique_ptr<TestPacket>& framed, std::unique_ptr<BareDatagram>& bare) {
    // The status, context and stop code are filled the same way on both paths, so the checks below
    // cover either one.
    Prepared prepared;
    if (capture_case.bare) {
      // Skips the 14-byte Ethernet header. The datagram's private byte already marks it known and
      // to be filtered.
      bare = std::make_unique<BareDatagram>(Bytes(frame.begin() + 14, frame.end()), capture_case.inbound);
      // Direction argument: 0 for inbound, 1 for outbound.
      prepared.status = FilterIPPacket(bare->get(), capture_case.inbound ? 0 : 1, &context(), &prepared.filtering,
                                       &prepared.stop_code);
    } else {
      // framed and bare are out parameters, so the packet outlives this call while the test reads
      // variables from the context.
      framed = packet(frame, capture_case.inbound);
      framed->mark_for_filtering();
      prepared = prepare(*framed);
    }
    // Every case must prepare successfully and without a stop code, or the variable readings below
    // would mean nothing.
    EXPECT_EQ(prepared.status, STATUS_SUCCESS);
    EXPECT_EQ(prepared.stop_code, kFilterStopNone);
    // The caller owns the returned context and releases it with FilteringContext_Release.
    return prepared.filtering;
  }
};

// The builder's values: what no header field of tshark's gives.
std::map<ULONG, int64_t> expr_builder_values(const ExprCaptureCase& capture_case, const Bytes& frame) {
  // Reads the EtherType from the frame as written. For a bare case the frame still begins with its
  // Ethernet header, so the byte offsets below always add 14; only the offsets the variables
  // report drop it.
  const uint16_t ether_type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
  const bool ipv4 = ether_type == frames::kEtherTypeIpv4;
  const size_t mac = capture_case.bare ? 0 : 14;
  // IPv4 gives IHL times 4 (0x46 gives 24), IPv6 its fixed 40, and anything else, such as ARP,
  // gives 0.
  const size_t ip_header = ipv4 ? (frame[14] & 0x0F) * 4u : ether_type == frames::kEtherTypeIpv6 ? 40 : 0;
  // IPv4 protocol byte 9 or IPv6 next-header byte 6, counted from the IP header.
  const uint8_t protocol = ipv4 ? frame[14 + 9] : ether_type == frames::kEtherTypeIpv6 ? frame[14 + 6] : 0;
  // IPv4 total length sits at header bytes 2-3. IPv6 payload length sits at bytes 4-5, and 40 is
  // added for the fixed header, so a payload length of 25 gives 65.
  const int64_t ip_length = ipv4 ? (frame[16] << 8 | frame[17]) : ip_header != 0 ? (frame[18] << 8 | frame[19]) + 40 : 0;
  // Where the transport header starts in the packet handed over: 14 + 24 = 38 for the TCP frame
  // with options.
  const int64_t transport = static_cast<int64_t>(mac + ip_header);
  // For UDP this is the whole UDP datagram, so the UDP payload length is this minus the 8-byte
  // header.
  const int64_t transport_length = ip_length - static_cast<int64_t>(ip_header);
  // Later entries of this map replace tshark's readings for the same id. The IP payload length
  // subtracts the header only for IPv4, so for IPv6 it equals the IP length.
  std::map<ULONG, int64_t> values = {
      {FilterVarOutgoing, capture_case.inbound ? 0 : 1},
      {FilterVarIncoming, capture_case.inbound ? 1 : 0},
      {FilterVarNoMacHeader, capture_case.bare ? 1 : 0},
      {FilterVarAlwaysZero, 0},
      {FilterVarIsIPv4, ipv4 ? 1 : 0},
      // tshark's ip.version is IPv6's too; the variable reads the IPv4 header only.
      {FilterVarIpVersion, ipv4 ? 4 : 0},
      {FilterVarIpHeaderOffset, ipv4 ? static_cast<int64_t>(mac) : kFilterVariableNoHeader},
      {FilterVarIpLength, ip_length},
      {FilterVarIpPayloadLength, ip_length - (ipv4 ? static_cast<int64_t>(ip_header) : 0)},
      {FilterVarFragmentWordLow, 0},
      {FilterVarFragmentOffset, 0},
      {FilterVarIpProtocol, protocol},
      {FilterVarIsTcp, protocol == 6 ? 1 : 0},
      {FilterVarTcpOffset, protocol == 6 ? transport : kFilterVariableNoHeader},
      {FilterVarIsUdp, protocol == 17 ? 1 : 0},
      {FilterVarUdpOffset, protocol == 17 ? transport : kFilterVariableNoHeader},
      {FilterVarUdpHeaderLength, protocol == 17 ? 8 : 0},
      {FilterVarUdpPayloadLength, protocol == 17 ? transport_length - 8 : 0},
      {FilterVarIsIcmp, protocol == 1 ? 1 : 0},
      {FilterVarIcmpOffset, protocol == 1 ? transport : kFilterVariableNoHeader},
  };
  // With no MAC header, the MAC variables must answer 0 whatever tshark read from the written
  // frame, and the EtherType must still answer IPv4.
  if (capture_case.bare) {
    values[FilterVarDestinationMac] = 0;
    values[FilterVarSourceMac] = 0;
    values[FilterVarEtherType] = frames::kEtherTypeIpv4;
  }
  return values;
}

// The type every variable below FilterVarConnectionGuid must answer with: MACs as LangTypeMac, the
// two IPv4 addresses as LangTypeInt32, and all others as LangTypeInt64.
ULONG expr_variable_type(ULONG id) {
  switch (id) {
    case FilterVarDestinationMac:
    case FilterVarSourceMac:
      return LangTypeMac;
    case FilterVarSourceIp:
    case FilterVarDestinationIp:
      return LangTypeInt32;
    default:
      return LangTypeInt64;
  }
}

TEST_F(ExprVariablesTest, EveryVariableOfAMixedCaptureMatchesAnIndependentReading) {
  std::vector<Bytes> frames_written;
  for (const ExprCaptureCase& capture_case : kExprCaptureCases) frames_written.push_back(capture_case.frame());
  const std::filesystem::path file = sandbox_root() / "variables.pcap";
  // All frames go into one pcap, so a single tshark run reads every case.
  capture_builders::write_frames(file, frames_written);
  // tshark gives a field asked twice once: each field is asked once and read by every variable of it.
  std::vector<std::string> fields;
  // column_of[f] is the tshark column that row f of kExprTsharkVariables reads.
  std::vector<size_t> column_of;
  for (const ExprTsharkVariable& variable : kExprTsharkVariables) {
    const auto known = std::find(fields.begin(), fields.end(), variable.field);
    // If the field is new, known equals end, and the difference is the index it is about to get
    // from the push_back below.
    column_of.push_back(static_cast<size_t>(known - fields.begin()));
    if (known == fields.end()) fields.push_back(variable.field);
  }
  const auto rows = capture_builders::tshark_fields(file, fields);
  // An empty result means tshark could not be run, and the test is skipped rather than failed.
  if (!rows) GTEST_SKIP() << capture_builders::kNoTshark;
  // tshark must give exactly one row per written frame, or frame_index would pair rows with the
  // wrong cases.
  ASSERT_EQ(rows->size(), std::size(kExprCaptureCases));
  for (size_t frame_index = 0; frame_index < std::size(kExprCaptureCases); ++frame_index) {
    const ExprCaptureCase& capture_case = kExprCaptureCases[frame_index];
    SCOPED_TRACE(capture_case.name);
    const Bytes& frame = frames_written[frame_index];
    std::map<ULONG, int64_t> expected;
    for (size_t f = 0; f < std::size(kExprTsharkVariables); ++f) {
      const ExprTsharkVariable& variable = kExprTsharkVariables[f];
      const std::string& text = (*rows)[frame_index][column_of[f]];
      // tshark leaves a field empty when the frame lacks that layer, such as tcp.* for ARP, and
      // the expected value is then 0.
      expected[variable.id] = text.empty() ? 0 : expr_reading_of(text, variable.reading);
    }
    // Applied after tshark's readings, so the builder's values win, as with IpVersion for IPv6.
    for (const auto& [id, value] : expr_builder_values(capture_case, frame)) expected[id] = value;
    std::unique_ptr<TestPacket> framed;
    std::unique_ptr<BareDatagram> bare;
    FilteringContext* filtering = prepare_case(capture_case, frame, framed, bare);
    ASSERT_NE(filtering, nullptr);
    // Every id from 1 up to FilterVarConnectionGuid must have an expected value. A new variable in
    // that range without a tshark row or builder value fails the ASSERT below.
    for (ULONG id = 1; id < FilterVarConnectionGuid; ++id) {
      // These ids depend on the context's direction word, which
      // TheConnectionDirectionVariablesFollowTheDirectionWord covers.
      if (id >= FilterVarOutgoingConnection && id <= FilterVarReply) continue;  // the direction table's
      ASSERT_EQ(expected.count(id), 1u) << "variable " << id << " has no reading";
      const Answer answer = read_variable(filtering, id);
      EXPECT_EQ(answer.status, STATUS_SUCCESS) << "variable " << id;
      EXPECT_EQ(answer.type, expr_variable_type(id)) << "variable " << id;
      EXPECT_EQ(answer.number, expected[id]) << "variable " << id;
    }
    // Each case prepares its own context, so each case releases its own.
    FilteringContext_Release(filtering);
  }
}

// Variables 3 to 5 of each direction word.
struct ExprDirectionCase {
  // The direction word written into the context.
  ULONG word;
  // The values the three connection direction variables must answer for that word.
  int64_t outgoing_connection, incoming_connection, reply;
};
// Per the table, word 0 means an outgoing connection, 1 an incoming one, 2 an incoming one's reply
// and 3 an outgoing one's reply; words 4 to 7 set none of the three.
constexpr ExprDirectionCase kExprDirectionCases[] = {
    {0, 1, 0, 0}, {1, 0, 1, 0}, {2, 0, 1, 1}, {3, 1, 0, 1},
    {4, 0, 0, 0}, {5, 0, 0, 0}, {6, 0, 0, 0}, {7, 0, 0, 0},
};

TEST_F(ExprVariablesTest, TheConnectionDirectionVariablesFollowTheDirectionWord) {
  auto test_packet = packet(tcp_frame(true, kAck), true);
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  for (const ExprDirectionCase& direction : kExprDirectionCases) {
    SCOPED_TRACE(direction.word);
    // Overwrites the direction word after preparation, so only the variables' reading of the word
    // is under test.
    prepared.filtering->direction = direction.word;
    EXPECT_EQ(read_variable(prepared.filtering, FilterVarOutgoingConnection).number, direction.outgoing_connection);
    EXPECT_EQ(read_variable(prepared.filtering, FilterVarIncomingConnection).number, direction.incoming_connection);
    EXPECT_EQ(read_variable(prepared.filtering, FilterVarReply).number, direction.reply);
  }
  FilteringContext_Release(prepared.filtering);
}

TEST_F(ExprVariablesTest, TheMacVariablesHoldTheFirstByteMostSignificant) {
  // Six distinct bytes make the byte order of the answer visible.
  const frames::Mac destination{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  Ipv4Fields fields;
  fields.transport = tcp(kRemotePort, kLocalPort, kAck);
  auto test_packet = packet(frames::ethernet(destination, kRemoteMac, frames::kEtherTypeIpv4, ipv4(fields)), true);
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  const Answer answer = read_variable(prepared.filtering, FilterVarDestinationMac);
  EXPECT_EQ(answer.type, LangTypeMac);
  // As a number, the first byte on the wire is the most significant: 00 11 22 33 44 55 gives
  // 0x001122334455.
  EXPECT_EQ(answer.number, 0x001122334455);
  // Stored as the policy engine stores a MAC: the address reversed.
  EXPECT_EQ(answer.data, (Bytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
  FilteringContext_Release(prepared.filtering);
}

// The flags-and-fragment-offset word of a header that says 0x3ABC (as a reassembled datagram's
// header rewritten after preparation could).
TEST_F(ExprVariablesTest, TheFragmentVariablesReadTheWordAsItIs) {
  auto test_packet = packet(tcp_frame(true, kAck), true);
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  // Bytes 6-7 of the IPv4 header hold the flags and fragment offset. 0x3ABC has MF (0x2000) set,
  // DF (0x4000) clear and an offset field of 0x1ABC.
  prepared.filtering->ipv4_header[6] = 0x3A;
  prepared.filtering->ipv4_header[7] = 0xBC;
  // The low three bits give 0x3ABC & 7 = 4. The offset field counts 8-byte units, so 0x1ABC (6844)
  // gives 54752.
  EXPECT_EQ(read_variable(prepared.filtering, FilterVarFragmentWordLow).number, 0x3ABC & 7);
  EXPECT_EQ(read_variable(prepared.filtering, FilterVarFragmentOffset).number, (0x3ABC & 0x1FFF) * 8);
  EXPECT_EQ(read_variable(prepared.filtering, FilterVarMoreFragments).number, 1);
  EXPECT_EQ(read_variable(prepared.filtering, FilterVarDontFragment).number, 0);
  FilteringContext_Release(prepared.filtering);
}

TEST_F(ExprVariablesTest, TheConnectionVariablesComeFromTheAdapterConnection) {
  // Must run before preparation, so the prepared context can find the adapter's connection.
  give_adapter_a_connection();
  auto test_packet = packet(tcp_frame(true, kAck), true);
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  const Answer guid = read_variable(prepared.filtering, FilterVarConnectionGuid);
  EXPECT_EQ(guid.status, STATUS_SUCCESS);
  EXPECT_EQ(guid.type, LangTypeBytes);
  ASSERT_EQ(guid.data.size(), sizeof(GUID));
  // The GUID comes back as its raw 16 bytes.
  EXPECT_EQ(std::memcmp(guid.data.data(), &kConnectionGuid, sizeof(GUID)), 0);
  const Answer name = read_variable(prepared.filtering, FilterVarConnectionName);
  EXPECT_EQ(name.type, LangTypeString);
  const std::u16string text = u"Local Area Connection";
  // UTF-16 text of 21 characters is 42 bytes, with no terminator.
  ASSERT_EQ(name.data.size(), text.size() * 2);
  EXPECT_EQ(std::memcmp(name.data.data(), text.data(), name.data.size()), 0);
  const Answer string = read_variable(prepared.filtering, FilterVarConnectionString);
  EXPECT_EQ(string.status, STATUS_SUCCESS);
  EXPECT_EQ(string.type, LangTypeString);
  EXPECT_TRUE(string.data.empty()) << "a LAN connection has no connection string";
  FilteringContext_Release(prepared.filtering);
}

// Without give_adapter_a_connection there is no connection, so each of the three reads fails with
// STATUS_NOT_FOUND (0xC0000225).
TEST_F(ExprVariablesTest, AConnectionThatCannotBeHadFailsWithItsLines) {
  auto test_packet = packet(tcp_frame(true, kAck), true);
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  for (ULONG id : {FilterVarConnectionGuid, FilterVarConnectionName, FilterVarConnectionString}) {
    EXPECT_EQ(read_variable(prepared.filtering, id).status, STATUS_NOT_FOUND) << id;
  }
  // Each of the three reads logs one line from the connection lookup and one from the accessor, so
  // each text appears 3 times.
  EXPECT_EQ(lines_with("FilteringContext_GetConnectionInfoNoRef failed: 0xC0000225"), 3u);
  EXPECT_EQ(lines_with("PacketFilteringGlobalVariablesAccessorFn failed: 0xC0000225"), 3u);
  FilteringContext_Release(prepared.filtering);
}

TEST_F(ExprVariablesTest, AnUnknownVariableIsNotFound) {
  auto test_packet = packet(tcp_frame(true, kAck), true);
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  // Three ids that name no variable. 0x100000001 does not fit in 32 bits, and its low 32 bits are
  // 1, a known variable, yet it must still be not found.
  for (uint64_t id : {uint64_t{0}, uint64_t{63}, uint64_t{0x100000001}}) {
    const Answer answer = read_variable(prepared.filtering, id);
    EXPECT_EQ(answer.status, STATUS_NOT_FOUND) << id;
    // Type 0 in the answer means the accessor left out null, since answer_of reads a type only
    // from a value.
    EXPECT_EQ(answer.type, 0u) << "no value for " << id;
  }
  EXPECT_EQ(lines_with("PacketFilteringGlobalVariablesAccessorFn failed: 0xC0000225"), 3u);
  LangValue* out = nullptr;
  const auto identifier = make_number(LangTypeInt64, FilterVarIncoming);
  // A null context fails before any lookup and leaves out untouched.
  EXPECT_EQ(PacketFilteringGlobalVariablesAccessorFn(nullptr, identifier->value, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  FilteringContext_Release(prepared.filtering);
}

// ---- LangValue_FromNumber and LangValue_ToNumber

struct ExprNumberCase {
  const char* name;
  ULONG type;
  uint64_t number;
  // In storage order, least significant byte first.
  Bytes data;      // what the value holds
  uint64_t reading;  // LangValue_ToNumber of it
};
// Each type keeps only its own width of the number, stored little-endian: the Mac case drops
// 0xAABB and keeps 0x001122334455, and the Int32 case keeps 0xC0000201.
const ExprNumberCase kExprNumberCases[] = {
    {"Int64", LangTypeInt64, 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}, 0x0102030405060708},
    {"MacKeepsTheLowSixBytes", LangTypeMac, 0xAABB001122334455, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}, 0x001122334455},
    {"Int32KeepsTheLowFourBytes", LangTypeInt32, 0x11223344C0000201, {0x01, 0x02, 0x00, 0xC0}, 0xC0000201},
};

class ExprNumberTest : public PacketFilterTest, public ::testing::WithParamInterface<ExprNumberCase> {};

// A value made from a number must keep its type, hold exactly the expected bytes and read back as
// the expected number.
TEST_P(ExprNumberTest, ANumberIsMadeAndReadBack) {
  LangValue* made = nullptr;
  ASSERT_EQ(LangValue_FromNumber(GetParam().type, GetParam().number, &made), STATUS_SUCCESS);
  const ValueRef value(made);
  EXPECT_EQ(made->type, GetParam().type);
  EXPECT_EQ(value.bytes(), GetParam().data);
  EXPECT_EQ(LangValue_ToNumber(made), GetParam().reading);
}

// Each instance is named after its case's name.
INSTANTIATE_TEST_SUITE_P(Types, ExprNumberTest, ::testing::ValuesIn(kExprNumberCases),
                         [](const ::testing::TestParamInfo<ExprNumberCase>& param_info) { return param_info.param.name; });

TEST_F(ExprVariablesTest, OtherTypesAreNotMadeFromNumbers) {
  // For each of these types the call fails with STATUS_NOT_IMPLEMENTED and leaves made null.
  for (ULONG type : {0u, 2u, 5u, 6u}) {
    LangValue* made = nullptr;
    EXPECT_EQ(LangValue_FromNumber(type, 1, &made), STATUS_NOT_IMPLEMENTED) << type;
    EXPECT_EQ(made, nullptr);
  }
}

TEST_F(ExprVariablesTest, BytesReadAsALittleEndianNumberOfAtMostEightBytes) {
  // Bytes are read least significant first: 34 12 gives 0x1234.
  EXPECT_EQ(LangValue_ToNumber(make_value(LangTypeBytes, {0x34, 0x12})->value), 0x1234u);
  // Only the first eight of ten bytes count.
  EXPECT_EQ(LangValue_ToNumber(make_value(LangTypeBytes, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})->value),
            0x0807060504030201u);
  // An empty value reads as 0.
  EXPECT_EQ(LangValue_ToNumber(make_value(LangTypeBytes, {})->value), 0u);
  // A string value reads as 0, even when its text is digits.
  EXPECT_EQ(LangValue_ToNumber(make_text(u"12")->value), 0u) << "a string has no number here";
  // An Int64 value holding one byte reads only that byte, giving 5.
  EXPECT_EQ(LangValue_ToNumber(make_value(LangTypeInt64, {0x05})->value), 5u) << "never past the value's length";
  EXPECT_EQ(LangValue_ToNumber(nullptr), 0u);
}

}  // namespace
}  // namespace packet_filter_testing
