/*
 * Checks GetAddrInfoW, FreeAddrInfoW and GetNameInfoW against kTable, which the fixture installs
 * before each test and replaces with the host resolver afterwards. The fixture also compares
 * open_address_lists before and after, so a list not freed, or freed twice, fails the test. The
 * forward cases read each entry back through GetNameInfoW with numeric flags, and the reverse
 * cases build their socket addresses through GetAddrInfoW. Each path is therefore exercised by the
 * other's tests. The last test runs without the fixture, on the host resolver that every TearDown
 * restores.
 */
#include "um/control/resolver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "um/last_error.h"
#include "um/ws2tcpip.h"

namespace {

const um::control::ResolverTable kTable{
    {{u"alpha.example.org", {"192.0.2.1", "2001:db8::1", "192.0.2.2"}, u"Alpha.Example.ORG"},
     {u"v6only.example.org", {"2001:db8::6"}, u""},
     {u"bare.example.org", {"192.0.2.9"}, u""},
     {u"b\u00fccher.example.org", {"192.0.2.30"}, u""}},
    {{"192.0.2.1", u"alpha-rev.example.org"}, {"2001:db8::1", u"six.example.org"}}};

// Every test answers from the table, and gives back every list it was given.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the table is set, so lists left open by earlier tests do not count against this
    // one.
    openBefore_ = um::control::open_address_lists();
    ASSERT_TRUE(um::control::set_resolver_table(kTable));
    // Clears the last error so that later checks see only what the call under test set.
    SetLastError(0);
  }
  void TearDown() override {
    // Restoring the host resolver keeps the table from reaching later tests, the fixtureless one
    // included.
    um::control::use_host_resolver();
    EXPECT_EQ(um::control::open_address_lists(), openBefore_);
  }

 private:
  unsigned openBefore_ = 0;
};

// "address port" of an entry, read back with GetNameInfoW.
std::string EntryText(const ADDRINFOW& entry) {
  WCHAR node[NI_MAXHOST];
  WCHAR service[NI_MAXSERV];
  // Numeric flags skip the reverse table and print the port as a number, e.g. "2001:db8::1 0" when
  // no service was asked.
  if (GetNameInfoW(entry.ai_addr, static_cast<int>(entry.ai_addrlen), node, NI_MAXHOST, service, NI_MAXSERV,
                   NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unreadable";
  }
  return platform::to_utf8(node) + " " + platform::to_utf8(service);
}

// error is both the expected return and the expected last error; entries are "address port" in
// list order; name becomes the case's test name.
struct LookupCase {
  const char16_t* node;
  const char16_t* service;
  int family;
  int flags;
  int error;
  std::vector<std::string> entries;
  const char16_t* canonical;  // null: none
  const char* name;
};

class ResolverLookupTest : public ResolverTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ResolverLookupTest, AnswersFromTheTable) {
  const LookupCase& c = GetParam();
  ADDRINFOW hints{};
  hints.ai_family = c.family;
  hints.ai_flags = c.flags;
  // Nonzero values that every entry must carry back unchanged.
  hints.ai_socktype = 1;
  hints.ai_protocol = 6;
  // A non-null start value shows that a failing call resets the result to null.
  ADDRINFOW* list = reinterpret_cast<ADDRINFOW*>(1);
  ASSERT_EQ(GetAddrInfoW(c.node, c.service, &hints, &list), c.error);
  EXPECT_EQ(WSAGetLastError(), c.error);
  if (c.error != 0) {
    EXPECT_EQ(list, nullptr);
    return;
  }
  std::vector<std::string> entries;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    entries.push_back(EntryText(*entry));
    // 28 and 16 are the sizes of SOCKADDR_IN6 and SOCKADDR_IN.
    EXPECT_EQ(entry->ai_addrlen, entry->ai_family == AF_INET6 ? 28u : 16u);
    EXPECT_EQ(entry->ai_addr->sa_family, entry->ai_family);
    EXPECT_EQ(entry->ai_socktype, 1);
    EXPECT_EQ(entry->ai_protocol, 6);
    // Only the first entry may carry the canonical name.
    if (entry != list) {
      EXPECT_EQ(entry->ai_canonname, nullptr);
    }
  }
  EXPECT_EQ(entries, c.entries);
  if (c.canonical == nullptr) {
    EXPECT_EQ(list->ai_canonname, nullptr);
  } else {
    ASSERT_NE(list->ai_canonname, nullptr);
    EXPECT_EQ(std::u16string(list->ai_canonname), c.canonical);
  }
  FreeAddrInfoW(list);
}

