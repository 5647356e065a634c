/*
 * Writes a module's log lines to a file or the console under one lock. Init stores the name,
 * options, owning module, fixed level and module header text, and makes the writer once. Write
 * drops lines above the level limit, and WriteLine formats each with its thread's indentation,
 * writes a pending banner first, and repeats the header after every 5001 lines or after a new
 * file. When the module is the executable, WriteLine also adds process statistics after every
 * 102nd line. ChangeIndent keeps the per-thread depths that lines read.
 */
#include "um_common/file_logger.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "base/text.h"
#include "log_file_writer.h"
#include "log_text.h"
#include "module_address.h"
#include "process_statistics.h"
#include "um/file.h"
#include "um/resource.h"
#include "um/time.h"
#include "um_common/out_of_memory.h"
#include "um_common/singleton.h"

namespace {

// Every module asks for its logger while it starts, so the logger exists before its first statement.
[[maybe_unused]] const IFileLoggerItf& g_moduleLogger = stdex::singleton<CBasicFileLogger>::Instance();

// The header again after this many lines, so a log that was cut still says whose it is.
constexpr uint32_t kLinesPerHeader = 5000;
// The executable's statistics follow every 102nd line: the count runs up to this and one more.
constexpr uint32_t kLinesPerStatistics = 100;

// 0.0.0.0 when the module has no version resource.
std::array<WORD, 4> FileVersion(HMODULE module) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
  const void* block = loaded != nullptr ? LockResource(loaded) : nullptr;
  void* fixed = nullptr;
  UINT length = 0;
  // The root block "\\" holds the fixed file information; a missing resource or a short block
  // gives 0.0.0.0.
  if (block == nullptr || !VerQueryValueW(block, u"\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return {};
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  return {static_cast<WORD>(info->dwFileVersionMS >> 16), static_cast<WORD>(info->dwFileVersionMS),
          static_cast<WORD>(info->dwFileVersionLS >> 16), static_cast<WORD>(info->dwFileVersionLS)};
}

std::u16string ModuleHeader(HMODULE module) {
  um_common::log_text::ModuleFacts facts{};
  std::array<WCHAR, MAX_PATH> path{};
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  // A path that fills the buffer is truncated, so at most MAX_PATH - 1 characters are kept.
  facts.path.assign(path.data(), length < path.size() ? length : path.size() - 1);
  facts.processId = GetCurrentProcessId();
  facts.fileVersion = FileVersion(module);
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(module, &region, sizeof(region)) != 0) {
    facts.loadAddress = reinterpret_cast<uintptr_t>(region.AllocationBase);
    facts.firstRegionEnd = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
  }
  GetLocalTime(&facts.localTime);
  GetSystemTime(&facts.systemTime);
  facts.ticks = GetTickCount64();
  return um_common::log_text::ModuleHeader(facts);
}

// Every directory on the path, outermost first; failures (those that exist among them) are ignored.
void CreateDirectoriesOf(const std::u16string& path) {
  // Each prefix before a backslash: C:\Logs\app\np.log creates C:, C:\Logs, then C:\Logs\app; a
  // path without a backslash creates none.
  for (size_t separator = path.find(u'\\'); separator != std::u16string::npos;
       separator = path.find(u'\\', separator + 1)) {
    CreateDirectoryW(path.substr(0, separator).c_str(), nullptr);
  }
}

}  // namespace

CBasicFileLogger::CBasicFileLogger() : CBasicFileLogger(stdex::singleton<BasicLogSettings>::Instance()) {}

CBasicFileLogger::CBasicFileLogger(ILogSettings& settings)
    : settings_(settings),
      publishedLevel_(settings.PublishedLevel()),
      statistics_(std::make_unique<ProcessStatistics>()) {}

CBasicFileLogger::~CBasicFileLogger() = default;

void CBasicFileLogger::Init(const std::u16string& file, const std::u16string& title, bool writeHeader,
                            const LoggerOptions* options) {
  // Taken before anything else: with no module in the options, the logger belongs to the module
  // that called Init.
  const void* caller = __builtin_return_address(0);
  std::lock_guard hold(lock_);
  um_common::OrOutOfMemory([&] {
    file_ = file;
    title_ = title;
    if (options != nullptr) options_ = *options;
    if (options_.module == nullptr) options_.module = um_common::ModuleOfAddress(caller);
    fixedLevel_ = options_.useFixedLevel ? static_cast<int64_t>(options_.fixedLevel) : kNoFixedLevel;
    isExecutable_ = options_.module == GetModuleHandleW(nullptr);
    // Console output gets no banner; the banner waits for the first written line.
    bannerPending_ = writeHeader && !options_.console;
    recordsSinceHeader_ = 0;
    moduleHeader_ = ModuleHeader(options_.module);
    // The writer is made here once: a later Init with another file or log path keeps the first
    // writer, and directories are created even if no line is ever written.
    HaveWriter();
  });
}

