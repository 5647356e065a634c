/*
 * Tests for the KDC profile's path. A parameterised suite walks ResolveKdcDatabasePath through
 * each source in turn and checks that absolute paths pass unchanged. The KdcProfileTest cases
 * check that AddKdcConfigFile puts the profile in front, and when the process-wide cached path is
 * reused or resolved again. Because the cache outlives a single test, tests clear it with
 * forget_kdc_profile wherever the starting state matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kerberos/config_discovery.h"
#include "kerberos/context.h"
#include "kerberos/control.h"
#include "kerberos_test_support.h"
#include "testing/um_common/product_values.h"

namespace {

using um_common_testing::Text;

// "C:\" plus 1500 letters plus "\" makes 1505 units, past 1024, to show the directory is never cut
// short.
const std::string kLongDirectory = "C:\\" + std::string(1500, 'd') + "\\";

// A null databaseVariable leaves KRB5_KDC_DB unset, a null kdbPath writes no KDBPATH, and
// withModule false passes a null module; name becomes the test's name.
struct ResolveCase {
  const char* databaseVariable;  // null: unset
  const char16_t* kdbPath;       // null: no value
  std::string path;
  bool withModule;
  std::string expected;
  const char* name;
};

class ResolveKdcPathTest : public kerberos_testing::KerberosTest, public ::testing::WithParamInterface<ResolveCase> {};

// For the first case, KRB5_KDC_DB "C:\kdc" and "krb5kdc/kdc.conf" are joined with no separator,
// giving "C:\kdckrb5kdc/kdc.conf". KDBPATH is ignored there because the variable comes first.
TEST_P(ResolveKdcPathTest, PrefixesARelativePath) {
  const ResolveCase& c = GetParam();
  if (c.databaseVariable != nullptr) SetVariable("KRB5_KDC_DB", c.databaseVariable);
  if (c.kdbPath != nullptr) PutValue(kerberos_testing::kMachineProductKey, Text(u"KDBPATH", c.kdbPath));
  EXPECT_EQ(kerberos::ResolveKdcDatabasePath(c.path, c.withModule ? kerberos::GetCurrentModuleHandle() : nullptr),
            c.expected);
}

// The rows go in priority order: the variable, a non-empty KDBPATH, then the module directory
// ("C:\Program Files\Test\" here), then the path alone. Host, drive and share paths come back
// unchanged even with KRB5_KDC_DB set.
INSTANTIATE_TEST_SUITE_P(
    Sources, ResolveKdcPathTest,
    ::testing::Values(
        ResolveCase{"C:\\kdc", u"C:\\Db\\", "krb5kdc/kdc.conf", true, "C:\\kdckrb5kdc/kdc.conf",
                    "the_database_variable_without_a_separator"},
        ResolveCase{nullptr, u"C:\\Db\\", "krb5kdc/kdc.conf", true, "C:\\Db\\krb5kdc/kdc.conf", "the_machine_kdbpath"},
        ResolveCase{nullptr, u"", "krb5kdc/kdc.conf", true, "C:\\Program Files\\Test\\krb5kdc/kdc.conf",
                    "an_empty_kdbpath_gives_the_module_directory"},
        ResolveCase{nullptr, nullptr, "krb5kdc/kdc.conf", true, "C:\\Program Files\\Test\\krb5kdc/kdc.conf",
                    "the_module_directory"},
        ResolveCase{nullptr, nullptr, "krb5kdc/kdc.conf", false, "krb5kdc/kdc.conf", "without_a_module_the_path_alone"},
        ResolveCase{"C:\\kdc", nullptr, "/etc/np/kdc.conf", true, "/etc/np/kdc.conf", "a_host_absolute_path_copied"},
        ResolveCase{"C:\\kdc", nullptr, "D:\\np\\kdc.conf", true, "D:\\np\\kdc.conf", "a_drive_path_copied"},
        ResolveCase{"C:\\kdc", nullptr, "\\\\server\\np\\kdc.conf", true, "\\\\server\\np\\kdc.conf",
                    "a_share_path_copied"},
        ResolveCase{kLongDirectory.c_str(), nullptr, "krb5kdc/kdc.conf", true, kLongDirectory + "krb5kdc/kdc.conf",
                    "longer_than_1024_units"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class KdcProfileTest : public kerberos_testing::KerberosTest {
 protected:
  // The KDC profile AddKdcConfigFile puts in front of a list.
  static std::string KdcProfile() {
    // Starting from one entry, the size and back() checks prove the profile is inserted in front
    // rather than replacing or appending.
    std::vector<std::string> files = {"config"};
    EXPECT_EQ(kerberos::AddKdcConfigFile(files), 0);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.back(), "config");
    return files.front();
  }
};

// KRB5_KDC_PROFILE outranks KDBPATH and is only mapped to a host path, with nothing appended.
TEST_F(KdcProfileTest, TheEnvironmentsProfileComesFirst) {
  SetVariable("KRB5_KDC_PROFILE", "C:\\Kdc\\kdc.conf");
  PutValue(kerberos_testing::kMachineProductKey, Text(u"KDBPATH", u"C:\\Db\\"));
  EXPECT_EQ(KdcProfile(), host_path(u"C:\\Kdc\\kdc.conf").string());
}

// Trace: First is cached, so Second is ignored. Third and Fourth each resolve again because
// KRB5_KDC_DB is set. After the variable is cleared, Fourth stays cached until forget_kdc_profile
// lets KDBPATH Second through.
TEST_F(KdcProfileTest, TheResolvedPathIsReusedUnlessTheDatabaseVariableIsSet) {
  PutValue(kerberos_testing::kMachineProductKey, Text(u"KDBPATH", u"C:\\First\\"));
  const std::string first = host_path(u"C:\\First\\krb5kdc\\kdc.conf").string();
  EXPECT_EQ(KdcProfile(), first);
  PutValue(kerberos_testing::kMachineProductKey, Text(u"KDBPATH", u"C:\\Second\\"));
  EXPECT_EQ(KdcProfile(), first);
  SetVariable("KRB5_KDC_DB", "C:\\Third\\");
  EXPECT_EQ(KdcProfile(), host_path(u"C:\\Third\\krb5kdc\\kdc.conf").string());
  SetVariable("KRB5_KDC_DB", "C:\\Fourth\\");
  EXPECT_EQ(KdcProfile(), host_path(u"C:\\Fourth\\krb5kdc\\kdc.conf").string());
  // The last one resolved stays cached.
  ClearVariable("KRB5_KDC_DB");
  EXPECT_EQ(KdcProfile(), host_path(u"C:\\Fourth\\krb5kdc\\kdc.conf").string());
  kerberos::control::forget_kdc_profile();
  EXPECT_EQ(KdcProfile(), host_path(u"C:\\Second\\krb5kdc\\kdc.conf").string());
}

// The 1500-unit directory is cached in full, and the later short KDBPATH is ignored because
// nothing cleared the cache.
TEST_F(KdcProfileTest, APathLongerThan1024UnitsIsCachedWhole) {
  const std::u16string directory = u"C:\\" + std::u16string(1500, u'k') + u"\\";
  PutValue(kerberos_testing::kMachineProductKey, Text(u"KDBPATH", directory));
  const std::string expected = host_path(directory + u"krb5kdc\\kdc.conf").string();
  EXPECT_EQ(KdcProfile(), expected);
  PutValue(kerberos_testing::kMachineProductKey, Text(u"KDBPATH", u"C:\\Short\\"));
  EXPECT_EQ(KdcProfile(), expected);
}

// Every thread's context reads the one KDC profile, whether each resolves it again (the database
// variable set) or takes the cache.
TEST_F(KdcProfileTest, ContextsMadeOnSeveralThreadsAtOnce) {
  // Reading kdc_ports back as "7500" proves that every context opened the KDC profile, alongside
  // krb5.ini beside the module.
  PutFile(u"C:\\Db\\krb5kdc\\kdc.conf", "[kdcdefaults]\n kdc_ports = 7500\n");
  PutFile(u"C:\\Program Files\\Test\\krb5.ini", "[libdefaults]\n default_realm = EXAMPLE.ORG\n");
  // The first pass resolves through KDBPATH and then reuses the cache; the second sets
  // KRB5_KDC_DB, so every context resolves again.
  for (const bool databaseVariable : {false, true}) {
    if (databaseVariable) {
      SetVariable("KRB5_KDC_DB", "C:\\Db\\");
    } else {
      PutValue(kerberos_testing::kMachineProductKey, Text(u"KDBPATH", u"C:\\Db\\"));
    }
    kerberos::control::forget_kdc_profile();
    constexpr int kThreads = 8;
    std::vector<std::string> ports(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&ports, i] {
        for (int round = 0; round < 5; ++round) {
          krb5_context made = nullptr;
          // A failed context or profile read returns early and leaves ports[i] empty, so the final
          // comparison fails.
          if (kerberos::MakeKerberosContext(KRB5_INIT_CONTEXT_KDC, &made) != 0) return;
          const kerberos::KerberosContext context(made);
          profile_t profile = nullptr;
          if (krb5_get_profile(made, &profile) != 0) return;
          char* value = nullptr;
          // The "none" default would appear if the KDC profile were not in the context's list.
          if (profile_get_string(profile, "kdcdefaults", "kdc_ports", nullptr, "none", &value) == 0) {
            ports[i] = value;
            profile_release_string(value);
          }
          profile_release(profile);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(ports, std::vector<std::string>(kThreads, "7500")) << "KRB5_KDC_DB set: " << databaseVariable;
  }
}

}  // namespace
