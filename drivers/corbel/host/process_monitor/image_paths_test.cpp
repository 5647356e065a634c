// The routes to the image file and its names: each optional route's fallback, the file opened
// under the process's identity, the unknown-size protocol of the process queries, and the counted
// strings' limits.
#include "image_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_mon_base.h"
#include "km/control/pool.h"
#include "km/control/routine_failures.h"
#include "km/control/system.h"
#include "records_test_support.h"

namespace records_testing {
namespace {

using testing_support::make_token;
using testing_support::ObjectHolder;
using testing_support::TestProcess;

// Each case names the routines removed before the system is prepared, the routines or query
// classes made to fail once the process exists, and the image_path and dos_image_name the record
// must then hold.
struct FallbackCase {
  const char* name;
  std::vector<const char*> missing;  // routines the system lacks
  std::vector<const char*> failing;  // routines and process query classes that fail
  std::u16string image_path;
  std::u16string dos_image_name;
};

// Prints a case by its name, so gtest reports a failing parameter under that name instead of as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const FallbackCase& c) { return out << c.name; }

// Cases that take away only one route still expect both names, because each route in
// image_paths.cpp has a fallback. An empty expectation marks a case where every route left to that
// name fails.
const FallbackCase kFallbackCases[] = {
    {"every_route", {}, {}, kAppNativePath, kAppDosPath},
    {"file_name_fails", {}, {"ObQueryNameString"}, kAppNativePath, kAppDosPath},
    {"file_name_and_class_27_fail", {}, {"ObQueryNameString", "ProcessImageFileName"}, u"", kAppDosPath},
    {"dos_name_fails", {}, {"IoQueryFileDosDeviceName"}, kAppNativePath, kAppDosPath},
    {"dos_name_and_class_43_fail", {}, {"IoQueryFileDosDeviceName", "ProcessImageFileNameWin32"}, kAppNativePath, u""},
    {"no_dos_name_routine", {"IoQueryFileDosDeviceName"}, {}, kAppNativePath, kAppDosPath},
    {"no_file_pointer_routine", {"PsReferenceProcessFilePointer"}, {}, kAppNativePath, kAppDosPath},
    {"file_pointer_fails", {}, {"PsReferenceProcessFilePointer"}, kAppNativePath, kAppDosPath},
    // Without a file object and class 43, the file the image path names is opened and asked.
    {"no_file_and_class_43_fails",
     {"PsReferenceProcessFilePointer"},
     {"ProcessImageFileNameWin32"},
     kAppNativePath,
     kAppDosPath},
    {"no_file_no_dos_routine_and_class_43_fails",
     {"PsReferenceProcessFilePointer", "IoQueryFileDosDeviceName"},
     {"ProcessImageFileNameWin32"},
     kAppNativePath,
     u""},
    {"nothing_to_open",
     {"PsReferenceProcessFilePointer"},
     {"ProcessImageFileNameWin32", "ProcessImageFileName"},
     u"",
     u""},
};

class RouteFallbackTest : public RecordsTest, public testing::WithParamInterface<FallbackCase> {
 protected:
  // Removing the routines in this hook is what leaves gProcMonBase holding null for them. The
  // routes then return STATUS_NOT_IMPLEMENTED and fall through to the next one.
  void prepare_system() override {
    for (const char* routine : GetParam().missing) km::control::set_system_routine(routine, nullptr);
  }
};

TEST_P(RouteFallbackTest, EachRouteFallsBackAsTheSystemAllows) {
  const FallbackCase& c = GetParam();
  ObjectHolder token = make_token(alice_token_spec());
  // A fatal ASSERT inside the lambda returns only from the lambda. A routine that cannot be made
  // to fail shows as a test failure, but the reading still goes on.
  const ProcessRecordReading reading = record_of(app_spec(token.get()), [&](PEPROCESS) {
    for (const char* routine : c.failing) ASSERT_TRUE(km::control::fail_routine(routine, STATUS_UNSUCCESSFUL));
  });
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.record.image_path, c.image_path);
  EXPECT_EQ(reading.record.dos_image_name, c.dos_image_name);
  // The user image path stands in for a missing DOS name.
  EXPECT_EQ(reading.record.normalized_path, kAppNormalizedPath);
  // Failures are cleared so the next case starts with every routine answering.
  km::control::clear_routine_failures();
}

INSTANTIATE_TEST_SUITE_P(Routes, RouteFallbackTest, testing::ValuesIn(kFallbackCases),
                         [](const testing::TestParamInfo<FallbackCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The file is opened as the process would open it: the calling thread takes the process's token
// and gets back whatever it impersonated before.
class OpenAsProcessTest : public RecordsTest {
 protected:
  // With no file object, and with ProcessImageFileNameWin32 made to fail, ProcMon_DosImageName
  // reaches its last route. That route opens the image path through ProcMon_OpenFileAsProcess.
  void prepare_system() override { km::control::set_system_routine("PsReferenceProcessFilePointer", nullptr); }
};

TEST_F(OpenAsProcessTest, TheCallersImpersonationIsRestored) {
  ObjectHolder alice = make_token(alice_token_spec());
  ObjectHolder client = make_token(testing_support::network_token_spec(LUID{0x6000, 0}));
  TestProcess app(app_spec(alice.get()));
  ASSERT_NE(app.get(), nullptr);
  ASSERT_TRUE(km::control::fail_routine("ProcessImageFileNameWin32", STATUS_UNSUCCESSFUL));
  // The build runs twice, once with the thread not impersonating and once impersonating a client
  // at SecurityDelegation with both flags FALSE. Afterwards the thread's impersonation must match
  // exactly; the saved-token branch and the PsRevertToSelf branch of ProcMon_OpenFileAsProcess
  // each restore one of these two states.
  for (PACCESS_TOKEN before : {static_cast<PACCESS_TOKEN>(nullptr), client.get()}) {
    SCOPED_TRACE(before == nullptr ? "not impersonating" : "impersonating a client");
    if (before != nullptr) {
      ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), before, FALSE, FALSE, SecurityDelegation), STATUS_SUCCESS);
    }
    RecordTarget target(app.id());
    ASSERT_EQ(build(target, nullptr, nullptr, app.get()), STATUS_SUCCESS);
    const ProcessRecordReading reading = target.read();
    ASSERT_TRUE(reading.ok()) << reading.error;
    EXPECT_EQ(reading.record.dos_image_name, kAppDosPath);

    // Both flags start TRUE, so FALSE afterwards shows they were written from the restored
    // impersonation.
    BOOLEAN copy_on_open = TRUE;
    BOOLEAN effective_only = TRUE;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    PACCESS_TOKEN after = PsReferenceImpersonationToken(PsGetCurrentThread(), &copy_on_open, &effective_only, &level);
    EXPECT_EQ(after, before);
    if (after != nullptr) {
      EXPECT_EQ(level, SecurityDelegation);
      EXPECT_FALSE(copy_on_open);
      EXPECT_FALSE(effective_only);
    }
    // Releases the reference PsReferenceImpersonationToken took and drops the impersonation, so
    // the next pass starts from the state it sets up itself.
    PsDereferenceImpersonationToken(after);
    PsRevertToSelf();
  }
  km::control::clear_routine_failures();
}

