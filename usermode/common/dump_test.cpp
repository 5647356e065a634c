/*
 * Tests DumpConfig, CreateDumpInt, the dump file name and WriteDump. DumpTest installs a dump
 * generator at C:\\Program Files\\Test\\dumpgen.exe, sets the UserDump product value through the
 * registry helper, and captures the log lines each dump prints. The checks cover the fallback
 * writer with no value, the "/m" dump type, the generator launch and its expanded line, each way
 * the generator can fail or the template be refused, replacement of a planted file or link, two
 * dumps running in turn, and the name built from the executable and local time. Elapsed ticks are
 * compared exactly, e.g. 600000 for a generator that hangs.
 */
#include "um_common/dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/um_common/console_log.h"
#include "testing/um/dump_generator.h"
#include "testing/um_common/product_values.h"
#include "um/control/threads.h"
#include "um/module.h"
#include "um/synch.h"
#include "um/time.h"

namespace dump_test {

// This path lies in the temporary directory that DumpFileNameTest expects DumpFilePath to use.
constexpr const WCHAR* kDumpPath = u"C:\\Windows\\Temp\\test_dump.dmp";

class DumpTest : public console_log_testing::ConsoleLoggerTest {
 protected:
  void SetUp() override {
    console_log_testing::ConsoleLoggerTest::SetUp();
    testing_support::InstallDumpGenerator(host_path(u"C:\\Program Files\\Test\\dumpgen.exe"));
    SetLimit(3);
  }
  void TearDown() override {
    um::control::forget_launched_processes();
    console_log_testing::ConsoleLoggerTest::TearDown();
  }
  static void SetUserDump(std::u16string_view value) {
    um_common_testing::PutRegistry({um_common_testing::Text(u"UserDump", value)});
  }
  std::string Read(const WCHAR* path) const {
    std::ifstream file(host_path(path));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Writes a dump with a configuration read now; the lines of the test thread it logged.
  static bool Dump(std::string& lines, const WCHAR* file = kDumpPath) {
    // A fresh DumpConfig reads UserDump as the test just set it, unlike the single module-wide
    // copy.
    DumpConfig config;
    MINIDUMP_EXCEPTION_INFORMATION information = {GetCurrentThreadId(), nullptr, FALSE};
    ::testing::internal::CaptureStdout();
    const bool written = CreateDumpInt(config, information, file);
    lines = console_log_testing::Statements(::testing::internal::GetCapturedStdout());
    return written;
  }
};

// These trace lines open and close every dump; between them come the lines of the path taken, and
// kFallback is the in-process writer's.
constexpr const char* kStart = "INFO  | CreateDumpInt C:\\Windows\\Temp\\test_dump.dmp - starting\n";
constexpr const char* kEnd = "INFO  | CreateDumpInt C:\\Windows\\Temp\\test_dump.dmp - succeeded (";
constexpr const char* kFallback = "DBG   |   MinidumpWriteDump true\n";

// The dump contents the fallback is expected to leave: process 1, thread 0, no exception and the
// requested type.
std::string MiniDump(unsigned type) {
  return "MDMP stand-in\nprocess=1\nthread=0\nexception=no\ntype=" + std::to_string(type) + "\n";
}

TEST_F(DumpTest, WithoutAValueTheFallbackWritesTypeZero) {
  std::string lines;
  EXPECT_TRUE(Dump(lines));
  // With no value the generator is skipped, so only the fallback line sits between the trace lines
  // and nothing is launched.
  EXPECT_EQ(lines, std::string(kStart) + kFallback + kEnd + "0 ms)\n");
  EXPECT_EQ(Read(kDumpPath), MiniDump(0));
  EXPECT_TRUE(um::control::launched_processes().empty());
}

struct TypeCase {
  const char* name;
  std::u16string value;
  MINIDUMP_TYPE type;
};

class DumpTypeTest : public DumpTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(DumpTypeTest, ComesFromTheFirstSlashM) {
  SetUserDump(GetParam().value);
  DumpConfig config;
  EXPECT_EQ(config.dumpType, GetParam().type);
}

// LeadingSpaces shows that the first "/m " wins and parsing stops at 'x'; Saturates shows an
// 11-digit number clamped to 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Values, DumpTypeTest,
                         ::testing::Values(TypeCase{"Number", u"dumpgen.exe /m 2", 2},
                                           TypeCase{"LeadingSpaces", u"dumpgen.exe /m   17x /m 3", 17},
                                           TypeCase{"NoSlashM", u"dumpgen.exe /p %u /f %s", 0},
                                           TypeCase{"NoDigits", u"dumpgen.exe /m x", 0},
                                           TypeCase{"Saturates", u"dumpgen.exe /m 99999999999", 0xFFFFFFFF}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(DumpTest, TheGeneratorWritesTheDumpWithTheExpandedLine) {
  SetUserDump(u"dumpgen.exe /p %u /f %s /e %p /m 2");
  std::string lines;
  EXPECT_TRUE(Dump(lines));
  EXPECT_EQ(lines, std::string(kStart) + "DBG   |   DumpGen result 0\n" + kEnd + "0 ms)\n");
  // %u is process id 1, %s the dump path, and %p the null exception pointers as 16 zeros; the
  // generator's file records that line and type 2.
  const std::string line = "dumpgen.exe /p 1 /f C:\\Windows\\Temp\\test_dump.dmp /e 0000000000000000 /m 2";
  EXPECT_EQ(Read(kDumpPath), "dump generator\ntype=2\nline=" + line + "\n");
  const auto launched = um::control::launched_processes();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].application, u"C:\\Program Files\\Test\\dumpgen.exe");
  // The launch inherits handles because RunGenerator passes TRUE.
  EXPECT_TRUE(launched[0].inherit_handles);
}

struct FailingGenerator {
  const char* name;
  std::u16string value;
  std::string line;  // what the generator's failure logs
  unsigned milliseconds;
};

class FailingGeneratorTest : public DumpTest, public ::testing::WithParamInterface<FailingGenerator> {};

TEST_P(FailingGeneratorTest, IsFollowedByTheFallback) {
  SetUserDump(GetParam().value);
  std::string lines;
  const ULONGLONG before = GetTickCount64();
  EXPECT_TRUE(Dump(lines));
  // Hangs takes exactly the ten-minute limit; the other cases end at once.
  EXPECT_EQ(GetTickCount64() - before, GetParam().milliseconds);
  EXPECT_EQ(lines, std::string(kStart) + GetParam().line + kFallback + kEnd +
                       std::to_string(GetParam().milliseconds) + " ms)\n");
  // Every failure ends with the fallback writing type 5, read from "/m 5" in each value.
  EXPECT_EQ(Read(kDumpPath), MiniDump(5));
  // A refused template starts nothing.
  const bool refused = GetParam().line.find("refused") != std::string::npos;
  EXPECT_EQ(um::control::launched_processes().empty(), refused);
}

// Positions are indices of the refused conversion's '%', e.g. 20 in "dumpgen.exe /m 5 /c %n" and
// 25 for the fifth conversion; the hung generator reports 4294967295, the code it is terminated
// with.
INSTANTIATE_TEST_SUITE_P(
    Generators, FailingGeneratorTest,
    ::testing::Values(FailingGenerator{"ExitsNonZero", u"dumpgen.exe /p %u /x 1 /nofile /f %s /m 5",
                                       "DBG   |   DumpGen result 1\n", 0},
                      FailingGenerator{"Missing", u"missing.exe /p %u /f %s /m 5", "DBG   |   DumpGen launch failed 2\n", 0},
                      FailingGenerator{"Hangs", u"dumpgen.exe /p %u /hang /f %s /m 5",
                                       "DBG   |   DumpGen result 4294967295\n", 600000},
                      FailingGenerator{"Refused", u"dumpgen.exe /m 5 /c %n",
                                       "ERROR |   UserDump template refused: conversion not allowed at character 20\n",
                                       0},
                      FailingGenerator{"RefusedMismatch", u"dumpgen.exe /m 5 %s",
                                       "ERROR |   UserDump template refused: conversion does not match its argument at "
                                       "character 17\n",
                                       0},
                      FailingGenerator{"RefusedFifth", u"dumpgen.exe /m 5 %u%s%p%u%u",
                                       "ERROR |   UserDump template refused: more conversions than arguments at "
                                       "character 25\n",
                                       0},
                      FailingGenerator{"LineTooLong", u"dumpgen.exe /m 5 %250u",
                                       "ERROR |   UserDump template refused: command line longer than 259 characters at "
                                       "character 17\n",
                                       0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(DumpTest, RefusedTemplatesStartNothing) {
  SetUserDump(u"dumpgen.exe /m 5 /c %n");
  std::string lines;
  EXPECT_TRUE(Dump(lines));
  EXPECT_TRUE(um::control::launched_processes().empty());
}

TEST_F(DumpTest, AValueLongerThan259CharactersIsRefused) {
  // At 17 + 250 = 267 characters the value is over the limit, so nothing is kept and the type
  // stays 0 even though it contains "/m 5".
  SetUserDump(u"dumpgen.exe /m 5 " + std::u16string(250, u'x'));
  ::testing::internal::CaptureStdout();
  DumpConfig config;
  EXPECT_EQ(console_log_testing::Statements(::testing::internal::GetCapturedStdout()),
            "ERROR | UserDump refused: longer than 259 characters\n");
  EXPECT_EQ(config.commandTemplate[0], 0);
  EXPECT_EQ(config.dumpType, 0u);
}

struct PlantedCase {
  const char* name;
  bool link;
};

class PlantedNameTest : public DumpTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedNameTest, IsReplacedNeverWrittenThrough) {
  const std::filesystem::path victim = host_path(u"C:\\victim.txt");
  { std::ofstream(victim) << "keep"; }
  const std::filesystem::path dump = host_path(kDumpPath);
  std::filesystem::create_directories(dump.parent_path());
  if (GetParam().link) {
    std::filesystem::create_symlink(victim, dump);
  } else {
    std::ofstream(dump) << "planted";
  }
  std::string lines;
  EXPECT_TRUE(Dump(lines));
  // The dump name must now be a fresh regular file holding the dump, with the victim left as it
  // was.
  EXPECT_FALSE(std::filesystem::is_symlink(dump));
  EXPECT_EQ(Read(kDumpPath), MiniDump(0));
  EXPECT_EQ(Read(u"C:\\victim.txt"), "keep");
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedNameTest,
                         ::testing::Values(PlantedCase{"File", false}, PlantedCase{"Link", true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(DumpTest, ANameThatCannotBeCreatedGivesFalseWithoutALine) {
  std::string lines;
  // A missing directory makes CreateFileW fail, so no MinidumpWriteDump line appears, yet the
  // trace still prints "succeeded".
  EXPECT_FALSE(Dump(lines, u"C:\\Windows\\Temp\\no\\such\\dir.dmp"));
  EXPECT_EQ(lines, "INFO  | CreateDumpInt C:\\Windows\\Temp\\no\\such\\dir.dmp - starting\n"
                   "INFO  | CreateDumpInt C:\\Windows\\Temp\\no\\such\\dir.dmp - succeeded (0 ms)\n");
}

TEST_F(DumpTest, TwoDumpsAtOnceRunInTurn) {
  SetUserDump(u"dumpgen.exe /p %u /hang /f %s /m 1");
  // Both threads share one configuration and so contend for its lock; each generator hangs, is
  // terminated after 600000 ms, and then falls back.
  DumpConfig config;
  struct Dumper {
    DumpConfig* config;
    const WCHAR* file;
  };
  Dumper first{&config, u"C:\\Windows\\Temp\\a.dmp"};
  Dumper second{&config, u"C:\\Windows\\Temp\\b.dmp"};
  const auto body = [](void* argument) -> unsigned {
    auto* dumper = static_cast<Dumper*>(argument);
    MINIDUMP_EXCEPTION_INFORMATION information = {GetCurrentThreadId(), nullptr, FALSE};
    return CreateDumpInt(*dumper->config, information, dumper->file) ? 1 : 0;
  };
  ::testing::internal::CaptureStdout();
  const ULONGLONG before = GetTickCount64();
  HANDLE threads[] = {reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &first, 0, nullptr)),
                      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &second, 0, nullptr))};
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Two ten-minute waits add up to 1200000 only if the dumps did not overlap.
  EXPECT_EQ(GetTickCount64() - before, 1200000u);
  for (HANDLE thread : threads) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // An exit code of 1 means CreateDumpInt returned true, here through the fallback.
    EXPECT_EQ(code, 1u);
    CloseHandle(thread);
  }
  // Each dump's lines end before the other's begin.
  const size_t aStart = printed.find("a.dmp - starting");
  const size_t aEnd = printed.find("a.dmp - succeeded (600000 ms)");
  const size_t bStart = printed.find("b.dmp - starting");
  const size_t bEnd = printed.find("b.dmp - succeeded (600000 ms)");
  ASSERT_NE(aEnd, std::string::npos) << printed;
  ASSERT_NE(bEnd, std::string::npos) << printed;
  EXPECT_TRUE((aEnd < bStart) || (bEnd < aStart)) << printed;
}

class DumpFileNameTest : public DumpTest {
 protected:
  platform::ClockConfig clock_config() const override {
    platform::ClockConfig config;
    config.system_time_at_start = 132744351070000000;  // 2021-08-26 07:05:07 UTC
    config.time_zone_bias_minutes = -120;              // local time is two hours ahead
    return config;
  }
  std::u16string executable_path() const override { return u"C:\\Program Files\\Service\\Service.exe"; }
};

TEST_F(DumpFileNameTest, NamesTheExecutableTheCodeAndTheLocalTime) {
  EXPECT_EQ(ExecutableBaseName(), u"Service");
  EXPECT_EQ(DumpFilePath(ExecutableBaseName()), u"C:\\Windows\\Temp\\Service_00000000_2021_08_26__09_05_07.dmp");
}

TEST_F(DumpFileNameTest, WriteDumpWritesUnderThatName) {
  WriteDump();
  // The fallback's type-0 contents show that no generator ran.
  EXPECT_EQ(Read(u"C:\\Windows\\Temp\\Service_00000000_2021_08_26__09_05_07.dmp"), MiniDump(0));
}

TEST_F(DumpFileNameTest, APathThatWouldNotFitIsNotMade) {
  // The 16-unit temp directory plus 230 units plus the 34-unit suffix gives 280, which is not
  // under 260, so the result is empty.
  EXPECT_EQ(DumpFilePath(std::u16string(230, u'n')), u"");
}

}  // namespace dump_test
