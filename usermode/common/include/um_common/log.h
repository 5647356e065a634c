// Log statements. The level is tested before anything else, so a disabled statement builds no
// record and evaluates none of its insertions:
//
//   UM_LOG(2) << u"Worker started, thread " << GetCurrentThreadId();
//   UM_LOG_AS(1, LogSeverity::kError) << u"Open failed: " << code;
#pragma once

#include "um_common/file_logger.h"
#include "um_common/log_record.h"
#include "um_common/singleton.h"

namespace um_common {

// The left operand of a statement's record: submits it once every insertion has been appended
// (operator& binds more loosely than operator<<).
struct LogStatement {
  const WCHAR* file;
  unsigned line;
  LogLevel level;

  void operator&(const CLogRecord& record) const { record.Submit(file, line, level); }
};

// A fresh record with the severity of its level, then the named one.
CLogRecord StatementRecord(LogLevel level, LogSeverity severity);
CLogRecord StatementRecord(LogLevel level);

}  // namespace um_common

// The level is evaluated once; the severity and the insertions only when the level is enabled.
#define UM_LOG_WHEN_ENABLED_(level)                                                 \
  if (const LogLevel um_log_level_ = (level);                                       \
      !::stdex::singleton<CBasicFileLogger>::Instance().IsEnabled(um_log_level_)) { \
  } else                                                                            \
    ::um_common::LogStatement{u"" __FILE__, __LINE__, um_log_level_}&

#define UM_LOG(level) UM_LOG_WHEN_ENABLED_(level)::um_common::StatementRecord(um_log_level_)
#define UM_LOG_AS(level, severity) UM_LOG_WHEN_ENABLED_(level)::um_common::StatementRecord(um_log_level_, (severity))
