#include <gtest/gtest.h>

#include <sstream>

#include "base/registry.h"
#include "base/text.h"
#include "test_support.h"

namespace platform {
namespace {

using testing_support::PrintTo;

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::u16string_view kTextKey = u"\\Registry\\Machine\\Software\\Demo";

RegTextValue set(std::u16string name, RegType type, Bytes data) {
  return {{std::move(name), type, std::move(data)}, false};
}

RegTextValue removal(std::u16string name) { return {{std::move(name), RegType::None, {}}, true}; }

Bytes utf16le(std::u16string_view units) {
  Bytes bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

TEST(RegistryText, ParsesEveryForm) {
  const std::string text =
      "; comment lines start with ';' or '#'\n"
      "# like this\n"
      "\n"
      "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Demo\\Parameters]\n"
      "\"TraceMask\"=dword:0000000f\n"
      "\"AuditFile\"=sz:\"C:\\\\ProgramData\\\\audit.log\"\n"
      "@=sz:\"default value\"\n"
      "\"Path\"=expand_sz:\"%SystemRoot%\\\\x\"\n"
      "\"List\"=multi_sz:\"a\",\"b\"\n"
      "\"Blob\"=hex:53,44,38,37,\\\n"
      "  00,01\n"
      "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
      "\"Big\"=qword:1\n"
      "\"Gone\"=-\n"
      "[-HKLM\\Software\\Old]\n";
  const std::vector<RegTextSection> expected = {
      {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Demo\\Parameters",
       false,
       {set(u"TraceMask", RegType::Dword, {0x0F, 0, 0, 0}),
        set(u"AuditFile", RegType::Sz, sz_data(u"C:\\ProgramData\\audit.log")),
        set(u"", RegType::Sz, sz_data(u"default value")), set(u"Path", RegType::ExpandSz, sz_data(u"%SystemRoot%\\x")),
        set(u"List", RegType::MultiSz, utf16le(std::u16string(u"a\0b\0\0", 5))),
        set(u"Blob", RegType::Binary, {0x53, 0x44, 0x38, 0x37, 0x00, 0x01}),
        set(u"Q", RegType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}), set(u"Big", RegType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}),
        removal(u"Gone")}},
      {u"\\Registry\\Machine\\Software\\Old", true, {}},
  };
  EXPECT_EQ(parse_registry_text(text, "sample.reg"), expected);
}

TEST(RegistryText, ToleratesByteOrderMarkCarriageReturnsAndBlanks) {
  const std::string text =
      "\xEF\xBB\xBF[HKLM\\Software\\Demo]\r\n"
      "  \"A\" = dword:1\t\r\n"
      "\t\"B\"=hex: 01 , 02 ,\\\r\n"
      "\r\n";
  const std::vector<RegTextSection> expected = {
      {std::u16string(kTextKey), false, {set(u"A", RegType::Dword, {1, 0, 0, 0}), set(u"B", RegType::Binary, {1, 2})}}};
  EXPECT_EQ(parse_registry_text(text, "crlf.reg"), expected) << "a continuation may end in an empty line";
}

// Each value goes into a store, out as text and back into a fresh store: the line it is written as
// must be the expected one, and the value must come back byte for byte.
struct RoundTripCase {
  RegValue value;
  std::string line;
  const char* why;
};

class ValueRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ValueRoundTrip, WritesTheCanonicalLineAndReadsBackTheSameBytes) {
  const RoundTripCase& c = GetParam();
  Registry written;
  ASSERT_EQ(written.put_value(kTextKey, c.value.name, c.value.type, c.value.data), RegStatus::Ok);
  const std::string text = written.to_text();
  EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << c.why << "\n" << text;

