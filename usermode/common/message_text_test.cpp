/*
 * Tests message lookup in the UserModeTest fixture, where test helpers control the registry,
 * files, clock, console window and default UI languages. It covers the message language cache over
 * timed steps; finding and loading the message library from the installation path; library text
 * before system text; removal of one trailing line end; retry after a failed load and freeing with
 * the holder; the preferred-language list with and without a console; and FormatMessageText
 * leaving the thread's list unchanged. Message libraries are written as encoded message tables at
 * host paths.
 */
#include "um_common/message_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/product_values.h"
#include "testing/um_common/taken_text.h"
#include "um/console.h"
#include "um/control/handles.h"
#include "um/control/language.h"
#include "um/message_table.h"
#include "um_common/bstr.h"

namespace um_message_text_test {

using platform::RegType;
using um::message_table::Message;
using um_common_testing::Dword;
using um_common_testing::PutRegistry;
using um_common_testing::RegistryEntry;
using um_common_testing::TakenText;
using um_common_testing::Text;

// A report code that only the message library has, in English and German.
constexpr DWORD kInactive = 0x80040D03;
// Language ids used for the cached message language and the thread's list.
constexpr LANGID kGerman = 0x407;
constexpr LANGID kFrench = 0x40C;
// A code that no message source has.
constexpr HRESULT kNowhere = static_cast<HRESULT>(0x80041234);
// The system's text for E_INVALIDARG without its CR LF, as MessageText returns it.
constexpr std::u16string_view kInvalidArgText = u"The parameter is incorrect.";

class MessageTextTest : public testing_support::UserModeTest {
 protected:
  // Writes a message-table file at the Windows path.
  void WriteMessages(std::u16string_view windowsPath, std::vector<Message> messages) const {
    // host_path maps the Windows path onto the host's file system, and missing directories are
    // created first.
    const std::filesystem::path file = host_path(windowsPath);
    std::filesystem::create_directories(file.parent_path());
    // The messages are encoded as a message table and written over any earlier file.
    const std::vector<BYTE> bytes = um::message_table::encode(std::move(messages));
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The usual library: kInactive in English and German, each text ending in CR LF.
  void WriteLibrary(std::u16string_view windowsPath) const {
    WriteMessages(windowsPath,
                  {{kInactive, 0x409, u"Component inactive\r\n"}, {kInactive, kGerman, u"Komponente inaktiv\r\n"}});
  }
  // Moves the fixture's clock, which the language cache reads through GetTickCount64.
  static void AdvanceMs(int64_t ms) { advance(platform::milliseconds(ms)); }

  // The thread's preferred UI languages, as the thread itself set them.
  static std::u16string ThreadLanguages() {
    // The same two-call pattern as the code under test: size first, then the list itself.
    ULONG count = 0;
    ULONG units = 0;
    EXPECT_TRUE(GetThreadPreferredUILanguages(MUI_LANGUAGE_ID | MUI_THREAD_LANGUAGES, &count, nullptr, &units));
    std::u16string list(units, u'\0');
    EXPECT_TRUE(GetThreadPreferredUILanguages(MUI_LANGUAGE_ID | MUI_THREAD_LANGUAGES, &count, list.data(), &units));
    return list;
  }
  static void SetThreadLanguages(std::u16string_view list) {
    ULONG count = 0;
    // An empty list is passed as null so the thread's list is cleared.
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, list.empty() ? nullptr : list.data(), &count));
  }
};

// ---- the message language -------------------------------------------------------------------------

// One call of a sequence: the clock moves, the registry changes, then the language is asked for.
struct LanguageStep {
  // Milliseconds to advance, an optional registry write, and the language Get must then return.
  int64_t advanceMs;
  std::optional<RegistryEntry> language;
  LANGID expected;
};

struct LanguageCase {
  const char* name;
  std::vector<LanguageStep> steps;
};

