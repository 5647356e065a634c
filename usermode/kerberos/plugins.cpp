/*
 * Finds and loads the locator plug-ins: the directory comes from the profile's plugin_dir or, when
 * that is absent, from the folder of the loaded module, and each "*.so" in it is opened only after
 * the directory and the file pass ownership and mode checks, prove to be regular files other than
 * this code's own file, and export the required name. Loading goes through a duplicate of the
 * checked descriptor under /proc/self/fd, and the result is kept only when the loader's mapping
 * comes from that same device and inode. LoadedPlugin owns the module handle and that descriptor
 * together, and a process-wide hook, guarded by a mutex, can watch each path as it passes the
 * checks.
 */
#include "kerberos/plugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/sysmacros.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "allocation.h"
#include "base/text.h"
#include "kerberos/config_discovery.h"
#include "kerberos/control.h"
#include "kerberos/elf_exports.h"
#include "kerberos/trace.h"
#include "um/module.h"

namespace kerberos {
namespace {

// The answer for a file that is skipped rather than failed: not regular, the module itself,
// without the export, or refused by the loader.
constexpr int kNotAPlugin = ENOENT;

// The hook set through set_plugin_checked_hook; the mutex guards only the stored function, not its
// calls.
struct CheckedHook {
  std::mutex mutex;
  std::function<void(const std::string&)> hook;
};

// A function-local static, built once on first use with thread-safe initialisation.
CheckedHook& checked_hook() {
  static CheckedHook instance;
  return instance;
}

// The hook is copied under the lock and called after the lock is released, so a hook that sets or
// clears the hook does not deadlock, and a hook replaced meanwhile still runs to its end.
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
  // A negative number holds nothing, so a failed open can be wrapped directly and its errno read
  // afterwards.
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
  // Traced: mode 0755 owned by us passes; 0775 fails on the group write bit, as does any file
  // owned by another user whatever its mode.
  return (status.st_uid == 0 || status.st_uid == geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file holding this code, which is never loaded as a plug-in of itself.
std::optional<std::pair<dev_t, ino_t>> OwnFile() {
  // dladdr on this function names the object it was loaded from; the comparison then goes by
  // device and inode, so the same file reached under another name is still recognised.
  Dl_info info{};
  struct stat status{};
  if (dladdr(reinterpret_cast<const void*>(&OwnFile), &info) == 0 || info.dli_fname == nullptr ||
      stat(info.dli_fname, &status) != 0) {
    // With no answer, no file is treated as the module's own.
    return std::nullopt;
  }
  return std::pair(status.st_dev, status.st_ino);
}

// The file an object of the loader was mapped from: the mapping holding its dynamic section, as
// /proc/self/maps lists it ("start-end perms offset major:minor inode path").
std::optional<std::pair<dev_t, ino_t>> LoadedFile(void* module) {
  link_map* map = nullptr;
  // The link map's l_ld is the address of the object's dynamic section, which lies inside one of
  // the object's own mappings.
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return std::nullopt;
  const auto address = reinterpret_cast<uintptr_t>(map->l_ld);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0;
    unsigned long end = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
    // The major and minor numbers are parsed as hex and the inode as decimal; lines that do not
    // yield all five are passed over. Traced: "7f00-7f80 r--p 00000000 08:01 1234 /x.so" gives
    // device makedev(8, 1) and inode 1234.
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %x:%x %lu", &start, &end, &major, &minor, &inode) != 5) continue;
    if (address >= start && address < end) return std::pair(makedev(major, minor), static_cast<ino_t>(inode));
  }
  // No mapping holds the section, so the caller sees no match with any checked file.
  return std::nullopt;
}

// The export check over a read-only mapping of the open file.
bool ExportsName(int fd, size_t size, const char* name) {
  // mmap rejects a zero length, and an empty file exports nothing.
  if (size == 0) return false;
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) return false;
  // The answer is taken before munmap, since the span points into the mapping.
  const bool found = FindExportInDataFileImage(std::span(static_cast<const std::byte*>(mapping), size), name).has_value();
  munmap(mapping, size);
  return found;
}

// Opens the directory when it is one and is safe: its descriptor, or the error number.
int OpenSafeDirectory(const std::string& path, int& error) {
  // O_DIRECTORY makes open fail on anything but a directory; the errno it sets is handed back
  // through `error`.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat status{};
  // An unsafe directory, or one fstat cannot read, is reported as EACCES whatever fstat's own
  // errno.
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
  // O_NOFOLLOW refuses a symbolic link as the last name, and O_NONBLOCK keeps a FIFO from blocking
  // the open before the regular-file test rejects it; every check below runs on this descriptor,
  // not on the name.
  const Descriptor file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return errno;
  struct stat status{};
  if (fstat(file.get(), &status) != 0) return errno;
  // Directories, devices and FIFOs count as not a plug-in, while a regular file failing IsSafe is
  // EACCES.
  if (!S_ISREG(status.st_mode)) return kNotAPlugin;
  if (!IsSafe(status)) return EACCES;
  // Installed in its own plug-in directory, the module would otherwise load and ask itself.
  if (const auto own = OwnFile(); own && own->first == status.st_dev && own->second == status.st_ino) {
    return kNotAPlugin;
  }
  if (!ExportsName(file.get(), static_cast<size_t>(status.st_size), requiredExport)) return kNotAPlugin;
  // The hook runs after every check and before dlopen, so it sees exactly the paths about to be
  // loaded.
  RunCheckedHook(path);
  // Loaded through the descriptor that was checked, whatever the name now points at. The loader
  // knows objects by the name they were loaded under, so the descriptor stays open while the
  // plug-in is loaded (no other file gets its number), and the object the loader gives back must
  // be the checked file.
  const int kept = fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  // The duplicate, not `file`, is what LoadedPlugin keeps; `file` closes on return.
  if (kept < 0) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(kept);
  // Traced: a duplicate numbered 7 is loaded as "/proc/self/fd/7".
  void* module = dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // Closed here because nothing owns the duplicate yet; the text becomes "unable to load dll: "
    // plus the loader's reason, or the bare prefix when dlerror has none.
    close(kept);
    const char* reason = dlerror();
    errorInfo = std::string("unable to load dll") + (reason != nullptr ? std::string(": ") + reason : "");
    return kNotAPlugin;
  }
  // From here the handle and duplicate are owned, so the refusal below unloads and closes both as
  // `loaded` goes out of scope.
  LoadedPlugin loaded(module, kept);
  // A different device or inode, or no answer from LoadedFile, means the loader handed back some
  // other object.
  if (LoadedFile(module) != std::pair(status.st_dev, status.st_ino)) {
    errorInfo = "unable to load dll: the loader answered with another file";
    return kNotAPlugin;
  }
  plugin.emplace(std::move(loaded));
  return 0;
}

