// The writer behind a file logger: appends UTF-16 text to the log file, opening and closing it
// around each write unless told to keep it open, falls back to the temporary directory while the
// log file cannot be opened, and rolls the file over once it has grown past half its maximum size.
// Its failures never reach the caller: they go to the debugger output and the text is lost.
// Not thread-safe: the logger calls it under its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "um/types.h"
#include "um_common/file_logger.h"

// The flags a write returns.
namespace log_write {
inline constexpr unsigned kError = 1;
inline constexpr unsigned kNewFile = 2;       // the write created the file (and its byte order mark)
inline constexpr unsigned kUsedKeptOpen = 4;  // the handle kept open by an earlier write was used
inline constexpr unsigned kKeptOpen = 8;      // the handle stays open after this write
inline constexpr unsigned kRolledOver = 16;   // the file was renamed to its ".old.log" name
}  // namespace log_write

class CBasicLogBase {
 public:
  virtual ~CBasicLogBase() = default;
  // Appends `byteCount` bytes; returns log_write flags.
  virtual unsigned Write(const void* bytes, unsigned byteCount) = 0;
  // Closes the handle kept open between writes, if any.
  virtual void Close() = 0;
  virtual void Flush() = 0;
  virtual void SetKeepOpen(bool keepOpen) = 0;
};

class BasicFileWriter : public CBasicLogBase {
 public:
  // Options null: a maximum size of 100 MiB and nothing else set.
  BasicFileWriter(const std::u16string& path, const LoggerOptions* options);
  ~BasicFileWriter() override;
  BasicFileWriter(const BasicFileWriter&) = delete;
  BasicFileWriter& operator=(const BasicFileWriter&) = delete;

  unsigned Write(const void* bytes, unsigned byteCount) override;
  void Close() override;
  void Flush() override;
  void SetKeepOpen(bool keepOpen) override;

  // The temporary directory followed by the log file's name; empty when the path has no backslash
  // or ends with one.
  const std::u16string& fallback_path() const { return fallbackPath_; }

 private:
  // Opens the log file, or the fallback while the log file keeps failing; sets pathInUse_.
  // INVALID_HANDLE_VALUE after emitting the error.
  HANDLE Open(bool& created);
  // The handle is closed (and forgotten when it was the kept-open one) and the error flag added.
  unsigned Fail(HANDLE file, unsigned flags, const char16_t* message);

  std::u16string logPath_;
  std::u16string fallbackPath_;
  const std::u16string* pathInUse_ = &logPath_;
  LoggerOptions options_;
  // The tick of the last failed open of the log file path, 0 when none.
  uint64_t lastFailureTick_ = 0;
  HANDLE keptOpen_ = nullptr;
};
