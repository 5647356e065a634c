// What tests and host programs may learn about the kernel's file routines (km/file.h). Every
// kernel start resets it. Any thread; not for driver code.
#pragma once

#include <cstdint>

namespace km::control {

// How many times ZwCreateFile or ZwOpenFile was called for a file or directory name (not a
// device) since the kernel started, whether the open succeeded or not.
uint64_t file_open_count();

}  // namespace km::control
