// The process environment, shared with the C library: the variables live in `environ` as UTF-8,
// and the routines here take one lock around every look and change of it.
#include "um/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "um/last_error.h"

namespace {

std::mutex& environment_lock() {
  static std::mutex lock;
  return lock;
}

// The first variable whose name matches without regard to case; the caller holds the lock.
std::optional<std::string> find_variable(std::u16string_view name, std::string* spelling = nullptr) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (platform::equal_nocase(platform::to_utf16(text.substr(0, equals)), name)) {
      if (spelling != nullptr) *spelling = std::string(text.substr(0, equals));
      return std::string(text.substr(equals + 1));
    }
  }
  return std::nullopt;
}

std::u16string expand(std::u16string_view source) {
  std::lock_guard hold(environment_lock());
  std::u16string result;
  while (!source.empty()) {
    const size_t open = source.find(u'%');
    const size_t close = open == std::u16string_view::npos ? open : source.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      result += source;
      break;
    }
    result += source.substr(0, open);
    const std::u16string_view name = source.substr(open + 1, close - open - 1);
    const std::optional<std::string> value = name.empty() ? std::nullopt : find_variable(name);
    if (value) {
      result += platform::to_utf16(*value);
    } else {
      result += source.substr(open, close - open + 1);
    }
    source.remove_prefix(close + 1);
  }
  return result;
}

}  // namespace

extern "C" {

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr || (destination == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string expanded = expand(source);
  const auto needed = static_cast<DWORD>(expanded.size() + 1);
  if (needed > size) return needed;
  std::copy(expanded.begin(), expanded.end(), destination);
  destination[expanded.size()] = u'\0';
  return needed;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || *name == u'\0' || std::u16string_view(name).find(u'=') != std::u16string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard hold(environment_lock());
  // A variable keeps the spelling it was first set with, as on Windows.
  std::string spelling = platform::to_utf8(name);
  find_variable(name, &spelling);
  const int status =
      value == nullptr ? ::unsetenv(spelling.c_str()) : ::setenv(spelling.c_str(), platform::to_utf8(value).c_str(), 1);
  if (status != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
