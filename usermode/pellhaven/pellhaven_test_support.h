// What the service module's tests share: the module's logger printing to the console at a level
// the test sets, the Moriad double's user-mode face over a state file of the test's own, the
// manager's table, and a firewall component that records its start and stop (and can fail).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/registry.h"
#include "base/service_table.h"
#include "moriad/user_mode.h"
#include "pellhaven/service_module.h"
#include "testing/support/scratch.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/services.h"
#include "um_common/file_logger.h"
#include "um_common/hrxex.h"
#include "um_common/singleton.h"

namespace pellhaven_testing {

namespace svc = platform::services;

inline constexpr char kParametersKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pellhaven\\Parameters";
inline constexpr char16_t kGuardKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\services\\Pellhaven\\WatchDogGuard";

// Records its start and stop; with `failure` set, its start throws it as HRXEx; with `registers`
// set, the registration's own start and stop run too.
class RecordingFirewall : public CWindowsFirewallRegHelper {
 public:
  void Initialize() override {
    ++started;
    if (onStart) onStart();
    if (FAILED(failure)) AtlThrow(failure);
    if (registers) CWindowsFirewallRegHelper::Initialize();
  }
  void Shutdown() override {
    ++stopped;
    if (registers) CWindowsFirewallRegHelper::Shutdown();
  }
  int started = 0;
  int stopped = 0;
  HRESULT failure = S_OK;
  bool registers = false;
  std::function<void()> onStart;
};

// How many lines of `printed` read `severity_and_text` ("INFO  | text") after their source and
// identifier columns, the indentation of tracers ignored. A text alone ("Entering X") matches a
// line of any severity.
inline int CountLines(const std::string& printed, const std::string& severity_and_text) {
  const size_t bar = severity_and_text.find(" | ");
  const std::string severity = bar == std::string::npos ? "" : severity_and_text.substr(0, bar + 3);
  const std::string text = bar == std::string::npos ? severity_and_text : severity_and_text.substr(bar + 3);
  int count = 0;
  size_t at = 0;
  while (at < printed.size()) {
    size_t end = printed.find("\r\n", at);
    if (end == std::string::npos) end = printed.size();
    std::string_view line(printed.data() + at, end - at);
    at = end + 2;
    // Time, source and identifiers, each ended by a bar; then a space.
    for (int column = 0; column < 3 && !line.empty(); ++column) {
      const size_t next = line.find('|');
      line = next == std::string_view::npos ? std::string_view() : line.substr(next + 1);
    }
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (!line.starts_with(severity)) continue;
    if (severity.empty()) line = line.substr(std::min(line.size(), line.find(" | ") + 3));
    line.remove_prefix(severity.size());
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (line == text) ++count;
  }
  return count;
}

class ServiceTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    SetLimit(3);
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }

  void TearDown() override {
    // What the service logged, to see why a case failed (the console is captured meanwhile).
    if (HasFailure()) std::fprintf(stderr, "%s", Printed().c_str());
    Printed();
    um::control::set_service_manager({}, "");
    um::control::fail_handler_registrations(ERROR_SUCCESS);
    moriad_.reset();
    LoggerOptions defaults;
    stdex::singleton<CBasicFileLogger>::Instance().Init(u"", u"", false, &defaults);
    UserModeTest::TearDown();
  }

  static void SetLimit(LogLevel limit) {
    LoggerOptions options;
    options.console = true;
    options.useFixedLevel = true;
    options.fixedLevel = limit;
    stdex::singleton<CBasicFileLogger>::Instance().Init(u"console", u"", false, &options);
  }

  // What the logger printed so far (the capture ends at the first call).
  const std::string& Printed() {
    if (capturing_) {
      printed_ = ::testing::internal::GetCapturedStdout();
      capturing_ = false;
    }
    return printed_;
  }

  // The device answers from the test's state file: `state` in mode answers.
  void InstallMoriad(std::optional<uint32_t> state) {
    moriad_.emplace(scratch_.path() / "moriad.state");
    moriad_->install();
    if (state) WriteMoriad("state=" + std::to_string(*state) + "\n");
  }
  void WriteMoriad(const std::string& text) {
    std::FILE* file = std::fopen((scratch_.path() / "moriad.state").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }

  static void SetStopAccept(uint32_t value) { platform::registry().put_dword(kParametersKey, "StopAccept", value); }

  testing_support::ScratchDir scratch_;
  svc::ServiceTable table_{scratch_.path() / "services"};

 private:
  std::optional<peers::moriad::UserModeMoriad> moriad_;
  bool capturing_ = false;
  std::string printed_;
};

}  // namespace pellhaven_testing
