// The kernel's clock queries, read off the scheduler's clock.

#include "km/time.h"

#include <atomic>

#include "base/scheduler.h"

using platform::scheduler;

namespace km {
namespace {
std::atomic<ULONG> time_increment{KM_TIME_INCREMENT};
}  // namespace

void set_time_increment(ULONG increment) { time_increment.store(increment == 0 ? KM_TIME_INCREMENT : increment); }
}  // namespace km

extern "C" {

VOID KeQuerySystemTime(PLARGE_INTEGER current_time) { current_time->QuadPart = scheduler().system_time(); }

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER current_time) { KeQuerySystemTime(current_time); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(scheduler().interrupt_time()); }

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 qpc_time_stamp) {
  ULONGLONG now = KeQueryInterruptTime();
  if (qpc_time_stamp != nullptr) *qpc_time_stamp = now;
  return now;
}

ULONGLONG KeQueryUnbiasedInterruptTime() { return KeQueryInterruptTime(); }

VOID KeQueryTickCount(PLARGE_INTEGER tick_count) {
  tick_count->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / km::time_increment.load());
}

ULONG KeQueryTimeIncrement() { return km::time_increment.load(); }

// The performance counter runs at 10 MHz, in step with interrupt time.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performance_frequency) {
  if (performance_frequency != nullptr) performance_frequency->QuadPart = platform::kTimeUnitsPerSecond;
  LARGE_INTEGER counter;
  counter.QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime());
  return counter;
}

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER system_time, PLARGE_INTEGER local_time) {
  local_time->QuadPart = system_time->QuadPart - static_cast<LONGLONG>(scheduler().time_zone_bias_minutes()) * 60 *
                                                     platform::kTimeUnitsPerSecond;
}

VOID ExLocalTimeToSystemTime(PLARGE_INTEGER local_time, PLARGE_INTEGER system_time) {
  system_time->QuadPart = local_time->QuadPart + static_cast<LONGLONG>(scheduler().time_zone_bias_minutes()) * 60 *
                                                     platform::kTimeUnitsPerSecond;
}

}  // extern "C"
