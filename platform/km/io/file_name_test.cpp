// The names of files: opening one file by its DOS, DOS-device and native names (volumes and
// shares), the file object's FileName and FsContext, ObQueryNameString's size protocol,
// IoQueryFileDosDeviceName, and the image names of processes (ZwQueryInformationProcess classes
// 27 and 43, PsReferenceProcessFilePointer) with their failure switches.

#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/zw_test_support.h"
#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/file.h"
#include "km/pool.h"
#include "km/process.h"
#include "km/rtl.h"
#include "km/status.h"
#include "km/system.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace file_name_testing {
namespace {

using km::testing_support::Handle;
using km::testing_support::ObjectName;
using testing_support::TestProcess;

using QueryDosNameRoutine = NTSTATUS (*)(PFILE_OBJECT, POBJECT_NAME_INFORMATION*);
using ReferenceFileRoutine = NTSTATUS (*)(PEPROCESS, PVOID*);

// Looks a routine up by name through MmGetSystemRoutineAddress and casts the address to the
// Routine signature. The tests call the result at once, so the name must be one the kernel
// registered, such as IoQueryFileDosDeviceName or PsReferenceProcessFilePointer.
template <typename Routine>
Routine by_name(const char16_t* name) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  return reinterpret_cast<Routine>(MmGetSystemRoutineAddress(&text));
}

// Length counts bytes, so it is halved into WCHARs: a Length of 10 gives 5 characters. A null
// Buffer gives the empty string, so a test can compare a name that was never filled in with u""
// without reading through a null pointer.
std::u16string text_of(const UNICODE_STRING& string) {
  return string.Buffer == nullptr ? u"" : std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

class FileNameTest : public testing_support::KernelTest {
 protected:
  // Opens a file for reading; the file object comes back referenced.
  static NTSTATUS open(std::u16string_view name, Handle& handle, PFILE_OBJECT* file = nullptr) {
    // When the open succeeds and `file` is given, a reference on the file object is also taken
    // through the handle, and the caller must ObDereferenceObject it. FILE_NON_DIRECTORY_FILE
    // makes a directory name fail instead of opening.
    ObjectName object_name(name);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ZwOpenFile(handle.out(), FILE_GENERIC_READ, object_name.get(), &io, FILE_SHARE_READ,
                                       FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
    // The reference is taken only when the open succeeded and the caller asked for the object; on
    // failure *file keeps whatever the caller put there.
    if (NT_SUCCESS(status) && file != nullptr) {
      EXPECT_EQ(ObReferenceObjectByHandle(handle.value, 0, *IoFileObjectType, KernelMode,
                                          reinterpret_cast<PVOID*>(file), nullptr),
                STATUS_SUCCESS);
    }
    return status;
  }

  // Lays the file out on the host before the kernel looks, creating its directories first. The
  // path is the lower-case form the sandbox uses, such as c/program files/app/app.exe for
  // C:\Program Files\App\app.exe, and the file gets two bytes of content.
  void make_host_file(const std::filesystem::path& relative) const {
    std::filesystem::create_directories((sandbox_root() / relative).parent_path());
    std::ofstream(sandbox_root() / relative) << "MZ";
  }

  static std::u16string native_name(PVOID object) {
    // 128 ULONGLONGs make a 1024-byte buffer that is also aligned for the OBJECT_NAME_INFORMATION
    // header. The name's Buffer points into this vector, so the text is copied out before the
    // vector goes away.
    std::vector<ULONGLONG> buffer(128);
    ULONG length = 0;
    EXPECT_EQ(ObQueryNameString(object, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data()),
                                static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)), &length),
              STATUS_SUCCESS);
    return text_of(reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data())->Name);
  }

  static std::u16string dos_name(PFILE_OBJECT file) {
    POBJECT_NAME_INFORMATION information = nullptr;
    // IoQueryFileDosDeviceName allocates the OBJECT_NAME_INFORMATION itself. On success the text
    // is copied out and the block is released with ExFreePool; on failure an empty name comes back
    // and there is nothing to free.
    const NTSTATUS status = by_name<QueryDosNameRoutine>(u"IoQueryFileDosDeviceName")(file, &information);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return u"";
    std::u16string name = text_of(information->Name);
    ExFreePool(information);
    return name;
  }
};

