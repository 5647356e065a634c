/*
 * Tests the log_text formatters byte for byte. The parameterized line cases start from one typical
 * LineFields and change one aspect each: path cutting, the name's room beside the line number,
 * indentation cap, wide ids, nulls and zero padding. Further tests cover buffer reuse across
 * FormatLine calls, the exact banner and module header, the signed and unsigned decimal alignment
 * including the int64 extremes, and the 16-digit address form.
 */
#include "log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using um_common::log_text::LineFields;

// 14 December, 21:05:09.007.
constexpr SYSTEMTIME kLineTime = {2026, 12, 1, 14, 21, 5, 9, 7};

LineFields TypicalLine() {
  return LineFields{kLineTime, u"C:\\src\\logger\\main.cpp", 42, true, 1234, 56, u"INFO", 0, u"hello"};
}

// `why` is printed on failure, and `change` edits the baseline before formatting.
struct LineCase {
  const char* why;
  void (*change)(LineFields&);
  std::u16string expected;
};

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTest, FormatsTheFields) {
  LineFields fields = TypicalLine();
  GetParam().change(fields);
  std::u16string location;
  // The buffer starts with unrelated text, so a passing case also shows that FormatLine replaces
  // the line instead of appending to it.
  std::u16string line = u"what the buffer held before";
  um_common::log_text::FormatLine(fields, location, line);
  EXPECT_EQ(line, GetParam().expected) << GetParam().why;
}

// Every expected line begins with the same stamp, because no case but the last changes the time.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineTest,
    ::testing::Values(
        LineCase{"the location column padded to 30", [](LineFields&) {},
                 u"14.12 21:05:09.007 | main.cpp(42)                   | 1234    56 | INFO  | hello\r\n"},
        LineCase{"without the location column", [](LineFields& f) { f.withLocation = false; },
                 u"14.12 21:05:09.007 | 1234    56 | INFO  | hello\r\n"},
        LineCase{"a name cut to 23 characters beside a five-digit line fills the column exactly",
                 [](LineFields& f) {
                   // 23 name characters plus "(12345)" make exactly 30, so no padding follows.
                   f.file = u"C:\\src\\a_very_long_source_file_name.cpp";
                   f.line = 12345;
                 },
                 u"14.12 21:05:09.007 | a_very_long_source_file(12345) | 1234    56 | INFO  | hello\r\n"},
        LineCase{"our paths are cut at their last '/'", [](LineFields& f) { f.file = u"/work/src/logger/main.cpp"; },
                 u"14.12 21:05:09.007 | main.cpp(42)                   | 1234    56 | INFO  | hello\r\n"},
        LineCase{"a path mixing both separators", [](LineFields& f) { f.file = u"C:\\src/sub\\x.cpp"; },
                 u"14.12 21:05:09.007 | x.cpp(42)                      | 1234    56 | INFO  | hello\r\n"},
        LineCase{"line 0", [](LineFields& f) { f.line = 0; },
                 u"14.12 21:05:09.007 | main.cpp(0)                    | 1234    56 | INFO  | hello\r\n"},
        LineCase{"the largest line number leaves 18 characters of the name",
                 [](LineFields& f) {
                   // Ten digits leave 30 - 10 - 2 = 18 characters, so the name is cut after "r".
                   f.file = u"abcdefghijklmnopqrstuvwxyz.cpp";
                   f.line = 4294967295u;
                 },
                 u"14.12 21:05:09.007 | abcdefghijklmnopqr(4294967295) | 1234    56 | INFO  | hello\r\n"},
        LineCase{"indentation of 4", [](LineFields& f) { f.indentation = 4; },
                 u"14.12 21:05:09.007 | main.cpp(42)                   | 1234    56 | INFO  |     hello\r\n"},
        LineCase{"indentation of 60 capped at 50",
                 [](LineFields& f) {
                   // Without the location column, the 50 capped spaces follow the severity column
                   // directly.
                   f.indentation = 60;
                   f.withLocation = false;
                 },
                 u"14.12 21:05:09.007 | 1234    56 | INFO  | " + std::u16string(50, u' ') + u"hello\r\n"},
        LineCase{"identifiers wider than their columns are not cut",
                 [](LineFields& f) {
                   // The width of 5 is only a minimum: both ids are written in full and the column
                   // grows.
                   f.processId = 123456;
                   f.threadId = 4294967295u;
                 },
                 u"14.12 21:05:09.007 | main.cpp(42)                   |123456 4294967295 | INFO  | hello\r\n"},
        LineCase{"a severity of five letters fills its column", [](LineFields& f) { f.severityName = u"ERROR"; },
                 u"14.12 21:05:09.007 | main.cpp(42)                   | 1234    56 | ERROR | hello\r\n"},
        LineCase{"null file, severity and text print as empty",
                 [](LineFields& f) {
                   // A null file gives an empty name, so the location is "(42)" padded to 30, and
                   // the null severity pads to five spaces.
                   f.file = nullptr;
                   f.severityName = nullptr;
                   f.text = nullptr;
                 },
                 u"14.12 21:05:09.007 | (42)                           | 1234    56 |       | \r\n"},
        LineCase{"a path ending with a separator has an empty name", [](LineFields& f) { f.file = u"C:\\src\\"; },
                 u"14.12 21:05:09.007 | (42)                           | 1234    56 | INFO  | hello\r\n"},
        LineCase{"single-digit fields get their zeros",
                 [](LineFields& f) {
                   // SYSTEMTIME is year, month, day of week, day, hour, minute, second,
                   // milliseconds; only day, month, time and milliseconds appear, zero-padded.
                   f.time = SYSTEMTIME{2026, 1, 0, 2, 3, 4, 5, 0};
                   f.withLocation = false;
                 },
                 u"02.01 03:04:05.000 | 1234    56 | INFO  | hello\r\n"}));

