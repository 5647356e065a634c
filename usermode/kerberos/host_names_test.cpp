/*
 * Tests the UTF-8 name helpers against a controlled resolver table and computer name. The cases
 * cover resolution order and canonical names, the single retry under the DNS host name, and error
 * codes that must also be left as the last error. Others cover cleanup when allocation fails,
 * refusal of invalid UTF-8, the buffer limits of the name functions, and the pure helpers
 * SplitHostPort and CleanHostName. HostNamesTest installs kHosts and a computer name before each
 * test. Nodes lists the node of each resolver query so far, which shows whether a retry happened.
 */
#include "kerberos/host_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kerberos/control.h"
#include "kerberos_test_support.h"
#include "um/control/computer_name.h"
#include "um/control/resolver.h"
#include "um/last_error.h"

namespace {

using um::control::ResolverQuery;

// Two hosts: a non-ASCII name with three addresses in mixed family order and a mixed-case
// canonical name, and the fixture's DNS computer name with one address and an empty canonical name
// string.
const um::control::ResolverTable kHosts{
    {{u"b\u00fccher.example.org", {"192.0.2.1", "2001:db8::1", "192.0.2.2"}, u"B\u00fccher.Example.ORG"},
     {u"build-agent-number-42", {"192.0.2.42"}, u""}},
    {}};

class HostNamesTest : public kerberos_testing::KerberosTest {
 protected:
  void SetUp() override {
    KerberosTest::SetUp();
    ASSERT_TRUE(um::control::set_resolver_table(kHosts));
    // HostNameOneByteShortFailsAndLeavesTheBuffer expects the NetBIOS name BUILD-AGENT-NUM from
    // this computer name; tests that need a different name set it again.
    ASSERT_TRUE(um::control::set_computer_name(u"build-agent-number-42"));
  }

  static std::vector<std::u16string> Nodes() {
    std::vector<std::u16string> nodes;
    for (const ResolverQuery& query : um::control::resolver_queries()) nodes.push_back(query.node);
    return nodes;
  }
};

// The node keeps its case on the way to the resolver: the query log shows the upper-case U+00DC
// form, yet the lower-case table entry is still found.
TEST_F(HostNamesTest, EntriesComeInTheResolversOrderWithTheCanonicalNameInUtf8) {
  ADDRINFOA hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = 1;
  ADDRINFOA* list = nullptr;
  ASSERT_EQ(kerberos::GetAddrInfoUtf8("B\xc3\x9c"
                                      "CHER.example.org",
                                      "88", &hints, &list),
            0);
  std::vector<int> families;
  for (const ADDRINFOA* entry = list; entry != nullptr; entry = entry->ai_next) {
    families.push_back(entry->ai_family);
    // 28 and 16 are the sizes of SOCKADDR_IN6 and SOCKADDR_IN, so this checks that each entry's
    // address was copied at its full length.
    EXPECT_EQ(entry->ai_addrlen, entry->ai_family == AF_INET6 ? 28u : 16u);
    EXPECT_EQ(entry->ai_socktype, 1);
    // Only the first entry carries the canonical name.
    EXPECT_EQ(entry->ai_canonname == nullptr, entry != list);
  }
  EXPECT_EQ(families, (std::vector<int>{AF_INET, AF_INET6, AF_INET}));
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->ai_canonname,
               "B\xc3\xbc"
               "cher.Example.ORG");
  SOCKADDR_IN first;
  std::memcpy(&first, list->ai_addr, sizeof first);
  // sin_port is in network byte order, so port 88 reads back as 88 << 8 on a little-endian host.
  EXPECT_EQ(first.sin_port, 88 << 8);
  EXPECT_EQ(first.sin_addr.S_un.S_un_b.s_b4, 1);
  kerberos::FreeAddrInfoUtf8(list);
  // AF_UNSPEC is logged because these hints left ai_family at zero.
  EXPECT_EQ(um::control::resolver_queries(),
            (std::vector<ResolverQuery>{{u"B\u00dcCHER.example.org", u"88", AF_UNSPEC}}));
}

