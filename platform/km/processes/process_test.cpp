// Processes: the system's own, those a test creates (IDs, PEB, threads, token), finding and
// opening them, their basic information, running code in them, and ending them.

#include "km/control/process.h"

#include <gmock/gmock.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/zw_test_support.h"
#include "km/control/kernel.h"
#include "km/control/security.h"
#include "km/control/system.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/process.h"
#include "km/rtl.h"
#include "km/security.h"
#include "km/status.h"
#include "km/system.h"
#include "km/thread.h"
#include "km/time.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/kernel/token_fixtures.h"
#include "thread_test_support.h"

namespace {

using namespace std::string_literals;

using km::testing_support::Handle;
using testing_support::ObjectHolder;
using testing_support::TestProcess;

// Process and thread IDs travel as HANDLE values in these APIs, so a plain number such as 1000 is
// cast to the pointer-sized handle type before lookups and comparisons.
HANDLE as_handle(ULONG_PTR id) { return reinterpret_cast<HANDLE>(id); }

// Length counts bytes, so a 30-byte string yields 15 code units; the copy stops there and never
// reads a terminating zero.
std::u16string text_of(const UNICODE_STRING& string) {
  return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

// The process's basic information through a handle of its own.
PROCESS_BASIC_INFORMATION basic_information(PEPROCESS process) {
  PROCESS_BASIC_INFORMATION information{};
  HANDLE handle = nullptr;
  // The handle carries only limited query access, so each caller also checks that
  // ProcessBasicInformation is served under that right.
  EXPECT_EQ(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, PROCESS_QUERY_LIMITED_INFORMATION,
                                  *PsProcessType, KernelMode, &handle),
            STATUS_SUCCESS);
  ULONG length = 0;
  EXPECT_EQ(ZwQueryInformationProcess(handle, ProcessBasicInformation, &information, sizeof information, &length),
            STATUS_SUCCESS);
  // The returned length must equal the whole structure, since the query accepts only an exact-size
  // buffer (see the Short and Long cases below).
  EXPECT_EQ(length, sizeof information);
  // The handle is closed before returning; the structure is returned by value, so nothing uses the
  // handle afterwards.
  ZwClose(handle);
  return information;
}

std::string user_of(PEPROCESS process) {
  // The token reference taken here is dropped at the end with PsDereferencePrimaryToken, after the
  // SID has been read out of it.
  PACCESS_TOKEN token = PsReferencePrimaryToken(process);
  PVOID information = nullptr;
  // SeQueryInformationToken allocates the TOKEN_USER buffer, which is released with ExFreePool
  // once the SID text has been built.
  EXPECT_EQ(SeQueryInformationToken(token, TokenUser, &information), STATUS_SUCCESS);
  UNICODE_STRING text{};
  // TRUE makes RtlConvertSidToUnicodeString allocate the text buffer, so it is paired with
  // RtlFreeUnicodeString below.
  EXPECT_EQ(RtlConvertSidToUnicodeString(&text, static_cast<TOKEN_USER*>(information)->User.Sid, TRUE), STATUS_SUCCESS);
  // Each UTF-16 unit is narrowed to one char, which keeps SID text intact because it holds only
  // letters, digits and dashes.
  std::string user(text.Buffer, text.Buffer + text.Length / sizeof(WCHAR));
  RtlFreeUnicodeString(&text);
  ExFreePool(information);
  PsDereferencePrimaryToken(token);
  return user;
}

// Looks a routine up by name as a driver would; a name removed with set_system_routine yields
// null, as TheProcessRoutinesCanBeTakenAway shows.
void* routine(const char16_t* name) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  return MmGetSystemRoutineAddress(&text);
}

using ProcessTest = testing_support::KernelTest;

// --- The system's own processes ---------------------------------------------------------------

struct Builtin {
  // Becomes the test-name suffix through the name generator of the instantiation, so it must be a
  // valid identifier.
  const char* name;
  // The ID the lookup uses and that UniqueProcessId must echo back.
  ULONG_PTR process_id;
};

class ProcessBuiltinTest : public ProcessTest, public ::testing::WithParamInterface<Builtin> {};

// Each built-in process is found by ID, reports STATUS_PENDING as its exit status through both the
// query and PsGetProcessExitStatus, and carries a token whose user SID text is S-1-5-18.
TEST_P(ProcessBuiltinTest, ExistsFromStartWithTheSystemToken) {
  PEPROCESS process = nullptr;
  ASSERT_EQ(PsLookupProcessByProcessId(as_handle(GetParam().process_id), &process), STATUS_SUCCESS);
  const PROCESS_BASIC_INFORMATION information = basic_information(process);
  EXPECT_EQ(information.UniqueProcessId, GetParam().process_id);
  EXPECT_EQ(information.ExitStatus, STATUS_PENDING);
  EXPECT_EQ(user_of(process), "S-1-5-18");
  EXPECT_EQ(PsGetProcessExitStatus(process), STATUS_PENDING);
  // The lookup returned a reference; leaving it would show up at stop_kernel as a Process object
  // still referenced.
  ObDereferenceObject(process);
}

// Two cases: the System process at ID 4 and the host at ID 1000, the default host ID that
// ProcessOtherHostTest replaces.
INSTANTIATE_TEST_SUITE_P(Process, ProcessBuiltinTest, ::testing::Values(Builtin{"System", 4}, Builtin{"Host", 1000}),
                         [](const ::testing::TestParamInfo<Builtin>& param) { return param.param.name; });

