/*
 * Tests how locator plug-ins are loaded from directories, and how the plug-in directory itself is
 * found. A shared object is loaded only when it exports the service-locator name, is a regular
 * file that is not a link, and sits in a directory that only its owner may write. Each test writes
 * fixtures into the sandbox directory and opens them through OpenPluginDirectories or
 * OpenPluginChecked. It then judges the result by the list's size and by the "loaded" lines the
 * fixtures leave in the shared event log. Further tests cover the profile's plugin_dir, the
 * fallback to the module's directory, the length limit and the UTF-8 to UTF-16 conversion.
 */
#include "kerberos/plugins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "kerberos/config_discovery.h"
#include "plugin_test_support.h"

namespace {

using kerberos_testing::PluginEvents;
using kerberos_testing::PluginTest;

using Strings = std::vector<std::string>;

// The fixture names of the loaded plug-ins, by the log's "loaded" lines.
Strings LoadedFixtures() {
  Strings loaded;
  for (const std::string& event : PluginEvents()) {
    // " loaded" is seven characters long, so an event "answers loaded" yields "answers". Events
    // ending any other way are passed by, and the log's order is kept.
    if (event.ends_with(" loaded")) loaded.push_back(event.substr(0, event.size() - 7));
  }
  return loaded;
}

// Drops the error text so that the tests compare only the returned code.
krb5_error_code Open(const std::vector<std::u16string>& directories, kerberos::PluginList& plugins) {
  std::string errorInfo;
  return kerberos::OpenPluginDirectories(directories, plugins, errorInfo);
}

// Goes through the narrow string of the path, which is what platform::to_utf16 takes.
std::u16string Wide(const std::filesystem::path& path) { return platform::to_utf16(path.string()); }

// Of every fixture only the one exporting "service_locator" is loaded, and no other fixture's
// constructor runs: a name only imported, another export, files that are not ELF or are cut or
// corrupted, a directory named like a plug-in and a plug-in without the ".so" name are passed by.
TEST_F(PluginTest, OnlyTheExportingFixtureIsLoaded) {
  PutFixture(directory(), "a_answers.so", "answers");
  PutFixture(directory(), "b_other_export.so", "other_export");
  PutFixture(directory(), "c_import_only.so", "import_only");
  // This file has the right content but its name does not end in ".so", so the name alone must
  // rule it out.
  PutFixture(directory(), "answers.so.txt", "answers");
  std::vector<char> bytes = FixtureBytes("answers");
  PutBytes(directory() / "x.so", {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  // The first 200 bytes of a valid fixture, which keep an ELF start but cut off everything after
  // it.
  PutBytes(directory() / "truncated.so", std::vector<char>(bytes.begin(), bytes.begin() + 200));
  std::vector<char> corrupted = bytes;
  for (size_t i = 0x28; i < 0x30; ++i) corrupted[i] = '\x7f';  // e_shoff far beyond the file
  PutBytes(directory() / "corrupted.so", corrupted);
  // A directory whose name ends in ".so" must not be taken for a plug-in file.
  std::filesystem::create_directory(directory() / "d.so");
  kerberos::PluginList plugins;
  ASSERT_EQ(Open({Wide(directory())}, plugins), 0);
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_NE(plugins[0].Find(kerberos::kServiceLocatorExport), nullptr);
  // A single "loaded" line shows that none of the other files was mapped, so every check happens
  // before loading.
  EXPECT_EQ(LoadedFixtures(), Strings{"answers"});
}

// One refused placement. The target is the directory when onDirectory is set and the plug-in file
// otherwise; mode none leaves the permissions as created, and name becomes the test's suffix.
struct UnsafeCase {
  bool onDirectory;
  std::filesystem::perms mode;
  unsigned owner;  // 0: ours
  const char* name;
};

class UnsafePluginTest : public PluginTest, public ::testing::WithParamInterface<UnsafeCase> {};

// A file or directory that others may write, or that another user owns, gives no plug-in.
TEST_P(UnsafePluginTest, IsRefused) {
  const UnsafeCase& unsafe = GetParam();
  // Only root may give a file to another user, so the owner cases are skipped for other users
  // instead of failing.
  if (unsafe.owner != 0 && geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::filesystem::path file = PutFixture(directory(), "answers.so", "answers");
  const std::filesystem::path& target = unsafe.onDirectory ? directory() : file;
  // The mode is changed only after the fixture is written, so writing into the directory still
  // succeeds.
  if (unsafe.mode != std::filesystem::perms::none) std::filesystem::permissions(target, unsafe.mode);
  if (unsafe.owner != 0) {
    ASSERT_EQ(chown(target.c_str(), unsafe.owner, unsafe.owner), 0);
  }
  kerberos::PluginList plugins;
  // A refused file is not an error for the directory walk: the code stays 0 and the list stays
  // empty.
  EXPECT_EQ(Open({Wide(directory())}, plugins), 0);
  EXPECT_TRUE(plugins.empty());
  std::optional<kerberos::LoadedPlugin> plugin;
  std::string errorInfo;
  // Asked directly for the same file, the checked open reports EACCES whether the fault lies with
  // the file or with its directory.
  EXPECT_EQ(kerberos::OpenPluginChecked(file.string(), kerberos::kServiceLocatorExport, plugin, errorInfo), EACCES);
  EXPECT_FALSE(plugin.has_value());
  EXPECT_TRUE(LoadedFixtures().empty());
}

// 0775 and 0757 add group write and others' write, respectively, to a 0755 mode. 65534 serves as
// an owner id other than the one running the test.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafePluginTest,
    ::testing::Values(UnsafeCase{false, std::filesystem::perms(0775), 0, "group_writable_file"},
                      UnsafeCase{false, std::filesystem::perms(0757), 0, "world_writable_file"},
                      UnsafeCase{true, std::filesystem::perms(0775), 0, "group_writable_directory"},
                      UnsafeCase{true, std::filesystem::perms(0757), 0, "world_writable_directory"},
                      UnsafeCase{false, std::filesystem::perms::none, 65534, "file_of_another_user"},
                      UnsafeCase{true, std::filesystem::perms::none, 65534, "directory_of_another_user"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PluginTest, ASymbolicLinkIsNotFollowed) {
  const std::filesystem::path elsewhere = MakeDirectory("elsewhere");
  PutFixture(elsewhere, "answers.so", "answers");
  // The link points at a valid plug-in outside the directory, yet neither the link nor its target
  // gives a plug-in.
  std::filesystem::create_symlink(elsewhere / "answers.so", directory() / "link.so");
  kerberos::PluginList plugins;
  EXPECT_EQ(Open({Wide(directory())}, plugins), 0);
  EXPECT_TRUE(plugins.empty());
  EXPECT_TRUE(LoadedFixtures().empty());
}

// A file put in the checked one's place after its checks: the checked one is loaded.
TEST_F(PluginTest, AFileSwappedAfterItsCheckIsNotTheOneLoaded) {
  const std::filesystem::path checked = PutFixture(directory(), "locator.so", "answers");
  const std::filesystem::path other = PutFixture(MakeDirectory("other"), "locator.so", "not_handled");
  Strings hooked;
  // The hook runs between a file's checks and its load. Here it renames another fixture over the
  // checked path, so a loader that reopened by path would load "not_handled".
  kerberos::control::set_plugin_checked_hook([&](const std::string& path) {
    hooked.push_back(path);
    std::filesystem::rename(other, checked);
  });
  kerberos::PluginList plugins;
  ASSERT_EQ(Open({Wide(directory())}, plugins), 0);
  // The hook ran exactly once, for the checked file only.
  EXPECT_EQ(hooked, Strings{checked.string()});
  ASSERT_EQ(plugins.size(), 1u);
  // The content that passed the checks is what gets loaded, even though the path now names the
  // other file.
  EXPECT_EQ(LoadedFixtures(), Strings{"answers"});
}

// Two lists may hold one plug-in; each unloads only its own hold.
TEST_F(PluginTest, TwoListsHoldingOnePluginUnloadIndependently) {
  PutFixture(directory(), "answers.so", "answers");
  kerberos::PluginList first;
  kerberos::PluginList second;
  ASSERT_EQ(Open({Wide(directory())}, first), 0);
  ASSERT_EQ(Open({Wide(directory())}, second), 0);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // Both lists hold the same module handle, so one shared object is held twice.
  EXPECT_EQ(first[0].module(), second[0].module());
  // Clearing the first list releases only its hold, so the export still resolves through the
  // second list.
  first.clear();
  EXPECT_NE(second[0].Find(kerberos::kServiceLocatorExport), nullptr);
  // The fixture logged "loaded" once across both opens.
  EXPECT_EQ(LoadedFixtures(), Strings{"answers"});
}

TEST_F(PluginTest, ATrailingSeparatorChangesNothing) {
  PutFixture(directory(), "answers.so", "answers");
  // The directory is given bare, then with "/" and with "\", and each form must give the same
  // single plug-in.
  for (const std::u16string& given : {Wide(directory()), Wide(directory()) + u"/", Wide(directory()) + u"\\"}) {
    kerberos::PluginList plugins;
    ASSERT_EQ(Open({given}, plugins), 0);
    EXPECT_EQ(plugins.size(), 1u) << platform::to_utf8(given);
  }
}

TEST_F(PluginTest, AWindowsDirectoryIsReadThroughTheSandbox) {
  // host_path maps the drive path into the sandbox. Mode 0755 is set so that this directory passes
  // the writable-by-others check.
  const std::filesystem::path windows = host_path(u"C:\\Plugins");
  std::filesystem::create_directories(windows);
  std::filesystem::permissions(windows, std::filesystem::perms(0755));
  PutFixture(windows, "answers.so", "answers");
  kerberos::PluginList plugins;
  // The drive path, with its trailing backslash, is read from the mapped host directory.
  ASSERT_EQ(Open({u"C:\\Plugins\\"}, plugins), 0);
  EXPECT_EQ(plugins.size(), 1u);
}

TEST_F(PluginTest, AnEmptyOrMissingDirectoryGivesAnEmptyListAndNoError) {
  kerberos::PluginList plugins;
  // The first directory is empty and the second does not exist; neither counts as an error.
  EXPECT_EQ(Open({Wide(directory()), Wide(sandbox_root() / "missing")}, plugins), 0);
  EXPECT_TRUE(plugins.empty());
}

TEST_F(PluginTest, RunningOutOfMemoryUnloadsWhatWasLoadedAndKeepsTheList) {
  PutFixture(directory(), "a.so", "answers");
  PutFixture(directory(), "b.so", "not_handled");
  const std::filesystem::path held = MakeDirectory("held");
  // A fixture in its own directory gives the list an entry before the failing call.
  PutFixture(held, "held.so", "unreachable");
  kerberos::PluginList plugins;
  ASSERT_EQ(Open({Wide(held)}, plugins), 0);
  ASSERT_EQ(plugins.size(), 1u);
  // The handle is kept to prove that the same entry survives the failed open.
  void* const before = plugins[0].module();
  // The next open hits a failed allocation partway, after at least one new plug-in could have been
  // loaded. The open must then return kOutOfMemory and leave the list exactly as it was.
  kerberos::control::fail_allocation_after(1);
  EXPECT_EQ(Open({Wide(directory())}, plugins), kerberos::kOutOfMemory);
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].module(), before);
}

TEST_F(PluginTest, OpenPluginCheckedAnswersPerFile) {
  const std::filesystem::path good = PutFixture(directory(), "answers.so", "answers");
  const std::filesystem::path other = PutFixture(directory(), "other.so", "other_export");
  std::filesystem::create_directory(directory() / "d.so");
  std::string errorInfo;
  std::optional<kerberos::LoadedPlugin> plugin;
  // A file lacking the asked export, a directory and a missing path all give ENOENT, and none of
  // them fills plugin.
  EXPECT_EQ(kerberos::OpenPluginChecked(other.string(), kerberos::kServiceLocatorExport, plugin, errorInfo), ENOENT);
  EXPECT_EQ(kerberos::OpenPluginChecked((directory() / "d.so").string(), kerberos::kServiceLocatorExport, plugin,
                                        errorInfo),
            ENOENT);
  EXPECT_EQ(kerberos::OpenPluginChecked((directory() / "none.so").string(), kerberos::kServiceLocatorExport, plugin,
                                        errorInfo),
            ENOENT);
  EXPECT_FALSE(plugin.has_value());
  // Another required name: the file exports it, so it is loaded.
  EXPECT_EQ(kerberos::OpenPluginChecked(other.string(), "other_locator", plugin, errorInfo), 0);
  ASSERT_TRUE(plugin.has_value());
  plugin.reset();
  EXPECT_EQ(kerberos::OpenPluginChecked(good.string(), kerberos::kServiceLocatorExport, plugin, errorInfo), 0);
  EXPECT_TRUE(plugin.has_value());
  // The log keeps the load order: other_export first, then answers.
  EXPECT_EQ(LoadedFixtures(), (Strings{"other_export", "answers"}));
}

TEST_F(PluginTest, TheDirectoryIsTheProfilesPluginDirInUtf8) {
  // A directory name holding non-ASCII UTF-8 bytes checks that plugin_dir is read as UTF-8.
  const std::filesystem::path accented = MakeDirectory("plug-ins \xc3\xa9t\xc3\xa9 \xe6\x8f\x92\xe4\xbb\xb6");
  PutFixture(accented, "answers.so", "answers");
  const kerberos::KerberosContext context = ContextWith(accented.string());
  const std::optional<std::u16string> found = kerberos::GetPluginDirectory(context.get());
  ASSERT_TRUE(found.has_value());
  // The result equals the UTF-16 conversion of the same UTF-8 path, so multi-byte sequences were
  // decoded rather than widened byte by byte.
  EXPECT_EQ(*found, Wide(accented));
  kerberos::PluginList plugins;
  ASSERT_EQ(Open({*found}, plugins), 0);
  EXPECT_EQ(plugins.size(), 1u);
}

TEST_F(PluginTest, WithoutPluginDirTheDirectoryIsTheModules) {
  // This profile has no plugin_dir, so the directory falls back to the module's, which in this
  // test environment is the path expected below.
  PutFile(kerberos_testing::kModuleIni, "[libdefaults]\n default_realm = EXAMPLE.ORG\n");
  krb5_context made = nullptr;
  ASSERT_EQ(kerberos::MakeKerberosContext(0, &made), 0);
  const kerberos::KerberosContext context(made);
  EXPECT_EQ(kerberos::GetPluginDirectory(made), std::optional<std::u16string>(u"C:\\Program Files\\Test"));
}

// The directory holds 259 characters and its terminator; a longer one gives none and a line.
TEST_F(PluginTest, APluginDirThatDoesNotFitGivesNoneAndALogLine) {
  LogTo(LogLevel(3));
  // One slash plus kPluginDirectoryUnits - 2 letters makes kPluginDirectoryUnits - 1 characters.
  // With 260 units that is 259 characters, the longest path that still fits with its terminator.
  const std::string fits = "/" + std::string(kerberos::kPluginDirectoryUnits - 2, 'p');
  EXPECT_EQ(kerberos::GetPluginDirectory(ContextWith(fits).get()), std::optional(platform::to_utf16(fits)));
  EXPECT_TRUE(Traces().empty());
  // One more letter, 260 characters, gives nullopt and the single trace line.
  EXPECT_EQ(kerberos::GetPluginDirectory(ContextWith(fits + "p").get()), std::nullopt);
  EXPECT_EQ(Traces(), Strings{"plug-in directory: plugin_dir is longer than 259 characters"});
}

TEST(Utf8ToWideTest, ConvertsUtf8AndRefusesTheRest) {
  EXPECT_EQ(kerberos::Utf8ToWide("caf\xc3\xa9"), std::optional<std::u16string>(u"caf\u00e9"));
  EXPECT_EQ(kerberos::Utf8ToWide(""), std::optional<std::u16string>(u""));
  // A lone non-ASCII byte with no continuation is invalid UTF-8, and like a null pointer it gives
  // nullopt. The empty string converts to an empty string.
  EXPECT_EQ(kerberos::Utf8ToWide("caf\xe9"), std::nullopt);
  EXPECT_EQ(kerberos::Utf8ToWide(nullptr), std::nullopt);
}

}  // namespace