// The names of the directory's "*.so" entries, in name order.
std::vector<std::string> PluginNames(int directory) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and the caller's directory descriptor stays open for openat.
  const int copy = dup(directory);
  if (copy < 0) return names;
  DIR* scan = fdopendir(copy);
  if (scan == nullptr) {
    close(copy);
    return names;
  }
  while (const dirent* entry = readdir(scan)) {
    const std::string_view name = entry->d_name;
    // Only names ending in ".so" are kept; "." and ".." are skipped explicitly.
    if (name == "." || name == ".." || !name.ends_with(".so")) continue;
    names.emplace_back(name);
  }
  closedir(scan);
  // readdir's order is unspecified; sorting makes the walk go in name order, a.so before b.so.
  std::sort(names.begin(), names.end());
  return names;
}

// The host path of a directory without one trailing separator.
std::string DirectoryHostPath(std::u16string_view directory) {
  // Only one separator is removed: u"C:\\dir\\" becomes u"C:\\dir" before HostPath.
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
    // The self check keeps Unload from closing what is being assigned; after the move the source
    // holds nothing, so its destructor does nothing.
    Unload();
    module_ = std::exchange(other.module_, nullptr);
    file_ = std::exchange(other.file_, -1);
  }
  return *this;
}

LoadedPlugin::~LoadedPlugin() { Unload(); }

