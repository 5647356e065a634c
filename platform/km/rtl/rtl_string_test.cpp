// Counted-string routines: initialisation, copy and append limits, comparison and case, ANSI
// conversion with and without allocation (the buffers are pool blocks, freed and accounted for),
// and integer conversion both ways.
#include <gtest/gtest.h>

#include <string>

#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// The pool tag under which the tests count and fail the string routines' allocations.
constexpr ULONG kRtlStringTag = km::pool_tag("RtlS");

// Length is in bytes, so it is halved to get the unit count.
std::u16string string_text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

// An ANSI Length counts characters, so it is used as the count directly.
std::string string_text(const ANSI_STRING& s) { return std::string(s.Buffer, s.Length); }

// Wraps RtlInitUnicodeString, so the returned string points at text itself.
UNICODE_STRING counted(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

// A counted string over a caller's buffer, filled with a marker so writes past the text show.
template <size_t N>
struct Buffer {
  // Every unit is preset to '#', so a terminator or a stray write past the text shows up as a
  // changed unit.
  WCHAR units[N];
  UNICODE_STRING string;
  // The string starts empty, with MaximumLength covering all N units.
  Buffer() : string{0, static_cast<USHORT>(N * sizeof(WCHAR)), units} {
    std::fill(std::begin(units), std::end(units), u'#');
  }
};

uint64_t live_string_blocks() { return km::control::pool_stats(kRtlStringTag).live_blocks; }

// "abc" counts 6 bytes, and MaximumLength adds the terminator's 2 to give 8. The ANSI version
// counts 5 plus 1.
TEST(RtlStringTest, InitPointsAtTheText) {
  const char16_t* text = u"abc";
  UNICODE_STRING s = counted(text);
  EXPECT_EQ(s.Buffer, text);
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(s.MaximumLength, 8);

  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Buffer, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);

  ANSI_STRING a;
  RtlInitAnsiString(&a, "hello");
  EXPECT_EQ(string_text(a), "hello");
  EXPECT_EQ(a.MaximumLength, 6);
  RtlInitString(&a, nullptr);
  EXPECT_EQ(a.Buffer, nullptr);
  EXPECT_EQ(a.Length, 0);
  EXPECT_EQ(a.MaximumLength, 0);
}

// 40000 units (80000 bytes) are cut to 0xFFFC bytes, and 70000 bytes to 0xFFFE, each leaving room
// for a terminator in a USHORT maximum.
TEST(RtlStringTest, InitCutsTextsTooLongForACountedString) {
  std::u16string long_text(40000, u'x');
  UNICODE_STRING s = counted(long_text.c_str());
  EXPECT_EQ(s.Length, 0xFFFC);
  EXPECT_EQ(s.MaximumLength, 0xFFFE);

  std::string long_narrow(70000, 'y');
  ANSI_STRING a;
  RtlInitAnsiString(&a, long_narrow.c_str());
  EXPECT_EQ(a.Length, 0xFFFE);
  EXPECT_EQ(a.MaximumLength, 0xFFFF);
}