class MessageLanguageTest : public MessageTextTest, public ::testing::WithParamInterface<LanguageCase> {};

// Each step advances the clock, writes the registry if asked, then calls Get on one instance, so
// the cache carries across steps.
TEST_P(MessageLanguageTest, ReadAtMostOncePerCacheTime) {
  um_common::MessageLanguage language;
  int step = 0;
  for (const LanguageStep& s : GetParam().steps) {
    AdvanceMs(s.advanceMs);
    if (s.language) PutRegistry({*s.language});
    EXPECT_EQ(language.Get(), s.expected) << "step " << step;
    ++step;
  }
}

// After 30000 ms the cached German is still returned, while 30001 ms forces a read. In the second
// sequence 29999 ms counts from the read at 30001, and 2 more make 30001 since it. A string or
// binary "Language" reads as unreadable and keeps German.
INSTANTIATE_TEST_SUITE_P(
    Sequences, MessageLanguageTest,
    ::testing::Values(LanguageCase{"NoValueIs409", {{0, std::nullopt, 0x409}}},
                      LanguageCase{"FirstCallReads", {{0, Dword(u"Language", kGerman), kGerman}}},
                      LanguageCase{"NewValueWaitsForTheCacheTime",
                                   {{0, Dword(u"Language", kGerman), kGerman},
                                    {30000, Dword(u"Language", kFrench), kGerman},
                                    {1, std::nullopt, kFrench}}},
                      LanguageCase{"TheCacheCountsFromTheLastRead",
                                   {{0, Dword(u"Language", kGerman), kGerman},
                                    {30001, std::nullopt, kGerman},
                                    {29999, Dword(u"Language", kFrench), kGerman},
                                    {2, std::nullopt, kFrench}}},
                      LanguageCase{
                          "ZeroKeepsTheLast",
                          {{0, Dword(u"Language", kGerman), kGerman}, {30001, Dword(u"Language", 0), kGerman}}},
                      LanguageCase{"UnreadableKeepsTheLast",
                                   {{0, Dword(u"Language", kGerman), kGerman},
                                    {30001, Text(u"Language", u"040C"), kGerman},
                                    {30001, RegistryEntry{u"Language", RegType::Binary, {0x0C, 0x04}}, kGerman}}},
                      LanguageCase{"LowSixteenBits", {{0, Dword(u"Language", 0x00010419), 0x419}}}),
    [](const ::testing::TestParamInfo<LanguageCase>& param_info) { return std::string(param_info.param.name); });

// ---- loading the message library -------------------------------------------------------------------

struct LoadCase {
  // The registry value for the installation path, where the library file is written, and whether
  // loading must succeed.
  const char* name;
  std::optional<RegistryEntry> installPath;
  // Where the library's file is put; empty for nowhere.
  std::u16string_view libraryAt;
  bool loads;
};

class LoadMessageModuleTest : public MessageTextTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadMessageModuleTest, FindsTheLibraryInTheInstallationDirectory) {
  const LoadCase& c = GetParam();
  if (c.installPath) PutRegistry({*c.installPath});
  if (!c.libraryAt.empty()) WriteLibrary(c.libraryAt);
  // Only LoadMessageModule is used, without a MessageLibrary, so the test frees the module itself.
  HMODULE module = LoadMessageModule();
  EXPECT_EQ(module != nullptr, c.loads);
  if (module != nullptr) {
    // FormatMessageText keeps the text's CR LF; only MessageText removes it.
    EXPECT_EQ(FormatMessageText(kInactive, FORMAT_MESSAGE_FROM_HMODULE, module), u"Component inactive\r\n");
    EXPECT_TRUE(FreeLibrary(module));
  }
}

