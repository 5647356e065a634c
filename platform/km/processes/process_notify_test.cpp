// Process notifications: the plain and extended creation routines, the image-load routines, on
// which thread and in which process each runs, their registration and removal, the failure
// switches, and the start-up race hooks.

#include <gmock/gmock.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/zw_test_support.h"
#include "km/control/kernel.h"
#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/process.h"
#include "km/rtl.h"
#include "km/status.h"
#include "km/system.h"
#include "km/thread.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace notify_testing {
namespace {

using km::testing_support::Handle;
using testing_support::TestProcess;

enum class Kind { Plain, Extended, Image };

// What one routine saw when it was called.
struct Call {
  Kind kind;
  ULONG_PTR parent_id = 0;  // plain routines
  ULONG_PTR process_id = 0;
  bool create = false;  // plain: create; extended: creation info given
  PEPROCESS process = nullptr;
  PS_CREATE_NOTIFY_INFO info{};
  std::u16string image_file_name;
  std::u16string command_line;
  std::u16string image_name;  // image-load routines
  IMAGE_INFO image_info{};
  // Where the routine ran.
  PEPROCESS current_process = nullptr;
  ULONG_PTR current_process_id = 0;
  ULONG_PTR current_thread_id = 0;
  KIRQL irql = HIGH_LEVEL;
  // The process as an open by ID finds it from inside the routine.
  NTSTATUS open_status = STATUS_SUCCESS;
  NTSTATUS exit_status_seen = STATUS_SUCCESS;
};

std::mutex calls_mutex;
std::vector<Call> calls;

// Gives an empty string for a null string or a null buffer; Length counts bytes, so a Length of 8
// yields 4 characters, and no terminating NUL is needed.
std::u16string text_of(const UNICODE_STRING* string) {
  return string == nullptr || string->Buffer == nullptr
             ? u""
             : std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// Called last by every routine below: it records the calling context, then opens the process by
// the ID the routine was handed, as a monitor would. Finally it moves `call` into `calls`, which
// leaves the caller's copy empty.
void note_where(Call& call) {
  call.current_process = PsGetCurrentProcess();
  call.current_process_id = reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
  call.current_thread_id = reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId());
  call.irql = KeGetCurrentIrql();
  // What a monitor does at exit: open the process by ID and ask its exit status.
  CLIENT_ID client{reinterpret_cast<HANDLE>(call.process_id), nullptr};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  call.open_status = ZwOpenProcess(&handle, PROCESS_QUERY_INFORMATION, &attributes, &client);
  if (NT_SUCCESS(call.open_status)) {
    PROCESS_BASIC_INFORMATION basic{};
    // The query's status is not checked; `basic` starts zeroed, so a failed query leaves
    // ExitStatus at 0, which is STATUS_SUCCESS.
    ZwQueryInformationProcess(handle, ProcessBasicInformation, &basic, sizeof basic, nullptr);
    call.exit_status_seen = basic.ExitStatus;
    ZwClose(handle);
  }
  // The lock is taken only after the Zw calls, so it is not held while calling into the kernel.
  std::lock_guard lock(calls_mutex);
  calls.push_back(std::move(call));
}

// For creation, call_creation_routines passes TRUE whenever it has creation info; for exit it
// passes FALSE.
VOID plain_routine(HANDLE parent_id, HANDLE process_id, BOOLEAN create) {
  Call call{Kind::Plain};
  call.parent_id = reinterpret_cast<ULONG_PTR>(parent_id);
  call.process_id = reinterpret_cast<ULONG_PTR>(process_id);
  call.create = create != FALSE;
  note_where(call);
}

// On exit, notify_process_exit passes a null info, so `create` doubles as "info was given".
VOID extended_routine(PEPROCESS process, HANDLE process_id, PPS_CREATE_NOTIFY_INFO info) {
  Call call{Kind::Extended};
  call.process = process;
  call.process_id = reinterpret_cast<ULONG_PTR>(process_id);
  call.create = info != nullptr;
  if (info != nullptr) {
    // ImageFileName and CommandLine in the copy point at locals of notify_process_created that are
    // gone once the routine returns. That is why their text is copied into owned strings just
    // below.
    call.info = *info;
    call.image_file_name = text_of(info->ImageFileName);
    call.command_line = text_of(info->CommandLine);
  }
  note_where(call);
}

VOID image_routine(PUNICODE_STRING full_image_name, HANDLE process_id, PIMAGE_INFO image_info) {
  Call call{Kind::Image};
  call.process_id = reinterpret_cast<ULONG_PTR>(process_id);
  call.image_name = text_of(full_image_name);
  // Dereferenced without a check: notify_image_load always passes the address of its own
  // IMAGE_INFO.
  call.image_info = *image_info;
  note_where(call);
}

// The routines found by name, with the types drivers declare for them.
using SetExRoutine = NTSTATUS (*)(PCREATE_PROCESS_NOTIFY_ROUTINE_EX, BOOLEAN);
using RemoveImageRoutine = NTSTATUS (*)(PLOAD_IMAGE_NOTIFY_ROUTINE);

// Looks a routine up by name as a driver would, through MmGetSystemRoutineAddress. The result is
// null once km::control::set_system_routine has taken the name away.
template <typename Routine>
Routine found(const char16_t* name) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  return reinterpret_cast<Routine>(MmGetSystemRoutineAddress(&text));
}

