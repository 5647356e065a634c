/*
 * Splits the "|"-separated list files into trimmed fields and converts their text: numbers up to a
 * limit, and ASCII to UTF-16 and back. read_list_file calls a caller's entry callback for each
 * entry line and rethrows what it throws as an error naming the file and the line.
 */
#include "inputs/list_lines.h"

#include <charconv>
#include <fstream>
#include <stdexcept>

namespace nphost {

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    // A line always yields at least one field, and empty fields are kept: "a||b" gives "a", "",
    // "b".
    fields.push_back(trimmed(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

uint64_t number_of(const std::string& text, uint64_t limit) {
  // Only a lower-case "0x" selects hex, so "0X1f" fails when decimal parsing stops at the X; a
  // bare "0x" leaves nothing to parse and is refused.
  const bool hex = text.starts_with("0x");
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  if (first == last || end != last || error != std::errc() || value > limit)
    throw std::runtime_error("not a number up to " + std::to_string(limit) + ": " + text);
  return value;
}

std::u16string wide(const std::string& text) {
  std::u16string result;
  for (unsigned char c : text) {
    if (c >= 0x80) throw std::runtime_error("not ASCII: " + text);
    result.push_back(c);
  }
  return result;
}

std::string narrow(const std::u16string& text) {
  std::string result;
  // Lossy: narrow(wide(s)) gives s back for ASCII text, but any unit from 0x80 up prints as "?".
  for (char16_t c : text) result.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return result;
}

void read_list_file(const std::filesystem::path& file,
                    const std::function<void(const std::vector<std::string>& fields)>& entry) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string line;
  // The number counts every line of the file, skipped ones too, so reported numbers match the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    // Trimmed before the "#" test, so an indented comment line is skipped too.
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    try {
      entry(fields_of(line));
    } catch (const std::exception& error) {
      // A fault from entry comes back prefixed, for example "list.txt:7: not a number up to 255:
      // 0x1ff"; a file that cannot be opened is reported above without a line.
      throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " + error.what());
    }
  }
}

}  // namespace nphost
