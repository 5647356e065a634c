/*
 * Tests ServicePrincipalFromHost, which builds a service principal from a host, a service name and
 * a name type. Each case installs the fake resolver table and writes a krb5.conf with domain
 * realms and the rdns setting, then points KRB5_CONFIG at it. It checks the returned code, the
 * unparsed principal, its type and the exact list of resolver queries. The queries show the order
 * the code keeps: an IPv4 look-up first, then an unspecified-family one only when the first finds
 * nothing. A host refused up front is never queried.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kerberos/context.h"
#include "kerberos/host_names.h"
#include "kerberos_test_support.h"
#include "um/control/resolver.h"

namespace {

using um::control::ResolverQuery;

// The first list maps names to addresses and a canonical name, where empty means none. The second
// maps addresses back to names for the reverse look-ups that rdns uses.
const um::control::ResolverTable kNetwork{{{u"web.example.org", {"192.0.2.10"}, u"web.example.org"},
                                           {u"alias.example.org", {"192.0.2.11"}, u"Real.Example.ORG"},
                                           {u"mixedcase.example.org", {"192.0.2.12"}, u""},
                                           {u"v6only.example.org", {"2001:db8::20"}, u""},
                                           {u"workstation7", {"192.0.2.13"}, u"workstation7.corp.test"},
                                           {u"nowhere.unknown.test", {"192.0.2.14"}, u""}},
                                          {{"192.0.2.10", u"web-rev.example.org"},
                                           {"192.0.2.11", u"Rev-Alias.Example.ORG."},
                                           {"2001:db8::20", u"v6host.example.org"},
                                           {"fe80::1", u"linklocal.example.org"}}};

// queries is the exact sequence of resolver calls expected, each given as host, service and
// family.
struct PrincipalCase {
  const char* host;  // null: the computer's
  const char* service;
  bool rdns;
  krb5_int32 type;
  krb5_error_code error;
  const char* principal;
  std::vector<ResolverQuery> queries;
  const char* name;
};

class ServicePrincipalTest : public kerberos_testing::KerberosTest,
                             public ::testing::WithParamInterface<PrincipalCase> {
 protected:
  // A context over a profile with the realms of the domains, rdns as asked and no DNS look-ups of
  // realms.
  kerberos::KerberosContext Context(bool rdns) {
    // With dns_lookup_realm false, the realm comes only from domain_realm, so a host outside both
    // domains gives KRB5_ERR_HOST_REALM_UNKNOWN.
    const std::string file = PutHostFile(sandbox_root() / "krb5.conf",
                                         std::string("[libdefaults]\n default_realm = DEFAULT.TEST\n"
                                                     " dns_lookup_realm = false\n dns_lookup_kdc = false\n rdns = ") +
                                             (rdns ? "true" : "false") +
                                             "\n[domain_realm]\n .example.org = EXAMPLE.ORG\n"
                                             " .corp.test = CORP.TEST\n");
    SetVariable("KRB5_CONFIG", file.c_str());
    krb5_context made = nullptr;
    EXPECT_EQ(kerberos::MakeKerberosContext(0, &made), 0);
    return kerberos::KerberosContext(made);
  }
};

TEST_P(ServicePrincipalTest, BuildsTheServicesPrincipalOfTheHost) {
  const PrincipalCase& c = GetParam();
  ASSERT_TRUE(um::control::set_resolver_table(kNetwork));
  const kerberos::KerberosContext context = Context(c.rdns);
  ASSERT_NE(context, nullptr);
  // A non-null placeholder shows that a failing call writes nullptr into the output.
  krb5_principal principal = reinterpret_cast<krb5_principal>(1);
  ASSERT_EQ(kerberos::ServicePrincipalFromHost(context.get(), c.host, c.service, c.type, &principal), c.error);
  if (c.error != 0) {
    EXPECT_EQ(principal, nullptr);
  } else {
    ASSERT_NE(principal, nullptr);
    char* text = nullptr;
    ASSERT_EQ(krb5_unparse_name(context.get(), principal, &text), 0);
    EXPECT_EQ(std::string(text), c.principal);
    // Every success has type KRB5_NT_SRV_HST, including the cases that ask for KRB5_NT_UNKNOWN or
    // KRB5_NT_PRINCIPAL.
    EXPECT_EQ(principal->type, KRB5_NT_SRV_HST);
    krb5_free_unparsed_name(context.get(), text);
    krb5_free_principal(context.get(), principal);
  }
  // Compared on failures too, so any query that must not happen is caught.
  EXPECT_EQ(um::control::resolver_queries(), c.queries);
}

// 1021 letters plus ".org" makes 1025 characters. Without its first letter the name is 1024
// characters, which is still resolved; the full name is refused before any query.
const std::string kLongHost = std::string(1021, 'h') + ".org";

// With rdns, the instance comes from the reverse name, lowercased and stripped of its trailing
// dot, so "Rev-Alias.Example.ORG." becomes "rev-alias.example.org". Without rdns, it comes from
// the canonical name, or from the host as given when there is none, likewise lowercased and
// stripped. A port goes to the resolver as the service and back onto the instance. A null host
// takes the NetBIOS name, queried in capitals, and its canonical name's domain picks CORP.TEST.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ServicePrincipalTest,
    ::testing::Values(PrincipalCase{"web.example.org:8080",
                                    "HTTP",
                                    false,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "HTTP/web.example.org:8080@EXAMPLE.ORG",
                                    {{u"web.example.org", u"8080", AF_INET}},
                                    "port_goes_to_the_resolver_and_the_name"},
                      PrincipalCase{"web.example.org",
                                    nullptr,
                                    false,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "host/web.example.org@EXAMPLE.ORG",
                                    {{u"web.example.org", u"", AF_INET}},
                                    "no_service_is_host"},
                      PrincipalCase{"alias.example.org",
                                    "cifs",
                                    true,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "cifs/rev-alias.example.org@EXAMPLE.ORG",
                                    {{u"alias.example.org", u"", AF_INET}},
                                    "rdns_takes_the_reverse_name"},
                      PrincipalCase{"alias.example.org",
                                    "cifs",
                                    false,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "cifs/real.example.org@EXAMPLE.ORG",
                                    {{u"alias.example.org", u"", AF_INET}},
                                    "without_rdns_the_canonical_name"},
                      PrincipalCase{"MixedCase.Example.ORG.",
                                    nullptr,
                                    false,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "host/mixedcase.example.org@EXAMPLE.ORG",
                                    {{u"MixedCase.Example.ORG.", u"", AF_INET}},
                                    "mixed_case_and_a_trailing_dot"},
                      PrincipalCase{"v6only.example.org",
                                    nullptr,
                                    true,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "host/v6host.example.org@EXAMPLE.ORG",
                                    {{u"v6only.example.org", u"", AF_INET}, {u"v6only.example.org", u"", AF_UNSPEC}},
                                    "ipv6_only_found_by_the_second_resolution"},
                      PrincipalCase{"fe80::1",
                                    nullptr,
                                    true,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "host/linklocal.example.org@EXAMPLE.ORG",
                                    {{u"fe80::1", u"", AF_INET}, {u"fe80::1", u"", AF_UNSPEC}},
                                    "bare_ipv6_literal"},
                      PrincipalCase{"[fe80::1]:88",
                                    "cifs",
                                    true,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "cifs/linklocal.example.org:88@EXAMPLE.ORG",
                                    {{u"fe80::1", u"88", AF_INET}, {u"fe80::1", u"88", AF_UNSPEC}},
                                    "bracketed_ipv6_literal_with_a_port"},
                      PrincipalCase{nullptr,
                                    nullptr,
                                    false,
                                    KRB5_NT_SRV_HST,
                                    0,
                                    "host/workstation7.corp.test@CORP.TEST",
                                    {{u"WORKSTATION7", u"", AF_INET}},
                                    "no_host_is_the_netbios_name"},
                      PrincipalCase{"nowhere.unknown.test",
                                    nullptr,
                                    false,
                                    KRB5_NT_SRV_HST,
                                    KRB5_ERR_HOST_REALM_UNKNOWN,
                                    nullptr,
                                    {{u"nowhere.unknown.test", u"", AF_INET}},
                                    "no_realm"},
                      PrincipalCase{"missing.example.org",
                                    nullptr,
                                    true,
                                    KRB5_NT_SRV_HST,
                                    KRB5_ERR_BAD_HOSTNAME,
                                    nullptr,
                                    {{u"missing.example.org", u"", AF_INET}, {u"missing.example.org", u"", AF_UNSPEC}},
                                    "no_resolution_at_all"},
                      PrincipalCase{"web.example.org",
                                    "ldap",
                                    false,
                                    KRB5_NT_UNKNOWN,
                                    0,
                                    "ldap/web.example.org@EXAMPLE.ORG",
                                    {{u"web.example.org", u"", AF_INET}},
                                    "type_3_when_unknown_asked"},
                      PrincipalCase{"web.example.org",
                                    "ldap",
                                    false,
                                    KRB5_NT_PRINCIPAL,
                                    0,
                                    "ldap/web.example.org@EXAMPLE.ORG",
                                    {{u"web.example.org", u"", AF_INET}},
                                    "type_3_when_principal_asked"},
                      PrincipalCase{kLongHost.c_str(),
                                    nullptr,
                                    false,
                                    KRB5_NT_SRV_HST,
                                    KRB5_ERR_BAD_HOSTNAME,
                                    nullptr,
                                    {},
                                    "over_long_host_refused_unresolved"},
                      PrincipalCase{kLongHost.c_str() + 1,
                                    nullptr,
                                    false,
                                    KRB5_NT_SRV_HST,
                                    KRB5_ERR_BAD_HOSTNAME,
                                    nullptr,
                                    {{std::u16string(1020, u'h') + u".org", u"", AF_INET},
                                     {std::u16string(1020, u'h') + u".org", u"", AF_UNSPEC}},
                                    "longest_host_is_resolved"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ServicePrincipalTest, ComputerNameFailureIsReturned) {
  ASSERT_TRUE(um::control::set_resolver_table(kNetwork));
  const kerberos::KerberosContext context = Context(true);
  // A failing NetBIOS name look-up returns its own error code as the result, and the resolver is
  // never asked.
  um::control::fail_computer_name(ComputerNameNetBIOS, ERROR_NOT_ENOUGH_MEMORY);
  krb5_principal principal = nullptr;
  EXPECT_EQ(kerberos::ServicePrincipalFromHost(context.get(), nullptr, nullptr, KRB5_NT_SRV_HST, &principal),
            static_cast<krb5_error_code>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(principal, nullptr);
  EXPECT_TRUE(um::control::resolver_queries().empty());
}

}  // namespace
