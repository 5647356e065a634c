/*
 * Tests the registry's text format in both directions. parse_registry_text turns text into
 * RegTextSection lists and format_registry_text writes them back. Registry::load_text and to_text
 * apply a whole store through the same syntax and dump it again. Helpers build the expected
 * entries, so each test compares whole structures with EXPECT_EQ. The parameterized suites cover
 * the canonical line for each value type, digit counts, parse errors with their origin and line,
 * and the older export format in UTF-16LE and UTF-8. Error cases go through expect_refused, which
 * also requires a failed load to leave the store's text unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/registry.h"
#include "base/text.h"
#include "base_test_support.h"

namespace platform {
namespace {

using testing_support::PrintTo;

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

// Path that the round-trip and wrapping tests write under. The short spelling HKLM\Software\Demo
// parses to this same path, as the byte order mark test expects.
constexpr std::u16string_view kTextKey = u"\\Registry\\Machine\\Software\\Demo";

// Builds an assignment entry with name, type and raw bytes. The trailing false sets it apart from
// removal below.
RegTextValue set(std::u16string name, RegType type, Bytes data) {
  return {{std::move(name), type, std::move(data)}, false};
}

// Builds the entry a `"name"=-` line parses into: type None, no data, and the flag set to true.
RegTextValue removal(std::u16string name) { return {{std::move(name), RegType::None, {}}, true}; }

// Encodes each code unit low byte first and adds no terminator, so u'a' (0x0061) gives 61,00. It
// builds MULTI_SZ and link payloads byte for byte.
Bytes utf16le(std::u16string_view units) {
  Bytes bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// One section uses every type keyword, plus @ for the default value, a value removal, a hex list
// continued onto an indented line, and a [-key] section. Comment lines and the blank line yield no
// entries.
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
  // Values keep file order. The continued Blob joins 53,44,38,37 with 00,01 into six bytes. hex(b)
  // and qword:1 give the same eight little-endian bytes and both type Qword. The short HKLM root
  // in the removal header comes back as \Registry\Machine.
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
  // The second argument names the source; expect_refused shows it coming back through
  // RegistryFileError::origin().
  EXPECT_EQ(parse_registry_text(text, "sample.reg"), expected);
}

// A UTF-8 byte order mark, CRLF endings, spaces around '=' and inside hex lists, and a trailing
// tab are all skipped. B ends with ",\" and is followed only by an empty CRLF line, which must
// close the list rather than fail. dword:1 with a single digit pads to 01,00,00,00.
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
  // The value stored, then compared with what the fresh store reads back.
  RegValue value;
  // The exact line to_text must emit, which may hold a "\\\n  " continuation when the hex is
  // wrapped.
  std::string line;
  // Label attached to each failure message.
  const char* why;
};

class ValueRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The value is written, found as a whole line, read into a new store, and written again. The
// second to_text must equal the first, so text that went through a load comes out unchanged.
TEST_P(ValueRoundTrip, WritesTheCanonicalLineAndReadsBackTheSameBytes) {
  const RoundTripCase& c = GetParam();
  Registry written;
  // ASSERT stops this case if the store refuses the value, since nothing else in the case could
  // then hold.
  ASSERT_EQ(written.put_value(kTextKey, c.value.name, c.value.type, c.value.data), RegStatus::Ok);
  const std::string text = written.to_text();
  // Newlines on both sides make the match a whole line. A value line always follows a section
  // header, so it is never the first line.
  EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << c.why << "\n" << text;

  Registry read;
  read.load_text(text, "round-trip");
  // get_value gives an optional-like result; it must compare equal to the original name, type and
  // bytes.
  EXPECT_EQ(read.get_value(kTextKey, c.value.name), c.value) << c.why;
  EXPECT_EQ(read.to_text(), text) << c.why;
}

// The writer uses a typed keyword only when the bytes have exactly that type's shape, and
// otherwise falls back to hex(N) with the type number in lowercase hex. A three-byte Dword becomes
// hex(4):01,02,03. Sz bytes 'a',0 lack a two-byte terminator, so they go to hex(1). A line break
// or an unpaired surrogate cannot go in the quoted form either. Bytes EF,BE,AD,DE read
// little-endian give dword:deadbeef. The link line wraps after 22 bytes: an 11-character prefix
// plus 66 characters of "xx," makes 77, and the trailing backslash makes 78.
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

// This text is exactly what the writer produces. Every ancestor key, the roots included, gets its
// own header. One blank line separates sections and none follows the last. Values keep their load
// order, so Z stays before A. Keys sort without regard to case, so Alpha comes before beta. The
// store and the parse/format pair must each reproduce the text unchanged.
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

// A volatile key is marked after its path; a reboot drops it with everything below it (a key
// below a volatile one is volatile too, even when a hand-written file says otherwise).
TEST(RegistryText, VolatileKeysAreMarkedAndGoAtAReboot) {
  // Only Guard carries the " volatile" marker after its ']'. Below, written without it, must still
  // come out volatile because its parent is.
  Registry store;
  store.load_text(
      "[HKLM\\Keep]\n\"v\"=dword:1\n"
      "[HKLM\\Keep\\Guard] volatile\n\"w\"=dword:2\n"
      "[HKLM\\Keep\\Guard\\Below]\n",
      "volatile");
  // \Registry\User appears although nothing was loaded under it, so both roots exist in an empty
  // store.
  const std::string text =
      "[\\Registry\\Machine]\n\n"
      "[\\Registry\\Machine\\Keep]\n\"v\"=dword:00000001\n\n"
      "[\\Registry\\Machine\\Keep\\Guard] volatile\n\"w\"=dword:00000002\n\n"
      "[\\Registry\\Machine\\Keep\\Guard\\Below] volatile\n\n"
      "[\\Registry\\User]\n";
  EXPECT_EQ(store.to_text(), text);
  // A non-volatile child under a volatile key is refused. Creating the existing volatile key again
  // with false succeeds and leaves its flag as it was.
  EXPECT_EQ(store.create_key(u"HKLM\\Keep\\Guard\\Lasting", false), RegStatus::ChildMustBeVolatile);
  EXPECT_EQ(store.create_key(u"HKLM\\Keep\\Guard", false), RegStatus::Ok);
  EXPECT_TRUE(store.key_is_volatile(u"HKLM\\Keep\\Guard"));
  // reboot drops Guard and Below with their values; Keep and its value stay.
  store.reboot();
  EXPECT_EQ(store.to_text(),
            "[\\Registry\\Machine]\n\n"
            "[\\Registry\\Machine\\Keep]\n\"v\"=dword:00000001\n\n"
            "[\\Registry\\User]\n");
  // A removal header cannot carry the volatile marker.
  EXPECT_THROW(store.load_text("[-HKLM\\Keep] volatile\n", "removed"), RegistryFileError);
}

// HKLM\alpha\Child is loaded first and creates alpha in that spelling. The later [HKLM\Alpha] then
// matches it without regard to case, so the key stays "alpha". It sorts before Zed although 'Z'
// precedes 'a' in ASCII, and HKU maps to \Registry\User.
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

// A store keeps no removals, so this goes through the parse/format pair only. @=- removes the
// default value, and the [-key] section is written with no body.
TEST(RegistryText, RemovalsSurviveFormatAndParse) {
  const std::string text =
      "[\\Registry\\Machine\\A]\n"
      "\"Gone\"=-\n"
      "@=-\n"
      "\n"
      "[-\\Registry\\Machine\\B]\n";
  EXPECT_EQ(format_registry_text(parse_registry_text(text, "removals")), text);
}

// Two 300-byte values, with bytes at*7 wrapping modulo 256, need well over ten continued lines
// between them. Every line must fit in 80 columns, except the one holding the 90-character name.
// That name alone exceeds the limit and cannot be split.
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
    // The long name's line starts with 92 characters of quoted name, so it alone is exempt from
    // the width check.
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

// A value line and the bytes it must parse to.
struct NumberCase {
  std::string line;
  Bytes data;
};

// googletest finds this overload by argument-dependent lookup and prints the line in failure
// output instead of raw bytes.
void PrintTo(const NumberCase& row, std::ostream* out) { *out << row.line; }

class NumberDigits : public ::testing::TestWithParam<NumberCase> {};

// dword and qword take from one digit up to 8 or 16 digits, in either case. The number is
// zero-extended and stored little-endian, so qword:A gives 0A and seven zeros. Hex bytes take one
// or two digits: A,0b,Cd gives 0A,0B,CD.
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

// hex(B) must name the same type as the qword keyword. hex(3) must give Binary, the same as plain
// hex:.
TEST(RegistryText, HexTypeNumberTakesEitherCase) {
  const auto sections = parse_registry_text("[HKLM\\K]\n\"v\"=hex(B):01\n\"w\"=hex(3):02\n", "types");
  EXPECT_EQ(sections.at(0).values.at(0).value.type, RegType::Qword);
  EXPECT_EQ(sections.at(0).values.at(1).value.type, RegType::Binary) << "hex(3) is plain hex:";
}

struct ErrorCase {
  std::string text;
  // Line within `text`, counted from 1, where the error must be reported.
  std::size_t line;
  // Substring that must appear in the error's reason.
  std::string reason;
};

void PrintTo(const ErrorCase& row, std::ostream* out) { *out << row.reason; }

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// Loading `text` fails naming broken.reg, `line` and `reason`, and leaves `store` as it was.
void expect_refused(Registry& store, const std::string& text, std::size_t line, std::string_view reason) {
  // Snapshot to compare against once the load fails.
  const std::string before = store.to_text();
  try {
    store.load_text(text, "broken.reg");
    // A load that does not throw is recorded as a failure, and the check on the store below still
    // runs.
    ADD_FAILURE() << "accepted: " << text;
  } catch (const RegistryFileError& error) {
    EXPECT_EQ(error.origin(), "broken.reg");
    EXPECT_EQ(error.line(), line) << error.what();
    EXPECT_NE(error.reason().find(reason), std::string::npos) << error.what();
    // what() must start with "broken.reg:<line>: ", and rfind from position 0 checks only that
    // prefix.
    EXPECT_EQ(std::string(error.what()).rfind("broken.reg:" + std::to_string(line) + ": ", 0), 0u) << error.what();
  }
  EXPECT_EQ(store.to_text(), before);
}

TEST_P(ParseErrors, NameOriginAndLineAndLeaveTheStoreAlone) {
  const ErrorCase& c = GetParam();
  Registry store;
  // Prior content gives the check that nothing changed something to compare.
  store.put_dword("HKLM\\Software\\Kept", "V", 1);
  expect_refused(store, "; leading comment\n" + c.text, c.line + 1, c.reason);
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

// A file in the version 5.00 export's usual encoding: UTF-16LE after a byte order mark.
std::string utf16le_file(std::u16string_view units) {
  // Units are encoded whole; the byte order mark FF FE goes in front.
  const Bytes bytes = utf16le(units);
  return "\xFF\xFE" + std::string(bytes.begin(), bytes.end());
}

// Every value type of the export format, root spellings long and short, and deletions of a key and
// a value; the same content as kOurSyntax below.
constexpr std::string_view kExportBody =
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo]\n"
    "\"Text\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\n"
    "@=\"default\"\n"
    "\"Empty\"=\"\"\n"
    "\"Mask\"=dword:0000000f\n"
    "\"Path\"=hex(2):25,00,53,00,52,00,25,00,00,00\n"
    "\"List\"=hex(7):61,00,00,00,62,00,00,00,\\\n"
    "  00,00\n"
    "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n"
    "\"Blob\"=hex:\\\n"
    "  53,44,38,37\n"
    "\"Nothing\"=hex(0):\n"
    "\"Gone\"=-\n"
    "\"\xC3\x9C\xF0\x9F\x98\x80\"=\"\xC3\xBC\"\n"
    "\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo\\Old]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Demo]\n"
    "\"U\"=dword:1\n"
    "\n"
    "[HKEY_USERS\\.DEFAULT\\Software\\Other]\n"
    "[HKLM\\Software\\Short]\n"
    "[HKCU\\Software\\Short]\n"
    "[HKU\\S-1-5-18\\Short]\n";

// The export body in native syntax. Bare strings become sz, and the hex(2) and hex(7) payloads
// become expand_sz and multi_sz. hex(b):01..08 reads little-endian as qword 0807060504030201.
// HKEY_CURRENT_USER and HKCU map to \Registry\User\.DEFAULT, and HKU and HKEY_USERS map to
// \Registry\User. No blank lines are needed between sections.
constexpr std::string_view kOurSyntax =
    "[\\Registry\\Machine\\SOFTWARE\\Demo]\n"
    "\"Text\"=sz:\"C:\\\\Program Files\\\\\\\"x\\\"\"\n"
    "@=sz:\"default\"\n"
    "\"Empty\"=sz:\"\"\n"
    "\"Mask\"=dword:0000000f\n"
    "\"Path\"=expand_sz:\"%SR%\"\n"
    "\"List\"=multi_sz:\"a\",\"b\"\n"
    "\"Q\"=qword:0807060504030201\n"
    "\"Blob\"=hex:53,44,38,37\n"
    "\"Nothing\"=hex(0):\n"
    "\"Gone\"=-\n"
    "\"\xC3\x9C\xF0\x9F\x98\x80\"=sz:\"\xC3\xBC\"\n"
    "[-\\Registry\\Machine\\SOFTWARE\\Demo\\Old]\n"
    "[\\Registry\\User\\.DEFAULT\\Software\\Demo]\n"
    "\"U\"=dword:00000001\n"
    "[\\Registry\\User\\.DEFAULT\\Software\\Other]\n"
    "[\\Registry\\Machine\\Software\\Short]\n"
    "[\\Registry\\User\\.DEFAULT\\Software\\Short]\n"
    "[\\Registry\\User\\S-1-5-18\\Short]\n";

// Puts '\r' before each '\n', so "a\nb" becomes "a\r\nb". A '\r' already present is left alone.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What the files delete, so that the deletions show.
void put_old_content(Registry& store) {
  store.put_dword("HKLM\\SOFTWARE\\Demo\\Old\\Deep", "V", 1);
  store.put_dword("HKLM\\SOFTWARE\\Demo", "Gone", 1);
  store.put_dword("HKLM\\SOFTWARE\\Demo", "Kept", 1);
}

struct ExportCase {
  // Suffix of the test name from the generator lambda, so it may hold only letters, digits and
  // underscores.
  std::string name;
  std::string text;
};

void PrintTo(const ExportCase& row, std::ostream* out) { *out << row.name; }

class ExportFormat : public ::testing::TestWithParam<ExportCase> {};

// Both stores start from the same content. Equal dumps therefore show that the export's deletions,
// type mapping and root aliases match the native syntax. The later checks pin the deletions and
// the ExpandSz and MultiSz types directly.
TEST_P(ExportFormat, LoadsTheSameContentAsOurSyntax) {
  Registry ours;
  put_old_content(ours);
  ours.load_text(kOurSyntax, "ours.reg");
  Registry exported;
  put_old_content(exported);
  exported.load_text(GetParam().text, "export.reg");
  EXPECT_EQ(exported.to_text(), ours.to_text());
  EXPECT_FALSE(exported.key_exists(u"HKLM\\SOFTWARE\\Demo\\Old"));
  EXPECT_FALSE(exported.get_value(u"HKLM\\SOFTWARE\\Demo", u"Gone"));
  EXPECT_EQ(exported.get_value(u"HKLM\\SOFTWARE\\Demo", u"Path").value().type, RegType::ExpandSz);
  EXPECT_EQ(exported.get_value(u"HKLM\\SOFTWARE\\Demo", u"List").value().type, RegType::MultiSz);
}

// The header must be the first line. The body opens with a blank line before its first section.
const std::string kVersion5 = "Windows Registry Editor Version 5.00\n" + std::string(kExportBody);

// UTF-16LE with CRLF and with bare LF, UTF-8 with and without a byte order mark, and the REGEDIT4
// header over the same body must all load alike.
INSTANTIATE_TEST_SUITE_P(RegistryText, ExportFormat,
                         ::testing::Values(ExportCase{"Utf16le", utf16le_file(to_utf16(with_crlf(kVersion5)))},
                                           ExportCase{"Utf16leLineFeeds", utf16le_file(to_utf16(kVersion5))},
                                           ExportCase{"Utf8", kVersion5},
                                           ExportCase{"Utf8ByteOrderMarkCrlf", "\xEF\xBB\xBF" + with_crlf(kVersion5)},
                                           ExportCase{"Regedit4", "REGEDIT4\n" + std::string(kExportBody)}),
                         [](const ::testing::TestParamInfo<ExportCase>& row) { return row.param.name; });

TEST(RegistryText, ExportHeaderIsOnlyRecognizedOnTheFirstLine) {
  Registry store;
  // Behind a blank line the header is a stray line, not a header.
  EXPECT_THROW(store.load_text("\nREGEDIT4\n[HKLM\\A]\n", "late.reg"), RegistryFileError);
  // With no header the native syntax applies, and a bare quoted string is refused there.
  EXPECT_THROW(store.load_text("[HKLM\\A]\n\"v\"=\"text\"\n", "ours.reg"), RegistryFileError)
      << "a bare string is the export's form only";
}

TEST(RegistryText, ExampleExportLoadsLikeTheBaseFile) {
  // The directory comes from the REGISTRY_EXAMPLES_DIR macro. The two example files must build
  // identical stores, and one value is spot-checked as 0xF.
  const std::filesystem::path examples = REGISTRY_EXAMPLES_DIR;
  Registry ours;
  ours.load_file(examples / "base.reg");
  Registry exported;
  exported.load_file(examples / "base_export.reg");
  EXPECT_EQ(exported.to_text(), ours.to_text());
  EXPECT_EQ(exported.get_dword("HKLM\\System\\CurrentControlSet\\Services\\Corbel\\Parameters", "TraceMask"), 0xFu);
}

struct ExportErrorCase {
  std::string name;
  std::string text;
  std::size_t line;
  std::string reason;
};

void PrintTo(const ExportErrorCase& row, std::ostream* out) { *out << row.name; }

class ExportErrors : public ::testing::TestWithParam<ExportErrorCase> {};

TEST_P(ExportErrors, NameTheLineAndLeaveTheStoreAlone) {
  const ExportErrorCase& c = GetParam();
  Registry store;
  put_old_content(store);
  // put_old_content gives the store something that a partly applied load would change.
  expect_refused(store, c.text, c.line, c.reason);
}

// Each text starts with a good section, so a failure on a later line must not have applied it.
const std::string kGood5 = "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\Demo]\n\"New\"=dword:1\n";

INSTANTIATE_TEST_SUITE_P(
    RegistryText, ExportErrors,
    ::testing::Values(
        ExportErrorCase{"OurTypeWord", kGood5 + "\"v\"=sz:\"a\"\n", 5, "unknown value type 'sz'"},
        ExportErrorCase{"OurQword", kGood5 + "\"v\"=qword:1\n", 5, "unknown value type 'qword'"},
        ExportErrorCase{"Regedit4OurTypeWord", "REGEDIT4\n[HKLM\\A]\n\"v\"=expand_sz:\"x\"\n", 3,
                        "unknown value type 'expand_sz'"},
        ExportErrorCase{"UnknownHexType", kGood5 + "\"v\"=hex(x):00\n", 5, "hex(N) takes 1 to 8 hex digits"},
        ExportErrorCase{"NoData", kGood5 + "\"v\"=\n", 5, "expected '-', a quoted string or a type"},
        ExportErrorCase{"UnclosedString", kGood5 + "\"v\"=\"abc\n", 5, "missing its closing quote"},
        ExportErrorCase{"UnknownEscape", kGood5 + "\"v\"=\"a\\tb\"\n", 5, "unknown escape '\\t'"},
        ExportErrorCase{"TextAfterString", kGood5 + "\"v\"=\"a\" b\n", 5, "unexpected text after the value"},
        ExportErrorCase{"LongDword", kGood5 + "\"v\"=dword:123456789\n", 5, "1 to 8 hex digits"},
        ExportErrorCase{"BadHexByte", kGood5 + "\"v\"=hex(2):41,0z\n", 5, "'0z' is not a hex byte"},
        ExportErrorCase{"BadContinuedByte", kGood5 + "\"v\"=hex(7):41,\\\n  00,\\\n  xy\n", 7,
                        "'xy' is not a hex byte"},
        ExportErrorCase{"EndsInContinuation", kGood5 + "\"v\"=hex:01,\\\n", 5, "ends inside a continued hex list"},
        ExportErrorCase{"ValueBeforeSection", "REGEDIT4\n\"v\"=dword:1\n", 2, "before any [key] section"},
        ExportErrorCase{"UnknownRoot", kGood5 + "[HKEY_CLASSES_ROOT\\.txt]\n", 5, "not a key path"},
        ExportErrorCase{"DeleteRoot", kGood5 + "[-HKEY_LOCAL_MACHINE]\n", 5, "root key cannot be deleted"},
        ExportErrorCase{"UnclosedSection", kGood5 + "[HKEY_USERS\\x\n", 5, "ends with ']'"},
        ExportErrorCase{"StrayLine", kGood5 + "Windows Registry Editor Version 5.00\n", 5, "expected a [key] section"},
        ExportErrorCase{"Utf16WithoutHeader", utf16le_file(u"[HKLM\\A]\n\"v\"=dword:1\n"), 1,
                        "starts with \"Windows Registry Editor Version 5.00\""},
        ExportErrorCase{"Utf16Regedit4", utf16le_file(u"REGEDIT4\n[HKLM\\A]\n"), 1,
                        "starts with \"Windows Registry Editor Version 5.00\""},
        ExportErrorCase{"Utf16BadLine", utf16le_file(to_utf16(kGood5 + "\"v\"=dword:x\n")), 5, "1 to 8 hex digits"},
        ExportErrorCase{"Utf16UnpairedSurrogate",
                        utf16le_file(to_utf16(kGood5) + u"\"v\"=\"" + std::u16string(1, u'\xD800') + u"\"\n"), 5,
                        "not valid UTF-16"},
        ExportErrorCase{"Utf16HalfCharacter", utf16le_file(to_utf16(kGood5)) + "A", 5, "half a character"}),
    [](const ::testing::TestParamInfo<ExportErrorCase>& row) { return row.param.name; });

// A later load merges into the store. Names match without regard to case and keep their first
// spelling, so "mask" updates Mask. Values it does not mention stay. Removing an absent value or
// key is no error, and [-key] removes the whole subtree, Old\Deep included.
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

// Lines apply in file order. v is set, removed, then set to 2. Sub is created and removed, then
// Sub\Again brings its parent back.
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

// The writer throws std::invalid_argument rather than emit text that would read back differently.
// This covers values inside a removal section and a short root spelling, since only \Registry
// paths are written. It also covers a value name holding a line break, which has no fallback form,
// whereas data with a line break falls back to hex(1).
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
