// Time of the stand-in: one discrete-event clock in 100-nanosecond units.
//
// Interrupt time is a monotonic count since boot; system time is a settable start date (in
// 100 ns units since 1601-01-01 UTC) plus the interrupt time that has passed since start.
#pragma once

#include <cstdint>

namespace platform {

using Time = int64_t;  // 100-nanosecond units

inline constexpr Time kTimeUnitsPerMillisecond = 10'000;
inline constexpr Time kTimeUnitsPerSecond = 10'000'000;

constexpr Time milliseconds(int64_t ms) { return ms * kTimeUnitsPerMillisecond; }
constexpr Time seconds(int64_t s) { return s * kTimeUnitsPerSecond; }

// 2024-01-01 00:00:00 UTC in 100 ns units since 1601-01-01: a fixed date, so that every run of a
// test sees the same calendar.
inline constexpr Time kDefaultSystemTimeAtStart = 133'485'408'000'000'000;
// The machine "booted" ten minutes before the stand-in starts, so that tick counts and interrupt
// times are never zero (zero often means "unset" to the code under test).
inline constexpr Time kDefaultInterruptTimeAtStart = seconds(600);

enum class ClockMode {
  // Time moves only when every known thread waits; it then jumps to the earliest deadline.
  Virtual,
  // A pump thread moves time with the host's monotonic clock.
  WallClock,
};

struct ClockConfig {
  ClockMode mode = ClockMode::Virtual;
  Time system_time_at_start = kDefaultSystemTimeAtStart;
  Time interrupt_time_at_start = kDefaultInterruptTimeAtStart;
  // Local time = system time - bias (as Windows defines the time-zone bias), in minutes.
  int32_t time_zone_bias_minutes = 0;
};

}  // namespace platform
