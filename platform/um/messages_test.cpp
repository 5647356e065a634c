/*
 * Drives the FormatMessageW family end to end. The fixture writes encoded tables to host paths,
 * loads them with LoadLibraryExW, and reads texts back through FormatMessageW into a buffer it
 * allocates and frees. Parameterized suites cover where a data file is found, which language a
 * request picks under the thread, user and system settings, the built-in system texts, and the
 * refused flag combinations. Other tests check handle lifetime, caller buffers, LocalFree and the
 * report of what is still held.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "um/console.h"
#include "um/control/handles.h"
#include "um/control/language.h"
#include "um/last_error.h"
#include "um/message.h"
#include "um/message_table.h"
#include "um/resource.h"
#include "um/winsvc.h"

namespace um_messages_test {

using testing_support::UserModeTest;
using um::message_table::Message;

// FormatMessageW requires inserts to be ignored, so both source flag sets include it.
constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD kFromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD kAllocate = FORMAT_MESSAGE_ALLOCATE_BUFFER;

// Beside the fixture's executable, "C:\Program Files\Test\test.exe".
constexpr const WCHAR* kTablePath = u"C:\\Program Files\\Test\\Texts.dll";

// Message 100 in English, Russian, German and Arabic; 200 in Russian alone; 300 in French alone.
const std::vector<Message> kMessages = {
    {100, 0x409, u"English\r\n"}, {100, 0x419, u"Russian\r\n"}, {100, 0x407, u"German\r\n"},
    {100, 0x401, u"Arabic\r\n"},  {200, 0x419, u"Only Russian\r\n"}, {300, 0x40C, u"Only French\r\n"},
    {400, 0x409, u"Failed %1 at %2!d!%% %n%0\r\n"},
};

class MessagesTest : public UserModeTest {
 protected:
  // Creates the host directories first, because tables are written under Windows paths that may
  // not exist yet.
  void write_file(std::u16string_view windows_path, const std::vector<BYTE>& bytes) {
    const std::filesystem::path host = host_path(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }

  HMODULE load_table(const std::vector<Message>& messages = kMessages) {
    write_file(kTablePath, um::message_table::encode(messages));
    return LoadLibraryExW(kTablePath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  }

  // FormatMessageW into a buffer it allocates, freed here: the text, or the error.
  static std::variant<std::u16string, DWORD> format(DWORD flags, HMODULE module, DWORD id, DWORD language) {
    // Null before the call, so a failing call that wrote a pointer would be caught.
    LPWSTR text = nullptr;
    const DWORD units =
        FormatMessageW(flags | kAllocate, module, id, language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (units == 0) {
      EXPECT_EQ(text, nullptr);
      return GetLastError();
    }
    // units excludes the terminator, which is checked separately at text[units].
    std::u16string result(text, units);
    EXPECT_EQ(text[units], u'\0');
    EXPECT_EQ(LocalFree(text), nullptr);
    return result;
  }
};

using Outcome = std::variant<std::u16string, DWORD>;

TEST_F(MessagesTest, LoadedTablesHaveOddHandlesOfTheirOwnUntilFreed) {
  // Two loads of one file give two distinct odd handles, each with its own copy of the table.
  // Removing the file and freeing the first handle therefore leaves the second readable.
  const HMODULE first = load_table();
  const HMODULE second = LoadLibraryExW(kTablePath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(first) & 1, 1u);
  EXPECT_EQ(format(kFromModule, second, 100, 0x409), Outcome(u"English\r\n"));
  // The table was read at the load: the file may go.
  std::filesystem::remove(host_path(kTablePath));
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(format(kFromModule, second, 100, 0x409), Outcome(u"English\r\n"));
  // A freed handle is no longer known, both for formatting and for a second FreeLibrary.
  EXPECT_EQ(format(kFromModule, first, 100, 0x409), Outcome(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(FreeLibrary(second));
  // The executable's own handle is even, so it is never a data handle.
  EXPECT_FALSE(FreeLibrary(GetModuleHandleW(nullptr)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

struct LoadCase {
  const char* name;
  const WCHAR* file;  // written with a table when not null
  const WCHAR* load;
  DWORD error;        // ERROR_SUCCESS: loads
};

class LoadLibraryTest : public MessagesTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadLibraryTest, FindsTheFileAsTheStandInDoes) {
  const LoadCase& c = GetParam();
  if (c.file != nullptr) write_file(c.file, um::message_table::encode(kMessages));
  // Cleared first, so a failing load must set its own error.
  SetLastError(ERROR_SUCCESS);
  // A bare name is looked for only in the executable's directory, not in System32. A name with a
  // backslash is a path, so sub\Lustrel.dll is a relative path refused with ERROR_INVALID_NAME, as
  // is an unexpanded %ProgramFiles% reference; a directory is not a module.
  const HMODULE module = LoadLibraryExW(c.load, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (c.error == ERROR_SUCCESS) {
    ASSERT_NE(module, nullptr) << GetLastError();
    // Message 200 exists only in 0x419, so language 0 always falls to it, which proves the loaded
    // table is kMessages whatever the thread's languages.
    EXPECT_EQ(format(kFromModule, module, 200, 0), Outcome(u"Only Russian\r\n"));
    EXPECT_TRUE(FreeLibrary(module));
  } else {
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadLibraryTest,
    ::testing::Values(
        LoadCase{"BareNameInTheExecutablesDirectory", u"C:\\Program Files\\Test\\Lustrel.dll", u"Lustrel.dll",
                 ERROR_SUCCESS},
        LoadCase{"BareNameAnyCase", u"C:\\Program Files\\Test\\Lustrel.dll", u"LUSTREL.DLL", ERROR_SUCCESS},
        LoadCase{"BareNameOnlyThere", u"C:\\Windows\\System32\\Lustrel.dll", u"Lustrel.dll", ERROR_MOD_NOT_FOUND},
        LoadCase{"FullPath", u"C:\\Product\\Lustrel.dll", u"C:\\Product\\Lustrel.dll", ERROR_SUCCESS},
        LoadCase{"ForwardSlashes", u"C:\\Product\\Lustrel.dll", u"C:/Product/Lustrel.dll", ERROR_SUCCESS},
        LoadCase{"MissingFile", nullptr, u"C:\\Program Files\\Test\\Lustrel.dll", ERROR_MOD_NOT_FOUND},
        LoadCase{"MissingDirectory", nullptr, u"C:\\Nowhere\\Lustrel.dll", ERROR_MOD_NOT_FOUND},
        LoadCase{"ADirectory", u"C:\\Product\\Lustrel.dll", u"C:\\Product", ERROR_MOD_NOT_FOUND},
        LoadCase{"RelativePath", u"C:\\Program Files\\Test\\sub\\Lustrel.dll", u"sub\\Lustrel.dll",
                 ERROR_INVALID_NAME},
        LoadCase{"UnexpandedReference", nullptr, u"%ProgramFiles%\\Product\\Lustrel.dll", ERROR_INVALID_NAME}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MessagesTest, AFileThatIsNoTableIsABadImage) {
  std::vector<BYTE> bytes = um::message_table::encode(kMessages);
  // Overwriting the first byte breaks the magic, so decode refuses the file.
  bytes[0] = 'M';
  write_file(kTablePath, bytes);
  EXPECT_EQ(LoadLibraryExW(kTablePath, nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

TEST_F(MessagesTest, OnlyDataFilesLoad) {
  write_file(kTablePath, um::message_table::encode(kMessages));
  int dummy = 0;
  // No flags, an extra flag beside LOAD_LIBRARY_AS_DATAFILE, and a non-null file handle are each
  // refused.
  for (const auto& [file, flags] : {std::pair<HANDLE, DWORD>{nullptr, 0}, {nullptr, LOAD_LIBRARY_AS_DATAFILE | 0x20},
                                     {&dummy, LOAD_LIBRARY_AS_DATAFILE}}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryExW(kTablePath, file, flags), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(LoadLibraryExW(nullptr, nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct LanguageCase {
  const char* name;
  std::u16string thread_list;  // a double-NUL list, empty for none
  // Defaults: user and system languages 0x409, message 100, language 0.
  LANGID user = 0x409;
  LANGID system = 0x409;
  DWORD id = 100;
  DWORD language = 0;
  Outcome expected;
  bool console_filter = false;
  bool console = false;
};

class MessageLanguageTest : public MessagesTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(MessageLanguageTest, ChoosesAsWindowsDoes) {
  const LanguageCase& c = GetParam();
  um::control::set_user_default_ui_language(c.user);
  um::control::set_system_default_ui_language(c.system);
  um::control::set_console_window(c.console);
  if (!c.thread_list.empty()) {
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, c.thread_list.c_str(), nullptr));
  }
  // By the expected outcomes, the listed 0x401 and 0x419 are passed over only when the console
  // filter is set and a console window exists; message 100 then falls to the user's 0x409.
  if (c.console_filter) {
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_CONSOLE_FILTER, nullptr, nullptr));
  }
  const HMODULE module = load_table();
  ASSERT_NE(module, nullptr);
  // Examples: a list of 0x411 and 0x407 finds no text for 100 in 0x411 and takes German. A list of
  // 0x411 with user 0x412 and system 0x419 reaches Russian through the system language; with
  // system 0x413 it falls to English. An explicit or default language gets only that language, so
  // 200 asked in 0x409 fails even with Russian listed.
  EXPECT_EQ(format(kFromModule, module, c.id, c.language), c.expected);
  EXPECT_TRUE(FreeLibrary(module));
}

// Entries are passed with an explicit length because they hold embedded NULs. Three 5-unit entries
// give 15 units, and the added NUL makes 16, ending the list.
std::u16string list(std::u16string_view entries) { return std::u16string(entries) + u'\0'; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLanguageTest,
    ::testing::Values(
        LanguageCase{"ZeroTakesTheFirstListedLanguage", list({u"040C\0" u"0419\0" u"0409\0", 15}), 0x409, 0x409, 100,
                     0, u"Russian\r\n"},
        LanguageCase{"ZeroSkipsListedLanguagesWithoutTheText", list({u"0411\0" u"0407\0", 10}), 0x409, 0x409, 100, 0,
                     u"German\r\n"},
        LanguageCase{"ZeroWithoutAListTakesTheUsersLanguage", u"", 0x407, 0x419, 100, 0, u"German\r\n"},
        LanguageCase{"ZeroThenTheSystemsLanguage", list({u"0411\0", 5}), 0x412, 0x419, 100, 0, u"Russian\r\n"},
        LanguageCase{"ZeroThenEnglish", list({u"0411\0", 5}), 0x412, 0x413, 100, 0, u"English\r\n"},
        LanguageCase{"ZeroThenTheTextsOwnLanguage", list({u"0419\0", 5}), 0x409, 0x409, 300, 0, u"Only French\r\n"},
        LanguageCase{"ExplicitGivesThatLanguage", list({u"0419\0", 5}), 0x409, 0x409, 100, 0x407, u"German\r\n"},
        LanguageCase{"ExplicitMissingFails", u"", 0x409, 0x409, 100, 0x40C, ERROR_RESOURCE_LANG_NOT_FOUND},
        LanguageCase{"ExplicitMissingFailsWhateverTheList", list({u"0419\0", 5}), 0x409, 0x409, 200, 0x409,
                     ERROR_RESOURCE_LANG_NOT_FOUND},
        LanguageCase{"UserDefaultIsTheUsersLanguage", u"", 0x419, 0x407, 100, LANG_USER_DEFAULT, u"Russian\r\n"},
        LanguageCase{"UserDefaultMissingFails", u"", 0x411, 0x409, 100, LANG_USER_DEFAULT,
                     ERROR_RESOURCE_LANG_NOT_FOUND},
        LanguageCase{"SystemDefaultIsTheSystemsLanguage", u"", 0x419, 0x407, 100, LANG_SYSTEM_DEFAULT, u"German\r\n"},
        LanguageCase{"UnknownIdentifier", u"", 0x409, 0x409, 999, 0, ERROR_MR_MID_NOT_FOUND},
        LanguageCase{"UnknownIdentifierWithALanguage", u"", 0x409, 0x409, 999, 0x409, ERROR_MR_MID_NOT_FOUND},
        LanguageCase{"ConsoleFilterWithAConsoleWindow", list({u"0401\0" u"0419\0", 10}), 0x409, 0x409, 100, 0,
                     u"English\r\n", true, true},
        LanguageCase{"ConsoleFilterWithoutAConsoleWindow", list({u"0401\0" u"0419\0", 10}), 0x409, 0x409, 100, 0,
                     u"Arabic\r\n", true, false},
        LanguageCase{"ConsoleWindowWithoutTheFilter", list({u"0401\0" u"0419\0", 10}), 0x409, 0x409, 100, 0,
                     u"Arabic\r\n", false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MessagesTest, InsertsAndLineEndsAreKeptAsWritten) {
  const HMODULE module = load_table();
  // Inserts and escapes come back exactly as stored: %1, %2!d!, %%, %n and %0.
  EXPECT_EQ(format(kFromModule, module, 400, 0), Outcome(u"Failed %1 at %2!d!%% %n%0\r\n"));
  EXPECT_TRUE(FreeLibrary(module));
}

struct SystemCase {
  const char* name;
  DWORD id;
  DWORD language;
  Outcome expected;
};

class SystemMessageTest : public MessagesTest, public ::testing::WithParamInterface<SystemCase> {};

TEST_P(SystemMessageTest, FromTheBuiltInTable) {
  // Cases: E_INVALIDARG finds its Win32 code's text. 0x80040D03 is not in the Win32 facility, so
  // it gets no retry. 0x8007FFFF is retried as 0xFFFF, which has no text. E_INVALIDARG in 0x419
  // finds the code but not the language.
  EXPECT_EQ(format(kFromSystem, nullptr, GetParam().id, GetParam().language), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemMessageTest,
    ::testing::Values(
        SystemCase{"Win32Code", ERROR_INVALID_PARAMETER, 0, u"The parameter is incorrect.\r\n"},
        SystemCase{"Win32CodeAsHresult", static_cast<DWORD>(E_INVALIDARG), 0, u"The parameter is incorrect.\r\n"},
        SystemCase{"OtherHresult", static_cast<DWORD>(E_FAIL), 0, u"Unspecified error\r\n"},
        SystemCase{"ServiceManagerCode", ERROR_SERVICE_DOES_NOT_EXIST, 0,
                   u"The specified service does not exist as an installed service.\r\n"},
        SystemCase{"Success", ERROR_SUCCESS, 0, u"The operation completed successfully.\r\n"},
        SystemCase{"English", static_cast<DWORD>(E_ACCESSDENIED), 0x409, u"Access is denied.\r\n"},
        SystemCase{"UserDefault", static_cast<DWORD>(E_OUTOFMEMORY), LANG_USER_DEFAULT,
                   u"Not enough memory resources are available to complete this operation.\r\n"},
        SystemCase{"AnotherLanguage", static_cast<DWORD>(E_INVALIDARG), 0x419, ERROR_RESOURCE_LANG_NOT_FOUND},
        SystemCase{"ProductCode", 0x80040D03, 0, ERROR_MR_MID_NOT_FOUND},
        SystemCase{"Win32FacilityWithoutText", 0x8007FFFF, 0, ERROR_MR_MID_NOT_FOUND}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MessagesTest, BothSourcesTryTheModuleFirst) {
  // The module's table holds only 87, so every other identifier must come from the system table or
  // fail.
  const HMODULE module = load_table({{87, 0x409, u"Own text\r\n"}});
  const DWORD both = kFromModule | FORMAT_MESSAGE_FROM_SYSTEM;
  EXPECT_EQ(format(both, module, 87, 0), Outcome(u"Own text\r\n"));
  // E_FAIL is not in the module, so the system text is used; 0x80040D03 is in neither and yields
  // the system lookup's ERROR_MR_MID_NOT_FOUND.
  EXPECT_EQ(format(both, module, static_cast<DWORD>(E_FAIL), 0), Outcome(u"Unspecified error\r\n"));
  EXPECT_EQ(format(both, module, 0x80040D03, 0), Outcome(ERROR_MR_MID_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(MessagesTest, ModulesWithoutATable) {
  // Null and a loaded module such as ntdll have no table, which gives
  // ERROR_RESOURCE_TYPE_NOT_FOUND. 0x10 is even and not a loaded module, which gives
  // ERROR_INVALID_HANDLE. With FROM_SYSTEM added, 87 is found in the system table.
  EXPECT_EQ(format(kFromModule, nullptr, 87, 0), Outcome(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(format(kFromModule, GetModuleHandleW(u"ntdll.dll"), 87, 0), Outcome(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(format(kFromModule, reinterpret_cast<HMODULE>(ULONG_PTR{0x10}), 87, 0), Outcome(ERROR_INVALID_HANDLE));
  EXPECT_EQ(format(kFromModule | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 87, 0),
            Outcome(u"The parameter is incorrect.\r\n"));
}

TEST_F(MessagesTest, ACallersBufferTakesTheTextAndItsTerminator) {
  const HMODULE module = load_table();
  std::u16string buffer(10, u'?');
  // English\r\n is 9 units, so with its terminator it needs exactly 10; size 9 fails and leaves
  // the buffer untouched.
  EXPECT_EQ(FormatMessageW(kFromModule, module, 100, 0x409, buffer.data(), 10, nullptr), 9u);
  EXPECT_EQ(buffer, std::u16string(u"English\r\n\0", 10));
  buffer.assign(10, u'?');
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageW(kFromModule, module, 100, 0x409, buffer.data(), 9, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer, std::u16string(10, u'?'));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(MessagesTest, AnAllocatedBufferHoldsAtLeastTheSizeAskedFor) {
  LPWSTR text = nullptr;
  // 19 is the 17 units of the text plus \r\n, and the block still has the 64 units asked for.
  ASSERT_EQ(FormatMessageW(kFromSystem | kAllocate, nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&text),
                           64, nullptr),
            19u);
  text[63] = u'x';  // within the block (the sanitizers would catch a write beyond it)
  EXPECT_EQ(std::u16string_view(text), u"Access is denied.\r\n");
  EXPECT_EQ(LocalFree(text), nullptr);
}

struct RefusedCase {
  const char* name;
  DWORD flags;
  DWORD error;
};

class FormatMessageRefusedTest : public MessagesTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(FormatMessageRefusedTest, FailsWithItsError) {
  // Every refusal must leave the caller's buffer unwritten.
  std::u16string buffer(64, u'?');
  SetLastError(ERROR_SUCCESS);
  // Inserts is FROM_SYSTEM without IGNORE_INSERTS, and LineWidth puts 80 in the width mask.
  // NoSource and UnknownFlag fail the parameter check, which runs before the support checks.
  EXPECT_EQ(FormatMessageW(GetParam().flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer.data(), 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), GetParam().error);
  EXPECT_EQ(buffer, std::u16string(64, u'?'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatMessageRefusedTest,
    ::testing::Values(RefusedCase{"Inserts", FORMAT_MESSAGE_FROM_SYSTEM, ERROR_NOT_SUPPORTED},
                      RefusedCase{"FromString", kFromSystem | FORMAT_MESSAGE_FROM_STRING, ERROR_NOT_SUPPORTED},
                      RefusedCase{"ArgumentArray", kFromSystem | FORMAT_MESSAGE_ARGUMENT_ARRAY, ERROR_NOT_SUPPORTED},
                      RefusedCase{"LineWidth", kFromSystem | 80, ERROR_NOT_SUPPORTED},
                      RefusedCase{"NoSource", FORMAT_MESSAGE_IGNORE_INSERTS, ERROR_INVALID_PARAMETER},
                      RefusedCase{"UnknownFlag", kFromSystem | 0x10000, ERROR_INVALID_PARAMETER}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MessagesTest, NoBufferIsRefused) {
  // A null buffer is refused before any lookup.
  EXPECT_EQ(FormatMessageW(kFromSystem, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MessagesTest, LocalFreeTakesOnlyWhatFormatMessageGave) {
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  LPWSTR text = nullptr;
  // Identifier 0 is ERROR_SUCCESS, which has a system text.
  ASSERT_NE(FormatMessageW(kFromSystem | kAllocate, nullptr, 0, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr), 0u);
  EXPECT_EQ(LocalFree(text), nullptr);
  SetLastError(ERROR_SUCCESS);
  // A second free is refused: the pointer is returned with ERROR_INVALID_HANDLE.
  EXPECT_EQ(LocalFree(text), text);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  WCHAR own = 0;
  // A pointer that FormatMessageW never gave is returned unfreed.
  EXPECT_EQ(LocalFree(&own), &own);
}

TEST_F(MessagesTest, WhatIsStillHeldIsReportedAndLetGo) {
  const HMODULE module = load_table();
  ASSERT_NE(module, nullptr);
  LPWSTR text = nullptr;
  ASSERT_EQ(FormatMessageW(kFromModule | kAllocate, module, 100, 0x409, reinterpret_cast<LPWSTR>(&text), 0, nullptr),
            9u);
  // The block is 10 units because size 0 was asked, giving the 9-unit text plus its terminator.
  // The module is reported by the path the program passed.
  EXPECT_EQ(um::control::describe_open_handles(),
            (std::vector<std::string>{"module loaded as data still loaded: C:\\Program Files\\Test\\Texts.dll",
                                      "FormatMessageW buffer not freed: 10 units"}));
  // After everything is closed, the handle and the block are unknown: FreeLibrary fails and
  // LocalFree returns the pointer.
  um::control::close_all_handles();
  EXPECT_TRUE(um::control::describe_open_handles().empty());
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(LocalFree(text), text);
}

}  // namespace um_messages_test
