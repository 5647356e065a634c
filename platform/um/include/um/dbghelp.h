// Dumps of the calling process. The stand-in writes a small self-describing text file in place of
// a minidump: "MDMP stand-in" and one "name=value" line each for the process ID, the thread ID of
// the exception information (0 without), whether it carries exception pointers, and the dump type.
#pragma once

#include "um/types.h"

using MINIDUMP_TYPE = DWORD;
inline constexpr MINIDUMP_TYPE MiniDumpNormal = 0;

struct EXCEPTION_POINTERS;

struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  EXCEPTION_POINTERS* ExceptionPointers;
  BOOL ClientPointers;
};
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;

extern "C" {

// Writes the dump to a file opened for writing. Only the calling process (GetCurrentProcess() or
// its ID) can be dumped, else ERROR_INVALID_PARAMETER; user streams and callbacks must be null
// (ERROR_NOT_SUPPORTED); a failure um::control::fail_minidumps chose gives FALSE with its error.
BOOL MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE dump_type,
                       PMINIDUMP_EXCEPTION_INFORMATION exception_param, void* user_stream_param,
                       void* callback_param);

}  // extern "C"
