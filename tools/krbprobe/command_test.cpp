/*
 * Runs krbprobe::run inside the test process against files written to a scratch directory, and
 * checks the exit code together with the exact text sent to out and err. Before each test the
 * fixture clears KRB5_CONFIG, KRB5_KDC_PROFILE and KRB5_KDC_DB, and afterwards it restores them
 * and empties the process registry, so a test sees only the configuration it writes and sets
 * itself. The principal tests also install a resolver table first and return to the host's
 * resolver afterwards. The lock test holds a file's lock through its own descriptor to see what
 * krbprobe answers.
 */
#include "command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/registry.h"
#include "kerberos/file_lock.h"
#include "testing/support/scratch.h"
#include "testing/um_common/product_values.h"
#include "um/control/resolver.h"

namespace {

// The exit code and both captured streams of one run, so a test can compare whole texts after the
// call.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Captures out and err in string streams instead of the process's streams; the vector converts to
// the span that run takes, and its views must stay valid only for the call.
Outcome RunKrbprobe(std::vector<std::string_view> arguments) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = krbprobe::run(arguments, out, err);
  return {code, out.str(), err.str()};
}

// Creates the parent folders first, so one call can write a file deep inside a sandbox that does
// not exist yet. Binary mode writes the text byte for byte, with no newline translation.
void Write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The test's environment names no Kerberos file and its registry is empty afterwards.
class KrbprobeTest : public ::testing::Test {
 protected:
  // Each variable is saved as nullopt when unset rather than as an empty string, so TearDown can
  // restore "unset" and "empty" exactly as they were before unsetting it.
  void SetUp() override {
    for (const char* name : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5_KDC_DB"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // The registry is process-wide, so whatever a test put there (as PutRegistry does in the locate
  // test) would otherwise still be present for the next test.
  void TearDown() override {
    platform::registry().clear();
    // Overwrites with the saved value, or unsets a variable that was unset before SetUp.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The test's own directory; every file a test writes lives under it.
  testing_support::ScratchDir scratch_;
  // Each variable's name with its value before SetUp, or nullopt when it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The help text must end with the exit-status lines, wrapped and indented exactly as shown.
// --version prints the program's name, a space and NP_VERSION.
TEST_F(KrbprobeTest, HelpAndVersion) {
  const Outcome help = RunKrbprobe({"--help"});
  EXPECT_EQ(help.code, krbprobe::kDone);
  EXPECT_TRUE(help.out.starts_with("usage: krbprobe")) << help.out;
  EXPECT_TRUE(help.out.ends_with("\nexit status: 0 done; 1 no context, the lock refused, no principal built or no "
                                 "server found; 2 a bad\n             command line or input (a registry file that "
                                 "cannot be read, a file to lock that cannot\n             be opened)\n"))
      << help.out;
  const Outcome version = RunKrbprobe({"--version"});
  EXPECT_EQ(version.code, krbprobe::kDone);
  EXPECT_EQ(version.out, std::string("krbprobe ") + NP_VERSION + "\n");
}

// One refused command line. `name` becomes the test's name through the lambda at the end of the
// instantiation, so it may hold only letters, digits and underscores.
struct UsageCase {
  std::vector<std::string_view> arguments;
  std::string message;
  const char* name;
};

// Takes the environment handling from KrbprobeTest and the case from the parameter.
class KrbprobeUsageTest : public KrbprobeTest, public ::testing::WithParamInterface<UsageCase> {};

// A usage error writes nothing to out. err starts with "krbprobe: ", the message, a newline and
// then the usage.
TEST_P(KrbprobeUsageTest, IsRefusedWithTheUsage) {
  const Outcome outcome = RunKrbprobe(GetParam().arguments);
  EXPECT_EQ(outcome.code, krbprobe::kUsageError);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("krbprobe: " + GetParam().message + "\nusage: krbprobe")) << outcome.err;
}

// "6x" is refused as a whole, not read as mode 6. A kind must be one of the five names or a number
// from 1 to 5, so "kdcs", 0 and 99 all fail with the same message.
INSTANTIATE_TEST_SUITE_P(
    Words, KrbprobeUsageTest,
    ::testing::Values(UsageCase{{"--bogus"}, "unknown option --bogus", "unknown_option"},
                      UsageCase{{"--registry"}, "--registry needs a path", "option_without_value"},
                      UsageCase{{"config", "x"}, "config takes no argument", "config_with_an_argument"},
                      UsageCase{{"lock", "f"}, "lock takes a file and a mode", "lock_without_mode"},
                      UsageCase{{"lock", "f", "6x"}, "lock needs a decimal mode: 6x", "lock_mode_not_a_number"},
                      UsageCase{
                          {"principal"}, "principal takes a host and an optional service", "principal_without_host"},
                      UsageCase{{"principal", "h", "s", "x"},
                                "principal takes a host and an optional service",
                                "principal_with_three_words"},
                      UsageCase{{"locate", "EXAMPLE.ORG"}, "locate takes a realm and a server kind",
                                "locate_without_kind"},
                      UsageCase{{"locate", "EXAMPLE.ORG", "kdcs"},
                                "locate needs a server kind (kdc, master_kdc, admin_server, krb524_server, "
                                "kpasswd_server or its number, 1 to 5): kdcs",
                                "locate_unknown_kind_name"},
                      UsageCase{{"locate", "EXAMPLE.ORG", "99"},
                                "locate needs a server kind (kdc, master_kdc, admin_server, krb524_server, "
                                "kpasswd_server or its number, 1 to 5): 99",
                                "locate_unknown_kind_number"},
                      UsageCase{{"locate", "EXAMPLE.ORG", "0"},
                                "locate needs a server kind (kdc, master_kdc, admin_server, krb524_server, "
                                "kpasswd_server or its number, 1 to 5): 0",
                                "locate_kind_zero"},
                      UsageCase{{"frobnicate"}, "unknown command frobnicate", "unknown_command"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With KRB5_CONFIG naming one readable file, config lists that file alone under "configuration
// files:" and then the default realm read from it.
TEST_F(KrbprobeTest, ConfigPrintsTheFilesAndTheDefaultRealm) {
  const std::filesystem::path file = scratch_ / "krb5.conf";
  Write(file, "[libdefaults]\n default_realm = EXAMPLE.ORG\n");
  ::setenv("KRB5_CONFIG", file.c_str(), 1);
  const Outcome outcome = RunKrbprobe({});
  EXPECT_EQ(outcome.code, krbprobe::kDone) << outcome.err;
  EXPECT_EQ(outcome.out, "configuration files:\n  " + file.string() + "\ndefault realm: EXAMPLE.ORG\n");
}

// The registry file sets krbconfig to C:\Krb\krb5.ini and KDBPATH to C:\Db\. Under --sandbox these
// become sandbox/c/krb/krb5.ini and sandbox/c/db. --kdc puts krb5kdc/kdc.conf under the KDBPATH
// folder first in the list; it is marked "(missing)" because it was never written. With --secure
// the KRB5_CONFIG path set just before appears nowhere in the output.
TEST_F(KrbprobeTest, ASecureKdcContextFromTheRegistryInTheSandbox) {
  const std::filesystem::path sandbox = scratch_ / "sandbox";
  Write(sandbox / "c" / "krb" / "krb5.ini", "[libdefaults]\n default_realm = MACHINE.EXAMPLE\n");
  Write(scratch_ / "np.reg",
        "[\\Registry\\Machine\\Software\\Halvorn\\Tellmark\\Client\\Network Protection]\n"
        "\"krbconfig\"=sz:\"C:\\\\Krb\\\\krb5.ini\"\n\"KDBPATH\"=sz:\"C:\\\\Db\\\\\"\n");
  ::setenv("KRB5_CONFIG", "/nowhere/krb5.conf", 1);
  const Outcome outcome = RunKrbprobe(
      {"--sandbox", sandbox.c_str(), "--registry", (scratch_ / "np.reg").c_str(), "--secure", "--kdc", "config"});
  EXPECT_EQ(outcome.code, krbprobe::kDone) << outcome.err;
  EXPECT_EQ(outcome.out, "configuration files:\n  " + (sandbox / "c" / "db" / "krb5kdc" / "kdc.conf").string() +
                             " (missing)\n  " + (sandbox / "c" / "krb" / "krb5.ini").string() +
                             "\ndefault realm: MACHINE.EXAMPLE\n");
}

// An unclosed section header makes context creation fail. err gives the library's code and its
// message after "no context:", and the exit code is 1.
TEST_F(KrbprobeTest, AMalformedFileGivesNoContext) {
  const std::filesystem::path file = scratch_ / "krb5.conf";
  Write(file, "[libdefaults\n");
  ::setenv("KRB5_CONFIG", file.c_str(), 1);
  const Outcome outcome = RunKrbprobe({"config"});
  EXPECT_EQ(outcome.code, krbprobe::kKerberosFailed);
  EXPECT_EQ(outcome.err, "krbprobe: no context: " + std::to_string(KRB5_CONFIG_BADFORMAT) +
                             " (Improper format of Kerberos configuration file)\n");
}

// A value line with no key section above it makes the registry file unreadable, which gives exit
// code 2 (kInputFailed, equal to kUsageError) rather than a context failure.
TEST_F(KrbprobeTest, AnUnreadableRegistryFileIsAnInputFailure) {
  Write(scratch_ / "bad.reg", "\"value\"=dword:1\n");
  const Outcome outcome = RunKrbprobe({"--registry", (scratch_ / "bad.reg").c_str()});
  EXPECT_EQ(outcome.code, krbprobe::kInputFailed);
  EXPECT_TRUE(outcome.err.starts_with("krbprobe: registry file ")) << outcome.err;
}

// Mode 6 is 4 (do not wait) plus 2 (exclusive). While the test's descriptor holds the exclusive
// lock, krbprobe's try returns at once with 13 and exit 1. After the unlock, the same try gets 0,
// and closing the file inside krbprobe releases the lock again. A file that cannot be opened gives
// exit 2.
TEST_F(KrbprobeTest, LockAnswersWhetherAnotherHandleHoldsTheLock) {
  const std::filesystem::path cache = scratch_ / "krb5cc";
  Write(cache, "cache");
  const int held = ::open(cache.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, held, kerberos::kLockExclusive), 0);
  const Outcome refused = RunKrbprobe({"lock", cache.c_str(), "6"});
  EXPECT_EQ(refused.code, krbprobe::kKerberosFailed);
  EXPECT_EQ(refused.out, "lock " + cache.string() + " mode 6: 13 (Permission denied)\n");
  ASSERT_EQ(kerberos::LockKerberosFile(nullptr, held, kerberos::kLockUnlock), 0);
  const Outcome taken = RunKrbprobe({"lock", cache.c_str(), "6"});
  EXPECT_EQ(taken.code, krbprobe::kDone);
  EXPECT_EQ(taken.out, "lock " + cache.string() + " mode 6: 0\n");
  ::close(held);
  const Outcome missing = RunKrbprobe({"lock", (scratch_ / "none").c_str(), "1"});
  EXPECT_EQ(missing.code, krbprobe::kInputFailed);
}

// The principal of a host as a context over the configuration builds it, from a resolver table.
class KrbprobePrincipalTest : public KrbprobeTest {
 protected:
  void SetUp() override {
    KrbprobeTest::SetUp();
    ASSERT_TRUE(um::control::set_resolver_table(
        {{{u"web.example.org", {"192.0.2.10"}, u"Web.Example.ORG"}}, {{"192.0.2.10", u"web-rev.example.org"}}}));
    const std::filesystem::path file = scratch_ / "krb5.conf";
    Write(file,
          "[libdefaults]\n dns_lookup_realm = false\n rdns = false\n"
          "[domain_realm]\n .example.org = EXAMPLE.ORG\n");
    ::setenv("KRB5_CONFIG", file.c_str(), 1);
  }
  // Undoes this fixture's resolver before the base restores the environment, in the reverse order
  // of SetUp.
  void TearDown() override {
    um::control::use_host_resolver();
    KrbprobeTest::TearDown();
  }
};

// The port stays in the principal's host part, and without a service word the service is "host".
TEST_F(KrbprobePrincipalTest, PrintsThePrincipalOfTheHostAndPort) {
  const Outcome outcome = RunKrbprobe({"principal", "web.example.org:8080", "HTTP"});
  EXPECT_EQ(outcome.code, krbprobe::kDone) << outcome.err;
  EXPECT_EQ(outcome.out, "principal: HTTP/web.example.org:8080@EXAMPLE.ORG\n");
  const Outcome host = RunKrbprobe({"principal", "web.example.org"});
  EXPECT_EQ(host.out, "principal: host/web.example.org@EXAMPLE.ORG\n");
}

// A name missing from the table is not canonicalized: out stays empty and err carries
// KRB5_ERR_BAD_HOSTNAME with exit code 1.
TEST_F(KrbprobePrincipalTest, AHostThatDoesNotResolveGivesNoPrincipal) {
  const Outcome outcome = RunKrbprobe({"principal", "missing.example.org"});
  EXPECT_EQ(outcome.code, krbprobe::kKerberosFailed);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "krbprobe: no principal for missing.example.org: " + std::to_string(KRB5_ERR_BAD_HOSTNAME) +
                             " (Hostname cannot be canonicalized)\n");
}

// The servers of a realm from the profile with the product's ports, and a registry override.
TEST_F(KrbprobeTest, LocatePrintsTheRealmsServers) {
  // A kdc entry without a port is printed with 42088, while one with an explicit port keeps it,
  // and an IPv6 address stays in brackets. Kind 3 is admin_server, whose port comes from the
  // KAdminPort value put in the registry. A realm missing from the profile, or a kind it has no
  // entry for (5), gives exit code 1, and the error names the kind by its number.
  const std::filesystem::path file = scratch_ / "krb5.conf";
  Write(file,
        "[realms]\n EXAMPLE.ORG = {\n  kdc = 192.0.2.10\n  kdc = [2001:db8::5]:8888\n"
        "  admin_server = 192.0.2.13\n }\n");
  ::setenv("KRB5_CONFIG", file.c_str(), 1);
  const Outcome kdc = RunKrbprobe({"locate", "EXAMPLE.ORG", "kdc"});
  EXPECT_EQ(kdc.code, krbprobe::kDone) << kdc.err;
  EXPECT_EQ(kdc.out, "server: 192.0.2.10:42088\nserver: [2001:db8::5]:8888\n");
  um_common_testing::PutRegistry({um_common_testing::Dword(u"KAdminPort", 749)});
  EXPECT_EQ(RunKrbprobe({"locate", "EXAMPLE.ORG", "3"}).out, "server: 192.0.2.13:749\n");
  const Outcome none = RunKrbprobe({"locate", "OTHER.ORG", "kdc"});
  EXPECT_EQ(none.code, krbprobe::kKerberosFailed);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("krbprobe: no server of kind 1 for OTHER.ORG: " +
                                   std::to_string(KRB5_PLUGIN_NO_HANDLE)))
      << none.err;
  EXPECT_EQ(RunKrbprobe({"locate", "EXAMPLE.ORG", "5"}).code, krbprobe::kKerberosFailed);
}

}  // namespace
