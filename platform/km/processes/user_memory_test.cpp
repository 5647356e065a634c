// User memory: attaching to a process, ProbeForRead's check, the guarded copy with faults, and
// process parameters whose strings are offsets or point outside user memory.

#include "km/user_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "km/control/process.h"
#include "km/irql.h"
#include "km/process.h"
#include "km/security.h"
#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace user_memory_testing {
namespace {

using testing_support::TestProcess;

using UserMemoryTest = testing_support::KernelTest;

// The default keeps the parameter strings as addresses, with Flags bit 0 set.
km::control::ProcessSpec notepad_spec(
    km::control::ProcessSpec::ParameterStrings strings = km::control::ProcessSpec::ParameterStrings::Addresses) {
  km::control::ProcessSpec spec;
  spec.image_path = u"C:\\Windows\\notepad.exe";
  spec.command_line = u"notepad.exe readme.txt";
  spec.parameter_strings = strings;
  return spec;
}

// What a driver does to read a string of another process's parameters: attach, check and copy
// the parameters, then the string (an offset from the parameters when they are not normalized).
NTSTATUS read_command_line(PEPROCESS process, std::u16string& text) {
  KAPC_STATE state;
  KeStackAttachProcess(process, &state);
  const PRTL_USER_PROCESS_PARAMETERS address = km::control::process_parameters(process);
  RTL_USER_PROCESS_PARAMETERS parameters;
  // The parameter block is copied first, so its fields are read from the copy rather than from
  // user memory.
  NTSTATUS status = KmCopyFromUser(&parameters, address, sizeof parameters, alignof(RTL_USER_PROCESS_PARAMETERS));
  if (NT_SUCCESS(status)) {
    const UCHAR* buffer = reinterpret_cast<const UCHAR*>(parameters.CommandLine.Buffer);
    if ((parameters.Flags & 1) == 0)
      buffer = reinterpret_cast<const UCHAR*>(address) + reinterpret_cast<ULONG_PTR>(buffer);
    // CommandLine.Length counts bytes. For example, "notepad.exe readme.txt" is 44 bytes, which
    // gives 22 UTF-16 units.
    text.assign(parameters.CommandLine.Length / sizeof(WCHAR), u'\0');
    status = KmCopyFromUser(text.data(), buffer, parameters.CommandLine.Length, sizeof(WCHAR));
  }
  // The detach runs whether or not the copies succeeded, so the attachment never outlives this
  // call.
  KeUnstackDetachProcess(&state);
  return status;
}

// This test checks nested attachment. Each detach returns to the process current before the
// matching attach, while the thread's process ID stays its own throughout.
TEST_F(UserMemoryTest, AttachingMakesTheProcessCurrentUntilTheDetach) {
  TestProcess first(notepad_spec());
  TestProcess second(notepad_spec());
  const PEPROCESS own = PsGetCurrentProcess();
  const HANDLE own_id = PsGetCurrentProcessId();
  KAPC_STATE outer;
  KAPC_STATE inner;
  KAPC_STATE same;
  KeStackAttachProcess(first.get(), &outer);
  EXPECT_EQ(PsGetCurrentProcess(), first.get());
  EXPECT_EQ(IoGetCurrentProcess(), first.get());
  EXPECT_EQ(PsGetCurrentProcessId(), own_id) << "the thread still belongs to its own process";
  KeStackAttachProcess(second.get(), &inner);
  EXPECT_EQ(PsGetCurrentProcess(), second.get()) << "attachments nest";
  KeStackAttachProcess(second.get(), &same);
  // When the target is already current, the state holds the marker value, and its detach changes
  // nothing.
  EXPECT_EQ(same.Process, reinterpret_cast<PKPROCESS>(1)) << "attaching to the current process changes nothing";
  KeUnstackDetachProcess(&same);
  EXPECT_EQ(PsGetCurrentProcess(), second.get());
  KeUnstackDetachProcess(&inner);
  EXPECT_EQ(PsGetCurrentProcess(), first.get());
  KeUnstackDetachProcess(&outer);
  EXPECT_EQ(PsGetCurrentProcess(), own);
}

// Subject-context capture follows the attached process, for both the audit process and the primary
// token.
TEST_F(UserMemoryTest, ASubjectContextCapturedWhileAttachedHoldsTheAttachedProcess) {
  TestProcess process(notepad_spec());
  KAPC_STATE state;
  KeStackAttachProcess(process.get(), &state);
  SECURITY_SUBJECT_CONTEXT context;
  SeCaptureSubjectContext(&context);
  EXPECT_EQ(context.ProcessAuditId, process.get());
  PACCESS_TOKEN token = PsReferencePrimaryToken(process.get());
  EXPECT_EQ(context.PrimaryToken, token);
  PsDereferencePrimaryToken(token);
  SeReleaseSubjectContext(&context);
  KeUnstackDetachProcess(&state);
}

// Each probe case runs while attached to the process whose parameters are probed.
TEST_F(UserMemoryTest, ProbeChecksTheRangeAgainstTheCurrentProcess) {
  TestProcess process(notepad_spec());
  const auto* parameters = reinterpret_cast<const UCHAR*>(km::control::process_parameters(process.get()));
  const UCHAR kernel_byte = 0;
  KAPC_STATE state;
  KeStackAttachProcess(process.get(), &state);
  struct ProbeCase {
    const char* what;
    const void* address;
    SIZE_T length;
    ULONG alignment;
    NTSTATUS status;
  };
  // The last two lengths fail the size check in in_user_memory. An all-ones length cannot fit, so
  // adding it to the address is never needed.
  const ProbeCase cases[] = {
      {"the parameters", parameters, sizeof(RTL_USER_PROCESS_PARAMETERS), 8, STATUS_SUCCESS},
      {"misaligned", parameters + 1, 8, 8, STATUS_DATATYPE_MISALIGNMENT},
      {"alignment not a power of 2", parameters, 8, 3, STATUS_DATATYPE_MISALIGNMENT},
      {"kernel memory", &kernel_byte, 1, 1, STATUS_ACCESS_VIOLATION},
      {"null", nullptr, 4, 1, STATUS_ACCESS_VIOLATION},
      {"nothing to read", nullptr, 0, 1, STATUS_SUCCESS},
      {"running past the end", parameters, SIZE_T{1} << 40, 1, STATUS_ACCESS_VIOLATION},
      {"wrapping around", parameters, ~SIZE_T{0}, 1, STATUS_ACCESS_VIOLATION},
  };
  for (const ProbeCase& c : cases) EXPECT_EQ(KmProbeForRead(c.address, c.length, c.alignment), c.status) << c.what;
  KeUnstackDetachProcess(&state);
  // After the detach, the current process is the test's own, whose user memory does not hold the
  // other process's parameters.
  EXPECT_EQ(KmProbeForRead(parameters, 8, 8), STATUS_ACCESS_VIOLATION) << "another process's memory, unattached";
}

// run_in_process runs the body on a thread of that process. The attach inside read_command_line
// therefore finds the process already current.
TEST_F(UserMemoryTest, TheOwnProcessIsReadWithoutAttaching) {
  TestProcess process(notepad_spec());
  std::u16string text;
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&] {
    const PRTL_USER_PROCESS_PARAMETERS parameters = km::control::process_parameters(process.get());
    EXPECT_EQ(KmProbeForRead(parameters, sizeof *parameters, 8), STATUS_SUCCESS);
    EXPECT_EQ(read_command_line(process.get(), text), STATUS_SUCCESS);
  }));
  EXPECT_EQ(text, u"notepad.exe readme.txt");
}

