// The Kerberos traces of our contexts and of our own Kerberos routines go to the module's file
// logger (stdex::singleton<CBasicFileLogger>) at level 3 as "DBG" lines, with line 0 and the
// prefix as the file name; the logger decides whether a line is written. Nothing here fails.
#pragma once

#include <cstdarg>
#include <string_view>

#include "um/types.h"

namespace kerberos {

// Formats the message (printf) and writes it; the level is not used.
void KerberosTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into 128 bytes, doubling while the text does not fit (each try from a fresh copy of
// `arguments`), converts it from UTF-8 and writes it with an empty prefix.
void KerberosTraceV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// Writes the text without its one trailing line feed, if it has one.
void WriteKerberosTraceLine(const WCHAR* prefix, std::u16string_view text);

}  // namespace kerberos
