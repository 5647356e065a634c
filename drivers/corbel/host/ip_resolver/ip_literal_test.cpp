/*
 * Checks IPResolver_ParseLiteral against a table of texts: accepted ones must yield their address,
 * and refused ones must leave the output untouched. Two tests cover the length: an odd byte count
 * is refused, and units past Length are never read. A last test keeps the fuzz target's seed files
 * equal to four of the table's texts.
 */
#include "host/ip_resolver/ip_literal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "km/status.h"
#include "resolver_test_support.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using resolver_testing::counted;
using resolver_testing::ipv4;

// Test names are bare indices, so PrintTo prints why to say which case failed. address is compared
// only when status is success.
struct LiteralCase {
  const char* why;
  std::u16string text;
  NTSTATUS status;
  ULONG address;  // when parsed
};

void PrintTo(const LiteralCase& c, std::ostream* out) { *out << c.why; }

class LiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralTest, ParsesExactlyTheDottedQuads) {
  const LiteralCase& c = GetParam();
  const UNICODE_STRING name = counted(c.text);
  // A sentinel value that a refused text must leave in place.
  ULONG address = 0xDEADBEEF;
  EXPECT_EQ(IPResolver_ParseLiteral(&name, &address), c.status);
  EXPECT_EQ(address, NT_SUCCESS(c.status) ? c.address : 0xDEADBEEF) << "a refused text leaves the address alone";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LiteralTest,
    ::testing::Values(
        LiteralCase{"an address", u"10.0.0.1", STATUS_SUCCESS, ipv4(10, 0, 0, 1)},
        LiteralCase{"the first octet is the most significant", u"192.168.1.254", STATUS_SUCCESS,
                    ipv4(192, 168, 1, 254)},
        LiteralCase{"every octet at its largest", u"255.255.255.255", STATUS_SUCCESS, 0xFFFFFFFF},
        LiteralCase{"zeros", u"0.0.0.0", STATUS_SUCCESS, 0},
        LiteralCase{"leading zeros, however many", u"010.000.0000000000001.09", STATUS_SUCCESS, ipv4(10, 0, 1, 9)},
        LiteralCase{"the empty string", u"", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"one part", u"10", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"three parts", u"10.0.0", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"five parts", u"1.2.3.4.5", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"an empty part inside", u"10..0.1", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"an empty first part", u".1.2.3", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"an empty last part", u"1.2.3.", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"the last octet over 255", u"1.2.3.256", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"the first octet over 255", u"256.2.3.4", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"an octet past 32 bits does not wrap to 1", u"1.2.3.4294967297", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"an octet past 32 bits inside", u"1.4294967298.3.4", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"trailing text", u"1.2.3.4x", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"a trailing space", u"1.2.3.4 ", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"a leading space", u" 1.2.3.4", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"a sign", u"1.2.+3.4", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"a host name", u"fileserver", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"a full-width digit", u"1.2.3.\uFF14", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"a unit whose low byte is a digit", u"1.2.3.\u0134", STATUS_UNSUCCESSFUL, 0},
        LiteralCase{"a terminating zero counted in the length", std::u16string(u"1.2.3.4\0", 8), STATUS_UNSUCCESSFUL,
                    0}),
    [](const ::testing::TestParamInfo<LiteralCase>& param_info) { return "case" + std::to_string(param_info.index); });

// Length 14 becomes 13, which is odd, so the name is refused up front even though the same text
// parsed a line earlier.
TEST(LiteralLengthTest, ANameOfAnOddByteLengthIsNoLiteral) {
  const std::u16string text = u"1.2.3.4";
  UNICODE_STRING name = counted(text);
  ULONG address = 0;
  ASSERT_EQ(IPResolver_ParseLiteral(&name, &address), STATUS_SUCCESS);
  name.Length = static_cast<USHORT>(name.Length - 1);
  EXPECT_EQ(IPResolver_ParseLiteral(&name, &address), STATUS_UNSUCCESSFUL);
}

TEST(LiteralLengthTest, OnlyTheNamesLengthIsRead) {
  const std::u16string text = u"1.2.3.45";
  UNICODE_STRING name = counted(text);
  name.Length = static_cast<USHORT>(name.Length - sizeof(char16_t));
  ULONG address = 0;
  ASSERT_EQ(IPResolver_ParseLiteral(&name, &address), STATUS_SUCCESS);
  EXPECT_EQ(address, ipv4(1, 2, 3, 4));
}

// ---- The fuzz target's seeds: texts of the cases above, as UTF-16 little-endian bytes

testing_support::NamedSamples sample_literals() {
  // Writes each unit's low byte and then its high byte, so the seeds are little-endian whatever
  // the host's byte order.
  const auto bytes = [](const std::u16string& text) {
    std::vector<std::uint8_t> encoded;
    for (char16_t unit : text) {
      encoded.push_back(static_cast<std::uint8_t>(unit));
      encoded.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return encoded;
  };
  // Each seed is one of the table's texts: an accepted address, leading zeros, an overflowing
  // octet and a host name.
  return {{"address", bytes(u"192.168.1.254")},
          {"leading_zeros", bytes(u"010.000.0000000000001.09")},
          {"octet_past_32_bits", bytes(u"1.2.3.4294967297")},
          {"host_name", bytes(u"fileserver")}};
}

// With NP_UPDATE_IP_LITERAL_SEEDS=1 in the environment the test writes the seeds instead.
TEST(LiteralSeeds, TheFuzzSeedsAreTheTestsTexts) {
  testing_support::expect_seeds_are_samples(IP_LITERAL_SEED_DIR, ".text", "NP_UPDATE_IP_LITERAL_SEEDS",
                                            sample_literals());
}

}  // namespace