// `flags` is the expected value of Flags bit 0, and `status` is what read_command_line should
// return.
struct StringsCase {
  const char* name;
  km::control::ProcessSpec::ParameterStrings strings;
  ULONG flags;
  NTSTATUS status;
};

class ParameterStringsTest : public UserMemoryTest, public ::testing::WithParamInterface<StringsCase> {};

TEST_P(ParameterStringsTest, ReadAsADriverReadsThem) {
  TestProcess process(notepad_spec(GetParam().strings));
  ASSERT_NE(process.get(), nullptr);
  EXPECT_EQ(km::control::process_parameters(process.get())->Flags & 1, GetParam().flags);
  std::u16string text;
  EXPECT_EQ(read_command_line(process.get(), text), GetParam().status);
  if (GetParam().status == STATUS_SUCCESS) {
    EXPECT_EQ(text, u"notepad.exe readme.txt");
  }
}

// OutsideUserMemory keeps bit 0 set, but its string points outside user memory. The parameter
// block is copied, and the string's copy fails.
INSTANTIATE_TEST_SUITE_P(
    Process, ParameterStringsTest,
    ::testing::Values(StringsCase{"Addresses", km::control::ProcessSpec::ParameterStrings::Addresses, 1,
                                  STATUS_SUCCESS},
                      StringsCase{"Offsets", km::control::ProcessSpec::ParameterStrings::Offsets, 0, STATUS_SUCCESS},
                      StringsCase{"OutsideUserMemory", km::control::ProcessSpec::ParameterStrings::OutsideUserMemory, 1,
                                  STATUS_ACCESS_VIOLATION}),
    [](const ::testing::TestParamInfo<StringsCase>& param) { return param.param.name; });

