// For tests and programs: what of the user-mode stand-in a program still holds.
#pragma once

#include <string>
#include <vector>

namespace um::control {

// One line per registry key, file handle and module loaded as data still open, naming its path, and
// per FormatMessageW buffer not given back to LocalFree; the fixture fails a test that leaves any.
// Empty when nothing is open.
std::vector<std::string> describe_open_handles();

// Closes (and frees) everything describe_open_handles() lists, so the next test starts without it.
void close_all_handles();

}  // namespace um::control
