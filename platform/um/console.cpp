// The standard output and error as consoles of UTF-16 text, written to their descriptors as UTF-8.
#include "um/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"
#include "um/last_error.h"

namespace {

// Values no handle table hands out (those start at 0x100 and step by 4).
const HANDLE kStandardOutput = reinterpret_cast<HANDLE>(ULONG_PTR{0x11});
const HANDLE kStandardError = reinterpret_cast<HANDLE>(ULONG_PTR{0x12});

bool write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(descriptor, bytes.data(), bytes.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(done));
  }
  return true;
}

}  // namespace

extern "C" {

HANDLE GetStdHandle(DWORD std_handle) {
  if (std_handle == STD_OUTPUT_HANDLE) return kStandardOutput;
  if (std_handle == STD_ERROR_HANDLE) return kStandardError;
  SetLastError(ERROR_INVALID_HANDLE);
  return INVALID_HANDLE_VALUE;
}

BOOL WriteConsoleW(HANDLE console, const VOID* buffer, DWORD units, LPDWORD written, LPVOID /*reserved*/) {
  if (console != kStandardOutput && console != kStandardError) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (buffer == nullptr && units != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // What the C library holds for the same stream goes first, so the two keep their order.
  std::FILE* stream = console == kStandardOutput ? stdout : stderr;
  std::fflush(stream);
  const std::string text = platform::to_utf8(std::u16string_view(static_cast<const WCHAR*>(buffer), units));
  if (!write_all(::fileno(stream), text)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  if (written != nullptr) *written = units;
  return TRUE;
}

}  // extern "C"