TEST_F(OpenAsProcessTest, WithoutTheFilePointerRoutineTheFileObjectRouteIsNotImplemented) {
  EXPECT_EQ(gProcMonBase.reference_process_file_pointer, nullptr);
  // The base still reports file_information_ready with the routine absent. Only the file-object
  // route answers STATUS_NOT_IMPLEMENTED, and it leaves the out pointer untouched.
  EXPECT_TRUE(gProcMonBase.file_information_ready);
  PFILE_OBJECT file = nullptr;
  EXPECT_EQ(ProcMon_ReferenceProcessFile(PsGetCurrentProcess(), &file), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(file, nullptr);
}

// Built on a thread of the process itself, the build reads the memory and opens the file as the
// process already is, and leaves the thread unimpersonated.
TEST_F(OpenAsProcessTest, InsideTheProcessItsOwnMemoryAndIdentityServe) {
  ObjectHolder alice = make_token(alice_token_spec());
  TestProcess app(app_spec(alice.get()));
  ASSERT_NE(app.get(), nullptr);
  ASSERT_TRUE(km::control::fail_routine("ProcessImageFileNameWin32", STATUS_UNSUCCESSFUL));
  RecordTarget target(app.id());
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  PACCESS_TOKEN impersonated = nullptr;
  // On a thread of the process, process equals PsGetCurrentProcess. ProcMon_ProcessParameterString
  // therefore does not attach, and ProcMon_OpenFileAsProcess does not impersonate, so the thread
  // must end with no impersonation token.
  ASSERT_TRUE(km::control::run_in_process(app.get(), [&] {
    status = build(target, nullptr, nullptr, app.get());
    impersonated = PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr);
    PsDereferenceImpersonationToken(impersonated);
  }));
  km::control::clear_routine_failures();
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(impersonated, nullptr);
  const ProcessRecordReading reading = target.read();
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.record.user_image_path, kAppDosPath);
  EXPECT_EQ(reading.record.command_line, kAppCommandLine);
  EXPECT_EQ(reading.record.dos_image_name, kAppDosPath);
}