// --- One file, many names ---------------------------------------------------------------------

struct NameCase {
  const char* name;
  // The name handed to ZwOpenFile.
  std::u16string opened_as;
  std::filesystem::path host;  // below the sandbox root
  // The name ObQueryNameString reports, in its canonical case whatever case the file was opened
  // with.
  std::u16string native;
  std::u16string file_name;  // FILE_OBJECT::FileName
  // The name IoQueryFileDosDeviceName reports.
  std::u16string dos;
};

class FileNameFormsTest : public FileNameTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(FileNameFormsTest, OpensTheFileAndKnowsItsNames) {
  // The host file exists before the open, so a failing open points at the name rather than at a
  // missing file.
  make_host_file(GetParam().host);
  Handle handle;
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(open(GetParam().opened_as, handle, &file), STATUS_SUCCESS);
  // 5 is the type code of a file object (IO_TYPE_FILE). A host file has an FsContext for its
  // identity but no DeviceObject, and FileName holds the path after the device part of the native
  // name.
  EXPECT_EQ(file->Type, 5);
  EXPECT_EQ(text_of(file->FileName), GetParam().file_name);
  EXPECT_NE(file->FsContext, nullptr);
  EXPECT_EQ(file->DeviceObject, nullptr);
  EXPECT_EQ(native_name(file), GetParam().native);
  EXPECT_EQ(dos_name(file), GetParam().dos);
  ObDereferenceObject(file);
}

// Volume numbers follow the drive letters from C: up. HarddiskVolume1 is C: and 2 is D:, so Z:,
// the 24th letter counting from C, is HarddiskVolume24. Shares go under \Device\Mup with the DOS
// form \\srv\share, and \SystemRoot is C:\Windows. The native name comes back in canonical case
// even when opened as \device\harddiskvolume2, while FileName keeps the case the path was opened
// with.
INSTANTIATE_TEST_SUITE_P(
    File, FileNameFormsTest,
    ::testing::Values(NameCase{"DosDevicePrefix", u"\\??\\C:\\Program Files\\App\\app.exe",
                               "c/program files/app/app.exe", u"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe",
                               u"\\Program Files\\App\\app.exe", u"C:\\Program Files\\App\\app.exe"},
                      NameCase{"DosDevices", u"\\DosDevices\\c:\\x.exe", "c/x.exe", u"\\Device\\HarddiskVolume1\\x.exe",
                               u"\\x.exe", u"C:\\x.exe"},
                      NameCase{"VolumeNativeName", u"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe",
                               "c/program files/app/app.exe", u"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe",
                               u"\\Program Files\\App\\app.exe", u"C:\\Program Files\\App\\app.exe"},
                      NameCase{"SecondVolume", u"\\device\\harddiskvolume2\\Data\\d.bin", "d/data/d.bin",
                               u"\\Device\\HarddiskVolume2\\Data\\d.bin", u"\\Data\\d.bin", u"D:\\Data\\d.bin"},
                      NameCase{"LastVolume", u"\\??\\Z:\\z.txt", "z/z.txt", u"\\Device\\HarddiskVolume24\\z.txt",
                               u"\\z.txt", u"Z:\\z.txt"},
                      NameCase{"SystemRoot", u"\\SystemRoot\\System32\\ntdll.dll", "c/windows/system32/ntdll.dll",
                               u"\\Device\\HarddiskVolume1\\Windows\\System32\\ntdll.dll",
                               u"\\Windows\\System32\\ntdll.dll", u"C:\\Windows\\System32\\ntdll.dll"},
                      NameCase{"UncPrefix", u"\\??\\UNC\\srv\\share\\x.exe", "unc/srv/share/x.exe",
                               u"\\Device\\Mup\\srv\\share\\x.exe", u"\\srv\\share\\x.exe", u"\\\\srv\\share\\x.exe"},
                      NameCase{"UncDosDevices", u"\\DosDevices\\UNC\\Srv\\Share\\Dir\\x.exe", "unc/srv/share/dir/x.exe",
                               u"\\Device\\Mup\\Srv\\Share\\Dir\\x.exe", u"\\Srv\\Share\\Dir\\x.exe",
                               u"\\\\Srv\\Share\\Dir\\x.exe"},
                      NameCase{"ShareNativeName", u"\\Device\\Mup\\srv\\share\\x.exe", "unc/srv/share/x.exe",
                               u"\\Device\\Mup\\srv\\share\\x.exe", u"\\srv\\share\\x.exe", u"\\\\srv\\share\\x.exe"}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return param.param.name; });

