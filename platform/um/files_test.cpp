/*
 * Exercises the sandboxed file routines (CreateFileW, SetFilePointer, ReadFile, WriteFile,
 * GetFileSizeEx, CloseHandle, MoveFileExW, CreateDirectoryW, GetTempPathW) against the host files
 * that back their Windows names, together with the um::control hooks that make chosen paths fail.
 * FilesTest adds two helpers that read and write the host file behind a Windows name through
 * host_path, so a test can set up or inspect a file without going through the routines it tests.
 * Most tests are table-driven: a case struct, a TEST_P that prepares a file, makes one call and
 * compares the result, GetLastError and the host content, and an instantiation whose lambda names
 * each case after its name field. A chosen failure lasts until it is chosen again with
 * ERROR_SUCCESS or until um::control::clear_file_failures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/sandbox.h"
#include "testing/support/scratch.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/file.h"
#include "um/file.h"
#include "um/last_error.h"

namespace {

using testing_support::UserModeTest;

// A file handle that closes itself, so a failing assertion leaves nothing open.
class FileHandle {
 public:
  // Takes the handle exactly as CreateFileW returned it; INVALID_HANDLE_VALUE is accepted, so a
  // failed open can be wrapped and checked with valid().
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  // Closes only a valid handle, so a wrapper around a failed open closes nothing and leaves the
  // last error of the call under test alone.
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  // Copying is deleted so that two wrappers never close the same handle value.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  // Only INVALID_HANDLE_VALUE counts as invalid; a null handle would report valid.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

class FilesTest : public UserModeTest {
 protected:
  // Reads the host file's bytes in binary mode; when the file cannot be opened the stream fails
  // and the result is "", so an empty file and a missing one both give "" and a test that must
  // tell them apart checks existence instead.
  std::string content(std::u16string_view windows_path) const {
    std::ifstream in(host_path(windows_path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Makes the parent directories first, so a file can be placed under a directory such as C:\Logs
  // that the sandbox has not made yet; binary mode keeps "\n" one byte, which the byte counts in
  // the tests rely on.
  void write_host_file(std::u16string_view windows_path, const std::string& text) const {
    std::filesystem::create_directories(host_path(windows_path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk before the routine under test opens the file.
    std::ofstream(host_path(windows_path), std::ios::binary) << text;
  }
};

// One CreateFileW on C:\Logs\app.log, with the file present or not.
struct FileOpenCase {
  const char* name;
  bool file_exists;
  DWORD access;
  DWORD disposition;
  // Whether CreateFileW is expected to return a valid handle.
  bool opens;
  // Expected GetLastError after the call, checked on success as well as on failure.
  DWORD last_error;
  // nullptr means the file must not exist after the call.
  const char* content_after;  // the file's content after the call ("old" before it when it existed)
};

class CreateFileTest : public FilesTest, public ::testing::WithParamInterface<FileOpenCase> {};

TEST_P(CreateFileTest, DispositionAndLastError) {
  const FileOpenCase& c = GetParam();
  // C:\Logs is always made, so only the file's own presence differs between cases and no case
  // fails for a missing directory.
  std::filesystem::create_directories(host_path(u"C:\\Logs"));
  if (c.file_exists) write_host_file(u"C:\\Logs\\app.log", "old");
  // Seeds a last error that no case expects, so a success case passes only if CreateFileW itself
  // sets ERROR_SUCCESS or ERROR_ALREADY_EXISTS.
  SetLastError(ERROR_INVALID_FUNCTION);
  FileHandle file(CreateFileW(u"C:\\Logs\\app.log", c.access, FILE_SHARE_READ, nullptr, c.disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_EQ(file.valid(), c.opens);
  EXPECT_EQ(GetLastError(), c.last_error);
  // Existence is checked directly here because content() would give "" for a missing file too.
  if (c.content_after == nullptr) {
    EXPECT_FALSE(std::filesystem::exists(host_path(u"C:\\Logs\\app.log")));
  } else {
    EXPECT_EQ(content(u"C:\\Logs\\app.log"), c.content_after);
  }
}

// Each disposition is tried with the file present and absent. OPEN_ALWAYS and CREATE_ALWAYS on an
// existing file succeed yet report ERROR_ALREADY_EXISTS, the first keeping "old" and the second
// emptying it; CREATE_NEW on an existing file fails with ERROR_FILE_EXISTS. TRUNCATE_EXISTING
// needs write access: GENERIC_ALL passes, GENERIC_READ alone is refused and "old" stays.
// Dispositions 0 and 6 lie outside the five named ones and give ERROR_INVALID_PARAMETER, with
// nothing created when the file was absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFileTest,
    ::testing::Values(
        FileOpenCase{"OpenAlwaysFindsTheFile", true, FILE_WRITE_DATA, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
        FileOpenCase{"OpenAlwaysCreates", false, FILE_WRITE_DATA, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
        FileOpenCase{"CreateAlwaysEmptiesTheFile", true, GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        FileOpenCase{"CreateAlwaysCreates", false, GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
        FileOpenCase{"CreateNewOnAnExistingFile", true, GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
        FileOpenCase{"CreateNewCreates", false, GENERIC_WRITE, CREATE_NEW, true, ERROR_SUCCESS, ""},
        FileOpenCase{"OpenExisting", true, GENERIC_READ, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
        FileOpenCase{"GenericAllWrites", true, GENERIC_ALL, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        FileOpenCase{"OpenExistingOnAMissingFile", false, GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND,
                     nullptr},
        FileOpenCase{"TruncateExisting", true, GENERIC_WRITE, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        FileOpenCase{"TruncateExistingOnAMissingFile", false, GENERIC_WRITE, TRUNCATE_EXISTING, false,
                     ERROR_FILE_NOT_FOUND, nullptr},
        FileOpenCase{"TruncateNeedsWriteAccess", true, GENERIC_READ, TRUNCATE_EXISTING, false, ERROR_INVALID_PARAMETER,
                     "old"},
        FileOpenCase{"UnknownDisposition", true, GENERIC_WRITE, 6, false, ERROR_INVALID_PARAMETER, "old"},
        FileOpenCase{"ZeroDisposition", false, GENERIC_WRITE, 0, false, ERROR_INVALID_PARAMETER, nullptr}),
    [](const ::testing::TestParamInfo<FileOpenCase>& param_info) { return std::string(param_info.param.name); });

// Names that never leave the sandbox, and what opening them answers.
struct NameCase {
  const char* name;
  const char16_t* file_name;
  // The error every name in the table must produce; no case is expected to open.
  DWORD last_error;
};

class CreateFileNameTest : public FilesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CreateFileNameTest, NeverLeavesTheSandbox) {
  const NameCase& c = GetParam();
  // The sandbox two levels down in a directory of the test's own, so that a name climbing out of
  // it would land where this test sees it.
  testing_support::ScratchDir scratch;
  // The root sits two levels below the scratch directory, so a name that climbed one or two levels
  // would create its file inside the tree walked below.
  const std::filesystem::path root = scratch / "outer" / "root";
  std::filesystem::create_directories(root);
  // Every Windows name in this test now resolves under root.
  platform::set_sandbox_root(root);
  // CREATE_ALWAYS with write access would create a file for any name that got through, so the
  // directory walk below would catch it.
  FileHandle file(CreateFileW(c.file_name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  EXPECT_FALSE(file.valid());
  EXPECT_EQ(GetLastError(), c.last_error);
  // After the call the only entries allowed are outer, root and root/c, the drive directory that
  // host_path may make on first use; any other entry is reported by its path.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) {
    const std::filesystem::path& path = entry.path();
    EXPECT_TRUE(path == scratch / "outer" || path == root || (path.parent_path() == root && path.filename() == "c"))
        << path << " was made";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFileNameTest,
    ::testing::Values(NameCase{"AboveTheDrive", u"C:\\..\\escape.txt", ERROR_INVALID_NAME},
                      NameCase{"FarAboveTheDrive", u"C:\\Logs\\..\\..\\..\\escape.txt", ERROR_INVALID_NAME},
                      NameCase{"SlashesClimbToo", u"C:/../escape.txt", ERROR_INVALID_NAME},
                      NameCase{"Relative", u"escape.txt", ERROR_INVALID_NAME},
                      NameCase{"RelativeClimbing", u"..\\escape.txt", ERROR_INVALID_NAME},
                      NameCase{"DriveRelative", u"C:escape.txt", ERROR_INVALID_NAME},
                      NameCase{"HostAbsolute", u"/tmp/escape.txt", ERROR_INVALID_NAME},
                      NameCase{"Wildcard", u"C:\\Logs\\*.txt", ERROR_INVALID_NAME},
                      NameCase{"ShareAboveItsRoot", u"\\\\server\\share\\..\\..\\escape.txt", ERROR_INVALID_NAME},
                      NameCase{"MissingDirectory", u"C:\\Missing\\app.log", ERROR_PATH_NOT_FOUND}),
    [](const ::testing::TestParamInfo<NameCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(FilesTest, AnySpellingReachesOneFile) {
  FileHandle created(CreateFileW(u"C:\\Windows\\Temp\\Report.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(created.valid());
  FileHandle opened(
      CreateFileW(u"\\\\?\\c:\\windows\\temp\\report.txt", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  ASSERT_TRUE(opened.valid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(FilesTest, NullNameIsInvalidParameter) {
  // A null name is refused before any path is looked at.
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FilesTest, DirectoryIsAccessDenied) {
  // C:\Windows\Temp exists as a directory, and opening a directory as a file gives
  // ERROR_ACCESS_DENIED rather than ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CreateFileW(u"C:\\Windows\\Temp", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, WritesAppendAtTheEndAfterSeeking) {
  // "first\n" is six bytes, so the end of the file is at offset 6.
  write_host_file(u"C:\\Logs\\app.log", "first\n");
  FileHandle file(CreateFileW(u"C:\\Logs\\app.log", FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());
  // Confirms that OPEN_ALWAYS found the file written above instead of creating an empty one.
  ASSERT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_END), 6u);
  // A successful seek sets ERROR_SUCCESS, which is how a caller tells a real offset from
  // INVALID_SET_FILE_POINTER.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  DWORD written = 0;
  // Seven bytes written at offset 6 leave the thirteen bytes "first\nsecond\n".
  ASSERT_TRUE(WriteFile(file.get(), "second\n", 7, &written, nullptr));
  EXPECT_EQ(written, 7u);
  EXPECT_EQ(content(u"C:\\Logs\\app.log"), "first\nsecond\n");
}

struct SeekCase {
  const char* name;
  LONG distance;
  // Whether a pointer to the high half is passed at all.
  bool with_high;
  // The high half passed in; only read when with_high is set.
  LONG high;
  DWORD method;
  // The expected return, the low 32 bits of the new position or INVALID_SET_FILE_POINTER.
  DWORD result;
  DWORD last_error;
  // The high half the call is expected to write back through the pointer.
  LONG high_after;
};

class SetFilePointerTest : public FilesTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SetFilePointerTest, MovesOrRefuses) {
  const SeekCase& c = GetParam();
  // Ten bytes, so the end of the file is at 10.
  write_host_file(u"C:\\data.bin", "0123456789");
  FileHandle file(CreateFileW(u"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  // Every case starts at offset 4, so FILE_CURRENT moves from 4.
  ASSERT_EQ(SetFilePointer(file.get(), 4, nullptr, FILE_BEGIN), 4u);
  // A copy, because the call writes the new high half back through the pointer.
  LONG high = c.high;
  EXPECT_EQ(SetFilePointer(file.get(), c.distance, c.with_high ? &high : nullptr, c.method), c.result);
  EXPECT_EQ(GetLastError(), c.last_error);
  if (c.with_high) {
    EXPECT_EQ(high, c.high_after);
  }
}

// Worked from position 4 in a ten-byte file: FILE_CURRENT +3 gives 7, FILE_END -1 gives 9,
// FILE_END +5 gives 15 beyond the end and is allowed, FILE_CURRENT -5 would reach -1 and is
// refused with ERROR_NEGATIVE_SEEK. With high 1 and low 0 the target is 2^32, so the low result is
// 0 and the high half stays 1; low -2 with high -1 is the 64-bit -2, so 4-2 gives 2 and the high
// half becomes 0. Method 3 is none of FILE_BEGIN, FILE_CURRENT or FILE_END.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetFilePointerTest,
    ::testing::Values(SeekCase{"FromTheStart", 2, false, 0, FILE_BEGIN, 2, ERROR_SUCCESS, 0},
                      SeekCase{"FromTheCurrentPosition", 3, false, 0, FILE_CURRENT, 7, ERROR_SUCCESS, 0},
                      SeekCase{"BackFromTheEnd", -1, false, 0, FILE_END, 9, ERROR_SUCCESS, 0},
                      SeekCase{"BeyondTheEnd", 5, false, 0, FILE_END, 15, ERROR_SUCCESS, 0},
                      SeekCase{"BeforeTheStart", -5, false, 0, FILE_CURRENT, INVALID_SET_FILE_POINTER,
                               ERROR_NEGATIVE_SEEK, 0},
                      SeekCase{"HighHalfMovesFar", 0, true, 1, FILE_BEGIN, 0, ERROR_SUCCESS, 1},
                      SeekCase{"NegativeWithTheHighHalf", -2, true, -1, FILE_CURRENT, 2, ERROR_SUCCESS, 0},
                      SeekCase{"UnknownMethod", 0, false, 0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<SeekCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(FilesTest, WriteChecksItsArguments) {
  // OPEN_ALWAYS creates an empty C:\data.bin opened for reading only.
  FileHandle reading(CreateFileW(u"C:\\data.bin", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  ASSERT_TRUE(reading.valid());
  // Preset so the test sees the count reset to 0 by a refused write.
  DWORD written = 99;
  EXPECT_FALSE(WriteFile(reading.get(), "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(written, 0u);
  // This handle also lacks write access, yet a null count gives ERROR_INVALID_PARAMETER, so null
  // pointers are checked before access.
  EXPECT_FALSE(WriteFile(reading.get(), "x", 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteFile(reading.get(), nullptr, 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetFilePointer(INVALID_HANDLE_VALUE, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // None of the refused writes reached the file.
  EXPECT_EQ(content(u"C:\\data.bin"), "");
}

// One ReadFile on C:\data.bin ("0123456789"), after a seek to `start`.
struct ReadCase {
  const char* name;
  DWORD access;
  // The offset SetFilePointer moves to before the read.
  DWORD start;
  DWORD bytes;
  // Passes a null buffer instead of the local one.
  bool null_buffer;
  // Passes a null count pointer.
  bool null_count;
  // Passes a non-null OVERLAPPED pointer, which every such case expects to be refused.
  bool overlapped;
  DWORD chosen_failure;  // chosen with um::control::fail_reads, ERROR_SUCCESS for none
  BOOL result;
  DWORD last_error;  // checked when the read fails
  const char* read;  // what was read
};

class ReadFileTest : public FilesTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFileTest, ReadsFromThePositionOrRefuses) {
  const ReadCase& c = GetParam();
  write_host_file(u"C:\\data.bin", "0123456789");
  FileHandle file(CreateFileW(u"C:\\data.bin", c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(SetFilePointer(file.get(), static_cast<LONG>(c.start), nullptr, FILE_BEGIN), c.start);
  // The failure is chosen after the open and under another spelling of the name, so it must reach
  // an already open handle by case-insensitive match.
  if (c.chosen_failure != ERROR_SUCCESS) um::control::fail_reads(u"c:\\DATA.bin", c.chosen_failure);
  // Zeroed and larger than any count asked for, the largest being 20.
  char buffer[32] = {};
  // Preset so that a failed read is seen to reset the count to 0, matching strlen("") for the
  // failure cases.
  DWORD read = 99;
  // Any non-null pointer serves here; the buffer only supplies an address.
  OVERLAPPED* overlapped = c.overlapped ? reinterpret_cast<OVERLAPPED*>(buffer) : nullptr;
  // Cleared so that a failing read has to set its own error.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(file.get(), c.null_buffer ? nullptr : buffer, c.bytes, c.null_count ? nullptr : &read, overlapped),
            c.result);
  if (!c.result) {
    EXPECT_EQ(GetLastError(), c.last_error);
  }
  // The count and bytes are checked only when the call had a buffer, a count and no overlapped
  // pointer.
  if (!c.null_count && !c.overlapped && !c.null_buffer) {
    EXPECT_EQ(read, std::strlen(c.read));
    EXPECT_EQ(std::string(buffer, std::strlen(c.read)), c.read);
  }
  // A failed read leaves the position; a read moves it past what it read.
  const DWORD after = c.result ? c.start + static_cast<DWORD>(std::strlen(c.read)) : c.start;
  EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), after);
  // Ends the chosen read failure with this case so it does not reach the next one.
  um::control::clear_file_failures();
}

// A read asking past the end succeeds with what is left: 20 bytes from 7 give "789", and from 10
// or 12 give nothing. A null buffer is accepted only when zero bytes are asked for. FILE_READ_DATA
// alone is enough to read, GENERIC_WRITE alone is refused with ERROR_ACCESS_DENIED, and a chosen
// ERROR_READ_FAULT fails the read and leaves the position at 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFileTest,
    ::testing::Values(
        ReadCase{"Whole", GENERIC_READ, 0, 10, false, false, false, ERROR_SUCCESS, TRUE, 0, "0123456789"},
        ReadCase{"Part", FILE_READ_DATA, 2, 3, false, false, false, ERROR_SUCCESS, TRUE, 0, "234"},
        ReadCase{"ShortAtTheEnd", GENERIC_READ, 7, 20, false, false, false, ERROR_SUCCESS, TRUE, 0, "789"},
        ReadCase{"AtTheEndReadsNothing", GENERIC_READ, 10, 5, false, false, false, ERROR_SUCCESS, TRUE, 0, ""},
        ReadCase{"PastTheEndReadsNothing", GENERIC_READ, 12, 5, false, false, false, ERROR_SUCCESS, TRUE, 0, ""},
        ReadCase{"NothingAsked", GENERIC_READ, 0, 0, true, false, false, ERROR_SUCCESS, TRUE, 0, ""},
        ReadCase{"WithoutReadAccess", GENERIC_WRITE, 0, 5, false, false, false, ERROR_SUCCESS, FALSE,
                 ERROR_ACCESS_DENIED, ""},
        ReadCase{"NullBuffer", GENERIC_READ, 0, 5, true, false, false, ERROR_SUCCESS, FALSE, ERROR_INVALID_PARAMETER,
                 ""},
        ReadCase{"NullCount", GENERIC_READ, 0, 5, false, true, false, ERROR_SUCCESS, FALSE, ERROR_INVALID_PARAMETER,
                 ""},
        ReadCase{"Overlapped", GENERIC_READ, 0, 5, false, false, true, ERROR_SUCCESS, FALSE, ERROR_INVALID_PARAMETER,
                 ""},
        ReadCase{"ChosenFailure", GENERIC_READ, 4, 5, false, false, false, ERROR_READ_FAULT, FALSE, ERROR_READ_FAULT,
                 ""}),
    [](const ::testing::TestParamInfo<ReadCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(FilesTest, ReadAndSizeRefuseAClosedHandle) {
  write_host_file(u"C:\\data.bin", "abc");
  HANDLE file = CreateFileW(u"C:\\data.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The handle value is kept after closing so the calls below use a handle that no longer names a
  // file.
  ASSERT_TRUE(CloseHandle(file));
  char buffer[4];
  DWORD read = 99;
  EXPECT_FALSE(ReadFile(file, buffer, 3, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A refused read resets the count from 99 to 0.
  EXPECT_EQ(read, 0u);
  LARGE_INTEGER size{};
  size.QuadPart = 7;
  EXPECT_FALSE(GetFileSizeEx(file, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A refused size query leaves the caller's value untouched.
  EXPECT_EQ(size.QuadPart, 7);
}

// GetFileSizeEx on files of several sizes, one beyond 4 GiB (sparse), and its argument check.
struct FileSizeCase {
  const char* name;
  // The size the host file is given before the query.
  LONGLONG size;
  // Passes a null LARGE_INTEGER pointer.
  bool null_size;
  BOOL result;
};

class GetFileSizeTest : public FilesTest, public ::testing::WithParamInterface<FileSizeCase> {};

TEST_P(GetFileSizeTest, GivesTheWholeSize) {
  const FileSizeCase& c = GetParam();
  write_host_file(u"C:\\data.bin", "");
  // resize_file on the empty host file sets its size directly, so no data is written even for the
  // largest case.
  std::filesystem::resize_file(host_path(u"C:\\data.bin"), static_cast<uintmax_t>(c.size));
  // Opened for writing only, so the size is expected to be available without read access.
  FileHandle file(CreateFileW(u"C:\\data.bin", FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  LARGE_INTEGER size{};
  // Preset to -1 so a successful call that wrote nothing would not match the expected size.
  size.QuadPart = -1;
  EXPECT_EQ(GetFileSizeEx(file.get(), c.null_size ? nullptr : &size), c.result);
  if (c.result) {
    EXPECT_EQ(size.QuadPart, c.size);
  } else {
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// 0x100000005 is 2^32 + 5, which fits in QuadPart only with its high half set, so a size truncated
// to 32 bits would read as 5.
INSTANTIATE_TEST_SUITE_P(Cases, GetFileSizeTest,
                         ::testing::Values(FileSizeCase{"Empty", 0, false, TRUE},
                                           FileSizeCase{"Small", 10, false, TRUE},
                                           FileSizeCase{"BeyondFourGiB", 0x100000005LL, false, TRUE},
                                           FileSizeCase{"NullSize", 10, true, FALSE}),
                         [](const ::testing::TestParamInfo<FileSizeCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(FilesTest, CloseHandleTwiceFails) {
  HANDLE file = CreateFileW(u"C:\\data.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  // A handle value closed once no longer names anything.
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A null handle is refused too; its last error is not checked here.
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST_F(FilesTest, ChosenPathFailsToOpenUntilCleared) {
  // The failure is chosen before C:\Logs or the file exists.
  um::control::fail_opens(u"C:\\Logs\\app.log", ERROR_SHARING_VIOLATION);
  std::filesystem::create_directories(host_path(u"C:\\Logs"));
  // Another spelling of the chosen name still fails, and OPEN_ALWAYS creates nothing when it does.
  EXPECT_EQ(CreateFileW(u"c:\\logs\\APP.log", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(std::filesystem::exists(host_path(u"C:\\Logs\\app.log")));
  FileHandle other(CreateFileW(u"C:\\Logs\\other.log", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  EXPECT_TRUE(other.valid()) << "other paths open";
  // Choosing ERROR_SUCCESS clears the path's failure.
  um::control::fail_opens(u"C:\\Logs\\app.log", ERROR_SUCCESS);
  FileHandle file(CreateFileW(u"C:\\Logs\\app.log", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  EXPECT_TRUE(file.valid());
  // A chosen path must be absolute; a relative one throws std::invalid_argument.
  EXPECT_THROW(um::control::fail_opens(u"relative.log", ERROR_ACCESS_DENIED), std::invalid_argument);
}

// A seek or a write on a path chosen to fail, through a handle opened before or after the choice.
struct ChosenIoFailureCase {
  const char* name;
  // um::control::fail_seeks or um::control::fail_writes: it takes a path and an error, and
  // ERROR_SUCCESS clears the choice.
  void (*choose)(std::u16string_view, DWORD);
  bool seek;  // else a write
  // Whether the failure is chosen before CreateFileW or on the open handle afterwards.
  bool chosen_before_open;
};

class ChosenIoFailureTest : public FilesTest, public ::testing::WithParamInterface<ChosenIoFailureCase> {};

TEST_P(ChosenIoFailureTest, FailsWithTheChosenErrorAndChangesNothing) {
  const ChosenIoFailureCase& c = GetParam();
  write_host_file(u"C:\\Logs\\app.log", "old");
  // The choice uses a spelling that differs from the one CreateFileW is given.
  if (c.chosen_before_open) c.choose(u"C:\\Logs\\app.log", ERROR_WRITE_FAULT);
  FileHandle file(CreateFileW(u"c:\\LOGS\\App.log", FILE_WRITE_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid()) << "only seeks and writes fail";
  if (!c.chosen_before_open) c.choose(u"C:\\Logs\\app.log", ERROR_WRITE_FAULT);
  // Opened after the choice, to show the failure touches only the chosen path.
  FileHandle other(CreateFileW(u"C:\\Logs\\other.log", FILE_WRITE_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (c.seek) {
    // The seek to the end fails with the chosen error and leaves the position at 0.
    EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    EXPECT_TRUE(WriteFile(file.get(), "new", 3, &written, nullptr)) << "the position stayed at the start";
    // Three bytes written at 0 over the three of "old" leave "new".
    EXPECT_EQ(content(u"C:\\Logs\\app.log"), "new");
    // other.log was just created empty, so its end is at 0.
    EXPECT_EQ(SetFilePointer(other.get(), 0, nullptr, FILE_END), 0u) << "other paths seek";
  } else {
    // A refused write sets the count to 0 and leaves the file as it was.
    EXPECT_FALSE(WriteFile(file.get(), "new", 3, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(content(u"C:\\Logs\\app.log"), "old");
    // A write failure does not affect seeks: the end of "old" is at 3.
    EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_END), 3u) << "seeks still work";
    EXPECT_TRUE(WriteFile(other.get(), "x", 1, &written, nullptr)) << "other paths write";
  }
  // Cleared, the same handle works again.
  c.choose(u"C:\\Logs\\app.log", ERROR_SUCCESS);
  // Both branches leave the file three bytes long, "new" or "old", so the end is at 3 again.
  EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_END), 3u);
  EXPECT_TRUE(WriteFile(file.get(), "!", 1, &written, nullptr));
  EXPECT_EQ(written, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChosenIoFailureTest,
    ::testing::Values(ChosenIoFailureCase{"SeekChosenBeforeOpen", um::control::fail_seeks, true, true},
                      ChosenIoFailureCase{"SeekOnAnOpenHandle", um::control::fail_seeks, true, false},
                      ChosenIoFailureCase{"WriteChosenBeforeOpen", um::control::fail_writes, false, true},
                      ChosenIoFailureCase{"WriteOnAnOpenHandle", um::control::fail_writes, false, false}),
    [](const ::testing::TestParamInfo<ChosenIoFailureCase>& param_info) { return std::string(param_info.param.name); });

// clear_file_failures forgets opens, seeks and writes alike; the relative-name checks at the end
// show fail_seeks and fail_writes refuse relative paths as fail_opens does.
TEST_F(FilesTest, ClearingFileFailuresForgetsOpensSeeksAndWrites) {
  write_host_file(u"C:\\Logs\\app.log", "");
  um::control::fail_opens(u"C:\\Logs\\app.log", ERROR_SHARING_VIOLATION);
  um::control::fail_seeks(u"C:\\Logs\\app.log", ERROR_ACCESS_DENIED);
  um::control::fail_writes(u"C:\\Logs\\app.log", ERROR_WRITE_FAULT);
  um::control::clear_file_failures();
  FileHandle file(CreateFileW(u"C:\\Logs\\app.log", FILE_WRITE_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_END), 0u);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file.get(), "x", 1, &written, nullptr));
  EXPECT_THROW(um::control::fail_seeks(u"relative.log", ERROR_ACCESS_DENIED), std::invalid_argument);
  EXPECT_THROW(um::control::fail_writes(u"relative.log", ERROR_WRITE_FAULT), std::invalid_argument);
}

struct MoveCase {
  const char* name;
  // Whether the target holds "older" before the move.
  bool target_exists;
  // Flags passed to MoveFileExW.
  DWORD flags;
  // Whether the move is expected to succeed.
  bool moves;
  // Expected GetLastError after the call, success included.
  DWORD last_error;
};

class MoveFileTest : public FilesTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveFileTest, ReplacesOnlyWhenAsked) {
  const MoveCase& c = GetParam();
  // The source always exists and holds "new".
  write_host_file(u"C:\\Logs\\app.log", "new");
  if (c.target_exists) write_host_file(u"C:\\Logs\\app.log.old.log", "older");
  // Cleared so that a success is seen to leave or set ERROR_SUCCESS.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MoveFileExW(u"C:\\Logs\\app.log", u"C:\\Logs\\app.log.old.log", c.flags), c.moves ? TRUE : FALSE);
  EXPECT_EQ(GetLastError(), c.last_error);
  // The source is gone exactly when the move succeeded.
  EXPECT_EQ(std::filesystem::exists(host_path(u"C:\\Logs\\app.log")), !c.moves);
  EXPECT_EQ(content(u"C:\\Logs\\app.log.old.log"), c.moves ? "new" : (c.target_exists ? "older" : ""));
}

// Without MOVEFILE_REPLACE_EXISTING an existing target fails the move with ERROR_ALREADY_EXISTS
// and keeps "older". An extra bit beside MOVEFILE_REPLACE_EXISTING makes the whole call invalid,
// so nothing moves even though replacing alone would succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveFileTest,
    ::testing::Values(MoveCase{"Replacing", true, MOVEFILE_REPLACE_EXISTING, true, ERROR_SUCCESS},
                      MoveCase{"ReplacingNothing", false, MOVEFILE_REPLACE_EXISTING, true, ERROR_SUCCESS},
                      MoveCase{"NotReplacing", true, 0, false, ERROR_ALREADY_EXISTS},
                      MoveCase{"Renaming", false, 0, true, ERROR_SUCCESS},
                      MoveCase{"UnknownFlag", true, MOVEFILE_REPLACE_EXISTING | 0x10, false, ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<MoveCase>& param_info) { return std::string(param_info.param.name); });

// Four refused moves in a row: a missing source, a target in a missing directory, a directory as
// target even with replacing allowed, and a target climbing out of the drive; a.log still holds
// "a" after all of them.
TEST_F(FilesTest, MoveFailures) {
  std::filesystem::create_directories(host_path(u"C:\\Logs"));
  EXPECT_FALSE(MoveFileExW(u"C:\\Logs\\missing.log", u"C:\\Logs\\b.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  write_host_file(u"C:\\Logs\\a.log", "a");
  EXPECT_FALSE(MoveFileExW(u"C:\\Logs\\a.log", u"C:\\Missing\\b.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(u"C:\\Logs\\a.log", u"C:\\Windows\\Temp", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(u"C:\\Logs\\a.log", u"C:\\..\\b.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(content(u"C:\\Logs\\a.log"), "a");
}

TEST_F(FilesTest, CreateDirectoryOneLevelAtATime) {
  // A missing parent is not made, so the deeper directory fails with ERROR_PATH_NOT_FOUND until
  // C:\ProgramData exists.
  EXPECT_TRUE(CreateDirectoryW(u"C:\\ProgramData\\Vendor", nullptr) == FALSE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(CreateDirectoryW(u"C:\\ProgramData", nullptr));
  EXPECT_TRUE(CreateDirectoryW(u"C:\\ProgramData\\Vendor", nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(host_path(u"C:\\ProgramData\\Vendor")));
  // Creating an existing directory fails with ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\ProgramData\\Vendor", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\..\\Outside", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_FALSE(CreateDirectoryW(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct TempPathCase {
  const char* name;
  const char16_t* set;  // null: the default
  // Buffer size passed to GetTempPathW, in UTF-16 units.
  DWORD buffer_units;
  // Expected return: the length written without the terminator, or the size needed with it when
  // the buffer is too small.
  DWORD result;
  const char16_t* written;  // null: nothing written
};

class GetTempPathTest : public FilesTest, public ::testing::WithParamInterface<TempPathCase> {};

TEST_P(GetTempPathTest, EndsWithABackslashAndFollowsTheSizeProtocol) {
  const TempPathCase& c = GetParam();
  if (c.set != nullptr) um::control::set_temp_path(c.set);
  WCHAR buffer[MAX_PATH + 1];
  // Filled with '#' so a call that writes nothing leaves the first unit as it was.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(GetTempPathW(c.buffer_units, buffer), c.result);
  if (c.written == nullptr) {
    EXPECT_EQ(buffer[0], u'#');
  } else {
    EXPECT_EQ(std::u16string(buffer), c.written);
  }
}

// "C:\Windows\Temp\" is 16 units. With 17 it fits with its terminator and the call returns 16;
// with 16 there is no room for the terminator, so nothing is written and the call returns 17, the
// same answer as measuring with 0. "D:\Tmp" is six units and gets a backslash, giving 7, and
// "D:\Tmp\" keeps its single one.
INSTANTIATE_TEST_SUITE_P(Cases, GetTempPathTest,
                         ::testing::Values(TempPathCase{"Default", nullptr, MAX_PATH + 1, 16, u"C:\\Windows\\Temp\\"},
                                           TempPathCase{"ExactRoom", nullptr, 17, 16, u"C:\\Windows\\Temp\\"},
                                           TempPathCase{"NoRoomForTheTerminator", nullptr, 16, 17, nullptr},
                                           TempPathCase{"Measuring", nullptr, 0, 17, nullptr},
                                           TempPathCase{"BackslashAdded", u"D:\\Tmp", MAX_PATH + 1, 7, u"D:\\Tmp\\"},
                                           TempPathCase{"BackslashKept", u"D:\\Tmp\\", MAX_PATH + 1, 7, u"D:\\Tmp\\"}),
                         [](const ::testing::TestParamInfo<TempPathCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(FilesTest, TemporaryDirectoryExistsForTheTest) {
  WCHAR buffer[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, buffer), 0u);
  const std::u16string file = std::u16string(buffer) + u"dump.dmp";
  // The returned temporary path ends with a backslash, so appending a bare file name forms a path
  // inside it.
  FileHandle dump(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  EXPECT_TRUE(dump.valid());
  // An empty temporary path is refused with std::invalid_argument.
  EXPECT_THROW(um::control::set_temp_path(u""), std::invalid_argument);
}

}  // namespace