// Looked up on each call rather than cached, so a routine taken away mid-test reads as null here.
SetExRoutine set_ex() { return found<SetExRoutine>(u"PsSetCreateProcessNotifyRoutineEx"); }
RemoveImageRoutine remove_image() { return found<RemoveImageRoutine>(u"PsRemoveLoadImageNotifyRoutine"); }

class ProcessNotifyTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::lock_guard lock(calls_mutex);
    calls.clear();
  }
  // Removes all three routines whether or not the test registered them, ignoring the status. The
  // null checks keep teardown from calling through a routine that is not found by name.
  void TearDown() override {
    PsSetCreateProcessNotifyRoutine(&plain_routine, TRUE);
    if (SetExRoutine set = set_ex(); set != nullptr) set(&extended_routine, TRUE);
    if (RemoveImageRoutine remove = remove_image(); remove != nullptr) remove(&image_routine);
    KernelTest::TearDown();
  }

  // Registration order is call order: the creation table is walked in order, so plain precedes
  // extended. An ASSERT failure here returns from this helper only, not from the calling test.
  void register_all() {
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(&plain_routine, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(set_ex()(&extended_routine, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(PsSetLoadImageNotifyRoutine(&image_routine), STATUS_SUCCESS);
  }

  // Swaps the record out, leaving `calls` empty for the next step of the test.
  static std::vector<Call> take_calls() {
    std::lock_guard lock(calls_mutex);
    return std::exchange(calls, {});
  }

  // The parent ID 1000 is checked against what the routines see. Two threads let the exit tests
  // tell which thread ran a routine.
  static km::control::ProcessSpec app_spec() {
    km::control::ProcessSpec spec;
    spec.parent_process_id = 1000;
    spec.image_file = u"C:\\Program Files\\App\\app.exe";
    spec.command_line = u"\"C:\\Program Files\\App\\app.exe\" /quiet";
    spec.thread_count = 2;
    return spec;
  }
};

// --- Where each notification runs ----------------------------------------------------------------

TEST_F(ProcessNotifyTest, CreationRunsOnTheCreatingThreadAndTheImageLoadInTheProcess) {
  register_all();
  // Taken before the process exists: the creation routines must run in the context of this
  // creating thread.
  const ULONG_PTR creator_process = reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
  const ULONG_PTR creator_thread = reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId());
  TestProcess app(app_spec());
  ASSERT_NE(app.get(), nullptr);
  const std::vector<Call> seen = take_calls();
  // Three calls: the plain and extended creation routines, then the one image load of the new
  // process.
  ASSERT_EQ(seen.size(), 3u);

  struct Expected {
    Kind kind;
    ULONG_PTR process_id;
    ULONG_PTR thread_id;
    PEPROCESS process;
  };
  // Creation routines run in the creator's process and thread, while the image load runs in the
  // new process on its first thread.
  const Expected expected[] = {
      {Kind::Plain, creator_process, creator_thread, PsGetCurrentProcess()},
      {Kind::Extended, creator_process, creator_thread, PsGetCurrentProcess()},
      {Kind::Image, app.id(), app.thread_id(0), app.get()},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].kind, expected[i].kind);
    EXPECT_EQ(seen[i].process_id, app.id());
    EXPECT_EQ(seen[i].current_process_id, expected[i].process_id);
    EXPECT_EQ(seen[i].current_thread_id, expected[i].thread_id);
    EXPECT_EQ(seen[i].current_process, expected[i].process);
    EXPECT_EQ(seen[i].irql, PASSIVE_LEVEL);
    EXPECT_TRUE(seen[i].create || seen[i].kind == Kind::Image);
    // The open by ID succeeding shows the new process can already be found while its notifications
    // run.
    EXPECT_EQ(seen[i].open_status, STATUS_SUCCESS) << "the new process is found from its notifications";
  }
  EXPECT_EQ(seen[0].parent_id, 1000u);
  EXPECT_EQ(seen[1].process, app.get());
  EXPECT_EQ(seen[2].image_name, u"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe");
  EXPECT_EQ(seen[2].image_info.SystemModeImage, 0u);
  // These come from the fixed kImageBase and kImageSize that notify_image_load reports for every
  // image.
  EXPECT_NE(seen[2].image_info.ImageBase, nullptr);
  EXPECT_NE(seen[2].image_info.ImageSize, 0u);
}

