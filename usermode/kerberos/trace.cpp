/*
 * Turns printf-style trace calls into debug lines in the process-wide file logger. KerberosTrace
 * passes its arguments to KerberosTraceV, which formats them into a buffer that grows until the
 * text fits, then converts the UTF-8 result to UTF-16. WriteKerberosTraceLine removes at most one
 * trailing line feed and writes the line at level 3 under the given prefix. Both functions swallow
 * every exception.
 */
#include "kerberos/trace.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "um_common/file_logger.h"
#include "um_common/singleton.h"

namespace kerberos {

// The leading int is not used; every message goes through the same path.
void KerberosTrace(int, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  KerberosTraceV(format, arguments);
  va_end(arguments);
}

void KerberosTraceV(const char* format, va_list arguments) {
  // Called from the library's C code and from our lock: nothing may escape.
  try {
    std::array<char, 128> first{};
    std::vector<char> larger;
    char* buffer = first.data();
    size_t size = first.size();
    for (;;) {
      va_list attempt;
      // Each attempt formats from a fresh copy, because vsnprintf consumes the list it is given.
      va_copy(attempt, arguments);
      const int length = std::vsnprintf(buffer, size, format, attempt);
      va_end(attempt);
      if (length < 0) return;
      // The returned length leaves out the terminator, so a 128-character text needs a second
      // pass. A 611-character text doubles the size from 128 to 256, then 512, then 1024.
      if (static_cast<size_t>(length) < size) break;
      size *= 2;
      larger.assign(size, '\0');
      buffer = larger.data();
    }
    WriteKerberosTraceLine(u"", platform::to_utf16(std::string_view(buffer)));
  } catch (...) {
  }
}

void WriteKerberosTraceLine(const WCHAR* prefix, std::u16string_view text) {
  try {
    // Only one line feed is removed, so "two\n\n" is written as "two\n".
    if (!text.empty() && text.back() == u'\n') text.remove_suffix(1);
    const std::u16string line(text);
    // A null prefix is written as an empty one.
    stdex::singleton<CBasicFileLogger>::Instance().Write(prefix != nullptr ? prefix : u"", 0, line.c_str(), 3, u"DBG");
  } catch (...) {
  }
}

}  // namespace kerberos
