/*
 * Writes a dump of the current process, either by starting an external generator built from the
 * product's UserDump value or, when that value is absent, refused or the generator fails, by
 * calling MiniDumpWriteDump itself. DumpConfig reads the value once at construction. The generator
 * path is the executable's directory plus the value's first word, the whole value is kept as a
 * command template, and its "/m" number becomes the dump type. CreateDumpInt expands the template
 * into the configuration's commandLine buffer, runs the generator, and falls back to the
 * in-process writer. WriteDump first names the file under the temporary directory from the
 * executable name and local time, then calls CreateDumpInt.
 */
#include "um_common/dump.h"

#include <algorithm>
#include <optional>

#include "um/file.h"
#include "um/last_error.h"
#include "um/launch.h"
#include "um/module.h"
#include "um/process.h"
#include "um/time.h"
#include "um_common/dump_command.h"
#include "um_common/hrxex.h"
#include "um_common/log.h"
#include "um_common/product_key.h"
#include "um_common/trace.h"

namespace {

// Ten minutes; a generator still running then is terminated, and its termination code is what
// RunGenerator reads.
constexpr DWORD kGeneratorLimitMs = 600000;
// Buffer size in UTF-16 units; every path and command line here must fit with its terminator, so
// at most 259 units of text.
constexpr size_t kPathUnits = 260;

std::u16string ExecutablePath() {
  WCHAR path[kPathUnits] = {};
  GetModuleFileNameW(nullptr, path, static_cast<DWORD>(kPathUnits));
  return path;
}

// Copies text and its terminator into a 260-unit buffer; false (nothing copied) when it does not fit.
bool CopyInto(WCHAR (&buffer)[kPathUnits], std::u16string_view text) {
  // The comparison is >= because the terminator needs a unit of its own: 259 units of text fit,
  // 260 do not.
  if (text.size() >= kPathUnits) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return true;
}

// The decimal number after the first "/m " (leading spaces skipped, up to the first non-digit;
// saturating); 0 without one.
MINIDUMP_TYPE DumpTypeOf(std::u16string_view commandTemplate) {
  size_t at = commandTemplate.find(u"/m ");
  if (at == std::u16string_view::npos) return MiniDumpNormal;
  // Steps past "/m ". For example, "gen.exe /m   17x /m 3" skips the two further spaces and reads
  // 17, stopping at 'x', and never looks at the later "/m".
  at += 3;
  while (at < commandTemplate.size() && commandTemplate[at] == u' ') ++at;
  uint64_t value = 0;
  for (; at < commandTemplate.size() && commandTemplate[at] >= u'0' && commandTemplate[at] <= u'9'; ++at) {
    // Clamping at each step keeps value * 10 + 9 within 64 bits, so "99999999999" yields
    // 0xFFFFFFFF rather than a wrapped number.
    value = std::min<uint64_t>(value * 10 + (commandTemplate[at] - u'0'), 0xFFFFFFFFu);
  }
  return static_cast<MINIDUMP_TYPE>(value);
}

// Builds decimal digits from the least significant end, so 0 still gives "0", then zero-pads on
// the left to width; a wider number is kept whole, e.g. (7, 2) gives "07" and (2021, 2) gives
// "2021".
std::u16string Decimal(unsigned value, size_t width) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  if (text.size() < width) text.insert(0, width - text.size(), u'0');
  return text;
}