// Routines are registered only after the process is created, so only the two exit calls are seen;
// the image routine has no part in an exit.
TEST_F(ProcessNotifyTest, ExitRunsOnAThreadOfTheEndingProcessWhileItIsStillFound) {
  TestProcess app(app_spec());
  ASSERT_NE(app.get(), nullptr);
  register_all();
  const std::vector<ULONG_PTR> threads = {app.thread_id(0), app.thread_id(1)};
  // STATUS_ACCESS_DENIED differs from the zeroed default, so exit_status_seen can show the status
  // was set before the routines ran.
  km::control::end_process(app.get(), STATUS_ACCESS_DENIED);
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), 2u);
  for (const Call& call : seen) {
    EXPECT_FALSE(call.create) << "create FALSE, no creation info";
    EXPECT_EQ(call.process_id, app.id());
    EXPECT_EQ(call.current_process, app.get());
    EXPECT_EQ(call.current_process_id, app.id());
    EXPECT_THAT(threads, ::testing::Contains(call.current_thread_id));
    EXPECT_EQ(call.irql, PASSIVE_LEVEL);
    EXPECT_EQ(call.open_status, STATUS_SUCCESS);
    EXPECT_EQ(call.exit_status_seen, STATUS_ACCESS_DENIED) << "the exit status is set first";
  }
  EXPECT_EQ(seen[0].kind, Kind::Plain);
  EXPECT_EQ(seen[0].parent_id, 1000u);
  EXPECT_EQ(seen[1].kind, Kind::Extended);
  EXPECT_EQ(seen[1].process, app.get());
  // A thread ID of 0 for index 0 shows the threads were ended only after the routines returned.
  EXPECT_EQ(km::control::process_thread_id(app.get(), 0), 0u) << "its threads ended after the routines";
  // Ending the same process a second time must notify nothing.
  km::control::end_process(app.get(), STATUS_SUCCESS);
  EXPECT_TRUE(take_calls().empty()) << "a process ends once";
}

// When the process ends itself, the exit routine runs on the thread that called end_process; the
// test expects that to be the second thread.
TEST_F(ProcessNotifyTest, ExitFromInsideTheProcessRunsOnTheCallingThread) {
  TestProcess app(app_spec());
  ASSERT_NE(app.get(), nullptr);
  const ULONG_PTR second_thread = app.thread_id(1);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(&plain_routine, FALSE), STATUS_SUCCESS);
  ASSERT_TRUE(km::control::run_in_process(
      app.get(), [&] { km::control::end_process(app.get(), STATUS_SUCCESS); }, 1));
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].current_thread_id, second_thread);
  EXPECT_EQ(seen[0].current_process, app.get());
}