TEST_F(ProcessTest, TheIdleProcessIsNotFoundByItsId) {
  // The out pointer is preset to a nonzero dummy so the test can see that a failed lookup writes
  // null into it.
  PEPROCESS process = reinterpret_cast<PEPROCESS>(0x1);
  EXPECT_EQ(PsLookupProcessByProcessId(as_handle(0), &process), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(process, nullptr);
}

TEST_F(ProcessTest, TheTestThreadRunsInTheHostProcess) {
  EXPECT_EQ(PsGetCurrentProcessId(), as_handle(1000));
  EXPECT_EQ(IoGetCurrentProcess(), PsGetCurrentProcess());
  EXPECT_EQ(basic_information(PsGetCurrentProcess()).UniqueProcessId, 1000u);
  EXPECT_NE(basic_information(PsGetCurrentProcess()).PebBaseAddress, nullptr);
  PROCESS_BASIC_INFORMATION information{};
  // NtCurrentProcess is a pseudo-handle that needs no open or close, and a null return-length
  // pointer is accepted.
  EXPECT_EQ(
      ZwQueryInformationProcess(NtCurrentProcess(), ProcessBasicInformation, &information, sizeof information, nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(information.UniqueProcessId, 1000u);
}

class ProcessOtherHostTest : public ProcessTest {
 protected:
  // Returns a default configuration except for the host process ID, so this suite's tests expect
  // 2000 wherever the others expect 1000.
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.host_process_id = 2000;
    return config;
  }
};

TEST_F(ProcessOtherHostTest, TheHostProcessTakesTheConfiguredId) {
  EXPECT_EQ(PsGetCurrentProcessId(), as_handle(2000));
  EXPECT_EQ(PsGetThreadProcessId(PsGetCurrentThread()), as_handle(2000));
  PEPROCESS process = nullptr;
  ASSERT_EQ(PsLookupProcessByProcessId(as_handle(2000), &process), STATUS_SUCCESS);
  EXPECT_EQ(process, PsGetCurrentProcess());
  ObDereferenceObject(process);
  // With the host moved, ID 1000 names no process at all.
  EXPECT_EQ(PsLookupProcessByProcessId(as_handle(1000), &process), STATUS_INVALID_PARAMETER);
}

// --- Creating processes -----------------------------------------------------------------------

TEST_F(ProcessTest, TheKernelHandsOutDistinctIdsInStepsOfFour) {
  // Three threads per process give eight IDs in all, with the test thread's own, to check against
  // each other.
  km::control::ProcessSpec spec;
  spec.thread_count = 3;
  TestProcess first(spec);
  TestProcess second(spec);
  ASSERT_NE(first.get(), nullptr);
  ASSERT_NE(second.get(), nullptr);
  std::vector<ULONG_PTR> ids = {first.id(), second.id()};
  for (const TestProcess* process : {&first, &second}) {
    for (ULONG i = 0; i < 3; ++i) ids.push_back(process->thread_id(i));
    // Asking for an index past the last thread returns 0 instead of failing.
    EXPECT_EQ(process->thread_id(3), 0u) << "no fourth thread";
  }
  ids.push_back(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()));
  for (size_t i = 0; i < ids.size(); ++i) {
    // Every ID must be a nonzero multiple of four and must avoid 4 and 1000, the IDs of the System
    // and host processes.
    EXPECT_EQ(ids[i] % 4, 0u) << ids[i];
    EXPECT_NE(ids[i], 0u);
    EXPECT_NE(ids[i], 4u);
    EXPECT_NE(ids[i], 1000u);
    // Each pair is compared once; with eight IDs that is 28 comparisons, process IDs against
    // thread IDs included.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]) << "process and thread IDs come from one table";
  }
}

TEST_F(ProcessTest, ChosenIdsAreKept) {
  km::control::ProcessSpec spec;
  // 0x1F40 is 8000 and 0x1F44 is 8004, both multiples of four, so the spec is accepted as given.
  spec.process_id = 0x1F40;
  spec.parent_process_id = 1000;
  spec.session_id = 2;
  spec.thread_ids = {0x1F44, 0x2000};
  TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  EXPECT_EQ(process.id(), 0x1F40u);
  EXPECT_EQ(process.thread_id(0), 0x1F44u);
  EXPECT_EQ(process.thread_id(1), 0x2000u);
  const PROCESS_BASIC_INFORMATION information = basic_information(process.get());
  EXPECT_EQ(information.InheritedFromUniqueProcessId, 1000u);
  // Both routines are fetched by name and cast to their signatures; the ASSERTs below stop the
  // test before a null pointer could be called.
  auto session_id = reinterpret_cast<ULONG (*)(PEPROCESS)>(routine(u"PsGetProcessSessionId"));
  auto process_id = reinterpret_cast<HANDLE (*)(PEPROCESS)>(routine(u"PsGetProcessId"));
  ASSERT_NE(session_id, nullptr);
  ASSERT_NE(process_id, nullptr);
  EXPECT_EQ(session_id(process.get()), 2u);
  EXPECT_EQ(process_id(process.get()), as_handle(0x1F40));
}

TEST_F(ProcessTest, TheProcessRoutinesCanBeTakenAway) {
  // After removal MmGetSystemRoutineAddress returns null for these names, as a driver probing for
  // optional routines would see.
  km::control::set_system_routine("PsGetProcessId", nullptr);
  km::control::set_system_routine("PsGetProcessSessionId", nullptr);
  EXPECT_EQ(routine(u"PsGetProcessId"), nullptr);
  EXPECT_EQ(routine(u"PsGetProcessSessionId"), nullptr);
  // reset_system_routines restores the whole table, so one check on PsGetProcessId stands for
  // both.
  km::control::reset_system_routines();
  EXPECT_NE(routine(u"PsGetProcessId"), nullptr);
}

TEST_F(ProcessTest, TheDefaultTokenIsSystemsAndAGivenOneIsKept) {
  // An empty spec gives the process the same user SID as the built-in processes.
  TestProcess service(km::control::ProcessSpec{});
  EXPECT_EQ(user_of(service.get()), "S-1-5-18");
  // ObjectHolder keeps the test's reference to the made token and drops it when reset or
  // destroyed.
  ObjectHolder user = testing_support::make_token(testing_support::interactive_token_spec({0x9000, 0}));
  km::control::ProcessSpec spec;
  spec.token = user.get();
  TestProcess interactive(spec);
  // PsReferencePrimaryToken hands back the very token passed in the spec, and its reference is
  // dropped straight away.
  PACCESS_TOKEN token = PsReferencePrimaryToken(interactive.get());
  EXPECT_EQ(token, user.get());
  PsDereferencePrimaryToken(token);
  user.reset();  // the process keeps its own reference
  // Reading the user after the holder's reference is gone shows the token lives on through the
  // process.
  EXPECT_EQ(user_of(interactive.get()), testing_support::kUserSid);
}

TEST_F(ProcessTest, ThePebHoldsTheParametersAndTheEnvironment) {
  km::control::ProcessSpec spec;
  spec.image_file_name = u"notepad.exe";
  spec.image_path = u"C:\\Windows\\System32\\notepad.exe";
  spec.command_line = u"notepad.exe C:\\a.txt";
  spec.environment = {u"PATH=C:\\Windows", u"USERNAME=alice"};
  TestProcess process(spec);
  const PPEB peb = basic_information(process.get()).PebBaseAddress;
  ASSERT_NE(peb, nullptr);
  const RTL_USER_PROCESS_PARAMETERS& parameters = *peb->ProcessParameters;
  EXPECT_EQ(text_of(parameters.ImagePathName), spec.image_path);
  EXPECT_EQ(text_of(parameters.CommandLine), spec.command_line);
  // The command line also carries a zero just past Length, so code reading it as a plain C string
  // stops there.
  EXPECT_EQ(parameters.CommandLine.Buffer[parameters.CommandLine.Length / sizeof(WCHAR)], u'\0');
  // The s suffix keeps the embedded zeros; without it the string would end at the first one. The
  // block is 15 + 1 + 14 + 1 + 1 = 32 units, so EnvironmentSize must be 64 bytes.
  const std::u16string block = u"PATH=C:\\Windows\0USERNAME=alice\0\0"s;
  // EnvironmentSize counts bytes, the terminating double zero included.
  ASSERT_EQ(parameters.EnvironmentSize, block.size() * sizeof(WCHAR));
  EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(parameters.Environment), block.size()), block);
}

