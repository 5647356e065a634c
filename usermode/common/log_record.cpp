/*
 * Builds a log line in a UTF-16 string that reserves 512 characters up front. Through
 * StatementRecord, the line carries a severity derived from its level unless one is given. Submit
 * hands the text, source position, level and severity name to the process-wide CBasicFileLogger.
 * Every append runs under OrOutOfMemory, so an allocation failure surfaces as E_OUTOFMEMORY
 * through AtlThrow.
 */
#include "um_common/log_record.h"

#include <array>
#include <limits>
#include <string>

#include "um/last_error.h"
#include "um/text.h"
#include "um_common/file_logger.h"
#include "um_common/hrxex.h"
#include "um_common/log.h"
#include "um_common/out_of_memory.h"
#include "um_common/singleton.h"

namespace {

// Records reserve room for a typical line at once, so it is built without growing the string.
constexpr size_t kReservedCharacters = 512;

constexpr std::array<const WCHAR*, 5> kSeverityNames = {u"DBG", u"INFO", u"WARN", u"ERROR", u"FATAL"};

std::u16string AsciiToUtf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

using um_common::OrOutOfMemory;

}  // namespace

// Level 1 is INFO; every other level is DBG.
LogSeverity SeverityOfLevel(LogLevel level) { return level == 1 ? LogSeverity::kInfo : LogSeverity::kDbg; }

const WCHAR* SeverityName(LogSeverity severity) {
  auto index = static_cast<size_t>(severity);
  // A severity outside the five names gives the empty text.
  return index < kSeverityNames.size() ? kSeverityNames[index] : u"";
}

CLogRecord::CLogRecord() {
  OrOutOfMemory([this] { text_.reserve(kReservedCharacters); });
}

CLogRecord& CLogRecord::operator<<(const WCHAR* text) {
  // A null pointer appends nothing.
  if (text != nullptr) {
    Append(text);
  }
  return *this;
}

CLogRecord& CLogRecord::operator<<(std::u16string_view text) {
  Append(text);
  return *this;
}

CLogRecord& CLogRecord::operator<<(LONG value) {
  OrOutOfMemory([this, value] { text_ += AsciiToUtf16(std::to_string(value)); });
  return *this;
}

CLogRecord& CLogRecord::operator<<(ULONG value) {
  OrOutOfMemory([this, value] { text_ += AsciiToUtf16(std::to_string(value)); });
  return *this;
}

void CLogRecord::Append(std::u16string_view text) {
  OrOutOfMemory([this, text] { text_ += text; });
}

CLogRecord& CLogRecord::AppendUtf8(const char* text, size_t length) {
  OrOutOfMemory([this, text, length] { AppendUtf8Text(text, length); });
  return *this;
}

void CLogRecord::AppendUtf8Text(const char* text, size_t length) {
  if (text == nullptr) {
    // Null with a nonzero length is invalid; null with zero length appends nothing.
    if (length != 0) {
      AtlThrow(E_INVALIDARG);
    }
    return;
  }
  // The bytes up to the first zero among them, converted with a terminator; UTF-8 never needs more
  // UTF-16 units than it has bytes.
  std::string_view given(text, length);
  std::string narrow(given.substr(0, given.find('\0')));
  // MultiByteToWideChar takes an int count, which must also hold the terminator.
  if (narrow.size() >= static_cast<size_t>(std::numeric_limits<int>::max())) {
    AtlThrow(E_INVALIDARG);
  }
  const int bytes = static_cast<int>(narrow.size()) + 1;
  std::u16string wide(bytes, u'\0');
  int converted = MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), bytes, wide.data(), bytes);
  if (converted == 0) {
    AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    return;
  }
  // converted counts the terminator, so it is left out. "ab" gives bytes 3, converted 3 and 2
  // units appended; "ab\0cd" with length 5 stops at the zero the same way.
  text_.append(wide.data(), converted - 1);
}

void CLogRecord::Submit(const WCHAR* file, unsigned line, LogLevel level) const {
  stdex::singleton<CBasicFileLogger>::Instance().Write(file, line, text_.c_str(), level, SeverityName(severity_));
}

namespace um_common {

CLogRecord StatementRecord(LogLevel level, LogSeverity severity) {
  // The given severity replaces the one derived from the level.
  CLogRecord record = StatementRecord(level);
  record.set_severity(severity);
  return record;
}

CLogRecord StatementRecord(LogLevel level) {
  CLogRecord record;
  record.set_severity(SeverityOfLevel(level));
  return record;
}

}  // namespace um_common
