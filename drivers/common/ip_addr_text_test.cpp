/*
 * Checks the address texts against tables of cases. Each case's address is parsed with inet_pton
 * into the 16 bytes a record holds, written through both the narrow and the wide routine, and
 * compared with the expected text. The cases pin the IPv6 rules: which zero run is compressed, and
 * when an embedded IPv4 address or the short forms appear. The cut cases fill the buffer with a
 * guard character first, so any write past the given length shows as a changed guard.
 */
#include "common/ip_addr_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "common/bytes.h"

namespace {

// The family numbers the writer switches on. The tests pass these, not AF_INET or AF_INET6, which
// serve only for parsing.
constexpr USHORT kUnspecified = 0;
constexpr USHORT kIPv4 = 2;
constexpr USHORT kIPv6 = 23;

// 16 address bytes as a NetAddr holds them: an IPv4 text becomes its host-order word.
struct AddressBytes {
  UCHAR bytes[16] = {};
};

AddressBytes ipv4_address(const char* text) {
  in_addr network = {};
  EXPECT_EQ(inet_pton(AF_INET, text, &network), 1) << text;
  AddressBytes address;
  write_le32(address.bytes, ntohl(network.s_addr));
  return address;
}

AddressBytes ipv6_address(const char* text) {
  AddressBytes address;
  // IPv6 bytes stay in network order, as inet_pton writes them and as the writer reads its groups.
  EXPECT_EQ(inet_pton(AF_INET6, text, address.bytes), 1) << text;
  return address;
}

AddressBytes parse(USHORT family, const char* text) {
  if (family == kIPv4) return ipv4_address(text);
  if (family == kIPv6) return ipv6_address(text);
  // Other families get all-zero bytes; their text does not depend on the address.
  return {};
}

struct TextCase {
  USHORT family;
  const char* address;  // inet_pton's form; ignored for other families
  const char* expected;
  const char* why;
};

// Each row carries a reason that SCOPED_TRACE prints on failure. The ::2 row shows that only a
// last byte of 0 or 1 gives the short forms; with the first 12 bytes zero, any other value is
// written as :: and a dotted quad.
const TextCase kTextCases[] = {
    {kIPv4, "10.0.0.1", "10.0.0.1", "the host-order word's top byte is the first octet"},
    {kIPv4, "255.255.255.255", "255.255.255.255", "the longest IPv4 text"},
    {kIPv4, "0.0.0.0", "0.0.0.0", "zero octets are written"},
    {kUnspecified, "", "<unspecified>", "family 0"},
    {5, "", "<Unsupported address family>", "any other family"},
    {kIPv6, "::", "[::]", "the unspecified address"},
    {kIPv6, "::1", "[::1]", "loopback"},
    {kIPv6, "::2", "[::0.0.0.2]", "only 0 and 1 keep the short forms; the rest is an embedded IPv4 address"},
    {kIPv6, "::10.1.2.3", "[::10.1.2.3]", "IPv4-compatible"},
    {kIPv6, "::ffff:10.0.0.1", "[::ffff:10.0.0.1]", "IPv4-mapped"},
    {kIPv6, "::ffff:0.0.0.1", "[::ffff:0.0.0.1]", "a mapped address never takes the loopback form"},
    {kIPv6, "::1:0:0:1", "[::1:0:0:1]", "group 5 neither 0 nor ffff: plain groups"},
    {kIPv6, "2001:db8:0:0:1:0:0:1", "[2001:db8:0:0:1::1]", "two runs of two tie: the later wins"},
    {kIPv6, "1:0:2:0:3:0:4:0", "[1:0:2:0:3:0:4::]", "runs of one tie: the last, at the end"},
    {kIPv6, "2001:db8:0:1:1:1:1:1", "[2001:db8::1:1:1:1:1]", "a single zero group is compressed"},
    {kIPv6, "fe80::1", "[fe80::1]", "link-local"},
    {kIPv6, "1:0:2:3:4:5:6:7", "[1::2:3:4:5:6:7]", "a single group inside"},
    {kIPv6, "1:0:0:2:0:0:0:0", "[1:0:0:2::]", "the longer run wins over the earlier"},
    {kIPv6, "0:0:1:2:3:4:5:6", "[::1:2:3:4:5:6]", "a run at the start takes two colons"},
    {kIPv6, "1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]", "no zero group: nothing compressed"},
    {kIPv6, "ffff:abcd:ef01:2345:6789:aaaa:bbbb:cccc", "[ffff:abcd:ef01:2345:6789:aaaa:bbbb:cccc]",
     "the longest IPv6 text, lower-case"},
    {kIPv6, "a:b0:c00:d000:1:10:100:1000", "[a:b0:c00:d000:1:10:100:1000]", "no leading zeros"},
};

TEST(IPAddrTextTest, WritesEachFamilyInBothCharacterTypes) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.why);
    const AddressBytes address = parse(c.family, c.address);

    // The longest rows must fit whole in kIPAddrTextChars, or the comparison fails on a cut text.
    char narrow[kIPAddrTextChars];
    EXPECT_EQ(IPAddrToStringA(address.bytes, c.family, narrow), narrow);
    EXPECT_STREQ(narrow, c.expected);

    WCHAR wide[kIPAddrTextChars];
    EXPECT_EQ(IPAddrToStringT(address.bytes, c.family, wide, kIPAddrTextChars), wide);
    const std::string expected = c.expected;
    // Widening the expected ASCII text unit by unit gives the wide text to compare with.
    EXPECT_EQ(std::u16string(wide), std::u16string(expected.begin(), expected.end()));
  }
}

