/*
 * Tests BasicLogSettings against the fixture's simulated machine: each test writes the ini file
 * under a host path, puts registry values and moves the virtual clock, then builds fresh settings
 * and asks them. The tables cover which source gives each number and path, how values are parsed
 * and cut, and when a changed source is read again: after 10000 ms for the registry and 60000 ms
 * for the ini file. Later tests check the level a CBasicFileLogger sees through the published
 * level, the module-directory lookup, the shared singletons, and threads asking at once. Settings
 * must be built after the ini file and registry are set, because the constructor reads both.
 */
#include "um_common/log_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/registry.h"
#include "base/scheduler.h"
#include "base/text.h"
#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/product_values.h"
#include "um/control/file.h"
#include "um_common/file_logger.h"
#include "um_common/singleton.h"

namespace um_log_settings_test {

using platform::RegType;

using um_common_testing::Dword;
using um_common_testing::PutRegistry;
using um_common_testing::RegistryEntry;
using um_common_testing::Text;

// RefreshIni looks for ProductInfo2.ini in the module's directory, and this is where that file
// sits for the fixture's default executable.
constexpr std::u16string_view kIniPath = u"C:\\Program Files\\Test\\ProductInfo2.ini";

class LogSettingsTest : public testing_support::UserModeTest {
 protected:
  // Writes raw bytes to the host file that stands for windowsPath, creating its directories and
  // truncating any earlier file, so each write replaces the whole ini file.
  void WriteIni(std::u16string_view windowsPath, const std::string& text) const {
    std::filesystem::create_directories(host_path(windowsPath).parent_path());
    std::ofstream(host_path(windowsPath), std::ios::binary | std::ios::trunc) << text;
  }
  // The ini file beside the test's executable; null removes it.
  void WriteIni(const char* text) const {
    if (text == nullptr) {
      // Without the file, GetPrivateProfileStringW yields the empty default for every key, so each
      // ini value counts as absent and the registry or default applies.
      std::filesystem::remove(host_path(kIniPath));
    } else {
      WriteIni(kIniPath, text);
    }
  }
  // The settings compare GetTickCount64 readings against their cache windows, so moving this clock
  // is what makes a source due.
  static void AdvanceMs(int64_t ms) { advance(platform::milliseconds(ms)); }
};

// ---- the level limit and "LoggerFileCacheTime" --------------------------------------------------

enum class Query { kLevel, kCacheTime, kDataPath, kLogPath };

// Turns each of the four answers into a string, so one table type can hold both numbers and paths;
// paths go through UTF-8.
std::string Ask(BasicLogSettings& settings, Query query) {
  switch (query) {
    case Query::kLevel:
      return std::to_string(settings.GetLogLevel());
    case Query::kCacheTime:
      return std::to_string(settings.GetLoggerFileCacheTime());
    case Query::kDataPath:
      return platform::to_utf8(settings.GetDataPath());
    case Query::kLogPath:
      return platform::to_utf8(settings.GetLogPath());
  }
  // Reached only for a Query value outside the four enumerators.
  return {};
}

// The two numbers: the ini file's over the registry's over 0.
struct NumberCase {
  const char* name;
  const char* ini;  // null: no file
  std::vector<RegistryEntry> registry;
  Query query;
  // The number as the getter returns it, so a negative ini value shows here in its uint32_t form.
  uint32_t value;
};

class NumberTest : public LogSettingsTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberTest, IniOverRegistryOverZero) {
  const NumberCase& c = GetParam();
  WriteIni(c.ini);
  PutRegistry(c.registry);
  // Built only after the ini file and registry are in place, because the constructor reads the ini
  // file and the data path at once.
  BasicLogSettings settings;
  EXPECT_EQ(Ask(settings, c.query), std::to_string(c.value));
}

