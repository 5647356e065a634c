/*
 * Tests CBasicFileLogger in the fixture's controlled process: fixed ids, zeroed counters and a
 * local time two hours ahead. It covers the exact bytes of a new log, the level limit, missing
 * names and paths, rollover, the periodic statistics and header, console and keep-open modes,
 * indentation, and whole lines from concurrent threads. Log files are read back as UTF-16 after
 * their byte order mark and split into CR LF pieces for counting.
 */
#include "um_common/file_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "log_file_testing.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/debug.h"
#include "um/control/handles.h"
#include "um/control/modules.h"
#include "um/control/process.h"
#include "um/module.h"

namespace {

using log_file_testing::FileBytes;
using log_file_testing::kByteOrderMark;
using log_file_testing::kLogDirectory;
using log_file_testing::kLogPath;
using log_file_testing::Utf16Bytes;

// Settings a test scripts: the level limit and the log directory, and how often each was asked.
class ScriptedLogSettings : public ILogSettings {
 public:
  std::u16string GetDataPath() override { return u""; }
  // Counts calls so tests can tell whether a log path was ever built.
  std::u16string GetLogPath() override {
    ++logPathQueries;
    return logPath;
  }
  // Atomic, as Write reads it from every logging thread.
  uint32_t GetLogLevel() override { return level.load(); }
  uint32_t GetLoggerFileCacheTime() override { return 0; }

  std::atomic<uint32_t> level{1};
  std::u16string logPath = kLogDirectory;
  int logPathQueries = 0;
};

// Each log file piece, CR LF included.
std::vector<std::u16string> Pieces(const std::u16string& text) {
  std::vector<std::u16string> pieces;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find(u"\r\n", start);
    const size_t next = end == std::u16string::npos ? text.size() : end + 2;
    pieces.push_back(text.substr(start, next - start));
    start = next;
  }
  return pieces;
}

// A log file's text without its byte order mark.
std::u16string FileText(const std::filesystem::path& file) {
  const std::string bytes = FileBytes(file);
  std::u16string text;
  // Bytes are read in little-endian pairs after the byte order mark; an odd last byte is dropped.
  for (size_t i = kByteOrderMark.size(); i + 1 < bytes.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
  }
  return text;
}

class FileLoggerTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    // These ids appear in every line as "4321    77".
    um::control::set_current_process_id(4321);
    um::control::set_current_thread_id(77);
    // Quiet counters: the executable's statistics show no times and unchanged memory.
    um::control::set_system_times({});
    um::control::set_process_times({});
    um::control::set_process_memory(PROCESS_MEMORY_COUNTERS{});
    um::control::collect_debug_output(true);
  }
  void TearDown() override {
    um::control::collect_debug_output(false);
    um::control::reset_process_counters();
    UserModeTest::TearDown();
  }
  platform::ClockConfig clock_config() const override {
    // The header then shows one instant as local 02:00 and system 00:00.
    platform::ClockConfig config;
    config.time_zone_bias_minutes = -120;  // local time is two hours ahead
    return config;
  }

  // By default a module that is not the executable, so no statistics are written, and one without
  // a version resource.
  static LoggerOptions Options(HMODULE module = GetModuleHandleW(u"ntdll.dll")) {
    LoggerOptions options;
    options.module = module;
    return options;
  }
  std::u16string LogText() const { return FileText(host_path(kLogPath)); }

  ScriptedLogSettings settings_;
};