// The test thread is not in the process, so the open does impersonate. ZwCreateFile's status is
// handed back unchanged, no file object is handed out, and PsRevertToSelf still runs because
// nothing was impersonated before.
TEST_F(OpenAsProcessTest, AFileThatDoesNotOpenGivesNoName) {
  ObjectHolder alice = make_token(alice_token_spec());
  TestProcess app(app_spec(alice.get()));
  ASSERT_NE(app.get(), nullptr);
  const std::u16string missing = u"\\Device\\HarddiskVolume1\\Program Files\\App\\gone.exe";
  UNICODE_STRING path = counted(missing);
  PFILE_OBJECT file = nullptr;
  EXPECT_EQ(ProcMon_OpenFileAsProcess(app.get(), alice.get(), &path, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr), nullptr);
}

// ---- The unknown-size protocol

class ImageNameQueryTest : public RecordsTest {
 protected:
  // A DOS path of at least `characters` characters, whose name needs more than the first 528-byte
  // buffer; in directories of 50 characters, as file systems limit a component.
  static std::u16string long_path(size_t characters) {
    // For long_path(700) the loop adds 50-character pieces to "C:" until the path reaches 702
    // characters. The suffix brings it to 706 characters, 1412 bytes, well beyond the first
    // 528-byte buffer.
    std::u16string path = u"C:";
    while (path.size() < characters) path += u"\\" + std::u16string(49, u'a');
    return path + u".exe";
  }
};

TEST_F(ImageNameQueryTest, ALongNameIsAskedWithTheSizeReportedOrDoublingWithout) {
  ObjectHolder token = make_token(alice_token_spec());
  const std::u16string dos_path = long_path(700);
  km::control::ProcessSpec spec = app_spec(token.get());
  spec.image_file = dos_path;
  TestProcess app(spec);
  ASSERT_NE(app.get(), nullptr);
  HANDLE handle = open_handle(app.get());
  // With a reported size, the second query uses that size. Without one, 528 bytes is short, 1056
  // is still short, and 2112 holds the 1412 bytes of text with their UNICODE_STRING header.
  for (bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "size reported" : "size not reported");
    km::control::set_image_name_length_unreported(!reported);
    HeldString name;
    ASSERT_EQ(ProcMon_QueryProcessImageName(handle, ProcessImageFileNameWin32, &name.string), STATUS_SUCCESS);
    EXPECT_EQ(name.text(), dos_path);
  }
  // Size reporting is restored so later tests see the default behaviour.
  km::control::set_image_name_length_unreported(false);
  ZwClose(handle);
}

// A spec left at its defaults gives a process without an image. Both classes answer with an empty
// name, which copy_name turns into a null string rather than an empty one.
TEST_F(ImageNameQueryTest, AProcessWithoutImageHasNoName) {
  km::control::ProcessSpec spec;
  TestProcess bare(spec);
  ASSERT_NE(bare.get(), nullptr);
  HANDLE handle = open_handle(bare.get());
  for (PROCESSINFOCLASS information_class : {ProcessImageFileName, ProcessImageFileNameWin32}) {
    HeldString name;
    EXPECT_EQ(ProcMon_QueryProcessImageName(handle, information_class, &name.string), STATUS_SUCCESS);
    EXPECT_EQ(name.string, nullptr);
  }
  ZwClose(handle);
}