// A trailing '/' is kept and still reaches the backslash path. An ExpandSz value is used
// unexpanded, so a %...% reference stays relative and misses. An empty value loads only when the
// file sits beside the executable. A value without data, a DWORD value, or a path with no file
// gives null.
INSTANTIATE_TEST_SUITE_P(
    Paths, LoadMessageModuleTest,
    ::testing::Values(LoadCase{"BackslashAppended", Text(u"ProductInstallPath", u"C:\\Product"),
                               u"C:\\Product\\Lustrel.dll", true},
                      LoadCase{"EndingWithBackslash", Text(u"ProductInstallPath", u"C:\\Product\\"),
                               u"C:\\Product\\Lustrel.dll", true},
                      LoadCase{"EndingWithSlashUnchanged", Text(u"ProductInstallPath", u"C:\\Product/"),
                               u"C:\\Product\\Lustrel.dll", true},
                      LoadCase{"ExpandSzTakenAsStored", Text(u"ProductInstallPath", u"C:\\Product", RegType::ExpandSz),
                               u"C:\\Product\\Lustrel.dll", true},
                      LoadCase{"EmptyIsTheBareNameBesideTheExecutable", Text(u"ProductInstallPath", u""),
                               u"C:\\Program Files\\Test\\Lustrel.dll", true},
                      LoadCase{"EmptyWithNoneBesideTheExecutable", Text(u"ProductInstallPath", u""),
                               u"C:\\Product\\Lustrel.dll", false},
                      LoadCase{"Missing", std::nullopt, u"C:\\Product\\Lustrel.dll", false},
                      LoadCase{"NoData", Text(u"ProductInstallPath", u"", RegType::Sz, false),
                               u"C:\\Program Files\\Test\\Lustrel.dll", false},
                      LoadCase{"NotAString", Dword(u"ProductInstallPath", 1), u"C:\\Product\\Lustrel.dll", false},
                      LoadCase{"UnexpandedReferenceIsRelative", Text(u"ProductInstallPath", u"%ProgramFiles%\\Product"),
                               u"C:\\Product\\Lustrel.dll", false},
                      LoadCase{"NoFile", Text(u"ProductInstallPath", u"C:\\Product"), u"", false}),
    [](const ::testing::TestParamInfo<LoadCase>& param_info) { return std::string(param_info.param.name); });

// ---- message texts ---------------------------------------------------------------------------------

TEST_F(MessageTextTest, TheLibrarysTextComesBeforeTheSystems) {
  PutRegistry({Text(u"ProductInstallPath", u"C:\\Product")});
  // The library also holds E_INVALIDARG, so its text must replace the system's.
  WriteMessages(u"C:\\Product\\Lustrel.dll", {{static_cast<DWORD>(E_INVALIDARG), 0x409, u"Bad argument\r\n"},
                                              {kInactive, 0x409, u"Component inactive\r\n"}});
  um_common::MessageLibrary library;
  EXPECT_EQ(TakenText(library.MessageText(E_INVALIDARG)), u"Bad argument");
  EXPECT_EQ(TakenText(library.MessageText(static_cast<HRESULT>(kInactive))), u"Component inactive");
  EXPECT_EQ(TakenText(library.MessageText(E_FAIL)), u"Unspecified error") << "the system's, which the library lacks";
  // A code found in neither source gives an empty text, not an error.
  EXPECT_EQ(TakenText(library.MessageText(kNowhere)), u"");
}

TEST_F(MessageTextTest, WithoutTheLibraryTheSystemsText) {
  // No installation path is set, so only system texts are found and the library-only code gives
  // nothing.
  um_common::MessageLibrary library;
  EXPECT_EQ(TakenText(library.MessageText(E_INVALIDARG)), kInvalidArgText);
  EXPECT_EQ(TakenText(library.MessageText(static_cast<HRESULT>(kInactive))), u"");
}

