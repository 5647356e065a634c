/*
 * Tests GetPrivateProfileStringW against ini files written to the host paths that Windows paths
 * map to. One parameterized test reads a single ini text stored three ways (plain bytes, UTF-16LE
 * with a byte-order mark, UTF-8 with a mark) and checks, for each lookup, the returned count, the
 * copied text, its terminator, that no character lands at index size or beyond, and the last
 * error. The plain tests cover the section-name list, a missing file, a bare file name, a zero or
 * null buffer, and rereading after the file changes.
 */
#include "um/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>

#include "testing/um/user_mode_fixture.h"
#include "um/last_error.h"

namespace um_profile_test {

using testing_support::UserModeTest;

// Also the file each parameterized case reads; write_ini maps it to a host path before writing.
constexpr char16_t kIniPath[] = u"C:\\Program Files\\Test\\ProductInfo2.ini";

// An ini file as UTF-8 text, read back in the cases below as 8-bit and as UTF-16LE with its mark.
constexpr std::string_view kIniText =
    "; comment\r\n"
    "top=before any section\r\n"
    "[Other]\r\n"
    "LogLevel=9\r\n"
    "  [ Logger ]  \r\n"
    "LogLevel = 3 \r\n"
    "\tLogPath\t=\t\"C:\\Logs\\ quoted\" \r\n"
    "Single='x'\r\n"
    "Mixed=\"x'\r\n"
    "Lone=\"\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    "Name=caf\xC3\xA9\n"
    "loglevel=second\r\n"
    "[logger]\r\n"
    "Later=not seen\r\n";

// Writes test files where a Windows path lands on the host, and encodes text as UTF-16LE with a
// mark.
class ProfileTest : public UserModeTest {
 protected:
  // The parent directories are created first because an ofstream never makes them. Binary mode
  // keeps each "\r\n" as written.
  void write_ini(std::u16string_view windows_path, const std::string& bytes) const {
    std::filesystem::create_directories(host_path(windows_path).parent_path());
    std::ofstream(host_path(windows_path), std::ios::binary) << bytes;
  }

  // Emits FF FE, then each code unit low byte first: u'A' (0x0041) becomes 0x41 0x00. Every
  // character of the ini text fits one unit, so no surrogate handling is needed.
  static std::string utf16le_with_mark(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
  }
};

// One lookup, with the exact result GetPrivateProfileStringW must give for it in every encoding.
struct ProfileCase {
  const char* name;
  const char16_t* section;
  const char16_t* key;
  const char16_t* fallback;  // the default
  // Buffer size in characters, terminator included. It stays below 80 so buffer[size] can hold the
  // untouched '#'.
  DWORD size;
  std::u16string expected;
  DWORD last_error;  // ERROR_SUCCESS: left alone
};

enum class Encoding { kEightBit, kUtf16WithMark, kUtf8WithMark };

// Indexes the names by the enum's value, so this array must keep Encoding's order; for example,
// {kUtf16WithMark, TrimmedValue} is named "Utf16_TrimmedValue".
std::string ProfileCaseName(const ::testing::TestParamInfo<std::tuple<Encoding, ProfileCase>>& param_info) {
  const char* const encodings[] = {"EightBit", "Utf16", "Utf8Mark"};
  return std::string(encodings[static_cast<int>(std::get<0>(param_info.param))]) + "_" +
         std::get<1>(param_info.param).name;
}

class ProfileValueTest : public ProfileTest, public ::testing::WithParamInterface<std::tuple<Encoding, ProfileCase>> {};

TEST_P(ProfileValueTest, ReadsTheValueOrTheDefault) {
  const auto& [encoding, c] = GetParam();
  std::string bytes(kIniText);
  // EF BB BF is the UTF-8 byte-order mark, placed before the unchanged text.
  if (encoding == Encoding::kUtf8WithMark) bytes = "\xEF\xBB\xBF" + bytes;
  if (encoding == Encoding::kUtf16WithMark) {
    std::u16string wide;
    for (size_t i = 0; i < kIniText.size(); ++i) {
      // The only non-ASCII character of the text is U+00E9, two bytes in UTF-8.
      if (static_cast<unsigned char>(kIniText[i]) == 0xC3) {
        wide += u'\u00E9';
        // Skips the A9 continuation byte, so é becomes one UTF-16 unit and not two.
        ++i;
      } else {
        wide += static_cast<char16_t>(kIniText[i]);
      }
    }
    bytes = utf16le_with_mark(wide);
  }
  write_ini(kIniPath, bytes);
  WCHAR buffer[80];
  // Marks every slot so the test can see how far the call wrote.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // Cleared first, so a case that leaves the last error alone reads ERROR_SUCCESS afterwards.
  SetLastError(ERROR_SUCCESS);
  const DWORD copied = GetPrivateProfileStringW(c.section, c.key, c.fallback, buffer, c.size, kIniPath);
  ASSERT_EQ(copied, c.expected.size());
  EXPECT_EQ(std::u16string(buffer, copied), c.expected);
  // For a key list such as the last case, this slot is the list's closing zero, at index 55.
  EXPECT_EQ(buffer[copied], u'\0');
  EXPECT_EQ(buffer[c.size], u'#') << "nothing written past the size";
  EXPECT_EQ(GetLastError(), c.last_error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileValueTest,
    ::testing::Combine(
        ::testing::Values(Encoding::kEightBit, Encoding::kUtf16WithMark, Encoding::kUtf8WithMark),
        ::testing::Values(
            ProfileCase{"TrimmedValue", u"Logger", u"LogLevel", u"", 20, u"3", ERROR_SUCCESS},
            ProfileCase{"SectionAndKeyWithoutCase", u"LOGGER", u"loglevel", u"", 20, u"3", ERROR_SUCCESS},
            ProfileCase{"OuterQuotesRemoved", u"Logger", u"LogPath", u"", 60, u"C:\\Logs\\ quoted", ERROR_SUCCESS},
            ProfileCase{"SingleQuotesRemoved", u"Logger", u"Single", u"", 20, u"x", ERROR_SUCCESS},
            ProfileCase{"MismatchedQuotesKept", u"Logger", u"Mixed", u"", 20, u"\"x'", ERROR_SUCCESS},
            ProfileCase{"LoneQuoteKept", u"Logger", u"Lone", u"", 20, u"\"", ERROR_SUCCESS},
            ProfileCase{"EmptyValueIsNotTheDefault", u"Logger", u"Empty", u"dflt", 20, u"", ERROR_SUCCESS},
            ProfileCase{"NonAsciiText", u"Logger", u"Name", u"", 20, u"caf\u00E9", ERROR_SUCCESS},
            ProfileCase{"CutToSizeMinusOne", u"Logger", u"LogPath", u"", 5, u"C:\\L", ERROR_SUCCESS},
            ProfileCase{"SizeOneGivesEmpty", u"Logger", u"LogLevel", u"", 1, u"", ERROR_SUCCESS},
            ProfileCase{"OtherSectionsKeyNotSeen", u"Other", u"LogPath", u"dflt", 20, u"dflt", ERROR_FILE_NOT_FOUND},
            ProfileCase{"MissingKeyGivesDefault", u"Logger", u"Missing", u"dflt  ", 20, u"dflt", ERROR_FILE_NOT_FOUND},
            ProfileCase{"LineWithoutEqualsIsNoKey", u"Logger", u"NoEquals", u"dflt", 20, u"dflt", ERROR_FILE_NOT_FOUND},
            ProfileCase{"MissingSectionGivesDefault", u"Nope", u"LogLevel", u"dflt", 20, u"dflt", ERROR_FILE_NOT_FOUND},
            ProfileCase{"KeyBeforeAnySectionNotSeen", u"", u"top", u"dflt", 20, u"dflt", ERROR_FILE_NOT_FOUND},
            ProfileCase{"NullDefaultIsEmpty", u"Logger", u"Missing", nullptr, 20, u"", ERROR_FILE_NOT_FOUND},
            ProfileCase{"DefaultCutToSize", u"Logger", u"Missing", u"default", 4, u"def", ERROR_FILE_NOT_FOUND},
            ProfileCase{"SectionListCut", nullptr, nullptr, u"", 5, u"Oth", ERROR_SUCCESS},
            ProfileCase{"KeyListOfTheFirstMatchingSection", u"logger", nullptr, u"", 64,
                        std::u16string(u"LogLevel\0LogPath\0Single\0Mixed\0Lone\0Empty\0Name\0loglevel\0", 55),
                        ERROR_SUCCESS})),
    ProfileCaseName);

// Two section names followed by the list's extra zero. The count 6 covers "A\0Bee\0" but not the
// final zero at index 6.
TEST_F(ProfileTest, SectionNamesEachEndWithAZeroAndTheListWithAnother) {
  write_ini(kIniPath, "[A]\r\nk=v\r\n[Bee]\r\n");
  WCHAR buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, u"", buffer, 16, kIniPath), 6u);
  EXPECT_EQ(std::u16string(buffer, 7), std::u16string(u"A\0Bee\0\0", 7));
}