// dnsHostName and netbiosName set the computer name; error is the expected result, and nodes are
// the resolver queries expected in order.
struct RetryCase {
  const char* node;
  const char16_t* dnsHostName;
  const char16_t* netbiosName;  // null: from the DNS host name
  int error;
  std::vector<std::u16string> nodes;
  const char* name;
};

class HostNamesRetryTest : public HostNamesTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(HostNamesRetryTest, RetriesOnceUnderTheDnsHostName) {
  const RetryCase& c = GetParam();
  ASSERT_TRUE(c.netbiosName != nullptr ? um::control::set_computer_name(c.dnsHostName, c.netbiosName)
                                       : um::control::set_computer_name(c.dnsHostName));
  ADDRINFOA* list = nullptr;
  // Without hints or a service, the test leaves the node as the only input that matters.
  EXPECT_EQ(kerberos::GetAddrInfoUtf8(c.node, nullptr, nullptr, &list), c.error);
  if (c.error != 0) {
    // On failure the returned code must also be left as the last error.
    EXPECT_EQ(WSAGetLastError(), c.error);
  }
  EXPECT_EQ(list != nullptr, c.error == 0);
  kerberos::FreeAddrInfoUtf8(list);
  EXPECT_EQ(Nodes(), c.nodes);
}

// In the first case the 15-character node matches BUILD-AGENT-NUM and the retry finds
// build-agent-number-42. In the second the retry name is missing from kHosts, and no third query
// follows.
INSTANTIATE_TEST_SUITE_P(Nodes, HostNamesRetryTest,
                         ::testing::Values(RetryCase{"Build-Agent-Num",
                                                     u"build-agent-number-42",
                                                     nullptr,
                                                     0,
                                                     {u"Build-Agent-Num", u"build-agent-number-42"},
                                                     "cut_name_found_by_the_retry"},
                                           RetryCase{"build-agent-num",
                                                     u"build-agent-number-43",
                                                     nullptr,
                                                     WSAHOST_NOT_FOUND,
                                                     {u"build-agent-num", u"build-agent-number-43"},
                                                     "retried_only_once"},
                                           RetryCase{"build-agent-nux",
                                                     u"build-agent-number-42",
                                                     nullptr,
                                                     WSAHOST_NOT_FOUND,
                                                     {u"build-agent-nux"},
                                                     "not_the_netbios_name"},
                                           RetryCase{"build-agent-nu",
                                                     u"build-agent-number-42",
                                                     u"build-agent-nu",
                                                     WSAHOST_NOT_FOUND,
                                                     {u"build-agent-nu"},
                                                     "netbios_name_shorter_than_15"},
                                           RetryCase{"build-agent-number-4",
                                                     u"build-agent-number-42",
                                                     nullptr,
                                                     WSAHOST_NOT_FOUND,
                                                     {u"build-agent-number-4"},
                                                     "node_longer_than_15"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Reading the DNS name fails, so no retry is made; WSAHOST_NOT_FOUND from the first lookup, not
// the name-read error, is returned and left as the last error.
TEST_F(HostNamesTest, TheFirstAttemptsErrorSurvivesTheNameQueries) {
  um::control::fail_computer_name(ComputerNameDnsHostname, ERROR_NOT_ENOUGH_MEMORY);
  ADDRINFOA* list = nullptr;
  EXPECT_EQ(kerberos::GetAddrInfoUtf8("build-agent-num", nullptr, nullptr, &list), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(Nodes(), std::vector<std::u16string>{u"build-agent-num"});
}

// The counts 0 through 2 go to fail_allocation_after while converting the three-entry list, and
// each pass must still give WSA_NOT_ENOUGH_MEMORY and a null list.
TEST_F(HostNamesTest, AFailedConversionFreesWhatWasBuilt) {
  for (unsigned built = 0; built < 3; ++built) {
    kerberos::control::fail_allocation_after(built);
    // list starts out non-null, which shows that GetAddrInfoUtf8 sets it to null itself before
    // failing.
    ADDRINFOA* list = reinterpret_cast<ADDRINFOA*>(1);
    EXPECT_EQ(kerberos::GetAddrInfoUtf8("b\xc3\xbc"
                                        "cher.example.org",
                                        nullptr, nullptr, &list),
              WSA_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(WSAGetLastError(), WSA_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(list, nullptr);
  }
}

// Invalid UTF-8 in the node or the service, and a null result pointer, each fail with WSAEINVAL
// before any resolver query.
TEST_F(HostNamesTest, TextThatIsNotUtf8IsRefusedUnresolved) {
  ADDRINFOA* list = nullptr;
  EXPECT_EQ(kerberos::GetAddrInfoUtf8("bad\xff", nullptr, nullptr, &list), WSAEINVAL);
  EXPECT_EQ(kerberos::GetAddrInfoUtf8("host", "\xc3", nullptr, &list), WSAEINVAL);
  EXPECT_EQ(kerberos::GetAddrInfoUtf8("host", nullptr, nullptr, nullptr), WSAEINVAL);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(um::control::resolver_queries().empty());
}

TEST_F(HostNamesTest, HostNameOneByteShortFailsAndLeavesTheBuffer) {
  // "BUILD-AGENT-NUM" and its terminator take 16 bytes.
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  // Size 15 leaves no room for the terminator, so nothing may be written.
  EXPECT_EQ(kerberos::GetHostNameUtf8(buffer, 15), WSAEFAULT);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
  // A null buffer is refused before the computer name is read.
  EXPECT_EQ(kerberos::GetHostNameUtf8(nullptr, 16), WSAEFAULT);
  ASSERT_EQ(kerberos::GetHostNameUtf8(buffer, 16), 0);
  EXPECT_STREQ(buffer, "BUILD-AGENT-NUM");
}

struct ComputerNameCase {
  size_t length;
  int error;
  const char* name;
};

class ComputerNameUtf16Test : public HostNamesTest, public ::testing::WithParamInterface<ComputerNameCase> {};

// The buffer is filled with 'x', so a refused name can be seen to have left it untouched.
TEST_P(ComputerNameUtf16Test, TakesNamesThatFitTheBuffer) {
  const std::u16string name(GetParam().length, u'h');
  ASSERT_TRUE(um::control::set_computer_name(name));
  std::u16string buffer(kerberos::kComputerNameUnits + 1, u'x');
  EXPECT_EQ(kerberos::GetComputerNameUtf16(ComputerNameDnsHostname, buffer.data()), GetParam().error);
  if (GetParam().error == 0) {
    EXPECT_EQ(std::u16string(buffer.c_str()), name);
  } else {
    EXPECT_EQ(WSAGetLastError(), GetParam().error);
    EXPECT_EQ(buffer, std::u16string(kerberos::kComputerNameUnits + 1, u'x'));
  }
}

// A 255-unit name fits the first 256-unit read with its terminator, 256 forces a second read, 512
// fills kComputerNameUnits exactly, and 513 is refused.
INSTANTIATE_TEST_SUITE_P(Lengths, ComputerNameUtf16Test,
                         ::testing::Values(ComputerNameCase{255, 0, "fits_the_first_read"},
                                           ComputerNameCase{256, 0, "needs_a_second_read"},
                                           ComputerNameCase{512, 0, "fills_the_buffer"},
                                           ComputerNameCase{513, WSAEFAULT, "does_not_fit"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A null buffer is refused before any call, and a failed name read passes its Windows error code
// unchanged through both GetComputerNameUtf16 and GetHostNameUtf8.
TEST_F(HostNamesTest, ComputerNameFailuresPassOn) {
  EXPECT_EQ(kerberos::GetComputerNameUtf16(ComputerNameNetBIOS, nullptr), WSAEFAULT);
  um::control::fail_computer_name(ComputerNameNetBIOS, ERROR_NOT_ENOUGH_MEMORY);
  WCHAR buffer[kerberos::kComputerNameUnits + 1];
  EXPECT_EQ(kerberos::GetComputerNameUtf16(ComputerNameNetBIOS, buffer), static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
  char host[64];
  EXPECT_EQ(kerberos::GetHostNameUtf8(host, sizeof host), static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(HostNamesTest, WideToUtf8NeedsRoomForTheTextAndItsTerminator) {
  // "h\u00e9" is three bytes in UTF-8.
  char buffer[8] = "untouch";
  // Size 3 leaves no room for the terminator, so the buffer keeps its old contents.
  EXPECT_EQ(kerberos::WideToUtf8Buffer(u"h\u00e9", buffer, 3), kerberos::kOutOfMemory);
  EXPECT_STREQ(buffer, "untouch");
  EXPECT_EQ(kerberos::WideToUtf8Buffer(nullptr, buffer, 8), kerberos::kOutOfMemory);
  ASSERT_EQ(kerberos::WideToUtf8Buffer(u"h\u00e9", buffer, 4), 0);
  EXPECT_STREQ(buffer, "h\xc3\xa9");
}

struct SplitCase {
  const char* name;
  const char* host;
  const char* port;  // null: none
  const char* label;
};

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

// The has_value check already fails any mismatched case, so the port text is compared only when
// both sides have one.
TEST_P(SplitHostPortTest, SplitsOffAPortOnlyWhereOneIs) {
  const kerberos::HostAndPort parts = kerberos::SplitHostPort(GetParam().name);
  EXPECT_EQ(parts.host, GetParam().host);
  EXPECT_EQ(parts.port.has_value(), GetParam().port != nullptr);
  if (parts.port && GetParam().port != nullptr) {
    EXPECT_EQ(*parts.port, GetParam().port);
  }
}

// "a:b:c" has two colons and the empty name has none, so both come back whole with no port.
INSTANTIATE_TEST_SUITE_P(
    Names, SplitHostPortTest,
    ::testing::Values(SplitCase{"web.example.org:8080", "web.example.org", "8080", "name_and_port"},
                      SplitCase{"web.example.org", "web.example.org", nullptr, "name_alone"},
                      SplitCase{"fe80::1", "fe80::1", nullptr, "ipv6_literal_keeps_its_colons"},
                      SplitCase{"[fe80::1]:88", "fe80::1", "88", "bracketed_literal_and_port"},
                      SplitCase{"[fe80::1]", "fe80::1", nullptr, "bracketed_literal_alone"},
                      SplitCase{"[fe80::1]x", "[fe80::1]x", nullptr, "bracket_not_followed_by_a_port"},
                      SplitCase{"web.example.org:", "web.example.org", nullptr, "empty_port"},
                      SplitCase{"a:b:c", "a:b:c", nullptr, "two_colons"}, SplitCase{"", "", nullptr, "empty"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(CleanHostNameTest, LowerCasesAsciiAndDropsOneTrailingDot) {
  EXPECT_EQ(kerberos::CleanHostName("MixedCase.Example.ORG."), "mixedcase.example.org");
  // Only ASCII is lowered, so the UTF-8 bytes of U+00DC stay as they are while the ASCII letters
  // around them change.
  EXPECT_EQ(kerberos::CleanHostName("two.dots.."), "two.dots.");
  EXPECT_EQ(kerberos::CleanHostName("B\xc3\x9c"
                                    "CHER"),
            "b\xc3\x9c"
            "cher");
  EXPECT_EQ(kerberos::CleanHostName(""), "");
}

}  // namespace