// The parse cases follow DecimalValue: " +7abc" skips the blank, takes the sign and stops at 'a',
// giving 7; "-1" wraps to 0xFFFFFFFF; 99999999999 is held at INT32_MAX. The 20-digit value is read
// into a 20-character buffer, so only its first 19 characters arrive, and "0000000000000000004" is
// 4. An empty value counts as absent and the registry answers, but "high" is text and parses to 0,
// which hides the registry. Lowercase section and key names still match. Registry values not
// stored as a four-byte DWORD give 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberTest,
    ::testing::Values(
        NumberCase{"NoLevelAnywhereIsZero", nullptr, {}, Query::kLevel, 0},
        NumberCase{"NoLevelInEitherSource",
                   "[Logger]\r\nLogPath=D:\\Logs\r\n",
                   {Dword(u"LoggerFileCacheTime", 5)},
                   Query::kLevel,
                   0},
        NumberCase{"IniOverRegistry", "[Logger]\r\nLogLevel=3\r\n", {Dword(u"LogLevel", 1)}, Query::kLevel, 3},
        NumberCase{"RegistryAlone", nullptr, {Dword(u"LogLevel", 2)}, Query::kLevel, 2},
        NumberCase{
            "IniInAnotherSectionIsNotRead", "[Other]\r\nLogLevel=3\r\n", {Dword(u"LogLevel", 1)}, Query::kLevel, 1},
        NumberCase{"EmptyIniValueIsAbsent", "[Logger]\r\nLogLevel=\r\n", {Dword(u"LogLevel", 2)}, Query::kLevel, 2},
        NumberCase{
            "IniWithoutDigitsIsZero", "[Logger]\r\nLogLevel=high\r\n", {Dword(u"LogLevel", 2)}, Query::kLevel, 0},
        NumberCase{"IniDigitsUpToTheFirstOther", "[Logger]\r\nLogLevel= +7abc\r\n", {}, Query::kLevel, 7},
        NumberCase{"IniNegativeWraps", "[Logger]\r\nLogLevel=-1\r\n", {}, Query::kLevel, 0xFFFFFFFFu},
        NumberCase{
            "IniBeyondThirtyTwoBitsHeld", "[Logger]\r\nLogLevel=99999999999\r\n", {}, Query::kLevel, 0x7FFFFFFFu},
        NumberCase{"IniCutToItsBuffer", "[Logger]\r\nLogLevel=00000000000000000042\r\n", {}, Query::kLevel, 4},
        NumberCase{"RegistryStringIsAFailure", nullptr, {Text(u"LogLevel", u"3")}, Query::kLevel, 0},
        NumberCase{"RegistryLongStringIsAFailure", nullptr, {Text(u"LogLevel", u"three")}, Query::kLevel, 0},
        NumberCase{
            "RegistryBinaryIsAFailure", nullptr, {{u"LogLevel", RegType::Binary, {3, 0, 0, 0}}}, Query::kLevel, 0},
        NumberCase{"RegistryShortDwordIsAFailure", nullptr, {{u"LogLevel", RegType::Dword, {3, 0}}}, Query::kLevel, 0},
        NumberCase{"RegistryQwordIsAFailure",
                   nullptr,
                   {{u"LogLevel", RegType::Qword, {3, 0, 0, 0, 0, 0, 0, 0}}},
                   Query::kLevel,
                   0},
        NumberCase{"CacheTimeNowhere", nullptr, {Dword(u"LogLevel", 3)}, Query::kCacheTime, 0},
        NumberCase{"CacheTimeIni",
                   "[logger]\r\nloggerfilecachetime = 500\r\n",
                   {Dword(u"LoggerFileCacheTime", 250)},
                   Query::kCacheTime,
                   500},
        NumberCase{"CacheTimeRegistry",
                   "[Logger]\r\nLogLevel=3\r\n",
                   {Dword(u"LoggerFileCacheTime", 250)},
                   Query::kCacheTime,
                   250},
        NumberCase{"CacheTimeRegistryString", nullptr, {Text(u"LoggerFileCacheTime", u"250")}, Query::kCacheTime, 0}),
    [](const ::testing::TestParamInfo<NumberCase>& param_info) { return std::string(param_info.param.name); });

