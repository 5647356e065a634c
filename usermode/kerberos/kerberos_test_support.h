// What the Kerberos routines' tests share: a fixture whose environment names no Kerberos file,
// whose current directory is its own, whose KDC profile cache is empty, whose resolver is an empty
// table (no test reaches a real resolver; a test sets its own), whose computer is "workstation7"
// and whose module logger writes to a file of the sandbox when a test asks; and files and values
// it puts in place. The tear-down fails a test that left an address list unfreed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "kerberos/control.h"
#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/product_values.h"
#include "um/control/computer_name.h"
#include "um/control/resolver.h"
#include "um_common/file_logger.h"
#include "um_common/singleton.h"

namespace kerberos_testing {

inline constexpr std::u16string_view kUserProductKey =
    u"\\Registry\\User\\.DEFAULT\\Software\\Halvorn\\Tellmark\\Client\\Network Protection";
inline constexpr std::u16string_view kMachineProductKey = um_common_testing::kProductKey;
inline constexpr char16_t kLogName[] = u"kerberos.log";
// The file beside the module: the test executable's Windows path is the fixture's.
inline constexpr char16_t kModuleIni[] = u"C:\\Program Files\\Test\\krb5.ini";

// The variables the discovery reads.
inline constexpr const char* kVariables[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5_KDC_DB"};

class KerberosTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    // The variables are emptied before the fixture starts its threads and never removed: the
    // scheduler's watchdog reads the environment as it starts, and changing an existing
    // variable's value does not move the environment under a reader as adding or removing one
    // does. An empty value names nothing.
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      ClearVariable(name);
    }
    UserModeTest::SetUp();
    previousDirectory_ = std::filesystem::current_path();
    currentDirectory_ = sandbox_root() / "current";
    std::filesystem::create_directories(currentDirectory_);
    std::filesystem::current_path(currentDirectory_);
    kerberos::control::forget_kdc_profile();
    openAddressLists_ = um::control::open_address_lists();
    ASSERT_TRUE(um::control::set_resolver_table({}));
    ASSERT_TRUE(um::control::set_computer_name(u"workstation7"));
  }
  void TearDown() override {
    EXPECT_EQ(um::control::open_address_lists(), openAddressLists_) << "address lists not freed";
    um::control::use_host_resolver();
    um::control::reset_computer_name();
    kerberos::control::stop_failing_allocations();
    kerberos::control::forget_kdc_profile();
    LoggerOptions defaults;
    Logger().Init(u"", u"", false, &defaults);
    std::filesystem::current_path(previousDirectory_);
    UserModeTest::TearDown();
    for (const auto& [name, value] : saved_) SetVariable(name.c_str(), value.value_or("").c_str());
  }

  static void SetVariable(const char* name, const char* value) { ASSERT_EQ(::setenv(name, value, 1), 0); }
  static void ClearVariable(const char* name) { SetVariable(name, ""); }

  static IFileLoggerItf& Logger() { return stdex::singleton<CBasicFileLogger>::Instance(); }

  // The module's logger writes lines up to `limit` to kLogName in its settings' log directory.
  static void LogTo(LogLevel limit) {
    LoggerOptions options;
    options.useFixedLevel = true;
    options.fixedLevel = limit;
    options.noModuleHeader = true;
    Logger().Init(kLogName, u"Kerberos", false, &options);
  }

  // Each line of the log without its date and time.
  std::vector<std::string> LogLines() const {
    std::ifstream in(host_path(Logger().GetSettings().GetLogPath() + kLogName), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
    }
    std::vector<std::string> lines;
    const std::string all = platform::to_utf8(text);
    for (size_t start = 0; start < all.size();) {
      const size_t end = std::min(all.find("\r\n", start), all.size());
      const std::string line = all.substr(start, end - start);
      const size_t time = line.find(" | ");
      if (time != std::string::npos) lines.push_back(line.substr(time + 3));
      start = end + 2;
    }
    return lines;
  }

  // The texts of the trace lines: severity "DBG", no file name and line 0.
  std::vector<std::string> Traces() const {
    static const std::string kSeverity = "| DBG   | ";
    std::vector<std::string> traces;
    for (const std::string& line : LogLines()) {
      const size_t severity = line.find(kSeverity);
      if (line.starts_with("(0) ") && severity != std::string::npos)
        traces.push_back(line.substr(severity + kSeverity.size()));
    }
    return traces;
  }

  // Writes the file at the Windows path (its directories made) and returns its host path.
  std::string PutFile(std::u16string_view windows_path, std::string_view text) const {
    return PutHostFile(host_path(windows_path), text);
  }
  static std::string PutHostFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  static void PutValue(std::u16string_view key, const um_common_testing::RegistryEntry& entry) {
    ASSERT_EQ(platform::registry().put_value(key, entry.name, entry.type, entry.data), platform::RegStatus::Ok);
  }

  const std::filesystem::path& current_directory() const { return currentDirectory_; }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path previousDirectory_;
  std::filesystem::path currentDirectory_;
  unsigned openAddressLists_ = 0;
};

}  // namespace kerberos_testing