// Runs the generator; true when it ended with exit code 0.
bool RunGenerator(DumpConfig& config) {
  STARTUPINFOW startup = {};
  PROCESS_INFORMATION process = {};
  // Handles are inheritable (TRUE) and no console window is made; the executable comes from
  // generatorPath and the arguments from commandLine, which CreateProcessW may modify, hence the
  // writable buffer.
  if (!CreateProcessW(config.generatorPath, config.commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    // Logs the Win32 error, e.g. 2 (ERROR_FILE_NOT_FOUND) for a generator that does not exist.
    UM_LOG_AS(3, LogSeverity::kDbg) << u"DumpGen launch failed " << ULONG{GetLastError()};
    return false;
  }
  // Any wait result other than the process ending, whether a timeout or a failed wait, kills it
  // with code 0xFFFFFFFF, which is nonzero and so counts as failure.
  if (WaitForSingleObject(process.hProcess, kGeneratorLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 0xFFFFFFFF);
  }
  DWORD exitCode = 0;
  // If the exit code cannot be read, 0 is kept and the run counts as a success.
  if (!GetExitCodeProcess(process.hProcess, &exitCode)) exitCode = 0;
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  UM_LOG_AS(3, LogSeverity::kDbg) << u"DumpGen result " << ULONG{exitCode};
  return exitCode == 0;
}

// The fallback: the name is removed first and the file made anew, so a file or link planted under
// the shared temporary directory's predictable name is replaced, never opened or followed.
bool WriteMiniDump(const DumpConfig& config, MINIDUMP_EXCEPTION_INFORMATION& information, const WCHAR* file) {
  DeleteFileW(file);
  // CREATE_NEW fails if the name reappeared between the delete and the create, and share mode 0
  // keeps other opens out while the dump is written.
  HANDLE handle = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  // A name whose directory does not exist lands here: false, with no MinidumpWriteDump log line.
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool written =
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), handle, config.dumpType,
                        information.ExceptionPointers != nullptr ? &information : nullptr, nullptr, nullptr) != FALSE;
  UM_LOG_AS(3, LogSeverity::kDbg) << u"MinidumpWriteDump " << (written ? u"true" : u"false");
  CloseHandle(handle);
  return written;
}

