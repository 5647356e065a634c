/*
 * Tests the profile-based server look-up, the parsing of server entries and the service port
 * table. The fixture writes a profile whose EXAMPLE.ORG realm has entries of every kind: some with
 * ports, an IPv6 literal, a host name known to the fake resolver and a malformed entry. It then
 * makes a context over that profile. CollectAddress gathers the addresses as "host:port" text.
 * Registry values written per test change the default ports, and a services file changes the
 * krb524 port.
 */
#include "kerberos/server_location.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kerberos/context.h"
#include "locate_test_support.h"
#include "kerberos/host_socket.h"
#include "kerberos/service_ports.h"
#include "kerberos_test_support.h"
#include "testing/um_common/product_values.h"

namespace {

using kerberos_testing::KerberosTest;
using um_common_testing::Dword;

using kerberos_testing::CollectAddress;
using kerberos_testing::FoundAddresses;
using kerberos_testing::kDatagram;
using kerberos_testing::kStream;

// The profile of the look-ups: entries with and without ports, an IPv6 one, a host name, and a
// realm without any.
constexpr const char* kProfile =
    "[libdefaults]\n default_realm = EXAMPLE.ORG\n"
    "[realms]\n EXAMPLE.ORG = {\n"
    "  kdc = 192.0.2.10\n  kdc = 192.0.2.11:750\n  kdc = [2001:db8::5]:8888\n  kdc = kdc.example.org\n"
    "  kdc = bad:port\n"
    "  master_kdc = 192.0.2.12\n  admin_server = 192.0.2.13\n  kpasswd_server = 192.0.2.14\n"
    "  krb524_server = 192.0.2.15\n }\n"
    " EMPTY.ORG = {\n  default_domain = empty.org\n }\n";

class ServerLocationTest : public KerberosTest {
 protected:
  void SetUp() override {
    KerberosTest::SetUp();
    PutFile(kerberos_testing::kModuleIni, kProfile);
    um::control::ResolverTable table;
    // kdc.example.org is the one host name in the profile that the resolver table knows, and it
    // answers 192.0.2.20.
    table.names.push_back({u"kdc.example.org", {"192.0.2.20"}, u""});
    ASSERT_TRUE(um::control::set_resolver_table(table));
    krb5_context made = nullptr;
    ASSERT_EQ(kerberos::MakeKerberosContext(0, &made), 0);
    context_.reset(made);
  }

  krb5_error_code Locate(const char* realm, int kind, FoundAddresses& found, int socktype = kDatagram) {
    // Family 0 is passed; the expected results show that both IPv4 and IPv6 entries come back with
    // it.
    return kerberos::LocateServerViaProfile(context_.get(), realm, kind, socktype, 0, CollectAddress, &found);
  }

  // The addresses of the realm's servers of the kind.
  std::vector<std::string> Addresses(int kind) {
    FoundAddresses found;
    // The kind is streamed into the message so that a failing case names it.
    EXPECT_EQ(Locate("EXAMPLE.ORG", kind, found), 0) << kind;
    return found.addresses;
  }