struct RefusedNameCase {
  const char* name;
  std::u16string opened_as;
  NTSTATUS status;
};

class RefusedFileNameTest : public FileNameTest, public ::testing::WithParamInterface<RefusedNameCase> {};

TEST_P(RefusedFileNameTest, IsRefused) {
  // C:\x.exe exists on the host, so each refusal below comes from the name itself; only
  // MissingFile names a file that is absent.
  make_host_file("c/x.exe");
  Handle handle;
  EXPECT_EQ(open(GetParam().opened_as, handle), GetParam().status);
}

// Volumes run from 1 to 24, so 0 and 25 find no path. A volume with nothing after it, or a share
// path with only a server, names nothing that can be opened. A .. that climbs above the volume or
// the share is refused as an invalid name rather than resolved.
INSTANTIATE_TEST_SUITE_P(
    File, RefusedFileNameTest,
    ::testing::Values(
        RefusedNameCase{"VolumeZero", u"\\Device\\HarddiskVolume0\\x.exe", STATUS_OBJECT_PATH_NOT_FOUND},
        RefusedNameCase{"VolumeTooHigh", u"\\Device\\HarddiskVolume25\\x.exe", STATUS_OBJECT_PATH_NOT_FOUND},
        RefusedNameCase{"VolumeWithoutPath", u"\\Device\\HarddiskVolume1", STATUS_OBJECT_NAME_NOT_FOUND},
        RefusedNameCase{"ShareWithoutShareName", u"\\Device\\Mup\\srv", STATUS_OBJECT_PATH_NOT_FOUND},
        RefusedNameCase{"ClimbOutOfTheShare", u"\\??\\UNC\\srv\\share\\..\\..\\c\\x.exe", STATUS_OBJECT_NAME_INVALID},
        RefusedNameCase{"ClimbOutOfTheVolume", u"\\Device\\HarddiskVolume1\\..\\x.exe", STATUS_OBJECT_NAME_INVALID},
        RefusedNameCase{"MissingFile", u"\\Device\\HarddiskVolume1\\missing.exe", STATUS_OBJECT_NAME_NOT_FOUND}),
    [](const ::testing::TestParamInfo<RefusedNameCase>& param) { return param.param.name; });

TEST_F(FileNameTest, EveryOpenOfOneFileSharesItsFsContext) {
  // This makes three opens: two of one file under different forms and cases, and one of another
  // file. Each open is a file object of its own, but FsContext is the per-file identity, so it
  // matches only between the first two.
  make_host_file("c/program files/app/app.exe");
  make_host_file("c/other.exe");
  Handle first;
  Handle second;
  Handle other;
  PFILE_OBJECT first_file = nullptr;
  PFILE_OBJECT second_file = nullptr;
  PFILE_OBJECT other_file = nullptr;
  ASSERT_EQ(open(u"\\??\\C:\\Program Files\\App\\app.exe", first, &first_file), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\Device\\HarddiskVolume1\\PROGRAM FILES\\app\\APP.EXE", second, &second_file), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\??\\C:\\other.exe", other, &other_file), STATUS_SUCCESS);
  EXPECT_NE(first_file, second_file) << "two file objects";
  EXPECT_EQ(first_file->FsContext, second_file->FsContext) << "one file";
  EXPECT_NE(first_file->FsContext, other_file->FsContext);
  EXPECT_EQ(text_of(second_file->FileName), u"\\PROGRAM FILES\\app\\APP.EXE") << "the name as opened";
  for (PFILE_OBJECT file : {first_file, second_file, other_file}) ObDereferenceObject(file);
}

// --- ObQueryNameString's size protocol -----------------------------------------------------------

