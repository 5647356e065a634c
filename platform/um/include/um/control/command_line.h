// For tests and programs: the command line the process block holds (um/winternl.h).
#pragma once

#include <optional>
#include <string>

namespace um::control {

// The line from the next NtQueryInformationProcess on; nullopt: the process's arguments joined by
// spaces again. A block handed out before keeps its line: every line stays valid for the process's
// life.
void set_command_line(std::optional<std::u16string> line);

}  // namespace um::control
