// One log statement's record: its severity and the text its insertions build, handed to the file
// logger by Submit. Records live on the stack of the thread that builds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "um/types.h"

// The verbosity of a statement: 1 what must always be visible, 2 function entry and exit, thread
// start and stop, 3 detail, 5 one very frequent trace. Written when not above the logger's limit.
using LogLevel = uint32_t;

// The word in a line's severity column, independent of the level.
enum class LogSeverity : uint32_t { kDbg = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// Level 1 is "INFO", any other level "DBG"; a statement that names a severity overrides it.
LogSeverity SeverityOfLevel(LogLevel level);

// "DBG", "INFO", "WARN", "ERROR" or "FATAL"; the empty text for a value outside the scale.
const WCHAR* SeverityName(LogSeverity severity);

class CLogRecord {
 public:
  CLogRecord();

  LogSeverity severity() const { return severity_; }
  void set_severity(LogSeverity severity) { severity_ = severity; }
  const std::u16string& text() const { return text_; }

  // A null pointer appends nothing.
  CLogRecord& operator<<(const WCHAR* text);
  CLogRecord& operator<<(std::u16string_view text);
  // "%d", also for int ("%i" prints alike): LONG is int here. HRESULT and LSTATUS values.
  CLogRecord& operator<<(LONG value);
  // "%u": thread IDs, Win32 error codes, exit codes.
  CLogRecord& operator<<(ULONG value);

  // The first length bytes of text as UTF-8, up to the first zero byte among them. A null text
  // with a non-zero length is E_INVALIDARG through AtlThrow.
  CLogRecord& AppendUtf8(const char* text, size_t length);

  // Hands the text to the logger singleton, which asks IsEnabled again.
  void Submit(const WCHAR* file, unsigned line, LogLevel level) const;

 private:
  void Append(std::u16string_view text);
  void AppendUtf8Text(const char* text, size_t length);

  LogSeverity severity_ = LogSeverity::kDbg;
  std::u16string text_;
};
