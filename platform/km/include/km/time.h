// The clock: system time, interrupt time, tick count, performance counter.
#pragma once

#include "km/types.h"

// One tick is 15.625 ms, as on a default Windows system, unless the kernel was started with
// another increment (km::control::KernelConfig::time_increment).
#define KM_TIME_INCREMENT 156250

extern "C" {
VOID KeQuerySystemTime(PLARGE_INTEGER current_time);
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER current_time);
ULONGLONG KeQueryInterruptTime();
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 qpc_time_stamp);
ULONGLONG KeQueryUnbiasedInterruptTime();
VOID KeQueryTickCount(PLARGE_INTEGER tick_count);
ULONG KeQueryTimeIncrement();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performance_frequency);
VOID ExSystemTimeToLocalTime(PLARGE_INTEGER system_time, PLARGE_INTEGER local_time);
VOID ExLocalTimeToSystemTime(PLARGE_INTEGER local_time, PLARGE_INTEGER system_time);
}
