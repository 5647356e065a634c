// The list files nphost reads (processes, access checks): one entry a line, fields separated by
// "|", blank lines and lines starting with "#" skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nphost {

// Without leading and trailing blanks.
std::string trimmed(const std::string& text);

// The "|"-separated fields of a line, each trimmed.
std::vector<std::string> fields_of(const std::string& line);

// Decimal, or "0x" and hex digits, at most `limit`; std::runtime_error "not a number up to <limit>:
// <text>" otherwise.
uint64_t number_of(const std::string& text, uint64_t limit);

// The examples are ASCII; anything else is refused (std::runtime_error) rather than guessed.
std::u16string wide(const std::string& text);
// Back to 8 bits for printing: ASCII as it is, any other unit as "?".
std::string narrow(const std::u16string& text);

// Calls `entry` with the fields of each entry line in order. What it throws, and a file that cannot
// be read, come back as a std::runtime_error naming the file (and the line).
void read_list_file(const std::filesystem::path& file,
                    const std::function<void(const std::vector<std::string>& fields)>& entry);

}  // namespace nphost
