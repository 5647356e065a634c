/*
 * Exercises CreateProcessW, TerminateProcess and GetExitCodeProcess against a dump generator
 * installed at the host path of kGenerator, and checks the file MiniDumpWriteDump writes. The
 * launch cases check several things: the child sees its whole command line, its exit code reaches
 * both handles, each call is recorded with its flags, and bad program names fail with the matching
 * last error. A hanging child shows a timed wait running out and termination storing the requested
 * code. The minidump cases fix the written text and the failures.
 */
#include "um/launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/um/dump_generator.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/modules.h"
#include "um/control/threads.h"
#include "um/dbghelp.h"
#include "um/last_error.h"
#include "um/module.h"
#include "um/process.h"
#include "um/synch.h"
#include "um/time.h"

namespace um_launch_test {

constexpr const WCHAR* kGenerator = u"C:\\Program Files\\Test\\dumpgen.exe";

class LaunchTest : public testing_support::UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    // Puts an executable at the host path that kGenerator maps to, so launches find it.
    testing_support::InstallDumpGenerator(host_path(kGenerator));
  }
  void TearDown() override {
    // Clears the recorded launches, so each test's launched_processes holds only its own calls.
    um::control::forget_launched_processes();
    UserModeTest::TearDown();
  }
  std::string Read(const WCHAR* path) const {
    std::ifstream file(host_path(path));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // line is taken by value because CreateProcessW needs a writable buffer.
  static BOOL Launch(const WCHAR* program, std::u16string line, PROCESS_INFORMATION& process, BOOL inherit = FALSE) {
    STARTUPINFOW startup = {};
    return CreateProcessW(program, line.data(), nullptr, nullptr, inherit, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &process);
  }
  static void Close(const PROCESS_INFORMATION& process) {
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
};

struct ExitCase {
  const char* name;
  std::u16string line;
  DWORD exit_code;
};

class LaunchExitTest : public LaunchTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(LaunchExitTest, TheChildGetsTheWholeLineAndEndsWithItsCode) {
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(Launch(kGenerator, GetParam().line, process, TRUE));
  const ULONGLONG before = GetTickCount64();
  // The wait returns only once the child has ended. The unchanged tick count shows the 1 ms
  // time-out never ran out while the child worked.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 1), WAIT_OBJECT_0);
  EXPECT_EQ(GetTickCount64(), before);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  EXPECT_EQ(code, GetParam().exit_code);
  EXPECT_EQ(WaitForSingleObject(process.hThread, 0), WAIT_OBJECT_0);
  Close(process);
  // The child writes its whole command line to the /f file, so an exact match shows it arrived
  // unsplit, with extra blanks and quotes. The UTF-16 line is narrowed unit by unit, which holds
  // because each line is ASCII.
  EXPECT_EQ(Read(u"C:\\Windows\\Temp\\out.dmp"), "dump generator\ntype=3\nline=" +
                                                     std::string(GetParam().line.begin(), GetParam().line.end()) + "\n");
  const auto launched = um::control::launched_processes();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].command_line, GetParam().line);
  EXPECT_TRUE(launched[0].inherit_handles);
  EXPECT_EQ(launched[0].creation_flags, CREATE_NO_WINDOW);
}

// Without /x the child ends with 0; with /x it ends with the given number.
INSTANTIATE_TEST_SUITE_P(
    Children, LaunchExitTest,
    ::testing::Values(ExitCase{"Success", u"dumpgen.exe /m 3 /f C:\\Windows\\Temp\\out.dmp", 0},
                      ExitCase{"Failure", u"dumpgen.exe /x 1 /m 3 /f C:\\Windows\\Temp\\out.dmp", 1},
                      ExitCase{"QuotedPathAndSpaces", u"dumpgen.exe  /m 3   /f \"C:\\Windows\\Temp\\out.dmp\" /x 7", 7}),
    [](const auto& test) { return std::string(test.param.name); });

struct MissingCase {
  const char* name;
  const WCHAR* program;
  DWORD error;
};

class LaunchMissingTest : public LaunchTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(LaunchMissingTest, FailsWithTheError) {
  PROCESS_INFORMATION process = {};
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(Launch(GetParam().program, u"x", process));
  EXPECT_EQ(GetLastError(), GetParam().error);
  // Every failure returns before process_information is written, so it keeps its null initializer.
  EXPECT_EQ(process.hProcess, nullptr);
}