// The source is six units, 12 bytes. Each case shrinks the destination's MaximumLength to check
// how much of the text is kept and whether a terminator follows it.
TEST(RtlStringTest, CopyTruncatesToTheDestination) {
  UNICODE_STRING source = counted(u"abcdef");
  struct Case {
    const char* why;
    USHORT maximum_bytes;
    std::u16string expected_text;
    bool terminated;
  };
  // At 16 bytes, 12 + 2 ≤ 16, so a terminator fits. At 12 it does not. 6 bytes keep 3 units. 7
  // bytes also keep 3 units, and since 6 + 2 > 7 there is no terminator.
  const Case cases[] = {
      {"room for the text and terminator", 16, u"abcdef", true},
      {"room for the text only", 12, u"abcdef", false},
      {"room for part of the text", 6, u"abc", false},
      {"an odd room keeps whole units", 7, u"abc", false},
      {"no room", 0, u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Buffer<8> dest;
    // A nonzero starting Length shows that the copy replaces the old contents rather than
    // appending.
    dest.string.Length = 4;
    dest.string.MaximumLength = c.maximum_bytes;
    RtlCopyUnicodeString(&dest.string, &source);
    EXPECT_EQ(string_text(dest.string), c.expected_text);
    // The unit just past the text is either the terminator or the untouched '#' marker.
    EXPECT_EQ(dest.units[c.expected_text.size()], c.terminated ? u'\0' : u'#');
  }

  Buffer<8> dest;
  dest.string.Length = 4;
  RtlCopyUnicodeString(&dest.string, nullptr);
  EXPECT_EQ(dest.string.Length, 0) << "a NULL source empties the destination";
}

// The buffer is 6 units (12 bytes) and starts as "ab".
TEST(RtlStringTest, AppendsAddAllOrNothing) {
  Buffer<6> dest;
  UNICODE_STRING start = counted(u"ab");
  RtlCopyUnicodeString(&dest.string, &start);
  // 8 bytes of text leave room, since 8 + 2 ≤ 12, so a terminator follows at unit 4.
  EXPECT_EQ(RtlAppendUnicodeToString(&dest.string, u"cd"), STATUS_SUCCESS);
  EXPECT_EQ(string_text(dest.string), u"abcd");
  EXPECT_EQ(dest.units[4], u'\0');

  UNICODE_STRING too_long = counted(u"xyz");
  // "xyz" would need 8 + 6 = 14 bytes, which is more than 12, so both append forms refuse it
  // without writing.
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dest.string, &too_long), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(RtlAppendUnicodeToString(&dest.string, u"xyz"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(string_text(dest.string), u"abcd") << "nothing of a text that does not fit";

  UNICODE_STRING fits_exactly = counted(u"ef");
  // "ef" fills the buffer to exactly 12 bytes.
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dest.string, &fits_exactly), STATUS_SUCCESS);
  EXPECT_EQ(string_text(dest.string), u"abcdef");
  EXPECT_EQ(dest.string.Length, dest.string.MaximumLength) << "full, so no terminator";

  // A null text and an empty counted string both succeed and add nothing.
  EXPECT_EQ(RtlAppendUnicodeToString(&dest.string, nullptr), STATUS_SUCCESS);
  UNICODE_STRING empty = counted(u"");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dest.string, &empty), STATUS_SUCCESS);
  EXPECT_EQ(string_text(dest.string), u"abcdef");
}

// Length 4 covers only "pq". The third unit, and the fact that there is no terminator, are
// ignored.
TEST(RtlStringTest, AppendingACountedStringUsesOnlyItsLength) {
  Buffer<8> dest;
  WCHAR unterminated[] = {u'p', u'q', u'r'};
  UNICODE_STRING source{4, 6, unterminated};
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dest.string, &source), STATUS_SUCCESS);
  EXPECT_EQ(string_text(dest.string), u"pq");
}

// Only the sign of a comparison is part of the contract, not its size.
int sign(LONG value) { return (value > 0) - (value < 0); }

TEST(RtlStringTest, CompareAndEqual) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool case_insensitive;
    int order;  // sign of the comparison
  };
  // Case-insensitive comparison upper-cases both sides, so "a" becomes 'A', which orders before
  // '_'. For "straße" against "STRASSE", ß stays 0xDF, which is above 'S' (0x53), so the result is
  // positive.
  const Case cases[] = {
      {u"abc", u"abc", false, 0},
      {u"abc", u"abd", false, -1},
      {u"abd", u"abc", false, 1},
      {u"ab", u"abc", false, -1},  // a prefix orders first
      {u"abc", u"ab", false, 1},
      {u"ABC", u"abc", false, -1},  // 'A' < 'a'
      {u"ABC", u"abc", true, 0},
      {u"a", u"_", true, -1},                         // compared upper-cased: 'A' < '_'
      {u"a", u"_", false, 1},                         // 'a' > '_'
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},  // Latin-1 letters
      {u"\u0436\u0451", u"\u0416\u0401", true, 0},    // Cyrillic letters
      {u"stra\u00dfe", u"STRASSE", true, 1},          // sharp s has no one-unit upper case
      {u"", u"", true, 0},
  };
  for (const Case& c : cases) {
    UNICODE_STRING a = counted(c.a);
    UNICODE_STRING b = counted(c.b);
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(sign(RtlCompareUnicodeString(&a, &b, c.case_insensitive)), c.order);
    // Equality must agree with the comparison in every case.
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.case_insensitive), c.order == 0 ? TRUE : FALSE);
  }
}

