/*
 * Tests BasicFileWriter against the files, debugger output, clock and open handles that the
 * user-mode fixture controls. They cover the byte order mark, rollover past half the maximum, the
 * fallback and its 20000 ms retry, and the messages of failed opens, seeks and writes. They also
 * cover the kept-open handle. Each test writes UTF-16 text through WriteText, then compares the
 * returned log_write flags and the host file's bytes.
 */
#include "log_file_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_file_testing.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/debug.h"
#include "um/control/file.h"
#include "um/control/handles.h"
#include "um/last_error.h"

namespace {

using log_file_testing::FileBytes;
using log_file_testing::kByteOrderMark;
using log_file_testing::kLogDirectory;
using log_file_testing::kLogPath;
using log_file_testing::PresizeFile;
using log_file_testing::Utf16Bytes;

// The fallback of kLogPath under the temporary directory used by tests that do not set one.
constexpr char16_t kFallbackPath[] = u"C:\\Windows\\Temp\\np.log";

const std::u16string kCantOpen = u"Error writing log file (Can't open)\n";

class LogFileWriterTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    std::filesystem::create_directories(host_path(kLogDirectory));
    // Debugger output is collected so that tests can read the writer's messages with
    // take_debug_output.
    um::control::collect_debug_output(true);
  }
  void TearDown() override {
    um::control::collect_debug_output(false);
    UserModeTest::TearDown();
  }

  static unsigned WriteText(CBasicLogBase& writer, std::u16string_view text) {
    // The byte count is twice the number of units, so "line" gives 8.
    return writer.Write(text.data(), static_cast<unsigned>(text.size() * sizeof(char16_t)));
  }
  std::string Bytes(std::u16string_view path) const { return FileBytes(host_path(path)); }
};

TEST_F(LogFileWriterTest, ANewFileStartsWithTheByteOrderMark) {
  BasicFileWriter writer(kLogPath, nullptr);
  // The first write creates the file and gets the mark; the second opens the now existing file, so
  // its flags are 0.
  EXPECT_EQ(WriteText(writer, u"one\r\n"), log_write::kNewFile);
  EXPECT_EQ(WriteText(writer, u"two\r\n"), 0u);
  EXPECT_EQ(Bytes(kLogPath), kByteOrderMark + Utf16Bytes(u"one\r\ntwo\r\n"));
  EXPECT_TRUE(um::control::describe_open_handles().empty()) << "no handle is kept between writes";
}

TEST_F(LogFileWriterTest, AnExistingFileGetsNoMark) {
  // Two bytes are already there, so the file is opened rather than created and no mark precedes
  // the text.
  std::ofstream(host_path(kLogPath), std::ios::binary) << "ab";
  BasicFileWriter writer(kLogPath, nullptr);
  EXPECT_EQ(WriteText(writer, u"x"), 0u);
  EXPECT_EQ(Bytes(kLogPath), "ab" + Utf16Bytes(u"x"));
}