TEST_F(MessageTextTest, OneTrailingLineEndRemoved) {
  PutRegistry({Text(u"ProductInstallPath", u"C:\\Product")});
  // Each text checks one rule of the single trailing CR LF removal.
  WriteMessages(u"C:\\Product\\Lustrel.dll", {{1, 0x409, u"one\r\n"},
                                              {2, 0x409, u"two\r\n\r\n"},
                                              {3, 0x409, u"none"},
                                              {4, 0x409, u"\r\n"},
                                              {5, 0x409, u"\n"},
                                              {6, 0x409, u"first\r\nsecond\r\n"},
                                              {7, 0x409, u"bare\n\r"}});
  um_common::MessageLibrary library;
  EXPECT_EQ(TakenText(library.MessageText(1)), u"one");
  EXPECT_EQ(TakenText(library.MessageText(2)), u"two\r\n") << "never two";
  EXPECT_EQ(TakenText(library.MessageText(3)), u"none");
  EXPECT_EQ(TakenText(library.MessageText(4)), u"");
  EXPECT_EQ(TakenText(library.MessageText(5)), u"\n");
  EXPECT_EQ(TakenText(library.MessageText(6)), u"first\r\nsecond");
  EXPECT_EQ(TakenText(library.MessageText(7)), u"bare\n\r");
}

TEST_F(MessageTextTest, AFailedLoadIsTriedAgainAtTheNextText) {
  // The library cannot be found at first; each MessageText call retries the load, so the third
  // finds it once the path and file both exist.
  um_common::MessageLibrary library;
  EXPECT_EQ(TakenText(library.MessageText(static_cast<HRESULT>(kInactive))), u"") << "no installation path yet";
  PutRegistry({Text(u"ProductInstallPath", u"C:\\Product")});
  EXPECT_EQ(TakenText(library.MessageText(static_cast<HRESULT>(kInactive))), u"") << "no file yet";
  WriteLibrary(u"C:\\Product\\Lustrel.dll");
  EXPECT_EQ(TakenText(library.MessageText(static_cast<HRESULT>(kInactive))), u"Component inactive");
}

TEST_F(MessageTextTest, TheLoadedLibraryStaysUntilItsHolderGoes) {
  PutRegistry({Text(u"ProductInstallPath", u"C:\\Product")});
  WriteLibrary(u"C:\\Product\\Lustrel.dll");
  {
    um_common::MessageLibrary library;
    EXPECT_EQ(TakenText(library.MessageText(static_cast<HRESULT>(kInactive))), u"Component inactive");
    // Removing the file and pointing the path elsewhere must not matter once the module is loaded.
    std::filesystem::remove(host_path(u"C:\\Product\\Lustrel.dll"));
    PutRegistry({Text(u"ProductInstallPath", u"C:\\Elsewhere")});
    EXPECT_EQ(TakenText(library.MessageText(static_cast<HRESULT>(kInactive))), u"Component inactive")
        << "loaded once, not looked for again";
    // The loaded module shows up as an open handle while its holder lives.
    EXPECT_FALSE(um::control::describe_open_handles().empty());
  }
  EXPECT_TRUE(um::control::describe_open_handles().empty()) << "freed with its holder";
}

TEST_F(MessageTextTest, TheProcessTextsComeFromTheSystemWithoutAnInstallationPath) {
  // The shared process library has no installation path here, so these come from the system.
  EXPECT_EQ(TakenText(GetMessageText(E_INVALIDARG)), kInvalidArgText);
  EXPECT_EQ(TakenText(GetMessageText(kNowhere)), u"");
}

// ---- languages ---------------------------------------------------------------------------------------

std::u16string Entries(std::initializer_list<std::u16string_view> languages) {
  std::u16string list;
  for (std::u16string_view language : languages) {
    list += language;
    list += u'\0';
  }
  return list + u'\0';
}

// Four upper-case hex digits, the form the preferred-language list uses.
std::u16string Hex(LANGID language) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(language >> shift) & 0xF];
  return text;
}

