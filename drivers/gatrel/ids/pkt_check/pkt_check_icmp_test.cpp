/*
 * Tests PktCheckICMP by wrapping ICMP messages in IPv4 datagrams of protocol 1, which PktCheckIPv4
 * hands to it, and comparing each finding's code, two values and logged message through
 * ExpectCheck and ExpectCases. An error carries a quoted IPv4 header with the start of a UDP
 * datagram. That header is checked as embedded, so its findings print " (emb)". One loop drives
 * every row of kIcmpTypeRules through its length bounds, code bounds and embeddability. The last
 * test pins each row's values, so a change to the table must be mirrored there.
 */
#include <gtest/gtest.h>

#include "pkt_check_test_support.h"

namespace {

using namespace pkt_check_testing;

// The start of a UDP datagram of `total` bytes as an error quotes it: its header and 8 bytes. Of a
// datagram quoted short only the lengths are checked; one quoted whole is checked as a packet is.
Bytes quoted_udp(uint8_t protocol = 17, unsigned flags_offset = 0, unsigned total = 540) {
  Bytes header(20);
  // The low nibble 5 times 4 gives a 20-byte header, as PktCheckIPv4 reads it.
  header[0] = 0x45;
  // The default of 540 exceeds the 28 bytes quoted, so the quote is short and only its lengths are
  // checked. Passing 28 makes the quote whole, and it is then checked fully.
  put16(header, 2, total);
  put16(header, 6, flags_offset);
  header[8] = 64;
  header[9] = protocol;
  const uint8_t addresses[] = {192, 0, 2, 10, 198, 51, 100, 7};
  std::memcpy(header.data() + 12, addresses, sizeof addresses);
  return header + Bytes{0x00, 0x35, 0x14, 0xE9, 0x02, 0x08, 0x00, 0x00};
}

// Protocol 1 is the case PktCheckIPv4 routes to PktCheckICMP, so each test passes through the IPv4
// checks first.
Bytes icmp_datagram(const Bytes& message) { return Datagram{.protocol = 1, .transport = message}.build(); }

// An error of `type` and `code` with its 4 bytes of `fields` and what it quotes.
Bytes error(uint8_t type, uint8_t code, const Bytes& fields, const Bytes& quoted) {
  return icmp_datagram(icmp(type, code, fields + quoted));
}

// Type 8 with 4 field bytes and 56 filler bytes makes a 64-byte message.
Bytes ping(uint8_t code, size_t data = 56) { return icmp_datagram(icmp(8, code, Bytes{0, 7, 0, 1} + filler(data))); }

// A message of `type` whose length is `length`: the IPv4 header it quotes for an error, zeros else.
Bytes message_of(uint8_t type, uint8_t code, size_t length) {
  // An error type gets 4 zero field bytes and a 28-byte quote, which makes 36 bytes, the errors'
  // minimum. Resize then cuts or zero-pads the body: length 35 drops the quote's last byte.
  // `length` must be at least 4, the bytes icmp puts before the body, as the 2-byte body reported
  // as length 6 below shows.
  Bytes body = kIcmpTypeRules[type].kind == ICMP_KIND_ERROR ? Bytes(4) + quoted_udp() : Bytes{};
  body.resize(length - 4);
  return icmp(type, code, body);
}

TEST(PktCheckICMPTest, APingPassesAndOneWithAnotherCodeDoesNot) {
  ExpectCheck(ping(0), {});
  ExpectCheck(ping(1), {0x2300005, 8, 1, "PktCheck: ICMP type=8 code=1"});
}

TEST(PktCheckICMPTest, AnUnreachableQuotingTheStartOfALongerDatagramPasses) {
  ExpectCheck(error(3, 3, Bytes(4), quoted_udp()), {});
}

// One case per rule, in the order the rules are tried.
TEST(PktCheckICMPTest, EachRuleGivesItsCodeValuesAndMessage) {
  Datagram bad_checksum = Datagram{.protocol = 1, .transport = icmp(8, 0, Bytes{0, 7, 0, 1} + filler(56))};
  bad_checksum.transport_checksum = false;
  // This is the checksum a sound ping carries at byte 22, past the 20-byte IPv4 header and the
  // type and code bytes. The residue helper turns it into the expected finding value.
  const unsigned correct = get16(ping(0), 22);
  Bytes long_header = quoted_udp();
  // A 15-word header is 60 bytes, and the check wants that plus 8 transport bytes, 68, against the
  // 28 quoted. That gives the values 28 and 68.
  long_header[0] = 0x4F;
  // Pointer 20 is the first byte past the 20-byte quoted header. Pointer 19, in a case below, is
  // its last byte and passes.
  Bytes pointer_at_header = error(12, 0, Bytes{20, 0, 0, 0}, quoted_udp());
  // A quote of total length 28 is whole and checked fully, so its protocol 0 and its later
  // fragment are both found. At 540 only the lengths are checked, and the same protocol 0 passes.
  // The value 0x10002 joins the message's unused0 = 1 in its high half with unused2 = 2 in its low
  // half.
  ExpectCases({
      {"one byte", icmp_datagram({8}), {0x2110001, 1, 0, "PktCheck: ICMP len=1 too short"}},
      {"a wrong checksum", bad_checksum.build(), {0x2200002, residue(correct, 0), 0, ""}},
      {"shorter than its type", icmp_datagram(icmp(8, 0, {0, 7})),
       {0x2110003, 8, 6, "PktCheck: ICMP type 8 len 6 too short"}},
      {"an error quoting a header longer than it holds", error(3, 3, Bytes(4), long_header),
       {0x2110004, 28, 68, "PktCheck: ICMP error internal too short"}},
      {"an error quoting a header of protocol 0", error(3, 3, Bytes(4), quoted_udp(0, 0, 28)),
       {0x132000C, 0, 0, "PktCheck: (emb) Zero protocol"}},
      {"an error quoting a later fragment", error(3, 3, Bytes(4), quoted_udp(17, 20, 28)),
       {0x1000002, 20, 0, "PktCheck: (emb) Embedded fragment"}},
      {"an error quoting the start of a fragment of protocol 0", error(3, 3, Bytes(4), quoted_udp(0, 20)), {}},
      {"a code past its type's", error(3, 16, Bytes(4), quoted_udp()), {0x2300005, 3, 16, "PktCheck: ICMP type=3 code=16"}},
      {"longer than its type", icmp_datagram(icmp(10, 0, Bytes(8))),
       {0x2120006, 10, 12, "PktCheck: ICMP type=10 too long: 12 bytes"}},
      {"a source quench with its unused word set", error(4, 0, Bytes{0, 0, 0, 1}, quoted_udp()),
       {0x2310008, 4, 1, "PktCheck: ICMP type=4 unused = 1"}},
      {"a time exceeded with unused bytes set", error(11, 0, Bytes{1, 0, 0, 2}, quoted_udp()),
       {0x2310008, 11, 0x10002, "PktCheck: ICMP type=11 unused0 = 1 unused2 = 2"}},
      {"a time exceeded with the quoted length (byte 5)", error(11, 1, Bytes{0, 7, 0, 0}, quoted_udp()), {}},
      {"a parameter problem pointing past the quoted header", pointer_at_header,
       {0x2300007, 20, 20, "PktCheck: ICMP PARAMETERPROB ptr = 20"}},
      {"a parameter problem pointing into the quoted header", error(12, 0, Bytes{19, 0, 0, 0}, quoted_udp()), {}},
      {"a parameter problem of code 1 points nowhere", error(12, 1, Bytes{40, 0, 0, 0}, quoted_udp()), {}},
      {"a parameter problem with its argument set", error(12, 1, Bytes{0, 1, 0, 0}, quoted_udp()),
       {0x2310008, 12, 0x100, "PktCheck: ICMP PARAMETERPROB nonzero arg = 256"}},
  });
}

// Inside an error only queries are quoted, and the quoted header's other findings count.
TEST(PktCheckICMPTest, AnErrorQuotingAnErrorIsNotEmbeddable) {
  // Each inner datagram is built whole, with its own IPv4 header, as an error would quote it.
  Bytes inner_error = Datagram{.protocol = 1, .transport = icmp(11, 0, Bytes(4) + quoted_udp())}.build();
  Bytes inner_unknown = Datagram{.protocol = 1, .transport = icmp(30, 0, Bytes(4))}.build();
  Bytes inner_ping = Datagram{.protocol = 1, .transport = icmp(8, 3, Bytes(4))}.build();
  // Type 30 lies past the table's 19 rows, so it is not embeddable either. The ping's finding
  // comes from its own code rule, reported as embedded.
  ExpectCases({
      {"an error", error(3, 1, Bytes(4), inner_error), {0x2300009, 11, 0, "PktCheck: (emb) ICMP type 11 not embeddable"}},
      {"a type past 18", error(3, 1, Bytes(4), inner_unknown),
       {0x2300009, 30, 0, "PktCheck: (emb) ICMP type 30 not embeddable"}},
      {"a ping with a code of its own", error(3, 1, Bytes(4), inner_ping),
       {0x2300005, 8, 3, "PktCheck: (emb) ICMP type=8 code=3"}},
  });
}

// The first fragment of a message holds only part of what its checksum covers.
TEST(PktCheckICMPTest, AFirstFragmentIsNotChecksummed) {
  // Flags 0x2000 with offset 0 mark a first fragment. The 112-byte message makes a 132-byte
  // datagram, past the 128-byte first-fragment minimum, so only the unwritten checksum is under
  // test.
  Datagram first = Datagram{.protocol = 1, .transport = icmp(8, 0, Bytes(4) + filler(104)), .flags_offset = 0x2000,
                            .transport_checksum = false};
  ExpectCheck(first.build(), {});
}

// Each type's rule as the checks apply it: lengths at and past its bounds, codes at and past its
// range, and whether it may sit inside an error.
TEST(PktCheckICMPTest, EachTypeRuleBoundsLengthAndCode) {
  for (uint8_t type = 0; type < kIcmpTypeRuleCount; ++type) {
    SCOPED_TRACE(testing::Message() << "type " << int{type});
    const IcmpTypeRule& rule = kIcmpTypeRules[type];
    // Rows with min_length 0 are tried at 8 bytes.
    const size_t shortest = rule.min_length != 0 ? rule.min_length : 8;
    ExpectCheck(icmp_datagram(message_of(type, rule.low_code, shortest)), {});
    ExpectCheck(icmp_datagram(message_of(type, rule.high_code, shortest)), {});
    // It is computed unsigned before the cast; every high_code in the table is at most 15, so past
    // fits a byte.
    const unsigned past = rule.high_code + 1u;
    ExpectCheck(icmp_datagram(message_of(type, static_cast<uint8_t>(past), shortest)),
                {0x2300005, type, past, "PktCheck: ICMP type=" + std::to_string(type) + " code=" + std::to_string(past)});
    // A row with min_length 0 has no lower bound to cross.
    if (rule.min_length > 4) {
      const size_t below = rule.min_length - 1;
      ExpectCheck(icmp_datagram(message_of(type, 0, below)),
                  {0x2110003, type, static_cast<ULONG>(below),
                   "PktCheck: ICMP type " + std::to_string(type) + " len " + std::to_string(below) + " too short"});
    }
    // A max_length of 65536 or 0 gives no bound to cross here. Of the table's rows, only types 9,
    // 10, 13, 14, 17 and 18 are tried above their maximum; for type 10 that is 9 bytes.
    if (rule.max_length != 0 && rule.max_length < 65536) {
      const size_t above = rule.max_length + 1;
      ExpectCheck(icmp_datagram(message_of(type, 0, above)),
                  {0x2120006, type, static_cast<ULONG>(above),
                   "PktCheck: ICMP type=" + std::to_string(type) + " too long: " + std::to_string(above) + " bytes"});
    }
    const Bytes message = message_of(type, 0, shortest);
    const Bytes header = Datagram{.protocol = 1, .transport = message}.build();
    PktCheckResult result{};
    // PktCheckICMP is called directly as an embedded, unfragmented message at offset 0. Its answer
    // is whether the type may sit inside an error, which the table grants to queries only.
    const BOOLEAN sound = PktCheckICMP(header.data(), message.data(), static_cast<ULONG>(message.size()), 0, FALSE,
                                       TRUE, &result, nullptr);
    EXPECT_EQ(sound, rule.kind == ICMP_KIND_QUERY);
  }
}

TEST(PktCheckICMPTest, TheTypeRulesAreTheTablesRows) {
  struct Row {
    ULONG min, max;
    IcmpTypeKind kind;
    UCHAR low, high;
  };
  // Rows are indexed by type, 0 through 18.
  const Row rows[kIcmpTypeRuleCount] = {
      {8, 65536, ICMP_KIND_QUERY, 0, 0},  {0, 0, ICMP_KIND_OTHER, 0, 0},      {0, 0, ICMP_KIND_OTHER, 0, 0},
      {36, 65536, ICMP_KIND_ERROR, 0, 15}, {36, 65536, ICMP_KIND_ERROR, 0, 0}, {36, 65536, ICMP_KIND_ERROR, 0, 3},
      {0, 0, ICMP_KIND_OTHER, 0, 0},      {0, 0, ICMP_KIND_OTHER, 0, 0},      {8, 65536, ICMP_KIND_QUERY, 0, 0},
      {8, 2048, ICMP_KIND_QUERY, 0, 0},   {8, 8, ICMP_KIND_QUERY, 0, 0},      {36, 65536, ICMP_KIND_ERROR, 0, 1},
      {36, 65536, ICMP_KIND_ERROR, 0, 1}, {20, 20, ICMP_KIND_QUERY, 0, 0},    {20, 20, ICMP_KIND_QUERY, 0, 0},
      {8, 65536, ICMP_KIND_QUERY, 0, 0},  {8, 65536, ICMP_KIND_QUERY, 0, 0},  {12, 12, ICMP_KIND_QUERY, 0, 0},
      {12, 12, ICMP_KIND_QUERY, 0, 0},
  };
  for (ULONG type = 0; type < kIcmpTypeRuleCount; ++type) {
    SCOPED_TRACE(type);
    const IcmpTypeRule& rule = kIcmpTypeRules[type];
    EXPECT_EQ(rule.min_length, rows[type].min);
    EXPECT_EQ(rule.max_length, rows[type].max);
    EXPECT_EQ(rule.kind, rows[type].kind);
    EXPECT_EQ(rule.low_code, rows[type].low);
    EXPECT_EQ(rule.high_code, rows[type].high);
  }
}

}  // namespace
