/*
 * Drives MultiByteToWideChar and WideCharToMultiByte through tables of rows, each giving the
 * arguments, the expected result, the last error and the output. Each parameterized test fills a
 * 16-element buffer with '#' and clears the last error before the call. That way a failure can be
 * checked to leave the first element untouched, and a success is compared over exactly `result`
 * elements. Measuring rows pass a null destination with size 0, and only their count is checked.
 * Two plain tests cover a null source and a zero byte inside a counted source.
 */
#include "um/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "um/last_error.h"

namespace {

// One call of MultiByteToWideChar: its arguments, the result and the last error it leaves.
struct ToWideCase {
  // Becomes the gtest case name through the lambda passed to INSTANTIATE_TEST_SUITE_P.
  const char* name;
  UINT code_page;
  DWORD flags;
  std::string source;  // passed with its terminating zero after it
  // With -1 the call reads up to the zero that std::string keeps after its contents, so the result
  // includes it: "abc" gives 4.
  int source_bytes;
  int dest_units;  // the destination buffer's size; a buffer is passed unless `null_dest`
  // Paired with a nonzero dest_units, this checks that a null destination is accepted only for
  // measuring.
  bool null_dest;
  int result;
  DWORD error;           // the last error when the result is 0
  std::u16string units;  // what the destination holds after a successful conversion
};

class MultiByteToWideCharTest : public ::testing::TestWithParam<ToWideCase> {};

TEST_P(MultiByteToWideCharTest, FollowsTheSizeProtocol) {
  const ToWideCase& c = GetParam();
  // Sixteen units exceed every row's output, and '#' marks what the call left alone.
  std::vector<WCHAR> buffer(16, u'#');
  // Cleared so that the error compared on failure can only be one this call set.
  SetLastError(ERROR_SUCCESS);
  const int result = MultiByteToWideChar(c.code_page, c.flags, c.source.c_str(), c.source_bytes,
                                         c.null_dest ? nullptr : buffer.data(), c.dest_units);
  EXPECT_EQ(result, c.result);
  if (result == 0) {
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(buffer[0], u'#') << "nothing is written on failure";
  } else if (c.dest_units != 0) {
    EXPECT_EQ(std::u16string(buffer.data(), result), c.units);
  }
}

// ShortBuffer needs 5 units, four letters plus the terminator, and has 4, so it fails with
// ERROR_INSUFFICIENT_BUFFER; ExactBuffer counts 4 bytes without the terminator and fits. The
// multibyte row turns 5 bytes into 2 units, and malformed bytes become U+FFFD unless
// MB_ERR_INVALID_CHARS is passed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiByteToWideCharTest,
    ::testing::Values(
        ToWideCase{"MeasuresWithTerminator", CP_UTF8, 0, "abc", -1, 0, true, 4, 0, u""},
        ToWideCase{"ConvertsWithTerminator", CP_UTF8, 0, "abc", -1, 4, false, 4, 0, std::u16string(u"abc\0", 4)},
        ToWideCase{"ConvertsACountedSource", CP_UTF8, 0, "abc", 2, 16, false, 2, 0, u"ab"},
        ToWideCase{"MultiByteTextToFewerUnits", CP_UTF8, 0, "\xC3\xA9\xE2\x82\xAC", 5, 16, false, 2, 0,
                   u"\u00E9\u20AC"},
        ToWideCase{"SupplementaryCharacterToAPair", CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, 16, false, 2, 0, u"\U0001F600"},
        ToWideCase{"AnsiCodePageIsUtf8", CP_ACP, 0, "\xC3\xA9", 2, 16, false, 1, 0, u"\u00E9"},
        ToWideCase{"OemCodePageIsUtf8", CP_OEMCP, 0, "\xC3\xA9", 2, 16, false, 1, 0, u"\u00E9"},
        ToWideCase{"BadByteBecomesReplacement", CP_UTF8, 0,
                   "a\xFF"
                   "b",
                   3, 16, false, 3, 0, u"a\uFFFDb"},
        ToWideCase{"TruncatedSequenceBecomesReplacement", CP_UTF8, 0, "\xE2\x82", 2, 16, false, 1, 0, u"\uFFFD"},
        ToWideCase{"BadByteFailsWhenAsked", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, 16, false, 0,
                   ERROR_NO_UNICODE_TRANSLATION, u""},
        ToWideCase{"ShortBuffer", CP_UTF8, 0, "abcd", -1, 4, false, 0, ERROR_INSUFFICIENT_BUFFER, u""},
        ToWideCase{"ExactBuffer", CP_UTF8, 0, "abcd", 4, 4, false, 4, 0, u"abcd"},
        ToWideCase{"EmptySource", CP_UTF8, 0, "", 0, 16, false, 0, ERROR_INVALID_PARAMETER, u""},
        ToWideCase{"NegativeSize", CP_UTF8, 0, "abc", -2, 16, false, 0, ERROR_INVALID_PARAMETER, u""},
        ToWideCase{"NegativeDestination", CP_UTF8, 0, "abc", 3, -1, false, 0, ERROR_INVALID_PARAMETER, u""},
        ToWideCase{"NullDestinationWithSize", CP_UTF8, 0, "abc", 3, 4, true, 0, ERROR_INVALID_PARAMETER, u""},
        ToWideCase{"UnknownCodePage", 1252, 0, "abc", 3, 16, false, 0, ERROR_INVALID_PARAMETER, u""},
        ToWideCase{"UnknownFlag", CP_UTF8, 0x1, "abc", 3, 16, false, 0, ERROR_INVALID_FLAGS, u""}),
    [](const ::testing::TestParamInfo<ToWideCase>& param_info) { return std::string(param_info.param.name); });

