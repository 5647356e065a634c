// Initialization files, read whole on every call (they are small, and a program that edits one
// expects the next read to see it).
#include "um/profile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/sandbox.h"
#include "base/text.h"
#include "um/last_error.h"

namespace {

// Only spaces and tabs count as blanks; line breaks are handled by parse.
constexpr std::u16string_view kBlanks = u" \t";

// Trims both ends: "  a b \t" gives "a b", and an all-blank view gives an empty one.
std::u16string_view trim(std::u16string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::u16string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Trailing blanks only, so leading blanks of a default value survive.
std::u16string_view trim_end(std::u16string_view text) {
  const size_t last = text.find_last_not_of(kBlanks);
  return last == std::u16string_view::npos ? std::u16string_view{} : text.substr(0, last + 1);
}

// The file's text, decoded by its byte order mark; nullopt when it cannot be read.
std::optional<std::u16string> read_text(LPCWSTR file_name) {
  std::u16string name(file_name);
  // A bare name is looked up in C:\Windows\, so "app.ini" becomes "C:\Windows\app.ini"; a name
  // with any backslash is used as given.
  if (name.find(u'\\') == std::u16string::npos) name = u"C:\\Windows\\" + name;
  std::optional<std::filesystem::path> host;
  try {
    host = platform::sandbox()->map(name);
  } catch (const std::logic_error&) {
    return std::nullopt;  // no sandbox: no files
  }
  // A path the sandbox does not map reads as a missing file.
  if (!host) return std::nullopt;
  std::ifstream in(*host, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // FF FE marks little-endian UTF-16: each byte pair forms one unit, and an odd last byte is
  // dropped.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text +=
          static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return text;
  }
  // Anything else is taken as UTF-8, with its byte order mark removed if present.
  std::string_view utf8(bytes);
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  return platform::to_utf16(utf8);
}

// Views into the decoded text, which must outlive the parsed sections.
struct Entry {
  std::u16string_view key;
  std::u16string_view value;
};

struct Section {
  std::u16string_view name;
  std::vector<Entry> entries;
};

// Sections in file order; lines before the first section and lines without "=" belong to none.
std::vector<Section> parse(std::u16string_view text) {
  std::vector<Section> sections;
  while (!text.empty()) {
    const size_t end = text.find(u'\n');
    std::u16string_view line = text.substr(0, end);
    text = end == std::u16string_view::npos ? std::u16string_view{} : text.substr(end + 1);
    if (line.ends_with(u'\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with(u'[')) {
      const size_t close = line.find(u']');
      // The name runs to the first "]" or to the end of the line: "[ Main ]" has close 7 and gives
      // substr(1, 6) = " Main ", which is trimmed to "Main".
      sections.push_back({trim(line.substr(1, close == std::u16string_view::npos ? close : close - 1)), {}});
      continue;
    }
    const size_t equals = line.find(u'=');
    if (sections.empty() || equals == std::u16string_view::npos) continue;
    // Split at the first "=", so a value may hold more of them: "a = b=c" gives key "a" and value
    // "b=c".
    sections.back().entries.push_back({trim(line.substr(0, equals)), trim(line.substr(equals + 1))});
  }
  return sections;
}

std::u16string_view unquoted(std::u16string_view value) {
  // Only a matching pair is removed: "'x'" gives "x", while "'x"" and a lone quote stay as they
  // are.
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

DWORD copy_value(std::u16string_view value, LPWSTR returned, DWORD size) {
  // Needs a size of at least 1, which the caller ensures; "hello" into size 3 copies "he",
  // terminates it and returns 2.
  const size_t units = std::min<size_t>(value.size(), size - 1);
  std::copy_n(value.begin(), units, returned);
  returned[units] = u'\0';
  return static_cast<DWORD>(units);
}

// Names, each with its zero, and one more zero; cut to size - 2 units when they do not fit.
DWORD copy_list(const std::vector<std::u16string_view>& names, LPWSTR returned, DWORD size) {
  std::u16string list;
  for (std::u16string_view name : names) {
    list += name;
    list += u'\0';
  }
  // Names "a" and "bc" make "a\0bc\0", 5 units long; with size 6 it fits with the final zero and 5
  // is returned.
  if (list.size() + 1 <= size) {
    std::copy(list.begin(), list.end(), returned);
    returned[list.size()] = u'\0';
    return static_cast<DWORD>(list.size());
  }
  // Otherwise size - 2 units are kept and the rest zeroed: size 5 keeps "a\0b", zeroes units 3 and
  // 4 and returns 3.
  const DWORD kept = size >= 2 ? size - 2 : 0;
  std::copy_n(list.begin(), kept, returned);
  for (DWORD i = kept; i < size; ++i) returned[i] = u'\0';
  return kept;
}

// Section names compare without case, and the first match wins.
const Section* find_section(const std::vector<Section>& sections, std::u16string_view name) {
  auto found = std::find_if(sections.begin(), sections.end(),
                            [name](const Section& s) { return platform::equal_nocase(s.name, name); });
  return found == sections.end() ? nullptr : &*found;
}

}  // namespace

extern "C" {

DWORD GetPrivateProfileStringW(LPCWSTR app_name, LPCWSTR key_name, LPCWSTR default_value, LPWSTR returned, DWORD size,
                               LPCWSTR file_name) {
  if (returned == nullptr || size == 0) return 0;
  // A null or unreadable file behaves as an empty one: lists come back empty and the default is
  // returned.
  const std::optional<std::u16string> text = file_name != nullptr ? read_text(file_name) : std::nullopt;
  const std::vector<Section> sections = text ? parse(*text) : std::vector<Section>{};
  if (app_name == nullptr) {
    std::vector<std::u16string_view> names;
    for (const Section& section : sections) names.push_back(section.name);
    return copy_list(names, returned, size);
  }
  const Section* section = find_section(sections, app_name);
  // A missing section gives an empty list, a single zero with 0 returned.
  if (key_name == nullptr) {
    std::vector<std::u16string_view> names;
    if (section != nullptr) {
      for (const Entry& entry : section->entries) names.push_back(entry.key);
    }
    return copy_list(names, returned, size);
  }
  if (section != nullptr) {
    for (const Entry& entry : section->entries) {
      // Key names also compare without case; the first matching entry wins and its value is
      // unquoted.
      if (platform::equal_nocase(entry.key, key_name)) return copy_value(unquoted(entry.value), returned, size);
    }
  }
  // Set whenever the default is returned, even when the file itself was read.
  SetLastError(ERROR_FILE_NOT_FOUND);
  // The default loses its trailing blanks but is not unquoted.
  return copy_value(trim_end(default_value != nullptr ? default_value : u""), returned, size);
}

}  // extern "C"
