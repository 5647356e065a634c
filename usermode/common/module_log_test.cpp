/*
 * Tests how a module's log file name is built and how the process name is read from a command
 * line. LogFileNameTest runs with a user-mode fixture: each case sets the process id, the
 * executable path, optionally a library's path, the command line, and whether
 * NtQueryInformationProcess can be found. It then compares GetLogFileName for that library, or for
 * the executable, with the expected name, and prints the case's reason on a mismatch.
 * ProcessNameArgumentTest passes lines straight to ProcessNameArgument.
 */
#include "um_common/module_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "testing/um/user_mode_fixture.h"
#include "um/control/command_line.h"
#include "um/control/modules.h"

namespace module_log_test {

// A library of the process whose path each case sets: the stand-in's base library (ntdll, which the
// name reader looks for by name, keeps its path).
HMODULE Library() { return GetModuleHandleW(u"pfbase.dll"); }

struct FileNameCase {
  std::u16string executablePath;
  std::optional<std::u16string> libraryPath;  // nullopt: the name of the executable is asked for
  std::u16string commandLine;
  // When false, the case clears the routine's address, so ProcessNameFromCommandLine returns
  // nullopt and the library's name falls back to the executable's title even if the line holds
  // "-name Svc".
  bool withNtQuery;
  std::u16string expected;
  const char* why;
};

class LogFileNameTest : public testing_support::UserModeTest, public ::testing::WithParamInterface<FileNameCase> {};

TEST_P(LogFileNameTest, NamesTheModulesLogFile) {
  const FileNameCase& c = GetParam();
  // Found before its path changes.
  const HMODULE library = Library();
  ASSERT_NE(library, nullptr);
  um::control::set_current_process_id(4242);
  ASSERT_TRUE(um::control::set_executable_path(c.executablePath));
  if (c.libraryPath) {
    ASSERT_TRUE(um::control::set_module_path(library, *c.libraryPath));
  }
  um::control::set_command_line(c.commandLine);
  if (!c.withNtQuery) {
    ASSERT_TRUE(um::control::set_proc_address(GetModuleHandleW(u"ntdll.dll"), "NtQueryInformationProcess", nullptr));
  }
  // With no library path, the executable's handle is passed and its path equals the executable
  // path, so the name is only its title: "Pellhaven(4242).log", with "-name Other" unread.
  EXPECT_EQ(platform::to_utf8(um_common::GetLogFileName(c.libraryPath ? library : GetModuleHandleW(nullptr))),
            platform::to_utf8(c.expected))
      << c.why;
}

const std::u16string kService = u"C:\\Program Files\\Np\\Pellhaven.exe";
const std::u16string kLibrary = u"C:\\Program Files\\Np\\Tallyrin.dll";
// This gives 317-character paths, longer than MAX_PATH, so ModuleFileName's first 260-unit buffer
// fills up and is doubled to 520 before the path fits.
const std::u16string kLongDirectory = u"C:\\" + std::u16string(300, u'd');

// Traces for the cases below. "-namespace x" matches the first five letters; after the skipped
// spaces the value is "space x". In "x-name y" no word begins with the switch: the scan reaches
// "y", whose length of 1 is under 5, so it gives nullopt. The uppercase library path differs from
// the executable's, so the library branch runs and gives the title "PELLHAVEN".
INSTANTIATE_TEST_SUITE_P(
    Names, LogFileNameTest,
    ::testing::Values(
        FileNameCase{kService, std::nullopt, u"Pellhaven.exe -name Other", true, u"Pellhaven(4242).log",
                     "the executable: its own name whatever the command line says"},
        FileNameCase{kService, kLibrary, u"host.exe -name Report host  two", true,
                     u"Tallyrin_Report host  two(4242).log", "a library: the rest of the line after \"-name\""},
        FileNameCase{kService, kLibrary, u"host.exe /service", true, u"Tallyrin_Pellhaven(4242).log",
                     "no \"-name\": the executable's name"},
        FileNameCase{kService, kLibrary, u"host.exe -NaMe Svc", true, u"Tallyrin_Svc(4242).log",
                     "\"-name\" in other letter case"},
        FileNameCase{kService, kLibrary, u"host.exe -name", true, u"Tallyrin_Pellhaven(4242).log",
                     "\"-name\" last on the line"},
        FileNameCase{kService, kLibrary, u"host.exe -name   ", true, u"Tallyrin_Pellhaven(4242).log",
                     "\"-name\" followed by spaces alone"},
        FileNameCase{kService, kLibrary, u"host.exe -nameX", true, u"Tallyrin_X(4242).log",
                     "the five characters begin a word"},
        FileNameCase{kService, kLibrary, u"host.exe -namespace x", true, u"Tallyrin_space x(4242).log",
                     "\"-namespace\" begins with \"-name\""},
        FileNameCase{kService, kLibrary, u"host.exe x-name y", true, u"Tallyrin_Pellhaven(4242).log",
                     "inside a word it is no switch"},
        FileNameCase{kService, kLibrary, u"host.exe -name ..\\..\\evil", true, u"Tallyrin_Pellhaven(4242).log",
                     "a value with a backslash is no value"},
        FileNameCase{kService, kLibrary, u"host.exe -name a/b", true, u"Tallyrin_Pellhaven(4242).log",
                     "a value with a slash is no value"},
        FileNameCase{kService, kLibrary, u"host.exe -name a:b", true, u"Tallyrin_Pellhaven(4242).log",
                     "a value the file system refuses is no value"},
        FileNameCase{kService, kLibrary, u"host.exe -name Svc", false, u"Tallyrin_Pellhaven(4242).log",
                     "NtQueryInformationProcess missing"},
        FileNameCase{kLongDirectory + u"\\Pellhaven.exe", kLongDirectory + u"\\Tallyrin.dll", u"", true,
                     u"Tallyrin_Pellhaven(4242).log", "paths longer than 260 characters"},
        FileNameCase{u"C:\\Np\\.service", std::nullopt, u"", true, u".service(4242).log",
                     "a file name whose only dot comes first keeps it"},
        FileNameCase{u"C:\\Np.d\\service", kLibrary, u"", true, u"Tallyrin_service(4242).log",
                     "a dot in a directory is no extension"},
        FileNameCase{u"C:\\Np\\a.b.exe", u"C:\\Np\\c.d.dll", u"", true, u"c.d_a.b(4242).log",
                     "only the last dot starts the extension"},
        FileNameCase{kService, u"C:\\PROGRAM FILES\\NP\\PELLHAVEN.EXE", u"", true, u"PELLHAVEN_Pellhaven(4242).log",
                     "paths are compared with their case"}));

struct ArgumentCase {
  std::u16string line;
  std::optional<std::u16string> expected;
};

// Needs no fixture, since ProcessNameArgument reads only the string it is given.
class ProcessNameArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ProcessNameArgumentTest, ReadsTheValueAfterTheSwitch) {
  const ArgumentCase& c = GetParam();
  EXPECT_EQ(um_common::ProcessNameArgument(c.line), c.expected) << platform::to_utf8(c.line);
}

// "-name-name" yields "-name" because no space is needed after the switch. "  -name  a " keeps its
// trailing space. A tab (below 0x20), a lone lead or trail surrogate, "*" and quotes each reject
// the value. The paired emoji passes.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcessNameArgumentTest,
    ::testing::Values(ArgumentCase{u"", std::nullopt}, ArgumentCase{u"-nam", std::nullopt},
                      ArgumentCase{u"-name", std::nullopt}, ArgumentCase{u"  -name  a ", u"a "},
                      ArgumentCase{u"-name-name", u"-name"}, ArgumentCase{u"a b -NAME c", u"c"},
                      ArgumentCase{u"ab-name c", std::nullopt}, ArgumentCase{u"-name a\tb", std::nullopt},
                      ArgumentCase{u"-name a\u00E9\U0001F600", u"a\u00E9\U0001F600"},
                      ArgumentCase{std::u16string(u"-name a") + u'\xD800', std::nullopt},
                      ArgumentCase{std::u16string(u"-name ") + u'\xDC00' + u"a", std::nullopt},
                      ArgumentCase{u"-name a*", std::nullopt}, ArgumentCase{u"-name \"a\"", std::nullopt}));

}  // namespace module_log_test
