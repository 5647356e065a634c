// Where the user-mode routines' Windows names land (files.cpp).
#pragma once

#include <filesystem>
#include <optional>

#include "um/types.h"

namespace um {

// The host path of a Windows name through the process's sandbox, with its drive's directory made
// on first use (a drive's root always exists); nullopt with the Win32 error otherwise:
// ERROR_INVALID_PARAMETER for null, ERROR_PATH_NOT_FOUND without a sandbox, ERROR_INVALID_NAME for
// a name it refuses.
std::optional<std::filesystem::path> host_path(LPCWSTR name, DWORD& error);

}  // namespace um