  Registry read;
  read.load_text(text, "round-trip");
  EXPECT_EQ(read.get_value(kTextKey, c.value.name), c.value) << c.why;
  EXPECT_EQ(read.to_text(), text) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    RegistryText, ValueRoundTrip,
    ::testing::Values(
        RoundTripCase{{u"v", RegType::Dword, {0x0F, 0, 0, 0}}, "\"v\"=dword:0000000f", "dword"},
        RoundTripCase{
            {u"v", RegType::Dword, {0xEF, 0xBE, 0xAD, 0xDE}}, "\"v\"=dword:deadbeef", "dword is little-endian"},
        RoundTripCase{{u"v", RegType::Dword, {1, 2, 3}}, "\"v\"=hex(4):01,02,03", "short dword"},
        RoundTripCase{{u"v", RegType::Qword, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
                      "\"v\"=qword:0123456789abcdef",
                      "qword"},
        RoundTripCase{
            {u"v", RegType::Qword, {1, 2, 3, 4, 5, 6, 7}}, "\"v\"=hex(b):01,02,03,04,05,06,07", "short qword"},
        RoundTripCase{{u"v", RegType::Sz, sz_data(u"say \"hi\" C:\\x")},
                      "\"v\"=sz:\"say \\\"hi\\\" C:\\\\x\"",
                      "quotes and backslashes escaped"},
        RoundTripCase{{u"v", RegType::Sz, sz_data(u"")}, "\"v\"=sz:\"\"", "empty string"},
        RoundTripCase{{u"v", RegType::Sz, sz_data(u"caf\u00E9 \U0001F600")},
                      "\"v\"=sz:\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
                      "non-ASCII stays readable"},
        RoundTripCase{{u"v", RegType::Sz, sz_data(u"tab\there")}, "\"v\"=sz:\"tab\there\"", "a tab fits on a line"},
        RoundTripCase{{u"v", RegType::Sz, {'a', 0}}, "\"v\"=hex(1):61,00", "no terminator"},
        RoundTripCase{
            {u"v", RegType::Sz, {'a', 0, 0, 0, 'b', 0, 0, 0}}, "\"v\"=hex(1):61,00,00,00,62,00,00,00", "zero inside"},
        RoundTripCase{{u"v", RegType::Sz, {'a', 0, 0}}, "\"v\"=hex(1):61,00,00", "odd length"},
        RoundTripCase{{u"v", RegType::Sz, {}}, "\"v\"=hex(1):", "no bytes at all"},
        RoundTripCase{{u"v", RegType::Sz, sz_data(u"two\nlines")},
                      "\"v\"=hex(1):74,00,77,00,6f,00,0a,00,6c,00,69,00,6e,00,65,00,73,00,00,00",
                      "a line break cannot sit on one line"},
        RoundTripCase{{u"v", RegType::Sz, {0x00, 0xD8, 0, 0}},
                      "\"v\"=hex(1):00,d8,00,00",
                      "unpaired surrogate has no UTF-8 form"},
        RoundTripCase{{u"v", RegType::ExpandSz, sz_data(u"%SystemRoot%\\x")},
                      "\"v\"=expand_sz:\"%SystemRoot%\\\\x\"",
                      "expand_sz"},
        RoundTripCase{{u"v", RegType::MultiSz, multi_sz_data(std::vector<std::u16string>{u"a", u"b\"c"})},
                      "\"v\"=multi_sz:\"a\",\"b\\\"c\"",
                      "multi_sz"},
        RoundTripCase{{u"v", RegType::MultiSz, {0, 0}}, "\"v\"=multi_sz:", "empty list"},
        RoundTripCase{{u"v", RegType::MultiSz, {0, 0, 0, 0}}, "\"v\"=multi_sz:\"\"", "one empty string"},
        RoundTripCase{
            {u"v", RegType::MultiSz, {'a', 0, 0, 0}}, "\"v\"=hex(7):61,00,00,00", "missing the list's closing zero"},
        RoundTripCase{{u"v", RegType::Binary, {0x53, 0x44}}, "\"v\"=hex:53,44", "binary"},
        RoundTripCase{{u"v", RegType::Binary, {}}, "\"v\"=hex:", "empty binary"},
        RoundTripCase{{u"v", RegType::None, {0xFF}}, "\"v\"=hex(0):ff", "REG_NONE"},
        RoundTripCase{
            {u"v", RegType::DwordBigEndian, {0, 0, 0, 1}}, "\"v\"=hex(5):00,00,00,01", "big-endian dword stays bytes"},
        RoundTripCase{{u"v", RegType::Link, utf16le(u"\\Registry\\Machine\\X")},
                      "\"v\"=hex(6):5c,00,52,00,65,00,67,00,69,00,73,00,74,00,72,00,79,00,5c,00,4d,00,"
                      "\\\n  61,00,63,00,68,00,69,00,6e,00,65,00,5c,00,58,00",
                      "link, wrapped"},
        RoundTripCase{{u"v", RegType::ResourceList, {1}}, "\"v\"=hex(8):01", "resource list"},
        RoundTripCase{{u"v", static_cast<RegType>(0x12345678), {1}}, "\"v\"=hex(12345678):01", "any type number"},
        RoundTripCase{{u"v", static_cast<RegType>(0xFFFFFFFF), {}}, "\"v\"=hex(ffffffff):", "largest type number"},
        RoundTripCase{{u"", RegType::Sz, sz_data(u"default")}, "@=sz:\"default\"", "default value"},
        RoundTripCase{
            {u"@", RegType::Dword, {1, 0, 0, 0}}, "\"@\"=dword:00000001", "a value named @ is not the default"},
        RoundTripCase{{u"a\"b\\c", RegType::Dword, {1, 0, 0, 0}}, "\"a\\\"b\\\\c\"=dword:00000001", "escaped name"}));

TEST(RegistryText, CanonicalTextIsAFixedPoint) {
  const std::string text =
      "[\\Registry\\Machine]\n"
      "\n"
      "[\\Registry\\Machine\\Software]\n"
      "\n"
      "[\\Registry\\Machine\\Software\\Alpha]\n"
      "\"Z\"=dword:00000001\n"
      "\"A\"=sz:\"x\"\n"
      "\n"
      "[\\Registry\\Machine\\Software\\Alpha\\Empty]\n"
      "\n"
      "[\\Registry\\Machine\\Software\\beta]\n"
      "@=hex:\n"
      "\n"
      "[\\Registry\\User]\n"
      "\n"
      "[\\Registry\\User\\.DEFAULT]\n"
      "\"Colors\"=qword:0000000000000003\n";
  Registry store;
  store.load_text(text, "canonical");
  EXPECT_EQ(store.to_text(), text);
  EXPECT_EQ(format_registry_text(parse_registry_text(text, "canonical")), text);
}

TEST(RegistryText, WriterPutsKeysInTreeOrderWhateverTheLoadOrder) {
  Registry store;
  store.load_text(
      "[HKU\\b]\n"
      "[HKLM\\Zed]\n"
      "[HKLM\\alpha\\Child]\n"
      "[HKLM\\Alpha]\n"
      "\"v\"=dword:1\n",
      "unordered");
  EXPECT_EQ(store.to_text(),
            "[\\Registry\\Machine]\n\n"
            "[\\Registry\\Machine\\alpha]\n\"v\"=dword:00000001\n\n"
            "[\\Registry\\Machine\\alpha\\Child]\n\n"
            "[\\Registry\\Machine\\Zed]\n\n"
            "[\\Registry\\User]\n\n"
            "[\\Registry\\User\\b]\n");
}

TEST(RegistryText, RemovalsSurviveFormatAndParse) {
  const std::string text =
      "[\\Registry\\Machine\\A]\n"
      "\"Gone\"=-\n"
      "@=-\n"
      "\n"
      "[-\\Registry\\Machine\\B]\n";
  EXPECT_EQ(format_registry_text(parse_registry_text(text, "removals")), text);
}

TEST(RegistryText, LongHexWrapsUnderEightyColumnsAndRoundTrips) {
  Bytes blob(300);
  for (std::size_t at = 0; at < blob.size(); ++at) blob[at] = static_cast<std::uint8_t>(at * 7);
  const std::u16string long_name(90, u'n');
  Registry written;
  written.put_value(kTextKey, u"Blob", RegType::Binary, blob);
  written.put_value(kTextKey, long_name, RegType::Binary, blob);
  const std::string text = written.to_text();

  std::istringstream lines(text);
  std::size_t continued = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("\\")) ++continued;
    if (line.find(std::string(90, 'n')) == std::string::npos) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
  EXPECT_GT(continued, 10u);

