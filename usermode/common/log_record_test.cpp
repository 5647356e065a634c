/*
 * Tests the log record's pieces through table-driven and single cases: the word each severity
 * prints as, the mapping from a numeric level to a severity, and a CLogRecord's starting state.
 * Further cases cover chained insertion of numbers and wide strings, and AppendUtf8's conversion
 * of UTF-8 bytes, including length cuts, embedded zeros, malformed bytes and a null pointer. Each
 * test builds its own record, so no state passes between cases.
 */
#include "um_common/log_record.h"

#include <gtest/gtest.h>

#include <string>

#include "um_common/hrxex.h"

namespace {

// One row of the severity table: the severity under test and the exact UTF-16 word SeverityName
// must give for it.
struct SeverityNameCase {
  LogSeverity severity;
  const char16_t* name;
};

class SeverityNameTest : public ::testing::TestWithParam<SeverityNameCase> {};

TEST_P(SeverityNameTest, NamesTheColumn) {
  // Wrapping the result in std::u16string compares the characters, not the pointer SeverityName
  // returns against the one in the table.
  EXPECT_EQ(std::u16string(SeverityName(GetParam().severity)), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Scale, SeverityNameTest,
                         ::testing::Values(SeverityNameCase{LogSeverity::kDbg, u"DBG"},
                                           SeverityNameCase{LogSeverity::kInfo, u"INFO"},
                                           SeverityNameCase{LogSeverity::kWarn, u"WARN"},
                                           SeverityNameCase{LogSeverity::kError, u"ERROR"},
                                           SeverityNameCase{LogSeverity::kFatal, u"FATAL"},
                                           // Only a cast reaches past the scale; it gets no word.
                                           SeverityNameCase{static_cast<LogSeverity>(5), u""}));

struct LevelSeverityCase {
  LogLevel level;
  LogSeverity severity;
};

class SeverityOfLevelTest : public ::testing::TestWithParam<LevelSeverityCase> {};

TEST_P(SeverityOfLevelTest, OnlyLevelOneIsInfo) { EXPECT_EQ(SeverityOfLevel(GetParam().level), GetParam().severity); }

// Level 1 is the only one that maps to kInfo; 0, 2, 3 and 5 all land on kDbg.
INSTANTIATE_TEST_SUITE_P(Levels, SeverityOfLevelTest,
                         ::testing::Values(LevelSeverityCase{0, LogSeverity::kDbg},
                                           LevelSeverityCase{1, LogSeverity::kInfo},
                                           LevelSeverityCase{2, LogSeverity::kDbg},
                                           LevelSeverityCase{3, LogSeverity::kDbg},
                                           LevelSeverityCase{5, LogSeverity::kDbg}));

TEST(LogRecordTest, StartsEmptyAsDebug) {
  CLogRecord record;
  EXPECT_EQ(record.severity(), LogSeverity::kDbg);
  EXPECT_EQ(record.text(), u"");
  // Room for at least 512 characters is reserved before anything is written, so short records need
  // no growth.
  EXPECT_GE(record.text().capacity(), 512u);
}

TEST(LogRecordTest, ChainedInsertionsPrintMinusOneBySignedness) {
  CLogRecord record;
  // LONG and ULONG with the same bits print differently: the signed one as -1, the unsigned one as
  // 0xFFFFFFFF, which is 4294967295.
  record << u"long " << LONG{-1} << u", unsigned long " << ULONG{0xFFFFFFFFu} << u", int " << -1;
  EXPECT_EQ(record.text(), u"long -1, unsigned long 4294967295, int -1");
}

TEST(LogRecordTest, AppendsWideStringsAndSkipsANullPointer) {
  CLogRecord record;
  const WCHAR* none = nullptr;
  // The null WCHAR pointer adds nothing and does not break the chain, so "started" still follows
  // "Service ".
  record << std::u16string(u"Service ") << none << u"started";
  EXPECT_EQ(record.text(), u"Service started");
}

TEST(LogRecordTest, AppendUtf8ConvertsLongMultiByteText) {
  // 200 bytes: 25 four-byte characters (surrogate pairs), 25 three-byte and 25 one-byte ones.
  std::string utf8;
  std::u16string expected;
  for (int i = 0; i < 25; ++i) {
    utf8 += "\xF0\x9F\x98\x80";  // U+1F600
    expected += u"\U0001F600";
  }
  for (int i = 0; i < 25; ++i) {
    utf8 += "\xE2\x82\xAC";  // U+20AC
    expected += u"\u20AC";
  }
  utf8 += std::string(25, 'a');
  expected += std::u16string(25, u'a');
  // 25 * 4 + 25 * 3 + 25 * 1 = 200, so a miscount in building the input fails here rather than in
  // the comparison below.
  ASSERT_EQ(utf8.size(), 200u);

  CLogRecord record;
  record << u"[";
  // AppendUtf8 returns the record, so insertions chain after it; the leading "[" shows it appends
  // to earlier text rather than replacing it.
  record.AppendUtf8(utf8.data(), utf8.size()) << u"]";
  EXPECT_EQ(record.text(), u"[" + expected + u"]");
}

// length may be shorter than bytes, so a case can hand AppendUtf8 only a prefix; why labels the
// case in a failure message.
struct Utf8Case {
  std::string bytes;
  size_t length;
  std::u16string text;
  const char* why;
};

class AppendUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(AppendUtf8Test, AppendsTheGivenBytes) {
  CLogRecord record;
  record.AppendUtf8(GetParam().bytes.data(), GetParam().length);
  EXPECT_EQ(record.text(), GetParam().text) << GetParam().why;
}

// An embedded zero ends the text even inside the given length. In the last case, a length of 2
// passes two of the three bytes of one character, and that cut character becomes a single U+FFFD.
INSTANTIATE_TEST_SUITE_P(Texts, AppendUtf8Test,
                         ::testing::Values(Utf8Case{std::string("abc\0def", 7), 7, u"abc", "cut at the embedded zero"},
                                           Utf8Case{"abcdef", 4, u"abcd", "only the given length"},
                                           Utf8Case{"abc", 0, u"", "nothing of an empty length"},
                                           Utf8Case{std::string("\0abc", 4), 4, u"", "a leading zero leaves nothing"},
                                           Utf8Case{"caf\xC3\xA9", 5, u"caf\u00E9", "two-byte character"},
                                           Utf8Case{"x\xFFy", 3, u"x\uFFFDy", "a malformed byte becomes U+FFFD"},
                                           Utf8Case{"\xE2\x82\xAC", 2, u"\uFFFD", "a character cut by the length"}));

TEST(LogRecordTest, AppendUtf8OfNullWithALengthIsInvalidArgument) {
  CLogRecord record;
  record << u"kept";
  try {
    // A null pointer with a nonzero length is rejected by throwing HRXEx rather than by reading
    // from it.
    record.AppendUtf8(nullptr, 3);
    FAIL() << "no exception";
  } catch (const HRXEx& failure) {
    // The HRESULT travels in the exception's code field.
    EXPECT_EQ(failure.code, E_INVALIDARG);
  }
  // The throw leaves the text already in the record as it was.
  EXPECT_EQ(record.text(), u"kept");
}

TEST(LogRecordTest, AppendUtf8OfNullWithoutLengthAppendsNothing) {
  CLogRecord record;
  // With a length of 0 there are no bytes to read, so null is accepted and the record stays empty.
  record.AppendUtf8(nullptr, 0);
  EXPECT_EQ(record.text(), u"");
}

}  // namespace