// Any status other than STATUS_INFO_LENGTH_MISMATCH ends the loop on the first pass. copy_name is
// never reached, so nothing is handed out.
TEST_F(ImageNameQueryTest, AFailureOtherThanAShortBufferEndsTheQuery) {
  ASSERT_TRUE(km::control::fail_routine("ProcessImageFileName", STATUS_ACCESS_DENIED));
  HeldString name;
  EXPECT_EQ(ProcMon_QueryProcessImageName(NtCurrentProcess(), ProcessImageFileName, &name.string),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(name.string, nullptr);
  km::control::clear_routine_failures();
}

// ---- Counted strings

TEST_F(RecordsTest, CountedStringsHoldUpTo65532Bytes) {
  struct Case {
    SIZE_T length;
    NTSTATUS status;
    USHORT made;
  } cases[] = {{0, STATUS_SUCCESS, 0},
               {3, STATUS_SUCCESS, 2},  // whole characters only
               {65532, STATUS_SUCCESS, 65532},
               {65533, STATUS_INVALID_PARAMETER, 0},
               {65534, STATUS_INVALID_PARAMETER, 0}};
  // 32767 characters are 65534 bytes, enough source text for the longest copy that is accepted.
  const std::u16string long_text(32767, u'y');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    HeldString string;
    EXPECT_EQ(ProcMonString_Create(long_text.data(), c.length, &string.string), c.status);
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(string.string, nullptr);
      continue;
    }
    ASSERT_NE(string.string, nullptr);
    EXPECT_EQ(string.string->Length, c.made);
    // MaximumLength counts the zero character that allocate_string writes after the last whole
    // character.
    EXPECT_EQ(string.string->MaximumLength, c.made + sizeof(WCHAR));
    EXPECT_EQ(string.string->Buffer[c.made / sizeof(WCHAR)], u'\0');
  }
}

TEST_F(RecordsTest, CreationNamesLoseTheirObjectManagerPrefix) {
  struct Case {
    std::u16string name;
    std::u16string user_path;
  } cases[] = {
      {u"\\??\\C:\\x.exe", u"C:\\x.exe"},
      {u"\\??\\UNC\\srv\\sh\\x.exe", u"\\\\srv\\sh\\x.exe"},
      {u"\\??\\Unc\\srv\\sh\\x.exe", u"\\\\srv\\sh\\x.exe"},
      {u"\\??\\UNC\\", u"\\\\"},
      {u"\\??\\", u"-"},  // nothing left: no string
      {u"\\Device\\HarddiskVolume1\\x.exe", u"\\Device\\HarddiskVolume1\\x.exe"},
      {u"\\??", u"\\??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    UNICODE_STRING name = counted(c.name);
    HeldString string;
    ASSERT_EQ(ProcMon_CreationImageName(&name, &string.string), STATUS_SUCCESS);
    EXPECT_EQ(string.text(), c.user_path);
  }
  HeldString none;
  // A null name is refused before any prefix is compared.
  EXPECT_EQ(ProcMon_CreationImageName(nullptr, &none.string), STATUS_INVALID_PARAMETER);
}

TEST_F(RecordsTest, AParameterStringOutsideUserMemoryIsRefused) {
  ObjectHolder token = make_token(alice_token_spec());
  km::control::ProcessSpec spec = app_spec(token.get());
  // The spec points the parameter strings outside user memory. KmCopyFromUser refuses the read,
  // the copy already allocated is freed, and STATUS_ACCESS_VIOLATION comes back for both
  // parameters.
  spec.parameter_strings = km::control::ProcessSpec::ParameterStrings::OutsideUserMemory;
  TestProcess app(spec);
  ASSERT_NE(app.get(), nullptr);
  HANDLE handle = open_handle(app.get());
  for (ProcessParameter parameter : {ProcessParameter::ImagePathName, ProcessParameter::CommandLine}) {
    HeldString string;
    EXPECT_EQ(ProcMon_ProcessParameterString(app.get(), handle, parameter, &string.string), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(string.string, nullptr);
  }
  ZwClose(handle);
}

}  // namespace
}  // namespace records_testing