// With no thread to run on, the exit routine still sees the ending process as current.
TEST_F(ProcessNotifyTest, AProcessWithoutThreadsStillEndsInItself) {
  km::control::ProcessSpec spec = app_spec();
  spec.thread_count = 0;
  TestProcess app(spec);
  ASSERT_NE(app.get(), nullptr);
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(&plain_routine, FALSE), STATUS_SUCCESS);
  km::control::end_process(app.get(), STATUS_SUCCESS);
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].current_process, app.get());
  EXPECT_EQ(seen[0].current_process_id, app.id());
}

// --- The creation info ---------------------------------------------------------------------------

struct CreationInfoCase {
  const char* name;
  // Given to the spec as the process's image file.
  std::u16string image_file;
  std::u16string image_file_name;  // as the creation info gives it
  std::u16string native_name;      // as the image-load routine gets it
};

class CreationInfoTest : public ProcessNotifyTest, public ::testing::WithParamInterface<CreationInfoCase> {};

TEST_P(CreationInfoTest, HoldsTheImageFileAndTheCommandLine) {
  register_all();
  km::control::ProcessSpec spec = app_spec();
  spec.image_file = GetParam().image_file;
  TestProcess app(spec);
  ASSERT_NE(app.get(), nullptr);
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), 3u);
  const Call& extended = seen[1];
  EXPECT_EQ(extended.info.Size, sizeof(PS_CREATE_NOTIFY_INFO));
  EXPECT_EQ(extended.info.FileOpenNameAvailable, 1u);
  // Flags shares its low bit with FileOpenNameAvailable in PS_CREATE_NOTIFY_INFO, so this checks
  // the same bit through the union.
  EXPECT_EQ(extended.info.Flags & 1u, 1u);
  EXPECT_EQ(extended.info.ParentProcessId, reinterpret_cast<HANDLE>(1000));
  EXPECT_EQ(extended.info.CreatingThreadId.UniqueProcess, PsGetCurrentProcessId());
  EXPECT_EQ(extended.info.CreatingThreadId.UniqueThread, PsGetCurrentThreadId());
  EXPECT_EQ(extended.info.CreationStatus, STATUS_SUCCESS);
  EXPECT_EQ(extended.image_file_name, GetParam().image_file_name);
  // Matching the spec's text shows the command-line buffer was resolved, even when its parameters
  // held it as an offset.
  EXPECT_EQ(extended.command_line, spec.command_line);
  ASSERT_NE(extended.info.FileObject, nullptr);
  PVOID file = nullptr;
  // PsReferenceProcessFilePointer returns a referenced file object, hence the ObDereferenceObject
  // below.
  ASSERT_EQ(found<NTSTATUS (*)(PEPROCESS, PVOID*)>(u"PsReferenceProcessFilePointer")(app.get(), &file), STATUS_SUCCESS);
  EXPECT_EQ(file, extended.info.FileObject) << "the process's image file";
  ObDereferenceObject(file);
  EXPECT_EQ(seen[2].image_name, GetParam().native_name);
}

// The last argument names each instance after its case's `name`.
INSTANTIATE_TEST_SUITE_P(
    Process, CreationInfoTest,
    ::testing::Values(CreationInfoCase{"Drive", u"C:\\Program Files\\App\\app.exe",
                                       u"\\??\\C:\\Program Files\\App\\app.exe",
                                       u"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe"},
                      CreationInfoCase{"LowerCaseDrive", u"d:\\tools\\t.exe", u"\\??\\D:\\tools\\t.exe",
                                       u"\\Device\\HarddiskVolume2\\tools\\t.exe"},
                      CreationInfoCase{"Share", u"\\\\srv\\share\\x.exe", u"\\??\\UNC\\srv\\share\\x.exe",
                                       u"\\Device\\Mup\\srv\\share\\x.exe"}),
    [](const ::testing::TestParamInfo<CreationInfoCase>& param) { return param.param.name; });