  Registry read;
  read.load_text(text, "wrapped");
  EXPECT_EQ(read.get_value(kTextKey, u"Blob")->data, blob);
  EXPECT_EQ(read.get_value(kTextKey, long_name)->data, blob);
}

TEST(RegistryText, EscapesAreUndone) {
  const auto sections = parse_registry_text(
      "[HKLM\\Software\\Demo]\n"
      "\"back\\\\slash\"=sz:\"a\\\\b\"\n"
      "\"quote\"=sz:\"say \\\"x\\\"\"\n"
      "\"trailing\"=sz:\"ends in \\\\\"\n",
      "escapes");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].values.at(0), set(u"back\\slash", RegType::Sz, sz_data(u"a\\b")));
  EXPECT_EQ(sections[0].values.at(1), set(u"quote", RegType::Sz, sz_data(u"say \"x\"")));
  EXPECT_EQ(sections[0].values.at(2), set(u"trailing", RegType::Sz, sz_data(u"ends in \\")));
}

struct NumberCase {
  std::string line;
  Bytes data;
};

void PrintTo(const NumberCase& row, std::ostream* out) { *out << row.line; }

class NumberDigits : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberDigits, AcceptsOneToAllDigitsInEitherCase) {
  const auto sections = parse_registry_text("[HKLM\\Software\\Demo]\n" + GetParam().line + "\n", "numbers");
  EXPECT_EQ(sections.at(0).values.at(0).value.data, GetParam().data) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(RegistryText, NumberDigits,
                         ::testing::Values(NumberCase{"\"v\"=dword:f", {0x0F, 0, 0, 0}},
                                           NumberCase{"\"v\"=dword:FFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF}},
                                           NumberCase{"\"v\"=dword:00000000", {0, 0, 0, 0}},
                                           NumberCase{"\"v\"=qword:A", {0x0A, 0, 0, 0, 0, 0, 0, 0}},
                                           NumberCase{"\"v\"=qword:ffffffffffffffff",
                                                      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                                           NumberCase{"\"v\"=hex:A,0b,Cd", {0x0A, 0x0B, 0xCD}}));

TEST(RegistryText, HexTypeNumberTakesEitherCase) {
  const auto sections = parse_registry_text("[HKLM\\K]\n\"v\"=hex(B):01\n\"w\"=hex(3):02\n", "types");
  EXPECT_EQ(sections.at(0).values.at(0).value.type, RegType::Qword);
  EXPECT_EQ(sections.at(0).values.at(1).value.type, RegType::Binary) << "hex(3) is plain hex:";
}

struct ErrorCase {
  std::string text;
  std::size_t line;
  std::string reason;
};

void PrintTo(const ErrorCase& row, std::ostream* out) { *out << row.reason; }

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, NameOriginAndLineAndLeaveTheStoreAlone) {
  const ErrorCase& c = GetParam();
  Registry store;
  store.put_dword("HKLM\\Software\\Kept", "V", 1);
  const std::string before = store.to_text();
  try {
    store.load_text("; leading comment\n" + c.text, "broken.reg");
    ADD_FAILURE() << "accepted: " << c.text;
  } catch (const RegistryFileError& error) {
    EXPECT_EQ(error.origin(), "broken.reg");
    EXPECT_EQ(error.line(), c.line + 1) << error.what();
    EXPECT_NE(error.reason().find(c.reason), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).rfind("broken.reg:" + std::to_string(c.line + 1) + ": ", 0), 0u)
        << error.what();
  }
  EXPECT_EQ(store.to_text(), before);
}

// The line numbers count from the first line of `text`; the test puts a comment line before it.
INSTANTIATE_TEST_SUITE_P(
    RegistryText, ParseErrors,
    ::testing::Values(ErrorCase{"\"v\"=dword:1\n", 1, "before any [key] section"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=dword:123456789\n", 2, "1 to 8 hex digits"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=dword:\n", 2, "1 to 8 hex digits"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=dword:-1\n", 2, "1 to 8 hex digits"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=qword:12345678901234567\n", 2, "1 to 16 hex digits"},
                      ErrorCase{"[Nowhere\\A]\n", 1, "not a key path"}, ErrorCase{"[HKLM\\A\\]\n", 1, "not a key path"},
                      ErrorCase{"[HKLM\\A\n", 1, "ends with ']'"},
                      ErrorCase{"[-HKLM]\n", 1, "root key cannot be deleted"},
                      ErrorCase{"[-\\Registry\\User]\n", 1, "root key cannot be deleted"},
                      ErrorCase{"[-HKLM\\A]\n\"v\"=dword:1\n", 2, "[-key] section"},
                      ErrorCase{"[HKLM\\A]\n\n\n\"v\"=sz:\"a\\nb\"\n", 4, "unknown escape '\\n'"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=sz:\"abc\n", 2, "missing its closing quote"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=sz:\"abc\\\n", 2, "missing its closing quote"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=sz:\"abc\" x\n", 2, "unexpected text after the value"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=sz:abc\n", 2, "expected a quoted string"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=multi_sz:\"a\",\n", 2, "expected a quoted string"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=multi_sz:\"a\" \"b\"\n", 2, "expected ','"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=hex:0g\n", 2, "'0g' is not a hex byte"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=hex:01,\n", 2, "'' is not a hex byte"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=hex:001\n", 2, "'001' is not a hex byte"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=hex:01,\\\n  02\\\n  03\n", 3, "ends with ',\\'"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=hex:01,\\\n  02,\\\n  zz\n", 4, "'zz' is not a hex byte"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=hex:01,\\\n", 2, "ends inside a continued hex list"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=hex(1g):00\n", 2, "hex(N) takes 1 to 8 hex digits"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=hex(123456789):00\n", 2, "hex(N) takes 1 to 8 hex digits"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=word:1\n", 2, "unknown value type 'word'"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=DWORD:1\n", 2, "unknown value type 'DWORD'"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=\n", 2, "expected '-' or a type"},
                      ErrorCase{"[HKLM\\A]\n\"v\" dword:1\n", 2, "expected '='"},
                      ErrorCase{"[HKLM\\A]\n\"v=dword:1\n", 2, "missing its closing quote"},
                      ErrorCase{"[HKLM\\A]\nv=dword:1\n", 2, "expected a [key] section"},
                      ErrorCase{"[HKLM\\A]\n\"v\"=sz:\"\xFF\"\n", 2, "not valid UTF-8"},
                      ErrorCase{"[HKLM\\A]\n\"a\0b\"=dword:1\n"s, 2, "NUL"}));

TEST(RegistryText, LaterLoadsOverrideEarlierOnes) {
  Registry store;
  store.load_text(
      "[HKLM\\Software\\Demo]\n"
      "\"Mask\"=dword:1\n"
      "\"Name\"=sz:\"first\"\n"
      "\"Dropped\"=dword:1\n"
      "[HKLM\\Software\\Demo\\Old\\Deep]\n",
      "base.reg");
  store.load_text(
      "[HKLM\\Software\\Demo]\n"
      "\"mask\"=dword:2\n"
      "\"DROPPED\"=-\n"
      "\"Absent\"=-\n"
      "[-HKLM\\Software\\Demo\\Old]\n"
      "[-HKLM\\Software\\Never]\n",
      "override.reg");
  EXPECT_EQ(store.get_dword("HKLM\\Software\\Demo", "Mask"), 2u);
  EXPECT_EQ(store.get_sz("HKLM\\Software\\Demo", "Name"), "first");
  EXPECT_FALSE(store.get_value(u"HKLM\\Software\\Demo", u"Dropped"));
  EXPECT_FALSE(store.key_exists(u"HKLM\\Software\\Demo\\Old"));
  EXPECT_FALSE(store.key_exists(u"HKLM\\Software\\Never")) << "deleting a missing key is no error";
  EXPECT_EQ(store.values(u"HKLM\\Software\\Demo")[0].name, u"Mask") << "first spelling kept";
}

TEST(RegistryText, LaterLinesInOneFileOverrideEarlierOnes) {
  Registry store;
  store.load_text(
      "[HKLM\\K]\n\"v\"=dword:1\n\"v\"=-\n\"v\"=dword:2\n"
      "[HKLM\\K\\Sub]\n[-HKLM\\K\\Sub]\n[HKLM\\K\\Sub\\Again]\n",
      "one.reg");
  EXPECT_EQ(store.get_dword("HKLM\\K", "v"), 2u);
  EXPECT_TRUE(store.key_exists(u"HKLM\\K\\Sub\\Again"));
}

TEST(RegistryText, LoadFileNamesTheFileInErrors) {
  Registry store;
  try {
    store.load_file("/nonexistent/dir/missing.reg");
    ADD_FAILURE() << "a missing file loaded";
  } catch (const RegistryFileError& error) {
    EXPECT_EQ(error.origin(), "/nonexistent/dir/missing.reg");
    EXPECT_EQ(error.line(), 0u);
  }
}

TEST(RegistryText, WriterRefusesWhatTheFormatCannotSay) {
  const std::vector<RegTextSection> removal_with_values = {
      {u"\\Registry\\Machine\\A", true, {set(u"v", RegType::Binary, {})}}};
  EXPECT_THROW(format_registry_text(removal_with_values), std::invalid_argument);
  const std::vector<RegTextSection> short_root = {{u"HKLM\\A", false, {}}};
  EXPECT_THROW(format_registry_text(short_root), std::invalid_argument);
  const std::vector<RegTextSection> two_line_name = {
      {u"\\Registry\\Machine\\A", false, {set(u"a\nb", RegType::Binary, {})}}};
  EXPECT_THROW(format_registry_text(two_line_name), std::invalid_argument);
}

}  // namespace
}  // namespace platform