// string1 is the candidate prefix. "\DEVICE\" matches "\Device\Tcp" only when case is ignored.
TEST(RtlStringTest, Prefix) {
  UNICODE_STRING path = counted(u"\\Device\\Tcp");
  UNICODE_STRING device = counted(u"\\DEVICE\\");
  EXPECT_TRUE(RtlPrefixUnicodeString(&device, &path, TRUE));
  EXPECT_FALSE(RtlPrefixUnicodeString(&device, &path, FALSE));
  EXPECT_FALSE(RtlPrefixUnicodeString(&path, &device, TRUE)) << "longer than the text";
  UNICODE_STRING empty = counted(u"");
  EXPECT_TRUE(RtlPrefixUnicodeString(&empty, &path, FALSE));
}

// Each pair must map both ways. Mapping a letter that is already in the target case must leave it
// unchanged.
TEST(RtlStringTest, CaseOfOneUnit) {
  struct Case {
    WCHAR lower;
    WCHAR upper;
  };
  const Case pairs[] = {
      {u'a', u'A'},           {u'z', u'Z'},           {u'\u00e0', u'\u00c0'}, {u'\u00fe', u'\u00de'},
      {u'\u00ff', u'\u0178'}, {u'\u0101', u'\u0100'}, {u'\u03b1', u'\u0391'}, {u'\u0430', u'\u0410'},
      {u'\u044f', u'\u042f'}, {u'\u0451', u'\u0401'}, {u'\u045f', u'\u040f'},
  };
  for (const Case& c : pairs) {
    EXPECT_EQ(RtlUpcaseUnicodeChar(c.lower), c.upper) << int(c.lower);
    EXPECT_EQ(RtlUpcaseUnicodeChar(c.upper), c.upper) << int(c.upper);
    EXPECT_EQ(RtlDowncaseUnicodeChar(c.upper), c.lower) << int(c.upper);
    EXPECT_EQ(RtlDowncaseUnicodeChar(c.lower), c.lower) << int(c.lower);
  }
  // Symbols, ß, and a CJK character have no one-unit case partner, so both mappings leave them
  // unchanged.
  const WCHAR unchanged[] = {u'0', u'_', u'@', u'\u00d7', u'\u00f7', u'\u00df', u'\u4e2d'};
  for (WCHAR c : unchanged) {
    EXPECT_EQ(RtlUpcaseUnicodeChar(c), c) << int(c);
    EXPECT_EQ(RtlDowncaseUnicodeChar(c), c) << int(c);
  }
}