TEST_F(ProcessNotifyTest, AProcessWithoutAnImageFileHasNoOpenName) {
  register_all();
  // A fresh spec, not app_spec: it sets an image path but no image file, so the creation info has
  // no file to report.
  km::control::ProcessSpec spec;
  spec.image_path = u"C:\\Windows\\notepad.exe";
  TestProcess app(spec);
  ASSERT_NE(app.get(), nullptr);
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].info.FileOpenNameAvailable, 0u);
  EXPECT_EQ(seen[1].info.FileObject, nullptr);
  EXPECT_EQ(seen[1].info.ImageFileName, nullptr);
  // With no image file, the image-load name is the image path exactly as given.
  EXPECT_EQ(seen[2].image_name, u"C:\\Windows\\notepad.exe") << "the image path stands for the image";
}

TEST_F(ProcessNotifyTest, TheImageLoadCanBeLeftToTheTest) {
  register_all();
  km::control::ProcessSpec spec = app_spec();
  // Turning the creation-time load off leaves image loads to explicit load_image calls.
  spec.load_image_at_creation = false;
  TestProcess app(spec);
  ASSERT_NE(app.get(), nullptr);
  EXPECT_EQ(take_calls().size(), 2u) << "the creation routines only";

  ASSERT_TRUE(km::control::load_image(app.get(), u"C:\\Windows\\System32\\ntdll.dll"));
  std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].image_name, u"C:\\Windows\\System32\\ntdll.dll") << "the name as given";
  EXPECT_EQ(seen[0].current_process, app.get());
  EXPECT_EQ(seen[0].current_thread_id, app.thread_id(0));

  km::control::end_process(app.get(), STATUS_SUCCESS);
  // Discards the exit notifications so the following check sees only what the refused load
  // produced.
  take_calls();
  EXPECT_FALSE(km::control::load_image(app.get(), u"C:\\x.dll")) << "not into an ended process";
  EXPECT_TRUE(take_calls().empty());
}

// With no creation routine registered, notify_process_created returns at its first check, so
// neither creation nor exit calls anything.
TEST_F(ProcessNotifyTest, NothingRegisteredNothingCalled) {
  TestProcess app(app_spec());
  ASSERT_NE(app.get(), nullptr);
  km::control::end_process(app.get(), STATUS_SUCCESS);
  EXPECT_TRUE(take_calls().empty());
}

// --- Registration and removal --------------------------------------------------------------------

