// What the tests of statements, tracers and the exception logger share: the module's logger
// singleton printing to the console with a fixed level limit, and the statements picked out of what
// it printed. The console writer, once made, stays the singleton's for the rest of the process, so
// every test of this executable that uses the singleton prints to the console.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/um/user_mode_fixture.h"
#include "um/control/modules.h"
#include "um_common/file_logger.h"
#include "um_common/singleton.h"

namespace console_log_testing {

inline IFileLoggerItf& ModuleLogger() { return stdex::singleton<CBasicFileLogger>::Instance(); }

// Console options with a fixed level limit.
inline LoggerOptions ConsoleOptions(LogLevel limit) {
  LoggerOptions options;
  options.console = true;
  options.useFixedLevel = true;
  options.fixedLevel = limit;
  return options;
}

// The severity and text columns of each line of the thread that `printed` shows (process 1), one
// line each.
inline std::string Statements(const std::string& printed, unsigned thread = 2) {
  std::string identifiers = "    1 " + std::string(thread < 10 ? 4 : thread < 100 ? 3 : 2, ' ') +
                            std::to_string(thread) + " | ";
  std::string statements;
  for (size_t at = printed.find(identifiers); at != std::string::npos; at = printed.find(identifiers, at)) {
    at += identifiers.size();
    const size_t end = printed.find("\r\n", at);
    statements += printed.substr(at, end - at) + "\n";
  }
  return statements;
}

// The module's logger printing to the console (process 1, thread 2) with a level limit the test
// sets; the defaults again afterwards.
class ConsoleLoggerTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    um::control::set_current_process_id(1);
    um::control::set_current_thread_id(2);
  }
  static void SetLimit(LogLevel limit) {
    const LoggerOptions options = ConsoleOptions(limit);
    ModuleLogger().Init(u"console", u"", false, &options);
  }
  void TearDown() override {
    LoggerOptions defaults;
    ModuleLogger().Init(u"", u"", false, &defaults);
    UserModeTest::TearDown();
  }
};

}  // namespace console_log_testing
