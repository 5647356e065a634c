/*
 * Tests the UI language functions together with the control setters that change defaults and the
 * console window. Most tests set a thread list with SetThreadPreferredUILanguages and read it back
 * through get_list, which makes the same two-call query a program would: once for the size, then
 * with a buffer of exactly that size. Parameterized suites cover parsing and answering, merging
 * with the defaults, refusals that must leave the stored list as it was, and the console filter.
 * Separate tests cover a short buffer, null arguments, how the filter persists, and each thread
 * keeping its own list.
 */
#include "um/language.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/um/user_mode_fixture.h"
#include "um/console.h"
#include "um/control/language.h"
#include "um/last_error.h"

namespace um_language_test {

using testing_support::UserModeTest;

// The thread's list as GetThreadPreferredUILanguages answers it (size first), or nullopt with the
// last error when it fails.
struct Answer {
  ULONG count = 0;
  std::u16string list;
};

// The measuring call passes a null buffer and zero units; the buffer is then filled with '?' so a
// unit the function failed to write shows up in the comparison. The second call must report the
// same unit count it was given.
std::optional<Answer> get_list(DWORD flags) {
  Answer answer;
  ULONG units = 0;
  if (!GetThreadPreferredUILanguages(flags, &answer.count, nullptr, &units)) return std::nullopt;
  answer.list.assign(units, u'?');
  if (!GetThreadPreferredUILanguages(flags, &answer.count, answer.list.data(), &units)) return std::nullopt;
  EXPECT_EQ(units, answer.list.size());
  return answer;
}

// c_str() points at the string's own data, so embedded NULs reach the parser, which stops at the
// first empty entry.
BOOL set_list(DWORD flags, const std::u16string& list, ULONG* count = nullptr) {
  return SetThreadPreferredUILanguages(flags, list.c_str(), count);
}

class LanguageTest : public UserModeTest {};

// Checks the defaults before any setter, then that the setters take effect, then that
// reset_languages brings English and no console back.
TEST_F(LanguageTest, DefaultsAreEnglishAndNoConsoleUntilSet) {
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x409);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 0x409);
  EXPECT_EQ(GetConsoleWindow(), nullptr);
  um::control::set_user_default_ui_language(0x419);
  um::control::set_system_default_ui_language(0x407);
  um::control::set_console_window(true);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x419);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 0x407);
  EXPECT_NE(GetConsoleWindow(), nullptr);
  um::control::reset_languages();
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x409);
  EXPECT_EQ(GetConsoleWindow(), nullptr);
}

// count and answered are what the get call must return; get_flags decides whether the defaults are
// merged in.
struct ListCase {
  const char* name;
  std::u16string given;  // a double-NUL list; empty: null
  DWORD get_flags;
  ULONG count;
  std::u16string answered;
};

class LanguageListTest : public LanguageTest, public ::testing::WithParamInterface<ListCase> {};

// The user's default is 0x419 and the system's 0x407 here, so the merged lists show them.
TEST_P(LanguageListTest, AnsweredAsSet) {
  um::control::set_user_default_ui_language(0x419);
  um::control::set_system_default_ui_language(0x407);
  // Starts at 99, so the check below proves the setter wrote the count. It is compared only for
  // thread-only cases, because merged answers also count the defaults.
  ULONG set_count = 99;
  const ListCase& c = GetParam();
  // An empty given string stands for a null list pointer.
  ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, c.given.empty() ? nullptr : c.given.c_str(), &set_count));
  const std::optional<Answer> answer = get_list(c.get_flags);
  ASSERT_TRUE(answer.has_value()) << GetLastError();
  EXPECT_EQ(answer->count, c.count);
  EXPECT_EQ(answer->list, c.answered);
  if (c.get_flags & MUI_THREAD_LANGUAGES) {
    EXPECT_EQ(set_count, c.count);
  }
}

// Asks for the thread's own list without the defaults appended.
constexpr DWORD kThread = MUI_LANGUAGE_ID | MUI_THREAD_LANGUAGES;