TEST_F(ProcessNotifyTest, RegistrationAndRemovalAnswerAsWindows) {
  SetExRoutine set = set_ex();
  RemoveImageRoutine remove = remove_image();
  ASSERT_NE(set, nullptr);
  ASSERT_NE(remove, nullptr);
  // The steps exercise set_creation_routine's order of checks. A null routine is refused before
  // anything else, a duplicate or a full table gives STATUS_INVALID_PARAMETER, and removing an
  // absent routine gives STATUS_PROCEDURE_NOT_FOUND.
  struct Step {
    const char* what;
    NTSTATUS status;
    NTSTATUS expected;
  };
  // Each step runs when the table is built, in order.
  const Step steps[] = {
      {"remove plain, not registered", PsSetCreateProcessNotifyRoutine(&plain_routine, TRUE),
       STATUS_PROCEDURE_NOT_FOUND},
      {"remove extended, not registered", set(&extended_routine, TRUE), STATUS_PROCEDURE_NOT_FOUND},
      {"remove image, not registered", remove(&image_routine), STATUS_PROCEDURE_NOT_FOUND},
      {"plain NULL", PsSetCreateProcessNotifyRoutine(nullptr, FALSE), STATUS_INVALID_PARAMETER},
      {"extended NULL", set(nullptr, FALSE), STATUS_INVALID_PARAMETER},
      {"image NULL", PsSetLoadImageNotifyRoutine(nullptr), STATUS_INVALID_PARAMETER},
      {"plain", PsSetCreateProcessNotifyRoutine(&plain_routine, FALSE), STATUS_SUCCESS},
      {"plain again", PsSetCreateProcessNotifyRoutine(&plain_routine, FALSE), STATUS_INVALID_PARAMETER},
      {"extended", set(&extended_routine, FALSE), STATUS_SUCCESS},
      {"extended again", set(&extended_routine, FALSE), STATUS_INVALID_PARAMETER},
      {"image", PsSetLoadImageNotifyRoutine(&image_routine), STATUS_SUCCESS},
      {"image again", PsSetLoadImageNotifyRoutine(&image_routine), STATUS_INVALID_PARAMETER},
      {"remove plain", PsSetCreateProcessNotifyRoutine(&plain_routine, TRUE), STATUS_SUCCESS},
      {"remove plain twice", PsSetCreateProcessNotifyRoutine(&plain_routine, TRUE), STATUS_PROCEDURE_NOT_FOUND},
      {"remove extended", set(&extended_routine, TRUE), STATUS_SUCCESS},
      {"remove image", remove(&image_routine), STATUS_SUCCESS},
      {"remove image twice", remove(&image_routine), STATUS_PROCEDURE_NOT_FOUND},
  };
  for (const Step& step : steps) EXPECT_EQ(step.status, step.expected) << step.what;

  // Every routine was removed by the last steps, so neither creation nor exit should record a
  // call.
  TestProcess app(app_spec());
  km::control::end_process(app.get(), STATUS_SUCCESS);
  EXPECT_TRUE(take_calls().empty()) << "removed routines are not called";
}

// Each N is its own instantiation, giving a routine pointer the table does not take for a
// duplicate.
template <size_t N>
VOID numbered_routine(HANDLE, HANDLE, BOOLEAN) {}

template <size_t... N>
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> numbered_routines(std::index_sequence<N...>) {
  return {&numbered_routine<N>...};
}

TEST_F(ProcessNotifyTest, SixtyFourRoutinesAtMost) {
  // 65 is one more than kMaximumRoutines: the 65th is refused because the table already holds 64.
  // All 64 are then removed so no routine is left registered.
  const std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> routines = numbered_routines(std::make_index_sequence<65>());
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(PsSetCreateProcessNotifyRoutine(routines[i], FALSE), STATUS_SUCCESS);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(routines[64], FALSE), STATUS_INVALID_PARAMETER);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(PsSetCreateProcessNotifyRoutine(routines[i], TRUE), STATUS_SUCCESS);
}

TEST_F(ProcessNotifyTest, TheRoutinesFoundByNameCanBeTakenAway) {
  for (const char* name : {"PsSetCreateProcessNotifyRoutineEx", "PsRemoveLoadImageNotifyRoutine",
                           "PsReferenceProcessFilePointer", "IoQueryFileDosDeviceName"}) {
    SCOPED_TRACE(name);
    // Widens the ASCII name one character at a time to the UTF-16 text the lookup takes.
    const std::u16string wide(name, name + std::char_traits<char>::length(name));
    EXPECT_NE(found<void*>(wide.c_str()), nullptr);
    // Taking the name away makes the lookup return null; reset_system_routines below puts every
    // name back.
    km::control::set_system_routine(name, nullptr);
    EXPECT_EQ(found<void*>(wide.c_str()), nullptr);
  }
  km::control::reset_system_routines();
}

struct RegistrationFailureCase {
  const char* routine;
  // Filled by captureless lambdas, which convert to this plain function pointer.
  NTSTATUS (*register_routine)();
};

class RegistrationFailureTest : public ProcessNotifyTest,
                                public ::testing::WithParamInterface<RegistrationFailureCase> {};