TEST_F(ProcessTest, AnEmptyEnvironmentIsTwoZeros) {
  TestProcess process(km::control::ProcessSpec{});
  const RTL_USER_PROCESS_PARAMETERS& parameters = *basic_information(process.get()).PebBaseAddress->ProcessParameters;
  // With no variables the block is only the terminating two zeros: 2 units, 4 bytes.
  ASSERT_EQ(parameters.EnvironmentSize, 2 * sizeof(WCHAR));
  EXPECT_EQ(static_cast<const WCHAR*>(parameters.Environment)[0], u'\0');
  EXPECT_EQ(static_cast<const WCHAR*>(parameters.Environment)[1], u'\0');
  // An unset image path stays an empty counted string.
  EXPECT_EQ(parameters.ImagePathName.Length, 0);
}

// One way to spoil an otherwise valid spec; the spoiler receives the process ID and first thread
// ID of a running process so it can reuse a taken ID.
struct RefusedProcess {
  const char* name;
  void (*spoil)(km::control::ProcessSpec& spec, ULONG_PTR taken_process, ULONG_PTR taken_thread);
};

class ProcessRefusedTest : public ProcessTest, public ::testing::WithParamInterface<RefusedProcess> {};

// A refused spec leaves nothing behind: the IDs it reserved are free again afterwards.
TEST_P(ProcessRefusedTest, CreateProcessReturnsNull) {
  // existing supplies the taken IDs used by the IdOfARunningProcess, IdOfALiveThread and
  // ThreadIdTaken cases.
  TestProcess existing(km::control::ProcessSpec{});
  km::control::ProcessSpec spec;
  // 0x3000 and 0x3004 are valid free IDs, so a refusal comes from the spoiled field alone.
  spec.process_id = 0x3000;
  spec.thread_ids = {0x3004};
  GetParam().spoil(spec, existing.id(), existing.thread_id());
  EXPECT_EQ(km::control::create_process(spec), nullptr);

  // Creating with the same IDs must now succeed, which would fail if the refused attempt had kept
  // 0x3000 or 0x3004 reserved.
  km::control::ProcessSpec again;
  again.process_id = 0x3000;
  again.thread_ids = {0x3004};
  TestProcess process(again);
  EXPECT_NE(process.get(), nullptr);
}

