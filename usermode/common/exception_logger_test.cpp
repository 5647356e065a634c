/*
 * Tests the exception logger through a vectored handler that sends each first-chance exception to
 * a console logger the fixture owns. It covers the lines for access violations, raw codes and C++
 * throws, the zero-word and level gates, and throws made while the logger is busy or while the
 * line is built. Captured standard output is compared line by line, each line prefixed "DBG   | ".
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "testing/um_common/console_log.h"
#include "um/control/exceptions.h"
#include "um_common/crt_format.h"
#include "um_common/hrxex.h"
#include "um_common/log_record.h"
#include "um_common/module_log.h"

namespace exception_logger_test {

// Settings with a level the test sets, whose level query can throw (and catch) a std::runtime_error
// on the chosen queries, as code that uses exceptions inside does.
class ThrowingLevelSettings : public ILogSettings {
 public:
  std::u16string GetDataPath() override { return u""; }
  std::u16string GetLogPath() override { return u""; }
  // Each call counts; a throw caught right here still raises a first-chance exception that the
  // registered handler logs, so the chosen query puts a nested log line inside whatever logger
  // call asked for the level.
  uint32_t GetLogLevel() override {
    ++queries;
    if (throwAlways || queries == throwAtQuery) {
      try {
        throw std::runtime_error("inside the settings");
      } catch (const std::runtime_error&) {
      }
    }
    return level;
  }
  uint32_t GetLoggerFileCacheTime() override { return 0; }

  uint32_t level = 1;
  int queries = 0;
  // 0 never matches, since the first query already counts 1.
  int throwAtQuery = 0;
  bool throwAlways = false;
};

// The logger the test handler writes to.
IFileLoggerItf* g_logger = nullptr;

// Always continues the search, so throws still reach their own catch blocks.
LONG LogToTestLogger(PEXCEPTION_POINTERS pointers) {
  um_common::LogException(*g_logger, pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The allocation base of the region holding the address: for code, the base of the module it lies
// in.
const void* ModuleOf(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  EXPECT_NE(VirtualQuery(address, &region, sizeof(region)), 0u);
  return region.AllocationBase;
}

std::string Address(const void* address) { return platform::to_utf8(um_common::FormatAddress(address)); }

// noinline gives it a body of its own in the test executable, whose address kExecutable uses and
// from which AtlThrow is called.
[[gnu::noinline]] void FailWithAtlThrow() { AtlThrow(E_FAIL); }

// A logger of the test's own printing to the console (process 1, thread 2), and the handler that
// logs through it registered for the test.
class ExceptionLoggerTest : public console_log_testing::ConsoleLoggerTest {
 protected:
  void SetUp() override {
    ConsoleLoggerTest::SetUp();
    const LoggerOptions options = console_log_testing::ConsoleOptions(0);
    logger_.Init(u"console", u"", false, &options);
    g_logger = &logger_;
    // Priority 1 puts this handler first in the vectored chain.
    handler_ = AddVectoredExceptionHandler(1, &LogToTestLogger);
  }
  void TearDown() override {
    // Removed before g_logger is cleared, so the handler never dereferences a null logger.
    RemoveVectoredExceptionHandler(handler_);
    g_logger = nullptr;
    ConsoleLoggerTest::TearDown();
  }
  // Writing starts here; the level limit is the settings' from now on.
  void Capture() {
    LoggerOptions options;
    options.console = true;
    logger_.Init(u"console", u"", false, &options);
    ::testing::internal::CaptureStdout();
  }
  static std::string Logged() { return console_log_testing::Statements(::testing::internal::GetCapturedStdout()); }

  ThrowingLevelSettings settings_;
  CBasicFileLogger logger_{settings_};
  PVOID handler_ = nullptr;
};

// An address inside the test executable's code; ModuleOf turns it into the executable's base.
const void* const kExecutable = reinterpret_cast<const void*>(&FailWithAtlThrow);

struct RaisedCase {
  DWORD code;
  const void* address;
  std::vector<ULONG_PTR> words;
  uint32_t level;
  std::optional<std::string> expected;  // the text after "DBG   | "; nullopt: no line
  const char* why;
};

class RaisedExceptionLineTest : public ExceptionLoggerTest, public ::testing::WithParamInterface<RaisedCase> {};

// The raised exception passes through the handler and comes back as not handled.
TEST_P(RaisedExceptionLineTest, LogsOneLineOrNone) {
  const RaisedCase& c = GetParam();
  settings_.level = c.level;
  Capture();
  EXPECT_EQ(um::control::raise_exception(c.code, c.address, c.words), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_EQ(Logged(), c.expected ? "DBG   | " + *c.expected + "\n" : "") << c.why;
}

// The rows follow the logger's rules. Any zero among the first min(count, 4) words drops the line,
// so a first word 0 drops it while a zero fifth word is never read. Other codes print as eight hex
// digits. An address VirtualQuery cannot place gives module 0. Level 0 disables level 1.
INSTANTIATE_TEST_SUITE_P(
    Records, RaisedExceptionLineTest,
    ::testing::Values(
        RaisedCase{EXCEPTION_ACCESS_VIOLATION, kExecutable, {1, 0x10}, 1,
                   "*** Exception: ACCESS_VIOLATION at " + Address(kExecutable) + " in module: " +
                       Address(ModuleOf(kExecutable)),
                   "a write access violation"},
        RaisedCase{EXCEPTION_ACCESS_VIOLATION, kExecutable, {0, 0x10}, 1, std::nullopt,
                   "a read access violation: its first word is 0"},
        RaisedCase{0xC0000094, kExecutable, {}, 1,
                   "*** Exception: (0xC0000094) Address: " + Address(kExecutable) + " in module: " +
                       Address(ModuleOf(kExecutable)),
                   "a code without words"},
        RaisedCase{0xE0000001, reinterpret_cast<const void*>(0x10), {5}, 1,
                   "*** Exception: (0xE0000001) Address: 0X0000000000000010 in module: 0X0000000000000000",
                   "an address in no module"},
        RaisedCase{0xE0000001, kExecutable, {1, 2, 3, 4, 0}, 1,
                   "*** Exception: (0xE0000001) Address: " + Address(kExecutable) + " in module: " +
                       Address(ModuleOf(kExecutable)),
                   "a fifth word is never read: only the first four count"},
        RaisedCase{0xE0000001, kExecutable, {1, 0, 3}, 1, std::nullopt, "a zero among the words"},
        RaisedCase{EXCEPTION_ACCESS_VIOLATION, kExecutable, {1, 0x10}, 0, std::nullopt, "level 1 off"}));

// AtlThrow throws an HRXEx: the line carries LogInsertHRXEx's text for it, and the module comes
// from the throw's fourth word, the executable that threw.
TEST_F(ExceptionLoggerTest, AThrownHRXExLogsItsTextAndTheThrowingModule) {
  Capture();
  std::string expected;
  try {
    FailWithAtlThrow();
  } catch (const HRXEx& failure) {
    CLogRecord text;
    LogInsertHRXEx(text, failure);
    expected = "DBG   | *** Exception: " + platform::to_utf8(text.text()) +
               " in module: " + Address(ModuleOf(kExecutable)) + "\n";
  }
  EXPECT_EQ(Logged(), expected);
}

TEST_F(ExceptionLoggerTest, AThrownStandardExceptionLogsItsTypesName) {
  Capture();
  std::vector<int> empty;
  // at() throws inside the standard library; as the object is no HRXEx, the line gives its
  // type_info name.
  EXPECT_THROW(static_cast<void>(empty.at(1)), std::out_of_range);
  const std::string logged = Logged();
  EXPECT_EQ(logged.rfind("DBG   | *** Exception: Unknown type of exception object: St12out_of_range in module: 0X", 0),
            0u)
      << logged;
  // The library's own module, not the executable's.
  EXPECT_EQ(logged.find(Address(ModuleOf(kExecutable))), std::string::npos) << logged;
}

TEST_F(ExceptionLoggerTest, AThrowWithoutATypeShowsNull) {
  Capture();
  int object = 0;
  // Throw information whose type is null, so the line says <NULL>; the fourth word, 0x7000, is
  // printed as the module as it stands.
  CxxThrowInfo info{nullptr};
  const std::array<ULONG_PTR, 4> words = {EXCEPTION_CPP_MAGIC, reinterpret_cast<ULONG_PTR>(&object),
                                          reinterpret_cast<ULONG_PTR>(&info), 0x7000};
  um::control::raise_exception(EXCEPTION_CPP, kExecutable, words);
  EXPECT_EQ(Logged(), "DBG   | *** Exception: Unknown type of exception object: <NULL> in module: 0X0000000000007000\n");
}

TEST_F(ExceptionLoggerTest, AThrowWhileTheThreadHoldsTheLoggerLockIsLoggedWithoutDeadlock) {
  Capture();
  // The line's own write asks the level (query 2) while it holds the logger lock.
  settings_.throwAtQuery = settings_.queries + 2;
  // Only the one query throws, so the nested line's own level checks pass; the expected output has
  // the exception's line before "outer", written from inside the outer Write on the same thread.
  logger_.Write(u"x.cpp", 1, u"outer", 1, u"INFO");
  const std::string logged = Logged();
  EXPECT_EQ(logged,
            "DBG   | *** Exception: Unknown type of exception object: St13runtime_error in module: " +
                Address(ModuleOf(kExecutable)) + "\nINFO  | outer\n");
}

TEST_F(ExceptionLoggerTest, AThrowWhileTheLineIsBuiltIsNotLoggedAgain) {
  Capture();
  // Every level query now throws, including those the handler's own write makes while this
  // thread's logging flag is set; those throws are not logged, so the access violation gives one
  // line.
  settings_.throwAlways = true;
  const std::array<ULONG_PTR, 2> words = {1, 0x10};
  um::control::raise_exception(EXCEPTION_ACCESS_VIOLATION, kExecutable, words);
  EXPECT_EQ(Logged(), "DBG   | *** Exception: ACCESS_VIOLATION at " + Address(kExecutable) +
                          " in module: " + Address(ModuleOf(kExecutable)) + "\n");
}

TEST_F(ExceptionLoggerTest, TheHandlerAlwaysContinuesTheSearch) {
  const std::array<ULONG_PTR, 2> words = {1, 0x10};
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.NumberParameters = 2;
  std::copy(words.begin(), words.end(), record.ExceptionInformation);
  EXCEPTION_POINTERS pointers{&record, nullptr};
  // Logs to the process-wide logger and still returns EXCEPTION_CONTINUE_SEARCH.
  EXPECT_EQ(um_common::LogVectoredException(&pointers), EXCEPTION_CONTINUE_SEARCH);
  // A null pointer set is ignored and also continues the search.
  EXPECT_EQ(um_common::LogVectoredException(nullptr), EXCEPTION_CONTINUE_SEARCH);
}

}  // namespace exception_logger_test
