/*
 * Checks NtQueryInformationProcess as a program would see it: found through ntdll's exports, and
 * returning a basic record whose process block holds the command line. The line starts as
 * /proc/self/cmdline joined by spaces and can be replaced through set_command_line. It is cut to
 * the longest a UNICODE_STRING can carry with a terminator, and a buffer handed out earlier keeps
 * its text after a change. Refusals must leave the caller's record untouched, and TearDown
 * restores the Linux arguments and the module table after every test.
 */
#include "um/winternl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "um/control/command_line.h"
#include "um/control/modules.h"
#include "um/module.h"
#include "um/process.h"

namespace um_process_information_test {

class ProcessInformationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    um::control::set_command_line(std::nullopt);
    um::control::reset_modules();
  }

  // The routine as a program finds it.
  static NtQueryInformationProcessRoutine Routine() {
    return reinterpret_cast<NtQueryInformationProcessRoutine>(
        GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtQueryInformationProcess"));
  }

  static std::u16string CommandLine() {
    PROCESS_BASIC_INFORMATION basic{};
    EXPECT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), nullptr),
              STATUS_SUCCESS);
    const UNICODE_STRING& line = basic.PebBaseAddress->ProcessParameters->CommandLine;
    // Each line is stored with its terminator counted in MaximumLength but not in Length.
    EXPECT_EQ(line.MaximumLength, line.Length + sizeof(WCHAR));
    EXPECT_EQ(line.Buffer[line.Length / sizeof(WCHAR)], u'\0');
    return std::u16string(line.Buffer, line.Length / sizeof(WCHAR));
  }
};

TEST_F(ProcessInformationTest, NtdllNamesTheRoutineUntilATestTakesItAway) {
  EXPECT_EQ(Routine(), &NtQueryInformationProcess);
  // Setting the export to nullptr makes the routine appear missing until reset_modules.
  ASSERT_TRUE(um::control::set_proc_address(GetModuleHandleW(u"ntdll.dll"), "NtQueryInformationProcess", nullptr));
  EXPECT_EQ(Routine(), nullptr);
  um::control::reset_modules();
  EXPECT_EQ(Routine(), &NtQueryInformationProcess);
}

TEST_F(ProcessInformationTest, TheCommandLineIsTheArgumentsJoinedBySpaces) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arguments{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Drops the zero that ends the last argument, so no trailing space appears.
  arguments.pop_back();
  for (char& c : arguments) c = c == '\0' ? ' ' : c;
  EXPECT_EQ(CommandLine(), platform::to_utf16(arguments));
}

TEST_F(ProcessInformationTest, ASetLineIsShownAndAnEarlierBlockKeepsItsText) {
  // The double space checks that the line is shown as given, not split and rejoined.
  um::control::set_command_line(u"service.exe -name  Worker pool");
  PROCESS_BASIC_INFORMATION before{};
  ASSERT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &before, sizeof(before), nullptr),
            STATUS_SUCCESS);
  const PWSTR shown = before.PebBaseAddress->ProcessParameters->CommandLine.Buffer;
  EXPECT_EQ(CommandLine(), u"service.exe -name  Worker pool");
  um::control::set_command_line(u"other");
  EXPECT_EQ(CommandLine(), u"other");
  // Read up to the zero terminator, which the kept copy still has.
  EXPECT_EQ(std::u16string(shown), u"service.exe -name  Worker pool");
}

TEST_F(ProcessInformationTest, ALineTooLongForTheStringIsCut) {
  um::control::set_command_line(std::u16string(40000, u'x'));
  // 32766 units plus a terminator is 65534 bytes, the largest even size a USHORT holds.
  EXPECT_EQ(CommandLine(), std::u16string(32766, u'x'));
}

TEST_F(ProcessInformationTest, TheBasicRecord) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG length = 0;
  ASSERT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), &length),
            STATUS_SUCCESS);
  EXPECT_EQ(length, sizeof(basic));
  // 0x103 is the pending status a running process reports.
  EXPECT_EQ(basic.ExitStatus, 0x103);
  EXPECT_EQ(basic.UniqueProcessId, GetCurrentProcessId());
  EXPECT_EQ(basic.InheritedFromUniqueProcessId, 0u);
}

struct RefusalCase {
  HANDLE process;
  // An int, so a case can pass a class such as 7 that the enumeration may not name.
  int information_class;
  ULONG length;
  NTSTATUS expected;
  const char* why;
};

class ProcessInformationRefusalTest : public ProcessInformationTest,
                                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProcessInformationRefusalTest, RefusesAndWritesNothing) {
  const RefusalCase& c = GetParam();
  PROCESS_BASIC_INFORMATION basic{};
  // A marker value that any write to the record would overwrite.
  basic.ExitStatus = 55;
  EXPECT_EQ(NtQueryInformationProcess(c.process, static_cast<PROCESSINFOCLASS>(c.information_class), &basic, c.length,
                                      nullptr),
            c.expected)
      << c.why;
  EXPECT_EQ(basic.ExitStatus, 55) << c.why;
}

// The length must match exactly, so both a short and a long buffer are refused.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ProcessInformationRefusalTest,
    ::testing::Values(
        RefusalCase{reinterpret_cast<HANDLE>(0x44), ProcessBasicInformation, sizeof(PROCESS_BASIC_INFORMATION),
                    STATUS_INVALID_HANDLE, "another process"},
        RefusalCase{GetCurrentProcess(), 7, sizeof(PROCESS_BASIC_INFORMATION), STATUS_INVALID_INFO_CLASS,
                    "another class"},
        RefusalCase{GetCurrentProcess(), ProcessBasicInformation, sizeof(PROCESS_BASIC_INFORMATION) - 1,
                    STATUS_INFO_LENGTH_MISMATCH, "short"},
        RefusalCase{GetCurrentProcess(), ProcessBasicInformation, sizeof(PROCESS_BASIC_INFORMATION) + 8,
                    STATUS_INFO_LENGTH_MISMATCH, "long"}));

}  // namespace um_process_information_test
