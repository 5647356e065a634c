/*
 * Tests the UM_LOG and UM_LOG_AS statements against the console logger fixture, capturing stdout
 * around each statement. Across the tests they check four things: above the level limit nothing is
 * written and no operand or severity is evaluated; written lines carry the severity that the level
 * or explicit argument gives; the level expression runs once; a statement nests in an unbraced if
 * without stealing its else. Exceptions, narrow text through WriteA, and Init without options are
 * checked too. Written output is passed through Statements before comparing.
 */
#include "um_common/log.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/um_common/console_log.h"
#include "um_common/hrxex.h"

namespace {

using console_log_testing::ModuleLogger;
using console_log_testing::Statements;

class LogStatementTest : public console_log_testing::ConsoleLoggerTest {};

TEST_F(LogStatementTest, LimitZeroBuildsNoRecordAndEvaluatesNoArgument) {
  SetLimit(0);
  int evaluated = 0;
  // Both lambdas bump the counter, so a count still at zero proves that a limit of 0 skips even
  // the severity argument and every inserted operand.
  auto piece = [&evaluated] {
    ++evaluated;
    return u"piece";
  };
  auto severity = [&evaluated] {
    ++evaluated;
    return LogSeverity::kError;
  };
  ::testing::internal::CaptureStdout();
  UM_LOG(1) << piece();
  UM_LOG(3) << piece() << piece();
  UM_LOG_AS(1, severity()) << piece();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(evaluated, 0);
}

// No SetLimit here, so the fixture's starting limit must already reject level 1 and leave the ++
// unevaluated.
TEST_F(LogStatementTest, TheDefaultLimitIsZero) {
  int evaluated = 0;
  ::testing::internal::CaptureStdout();
  UM_LOG(1) << static_cast<LONG>(++evaluated);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(evaluated, 0);
}

TEST_F(LogStatementTest, WritesLevelsUpToTheLimitWithTheirSeverity) {
  SetLimit(2);
  int evaluated = 0;
  ::testing::internal::CaptureStdout();
  // With limit 2, levels 1 and 2 are written as INFO and DBG, while level 3 is dropped before its
  // ++ runs, so the counter ends at 2 and the texts read 1 and 2.
  UM_LOG(1) << u"state " << static_cast<LONG>(++evaluated);
  UM_LOG(2) << u"entry " << static_cast<LONG>(++evaluated);
  UM_LOG(3) << u"detail " << static_cast<LONG>(++evaluated);
  UM_LOG_AS(1, LogSeverity::kError) << u"failure";
  UM_LOG_AS(2, LogSeverity::kWarn) << u"late";
  // A statement with nothing inserted is still written, with an empty text after the severity
  // column.
  UM_LOG_AS(2, LogSeverity::kFatal);
  EXPECT_EQ(Statements(::testing::internal::GetCapturedStdout()),
            "INFO  | state 1\nDBG   | entry 2\nERROR | failure\nWARN  | late\nFATAL | \n");
  EXPECT_EQ(evaluated, 2);
}

TEST_F(LogStatementTest, TheLevelIsEvaluatedOnce) {
  SetLimit(1);
  LogLevel asked = 0;
  ::testing::internal::CaptureStdout();
  // The first level becomes 1 and is written. The second becomes 2 and is over the limit, so asked
  // ending at 2 shows each level expression ran exactly once.
  UM_LOG(++asked) << u"once";
  UM_LOG_AS(++asked, LogSeverity::kWarn) << u"not written";
  EXPECT_EQ(Statements(::testing::internal::GetCapturedStdout()), "INFO  | once\n");
  EXPECT_EQ(asked, 2u);
}

TEST_F(LogStatementTest, AStatementNestedInAnIfKeepsItsElse) {
  SetLimit(1);
  bool elseTaken = false;
  ::testing::internal::CaptureStdout();
  // elseTaken starts false, so the else must bind to this if and not to a branch inside the
  // macro's expansion.
  if (elseTaken)
    UM_LOG(1) << u"not this";
  else
    elseTaken = true;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(elseTaken);
}

TEST_F(LogStatementTest, InsertsAnException) {
  SetLimit(1);
  // The exception is built with S_OK and then given E_FAIL, so the written text comes from the
  // code set afterwards, with its message and its hexadecimal value.
  HRXEx failure(S_OK);
  failure.code = E_FAIL;
  ::testing::internal::CaptureStdout();
  UM_LOG_AS(1, LogSeverity::kError) << u"BuildReport failed: " << failure;
  EXPECT_EQ(Statements(::testing::internal::GetCapturedStdout()),
            "ERROR | BuildReport failed: Unspecified error\x7F[EIP: ] 0x80004005\n");
}

TEST_F(LogStatementTest, WriteAConvertsItsText) {
  SetLimit(1);
  ::testing::internal::CaptureStdout();
  ModuleLogger().WriteA(u"main.cpp", 7, "caf\xC3\xA9", 1, u"INFO");
  // Level 2 is over the limit of 1, so only the first call is written, and its UTF-8 bytes reach
  // stdout unchanged.
  ModuleLogger().WriteA(u"main.cpp", 8, "too detailed", 2, u"DBG");
  EXPECT_EQ(Statements(::testing::internal::GetCapturedStdout()), "INFO  | caf\xC3\xA9\n");
}

TEST_F(LogStatementTest, InitWithoutOptionsKeepsThoseSet) {
  SetLimit(3);
  // Init with null options must leave the limit of 3 set just before.
  ModuleLogger().Init(u"console", u"Test", true, nullptr);
  EXPECT_TRUE(ModuleLogger().IsEnabled(3));
}

}  // namespace
