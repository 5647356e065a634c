// Strings and buffers of this library that cannot grow fail as the template library's strings do:
// E_OUTOFMEMORY through AtlThrow, which the boundaries catch.
#pragma once

#include <new>

#include "um_common/hrxex.h"

namespace um_common {

template <class Action>
void OrOutOfMemory(Action action) {
  try {
    action();
  } catch (const std::bad_alloc&) {
    AtlThrow(E_OUTOFMEMORY);
  }
}

}  // namespace um_common