TEST_P(RegistrationFailureTest, FailsWithTheStatusSet) {
  // A failure switch is consulted only when adding a routine, so registration fails with the
  // status set and removal is not affected.
  ASSERT_TRUE(km::control::fail_routine(GetParam().routine, STATUS_ACCESS_DENIED));
  EXPECT_EQ(GetParam().register_routine(), STATUS_ACCESS_DENIED);
  TestProcess app(app_spec());
  // Since registration failed, the process's creation notifies nothing.
  EXPECT_TRUE(take_calls().empty()) << "nothing registered";
  // Setting STATUS_SUCCESS turns the switch off again.
  ASSERT_TRUE(km::control::fail_routine(GetParam().routine, STATUS_SUCCESS));
  EXPECT_EQ(GetParam().register_routine(), STATUS_SUCCESS) << "the switch is off again";
}

INSTANTIATE_TEST_SUITE_P(
    Process, RegistrationFailureTest,
    ::testing::Values(RegistrationFailureCase{"PsSetCreateProcessNotifyRoutine",
                                              [] { return PsSetCreateProcessNotifyRoutine(&plain_routine, FALSE); }},
                      RegistrationFailureCase{"PsSetCreateProcessNotifyRoutineEx",
                                              [] { return set_ex()(&extended_routine, FALSE); }},
                      RegistrationFailureCase{"PsSetLoadImageNotifyRoutine",
                                              [] { return PsSetLoadImageNotifyRoutine(&image_routine); }}),
    [](const ::testing::TestParamInfo<RegistrationFailureCase>& param) { return std::string(param.param.routine); });

TEST_F(ProcessNotifyTest, FailureSwitchesRefuseUnknownNamesAndSuccessCodes) {
  // Refused because the name has no failure switch.
  EXPECT_FALSE(km::control::fail_routine("PsSetCreateThreadNotifyRoutine", STATUS_ACCESS_DENIED));
  // STATUS_PENDING counts as success under NT_SUCCESS, so it cannot be set as a failure.
  // STATUS_BUFFER_OVERFLOW is a warning and does not pass NT_SUCCESS.
  EXPECT_FALSE(km::control::fail_routine("ObQueryNameString", STATUS_PENDING));
  EXPECT_TRUE(km::control::fail_routine("ObQueryNameString", STATUS_BUFFER_OVERFLOW)) << "a warning is a failure";
  km::control::clear_routine_failures();
}

TEST_F(ProcessNotifyTest, StopReportsRoutinesLeftRegistered) {
  register_all();
  // The kernel is restarted before checking, so the fixture carries on. The report counts two
  // process routines because plain and extended share one table.
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  EXPECT_EQ(problems, (std::vector<std::string>{"2 process notify routine(s) still registered",
                                                "1 image-load notify routine(s) still registered"}));
  EXPECT_EQ(PsSetCreateProcessNotifyRoutine(&plain_routine, TRUE), STATUS_PROCEDURE_NOT_FOUND) << "forgotten";
}

// --- Start-up race hooks -------------------------------------------------------------------------

// The IDs of the processes one process-list query returns.
std::vector<ULONG_PTR> listed_process_ids() {
  // 8192 ULONGLONG elements give a 64 KiB buffer whose entries start 8-byte aligned.
  std::vector<ULONGLONG> buffer(8192);
  ULONG length = 0;
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                     static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)), &length),
            STATUS_SUCCESS);
  std::vector<ULONG_PTR> ids;
  auto* entry = reinterpret_cast<const UCHAR*>(buffer.data());
  // Walks the entries by NextEntryOffset until an entry gives 0; the first entry is read
  // unconditionally.
  for (;;) {
    const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(entry);
    ids.push_back(reinterpret_cast<ULONG_PTR>(process->UniqueProcessId));
    if (process->NextEntryOffset == 0) break;
    entry += process->NextEntryOffset;
  }
  return ids;
}

