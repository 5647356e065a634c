/*
 * Tests the search for Kerberos configuration files. FindKerberosConfigFiles fills a list with the
 * one file named by the first source that is present, and the secure flag narrows which sources
 * count. The registry reader and the module-directory lookup are also tested on their own. Under
 * forced allocation failures, each run must give its code and leave the caller's list as it was.
 * The KerberosTest fixture supplies the fake environment, registry values and files, and expected
 * paths are compared in their host form through host_path.
 */
#include "kerberos/config_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kerberos/control.h"
#include "kerberos_test_support.h"
#include "testing/um_common/product_values.h"

namespace {

using kerberos_testing::KerberosTest;
using um_common_testing::Text;

// Names which source a case expects to win; it keys the paths map below.
enum class Source { kEnvironment, kUser, kMachine, kModule, kCurrentDirectory };

// One search case: the secure flag, which of four sources are set up beforehand, the single
// winning source, and the suffix of the test's name.
struct SourceCase {
  bool secure;
  bool environment;
  bool user;
  bool machine;
  bool moduleFile;
  Source expected;
  const char* name;
};

class ConfigSourceTest : public KerberosTest, public ::testing::WithParamInterface<SourceCase> {};

// Only the flagged sources are set up, so the winner is the first present one in search order. For
// then_the_per_machine_value, with only the machine value and module file set, the list holds just
// the machine path and the module file never appears.
TEST_P(ConfigSourceTest, TheFirstSourceThatNamesAFileWins) {
  const SourceCase& c = GetParam();
  if (c.environment) SetVariable("KRB5_CONFIG", "C:\\Env\\env.ini");
  if (c.user) PutValue(kerberos_testing::kUserProductKey, Text(u"krbconfig", u"C:\\User\\user.ini"));
  if (c.machine) PutValue(kerberos_testing::kMachineProductKey, Text(u"krbconfig", u"C:\\Machine\\machine.ini"));
  // The module file is left empty; its existence alone makes it a candidate.
  if (c.moduleFile) PutFile(kerberos_testing::kModuleIni, "");
  // The current directory's entry is built straight from the host directory, not through
  // host_path, and no file is made there. a_missing_module_file_is_skipped still expects it, so
  // this last source is listed without an existence check.
  const std::map<Source, std::string> paths = {
      {Source::kEnvironment, host_path(u"C:\\Env\\env.ini").string()},
      {Source::kUser, host_path(u"C:\\User\\user.ini").string()},
      {Source::kMachine, host_path(u"C:\\Machine\\machine.ini").string()},
      {Source::kModule, host_path(kerberos_testing::kModuleIni).string()},
      {Source::kCurrentDirectory, current_directory().string() + "/krb5.ini"},
  };
  std::vector<std::string> files;
  ASSERT_EQ(kerberos::FindKerberosConfigFiles(files, c.secure), 0);
  EXPECT_EQ(files, std::vector<std::string>{paths.at(c.expected)});
}

// The two secure rows show that only the per-machine value is read. With it absent, the current
// directory's path wins even though the environment, per-user value and module file are all
// present.
INSTANTIATE_TEST_SUITE_P(
    Sources, ConfigSourceTest,
    ::testing::Values(
        SourceCase{false, true, true, true, true, Source::kEnvironment, "the_environment_alone_wins"},
        SourceCase{false, false, true, true, true, Source::kUser, "then_the_per_user_value"},
        SourceCase{false, false, false, true, true, Source::kMachine, "then_the_per_machine_value"},
        SourceCase{false, false, false, false, true, Source::kModule, "then_the_file_beside_the_module"},
        SourceCase{false, false, false, false, false, Source::kCurrentDirectory, "a_missing_module_file_is_skipped"},
        SourceCase{true, true, true, true, true, Source::kMachine, "secure_reads_the_per_machine_value_only"},
        SourceCase{true, true, true, false, true, Source::kCurrentDirectory, "secure_skips_the_others"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A KRB5_CONFIG value that is already a host path comes back unchanged.
TEST_F(KerberosTest, AnEnvironmentHostPathIsGivenAsItIs) {
  SetVariable("KRB5_CONFIG", "/etc/np/krb5.conf");
  std::vector<std::string> files;
  ASSERT_EQ(kerberos::FindKerberosConfigFiles(files, false), 0);
  EXPECT_EQ(files, std::vector<std::string>{"/etc/np/krb5.conf"});
}

// An empty per-user value counts as absent, so the search goes on to the per-machine value instead
// of stopping with an empty name.
TEST_F(KerberosTest, AnEmptyRegistryValueNamesNoFile) {
  PutValue(kerberos_testing::kUserProductKey, Text(u"krbconfig", u""));
  PutValue(kerberos_testing::kMachineProductKey, Text(u"krbconfig", u"C:\\Machine\\machine.ini"));
  std::vector<std::string> files;
  ASSERT_EQ(kerberos::FindKerberosConfigFiles(files, false), 0);
  EXPECT_EQ(files, std::vector<std::string>{host_path(u"C:\\Machine\\machine.ini").string()});
}

// A raw registry entry and the text ReadKrbConfigFromRegistry should give for it.
struct StoredCase {
  um_common_testing::RegistryEntry entry;
  std::u16string expected;
  const char* name;
};

class KrbConfigValueTest : public KerberosTest, public ::testing::WithParamInterface<StoredCase> {};

// The path starts as "left over" to show that every result overwrites it. Each case returns 0, so
// a missing or non-string value is not an error; it just gives an empty path.
TEST_P(KrbConfigValueTest, IsReadAsStored) {
  PutValue(kerberos_testing::kMachineProductKey, GetParam().entry);
  std::u16string path = u"left over";
  ASSERT_EQ(kerberos::ReadKrbConfigFromRegistry(path, HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(path, GetParam().expected);
}

// The embedded-zero case stores 17 UTF-16 units, two 8-unit paths around a zero, and the read
// stops at that zero, giving C:\a.ini. An unterminated value and an expandable string type are
// both read as text.
INSTANTIATE_TEST_SUITE_P(
    Values, KrbConfigValueTest,
    ::testing::Values(StoredCase{Text(u"krbconfig", u"C:\\k\\krb5.ini"), u"C:\\k\\krb5.ini", "terminated"},
                      StoredCase{Text(u"krbconfig", u"C:\\k\\krb5.ini", platform::RegType::Sz, false),
                                 u"C:\\k\\krb5.ini", "without_terminator"},
                      StoredCase{Text(u"krbconfig", u"C:\\k\\a.ini", platform::RegType::ExpandSz), u"C:\\k\\a.ini",
                                 "expandable"},
                      StoredCase{Text(u"krbconfig", std::u16string(u"C:\\a.ini\0C:\\b.ini", 17)), u"C:\\a.ini",
                                 "up_to_the_first_zero"},
                      StoredCase{um_common_testing::Dword(u"krbconfig", 7), u"", "not_a_string"},
                      StoredCase{Text(u"other", u"C:\\k\\krb5.ini"), u"", "missing_value"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With nothing stored under the per-user key, the call still succeeds and clears the path.
TEST_F(KerberosTest, AMissingKeyGivesNoPath) {
  std::u16string path = u"left over";
  ASSERT_EQ(kerberos::ReadKrbConfigFromRegistry(path, HKEY_CURRENT_USER), 0);
  EXPECT_EQ(path, u"");
}

// Before the file exists the output is cleared; afterwards it equals the host path that PutFile
// returned.
TEST_F(KerberosTest, TheModuleFileIsFoundOnlyWhenItExists) {
  std::string path = "left over";
  ASSERT_EQ(kerberos::FindKrb5IniInModuleDir(path), 0);
  EXPECT_EQ(path, "");
  const std::string file = PutFile(kerberos_testing::kModuleIni, "");
  ASSERT_EQ(kerberos::FindKrb5IniInModuleDir(path), 0);
  EXPECT_EQ(path, file);
}

// GetModuleHandleW(nullptr) gives the process's executable, so this code is built into the test
// program itself.
TEST_F(KerberosTest, TheCurrentModuleIsTheExecutableHoldingThisCode) {
  EXPECT_EQ(kerberos::GetCurrentModuleHandle(), GetModuleHandleW(nullptr));
}

// Each allocation on the way fails in turn: a registry read's failure ends the search with 12, the
// current directory's path with KRB5_CONFIG_CANTOPEN, and the list is never half changed.
struct ShortageCase {
  bool user;
  bool moduleFile;
  std::vector<krb5_error_code> failures;  // the result when the first, second, ... allocation fails
  const char* name;
};

class ConfigShortageTest : public KerberosTest, public ::testing::WithParamInterface<ShortageCase> {};

// The loop raises the number of allocations allowed to succeed, starting from none, until a run
// succeeds. The nth failure recorded is therefore the result of failing the nth allocation.
// Failing is switched off before the checks so they can allocate, and the list must still be
// exactly {"kept"} after every failure.
TEST_P(ConfigShortageTest, EachFailedAllocationGivesItsCode) {
  if (GetParam().user) PutValue(kerberos_testing::kUserProductKey, Text(u"krbconfig", u"C:\\User\\user.ini"));
  if (GetParam().moduleFile) PutFile(kerberos_testing::kModuleIni, "");
  std::vector<krb5_error_code> results;
  for (unsigned successes = 0; successes < 20; ++successes) {
    std::vector<std::string> files = {"kept"};
    kerberos::control::fail_allocation_after(successes);
    const krb5_error_code result = kerberos::FindKerberosConfigFiles(files, false);
    kerberos::control::stop_failing_allocations();
    if (result == 0) break;
    EXPECT_EQ(files, std::vector<std::string>{"kept"});
    results.push_back(result);
  }
  EXPECT_EQ(results, GetParam().failures);
}

// In current_directory, with no registry value and no module file, the first four allocations give
// 12. The fifth, the current directory's path, gives KRB5_CONFIG_CANTOPEN, and the sixth, the
// list, gives 12 again; the seventh run succeeds.
INSTANTIATE_TEST_SUITE_P(
    Sources, ConfigShortageTest,
    // Allocations in turn: the per-user read, the per-machine read (when no value came before), the
    // module's path and its file's, the current directory's, the list.
    ::testing::Values(ShortageCase{true, false, {kerberos::kOutOfMemory, kerberos::kOutOfMemory}, "registry_read"},
                      ShortageCase{false, true, {12, 12, 12, 12, 12}, "module_file"},
                      ShortageCase{false, false, {12, 12, 12, 12, KRB5_CONFIG_CANTOPEN, 12}, "current_directory"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Failing the first allocation makes both AddKdcConfigFile and InitProfilePaths return
// kOutOfMemory. The list keeps its one entry and no profile is handed out.
TEST_F(KerberosTest, OutOfMemoryInTheKdcProfileGivesItsCode) {
  std::vector<std::string> files = {"kept"};
  kerberos::control::fail_allocation_after(0);
  EXPECT_EQ(kerberos::AddKdcConfigFile(files), kerberos::kOutOfMemory);
  EXPECT_EQ(files, std::vector<std::string>{"kept"});
  profile_t profile = nullptr;
  kerberos::control::fail_allocation_after(0);
  EXPECT_EQ(kerberos::InitProfilePaths(false, true, &profile), kerberos::kOutOfMemory);
  EXPECT_EQ(profile, nullptr);
}

}  // namespace