// Directory fails on the missing parent folder before any file is looked for; RelativeName is
// refused while mapping it to a host path.
INSTANTIATE_TEST_SUITE_P(
    Programs, LaunchMissingTest,
    ::testing::Values(MissingCase{"File", u"C:\\Program Files\\Test\\missing.exe", ERROR_FILE_NOT_FOUND},
                      MissingCase{"Directory", u"C:\\Nowhere\\dumpgen.exe", ERROR_PATH_NOT_FOUND},
                      MissingCase{"NoName", nullptr, ERROR_INVALID_PARAMETER},
                      MissingCase{"RelativeName", u"dumpgen.exe", ERROR_INVALID_NAME}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LaunchTest, AnIdleChildMeetsVirtualTimeOutsAndIsTerminated) {
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(Launch(kGenerator, u"dumpgen.exe /hang", process));
  const ULONGLONG before = GetTickCount64();
  // The child must have reported idle, or before_wait would hold this wait. The tick count then
  // moves by exactly the 600000 ms time-out.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 600000), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64() - before, 600000u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // 0xFFFFFFFF is stored as given, in place of the code watch would derive from the kill signal.
  EXPECT_TRUE(TerminateProcess(process.hProcess, 0xFFFFFFFF));
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
  // A second termination fails and leaves the stored code at 0xFFFFFFFF.
  EXPECT_FALSE(TerminateProcess(process.hProcess, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  Close(process);
}

// failure goes to fail_minidumps. result and error are what MiniDumpWriteDump must return and
// leave as the last error. text is the expected file, empty when nothing is written.
struct MiniDumpCase {
  const char* name;
  bool other_process;
  DWORD failure;
  bool with_information;
  BOOL result;
  DWORD error;
  std::string text;
};

class MiniDumpTest : public testing_support::UserModeTest, public ::testing::WithParamInterface<MiniDumpCase> {
 protected:
  void TearDown() override {
    // Sets the requested failure back to ERROR_SUCCESS so later tests write dumps.
    um::control::fail_minidumps(ERROR_SUCCESS);
    UserModeTest::TearDown();
  }
};

TEST_P(MiniDumpTest, WritesASelfDescribingFileOrFails) {
  const MiniDumpCase& c = GetParam();
  // Fixed IDs make the process= and thread= lines predictable.
  um::control::set_current_process_id(40);
  um::control::set_current_thread_id(41);
  um::control::fail_minidumps(c.failure);
  HANDLE file = CreateFileW(u"C:\\Windows\\Temp\\m.dmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // This thread ID becomes the thread= line; without information the line reads 0.
  MINIDUMP_EXCEPTION_INFORMATION information = {GetCurrentThreadId(), nullptr, FALSE};
  SetLastError(ERROR_SUCCESS);
  // Naming process 7 instead of the current one fails with ERROR_INVALID_PARAMETER and leaves the
  // file empty.
  EXPECT_EQ(MiniDumpWriteDump(GetCurrentProcess(), c.other_process ? 7 : GetCurrentProcessId(), file, 2,
                              c.with_information ? &information : nullptr, nullptr, nullptr),
            c.result);
  if (!c.result) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(file);
  std::ifstream written(host_path(u"C:\\Windows\\Temp\\m.dmp"));
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_EQ(text.str(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, MiniDumpTest,
    ::testing::Values(
        MiniDumpCase{"WithInformation", false, ERROR_SUCCESS, true, TRUE, 0,
                     "MDMP stand-in\nprocess=40\nthread=41\nexception=no\ntype=2\n"},
        MiniDumpCase{"WithoutInformation", false, ERROR_SUCCESS, false, TRUE, 0,
                     "MDMP stand-in\nprocess=40\nthread=0\nexception=no\ntype=2\n"},
        MiniDumpCase{"FailingOnRequest", false, ERROR_WRITE_FAULT, true, FALSE, ERROR_WRITE_FAULT, ""},
        MiniDumpCase{"AnotherProcess", true, ERROR_SUCCESS, true, FALSE, ERROR_INVALID_PARAMETER, ""}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace um_launch_test
