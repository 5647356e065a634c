#include "um_common/module_log.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "module_address.h"
#include "um/file.h"
#include "um/process.h"
#include "um/winternl.h"
#include "um_common/hrxex.h"
#include "um_common/log_settings.h"
#include "um_common/out_of_memory.h"
#include "um_common/singleton.h"

namespace {

constexpr std::u16string_view kNameSwitch = u"-name";

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool IsLeadSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsTrailSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One file-name component the file system takes: no separator, no control character, none of the
// characters Windows refuses in names, no unpaired surrogate.
bool IsFileNameComponent(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit < 0x20 || std::u16string_view(u"\\/<>:\"|?*").find(unit) != std::u16string_view::npos) return false;
    if (IsLeadSurrogate(unit) && i + 1 < text.size() && IsTrailSurrogate(text[i + 1])) {
      ++i;
    } else if (IsSurrogate(unit)) {
      return false;
    }
  }
  return true;
}

char16_t AsciiLower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 0x20) : unit; }

bool StartsWithSwitch(std::u16string_view text) {
  for (size_t i = 0; i < kNameSwitch.size(); ++i) {
    if (AsciiLower(text[i]) != kNameSwitch[i]) return false;
  }
  return true;
}

// GetModuleFileNameW with a buffer that doubles while the path fills it; empty when it fails.
std::u16string ModuleFileName(HMODULE module) {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The file name without its directory and extension; a name whose only dot comes first keeps it.
std::u16string FileTitle(const std::u16string& path) {
  std::u16string name = path.substr(path.rfind(u'\\') + 1);
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot != 0) name.erase(dot);
  return name;
}

PVOID g_moduleLogHandler = nullptr;

void RemoveModuleLogHandler() { RemoveVectoredExceptionHandler(g_moduleLogHandler); }

}  // namespace

namespace um_common {

std::optional<std::u16string> ProcessNameArgument(std::u16string_view commandLine) {
  size_t at = 0;
  for (;;) {
    at = std::min(commandLine.find_first_not_of(u' ', at), commandLine.size());
    if (commandLine.size() - at < kNameSwitch.size()) return std::nullopt;
    if (StartsWithSwitch(commandLine.substr(at))) break;
    at = std::min(commandLine.find(u' ', at), commandLine.size());
  }
  at = std::min(commandLine.find_first_not_of(u' ', at + kNameSwitch.size()), commandLine.size());
  const std::u16string_view value = commandLine.substr(at);
  if (value.empty() || !IsFileNameComponent(value)) return std::nullopt;
  return std::u16string(value);
}

std::optional<std::u16string> ProcessNameFromCommandLine() {
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto query =
      reinterpret_cast<NtQueryInformationProcessRoutine>(GetProcAddress(ntdll, "NtQueryInformationProcess"));
  if (query == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  if (query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), nullptr) < 0 ||
      basic.PebBaseAddress == nullptr || basic.PebBaseAddress->ProcessParameters == nullptr) {
    return std::nullopt;
  }
  const UNICODE_STRING& line = basic.PebBaseAddress->ProcessParameters->CommandLine;
  if (line.Buffer == nullptr) return std::nullopt;
  return ProcessNameArgument(std::u16string_view(line.Buffer, line.Length / sizeof(WCHAR)));
}

std::u16string GetLogFileName(HMODULE module) {
  std::u16string name;
  OrOutOfMemory([&] {
    const std::u16string executablePath = ModuleFileName(nullptr);
    const std::u16string modulePath = ModuleFileName(module);
    const std::u16string processId = u"(" + [] {
      const std::string digits = std::to_string(GetCurrentProcessId());
      return std::u16string(digits.begin(), digits.end());
    }() + u").log";
    if (modulePath == executablePath) {
      name = FileTitle(executablePath) + processId;
      return;
    }
    name = FileTitle(modulePath) + u"_" + ProcessNameFromCommandLine().value_or(FileTitle(executablePath)) + processId;
  });
  return name;
}

ModuleLog::ModuleLog(HINSTANCE instance) : instance_(instance) {}

void ModuleLog::Init(const std::u16string& fileName) {
  options_ = LoggerOptions{};
  try {
    stdex::singleton<CBasicFileLogger>::Instance().Init(fileName, u"Module log", true, &options_);
  } catch (const HRXEx&) {
    // The module goes without a log file.
  }
}

ModuleLog& SetUpModuleLog() {
  // The settings, then the logger, then the module log: static objects of different files are
  // built in no order C++ fixes, so these calls fix it. Both singletons are thus built before the
  // exit routine below is registered, and it runs before they are destroyed.
  stdex::singleton<BasicLogSettings>::Instance();
  stdex::singleton<CBasicFileLogger>::Instance();
  static ModuleLog moduleLog = [] {
    ModuleLog log(ModuleOfAddress(reinterpret_cast<const void*>(&SetUpModuleLog)));
    try {
      log.Init(GetLogFileName(log.instance_));
    } catch (const HRXEx&) {
      // No file name: the module goes without a log file.
    }
    log.handler_ = AddVectoredExceptionHandler(1, &LogVectoredException);
    g_moduleLogHandler = log.handler_;
    std::atexit(&RemoveModuleLogHandler);
    return log;
  }();
  return moduleLog;
}

}  // namespace um_common
