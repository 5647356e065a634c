/*
 * Table-driven tests of the host forms and the IP literal parsers. Each HostCase is run through
 * normalized() with HttpNormalizeHost or HttpServerHost and compared with its expected text, and
 * SCOPED_TRACE shows the row's `why` when it fails. Literal classification, IPv4 parsing and IPv6
 * parsing are each checked against their own table, without the fixture. The fixture tests end by
 * requiring http_testing::live_header_blocks() to be zero, so no header block may stay live after
 * the loop.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "http_test_support.h"
#include "km/status.h"
#include "trafficflt/http/http_message.h"

namespace {

using http_testing::HttpTest;
using http_testing::normalized;

// One row: the host text given, the text the form must produce, and a reason shown by SCOPED_TRACE
// when the row fails.
struct HostCase {
  std::string_view host;
  std::string_view expected;
  const char* why;
};

const HostCase kHostCases[] = {
    {"Example.COM", "example.com", "lower-cased"},
    {"\xCF\xD0\xC8\xCC\xC5\xD0.\xF0\xF4", "\xEF\xF0\xE8\xEC\xE5\xF0.\xF0\xF4", "code-page 1251 capitals too"},
    {"example.com.", "example.com", "a trailing dot"},
    {"example.com...", "example.com", "trailing dots"},
    {"example.com:8080", "example.com", "a port"},
    {"example.com.:8080", "example.com", "a trailing dot before the port"},
    {"blocked.example ", "blocked.example", "a trailing space, as a Host line's value keeps it"},
    {"blocked.example\t", "blocked.example", "a trailing tab"},
    {"blocked.example. ", "blocked.example", "a trailing dot before a blank"},
    {"Blocked.Example:80 ", "blocked.example", "a port before a blank"},
    {" \tblocked.example", "blocked.example", "leading blanks"},
    {" ", "", "only a blank"},
    {":8080", "", "only a port"},
    {"", "", "nothing"},
    {"WWW.Example.com", "example.com", "www. dropped"},
    {"www.www.example.com", "www.example.com", "www. dropped once"},
    {"www.x", "x", "www. dropped from five bytes"},
    {"www.", "www", "the trailing dot goes first: too short to lose www."},
    {"www", "www", "no www. prefix"},
    {"http://User@Host.Example:81/", "host.example", "a scheme, user information and a port"},
    {"user:secret@host", "host", "user information up to the last '@'"},
    {"a@b@host", "host", "the last '@' decides"},
    {"0x7f.1", "127.0.0.1", "hexadecimal, two parts"},
    {"0X7F.0.0.1", "127.0.0.1", "hexadecimal with a capital X"},
    {"010.0.0.1", "8.0.0.1", "octal"},
    {"3232235777", "192.168.1.1", "one decimal number"},
    {"4294967295", "255.255.255.255", "the largest single number"},
    {"4294967296", "4294967296", "a single number past 32 bits stays"},
    {"99999999999999999999999", "99999999999999999999999", "a number past 64 bits stays"},
    {"192.168.1", "192.168.0.1", "three parts"},
    {"1.2.3.4.5", "1.2.3.4.5", "five parts stay"},
    {"08.0.0.1", "08.0.0.1", "8 in an octal part"},
    {"256.0.0.1", "256.0.0.1", "a leading part past 255"},
    {"1.2.3.256", "1.2.3.256", "a last part past 255"},
    {"0xg.1", "0xg.1", "not hexadecimal"},
    {"1.2.3.4:80", "1.2.3.4", "a literal with a port"},
    {"[::1]:80", "[::1]", "bracketed IPv6 with a port"},
    {"[::1]", "[::1]", "bracketed IPv6"},
    {"[2001:DB8:0:0:0:0:0:1]", "[2001:db8::1]", "bracketed IPv6 compressed"},
    {"[::FFFF:192.0.2.1]:443", "[::ffff:192.0.2.1]", "bracketed IPv6 with an IPv4 tail"},
    {"[zz::1]:80", "[zz::1]", "bracketed but no literal: kept whole"},
    {"[fe80::1", "[fe80", "no closing bracket: cut at the first ':'"},
    {"www.1.2.3.4", "1.2.3.4", "www. dropped, no literal looked for"},
};

TEST_F(HttpTest, HostsNormaliseAsTheTableSays) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(normalized(HttpNormalizeHost, c.host), c.expected) << c.host;
  }
  // A nonzero count means a normalised text from the loop was left unfreed.
  EXPECT_EQ(http_testing::live_header_blocks(), 0u);
}

TEST_F(HttpTest, ALongHostIsNormalisedWhole) {
  const std::string host = "WWW." + std::string(300, 'A') + ".example:80";
  EXPECT_EQ(normalized(HttpNormalizeHost, host), std::string(300, 'a') + ".example");
}

// The host a server reads of a Host line's value: up to its first ':', a bracketed one up to its
// ']', user information kept; the rest of the form as the normalised host's.
TEST_F(HttpTest, AServerReadsTheHostUpToItsFirstColon) {
  // Each row has an '@' after the colon. The server form stops at the first ':' (or at the ']' of
  // a bracketed literal), so it never takes the part before '@' as user information. For example,
  // "user:secret@host" gives "user" here but "host" from HttpNormalizeHost.
  const HostCase cases[] = {
      {"blocked.example:80@other.example", "blocked.example", "a port followed by '@'"},
      {"blocked.example:@x", "blocked.example", "an empty port"},
      {"blocked.example:1@", "blocked.example", "'@' last"},
      {"[::1]:80@other.example", "[::1]", "bracketed: up to its ']'"},
      {"[2001:DB8:0::1]:80@x", "[2001:db8::1]", "a bracketed literal in its text form"},
      {"WWW.Blocked.Example.:80@x", "blocked.example", "lower-cased, www. and the trailing dot dropped"},
      {"user:secret@host", "user", "what the normalised host takes for user information"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(normalized(HttpServerHost, c.host), c.expected) << c.host;
  }
  EXPECT_EQ(http_testing::live_header_blocks(), 0u);
}

// A text and the family HttpClassifyIPLiteral must report for it, with kHttpLiteralNone when it is
// neither form.
struct ClassifyCase {
  std::string_view text;
  USHORT family;
};

// Only the shape counts here: "1234" is IPv4 though it has no dot, while "::" is refused for want
// of a digit even though HttpParseIPv6Literal accepts it.
const ClassifyCase kClassifyCases[] = {
    {"1.2.3.4", kHttpLiteralIPv4},
    {"0x7f.1", kHttpLiteralIPv4},
    {"1234", kHttpLiteralIPv4},
    {"1.2.3.4.5", kHttpLiteralNone},  // four dots
    {"1.a", kHttpLiteralNone},        // a hex letter without 'x'
    {"x1", kHttpLiteralNone},         // 'x' not after '0'
    {"1x1", kHttpLiteralNone},
    {".", kHttpLiteralNone},          // no digit
    {"", kHttpLiteralNone},
    {"1.2.3.g", kHttpLiteralNone},
    {"1:2:3:4:5:6:7:8", kHttpLiteralIPv6},
    {"::1", kHttpLiteralIPv6},
    {"fe80::", kHttpLiteralIPv6},
    {"::ffff:1.2.3.4", kHttpLiteralIPv6},
    {"::ffff:1.2.4", kHttpLiteralNone},  // two dots
    {"1:2:3:4:5:6:7", kHttpLiteralNone},  // six single colons, no "::"
    {"1:2:3:4:5:6:7:8:9", kHttpLiteralNone},
    {"1::2::3", kHttpLiteralNone},
    {"::", kHttpLiteralNone},  // no digit
    {"0x1::1", kHttpLiteralNone},
};

TEST(HttpLiteralTest, LiteralsAreClassifiedByTheirCharacters) {
  for (const ClassifyCase& c : kClassifyCases) {
    // The functions take a counted text, so data() and size() are passed, not a terminated string.
    EXPECT_EQ(HttpClassifyIPLiteral(c.text.data(), c.text.size()), c.family) << c.text;
  }
}

struct IPv4Case {
  std::string_view text;
  bool parses;
  ULONG address;
};

// The three all-ones rows reach 2^32 − 1 in decimal, hexadecimal and octal (037777777777 is 32
// one-bits); "4294967296" and "0x100000000" are 2^32, one past it, and must be refused.
const IPv4Case kIPv4Cases[] = {
    {"1.2.3.4", true, 0x01020304},
    {"0x7f.1", true, 0x7F000001},
    {"0x7F.0x0.0.01", true, 0x7F000001},
    {"010.0.0.1", true, 0x08000001},
    {"0", true, 0},
    {"4294967295", true, 0xFFFFFFFF},
    {"0xffffffff", true, 0xFFFFFFFF},
    {"037777777777", true, 0xFFFFFFFF},
    {"1.2.65535", false, 0},  // the last of several parts stays below 256
    {"4294967296", false, 0},
    {"0x100000000", false, 0},
    {"18446744073709551617", false, 0},  // would wrap to 1 in 64 bits
    {"1.2.3.4.5", false, 0},
    {"1..2", false, 0},
    {"08", false, 0},
    {"0x1g", false, 0},
    {"1a", false, 0},
    {"", false, 0},
};

TEST(HttpLiteralTest, IPv4LiteralsParseInEachBaseAndRefuseOverflow) {
  for (const IPv4Case& c : kIPv4Cases) {
    // Seeded with a non-zero pattern, so a parser that reports success without writing the address
    // fails the check. On refusal the value is not looked at.
    ULONG address = 0xDEADBEEF;
    // "!= FALSE" turns the BOOLEAN result into a bool for the comparison with `parses`.
    EXPECT_EQ(HttpParseIPv4Literal(c.text.data(), c.text.size(), &address) != FALSE, c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

// The 16 bytes expected in network order; rows that must fail leave them zero, and they are not
// checked.
struct IPv6Case {
  std::string_view text;
  bool parses;
  std::array<UCHAR, 16> address;
};

const IPv6Case kIPv6Cases[] = {
    {"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"::", true, {}},
    {"2001:db8::8:800:200c:417a", true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 8, 8, 0, 0x20, 0x0c, 0x41, 0x7a}},
    {"1:2:3:4:5:6:7:8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
    {"fe80::", true, {0xfe, 0x80}},
    {"::ffff:192.0.2.1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
    {"1:2:3:4:5:6:1.2.3.4", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
    {"1:2:3:4:5:6:7::", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
    {"1:2:3:4:5:6:7:8:9", false, {}},
    {"1:2:3:4:5:6:7", false, {}},
    {"1::2::3", false, {}},
    {"12345::", false, {}},
    {":1::", false, {}},
    {"1::2:", false, {}},
    {"1:2:3:4::5:6:7:8", false, {}},
    {"::1.2.3.256", false, {}},
    {"::1.2.3", false, {}},
    {"::1.2.3.4.5", false, {}},
    {"::0001.2.3.4", false, {}},
    {"", false, {}},
};

TEST(HttpLiteralTest, IPv6LiteralsParseIntoNetworkOrder) {
  for (const IPv6Case& c : kIPv6Cases) {
    // Zeroed, so any bytes the parser leaves unwritten compare the same way on every run.
    UCHAR address[16] = {};
    EXPECT_EQ(HttpParseIPv6Literal(c.text.data(), c.text.size(), address) != FALSE, c.parses) << c.text;
    if (c.parses) {
      // Compared as 16-byte string_views so that a mismatch prints both addresses; the explicit
      // length keeps zero bytes inside the comparison.
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(address), 16),
                std::string_view(reinterpret_cast<const char*>(c.address.data()), 16))
          << c.text;
    }
  }
}

}  // namespace