TEST_F(FileNameTest, NameQueryReportsTheSizeItNeeds) {
  make_host_file("c/dir/f.exe");
  Handle handle;
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(open(u"\\??\\C:\\dir\\f.exe", handle, &file), STATUS_SUCCESS);
  const std::u16string expected = u"\\Device\\HarddiskVolume1\\dir\\f.exe";
  // needed is the header plus the name with its terminating null. The name has 33 characters, so
  // (33 + 1) * 2 = 68 bytes follow the header.
  const ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + (expected.size() + 1) * sizeof(WCHAR));
  struct SizeCase {
    ULONG length;
    NTSTATUS status;
  };
  // A length below the header gets STATUS_INFO_LENGTH_MISMATCH. From the header up to needed - 1
  // the call gets STATUS_BUFFER_OVERFLOW, and needed or more succeeds. Every call reports needed
  // in length.
  for (const SizeCase& c :
       {SizeCase{0, STATUS_INFO_LENGTH_MISMATCH},
        SizeCase{sizeof(OBJECT_NAME_INFORMATION) - 1, STATUS_INFO_LENGTH_MISMATCH},
        SizeCase{sizeof(OBJECT_NAME_INFORMATION), STATUS_BUFFER_OVERFLOW}, SizeCase{needed - 1, STATUS_BUFFER_OVERFLOW},
        SizeCase{needed, STATUS_SUCCESS}, SizeCase{needed + 100, STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.length);
    // The buffer is one byte longer than the length handed over and filled with 0xEE. buffer[0]
    // exists even for a zero length, and it shows whether a failing call wrote anything.
    std::vector<UCHAR> buffer(c.length + 1, 0xEE);
    ULONG length = 0;
    EXPECT_EQ(ObQueryNameString(file, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data()), c.length, &length),
              c.status);
    EXPECT_EQ(length, needed);
    if (c.status == STATUS_SUCCESS) {
      OBJECT_NAME_INFORMATION information;
      // The header is copied out because a byte vector gives no alignment guarantee for it.
      // Name.Buffer still points into the vector.
      std::memcpy(&information, buffer.data(), sizeof information);
      EXPECT_EQ(text_of(information.Name), expected);
      // MaximumLength covers the terminating null, which the next check finds right after the
      // text.
      EXPECT_EQ(information.Name.MaximumLength, information.Name.Length + sizeof(WCHAR));
      EXPECT_EQ(information.Name.Buffer[expected.size()], u'\0');
    } else {
      EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
    }
  }
  ObDereferenceObject(file);
}

TEST_F(FileNameTest, AnObjectWithoutANameAnswersAnEmptyOne) {
  // A process object has no name. Length starts at 1, so the check below shows the call reset it.
  // The answer is a header-only result whose reported size is exactly the header.
  TestProcess process(km::control::ProcessSpec{});
  OBJECT_NAME_INFORMATION information{{1, 1, nullptr}};
  ULONG length = 0;
  EXPECT_EQ(ObQueryNameString(process.get(), &information, sizeof information, &length), STATUS_SUCCESS)
      << "the header-only call succeeds";
  EXPECT_EQ(length, sizeof information);
  EXPECT_EQ(information.Name.Length, 0);
  EXPECT_EQ(information.Name.Buffer, nullptr);
}

TEST_F(FileNameTest, NameRoutinesFailWithTheStatusSet) {
  make_host_file("c/f.exe");
  Handle handle;
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(open(u"\\??\\C:\\f.exe", handle, &file), STATUS_SUCCESS);
  // fail_routine makes the named routine return the given status until clear_routine_failures.
  // Both switches are set before any call, and each check below sees only its own.
  ASSERT_TRUE(km::control::fail_routine("ObQueryNameString", STATUS_ACCESS_DENIED));
  ASSERT_TRUE(km::control::fail_routine("IoQueryFileDosDeviceName", STATUS_INSUFFICIENT_RESOURCES));
  std::vector<ULONGLONG> buffer(64);
  ULONG length = 0;
  // 512 bytes is the whole 64-ULONGLONG buffer, more than the name needs, so the status can only
  // come from the switch.
  EXPECT_EQ(ObQueryNameString(file, reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data()), 512, &length),
            STATUS_ACCESS_DENIED);
  POBJECT_NAME_INFORMATION information = nullptr;
  EXPECT_EQ(by_name<QueryDosNameRoutine>(u"IoQueryFileDosDeviceName")(file, &information),
            STATUS_INSUFFICIENT_RESOURCES);
  // The failing routine leaves the output pointer null, so there is nothing to free.
  EXPECT_EQ(information, nullptr);
  // Once the switches are cleared, the same file object answers normally again.
  km::control::clear_routine_failures();
  EXPECT_EQ(dos_name(file), u"C:\\f.exe");
  ObDereferenceObject(file);
}

