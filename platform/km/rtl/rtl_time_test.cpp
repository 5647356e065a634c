// Calendar conversions: a table of instants with their fields (the expected tick counts were
// worked out independently of this code), the field checks, and the seconds-since conversions.
#include <gtest/gtest.h>

#include "km/time_fields.h"

namespace {

// One instant seen both ways: time is the tick count that fields must convert to and come from.
struct Instant {
  const char* why;
  LONGLONG time;
  TIME_FIELDS fields;
};

// {Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday}
const Instant kInstants[] = {
    {"the epoch, a Monday", 0, {1601, 1, 1, 0, 0, 0, 0, 1}},
    {"end of the first year", 315359999990000, {1601, 12, 31, 23, 59, 59, 999, 1}},
    {"1900 is not a leap year: February ends on the 28th", 94405823999990000, {1900, 2, 28, 23, 59, 59, 999, 3}},
    {"so March follows", 94405824000000000, {1900, 3, 1, 0, 0, 0, 0, 4}},
    {"the Unix epoch, a Thursday", 116444736000000000, {1970, 1, 1, 0, 0, 0, 0, 4}},
    {"1980", 119600064000000000, {1980, 1, 1, 0, 0, 0, 0, 2}},
    {"2000 is a leap year", 125963012967890000, {2000, 2, 29, 12, 34, 56, 789, 2}},
    {"last day of a leap year is day 366, a Sunday", 126226944000000000, {2000, 12, 31, 0, 0, 0, 0, 0}},
    {"2024 is a leap year", 133536384000000000, {2024, 2, 29, 0, 0, 0, 0, 4}},
    {"the last millisecond of 9999", 2650467743999990000, {9999, 12, 31, 23, 59, 59, 999, 5}},
};

// Comparing field by field makes a failure name the field that differs.
void expect_fields(const TIME_FIELDS& actual, const TIME_FIELDS& expected) {
  EXPECT_EQ(actual.Year, expected.Year);
  EXPECT_EQ(actual.Month, expected.Month);
  EXPECT_EQ(actual.Day, expected.Day);
  EXPECT_EQ(actual.Hour, expected.Hour);
  EXPECT_EQ(actual.Minute, expected.Minute);
  EXPECT_EQ(actual.Second, expected.Second);
  EXPECT_EQ(actual.Milliseconds, expected.Milliseconds);
  EXPECT_EQ(actual.Weekday, expected.Weekday);
}

TEST(RtlTimeTest, TimeToFields) {
  for (const Instant& instant : kInstants) {
    SCOPED_TRACE(instant.why);
    LARGE_INTEGER time;
    time.QuadPart = instant.time;
    TIME_FIELDS fields{};
    RtlTimeToTimeFields(&time, &fields);
    expect_fields(fields, instant.fields);
  }
}

TEST(RtlTimeTest, FieldsToTimeIgnoresTheWeekday) {
  for (const Instant& instant : kInstants) {
    SCOPED_TRACE(instant.why);
    TIME_FIELDS fields = instant.fields;
    // No row has weekday 6, so passing shows the weekday plays no part in the conversion.
    fields.Weekday = 6;
    LARGE_INTEGER time;
    // -1 matches no row's time, so a conversion that wrote nothing would fail the comparison.
    time.QuadPart = -1;
    EXPECT_TRUE(RtlTimeFieldsToTime(&fields, &time));
    EXPECT_EQ(time.QuadPart, instant.time);
  }
}

TEST(RtlTimeTest, SubMillisecondUnitsAreDropped) {
  LARGE_INTEGER time;
  time.QuadPart = 116444736000000000 + 12345;  // 1.2345 ms after the Unix epoch
  TIME_FIELDS fields{};
  RtlTimeToTimeFields(&time, &fields);
  // The 0.2345 ms left over is dropped, not rounded up.
  EXPECT_EQ(fields.Milliseconds, 1);
  EXPECT_EQ(fields.Second, 0);
}

TEST(RtlTimeTest, InvalidFieldsAreRefused) {
  struct Case {
    const char* why;
    TIME_FIELDS fields;
  };
  // Most rows fail the range checks. Day 32, April 31 and the three February rows pass them,
  // because Day has only a lower bound there, and are refused by date.ok() instead.
  const Case cases[] = {
      {"year before 1601", {1600, 12, 31, 23, 59, 59, 999, 0}},
      {"year past what system time holds", {30828, 1, 1, 0, 0, 0, 0, 0}},
      {"month 0", {2000, 0, 1, 0, 0, 0, 0, 0}},
      {"month 13", {2000, 13, 1, 0, 0, 0, 0, 0}},
      {"day 0", {2000, 1, 0, 0, 0, 0, 0, 0}},
      {"day 32", {2000, 1, 32, 0, 0, 0, 0, 0}},
      {"April 31", {2000, 4, 31, 0, 0, 0, 0, 0}},
      {"February 29 of 1900", {1900, 2, 29, 0, 0, 0, 0, 0}},
      {"February 29 of 2023", {2023, 2, 29, 0, 0, 0, 0, 0}},
      {"February 30 of a leap year", {2000, 2, 30, 0, 0, 0, 0, 0}},
      {"hour 24", {2000, 1, 1, 24, 0, 0, 0, 0}},
      {"minute 60", {2000, 1, 1, 0, 60, 0, 0, 0}},
      {"second 60", {2000, 1, 1, 0, 0, 60, 0, 0}},
      {"millisecond 1000", {2000, 1, 1, 0, 0, 0, 1000, 0}},
      {"negative hour", {2000, 1, 1, -1, 0, 0, 0, 0}},
      {"negative millisecond", {2000, 1, 1, 0, 0, 0, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TIME_FIELDS fields = c.fields;
    LARGE_INTEGER time;
    // 77 is a sentinel: a refused conversion must not write time.
    time.QuadPart = 77;
    EXPECT_FALSE(RtlTimeFieldsToTime(&fields, &time));
    EXPECT_EQ(time.QuadPart, 77) << "left untouched";
  }
}

TEST(RtlTimeTest, TheLastYearIsAccepted) {
  // The last millisecond of the highest accepted year. The weekday is a placeholder.
  TIME_FIELDS fields{30827, 12, 31, 23, 59, 59, 999, 0};
  LARGE_INTEGER time;
  ASSERT_TRUE(RtlTimeFieldsToTime(&fields, &time));
  TIME_FIELDS back{};
  RtlTimeToTimeFields(&time, &back);
  // The weekday is copied from the result because the input held only a placeholder. The check
  // then covers the other fields.
  fields.Weekday = back.Weekday;
  expect_fields(back, fields);
}

TEST(RtlTimeTest, SecondsSince1970And1980) {
  struct Case {
    const char* why;
    LONGLONG time;
    BOOLEAN (*convert)(PLARGE_INTEGER, PULONG);
    BOOLEAN fits;
    ULONG seconds;
  };
  // These are the same tick counts the instant table gives for 1970 and 1980.
  constexpr LONGLONG kUnix = 116444736000000000;
  constexpr LONGLONG k1980 = 119600064000000000;
  constexpr LONGLONG kSecond = 10000000;
  // The last-second row is the Unix epoch plus 0xFFFFFFFF seconds, and one more second passes the
  // ULONG limit. 315532800 is 3652 days: ten years from 1970, with 1972 and 1976 as leap years.
  const Case cases[] = {
      {"the Unix epoch", kUnix, RtlTimeToSecondsSince1970, TRUE, 0},
      {"fractions are dropped", kUnix + kSecond + 9999999, RtlTimeToSecondsSince1970, TRUE, 1},
      {"before 1970", kUnix - 1, RtlTimeToSecondsSince1970, FALSE, 0},
      {"the last second that fits", 159394408950000000, RtlTimeToSecondsSince1970, TRUE, 0xFFFFFFFF},
      {"one second too late", 159394408950000000 + kSecond, RtlTimeToSecondsSince1970, FALSE, 0},
      {"the 1980 epoch", k1980, RtlTimeToSecondsSince1980, TRUE, 0},
      {"1980 counted from 1970", k1980, RtlTimeToSecondsSince1970, TRUE, 315532800},
      {"before 1980", k1980 - kSecond, RtlTimeToSecondsSince1980, FALSE, 0},
      {"a negative time", -kSecond, RtlTimeToSecondsSince1970, FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LARGE_INTEGER time;
    time.QuadPart = c.time;
    // 12345 shows whether a failed call wrote anything; seconds must keep this value when the time
    // does not fit.
    ULONG seconds = 12345;
    EXPECT_EQ(c.convert(&time, &seconds), c.fits);
    EXPECT_EQ(seconds, c.fits ? c.seconds : 12345u);
  }
}

TEST(RtlTimeTest, SecondsToTime) {
  LARGE_INTEGER time;
  // This is the reverse of the seconds-since checks: 0 gives the epoch's own tick count and
  // 0xFFFFFFFF gives the last-second value.
  RtlSecondsSince1970ToTime(0, &time);
  EXPECT_EQ(time.QuadPart, 116444736000000000);
  RtlSecondsSince1970ToTime(0xFFFFFFFF, &time);
  EXPECT_EQ(time.QuadPart, 159394408950000000);
  // One second is 10000000 ticks of 100 ns.
  RtlSecondsSince1980ToTime(1, &time);
  EXPECT_EQ(time.QuadPart, 119600064000000000 + 10000000);
}

}  // namespace
