/*
 * Appends each write's bytes to the log file, and reports what happened as log_write flags. The
 * handle is either opened for that write or kept from an earlier one. Open chooses the path: the
 * log file, or the temporary-directory fallback while the log file failed to open less than 20000
 * ms ago. pathInUse_ remembers which path was chosen, so that rollover renames the file actually
 * written and only a handle on the log file is kept. Fail and Close keep keptOpen_ from naming a
 * closed handle.
 */
#include "log_file_writer.h"

#include <array>

#include "um/console.h"
#include "um/debug.h"
#include "um/file.h"
#include "um/last_error.h"
#include "um/time.h"

namespace {

// A log file that cannot be opened is tried again only after this long; meanwhile lines go to the
// fallback.
constexpr uint64_t kRetryAfterMs = 20000;

constexpr uint8_t kByteOrderMark[] = {0xFF, 0xFE};

constexpr char16_t kCantOpen[] = u"Error writing log file (Can't open)\n";
constexpr char16_t kSeekFailed[] = u"Error writing log file (INVALID_SET_FILE_POINTER)\n";
constexpr char16_t kWriteFailed[] = u"Error writing log file (Write error)\n";

std::u16string FallbackPath(const std::u16string& path) {
  const size_t separator = path.rfind(u'\\');
  // No backslash, or nothing after the last one, means no fallback, so a failed open is only
  // reported.
  if (separator == std::u16string::npos || separator + 1 == path.size()) return {};
  std::array<WCHAR, MAX_PATH + 1> temp{};
  const DWORD length = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  // A length of 0 (failure), or one not below the buffer size (too small), leaves the directory
  // empty, so the fallback becomes a backslash followed by the name.
  std::u16string fallback(temp.data(), length < temp.size() ? length : 0);
  if (fallback.empty() || fallback.back() != u'\\') fallback += u'\\';
  return fallback + path.substr(separator + 1);
}

HANDLE OpenForAppend(const std::u16string& path) {
  // OPEN_ALWAYS creates a missing file and otherwise sets ERROR_ALREADY_EXISTS, which Open reads
  // to tell a new file from an existing one.
  return CreateFileW(path.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool WriteAll(HANDLE file, const void* bytes, DWORD count) {
  DWORD written = 0;
  // A short write counts as a failure.
  return WriteFile(file, bytes, count, &written, nullptr) && written == count;
}

}  // namespace

BasicFileWriter::BasicFileWriter(const std::u16string& path, const LoggerOptions* options)
    : logPath_(path), fallbackPath_(FallbackPath(path)), options_(options != nullptr ? *options : LoggerOptions{}) {}

BasicFileWriter::~BasicFileWriter() { Close(); }

void BasicFileWriter::Close() {
  if (keptOpen_ != nullptr) {
    CloseHandle(keptOpen_);
    keptOpen_ = nullptr;
  }
}

void BasicFileWriter::Flush() { Close(); }

void BasicFileWriter::SetKeepOpen(bool keepOpen) { options_.keepOpen = keepOpen; }

HANDLE BasicFileWriter::Open(bool& created) {
  pathInUse_ = &logPath_;
  HANDLE file = INVALID_HANDLE_VALUE;
  const uint64_t now = GetTickCount64();
  // Within 20000 ms of a failed open the log file is not tried at all: a failure at tick 1000
  // keeps lines on the fallback until tick 21000. A success clears the failure tick, and a new
  // failure restarts the wait.
  if (lastFailureTick_ == 0 || now - lastFailureTick_ >= kRetryAfterMs) {
    file = OpenForAppend(logPath_);
    lastFailureTick_ = file == INVALID_HANDLE_VALUE ? now : 0;
  }
  if (file == INVALID_HANDLE_VALUE && !fallbackPath_.empty()) {
    pathInUse_ = &fallbackPath_;
    file = OpenForAppend(fallbackPath_);
  }
  if (file == INVALID_HANDLE_VALUE) {
    OutputDebugStringW(kCantOpen);
    return file;
  }
  // Read straight after the successful CreateFileW, before anything else can change the last
  // error.
  created = GetLastError() != ERROR_ALREADY_EXISTS;
  return file;
}

unsigned BasicFileWriter::Fail(HANDLE file, unsigned flags, const char16_t* message) {
  OutputDebugStringW(message);
  // Forgotten before it is closed, so a later Close does not close it a second time.
  if (file == keptOpen_) keptOpen_ = nullptr;
  CloseHandle(file);
  return flags | log_write::kError;
}

unsigned BasicFileWriter::Write(const void* bytes, unsigned byteCount) {
  if (bytes == nullptr || byteCount == 0) return 0;
  if (options_.console) {
    DWORD written = 0;
    // The count is in UTF-16 units, so an odd last byte is not printed; the console gets the text
    // and no file is touched.
    WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), bytes, byteCount / sizeof(WCHAR), &written, nullptr);
    return 0;
  }
  HANDLE file = keptOpen_;
  // Flags start as using the kept handle; a fresh open replaces them with kNewFile or nothing.
  unsigned flags = log_write::kUsedKeptOpen;
  if (file == nullptr) {
    bool created = false;
    file = Open(created);
    if (file == INVALID_HANDLE_VALUE) return log_write::kError;
    flags = created ? log_write::kNewFile : 0;
  }
  LONG sizeHigh = 0;
  const DWORD sizeLow = SetFilePointer(file, 0, &sizeHigh, FILE_END);
  // A size whose low half is all ones is no failure: the last error tells them apart.
  if (sizeLow == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return Fail(file, flags, kSeekFailed);
  const uint64_t size = (static_cast<uint64_t>(static_cast<DWORD>(sizeHigh)) << 32) | sizeLow;
  // Decided on the size before this write, so the line still goes into the file that is then
  // renamed. A maximum of 100 gives a limit of 51, so a 52-byte file rolls over; a maximum of 0
  // never rolls over.
  const bool rollOver = options_.maximumFileSize != 0 && size > options_.maximumFileSize / 2 + 1;
  // The byte order mark goes only into a file this open created, ahead of the first text.
  if ((flags & log_write::kNewFile) != 0 && !WriteAll(file, kByteOrderMark, sizeof(kByteOrderMark))) {
    return Fail(file, flags, kWriteFailed);
  }
  if (!WriteAll(file, bytes, byteCount)) return Fail(file, flags, kWriteFailed);
  if (rollOver) {
    if (file != keptOpen_) CloseHandle(file);
    file = nullptr;
    Close();
    const std::u16string& path = *pathInUse_;
    // Both handles are closed first so the rename finds the file free, and an existing .old.log is
    // replaced. The flag is added whatever the rename returns.
    MoveFileExW(path.c_str(), (path + u".old.log").c_str(), MOVEFILE_REPLACE_EXISTING);
    flags |= log_write::kRolledOver;
  }
  // Only a handle on the log file is kept. A fallback handle, or any handle once keepOpen is off,
  // is closed, and the kept one is forgotten as well.
  if (file != nullptr && options_.keepOpen && pathInUse_ == &logPath_) {
    if (keptOpen_ != file) Close();
    keptOpen_ = file;
    flags |= log_write::kKeptOpen;
  } else if (file != nullptr) {
    if (file == keptOpen_) keptOpen_ = nullptr;
    CloseHandle(file);
  }
  return flags;
}
