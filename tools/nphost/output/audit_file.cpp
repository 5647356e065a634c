/*
 * Reads a file path stored as a string value named "AuditFile" under the driver's parameters key,
 * maps it through the sandbox to a host path, and reads that file as UTF-16LE text split into
 * lines. read_audit_file gives the name, byte count and lines; missing_audit_folder gives the
 * name's folder part when its mapped parent directory does not exist. audit_line_count and
 * print_audit_lines each read the file anew, so a caller can take the count first and later print,
 * as events and prefixed output, only the lines from that index on.
 */
#include "output/audit_file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/registry.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "corbel/driver.h"
#include "output/run_events.h"
#include "output/run_output.h"

namespace nphost {

namespace {

// The file "AuditFile" names; none when it is not set as a string.
std::optional<std::u16string> audit_file_name() {
  const std::optional<platform::RegValue> value = platform::registry().get_value(kCorbelParametersKey, u"AuditFile");
  if (!value || (value->type != platform::RegType::Sz && value->type != platform::RegType::ExpandSz)) {
    return std::nullopt;
  }
  // The value's bytes are UTF-16 code units, so 10 bytes give 5 units; an odd trailing byte is
  // dropped.
  std::u16string name(value->data.size() / 2, u'\0');
  std::memcpy(name.data(), value->data.data(), name.size() * 2);
  // Drops one stored null terminator, so the name can be compared and mapped as plain text.
  if (!name.empty() && name.back() == u'\0') name.pop_back();
  return name;
}

}  // namespace

std::optional<AuditFile> read_audit_file() {
  const std::optional<std::u16string> name = audit_file_name();
  if (!name) return std::nullopt;
  AuditFile file{platform::to_utf8(*name), 0, {}};
  const std::optional<std::filesystem::path> path = platform::sandbox()->map(*name);
  // A name the sandbox cannot map still gives a file, with zero bytes and no lines.
  if (!path) return file;
  std::ifstream in(*path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  file.bytes = bytes.size();
  file.lines = platform::utf16le_lines(bytes);
  return file;
}

std::optional<std::string> missing_audit_folder() {
  const std::optional<std::u16string> name = audit_file_name();
  if (!name) return std::nullopt;
  const std::optional<std::filesystem::path> path = platform::sandbox()->map(*name);
  std::error_code error;
  // The error_code overload means a parent that cannot be checked counts as missing rather than
  // throwing.
  if (!path || std::filesystem::is_directory(path->parent_path(), error)) return std::nullopt;
  // With no backslash, find_last_of gives npos and the whole name is returned.
  return platform::to_utf8(name->substr(0, name->find_last_of(u'\\')));
}

size_t audit_line_count() {
  const std::optional<AuditFile> file = read_audit_file();
  return file ? file->lines.size() : 0;
}

// Returns the total line count, so the caller can pass it as the next `first`; a `first` past the
// end prints nothing.
size_t print_audit_lines(size_t first, const char* prefix) {
  const std::optional<AuditFile> file = read_audit_file();
  if (!file) return 0;
  for (size_t i = first; i < file->lines.size(); ++i) {
    std::string_view line = file->lines[i];
    // Strips a leading bracketed tag up to its first "] ", so "[x] Opened" becomes "Opened".
    if (line.starts_with('[') && line.find("] ") != std::string_view::npos) line.remove_prefix(line.find("] ") + 2);
    record_event(Event{{"event", "audit"}, {"name", audit_event_name(line)}, {"line", line}});
    say("%s%.*s\n", prefix, static_cast<int>(line.size()), line.data());
  }
  return file->lines.size();
}

}  // namespace nphost
