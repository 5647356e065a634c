#include "kerberos/plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <span>
#include <string_view>

#include "allocation.h"
#include "base/text.h"
#include "kerberos/config_discovery.h"
#include "kerberos/control.h"
#include "kerberos/elf_exports.h"
#include "kerberos/trace.h"
#include "um/module.h"

namespace kerberos {
namespace {

constexpr int kNotAPlugin = ENOENT;

struct CheckedHook {
  std::mutex mutex;
  std::function<void(const std::string&)> hook;
};

CheckedHook& checked_hook() {
  static CheckedHook instance;
  return instance;
}

void RunCheckedHook(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    CheckedHook& checked = checked_hook();
    std::lock_guard hold(checked.mutex);
    hook = checked.hook;
  }
  if (hook) hook(path);
}

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owned by root or by us, and writable by no one else.
bool IsSafe(const struct stat& status) {
  return (status.st_uid == 0 || status.st_uid == geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file holding this code, which is never loaded as a plug-in of itself.
std::optional<std::pair<dev_t, ino_t>> OwnFile() {
  Dl_info info{};
  struct stat status{};
  if (dladdr(reinterpret_cast<const void*>(&OwnFile), &info) == 0 || info.dli_fname == nullptr ||
      stat(info.dli_fname, &status) != 0) {
    return std::nullopt;
  }
  return std::pair(status.st_dev, status.st_ino);
}

// The export check over a read-only mapping of the open file.
bool ExportsName(int fd, size_t size, const char* name) {
  if (size == 0) return false;
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) return false;
  const bool found = FindExportInDataFileImage(std::span(static_cast<const std::byte*>(mapping), size), name).has_value();
  munmap(mapping, size);
  return found;
}

// Opens the directory when it is one and is safe: its descriptor, or the error number.
int OpenSafeDirectory(const std::string& path, int& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat status{};
  if (fstat(fd, &status) != 0 || !IsSafe(status)) {
    close(fd);
    error = EACCES;
    return -1;
  }
  return fd;
}

// OpenPluginChecked for `name` of an open, checked directory; `path` names it for the hook.
krb5_error_code OpenCheckedAt(int directory, const std::string& name, const std::string& path,
                              const char* requiredExport, std::optional<LoadedPlugin>& plugin, std::string& errorInfo) {
  const Descriptor file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return errno;
  struct stat status{};
  if (fstat(file.get(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return kNotAPlugin;
  if (!IsSafe(status)) return EACCES;
  if (const auto own = OwnFile(); own && own->first == status.st_dev && own->second == status.st_ino) {
    return kNotAPlugin;
  }
  if (!ExportsName(file.get(), static_cast<size_t>(status.st_size), requiredExport)) return kNotAPlugin;
  RunCheckedHook(path);
  // Loaded through the descriptor that was checked, whatever the name now points at.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  void* module = dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    errorInfo = std::string("unable to load dll") + (reason != nullptr ? std::string(": ") + reason : "");
    return kNotAPlugin;
  }
  plugin.emplace(module);
  return 0;
}

// The names of the directory's "*.so" entries, in name order.
std::vector<std::string> PluginNames(int directory) {
  std::vector<std::string> names;
  const int copy = dup(directory);
  if (copy < 0) return names;
  DIR* scan = fdopendir(copy);
  if (scan == nullptr) {
    close(copy);
    return names;
  }
  while (const dirent* entry = readdir(scan)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !name.ends_with(".so")) continue;
    names.emplace_back(name);
  }
  closedir(scan);
  std::sort(names.begin(), names.end());
  return names;
}

// The host path of a directory without one trailing separator.
std::string DirectoryHostPath(std::u16string_view directory) {
  if (directory.ends_with(u'/') || directory.ends_with(u'\\')) directory.remove_suffix(1);
  return HostPath(platform::to_utf8(directory));
}

}  // namespace

namespace control {

void set_plugin_checked_hook(std::function<void(const std::string& path)> hook) {
  CheckedHook& checked = checked_hook();
  std::lock_guard hold(checked.mutex);
  checked.hook = std::move(hook);
}

}  // namespace control

LoadedPlugin& LoadedPlugin::operator=(LoadedPlugin&& other) noexcept {
  if (this != &other) {
    if (module_ != nullptr) dlclose(module_);
    module_ = other.module_;
    other.module_ = nullptr;
  }
  return *this;
}

LoadedPlugin::~LoadedPlugin() {
  if (module_ != nullptr) dlclose(module_);
}

void* LoadedPlugin::Find(const char* name) const { return module_ != nullptr ? dlsym(module_, name) : nullptr; }

std::optional<std::u16string> Utf8ToWide(const char* text) {
  if (text == nullptr || !platform::is_valid_utf8(text)) return std::nullopt;
  return platform::to_utf16(text);
}

std::optional<std::u16string> GetPluginDirectory(krb5_context context) {
  std::optional<std::u16string> directory;
  profile_t profile = nullptr;
  char* configured = nullptr;
  if (context != nullptr && krb5_get_profile(context, &profile) == 0) {
    profile_get_string(profile, "libdefaults", "plugin_dir", nullptr, nullptr, &configured);
    profile_release(profile);
  }
  if (configured != nullptr) {
    directory = Utf8ToWide(configured);
    profile_release_string(configured);
    if (!directory) KerberosTrace(0, "plug-in directory: plugin_dir is not UTF-8");
  } else {
    WCHAR module[kPluginDirectoryUnits];
    const DWORD length = GetModuleFileNameW(GetCurrentModuleHandle(), module, kPluginDirectoryUnits);
    if (length == 0) return std::nullopt;
    if (length >= kPluginDirectoryUnits) {
      KerberosTrace(0, "plug-in directory: the module's path is longer than %zu characters", kPluginDirectoryUnits - 1);
      return std::nullopt;
    }
    const std::u16string_view path(module, length);
    const size_t separator = path.find_last_of(u"\\/");
    if (separator == std::u16string_view::npos) return std::nullopt;
    directory = std::u16string(path.substr(0, separator));
  }
  if (directory && directory->size() >= kPluginDirectoryUnits) {
    KerberosTrace(0, "plug-in directory: plugin_dir is longer than %zu characters", kPluginDirectoryUnits - 1);
    return std::nullopt;
  }
  return directory;
}

krb5_error_code OpenPluginDirectories(const std::vector<std::u16string>& directories, PluginList& plugins,
                                      std::string& errorInfo) {
  try {
    PluginList loaded;
    for (const std::u16string& directory : directories) {
      const std::string host = DirectoryHostPath(directory);
      int error = 0;
      const Descriptor opened(OpenSafeDirectory(host, error));
      if (opened.get() < 0) continue;
      for (const std::string& name : PluginNames(opened.get())) {
        std::optional<LoadedPlugin> plugin;
        if (OpenCheckedAt(opened.get(), name, host + "/" + name, kServiceLocatorExport, plugin, errorInfo) != 0) {
          continue;
        }
        CheckAllocation();
        loaded.push_back(std::move(*plugin));
      }
    }
    plugins = std::move(loaded);
    return 0;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

krb5_error_code OpenPluginChecked(const std::string& path, const char* requiredExport,
                                  std::optional<LoadedPlugin>& plugin, std::string& errorInfo) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int error = 0;
  const Descriptor opened(OpenSafeDirectory(directory, error));
  if (opened.get() < 0) return error;
  return OpenCheckedAt(opened.get(), name, path, requiredExport, plugin, errorInfo);
}

}  // namespace kerberos