// Ports read 0 whenever no service is given. "[fe80::1]" is neither a literal nor a table name.
// The null-node cases expect the IPv6 address first, and "no_node_and_no_service" fails before the
// table is searched.
INSTANTIATE_TEST_SUITE_P(
    Names, ResolverLookupTest,
    ::testing::Values(
        LookupCase{u"alpha.example.org",
                   nullptr,
                   AF_UNSPEC,
                   AI_CANONNAME,
                   0,
                   {"192.0.2.1 0", "2001:db8::1 0", "192.0.2.2 0"},
                   u"Alpha.Example.ORG",
                   "in_the_tables_order"},
        LookupCase{u"ALPHA.Example.org.",
                   u"88",
                   AF_INET,
                   AI_CANONNAME,
                   0,
                   {"192.0.2.1 88", "192.0.2.2 88"},
                   u"Alpha.Example.ORG",
                   "any_case_a_trailing_dot_a_port_one_family"},
        LookupCase{
            u"alpha.example.org", u"88", AF_INET6, 0, 0, {"2001:db8::1 88"}, nullptr, "no_canonical_name_unless_asked"},
        LookupCase{u"bare.example.org",
                   nullptr,
                   AF_UNSPEC,
                   AI_CANONNAME,
                   0,
                   {"192.0.2.9 0"},
                   u"bare.example.org",
                   "canonical_name_as_asked"},
        LookupCase{u"B\u00dcCHER.example.org",
                   nullptr,
                   AF_UNSPEC,
                   AI_CANONNAME,
                   0,
                   {"192.0.2.30 0"},
                   u"B\u00dcCHER.example.org",
                   "non_ascii_name"},
        LookupCase{
            u"v6only.example.org", nullptr, AF_INET, 0, WSAHOST_NOT_FOUND, {}, nullptr, "no_address_of_the_family"},
        LookupCase{u"v6only.example.org", nullptr, AF_INET6, 0, 0, {"2001:db8::6 0"}, nullptr, "ipv6_only"},
        LookupCase{u"missing.example.org", nullptr, AF_UNSPEC, 0, WSAHOST_NOT_FOUND, {}, nullptr, "not_in_the_table"},
        LookupCase{u"fe80::1", u"443", AF_UNSPEC, AI_CANONNAME, 0, {"fe80::1 443"}, u"fe80::1", "ipv6_literal"},
        LookupCase{u"192.0.2.50", nullptr, AF_INET, AI_NUMERICHOST, 0, {"192.0.2.50 0"}, nullptr, "ipv4_literal"},
        LookupCase{u"192.0.2.50", nullptr, AF_INET6, 0, WSAHOST_NOT_FOUND, {}, nullptr, "literal_of_another_family"},
        LookupCase{u"[fe80::1]", nullptr, AF_UNSPEC, 0, WSAHOST_NOT_FOUND, {}, nullptr, "brackets_are_no_literal"},
        LookupCase{u"alpha.example.org",
                   nullptr,
                   AF_UNSPEC,
                   AI_NUMERICHOST,
                   WSAHOST_NOT_FOUND,
                   {},
                   nullptr,
                   "numeric_host_refuses_a_name"},
        LookupCase{
            u"alpha.example.org", u"kerberos", AF_UNSPEC, 0, WSATYPE_NOT_FOUND, {}, nullptr, "service_not_a_port"},
        LookupCase{u"alpha.example.org", u"65536", AF_UNSPEC, 0, WSATYPE_NOT_FOUND, {}, nullptr, "port_too_large"},
        LookupCase{u"alpha.example.org", nullptr, 99, 0, WSAEAFNOSUPPORT, {}, nullptr, "unknown_family"},
        LookupCase{u"alpha.example.org", nullptr, AF_UNSPEC, 0x100, WSAEINVAL, {}, nullptr, "unknown_flag"},
        LookupCase{nullptr, nullptr, AF_UNSPEC, 0, WSAHOST_NOT_FOUND, {}, nullptr, "no_node_and_no_service"},
        LookupCase{nullptr, u"80", AF_UNSPEC, 0, 0, {"::1 80", "127.0.0.1 80"}, nullptr, "no_node_is_the_loopback"},
        LookupCase{nullptr,
                   u"80",
                   AF_UNSPEC,
                   AI_PASSIVE,
                   0,
                   {":: 80", "0.0.0.0 80"},
                   nullptr,
                   "no_node_passive_is_the_wildcard"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Records failing questions too, with a null service as an empty string and null hints as
// AF_UNSPEC; the call without a result pointer comes after the check.
TEST_F(ResolverTest, RecordsEachQuestionAndNeedsAResultPointer) {
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  ADDRINFOW* list = nullptr;
  EXPECT_EQ(GetAddrInfoW(u"missing.example.org", u"88", &hints, &list), WSAHOST_NOT_FOUND);
  EXPECT_EQ(GetAddrInfoW(u"bare.example.org", nullptr, nullptr, &list), 0);
  FreeAddrInfoW(list);
  // A null list must not lower the count, or TearDown's comparison would fail.
  FreeAddrInfoW(nullptr);
  EXPECT_EQ(um::control::resolver_queries(),
            (std::vector<um::control::ResolverQuery>{{u"missing.example.org", u"88", AF_INET},
                                                     {u"bare.example.org", u"", AF_UNSPEC}}));
  EXPECT_EQ(GetAddrInfoW(u"bare.example.org", nullptr, nullptr, nullptr), WSAEINVAL);
}

TEST_F(ResolverTest, ATableWithAnAddressThatIsNoLiteralIsRefusedAndTheOldOneKept) {
  EXPECT_FALSE(um::control::set_resolver_table({{{u"x.example.org", {"192.0.2.300"}, u""}}, {}}));
  EXPECT_FALSE(um::control::set_resolver_table({{}, {{"host.example.org", u"x"}}}));
  ADDRINFOW* list = nullptr;
  ASSERT_EQ(GetAddrInfoW(u"bare.example.org", nullptr, nullptr, &list), 0);
  FreeAddrInfoW(list);
}

// A socket address of the literal and port, with its length.
struct SocketAddress {
  // Large enough for either family.
  SOCKADDR_IN6 storage{};
  int length = 0;
};

// Built with AI_NUMERICHOST, so a literal resolves without the table's names; only the first entry
// is copied. On failure the length stays 0.
SocketAddress AddressOf(const char16_t* literal, const char16_t* port) {
  SocketAddress address;
  ADDRINFOW hints{};
  hints.ai_flags = AI_NUMERICHOST;
  ADDRINFOW* list = nullptr;
  EXPECT_EQ(GetAddrInfoW(literal, port, &hints, &list), 0);
  if (list == nullptr) return address;
  std::memcpy(&address.storage, list->ai_addr, list->ai_addrlen);
  address.length = static_cast<int>(list->ai_addrlen);
  FreeAddrInfoW(list);
  return address;
}

struct ReverseCase {
  const char16_t* address;
  int flags;
  int error;
  const char16_t* node;
  const char* name;
};

class ResolverReverseTest : public ResolverTest, public ::testing::WithParamInterface<ReverseCase> {};

TEST_P(ResolverReverseTest, NamesTheAddress) {
  const ReverseCase& c = GetParam();
  // The port 88 comes back as a number, because the table path names no services.
  const SocketAddress address = AddressOf(c.address, u"88");
  // Preset text shows that a failing call writes nothing.
  WCHAR node[NI_MAXHOST] = u"untouched";
  WCHAR service[NI_MAXSERV] = u"untouched";
  ASSERT_EQ(GetNameInfoW(reinterpret_cast<const SOCKADDR*>(&address.storage), address.length, node, NI_MAXHOST, service,
                         NI_MAXSERV, c.flags),
            c.error);
  if (c.error != 0) {
    EXPECT_EQ(WSAGetLastError(), c.error);
    EXPECT_EQ(std::u16string(node), u"untouched");
    return;
  }
  EXPECT_EQ(std::u16string(node), c.node);
  EXPECT_EQ(std::u16string(service), u"88");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ResolverReverseTest,
    ::testing::Values(ReverseCase{u"192.0.2.1", NI_NAMEREQD, 0, u"alpha-rev.example.org", "ipv4_reverse_name"},
                      ReverseCase{u"2001:db8::1", NI_NAMEREQD, 0, u"six.example.org", "ipv6_reverse_name"},
                      ReverseCase{u"192.0.2.2", NI_NAMEREQD, WSAHOST_NOT_FOUND, nullptr, "no_name_but_required"},
                      ReverseCase{u"192.0.2.2", 0, 0, u"192.0.2.2", "no_name_gives_the_number"},
                      ReverseCase{u"192.0.2.1", NI_NUMERICHOST, 0, u"192.0.2.1", "numeric_asked"},
                      ReverseCase{u"192.0.2.1", NI_NOFQDN, WSAEINVAL, nullptr, "flag_not_taken"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ResolverTest, NameInfoRefusesWhatItCannotRead) {
  const SocketAddress v4 = AddressOf(u"192.0.2.1", u"88");
  const auto* address = reinterpret_cast<const SOCKADDR*>(&v4.storage);
  WCHAR node[NI_MAXHOST] = u"untouched";
  WCHAR service[NI_MAXSERV];
  // A null address gives WSAEFAULT even though the length 16 would suffice.
  EXPECT_EQ(GetNameInfoW(nullptr, 16, node, NI_MAXHOST, nullptr, 0, 0), WSAEFAULT);
  // 15 bytes is one short of SOCKADDR_IN.
  EXPECT_EQ(GetNameInfoW(address, 15, node, NI_MAXHOST, nullptr, 0, 0), WSAEFAULT);
  // Neither buffer is given, so nothing was asked.
  EXPECT_EQ(GetNameInfoW(address, 16, nullptr, 0, nullptr, 0, 0), WSAHOST_NOT_FOUND);
  // The name "alpha-rev.example.org" and its terminator need 22 characters.
  EXPECT_EQ(GetNameInfoW(address, 16, node, 21, nullptr, 0, NI_NAMEREQD), WSAEFAULT);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(std::u16string(node), u"untouched");
  // The node fits, but a service size of 2 cannot hold "88" and its terminator, so neither buffer
  // is written.
  EXPECT_EQ(GetNameInfoW(address, 16, node, 22, service, 2, NI_NAMEREQD), WSAEFAULT);
  EXPECT_EQ(std::u16string(node), u"untouched");
  EXPECT_EQ(GetNameInfoW(address, 16, node, 22, service, 3, NI_NAMEREQD), 0);
  EXPECT_EQ(std::u16string(node), u"alpha-rev.example.org");
  SOCKADDR other{};
  // Family 5 is neither AF_INET nor AF_INET6.
  other.sa_family = 5;
  EXPECT_EQ(GetNameInfoW(&other, sizeof other, node, NI_MAXHOST, nullptr, 0, 0), WSAEAFNOSUPPORT);
}

// Literals need no resolver: the host's converts them without asking anyone.
TEST(HostResolverTest, ConvertsLiteralsAndTheirNumbers) {
  // No fixture here, so the count is taken and compared by hand.
  const unsigned before = um::control::open_address_lists();
  ADDRINFOW hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = 1;
  ADDRINFOW* list = nullptr;
  ASSERT_EQ(GetAddrInfoW(u"2001:db8::5", u"88", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, AF_INET6);
  EXPECT_EQ(list->ai_next, nullptr);
  EXPECT_EQ(EntryText(*list), "2001:db8::5 88");
  FreeAddrInfoW(list);
  // With AI_NUMERICHOST a text that is no literal fails without a name lookup.
  EXPECT_EQ(GetAddrInfoW(u"not a literal", nullptr, &hints, &list), WSAHOST_NOT_FOUND);
  EXPECT_EQ(um::control::open_address_lists(), before);
}

}  // namespace