TEST_F(FileNameTest, AFileWithoutADosNameHasNone) {
  // The sandbox has an a directory, so drive A: opens. A: has no volume, though, so the file has
  // neither a DOS name nor a native one, and ObQueryNameString still succeeds with an empty name.
  std::filesystem::create_directories(sandbox_root() / "a");
  std::ofstream(sandbox_root() / "a" / "f.exe") << "MZ";
  Handle handle;
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(open(u"\\??\\A:\\f.exe", handle, &file), STATUS_SUCCESS) << "drive A: opens, without a volume";
  POBJECT_NAME_INFORMATION information = nullptr;
  EXPECT_EQ(by_name<QueryDosNameRoutine>(u"IoQueryFileDosDeviceName")(file, &information),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(native_name(file), u"");
  ObDereferenceObject(file);
}

// --- The image names of processes ----------------------------------------------------------------

class ProcessImageNameTest : public FileNameTest {
 protected:
  static NTSTATUS query(PEPROCESS process, PROCESSINFOCLASS information_class, std::vector<UCHAR>& buffer,
                        ULONG& length) {
    // Opens a kernel handle to the process with PROCESS_QUERY_LIMITED_INFORMATION. It asks
    // ZwQueryInformationProcess for the class into the whole of `buffer`, then closes the handle
    // before returning the status. `length` receives what the call reports.
    HANDLE handle = nullptr;
    EXPECT_EQ(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, PROCESS_QUERY_LIMITED_INFORMATION,
                                    *PsProcessType, KernelMode, &handle),
              STATUS_SUCCESS);
    const NTSTATUS status =
        ZwQueryInformationProcess(handle, information_class, buffer.data(), static_cast<ULONG>(buffer.size()), &length);
    ZwClose(handle);
    return status;
  }
};

struct ImageNameCase {
  const char* name;
  // The image path given to the process, in DOS form.
  std::u16string image_file;
  std::u16string native;
  std::u16string dos;
};

class ProcessImageNamesTest : public ProcessImageNameTest, public ::testing::WithParamInterface<ImageNameCase> {};

TEST_P(ProcessImageNamesTest, AnswerByTheLengthProtocol) {
  km::control::ProcessSpec spec;
  spec.image_file = GetParam().image_file;
  TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  for (const auto& [information_class, expected] :
       {std::pair{ProcessImageFileName, GetParam().native}, std::pair{ProcessImageFileNameWin32, GetParam().dos}}) {
    SCOPED_TRACE(information_class);
    // The answer is a UNICODE_STRING followed by the text and its null. For the share's DOS name
    // (17 characters), that is the header plus (17 + 1) * 2 = 36 bytes.
    const ULONG needed = static_cast<ULONG>(sizeof(UNICODE_STRING) + (expected.size() + 1) * sizeof(WCHAR));
    // Unlike ObQueryNameString, every size short of needed gets STATUS_INFO_LENGTH_MISMATCH, the
    // bare header included. Each such call reports needed and leaves the buffer untouched.
    for (ULONG size : {0u, static_cast<ULONG>(sizeof(UNICODE_STRING)), needed - 1}) {
      std::vector<UCHAR> buffer(size, 0xEE);
      ULONG length = 0;
      EXPECT_EQ(query(process.get(), information_class, buffer, length), STATUS_INFO_LENGTH_MISMATCH) << size;
      EXPECT_EQ(length, needed);
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](UCHAR b) { return b == 0xEE; })) << "nothing written";
    }
    std::vector<UCHAR> buffer(needed);
    ULONG length = 0;
    ASSERT_EQ(query(process.get(), information_class, buffer, length), STATUS_SUCCESS);
    EXPECT_EQ(length, needed);
    UNICODE_STRING name;
    std::memcpy(&name, buffer.data(), sizeof name);
    EXPECT_EQ(text_of(name), expected);
    // The UNICODE_STRING points at the text placed right after it in the caller's buffer.
    EXPECT_EQ(reinterpret_cast<UCHAR*>(name.Buffer), buffer.data() + sizeof(UNICODE_STRING)) << "text follows";
  }
  PVOID file = nullptr;
  // PsReferenceProcessFilePointer hands back a referenced file object for the image, and its names
  // match the two query classes. The reference is dropped at the end.
  ASSERT_EQ(by_name<ReferenceFileRoutine>(u"PsReferenceProcessFilePointer")(process.get(), &file), STATUS_SUCCESS);
  EXPECT_EQ(native_name(file), GetParam().native);
  EXPECT_EQ(dos_name(static_cast<PFILE_OBJECT>(file)), GetParam().dos);
  ObDereferenceObject(file);
}

