// Conversion between multi-byte text and UTF-16 with the Windows size protocol. The stand-in's
// ANSI and OEM code pages are UTF-8, as on a system set to use UTF-8 for its ANSI code page, so
// every accepted code page converts as CP_UTF8 does.
#pragma once

#include "um/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;

extern "C" {

// `source_bytes` -1 converts up to and including the terminating zero. With `dest_units` 0 the
// result is the number of UTF-16 units needed; otherwise the units written, or 0 with
// ERROR_INSUFFICIENT_BUFFER when they do not fit (nothing is written then). A malformed sequence
// becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS. A null or
// empty source, a negative size other than -1, or a null destination with a non-zero size is
// ERROR_INVALID_PARAMETER; an unknown code page too; another flag ERROR_INVALID_FLAGS.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_bytes, LPWSTR dest, int dest_units);

// The same protocol in the other direction, in bytes. An unpaired surrogate becomes U+FFFD (or
// fails with ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS). As on Windows, CP_UTF8
// takes no default character: a non-null `default_char` or `used_default_char` is
// ERROR_INVALID_PARAMETER; the ANSI code pages accept them and never use the default.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_units, LPSTR dest, int dest_bytes,
                        LPCSTR default_char, BOOL* used_default_char);

}  // extern "C"
