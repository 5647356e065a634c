// For tests and programs: what of the user-mode stand-in a program still holds.
#pragma once

#include <string>
#include <vector>

namespace um::control {

// One line per registry key and file handle still open, naming its path; the fixture fails a test
// that leaves any. Empty when nothing is open.
std::vector<std::string> describe_open_handles();

// Closes everything describe_open_handles() lists, so the next test starts without it.
void close_all_handles();

}  // namespace um::control
