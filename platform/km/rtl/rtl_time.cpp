// Calendar conversions of system time, over the C++ civil calendar. Any IRQL; no state.
#include <chrono>

#include "km/time_fields.h"

using namespace std::chrono;

namespace {

// System time counts 100 ns units.
using Ticks = duration<int64_t, std::ratio<1, 10'000'000>>;

// Every tick count is measured from this date, so the later epochs become fixed offsets from it.
constexpr sys_days kSystemTimeEpoch{year{1601} / January / 1};
constexpr sys_days kUnixEpoch{year{1970} / January / 1};
constexpr sys_days k1980Epoch{year{1980} / January / 1};
// The highest Year that RtlTimeFieldsToTime accepts.
constexpr int kLastYear = 30827;

BOOLEAN to_seconds_since(sys_days epoch, const LARGE_INTEGER& time, ULONG& elapsed) {
  // The time is truncated to whole seconds before the exact epoch offset is subtracted, so a time
  // 1.9999999 s after the Unix epoch gives 1.
  int64_t seconds = duration_cast<std::chrono::seconds>(Ticks{time.QuadPart}).count() -
                    duration_cast<std::chrono::seconds>(epoch - kSystemTimeEpoch).count();
  // Out-of-range times are refused before elapsed is written, so the caller's value stays as it
  // was.
  if (time.QuadPart < 0 || seconds < 0 || seconds > 0xFFFFFFFFLL) return FALSE;
  elapsed = static_cast<ULONG>(seconds);
  return TRUE;
}

void from_seconds_since(sys_days epoch, ULONG elapsed, LARGE_INTEGER& time) {
  // The epoch offset plus at most 0xFFFFFFFF seconds stays well inside int64_t ticks, so no range
  // check is needed.
  time.QuadPart = (Ticks{epoch - kSystemTimeEpoch} + std::chrono::seconds{elapsed}).count();
}

bool in_range(CSHORT value, int low, int high) { return value >= low && value <= high; }

}  // namespace

extern "C" {

VOID RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS time_fields) {
  Ticks since_epoch{time->QuadPart};
  // floor splits the ticks into whole days and a remainder within one day, which year_month_day
  // and hh_mm_ss then take separately.
  sys_days day = kSystemTimeEpoch + floor<days>(since_epoch);
  Ticks in_day = since_epoch - floor<days>(since_epoch);
  year_month_day date{day};
  hh_mm_ss clock{in_day};
  time_fields->Year = static_cast<CSHORT>(static_cast<int>(date.year()));
  time_fields->Month = static_cast<CSHORT>(static_cast<unsigned>(date.month()));
  time_fields->Day = static_cast<CSHORT>(static_cast<unsigned>(date.day()));
  time_fields->Hour = static_cast<CSHORT>(clock.hours().count());
  time_fields->Minute = static_cast<CSHORT>(clock.minutes().count());
  time_fields->Second = static_cast<CSHORT>(clock.seconds().count());
  // Sub-millisecond ticks are dropped, so 12345 ticks give 1 ms.
  time_fields->Milliseconds = static_cast<CSHORT>(floor<milliseconds>(clock.subseconds()).count());
  // c_encoding numbers Sunday 0 through Saturday 6, so the epoch, a Monday, gives 1.
  time_fields->Weekday = static_cast<CSHORT>(weekday{day}.c_encoding());
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS time_fields, PLARGE_INTEGER time) {
  const TIME_FIELDS& f = *time_fields;
  // Ranges are checked before any chrono type is built. Day has only a lower bound here, because
  // date.ok() below rejects any day past its month's end, 32 included. Weekday is never read.
  if (!in_range(f.Year, 1601, kLastYear) || !in_range(f.Month, 1, 12) || f.Day < 1 || !in_range(f.Hour, 0, 23) ||
      !in_range(f.Minute, 0, 59) || !in_range(f.Second, 0, 59) || !in_range(f.Milliseconds, 0, 999)) {
    return FALSE;
  }
  year_month_day date{year{f.Year}, month{static_cast<unsigned>(f.Month)}, day{static_cast<unsigned>(f.Day)}};
  if (!date.ok()) return FALSE;  // a day past the end of its month
  // Whole days since 1601 come from the date and the time of day is added after. time is written
  // only once every check has passed.
  Ticks since_epoch = sys_days{date} - kSystemTimeEpoch;
  since_epoch += hours{f.Hour} + minutes{f.Minute} + seconds{f.Second} + milliseconds{f.Milliseconds};
  time->QuadPart = since_epoch.count();
  return TRUE;
}

BOOLEAN RtlTimeToSecondsSince1970(PLARGE_INTEGER time, PULONG elapsed_seconds) {
  return to_seconds_since(kUnixEpoch, *time, *elapsed_seconds);
}

VOID RtlSecondsSince1970ToTime(ULONG elapsed_seconds, PLARGE_INTEGER time) {
  from_seconds_since(kUnixEpoch, elapsed_seconds, *time);
}

BOOLEAN RtlTimeToSecondsSince1980(PLARGE_INTEGER time, PULONG elapsed_seconds) {
  return to_seconds_since(k1980Epoch, *time, *elapsed_seconds);
}

VOID RtlSecondsSince1980ToTime(ULONG elapsed_seconds, PLARGE_INTEGER time) {
  from_seconds_since(k1980Epoch, elapsed_seconds, *time);
}

}  // extern "C"
