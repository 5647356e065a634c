// Windows paths to sandbox paths: a pure lexical mapping, plus the process-wide sandbox.
#include "base/sandbox.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"

namespace platform {
namespace {

// Prefixes that name the DOS device namespace, where a drive letter follows.
constexpr std::array<std::u16string_view, 3> kDevicePrefixes = {u"\\??\\", u"\\DosDevices\\", u"\\\\?\\"};
// \SystemRoot is rewritten to this drive path, so it then passes through the same drive-path
// checks and resolution.
constexpr std::u16string_view kSystemRoot = u"\\SystemRoot";
constexpr std::u16string_view kSystemRootTarget = u"C:\\Windows";

// Both slash kinds count as separators, everywhere in a path.
bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// On a case-insensitive match this strips the prefix and returns true. Otherwise the path is left
// untouched.
bool consume_nocase(std::u16string_view& path, std::u16string_view prefix) {
  if (path.size() < prefix.size() || !equal_nocase(path.substr(0, prefix.size()), prefix)) {
    return false;
  }
  path.remove_prefix(prefix.size());
  return true;
}

// Refuses control characters below 0x20 (NUL included) and the characters reserved in Windows
// names. It then requires the name to be well-formed UTF-16 as is_valid_utf16 judges it.
bool is_valid_name(std::u16string_view name) {
  for (char16_t c : name) {
    if (c < 0x20 || std::u16string_view(u"<>:\"|?*").find(c) != std::u16string_view::npos) {
      return false;
    }
  }
  return is_valid_utf16(name);
}

// Resolves "." and "..", lower-cases the names; nullopt when the path is bad or climbs too far.
std::optional<std::vector<std::u16string>> resolve_components(std::u16string_view rest) {
  // Empty names, which come from doubled or trailing separators, are skipped, and so is ".". A
  // ".." pops the previous name and fails when nothing is left to pop, so the result never climbs
  // above the point where rest began.
  std::vector<std::u16string> components;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::u16string_view name = rest.substr(0, end);
    // Consumes the separator too, unless the name ran to the end of rest.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (name.empty() || name == u".") continue;
    if (name == u"..") {
      if (components.empty()) return std::nullopt;
      components.pop_back();
      continue;
    }
    if (!is_valid_name(name)) return std::nullopt;
    std::u16string& lowered = components.emplace_back(name);
    for (char16_t& c : lowered) c = lower_case(c);
  }
  return components;
}

// A share's path: "\\server\share\..." itself, or "UNC\server\share\..." after a device prefix.
constexpr std::u16string_view kSharePrefix = u"\\\\";
// "UNC\" is looked for only after a device prefix; a bare path must begin with "\\" instead.
constexpr std::u16string_view kUncPrefix = u"UNC\\";

// Guards current_sandbox. Readers take a shared_ptr copy, so a sandbox that has been replaced
// lives on while anyone still holds it.
std::mutex sandbox_mutex;
std::shared_ptr<const FileSandbox> current_sandbox;

}  // namespace

// A relative root is resolved against the current directory when the sandbox is built. Every
// mapping then joins onto this normalized absolute path.
FileSandbox::FileSandbox(std::filesystem::path root) : root_(std::filesystem::absolute(root).lexically_normal()) {}

std::optional<std::filesystem::path> FileSandbox::map(std::u16string_view windows_path) const {
  std::u16string expanded;
  if (consume_nocase(windows_path, kSystemRoot)) {
    // Only the whole word counts: "\SystemRootX" leaves "X", which is not a separator, so it is
    // refused.
    if (!windows_path.empty() && !is_separator(windows_path.front())) return std::nullopt;
    expanded = std::u16string(kSystemRootTarget) + std::u16string(windows_path);
    windows_path = expanded;
  } else {
    bool prefixed = false;
    for (std::u16string_view prefix : kDevicePrefixes) {
      if (consume_nocase(windows_path, prefix)) {
        prefixed = true;
        break;
      }
    }
    // Device prefixes are tried before "\\", so "\\?\C:\..." is read as a drive path and not as a
    // share on a server named "?".
    if (prefixed ? consume_nocase(windows_path, kUncPrefix) : consume_nocase(windows_path, kSharePrefix)) {
      return map_share(windows_path);
    }
  }

  // "C:" alone or "C:f" is relative to a current directory, which the sandbox does not have.
  if (windows_path.size() < 3 || windows_path[1] != u':' || !is_separator(windows_path[2])) {
    return std::nullopt;
  }
  // Lower-casing first lets either case of the letter pass the a–z check, and both map to the same
  // directory.
  const char16_t drive = lower_case(windows_path[0]);
  if (drive < u'a' || drive > u'z') return std::nullopt;

  const auto components = resolve_components(windows_path.substr(3));
  if (!components) return std::nullopt;
  // Each drive gets its own directory under the root, named by its lower-case letter.
  std::filesystem::path mapped = root_ / std::string(1, static_cast<char>(drive));
  for (const std::u16string& name : *components) mapped /= to_utf8(name);
  return mapped;
}

// The server and share names are taken off before resolve_components runs. A ".." in the rest can
// therefore pop only names that come after them.
std::optional<std::filesystem::path> FileSandbox::map_share(std::u16string_view share_path) const {
  // The server and the share name are fixed: ".." below them cannot climb into another share.
  std::filesystem::path mapped = root_ / "unc";
  for (int part = 0; part < 2; ++part) {
    // find_first_of gives npos when no separator is left; min clamps that so the name is the whole
    // remainder.
    const std::size_t end = std::min(share_path.size(), share_path.find_first_of(u"\\/"));
    const std::u16string_view name = share_path.substr(0, end);
    // An empty name fails here, so "\\server" and "\\server\" are refused.
    if (name.empty() || name == u"." || name == u".." || !is_valid_name(name)) return std::nullopt;
    std::u16string lowered(name);
    for (char16_t& c : lowered) c = lower_case(c);
    mapped /= to_utf8(lowered);
    share_path.remove_prefix(end < share_path.size() ? end + 1 : end);
  }
  const auto components = resolve_components(share_path);
  if (!components) return std::nullopt;
  for (const std::u16string& name : *components) mapped /= to_utf8(name);
  return mapped;
}

// Builds the new sandbox before taking the lock, so std::filesystem::absolute runs outside it.
void set_sandbox_root(std::filesystem::path root) {
  auto replacement = std::make_shared<const FileSandbox>(std::move(root));
  std::lock_guard guard(sandbox_mutex);
  current_sandbox = std::move(replacement);
}

// Throws logic_error until set_sandbox_root has been called.
std::shared_ptr<const FileSandbox> sandbox() {
  std::lock_guard guard(sandbox_mutex);
  if (!current_sandbox) throw std::logic_error("no file sandbox: call set_sandbox_root first");
  return current_sandbox;
}

}  // namespace platform
