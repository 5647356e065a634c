/*
 * Tests that WriteConsoleW, reached through GetStdHandle, turns UTF-16 units into UTF-8 bytes on
 * the captured standard output or error. It checks that any text the C library still buffers for
 * that stream comes out first. Each case pairs the UTF-16 input with the exact bytes expected, and
 * a last test checks the handles and arguments that are refused and the last error each one sets.
 */
#include "um/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "um/last_error.h"

namespace um_console_test {

// One row: `name` labels the instance, `text` is passed in and `utf8` is what the stream must
// receive.
struct ConsoleCase {
  const char* name;
  std::u16string text;
  std::string utf8;
};

class ConsoleOutputTest : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleOutputTest, Utf16TextReachesTheStandardOutputAsUtf8) {
  const ConsoleCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  std::printf("before|");  // buffered by the C library: it must come first
  DWORD written = 0;
  const BOOL wrote = WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), c.text.data(), static_cast<DWORD>(c.text.size()),
                                   &written, nullptr);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(wrote);
  // `written` counts UTF-16 units, not bytes: the SurrogatePair case reports 2 though 4 bytes
  // reach the stream.
  EXPECT_EQ(written, c.text.size());
  EXPECT_EQ(output, "before|" + c.utf8);
}

// The text is passed with its size, so the embedded zero is converted and written rather than
// ending the string, and the empty case still returns TRUE.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleOutputTest,
    ::testing::Values(ConsoleCase{"Ascii", u"12.03 10:00:00.000 | line\r\n", "12.03 10:00:00.000 | line\r\n"},
                      ConsoleCase{"TwoAndThreeBytes", u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC"},
                      ConsoleCase{"SurrogatePair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                      ConsoleCase{"UnpairedSurrogate", std::u16string(1, u'\xD800'), "\xEF\xBF\xBD"},
                      ConsoleCase{"EmbeddedZeroIsWritten", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
                      ConsoleCase{"Nothing", u"", ""}),
    [](const ::testing::TestParamInfo<ConsoleCase>& param_info) { return std::string(param_info.param.name); });

TEST(ConsoleTest, StandardErrorToo) {
  ::testing::internal::CaptureStderr();
  DWORD written = 0;
  EXPECT_TRUE(WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), u"err", 3, &written, nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "err");
}

TEST(ConsoleTest, OtherHandlesAndArguments) {
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD written = 7;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteConsoleW(INVALID_HANDLE_VALUE, u"x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WriteConsoleW(nullptr, u"x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), nullptr, 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A refused write leaves `written` as it was.
  EXPECT_EQ(written, 7u);
  EXPECT_NE(GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
}

}  // namespace um_console_test