// The first call sizes the buffers. After reserve, the second call clears and refills in place, so
// the data pointer must not change.
TEST(LogLineBufferTest, TheBuffersAreReusedWithoutGrowing) {
  std::u16string location;
  std::u16string line;
  um_common::log_text::FormatLine(TypicalLine(), location, line);
  line.reserve(512);
  const WCHAR* storage = line.data();
  um_common::log_text::FormatLine(TypicalLine(), location, line);
  EXPECT_EQ(line.data(), storage);
}

TEST(LogBannerTest, IsWrittenByteForByte) {
  const std::u16string rule(79, u'#');
  EXPECT_EQ(um_common::log_text::Banner(), u"\r\n\r\n" + rule + u"\r\n##Starting logging...\r\n" + rule + u"\r\n");
}

// The local time shows 8 ms as "08" at width 2 and the system time shows 123 ms in full, while the
// addresses keep their leading zeros.
TEST(LogModuleHeaderTest, IsWrittenByteForByte) {
  um_common::log_text::ModuleFacts facts{};
  facts.path = u"C:\\Program Files\\Test\\test.exe";
  facts.processId = 4321;
  facts.fileVersion = {10, 0, 19041, 7};
  facts.loadAddress = 0x7ff6a0000000;
  facts.firstRegionEnd = 0x7ff6a0001000;
  facts.localTime = SYSTEMTIME{2026, 3, 0, 4, 5, 6, 7, 8};
  facts.systemTime = SYSTEMTIME{2026, 3, 0, 4, 4, 6, 7, 123};
  facts.ticks = 600000;
  const std::u16string rule = std::u16string(101, u'*') + u"\r\n";
  EXPECT_EQ(um_common::log_text::ModuleHeader(facts),
            u"\r\n" + rule + u"** Module info...\r\n" + rule +
                u"** Module:       C:\\Program Files\\Test\\test.exe\r\n"
                u"** Process ID:   4321\r\n"
                u"** File version: 10.0.19041.7\r\n"
                u"** Load address: 0x00007ff6a0000000-0x00007ff6a0001000\r\n"
                u"** Start time:   04.03 05:06:07.08 (local) 04.03 04:06:07.123 (system) 600000 (ticks)\r\n" +
                rule + u"\r\n");
}

// Each case is checked signed and, when `unsignedText` is not empty, also unsigned.
struct NumberCase {
  int64_t value;
  unsigned width;
  std::u16string unsignedText;  // empty: the value is negative
  std::u16string signedText;
};

class LogNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(LogNumberTest, RightAlignsInTheWidth) {
  if (!GetParam().unsignedText.empty()) {
    std::u16string out = u">";
    // Only reached for non-negative values, so the cast keeps the value.
    um_common::log_text::AppendDecimal(out, static_cast<uint64_t>(GetParam().value), GetParam().width);
    EXPECT_EQ(out, u">" + GetParam().unsignedText);
  }
  std::u16string out = u">";
  um_common::log_text::AppendSignedDecimal(out, GetParam().value, GetParam().width);
  EXPECT_EQ(out, u">" + GetParam().signedText);
}

// INT64_MIN checks the magnitude taken through uint64_t. The cases with widths narrower than the
// text check that nothing is cut.
INSTANTIATE_TEST_SUITE_P(Numbers, LogNumberTest,
                         ::testing::Values(NumberCase{0, 0, u"0", u"0"}, NumberCase{7, 3, u"  7", u"  7"},
                                           NumberCase{-7, 3, u"", u" -7"}, NumberCase{1234, 3, u"1234", u"1234"},
                                           NumberCase{-100, 3, u"", u"-100"},
                                           NumberCase{INT64_MIN, 0, u"", u"-9223372036854775808"},
                                           NumberCase{INT64_MAX, 12, u"9223372036854775807", u"9223372036854775807"}));

TEST(LogAddressTest, SixteenLowerCaseDigits) {
  std::u16string out;
  um_common::log_text::AppendAddress(out, 0xABCDEF);
  // Both calls append to the same string, so their texts must follow each other without a
  // separator.
  um_common::log_text::AppendAddress(out, UINT64_MAX);
  EXPECT_EQ(out, u"0x0000000000abcdef0xffffffffffffffff");
}

}  // namespace