TEST_F(ProcessNotifyTest, TheListHookRunsAfterTheSnapshot) {
  TestProcess ending(app_spec());
  km::control::ProcessSpec spec;
  spec.process_id = 0x2000;
  std::unique_ptr<TestProcess> started;
  int runs = 0;
  // The hook acts only on its first run. Its changes land after the first snapshot was taken, so
  // only the second query shows them.
  km::control::set_process_list_hook([&] {
    if (runs++ > 0) return;
    started = std::make_unique<TestProcess>(spec);
    km::control::end_process(ending.get(), STATUS_SUCCESS);
  });
  const std::vector<ULONG_PTR> first = listed_process_ids();
  EXPECT_THAT(first, ::testing::Contains(ending.id())) << "ended after the snapshot";
  EXPECT_THAT(first, ::testing::Not(::testing::Contains(0x2000u))) << "started after the snapshot";
  const std::vector<ULONG_PTR> second = listed_process_ids();
  EXPECT_THAT(second, ::testing::Not(::testing::Contains(ending.id())));
  EXPECT_THAT(second, ::testing::Contains(0x2000u));
  // Clearing the hook stops it running, so the third query leaves `runs` at 2.
  km::control::set_process_list_hook({});
  listed_process_ids();
  EXPECT_EQ(runs, 2) << "removed";
}

TEST_F(ProcessNotifyTest, TheListHookRunsForEachQueryOfEitherClass) {
  int runs = 0;
  km::control::set_process_list_hook([&] { ++runs; });
  std::vector<ULONGLONG> buffer(8192);
  // The session class takes a request naming session 0, the buffer size and the buffer, rather
  // than the buffer directly.
  SYSTEM_SESSION_PROCESS_INFORMATION request{0, static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)), buffer.data()};
  ULONG length = 0;
  ASSERT_EQ(ZwQuerySystemInformation(SystemSessionProcessInformation, &request, sizeof request, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(runs, 1);
  // A null, zero-length buffer gets STATUS_INFO_LENGTH_MISMATCH, and the hook still runs for it.
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &length), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(runs, 2) << "a size query takes its snapshot too";
}

TEST_F(ProcessNotifyTest, TheOpenHookRunsAfterTheOpen) {
  TestProcess app(app_spec());
  std::vector<ULONG_PTR> asked;
  // The hook runs after each open and ends the process, so the first handle is valid yet shows the
  // exit.
  km::control::set_open_process_hook([&](ULONG_PTR process_id) {
    asked.push_back(process_id);
    km::control::end_process(app.get(), STATUS_ACCESS_DENIED);
  });
  CLIENT_ID client{reinterpret_cast<HANDLE>(app.id()), nullptr};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  Handle handle;
  ASSERT_EQ(ZwOpenProcess(handle.out(), PROCESS_QUERY_INFORMATION, &attributes, &client), STATUS_SUCCESS)
      << "opened before the hook ended it";
  PROCESS_BASIC_INFORMATION basic{};
  ASSERT_EQ(ZwQueryInformationProcess(handle.value, ProcessBasicInformation, &basic, sizeof basic, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(basic.ExitStatus, STATUS_ACCESS_DENIED) << "it ended in the window";
  Handle again;
  // Once the process has ended, opening it by ID fails, but the hook still records the ID it was
  // asked for.
  EXPECT_EQ(ZwOpenProcess(again.out(), PROCESS_QUERY_INFORMATION, &attributes, &client), STATUS_INVALID_CID);
  EXPECT_EQ(asked, (std::vector<ULONG_PTR>{app.id(), app.id()})) << "after failed opens too";
}

TEST_F(ProcessNotifyTest, AKernelStartRemovesTheHooks) {
  int runs = 0;
  km::control::set_process_list_hook([&] { ++runs; });
  km::control::set_open_process_hook([&](ULONG_PTR) { ++runs; });
  // An empty report means nothing was left registered when the kernel stopped.
  ASSERT_TRUE(km::control::stop_kernel().empty());
  km::control::start_kernel(kernel_config());
  listed_process_ids();
  CLIENT_ID client{reinterpret_cast<HANDLE>(4), nullptr};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  Handle handle;
  // After the restart, neither a list query nor this open of process ID 4 may run a hook.
  ASSERT_EQ(ZwOpenProcess(handle.out(), PROCESS_QUERY_INFORMATION, &attributes, &client), STATUS_SUCCESS);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace notify_testing
