/*
 * Tests PktCheckIPv4 on datagrams built by the Datagram helper, matching each finding's code,
 * values and logged message. It covers one case per rule in the order the rules are tried,
 * fragments and the transport checks, and header and total lengths that would wrap. It also covers
 * embedded fragments, precedence between broken rules, and a packet cut at every length. An
 * expected message carries " (emb)" only when ExpectCheck is passed TRUE for an embedded check.
 */
#include <gtest/gtest.h>

#include "pkt_check_test_support.h"

namespace {

using namespace pkt_check_testing;

// This is the more-fragments bit of the flags and offset word, as PktCheckIPv4 masks it.
constexpr unsigned kMoreFragments = 0x2000;

Datagram tcp_ack() { return Datagram{.protocol = 6, .transport = tcp(40000, 80, 0x10)}; }

Datagram with_options(const Bytes& options) {
  Datagram d = tcp_ack();
  d.options = options;
  return d;
}

// Fragments of a UDP datagram: `payload` bytes at `offset` (in 8-byte units).
Datagram fragment(unsigned offset, bool more, size_t payload) {
  // The flags word joins the more-fragments bit with the offset in 8-byte units, so fragment(20,
  // false, 0) starts at byte 160.
  return Datagram{.protocol = 17, .transport = filler(payload), .flags_offset = (more ? kMoreFragments : 0) | offset,
                  .transport_checksum = false};
}

// The packet is cut to its first `length` bytes, while its header fields still claim the full
// size.
Bytes truncated(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// One case per rule, in the order the rules are tried.
TEST(PktCheckIPv4Test, EachRuleGivesItsCodeValuesAndMessage) {
  // A 15-word header needs 60 bytes, but the ACK datagram holds 40. Options start at byte 20: a
  // type after an end sits at 21, a tail option at 23 reports 24 and 24, and the 12-byte option at
  // 20 overruns the 24-byte header. fragment(1, true, 16) starts at 8, below 128 - 20 = 108, while
  // offset 14 reaches 112. The 132-byte first fragment clears 128.
  ExpectCases({
      {"a sound TCP segment", tcp_ack().build(), {}},
      {"another protocol is not looked into", Datagram{.protocol = 47, .transport = filler(3)}.build(), {}},
      {"fewer bytes than a header", truncated(tcp_ack().build(), 19),
       {0x1110001, 19, 20, "PktCheck: Packet length 19 < IP header"}},
      {"fewer bytes than the header length", [] {
         Datagram d = tcp_ack();
         d.ihl = 15;
         return d.build();
       }(),
       {0x1110001, 40, 60, "PktCheck: Packet length 40 < IP header"}},
      {"fewer bytes than the total length", [] {
         Datagram d = tcp_ack();
         d.total_length = 400;
         return d.build();
       }(),
       {0x1110001, 40, 400, "PktCheck: Packet length 40 < IP total length 400"}},
      {"options: after an end", with_options({0x00, 0x07, 0x03, 0x04}).build(),
       {0x1000003, 21, 7, "PktCheck: IP option 21 after end"}},
      {"options: in the last header byte", with_options({0x01, 0x01, 0x01, 0x44}).build(),
       {0x1000004, 24, 24, "PktCheck: IP option 24 at tail"}},
      {"options: a length below 2", with_options({0x07, 0x01, 0x00, 0x00}).build(),
       {0x1110005, 7, 1, "PktCheck: IP option 7 1 len"}},
      {"options: past the header end", with_options({0x07, 0x0C, 0x04, 0x00}).build(),
       {0x1120006, 7, 20, "PktCheck: IP option 7 at 20 too long"}},
      {"sound options", with_options({0x01, 0x07, 0x07, 0x04, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}).build(), {}},
      {"a fragment with more to come, not a multiple of 8", fragment(0, true, 203).build(),
       {0x1130007, 203, 0, "PktCheck: Truncated fragment 203 long"}},
      {"a fragment reaching past 65535", fragment(8189, false, 200).build(),
       {0x1120008, 65512, 0, "PktCheck: Oversize fragment to 65512"}},
      {"a first fragment of nothing", fragment(0, true, 0).build(),
       {0x1100009, 0, 0, "PktCheck: Zero size fragment offset=0"}},
      {"a last fragment of nothing", fragment(20, false, 0).build(),
       {0x1100009, 0, 0, "PktCheck: Zero size fragment offset=160"}},
      {"a first fragment of 100 bytes", fragment(0, true, 80).build(),
       {0x111000A, 128, 0, "PktCheck: First fragment size 100 < 128"}},
      {"a later fragment at 8 bytes", fragment(1, true, 16).build(),
       {0x100000B, 108, 0, "PktCheck: Fragment starts at 8 < 108"}},
      {"a later fragment behind the header's first 108 bytes", fragment(14, false, 16).build(), {}},
      {"a first fragment of 132 bytes", fragment(0, true, 112).build(), {}},
      {"protocol 0", Datagram{.protocol = 0, .transport = filler(8)}.build(), {0x132000C, 0, 0, "PktCheck: Zero protocol"}},
      {"the reserved flag", [] {
         Datagram d = tcp_ack();
         d.flags_offset = 0x8000;
         return d.build();
       }(),
       {0x131000D, 0, 0, "PktCheck: IP unused bit set"}},
  });
}

// A fragment passes its transport checks at once: only the first holds the transport header.
TEST(PktCheckIPv4Test, FragmentsPassTheTransportChecksExceptTheFirst) {
  // Offset 20 puts this fragment at byte 160. Its 24 filler bytes are no TCP header, yet the
  // packet passes.
  Datagram later = tcp_ack();
  later.transport = filler(24);
  later.flags_offset = 20;
  ExpectCheck(later.build(), {});
  Datagram first = tcp_ack();
  // Port 0 makes the TCP check, which runs on a first fragment, give its finding. The 108 filler
  // bytes keep the fragment above the 128-byte minimum.
  first.transport = tcp(0, 80, 0x10, {}, filler(108));
  first.flags_offset = kMoreFragments;
  ExpectCheck(first.build(), {0x4320002, 0, 80, "PktCheck: Zero TCP ports 0/80"});
}

// A header length below 20 would put the transport inside the IPv4 header; a total length below the
// header length would make the payload length wrap. Both are the header-length finding.
TEST(PktCheckIPv4Test, HeaderAndTotalLengthsBelowTheHeaderAreTheHeaderLengthFinding) {
  Datagram short_header = tcp_ack();
  // Four words give a 16-byte header, under 20.
  short_header.ihl = 4;
  ExpectCheck(short_header.build(), {0x1110001, 16, 20, "PktCheck: Packet length 16 < IP header"});
  Datagram short_total = tcp_ack();
  // A total of 16 is under the 20-byte header while the buffer still holds 40 bytes, so only the
  // wrap check catches it.
  short_total.total_length = 16;
  ExpectCheck(short_total.build(), {0x1110001, 16, 20, "PktCheck: Packet length 16 < IP header"});
  Datagram options_cut = with_options({0x01, 0x01, 0x01, 0x01});
  // Four option bytes make a 24-byte header, and a total of 22 cuts into it.
  options_cut.total_length = 22;
  ExpectCheck(options_cut.build(), {0x1110001, 22, 24, "PktCheck: Packet length 22 < IP header"});
}

TEST(PktCheckIPv4Test, AnEmbeddedHeaderMayNotBeALaterFragment) {
  Datagram later = fragment(20, false, 16);
  // TRUE runs the check as embedded, so the message carries " (emb)".
  ExpectCheck(later.build(), {0x1000002, 20, 0, "PktCheck: (emb) Embedded fragment"}, TRUE);
  // A first fragment at offset 0 may be embedded. Its 128-byte payload is a multiple of 8 and
  // makes 148 bytes, past 128.
  ExpectCheck(fragment(0, true, 128).build(), {}, TRUE);
}

// Where a packet breaks several rules, the first in the order of the rules is the finding.
TEST(PktCheckIPv4Test, TheFirstBrokenRuleWins) {
  // Each datagram breaks two rules, and the expected finding is the rule tried earlier. Here the
  // datagram holds 44 bytes but claims 200.
  Datagram cut_and_bad_options = with_options({0x00, 0x07, 0x03, 0x04});
  cut_and_bad_options.total_length = 200;
  Datagram options_and_zero_protocol = with_options({0x07, 0x01, 0x00, 0x00});
  options_and_zero_protocol.protocol = 0;
  Datagram zero_protocol_and_reserved = Datagram{.protocol = 0, .transport = filler(8), .flags_offset = 0x8000};
  Datagram reserved_and_bad_tcp = Datagram{.protocol = 6, .transport = tcp(0, 0, 0x03), .flags_offset = 0x8000};
  ExpectCases({
      {"the total length before the options", cut_and_bad_options.build(),
       {0x1110001, 44, 200, "PktCheck: Packet length 44 < IP total length 200"}},
      {"the options before the protocol", options_and_zero_protocol.build(),
       {0x1110005, 7, 1, "PktCheck: IP option 7 1 len"}},
      {"the protocol before the reserved flag", zero_protocol_and_reserved.build(),
       {0x132000C, 0, 0, "PktCheck: Zero protocol"}},
      {"the IPv4 header before its transport", reserved_and_bad_tcp.build(),
       {0x131000D, 0, 0, "PktCheck: IP unused bit set"}},
  });
}

// Every read stays inside the captured bytes: the header cut at each length gives the length finding.
TEST(PktCheckIPv4Test, EveryCutOfAPacketIsTheLengthFinding) {
  // The packet is 20 header bytes, 8 option bytes and a TCP segment. Cuts below 28 fail on a
  // header length and longer ones on the total length, and both give the same code.
  const Bytes whole = with_options({0x07, 0x07, 0x04, 0, 0, 0, 0, 0}).build();
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    PktCheckResult result{};
    EXPECT_FALSE(PktCheckIPv4(cut.data(), static_cast<ULONG>(cut.size()), FALSE, &result, nullptr));
    EXPECT_EQ(result.code, 0x1110001u);
  }
}

}  // namespace
