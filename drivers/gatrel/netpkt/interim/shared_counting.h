// Plain or interlocked: how the packets and records of one frame count while they stay on the
// classifying thread, and once EnableSharedReferences handed them to code on other threads.
#pragma once

#include <atomic>

#include "common/objects.h"
#include "km/types.h"

// Whether the object still counts plainly (single-threaded).
inline bool counts_plainly(PVOID body) { return (obj_header(body)->class_word & kObjPlainCounting) != 0; }

// One more or one less, interlocked unless `plain`: the new value.
template <typename T>
T count_up(T* counter, bool plain) {
  return plain ? ++*counter : std::atomic_ref<T>(*counter).fetch_add(1) + 1;
}
template <typename T>
T count_down(T* counter, bool plain) {
  return plain ? --*counter : std::atomic_ref<T>(*counter).fetch_sub(1) - 1;
}