TEST_F(FileLoggerTest, ANewLogFileByteForByte) {
  ASSERT_TRUE(um::control::set_file_version(nullptr, um::control::FileVersion{1, 2, 3, 4}));
  // The header's start time is taken at Init, after these 1234 ms, while both lines come 5 ms
  // later at .239.
  advance(platform::milliseconds(1234));
  std::u16string lines;
  {
    CBasicFileLogger logger(settings_);
    // No module named: the logger is the caller's, the executable's.
    logger.Init(u"np.log", u"Test", true, nullptr);
    advance(platform::milliseconds(5));
    logger.Write(u"/src/app/main.cpp", 12, u"first", 1, u"INFO");
    // Raising the limit to 2 lets the second line through and turns on its source location, shown
    // as the file name alone.
    settings_.level = 2;
    // One level of indentation: the second line's text starts after two spaces.
    logger.ChangeIndent(1);
    logger.Write(u"C:\\src\\app\\worker.cpp", 345, u"second", 2, u"DBG");
  }
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_NE(VirtualQuery(GetModuleHandleW(nullptr), &region, sizeof(region)), 0u);
  // Sixteen lowercase hex digits, highest nibble first, as the header prints addresses.
  const auto hex = [](uintptr_t value) {
    std::u16string digits;
    for (int shift = 60; shift >= 0; shift -= 4) digits += u"0123456789abcdef"[(value >> shift) & 0xF];
    return digits;
  };
  const std::u16string hashes(79, u'#');
  const std::u16string stars = std::u16string(101, u'*') + u"\r\n";
  const std::u16string expected =
      u"\r\n\r\n" + hashes + u"\r\n##Starting logging...\r\n" + hashes + u"\r\n" +  //
      u"\r\n" + stars + u"** Module info...\r\n" + stars +
      u"** Module:       C:\\Program Files\\Test\\test.exe\r\n"
      u"** Process ID:   4321\r\n"
      u"** File version: 1.2.3.4\r\n"
      u"** Load address: 0x" +
      hex(reinterpret_cast<uintptr_t>(region.AllocationBase)) + u"-0x" +
      hex(reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize) +
      u"\r\n"
      u"** Start time:   01.01 02:00:01.234 (local) 01.01 00:00:01.234 (system) 601234 (ticks)\r\n" +
      stars + u"\r\n" +
      u"01.01 02:00:01.239 | 4321    77 | INFO  | first\r\n"
      u"01.01 02:00:01.239 | worker.cpp(345)                | 4321    77 | DBG   |   second\r\n";
  EXPECT_EQ(FileBytes(host_path(kLogPath)), kByteOrderMark + Utf16Bytes(expected));
  // No write errors were reported to the debug output.
  EXPECT_TRUE(um::control::take_debug_output().empty());
}

TEST_F(FileLoggerTest, TheHeaderNamesTheLoggersModule) {
  {
    CBasicFileLogger logger(settings_);
    LoggerOptions options = Options(GetModuleHandleW(u"ntdll.dll"));
    logger.Init(u"np.log", u"Test", true, &options);
    logger.Write(u"a.cpp", 1, u"x", 1, u"INFO");
  }
  // Pieces 0 to 8 are the banner and the header's opening, so piece 9 is the module line and 11
  // the version.
  const std::vector<std::u16string> pieces = Pieces(LogText());
  ASSERT_GE(pieces.size(), 16u);
  EXPECT_EQ(pieces[9], u"** Module:       C:\\Windows\\System32\\ntdll.dll\r\n");
  EXPECT_EQ(pieces[11], u"** File version: 0.0.0.0\r\n") << "no version resource";
}

TEST_F(FileLoggerTest, NothingIsWrittenAboveTheLimit) {
  settings_.level = 0;
  CBasicFileLogger logger(settings_);
  logger.Init(u"np.log", u"Test", true, nullptr);
  logger.Write(u"a.cpp", 1, u"not written", 1, u"INFO");
  // Level 0 stops the line before the writer opens its file, so none exists.
  EXPECT_FALSE(std::filesystem::exists(host_path(kLogPath)));
  EXPECT_TRUE(std::filesystem::is_directory(host_path(kLogDirectory))) << "Init made the directories";
}

struct LimitCase {
  bool useFixedLevel;
  uint32_t fixedLevel;
  uint32_t settingsLevel;
  LogLevel level;
  bool enabled;
  const char* why;
};

class FileLoggerLimitTest : public FileLoggerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FileLoggerLimitTest, TheFixedLevelOrTheSettings) {
  settings_.level = GetParam().settingsLevel;
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  options.useFixedLevel = GetParam().useFixedLevel;
  options.fixedLevel = GetParam().fixedLevel;
  logger.Init(u"np.log", u"Test", false, &options);
  // Enabled when the level is at or below the limit: the fixed level if used, else the settings'.
  EXPECT_EQ(logger.IsEnabled(GetParam().level), GetParam().enabled) << GetParam().why;
  EXPECT_EQ(&logger.GetSettings(), &settings_);
}

INSTANTIATE_TEST_SUITE_P(Limits, FileLoggerLimitTest,
                         ::testing::Values(LimitCase{false, 0, 3, 3, true, "at the settings' limit"},
                                           LimitCase{false, 0, 3, 4, false, "above the settings' limit"},
                                           LimitCase{false, 0, 3, 1, true, "below the settings' limit"},
                                           LimitCase{false, 9, 0, 1, false, "the fixed level unused: settings 0"},
                                           LimitCase{true, 3, 0, 3, true, "at the fixed limit"},
                                           LimitCase{true, 3, 0, 4, false, "above the fixed limit"},
                                           LimitCase{true, 0, 5, 1, false, "fixed limit 0 writes no level of use"},
                                           LimitCase{true, 1, 5, 2, false, "the fixed level wins over the settings"},
                                           LimitCase{true, 0xFFFFFFFF, 0, 5, true, "the largest fixed limit"}));

