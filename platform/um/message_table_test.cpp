/*
 * Checks the message-table codec and source parser. encode and decode round-trip a list of
 * messages, and encode throws CompileError for lists no file can hold. decode returns nullopt for
 * any damaged file, and parse_source turns text blocks into messages or throws a CompileError
 * naming the line. Each bad-file case damages one valid three-entry file by a single byte or a
 * cut, so each case isolates one check in decode.
 */
#include "um/message_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace um_message_table_test {

using um::message_table::CompileError;
using um::message_table::Message;
using um::message_table::decode;
using um::message_table::encode;
using um::message_table::parse_source;

TEST(MessageTableTest, AFileGivesBackItsMessagesOrderedByIdentifierThenLanguage) {
  const std::vector<Message> messages = {
      {0x80040D03, 0x419, u"Второй\r\n"}, {7, 0x409, u"Seven %1\r\n"}, {0x80040D03, 0x409, u"First\r\n"}};
  // decode sorts by identifier, then language: 7 comes before 0x80040D03, and within 0x80040D03,
  // 0x409 comes before 0x419.
  const std::vector<Message> expected = {messages[1], messages[2], messages[0]};
  EXPECT_EQ(decode(encode(messages)), expected);
  EXPECT_EQ(decode(encode({})), std::vector<Message>{});
}

TEST(MessageTableTest, MessagesThatCannotMakeAFileAreRefused) {
  // An empty text, a repeated identifier and language pair, and either default language are
  // refused, matching what decode rejects below.
  EXPECT_THROW(encode({{1, 0x409, u""}}), CompileError);
  EXPECT_THROW(encode({{1, 0x409, u"a"}, {1, 0x409, u"b"}}), CompileError);
  EXPECT_THROW(encode({{1, LANG_USER_DEFAULT, u"a"}}), CompileError);
  EXPECT_THROW(encode({{1, LANG_SYSTEM_DEFAULT, u"a"}}), CompileError);
}

// Each text is three UTF-16 units, so the texts fill bytes 60 to 77 and the file is 78 bytes long;
// the offsets in the cases below depend on this.
std::vector<BYTE> valid_file() { return encode({{1, 0x409, u"One"}, {2, 0x409, u"Two"}, {3, 0x801, u"Six"}}); }

struct BadFile {
  const char* name;
  size_t at;  // the byte changed, or the size the file is cut to when `value` is negative
  int value;
};

class MessageTableBadFileTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(MessageTableBadFileTest, IsNoTable) {
  std::vector<BYTE> file = valid_file();
  if (GetParam().value < 0) {
    file.resize(GetParam().at);
  } else {
    file[GetParam().at] = static_cast<BYTE>(GetParam().value);
  }
  // Worked cases: LastTextCut keeps 77 of the 78 bytes, so the last text loses half a unit.
  // TextBeyondTheFile sets byte 37, inside entry 1's unit count at 36 to 39, to 1, adding 256
  // units. LanguageUserDefault clears byte 16 so 0x409 becomes 0x400, and LanguageSystemDefault
  // does the same at 48 so 0x801 becomes 0x800. PairGivenTwice gives entry 1 identifier 1,
  // matching entry 0 in the same language.
  EXPECT_EQ(decode(file), std::nullopt);
}