bool CBasicFileLogger::HaveWriter() {
  if (writer_ != nullptr) return true;
  // No file name: no writer, no log path asked, nothing written.
  if (file_.empty()) return false;
  std::u16string path = file_;
  if (!options_.console) {
    // The settings' log path is prefixed with no separator added, so an empty log path leaves the
    // bare file name.
    path = settings_.GetLogPath() + file_;
    CreateDirectoriesOf(path);
  }
  writer_ = std::make_shared<BasicFileWriter>(path, &options_);
  return true;
}

unsigned CBasicFileLogger::WriteText(const std::u16string& text) {
  std::lock_guard hold(lock_);
  // The length is in bytes, two per character; the returned flags tell WriteLine whether a new
  // file was started.
  return writer_->Write(text.data(), static_cast<unsigned>(text.size() * sizeof(WCHAR)));
}

void CBasicFileLogger::WriteA(const WCHAR* file, unsigned line, const char* text, LogLevel level,
                              const WCHAR* severityName) {
  std::u16string wide;
  // A null text is logged as an empty line.
  um_common::OrOutOfMemory([&] { wide = platform::to_utf16(text != nullptr ? text : ""); });
  Write(file, line, wide.c_str(), level, severityName);
}

void CBasicFileLogger::Write(const WCHAR* file, unsigned line, const WCHAR* text, LogLevel level,
                             const WCHAR* severityName) {
  if (!IsEnabled(level)) return;
  std::lock_guard hold(lock_);
  um_common::OrOutOfMemory([&] { WriteLine(file, line, text, severityName); });
}

void CBasicFileLogger::WriteLine(const WCHAR* file, unsigned line, const WCHAR* text, const WCHAR* severityName) {
  if (!HaveWriter()) return;
  // The banner and header go before the first written line, not at Init, so a logger that writes
  // nothing leaves no file.
  if (bannerPending_) {
    bannerPending_ = false;
    WriteText(um_common::log_text::Banner());
    if (!options_.noModuleHeader) {
      WriteText(moduleHeader_);
      recordsSinceHeader_ = 0;
    }
    if (isExecutable_) statistics_->TakeBaseline();
  }
  const DWORD thread = GetCurrentThreadId();
  const auto depth = indentation_.find(thread);
  um_common::log_text::LineFields fields{};
  GetLocalTime(&fields.time);
  fields.file = file;
  fields.line = line;
  // The source location is shown only while level 2 is enabled.
  fields.withLocation = IsEnabled(2);
  fields.processId = GetCurrentProcessId();
  fields.threadId = thread;
  fields.severityName = severityName;
  fields.indentation = depth != indentation_.end() ? 2 * static_cast<unsigned>(depth->second) : 0;
  fields.text = text;
  um_common::log_text::FormatLine(fields, locationBuffer_, lineBuffer_);
  const unsigned flags = WriteText(lineBuffer_);
  if (isExecutable_) {
    // Counts 0 to 101 over 101 lines; the 102nd line finds 101, writes the statistics after itself
    // and resets to 0.
    if (recordsSinceStatistics_ <= kLinesPerStatistics) {
      ++recordsSinceStatistics_;
    } else {
      WriteText(statistics_->Block());
      recordsSinceStatistics_ = 0;
    }
  }
  if (!options_.noModuleHeader) {
    // After a header the count reaches 5000 over 5000 lines, so the 5001st line is followed by the
    // header; a line that opened a new file also gets the header after it.
    if (recordsSinceHeader_ >= kLinesPerHeader || (flags & log_write::kNewFile) != 0) {
      WriteText(moduleHeader_);
      recordsSinceHeader_ = 0;
    } else {
      ++recordsSinceHeader_;
    }
  }
}

void CBasicFileLogger::ChangeIndent(int delta) {
  std::lock_guard hold(lock_);
  const DWORD thread = GetCurrentThreadId();
  const auto entry = indentation_.find(thread);
  // In 64 bits, so no delta overflows; the depth stops at the largest int.
  const int64_t depth = int64_t{entry != indentation_.end() ? entry->second : 0} + delta;
  if (depth > 0) {
    um_common::OrOutOfMemory(
        [&] { indentation_[thread] = static_cast<int>(std::min<int64_t>(depth, std::numeric_limits<int>::max())); });
  } else if (entry != indentation_.end()) {
    indentation_.erase(entry);
  }
}

ILogSettings& CBasicFileLogger::GetSettings() { return settings_; }
