// The user-interface languages: the user's and the system's default (settable, um/control/language.h;
// 0x409 unless set) and each thread's preferred list, which FormatMessageW follows for language 0
// (um/message.h). Lists are double-NUL lists of language identifiers, each four upper-case
// hexadecimal digits ("0409").
#pragma once

#include "um/types.h"

using LANGID = WORD;
using PZZWSTR = WCHAR*;
using PCZZWSTR = const WCHAR*;

#define MAKELANGID(primary, sub) (static_cast<LANGID>((static_cast<WORD>(sub) << 10) | static_cast<WORD>(primary)))
#define PRIMARYLANGID(lang) (static_cast<WORD>(lang) & 0x3FF)
#define SUBLANGID(lang) (static_cast<WORD>(lang) >> 10)

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
inline constexpr LANGID LANG_USER_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);      // 0x400
inline constexpr LANGID LANG_SYSTEM_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);  // 0x800

inline constexpr DWORD MUI_RESET_FILTERS = 0x001;
inline constexpr DWORD MUI_LANGUAGE_ID = 0x004;
inline constexpr DWORD MUI_LANGUAGE_NAME = 0x008;
inline constexpr DWORD MUI_THREAD_LANGUAGES = 0x040;
inline constexpr DWORD MUI_CONSOLE_FILTER = 0x100;

extern "C" {

LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();

// MUI_LANGUAGE_ID (MUI_LANGUAGE_NAME: ERROR_NOT_SUPPORTED) with a list of up to five languages
// sets the calling thread's list, as given; a null or empty list clears it (the count, when asked
// for, is then 0). MUI_CONSOLE_FILTER (alone, or with the list) turns the thread's console filter
// on, MUI_RESET_FILTERS off: while it is on and the process has a console window
// (GetConsoleWindow), a language the console cannot show (a complex script: Arabic, Hebrew,
// Persian, Urdu, Thai, the Indic languages) stands as English (0x409) in the thread's list as
// GetThreadPreferredUILanguages answers it and as FormatMessageW follows it. Other flags, an entry
// that is not four hexadecimal digits, or more than five: ERROR_INVALID_PARAMETER, nothing changed.
BOOL SetThreadPreferredUILanguages(DWORD flags, PCZZWSTR languages, PULONG count);

// MUI_LANGUAGE_ID (MUI_LANGUAGE_NAME: ERROR_NOT_SUPPORTED), with MUI_THREAD_LANGUAGES the thread's
// list alone, without it followed by the user's and the system's default languages not already in
// it. The size protocol: a null buffer (size 0) gives the units needed, terminators included; a
// buffer too small is ERROR_INSUFFICIENT_BUFFER with the units needed and nothing written. An empty
// list is two NULs. A null count or size: ERROR_INVALID_PARAMETER.
BOOL GetThreadPreferredUILanguages(DWORD flags, PULONG count, PZZWSTR languages, PULONG units);

}  // extern "C"