// 0x3001 is not a multiple of four; 4 belongs to System; a thread ID cannot serve as a process ID
// since both share one table; a repeated 0x3004 or a zero thread ID is refused; a process object
// is not a token; 32767 units of command line would need 65534 bytes plus a terminator, past a
// USHORT.
INSTANTIATE_TEST_SUITE_P(
    Process, ProcessRefusedTest,
    ::testing::Values(RefusedProcess{"IdNotAMultipleOfFour", [](km::control::ProcessSpec& spec, ULONG_PTR,
                                                                ULONG_PTR) { spec.process_id = 0x3001; }},
                      RefusedProcess{"IdOfTheSystemProcess",
                                     [](km::control::ProcessSpec& spec, ULONG_PTR, ULONG_PTR) { spec.process_id = 4; }},
                      RefusedProcess{"IdOfARunningProcess", [](km::control::ProcessSpec& spec, ULONG_PTR taken,
                                                               ULONG_PTR) { spec.process_id = taken; }},
                      RefusedProcess{"IdOfALiveThread", [](km::control::ProcessSpec& spec, ULONG_PTR,
                                                           ULONG_PTR taken) { spec.process_id = taken; }},
                      RefusedProcess{"ThreadIdTaken", [](km::control::ProcessSpec& spec, ULONG_PTR,
                                                         ULONG_PTR taken) { spec.thread_ids.push_back(taken); }},
                      RefusedProcess{"ThreadIdTwice", [](km::control::ProcessSpec& spec, ULONG_PTR,
                                                         ULONG_PTR) { spec.thread_ids.push_back(0x3004); }},
                      RefusedProcess{"ThreadIdZero", [](km::control::ProcessSpec& spec, ULONG_PTR,
                                                        ULONG_PTR) { spec.thread_ids.push_back(0); }},
                      RefusedProcess{"TokenNotAToken", [](km::control::ProcessSpec& spec, ULONG_PTR,
                                                          ULONG_PTR) { spec.token = PsGetCurrentProcess(); }},
                      RefusedProcess{"EmptyEnvironmentString",
                                     [](km::control::ProcessSpec& spec, ULONG_PTR, ULONG_PTR) {
                                       // The empty second entry is the fault: followed by its
                                       // separator it would form the double zero that ends the
                                       // block.
                                       spec.environment = {u"A=1", u""};
                                     }},
                      RefusedProcess{"ZeroInAnEnvironmentString", [](km::control::ProcessSpec& spec, ULONG_PTR,
                                                                     ULONG_PTR) { spec.environment = {u"A=1\0B=2"s}; }},
                      RefusedProcess{"CommandLineTooLong", [](km::control::ProcessSpec& spec, ULONG_PTR,
                                                              ULONG_PTR) { spec.command_line.assign(32767, u'x'); }}),
    [](const ::testing::TestParamInfo<RefusedProcess>& param) { return param.param.name; });

TEST_F(ProcessTest, TheLongestCommandLineFitsACountedString) {
  km::control::ProcessSpec spec;
  // 32766 units make Length 65532 bytes; with the terminating zero MaximumLength is 65534, still
  // within a USHORT, while one more unit would need 65536.
  spec.command_line.assign(32766, u'x');
  TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  const UNICODE_STRING& line = basic_information(process.get()).PebBaseAddress->ProcessParameters->CommandLine;
  EXPECT_EQ(line.Length, 65532);
  EXPECT_EQ(line.MaximumLength, 65534);
}

// --- Finding and opening ------------------------------------------------------------------------

TEST_F(ProcessTest, LookupFindsARunningProcessWithAReference) {
  TestProcess created(km::control::ProcessSpec{});
  PEPROCESS process = nullptr;
  // Lookup returns the same object the test holds, with an extra reference that is released next.
  ASSERT_EQ(PsLookupProcessByProcessId(as_handle(created.id()), &process), STATUS_SUCCESS);
  EXPECT_EQ(process, created.get());
  ObDereferenceObject(process);
  // 4000 past the created ID is still a multiple of four, yet names no process.
  EXPECT_EQ(PsLookupProcessByProcessId(as_handle(created.id() + 4000), &process), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PsLookupProcessByProcessId(as_handle(created.thread_id()), &process), STATUS_INVALID_PARAMETER)
      << "a thread's ID names no process";
}

