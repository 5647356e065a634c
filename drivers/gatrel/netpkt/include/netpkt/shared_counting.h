// Plain or interlocked: how the packets and records of one frame count while they stay on the
// classifying thread, and once EnableSharedReferences handed them to code on other threads. A plain
// count is still a relaxed atomic load and store, so a count that another thread reads after the
// hand-off is never a data race; an interlocked one is a sequentially consistent read-modify-write.
#pragma once

#include <atomic>

#include "common/objects.h"
#include "km/types.h"

// Whether the object still counts plainly (single-threaded).
inline bool counts_plainly(PVOID body) { return (obj_header(body)->class_word & kObjPlainCounting) != 0; }

// One more or one less, interlocked unless `plain`: the new value.
template <typename T>
T count_up(T* counter, bool plain) {
  std::atomic_ref<T> count(*counter);
  if (!plain) return count.fetch_add(1) + 1;
  const T value = count.load(std::memory_order_relaxed) + 1;
  count.store(value, std::memory_order_relaxed);
  return value;
}
template <typename T>
T count_down(T* counter, bool plain) {
  std::atomic_ref<T> count(*counter);
  if (!plain) return count.fetch_sub(1) - 1;
  const T value = count.load(std::memory_order_relaxed) - 1;
  count.store(value, std::memory_order_relaxed);
  return value;
}
