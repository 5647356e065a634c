#include "um_common/file_logger.h"

#include <cstdio>
#include <string>

#include "base/text.h"
#include "um_common/singleton.h"

namespace {

// Every module asks for its logger while it starts, so the logger exists before its first statement.
[[maybe_unused]] const IFileLoggerItf& g_moduleLogger = stdex::singleton<CBasicFileLogger>::Instance();

}  // namespace

void CBasicFileLogger::Init(const std::u16string& file, const std::u16string& title, bool /*writeHeader*/,
                            const LoggerOptions* options) {
  std::lock_guard hold(lock_);
  file_ = file;
  title_ = title;
  if (options != nullptr) {
    options_ = *options;
  }
}

void CBasicFileLogger::WriteA(const WCHAR* file, unsigned line, const char* text, LogLevel level,
                              const WCHAR* severityName) {
  std::u16string wide = platform::to_utf16(text != nullptr ? text : "");
  Write(file, line, wide.c_str(), level, severityName);
}

void CBasicFileLogger::Write(const WCHAR* /*file*/, unsigned /*line*/, const WCHAR* text, LogLevel level,
                             const WCHAR* severityName) {
  if (!IsEnabled(level)) {
    return;
  }
  std::string out = platform::to_utf8(severityName != nullptr ? severityName : u"");
  out += ' ';
  out += platform::to_utf8(text != nullptr ? text : u"");
  out += '\n';
  std::lock_guard hold(lock_);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The indentation shows only in the log file's line format.
void CBasicFileLogger::ChangeIndent(int /*delta*/) {}

ILogSettings& CBasicFileLogger::GetSettings() { return stdex::singleton<BasicLogSettings>::Instance(); }

bool CBasicFileLogger::IsEnabled(LogLevel level) {
  std::lock_guard hold(lock_);
  LogLevel limit = options_.useFixedLevel ? options_.fixedLevel : 0;
  return level <= limit;
}
