// The kernel printf formatter: each row is a format with its arguments, the text it must produce
// and why. The Windows meanings (32-bit %l, %wZ, %p as 16 digits, verbatim unknown conversions)
// are the point of most rows.
#include "km/kformat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "km/types.h"

namespace {

using km::FormatResult;
using km::kformat;
using km::kformat_to;

// why names a row in a failure message; actual is the formatter's output, computed when the row is
// built.
struct Row {
  const char* why;
  // Every row's kformat call runs while the initializer list is built, before expect_rows compares
  // anything.
  std::string actual;
  std::string expected;
};

void expect_rows(std::initializer_list<Row> rows) {
  // Streaming row.why into the failure names the row that failed, so one bad row does not hide the
  // others.
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.why;
}

// The UTF-16 formatter is only reachable through kformat_to with a va_list, so this wrapper builds
// one; results longer than 127 units would be truncated.
std::u16string wide(const char16_t* format, ...) {
  char16_t buffer[128];
  va_list args;
  va_start(args, format);
  FormatResult result = kformat_to(std::span(buffer), format, args);
  va_end(args);
  // Building from result.length leaves the terminator out, so the strings compare unit for unit.
  return std::u16string(buffer, result.length);
}

// Signed decimal: "%05d" of -42 puts the sign before the zero fill, and "%08.3d" of 7 pads with
// spaces because a precision turns the zero flag off.
TEST(KformatTest, SignedDecimal) {
  expect_rows({
      {"plain", kformat("%d", -5), "-5"},
      {"i is d", kformat("%i", 42), "42"},
      {"width pads on the left", kformat("%5d", 42), "   42"},
      {"minus pads on the right", kformat("%-5d|", 42), "42   |"},
      {"zero flag pads after the sign", kformat("%05d", -42), "-0042"},
      {"plus flag", kformat("%+d", 5), "+5"},
      {"space flag", kformat("% d", 5), " 5"},
      {"precision is a minimum digit count", kformat("%.3d", 7), "007"},
      {"zero with precision zero prints no digit", kformat("[%.0d]", 0), "[]"},
      {"a precision turns the zero flag off", kformat("%08.3d", 7), "     007"},
      {"minus wins over zero", kformat("%-05d|", 3), "3    |"},
      {"most negative", kformat("%d", INT_MIN), "-2147483648"},
  });
}

// "%ud" is %u followed by a literal 'd'; "0x%08X" of 0xC000000D needs no padding because its eight
// digits already fill the width.
TEST(KformatTest, UnsignedHexAndOctal) {
  expect_rows({
      {"u then a literal d", kformat("Init %ud items of %s", 13u, "gvHashLists"), "Init 13d items of gvHashLists"},
      {"largest 32-bit", kformat("%u", 4294967295u), "4294967295"},
      {"lower-case hex", kformat("%x", 255u), "ff"},
      {"upper-case hex", kformat("%X", 255u), "FF"},
      {"alternate lower", kformat("%#x", 255u), "0xff"},
      {"alternate upper", kformat("%#X", 0x1Fu), "0X1F"},
      {"no prefix for zero", kformat("%#x", 0u), "0"},
      {"zero padded status", kformat("0x%08X", 0xC000000Du), "0xC000000D"},
      {"zero padding after the prefix", kformat("%#010x", 255u), "0x000000ff"},
      {"octal", kformat("%o", 8u), "10"},
      {"alternate octal leads with zero", kformat("%#o", 8u), "010"},
      {"alternate octal of zero", kformat("%#o", 0u), "0"},
  });
}

// With l read as 32 bits, "%lx" of LONG(-1) gives eight f's, not sixteen, and the string after
// "%lu" is still the next argument read.
TEST(KformatTest, LengthModifiersFollowWindowsSizes) {
  expect_rows({
      {"l is 32 bits: a negative LONG", kformat("%ld", LONG(-5)), "-5"},
      {"l is 32 bits: all ones", kformat("%lx", LONG(-1)), "ffffffff"},
      {"l is 32 bits: largest ULONG", kformat("%lu", ULONG(0xFFFFFFFF)), "4294967295"},
      {"l keeps later arguments in place", kformat("%lu %s", ULONG(7), "next"), "7 next"},
      {"I64 hex", kformat("%I64x", 0x123456789ABCDEFULL), "123456789abcdef"},
      {"I64 signed", kformat("%I64d", -1LL), "-1"},
      {"I64 unsigned", kformat("%I64u", 18446744073709551615ULL), "18446744073709551615"},
      {"ll signed minimum", kformat("%lld", LLONG_MIN), "-9223372036854775808"},
      {"L is 64 bits", kformat("%Lx", 0x100000000ULL), "100000000"},
      {"z is pointer-sized", kformat("%zu", size_t{1} << 40), "1099511627776"},
      {"I alone is pointer-sized", kformat("%Iu", size_t{1} << 40), "1099511627776"},
      {"I alone then x", kformat("%Ix", ULONG_PTR{0xABCDEF0123}), "abcdef0123"},
      {"I32", kformat("%I32u", 7u), "7"},
      {"j", kformat("%jd", INT64_C(-9000000000)), "-9000000000"},
      {"t", kformat("%td", ptrdiff_t{-3}), "-3"},
      {"h truncates to 16 bits", kformat("%hd", 70000), "4464"},
      {"h unsigned wraps", kformat("%hu", 65536), "0"},
      {"hh truncates to 8 bits", kformat("%hhd", 255), "-1"},
      {"hh unsigned", kformat("%hhu", 257), "1"},
  });
}

// "%p" prints 16 upper-case digits with no prefix, so "%20p" adds 4 leading spaces and "%-18p|"
// adds 2 trailing ones.
TEST(KformatTest, PointersAreSixteenUpperCaseDigits) {
  expect_rows({
      {"small address", kformat("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
      {"null", kformat("%p", nullptr), "0000000000000000"},
      {"full width", kformat("%p", reinterpret_cast<void*>(0xFFFF8000DEADBEEF)), "FFFF8000DEADBEEF"},
      {"width pads", kformat("%20p", reinterpret_cast<void*>(1)), "    0000000000000001"},
      {"left aligned", kformat("%-18p|", reinterpret_cast<void*>(1)), "0000000000000001  |"},
  });
}

// In a narrow format %C, %wc and %lc take a UTF-16 unit and write it out as UTF-8; %hc and %c stay
// narrow.
TEST(KformatTest, Characters) {
  expect_rows({
      {"narrow", kformat("%c", 'A'), "A"},
      {"width", kformat("%3c", 'A'), "  A"},
      {"left", kformat("%-3c|", 'A'), "A  |"},
      {"hc is narrow", kformat("%hc", 'b'), "b"},
      {"wc becomes UTF-8", kformat("%wc", u'\u00e9'), "\xc3\xa9"},
      {"C is wide in a narrow format", kformat("%C", u'\u0436'), "\xd0\xb6"},
      {"lc is wide", kformat("%lc", u'z'), "z"},
  });
}

// The unterminated arrays check that a precision bounds the read: "%.3s" stops after 3 bytes
// without looking for a terminator.
TEST(KformatTest, ZeroTerminatedStrings) {
  // Three bytes and no terminator; "%.3s" must stop at exactly 3.
  const char unterminated[3] = {'x', 'y', 'z'};
  // Two units and no terminator; "%.2ws" must stop at exactly 2.
  const char16_t unterminated_wide[2] = {u'p', u'q'};
  expect_rows({
      {"narrow", kformat("%s", "abc"), "abc"},
      {"hs is narrow", kformat("%hs", "abc"), "abc"},
      {"null", kformat("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"precision cuts", kformat("%.2s", "abc"), "ab"},
      {"precision cuts null too", kformat("%.3s", static_cast<const char*>(nullptr)), "(nu"},
      {"precision bounds an unterminated buffer", kformat("%.3s", unterminated), "xyz"},
      {"width pads", kformat("%5s", "ab"), "   ab"},
      {"left", kformat("%-5s|", "ab"), "ab   |"},
      {"width and precision", kformat("%5.1s", "ab"), "    a"},
      {"ws", kformat("%ws", u"wide"), "wide"},
      {"ls", kformat("%ls", u"wide"), "wide"},
      {"S is wide in a narrow format", kformat("%S", u"wide"), "wide"},
      {"wide null", kformat("%ws", static_cast<const char16_t*>(nullptr)), "(null)"},
      {"wide becomes UTF-8", kformat("%ws", u"\u041f\u0440\u0438"), "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"surrogate pair becomes one code point", kformat("%ws", u"\U0001F600"), "\xf0\x9f\x98\x80"},
      {"lone surrogate becomes a replacement", kformat("%ws", u"\xD800"), "\xef\xbf\xbd"},
      {"precision never splits a pair", kformat("[%.1ws]", u"\U0001F600"), "[]"},
      {"wide precision bounds an unterminated buffer", kformat("%.2ws", unterminated_wide), "pq"},
      {"wide width counts units", kformat("%4ws", u"ab"), "  ab"},
  });
}

// The structs are built as Length, MaximumLength, Buffer: only Length, in bytes, bounds the text,
// and MaximumLength and the rest of the buffer are ignored.
TEST(KformatTest, CountedStrings) {
  char16_t wide_text[] = u"abcdef";
  char narrow_text[] = "hello";
  // Length 6 bytes is 3 units, so "%wZ" prints "abc" even though the buffer holds "abcdef".
  UNICODE_STRING three{6, 12, wide_text};  // "abc", the rest of the buffer is not part of it
  UNICODE_STRING odd{5, 12, wide_text};    // an odd byte count ends at the last whole unit
  UNICODE_STRING empty{0, 0, wide_text};
  UNICODE_STRING no_buffer{0, 0, nullptr};
  // Length 3 bytes out of "hello" gives "hel".
  ANSI_STRING hel{3, 6, narrow_text};
  ANSI_STRING ansi_no_buffer{0, 0, nullptr};
  expect_rows({
      {"wZ stops at Length", kformat("%wZ!", &three), "abc!"},
      {"wZ odd length", kformat("%wZ", &odd), "ab"},
      {"wZ empty", kformat("[%wZ]", &empty), "[]"},
      {"wZ null pointer", kformat("%wZ", static_cast<UNICODE_STRING*>(nullptr)), "(null)"},
      {"wZ null buffer", kformat("%wZ", &no_buffer), "(null)"},
      {"wZ precision", kformat("%.2wZ", &three), "ab"},
      {"wZ width", kformat("%6wZ", &three), "   abc"},
      {"wZ left", kformat("%-6wZ|", &three), "abc   |"},
      {"Z stops at Length", kformat("%Z!", &hel), "hel!"},
      {"Z null pointer", kformat("%Z", static_cast<ANSI_STRING*>(nullptr)), "(null)"},
      {"Z null buffer", kformat("%Z", &ansi_no_buffer), "(null)"},
  });
}

// A negative '*' width such as -4 means left-aligned in 4 columns; a negative '*' precision means
// no precision.
TEST(KformatTest, StarTakesWidthAndPrecisionFromArguments) {
  expect_rows({
      {"width", kformat("%*d", 5, 42), "   42"},
      {"left width", kformat("%-*d|", 4, 7), "7   |"},
      {"negative width means left", kformat("%*d|", -4, 7), "7   |"},
      {"precision on a string", kformat("%.*s", 2, "abcdef"), "ab"},
      {"negative precision is none", kformat("%.*d", -1, 5), "5"},
      {"both", kformat("%*.*s", 6, 2, "abc"), "    ab"},
      {"precision bounds a counted string", kformat("%.*wZ", 1, nullptr), "("},
  });
}

// "%5k!" comes out unchanged because the unknown conversion is copied from its '%'; "%f" counts as
// unknown too.
TEST(KformatTest, PercentUnknownAndIgnored) {
  // The %n row passes &untouched, and the check after the rows shows nothing was written through
  // it.
  int untouched = 17;
  expect_rows({
      {"double percent", kformat("100%%"), "100%"},
      {"unknown conversion as written", kformat("%y"), "%y"},
      {"unknown with a width as written", kformat("%5k!"), "%5k!"},
      {"floating point is not supported", kformat("%f"), "%f"},
      {"trailing percent", kformat("abc%"), "abc%"},
      {"n writes nothing and keeps arguments in place", kformat("a%nb%d", &untouched, 5), "ab5"},
  });
  // Still 17, so %n consumed the pointer without storing a count.
  EXPECT_EQ(untouched, 17);
}

// Padding mixes in one line: "%04X" of 0xAB gives "00AB", "%-4u" of 12 gives "12  ", and "%-4s" of
// "err" gives "err ".
TEST(KformatTest, ALogLineHeader) {
  EXPECT_EQ(kformat("[%s] | %04X.%04X%c| %s:%-4u| %-4s | ", "Driver", 0x1234u, 0xABu, ' ', "src/file.cpp", 12u, "err"),
            "[Driver] | 1234.00AB | src/file.cpp:12  | err  | ");
}

// In a UTF-16 format %s and %c are wide while %S, %C and %hs are narrow; %Z stays ANSI unless w is
// given.
TEST(KformatTest, WideFormatsSwapTheNaturalTextWidth) {
  char16_t wide_text[] = u"abc";
  char narrow_text[] = "xyz";
  // Length 4 bytes is 2 units, so "%wZ" prints "ab"; the ANSI string's Length 2 gives "xy".
  UNICODE_STRING unicode{4, 8, wide_text};
  ANSI_STRING ansi{2, 4, narrow_text};
  EXPECT_EQ(wide(u"%s", u"wide"), u"wide");
  EXPECT_EQ(wide(u"%ws", u"wide"), u"wide");
  EXPECT_EQ(wide(u"%S", "narrow"), u"narrow");
  EXPECT_EQ(wide(u"%hs", "narrow"), u"narrow");
  EXPECT_EQ(wide(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(wide(u"%c%C", u'\u0436', 'a'), u"\u0436a");
  EXPECT_EQ(wide(u"%wZ/%Z", &unicode, &ansi), u"ab/xy");
  EXPECT_EQ(wide(u"%hs", "\xe9"), u"\u00e9");  // narrow text widens byte by byte
  // Integer conversions and length modifiers behave the same with a UTF-16 format string.
  EXPECT_EQ(wide(u"%04d|%I64u|%lx", 5, 1ULL << 40, ULONG(0xFFFFFFFF)), u"0005|1099511627776|ffffffff");
  EXPECT_EQ(wide(u"%y"), u"%y");
}

// small holds 5 chars: 4 of text plus the terminator.
TEST(KformatTest, BoundedOutputTruncatesAndTerminates) {
  char small[5];
  // A variadic lambda, because kformat_to takes a va_list and the test has to build one.
  auto format_into = [](std::span<char> dest, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatResult result = kformat_to(dest, format, args);
    va_end(args);
    return result;
  };

  FormatResult fits = format_into(small, "%s", "abcd");
  EXPECT_EQ(fits.length, 4u);
  EXPECT_FALSE(fits.truncated);
  EXPECT_STREQ(small, "abcd");

  // "abc" then "12345" leaves room for only "1" before the terminator; length counts only the 4
  // stored chars.
  FormatResult cut = format_into(small, "%s%d", "abc", 12345);
  EXPECT_EQ(cut.length, 4u);
  EXPECT_TRUE(cut.truncated);
  EXPECT_STREQ(small, "abc1");

  // The marker shows that a zero-length span is never written, not even with a terminator.
  small[0] = 'q';
  FormatResult nothing = format_into(std::span<char>(small, 0), "%s", "a");
  EXPECT_EQ(nothing.length, 0u);
  EXPECT_TRUE(nothing.truncated);
  EXPECT_EQ(small[0], 'q');  // an empty destination is not written
}

}  // namespace
