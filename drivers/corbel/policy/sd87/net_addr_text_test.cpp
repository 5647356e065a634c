/*
 * Checks that the text conversions in sd87::writer work both ways. Each table entry must parse to
 * a byte-identical condition and format back to its own text, and other spellings must print in
 * one short form. Malformed texts must fail with an exact MalformedAddress message, and conditions
 * or endpoints whose bytes no text describes must format to nullopt. Expected values come from
 * ConditionBuilder, endpoint_of and net_addr, and memcmp compares them, so every byte must match,
 * including unused address tails.
 */
#include "sd87/net_addr_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "testing/sd87/net_addr.h"

namespace {

using sd87::writer::format_net_addr_condition;
using sd87::writer::MalformedAddress;
using sd87::writer::parse_net_addr_condition;
using sd87_testing::ConditionBuilder;

// Whole-object byte comparison, so a stray byte in any field, including an IPv4 tail, fails the
// check.
bool same(const NetAddrCondition& a, const NetAddrCondition& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct TextCase {
  const char* text;
  NetAddrCondition condition;
};

// Every text is already in the formatter's short form, so one entry serves both directions; "port
// 80-0" and "port 0-80" show that ports are kept in the order written.
const TextCase kTextCases[] = {
    {"any", ConditionBuilder::any()},
    {"any4", ConditionBuilder::any(kNetAddrFamilyIPv4)},
    {"any6", ConditionBuilder::any(kNetAddrFamilyIPv6)},
    {"unspec", ConditionBuilder::exact("")},
    {"10.0.0.7", ConditionBuilder::exact("10.0.0.7")},
    {"2001:db8::1", ConditionBuilder::exact("2001:db8::1")},
    {"10.0.0.0/8", ConditionBuilder::masked("10.0.0.0", "255.0.0.0")},
    {"10.1.2.3/32", ConditionBuilder::masked("10.1.2.3", "255.255.255.255")},
    {"0.0.0.0/0", ConditionBuilder::masked("0.0.0.0", "0.0.0.0")},
    {"2001:db8::/32", ConditionBuilder::masked("2001:db8::", "ffff:ffff::")},
    {"fe80::/10", ConditionBuilder::masked("fe80::", "ffc0::")},
    {"::/0", ConditionBuilder::masked("::", "::")},
    {"2001:db8::1/128", ConditionBuilder::masked("2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
    {"10.0.0.0 mask 255.0.255.0", ConditionBuilder::masked("10.0.0.0", "255.0.255.0")},
    {"2001:db8:: mask ffff::ffff", ConditionBuilder::masked("2001:db8::", "ffff::ffff")},
    {"10.0.0.0-10.0.0.255", ConditionBuilder::range("10.0.0.0", "10.0.0.255")},
    {"2001:db8::1-2001:db8::ff", ConditionBuilder::range("2001:db8::1", "2001:db8::ff")},
    {"any tcp", ConditionBuilder::any().protocol(6)},
    {"any4 udp", ConditionBuilder::any(kNetAddrFamilyIPv4).protocol(17)},
    {"any proto 47", ConditionBuilder::any().protocol(47)},
    {"any port 80", ConditionBuilder::any().ports(80, 80)},
    {"any port 0-80", ConditionBuilder::any().ports(0, 80)},
    {"any port 80-0", ConditionBuilder::any().ports(80, 0)},
    {"192.168.1.1 tcp port 445", ConditionBuilder::exact("192.168.1.1").protocol(6).ports(445, 445)},
    {"2001:db8::/32 udp port 1024-65535",
     ConditionBuilder::masked("2001:db8::", "ffff:ffff::").protocol(17).ports(1024, 65535)},
};

class NetAddrTextCase : public ::testing::TestWithParam<TextCase> {};

TEST_P(NetAddrTextCase, ParsesToTheConditionAndPrintsBack) {
  const TextCase& c = GetParam();
  EXPECT_TRUE(same(parse_net_addr_condition(c.text), c.condition));
  EXPECT_EQ(format_net_addr_condition(c.condition), c.text);
}

INSTANTIATE_TEST_SUITE_P(Texts, NetAddrTextCase, ::testing::ValuesIn(kTextCases));

TEST(NetAddrText, IPv4IsAHostOrderNumberAndIPv6IsInNetworkOrder) {
  const NetAddrCondition v4 = parse_net_addr_condition("10.1.2.3");
  EXPECT_EQ(v4.family, kNetAddrFamilyIPv4);
  EXPECT_EQ((std::vector<UCHAR>(v4.address, v4.address + 4)), (std::vector<UCHAR>{3, 2, 1, 10}));
  const NetAddrCondition v6 = parse_net_addr_condition("2001:db8::1");
  EXPECT_EQ(v6.family, kNetAddrFamilyIPv6);
  EXPECT_EQ(v6.address[0], 0x20);
  EXPECT_EQ(v6.address[15], 0x01);
}

// A contiguous mask becomes a prefix, extra whitespace goes and an equal port range becomes one
// port, inet_ntop lower-cases and compresses IPv6, and protocol 6 prints as tcp.
TEST(NetAddrText, OtherSpellingsPrintInTheShortForm) {
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"10.0.0.0 mask 255.255.0.0", "10.0.0.0/16"},
      {"  any   tcp  port  80-80 ", "any tcp port 80"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"any proto 6", "any tcp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_net_addr_condition(parse_net_addr_condition(c.text)), c.printed) << c.text;
}

// Each message names the failing word; "any port -5" reports an empty port because the dash splits
// the word at index 0, and the last three show that words must come once each, in address,
// protocol, port order.
TEST(NetAddrText, BadTextsAreRefusedWithTheReason) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "an empty condition (write 'any' for any address)"},
      {"10.0.0", "not an address: '10.0.0'"},
      {"10.0.0.256", "not an address: '10.0.0.256'"},
      {"2001:db8:::1", "not an address: '2001:db8:::1'"},
      {"anything", "not an address: 'anything'"},
      {"10.0.0.0/33", "bad prefix length '33' (0 to 32)"},
      {"2001:db8::/129", "bad prefix length '129' (0 to 128)"},
      {"10.0.0.0/", "bad prefix length '' (0 to 32)"},
      {"10.0.0.0 mask", "'mask' needs an address after it"},
      {"10.0.0.0 mask ffff::", "'ffff::' is not of the first address's family"},
      {"10.0.0.1-2001:db8::1", "'2001:db8::1' is not of the first address's family"},
      {"10.0.0.1-", "an address is missing"},
      {"any proto", "'proto' needs a number after it"},
      {"any proto 256", "bad protocol '256' (0 to 255)"},
      {"any proto 0", "protocol 0 means any protocol: leave it out"},
      {"any port", "'port' needs a port or a range after it"},
      {"any port 65536", "bad port '65536' (0 to 65535)"},
      {"any port -5", "bad port '' (0 to 65535)"},
      {"any port 0", "port 0 to 0 means any port: leave it out"},
      {"any port 80 tcp", "unexpected 'tcp'"},
      {"any tcp udp", "unexpected 'udp'"},
      {"10.0.0.1 10.0.0.2", "unexpected '10.0.0.2'"},
  };
  // A text that parses counts as a failure; only MalformedAddress is caught, so any other
  // exception also fails the test.
  for (const auto& c : cases) {
    try {
      parse_net_addr_condition(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const MalformedAddress& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.text;
    }
  }
}

// Each case trips a different refusal in format_net_addr_condition: an unknown kind, family 5 for
// any and for exact, mask bytes past the IPv4 four, and a range built from two empty addresses.
TEST(NetAddrText, ConditionsNoTextGivesDoNotPrint) {
  const NetAddrCondition cases[] = {
      ConditionBuilder::any().kind(4),
      ConditionBuilder::any(5),
      ConditionBuilder::exact("10.0.0.1").family(5),
      ConditionBuilder::masked("10.0.0.1", "2001:db8::1"),  // the mask's bytes beyond the IPv4 four
      ConditionBuilder::range("", "").kind(NET_ADDR_RANGE),
  };
  for (const auto& condition : cases) EXPECT_EQ(format_net_addr_condition(condition), std::nullopt);
  // Any with a non-zero address byte has no text, since parsing "any" leaves the address zero.
  NetAddrCondition any_with_address = ConditionBuilder::any();
  any_with_address.address[0] = 1;
  EXPECT_EQ(format_net_addr_condition(any_with_address), std::nullopt);
}

// ---- Translation endpoints

TranslationEndpoint endpoint_of(const NetAddr& address, std::initializer_list<UCHAR> mac) {
  // Value-initialized first, so an empty or short list leaves the remaining hardware bytes zero.
  TranslationEndpoint endpoint{};
  endpoint.address = address;
  std::copy(mac.begin(), mac.end(), endpoint.hardware_address);
  return endpoint;
}

TEST(TranslationEndpointText, ParsesAndPrintsBack) {
  using sd87_testing::net_addr;
  const struct {
    const char* text;
    const char* printed;  // null: the text itself
    TranslationEndpoint endpoint;
  } cases[] = {
      {"192.168.1.1 tcp port 443 mac 02:00:5E:10:00:FF", nullptr,
       endpoint_of(net_addr("192.168.1.1", 443, 6), {0x02, 0x00, 0x5E, 0x10, 0x00, 0xFF})},
      {"2001:db8::1 udp mac 00:00:00:00:00:01", nullptr, endpoint_of(net_addr("2001:db8::1", 0, 17), {0, 0, 0, 0, 0, 1})},
      {"10.0.0.1 proto 47 port 1", nullptr, endpoint_of(net_addr("10.0.0.1", 1, 47), {})},
      {"unspec", "unspec mac 00:00:00:00:00:00", endpoint_of(net_addr(""), {})},
      {"10.0.0.1 mac 0a:0b:0c:0d:0e:0f", "10.0.0.1 mac 0A:0B:0C:0D:0E:0F",
       endpoint_of(net_addr("10.0.0.1"), {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F})},
  };
  for (const auto& c : cases) {
    const TranslationEndpoint parsed = sd87::writer::parse_translation_endpoint(c.text);
    // Byte comparison of the whole endpoint, so address, protocol, port and every mac byte must
    // match.
    EXPECT_EQ(std::memcmp(&parsed, &c.endpoint, sizeof parsed), 0) << c.text;
    std::string printed = c.printed != nullptr ? c.printed : c.text;
    // The formatter always writes a mac, so expected texts without one gain the all-zero mac.
    if (printed.find(" mac ") == std::string::npos) printed += " mac 00:00:00:00:00:00";
    EXPECT_EQ(sd87::writer::format_translation_endpoint(parsed), printed) << c.text;
  }
}

TEST(TranslationEndpointText, BadTextsAreRefusedAndOddBytesDoNotPrint) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "an empty endpoint (write 'unspec' for an address without a family)"},
      {"any", "not an address: 'any'"},
      {"10.0.0.1/8", "not an address: '10.0.0.1/8'"},
      {"10.0.0.1 port 0", "port 0 means every port: leave it out"},
      {"10.0.0.1 port 1-2", "bad port '1-2' (0 to 65535)"},
      {"10.0.0.1 mac", "'mac' needs a hardware address after it"},
      {"10.0.0.1 mac 00:00:00:00:00", "bad hardware address '00:00:00:00:00' (XX:XX:XX:XX:XX:XX)"},
      {"10.0.0.1 mac 00-00-00-00-00-00", "bad hardware address '00-00-00-00-00-00' (XX:XX:XX:XX:XX:XX)"},
      {"10.0.0.1 mac 00:00:00:00:00:0g", "bad hardware address '00:00:00:00:00:0g' (XX:XX:XX:XX:XX:XX)"},
      {"10.0.0.1 mac 00:00:00:00:00:00 tcp", "unexpected 'tcp'"},
  };
  for (const auto& c : cases) {
    try {
      sd87::writer::parse_translation_endpoint(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const MalformedAddress& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.text;
    }
  }
  // Formatting must refuse family 5, an IPv4 endpoint with a non-zero byte past its first four,
  // and an unset family with a non-zero address.
  TranslationEndpoint odd_family{};
  odd_family.address.family = 5;
  TranslationEndpoint ipv4_tail = endpoint_of(sd87_testing::net_addr("10.0.0.1"), {});
  ipv4_tail.address.address[4] = 1;
  TranslationEndpoint unspec_address{};
  unspec_address.address.address[0] = 1;
  for (const auto& endpoint : {odd_family, ipv4_tail, unspec_address}) {
    EXPECT_EQ(sd87::writer::format_translation_endpoint(endpoint), std::nullopt);
  }
}

}  // namespace