INSTANTIATE_TEST_SUITE_P(Process, ProcessImageNamesTest,
                         ::testing::Values(ImageNameCase{"Drive", u"C:\\Program Files\\App\\app.exe",
                                                         u"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe",
                                                         u"C:\\Program Files\\App\\app.exe"},
                                           ImageNameCase{"Share", u"\\\\srv\\share\\x.exe",
                                                         u"\\Device\\Mup\\srv\\share\\x.exe",
                                                         u"\\\\srv\\share\\x.exe"}),
                         [](const ::testing::TestParamInfo<ImageNameCase>& param) { return param.param.name; });

TEST_F(ProcessImageNameTest, TheImageFileIsMadeWhenMissingAndOpenedAgainByItsNativeName) {
  km::control::ProcessSpec spec;
  // Making the process creates the missing image file on the host, with its lower-case
  // directories.
  spec.image_file = u"C:\\Program Files\\App\\app.exe";
  TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(sandbox_root() / "c" / "program files" / "app" / "app.exe"));
  PVOID image = nullptr;
  ASSERT_EQ(by_name<ReferenceFileRoutine>(u"PsReferenceProcessFilePointer")(process.get(), &image), STATUS_SUCCESS);
  Handle handle;
  PFILE_OBJECT reopened = nullptr;
  // The file is reopened by the native name reached through the process's file object. This gives
  // a second file object for the same file, so FsContext matches.
  ASSERT_EQ(open(native_name(image), handle, &reopened), STATUS_SUCCESS);
  EXPECT_EQ(reopened->FsContext, static_cast<PFILE_OBJECT>(image)->FsContext) << "the same file";
  ObDereferenceObject(reopened);
  ObDereferenceObject(image);
}

TEST_F(ProcessImageNameTest, TheProcessDefaultsFollowTheImageFile) {
  km::control::ProcessSpec spec;
  spec.image_file = u"C:\\Tools\\Tool.exe";
  TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  // The process parameters carry the image path as it was given.
  EXPECT_EQ(text_of(km::control::process_parameters(process.get())->ImagePathName), u"C:\\Tools\\Tool.exe");
  // 8192 ULONGLONGs give 64 KiB, aligned for the entries, to hold the whole process list. No
  // return length is asked for.
  std::vector<ULONGLONG> list(8192);
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, list.data(),
                                     static_cast<ULONG>(list.size() * sizeof(ULONGLONG)), nullptr),
            STATUS_SUCCESS);
  bool listed = false;
  // Entries are chained by NextEntryOffset, a byte count from the current entry, and an offset of
  // 0 marks the last one. ImageName holds only the final part of the path.
  for (auto* entry = reinterpret_cast<const UCHAR*>(list.data());;) {
    const auto* info = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(entry);
    if (reinterpret_cast<ULONG_PTR>(info->UniqueProcessId) == process.id()) {
      listed = true;
      EXPECT_EQ(text_of(info->ImageName), u"Tool.exe");
    }
    if (info->NextEntryOffset == 0) break;
    entry += info->NextEntryOffset;
  }
  EXPECT_TRUE(listed);
}