// Threads are found by their ID while their process runs: a created process's, and the calling
// test thread itself (an adopted one); a process ID or an ended process's thread is not.
TEST_F(ProcessTest, ThreadLookupFindsLiveThreadsWithAReference) {
  PETHREAD thread = nullptr;
  // Keeps thread 0's ID so it can be looked up after the block, once created has been destroyed
  // and its process ended.
  ULONG_PTR ended_thread_id = 0;
  {
    km::control::ProcessSpec spec;
    spec.thread_count = 2;
    TestProcess created(spec);
    ASSERT_EQ(PsLookupThreadByThreadId(as_handle(created.thread_id(1)), &thread), STATUS_SUCCESS);
    EXPECT_EQ(PsGetThreadId(thread), as_handle(created.thread_id(1)));
    EXPECT_EQ(PsGetThreadProcessId(thread), as_handle(created.id()));
    ObDereferenceObject(thread);
    EXPECT_EQ(PsLookupThreadByThreadId(as_handle(created.id()), &thread), STATUS_INVALID_PARAMETER)
        << "a process's ID names no thread";
    // A failed lookup writes null into the out pointer.
    EXPECT_EQ(thread, nullptr);
    ended_thread_id = created.thread_id(0);
  }
  EXPECT_EQ(PsLookupThreadByThreadId(as_handle(ended_thread_id), &thread), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(PsLookupThreadByThreadId(PsGetCurrentThreadId(), &thread), STATUS_SUCCESS);
  EXPECT_EQ(thread, PsGetCurrentThread());
  ObDereferenceObject(thread);
  // A null out pointer is refused rather than written through.
  EXPECT_EQ(PsLookupThreadByThreadId(PsGetCurrentThreadId(), nullptr), STATUS_INVALID_PARAMETER);
}

// A marked thread answers terminating while its neighbour does not, and it still runs bodies.
TEST_F(ProcessTest, AMarkedThreadIsTerminatingAndKeepsRunning) {
  km::control::ProcessSpec spec;
  spec.thread_count = 2;
  TestProcess created(spec);
  // A two-thread process has indices 0 and 1 only, so marking index 2 fails.
  EXPECT_FALSE(km::control::mark_thread_terminating(created.get(), 2));
  ASSERT_TRUE(km::control::mark_thread_terminating(created.get(), 1));
  bool ran = false;
  // The body runs on thread index 1, so PsIsThreadTerminating reads the mark from inside that
  // thread.
  EXPECT_TRUE(km::control::run_in_process(
      created.get(), [&ran] { ran = PsIsThreadTerminating(PsGetCurrentThread()) == TRUE; }, 1));
  EXPECT_TRUE(ran);
  PETHREAD first = nullptr;
  ASSERT_EQ(PsLookupThreadByThreadId(as_handle(created.thread_id(0)), &first), STATUS_SUCCESS);
  // Only index 1 was marked; thread 0 is unaffected.
  EXPECT_FALSE(PsIsThreadTerminating(first));
  ObDereferenceObject(first);
}

// A process may show no threads at all, and still ends as any other does.
TEST_F(ProcessTest, AProcessWithoutThreadsRunsAndEnds) {
  km::control::ProcessSpec spec;
  spec.thread_count = 0;
  TestProcess created(spec);
  ASSERT_NE(created.get(), nullptr);
  EXPECT_EQ(created.thread_id(0), 0u);
  // With no threads, index 0 cannot be marked.
  EXPECT_FALSE(km::control::mark_thread_terminating(created.get(), 0));
}

struct ProcessOpenCase {
  const char* name;
  // Whether the CLIENT_ID names the target, an ID 0x7FF0 expected to name no process, or is passed
  // as null altogether.
  enum class Id { Process, Unknown, None } process;
  // Which thread ID the CLIENT_ID adds: none, one of the target's, or one of the other process's.
  enum class Thread { None, Own, Other } thread;
  // with_name takes precedence over with_attributes when both are true, as the choice of given
  // shows.
  bool with_name;
  bool with_attributes;
  NTSTATUS status;
};

class ProcessOpenTest : public ProcessTest, public ::testing::WithParamInterface<ProcessOpenCase> {};

TEST_P(ProcessOpenTest, OpenByClientId) {
  const ProcessOpenCase& c = GetParam();
  TestProcess target(km::control::ProcessSpec{});
  TestProcess other(km::control::ProcessSpec{});
  CLIENT_ID client_id{};
  client_id.UniqueProcess = as_handle(c.process == ProcessOpenCase::Id::Unknown ? 0x7FF0 : target.id());
  if (c.thread == ProcessOpenCase::Thread::Own) client_id.UniqueThread = as_handle(target.thread_id());
  if (c.thread == ProcessOpenCase::Thread::Other) client_id.UniqueThread = as_handle(other.thread_id());
  km::testing_support::ObjectName name(u"\\BaseNamedObjects\\x");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  POBJECT_ATTRIBUTES given = c.with_name ? name.get() : c.with_attributes ? &attributes : nullptr;
  Handle handle;
  EXPECT_EQ(ZwOpenProcess(handle.out(), PROCESS_QUERY_INFORMATION, given,
                          c.process == ProcessOpenCase::Id::None ? nullptr : &client_id),
            c.status);
  // A failed open must leave the out handle null.
  if (c.status != STATUS_SUCCESS) {
    EXPECT_EQ(handle.value, nullptr);
    return;
  }
  PVOID object = nullptr;
  ASSERT_EQ(
      ObReferenceObjectByHandle(handle.value, PROCESS_QUERY_INFORMATION, *PsProcessType, KernelMode, &object, nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(object, target.get());
  ObDereferenceObject(object);
  // The handle's object is a process, so referencing it as a token fails with a type mismatch.
  EXPECT_EQ(ObReferenceObjectByHandle(handle.value, 0, *SeTokenObjectType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
}

// A name together with a client ID, or no client ID, is a parameter mix; a thread of another
// process or an unknown ID gives STATUS_INVALID_CID; null object attributes give
// STATUS_INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Process, ProcessOpenTest,
    ::testing::Values(ProcessOpenCase{"ById", ProcessOpenCase::Id::Process, ProcessOpenCase::Thread::None, false, true,
                                      STATUS_SUCCESS},
                      ProcessOpenCase{"ByIdAndItsThread", ProcessOpenCase::Id::Process, ProcessOpenCase::Thread::Own,
                                      false, true, STATUS_SUCCESS},
                      ProcessOpenCase{"ByIdAndAnotherProcesssThread", ProcessOpenCase::Id::Process,
                                      ProcessOpenCase::Thread::Other, false, true, STATUS_INVALID_CID},
                      ProcessOpenCase{"UnknownId", ProcessOpenCase::Id::Unknown, ProcessOpenCase::Thread::None, false,
                                      true, STATUS_INVALID_CID},
                      ProcessOpenCase{"NoClientId", ProcessOpenCase::Id::None, ProcessOpenCase::Thread::None, false,
                                      true, STATUS_INVALID_PARAMETER_MIX},
                      ProcessOpenCase{"NameAndClientId", ProcessOpenCase::Id::Process, ProcessOpenCase::Thread::None,
                                      true, true, STATUS_INVALID_PARAMETER_MIX},
                      ProcessOpenCase{"NoAttributes", ProcessOpenCase::Id::Process, ProcessOpenCase::Thread::None,
                                      false, false, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<ProcessOpenCase>& param) { return param.param.name; });

struct QueryCase {
  const char* name;
  PROCESSINFOCLASS information_class;
  ULONG length;
  ACCESS_MASK access;
  NTSTATUS status;
};

class ProcessQueryTest : public ProcessTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ProcessQueryTest, BasicInformationChecks) {
  const QueryCase& c = GetParam();
  TestProcess process(km::control::ProcessSpec{});
  Handle handle;
  ASSERT_EQ(ObOpenObjectByPointer(process.get(), OBJ_KERNEL_HANDLE, nullptr, c.access, *PsProcessType, KernelMode,
                                  handle.out()),
            STATUS_SUCCESS);
  // Eight-byte alignment and 64 bytes leave room for the 48-byte structure and for the
  // one-byte-too-long case.
  alignas(8) UCHAR buffer[64];
  // The 0xEE fill lets a failing case show the buffer was left untouched; length starts at 0xEEEE
  // for the same purpose.
  std::memset(buffer, 0xEE, sizeof buffer);
  ULONG length = 0xEEEE;
  EXPECT_EQ(ZwQueryInformationProcess(handle.value, c.information_class, buffer, c.length, &length), c.status);
  if (c.status == STATUS_SUCCESS) {
    EXPECT_EQ(length, sizeof(PROCESS_BASIC_INFORMATION));
  } else {
    EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
  }
}

// 48 is sizeof(PROCESS_BASIC_INFORMATION) on a 64-bit build, so 47, 49 and 0 are mismatches;
// query, limited-query, GENERIC_READ and MAXIMUM_ALLOWED access all succeed, SYNCHRONIZE alone is
// denied, and ProcessIoCounters is not served.
INSTANTIATE_TEST_SUITE_P(
    Process, ProcessQueryTest,
    ::testing::Values(QueryCase{"Exact", ProcessBasicInformation, 48, PROCESS_QUERY_INFORMATION, STATUS_SUCCESS},
                      QueryCase{"LimitedAccess", ProcessBasicInformation, 48, PROCESS_QUERY_LIMITED_INFORMATION,
                                STATUS_SUCCESS},
                      QueryCase{"GenericRead", ProcessBasicInformation, 48, GENERIC_READ, STATUS_SUCCESS},
                      QueryCase{"MaximumAllowed", ProcessBasicInformation, 48, MAXIMUM_ALLOWED, STATUS_SUCCESS},
                      QueryCase{"SynchronizeOnly", ProcessBasicInformation, 48, SYNCHRONIZE, STATUS_ACCESS_DENIED},
                      QueryCase{"Short", ProcessBasicInformation, 47, PROCESS_ALL_ACCESS, STATUS_INFO_LENGTH_MISMATCH},
                      QueryCase{"Long", ProcessBasicInformation, 49, PROCESS_ALL_ACCESS, STATUS_INFO_LENGTH_MISMATCH},
                      QueryCase{"Empty", ProcessBasicInformation, 0, PROCESS_ALL_ACCESS, STATUS_INFO_LENGTH_MISMATCH},
                      QueryCase{"OtherClass", ProcessIoCounters, 48, PROCESS_ALL_ACCESS, STATUS_INVALID_INFO_CLASS}),
    [](const ::testing::TestParamInfo<QueryCase>& param) { return param.param.name; });

TEST_F(ProcessTest, QueryChecksTheHandle) {
  PROCESS_BASIC_INFORMATION information;
  // 0x1234 is not an open handle, so the query reports STATUS_INVALID_HANDLE.
  EXPECT_EQ(
      ZwQueryInformationProcess(as_handle(0x1234), ProcessBasicInformation, &information, sizeof information, nullptr),
      STATUS_INVALID_HANDLE);
  ObjectHolder token(km::control::create_token("S-1-5-18"));
  Handle handle;
  // A null object type lets the token be opened by pointer; querying process information through
  // that handle then reports a type mismatch.
  ASSERT_EQ(ObOpenObjectByPointer(token.get(), 0, nullptr, TOKEN_ALL_ACCESS, nullptr, KernelMode, handle.out()),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryInformationProcess(handle.value, ProcessBasicInformation, &information, sizeof information, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(ProcessTest, TheCurrentProcessHandleReferencesTheCurrentProcess) {
  PVOID object = nullptr;
  // The pseudo-handle resolves to the current process even under UserMode checks with full access
  // requested.
  ASSERT_EQ(
      ObReferenceObjectByHandle(NtCurrentProcess(), PROCESS_ALL_ACCESS, *PsProcessType, UserMode, &object, nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(object, PsGetCurrentProcess());
  ObDereferenceObject(object);
  // ZwCurrentProcess names a process, so asking for a thread fails with a type mismatch.
  EXPECT_EQ(ObReferenceObjectByHandle(ZwCurrentProcess(), 0, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
}

// --- Ending -------------------------------------------------------------------------------------

TEST_F(ProcessTest, AnEndedProcessLeavesTheListAndKeepsItsStatus) {
  TestProcess process(km::control::ProcessSpec{});
  Handle handle;
  // The handle opened before ending keeps the object reachable, so it can still be queried after
  // end_process.
  ASSERT_EQ(
      ObOpenObjectByPointer(process.get(), 0, nullptr, PROCESS_QUERY_INFORMATION, nullptr, KernelMode, handle.out()),
      STATUS_SUCCESS);
  const ULONG_PTR id = process.id();
  // The first end_process sets the exit status; the second finds the process ended, so
  // STATUS_ACCESS_DENIED stays.
  km::control::end_process(process.get(), STATUS_ACCESS_DENIED);
  km::control::end_process(process.get(), STATUS_SUCCESS);  // already ended: nothing changes
  EXPECT_EQ(PsGetProcessExitStatus(process.get()), STATUS_ACCESS_DENIED);
  PROCESS_BASIC_INFORMATION information{};
  ASSERT_EQ(ZwQueryInformationProcess(handle.value, ProcessBasicInformation, &information, sizeof information, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(information.ExitStatus, STATUS_ACCESS_DENIED);
  PEPROCESS found = nullptr;
  // An ended process leaves the list, so neither lookup by ID nor ZwOpenProcess by client ID finds
  // it.
  EXPECT_EQ(PsLookupProcessByProcessId(as_handle(id), &found), STATUS_INVALID_PARAMETER);
  CLIENT_ID client_id{as_handle(id), nullptr};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  Handle reopened;
  EXPECT_EQ(ZwOpenProcess(reopened.out(), PROCESS_QUERY_INFORMATION, &attributes, &client_id), STATUS_INVALID_CID);
  // No body can run in it either, and its threads are gone: thread_id(0) reads 0.
  EXPECT_FALSE(km::control::run_in_process(process.get(), [] {}));
  EXPECT_EQ(process.thread_id(0), 0u);

  km::control::ProcessSpec spec;
  spec.process_id = id;
  EXPECT_EQ(km::control::create_process(spec), nullptr) << "the ID stays taken while the object is referenced";
}

TEST_F(ProcessTest, StopReportsProcessesLeftRunning) {
  km::control::ProcessSpec spec;
  spec.image_file_name = u"left.exe";
  spec.process_id = 0x4000;
  PEPROCESS process = km::control::create_process(spec);
  ASSERT_NE(process, nullptr);
  // create_process returned a reference for the caller; dropping it leaves the process alive only
  // through the kernel's list.
  ObDereferenceObject(process);  // the list still holds it
  // stop_kernel returns one text per problem; the kernel is restarted straight after, before any
  // ASSERT could return early and skip the restart.
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  // 0x4000 shows as 16384 in decimal, followed by the image file name.
  EXPECT_EQ(problems[0], "1 process(es) still running:\n  16384 left.exe\n");
}

TEST_F(ProcessTest, StopReportsAProcessStillReferenced) {
  PEPROCESS process = km::control::create_process(km::control::ProcessSpec{});
  // Ended but still referenced: the reference is dropped only after stop_kernel has produced its
  // report.
  km::control::end_process(process, STATUS_SUCCESS);
  const std::vector<std::string> problems = km::control::stop_kernel();
  ObDereferenceObject(process);
  km::control::start_kernel(kernel_config());
  EXPECT_THAT(problems, ::testing::Contains("1 Process object(s) still referenced"));
}

// --- Running code in a process --------------------------------------------------------------------

using ProcessThreadTest = testing_support::KernelTest;

TEST_F(ProcessThreadTest, TheBodyRunsAsTheProcesssThread) {
  km::control::ProcessSpec spec;
  spec.thread_count = 2;
  TestProcess process(spec);
  // Each index runs the body as that thread, one after the other.
  for (ULONG index : {0u, 1u}) {
    PEPROCESS current = nullptr;
    PEPROCESS io_current = nullptr;
    HANDLE process_id = nullptr;
    HANDLE thread_id = nullptr;
    // Starts TRUE so the check shows the body really ran and wrote FALSE.
    BOOLEAN system = TRUE;
    ASSERT_TRUE(km::control::run_in_process(
        process.get(),
        [&] {
          current = PsGetCurrentProcess();
          io_current = IoGetCurrentProcess();
          process_id = PsGetCurrentProcessId();
          thread_id = PsGetCurrentThreadId();
          system = PsIsSystemThread(PsGetCurrentThread());
        },
        index));
    EXPECT_EQ(current, process.get());
    EXPECT_EQ(io_current, process.get());
    EXPECT_EQ(process_id, as_handle(process.id()));
    EXPECT_EQ(thread_id, as_handle(process.thread_id(index)));
    EXPECT_EQ(system, FALSE);
  }
  // With two threads, index 2 has no thread and the run is refused.
  EXPECT_FALSE(km::control::run_in_process(
      process.get(), [] {}, 2))
      << "no third thread";
  EXPECT_EQ(PsGetCurrentProcessId(), as_handle(1000)) << "the test thread is the host's again";
}

TEST_F(ProcessThreadTest, VirtualTimeRunsWhileTheBodyWaits) {
  TestProcess process(km::control::ProcessSpec{});
  const ULONGLONG before = KeQueryInterruptTime();
  ASSERT_TRUE(km::control::run_in_process(process.get(), [] {
    LARGE_INTEGER interval;
    // Interrupt time counts 100 ns units, so 5 s is 50,000,000; the negative sign makes the
    // interval relative.
    interval.QuadPart = -5 * 10'000'000LL;  // 5 s, relative
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  }));
  // The interrupt time advances by exactly the delay, so the wait was served by moving virtual
  // time forward.
  EXPECT_EQ(KeQueryInterruptTime() - before, 5 * 10'000'000ULL);
}

// A started body runs on its thread while the starter goes on: the thread is busy, the process's
// other threads are not; `finished` is set once the body has ended and the thread is free again.
TEST_F(ProcessThreadTest, AStartedBodyRunsWhileItsStarterGoesOn) {
  km::control::ProcessSpec spec;
  spec.thread_count = 2;
  TestProcess process(spec);
  KEVENT go;
  KEVENT finished;
  // Notification events stay signalled once set, so the later wait on finished succeeds even if
  // the body ended first.
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  KeInitializeEvent(&finished, NotificationEvent, FALSE);
  HANDLE thread_id = nullptr;
  ULONGLONG woke = 0;
  // start_in_process returns at once while the body waits on go on thread 1; finished is signalled
  // when the body has ended.
  ASSERT_TRUE(km::control::start_in_process(
      process.get(),
      [&] {
        thread_id = PsGetCurrentThreadId();
        EXPECT_EQ(KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        woke = KeQueryInterruptTime();
      },
      &finished, 1));
  // Thread 1 is busy with the waiting body, so a second run there is refused while thread 0 still
  // accepts one.
  EXPECT_FALSE(km::control::run_in_process(process.get(), [] {}, 1)) << "the thread runs the body";
  HANDLE other = nullptr;
  EXPECT_TRUE(km::control::run_in_process(process.get(), [&] { other = PsGetCurrentThreadId(); }, 0));
  EXPECT_EQ(other, as_handle(process.thread_id(0)));
  LARGE_INTEGER interval;
  interval.QuadPart = -3 * 10'000'000LL;  // 3 s, relative
  // The test waits 3 s of virtual time, during which the body cannot finish because go is unset.
  ASSERT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&finished), 0);
  // set_at is compared with the body's wake time once go has been set.
  const ULONGLONG set_at = KeQueryInterruptTime();
  KeSetEvent(&go, 0, FALSE);
  ASSERT_EQ(KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(woke, set_at) << "no time passes for the body to run";
  EXPECT_EQ(thread_id, as_handle(process.thread_id(1)));
  EXPECT_TRUE(km::control::run_in_process(process.get(), [] {}, 1)) << "the thread is free again";

  // With two threads there is no index 2, and after end_process no thread is left to start on.
  EXPECT_FALSE(km::control::start_in_process(process.get(), [] {}, &finished, 2)) << "no such thread";
  km::control::end_process(process.get(), STATUS_SUCCESS);
  EXPECT_FALSE(km::control::start_in_process(process.get(), [] {}, &finished)) << "an ended process";
}

// A thread added to a running process is one of its own: a new ID, found by it, running bodies
// as the process's; an ended process takes none.
TEST_F(ProcessThreadTest, AnAddedThreadIsTheProcesssOwn) {
  TestProcess process(km::control::ProcessSpec{});
  // The new thread takes the next index, 1, after the one thread the default spec gives.
  const std::optional<ULONG> index = km::control::add_process_thread(process.get());
  ASSERT_EQ(index, 1u);
  const ULONG_PTR added = process.thread_id(1);
  EXPECT_NE(added, 0u);
  EXPECT_NE(added, process.thread_id(0));
  EXPECT_NE(added, process.id());
  PETHREAD found = nullptr;
  ASSERT_EQ(PsLookupThreadByThreadId(as_handle(added), &found), STATUS_SUCCESS);
  ObDereferenceObject(found);
  HANDLE seen_process = nullptr;
  HANDLE seen_thread = nullptr;
  ASSERT_TRUE(km::control::run_in_process(
      process.get(),
      [&] {
        seen_process = PsGetCurrentProcessId();
        seen_thread = PsGetCurrentThreadId();
      },
      *index));
  EXPECT_EQ(seen_process, as_handle(process.id()));
  EXPECT_EQ(seen_thread, as_handle(added));
  km::control::end_process(process.get(), STATUS_SUCCESS);
  // An ended process accepts no new thread, and the added thread vanishes from lookup with it.
  EXPECT_EQ(km::control::add_process_thread(process.get()), std::nullopt);
  EXPECT_EQ(PsLookupThreadByThreadId(as_handle(added), &found), STATUS_INVALID_PARAMETER);
}

// A body may run code in another process and come back to its own.
TEST_F(ProcessThreadTest, RunsNest) {
  TestProcess outer(km::control::ProcessSpec{});
  TestProcess inner(km::control::ProcessSpec{});
  HANDLE inside = nullptr;
  HANDLE after = nullptr;
  bool busy_refused = false;
  ASSERT_TRUE(km::control::run_in_process(outer.get(), [&] {
    // The outer process's only thread is busy running this body, so running there again is
    // refused; inner has its own thread and accepts the nested run.
    busy_refused = !km::control::run_in_process(outer.get(), [] {});
    EXPECT_TRUE(km::control::run_in_process(inner.get(), [&] { inside = PsGetCurrentProcessId(); }));
    // After the nested run returns, the body runs as outer's thread again.
    after = PsGetCurrentProcessId();
  }));
  EXPECT_TRUE(busy_refused) << "a thread runs one body at a time";
  EXPECT_EQ(inside, as_handle(inner.id()));
  EXPECT_EQ(after, as_handle(outer.id()));
}

TEST_F(ProcessThreadTest, SystemThreadsRunInTheSystemProcess) {
  struct Seen {
    PEPROCESS process;
    HANDLE id;
  } seen{};
  HANDLE thread = nullptr;
  CLIENT_ID client_id{};
  // The thread routine writes the process and its ID through the context pointer into seen; the
  // client ID is filled in at creation.
  ASSERT_EQ(PsCreateSystemThread(
                &thread, THREAD_ALL_ACCESS, nullptr, nullptr, &client_id,
                [](PVOID context) {
                  *static_cast<Seen*>(context) = {PsGetCurrentProcess(), PsGetCurrentProcessId()};
                },
                &seen),
            STATUS_SUCCESS);
  // Joining before reading seen ensures the routine has written it.
  km::testing_support::join_system_thread(thread);
  EXPECT_EQ(seen.id, as_handle(4));
  EXPECT_EQ(client_id.UniqueProcess, as_handle(4));
  PEPROCESS system = nullptr;
  ASSERT_EQ(PsLookupProcessByProcessId(as_handle(4), &system), STATUS_SUCCESS);
  EXPECT_EQ(seen.process, system);
  ObDereferenceObject(system);
}

// Threads that create, find, list and end processes at once: the list, the ID table and the
// process records stay consistent (and free of data races under ThreadSanitizer).
TEST_F(ProcessThreadTest, ConcurrentCreationListingAndEnding) {
  // Four threads with forty rounds each create and end 160 processes, each with two threads.
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        km::control::ProcessSpec spec;
        spec.session_id = static_cast<ULONG>(t);
        spec.thread_count = 2;
        // The process ends when it leaves scope at the end of each round, so creation and ending
        // interleave across the threads.
        TestProcess process(spec);
        PEPROCESS found = nullptr;
        if (process.get() == nullptr || PsLookupProcessByProcessId(as_handle(process.id()), &found) != STATUS_SUCCESS ||
            found != process.get()) {
          // Each thread counts only into its own slot, so failures needs no lock.
          ++failures[t];
        }
        if (found != nullptr) ObDereferenceObject(found);
        ULONG needed = 0;
        // A null, zero-length buffer makes the query report the size it needs; while the round's
        // process exists, at least three processes are listed, and the size is checked against a
        // floor of 3 * 256 bytes.
        if (ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &needed) != STATUS_INFO_LENGTH_MISMATCH ||
            needed < 3 * 256) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Comparing whole vectors prints every thread's count on failure.
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  ULONG needed = 0;
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
  // No process is created between the sizing call and this one, so the size reported first is
  // enough.
  std::vector<UCHAR> buffer(needed);
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), needed, &needed), STATUS_SUCCESS);
  // Counting starts at 1 for the entry the walk ends on, whose NextEntryOffset is zero.
  ULONG entries = 1;
  for (ULONG offset = 0; reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset)->NextEntryOffset != 0;
       ++entries) {
    // Each offset is relative to the current entry, so they are summed to reach the next one.
    offset += reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset)->NextEntryOffset;
  }
  EXPECT_EQ(entries, 3u) << "every created process ended";
}

}  // namespace