// ---- the data path and the log directory -------------------------------------------------------

struct PathCase {
  const char* name;
  const char* ini;
  std::vector<RegistryEntry> registry;
  const char16_t* temp_path;  // null: the default
  // The expected data path: ProductDataPath with a backslash added when it does not already end in
  // a separator, or empty.
  std::u16string data_path;
  // The expected log directory: the ini file's LogPath when it is set, else the data path followed
  // by Logs\, else the temporary directory, each ending in a backslash.
  std::u16string log_path;
};

class LogPathTest : public LogSettingsTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(LogPathTest, IniLogPathElseDataPathLogsElseTemporaryDirectory) {
  const PathCase& c = GetParam();
  WriteIni(c.ini);
  PutRegistry(c.registry);
  // set_temp_path changes what GetTempPathW reports, and RefreshDirectories adds the backslash
  // that "D:\Tmp" lacks.
  if (c.temp_path != nullptr) um::control::set_temp_path(c.temp_path);
  BasicLogSettings settings;
  EXPECT_EQ(platform::to_utf8(settings.GetDataPath()), platform::to_utf8(c.data_path));
  EXPECT_EQ(platform::to_utf8(settings.GetLogPath()), platform::to_utf8(c.log_path));
}

// What the fixture's temporary directory is by default; it already ends in a backslash.
const std::u16string kTemp = u"C:\\Windows\\Temp\\";

