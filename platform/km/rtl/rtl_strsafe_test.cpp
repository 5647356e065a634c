// The safe zero-terminated string routines: terminated results, STATUS_BUFFER_OVERFLOW on a cut,
// refusal of bad sizes, and the character versus byte counts of the Cch and Cb forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "km/rtl.h"
#include "km/status.h"

namespace {

// Starts a va_list so the test can call the Cb VPrintf form, which only accepts one already
// started.
NTSTATUS vprintf_narrow(PSTR dest, size_t cb_dest, PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = RtlStringCbVPrintfA(dest, cb_dest, format, arguments);
  va_end(arguments);
  return status;
}

NTSTATUS vprintf_wide(PWSTR dest, size_t cch_dest, PCWSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = RtlStringCchVPrintfW(dest, cch_dest, format, arguments);
  va_end(arguments);
  return status;
}

TEST(RtlStrsafeTest, PrintfTerminatesAndReportsCuts) {
  struct Case {
    const char* why;
    size_t cch;
    NTSTATUS status;
    std::string text;
  };
  // "id 7: seven" has 11 characters, so a count of 12 fits it exactly with its terminator and 11
  // cuts the last letter. A count of 1 leaves room for the terminator alone.
  const Case cases[] = {
      {"fits with room to spare", 32, STATUS_SUCCESS, "id 7: seven"},
      {"fits exactly with its terminator", 12, STATUS_SUCCESS, "id 7: seven"},
      {"one short: cut and terminated", 11, STATUS_BUFFER_OVERFLOW, "id 7: seve"},
      {"room for the terminator only", 1, STATUS_BUFFER_OVERFLOW, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    char buffer[32];
    // Filling with '#' first means a missing terminator would show up as extra characters in the
    // std::string built from the buffer.
    std::memset(buffer, '#', sizeof buffer);
    // The count never exceeds the 32-character buffer, so the routine is only told about memory it
    // may write.
    EXPECT_EQ(RtlStringCchPrintfA(buffer, c.cch, "id %lu: %s", ULONG(7), "seven"), c.status);
    EXPECT_EQ(std::string(buffer), c.text);
  }
}

TEST(RtlStrsafeTest, PrintfRefusesBadDestinations) {
  char buffer[4] = {'#', '#', '#', '#'};
  // These three calls are refused by valid_size before anything is written, which the '#' check
  // below confirms.
  EXPECT_EQ(RtlStringCchPrintfA(buffer, 0, "x"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchPrintfA(buffer, size_t{NTSTRSAFE_MAX_CCH} + 1, "x"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchPrintfA(nullptr, 4, "x"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], '#') << "nothing written through a refused size";
  // A missing format, unlike a refused size, still empties the buffer, because the destination has
  // already passed its checks.
  EXPECT_EQ(RtlStringCchPrintfA(buffer, 4, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], '\0') << "a missing format leaves an empty text";
}

TEST(RtlStrsafeTest, WidePrintfCountsCharactersOrBytes) {
  WCHAR buffer[16];
  // The test expects %s in a wide format to take a wide string and %S a narrow one. The narrow
  // call below uses %ws for a wide argument.
  EXPECT_EQ(RtlStringCchPrintfW(buffer, 16, u"%s=%S", u"name", "value"), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"name=value");

  // 8 bytes are 4 characters: 3 and the terminator.
  EXPECT_EQ(RtlStringCbPrintfW(buffer, 8, u"%d", 123456), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(buffer), u"123");
  // One byte converts to zero characters, which valid_size refuses.
  EXPECT_EQ(RtlStringCbPrintfW(buffer, 1, u"%d", 1), STATUS_INVALID_PARAMETER) << "less than one character";

  char narrow[8];
  // sizeof narrow is 8 bytes and so 8 characters, enough for "wide" and its terminator.
  EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof narrow, "%ws", u"wide"), STATUS_SUCCESS);
  EXPECT_STREQ(narrow, "wide");
}

TEST(RtlStrsafeTest, VPrintfForms) {
  char narrow[6];
  // Six characters hold the four hex digits and the terminator.
  EXPECT_EQ(vprintf_narrow(narrow, sizeof narrow, "%04X", 0xBEEFu), STATUS_SUCCESS);
  EXPECT_STREQ(narrow, "BEEF");
  // %08X gives "0000BEEF", which is eight characters. Only five fit before the terminator, leaving
  // "0000B".
  EXPECT_EQ(vprintf_narrow(narrow, sizeof narrow, "%08X", 0xBEEFu), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(narrow, "0000B");

  WCHAR wide[4];
  // "ok" needs 3 of the 4 characters.
  EXPECT_EQ(vprintf_wide(wide, 4, u"%c%c", u'o', u'k'), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"ok");
}

TEST(RtlStrsafeTest, CopyAndCat) {
  char buffer[8];
  // For char buffers, sizeof is both the byte count and the character count, so the Cch and Cb
  // calls below take the same number.
  EXPECT_EQ(RtlStringCchCopyA(buffer, sizeof buffer, "abc"), STATUS_SUCCESS);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(RtlStringCchCatA(buffer, sizeof buffer, "def"), STATUS_SUCCESS);
  EXPECT_STREQ(buffer, "abcdef");
  // "abcdef" uses 6 of the 8 characters, so only one more letter fits before the terminator and
  // "ghi" is cut after g.
  EXPECT_EQ(RtlStringCbCatA(buffer, sizeof buffer, "ghi"), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(buffer, "abcdefg");
  // A copy starts again at the front: 7 digits and the terminator fill the 8 characters.
  EXPECT_EQ(RtlStringCbCopyA(buffer, sizeof buffer, "0123456789"), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(buffer, "0123456");
  // A null source is refused but still empties the buffer.
  EXPECT_EQ(RtlStringCchCopyA(buffer, sizeof buffer, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_STREQ(buffer, "");

  WCHAR wide[6];
  // sizeof wide is 12 bytes, which cch_of turns into 6 characters.
  EXPECT_EQ(RtlStringCbCopyW(wide, sizeof wide, u"ab"), STATUS_SUCCESS);
  EXPECT_EQ(RtlStringCchCatW(wide, 6, u"cd"), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"abcd");
  // After "abcd" only one letter fits before the terminator.
  EXPECT_EQ(RtlStringCbCatW(wide, sizeof wide, u"ef"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(wide), u"abcde");
  // An empty source copies nothing and does not count as a cut.
  EXPECT_EQ(RtlStringCchCopyW(wide, 6, u""), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"");
}

TEST(RtlStrsafeTest, CatRefusesAnUnterminatedDestination) {
  char full[4] = {'a', 'b', 'c', 'd'};
  // None of the four characters is a terminator, so string_cat finds no end to append after and
  // writes nothing.
  EXPECT_EQ(RtlStringCchCatA(full, sizeof full, "e"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(std::string(full, sizeof full), "abcd") << "unchanged";
}

TEST(RtlStrsafeTest, Length) {
  const char unterminated[3] = {'x', 'y', 'z'};
  const WCHAR wide_unterminated[2] = {u'p', u'q'};
  // Starting at 99 shows that a failed call writes 0 rather than leaving the old value.
  size_t length = 99;
  EXPECT_EQ(RtlStringCchLengthA("abc", 4, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 3u);
  // Three characters with a limit of 3 leave no place for the terminator inside the limit.
  EXPECT_EQ(RtlStringCchLengthA("abc", 3, &length), STATUS_INVALID_PARAMETER) << "no terminator within the limit";
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(RtlStringCchLengthA(unterminated, sizeof unterminated, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchLengthA(nullptr, 4, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchLengthA("abc", size_t{NTSTRSAFE_MAX_CCH} + 1, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchLengthA("abc", 4, nullptr), STATUS_SUCCESS);

  // Narrow Cb counts equal character counts, so 10 bytes allow up to 9 characters before the
  // terminator.
  EXPECT_EQ(RtlStringCbLengthA("abc", 10, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 3u);
  // 8 bytes are 4 characters, room for "abc" and its terminator. The length comes back doubled as
  // 6 bytes.
  EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 6u) << "bytes";
  // sizeof gives 4 bytes, which is 2 characters, and neither of them is a terminator.
  EXPECT_EQ(RtlStringCbLengthW(wide_unterminated, sizeof wide_unterminated, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(length, 0u);
}

}  // namespace