// No file is written here, so the default "7" is copied, the count is 1, and the last error is
// ERROR_FILE_NOT_FOUND.
TEST_F(ProfileTest, MissingFileGivesTheDefault) {
  WCHAR buffer[16];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetPrivateProfileStringW(u"Logger", u"LogLevel", u"7", buffer, 16, kIniPath), 1u);
  EXPECT_EQ(std::u16string(buffer), u"7");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A name with no backslash resolves under C:\Windows, so "win.ini" reads C:\Windows\win.ini.
TEST_F(ProfileTest, NameWithoutBackslashIsInTheWindowsDirectory) {
  write_ini(u"C:\\Windows\\win.ini", "[Logger]\r\nLogLevel=4\r\n");
  WCHAR buffer[16];
  EXPECT_EQ(GetPrivateProfileStringW(u"Logger", u"LogLevel", u"", buffer, 16, u"win.ini"), 1u);
  EXPECT_EQ(std::u16string(buffer), u"4");
}

// A size of 0 returns 0 and leaves buffer[0] as '#'. A null buffer returns 0 even with a size of
// 4.
TEST_F(ProfileTest, NoBufferCopiesNothing) {
  write_ini(kIniPath, "[Logger]\r\nLogLevel=4\r\n");
  WCHAR buffer[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(GetPrivateProfileStringW(u"Logger", u"LogLevel", u"", buffer, 0, kIniPath), 0u);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(GetPrivateProfileStringW(u"Logger", u"LogLevel", u"", nullptr, 4, kIniPath), 0u);
}

// The second write replaces the file between two reads; the second read must return "1", so no
// value may be kept from the earlier read.
TEST_F(ProfileTest, EachReadSeesTheFileAsItIsNow) {
  write_ini(kIniPath, "[Logger]\r\nLogLevel=3\r\n");
  WCHAR buffer[16];
  GetPrivateProfileStringW(u"Logger", u"LogLevel", u"", buffer, 16, kIniPath);
  EXPECT_EQ(std::u16string(buffer), u"3");
  write_ini(kIniPath, "[Logger]\r\nLogLevel=1\r\n");
  GetPrivateProfileStringW(u"Logger", u"LogLevel", u"", buffer, 16, kIniPath);
  EXPECT_EQ(std::u16string(buffer), u"1");
}

}  // namespace um_profile_test
