// The file logger that every log statement of a module reaches through
// stdex::singleton<CBasicFileLogger>: it filters statements by level, keeps each thread's
// indentation, formats one UTF-16 line per statement and hands it to its writer, which appends it
// to the module's log file. A log opens with a banner and a module-information header; the header
// comes again every 5000 lines and at the top of each new file, and the executable's own logger
// adds process statistics every 102 lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
  // Options null: those set before stay. A logger without a file name writes nothing.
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
  // The logger's settings: the module's, stdex::singleton<BasicLogSettings>, unless it was built
  // with others.
  virtual ILogSettings& GetSettings() = 0;
};

class CBasicLogBase;
class ProcessStatistics;

class CBasicFileLogger : public IFileLoggerItf {
 public:
  // The module's settings: stdex::singleton<BasicLogSettings>.
  CBasicFileLogger();
  // Settings of the caller's choosing, which must outlive the logger.
  explicit CBasicFileLogger(ILogSettings& settings);
  ~CBasicFileLogger() override;
  CBasicFileLogger(const CBasicFileLogger&) = delete;
  CBasicFileLogger& operator=(const CBasicFileLogger&) = delete;

  void Init(const std::u16string& file, const std::u16string& title, bool writeHeader,
            const LoggerOptions* options) override;
  void WriteA(const WCHAR* file, unsigned line, const char* text, LogLevel level, const WCHAR* severityName) override;
  void Write(const WCHAR* file, unsigned line, const WCHAR* text, LogLevel level, const WCHAR* severityName) override;
  void ChangeIndent(int delta) override;
  // Inline, so that a statement's level test makes no call while the limit is fixed or published.
  bool IsEnabled(LogLevel level) final {
    const int64_t fixed = fixedLevel_.load(std::memory_order_relaxed);
    uint32_t limit = static_cast<uint32_t>(fixed);
    if (fixed == kNoFixedLevel && (publishedLevel_ == nullptr || !publishedLevel_->Read(limit))) {
      limit = settings_.GetLogLevel();
    }
    return level <= limit;
  }
  ILogSettings& GetSettings() override;

 private:
  // Under the lock: the writer, created with its path at the first need. False without a file name.
  bool HaveWriter();
  // Under the lock: Write's steps once the level is known to be enabled.
  void WriteLine(const WCHAR* file, unsigned line, const WCHAR* text, const WCHAR* severityName);
  // Under the lock: hands the text to the writer and returns its flags.
  unsigned WriteText(const std::u16string& text);

  ILogSettings& settings_;
  // The settings' published limit, or null.
  const PublishedLogLevel* const publishedLevel_;
  // Re-entrant: the header and statistics writes take it again inside a line's write.
  std::recursive_mutex lock_;
  std::u16string file_;
  std::u16string title_;
  std::shared_ptr<CBasicLogBase> writer_;
  // Thread ID to depth; a thread at depth 0 has no entry.
  std::unordered_map<DWORD, int> indentation_;
  std::u16string lineBuffer_;
  std::u16string locationBuffer_;
  bool bannerPending_ = false;
  LoggerOptions options_;
  // The fixed level limit, or kNoFixedLevel: the level test of every statement reads it without
  // the lock.
  static constexpr int64_t kNoFixedLevel = -1;
  std::atomic<int64_t> fixedLevel_{kNoFixedLevel};
  bool isExecutable_ = false;
  std::u16string moduleHeader_;
  uint32_t recordsSinceHeader_ = 0;
  uint32_t recordsSinceStatistics_ = 0;
  std::unique_ptr<ProcessStatistics> statistics_;
};
