// The discovery's path allocations, which a test can make fail (kerberos/control.h).
#pragma once

#include <cstddef>
#include <string>

namespace kerberos {

// Throws std::bad_alloc when the calling thread was told to fail this allocation; otherwise
// makes room for `units` more units in `text`.
template <class Text>
void ReservePath(Text& text, size_t units);

// Throws std::bad_alloc when the calling thread was told to fail this allocation.
void CheckAllocation();

template <class Text>
void ReservePath(Text& text, size_t units) {
  CheckAllocation();
  text.reserve(text.size() + units);
}

}  // namespace kerberos
