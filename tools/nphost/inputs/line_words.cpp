/*
 * Splits nphost's lines into blank-separated words and reads the virtual times they name, bounded
 * by kLongestLineTimeMs.
 */
#include "inputs/line_words.h"

#include <algorithm>
#include <charconv>

namespace nphost {

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    // A "#" ends the line only where a word would start; "a#b" stays one word.
    if (at == std::string_view::npos || line[at] == '#') return words;
    const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
}

std::optional<ULONG> time_ms(std::string_view text) {
  ULONG unit = 1;
  // "ms" is tested before "s" because "250ms" also ends in "s".
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    unit = 1000;
  } else {
    return std::nullopt;
  }
  ULONG count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The bound is checked on the count before scaling, so the product cannot overflow: "3600s"
  // gives 3600000, while "3601s" and a bare "s" give nothing.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count > kLongestLineTimeMs / unit) {
    return std::nullopt;
  }
  return count * unit;
}

}  // namespace nphost
