/*
 * Runs PktCheckTCP through PktCheckIPv4 on whole datagrams from the support header and holds each
 * result to a code, two values and the logged line. Datagram::build fills the checksum after the
 * segment's bytes are edited, so each case breaks only the rule it names unless it edits bytes
 * after build. Further tests walk every flag combination, the looser rules for a quoted segment
 * and the order in which the rules are tried.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "pkt_check_test_support.h"

namespace {

using namespace pkt_check_testing;

Datagram tcp_datagram(const Bytes& segment) { return Datagram{.protocol = 6, .transport = segment}; }

Bytes syn_with(const Bytes& options) { return tcp_datagram(tcp(40000, 80, 0x02, options)).build(); }

// An ACK whose data offset says `words` 4-byte words, whatever the segment holds.
Bytes ack_with_offset(unsigned words) {
  Bytes segment = tcp(40000, 80, 0x10);
  // Replaces all of byte 12, so the reserved nibble is 0: 4 words give 16 bytes, below the 20-byte
  // minimum.
  segment[12] = static_cast<uint8_t>(words << 4);
  return tcp_datagram(segment).build();
}

TEST(PktCheckTCPTest, EachRuleGivesItsCodeValuesAndMessage) {
  const Bytes sound = tcp_datagram(tcp(40000, 80, 0x18, {}, filler(3))).build();
  Bytes wrong_checksum = sound;
  // The checksum sits at 20 + 16 = 36 in a datagram without IPv4 options; this flips a bit of its
  // second byte after build.
  wrong_checksum[37] ^= 0x01;
  Bytes long_header = tcp(40000, 80, 0x10);
  // 15 words say 60 bytes over a 20-byte segment, hence the expected values 20 and 60.
  long_header[12] = 0xF0;
  Bytes reserved = tcp(40000, 80, 0x10);
  reserved[12] |= 0x03;
  // Each option case puts 4 option bytes at 20 to 23: an end at 20 makes the option at 21 follow
  // it, three NOPs leave option 2 at 23 with no length byte, and a length of 8 given at 21 would
  // run past 24.
  ExpectCases({
      {"a sound segment", sound, {}},
      {"sound options", syn_with({0x02, 0x04, 0x05, 0xB4, 0x01, 0x03, 0x03, 0x07, 0x00, 0x00, 0x00, 0x00}), {}},
      {"19 bytes", tcp_datagram(Bytes(19, 1)).build(), {0x4110001, 19, 20, "PktCheck: Packet length 19 < TCP header"}},
      {"a data offset of 0", ack_with_offset(0), {0x4110001, 0, 20, "PktCheck: Packet length 0 < TCP header"}},
      {"a data offset of 4", ack_with_offset(4), {0x4110001, 16, 20, "PktCheck: Packet length 16 < TCP header"}},
      {"a data offset past the segment", tcp_datagram(long_header).build(),
       {0x4120003, 20, 60, "PktCheck: Packet length 20 < actual TCP header"}},
      {"a wrong checksum", wrong_checksum, {0x4200003, residue(get16(sound, 36), get16(wrong_checksum, 36)), 0, ""}},
      {"source port 0", tcp_datagram(tcp(0, 80, 0x10)).build(), {0x4320002, 0, 80, "PktCheck: Zero TCP ports 0/80"}},
      {"destination port 0", tcp_datagram(tcp(40000, 0, 0x10)).build(),
       {0x4320002, 40000, 0, "PktCheck: Zero TCP ports 40000/0"}},
      {"reserved bits", tcp_datagram(reserved).build(), {0x4310004, 3, 0, "PktCheck: TCP reserved bits not zero"}},
      {"SYN+FIN", tcp_datagram(tcp(40000, 80, 0x03)).build(), {0x4300005, 3, 0, "PktCheck: TCP flags bad: 3"}},
      {"an option after an end", syn_with({0x00, 0x03, 0x03, 0x07}), {0x4000006, 21, 3, "PktCheck: TCP option 21 after end"}},
      {"an option in the last header byte", syn_with({0x01, 0x01, 0x01, 0x02}),
       {0x4000007, 24, 24, "PktCheck: TCP option 24 at tail"}},
      {"an option of length 0", syn_with({0x02, 0x00, 0x00, 0x00}), {0x4110008, 21, 0, "PktCheck: TCP option 21 0 len"}},
      {"an option past the header end", syn_with({0x02, 0x08, 0x05, 0xB4}),
       {0x4120009, 21, 8, "PktCheck: TCP option 21 at 8 too long"}},
  });
}

// One segment per combination of the six flags: the 14 allowed pass, the other 50 are refused with
// the combination as the value; the two high bits change nothing.
TEST(PktCheckTCPTest, EachFlagCombinationIsAllowedOrRefused) {
  for (unsigned flags = 0; flags < 64; ++flags) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
    const bool allowed = std::ranges::find(kPktCheckAllowedTcpFlags, flags) != std::end(kPktCheckAllowedTcpFlags);
    const Expected expected =
        allowed ? Expected{} : Expected{0x4300005, flags, 0, "PktCheck: TCP flags bad: " + std::to_string(flags)};
    ExpectCheck(tcp_datagram(tcp(40000, 80, static_cast<uint8_t>(flags))).build(), expected);
    // Setting the two high bits must leave the result unchanged, value included, so only the six
    // low bits of byte 13 count.
    ExpectCheck(tcp_datagram(tcp(40000, 80, static_cast<uint8_t>(flags | 0xC0))).build(), expected);
  }
}

// Inside an error only the start of a segment may be quoted: its ports are what is tested then.
TEST(PktCheckTCPTest, AnEmbeddedSegmentShorterThanItsHeaderIsTestedForItsPortsAlone) {
  // Cut to 8 bytes; below 20 bytes only the ports are tested, so the SYN+FIN flags pass.
  Datagram quoted_start = tcp_datagram(tcp(40000, 80, 0x03));
  quoted_start.transport.resize(8);
  Datagram quoted_zero_port = tcp_datagram(tcp(40000, 0, 0x10));
  quoted_zero_port.transport.resize(8);
  // Three bytes cannot hold both ports, so even ports 0 and 0 pass.
  Datagram quoted_port_bytes = tcp_datagram(tcp(0, 0, 0x10));
  quoted_port_bytes.transport.resize(3);
  // These flags are bad too, but an embedded header longer than its segment passes before they are
  // tested.
  Bytes long_header = tcp(40000, 80, 0x03);
  long_header[12] = 0xF0;
  Datagram wrong_checksum = tcp_datagram(tcp(40000, 80, 0x10));
  wrong_checksum.transport_checksum = false;
  ExpectCases(
      {
          {"the first 8 bytes", quoted_start.build(), {}},
          {"the first 8 bytes, a port 0", quoted_zero_port.build(),
           {0x4320002, 40000, 0, "PktCheck: (emb) Zero TCP ports 40000/0"}},
          {"fewer bytes than the ports", quoted_port_bytes.build(), {}},
          {"a header longer than the segment", tcp_datagram(long_header).build(), {}},
          {"a data offset below 5", ack_with_offset(4), {0x4110001, 16, 20, "PktCheck: (emb) Packet length 16 < TCP header"}},
          {"no checksum test", wrong_checksum.build(), {}},
          {"flags", tcp_datagram(tcp(40000, 80, 0x03)).build(), {0x4300005, 3, 0, "PktCheck: (emb) TCP flags bad: 3"}},
      },
      TRUE);
}

TEST(PktCheckTCPTest, TheFirstBrokenRuleWins) {
  Datagram checksum_and_flags = tcp_datagram(tcp(0, 80, 0x03, {0x00, 0x03, 0x03, 0x07}));
  checksum_and_flags.transport_checksum = false;
  // The checksum the same segment gets when computed; with the field left 0 the expected residue
  // is residue(correct, 0).
  const unsigned correct = get16(tcp_datagram(tcp(0, 80, 0x03, {0x00, 0x03, 0x03, 0x07})).build(), 36);
  Bytes reserved_and_flags = tcp(40000, 80, 0x03, {0x00, 0x03, 0x03, 0x07});
  // Reserved bit 1 beside SYN+FIN and an option after an end, with nonzero ports and a correct
  // checksum.
  reserved_and_flags[12] |= 0x01;
  ExpectCases({
      {"the checksum first", checksum_and_flags.build(), {0x4200003, residue(correct, 0), 0, ""}},
      {"then the ports", tcp_datagram(tcp(0, 80, 0x03, {0x00, 0x03, 0x03, 0x07})).build(),
       {0x4320002, 0, 80, "PktCheck: Zero TCP ports 0/80"}},
      {"then the reserved bits", tcp_datagram(reserved_and_flags).build(),
       {0x4310004, 1, 0, "PktCheck: TCP reserved bits not zero"}},
      {"then the flags", tcp_datagram(tcp(40000, 80, 0x03, {0x00, 0x03, 0x03, 0x07})).build(),
       {0x4300005, 3, 0, "PktCheck: TCP flags bad: 3"}},
  });
}

}  // namespace
