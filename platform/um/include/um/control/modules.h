// What a program or test sets about the modules and identifiers of um/module.h.
#pragma once

#include <optional>
#include <string>

#include "um/module.h"

namespace um::control {

// The module's Windows full path from now on. False when the handle is no loaded module or the
// path is empty.
bool set_module_path(HMODULE module, std::u16string path);

// The executable's path; shorthand for set_module_path(GetModuleHandleW(nullptr), path).
bool set_executable_path(std::u16string path);

// Puts the routine into the module's name table under the name; a null routine removes the name.
// False when the handle is no loaded module.
bool set_proc_address(HMODULE module, std::string name, FARPROC routine);

// A module's file version, the four 16-bit parts, most significant first.
struct FileVersion {
  WORD major = 0;
  WORD minor = 0;
  WORD build = 0;
  WORD revision = 0;
};

// Gives the module a version resource holding `version` (um/resource.h); nullopt takes it away.
// False when the handle is no loaded module (null: the executable).
bool set_file_version(HMODULE module, std::optional<FileVersion> version);

// Back to the loaded state: every path derived again from the file names, every name table as
// first filled, no version resources.
void reset_modules();

// Fixes what GetCurrentProcessId answers (nullopt: the real identifier again).
void set_current_process_id(std::optional<DWORD> id);

// Fixes what GetCurrentThreadId answers on the calling thread (nullopt: its real identifier).
void set_current_thread_id(std::optional<DWORD> id);

}  // namespace um::control
