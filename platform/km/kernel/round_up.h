// What the kernel's files share to lay out blocks they build in memory (module images, process
// environment blocks).
#pragma once

#include <cstddef>

namespace km {

// `value` rounded up to a multiple of `multiple`.
constexpr size_t round_up(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace km
