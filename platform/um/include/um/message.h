// Message texts: FormatMessageW from a message-table file loaded as data (LoadLibraryExW,
// um/module.h) or from the system's table of the codes this system uses, and LocalFree for the
// buffers it allocates.
#pragma once

#include <cstdarg>

#include "um/language.h"
#include "um/module.h"
#include "um/types.h"

using HLOCAL = void*;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

extern "C" {

// The text of a message as stored, inserts ("%1") and line ends kept: the stand-in formats no
// inserts, so FORMAT_MESSAGE_IGNORE_INSERTS is required (without it, or with FROM_STRING,
// ARGUMENT_ARRAY or a line width: ERROR_NOT_SUPPORTED). FROM_HMODULE looks in the module loaded as
// data (a module without a message table, null included: ERROR_RESOURCE_TYPE_NOT_FOUND; an unknown
// handle ERROR_INVALID_HANDLE), FROM_SYSTEM in the system's table (English only), both: the module
// first, then the system (the system's error when neither has it).
//
// The language: 0 takes the first of, in order, the thread's preferred UI languages (as the console
// filter leaves them), the user's and the system's default UI languages, 0x409, LANG_NEUTRAL, then
// the message's first language; LANG_USER_DEFAULT is the user's default UI language,
// LANG_SYSTEM_DEFAULT the system's; any other gives that language alone or fails with
// ERROR_RESOURCE_LANG_NOT_FOUND. An identifier the table lacks is ERROR_MR_MID_NOT_FOUND.
//
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really a LPWSTR* that receives a buffer of at
// least `size` units, freed with LocalFree; otherwise the text and its terminator go to `buffer`
// of `size` units (too small: ERROR_INSUFFICIENT_BUFFER, nothing written). Returns the units
// written without the terminator, 0 on failure.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer, DWORD size,
                     va_list* arguments);

// Frees what FormatMessageW allocated: null on success (null in, null out); a block it did not
// hand out is returned with ERROR_INVALID_HANDLE.
HLOCAL LocalFree(HLOCAL memory);

}  // extern "C"