// The file: header 0-11, entries at 12, 28 and 44 {id, language, 0, offset, units}, texts from 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageTableBadFileTest,
    ::testing::Values(BadFile{"Empty", 0, -1}, BadFile{"HeaderCut", 11, -1}, BadFile{"WrongMagic", 0, 'X'},
                      BadFile{"WrongVersion", 4, 2}, BadFile{"MoreEntriesThanTheFileHolds", 8, 9},
                      BadFile{"EntriesCut", 40, -1}, BadFile{"LastTextCut", 77, -1},
                      BadFile{"ReservedNotZero", 18, 1}, BadFile{"TextInsideTheEntries", 20, 12},
                      BadFile{"TextBeyondTheFile", 37, 1}, BadFile{"EmptyText", 24, 0},
                      BadFile{"LanguageUserDefault", 16, 0x00}, BadFile{"LanguageSystemDefault", 48, 0x00},
                      BadFile{"IdentifiersOutOfOrder", 12, 3}, BadFile{"PairGivenTwice", 28, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MessageTableSourceTest, TextsEndEachLineWithCarriageReturnAndLineFeed) {
  // A language may be decimal (1049 is 0x419) or hex, and each text line ends in \r\n, though a
  // line already ending in \r\n is not doubled. A line holding only a period closes the text even
  // without a final newline, while a two-period line and a blank line inside a text are kept. '#'
  // lines and blank lines between blocks are skipped.
  const std::vector<Message> messages = parse_source(
      "# Texts\n"
      "message 0x80040D03\n"
      "language 0x409\n"
      "The report failed: %1.\n"
      "  Second line, blanks kept.\r\n"
      ".\n"
      "language 1049\n"
      "Отчёт не создан.\n"
      ".\n"
      "\n"
      "message 87\n"
      "language 0x409\n"
      "\n"
      "..\n"
      ".");
  const std::vector<Message> expected = {
      {0x80040D03, 0x409, u"The report failed: %1.\r\n  Second line, blanks kept.\r\n"},
      {0x80040D03, 0x419, u"Отчёт не создан.\r\n"},
      {87, 0x409, u"\r\n..\r\n"},
  };
  EXPECT_EQ(messages, expected);
}

struct BadSource {
  const char* name;
  const char* source;
  int line;
};

class MessageTableBadSourceTest : public ::testing::TestWithParam<BadSource> {};

TEST_P(MessageTableBadSourceTest, NamesTheLine) {
  try {
    parse_source(GetParam().source);
    ADD_FAILURE() << "no error";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.line(), GetParam().line) << error.what();
    // rfind from position 0 matches only at the start, so what() must begin with the same line
    // number.
    EXPECT_EQ(std::string(error.what()).rfind("line " + std::to_string(GetParam().line) + ": ", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageTableBadSourceTest,
    ::testing::Values(BadSource{"UnknownWord", "message 1\nlang 0x409\n", 2},
                      BadSource{"LanguageBeforeMessage", "# x\nlanguage 0x409\nA\n.\n", 2},
                      BadSource{"IdentifierTooLarge", "message 0x100000000\n", 1},
                      BadSource{"IdentifierNotANumber", "message 12a\n", 1},
                      BadSource{"IdentifierMissing", "message \n", 1},
                      BadSource{"LanguageZero", "message 1\nlanguage 0\n", 2},
                      BadSource{"LanguageTooLarge", "message 1\nlanguage 0x10000\n", 2},
                      BadSource{"LanguageUserDefault", "message 1\nlanguage 0x400\n", 2},
                      BadSource{"LanguageSystemDefault", "message 1\nlanguage 2048\n", 2},
                      BadSource{"LanguageTwice", "message 1\nlanguage 9\nA\n.\nlanguage 9\nB\n.\n", 5},
                      BadSource{"LanguageTwiceAcrossBlocks", "message 1\nlanguage 9\nA\n.\nmessage 1\nlanguage 9\n", 6},
                      BadSource{"EmptyText", "message 1\nlanguage 9\n.\n", 3},
                      BadSource{"TextNotClosed", "message 1\nlanguage 9\nA\n", 2},
                      BadSource{"MessageWithoutLanguage", "message 1\nmessage 2\nlanguage 9\nA\n.\n", 1},
                      BadSource{"LastMessageWithoutLanguage", "message 1\nlanguage 9\nA\n.\nmessage 2\n", 5},
                      BadSource{"NotUtf8", "message 1\nlanguage 9\n\xff\n.\n", 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace um_message_table_test