TEST(RtlStringTest, UpcaseStringInPlaceAndIntoABuffer) {
  WCHAR text[] = u"MiXeD \u0436";
  UNICODE_STRING s = counted(text);
  // The same string as source and destination is converted in place.
  EXPECT_EQ(RtlUpcaseUnicodeString(&s, &s, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(string_text(s), u"MIXED \u0416");

  Buffer<4> small;
  // 7 units (14 bytes) do not fit 8 bytes. The result is an overflow and Length stays 0.
  EXPECT_EQ(RtlDowncaseUnicodeString(&small.string, &s, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(small.string.Length, 0) << "unchanged";
  // 14 bytes hold the 7 units exactly, since the case routines write no terminator.
  Buffer<7> fits;
  EXPECT_EQ(RtlDowncaseUnicodeString(&fits.string, &s, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(string_text(fits.string), u"mixed \u0436");
}

TEST(RtlStringTest, UpcaseStringAllocatesExactlyTheSourceLength) {
  UNICODE_STRING source = counted(u"\\??\\c:\\windows");
  uint64_t live_before = live_string_blocks();
  UNICODE_STRING upper{};
  ASSERT_EQ(RtlUpcaseUnicodeString(&upper, &source, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(string_text(upper), u"\\??\\C:\\WINDOWS");
  // The new buffer is exactly the source's length, with no room for a terminator.
  EXPECT_EQ(upper.MaximumLength, source.Length);
  EXPECT_EQ(live_string_blocks(), live_before + 1);
  RtlFreeUnicodeString(&upper);
  // Freeing clears all three fields as well as releasing the block.
  EXPECT_EQ(upper.Buffer, nullptr);
  EXPECT_EQ(upper.Length, 0);
  EXPECT_EQ(upper.MaximumLength, 0);
  EXPECT_EQ(live_string_blocks(), live_before);
}

// Every routine that allocates under the tag returns STATUS_NO_MEMORY and leaves its output Buffer
// null.
TEST(RtlStringTest, AllocationFailureIsNoMemory) {
  UNICODE_STRING source = counted(u"abc");
  UNICODE_STRING unicode_out{};
  ANSI_STRING ansi_in;
  RtlInitAnsiString(&ansi_in, "abc");
  ANSI_STRING ansi_out{};

  km::control::fail_allocations(kRtlStringTag, true);
  EXPECT_EQ(RtlUpcaseUnicodeString(&unicode_out, &source, TRUE), STATUS_NO_MEMORY);
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&ansi_out, &source, TRUE), STATUS_NO_MEMORY);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&unicode_out, &ansi_in, TRUE), STATUS_NO_MEMORY);
  km::control::fail_allocations(kRtlStringTag, false);

  EXPECT_EQ(unicode_out.Buffer, nullptr);
  EXPECT_EQ(ansi_out.Buffer, nullptr);
}

// "café €" is 6 units. The ANSI copy is 6 bytes with MaximumLength 7, and the copy back is 12
// bytes with MaximumLength 14. Each copy is a new tagged block.
TEST(RtlStringTest, AnsiConversionsAllocateWithRoomForTheTerminator) {
  uint64_t live_before = live_string_blocks();
  UNICODE_STRING wide = counted(u"caf\u00e9 \u20ac");
  ANSI_STRING narrow{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(string_text(narrow), "caf\xe9 \x80");  // Windows-1252
  EXPECT_EQ(narrow.MaximumLength, narrow.Length + 1);
  EXPECT_EQ(narrow.Buffer[narrow.Length], '\0');
  // The size routine predicts exactly the MaximumLength the allocating conversion chooses.
  EXPECT_EQ(RtlUnicodeStringToAnsiSize(&wide), ULONG{narrow.MaximumLength});

  UNICODE_STRING back{};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &narrow, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(string_text(back), u"caf\u00e9 \u20ac");
  EXPECT_EQ(back.MaximumLength, back.Length + 2);
  EXPECT_EQ(back.Buffer[back.Length / 2], u'\0');
  EXPECT_EQ(RtlAnsiStringToUnicodeSize(&narrow), ULONG{back.MaximumLength});

  EXPECT_EQ(live_string_blocks(), live_before + 2);
  RtlFreeAnsiString(&narrow);
  RtlFreeUnicodeString(&back);
  EXPECT_EQ(narrow.Buffer, nullptr);
  EXPECT_EQ(live_string_blocks(), live_before);
  // After the first free, Buffer is null, so this call frees nothing.
  RtlFreeUnicodeString(&back);  // already empty: nothing to free
}

// "ab中" needs 3 bytes plus a terminator, exactly the 4 bytes of room.
TEST(RtlStringTest, AnsiConversionIntoTheCallersBuffer) {
  UNICODE_STRING wide = counted(u"ab\u4e2d");
  char room[4];
  ANSI_STRING narrow{0, sizeof room, room};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(string_text(narrow), "ab?") << "a unit the code page lacks becomes '?'";
  EXPECT_EQ(room[3], '\0');

  UNICODE_STRING longer = counted(u"abcd");
  narrow.Length = 1;
  // "abcd" needs 5 bytes and only 4 are available, so the caller's string, including its Length,
  // is left as it was.
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &longer, FALSE), STATUS_BUFFER_OVERFLOW)
      << "no room for the terminator";
  EXPECT_EQ(narrow.Length, 1) << "unchanged";

  WCHAR units[3];
  UNICODE_STRING unicode{0, sizeof units, units};
  ANSI_STRING two;
  RtlInitAnsiString(&two, "xy");
  // A 3-unit buffer is 6 bytes. "xy" needs (2 + 1) × 2 = 6 and fits. "xyz" needs 8 and overflows,
  // leaving "xy" in place.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&unicode, &two, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(string_text(unicode), u"xy");
  ANSI_STRING three;
  RtlInitAnsiString(&three, "xyz");
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&unicode, &three, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(string_text(unicode), u"xy") << "unchanged";
}

TEST(RtlStringTest, AnsiConversionFollowsTheCodePage) {
  // Under page 1251, the two Cyrillic letters get that page's bytes, and é, which the page lacks,
  // becomes '?'.
  ASSERT_TRUE(km::control::set_ansi_code_page(1251));
  UNICODE_STRING wide = counted(u"\u0416\u0451\u00e9");
  char room[8];
  ANSI_STRING narrow{0, sizeof room, room};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, FALSE), STATUS_SUCCESS);
  // Page 1252, which the other ANSI tests' expected bytes use, is restored before the check.
  km::control::set_ansi_code_page(1252);
  EXPECT_EQ(string_text(narrow), "\xc6\xb8?");
}

TEST(RtlStringTest, ResultsTooLongForACountedStringAreRefused) {
  std::string text(0x8000, 'y');
  // 0x8000 characters need (0x8000 + 1) × 2 = 65538 bytes, more than a USHORT holds.
  ANSI_STRING too_long{0x8000, 0x8000, text.data()};
  UNICODE_STRING out{};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&out, &too_long, TRUE), STATUS_INVALID_PARAMETER_2)
      << "32768 characters and a terminator need 65538 bytes";
  EXPECT_EQ(out.Buffer, nullptr);

  // 0x7FFE characters need exactly 0xFFFE bytes, the largest size accepted.
  ANSI_STRING longest{0x7FFE, 0x8000, text.data()};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&out, &longest, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(out.Length, 0xFFFC);
  EXPECT_EQ(out.MaximumLength, 0xFFFE);
  RtlFreeUnicodeString(&out);
}

