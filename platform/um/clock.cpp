/*
 * Supplies the Win32 tick-count and time queries from the platform scheduler. Tick counts come
 * from the scheduler's interrupt time divided into milliseconds. System time is a count in the 100
 * ns units shown below since 1601, which fields_of turns into calendar fields through std::chrono
 * after shifting it to the Unix epoch.
 */
#include "base/clock.h"

#include <chrono>

#include "base/scheduler.h"
#include "um/time.h"

namespace {

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr platform::Time kUnixEpoch = 116'444'736'000'000'000;

SYSTEMTIME fields_of(platform::Time time) {
  using namespace std::chrono;
  using Units = duration<platform::Time, std::ratio<1, platform::kTimeUnitsPerSecond>>;
  // floor, rather than a cast, keeps times before 1970 rounding down to the earlier millisecond.
  const sys_time<milliseconds> stamp = floor<milliseconds>(sys_time<Units>(Units(time - kUnixEpoch)));
  const sys_days day = floor<days>(stamp);
  const year_month_day date(day);
  const hh_mm_ss clock(stamp - day);
  // The fields follow SYSTEMTIME order: year, month, day of week (Sunday is 0), day, hour, minute,
  // second, millisecond.
  return SYSTEMTIME{
      static_cast<WORD>(static_cast<int>(date.year())), static_cast<WORD>(static_cast<unsigned>(date.month())),
      static_cast<WORD>(weekday(day).c_encoding()),     static_cast<WORD>(static_cast<unsigned>(date.day())),
      static_cast<WORD>(clock.hours().count()),         static_cast<WORD>(clock.minutes().count()),
      static_cast<WORD>(clock.seconds().count()),       static_cast<WORD>(clock.subseconds().count())};
}

}  // namespace

extern "C" {

// The truncation to 32 bits wraps the count back to zero after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
  return static_cast<ULONGLONG>(platform::scheduler().interrupt_time() / platform::kTimeUnitsPerMillisecond);
}

VOID GetSystemTimeAsFileTime(LPFILETIME time) {
  const auto now = static_cast<uint64_t>(platform::scheduler().system_time());
  time->dwLowDateTime = static_cast<DWORD>(now);
  // The 64-bit count is split into its low and high 32 bits.
  time->dwHighDateTime = static_cast<DWORD>(now >> 32);
}

VOID GetSystemTime(LPSYSTEMTIME time) { *time = fields_of(platform::scheduler().system_time()); }

VOID GetLocalTime(LPSYSTEMTIME time) {
  // The bias is in minutes and is subtracted; for example, a bias of 60 gives a local time one
  // hour behind UTC, 60 * 60 seconds' worth of units.
  platform::Scheduler& clock = platform::scheduler();
  *time = fields_of(clock.system_time() -
                    platform::Time{clock.time_zone_bias_minutes()} * 60 * platform::kTimeUnitsPerSecond);
}

}  // extern "C"
