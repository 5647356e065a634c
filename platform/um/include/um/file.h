// Files of user mode, in the process's file sandbox (base/sandbox.h): "C:\dir\f.txt" and
// "\\?\C:\dir\f.txt" land below the sandbox root, and no name leaves it. Failures set the last
// error. Share modes, security attributes and most flags are taken and not enforced.
#pragma once

#include "um/types.h"

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define MAX_PATH 260

extern "C" {

// Opens or creates a file. The last error: ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS
// found the file (the call succeeds), else ERROR_SUCCESS on success; ERROR_FILE_EXISTS (CREATE_NEW
// on an existing file), ERROR_FILE_NOT_FOUND (OPEN_EXISTING, TRUNCATE_EXISTING on a missing one),
// ERROR_PATH_NOT_FOUND (a directory on the way is missing, or no sandbox is set),
// ERROR_INVALID_NAME (a name the sandbox refuses: relative, ".." above the drive, <>:"|?*),
// ERROR_ACCESS_DENIED (a directory), ERROR_INVALID_PARAMETER (another disposition, a null name,
// TRUNCATE_EXISTING without write access), or the error a test chose for the path
// (um/control/file.h). INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file);

// Moves the file position; the result is its low 32 bits, the high ones go to `*distance_high`
// when given (which then also supplies the distance's high half). INVALID_SET_FILE_POINTER with
// ERROR_NEGATIVE_SEEK before the start, ERROR_INVALID_PARAMETER for another method, and
// ERROR_INVALID_HANDLE; the last error is ERROR_SUCCESS after a move, so a position whose low half
// is 0xFFFFFFFF can be told from a failure.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method);

// Removes a file, or a link itself (never what it names); a missing one ERROR_FILE_NOT_FOUND (a
// missing directory ERROR_PATH_NOT_FOUND), a directory ERROR_ACCESS_DENIED.
BOOL DeleteFileW(LPCWSTR file_name);

// Writes everything at the file position. No overlapped I/O (ERROR_INVALID_PARAMETER), and a
// handle opened without write access is ERROR_ACCESS_DENIED.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped);

// Reads up to `bytes` at the file position and moves it past them; `*read` is what was read, 0 at
// the end of the file (which succeeds). No overlapped I/O and a null `read` (or a null buffer for
// a count) are ERROR_INVALID_PARAMETER; a handle opened without read access ERROR_ACCESS_DENIED;
// ERROR_INVALID_HANDLE; a failure a test chose for the file (um/control/file.h) reads nothing.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped);

// The file's size in bytes. A null `size` is ERROR_INVALID_PARAMETER; ERROR_INVALID_HANDLE.
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);

// Closes a file handle; ERROR_INVALID_HANDLE for one not open.
BOOL CloseHandle(HANDLE handle);

// Renames a file. Without MOVEFILE_REPLACE_EXISTING an existing target is ERROR_ALREADY_EXISTS;
// a missing source ERROR_FILE_NOT_FOUND; a directory as the target ERROR_ACCESS_DENIED; flags
// other than MOVEFILE_REPLACE_EXISTING, MOVEFILE_COPY_ALLOWED and MOVEFILE_WRITE_THROUGH
// ERROR_INVALID_PARAMETER.
BOOL MoveFileExW(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags);

// ERROR_ALREADY_EXISTS when the directory (or a file of that name) exists, ERROR_PATH_NOT_FOUND
// when its parent is missing, ERROR_INVALID_NAME as CreateFileW.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);

// The temporary directory, always ending with a backslash (um/control/file.h sets it; by
// default "C:\Windows\Temp\"). Returns its length without the terminator when it fits in
// `buffer_units` (terminator included), otherwise the units needed with the terminator, writing
// nothing.
DWORD GetTempPathW(DWORD buffer_units, LPWSTR buffer);

}  // extern "C"
