// Calendar conversions of system time (100 ns units since 1601-01-01 UTC, the Gregorian calendar
// extended backwards). Any IRQL; no state.
#pragma once

#include "km/types.h"

struct TIME_FIELDS {
  CSHORT Year;          // 1601 on
  CSHORT Month;         // 1-12
  CSHORT Day;           // 1-31
  CSHORT Hour;          // 0-23
  CSHORT Minute;        // 0-59
  CSHORT Second;        // 0-59
  CSHORT Milliseconds;  // 0-999
  CSHORT Weekday;       // 0 = Sunday
};
using PTIME_FIELDS = TIME_FIELDS*;

extern "C" {
// Sub-millisecond units are dropped.
VOID RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS time_fields);
// FALSE, leaving time untouched, when a field is out of range: year before 1601 or after 30827
// (the last whole year system time can hold), month, day of that month (leap years counted), hour,
// minute, second or millisecond. Weekday is not read.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS time_fields, PLARGE_INTEGER time);

// Whole seconds since 1970-01-01 (or 1980-01-01); FALSE when the time lies before that date or
// the count does not fit in 32 bits (after 2106-02-07 06:28:15, or 2116-02-07 for 1980).
BOOLEAN RtlTimeToSecondsSince1970(PLARGE_INTEGER time, PULONG elapsed_seconds);
VOID RtlSecondsSince1970ToTime(ULONG elapsed_seconds, PLARGE_INTEGER time);
BOOLEAN RtlTimeToSecondsSince1980(PLARGE_INTEGER time, PULONG elapsed_seconds);
VOID RtlSecondsSince1980ToTime(ULONG elapsed_seconds, PLARGE_INTEGER time);
}