TEST_F(FileLoggerTest, WithoutAFileNameNothingIsWritten) {
  CBasicFileLogger logger(settings_);
  // Before Init there is no file name either.
  logger.Write(u"a.cpp", 1, u"before Init", 1, u"INFO");
  logger.Init(u"", u"Test", true, nullptr);
  logger.Write(u"a.cpp", 1, u"no name", 1, u"INFO");
  // An empty name never builds a path, so the settings were never asked.
  EXPECT_EQ(settings_.logPathQueries, 0);
  EXPECT_FALSE(std::filesystem::exists(host_path(kLogDirectory)));
}

TEST_F(FileLoggerTest, APathWithoutBackslashReportsEachLostLine) {
  // Settings without a directory leave the bare name: it cannot be opened and has no fallback.
  settings_.logPath = u"";
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  logger.Init(u"np.log", u"Test", true, &options);
  logger.Write(u"a.cpp", 1, u"one", 1, u"INFO");
  logger.Write(u"a.cpp", 2, u"two", 1, u"INFO");
  // The banner, the header and each line; the lost line opened no new file, so no header follows.
  EXPECT_EQ(um::control::take_debug_output(), std::vector<std::u16string>(4, u"Error writing log file (Can't open)\n"));
}

TEST_F(FileLoggerTest, TheFirstPathStays) {
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  options.noModuleHeader = true;
  logger.Init(u"np.log", u"Test", false, &options);
  // The new log path and file name come after the writer exists, so they are never used.
  settings_.logPath = u"C:\\Elsewhere\\";
  logger.Init(u"other.log", u"Test", false, &options);
  logger.Write(u"a.cpp", 1, u"x", 1, u"INFO");
  // One piece: the header was not asked for and the module header is off.
  EXPECT_EQ(Pieces(LogText()).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(host_path(u"C:\\Elsewhere")));
  EXPECT_EQ(settings_.logPathQueries, 1);
}

TEST_F(FileLoggerTest, RolloverStartsANewFileWithTheLineAndTheHeader) {
  std::filesystem::create_directories(host_path(kLogDirectory));
  // Past half the default maximum.
  log_file_testing::PresizeFile(host_path(kLogPath), 0x3200000 + 2);
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  logger.Init(u"np.log", u"Test", false, &options);
  logger.Write(u"a.cpp", 1, u"last of the old file", 1, u"INFO");
  // The first write goes to the old, oversized file; the second starts a new one, which gets the
  // byte order mark, its line, then the header because the writer flagged a new file.
  logger.Write(u"a.cpp", 2, u"first of the new", 1, u"INFO");
  const std::u16string line = u"01.01 02:00:00.000 | 4321    77 | INFO  | first of the new\r\n";
  const std::u16string fresh = LogText();
  ASSERT_EQ(FileBytes(host_path(kLogPath)).substr(0, 2), kByteOrderMark);
  EXPECT_EQ(fresh.substr(0, line.size()), line);
  EXPECT_EQ(fresh.substr(line.size(), 4), u"\r\n**") << "the header follows the line";
  EXPECT_EQ(Pieces(fresh).size(), 12u) << "one line and the header's eleven";
  // The old file keeps the presized bytes plus one line, under the .old.log suffix.
  const std::filesystem::path old = host_path(std::u16string(kLogPath) + u".old.log");
  const std::string oldLine = Utf16Bytes(u"01.01 02:00:00.000 | 4321    77 | INFO  | last of the old file\r\n");
  EXPECT_EQ(std::filesystem::file_size(old), 0x3200000 + 2 + oldLine.size());
  EXPECT_EQ(log_file_testing::FileTail(old, oldLine.size()), oldLine);
}

// How each piece of a log counts: a line, a banner or header piece, or a statistics piece.
char KindOf(const std::u16string& piece) {
  if (piece.find(u" | INFO  | ") != std::u16string::npos) return 'L';
  if (piece == u"** Module info...\r\n") return 'H';
  // Statistics pieces start with "* " or are a 60-star separator.
  if (piece.starts_with(u"* ") || piece == std::u16string(60, u'*') + u"\r\n") return 'S';
  return '-';
}