INSTANTIATE_TEST_SUITE_P(
    Cases, LogPathTest,
    ::testing::Values(
        PathCase{"NothingSetIsTheTemporaryDirectory", nullptr, {}, nullptr, u"", kTemp},
        PathCase{"OtherTemporaryDirectory", nullptr, {}, u"D:\\Tmp", u"", u"D:\\Tmp\\"},
        PathCase{"DataPathGetsABackslashAndLogs",
                 nullptr,
                 {Text(u"ProductDataPath", u"C:\\ProgramData\\Product")},
                 nullptr,
                 u"C:\\ProgramData\\Product\\",
                 u"C:\\ProgramData\\Product\\Logs\\"},
        PathCase{"DataPathEndingWithBackslash",
                 nullptr,
                 {Text(u"ProductDataPath", u"C:\\Data\\")},
                 nullptr,
                 u"C:\\Data\\",
                 u"C:\\Data\\Logs\\"},
        PathCase{"DataPathEndingWithSlashGetsNoBackslash",
                 nullptr,
                 {Text(u"ProductDataPath", u"C:/Data/")},
                 nullptr,
                 u"C:/Data/",
                 u"C:/Data/Logs\\"},
        PathCase{"ExpandableDataPathIsTakenAsStored",
                 nullptr,
                 {Text(u"ProductDataPath", u"%ProgramData%\\Product", RegType::ExpandSz)},
                 nullptr,
                 u"%ProgramData%\\Product\\",
                 u"%ProgramData%\\Product\\Logs\\"},
        PathCase{"DataPathEndsAtItsFirstZero",
                 nullptr,
                 {Text(u"ProductDataPath", std::u16string(u"C:\\A\0junk", 9))},
                 nullptr,
                 u"C:\\A\\",
                 u"C:\\A\\Logs\\"},
        PathCase{"DataPathWithoutTerminatorEndsWithItsData",
                 nullptr,
                 {Text(u"ProductDataPath", u"C:\\NoZero", RegType::Sz, false)},
                 nullptr,
                 u"C:\\NoZero\\",
                 u"C:\\NoZero\\Logs\\"},
        PathCase{"DataPathOfOddSizeDropsTheOddByte",
                 nullptr,
                 {{u"ProductDataPath", RegType::Sz, {'C', 0, ':', 0, 'X'}}},
                 nullptr,
                 u"C:\\",
                 u"C:\\Logs\\"},
        PathCase{"EmptyDataPathIsTheTemporaryDirectory", nullptr, {Text(u"ProductDataPath", u"")}, nullptr, u"", kTemp},
        PathCase{"DataPathOfAnotherTypeIsIgnored", nullptr, {Dword(u"ProductDataPath", 7)}, nullptr, u"", kTemp},
        PathCase{"IniAbsoluteLogPath", "[Logger]\r\nLogPath=D:\\Logs\r\n", {}, nullptr, u"", u"D:\\Logs\\"},
        PathCase{"IniLogPathOverDataPath",
                 "[Logger]\r\nLogPath=D:\\Logs\\\r\n",
                 {Text(u"ProductDataPath", u"C:\\Data")},
                 nullptr,
                 u"C:\\Data\\",
                 u"D:\\Logs\\"},
        PathCase{"IniQuotedLogPath", "[Logger]\r\nLogPath=\"D:\\My Logs\"\r\n", {}, nullptr, u"", u"D:\\My Logs\\"},
        PathCase{"IniTwoDotsBackslashDirectory",
                 "[Logger]\r\nLogPath=..\\Logs\r\n",
                 {},
                 nullptr,
                 u"",
                 u"C:\\Program Files\\Test\\..\\Logs\\"},
        PathCase{"IniDotBackslashDirectory",
                 "[Logger]\r\nLogPath=.\\Logs\r\n",
                 {},
                 nullptr,
                 u"",
                 u"C:\\Program Files\\Test\\.\\Logs\\"},
        PathCase{"IniDot", "[Logger]\r\nLogPath=.\r\n", {}, nullptr, u"", u"C:\\Program Files\\Test\\.\\"},
        PathCase{"IniTwoDots", "[Logger]\r\nLogPath=..\r\n", {}, nullptr, u"", u"C:\\Program Files\\Test\\..\\"},
        PathCase{
            "IniDotsWithoutBackslashAreNotRelative", "[Logger]\r\nLogPath=..Logs\r\n", {}, nullptr, u"", u"..Logs\\"},
        PathCase{"IniEmptyLogPathIsAbsent",
                 "[Logger]\r\nLogPath=\r\n",
                 {Text(u"ProductDataPath", u"C:\\Data")},
                 nullptr,
                 u"C:\\Data\\",
                 u"C:\\Data\\Logs\\"}),
    [](const ::testing::TestParamInfo<PathCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(LogSettingsTest, IniLogPathIsCutToItsBuffer) {
  // "D:\" plus 300 characters is 303 characters long.
  const std::string longPath = "D:\\" + std::string(300, 'x');
  WriteIni(("[Logger]\r\nLogPath=" + longPath + "\r\n").c_str());
  BasicLogSettings settings;
  // kIniPathChars is 260, so the read keeps the first 259 characters plus the terminator, and the
  // backslash is then added to the cut path.
  EXPECT_EQ(platform::to_utf8(settings.GetLogPath()), longPath.substr(0, 259) + "\\");
}

// ---- refreshing --------------------------------------------------------------------------------

struct RefreshCase {
  const char* name;
  // The ini text before and after the change; null means the file is removed.
  const char* ini_before;
  std::vector<RegistryEntry> registry_before;
  const char* ini_after;
  std::vector<RegistryEntry> registry_after;
  Query query;
  std::string before;
  std::string after;
  int64_t cache_ms;  // the change shows only once more than this has passed since the last read
};

class RefreshTest : public LogSettingsTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTest, ChangeTakesEffectOnlyAfterTheCacheTime) {
  const RefreshCase& c = GetParam();
  WriteIni(c.ini_before);
  PutRegistry(c.registry_before);
  BasicLogSettings settings;
  EXPECT_EQ(Ask(settings, c.query), c.before);
  WriteIni(c.ini_after);
  PutRegistry(c.registry_after);
  // The new values do not show yet, because the readings made by the constructor and the first ask
  // are still inside their windows.
  EXPECT_EQ(Ask(settings, c.query), c.before);
  AdvanceMs(c.cache_ms);
  // Due compares strictly, now - readAt > cacheMs, so a reading is still valid when exactly
  // cache_ms has passed.
  EXPECT_EQ(Ask(settings, c.query), c.before) << "exactly the cache time has passed";
  AdvanceMs(1);
  // One more millisecond makes the source due; the new value is read, and the time of that read
  // starts the next window.
  EXPECT_EQ(Ask(settings, c.query), c.after);
  // Read again just now: cached for another period.
  WriteIni(c.ini_before);
  PutRegistry(c.registry_before);
  AdvanceMs(c.cache_ms);
  // For example, with the registry: read at t, asked at t + 10000, and 10000 > 10000 is false, so
  // the restored old values stay hidden.
  EXPECT_EQ(Ask(settings, c.query), c.after);
}

// In IniLevelRemovedFallsBackToRegistry the registry was never read while the ini file gave the
// level, so once the ini file is read again without a level, the registry is due at once and still
// gives 1. The two path cases use different windows: the default log directory follows the
// registry's 10000 ms, while the ini LogPath follows the ini file's 60000 ms.
INSTANTIATE_TEST_SUITE_P(Cases, RefreshTest,
                         ::testing::Values(RefreshCase{"IniLevel",
                                                       "[Logger]\r\nLogLevel=3\r\n",
                                                       {},
                                                       "[Logger]\r\nLogLevel=1\r\n",
                                                       {},
                                                       Query::kLevel,
                                                       "3",
                                                       "1",
                                                       60000},
                                           RefreshCase{"IniLevelRemovedFallsBackToRegistry",
                                                       "[Logger]\r\nLogLevel=3\r\n",
                                                       {Dword(u"LogLevel", 1)},
                                                       "[Logger]\r\n",
                                                       {},
                                                       Query::kLevel,
                                                       "3",
                                                       "1",
                                                       60000},
                                           RefreshCase{"RegistryLevel",
                                                       nullptr,
                                                       {Dword(u"LogLevel", 1)},
                                                       nullptr,
                                                       {Dword(u"LogLevel", 2)},
                                                       Query::kLevel,
                                                       "1",
                                                       "2",
                                                       10000},
                                           RefreshCase{"RegistryCacheTime",
                                                       nullptr,
                                                       {Dword(u"LoggerFileCacheTime", 1)},
                                                       nullptr,
                                                       {Dword(u"LoggerFileCacheTime", 2)},
                                                       Query::kCacheTime,
                                                       "1",
                                                       "2",
                                                       10000},
                                           RefreshCase{"IniCacheTime",
                                                       "[Logger]\r\nLoggerFileCacheTime=5\r\n",
                                                       {},
                                                       "[Logger]\r\nLoggerFileCacheTime=6\r\n",
                                                       {},
                                                       Query::kCacheTime,
                                                       "5",
                                                       "6",
                                                       60000},
                                           RefreshCase{"DataPath",
                                                       nullptr,
                                                       {Text(u"ProductDataPath", u"C:\\A")},
                                                       nullptr,
                                                       {Text(u"ProductDataPath", u"C:\\B")},
                                                       Query::kDataPath,
                                                       "C:\\A\\",
                                                       "C:\\B\\",
                                                       10000},
                                           RefreshCase{"DefaultLogDirectory",
                                                       nullptr,
                                                       {Text(u"ProductDataPath", u"C:\\A")},
                                                       nullptr,
                                                       {Text(u"ProductDataPath", u"C:\\B")},
                                                       Query::kLogPath,
                                                       "C:\\A\\Logs\\",
                                                       "C:\\B\\Logs\\",
                                                       10000},
                                           RefreshCase{"IniLogPath",
                                                       "[Logger]\r\nLogPath=D:\\A\r\n",
                                                       {},
                                                       "[Logger]\r\nLogPath=D:\\B\r\n",
                                                       {},
                                                       Query::kLogPath,
                                                       "D:\\A\\",
                                                       "D:\\B\\",
                                                       60000}),
                         [](const ::testing::TestParamInfo<RefreshCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(LogSettingsTest, IniWinsWhileItGivesALevel) {
  WriteIni("[Logger]\r\nLogLevel=3\r\n");
  PutRegistry({Dword(u"LogLevel", 1)});
  BasicLogSettings settings;
  EXPECT_EQ(settings.GetLogLevel(), 3u);
  PutRegistry({Dword(u"LogLevel", 5)});
  // This passes the registry's window but not the ini file's. IniOrRegistry returns the ini value
  // before it looks at the registry, so the change is never read.
  AdvanceMs(10001);
  EXPECT_EQ(settings.GetLogLevel(), 3u) << "a registry change does not matter while the ini file gives the level";
}

TEST_F(LogSettingsTest, ClockThatStartedAgainMakesEverySourceDue) {
  PutRegistry({Dword(u"LogLevel", 1)});
  AdvanceMs(5000);
  BasicLogSettings settings;
  // The reading is made at a tick count of at least 5000, so a clock that restarts from a lower
  // count reads below it.
  EXPECT_EQ(settings.GetLogLevel(), 1u);
  PutRegistry({Dword(u"LogLevel", 2)});
  platform::SchedulerConfig restarted;
  restarted.clock = clock_config();
  platform::scheduler().start(restarted);  // the tick count is below the last reading now
  // Due treats a tick count below the stored reading as due, so the ini file and the registry are
  // both read again at once. The level published before the restart does not answer either, which
  // is why 2 is seen.
  EXPECT_EQ(settings.GetLogLevel(), 2u);
}

// A logger over the settings tests the level without asking them: what they published holds until
// their next read is due, and no longer.
TEST_F(LogSettingsTest, LoggerSeesEachLevelTheSettingsReadAndNoOther) {
  PutRegistry({Dword(u"LogLevel", 1)});
  BasicLogSettings settings;
  CBasicFileLogger logger(settings);
  // The registry gives level 1, so statements at level 2 are off.
  EXPECT_FALSE(logger.IsEnabled(2));
  PutRegistry({Dword(u"LogLevel", 2)});
  AdvanceMs(10000);
  // The publication is valid until the registry reading plus 10000 ms, and Publish withdraws it
  // only at the first millisecond past that, so the old level still stands here.
  EXPECT_FALSE(logger.IsEnabled(2)) << "exactly the registry's cache time has passed";
  AdvanceMs(1);
  // After the withdrawal the level is read again from the registry, which is now due, and 2 is
  // published.
  EXPECT_TRUE(logger.IsEnabled(2));
  PutRegistry({Dword(u"LogLevel", 1)});
  platform::SchedulerConfig restarted;
  restarted.clock = clock_config();
  platform::scheduler().start(restarted);
  EXPECT_FALSE(logger.IsEnabled(2)) << "a clock that started again makes the registry due";
  WriteIni("[Logger]\r\nLogLevel=3\r\n");
  AdvanceMs(10001);
  // The ini file was last read when the clock restarted, before it was written, so its 60000 ms
  // window still holds; only the registry is read again, and it still gives 1.
  EXPECT_FALSE(logger.IsEnabled(3)) << "the registry is read again, the ini file not yet";
  AdvanceMs(50000);
  // 60001 ms have now passed since the restart, so the ini file is read again and its level 3
  // takes over from the registry.
  EXPECT_TRUE(logger.IsEnabled(3));
}

// Settings that end before their published level falls due leave nothing on the clock.
TEST_F(LogSettingsTest, SettingsEndingBeforeTheirLevelFallsDueLeaveNothingBehind) {
  PutRegistry({Dword(u"LogLevel", 1)});
  {
    BasicLogSettings settings;
    EXPECT_EQ(settings.GetLogLevel(), 1u);
  }
  // ~PublishedLogLevel cancels the withdrawal the first settings scheduled, so moving past every
  // window here runs no Withdraw for settings that no longer exist.
  AdvanceMs(60001);
  BasicLogSettings settings;
  EXPECT_EQ(settings.GetLogLevel(), 1u);
}

// ---- the module's directory --------------------------------------------------------------------

class OtherModuleDirectoryTest : public LogSettingsTest {
 protected:
  // The settings take their directory from the file name of the calling module; this fixture makes
  // that name D:\Apps\Tool\bin\tool.exe.
  std::u16string executable_path() const override { return u"D:\\Apps\\Tool\\bin\\tool.exe"; }
};

TEST_F(OtherModuleDirectoryTest, IniIsReadBesideTheModuleAndRelativePathsStartThere) {
  WriteIni(u"D:\\Apps\\Tool\\bin\\ProductInfo2.ini", "[Logger]\r\nLogLevel=4\r\nLogPath=..\\Logs\r\n");
  // The ini file beside the default executable path belongs to another module, so its 9 must not
  // be read.
  WriteIni("[Logger]\r\nLogLevel=9\r\n");  // beside the default executable path: not this module's
  BasicLogSettings settings;
  EXPECT_EQ(settings.GetLogLevel(), 4u);
  // ..\Logs is joined to the module's directory and left uncollapsed, as in the table above.
  EXPECT_EQ(platform::to_utf8(settings.GetLogPath()), "D:\\Apps\\Tool\\bin\\..\\Logs\\");
}

// ---- the module's instance ---------------------------------------------------------------------

TEST_F(LogSettingsTest, LoggerGivesTheModulesSettings) {
  ILogSettings& settings = stdex::singleton<BasicLogSettings>::Instance();
  // The logger singleton works over the settings singleton, and asking for the settings singleton
  // a second time gives the same object.
  EXPECT_EQ(&stdex::singleton<CBasicFileLogger>::Instance().GetSettings(), &settings);
  EXPECT_EQ(&stdex::singleton<BasicLogSettings>::Instance(), &settings);
}

// ---- threads -----------------------------------------------------------------------------------

TEST_F(LogSettingsTest, ThreadsAskingAtOnceSeeOneAnswer) {
  WriteIni("[Logger]\r\nLogPath=D:\\Logs\r\n");
  PutRegistry({Dword(u"LogLevel", 2), Text(u"ProductDataPath", u"C:\\Data")});
  BasicLogSettings settings;
  AdvanceMs(60001);  // every source due: the first asker refreshes them while the others wait
  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<std::vector<std::string>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        // Each thread starts at a different query and cycles through all four, so at any moment
        // the threads are asking different things while the first asker holds the lock.
        answers[t].push_back(Ask(settings, static_cast<Query>((t + i) % 4)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // LoggerFileCacheTime is set nowhere, hence 0. The data path gains its backslash, and the ini
  // file's LogPath is the log path.
  const std::string expected[] = {"2", "0", "C:\\Data\\", "D:\\Logs\\"};
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(answers[t].size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[t][i], expected[(t + i) % 4]);
  }
}

// Statements read the level without the lock while one of them refreshes it: each sees a level
// that was configured, never a mix of two publications.
TEST_F(LogSettingsTest, LevelReadWhileItIsRefreshedIsAConfiguredOne) {
  PutRegistry({Dword(u"LogLevel", 1)});
  BasicLogSettings settings;
  constexpr int kReaders = 3;
  constexpr int kRefreshes = 200;
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // While the level is published, GetLogLevel returns it without the lock. Once it is
        // withdrawn, a reader takes the locked path and may publish the level itself.
        const uint32_t level = settings.GetLogLevel();
        // Publish stores the start stamp and the level in one 64-bit atomic store, so any value
        // other than 1 or 2 would come from a word mixed from two publications.
        if (level != 1 && level != 2) unexpected.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kRefreshes; ++i) {
    PutRegistry({Dword(u"LogLevel", 1 + i % 2)});
    // 10001 ms passes the registry's window, so the ask below reads the new value and publishes it
    // while the readers run.
    AdvanceMs(10001);
    EXPECT_EQ(settings.GetLogLevel(), static_cast<uint32_t>(1 + i % 2));
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace um_log_settings_test