// The null source is refused by the shared checks before strlen could read it.
TEST(MultiByteToWideCharCallTest, NullSourceIsInvalidParameter) {
  WCHAR buffer[4];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, buffer, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// With an explicit count the zero byte is ordinary data and converts to a zero unit; with -1 the
// conversion would stop there.
TEST(MultiByteToWideCharCallTest, AnEmbeddedZeroIsConvertedWhenCounted) {
  WCHAR buffer[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, buffer, 4), 3);
  EXPECT_EQ(std::u16string(buffer, 3), std::u16string(u"a\0b", 3));
}

struct ToMultiByteCase {
  const char* name;
  UINT code_page;
  DWORD flags;
  std::u16string source;  // passed with its terminating zero after it
  int source_units;
  int dest_bytes;
  bool null_dest;
  // When set, the call gets "?" and a flag pointer that must come back FALSE after a success.
  bool pass_default;  // a default character and its flag, which only the ANSI code pages take
  int result;
  DWORD error;
  std::string bytes;
};

class WideCharToMultiByteTest : public ::testing::TestWithParam<ToMultiByteCase> {};

TEST_P(WideCharToMultiByteTest, FollowsTheSizeProtocol) {
  const ToMultiByteCase& c = GetParam();
  std::vector<char> buffer(16, '#');
  // Starts as TRUE so that a success must actively clear it.
  BOOL used_default = TRUE;
  SetLastError(ERROR_SUCCESS);
  const int result =
      WideCharToMultiByte(c.code_page, c.flags, c.source.c_str(), c.source_units, c.null_dest ? nullptr : buffer.data(),
                          c.dest_bytes, c.pass_default ? "?" : nullptr, c.pass_default ? &used_default : nullptr);
  EXPECT_EQ(result, c.result);
  if (result == 0) {
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(buffer[0], '#') << "nothing is written on failure";
    // Returning early skips the flag check, because a failing call can stop before touching it.
    return;
  }
  if (c.dest_bytes != 0) {
    EXPECT_EQ(std::string(buffer.data(), result), c.bytes);
  }
  if (c.pass_default) {
    EXPECT_EQ(used_default, FALSE);
  }
}

// ShortBufferCountsBytesNotUnits shows that one UTF-16 unit can need more than the 2 bytes given,
// so the buffer is judged in bytes. The default character is accepted for CP_ACP and refused for
// CP_UTF8, and any flag other than WC_ERR_INVALID_CHARS fails with ERROR_INVALID_FLAGS.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideCharToMultiByteTest,
    ::testing::Values(
        ToMultiByteCase{"MeasuresWithTerminator", CP_UTF8, 0, u"\u00E9", -1, 0, true, false, 3, 0, ""},
        ToMultiByteCase{"ConvertsWithTerminator", CP_UTF8, 0, u"\u00E9", -1, 16, false, false, 3, 0,
                        std::string("\xC3\xA9\0", 3)},
        ToMultiByteCase{"ConvertsAPair", CP_UTF8, 0, u"\U0001F600", 2, 16, false, false, 4, 0, "\xF0\x9F\x98\x80"},
        ToMultiByteCase{"UnpairedSurrogateBecomesReplacement", CP_UTF8, 0, u"a\xD800", 2, 16, false, false, 4, 0,
                        "a\xEF\xBF\xBD"},
        ToMultiByteCase{"UnpairedSurrogateFailsWhenAsked", CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xD800", 2, 16, false,
                        false, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
        ToMultiByteCase{"ShortBufferCountsBytesNotUnits", CP_UTF8, 0, u"\u20AC", 1, 2, false, false, 0,
                        ERROR_INSUFFICIENT_BUFFER, ""},
        ToMultiByteCase{"AnsiTakesADefaultCharacter", CP_ACP, 0, u"ab", 2, 16, false, true, 2, 0, "ab"},
        ToMultiByteCase{"Utf8RefusesADefaultCharacter", CP_UTF8, 0, u"ab", 2, 16, false, true, 0,
                        ERROR_INVALID_PARAMETER, ""},
        ToMultiByteCase{"EmptySource", CP_UTF8, 0, u"", 0, 16, false, false, 0, ERROR_INVALID_PARAMETER, ""},
        ToMultiByteCase{"NullDestinationWithSize", CP_UTF8, 0, u"ab", 2, 4, true, false, 0, ERROR_INVALID_PARAMETER,
                        ""},
        ToMultiByteCase{"UnknownCodePage", 437, 0, u"ab", 2, 16, false, false, 0, ERROR_INVALID_PARAMETER, ""},
        ToMultiByteCase{"UnknownFlag", CP_UTF8, 0x400, u"ab", 2, 16, false, false, 0, ERROR_INVALID_FLAGS, ""}),
    [](const ::testing::TestParamInfo<ToMultiByteCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