std::string Kinds(const std::u16string& text, bool dropOthers) {
  std::string kinds;
  for (const std::u16string& piece : Pieces(text)) {
    const char kind = KindOf(piece);
    // Dropping '-' leaves only lines, headers and statistics, so banners and header bodies do not
    // count.
    if (!dropOthers || kind != '-') kinds += kind;
  }
  return kinds;
}

TEST_F(FileLoggerTest, TheExecutablesStatisticsFollowEvery102ndLine) {
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options(GetModuleHandleW(nullptr));
  options.noModuleHeader = true;
  options.keepOpen = true;
  logger.Init(u"np.log", u"Test", true, &options);
  // 311 lines: three full blocks of 102 lines plus statistics, and 5 lines after.
  for (int i = 0; i < 3 * 102 + 5; ++i) logger.Write(u"a.cpp", 1, u"n", 1, u"INFO");
  // Seven pieces: separator, (no times: the counters stand still), separator, four memory lines, separator.
  const std::string block = std::string(102, 'L') + "SSSSSSS";
  EXPECT_EQ(Kinds(LogText(), true), block + block + block + std::string(5, 'L'));
}

TEST_F(FileLoggerTest, OtherModulesWriteNoStatistics) {
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  options.noModuleHeader = true;
  logger.Init(u"np.log", u"Test", false, &options);
  // 103 lines would pass one statistics point in the executable; this module writes none.
  for (int i = 0; i < 103; ++i) logger.Write(u"a.cpp", 1, u"n", 1, u"INFO");
  EXPECT_EQ(Kinds(LogText(), true), std::string(103, 'L'));
}

TEST_F(FileLoggerTest, TheHeaderComesAgainAfter5000Lines) {
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  options.keepOpen = true;
  logger.Init(u"np.log", u"Test", true, &options);
  // 10005 lines: the count resets at each header, so 5001 lines separate headers.
  for (int i = 0; i < 2 * 5001 + 3; ++i) logger.Write(u"a.cpp", 1, u"n", 1, u"INFO");
  const std::string lines = std::string(5001, 'L');
  // The first H is the module header written with the banner before the first line.
  EXPECT_EQ(Kinds(LogText(), true), "H" + lines + "H" + lines + "H" + "LLL");
}

TEST_F(FileLoggerTest, NoModuleHeaderLeavesTheBanner) {
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  options.noModuleHeader = true;
  logger.Init(u"np.log", u"Test", true, &options);
  logger.Write(u"a.cpp", 1, u"n", 1, u"INFO");
  const std::u16string hashes(79, u'#');
  EXPECT_EQ(LogText(), u"\r\n\r\n" + hashes + u"\r\n##Starting logging...\r\n" + hashes +
                           u"\r\n01.01 02:00:00.000 | 4321    77 | INFO  | n\r\n");
}

TEST_F(FileLoggerTest, ConsoleModeWritesNoFileBannerOrDirectory) {
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  // Console mode writes to standard output under the bare file name and skips the banner.
  options.console = true;
  logger.Init(u"np.log", u"Test", true, &options);
  ::testing::internal::CaptureStdout();
  logger.Write(u"a.cpp", 1, u"to the console", 1, u"INFO");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "01.01 02:00:00.000 | 4321    77 | INFO  | to the console\r\n");
  EXPECT_EQ(settings_.logPathQueries, 0);
  EXPECT_FALSE(std::filesystem::exists(host_path(kLogDirectory)));
  // Nothing falls back to the temporary directory either.
  EXPECT_TRUE(std::filesystem::is_empty(host_path(u"C:\\Windows\\Temp")));
}

TEST_F(FileLoggerTest, KeepOpenHoldsOneHandle) {
  std::vector<std::string> open;
  {
    CBasicFileLogger logger(settings_);
    LoggerOptions options = Options();
    options.keepOpen = true;
    logger.Init(u"np.log", u"Test", true, &options);
    logger.Write(u"a.cpp", 1, u"one", 1, u"INFO");
    // Taken after the first write, when the file is open.
    open = um::control::describe_open_handles();
    logger.Write(u"a.cpp", 1, u"two", 1, u"INFO");
    // A second write reuses the open handle.
    EXPECT_EQ(um::control::describe_open_handles(), open);
  }
  EXPECT_EQ(open.size(), 1u);
  EXPECT_TRUE(um::control::describe_open_handles().empty()) << "the logger's end closes it";
}

