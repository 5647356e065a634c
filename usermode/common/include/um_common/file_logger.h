// The file logger that every log statement of a module reaches through
// stdex::singleton<CBasicFileLogger>.
//
// For now the logger writes each enabled line, severity name and text, to the standard output, and
// its level limit is the fixed level of its options (0, so nothing is written, until Init sets
// one); the log file, its writer and the log settings take their place later behind the same
// interface.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "um/module.h"
#include "um/types.h"
#include "um_common/log_record.h"
#include "um_common/log_settings.h"

struct LoggerOptions {
  // The module whose log this is; null: the module that calls Init.
  HMODULE module = nullptr;
  // Lines go to the standard output instead of a file; no banner; the file name without a directory.
  bool console = false;
  // The level limit is fixedLevel, not the log settings.
  bool useFixedLevel = false;
  bool noModuleHeader = false;
  uint32_t fixedLevel = 0;
  // 0: never roll the file over.
  uint64_t maximumFileSize = 0x6400000;
  // The writer keeps its file handle open between writes.
  bool keepOpen = false;
};

class IFileLoggerItf {
 public:
  virtual ~IFileLoggerItf() = default;
  // Options null: the defaults stay.
  virtual void Init(const std::u16string& file, const std::u16string& title, bool writeHeader,
                    const LoggerOptions* options) = 0;
  // The text in the thread's ANSI code page (UTF-8 here).
  virtual void WriteA(const WCHAR* file, unsigned line, const char* text, LogLevel level,
                      const WCHAR* severityName) = 0;
  virtual void Write(const WCHAR* file, unsigned line, const WCHAR* text, LogLevel level,
                     const WCHAR* severityName) = 0;
  // Changes the calling thread's indentation depth by delta.
  virtual void ChangeIndent(int delta) = 0;
  // True when a statement of the level is written.
  virtual bool IsEnabled(LogLevel level) = 0;
  // The module's log settings, stdex::singleton<BasicLogSettings>.
  virtual ILogSettings& GetSettings() = 0;
};

class CBasicFileLogger : public IFileLoggerItf {
 public:
  void Init(const std::u16string& file, const std::u16string& title, bool writeHeader,
            const LoggerOptions* options) override;
  void WriteA(const WCHAR* file, unsigned line, const char* text, LogLevel level, const WCHAR* severityName) override;
  void Write(const WCHAR* file, unsigned line, const WCHAR* text, LogLevel level, const WCHAR* severityName) override;
  void ChangeIndent(int delta) override;
  bool IsEnabled(LogLevel level) override;
  ILogSettings& GetSettings() override;

 private:
  std::mutex lock_;
  std::u16string file_;
  std::u16string title_;
  LoggerOptions options_;
};