TEST_F(ProcessImageNameTest, AProcessWithoutAnImageFile) {
  // A process made without an image file answers ProcessImageFileName with an empty name, but it
  // has no file object to reference.
  TestProcess process(km::control::ProcessSpec{});
  std::vector<UCHAR> buffer(64);
  ULONG length = 0;
  ASSERT_EQ(query(process.get(), ProcessImageFileName, buffer, length), STATUS_SUCCESS);
  UNICODE_STRING name;
  std::memcpy(&name, buffer.data(), sizeof name);
  EXPECT_EQ(name.Length, 0) << "an empty name";
  PVOID file = nullptr;
  EXPECT_EQ(by_name<ReferenceFileRoutine>(u"PsReferenceProcessFilePointer")(process.get(), &file), STATUS_UNSUCCESSFUL);
}

TEST_F(ProcessImageNameTest, ARefusedImageFileRefusesTheProcess) {
  km::control::ProcessSpec spec;
  // Each of these image names is refused, so create_process returns null and no process is made.
  // One climbs above C:, one is relative, and the last is a long name built from 200 parts.
  spec.image_file = u"C:\\..\\x.exe";
  EXPECT_EQ(km::control::create_process(spec), nullptr);
  spec.image_file = u"relative\\x.exe";
  EXPECT_EQ(km::control::create_process(spec), nullptr);
  spec.image_file = u"C:";
  for (int i = 0; i < 200; ++i) spec.image_file += u"\\" + std::u16string(160, u'a');
  EXPECT_EQ(km::control::create_process(spec), nullptr) << "a name no UNICODE_STRING holds";
}

struct ImageNameFailureCase {
  // Both the name of the failure switch and the name of the test instance.
  const char* routine;
  // The query class that this switch fails.
  PROCESSINFOCLASS information_class;
};

class ProcessImageNameFailureTest : public ProcessImageNameTest,
                                    public ::testing::WithParamInterface<ImageNameFailureCase> {};

TEST_P(ProcessImageNameFailureTest, FailsWithTheStatusSet) {
  km::control::ProcessSpec spec;
  spec.image_file = u"C:\\x.exe";
  TestProcess process(spec);
  // The switch fails only its own class; the other class still answers for the same process.
  ASSERT_TRUE(km::control::fail_routine(GetParam().routine, STATUS_ACCESS_DENIED));
  std::vector<UCHAR> buffer(256);
  ULONG length = 0;
  EXPECT_EQ(query(process.get(), GetParam().information_class, buffer, length), STATUS_ACCESS_DENIED);
  const PROCESSINFOCLASS other =
      GetParam().information_class == ProcessImageFileName ? ProcessImageFileNameWin32 : ProcessImageFileName;
  EXPECT_EQ(query(process.get(), other, buffer, length), STATUS_SUCCESS) << "the other class answers";
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessImageNameFailureTest,
    ::testing::Values(ImageNameFailureCase{"ProcessImageFileName", ProcessImageFileName},
                      ImageNameFailureCase{"ProcessImageFileNameWin32", ProcessImageFileNameWin32}),
    [](const ::testing::TestParamInfo<ImageNameFailureCase>& param) { return std::string(param.param.routine); });

TEST_F(ProcessImageNameTest, TheNeededLengthCanGoUnreported) {
  km::control::ProcessSpec spec;
  spec.image_file = u"C:\\x.exe";
  TestProcess process(spec);
  // With this switch on, a too-short buffer still gets STATUS_INFO_LENGTH_MISMATCH, but the needed
  // length comes back as 0. length starts at 123 to show that the call wrote it.
  km::control::set_image_name_length_unreported(true);
  std::vector<UCHAR> buffer(8);
  ULONG length = 123;
  EXPECT_EQ(query(process.get(), ProcessImageFileName, buffer, length), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(length, 0u);
}

TEST_F(ProcessImageNameTest, TheFilePointerFailsWithTheStatusSet) {
  km::control::ProcessSpec spec;
  spec.image_file = u"C:\\x.exe";
  TestProcess process(spec);
  // The switch makes PsReferenceProcessFilePointer fail with the given status and leave the output
  // null, even though the process has an image file.
  ASSERT_TRUE(km::control::fail_routine("PsReferenceProcessFilePointer", STATUS_NOT_SUPPORTED));
  PVOID file = nullptr;
  EXPECT_EQ(by_name<ReferenceFileRoutine>(u"PsReferenceProcessFilePointer")(process.get(), &file),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(file, nullptr);
}

}  // namespace
}  // namespace file_name_testing
