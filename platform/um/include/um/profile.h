// Initialization files (".ini"): sections in brackets, "key=value" lines. A file starting with the
// byte order mark FF FE is UTF-16LE; any other is 8-bit text in the ANSI code page (UTF-8 here,
// an EF BB BF mark skipped). Files are read through the process's file sandbox (um/file.h).
#pragma once

#include "um/types.h"

extern "C" {

// Copies the value of `key_name` in section `app_name` of `file_name` into `returned`: section and
// key are matched without regard to case (the first of each that matches counts); the value is
// the text after the first "=", with surrounding blanks removed and then one pair of matching
// outer quotes (" or ') when it has them. When the file, the section or the key is missing the
// default is copied instead (null: empty), with trailing blanks removed, and the last error is
// ERROR_FILE_NOT_FOUND. A text longer than `size` - 1 units is cut to that many. Returns the units
// copied, without the terminator.
//
// A null `key_name` copies the section's key names, a null `app_name` the file's section names,
// each followed by a zero and the list by one more; a list that does not fit is cut to `size` - 2
// units and the result is `size` - 2. A name without a backslash is looked up in "C:\Windows\".
// A null `returned` or a `size` of 0 copies nothing and returns 0.
DWORD GetPrivateProfileStringW(LPCWSTR app_name, LPCWSTR key_name, LPCWSTR default_value, LPWSTR returned, DWORD size,
                               LPCWSTR file_name);

}  // extern "C"