TEST_F(LogFileWriterTest, NothingToWriteDoesNothing) {
  BasicFileWriter writer(kLogPath, nullptr);
  // A null buffer or a zero count returns before any open, so no file appears.
  EXPECT_EQ(writer.Write(nullptr, 4), 0u);
  EXPECT_EQ(writer.Write(u"x", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(host_path(kLogPath)));
}

struct RolloverCase {
  uint64_t maximum;
  uintmax_t sizeBefore;
  bool rolls;
  const char* why;
};

class LogFileRolloverTest : public LogFileWriterTest, public ::testing::WithParamInterface<RolloverCase> {};

// Each case presizes the file and writes "line" (8 bytes). When it rolls, the old file must have
// taken that line, and the next write must start a new file with the mark.
TEST_P(LogFileRolloverTest, RollsOverPastHalfTheMaximum) {
  PresizeFile(host_path(kLogPath), GetParam().sizeBefore);
  LoggerOptions options;
  options.maximumFileSize = GetParam().maximum;
  BasicFileWriter writer(kLogPath, &options);
  const std::u16string oldPath = std::u16string(kLogPath) + u".old.log";
  if (!GetParam().rolls) {
    EXPECT_EQ(WriteText(writer, u"line"), 0u) << GetParam().why;
    EXPECT_EQ(std::filesystem::file_size(host_path(kLogPath)), GetParam().sizeBefore + 8) << GetParam().why;
    EXPECT_FALSE(std::filesystem::exists(host_path(oldPath))) << GetParam().why;
    return;
  }
  EXPECT_EQ(WriteText(writer, u"line"), log_write::kRolledOver) << GetParam().why;
  EXPECT_FALSE(std::filesystem::exists(host_path(kLogPath))) << GetParam().why;
  EXPECT_EQ(std::filesystem::file_size(host_path(oldPath)), GetParam().sizeBefore + 8)
      << "the line that found the file too large still went into it";
  EXPECT_EQ(WriteText(writer, u"next"), log_write::kNewFile) << GetParam().why;
  EXPECT_EQ(Bytes(kLogPath), kByteOrderMark + Utf16Bytes(u"next"));
}

// 0x6400000 is 100 MiB, so the limit is 0x3200000 + 1 and only a size above it rolls. A maximum of
// 100 gives 51, 101 also gives 51, 1 gives 1, and 0 turns rollover off.
INSTANTIATE_TEST_SUITE_P(Sizes, LogFileRolloverTest,
                         ::testing::Values(RolloverCase{0x6400000, 0x3200000 + 2, true,
                                                        "the default maximum: past half of 100 MiB plus one"},
                                           RolloverCase{0x6400000, 0x3200000 + 1, false,
                                                        "half of 100 MiB plus one is not past it"},
                                           RolloverCase{100, 52, true, "a small maximum"},
                                           RolloverCase{101, 52, true, "odd: half of 101 rounds down to 50"},
                                           RolloverCase{101, 51, false, "odd: 50 plus one is not past it"},
                                           RolloverCase{1, 2, true, "half of 1 is 0"},
                                           RolloverCase{0, 0x3200000 + 2, false, "0: never rolled over"}));

TEST_F(LogFileWriterTest, ASizeWhoseLowHalfIsAllOnesIsNoSeekFailure) {
  // 0xFFFFFFFF makes the seek return INVALID_SET_FILE_POINTER with the last error clear, which
  // must count as a size. A maximum of 0 keeps rollover out of it, so the file grows by the 2
  // bytes of "x" and nothing is reported.
  PresizeFile(host_path(kLogPath), 0xFFFFFFFF);
  LoggerOptions options;
  options.maximumFileSize = 0;
  BasicFileWriter writer(kLogPath, &options);
  EXPECT_EQ(WriteText(writer, u"x"), 0u);
  EXPECT_EQ(std::filesystem::file_size(host_path(kLogPath)), uintmax_t{0xFFFFFFFF} + 2);
  EXPECT_TRUE(um::control::take_debug_output().empty());
}

TEST_F(LogFileWriterTest, RolloverReplacesAnOlderRolledFile) {
  const std::u16string oldPath = std::u16string(kLogPath) + u".old.log";
  std::ofstream(host_path(oldPath), std::ios::binary) << "older";
  // 60 bytes is past 51 for a maximum of 100. The rename replaces "older", and the old file holds
  // 60 + 2 bytes.
  PresizeFile(host_path(kLogPath), 60);
  LoggerOptions options;
  options.maximumFileSize = 100;
  BasicFileWriter writer(kLogPath, &options);
  EXPECT_EQ(WriteText(writer, u"l"), log_write::kRolledOver);
  EXPECT_EQ(std::filesystem::file_size(host_path(oldPath)), 62u);
}

TEST_F(LogFileWriterTest, AnUnopenableLogFileFallsBackAndIsRetriedAfter20000Ms) {
  // The log file refuses every open, so the first write goes to the fallback, which it creates.
  um::control::fail_opens(kLogPath, ERROR_ACCESS_DENIED);
  BasicFileWriter writer(kLogPath, nullptr);
  EXPECT_EQ(writer.fallback_path(), kFallbackPath);
  EXPECT_EQ(WriteText(writer, u"a"), log_write::kNewFile);
  // The log file could be opened now, but its failure is not 20000 ms old.
  um::control::clear_file_failures();
  // So "b" is appended to the fallback, which already exists, and gets flags 0. One more
  // millisecond makes the wait 20000 ms, so "c" creates the log file and "d" follows it.
  advance(platform::milliseconds(19999));
  EXPECT_EQ(WriteText(writer, u"b"), 0u);
  EXPECT_FALSE(std::filesystem::exists(host_path(kLogPath)));
  advance(platform::milliseconds(1));
  EXPECT_EQ(WriteText(writer, u"c"), log_write::kNewFile);
  EXPECT_EQ(WriteText(writer, u"d"), 0u);
  EXPECT_EQ(Bytes(kFallbackPath), kByteOrderMark + Utf16Bytes(u"ab"));
  EXPECT_EQ(Bytes(kLogPath), kByteOrderMark + Utf16Bytes(u"cd"));
  EXPECT_TRUE(um::control::take_debug_output().empty()) << "a fallback is no error";
}

TEST_F(LogFileWriterTest, AFailedRetryWaitsAnother20000Ms) {
  um::control::fail_opens(kLogPath, ERROR_ACCESS_DENIED);
  BasicFileWriter writer(kLogPath, nullptr);
  WriteText(writer, u"a");
  // At 20000 ms "b" retries and fails, which restarts the wait at that tick. So "c", 19999 ms
  // later, still goes to the fallback, and "d" at 20000 ms reaches the log file.
  advance(platform::milliseconds(20000));
  WriteText(writer, u"b");  // tried again, and failed again
  um::control::clear_file_failures();
  advance(platform::milliseconds(19999));
  WriteText(writer, u"c");
  advance(platform::milliseconds(1));
  WriteText(writer, u"d");
  EXPECT_EQ(Bytes(kFallbackPath), kByteOrderMark + Utf16Bytes(u"abc"));
  EXPECT_EQ(Bytes(kLogPath), kByteOrderMark + Utf16Bytes(u"d"));
}

struct FallbackCase {
  const char16_t* path;
  const char16_t* tempPath;
  const char16_t* fallback;
  const char* why;
};

class LogFileFallbackPathTest : public LogFileWriterTest, public ::testing::WithParamInterface<FallbackCase> {};

// The temporary directory is set per case, and the writer's fallback path is checked without
// writing.
TEST_P(LogFileFallbackPathTest, IsTheTemporaryDirectoryAndTheName) {
  um::control::set_temp_path(GetParam().tempPath);
  EXPECT_EQ(BasicFileWriter(GetParam().path, nullptr).fallback_path(), GetParam().fallback) << GetParam().why;
}

// A directory without a trailing backslash gets one. A path with no backslash, or one ending with
// a backslash, has no fallback, and forward slashes do not count as separators.
INSTANTIATE_TEST_SUITE_P(
    Paths, LogFileFallbackPathTest,
    ::testing::Values(FallbackCase{kLogPath, u"C:\\Windows\\Temp\\", kFallbackPath,
                                   "the name after the last backslash"},
                      FallbackCase{kLogPath, u"D:\\Tmp", u"D:\\Tmp\\np.log", "a backslash added to the directory"},
                      FallbackCase{u"C:\\np.log.txt", u"C:\\T\\", u"C:\\T\\np.log.txt", "a name with dots"},
                      FallbackCase{u"np.log", u"C:\\T\\", u"", "no backslash: no fallback"},
                      FallbackCase{u"C:\\Logs\\", u"C:\\T\\", u"", "ending with a backslash: no fallback"},
                      FallbackCase{u"C:/Logs/np.log", u"C:\\T\\", u"", "only backslashes separate"}));

// The first write tries the path and fails. The second falls within the 20000 ms wait and has no
// fallback, so both report Can't open.
TEST_F(LogFileWriterTest, ANameWithoutBackslashReportsEachFailedOpen) {
  um::control::fail_opens(u"C:\\np.log", ERROR_ACCESS_DENIED);
  // A relative name: the open fails, and there is no fallback to take.
  BasicFileWriter writer(u"np.log", nullptr);
  EXPECT_EQ(WriteText(writer, u"a"), log_write::kError);
  EXPECT_EQ(WriteText(writer, u"b"), log_write::kError);
  EXPECT_EQ(um::control::take_debug_output(), std::vector<std::u16string>(2, kCantOpen));
}

TEST_F(LogFileWriterTest, AFailingFallbackReportsTheFailedOpen) {
  um::control::fail_opens(kLogPath, ERROR_ACCESS_DENIED);
  um::control::fail_opens(kFallbackPath, ERROR_ACCESS_DENIED);
  BasicFileWriter writer(kLogPath, nullptr);
  // Both opens fail, giving one message for the write, and the fallback file is never created.
  EXPECT_EQ(WriteText(writer, u"a"), log_write::kError);
  EXPECT_EQ(um::control::take_debug_output(), std::vector<std::u16string>{kCantOpen});
  EXPECT_FALSE(std::filesystem::exists(host_path(kFallbackPath)));
}

struct IoFailureCase {
  bool seek;  // else the write
  bool existing;
  bool keepOpen;
  unsigned flags;
  const char16_t* message;
  const char* why;
};

class LogFileIoFailureTest : public LogFileWriterTest, public ::testing::WithParamInterface<IoFailureCase> {};

// With keepOpen, a first write leaves a kept handle, so the failure hits that handle. Fail closes
// the handle in every case, so the next write must open the file again.
TEST_P(LogFileIoFailureTest, ReportsTheFailureAndClosesTheHandle) {
  if (GetParam().existing) std::ofstream(host_path(kLogPath), std::ios::binary) << "ab";
  LoggerOptions options;
  options.keepOpen = GetParam().keepOpen;
  BasicFileWriter writer(kLogPath, &options);
  if (GetParam().keepOpen) {
    ASSERT_NE(WriteText(writer, u"k") & log_write::kKeptOpen, 0u);
  }
  if (GetParam().seek) {
    um::control::fail_seeks(kLogPath, ERROR_INVALID_PARAMETER);
  } else {
    um::control::fail_writes(kLogPath, ERROR_WRITE_FAULT);
  }
  EXPECT_EQ(WriteText(writer, u"lost"), GetParam().flags) << GetParam().why;
  EXPECT_EQ(um::control::take_debug_output(), std::vector<std::u16string>{GetParam().message}) << GetParam().why;
  EXPECT_TRUE(um::control::describe_open_handles().empty()) << GetParam().why;
  um::control::clear_file_failures();
  EXPECT_EQ(WriteText(writer, u"z") & log_write::kError, 0u) << "the next write opens the file again";
}

// A new file carries kNewFile because that flag is set at the open, before the seek or write
// fails. On a new file, the first write to fail is that of the byte order mark. A kept handle
// reports kUsedKeptOpen instead.
INSTANTIATE_TEST_SUITE_P(
    Failures, LogFileIoFailureTest,
    ::testing::Values(IoFailureCase{true, true, false, log_write::kError,
                                    u"Error writing log file (INVALID_SET_FILE_POINTER)\n", "a failing seek"},
                      IoFailureCase{true, false, false, log_write::kNewFile | log_write::kError,
                                    u"Error writing log file (INVALID_SET_FILE_POINTER)\n",
                                    "a failing seek on a new file"},
                      IoFailureCase{false, true, false, log_write::kError, u"Error writing log file (Write error)\n",
                                    "a failing write"},
                      IoFailureCase{false, false, false, log_write::kNewFile | log_write::kError,
                                    u"Error writing log file (Write error)\n", "the byte order mark fails"},
                      IoFailureCase{true, true, true, log_write::kUsedKeptOpen | log_write::kError,
                                    u"Error writing log file (INVALID_SET_FILE_POINTER)\n",
                                    "a failing seek on the kept handle"},
                      IoFailureCase{false, true, true, log_write::kUsedKeptOpen | log_write::kError,
                                    u"Error writing log file (Write error)\n", "a failing write on the kept handle"}));

TEST_F(LogFileWriterTest, KeepOpenWritesThroughOneHandle) {
  LoggerOptions options;
  options.keepOpen = true;
  BasicFileWriter writer(kLogPath, &options);
  // The first write opens, creates and keeps the handle; the second reuses that same handle.
  EXPECT_EQ(WriteText(writer, u"a"), log_write::kNewFile | log_write::kKeptOpen);
  const std::vector<std::string> open = um::control::describe_open_handles();
  EXPECT_EQ(open.size(), 1u);
  EXPECT_EQ(WriteText(writer, u"b"), log_write::kUsedKeptOpen | log_write::kKeptOpen);
  EXPECT_EQ(um::control::describe_open_handles(), open);
  // Flush closes the kept handle, so "c" opens the existing file afresh and keeps it again.
  writer.Flush();
  EXPECT_TRUE(um::control::describe_open_handles().empty());
  EXPECT_EQ(WriteText(writer, u"c"), log_write::kKeptOpen) << "a new handle, kept again";
  writer.SetKeepOpen(false);
  EXPECT_EQ(WriteText(writer, u"d"), log_write::kUsedKeptOpen) << "the kept handle serves once more and is closed";
  EXPECT_TRUE(um::control::describe_open_handles().empty());
  EXPECT_EQ(WriteText(writer, u"e"), 0u);
  EXPECT_EQ(Bytes(kLogPath), kByteOrderMark + Utf16Bytes(u"abcde"));
}

// The destructor runs Close, so no kept handle outlives the writer.
TEST_F(LogFileWriterTest, TheDestructorClosesTheKeptHandle) {
  LoggerOptions options;
  options.keepOpen = true;
  {
    BasicFileWriter writer(kLogPath, &options);
    WriteText(writer, u"a");
  }
  EXPECT_TRUE(um::control::describe_open_handles().empty());
}

TEST_F(LogFileWriterTest, TheFallbackIsNeverKeptOpen) {
  // keepOpen is on, but the handle is on the fallback, so it is closed after the write.
  um::control::fail_opens(kLogPath, ERROR_ACCESS_DENIED);
  LoggerOptions options;
  options.keepOpen = true;
  BasicFileWriter writer(kLogPath, &options);
  EXPECT_EQ(WriteText(writer, u"a"), log_write::kNewFile);
  EXPECT_TRUE(um::control::describe_open_handles().empty());
}

TEST_F(LogFileWriterTest, RolloverClosesTheKeptHandle) {
  LoggerOptions options;
  options.keepOpen = true;
  // A maximum of 10 gives a limit of 6. "abcd" goes into a new, empty file, which then holds 10
  // bytes. "e" finds 10 past 6, goes in through the kept handle, and the file is renamed with no
  // handle kept.
  options.maximumFileSize = 10;
  BasicFileWriter writer(kLogPath, &options);
  EXPECT_EQ(WriteText(writer, u"abcd"), log_write::kNewFile | log_write::kKeptOpen);
  EXPECT_EQ(WriteText(writer, u"e"), log_write::kUsedKeptOpen | log_write::kRolledOver);
  EXPECT_TRUE(um::control::describe_open_handles().empty());
  EXPECT_EQ(Bytes(std::u16string(kLogPath) + u".old.log"), kByteOrderMark + Utf16Bytes(u"abcde"));
  // The next write creates the log file anew and keeps its handle again.
  EXPECT_EQ(WriteText(writer, u"f"), log_write::kNewFile | log_write::kKeptOpen);
  EXPECT_EQ(Bytes(kLogPath), kByteOrderMark + Utf16Bytes(u"f"));
}

TEST_F(LogFileWriterTest, ConsoleModePrintsAndCreatesNothing) {
  LoggerOptions options;
  options.console = true;
  // Console mode writes to standard output, so no file, fallback or debugger message appears, even
  // for a name without a directory.
  BasicFileWriter writer(u"np.log", &options);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(WriteText(writer, u"caf\u00E9 \u2713\r\n"), 0u);
  // The captured output is the text's UTF-8 bytes.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "caf\xC3\xA9 \xE2\x9C\x93\r\n");
  EXPECT_TRUE(um::control::take_debug_output().empty());
  EXPECT_TRUE(std::filesystem::is_empty(host_path(u"C:\\Windows\\Temp")));
}

}  // namespace