struct IndentCase {
  std::vector<int> deltas;
  size_t spaces;
  const char* why;
};

class FileLoggerIndentTest : public FileLoggerTest, public ::testing::WithParamInterface<IndentCase> {};

TEST_P(FileLoggerIndentTest, TwoColumnsPerLevelUpTo50) {
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  options.noModuleHeader = true;
  logger.Init(u"np.log", u"Test", false, &options);
  // Depths add up over the calls; each call stores the depth clamped to the int range and drops it
  // at zero or below.
  for (const int delta : GetParam().deltas) logger.ChangeIndent(delta);
  logger.Write(u"a.cpp", 1, u"x", 1, u"INFO");
  EXPECT_EQ(LogText(),
            u"01.01 02:00:00.000 | 4321    77 | INFO  | " + std::u16string(GetParam().spaces, u' ') + u"x\r\n")
      << GetParam().why;
}

// Depth shows as two spaces per level, capped at 50: 25 and 30 levels both give 50. Only positive
// depths are stored, so -5 then 1 gives 2; INT_MAX twice stays capped, and 1 plus INT_MIN gives 0
// through the 64-bit sum.
INSTANTIATE_TEST_SUITE_P(
    Depths, FileLoggerIndentTest,
    ::testing::Values(IndentCase{{}, 0, "no indentation"}, IndentCase{{1}, 2, "one level"},
                      IndentCase{{3, -1}, 4, "in and out"}, IndentCase{{24}, 48, "just under the cap"},
                      IndentCase{{25}, 50, "at the cap"}, IndentCase{{30}, 50, "30 levels show 50 spaces"},
                      IndentCase{{-5}, 0, "below zero is zero"}, IndentCase{{-5, 1}, 2, "a negative depth is not kept"},
                      IndentCase{{2, -2, 1}, 2, "back to zero forgets the thread"},
                      IndentCase{{INT_MAX, INT_MAX}, 50, "no overflow"}, IndentCase{{1, INT_MIN}, 0, "no underflow"}));

TEST_F(FileLoggerTest, IndentationIsPerThread) {
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  options.noModuleHeader = true;
  logger.Init(u"np.log", u"Test", false, &options);
  // Two levels for thread 77 only.
  logger.ChangeIndent(2);
  std::thread([&logger] {
    // This thread logs as 88 and has no depth of its own, so its line is not indented.
    um::control::set_current_thread_id(88);
    logger.Write(u"a.cpp", 1, u"other", 1, u"INFO");
  }).join();
  logger.Write(u"a.cpp", 1, u"mine", 1, u"INFO");
  EXPECT_EQ(LogText(),
            u"01.01 02:00:00.000 | 4321    88 | INFO  | other\r\n"
            u"01.01 02:00:00.000 | 4321    77 | INFO  |     mine\r\n");
}

TEST_F(FileLoggerTest, ThreadsLoggingAtOnceWriteWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 40;
  CBasicFileLogger logger(settings_);
  LoggerOptions options = Options();
  options.noModuleHeader = true;
  logger.Init(u"np.log", u"Test", false, &options);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread logs under id 100 + t, one column wider than 77, so the id has three spaces
      // before it instead of four.
      um::control::set_current_thread_id(100 + t);
      // Depth t + 1, so each thread's lines carry 2(t + 1) spaces and name their thread.
      logger.ChangeIndent(t + 1);
      for (int i = 0; i < kLines; ++i) {
        logger.Write(u"a.cpp", 1, platform::to_utf16("t" + std::to_string(t)).c_str(), 1, u"INFO");
      }
      // Back to zero, which removes the thread's entry.
      logger.ChangeIndent(-(t + 1));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<int> counts(kThreads);
  for (const std::u16string& piece : Pieces(LogText())) {
    bool known = false;
    for (int t = 0; t < kThreads; ++t) {
      const std::u16string whole = u"01.01 02:00:00.000 | 4321   " + platform::to_utf16(std::to_string(100 + t)) +
                                   u" | INFO  | " + std::u16string(2 * (t + 1), u' ') + u"t" +
                                   platform::to_utf16(std::to_string(t)) + u"\r\n";
      if (piece == whole) {
        ++counts[t];
        known = true;
      }
    }
    // Any piece that is not exactly one whole line of one thread means lines were interleaved.
    EXPECT_TRUE(known) << platform::to_utf8(piece);
  }
  // Each thread's 40 lines all arrived.
  EXPECT_EQ(counts, std::vector<int>(kThreads, kLines));
}

}  // namespace
