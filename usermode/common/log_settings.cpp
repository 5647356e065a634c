#include "um_common/log_settings.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/scheduler.h"
#include "um/file.h"
#include "um/module.h"
#include "um/profile.h"
#include "um/time.h"
#include "um_common/out_of_memory.h"
#include "um_common/product_key.h"
#include "um_common/singleton.h"
#include "path_separator.h"

namespace {

using um_common::OrOutOfMemory;
using um_common::ReadProductNumber;
using um_common::ReadProductString;

// Every module asks for its settings while it starts, so they exist before its first statement.
[[maybe_unused]] const ILogSettings& g_moduleSettings = stdex::singleton<BasicLogSettings>::Instance();

constexpr const WCHAR* kIniFileName = u"ProductInfo2.ini";
constexpr const WCHAR* kIniSection = u"Logger";
// The registry is read again after this many milliseconds, the ini file after the second.
constexpr uint64_t kRegistryCacheMs = 10000;
constexpr uint64_t kIniCacheMs = 60000;
// Buffer sizes of the ini reads, in characters with the terminator.
constexpr DWORD kIniNumberChars = 20;
constexpr DWORD kIniPathChars = 260;

bool Due(const std::optional<uint64_t>& readAt, uint64_t now, uint64_t cacheMs) {
  return !readAt || now < *readAt || now - *readAt > cacheMs;
}

void AppendBackslashWhenMissing(std::u16string& path) {
  if (!path.ends_with(u'\\')) path += u'\\';
}

std::u16string ReadIniText(const std::u16string& iniPath, const WCHAR* key, DWORD chars) {
  std::vector<WCHAR> buffer(chars, u'\0');
  const DWORD copied = GetPrivateProfileStringW(kIniSection, key, u"", buffer.data(), chars, iniPath.c_str());
  return std::u16string(buffer.data(), copied);
}

// Decimal as the C library reads it: leading blanks and a sign, digits up to the first other
// character, 0 without digits; a value beyond 32 bits is held at the nearest end of the signed
// range.
uint32_t DecimalValue(std::u16string_view text) {
  size_t at = text.find_first_not_of(u" \t\r\n\v\f");
  if (at == std::u16string_view::npos) return 0;
  bool negative = false;
  if (text[at] == u'+' || text[at] == u'-') negative = text[at++] == u'-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    value = std::min<int64_t>(value * 10 + (text[at] - u'0'), int64_t{INT32_MAX} + 1);
  }
  if (negative) value = -value;
  value = std::clamp<int64_t>(value, INT32_MIN, INT32_MAX);
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

std::optional<uint32_t> IniNumber(const std::u16string& iniPath, const WCHAR* key) {
  const std::u16string text = ReadIniText(iniPath, key, kIniNumberChars);
  if (text.empty()) return std::nullopt;
  return DecimalValue(text);
}

// "." and "..", and paths starting with ".\" or "..\", are relative to the module's directory.
bool IsRelativeToModule(std::u16string_view path) {
  return path == u"." || path == u".." || path.starts_with(u".\\") || path.starts_with(u"..\\");
}

// The directory of the module that holds `address` (the executable when the query fails), with
// its trailing backslash.
std::u16string ModuleDirectoryOf(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  HMODULE module = nullptr;
  if (VirtualQuery(address, &region, sizeof(region)) != 0) module = static_cast<HMODULE>(region.AllocationBase);
  WCHAR path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  std::u16string directory(path);
  const size_t backslash = directory.rfind(u'\\');
  directory.erase(backslash == std::u16string::npos ? 0 : backslash + 1);
  return directory;
}

}  // namespace

// Every failure to grow a string ends in AtlThrow(E_OUTOFMEMORY), with the lock released.
BasicLogSettings::BasicLogSettings() {
  const void* caller = __builtin_return_address(0);
  OrOutOfMemory([this, caller] {
    moduleDirectory_ = ModuleDirectoryOf(caller);
    std::lock_guard hold(lock_);
    RefreshIni();
  });
  GetDataPath();
}

std::u16string BasicLogSettings::GetDataPath() {
  std::u16string path;
  OrOutOfMemory([this, &path] {
    std::lock_guard hold(lock_);
    RefreshDirectories();
    path = dataPath_;
  });
  return path;
}

std::u16string BasicLogSettings::GetLogPath() {
  std::u16string path;
  OrOutOfMemory([this, &path] {
    std::lock_guard hold(lock_);
    RefreshIni();
    if (iniLogPath_) {
      path = *iniLogPath_;
      return;
    }
    RefreshDirectories();
    path = defaultLogDirectory_;
  });
  return path;
}