TEST(IPAddrTextTest, IPv6RoutineWritesTheSameText) {
  const AddressBytes address = ipv6_address("2001:db8::ffff:1");
  char text[kIPAddrTextChars];
  EXPECT_EQ(IPv6AddrToStringA(address.bytes, text), text);
  EXPECT_STREQ(text, "[2001:db8::ffff:1]");
}

// A short buffer keeps the start of the text, NUL-terminated, and nothing lands past its end.
TEST(IPAddrTextTest, ShortBufferCutsTheTextAndStaysTerminated) {
  struct CutCase {
    USHORT family;
    const char* address;
    SIZE_T chars;
    const char* expected;
  };
  // For {kIPv6, "2001:db8::1", 8} there is room for 7 characters and the NUL, so "[2001:db8::1]"
  // is cut to "[2001:d". With 1 character only the NUL fits, giving an empty text.
  const CutCase cases[] = {
      {kIPv6, "2001:db8::1", 8, "[2001:d"},       {kIPv6, "::ffff:10.0.0.1", 12, "[::ffff:10."},
      {kIPv6, "::", 3, "[:"},                     {kIPv4, "192.168.100.200", 10, "192.168.1"},
      {kUnspecified, "", 5, "<uns"},              {kIPv6, "::1", 1, ""},
      {kIPv6, "1:2:3:4:5:6:7:8", 18, "[1:2:3:4:5:6:7:8]"},
  };
  constexpr char kGuard = '#';
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.expected);
    const AddressBytes address = parse(c.family, c.address);

    char narrow[32];
    std::memset(narrow, kGuard, sizeof narrow);
    IPAddrToStringT(address.bytes, c.family, narrow, c.chars);
    EXPECT_STREQ(narrow, c.expected);
    // Every position from `chars` on must still hold the guard: the writer never writes beyond the
    // length it was given, not even its terminator.
    for (SIZE_T i = c.chars; i < sizeof narrow; ++i) EXPECT_EQ(narrow[i], kGuard) << "written at " << i;

    WCHAR wide[32];
    std::fill(std::begin(wide), std::end(wide), static_cast<WCHAR>(kGuard));
    IPAddrToStringT(address.bytes, c.family, wide, c.chars);
    const std::string expected = c.expected;
    EXPECT_EQ(std::u16string(wide), std::u16string(expected.begin(), expected.end()));
    for (SIZE_T i = c.chars; i < std::size(wide); ++i) EXPECT_EQ(wide[i], kGuard) << "written at " << i;
  }
}

TEST(IPAddrTextTest, EmptyBufferIsLeftAlone) {
  const AddressBytes address = ipv6_address("::1");
  char text[1] = {'#'};
  // With zero characters not even a terminator is written, and the routine still returns the
  // buffer.
  EXPECT_EQ(IPAddrToStringT(address.bytes, kIPv6, text, 0), text);
  EXPECT_EQ(text[0], '#');
}

}  // namespace
