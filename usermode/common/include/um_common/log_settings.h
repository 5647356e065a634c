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

#include "um/types.h"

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

 private:
  // A value read from the registry and the tick it was read at (nullopt: never).
  struct RegistryNumber {
    uint32_t value = 0;
    std::optional<uint64_t> readAt;
  };

  // The level limit and the ticks it stays valid for, read without the lock: every log statement
  // asks for it. Published under the settings' lock, so one writer at a time; a reader that meets
  // a publication in progress, or a tick outside the window, takes the locked path.
  class CachedLevel {
   public:
    // False when the caller must take the locked path.
    bool Read(uint64_t now, uint32_t& level) const;
    void Publish(uint32_t level, uint64_t validFrom, uint64_t validUntil);

   private:
    std::atomic<uint32_t> sequence_{0};  // odd while a publication is in progress
    std::atomic<uint32_t> level_{0};
    std::atomic<uint64_t> validFrom_{1};  // an empty window until the first publication
    std::atomic<uint64_t> validUntil_{0};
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
  CachedLevel cachedLevel_;
};
