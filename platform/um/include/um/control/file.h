// For tests and programs: the settings of the user-mode file routines.
#pragma once

#include <string>
#include <string_view>

#include "um/types.h"

namespace um::control {

inline constexpr std::u16string_view kDefaultTempPath = u"C:\\Windows\\Temp\\";

// What GetTempPathW answers; a backslash is added when `path` lacks one. The directory is not
// created here.
void set_temp_path(std::u16string_view path);
std::u16string temp_path();

// Makes every CreateFileW of `windows_path` (any spelling that reaches the same file) fail with
// `error` until clear_file_failures(); ERROR_SUCCESS clears the path's failure. Needs the
// sandbox; a path it refuses throws std::invalid_argument.
void fail_opens(std::u16string_view windows_path, DWORD error);
// The same for SetFilePointer, WriteFile and ReadFile on handles to that file, those already open
// included: the call fails with `error` and changes neither the position nor the file.
void fail_seeks(std::u16string_view windows_path, DWORD error);
void fail_writes(std::u16string_view windows_path, DWORD error);
void fail_reads(std::u16string_view windows_path, DWORD error);
// Forgets every failure the four above set.
void clear_file_failures();

}  // namespace um::control
