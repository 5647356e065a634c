// The product's Kerberos plug-ins: shared objects in one directory (the profile's [libdefaults]
// plugin_dir, else the module's own directory), each loaded for execution only after its dynamic
// symbol table, read from a read-only mapping of the file, shows the entry point the caller
// requires. A file without it is never run.
//
// Safe form: code is loaded only from a regular file that, like its directory, is owned by root or
// the process's effective user and writable by no one else (no symbolic link is followed). The
// directory is opened once and each file once, relative to it; the checks, the export check and
// the load (dlopen of that descriptor) all use the one open file, so nothing swapped in between is
// loaded. The file holding this code itself is never loaded as a plug-in.
#pragma once

#include <krb5.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "um/types.h"

namespace kerberos {

// The characters the plug-in directory holds, its terminator included.
inline constexpr size_t kPluginDirectoryUnits = 260;
// The entry point of a server locator (the library's krb5/locate_plugin.h).
inline constexpr const char* kServiceLocatorExport = "service_locator";

// The UTF-16 form of a UTF-8 text; none for no text or text that is not UTF-8.
std::optional<std::u16string> Utf8ToWide(const char* text);

// The plug-in directory: [libdefaults] plugin_dir of the context's profile, else the module's
// path (GetCurrentModuleHandle) cut before its last backslash or slash. None, with a trace line,
// when it does not fit kPluginDirectoryUnits (or plugin_dir is not UTF-8, or there is no module
// path).
std::optional<std::u16string> GetPluginDirectory(krb5_context context);

// A plug-in loaded for execution from its open file; unloaded (and the file closed) when it goes.
class LoadedPlugin {
 public:
  LoadedPlugin(void* module, int file) : module_(module), file_(file) {}
  LoadedPlugin(LoadedPlugin&& other) noexcept : module_(other.module_), file_(other.file_) {
    other.module_ = nullptr;
    other.file_ = -1;
  }
  LoadedPlugin& operator=(LoadedPlugin&& other) noexcept;
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;
  ~LoadedPlugin();

  // The address of a symbol of the plug-in, or null.
  void* Find(const char* name) const;
  void* module() const { return module_; }

 private:
  void Unload();

  void* module_;
  int file_;
};
using PluginList = std::vector<LoadedPlugin>;

// Scans each directory (a Windows or host path; one trailing slash or backslash is ignored) for
// "*.so" files, in name order, and loads those OpenPluginChecked accepts with the export
// "service_locator" into `plugins` (replaced on success). A directory that cannot be opened or is
// not safe, and a file that fails a check, contribute nothing. 0, or 12 when memory runs out
// (`plugins` then unchanged and everything loaded unloaded again).
krb5_error_code OpenPluginDirectories(const std::vector<std::u16string>& directories, PluginList& plugins,
                                      std::string& errorInfo);

// Loads the file at the host path when it and its directory are safe, it is an ELF object
// exporting `requiredExport`, and it is not the file holding this code. 0; the system's error
// number when the file or its directory cannot be opened; EACCES (13) for a file or directory
// owned by another user or writable by others; 2 (ENOENT) for anything else that is no plug-in
// (not a regular file, no export, itself, a failed load: then `errorInfo` is "unable to load dll"
// and the loader's reason).
krb5_error_code OpenPluginChecked(const std::string& path, const char* requiredExport,
                                  std::optional<LoadedPlugin>& plugin, std::string& errorInfo);

}  // namespace kerberos