void LoadedPlugin::Unload() {
  // dlclose comes before close, so the descriptor number stays taken while the object is loaded.
  if (module_ != nullptr) dlclose(module_);
  if (file_ >= 0) close(file_);
  // Reset so that a second Unload, or the destructor after one, does nothing.
  module_ = nullptr;
  file_ = -1;
}

// A moved-from or unloaded plug-in answers null for every name.
void* LoadedPlugin::Find(const char* name) const { return module_ != nullptr ? dlsym(module_, name) : nullptr; }

std::optional<std::u16string> Utf8ToWide(const char* text) {
  // Null or invalid UTF-8 gives nullopt rather than a partly converted string.
  if (text == nullptr || !platform::is_valid_utf8(text)) return std::nullopt;
  return platform::to_utf16(text);
}

std::optional<std::u16string> GetPluginDirectory(krb5_context context) {
  std::optional<std::u16string> directory;
  profile_t profile = nullptr;
  char* configured = nullptr;
  if (context != nullptr && krb5_get_profile(context, &profile) == 0) {
    // A missing profile or key leaves configured null, and the module's folder is used instead.
    profile_get_string(profile, "libdefaults", "plugin_dir", nullptr, nullptr, &configured);
    profile_release(profile);
  }
  if (configured != nullptr) {
    directory = Utf8ToWide(configured);
    profile_release_string(configured);
    // An invalid plugin_dir does not fall back to the module's folder: the answer is nullopt, with
    // a trace.
    if (!directory) KerberosTrace(0, "plug-in directory: plugin_dir is not UTF-8");
  } else {
    WCHAR module[kPluginDirectoryUnits];
    const DWORD length = GetModuleFileNameW(GetCurrentModuleHandle(), module, kPluginDirectoryUnits);
    if (length == 0) return std::nullopt;
    // A length equal to the buffer size means the path was cut, so it is refused rather than used
    // shortened.
    if (length >= kPluginDirectoryUnits) {
      KerberosTrace(0, "plug-in directory: the module's path is longer than %zu characters", kPluginDirectoryUnits - 1);
      return std::nullopt;
    }
    const std::u16string_view path(module, length);
    const size_t separator = path.find_last_of(u"\\/");
    if (separator == std::u16string_view::npos) return std::nullopt;
    // Traced: u"C:\\Program Files\\Test\\np.dll" gives u"C:\\Program Files\\Test", cut at the last
    // separator of either kind.
    directory = std::u16string(path.substr(0, separator));
  }
  // This matters for plugin_dir, since the module's folder is already shorter than the buffer.
  if (directory && directory->size() >= kPluginDirectoryUnits) {
    KerberosTrace(0, "plug-in directory: plugin_dir is longer than %zu characters", kPluginDirectoryUnits - 1);
    return std::nullopt;
  }
  return directory;
}

krb5_error_code OpenPluginDirectories(const std::vector<std::u16string>& directories, PluginList& plugins,
                                      std::string& errorInfo) {
  try {
    // Built apart and moved into `plugins` only at the end, so an allocation failure leaves the
    // caller's list as it was while the partial list unloads its plug-ins.
    PluginList loaded;
    for (const std::u16string& directory : directories) {
      const std::string host = DirectoryHostPath(directory);
      int error = 0;
      const Descriptor opened(OpenSafeDirectory(host, error));
      // A missing or unsafe directory is passed over, not reported.
      if (opened.get() < 0) continue;
      for (const std::string& name : PluginNames(opened.get())) {
        std::optional<LoadedPlugin> plugin;
        // A rejected file is skipped too; errorInfo keeps the text of the last refused load, and
        // the call still returns 0 even if nothing loaded.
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
  // Traced: "/usr/lib/x.so" gives "/usr/lib" and "x.so"; "/x.so" gives "/" and "x.so"; "x.so"
  // gives "." and "x.so".
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int error = 0;
  const Descriptor opened(OpenSafeDirectory(directory, error));
  // The directory's errno, or EACCES when it is unsafe, comes back unchanged.
  if (opened.get() < 0) return error;
  return OpenCheckedAt(opened.get(), name, path, requiredExport, plugin, errorInfo);
}

}  // namespace kerberos