// Leaves the configuration's lock when the scope ends.
class LockScope {
 public:
  explicit LockScope(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~LockScope() { LeaveCriticalSection(&lock_); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

}  // namespace

// An early return leaves commandTemplate as it started, so CreateDumpInt skips the generator and
// writes the dump itself.
DumpConfig::DumpConfig() {
  // A spin count of 0 makes the lock wait without spinning; failure throws, so no DumpConfig
  // exists without its lock.
  if (!InitializeCriticalSectionAndSpinCount(&lock, 0)) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  const std::u16string executable = ExecutablePath();
  // Keeps the trailing backslash; with no backslash rfind gives npos and npos + 1 wraps to 0,
  // giving an empty directory.
  const std::u16string directory = executable.substr(0, executable.rfind(u'\\') + 1);
  const std::optional<std::u16string> value = um_common::ReadProductString(u"UserDump");
  if (!value || value->empty()) return;
  // An over-long value is refused whole rather than cut.
  if (value->size() > um_common::kDumpCommandMax) {
    UM_LOG_AS(1, LogSeverity::kError) << u"UserDump refused: longer than 259 characters";
    return;
  }
  // The first word, up to the first space or the whole value when there is none, is taken relative
  // to the executable's directory, e.g. "dumpgen.exe /m 2" becomes that directory plus
  // dumpgen.exe.
  const std::u16string firstWord = value->substr(0, value->find(u' '));
  if (!CopyInto(generatorPath, directory + firstWord)) {
    UM_LOG_AS(1, LogSeverity::kError) << u"UserDump refused: the generator path is longer than 259 characters";
    return;
  }
  CopyInto(commandTemplate, *value);
  // The type comes from the raw value before any expansion, so "%" conversions never affect it.
  dumpType = DumpTypeOf(*value);
}

DumpConfig::~DumpConfig() { DeleteCriticalSection(&lock); }

// A single configuration for the module, built on first use with C++11 thread-safe static
// initialization, so UserDump is read once.
DumpConfig& ModuleDumpConfig() {
  static DumpConfig config;
  return config;
}

// Takes the final path component without its last extension, e.g. "C:\\...\\Service.exe" gives
// "Service"; a name with no dot is kept whole.
std::u16string ExecutableBaseName() {
  const std::u16string executable = ExecutablePath();
  std::u16string name = executable.substr(executable.rfind(u'\\') + 1);
  const size_t dot = name.rfind(u'.');
  return dot == std::u16string::npos ? name : name.substr(0, dot);
}

std::u16string DumpFilePath(std::u16string_view baseName) {
  WCHAR temp[kPathUnits] = {};
  // GetTempPathW returns the length without terminator, or the size needed when the buffer is too
  // small, so 260 or more means it did not fit.
  const DWORD length = GetTempPathW(static_cast<DWORD>(kPathUnits), temp);
  if (length == 0 || length >= kPathUnits) return {};
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  // The code is fixed at 0, so the hex field is always eight zeros.
  const DWORD exceptionCode = 0;
  std::u16string hex;
  for (int shift = 28; shift >= 0; shift -= 4) hex += u"0123456789ABCDEF"[(exceptionCode >> shift) & 0xF];
  // Fields are joined as base_code_year_month_day__hour_minute_second.dmp, each date and time
  // field zero-padded to 4 or 2 digits.
  std::u16string path = std::u16string(temp, length) + std::u16string(baseName) + u"_" + hex + u"_" +
                        Decimal(now.wYear, 4) + u"_" + Decimal(now.wMonth, 2) + u"_" + Decimal(now.wDay, 2) + u"__" +
                        Decimal(now.wHour, 2) + u"_" + Decimal(now.wMinute, 2) + u"_" + Decimal(now.wSecond, 2) +
                        u".dmp";
  // An empty result means the name would not fit a 260-unit buffer; WriteDump treats empty as
  // failure.
  if (path.size() >= kPathUnits) return {};
  return path;
}

void WriteDump() {
  DumpConfig& config = ModuleDumpConfig();
  static WCHAR dumpPath[kPathUnits];
  // Carries no exception pointers and names the calling thread, so the dump describes that thread
  // without an exception record.
  MINIDUMP_EXCEPTION_INFORMATION information = {GetCurrentThreadId(), nullptr, FALSE};
  // The path buffer is the module's; the configuration's lock keeps two dumps from sharing it.
  LockScope scope(config.lock);
  const std::u16string path = DumpFilePath(ExecutableBaseName());
  if (path.empty()) {
    UM_LOG_AS(1, LogSeverity::kError) << u"Dump file path longer than 259 characters";
    return;
  }
  // This copy cannot fail, since DumpFilePath only returns paths under 260 units.
  CopyInto(dumpPath, path);
  // The result is dropped; WriteDump reports nothing to its caller.
  CreateDumpInt(config, information, dumpPath);
}

bool CreateDumpInt(DumpConfig& config, MINIDUMP_EXCEPTION_INFORMATION& information, const WCHAR* file) {
  // A critical section is reentrant, so WriteDump's lock already held here does not deadlock;
  // holding it also serializes direct callers that share one configuration.
  LockScope scope(config.lock);
  const std::u16string name = std::u16string(u"CreateDumpInt ") + (file != nullptr ? file : u"<NULL>");
  // Logs a start line and, when the scope ends, a "succeeded" line with the elapsed time on every
  // return path, even a false result.
  CTimedScopeTrace trace(name.c_str(), 1, LogSeverity::kInfo, u"" __FILE__, __LINE__);
  if (config.commandTemplate[0] != 0) {
    std::u16string refusal;
    const std::u16string line = um_common::ExpandDumpCommand(
        config.commandTemplate,
        {GetCurrentProcessId(), file, static_cast<const void*>(information.ExceptionPointers), information.ThreadId},
        refusal);
    // A refused template starts no process but still reaches the in-process writer below.
    if (!refusal.empty()) {
      UM_LOG_AS(1, LogSeverity::kError) << u"UserDump template refused: " << refusal;
    } else {
      CopyInto(config.commandLine, line);
      // Only a generator that exits with 0 ends here; any failure falls through to the writer.
      if (RunGenerator(config)) return true;
    }
  }
  return WriteMiniDump(config, information, file);
}