  kerberos::KerberosContext context_;
};

struct DefaultPortCase {
  int kind;
  std::vector<std::string> addresses;
  const char* name;
};

class DefaultPortTest : public ServerLocationTest, public ::testing::WithParamInterface<DefaultPortCase> {};

// Entries without a port get the kind's default; the others keep theirs; a malformed one is
// skipped.
TEST_P(DefaultPortTest, EntriesWithoutAPortGetTheKindsDefault) {
  EXPECT_EQ(Addresses(GetParam().kind), GetParam().addresses);
}

// 42088, 42749 and 42464 are the table defaults of KRB5Port, KAdminPort and KPasswdPort. The kdc
// list keeps the profile's order, drops "bad:port" and ends with kdc.example.org resolved to
// 192.0.2.20. 4444 is the krb524 port used when the services database has no entry.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DefaultPortTest,
    ::testing::Values(DefaultPortCase{kerberos::kKdcServer,
                                      {"192.0.2.10:42088", "192.0.2.11:750", "[2001:db8::5]:8888", "192.0.2.20:42088"},
                                      "kdc"},
                      DefaultPortCase{kerberos::kPrimaryKdcServer, {"192.0.2.12:42088"}, "master_kdc"},
                      DefaultPortCase{kerberos::kAdminServer, {"192.0.2.13:42749"}, "admin_server"},
                      DefaultPortCase{kerberos::kPasswordServer, {"192.0.2.14:42464"}, "kpasswd_server"},
                      DefaultPortCase{kerberos::kKrb524Server, {"192.0.2.15:4444"}, "krb524_without_services_entry"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct OverrideCase {
  uint32_t value;
  std::string address;
  const char* name;
};

class PortOverrideTest : public ServerLocationTest, public ::testing::WithParamInterface<OverrideCase> {};

// A registry value that is a port overrides the default; 0xFFFFFFFF is ignored, and 0 and values
// above 65535 fall back to the default too.
TEST_P(PortOverrideTest, ARegistryValueThatIsAPortOverridesTheDefault) {
  // KRB5Port is the key of both kdc and master_kdc, so both kinds must follow it.
  um_common_testing::PutRegistry({Dword(u"KRB5Port", GetParam().value)});
  EXPECT_EQ(Addresses(kerberos::kKdcServer).front(), GetParam().address);
  EXPECT_EQ(Addresses(kerberos::kPrimaryKdcServer).front(), "192.0.2.12" + GetParam().address.substr(10));
}

INSTANTIATE_TEST_SUITE_P(Values, PortOverrideTest,
                         ::testing::Values(OverrideCase{88, "192.0.2.10:88", "port_88"},
                                           OverrideCase{65535, "192.0.2.10:65535", "highest_port"},
                                           OverrideCase{0xFFFFFFFF, "192.0.2.10:42088", "ignored"},
                                           OverrideCase{0, "192.0.2.10:42088", "zero"},
                                           OverrideCase{65536, "192.0.2.10:42088", "just_above"},
                                           OverrideCase{70000, "192.0.2.10:42088", "far_above"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ServerLocationTest, AChangedValueAppliesAtTheNextLookup) {
  um_common_testing::PutRegistry({Dword(u"KAdminPort", 749), Dword(u"KPasswdPort", 464)});
  EXPECT_EQ(Addresses(kerberos::kAdminServer), std::vector<std::string>{"192.0.2.13:749"});
  EXPECT_EQ(Addresses(kerberos::kPasswordServer), std::vector<std::string>{"192.0.2.14:464"});
  // Only KAdminPort is rewritten, and the very next look-up sees the new value without any cache
  // to reset.
  um_common_testing::PutRegistry({Dword(u"KAdminPort", 7749)});
  EXPECT_EQ(Addresses(kerberos::kAdminServer), std::vector<std::string>{"192.0.2.13:7749"});
}

TEST_F(ServerLocationTest, Krb524TakesTheServicesDatabasesUdpEntry) {
  // Only the udp line that names krb524 as an alias matches. "krb524 4445/tcp" has the wrong
  // protocol, and the text after "#" is cut before the aliases are read.
  PutFile(platform::to_utf16(kerberos::kServicesDatabase),
          "# services\nkerberos 88/udp kdc\nkrb524 4445/tcp\nkrb5_524 4446/udp krb524 # the alias\n");
  EXPECT_EQ(Addresses(kerberos::kKrb524Server), std::vector<std::string>{"192.0.2.15:4446"});
}

TEST_F(ServerLocationTest, AnUnknownKindGives16) {
  FoundAddresses found;
  // 16 is kUnknownKind. Neither 6 nor 0 is a kind that KindOf knows, and no address is handed
  // over.
  EXPECT_EQ(Locate("EXAMPLE.ORG", 6, found), 16);
  EXPECT_EQ(Locate("EXAMPLE.ORG", 0, found), 16);
  EXPECT_TRUE(found.addresses.empty());
}

TEST_F(ServerLocationTest, ARealmWithoutEntriesIsNotHandled) {
  // EMPTY.ORG has a section but no kdc relation, while UNKNOWN.ORG has no section at all; both are
  // not handled.
  for (const char* realm : {"EMPTY.ORG", "UNKNOWN.ORG"}) {
    FoundAddresses found;
    EXPECT_EQ(Locate(realm, kerberos::kKdcServer, found), KRB5_PLUGIN_NO_HANDLE) << realm;
    EXPECT_TRUE(found.addresses.empty());
  }
}

TEST_F(ServerLocationTest, EntriesThatDoNotResolveGiveCantResolve) {
  // One entry never resolves and ":88" fails to parse, so no address reaches the callback.
  PutFile(kerberos_testing::kModuleIni, "[realms]\n X.ORG = {\n  kdc = nowhere.example.org\n  kdc = :88\n }\n");
  krb5_context made = nullptr;
  ASSERT_EQ(kerberos::MakeKerberosContext(0, &made), 0);
  const kerberos::KerberosContext context(made);
  FoundAddresses found;
  EXPECT_EQ(kerberos::LocateServerViaProfile(made, "X.ORG", kerberos::kKdcServer, kDatagram, 0, CollectAddress, &found),
            KRB5_REALM_CANT_RESOLVE);
  EXPECT_TRUE(found.addresses.empty());
}

TEST_F(ServerLocationTest, TheCallbackStopsTheWalkAndTheSocketTypeIsPassedOn) {
  FoundAddresses found;
  // With stopAfter 2, the walk ends at the second address, so the IPv6 and host-name entries are
  // never reached.
  found.stopAfter = 2;
  EXPECT_EQ(Locate("EXAMPLE.ORG", kerberos::kKdcServer, found, kStream), 0);
  EXPECT_EQ(found.addresses, (std::vector<std::string>{"192.0.2.10:42088", "192.0.2.11:750"}));
  EXPECT_EQ(found.socktypes, (std::vector<int>{kStream, kStream}));
}

// Seven rows, one for each key that BuildServicePortTable adds. Keys 7 and -1 are not in the table
// and give kNoServicePort.
TEST(ServicePortTableTest, HoldsTheSevenRowsAndAnswersNoneForOtherKeys) {
  const kerberos::ServicePortMap& table = kerberos::ServicePortTable();
  ASSERT_EQ(table.size(), 7u);
  EXPECT_EQ(table.at(kerberos::kCaPortKey).defaultPort, 42101);
  EXPECT_EQ(table.at(kerberos::kIsakmpPortKey).defaultPort, 42200);
  EXPECT_EQ(table.at(kerberos::kConfigServerPortKey).defaultPort, 42100);
  EXPECT_EQ(table.at(kerberos::kConfigServerWinAuthPortKey).defaultPort, 42101);
  EXPECT_EQ(std::u16string(table.at(kerberos::kConfigServerWinAuthPortKey).valueName), u"ConfigServerWinAuthPort");
  EXPECT_EQ(kerberos::GetServicePort(7), kerberos::kNoServicePort);
  EXPECT_EQ(kerberos::GetServicePort(-1), kerberos::kNoServicePort);
}

struct EntryCase {
  const char* text;
  bool parsed;
  const char* host;
  uint16_t port;
};

class ServerEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ServerEntryTest, ParsesHostAndPort) {
  // 42088 is the default port that every port-less entry below expects.
  const std::optional<kerberos::ServerEntry> entry = kerberos::ParseServerEntry(GetParam().text, 42088);
  ASSERT_EQ(entry.has_value(), GetParam().parsed);
  if (!entry) return;
  EXPECT_EQ(entry->host, GetParam().host);
  EXPECT_EQ(entry->port, GetParam().port);
}

// A bracketed IPv6 literal loses its brackets, while a bare one is taken whole as the host.
// "[]:88" leaves an empty host, and ports of 0, 65536, "+88" or "88x" refuse the entry.
INSTANTIATE_TEST_SUITE_P(Texts, ServerEntryTest,
                         ::testing::Values(EntryCase{"kdc.example.org", true, "kdc.example.org", 42088},
                                           EntryCase{"kdc.example.org:88", true, "kdc.example.org", 88},
                                           EntryCase{"[2001:db8::1]:750", true, "2001:db8::1", 750},
                                           EntryCase{"[2001:db8::1]", true, "2001:db8::1", 42088},
                                           EntryCase{"2001:db8::1", true, "2001:db8::1", 42088},
                                           EntryCase{"host:", true, "host", 42088},
                                           EntryCase{"host:0", false, "", 0},
                                           EntryCase{"host:65536", false, "", 0},
                                           EntryCase{"host:+88", false, "", 0},
                                           EntryCase{"host:88x", false, "", 0},
                                           EntryCase{":88", false, "", 0},
                                           EntryCase{"", false, "", 0},
                                           EntryCase{"[]:88", false, "", 0}));

}  // namespace
