// Loaded modules, address queries, stack back traces, and the process and thread identifiers.
//
// Every ELF object of the process is a module: its handle is its load address (the lowest page of
// its first loadable segment), as a Windows module handle is its image base. Each module has a
// Windows full path, set by the program or test (um/control/modules.h) or derived from its Linux
// file name; this library itself is "ntdll.dll". GetProcAddress answers from a name table per
// module that the program or test edits; ntdll's starts with RtlCaptureStackBackTrace and
// NtQueryInformationProcess (um/winternl.h).
#pragma once

#include "um/types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();

inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_FREE = 0x10000;
inline constexpr DWORD MEM_PRIVATE = 0x20000;
inline constexpr DWORD MEM_MAPPED = 0x40000;
inline constexpr DWORD MEM_IMAGE = 0x1000000;

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD PAGE_EXECUTE = 0x10;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;

struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
using PMEMORY_BASIC_INFORMATION = MEMORY_BASIC_INFORMATION*;

inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// LoadLibraryExW: the file is mapped as data, for its resources alone (its message table).
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;

extern "C" {

// Null gives the executable. A name without a path matches a module's file name, a name with a
// backslash its full path, both case-insensitively; ".dll" is appended to a name without an
// extension. Not found: null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// Copies the module's full path (null: the executable). A buffer too small for the path and its
// terminator receives size - 1 characters and a terminator, the result is size and the last error
// ERROR_INSUFFICIENT_BUFFER (size 0 writes nothing). An unknown module gives 0 with
// ERROR_MOD_NOT_FOUND; a null buffer with a non-zero size, 0 with ERROR_INVALID_PARAMETER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// Looks the name up in the module's name table. Unknown module: ERROR_MOD_NOT_FOUND; unknown
// name, or an ordinal: ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// Loads a message-table file (um/message_table.h) as data; only LOAD_LIBRARY_AS_DATAFILE is
// taken (other flags, or a file handle: ERROR_INVALID_PARAMETER). A name without a backslash or
// slash is looked for in the executable's directory alone, the first place Windows looks (the
// stand-in has no current directory); a path goes through the file sandbox, which refuses relative
// ones (ERROR_INVALID_NAME). A missing file or directory is ERROR_MOD_NOT_FOUND, a file that is no
// message table ERROR_BAD_EXE_FORMAT. Each load has its own handle, an odd value as Windows gives
// data files, which only FormatMessageW and FreeLibrary take. Null on failure.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

// Unloads what LoadLibraryExW loaded; any other handle is ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE module);

// Describes the region holding the address: for a module's segment, MEM_IMAGE and MEM_COMMIT with
// the module handle as AllocationBase; for other mapped memory, MEM_PRIVATE and MEM_COMMIT from the
// mapping's start; for unmapped memory, MEM_FREE. Returns the bytes written: 0 with
// ERROR_BAD_LENGTH when the buffer is short, with ERROR_INVALID_PARAMETER for an address above the
// user address space.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);

// Up to framesToCapture return addresses of the calling thread's stack, the first framesToSkip
// skipped (0 starts with the caller's own frame: an address inside the function that called this
// one). The hash, when asked for, is the sum of the captured addresses. Returns the count captured.
USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture, PVOID* backTrace, PULONG backTraceHash);

// The process's and the calling thread's identifiers: the Linux ones unless a test fixed them.
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

}  // extern "C"