TEST(RtlStringTest, TextToInteger) {
  struct Case {
    const char16_t* text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
  };
  // Each text is run through both the wide and the narrow routine. Base 0 detects 0x, 0o and 0b
  // prefixes only. A leading 0 alone means decimal.
  const Case cases[] = {
      {u"123", 10, STATUS_SUCCESS, 123},
      {u"  \t42", 0, STATUS_SUCCESS, 42},  // leading blanks
      {u"+7", 10, STATUS_SUCCESS, 7},
      {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF},  // negated in 32 bits
      {u"0x1F", 0, STATUS_SUCCESS, 31},
      {u"0o17", 0, STATUS_SUCCESS, 15},
      {u"0b101", 0, STATUS_SUCCESS, 5},
      {u"017", 0, STATUS_SUCCESS, 17},  // no C-style octal
      {u"ff", 16, STATUS_SUCCESS, 255},
      {u"FF", 16, STATUS_SUCCESS, 255},
      {u"12ab", 10, STATUS_SUCCESS, 12},  // stops at the first non-digit
      {u"129", 8, STATUS_SUCCESS, 10},    // 9 is not an octal digit
      {u"abc", 10, STATUS_SUCCESS, 0},    // no digit
      {u"", 10, STATUS_SUCCESS, 0},
      {u"4294967296", 10, STATUS_SUCCESS, 0},  // wraps at 32 bits
      {u"10", 3, STATUS_INVALID_PARAMETER, 0xAAAA},
      {u"10", 36, STATUS_INVALID_PARAMETER, 0xAAAA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    UNICODE_STRING text = counted(c.text);
    // 0xAAAA is preset so that a refused base shows *value was not written.
    ULONG value = 0xAAAA;
    EXPECT_EQ(RtlUnicodeStringToInteger(&text, c.base, &value), c.status);
    EXPECT_EQ(value, c.value);

    std::string narrow;
    // Every test text is ASCII, so each unit is narrowed by a plain cast.
    for (const char16_t* p = c.text; *p != 0; ++p) narrow.push_back(static_cast<char>(*p));
    value = 0xAAAA;
    EXPECT_EQ(RtlCharToInteger(narrow.c_str(), c.base, &value), c.status);
    EXPECT_EQ(value, c.value);
  }
}

TEST(RtlStringTest, CountedTextToIntegerStopsAtItsLength) {
  UNICODE_STRING text = counted(u"12345");
  // Length 4 bytes covers only "12". The remaining digits are ignored even though the buffer is
  // terminated later.
  text.Length = 4;
  ULONG value = 0;
  EXPECT_EQ(RtlUnicodeStringToInteger(&text, 10, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 12u);
}

TEST(RtlStringTest, IntegerToText) {
  struct Case {
    ULONGLONG value;
    ULONG base;
    USHORT maximum_bytes;
    NTSTATUS status;
    std::u16string text;
  };
  // "1234" needs 8 bytes, so a maximum of 8 holds it without a terminator, while 6 overflows. Base
  // 7 is refused.
  const Case cases[] = {
      {0, 10, 20, STATUS_SUCCESS, u"0"},          {1234, 0, 20, STATUS_SUCCESS, u"1234"},
      {255, 16, 20, STATUS_SUCCESS, u"FF"},       {5, 2, 20, STATUS_SUCCESS, u"101"},
      {8, 8, 20, STATUS_SUCCESS, u"10"},          {4294967295, 10, 20, STATUS_SUCCESS, u"4294967295"},
      {1234, 10, 8, STATUS_SUCCESS, u"1234"},  // fits without its terminator
      {1234, 10, 6, STATUS_BUFFER_OVERFLOW, u""}, {1234, 7, 20, STATUS_INVALID_PARAMETER, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    Buffer<12> out;
    out.string.MaximumLength = c.maximum_bytes;
    // Every case value fits in a ULONG, so the cast loses nothing.
    EXPECT_EQ(RtlIntegerToUnicodeString(static_cast<ULONG>(c.value), c.base, &out.string), c.status);
    EXPECT_EQ(string_text(out.string), c.text);
    // A terminator is expected only when the text plus one unit fits: for "1234" at 8 bytes, (4 +
    // 1) × 2 = 10 > 8.
    bool room_for_terminator = (c.text.size() + 1) * 2 <= c.maximum_bytes;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(out.units[c.text.size()], room_for_terminator ? u'\0' : u'#');
    }
  }

  // The largest ULONGLONG has 20 decimal digits, which fit the 24 units here.
  Buffer<24> wide;
  EXPECT_EQ(RtlInt64ToUnicodeString(18446744073709551615ULL, 10, &wide.string), STATUS_SUCCESS);
  EXPECT_EQ(string_text(wide.string), u"18446744073709551615");
}

}  // namespace
