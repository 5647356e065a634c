// What the plug-in tests share: a fixture whose plug-in directory is a folder of its sandbox
// (mode 0755, ours), copies of the fixture plug-ins put there (testing/kerberos_plugins/), and a
// context whose profile's plugin_dir names a folder. The plug-in log starts empty and the plug-in
// directory is computed again for each test.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kerberos/context.h"
#include "kerberos/control.h"
#include "kerberos_test_support.h"
#include "testing/kerberos_plugins/plugin_log.h"

namespace kerberos_testing {

// The folder of the built fixture plug-ins, and the built locate module.
inline constexpr const char* kPluginFixtures = NP_PLUGIN_FIXTURES;
inline constexpr const char* kLocateModule = NP_LOCATE_MODULE;

class PluginTest : public KerberosTest {
 protected:
  void SetUp() override {
    KerberosTest::SetUp();
    ClearPluginEvents();
    kerberos::control::forget_plugin_directory();
    directory_ = MakeDirectory("plugins");
  }
  void TearDown() override {
    kerberos::control::set_plugin_checked_hook({});
    kerberos::control::forget_plugin_directory();
    KerberosTest::TearDown();
  }

  // A folder of the sandbox, mode 0755.
  std::filesystem::path MakeDirectory(std::string_view name) const {
    const std::filesystem::path path = sandbox_root() / name;
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }

  // Copies the built file into the folder under `name`, mode 0755.
  static std::filesystem::path PutCopy(const std::filesystem::path& directory, std::string_view name,
                                       const std::filesystem::path& built) {
    const std::filesystem::path path = directory / name;
    std::filesystem::copy_file(built, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }
  // A copy of the fixture plug-in (answers, not_handled, unreachable, init_fails, other_export,
  // import_only).
  static std::filesystem::path PutFixture(const std::filesystem::path& directory, std::string_view name,
                                          std::string_view fixture) {
    return PutCopy(directory, name, std::filesystem::path(kPluginFixtures) / (std::string(fixture) + ".so"));
  }

  static std::vector<char> FixtureBytes(std::string_view fixture) {
    std::ifstream in(std::filesystem::path(kPluginFixtures) / (std::string(fixture) + ".so"), std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void PutBytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  // A context over a profile whose plugin_dir is `pluginDirectory` and whose realm EXAMPLE.ORG has
  // `realmEntries` (profile lines).
  kerberos::KerberosContext ContextWith(const std::string& pluginDirectory, std::string_view realmEntries = "") {
    PutFile(kModuleIni, "[libdefaults]\n default_realm = EXAMPLE.ORG\n plugin_dir = " + pluginDirectory +
                            "\n[realms]\n EXAMPLE.ORG = {\n" + std::string(realmEntries) + " }\n");
    krb5_context made = nullptr;
    EXPECT_EQ(kerberos::MakeKerberosContext(0, &made), 0);
    return kerberos::KerberosContext(made);
  }

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

}  // namespace kerberos_testing
