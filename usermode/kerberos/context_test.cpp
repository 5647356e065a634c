/*
 * Tests MakeKerberosContext and FreeKerberosContext from the outside. A made context reads the
 * profile built from the discovered files, picks those files by its secure and KDC flags, and
 * refuses malformed text with KRB5_CONFIG_BADFORMAT, giving no context.
 * um::control::winsock_start_count, read before and after each step, shows that each made context
 * holds one Winsock start. Freeing it undoes exactly that start, and contexts made elsewhere are
 * freed without one.
 */
#include "kerberos/context.h"

#include <gtest/gtest.h>

#include <string>

#include "kerberos/config_discovery.h"
#include "kerberos_test_support.h"
#include "testing/um_common/product_values.h"
#include "um/control/winsock.h"
#include "um/winsock.h"

namespace {

using kerberos_testing::KerberosTest;

// The library's default realm of a context made through ours, or its error's code as text.
std::string DefaultRealm(krb5_context context) {
  char* realm = nullptr;
  const krb5_error_code error = krb5_get_default_realm(context, &realm);
  // Folding the error into the text lets one string comparison cover both outcomes, e.g. "error "
  // followed by KRB5_CONFIG_NODEFREALM's value.
  if (error != 0) return "error " + std::to_string(error);
  std::string text = realm;
  // The realm is copied before it goes back to the library's own free function.
  krb5_free_default_realm(context, realm);
  return text;
}

// The module ini is the only file present, so both the default realm and the realm's kdc relation
// must come from it.
TEST_F(KerberosTest, AContextOverAFixtureProfileAnswersTheLibrarysQueries) {
  PutFile(kerberos_testing::kModuleIni,
          "[libdefaults]\n default_realm = EXAMPLE.ORG\n clockskew = 123\n"
          "[realms]\n EXAMPLE.ORG = {\n  kdc = 127.0.0.1:88\n }\n");
  krb5_context made = nullptr;
  ASSERT_EQ(kerberos::MakeKerberosContext(0, &made), 0);
  const kerberos::KerberosContext context(made);
  EXPECT_EQ(DefaultRealm(made), "EXAMPLE.ORG");
  profile_t profile = nullptr;
  // krb5_get_profile hands out a profile reference that is released at the end, and the kdc string
  // is freed through profile_release_string.
  ASSERT_EQ(krb5_get_profile(made, &profile), 0);
  char* kdc = nullptr;
  ASSERT_EQ(profile_get_string(profile, "realms", "EXAMPLE.ORG", "kdc", nullptr, &kdc), 0);
  EXPECT_STREQ(kdc, "127.0.0.1:88");
  profile_release_string(kdc);
  profile_release(profile);
}

// With no file at any source, each flag set still makes a context, only without a default realm. A
// missing file is tolerated, unlike a malformed one.
TEST_F(KerberosTest, WithoutAnyFileTheProfileIsEmpty) {
  for (const krb5_flags flags : {0, KRB5_INIT_CONTEXT_SECURE, KRB5_INIT_CONTEXT_KDC}) {
    krb5_context made = nullptr;
    ASSERT_EQ(kerberos::MakeKerberosContext(flags, &made), 0) << flags;
    const kerberos::KerberosContext context(made);
    EXPECT_EQ(DefaultRealm(made), "error " + std::to_string(KRB5_CONFIG_NODEFREALM)) << flags;
  }
}

// A flag set, whether KRB5_CONFIG is set, and the realm the context should report.
struct RealmCase {
  krb5_flags flags;
  bool environment;
  const char* realm;
  const char* name;
};

class ContextSourceTest : public KerberosTest, public ::testing::WithParamInterface<RealmCase> {};

// Every source holds a file naming its own realm; the context reads the one its flags choose.
TEST_P(ContextSourceTest, ReadsTheFileItsFlagsChoose) {
  // The environment file always exists; only the variable pointing at it varies, so without it the
  // module file's realm wins.
  if (GetParam().environment) SetVariable("KRB5_CONFIG", host_path(u"C:\\Env\\env.ini").c_str());
  PutFile(u"C:\\Env\\env.ini", "[libdefaults]\n default_realm = ENV.EXAMPLE\n");
  PutFile(kerberos_testing::kModuleIni, "[libdefaults]\n default_realm = MODULE.EXAMPLE\n");
  PutHostFile(current_directory() / "krb5.ini", "[libdefaults]\n default_realm = CURRENT.EXAMPLE\n");
  // The KDC profile sits at a fixed path and has a kdcdefaults section besides its default realm.
  PutFile(u"C:\\Program Files\\Test\\krb5kdc\\kdc.conf",
          "[kdcdefaults]\n kdc_ports = 7500\n[libdefaults]\n default_realm = KDC.EXAMPLE\n");
  krb5_context made = nullptr;
  ASSERT_EQ(kerberos::MakeKerberosContext(GetParam().flags, &made), 0);
  const kerberos::KerberosContext context(made);
  EXPECT_EQ(DefaultRealm(made), GetParam().realm);
}

// Under the secure flag, the environment and module files are passed over, and no per-machine
// value is set, so the current directory's file wins. With the KDC flag, kdc.conf's realm wins
// over the environment's, secure or not.
INSTANTIATE_TEST_SUITE_P(
    Flags, ContextSourceTest,
    ::testing::Values(RealmCase{0, true, "ENV.EXAMPLE", "the_environments_file"},
                      RealmCase{0, false, "MODULE.EXAMPLE", "the_modules_file"},
                      RealmCase{KRB5_INIT_CONTEXT_SECURE, true, "CURRENT.EXAMPLE", "secure_the_current_directorys"},
                      RealmCase{KRB5_INIT_CONTEXT_KDC, true, "KDC.EXAMPLE", "kdc_the_kdc_profile_first"},
                      RealmCase{KRB5_INIT_CONTEXT_KDC | KRB5_INIT_CONTEXT_SECURE, false, "KDC.EXAMPLE",
                                "secure_kdc_the_kdc_profile_first"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct MalformedCase {
  const char* text;
  const char* name;
};

class MalformedFileTest : public KerberosTest, public ::testing::WithParamInterface<MalformedCase> {};

// A malformed module file fails the whole make, leaving made null and the Winsock start count as
// before. InitProfilePaths alone gives the same code and no profile, so the error arises while the
// profile is built.
TEST_P(MalformedFileTest, GivesTheFormatCodeAndNoContext) {
  PutFile(kerberos_testing::kModuleIni, GetParam().text);
  const unsigned starts = um::control::winsock_start_count();
  krb5_context made = nullptr;
  EXPECT_EQ(kerberos::MakeKerberosContext(0, &made), KRB5_CONFIG_BADFORMAT);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(um::control::winsock_start_count(), starts);
  profile_t profile = nullptr;
  EXPECT_EQ(kerberos::InitProfilePaths(false, false, &profile), KRB5_CONFIG_BADFORMAT);
  EXPECT_EQ(profile, nullptr);
}

// The last case puts a bad header after a relation that parsed.
INSTANTIATE_TEST_SUITE_P(Files, MalformedFileTest,
                         ::testing::Values(MalformedCase{"[libdefaults\n", "unclosed_section_header"},
                                           MalformedCase{"[a]\nno relation here\n", "relation_without_equals"},
                                           MalformedCase{"[a]\n b = c\n}\n", "extra_closing_brace"},
                                           MalformedCase{"  x = y\n[a\n", "bad_header_after_a_relation"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each make adds one start, secure or not, and each free removes one. Freeing null changes
// nothing.
TEST_F(KerberosTest, WinsockIsStartedOncePerContextAndCleanedUpOnce) {
  PutFile(kerberos_testing::kModuleIni, "[libdefaults]\n default_realm = EXAMPLE.ORG\n");
  const unsigned starts = um::control::winsock_start_count();
  krb5_context first = nullptr;
  krb5_context second = nullptr;
  ASSERT_EQ(kerberos::MakeKerberosContext(0, &first), 0);
  EXPECT_EQ(um::control::winsock_start_count(), starts + 1);
  ASSERT_EQ(kerberos::MakeKerberosContext(KRB5_INIT_CONTEXT_SECURE, &second), 0);
  EXPECT_EQ(um::control::winsock_start_count(), starts + 2);
  kerberos::FreeKerberosContext(first);
  EXPECT_EQ(um::control::winsock_start_count(), starts + 1);
  kerberos::FreeKerberosContext(second);
  EXPECT_EQ(um::control::winsock_start_count(), starts);
  kerberos::FreeKerberosContext(nullptr);
  EXPECT_EQ(um::control::winsock_start_count(), starts);
}

// A context made directly by krb5_init_context_profile was never recorded, so FreeKerberosContext
// frees it without a WSACleanup. The test's own WSAStartup is then balanced by its own WSACleanup,
// which returns 0.
TEST_F(KerberosTest, AContextTheLibraryMadeItselfEndsNoWinsockStart) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  const unsigned starts = um::control::winsock_start_count();
  profile_t empty = nullptr;
  ASSERT_EQ(profile_init(nullptr, &empty), 0);
  krb5_context own = nullptr;
  const krb5_error_code made = krb5_init_context_profile(empty, 0, &own);
  profile_release(empty);
  ASSERT_EQ(made, 0);
  kerberos::FreeKerberosContext(own);
  EXPECT_EQ(um::control::winsock_start_count(), starts);
  EXPECT_EQ(WSACleanup(), 0);
}

}  // namespace
