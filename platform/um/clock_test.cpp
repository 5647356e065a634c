/*
 * Tests the user-mode clock functions against a clock that stays still between calls to advance,
 * as the exact expected values require. Tick counts are checked against the interrupt time in
 * milliseconds, the file time against the system time, and the calendar fields against the system
 * time shifted by a time-zone bias. Fixtures that need other starting values override
 * clock_config. CalendarTest reads its starting time and bias from the test parameter, so each
 * case starts from its own values.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include "testing/um/user_mode_fixture.h"
#include "um/time.h"

namespace {

using testing_support::UserModeTest;

// Uses the default clock configuration, whose interrupt time starts at 600,000 ms.
class ClockTest : public UserModeTest {};

TEST_F(ClockTest, TickCountsAreInterruptTimeInMilliseconds) {
  // GetTickCount64 reports the interrupt time whole, in milliseconds.
  EXPECT_EQ(GetTickCount64(), 600'000u) << "the machine booted ten minutes before the clock started";
  // Below 2^32 ms the 32-bit count equals the 64-bit one; ClockWrapTest covers the case above it.
  EXPECT_EQ(GetTickCount(), 600'000u);
  // An odd step of 20,001 ms shows that the count is not rounded to some coarser tick.
  advance(platform::milliseconds(20'001));
  EXPECT_EQ(GetTickCount64(), 620'001u);
}

// Starts the interrupt time just past what a 32-bit millisecond count can hold, about 49.7 days.
class ClockWrapTest : public UserModeTest {
 protected:
  platform::ClockConfig clock_config() const override {
    platform::ClockConfig config;
    // 2^32 + 5 ms, so the low 32 bits are exactly 5.
    config.interrupt_time_at_start = platform::milliseconds((int64_t{1} << 32) + 5);
    return config;
  }
};

TEST_F(ClockWrapTest, GetTickCountWrapsAfterFortyNineDays) {
  EXPECT_EQ(GetTickCount64(), (uint64_t{1} << 32) + 5);
  // GetTickCount keeps only the low 32 bits: (2^32 + 5) mod 2^32 = 5.
  EXPECT_EQ(GetTickCount(), 5u);
}

TEST_F(ClockTest, SystemTimeAsFileTimeIsTheClocksSystemTime) {
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  // FILETIME splits the 64-bit count into two 32-bit halves; joining them gives the raw
  // system-time value to compare with the clock's.
  const uint64_t value = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  EXPECT_EQ(value, static_cast<uint64_t>(platform::kDefaultSystemTimeAtStart));
  advance(platform::seconds(1));
  GetSystemTimeAsFileTime(&time);
  // One second on the clock moves the file time by exactly platform::seconds(1) in the same raw
  // units.
  EXPECT_EQ((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime,
            static_cast<uint64_t>(platform::kDefaultSystemTimeAtStart + platform::seconds(1)));
}

// One calendar case: the starting system time, the bias in minutes (UTC = local + bias), and the
// SYSTEMTIME fields expected from GetSystemTime and GetLocalTime.
struct CalendarCase {
  const char* name;
  platform::Time system_time;
  int32_t bias_minutes;
  SYSTEMTIME system;
  SYSTEMTIME local;
};

constexpr platform::Time kStart = platform::kDefaultSystemTimeAtStart;  // Monday 2024-01-01 00:00 UTC

// Builds its clock configuration from the current parameter, so every case starts at its own time
// and bias.
class CalendarTest : public UserModeTest, public ::testing::WithParamInterface<CalendarCase> {
 protected:
  platform::ClockConfig clock_config() const override {
    platform::ClockConfig config;
    config.system_time_at_start = GetParam().system_time;
    config.time_zone_bias_minutes = GetParam().bias_minutes;
    return config;
  }
};

// SYSTEMTIME has no equality operator, so all eight fields are compared one by one.
bool same_fields(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
         a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// Prints the fields as year-month-day (weekday) h:m:s.ms so a failed case shows what was read.
std::string fields_text(const SYSTEMTIME& t) {
  return std::to_string(t.wYear) + "-" + std::to_string(t.wMonth) + "-" + std::to_string(t.wDay) + " (" +
         std::to_string(t.wDayOfWeek) + ") " + std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" +
         std::to_string(t.wSecond) + "." + std::to_string(t.wMilliseconds);
}

// Brace lists in the cases follow SYSTEMTIME's field order: year, month, weekday (0 is Sunday),
// day, hour, minute, second, milliseconds.
TEST_P(CalendarTest, FieldsOfSystemAndLocalTime) {
  SYSTEMTIME system{};
  SYSTEMTIME local{};
  GetSystemTime(&system);
  GetLocalTime(&local);
  EXPECT_TRUE(same_fields(system, GetParam().system)) << fields_text(system);
  EXPECT_TRUE(same_fields(local, GetParam().local)) << fields_text(local);
}

// Milliseconds: 3723 s is 1:02:03, and the 9,999 raw units of 100 ns add under one millisecond, so
// wMilliseconds stays 45 by truncation. LeapDay: 59 days after Monday 1 January is Thursday 29
// February 2024. A bias of -120 puts 23:00 UTC at 01:00 Tuesday locally; a bias of 300 puts
// midnight UTC at 19:00 Sunday 31 December 2023.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalendarTest,
    ::testing::Values(
        CalendarCase{"Start", kStart, 0, {2024, 1, 1, 1, 0, 0, 0, 0}, {2024, 1, 1, 1, 0, 0, 0, 0}},
        CalendarCase{"Milliseconds",
                     kStart + platform::seconds(3723) + platform::milliseconds(45) + 9'999,
                     0,
                     {2024, 1, 1, 1, 1, 2, 3, 45},
                     {2024, 1, 1, 1, 1, 2, 3, 45}},
        CalendarCase{"LeapDay",
                     kStart + platform::seconds(59 * 86400 + 23 * 3600),
                     0,
                     {2024, 2, 4, 29, 23, 0, 0, 0},
                     {2024, 2, 4, 29, 23, 0, 0, 0}},
        CalendarCase{"EastOfUtcIsAheadLocally",
                     kStart + platform::seconds(23 * 3600),
                     -120,
                     {2024, 1, 1, 1, 23, 0, 0, 0},
                     {2024, 1, 2, 2, 1, 0, 0, 0}},
        CalendarCase{
            "WestOfUtcIsBehindLocally", kStart, 300, {2024, 1, 1, 1, 0, 0, 0, 0}, {2023, 12, 0, 31, 19, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<CalendarCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
