// The rings of time buckets that the counting detectors keep in their per-host states: new data
// goes into the current bucket, and the buckets together cover one window (eight steps).
//
// Kernel mode, up to DISPATCH_LEVEL, under the lock of the state that holds the ring.

#include <cstring>

#include "ids_internal.h"

PUCHAR IDSTimeRingCurrentAt(PUCHAR state, const IDSTimeRing* ring, PVOID context, LONG64 now) {
  LONG64 mark;
  std::memcpy(&mark, state + ring->mark_offset, sizeof mark);
  PUCHAR current;
  std::memcpy(&current, state + ring->current_offset, sizeof current);
  PUCHAR const first = state + ring->buckets_offset;
  if (current == nullptr) current = first;
  if (now - mark < ring->window) {
    std::memcpy(state + ring->current_offset, &current, sizeof current);
    return current;
  }
  if (now - mark >= 2 * ring->window) {
    ring->clear(first, ring->bucket_count, context);
    mark = now;
  } else {
    PUCHAR const end = first + static_cast<ULONG64>(ring->bucket_size) * ring->bucket_count;
    PUCHAR const start = current + ring->bucket_size == end ? first : current + ring->bucket_size;
    ULONG steps = 0;
    do {
      current = current + ring->bucket_size == end ? first : current + ring->bucket_size;
      mark += ring->step;
      ++steps;
    } while (now - mark >= ring->window);
    // The buckets entered, from the one after the old current, wrapping at the end.
    const ULONG before_end = static_cast<ULONG>((end - start) / ring->bucket_size);
    if (steps <= before_end) {
      ring->clear(start, steps, context);
    } else {
      ring->clear(start, before_end, context);
      ring->clear(first, steps - before_end, context);
    }
  }
  std::memcpy(state + ring->mark_offset, &mark, sizeof mark);
  std::memcpy(state + ring->current_offset, &current, sizeof current);
  return current;
}

PUCHAR IDSTimeRingCurrent(PUCHAR state, const IDSTimeRing* ring, PVOID context) {
  return IDSTimeRingCurrentAt(state, ring, context, IDSNow());
}
