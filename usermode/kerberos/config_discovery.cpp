/*
 * Finds the Kerberos configuration files a profile is opened from, and the KDC profile path put
 * ahead of them. The configuration file is the first one found among KRB5_CONFIG, the krbconfig
 * product value under HKEY_CURRENT_USER and then HKEY_LOCAL_MACHINE, a krb5.ini beside this
 * module, and one in the current directory. Every path goes through HostPath, which maps it
 * through the platform sandbox when one is set. Allocations call CheckAllocation or ReservePath so
 * a test can make one fail per thread, and the public functions turn std::bad_alloc into
 * kOutOfMemory.
 */
#include "kerberos/config_discovery.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "allocation.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "kerberos/control.h"
#include "um_common/product_key.h"

namespace kerberos {
namespace {

// Allocations to let through before one fails; none fails while empty.
thread_local std::optional<unsigned> t_allocationsBeforeFailure;

// The last KDC profile path resolved, for the whole process.
struct KdcProfileCache {
  // Guards path, which any thread may read or replace; an empty path means nothing is resolved
  // yet.
  std::mutex mutex;
  std::string path;
};

KdcProfileCache& kdc_profile_cache() {
  static KdcProfileCache cache;
  return cache;
}

// A variable of the environment; an empty value names nothing.
std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The module's Windows path, whole however long; empty without one.
std::u16string ModulePath(HMODULE module) {
  std::u16string path;
  if (module == nullptr) return path;
  // GetModuleFileNameW returns the full buffer size when it truncates, so the buffer doubles until
  // the length is below it. For example, a 1500-unit path is cut short at 1024 and fits at 2048. A
  // result of 0 is a failure and gives the empty path.
  for (DWORD size = 1024;; size *= 2) {
    ReservePath(path, size);
    path.assign(size, u'\0');
    const DWORD length = GetModuleFileNameW(module, path.data(), size);
    if (length == 0) return {};
    if (length < size) {
      path.resize(length);
      return path;
    }
  }
}

// The path's directory with its last backslash or slash; empty when it has none.
std::u16string_view Directory(std::u16string_view path) {
  // The separator is kept so a file name can be appended directly: C:\p\m.dll gives C:\p\.
  const size_t separator = path.find_last_of(u"\\/");
  return separator == std::u16string_view::npos ? std::u16string_view() : path.substr(0, separator + 1);
}

// A host path from the root, a Windows path from a drive's root, or a share's or device's path.
bool IsAbsolute(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return true;
  // ORing with 0x20 folds an upper-case letter to lower case. C:/x and c:\x pass, while the
  // drive-relative C:x and a bare name do not.
  return path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// The current directory's "krb5.ini", joined with '/'.
std::optional<std::string> CurrentDirectoryFile() {
  std::error_code failed;
  const std::filesystem::path directory = std::filesystem::current_path(failed);
  if (failed) return std::nullopt;
  std::string path;
  ReservePath(path, directory.native().size() + 1 + std::string_view(kConfigFileName).size());
  path = directory.native();
  path += '/';
  path += kConfigFileName;
  return path;
}

// The KDC profile path: resolved when the cache is empty or KRB5_KDC_DB is set, and cached.
std::string CachedKdcProfile() {
  // Checked before locking. While KRB5_KDC_DB is set, each call resolves the path again; otherwise
  // the first resolution is kept until forget_kdc_profile clears it.
  const bool fromDatabaseVariable = EnvironmentValue("KRB5_KDC_DB").has_value();
  KdcProfileCache& cache = kdc_profile_cache();
  std::lock_guard hold(cache.mutex);
  if (cache.path.empty() || fromDatabaseVariable) {
    cache.path = ResolveKdcDatabasePath(kKdcProfileName, GetCurrentModuleHandle());
  }
  std::string path;
  // The copy is made under the lock, and through ReservePath so that a test can make it fail.
  ReservePath(path, cache.path.size());
  path = cache.path;
  return path;
}

krb5_error_code MapProfileError(long status) {
  if (status == ENOENT) return KRB5_CONFIG_CANTOPEN;
  // Statuses from PROF_SECTION_NOTOP to PROF_MISSING_OBRACE inclusive become
  // KRB5_CONFIG_BADFORMAT; any other status passes through unchanged.
  if (status >= PROF_SECTION_NOTOP && status <= PROF_MISSING_OBRACE) return KRB5_CONFIG_BADFORMAT;
  return static_cast<krb5_error_code>(status);
}

}  // namespace

void CheckAllocation() {
  // After fail_allocation_after(2), the first two checks pass and the third throws. The setting is
  // then cleared, so exactly one allocation fails.
  if (!t_allocationsBeforeFailure) return;
  if (*t_allocationsBeforeFailure > 0) {
    --*t_allocationsBeforeFailure;
    return;
  }
  t_allocationsBeforeFailure.reset();
  throw std::bad_alloc();
}

namespace control {

void forget_kdc_profile() {
  KdcProfileCache& cache = kdc_profile_cache();
  std::lock_guard hold(cache.mutex);
  cache.path.clear();
}

void fail_allocation_after(unsigned successes) { t_allocationsBeforeFailure = successes; }

void stop_failing_allocations() { t_allocationsBeforeFailure.reset(); }

}  // namespace control

std::string HostPath(std::string_view path) {
  std::shared_ptr<const platform::FileSandbox> box;
  try {
    box = platform::sandbox();
  } catch (const std::logic_error&) {
    // A std::logic_error from platform::sandbox() leaves the path as given, and so does a path the
    // sandbox does not map.
    return std::string(path);
  }
  const std::optional<std::filesystem::path> mapped = box->map(platform::to_utf16(path));
  return mapped ? mapped->string() : std::string(path);
}

HMODULE GetCurrentModuleHandle() {
  MEMORY_BASIC_INFORMATION region{};
  // This function's address lies in the module's image, and the base of the allocation holding it
  // is the module's handle. A failed query or an uncommitted region gives nullptr.
  const auto* own = reinterpret_cast<const void*>(&GetCurrentModuleHandle);
  if (VirtualQuery(own, &region, sizeof(region)) == 0 || region.State != MEM_COMMIT) return nullptr;
  return static_cast<HMODULE>(region.AllocationBase);
}

krb5_error_code ReadKrbConfigFromRegistry(std::u16string& path, HKEY hive) {
  try {
    CheckAllocation();  // the value's buffer
    // A missing value reads as the empty string and is not an error.
    path = um_common::ReadProductString(u"krbconfig", hive).value_or(u"");
    return 0;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

krb5_error_code FindKrb5IniInModuleDir(std::string& path) {
  try {
    const std::u16string module = ModulePath(GetCurrentModuleHandle());
    const std::u16string_view directory = Directory(module);
    std::string found;
    if (!directory.empty()) {
      std::string candidate;
      // Each UTF-16 unit of the directory can take up to three UTF-8 bytes.
      ReservePath(candidate, directory.size() * 3 + std::string_view(kConfigFileName).size());
      candidate = platform::to_utf8(directory);
      candidate += kConfigFileName;
      // Mapped before the existence test, so the test looks at the host's file. An error from
      // exists counts as not found and leaves path empty.
      candidate = HostPath(candidate);
      std::error_code ignored;
      if (std::filesystem::exists(candidate, ignored)) found = std::move(candidate);
    }
    path = std::move(found);
    return 0;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

krb5_error_code FindKerberosConfigFiles(std::vector<std::string>& files, bool secure) {
  try {
    std::string name;
    // Secure mode skips the environment, the user's hive and the module directory; the machine's
    // hive and the current directory are asked in either mode.
    if (!secure) name = EnvironmentValue("KRB5_CONFIG").value_or("");
    std::u16string value;
    if (name.empty() && !secure) {
      if (const krb5_error_code error = ReadKrbConfigFromRegistry(value, HKEY_CURRENT_USER); error != 0) return error;
    }
    if (name.empty() && value.empty()) {
      if (const krb5_error_code error = ReadKrbConfigFromRegistry(value, HKEY_LOCAL_MACHINE); error != 0) return error;
    }
    if (name.empty()) name = platform::to_utf8(value);
    if (name.empty() && !secure) {
      if (const krb5_error_code error = FindKrb5IniInModuleDir(name); error != 0) return error;
    }
    if (name.empty()) {
      std::optional<std::string> current;
      // Running out of memory while building the current directory's path is reported as
      // KRB5_CONFIG_CANTOPEN, not as kOutOfMemory.
      try {
        current = CurrentDirectoryFile();
      } catch (const std::bad_alloc&) {
      }
      if (!current) return KRB5_CONFIG_CANTOPEN;
      name = std::move(*current);
    }
    // The list is built apart and moved in at the end, so on failure files keeps its contents; on
    // success it holds one path.
    std::vector<std::string> list;
    CheckAllocation();
    list.push_back(HostPath(name));
    files = std::move(list);
    return 0;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

std::string ResolveKdcDatabasePath(std::string_view path, HMODULE module) {
  std::string prefix;
  // An absolute path is kept as it is. A relative one is prefixed with KRB5_KDC_DB, or else a
  // nonempty KDBPATH product value, or else the given module's directory. Prefix and path are
  // joined with no separator added.
  if (!IsAbsolute(path)) {
    if (std::optional<std::string> database = EnvironmentValue("KRB5_KDC_DB")) {
      prefix = std::move(*database);
    } else if (std::optional<std::u16string> kdbPath = um_common::ReadProductString(u"KDBPATH");
               kdbPath && !kdbPath->empty()) {
      prefix = platform::to_utf8(*kdbPath);
    } else {
      prefix = platform::to_utf8(Directory(ModulePath(module)));
    }
  }
  std::string resolved;
  ReservePath(resolved, prefix.size() + path.size());
  resolved = prefix;
  resolved += path;
  return resolved;
}

krb5_error_code AddKdcConfigFile(std::vector<std::string>& files) {
  try {
    std::string profile = EnvironmentValue("KRB5_KDC_PROFILE").value_or("");
    // KRB5_KDC_PROFILE is used as it is, without resolution; the cached path is used only when
    // that variable is missing or empty.
    if (profile.empty()) profile = CachedKdcProfile();
    std::vector<std::string> list;
    CheckAllocation();
    list.reserve(files.size() + 1);
    // The KDC profile goes first, ahead of the configuration files, and files is replaced only
    // once the new list is complete.
    list.push_back(HostPath(profile));
    list.insert(list.end(), files.begin(), files.end());
    files = std::move(list);
    return 0;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

krb5_error_code InitProfilePaths(bool secure, bool withKdcProfile, profile_t* profile) {
  std::vector<std::string> files;
  krb5_error_code error = FindKerberosConfigFiles(files, secure);
  if (error == 0 && withKdcProfile) error = AddKdcConfigFile(files);
  if (error != 0) return error;
  std::vector<const char*> list;
  try {
    // The pointers point into files, which outlives both profile_init calls; the list ends with
    // nullptr.
    for (const std::string& file : files) list.push_back(file.c_str());
    list.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  profile_t opened = nullptr;
  long status = profile_init(list.data(), &opened);
  // No listed file exists: the context starts with an empty profile.
  if (status == ENOENT) status = profile_init(nullptr, &opened);
  if (status != 0) return MapProfileError(status);
  *profile = opened;
  return 0;
}

}  // namespace kerberos