uint32_t BasicLogSettings::GetLogLevel() {
  uint32_t level = 0;
  if (publishedLevel_.Read(level)) return level;
  const uint32_t starts = platform::Scheduler::starts();
  OrOutOfMemory([this, &level, starts] {
    std::lock_guard hold(lock_);
    level = IniOrRegistry(iniLogLevel_, registryLogLevel_, u"LogLevel");
    // Valid while neither source it came from is due: the ini file's window, and the registry's
    // when the ini file gives no level.
    uint64_t validUntil = *iniReadAt_ + kIniCacheMs;
    if (!iniLogLevel_) validUntil = std::min(validUntil, *registryLogLevel_.readAt + kRegistryCacheMs);
    publishedLevel_.Publish(level, starts, validUntil);
  });
  return level;
}

const PublishedLogLevel* BasicLogSettings::PublishedLevel() { return &publishedLevel_; }

PublishedLogLevel::~PublishedLogLevel() {
  platform::scheduler().with_lock([this](const platform::Locked& locked) {
    if (withdrawal_ != 0) platform::scheduler().cancel(withdrawal_, locked);
  });
}

void PublishedLogLevel::Publish(uint32_t level, uint32_t starts, uint64_t validUntil) {
  platform::Scheduler& clock = platform::scheduler();
  clock.with_lock([&](const platform::Locked& locked) {
    // Nothing stays published without its withdrawal, even when scheduling the new one fails.
    if (withdrawal_ != 0) clock.cancel(withdrawal_, locked);
    withdrawal_ = 0;
    word_.store(0, std::memory_order_release);
    // The first interrupt time whose tick count is past validUntil. The virtual clock moves only
    // under the lock held here, so a reading that is out of date by now (the clock started again,
    // or went past its window while the reading was made) is not published.
    const platform::Time due = static_cast<platform::Time>(validUntil + 1) * platform::kTimeUnitsPerMillisecond;
    if (platform::Scheduler::starts() != starts || clock.interrupt_time() >= due) return;
    withdrawal_ = clock.schedule(due, &PublishedLogLevel::Withdraw, this, locked);
    word_.store(uint64_t{Stamp(starts)} << 32 | level, std::memory_order_release);
  });
}

void PublishedLogLevel::Withdraw(void* context, const platform::Locked&) {
  auto* published = static_cast<PublishedLogLevel*>(context);
  published->word_.store(0, std::memory_order_release);
  published->withdrawal_ = 0;
}

uint32_t BasicLogSettings::GetLoggerFileCacheTime() {
  uint32_t time = 0;
  OrOutOfMemory([this, &time] {
    std::lock_guard hold(lock_);
    time = IniOrRegistry(iniCacheTime_, registryCacheTime_, u"LoggerFileCacheTime");
  });
  return time;
}

uint32_t BasicLogSettings::IniOrRegistry(const std::optional<uint32_t>& ini, RegistryNumber& registry,
                                         const WCHAR* valueName) {
  RefreshIni();
  if (ini) return *ini;
  const uint64_t now = GetTickCount64();
  if (Due(registry.readAt, now, kRegistryCacheMs)) {
    registry.value = ReadProductNumber(valueName);
    registry.readAt = now;
  }
  return registry.value;
}

void BasicLogSettings::RefreshDirectories() {
  const uint64_t now = GetTickCount64();
  if (!Due(directoriesReadAt_, now, kRegistryCacheMs)) return;
  std::u16string dataPath = ReadProductString(u"ProductDataPath").value_or(u"");
  if (!dataPath.empty() && !um_common::EndsWithSeparator(dataPath)) dataPath += u'\\';
  if (!dataPath.empty()) {
    defaultLogDirectory_ = dataPath + u"Logs\\";
  } else {
    WCHAR temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    defaultLogDirectory_.assign(temp, length <= MAX_PATH ? length : 0);
    AppendBackslashWhenMissing(defaultLogDirectory_);
  }
  dataPath_ = std::move(dataPath);
  directoriesReadAt_ = now;
}

void BasicLogSettings::RefreshIni() {
  const uint64_t now = GetTickCount64();
  if (!Due(iniReadAt_, now, kIniCacheMs)) return;
  const std::u16string iniPath = moduleDirectory_ + kIniFileName;
  iniLogLevel_ = IniNumber(iniPath, u"LogLevel");
  std::u16string logPath = ReadIniText(iniPath, u"LogPath", kIniPathChars);
  if (logPath.empty()) {
    iniLogPath_.reset();
  } else {
    if (IsRelativeToModule(logPath)) logPath = moduleDirectory_ + logPath;
    AppendBackslashWhenMissing(logPath);
    iniLogPath_ = std::move(logPath);
  }
  iniCacheTime_ = IniNumber(iniPath, u"LoggerFileCacheTime");
  iniReadAt_ = now;
}