TEST_F(MessageTextTest, PreferredLanguagesWithAndWithoutAConsoleWindow) {
  // Distinct user and system UI languages, so their order in the list can be told apart.
  um::control::set_user_default_ui_language(0x0C0A);
  um::control::set_system_default_ui_language(0x0411);
  const std::u16string message = Hex(GetMessageLanguage());
  WCHAR list[um_common::kPreferredUILanguagesChars];

  BuildPreferredUILanguages(true, list);
  // The console list fills all 21 characters: four entries of five plus the closing NUL.
  EXPECT_EQ(std::u16string(list, std::size(list)), Entries({message, u"0C0A", u"0411", u"0409"}));

  // The array is filled with 'x' so any write past the 16 characters of the shorter list would
  // show.
  std::fill(std::begin(list), std::end(list), u'x');
  BuildPreferredUILanguages(false, list);
  EXPECT_EQ(std::u16string(list, 16), Entries({message, u"0409", u"0411"}));
  // Characters 16 to 20 must still be 'x' after the shorter list.
  EXPECT_EQ(std::u16string(list + 16, 5), u"xxxxx") << "nothing written past the list";
}

// What the thread's list is before the call, and whether the process has a console window.
struct RestoreCase {
  // `text` is what FormatMessageText must return from the library for `messageId`.
  const char* name;
  std::u16string threadList;
  bool console;
  DWORD messageId;
  std::u16string_view text;
};

class FormatMessageTextTest : public MessageTextTest, public ::testing::WithParamInterface<RestoreCase> {};

// The thread's list is set and recorded before any lookup, and must be unchanged after both a
// library lookup and a system lookup.
TEST_P(FormatMessageTextTest, LeavesTheThreadsListAsItFoundIt) {
  const RestoreCase& c = GetParam();
  WriteLibrary(u"C:\\Product\\Lustrel.dll");
  um::control::set_console_window(c.console);
  SetThreadLanguages(c.threadList);
  const std::u16string before = ThreadLanguages();
  PutRegistry({Text(u"ProductInstallPath", u"C:\\Product")});
  HMODULE module = LoadMessageModule();
  ASSERT_NE(module, nullptr);

  // No case here gives the process a "Language" value, so the message language is 0x409; it comes
  // before the thread's own list, so the English text wins over the German one the thread prefers.
  ASSERT_EQ(GetMessageLanguage(), 0x409);
  EXPECT_EQ(FormatMessageText(c.messageId, FORMAT_MESSAGE_FROM_HMODULE, module), c.text);
  EXPECT_EQ(ThreadLanguages(), before);
  // System text keeps its CR LF too when it comes through FormatMessageText.
  EXPECT_EQ(FormatMessageText(static_cast<DWORD>(E_INVALIDARG), FORMAT_MESSAGE_FROM_SYSTEM, nullptr),
            std::u16string(kInvalidArgText) + u"\r\n");
  EXPECT_EQ(ThreadLanguages(), before);
  EXPECT_TRUE(FreeLibrary(module));
}

// Cases with 0x1234 find nothing in the library and must still restore the list. With an empty
// thread list, the restore passes null.
INSTANTIATE_TEST_SUITE_P(
    Paths, FormatMessageTextTest,
    ::testing::Values(RestoreCase{"Found", Entries({u"0407"}), false, kInactive, u"Component inactive\r\n"},
                      RestoreCase{"FoundWithConsole", Entries({u"0407", u"0419"}), true, kInactive,
                                  u"Component inactive\r\n"},
                      RestoreCase{"NotFound", Entries({u"0407"}), false, 0x1234, u""},
                      RestoreCase{"NotFoundWithConsole", Entries({u"0407"}), true, 0x1234, u""},
                      RestoreCase{"EmptyThreadList", u"", false, kInactive, u"Component inactive\r\n"},
                      RestoreCase{"EmptyThreadListWithConsole", u"", true, 0x1234, u""}),
    [](const ::testing::TestParamInfo<RestoreCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace um_message_text_test
