// How verbose a module's file logger is and where it writes. Two sources: the section "Logger" of
// "ProductInfo2.ini" beside the module, which wins, and the product's registry key. Each is kept
// and read again after a while (the ini file after 60 s, the registry after 10 s of the tick
// count), so an administrator can change the level of a running process. One instance per module:
// stdex::singleton<BasicLogSettings>. A source is due when more than its time has passed since it
// was read, or when the tick count is below that reading (a test's clock that started again).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/scheduler.h"
#include "um/types.h"

// The level limit as settings last read it, for the level test of every statement: published when
// the settings read their sources, and withdrawn by a deadline on the clock once the next read
// falls due, or when the clock starts again; so a reader neither calls nor reads the clock.
class PublishedLogLevel {
 public:
  PublishedLogLevel() = default;
  // Cancels the pending withdrawal.
  ~PublishedLogLevel();
  PublishedLogLevel(const PublishedLogLevel&) = delete;
  PublishedLogLevel& operator=(const PublishedLogLevel&) = delete;

  // False when nothing valid is published: the caller asks the settings.
  bool Read(uint32_t& level) const {
    const uint64_t word = word_.load(std::memory_order_acquire);
    if (word >> 32 != Stamp(platform::Scheduler::starts())) return false;
    level = static_cast<uint32_t>(word);
    return true;
  }

  // Publishes a level read with the clock of start count `starts` (taken before the clock was
  // read), valid while the tick count stays at or below `validUntil`. Publications are made one
  // at a time (under the settings' lock). A clock started since gets nothing published.
  void Publish(uint32_t level, uint32_t starts, uint64_t validUntil);

 private:
  // Never 0, the word of nothing published.
  static uint32_t Stamp(uint32_t starts) { return starts << 1 | 1; }
  static void Withdraw(void* context, const platform::Locked& locked);

  // The stamp of the clock's start count above the level; 0: nothing published.
  std::atomic<uint64_t> word_{0};
  // The pending withdrawal's deadline, under the scheduler's lock; 0: none.
  uint64_t withdrawal_ = 0;
};

class ILogSettings {
 public:
  virtual ~ILogSettings() = default;
  // "ProductDataPath" ending with a separator, or empty when it is not set.
  virtual std::u16string GetDataPath() = 0;
  // The log directory, ending with a backslash: the ini file's "LogPath", else the data path +
  // "Logs\", else the temporary directory.
  virtual std::u16string GetLogPath() = 0;
  // The level limit: the ini file's "LogLevel", else the registry's, else 0 (nothing is logged).
  virtual uint32_t GetLogLevel() = 0;
  // "LoggerFileCacheTime" from the ini file, else from the registry, else 0.
  virtual uint32_t GetLoggerFileCacheTime() = 0;
  // Where the level limit is published while it holds, for as long as the settings live; null
  // when GetLogLevel must be asked every time.
  virtual const PublishedLogLevel* PublishedLevel() { return nullptr; }
};

class BasicLogSettings : public ILogSettings {
 public:
  // The settings of the module that holds the caller's code: its directory is where the ini file
  // is looked for.
  BasicLogSettings();

  std::u16string GetDataPath() override;
  std::u16string GetLogPath() override;
  uint32_t GetLogLevel() override;
  uint32_t GetLoggerFileCacheTime() override;
  const PublishedLogLevel* PublishedLevel() override;

 private:
  // A value read from the registry and the tick it was read at (nullopt: never).
  struct RegistryNumber {
    uint32_t value = 0;
    std::optional<uint64_t> readAt;
  };

  void RefreshDirectories();
  void RefreshIni();
  uint32_t IniOrRegistry(const std::optional<uint32_t>& ini, RegistryNumber& registry, const WCHAR* valueName);

  std::mutex lock_;
  // With a trailing backslash.
  std::u16string moduleDirectory_;
  std::u16string dataPath_;
  std::u16string defaultLogDirectory_;
  std::optional<uint64_t> directoriesReadAt_;
  RegistryNumber registryLogLevel_;
  RegistryNumber registryCacheTime_;
  std::optional<uint64_t> iniReadAt_;
  // Absent when the ini file does not give the key.
  std::optional<uint32_t> iniLogLevel_;
  std::optional<std::u16string> iniLogPath_;
  std::optional<uint32_t> iniCacheTime_;
  PublishedLogLevel publishedLevel_;
};
