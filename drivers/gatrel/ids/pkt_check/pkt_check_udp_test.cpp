/*
 * Runs PktCheckUDP through PktCheckIPv4 on datagrams from the support header and holds each result
 * to a code, two values and the logged line, covering each rule, a checksum of 0, datagrams quoted
 * inside an error and the order of the rules. The checksum is filled after the length field is
 * set, so a wrong length breaks only the length rule.
 */
#include <gtest/gtest.h>

#include "pkt_check_test_support.h"

namespace {

using namespace pkt_check_testing;

Datagram udp_datagram(const Bytes& message) { return Datagram{.protocol = 17, .transport = message}; }

// A UDP header whose length field says `length` over `data`.
Bytes udp_saying(unsigned length, const Bytes& data) {
  Bytes message = udp(5353, 53, data);
  put16(message, 4, length);
  return message;
}

TEST(PktCheckUDPTest, EachRuleGivesItsCodeValuesAndMessage) {
  const Bytes sound = udp_datagram(udp(5353, 53, filler(11))).build();
  Bytes wrong_checksum = sound;
  // The UDP checksum sits at 20 + 6 = 26; this flips a bit of its second byte after build.
  wrong_checksum[27] ^= 0x01;
  Datagram first_fragment = udp_datagram(udp_saying(112, filler(104)));
  // 0x2000 is More Fragments at offset 0: this first fragment holds 8 + 104 = 112 bytes, as many
  // as its length field says, so it is refused.
  first_fragment.flags_offset = 0x2000;
  // 1000 over 112 bytes held makes it only a part of the datagram, which passes.
  Datagram first_fragment_of_more = udp_datagram(udp_saying(1000, filler(104)));
  first_fragment_of_more.flags_offset = 0x2000;
  ExpectCases({
      {"a sound datagram", sound, {}},
      {"seven bytes", udp_datagram(Bytes(7, 1)).build(), {0x3110001, 7, 0, "PktCheck: UDP len=7 too short"}},
      {"a wrong checksum", wrong_checksum,
       {0x3200003, residue(get16(sound, 26), get16(wrong_checksum, 26)), 0, ""}},
      {"destination port 0", udp_datagram(udp(5353, 0, filler(3))).build(),
       {0x3320004, 0, 0, "PktCheck: UDP zero destination port"}},
      {"a first fragment holding the whole datagram", first_fragment.build(),
       {0x3110005, 112, 112, "PktCheck: UDP fragment len too short 112 vs 112"}},
      {"a first fragment of a longer datagram", first_fragment_of_more.build(), {}},
      {"a length below the datagram's", udp_datagram(udp_saying(12, filler(11))).build(),
       {0x3110001, 12, 19, "PktCheck: UDP len too short 12 vs 19"}},
      {"a length above the datagram's", udp_datagram(udp_saying(40, filler(11))).build(),
       {0x3110001, 40, 19, "PktCheck: UDP len too short 40 vs 19"}},
  });
}

// A checksum of 0 says none was computed.
TEST(PktCheckUDPTest, AChecksumOf0IsNotChecked) {
  Datagram none = udp_datagram(udp(5353, 53, filler(5)));
  none.transport_checksum = false;
  ExpectCheck(none.build(), {});
}

// Inside an error the datagram may be quoted short, never long.
TEST(PktCheckUDPTest, AnEmbeddedDatagramMayBeLongerThanItsQuoteOnly) {
  Datagram bad_checksum = udp_datagram(udp_saying(600, filler(11)));
  bad_checksum.transport_checksum = false;
  // 600 over 19 bytes held is a short quote and passes, as it does with the checksum field left 0;
  // 8 over 16 held is refused.
  ExpectCheck(udp_datagram(udp_saying(600, filler(11))).build(), {}, TRUE);
  ExpectCheck(bad_checksum.build(), {}, TRUE);
  ExpectCheck(udp_datagram(udp_saying(8, filler(8))).build(), {0x3120002, 8, 16, "PktCheck: (emb) UDP len too long 8 vs 16"},
              TRUE);
}

TEST(PktCheckUDPTest, TheFirstBrokenRuleWins) {
  Bytes checksum_and_port = udp_datagram(udp(5353, 0, filler(4))).build();
  checksum_and_port[26] ^= 0x10;
  ExpectCheck(checksum_and_port,
              {0x3200003, residue(get16(udp_datagram(udp(5353, 0, filler(4))).build(), 26), get16(checksum_and_port, 26)),
               0, ""});
  ExpectCheck(udp_datagram(udp_saying(30, filler(4))).build() /* port set, length off */,
              {0x3110001, 30, 12, "PktCheck: UDP len too short 30 vs 12"});
  Bytes port_and_length = udp_datagram(udp_saying(30, filler(4))).build();
  // Zeroes the destination port at 22 and 23 and refills the checksum over all 12 bytes, so the
  // port is reported before the length of 30.
  port_and_length[22] = port_and_length[23] = 0;
  Datagram::fill_transport_checksum(port_and_length.data(), port_and_length.data() + 20, 12);
  ExpectCheck(port_and_length, {0x3320004, 0, 0, "PktCheck: UDP zero destination port"});
}

}  // namespace
