// What the kernel's files share of the loaded-module list (modules.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "km/types.h"

namespace km {

#pragma GCC visibility push(hidden)

// Builds the default module list afresh, unmapping every image of the kernel run before.
void start_modules();

// SystemModuleInformation, with the size protocol of ZwQuerySystemInformation.
NTSTATUS module_information(PVOID buffer, ULONG length, PULONG return_length);

// Where the kernel image exports `routine`: the address of its stub there, so that a routine
// found by name lies inside the kernel module, as on Windows; `routine` itself when the image
// does not export it.
void* kernel_image_address(void* routine);

// The routines the kernel's files registered for MmGetSystemRoutineAddress (system_info.cpp), by
// name: what the kernel image exports.
std::vector<std::pair<std::string, void*>> registered_system_routines();

#pragma GCC visibility pop

}  // namespace km