// The literal sizes count embedded NULs: three entries take 3 * 5 + 1 = 16 units. In
// MergedWithoutRepeating the user default 0x419 is appended, but the system default 0x407 is
// already in the list, giving two entries and 11 units.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageListTest,
    ::testing::Values(
        ListCase{"OneLanguage", std::u16string(u"0409\0\0", 6), kThread, 1, std::u16string(u"0409\0\0", 6)},
        ListCase{"OrderAndDuplicatesKept", std::u16string(u"0419\0" u"0409\0" u"0419\0\0", 16), kThread, 3,
                 std::u16string(u"0419\0" u"0409\0" u"0419\0\0", 16)},
        ListCase{"LowerCaseDigitsAnsweredUpperCase", std::u16string(u"040c\0\0", 6), kThread, 1,
                 std::u16string(u"040C\0\0", 6)},
        ListCase{"FiveLanguages", std::u16string(u"0401\0" u"0402\0" u"0403\0" u"0404\0" u"0405\0\0", 26), kThread, 5,
                 std::u16string(u"0401\0" u"0402\0" u"0403\0" u"0404\0" u"0405\0\0", 26)},
        ListCase{"NullClears", u"", kThread, 0, std::u16string(u"\0\0", 2)},
        ListCase{"EmptyListClears", std::u16string(u"\0\0", 2), kThread, 0, std::u16string(u"\0\0", 2)},
        ListCase{"MergedWithTheDefaults", std::u16string(u"0409\0\0", 6), MUI_LANGUAGE_ID, 3,
                 std::u16string(u"0409\0" u"0419\0" u"0407\0\0", 16)},
        ListCase{"MergedWithoutRepeating", std::u16string(u"0407\0\0", 6), MUI_LANGUAGE_ID, 2,
                 std::u16string(u"0407\0" u"0419\0\0", 11)},
        ListCase{"EmptyMergedIsTheDefaults", u"", MUI_LANGUAGE_ID, 2, std::u16string(u"0419\0" u"0407\0\0", 11)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Two entries need 2 * 5 + 1 = 11 units. A 10-unit buffer is refused with the needed size
// reported, while count keeps its 7 and the buffer stays untouched.
TEST_F(LanguageTest, AShortBufferGetsNothingAndTheSizeNeeded) {
  ASSERT_TRUE(set_list(MUI_LANGUAGE_ID, std::u16string(u"0419\0" u"0409\0\0", 11)));
  std::u16string buffer(10, u'?');
  ULONG units = 10;
  ULONG count = 7;
  EXPECT_FALSE(GetThreadPreferredUILanguages(kThread, &count, buffer.data(), &units));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(units, 11u);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(buffer, std::u16string(10, u'?'));
}

struct RefusedCase {
  const char* name;
  bool set;  // SetThreadPreferredUILanguages, else GetThreadPreferredUILanguages
  DWORD flags;
  std::u16string list;
  DWORD error;
};

class LanguageRefusedTest : public LanguageTest, public ::testing::WithParamInterface<RefusedCase> {};

// Each case starts from a stored 0419 and clears the last error, so the error checked can only
// come from the refused call. The final get shows the stored list survived the refusal.
TEST_P(LanguageRefusedTest, FailsAndChangesNothing) {
  ASSERT_TRUE(set_list(MUI_LANGUAGE_ID, std::u16string(u"0419\0\0", 6)));
  const RefusedCase& c = GetParam();
  SetLastError(ERROR_SUCCESS);
  if (c.set) {
    EXPECT_FALSE(set_list(c.flags, c.list));
  } else {
    ULONG count = 0;
    ULONG units = 0;
    EXPECT_FALSE(GetThreadPreferredUILanguages(c.flags, &count, nullptr, &units));
  }
  EXPECT_EQ(GetLastError(), c.error);
  const std::optional<Answer> answer = get_list(kThread);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->list, std::u16string(u"0419\0\0", 6));
}

// In FilterAndReset, set_list passes a pointer to an empty string, not null, but the flag check
// refuses the call before the list is read. GetUnknownFlag uses MUI_CONSOLE_FILTER, which is a set
// flag and not accepted by the getter.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageRefusedTest,
    ::testing::Values(
        RefusedCase{"ThreeDigits", true, MUI_LANGUAGE_ID, std::u16string(u"409\0\0", 5), ERROR_INVALID_PARAMETER},
        RefusedCase{"NotHexadecimal", true, MUI_LANGUAGE_ID, std::u16string(u"04G9\0\0", 6), ERROR_INVALID_PARAMETER},
        RefusedCase{"SixLanguages", true, MUI_LANGUAGE_ID,
                    std::u16string(u"0401\0" u"0402\0" u"0403\0" u"0404\0" u"0405\0" u"0406\0\0", 31),
                    ERROR_INVALID_PARAMETER},
        RefusedCase{"NoListFlag", true, 0, std::u16string(u"0409\0\0", 6), ERROR_INVALID_PARAMETER},
        RefusedCase{"IdAndName", true, MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME, std::u16string(u"0409\0\0", 6),
                    ERROR_INVALID_PARAMETER},
        RefusedCase{"FilterAndReset", true, MUI_CONSOLE_FILTER | MUI_RESET_FILTERS, u"", ERROR_INVALID_PARAMETER},
        RefusedCase{"UnknownFlag", true, MUI_LANGUAGE_ID | 0x10000, std::u16string(u"0409\0\0", 6),
                    ERROR_INVALID_PARAMETER},
        RefusedCase{"SetNames", true, MUI_LANGUAGE_NAME, std::u16string(u"en-US\0\0", 7), ERROR_NOT_SUPPORTED},
        RefusedCase{"GetNames", false, MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, u"", ERROR_NOT_SUPPORTED},
        RefusedCase{"GetUnknownFlag", false, kThread | MUI_CONSOLE_FILTER, u"", ERROR_INVALID_PARAMETER}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// count and units are checked before anything else, so either one null is refused even when
// measuring.
TEST_F(LanguageTest, NullCountOrSizeIsRefused) {
  ULONG value = 0;
  EXPECT_FALSE(GetThreadPreferredUILanguages(kThread, nullptr, nullptr, &value));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetThreadPreferredUILanguages(kThread, &value, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct FilterCase {
  const char* name;
  DWORD filter_flags;  // the call that follows setting the list, 0: none
  bool console;
  std::u16string answered;
};

// The filtered form replaces Arabic and Hindi with 0409 in place, keeping Russian, the order and
// the count.
const std::u16string kUnfiltered(u"0401\0" u"0419\0" u"0439\0\0", 16);
const std::u16string kFiltered(u"0409\0" u"0419\0" u"0409\0\0", 16);

class LanguageConsoleFilterTest : public LanguageTest, public ::testing::WithParamInterface<FilterCase> {};

// Arabic (0x401) and Hindi (0x439) need scripts the console cannot show; Russian (0x419) does not.
TEST_P(LanguageConsoleFilterTest, AppliesOnlyWithAConsoleWindow) {
  const FilterCase& c = GetParam();
  // The console window is checked when the list is read, not when it is set, so setting it before
  // the list does not change the outcome.
  um::control::set_console_window(c.console);
  ASSERT_TRUE(set_list(MUI_LANGUAGE_ID, kUnfiltered));
  // A call that sets the filter with a list sets the list again.
  const WCHAR* again = c.filter_flags & MUI_LANGUAGE_ID ? kUnfiltered.c_str() : nullptr;
  // Zero means no second call. In FilterReset the filter was never on, so the answer stays
  // unfiltered.
  if (c.filter_flags != 0) {
    ASSERT_TRUE(SetThreadPreferredUILanguages(c.filter_flags, again, nullptr));
  }
  const std::optional<Answer> answer = get_list(kThread);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->list, c.answered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageConsoleFilterTest,
    ::testing::Values(FilterCase{"FilterWithConsole", MUI_CONSOLE_FILTER, true, kFiltered},
                      FilterCase{"FilterWithoutConsole", MUI_CONSOLE_FILTER, false, kUnfiltered},
                      FilterCase{"NoFilterWithConsole", 0, true, kUnfiltered},
                      FilterCase{"FilterSetWithTheList", MUI_LANGUAGE_ID | MUI_CONSOLE_FILTER, true, kFiltered},
                      FilterCase{"FilterReset", MUI_RESET_FILTERS, true, kUnfiltered}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The filter is switched on before any list exists and still applies after the list is set.
// Resetting it brings back the stored 0401, because filtering never changed the stored list.
TEST_F(LanguageTest, TheFilterStaysOnWhenTheListChangesAndResetTurnsItOff) {
  um::control::set_console_window(true);
  ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_CONSOLE_FILTER, nullptr, nullptr));
  ASSERT_TRUE(set_list(MUI_LANGUAGE_ID, std::u16string(u"0401\0\0", 6)));
  EXPECT_EQ(get_list(kThread)->list, std::u16string(u"0409\0\0", 6));
  ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_RESET_FILTERS, nullptr, nullptr));
  EXPECT_EQ(get_list(kThread)->list, std::u16string(u"0401\0\0", 6));
}

TEST_F(LanguageTest, EachThreadHasItsOwnList) {
  um::control::set_console_window(true);
  ASSERT_TRUE(set_list(MUI_LANGUAGE_ID | MUI_CONSOLE_FILTER, std::u16string(u"0401\0\0", 6)));
  std::optional<Answer> seen_by_other;
  std::optional<Answer> other_after_set;
  // Captures by reference; join() finishes before the results are read, so the other thread's
  // writes are visible here.
  std::thread other([&] {
    seen_by_other = get_list(kThread);
    set_list(MUI_LANGUAGE_ID, std::u16string(u"0439\0\0", 6));
    other_after_set = get_list(kThread);
  });
  other.join();
  ASSERT_TRUE(seen_by_other && other_after_set);
  // The new thread starts with an empty list, answered as two NULs, and with its filter off.
  EXPECT_EQ(seen_by_other->list, std::u16string(u"\0\0", 2));
  EXPECT_EQ(other_after_set->list, std::u16string(u"0439\0\0", 6));  // its filter is off
  // The main thread's filtered list is untouched by the other thread's set.
  EXPECT_EQ(get_list(kThread)->list, std::u16string(u"0409\0\0", 6));
}

}  // namespace um_language_test
