/*
 * Drives the kernel's file routines against host files in a sandbox of each test's own: creates,
 * opens, reads, writes, information, flush and delete. Results are checked through the returned
 * statuses and IO_STATUS_BLOCKs and by reading the host files directly. The FileTest fixture lays
 * files out under the sandbox's c directory, wraps each Zw call so a test passes only what it
 * varies, and builds the special write offsets. Parameterized suites cover every create
 * disposition and the name checks. The remaining tests cover write positions, reading to the end,
 * access rights, file information, directories and deletion, host descriptors, open counting and
 * the IRQL rule.
 */
#include "km/file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kernel/zw_test_support.h"
#include "km/control/file.h"
#include "km/irql.h"
#include "km/security.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using km::testing_support::Handle;
using km::testing_support::ObjectName;

// Synchronous I/O gives the handle a current position, which reads and writes without an offset
// need. FILE_NON_DIRECTORY_FILE makes a directory name fail.
constexpr ULONG kSynchronous = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;

// Counts the entries in /proc/self/fd, the Linux view of this process's open descriptors. The
// iterator's own descriptor is in every count, so the difference between two counts still measures
// the host files opened in between.
size_t open_descriptor_count() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The fixture gives every test a sandbox directory of its own; C: is made ready for the files a
// test lays out before the kernel looks.
class FileTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // C: gets its directory up front, so write_host can place files at its root without making
    // directories.
    std::filesystem::create_directories(sandbox_root() / "c");
  }

  // Where C:\<relative> lands in the sandbox (names are lower-case there).
  std::filesystem::path host(const std::string& relative) const { return sandbox_root() / "c" / relative; }

  void write_host(const std::string& relative, const std::string& content) const {
    // Binary mode keeps the bytes exact. An existing file is replaced, and the parent directory
    // must already exist.
    std::ofstream(host(relative), std::ios::binary) << content;
  }

  std::string read_host(const std::string& relative) const {
    // Reads the whole host file; a missing file reads as empty.
    std::ifstream in(host(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static NTSTATUS create(std::u16string_view name, ACCESS_MASK access, ULONG disposition, ULONG options, Handle& handle,
                         IO_STATUS_BLOCK* io = nullptr) {
    ObjectName object_name(name);
    IO_STATUS_BLOCK ignored{};
    // Every create shares read, asks for FILE_ATTRIBUTE_NORMAL and passes no extended attributes.
    // A test that checks the IO_STATUS_BLOCK passes its own; the others get a local one.
    return ZwCreateFile(handle.out(), access, object_name.get(), io != nullptr ? io : &ignored, nullptr,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition, options, nullptr, 0);
  }

  static NTSTATUS write(HANDLE file, std::string_view text, LARGE_INTEGER* offset = nullptr,
                        IO_STATUS_BLOCK* io = nullptr) {
    IO_STATUS_BLOCK ignored{};
    // ZwWriteFile takes a non-const buffer, hence the cast. A null offset writes at the current
    // position, or at the end for an append-only handle.
    return ZwWriteFile(file, nullptr, nullptr, nullptr, io != nullptr ? io : &ignored, const_cast<char*>(text.data()),
                       static_cast<ULONG>(text.size()), offset, nullptr);
  }

  // Up to `length` bytes from the offset (or the position); the status comes back in `status`.
  static std::string read(HANDLE file, ULONG length, NTSTATUS& status, LARGE_INTEGER* offset = nullptr) {
    std::string text(length, '\0');
    IO_STATUS_BLOCK io{};
    status = ZwReadFile(file, nullptr, nullptr, nullptr, &io, text.data(), length, offset, nullptr);
    // Only io.Information bytes were read, so the string is cut to that. A failed read gives an
    // empty string, and the caller learns why from `status`.
    text.resize(NT_SUCCESS(status) ? io.Information : 0);
    return text;
  }

  static LARGE_INTEGER at(LONGLONG offset) {
    LARGE_INTEGER value;
    value.QuadPart = offset;
    return value;
  }

  static LARGE_INTEGER end_of_file() {
    LARGE_INTEGER value;
    // HighPart -1 with LowPart FILE_WRITE_TO_END_OF_FILE is the offset that tells ZwWriteFile to
    // write at the end of the file instead of at a byte position.
    value.HighPart = -1;
    value.LowPart = FILE_WRITE_TO_END_OF_FILE;
    return value;
  }
};

// --- Dispositions ------------------------------------------------------------------------------

struct DispositionCase {
  const char* name;
  ULONG disposition;
  bool present;  // whether the file exists (holding "old") before the call
  NTSTATUS status;
  // The Information that ZwCreateFile reports on success, such as FILE_CREATED or FILE_OPENED.
  ULONG information;
  const char* content_after;  // nullptr: no file afterwards
};

class FileDispositionTest : public FileTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(FileDispositionTest, WhatEachDispositionDoes) {
  const DispositionCase& c = GetParam();
  if (c.present) write_host("f.txt", "old");
  Handle file;
  IO_STATUS_BLOCK io{};
  // Information starts at a value no disposition reports, so the check shows that the call wrote
  // it.
  io.Information = 0xBAD;
  ASSERT_EQ(create(u"\\??\\C:\\f.txt", GENERIC_WRITE | SYNCHRONIZE, c.disposition, kSynchronous, file, &io), c.status);
  if (NT_SUCCESS(c.status)) {
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(io.Information, c.information);
  } else {
    // A failed create leaves the handle null.
    EXPECT_EQ(file.value, nullptr);
  }
  ASSERT_EQ(file.close(), STATUS_SUCCESS);
  // The host file is checked only after the handle is closed.
  if (c.content_after == nullptr) {
    EXPECT_FALSE(std::filesystem::exists(host("f.txt")));
  } else {
    EXPECT_EQ(read_host("f.txt"), c.content_after);
  }
}

// FILE_SUPERSEDE and the overwrite dispositions leave the file empty; FILE_SUPERSEDE reports
// FILE_SUPERSEDED when the file was there. FILE_OPEN and FILE_OVERWRITE need the file, FILE_CREATE
// needs it absent, and the _IF forms create it when missing. An unknown disposition is refused and
// leaves the old content.
INSTANTIATE_TEST_SUITE_P(
    File, FileDispositionTest,
    ::testing::Values(
        DispositionCase{"SupersedePresent", FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
        DispositionCase{"SupersedeMissing", FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        DispositionCase{"OpenPresent", FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old"},
        DispositionCase{"OpenMissing", FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
        DispositionCase{"CreatePresent", FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, "old"},
        DispositionCase{"CreateMissing", FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        DispositionCase{"OpenIfPresent", FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old"},
        DispositionCase{"OpenIfMissing", FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
        DispositionCase{"OverwritePresent", FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        DispositionCase{"OverwriteMissing", FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
        DispositionCase{"OverwriteIfPresent", FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        DispositionCase{"OverwriteIfMissing", FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
        DispositionCase{"Unknown", FILE_MAXIMUM_DISPOSITION + 1, true, STATUS_INVALID_PARAMETER, 0, "old"}),
    [](const ::testing::TestParamInfo<DispositionCase>& param) { return param.param.name; });

// --- Names -------------------------------------------------------------------------------------

struct NameCase {
  const char* name;
  const char16_t* path;
  NTSTATUS status;
};

class FileNameTest : public FileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(FileNameTest, CreateChecksTheName) {
  // A host file named file lets FileAsDirectory use a file as a directory in the path.
  write_host("file", "");
  Handle file;
  EXPECT_EQ(create(GetParam().path, GENERIC_WRITE, FILE_OPEN_IF, kSynchronous, file), GetParam().status);
}

// Only object-manager names are taken: a Win32 path, a relative name and the empty name are syntax
// errors. A climbing .., a drive-relative C: and a character such as | make an invalid name. A
// missing parent, a file used as a parent, or \SystemRoot without a windows directory on C: gives
// a path not found.
INSTANTIATE_TEST_SUITE_P(
    File, FileNameTest,
    ::testing::Values(NameCase{"DosDevicesShort", u"\\??\\C:\\new.txt", STATUS_SUCCESS},
                      NameCase{"DosDevicesLong", u"\\DosDevices\\c:\\new.txt", STATUS_SUCCESS},
                      NameCase{"OtherDrive", u"\\??\\D:\\new.txt", STATUS_SUCCESS},  // a drive's root always exists
                      NameCase{"Win32Path", u"C:\\new.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
                      NameCase{"Relative", u"new.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
                      NameCase{"Empty", u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
                      NameCase{"EscapeAboveTheDrive", u"\\??\\C:\\..\\..\\escape.txt", STATUS_OBJECT_NAME_INVALID},
                      NameCase{"DriveRelative", u"\\??\\C:new.txt", STATUS_OBJECT_NAME_INVALID},
                      NameCase{"ForbiddenCharacter", u"\\??\\C:\\a|b.txt", STATUS_OBJECT_NAME_INVALID},
                      NameCase{"MissingDirectory", u"\\??\\C:\\missing\\new.txt", STATUS_OBJECT_PATH_NOT_FOUND},
                      NameCase{"FileAsDirectory", u"\\??\\C:\\file\\new.txt", STATUS_OBJECT_PATH_NOT_FOUND},
                      NameCase{"SystemRootWithoutWindows", u"\\SystemRoot\\new.txt", STATUS_OBJECT_PATH_NOT_FOUND}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return param.param.name; });

TEST_F(FileTest, EscapesCreateNothingOutsideTheSandbox) {
  Handle file;
  EXPECT_EQ(create(u"\\??\\C:\\..\\..\\..\\km-escape.txt", GENERIC_WRITE, FILE_OPEN_IF, kSynchronous, file),
            STATUS_OBJECT_NAME_INVALID);
  // Three .. from the drive's root would reach the parent of the sandbox root, so that is where an
  // escaped file would land.
  EXPECT_FALSE(std::filesystem::exists(sandbox_root().parent_path() / "km-escape.txt"));
}

TEST_F(FileTest, NamesCompareCaseInsensitively) {
  // \SystemRoot resolves to C:\Windows, which is made here first. The file created as Driver.LOG
  // opens as c:\WINDOWS\driver.log and reads back what the first handle wrote, so drive, directory
  // and file names all match without regard to case.
  std::filesystem::create_directories(host("windows"));
  Handle upper, lower;
  ASSERT_EQ(create(u"\\SystemRoot\\Driver.LOG", GENERIC_WRITE | SYNCHRONIZE, FILE_CREATE, kSynchronous, upper),
            STATUS_SUCCESS);
  ASSERT_EQ(write(upper.value, "seen"), STATUS_SUCCESS);
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(create(u"\\??\\c:\\WINDOWS\\driver.log", GENERIC_READ | SYNCHRONIZE, FILE_OPEN, kSynchronous, lower, &io),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, static_cast<ULONG_PTR>(FILE_OPENED));
  NTSTATUS status;
  EXPECT_EQ(read(lower.value, 16, status), "seen");
}

// --- Writing -------------------------------------------------------------------------------------

TEST_F(FileTest, AnAppendOnlyHandleWritesAtTheEndWhateverTheOffset) {
  write_host("audit.log", "head;");
  Handle log;
  ASSERT_EQ(create(u"\\??\\C:\\audit.log", FILE_APPEND_DATA | SYNCHRONIZE, FILE_OPEN_IF, kSynchronous, log),
            STATUS_SUCCESS);
  IO_STATUS_BLOCK io{};
  // An append-only handle writes at the end. Both writes follow head;, the second even with an
  // explicit offset of 0, and io.Information counts the 4 bytes written.
  ASSERT_EQ(write(log.value, "one;", nullptr, &io), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 4u);
  LARGE_INTEGER start = at(0);
  ASSERT_EQ(write(log.value, "two;", &start), STATUS_SUCCESS);
  EXPECT_EQ(read_host("audit.log"), "head;one;two;");
}

TEST_F(FileTest, AppendsThroughTwoHandlesInterleave) {
  Handle first, second;
  ASSERT_EQ(create(u"\\??\\C:\\shared.log", FILE_APPEND_DATA | SYNCHRONIZE, FILE_OPEN_IF, kSynchronous, first),
            STATUS_SUCCESS);
  ASSERT_EQ(create(u"\\??\\C:\\shared.log", FILE_APPEND_DATA | SYNCHRONIZE, FILE_OPEN_IF, kSynchronous, second),
            STATUS_SUCCESS);
  // Each append-only handle writes at the file's end as it is at that moment, not at a position of
  // its own, so the three writes land in the order they were made.
  ASSERT_EQ(write(first.value, "a1;"), STATUS_SUCCESS);
  ASSERT_EQ(write(second.value, "b1;"), STATUS_SUCCESS);
  ASSERT_EQ(write(first.value, "a2;"), STATUS_SUCCESS);
  EXPECT_EQ(read_host("shared.log"), "a1;b1;a2;");
}

TEST_F(FileTest, AWriteHandleWritesAtTheOffsetThePositionOrTheEnd) {
  write_host("data.bin", "abc");
  Handle file;
  ASSERT_EQ(create(u"\\??\\C:\\data.bin", GENERIC_WRITE | SYNCHRONIZE, FILE_OPEN, kSynchronous, file), STATUS_SUCCESS);
  // Worked through from abc: X at position 0 gives Xbc and moves the position to 1. Y at the
  // end-of-file offset gives XbcY and moves the position to 4. Z at the position gives XbcYZ, and
  // - at offset 1 gives X-cYZ.
  ASSERT_EQ(write(file.value, "X"), STATUS_SUCCESS) << "the position starts at 0";
  EXPECT_EQ(read_host("data.bin"), "Xbc");
  LARGE_INTEGER end = end_of_file();
  ASSERT_EQ(write(file.value, "Y", &end), STATUS_SUCCESS);
  ASSERT_EQ(write(file.value, "Z"), STATUS_SUCCESS) << "the position follows the last write";
  EXPECT_EQ(read_host("data.bin"), "XbcYZ");
  LARGE_INTEGER second = at(1);
  ASSERT_EQ(write(file.value, "-", &second), STATUS_SUCCESS);
  EXPECT_EQ(read_host("data.bin"), "X-cYZ");
}

TEST_F(FileTest, WithoutASynchronousOptionTheOffsetIsNeeded) {
  Handle file;
  ASSERT_EQ(create(u"\\??\\C:\\async.bin", GENERIC_WRITE | GENERIC_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file),
            STATUS_SUCCESS);
  // Without FILE_SYNCHRONOUS_IO_NONALERT the handle keeps no position. A read or write without an
  // offset is therefore STATUS_INVALID_PARAMETER, while the same call with an explicit offset
  // works.
  EXPECT_EQ(write(file.value, "x"), STATUS_INVALID_PARAMETER);
  LARGE_INTEGER start = at(0);
  EXPECT_EQ(write(file.value, "x", &start), STATUS_SUCCESS);
  NTSTATUS status;
  read(file.value, 1, status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(read(file.value, 1, status, &start), "x");
}

// --- Reading -------------------------------------------------------------------------------------

TEST_F(FileTest, ReadsMoveThroughTheFileToItsEnd) {
  write_host("in.txt", "hello");
  Handle file;
  ASSERT_EQ(create(u"\\??\\C:\\in.txt", GENERIC_READ | SYNCHRONIZE, FILE_OPEN, kSynchronous, file), STATUS_SUCCESS);
  NTSTATUS status;
  // Worked through on hello: reading 3 gives hel and leaves the position at 3. Asking for 10 gives
  // the 2 bytes left with STATUS_SUCCESS. A read at the end gives STATUS_END_OF_FILE with 0 bytes.
  // An explicit offset of 1 reads ello whatever the position, and an offset past the end is
  // STATUS_END_OF_FILE.
  EXPECT_EQ(read(file.value, 3, status), "hel");
  EXPECT_EQ(read(file.value, 10, status), "lo") << "a read that reaches the end returns what there is";
  EXPECT_EQ(status, STATUS_SUCCESS);
  IO_STATUS_BLOCK io{};
  char byte;
  // ZwReadFile is called directly to check the IO_STATUS_BLOCK, which the read helper does not
  // return.
  EXPECT_EQ(ZwReadFile(file.value, nullptr, nullptr, nullptr, &io, &byte, 1, nullptr, nullptr), STATUS_END_OF_FILE);
  EXPECT_EQ(io.Status, STATUS_END_OF_FILE);
  EXPECT_EQ(io.Information, 0u);
  LARGE_INTEGER second = at(1);
  EXPECT_EQ(read(file.value, 10, status, &second), "ello");
  LARGE_INTEGER past = at(100);
  read(file.value, 1, status, &past);
  EXPECT_EQ(status, STATUS_END_OF_FILE);
}

// --- Access --------------------------------------------------------------------------------------

TEST_F(FileTest, HandlesAllowWhatTheyWereOpenedFor) {
  write_host("f.txt", "content");
  Handle reader, writer;
  ASSERT_EQ(create(u"\\??\\C:\\f.txt", FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN, kSynchronous, reader), STATUS_SUCCESS);
  ASSERT_EQ(create(u"\\??\\C:\\f.txt", FILE_WRITE_DATA | SYNCHRONIZE, FILE_OPEN, kSynchronous, writer), STATUS_SUCCESS);
  // Rights are checked on each call against the access granted at open. FILE_READ_DATA allows
  // neither write nor flush, FILE_WRITE_DATA allows flushing but not reading, and the refused
  // write leaves the content unchanged.
  EXPECT_EQ(write(reader.value, "x"), STATUS_ACCESS_DENIED);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(ZwFlushBuffersFile(reader.value, &io), STATUS_ACCESS_DENIED);
  NTSTATUS status;
  read(writer.value, 1, status);
  EXPECT_EQ(status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwFlushBuffersFile(writer.value, &io), STATUS_SUCCESS);
  EXPECT_EQ(read_host("f.txt"), "content");
}

// --- Information -------------------------------------------------------------------------------

TEST_F(FileTest, StandardAndPositionInformation) {
  Handle file;
  ASSERT_EQ(create(u"\\??\\C:\\info.bin", GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, FILE_CREATE, kSynchronous, file),
            STATUS_SUCCESS);
  ASSERT_EQ(write(file.value, std::string(5000, 'x')), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION standard{};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(ZwQueryInformationFile(file.value, &io, &standard, sizeof standard, FileStandardInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, sizeof standard);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 5000);
  // EndOfFile is the 5000 bytes written, while AllocationSize is rounded up to whole clusters.
  EXPECT_EQ(standard.AllocationSize.QuadPart, 8192) << "whole clusters";
  EXPECT_EQ(standard.NumberOfLinks, 1u);
  EXPECT_FALSE(standard.Directory);
  // A buffer one byte short is STATUS_INFO_LENGTH_MISMATCH, and a class this call does not answer
  // is STATUS_INVALID_INFO_CLASS.
  EXPECT_EQ(ZwQueryInformationFile(file.value, &io, &standard, sizeof standard - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(ZwQueryInformationFile(file.value, &io, &standard, sizeof standard, FileBasicInformation),
            STATUS_INVALID_INFO_CLASS);

  FILE_POSITION_INFORMATION position{};
  ASSERT_EQ(ZwQueryInformationFile(file.value, &io, &position, sizeof position, FilePositionInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(position.CurrentByteOffset.QuadPart, 5000);
  // Moving the position to 4998 leaves 2 of the 5000 bytes, so a 10-byte read returns xx.
  position.CurrentByteOffset.QuadPart = 4998;
  ASSERT_EQ(ZwSetInformationFile(file.value, &io, &position, sizeof position, FilePositionInformation), STATUS_SUCCESS);
  NTSTATUS status;
  EXPECT_EQ(read(file.value, 10, status), "xx");

  FILE_END_OF_FILE_INFORMATION end{};
  // Setting EndOfFile to 3 truncates the host file to its first 3 bytes.
  end.EndOfFile.QuadPart = 3;
  ASSERT_EQ(ZwSetInformationFile(file.value, &io, &end, sizeof end, FileEndOfFileInformation), STATUS_SUCCESS);
  EXPECT_EQ(read_host("info.bin"), "xxx");
}

// --- Directories and deletion --------------------------------------------------------------------

TEST_F(FileTest, DirectoriesAreCreatedAndKeptApartFromFiles) {
  Handle directory, again, as_file, file, as_directory;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(create(u"\\??\\C:\\Logs", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_CREATE,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, directory, &io),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, static_cast<ULONG_PTR>(FILE_CREATED));
  // The directory lands on the host as logs, in lower case. Opening it again as a directory works,
  // but opening it as a non-directory file is STATUS_FILE_IS_A_DIRECTORY. FILE_OVERWRITE_IF with
  // FILE_DIRECTORY_FILE is refused as a bad parameter.
  EXPECT_TRUE(std::filesystem::is_directory(host("logs")));
  EXPECT_EQ(create(u"\\??\\C:\\Logs", FILE_LIST_DIRECTORY, FILE_OPEN_IF, FILE_DIRECTORY_FILE, again), STATUS_SUCCESS);
  EXPECT_EQ(create(u"\\??\\C:\\Logs", GENERIC_WRITE, FILE_OPEN, kSynchronous, as_file), STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(create(u"\\??\\C:\\Logs", GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE, as_file),
            STATUS_INVALID_PARAMETER);
  // This handle holds only FILE_LIST_DIRECTORY, so its write is refused on access before the kind
  // of handle matters.
  EXPECT_EQ(write(directory.value, "x"), STATUS_ACCESS_DENIED) << "listing is not writing";

  ASSERT_EQ(create(u"\\??\\C:\\Logs\\a.log", GENERIC_WRITE, FILE_CREATE, kSynchronous, file), STATUS_SUCCESS);
  // A file opened as a directory is STATUS_NOT_A_DIRECTORY.
  EXPECT_EQ(create(u"\\??\\C:\\Logs\\a.log", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, as_directory),
            STATUS_NOT_A_DIRECTORY);
}

TEST_F(FileTest, ADirectoryHandleDoesNoFileIo) {
  Handle directory;
  // GENERIC_ALL grants read and write, so the access check passes. The refusal then comes from the
  // handle being a directory, STATUS_INVALID_DEVICE_REQUEST, unlike the access refusal of the
  // list-only handle in the test above.
  ASSERT_EQ(
      create(u"\\??\\C:\\Dir", GENERIC_ALL, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, directory),
      STATUS_SUCCESS);
  EXPECT_EQ(write(directory.value, "x"), STATUS_INVALID_DEVICE_REQUEST);
  NTSTATUS status;
  read(directory.value, 1, status);
  EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(FileTest, DeleteFileAndDeleteOnClose) {
  write_host("old.log", "x");
  ObjectName old_log(u"\\??\\C:\\old.log");
  // ZwDeleteFile removes the host file. A second delete finds no name, and a missing directory in
  // the path gives a path not found.
  EXPECT_EQ(ZwDeleteFile(old_log.get()), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(host("old.log")));
  EXPECT_EQ(ZwDeleteFile(old_log.get()), STATUS_OBJECT_NAME_NOT_FOUND);
  ObjectName nowhere(u"\\??\\C:\\missing\\old.log");
  EXPECT_EQ(ZwDeleteFile(nowhere.get()), STATUS_OBJECT_PATH_NOT_FOUND);

  Handle scratch;
  // FILE_DELETE_ON_CLOSE keeps the file while the handle is open and removes it when the handle
  // closes.
  ASSERT_EQ(create(u"\\??\\C:\\scratch.tmp", GENERIC_WRITE | DELETE, FILE_CREATE, kSynchronous | FILE_DELETE_ON_CLOSE,
                   scratch),
            STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(host("scratch.tmp")));
  ASSERT_EQ(scratch.close(), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(host("scratch.tmp")));
}

TEST_F(FileTest, ClosingTheHandleClosesTheHostFile) {
  const size_t before = open_descriptor_count();
  Handle file;
  // Each open handle holds one host descriptor, released when the handle closes.
  ASSERT_EQ(create(u"\\??\\C:\\f.txt", GENERIC_WRITE, FILE_CREATE, kSynchronous, file), STATUS_SUCCESS);
  EXPECT_EQ(open_descriptor_count(), before + 1);
  ASSERT_EQ(file.close(), STATUS_SUCCESS);
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(FileTest, EveryOpenOfAFileNameIsCounted) {
  // The count starts at 0 with each kernel start and counts every open of a name, whether it
  // succeeds or not. A create, a missing file, a refused name and a ZwOpenFile make 4.
  EXPECT_EQ(km::control::file_open_count(), 0u) << "a kernel start resets the count";
  Handle created;
  ASSERT_EQ(create(u"\\??\\C:\\f.txt", GENERIC_WRITE, FILE_CREATE, kSynchronous, created), STATUS_SUCCESS);
  Handle missing;
  EXPECT_EQ(create(u"\\??\\C:\\missing.txt", GENERIC_READ, FILE_OPEN, kSynchronous, missing),
            STATUS_OBJECT_NAME_NOT_FOUND);
  Handle refused;
  EXPECT_EQ(create(u"\\??\\C:\\a<b", GENERIC_READ, FILE_OPEN_IF, kSynchronous, refused), STATUS_OBJECT_NAME_INVALID);
  Handle opened;
  ObjectName name(u"\\??\\C:\\f.txt");
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(ZwOpenFile(opened.out(), GENERIC_READ, name.get(), &io, FILE_SHARE_READ, kSynchronous), STATUS_SUCCESS);
  EXPECT_EQ(km::control::file_open_count(), 4u) << "failed opens count too";
}

// --- IRQL ------------------------------------------------------------------------------------------

using FileDeathTest = FileTest;

TEST_F(FileDeathTest, FileCallsAbovePassiveLevelStop) {
  // The threadsafe style runs each death test in a fresh run of the test binary, so raising the
  // IRQL and stopping affect only that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Handle file;
  ASSERT_EQ(create(u"\\??\\C:\\f.txt", GENERIC_WRITE, FILE_CREATE, kSynchronous, file), STATUS_SUCCESS);
  // Raises to DISPATCH_LEVEL and never lowers it, because the wrapped call must stop the process
  // with a message that names the routine.
  const auto at_dispatch = [](auto call) {
    KIRQL old_irql;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    call();
  };
  EXPECT_DEATH(at_dispatch([] {
                 Handle other;
                 create(u"\\??\\C:\\g.txt", GENERIC_WRITE, FILE_CREATE, kSynchronous, other);
               }),
               "ZwCreateFile above PASSIVE_LEVEL");
  EXPECT_DEATH(at_dispatch([&file] { write(file.value, "x"); }), "ZwWriteFile above PASSIVE_LEVEL");
}

}  // namespace
