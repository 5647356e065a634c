// The current object of a module that replaces it from time to time (a content base that a reload
// rebuilds): one referenced pointer under a spin lock, so a reader takes its own reference to
// whichever object is current while a reload swaps in the next one.
//
// Kernel mode, up to DISPATCH_LEVEL. The replaced object is released by the caller, outside the
// lock, so its destructor runs at the caller's IRQL.
#pragma once

#include "common/recursive_locks.h"
#include "km/types.h"

// Initialised by zeroing all of it.
struct CurrentObj {
  RecursiveSpinLock lock;
  PVOID object;  // the holder's reference; null when there is none
};

// Puts `replacement` in place (its reference passes to the holder; null empties the holder) and
// returns the object it replaces, whose reference passes to the caller, or null.
PVOID current_obj_exchange(CurrentObj* current, PVOID replacement);

// The current object with a new reference for the caller (obj_release it), or null when there is
// none.
PVOID current_obj_get_referenced(CurrentObj* current);
