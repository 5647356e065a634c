// Where nphost's lines go. By default every line goes to standard output as it is printed. A run
// that keeps a log diverts standard output to its log file: the drivers' lines and the host run's
// step lines land there, and the lines said to the terminal (say) reach the terminal as well as
// the log.
#pragma once

#include <filesystem>

namespace nphost {

// From now on standard output writes to `log` (made, or emptied when it exists); what say() prints
// still reaches the terminal. std::runtime_error when the file cannot be made.
void divert_to_log(const std::filesystem::path& log);

// A line for the terminal: printed on standard output, and when that is diverted on the terminal
// too. `format` as printf's, the line end included.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nphost