// Bytes 4 and 5 of the command line are made to fault. The cases cover a copy before the range,
// across each edge, inside it, after it, and elsewhere.
TEST_F(UserMemoryTest, AFaultingRangeFailsTheCopiesThatTouchIt) {
  TestProcess process(notepad_spec());
  const auto* parameters = reinterpret_cast<const UCHAR*>(km::control::process_parameters(process.get()));
  const UCHAR* command_line =
      reinterpret_cast<const UCHAR*>(km::control::process_parameters(process.get())->CommandLine.Buffer);
  ASSERT_TRUE(km::control::fault_user_memory(process.get(), command_line + 4, 2));
  KAPC_STATE state;
  KeStackAttachProcess(process.get(), &state);
  struct CopyCase {
    const char* what;
    const UCHAR* source;
    SIZE_T length;
    NTSTATUS status;
  };
  const CopyCase cases[] = {
      {"before the range", command_line, 4, STATUS_SUCCESS},
      {"across its start", command_line + 2, 4, STATUS_ACCESS_VIOLATION},
      {"inside it", command_line + 4, 2, STATUS_ACCESS_VIOLATION},
      {"across its end", command_line + 4, 4, STATUS_ACCESS_VIOLATION},
      {"after it", command_line + 6, 4, STATUS_SUCCESS},
      {"elsewhere", parameters, 16, STATUS_SUCCESS},
  };
  for (const CopyCase& c : cases) {
    std::vector<UCHAR> out(c.length);
    EXPECT_EQ(KmCopyFromUser(out.data(), c.source, c.length, 1), c.status) << c.what;
  }
  KeUnstackDetachProcess(&state);
  std::u16string text;
  // The full command line covers the faulting bytes, so the second copy in read_command_line
  // fails.
  EXPECT_EQ(read_command_line(process.get(), text), STATUS_ACCESS_VIOLATION);
}

// A range outside user memory and a zero-length range are both refused.
TEST_F(UserMemoryTest, OnlyUserMemoryCanBeMadeToFault) {
  TestProcess process(notepad_spec());
  const UCHAR kernel_byte = 0;
  EXPECT_FALSE(km::control::fault_user_memory(process.get(), &kernel_byte, 1));
  EXPECT_FALSE(km::control::fault_user_memory(process.get(), km::control::process_parameters(process.get()), 0));
}

// The process found here has no parameters. While attached to it, another process's parameters
// fail the probe.
TEST_F(UserMemoryTest, TheSystemProcessHasNoUserMemory) {
  PEPROCESS system = nullptr;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(4), &system), STATUS_SUCCESS);
  EXPECT_EQ(km::control::process_parameters(system), nullptr);
  TestProcess process(notepad_spec());
  KAPC_STATE state;
  KeStackAttachProcess(system, &state);
  EXPECT_EQ(KmProbeForRead(km::control::process_parameters(process.get()), 8, 8), STATUS_ACCESS_VIOLATION);
  KeUnstackDetachProcess(&state);
  ObDereferenceObject(system);
}

using UserMemoryDeathTest = UserMemoryTest;

// The threadsafe style runs the death test in a freshly started child process.
TEST_F(UserMemoryDeathTest, DetachingWithoutAnAttachStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KAPC_STATE state{};
  state.Process = nullptr;
  EXPECT_DEATH(KeUnstackDetachProcess(&state), "INVALID_PROCESS_DETACH_ATTEMPT|0x00000006");
}

// The ended thread's check_thread_end stops the kernel, because the body left it attached.
TEST_F(UserMemoryDeathTest, AThreadEndingAttachedStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestProcess process(notepad_spec());
        TestProcess other(notepad_spec());
        km::control::run_in_process(process.get(), [&] {
          // The state is static so it outlives the body, since no detach ever reads it.
          static KAPC_STATE state;
          KeStackAttachProcess(other.get(), &state);
        });
      },
      "a thread ended attached to another process");
}

}  // namespace
}  // namespace user_memory_testing
